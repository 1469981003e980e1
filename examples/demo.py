"""The backend's road through kest_plugin, one step after another.

`make demo` builds the extension, installs it into .venv and runs this file there.
Each step is a function registered with `@step`; steps run in the order they are
defined, share one `Demo` record and may be coroutines, which run on one event loop.
Optional argument: the path of an application configuration (default: app_config.json
next to this file).
"""

import asyncio
import inspect
import json
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Awaitable, Callable, Optional, Union

from kest_plugin.config.app_config import AppConfig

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
