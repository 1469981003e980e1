"""The two renditions of the package side by side: the native extension and the pure-Python
rendition in bench/pyref, loaded under another name, for tests that run one input through both."""

import importlib
import importlib.util
import sys
from pathlib import Path

RENDITION_ROOT = Path(__file__).resolve().parent.parent / "bench" / "pyref" / "kest_plugin"
RENDITION_NAME = "kest_plugin_py"
TRACEBACK_PREFIX = "Failed when ainit pliugin "
REGISTRIES = (
    "_activated_configs",
    "_chatbot_configs",
    "_builders",
    "_plugins",
    "_pipeline_cache",
    "_chatbot_pipeline_keys",
)


class Chatbot:
    """The backend's chatbot object; the handler reads only `pipeline`."""

    def __init__(self, pipeline):
        self.pipeline = pipeline


class Rendition:
    """The modules of one rendition of the package, by their roles."""

    def __init__(self, root):
        self.root = root
        self.app_config = importlib.import_module(f"{root}.config.app_config")
        self.handler_module = importlib.import_module(f"{root}.pipeline.pipeline_handler")
        self.plugin_module = importlib.import_module(f"{root}.pipeline.pipeline_plugin")
        self.decorators = importlib.import_module(f"{root}.tools.decorators")
        storage = importlib.import_module(f"{root}.storage.base_chat_history_storage")
        base = storage.BaseChatHistoryStorage
        self.storage = type("Storage", (base,), dict.fromkeys(base.__abstractmethods__, lambda *a, **k: None))()
        self.handler_cls = self.handler_module.PipelineHandler

    def clear(self):
        for name in REGISTRIES:
            vars(self.handler_cls)[name].clear()

    def config(self, sections):
        return self.app_config.AppConfig(
            chatbots={cid: Chatbot(section) for cid, section in sections.items()}, user_chatbots={}
        )


def load_reference():
    """The pure-Python rendition, imported once under RENDITION_NAME."""
    if RENDITION_NAME not in sys.modules:
        spec = importlib.util.spec_from_file_location(
            RENDITION_NAME,
            RENDITION_ROOT / "__init__.py",
            submodule_search_locations=[str(RENDITION_ROOT)],
        )
        module = importlib.util.module_from_spec(spec)
        sys.modules[RENDITION_NAME] = module
        spec.loader.exec_module(module)
    return Rendition(RENDITION_NAME)


def traceback_line(text):
    """A "Failed when ainit pliugin " warning reduced to its exception line.

    The frames between differ between the renditions, and an exception that the native
    handler raises itself carries no Python frame: its formatted traceback is then the
    exception line alone, which is accepted too.
    """
    body = text[len(TRACEBACK_PREFIX):]
    if body.startswith("Traceback (most recent call last):\n"):
        return ("traceback", body.rstrip("\n").rsplit("\n", 1)[-1])
    if body.count("\n") == 1 and body.endswith("\n"):
        return ("traceback", body[:-1])
    return ("malformed traceback", text)


def check_invariant(r):
    """Every pipeline key recorded for a chatbot is cached."""
    handler_cls = r.handler_cls
    for chatbot_id, keys in handler_cls._chatbot_pipeline_keys.items():
        for key in keys:
            assert key[0] == chatbot_id, (chatbot_id, key)
            assert key in handler_cls._pipeline_cache, f"{key!r} recorded for {chatbot_id!r} but not cached"


# --------------------------------------------------------------------------- observing keys and registries

class HookedText(str):
    """Text whose hashing and comparison are Python code, each call noted in `calls`."""

    calls = []

    def __hash__(self):
        HookedText.calls.append(("hash", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        HookedText.calls.append(("eq", str(self)))
        return str.__eq__(self, other)


class HookedModel:
    """A model ID whose text form is HookedText."""

    def __str__(self):
        return HookedText("m1")


class TracingDict(dict):
    """A registry that notes each membership test and lookup."""

    def __init__(self, *args, trace):
        super().__init__(*args)
        self.trace = trace

    def __contains__(self, key):
        self.trace.append(("in", key))
        return super().__contains__(key)

    def __getitem__(self, key):
        self.trace.append(("get", key))
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.trace.append(("set", key))
        super().__setitem__(key, value)
