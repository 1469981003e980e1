import asyncio
from dataclasses import dataclass
from typing import Any

from kest_pipeline.pipeline.pipeline import Pipeline

from kest_plugin.config.app_config import AppConfig
from kest_plugin.config.constant import SearchType
from kest_plugin.pipeline.base_pipeline_preset_config import BasePipelinePresetConfig
from kest_plugin.pipeline.pipeline_handler import PipelineHandler
from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin
from memory_storage import MemoryChatHistory  # examples/memory_storage.py: a toy back end


@dataclass
class Chatbot:
    """The backend's chatbot object: kest_plugin reads only its `pipeline` section."""

    pipeline: dict[str, Any] | None


class ChatPreset(BasePipelinePresetConfig):
    pipeline_preset_id: str = "chat"
    supported_models: dict[str, Any] = {}
    supported_agents: list[str] = []
    support_pii_anonymization: bool = False
    support_multimodal: bool = False
    use_docproc: bool = False
    search_types: list[SearchType] = [SearchType.NORMAL]


class ChatPlugin(PipelineBuilderPlugin[dict[str, Any], ChatPreset]):
    name = "chat"  # the pipeline type it builds
    preset_config_class = ChatPreset

    def build_initial_state(
        self, request_config: dict[str, Any], pipeline_config: dict[str, Any], **kwargs: Any
    ) -> dict[str, Any]:
        return {"query": request_config.get("query")}

    async def build(self, pipeline_config: dict[str, Any]) -> Pipeline:
        return Pipeline(model=pipeline_config["model_name"])


async def main() -> None:
    section = {
        "type": "chat",
        "config": {
            "pipeline_preset_id": "chat",
            "supported_models": {"small": {"model_id": "m-small", "name": "acme/small"}},
        },
        "prompt_builder_catalogs": None,
        "lmrp_catalogs": None,
    }
    app_config = AppConfig(chatbots={"helpdesk": Chatbot(section)}, user_chatbots={})
    handler = PipelineHandler(app_config, MemoryChatHistory())

    # The plugin framework creates each plugin and calls this hook; done by hand here.
    await PipelineHandler.ainitialize_plugin(handler, ChatPlugin())

    pipeline = await handler.aget_pipeline("helpdesk", "m-small")
    print(pipeline)


if __name__ == "__main__":
    asyncio.run(main())
