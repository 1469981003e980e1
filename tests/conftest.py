"""Shared fixtures: a real event loop for `async def` tests, clean handler registries, a
recording logger, and small stand-ins for what the backend hands to the handler."""

import asyncio
import importlib.util
import inspect
import os
import sys
import types

import pytest
from twins import REGISTRIES, Rendition, load_reference

HANDLER_MODULE = "kest_plugin.pipeline.pipeline_handler"
# Bounds one async test, so a coroutine that never resumes fails the test instead of hanging.
ASYNC_TEST_TIMEOUT = 30


# --------------------------------------------------------------------------- session guard


@pytest.fixture(scope="session", autouse=True)
def _native_module_under_test():
    """Refuse to run against anything but the built extension, unless told otherwise."""
    if os.environ.get("KEST_REFERENCE") == "1":
        return
    loaded = sys.modules.get("kest_plugin")
    if loaded is not None:
        where = getattr(loaded, "__file__", None)
    else:
        # Where the finder would load it from is what its __file__ becomes; nothing is imported.
        found = importlib.util.find_spec("kest_plugin")
        where = found.origin if found is not None else None
    assert where is not None and where.endswith(".abi3.so"), (
        f"kest_plugin.__file__ is {where!r}, not the abi3 extension; "
        "set KEST_REFERENCE=1 to run against another rendition on purpose"
    )


# --------------------------------------------------------------------------- event loop


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """Run `async def` tests to completion on a fresh asyncio event loop."""
    test = pyfuncitem.obj
    if not inspect.iscoroutinefunction(test):
        return None
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}

    async def bounded():
        async with asyncio.timeout(ASYNC_TEST_TIMEOUT):
            await test(**arguments)

    asyncio.run(bounded())
    return True


# --------------------------------------------------------------------------- registries


def _clear_registries():
    # Only a module that some test already imported is touched, so tests of import
    # behaviour elsewhere see the interpreter as they left it.
    module = sys.modules.get(HANDLER_MODULE)
    if module is None:
        return
    handler_cls = getattr(module, "PipelineHandler", None)
    if handler_cls is None:
        return
    for name in REGISTRIES:
        # In place: the class and every handler hold these very mappings.
        vars(handler_cls)[name].clear()


@pytest.fixture(autouse=True)
def _fresh_registries():
    _clear_registries()
    yield
    _clear_registries()


# --------------------------------------------------------------------------- logging


class TracebackLine:
    """Equal to a "Failed when ainit pliugin " warning whose traceback holds every fragment.

    An exception raised by the native handler itself carries no Python frame, so its
    formatted traceback is the exception line alone; that form is accepted, and a
    fragment naming a frame of Python code then fails to match.
    """

    PREFIX = "Failed when ainit pliugin Traceback (most recent call last):\n"
    BARE = "Failed when ainit pliugin "

    def __init__(self, *fragments, ends=None):
        self.fragments = fragments
        self.ends = ends

    def __eq__(self, other):
        if not isinstance(other, str):
            return False
        if self.ends is not None and not other.endswith(self.ends):
            return False
        if not other.startswith(self.PREFIX):
            native = os.environ.get("KEST_REFERENCE") != "1"
            rest = other[len(self.BARE):] if other.startswith(self.BARE) else None
            # The bare form is one exception line, and only the native handler gives it.
            if not native or rest is None or rest.count("\n") != 1 or not rest.endswith("\n"):
                return False
        return all(fragment in other for fragment in self.fragments)

    def __repr__(self):
        return f"<traceback warning with {self.fragments!r}, ending {self.ends!r}>"


class RecordingLogger:
    """Stands in for the module logger; keeps (level, text) of every call in order."""

    def __init__(self):
        self.lines = []
        self.violations = []

    def _record(self, level, args, kwargs):
        if len(args) != 1 or kwargs or not isinstance(args[0], str):
            # Kept aside as well: a guard in the handler may swallow the assertion.
            self.violations.append((level, args, kwargs))
        assert len(args) == 1, f"{level}() called with {len(args)} positional arguments"
        assert not kwargs, f"{level}() called with keywords {sorted(kwargs)}"
        self.lines.append((level, args[0]))

    def info(self, *args, **kwargs):
        self._record("info", args, kwargs)

    def warning(self, *args, **kwargs):
        self._record("warning", args, kwargs)

    def clear(self):
        self.lines.clear()

    @property
    def texts(self):
        return [text for _, text in self.lines]

    @staticmethod
    def traceback(*fragments, ends=None):
        return ("warning", TracebackLine(*fragments, ends=ends))


@pytest.fixture
def log(monkeypatch):
    module = importlib.import_module(HANDLER_MODULE)
    recorder = RecordingLogger()
    monkeypatch.setattr(module, "logger", recorder)
    yield recorder
    assert not recorder.violations, f"log calls not of the form f(text): {recorder.violations}"


# --------------------------------------------------------------------------- backend stand-ins


