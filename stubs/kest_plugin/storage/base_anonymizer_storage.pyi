"""Interface for Anonymizer Storage."""

from abc import ABC, abstractmethod
from typing import Any, TypeVar

AnonymizerMapping = TypeVar("AnonymizerMapping")
MappingDataType = TypeVar("MappingDataType")

# The record types are the back end's own: operations take and return them as Any, so
# that an implementation may name its concrete record classes.
class BaseAnonymizerStorage(ABC):
    """Interface for anonymizer storage that defines methods for managing anonymizer mappings."""

    @abstractmethod
    def get_mappings_by_conversation_id(self, conversation_id: str) -> list[Any]: ...
    @abstractmethod
    def create_mapping(
        self, conversation_id: str, pii_type: str, anonymized_value: str, pii_value: str
    ) -> Any: ...
    @abstractmethod
    def update_mapping(self, conversation_id: str, is_anonymized: bool, mapping_data_type: Any) -> None: ...
