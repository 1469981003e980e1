"""The backend's road through kest_plugin, one step after another.

`make demo` builds the extension, installs it into .venv and runs this file there.
Each step is a function registered with `@step`; steps run in the order they are
defined, share one `Demo` record and may be coroutines, which run on one event loop.
Optional argument: the path of an application configuration (default: app_config.json
next to this file).
"""

import asyncio
import copy
import inspect
import json
import logging
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Awaitable, Callable, Optional, Union

from kest_pipeline.pipeline.pipeline import Pipeline
from langchain_core.tools import BaseTool
from wern_core.plugin.manager import PluginManager

from kest_plugin.config.app_config import AppConfig
from kest_plugin.config.constant import SearchType
from kest_plugin.pipeline.base_pipeline_preset_config import BasePipelinePresetConfig
from kest_plugin.pipeline.pipeline_handler import PipelineHandler
from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin
from kest_plugin.tools import get_plugin_metadata, is_tool_plugin, tool_plugin
from memory_storage import MemoryChatHistory

DEFAULT_CONFIG = Path(__file__).with_name("app_config.json")


class BackendChatbot:
    """The backend's own chatbot object; kest_plugin reads only its `pipeline` section."""

    def __init__(self, chatbot_id: str, name: str, pipeline: Optional[dict[str, Any]]) -> None:
        self.chatbot_id = chatbot_id
        self.name = name
        self.pipeline = pipeline

    def __repr__(self) -> str:
        return f"BackendChatbot({self.chatbot_id!r})"


@dataclass
class Demo:
    """What the steps hand on to each other."""

    config_path: Path
    raw: dict[str, Any] = field(default_factory=dict)
    chatbots: dict[str, BackendChatbot] = field(default_factory=dict)
    app_config: Optional[AppConfig] = None
    handler: Optional[PipelineHandler] = None
    manager: Optional[PluginManager] = None


StepFunction = Callable[[Demo], Union[None, Awaitable[None]]]
STEPS: list[tuple[str, StepFunction]] = []


def step(title: str) -> Callable[[StepFunction], StepFunction]:
    """Register the decorated function as the next step of the demo."""

    def register(function: StepFunction) -> StepFunction:
        STEPS.append((title, function))
        return function

    return register


def model_id(entry: dict[str, Any]) -> Any:
    """The ID under which the handler knows a model entry: "model_id", else "name"."""
    return entry["model_id"] if "model_id" in entry else entry.get("name")


@step("Load the application configuration")
def load_config(demo: Demo) -> None:
    demo.raw = json.loads(demo.config_path.read_text(encoding="utf-8"))
    for chatbot_id, data in demo.raw["chatbots"].items():
        demo.chatbots[chatbot_id] = BackendChatbot(chatbot_id, data.get("name", chatbot_id), data["pipeline"])
    print(f"    read {demo.config_path.name}: {len(demo.chatbots)} chatbots")


@step("Validate it with AppConfig")
def validate_config(demo: Demo) -> None:
    demo.app_config = AppConfig(chatbots=demo.chatbots, user_chatbots=demo.raw["user_chatbots"])
    kept = all(demo.app_config.chatbots[key] is bot for key, bot in demo.chatbots.items())
    print(f"    valid; chatbot objects kept as given: {'yes' if kept else 'NO'}")
    if not kept:
        raise SystemExit("AppConfig did not keep the backend's chatbot objects")


@step("What the configuration holds")
def describe_config(demo: Demo) -> None:
    assert demo.app_config is not None
    by_type: dict[str, list[str]] = {}
    for chatbot_id, chatbot in demo.app_config.chatbots.items():
        section = chatbot.pipeline
        if not section:
            print(f"    {chatbot_id}: no pipeline")
            continue
        config = section["config"]
        models = [str(model_id(entry)) for entry in (config.get("supported_models") or {}).values()]
        by_type.setdefault(section["type"], []).append(chatbot_id)
        print(
            f"    {chatbot_id}: pipeline {section['type']!r}, preset {config['pipeline_preset_id']!r}, "
            f"docproc {'on' if config.get('use_docproc') else 'off'}, models {', '.join(models) or '-'}"
        )
    for pipeline_type, chatbot_ids in sorted(by_type.items()):
        print(f"    pipeline type {pipeline_type!r}: {', '.join(chatbot_ids)}")
    for user, chatbot_ids in demo.app_config.user_chatbots.items():
        print(f"    user {user}: {', '.join(chatbot_ids)}")