class Chatbot:
    """The backend's chatbot object; the handler reads only `pipeline`."""

    def __init__(self, pipeline):
        self.pipeline = pipeline

    def __repr__(self):
        return f"Chatbot({self.pipeline!r})"


def build_section(ptype="A", models=(), *, pbc=None, lmrp=None, preset="preset-1", **config):
    """A chatbot pipeline section.

    `models` lists model IDs (text) or whole model entries (mappings or anything else);
    None leaves "supported_models" out of the configuration.
    """
    pipeline_config = {"pipeline_preset_id": preset, **config}
    if models is not None:
        entries = [{"model_id": m} if isinstance(m, str) else m for m in models]
        pipeline_config["supported_models"] = {f"key-{i}": e for i, e in enumerate(entries)}
    return {
        "type": ptype,
        "config": pipeline_config,
        "prompt_builder_catalogs": pbc,
        "lmrp_catalogs": lmrp,
    }


@pytest.fixture
def section():
    return build_section


@pytest.fixture
def make_config():
    """AppConfig from chatbot ID -> pipeline section (None or {} for a chatbot without one)."""
    from kest_plugin.config.app_config import AppConfig

    def make(sections=None, **more):
        sections = {**(sections or {}), **more}
        return AppConfig(
            chatbots={cid: Chatbot(sec) for cid, sec in sections.items()},
            user_chatbots={},
        )

    return make


def _storage_class():
    from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage

    def unused(self, *args, **kwargs):
        return None

    def body(ns):
        for name in BaseChatHistoryStorage.__abstractmethods__:
            ns[name] = unused

    return types.new_class("MemoryChatHistoryStorage", (BaseChatHistoryStorage,), exec_body=body)


@pytest.fixture
def storage():
    return _storage_class()()


@pytest.fixture
def make_handler(make_config, storage):
    """A PipelineHandler over the given sections (see `make_config`)."""
    from kest_plugin.pipeline.pipeline_handler import PipelineHandler

    def make(sections=None, handler_cls=PipelineHandler, **more):
        return handler_cls(make_config(sections, **more), storage)

    return make


def _make_plugin_class(plugin_name="A", *, fail=None, suspend=(), journal=None):
    """A pipeline builder plugin class that records what the handler hands it.

    fail: model_name -> message; the build of that model raises RuntimeError(message).
    suspend: model names whose build waits on `make_waiter()` (an asyncio future by default).
    journal: a shared list that `cleanup` appends the plugin to.
    The three are copied onto each instance, where a test may change them.
    """
    from kest_pipeline.pipeline.pipeline import Pipeline
    from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin

    class RecordingPlugin(PipelineBuilderPlugin):
        name = plugin_name

        def __init__(self):
            super().__init__()
            self.fail = dict(fail or {})
            self.suspend = set(suspend)
            self.journal = journal
            self.configs = []  # every pipeline_config received, in order
            self.catalogs_seen = []  # catalogs on the plugin when each build started
            self.catalogs_resumed = []  # ... and when a suspended build resumed
            self.waiting = []  # the awaitables suspended builds wait on
            self.resumed = []  # what each of those awaits gave back
            self.finalized = []  # model names whose build left, by any path
            self.built = []  # every pipeline returned

        def make_waiter(self):
            return asyncio.get_running_loop().create_future()

        async def build(self, pipeline_config):
            self.configs.append(pipeline_config)
            model = pipeline_config.get("model_name")
            self.catalogs_seen.append((self.prompt_builder_catalogs, self.lmrp_catalogs))
            try:
                if model in self.suspend:
                    waiter = self.make_waiter()
                    self.waiting.append(waiter)
                    self.resumed.append(await waiter)
                    self.catalogs_resumed.append(
                        (self.prompt_builder_catalogs, self.lmrp_catalogs)
                    )
                if model in self.fail:
                    raise RuntimeError(self.fail[model])
                pipeline = Pipeline(model=model, config=pipeline_config)
                self.built.append(pipeline)
                return pipeline
            finally:
                self.finalized.append(model)

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {"request": request_config, "pipeline": pipeline_config, **kwargs}

        async def cleanup(self):
            if self.journal is not None:
                self.journal.append(self)

        def __repr__(self):
            return f"<{type(self).__name__} {self.name!r} at {id(self):#x}>"

    RecordingPlugin.__name__ = RecordingPlugin.__qualname__ = f"RecordingPlugin_{plugin_name}"
    return RecordingPlugin


@pytest.fixture
def plugin_class():
    return _make_plugin_class


async def settle(predicate, rounds=200):
    """Let other tasks run until `predicate()` holds."""
    for _ in range(rounds):
        if predicate():
            return
        await asyncio.sleep(0)
    raise AssertionError("the awaited state was never reached")


@pytest.fixture
def until():
    return settle


@pytest.fixture(scope="module")
def renditions():
    """The native package and the pure-Python rendition, side by side."""
    return Rendition("kest_plugin"), load_reference()
