"""Pipeline handler for pipeline builder plugins.

This handler manages pipeline builder plugins and provides the services they need.
"""

import traceback
from typing import Any, Type

from wern_core import Plugin
from wern_core.plugin.handler import PluginHandler
from kest_core.utils import LoggerManager
from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_pipeline.pipeline.pipeline import Pipeline
from pydantic import BaseModel, ConfigDict

from ..config.app_config import AppConfig
from ..storage.base_chat_history_storage import BaseChatHistoryStorage


class ChatbotConfig(BaseModel):
    """Chatbot configuration class containing pipeline configs and metadata.

    Attributes:
        pipeline_type (str): Type of pipeline to use.
        pipeline_config (dict[str, Any]): Pipeline configuration dictionary.
        prompt_builder_catalogs (dict[str, PromptBuilderCatalog] | None): Mapping of prompt builder catalogs.
        lmrp_catalogs (dict[str, LMRequestProcessorCatalog] | None): Mapping of LM request processor catalogs.
    """

    pipeline_type: str
    pipeline_config: dict[str, Any]
    prompt_builder_catalogs: dict[str, PromptBuilderCatalog] | None
    lmrp_catalogs: dict[str, LMRequestProcessorCatalog] | None

    model_config = ConfigDict(arbitrary_types_allowed=True)


class PipelinePresetConfig(BaseModel):
    """Pipeline preset configuration class.

    Attributes:
        preset_id (str): Unique identifier for the pipeline preset.
        supported_models (list[dict[str, Any]]): List of models supported by this preset.
    """

    preset_id: str
    supported_models: list[dict[str, Any]]


class ChatbotPresetMapping(BaseModel):
    """Chatbot preset mapping.

    Attributes:
        pipeline_type (str): Type of pipeline.
        chatbot_preset_map (dict[str, PipelinePresetConfig]): Mapping of chatbot IDs to their pipeline
            preset configurations.
    """

    pipeline_type: str
    chatbot_preset_map: dict[str, PipelinePresetConfig]


logger = LoggerManager().get_logger(__name__)


