"""Pipeline handler for pipeline builder plugins."""

from typing import Any, ClassVar, Type

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_pipeline.pipeline.pipeline import Pipeline
from pydantic import BaseModel
from wern_core import Plugin
from wern_core.plugin.handler import PluginHandler

from kest_plugin.config.app_config import AppConfig
from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage

class ChatbotConfig(BaseModel):
    """Chatbot configuration class containing pipeline configs and metadata."""

    pipeline_type: str
    pipeline_config: dict[str, Any]
    prompt_builder_catalogs: dict[str, PromptBuilderCatalog] | None
    lmrp_catalogs: dict[str, LMRequestProcessorCatalog] | None

class PipelinePresetConfig(BaseModel):
    """Pipeline preset configuration class."""

    preset_id: str
    supported_models: list[dict[str, Any]]

class ChatbotPresetMapping(BaseModel):
    """Chatbot preset mapping."""

    pipeline_type: str
    chatbot_preset_map: dict[str, PipelinePresetConfig]

# Whatever the platform's LoggerManager hands out.
logger: Any

class PipelineHandler(PluginHandler):
    """Handler for pipeline builder plugins."""

    app_config: AppConfig
    chat_history_storage: BaseChatHistoryStorage
    # One set of registries for the whole process, shared by every handler.
    _activated_configs: ClassVar[dict[str, ChatbotPresetMapping]]
    _chatbot_configs: ClassVar[dict[str, ChatbotConfig]]
    _builders: ClassVar[dict[str, Plugin]]
    _plugins: ClassVar[dict[str, Plugin]]
    _pipeline_cache: ClassVar[dict[tuple[str, str], Pipeline]]
    _chatbot_pipeline_keys: ClassVar[dict[str, set[tuple[str, str]]]]

    def __init__(self, app_config: AppConfig, chat_history_storage: BaseChatHistoryStorage) -> None: ...
    @classmethod
    def create_injections(cls, instance: PipelineHandler) -> dict[Type[Any], Any]: ...
    @classmethod
    def initialize_plugin(cls, instance: PipelineHandler, plugin: Plugin) -> None: ...
    @classmethod
    async def ainitialize_plugin(cls, instance: PipelineHandler, plugin: Plugin) -> None: ...
    @classmethod
    async def acleanup_plugins(cls, instance: PipelineHandler) -> None: ...
    @classmethod
    async def _build_plugin(
        cls, instance: PipelineHandler, chatbot_id: str, supported_models: list[dict[str, Any]], plugin: Plugin
    ) -> None: ...
    def get_pipeline_builder(self, chatbot_id: str) -> Plugin: ...
    def _try_rebuild_plugin(self, chatbot_id: str) -> None: ...
    async def _async_rebuild_pipeline(self, chatbot_id: str, model_id: str) -> None: ...
    async def aget_pipeline(self, chatbot_id: str, model_id: str) -> Pipeline: ...
    def get_pipeline_config(self, chatbot_id: str) -> dict[str, Any]: ...
    def get_pipeline_type(self, chatbot_id: str) -> str: ...
    def get_use_docproc(self, chatbot_id: str) -> bool: ...
    def get_max_file_size(self, chatbot_id: str) -> int | None: ...
    async def create_chatbot(self, app_config: AppConfig, chatbot_id: str) -> None: ...
    async def delete_chatbot(self, chatbot_id: str) -> None: ...
    async def update_chatbots(self, app_config: AppConfig, chatbot_ids: list[str]) -> None: ...
    def _prepare_pipelines(self) -> None: ...
    def _validate_pipeline(self, chatbot_id: str) -> None: ...
    async def aget_pipeline_builder(self, chatbot_id: str) -> Plugin: ...
    async def _async_rebuild_plugin(self, chatbot_id: str) -> None: ...
