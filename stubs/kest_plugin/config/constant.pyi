"""Constants for the API."""

from enum import StrEnum

class SearchType(StrEnum):
    """The type of search to perform."""

    NORMAL = "normal"
    SMART = "smart"
    WEB = "web"
