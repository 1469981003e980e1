"""Configuration schema for the KEST backend."""

from typing import Any, TypeVar

from pydantic import BaseModel

Chatbot = TypeVar("Chatbot")

class AppConfig(BaseModel):
    """Application configuration model."""

    # The class is not generic over `Chatbot`: any chatbot object is accepted as it is.
    chatbots: dict[str, Any]
    user_chatbots: dict[str, list[str]]
