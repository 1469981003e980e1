"""Interface for Chat History Storage."""

from abc import ABC, abstractmethod
from datetime import datetime
from enum import StrEnum
from typing import Any

from typing_extensions import TypeVar

from kest_plugin.storage.base_anonymizer_storage import AnonymizerMapping as AnonymizerMapping

Conversation = TypeVar("Conversation")
Message = TypeVar("Message")
ConversationDocument = TypeVar("ConversationDocument")

class MessageRole(StrEnum):
    """Enum for Message Type."""

    USER = "USER"
    AI = "AI"

class DocumentStatus(StrEnum):
    """Enum for ConversationDocument Status."""

    PROCESSING = "processing"
    DONE = "done"
    FAILED = "failed"

# The record types are the back end's own: operations take and return them as Any, so
# that an implementation may name its concrete record classes.
class BaseChatHistoryStorage(ABC):
    """Interface for chat history storage that defines methods for managing chat conversations and messages."""

    @abstractmethod
    def create_conversation(self, user_id: str, conversation_title: str, chatbot_id: str, **kwargs: Any) -> Any: ...
    @abstractmethod
    def get_conversation(self, user_id: str, conversation_id: str, **kwargs: Any) -> Any | None: ...
    @abstractmethod
    def get_conversations(
        self,
        user_id: str,
        query: str = "",
        chatbot_ids: list[str] | None = None,
        cursor: str | None = None,
        limit: int | None = None,
        **kwargs: Any,
    ) -> list[Any]: ...
    @abstractmethod
    def rename_conversation(self, user_id: str, conversation_id: str, new_title: str, **kwargs: Any) -> Any: ...
    @abstractmethod
    def delete_conversation(self, user_id: str, conversation_id: str, **kwargs: Any) -> None: ...
    @abstractmethod
    def delete_conversations(self, user_id: str, chatbot_id: str, **kwargs: Any) -> None: ...
    @abstractmethod
    def save_message(
        self,
        user_id: str,
        conversation_id: str,
        message_list: list[Any],
        attachments: dict[str, Any] | None,
        **kwargs: Any,
    ) -> list[Any]: ...
    @abstractmethod
    def get_message_by_id(self, message_id: str, **kwargs: Any) -> Any: ...
    @abstractmethod
    def get_messages_by_ids(self, message_ids: list[str], **kwargs: Any) -> list[Any]: ...
    @abstractmethod
    def get_messages(
        self,
        user_id: str,
        conversation_id: str,
        limit: int | None = None,
        max_timestamp: datetime | None = None,
        **kwargs: Any,
    ) -> list[Any]: ...
    @abstractmethod
    def update_message_metadata(self, message_id: str, metadata_: dict[str, Any], **kwargs: Any) -> Any: ...
    @abstractmethod
    def delete_messages(self, user_id: str, message_ids: list[str], chatbot_ids: list[str], **kwargs: Any) -> None: ...
    @abstractmethod
    def create_conversation_document(
        self, conversation_id: str, status: str = "processing", file_hash: str = "", **kwargs: Any
    ) -> Any: ...
    @abstractmethod
    def get_conversation_document(self, document_id: str, **kwargs: Any) -> Any: ...
    @abstractmethod
    def update_conversation_document(
        self,
        document_id: str,
        status: str,
        number_of_chunks: int,
        message: str | None,
        object_key: str | None,
        **kwargs: Any,
    ) -> Any: ...
    @abstractmethod
    def save_feedback(self, user_id: str, message_id: str, feedback: str, **kwargs: Any) -> None: ...
    @abstractmethod
    def get_deanonymized_message(
        self,
        user_id: str,
        conversation_id: str,
        message_id: str,
        is_anonymized: bool,
        mappings: list[Any],
        **kwargs: Any,
    ) -> Any: ...
    @abstractmethod
    def get_deanonymized_messages(
        self, messages: list[Any], is_anonymized: bool, mappings: list[Any] | None = None, **kwargs: Any
    ) -> list[Any]: ...