class PipelineHandler(PluginHandler):
    """Handler for pipeline builder plugins.

    This handler manages pipeline builder plugins and caches the pipelines they build.

    Attributes:
        app_config (AppConfig): Application configuration.
        _activated_configs (dict[str, ChatbotPresetMapping]): Preset mappings by pipeline type.
        _chatbot_configs (dict[str, ChatbotConfig]): Chatbot configurations by chatbot ID.
        _builders (dict[str, Plugin]): Pipeline builder plugins by chatbot ID.
        _plugins (dict[str, Plugin]): Pipeline builder plugins by pipeline type.
        _pipeline_cache (dict[tuple[str, str], Pipeline]): Built pipelines by (chatbot ID, model ID).
        _chatbot_pipeline_keys (dict[str, set[tuple[str, str]]]): Pipeline keys by chatbot ID.
    """

    app_config: AppConfig
    _activated_configs: dict[str, ChatbotPresetMapping] = {}
    _chatbot_configs: dict[str, ChatbotConfig] = {}
    _builders: dict[str, Plugin] = {}
    _plugins: dict[str, Plugin] = {}
    _pipeline_cache: dict[tuple[str, str], Pipeline] = {}
    _chatbot_pipeline_keys: dict[str, set[tuple[str, str]]] = {}

    def __init__(self, app_config: AppConfig, chat_history_storage: BaseChatHistoryStorage):
        """Initialize the pipeline handler.

        Args:
            app_config (AppConfig): Application configuration.
            chat_history_storage (BaseChatHistoryStorage): Chat history storage.
        """
        self.app_config = app_config
        self.chat_history_storage = chat_history_storage
        self._prepare_pipelines()

    @classmethod
    def create_injections(cls, instance: "PipelineHandler") -> dict[Type[Any], Any]:
        """Create injection mappings for pipeline builder plugins.

        Args:
            instance (PipelineHandler): The handler instance providing the services.

        Returns:
            dict[Type[Any], Any]: Dictionary mapping service types to their instances.
        """
        return {
            AppConfig: instance.app_config,
            BaseChatHistoryStorage: instance.chat_history_storage,
        }

    @classmethod
    def initialize_plugin(cls, instance: "PipelineHandler", plugin: Plugin) -> None:
        """Initialize plugin-specific resources.

        Pipelines are built by the asynchronous hook, so there is nothing to do here.

        Args:
            instance (PipelineHandler): The handler instance.
            plugin (Plugin): The pipeline builder plugin instance.
        """

    @classmethod
    async def ainitialize_plugin(cls, instance: "PipelineHandler", plugin: Plugin) -> None:
        """Initialize plugin-specific resources.

        This method is called after the plugin is created and its services are injected.
        It builds and caches the pipelines of all supported models.

        Args:
            instance (PipelineHandler): The handler instance.
            plugin (Plugin): The pipeline builder plugin instance.
        """
        pipeline_type = plugin.name
        instance._plugins[pipeline_type] = plugin

        if pipeline_type not in instance._activated_configs:
            return

        active_config = instance._activated_configs[pipeline_type]
        for chatbot_id, preset in active_config.chatbot_preset_map.items():
            try:
                if pipeline_type != instance._chatbot_configs[chatbot_id].pipeline_type:
                    continue

                await cls._build_plugin(instance, chatbot_id, preset.supported_models, plugin)
            except Exception as e:
                logger.warning(f"Failed when ainit pliugin {traceback.format_exc()}")
                logger.warning(f"Error initializing plugin for chatbot `{chatbot_id}`: {e}")

    @classmethod
    async def acleanup_plugins(cls, instance: "PipelineHandler") -> None:
        """Cleanup all plugins.

        Args:
            instance (PipelineHandler): The handler instance.
        """
        for plugin in instance._plugins.values():
            try:
                await plugin.cleanup()
            except Exception as e:
                logger.warning(f"Error cleaning up plugin `{plugin.name}`: {e}")

    @classmethod
    async def _build_plugin(
        cls,
        instance: "PipelineHandler",
        chatbot_id: str,
        supported_models: list[dict[str, Any]],
        plugin: Plugin,
    ) -> None:
        """Build a plugin for the given chatbot.

        Args:
            instance (PipelineHandler): The handler instance.
            chatbot_id (str): The chatbot ID.
            supported_models (list[dict[str, Any]]): The model entries to build, in order.
            plugin (Plugin): The pipeline builder plugin instance.

        Raises:
            KeyError: If the chatbot has no configuration.
        """
        plugin.prompt_builder_catalogs = instance._chatbot_configs[chatbot_id].prompt_builder_catalogs
        plugin.lmrp_catalogs = instance._chatbot_configs[chatbot_id].lmrp_catalogs
        instance._builders[chatbot_id] = plugin

        for model in supported_models:
            # Reset per entry so a failure while reading the ID never reports a previous entry's model.
            model_id = None
            try:
                model_id = model.get("model_id", model.get("name"))
                if not model_id:
                    continue

                pipeline_config = instance._chatbot_configs[chatbot_id].pipeline_config.copy()
                pipeline_config["model_name"] = model.get("name", model_id)
                pipeline_config["model_kwargs"] = model.get("model_kwargs", {})
                pipeline_config["model_env_kwargs"] = model.get("model_env_kwargs", {})

                api_key = pipeline_config["model_env_kwargs"].get("credentials")
                if api_key:
                    pipeline_config["api_key"] = api_key

                pipeline = await plugin.build(pipeline_config)
                pipeline_key = (chatbot_id, str(model_id))
                if chatbot_id not in instance._chatbot_pipeline_keys:
                    instance._chatbot_pipeline_keys[chatbot_id] = set()
                instance._chatbot_pipeline_keys[chatbot_id].add(pipeline_key)
                instance._pipeline_cache[pipeline_key] = pipeline
            except Exception as e:
                logger.warning(f"Failed when ainit pliugin {traceback.format_exc()}")
                logger.warning(f"Error building pipeline for chatbot `{chatbot_id}` model `{model_id}`: {e}")

    def get_pipeline_builder(self, chatbot_id: str) -> Plugin:
        """Get a pipeline builder instance for the given chatbot.

        Args:
            chatbot_id (str): The chatbot ID.

        Returns:
            Plugin: The pipeline builder instance.

        Raises:
            ValueError: If the pipeline builder is not found and could not be rebuilt.
        """
        if chatbot_id not in self._builders:
            logger.warning(f"Pipeline builder not found for chatbot `{chatbot_id}`, attempting to rebuild...")
            self._try_rebuild_plugin(chatbot_id)

        if chatbot_id not in self._builders:
            raise ValueError(f"Pipeline builder for chatbot `{chatbot_id}` not found and could not be rebuilt")

        return self._builders[chatbot_id]

    def _try_rebuild_plugin(self, chatbot_id: str) -> None:
        """Try to rebuild a plugin for the given chatbot.

        The plugin becomes the chatbot's builder again; no pipeline is built.

        Args:
            chatbot_id (str): The chatbot ID.
        """
        try:
            if chatbot_id not in self._chatbot_configs:
                logger.warning(f"Chatbot configuration not found for `{chatbot_id}`")
                return

            chatbot_config = self._chatbot_configs[chatbot_id]
            pipeline_type = chatbot_config.pipeline_type

            if pipeline_type not in self._plugins:
                logger.warning(f"Plugin not found for pipeline type `{pipeline_type}`")
                return

            plugin = self._plugins[pipeline_type]
            supported_models = list(chatbot_config.pipeline_config.get("supported_models", {}).values())
            if not supported_models:
                logger.warning(f"No supported models found for chatbot `{chatbot_id}`")
                return

            plugin.prompt_builder_catalogs = chatbot_config.prompt_builder_catalogs
            plugin.lmrp_catalogs = chatbot_config.lmrp_catalogs
            self._builders[chatbot_id] = plugin
            logger.info(f"Successfully rebuilt pipeline builder for chatbot `{chatbot_id}`")
        except Exception as e:
            logger.warning(f"Error rebuilding plugin for chatbot `{chatbot_id}`: {e}")

    async def _async_rebuild_pipeline(self, chatbot_id: str, model_id: str) -> None:
        """Asynchronously rebuild a pipeline for the given chatbot and model.

        Args:
            chatbot_id (str): The chatbot ID.
            model_id (str): The model ID.
        """
        try:
            if chatbot_id not in self._builders:
                await self._async_rebuild_plugin(chatbot_id)

            if chatbot_id not in self._builders:
                logger.warning(f"Could not rebuild pipeline builder for chatbot `{chatbot_id}`")
                return

            if chatbot_id not in self._chatbot_configs:
                logger.warning(f"Chatbot configuration not found for `{chatbot_id}`")
                return

            chatbot_config = self._chatbot_configs[chatbot_id]
            plugin = self._builders[chatbot_id]
            supported_models = list(chatbot_config.pipeline_config.get("supported_models", {}).values())

            model_config = None
            for model in supported_models:
                if model.get("model_id", model.get("name")) == model_id:
                    model_config = model
                    break

            if not model_config:
                logger.warning(
                    f"Model `{model_id}` not found in supported models for chatbot `{chatbot_id}` async rebuild pipeline"
                )
                return

            await __class__._build_plugin(self, chatbot_id, [model_config], plugin)
            logger.info(f"Successfully rebuilt pipeline for chatbot `{chatbot_id}` model `{model_id}`")
        except Exception as e:
            logger.warning(f"Error rebuilding pipeline for chatbot `{chatbot_id}` model `{model_id}`: {e}")

    async def aget_pipeline(self, chatbot_id: str, model_id: str) -> Pipeline:
        """Get a pipeline instance for the given chatbot and model ID (async version).

        Args:
            chatbot_id (str): The chatbot ID.
            model_id (str): The model ID to use for inference.

        Returns:
            Pipeline: The pipeline instance.

        Raises:
            ValueError: If the pipeline is not found and could not be rebuilt.
        """
        pipeline_key = (chatbot_id, str(model_id))

        if pipeline_key not in self._pipeline_cache:
            logger.warning(
                f"Pipeline not found for chatbot `{chatbot_id}` model `{model_id}`, attempting to rebuild..."
            )
            await self._async_rebuild_pipeline(chatbot_id, str(model_id))

        if pipeline_key not in self._pipeline_cache:
            raise ValueError(
                f"Pipeline for chatbot `{chatbot_id}` model `{model_id}` not found and could not be rebuilt"
            )

        return self._pipeline_cache[pipeline_key]

    def get_pipeline_config(self, chatbot_id: str) -> dict[str, Any]:
        """Get the pipeline configuration by chatbot ID.

        Args:
            chatbot_id (str): The chatbot ID.

        Returns:
            dict[str, Any]: The pipeline configuration.

        Raises:
            ValueError: If the chatbot or pipeline is not found.
        """
        self._validate_pipeline(chatbot_id)
        return self._chatbot_configs[chatbot_id].pipeline_config

    def get_pipeline_type(self, chatbot_id: str) -> str:
        """Get the pipeline type for the given chatbot.

        Args:
            chatbot_id (str): The chatbot ID.

        Returns:
            str: The pipeline type.

        Raises:
            KeyError: If the chatbot has no configuration.
        """
        return self._chatbot_configs[chatbot_id].pipeline_type

    def get_use_docproc(self, chatbot_id: str) -> bool:
        """Get whether DocProc should be used for this chatbot.

        Args:
            chatbot_id (str): The chatbot ID.

        Returns:
            bool: Whether DocProc should be used.

        Raises:
            ValueError: If the chatbot or pipeline is not found.
            KeyError: If the pipeline configuration has no "use_docproc".
        """
        self._validate_pipeline(chatbot_id)
        return self._chatbot_configs[chatbot_id].pipeline_config["use_docproc"]

    def get_max_file_size(self, chatbot_id: str) -> int | None:
        """Get maximum file size for the given chatbot.

        Args:
            chatbot_id (str): The chatbot ID.

        Returns:
            int | None: The maximum file size if provided, otherwise None.

        Raises:
            ValueError: If the chatbot or pipeline is not found.
        """
        self._validate_pipeline(chatbot_id)
        return self._chatbot_configs[chatbot_id].pipeline_config.get("max_file_size")

    async def create_chatbot(self, app_config: AppConfig, chatbot_id: str) -> None:
        """Create a new chatbot.

        Args:
            app_config (AppConfig): The application configuration.
            chatbot_id (str): The ID of the chatbot.
        """
        chatbot_info = app_config.chatbots.get(chatbot_id)

        if not chatbot_info or not chatbot_info.pipeline:
            logger.warning(f"Pipeline config not found for chatbot `{chatbot_id}`")
            return

        pipeline_info = chatbot_info.pipeline
        pipeline_type = pipeline_info["type"]

        plugin = self._plugins.get(pipeline_type)
        if not plugin:
            logger.warning(f"Pipeline plugin not found for chatbot `{chatbot_id}`")
            return

        logger.info(f"Storing pipeline config for chatbot `{chatbot_id}`")
        self._chatbot_configs[chatbot_id] = ChatbotConfig(
            pipeline_type=pipeline_type,
            pipeline_config=pipeline_info["config"],
            prompt_builder_catalogs=pipeline_info["prompt_builder_catalogs"],
            lmrp_catalogs=pipeline_info["lmrp_catalogs"],
        )

        supported_models = list(pipeline_info["config"].get("supported_models", {}).values())
        await __class__._build_plugin(self, chatbot_id, supported_models, plugin)

    async def delete_chatbot(self, chatbot_id: str) -> None:
        """Delete a chatbot.

        Args:
            chatbot_id (str): The ID of the chatbot.
        """
        for pipeline_key in self._chatbot_pipeline_keys.get(chatbot_id, set()):
            self._pipeline_cache.pop(pipeline_key, None)

        self._chatbot_pipeline_keys.pop(chatbot_id, None)
        self._chatbot_configs.pop(chatbot_id, None)
        self._builders.pop(chatbot_id, None)

    async def update_chatbots(self, app_config: AppConfig, chatbot_ids: list[str]) -> None:
        """Update the chatbots.

        Args:
            app_config (AppConfig): The application configuration.
            chatbot_ids (list[str]): The updated chatbot IDs.
        """
        for chatbot_id in chatbot_ids:
            try:
                chatbot_info = app_config.chatbots.get(chatbot_id)
                if not chatbot_info or not chatbot_info.pipeline:
                    logger.warning(f"Pipeline config not found for chatbot `{chatbot_id}`")
                    continue

                pipeline_info = chatbot_info.pipeline
                pipeline_type = pipeline_info["type"]
                supported_models = list(pipeline_info["config"].get("supported_models", {}).values())

                logger.info(f"Storing pipeline config for chatbot `{chatbot_id}`")
                self._chatbot_configs.pop(chatbot_id, None)
                self._chatbot_configs[chatbot_id] = ChatbotConfig(
                    pipeline_type=pipeline_type,
                    pipeline_config=pipeline_info["config"],
                    prompt_builder_catalogs=pipeline_info["prompt_builder_catalogs"],
                    lmrp_catalogs=pipeline_info["lmrp_catalogs"],
                )

                new_pipeline_keys = set()
                for model in supported_models:
                    model_id = model.get("model_id", model.get("name"))
                    new_pipeline_keys.add((chatbot_id, str(model_id)))

                for pipeline_key in self._chatbot_pipeline_keys.get(chatbot_id, set()):
                    if pipeline_key not in new_pipeline_keys:
                        self._pipeline_cache.pop(pipeline_key, None)

                self._chatbot_pipeline_keys[chatbot_id] = set()

                plugin = self._plugins.get(pipeline_type)
                if not plugin:
                    logger.warning(f"Pipeline plugin not found for chatbot `{chatbot_id}`")
                    continue

                self._builders.pop(chatbot_id, None)
                self._builders[chatbot_id] = plugin

                await __class__._build_plugin(self, chatbot_id, supported_models, plugin)
            except Exception as e:
                logger.warning(f"Error updating chatbot `{chatbot_id}`: {e}")

    def _prepare_pipelines(self) -> None:
        """Build pipeline configurations from the chatbots configuration."""
        pipeline_types: set[str] = set()
        chatbot_preset_map: dict[str, PipelinePresetConfig] = {}

        for chatbot_id, chatbot_info in self.app_config.chatbots.items():
            if not chatbot_info.pipeline:
                logger.warning(f"Pipeline config not found for chatbot `{chatbot_id}`")
                continue

            pipeline_info = chatbot_info.pipeline
            pipeline_type = pipeline_info["type"]

            chatbot_preset_map[chatbot_id] = PipelinePresetConfig(
                preset_id=pipeline_info["config"]["pipeline_preset_id"],
                supported_models=list(pipeline_info["config"].get("supported_models", {}).values()),
            )

            logger.info(f"Storing pipeline config for chatbot `{chatbot_id}`")
            self._chatbot_configs[chatbot_id] = ChatbotConfig(
                pipeline_type=pipeline_type,
                pipeline_config=pipeline_info["config"],
                prompt_builder_catalogs=pipeline_info["prompt_builder_catalogs"],
                lmrp_catalogs=pipeline_info["lmrp_catalogs"],
            )
            pipeline_types.add(pipeline_type)

        for pipeline_type in pipeline_types:
            self._activated_configs[pipeline_type] = ChatbotPresetMapping(
                pipeline_type=pipeline_type,
                chatbot_preset_map=chatbot_preset_map,
            )

    def _validate_pipeline(self, chatbot_id: str) -> None:
        """Validate the pipeline configuration exists.

        Args:
            chatbot_id (str): The chatbot ID.

        Raises:
            ValueError: If the chatbot or pipeline configuration is not found.
        """
        if chatbot_id not in self._chatbot_configs:
            raise ValueError(f"Pipeline configuration for chatbot `{chatbot_id}` not found")

    async def aget_pipeline_builder(self, chatbot_id: str) -> Plugin:
        """Get a pipeline builder instance for the given chatbot (async version).

        Args:
            chatbot_id (str): The chatbot ID.

        Returns:
            Plugin: The pipeline builder instance.

        Raises:
            ValueError: If the pipeline builder is not found and could not be rebuilt.
        """
        if chatbot_id not in self._builders:
            logger.warning(f"Pipeline builder not found for chatbot `{chatbot_id}`, attempting to rebuild...")
            await self._async_rebuild_plugin(chatbot_id)

        if chatbot_id not in self._builders:
            raise ValueError(f"Pipeline builder for chatbot `{chatbot_id}` not found and could not be rebuilt")

        return self._builders[chatbot_id]

    async def _async_rebuild_plugin(self, chatbot_id: str) -> None:
        """Asynchronously rebuild a plugin for the given chatbot.

        The plugin becomes the chatbot's builder again and the pipelines of all its models are built.

        Args:
            chatbot_id (str): The chatbot ID.
        """
        try:
            if chatbot_id not in self._chatbot_configs:
                logger.warning(f"Chatbot configuration not found for `{chatbot_id}`")
                return

            chatbot_config = self._chatbot_configs[chatbot_id]
            pipeline_type = chatbot_config.pipeline_type

            if pipeline_type not in self._plugins:
                logger.warning(f"Plugin not found for pipeline type `{pipeline_type}`")
                return

            plugin = self._plugins[pipeline_type]
            supported_models = list(chatbot_config.pipeline_config.get("supported_models", {}).values())
            if not supported_models:
                logger.warning(f"No supported models found for chatbot `{chatbot_id}`")
                return

            await __class__._build_plugin(self, chatbot_id, supported_models, plugin)
            logger.info(f"Successfully rebuilt pipeline builder for chatbot `{chatbot_id}`")
        except Exception as e:
            logger.warning(f"Error rebuilding plugin for chatbot `{chatbot_id}`: {e}")