class LibraryLog(logging.Handler):
    """Prints the library's own log lines under the step that caused them."""

    def emit(self, record: logging.LogRecord) -> None:
        text = record.getMessage()
        first, _, rest = text.partition("\n")
        # A failure warning carries a whole traceback; its last line says enough here.
        if rest.strip():
            first += " ... " + rest.strip().splitlines()[-1]
        print(f"      log {record.levelname.lower()}: {first}")


class RagPreset(BasePipelinePresetConfig):
    pipeline_preset_id: str = "rag-default"
    supported_models: dict[str, Any] = {}
    supported_agents: list[str] = []
    support_pii_anonymization: bool = True
    support_multimodal: bool = False
    use_docproc: bool = True
    search_types: list[SearchType] = [SearchType.NORMAL, SearchType.SMART]


class AgenticPreset(RagPreset):
    pipeline_preset_id: str = "agentic-research"
    supported_agents: list[str] = ["researcher", "writer"]
    use_docproc: bool = False
    search_types: list[SearchType] = [SearchType.NORMAL, SearchType.WEB]


def describe_pipeline(pipeline: Any) -> str:
    config = pipeline.kwargs["config"]
    # Never shown: the credential; only whether the plugin received one.
    key = "api_key set" if config.get("api_key") else "no api_key"
    return f"{pipeline.kwargs['pipeline_type']} pipeline for model {config['model_name']!r} ({key})"


class DemoPipelinePlugin(PipelineBuilderPlugin[dict, RagPreset]):
    """A pipeline builder plugin as the backend writes one: it builds a Pipeline per model."""

    name = "demo"
    flaky_models: set[str] = set()

    def __init__(self) -> None:
        super().__init__()
        self.built = 0
        self.failures_left = set(self.flaky_models)

    def build_initial_state(self, request_config, pipeline_config, **kwargs):
        return {"query": request_config.get("query"), "model": pipeline_config["model_name"]}

    async def build(self, pipeline_config):
        await asyncio.sleep(0)  # a real builder talks to its model provider here
        model = pipeline_config["model_name"]
        if model in self.failures_left:
            self.failures_left.discard(model)
            raise ConnectionError(f"model provider unreachable for {model}")
        self.built += 1
        return Pipeline(pipeline_type=self.name, config=pipeline_config)

    async def cleanup(self):
        print(f"      {self.name} plugin cleaned up after {self.built} builds")


class RagPlugin(DemoPipelinePlugin):
    name = "rag"
    preset_config_class = RagPreset
    flaky_models = {"local-llama"}


class AgenticPlugin(DemoPipelinePlugin):
    name = "agentic"
    preset_config_class = AgenticPreset


async def serve(handler: PipelineHandler, chatbot_id: str, model_id: str) -> None:
    print(f"    aget_pipeline({chatbot_id!r}, {model_id!r})")
    try:
        pipeline = await handler.aget_pipeline(chatbot_id, model_id)
    except ValueError as error:
        print(f"      -> ValueError: {error}")
    else:
        print(f"      -> {describe_pipeline(pipeline)}")


@step("Construct the pipeline handler")
def construct_handler(demo: Demo) -> None:
    log = logging.getLogger("kest_plugin.pipeline.pipeline_handler")
    log.addHandler(LibraryLog())
    log.setLevel(logging.INFO)
    log.propagate = False
    demo.handler = PipelineHandler(demo.app_config, MemoryChatHistory())
    for chatbot_id in demo.chatbots:
        try:
            config = demo.handler.get_pipeline_config(chatbot_id)
        except ValueError as error:
            print(f"    {chatbot_id}: ValueError: {error}")
        else:
            print(f"    {chatbot_id}: pipeline type {demo.handler.get_pipeline_type(chatbot_id)!r}, "
                  f"preset {config['pipeline_preset_id']!r}")


