"""Catalog classes."""

from typing import Any, Generic, Optional, TypeVar

T = TypeVar("T")


class BaseCatalog(Generic[T]):
    """A named collection of entries.

    Args:
        name: the catalog's name.
        entries: the entries, by key; an empty mapping when not given.
    """

    def __init__(self, name: str = "", entries: Optional[dict[str, T]] = None) -> None:
        self.name = name
        self.entries: dict[str, T] = dict(entries) if entries else {}

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, entries={sorted(self.entries)!r})"


class PromptBuilderCatalog(BaseCatalog[Any]):
    """Catalog of prompt builders."""


class LMRequestProcessorCatalog(BaseCatalog[Any]):
    """Catalog of language-model request processors."""
