"""Configuration schema for the KEST backend."""

from typing import TypeVar

from pydantic import BaseModel

Chatbot = TypeVar("Chatbot")


class AppConfig(BaseModel):
    """Application configuration model.

    Attributes:
        chatbots (dict[str, Chatbot]): The chatbots of the application, by chatbot ID.
        user_chatbots (dict[str, list[str]]): The chatbot IDs available to each user.
    """

    chatbots: dict[str, Chatbot]
    user_chatbots: dict[str, list[str]]
