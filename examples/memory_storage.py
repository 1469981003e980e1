"""A toy chat-history back end in memory: enough for the handler to hold and inject.

A real back end keeps its records in a database; this one keeps plain dicts.
"""

from datetime import datetime
from typing import Any

from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage, DocumentStatus

Record = dict[str, Any]


class MemoryChatHistory(BaseChatHistoryStorage):
    """Conversations and messages in two dicts; documents and feedback are kept on them."""

    def __init__(self) -> None:
        self.conversations: dict[str, Record] = {}
        self.messages: dict[str, Record] = {}
        self.documents: dict[str, Record] = {}

    def create_conversation(self, user_id: str, conversation_title: str, chatbot_id: str, **kwargs: Any) -> Record:
        conversation = {"id": f"conv-{len(self.conversations) + 1}", "user_id": user_id,
                        "title": conversation_title, "chatbot_id": chatbot_id}
        self.conversations[conversation["id"]] = conversation
        return conversation

    def get_conversation(self, user_id: str, conversation_id: str, **kwargs: Any) -> Record | None:
        found = self.conversations.get(conversation_id)
        return found if found and found["user_id"] == user_id else None

    def get_conversations(self, user_id: str, query: str = "", chatbot_ids: list[str] | None = None,
                          cursor: str | None = None, limit: int | None = None, **kwargs: Any) -> list[Record]:
        found = [c for c in self.conversations.values() if c["user_id"] == user_id and query in c["title"]
                 and (chatbot_ids is None or c["chatbot_id"] in chatbot_ids)]
        return found[:limit] if limit else found

    def rename_conversation(self, user_id: str, conversation_id: str, new_title: str, **kwargs: Any) -> Record:
        self.conversations[conversation_id]["title"] = new_title
        return self.conversations[conversation_id]

    def delete_conversation(self, user_id: str, conversation_id: str, **kwargs: Any) -> None:
        self.conversations.pop(conversation_id, None)

    def delete_conversations(self, user_id: str, chatbot_id: str, **kwargs: Any) -> None:
        for key in [k for k, c in self.conversations.items() if c["chatbot_id"] == chatbot_id]:
            del self.conversations[key]

    def save_message(self, user_id: str, conversation_id: str, message_list: list[Any],
                     attachments: dict[str, Any] | None, **kwargs: Any) -> list[Record]:
        saved = []
        for text in message_list:
            message = {"id": f"msg-{len(self.messages) + 1}", "conversation_id": conversation_id, "text": text,
                       "created": datetime.now()}
            self.messages[message["id"]] = message
            saved.append(message)
        return saved

    def get_message_by_id(self, message_id: str, **kwargs: Any) -> Record:
        return self.messages[message_id]

    def get_messages_by_ids(self, message_ids: list[str], **kwargs: Any) -> list[Record]:
        return [self.messages[m] for m in message_ids]

    def get_messages(self, user_id: str, conversation_id: str, limit: int | None = None,
                     max_timestamp: datetime | None = None, **kwargs: Any) -> list[Record]:
        found = [m for m in self.messages.values() if m["conversation_id"] == conversation_id
                 and (max_timestamp is None or m["created"] <= max_timestamp)]
        return found[:limit] if limit else found

    def update_message_metadata(self, message_id: str, metadata_: dict[str, Any], **kwargs: Any) -> Record:
        self.messages[message_id].setdefault("metadata", {}).update(metadata_)
        return self.messages[message_id]

    def delete_messages(self, user_id: str, message_ids: list[str], chatbot_ids: list[str], **kwargs: Any) -> None:
        for message_id in message_ids:
            self.messages.pop(message_id, None)

    def create_conversation_document(self, conversation_id: str, status: str = DocumentStatus.PROCESSING,
                                     file_hash: str = "", **kwargs: Any) -> Record:
        document = {"id": f"doc-{len(self.documents) + 1}", "conversation_id": conversation_id,
                    "status": status, "file_hash": file_hash}
        self.documents[document["id"]] = document
        return document

    def get_conversation_document(self, document_id: str, **kwargs: Any) -> Record:
        return self.documents[document_id]

    def update_conversation_document(self, document_id: str, status: str, number_of_chunks: int,
                                     message: str | None, object_key: str | None, **kwargs: Any) -> Record:
        self.documents[document_id].update(status=status, number_of_chunks=number_of_chunks, message=message,
                                           object_key=object_key)
        return self.documents[document_id]

    def save_feedback(self, user_id: str, message_id: str, feedback: str, **kwargs: Any) -> None:
        self.messages[message_id]["feedback"] = feedback

    def get_deanonymized_message(self, user_id: str, conversation_id: str, message_id: str, is_anonymized: bool,
                                 mappings: list[Any], **kwargs: Any) -> Record:
        return self.messages[message_id]

    def get_deanonymized_messages(self, messages: list[Any], is_anonymized: bool, mappings: list[Any] | None = None,
                                  **kwargs: Any) -> list[Any]:
        return messages