@step("Register the pipeline builder plugins through the plugin framework")
async def register_plugins(demo: Demo) -> None:
    demo.manager = PluginManager(demo.handler)
    for plugin_cls in (RagPlugin, AgenticPlugin):
        for model in sorted(plugin_cls.flaky_models):
            print(f"    injected on purpose: the {plugin_cls.name} plugin's first build of {model} fails;")
            print("    the handler logs two warnings for it and goes on with the next model")
        plugin = await demo.manager.aregister(plugin_cls)
        print(f"    {plugin.name}: {plugin.built} pipelines built; preset {plugin.get_config()['pipeline_preset_id']!r}")
    for chatbot_id in demo.chatbots:
        if demo.chatbots[chatbot_id].pipeline:
            print(f"    builder of {chatbot_id}: the {demo.handler.get_pipeline_builder(chatbot_id).name!r} plugin")


@step("Serve pipelines")
async def serve_pipelines(demo: Demo) -> None:
    handler = demo.handler
    print("    built at start-up, so served from the cache without a log line:")
    await serve(handler, "general-assistant", "acme-chat-small")
    await serve(handler, "research-agent", "acme-reasoner")
    print("    local-llama's build failed at start-up, so this request rebuilds it:")
    await serve(handler, "general-assistant", "local-llama")
    print("    a model the chatbot does not support: the rebuild finds no entry for it:")
    await serve(handler, "general-assistant", "no-such-model")
    print(f"    hr-helpdesk: use_docproc={handler.get_use_docproc('hr-helpdesk')}, "
          f"max_file_size={handler.get_max_file_size('hr-helpdesk')}")


def with_chatbot(demo: Demo, chatbot_id: str, section: Optional[dict[str, Any]]) -> AppConfig:
    chatbots = dict(demo.chatbots)
    chatbots[chatbot_id] = BackendChatbot(chatbot_id, chatbot_id, section)
    return AppConfig(chatbots=chatbots, user_chatbots=demo.raw["user_chatbots"])


@step("Create, update and delete a chatbot")
async def chatbot_lifecycle(demo: Demo) -> None:
    handler = demo.handler
    section = copy.deepcopy(demo.raw["chatbots"]["hr-helpdesk"]["pipeline"])
    section["config"]["pipeline_preset_id"] = "rag-faq"
    print("    create_chatbot('faq-bot') with models acme-chat-small and acme-chat-large")
    await handler.create_chatbot(with_chatbot(demo, "faq-bot", section), "faq-bot")
    await serve(handler, "faq-bot", "acme-chat-large")

    models = section["config"]["supported_models"]
    del models["large"]
    models["mini"] = {"model_id": "acme-chat-mini", "name": "acme/chat-mini"}
    print("    update_chatbots(['faq-bot']): acme-chat-large replaced by acme-chat-mini,")
    print("      whose pipeline is built while acme-chat-large's is evicted")
    await handler.update_chatbots(with_chatbot(demo, "faq-bot", section), ["faq-bot"])
    await serve(handler, "faq-bot", "acme-chat-mini")
    await serve(handler, "faq-bot", "acme-chat-large")

    print("    delete_chatbot('faq-bot')")
    await handler.delete_chatbot("faq-bot")
    await serve(handler, "faq-bot", "acme-chat-small")


@step("Mark a tool class as a tool plugin")
def tool_plugins(demo: Demo) -> None:
    @tool_plugin(version="2.1.0")
    class WeatherTool(BaseTool):
        name: str = "weather"
        description: str = "Tells the weather of a city."

        def _run(self, city: str) -> str:
            return f"sunny in {city}"

    metadata = get_plugin_metadata(WeatherTool)
    print(f"    is_tool_plugin(WeatherTool) = {is_tool_plugin(WeatherTool)}; metadata {metadata}")
    print(f"    the tool itself: {WeatherTool().invoke({'city': 'Oslo'})}")


@step("Shut down: clean the plugins up")
async def shutdown(demo: Demo) -> None:
    await demo.manager.ashutdown()


async def run(demo: Demo) -> None:
    for number, (title, function) in enumerate(STEPS, start=1):
        print(f"[{number}] {title}")
        result = function(demo)
        if inspect.isawaitable(result):
            await result


def main(argv: list[str]) -> int:
    config_path = Path(argv[1]) if len(argv) > 1 else DEFAULT_CONFIG
    asyncio.run(run(Demo(config_path=config_path)))
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
