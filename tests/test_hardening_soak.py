"""Soak: every public operation, error paths included, many times in one process.

After a warm-up, repeating an operation must leave the number of allocated memory
blocks and the reference counts of its arguments where they were: any growth that
scales with the number of calls is a leak. Caches that fill during the warm-up
(linecache, the handler registries) are the only growth allowed, and they stop
growing once warm. Counts are tunable: KEST_SOAK_ROUNDS (calls per operation) and
KEST_SOAK_HITS (cached `aget_pipeline` hits for the resident-memory check).
"""

import asyncio
import gc
import inspect
import os
import sys

import pytest
from pydantic import BaseModel

from kest_pipeline.pipeline.pipeline import Pipeline
from langchain_core.tools import BaseTool

ROUNDS = int(os.environ.get("KEST_SOAK_ROUNDS", "20000"))
HITS = int(os.environ.get("KEST_SOAK_HITS", "1000000"))
WARM_UP = max(200, ROUNDS // 10)
# Fixed, independent of ROUNDS: a leak of one block per call shows as ROUNDS blocks.
BLOCK_TOLERANCE = 100
REFCOUNT_TOLERANCE = 1
RESIDENT_TOLERANCE_BYTES = 2 * 1024 * 1024

pytestmark = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="the interpreter's allocator is not in use (PYTHONMALLOC)"
)


def fresh(text):
    """An equal text that is not interned, so that its reference count is ours alone."""
    return "".join(list(text))


class NullLogger:
    def info(self, text):
        pass

    def warning(self, text):
        pass


# --------------------------------------------------------------------------- the world


class Chatbot:
    def __init__(self, pipeline):
        self.pipeline = pipeline


def section(ptype, models, **config):
    return {
        "type": ptype,
        "config": {
            "pipeline_preset_id": "p1",
            "supported_models": {f"k{i}": entry for i, entry in enumerate(models)},
            **config,
        },
        "prompt_builder_catalogs": None,
        "lmrp_catalogs": None,
    }


class World:
    """A handler with two plugins and a few chatbots, and the objects the cases pass in."""

    def __init__(self):
        from kest_plugin.config.app_config import AppConfig
        from kest_plugin.pipeline import pipeline_handler
        from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin
        from kest_plugin.storage.base_anonymizer_storage import BaseAnonymizerStorage
        from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage
        from kest_plugin.tools import decorators

        self.AppConfig = AppConfig
        self.H = pipeline_handler.PipelineHandler
        self.decorators = decorators
        self.modules = (pipeline_handler, decorators)

        def config(sections):
            return AppConfig(chatbots={cid: Chatbot(sec) for cid, sec in sections.items()}, user_chatbots={})

        self.config = config
        secret = {"credentials": "key-1"}
        self.sections = {
            "c1": section("A", [{"model_id": "m1", "model_env_kwargs": secret}, {"name": "m2"}],
                          use_docproc=True, max_file_size=10),
            "c2": section("A", [{"model_id": "m1"}, {"model_id": "bad"}, {}]),
            "c3": section("B", [{"model_id": "m5"}]),
            "c4": None,
        }
        self.app_config = config(self.sections)

        class Extra(BaseModel):
            temperature: float | None = None

        class Preset(BaseModel):
            supported_models: dict = {}

        class Plugin(PipelineBuilderPlugin):
            name = "A"
            preset_config_class = Preset
            additional_config_class = Extra

            async def build(self, pipeline_config):
                if pipeline_config["model_name"] == "bad":
                    raise RuntimeError("refused")
                return Pipeline(model=pipeline_config["model_name"])

            def build_initial_state(self, request_config, pipeline_config, **kwargs):
                return {}

            async def cleanup(self):
                if self.name == "B":
                    raise RuntimeError("cleanup refused")

        class PluginB(Plugin):
            name = "B"
            preset_config_class = None

        self.Plugin, self.PluginB = Plugin, PluginB
        self.plugin, self.plugin_b = Plugin(), PluginB()

        def implemented(base):
            def unused(self, *args, **kwargs):
                return None

            return type("Impl", (base,), dict.fromkeys(base.__abstractmethods__, unused))()

        self.storage = implemented(BaseChatHistoryStorage)
        self.anonymizer = implemented(BaseAnonymizerStorage)
        self.storage_bases = (BaseChatHistoryStorage, BaseAnonymizerStorage)

        class SearchTool(BaseTool):
            name: str = "search"
            description: str = "searches"

            def _run(self, *args, **kwargs):
                return None

        self.tool = SearchTool
        self.not_a_tool = type("NotATool", (), {})
        decorators.tool_plugin("1.0.0")(SearchTool)

    async def start(self):
        self.handler = self.H(self.app_config, self.storage)
        await self.H.ainitialize_plugin(self.handler, self.plugin)
        await self.H.ainitialize_plugin(self.handler, self.plugin_b)


@pytest.fixture
def world(monkeypatch):
    w = World()
    for module in w.modules:
        monkeypatch.setattr(module, "logger", NullLogger())
    return w


# --------------------------------------------------------------------------- measuring


def expect(exception, call):
    """Wraps `call` so that it must raise `exception`."""

    def wrapped():
        try:
            call()
        except exception:
            return
        raise AssertionError(f"{exception.__name__} was not raised")

    return wrapped


def aexpect(exception, call):
    async def wrapped():
        try:
            await call()
        except exception:
            return
        raise AssertionError(f"{exception.__name__} was not raised")

    return wrapped


def measure(loop, call, watched, *, is_async):
    """Calls `call` WARM_UP times, then ROUNDS times; gives the growth over the latter."""

    def repeat(times):
        if is_async:

            async def drive():
                for _ in range(times):
                    await call()

            loop.run_until_complete(drive())
        else:
            for _ in range(times):
                call()

    repeat(WARM_UP)
    gc.collect()
    blocks = sys.getallocatedblocks()
    refs = [sys.getrefcount(obj) for obj in watched]
    repeat(ROUNDS)
    gc.collect()
    return sys.getallocatedblocks() - blocks, [sys.getrefcount(obj) - r for obj, r in zip(watched, refs)]


# Each case: (name, is_async, maker). A maker takes the started world and gives the
# call to repeat and the objects whose reference counts must not move.
def _cases():
    def c(name, is_async=False):
        def register(maker):
            CASES.append(pytest.param(is_async, maker, id=name))
            return maker

        return register

    @c("construct")
    def _(w):
        return (lambda: w.H(w.app_config, w.storage)), [w.app_config, w.storage]

    @c("construct, missing preset id")
    def _(w):
        sections = dict(w.sections)
        sections["c5"] = section("A", [])
        del sections["c5"]["config"]["pipeline_preset_id"]
        config = w.config(sections)
        return expect(KeyError, lambda: w.H(config, w.storage)), [config]

    @c("create_injections")
    def _(w):
        return (lambda: w.H.create_injections(w.handler)), [w.handler]

    @c("initialize_plugin")
    def _(w):
        return (lambda: w.H.initialize_plugin(w.handler, w.plugin)), [w.handler, w.plugin]

    @c("get_pipeline_builder, hit")
    def _(w):
        cid = fresh("c1")
        return (lambda: w.handler.get_pipeline_builder(cid)), [cid, w.plugin]

    @c("get_pipeline_builder, rebuilt")
    def _(w):
        cid = fresh("c1")

        def call():
            del w.H._builders["c1"]
            w.handler.get_pipeline_builder(cid)

        return call, [cid, w.plugin]

    @c("get_pipeline_builder, unknown")
    def _(w):
        cid = fresh("nope")
        return expect(ValueError, lambda: w.handler.get_pipeline_builder(cid)), [cid]

    @c("get_pipeline_builder, no models")
    def _(w):
        w.H._chatbot_configs["c6"] = w.H._chatbot_configs["c1"].model_copy(update={"pipeline_config": {}})
        cid = fresh("c6")
        return expect(ValueError, lambda: w.handler.get_pipeline_builder(cid)), [cid]

    for query, good, errors in (
        ("get_pipeline_config", "c1", ((ValueError, "nope"),)),
        ("get_pipeline_type", "c1", ((KeyError, "nope"), (TypeError, ["c1"]))),
        ("get_use_docproc", "c1", ((ValueError, "nope"), (KeyError, "c2"))),
        ("get_max_file_size", "c2", ((ValueError, "nope"),)),
    ):

        @c(f"{query}, hit")
        def _(w, query=query, good=good):
            cid = fresh(good)
            return (lambda: getattr(w.handler, query)(cid)), [cid]

        for exception, bad in errors:

            @c(f"{query}, {exception.__name__}")
            def _(w, query=query, exception=exception, bad=bad):
                cid = fresh(bad) if isinstance(bad, str) else bad
                return expect(exception, lambda: getattr(w.handler, query)(cid)), [cid]

    @c("aget_pipeline, hit", True)
    def _(w):
        cid, mid = fresh("c1"), fresh("m1")
        return (lambda: w.handler.aget_pipeline(cid, mid)), [cid, mid, w.H._pipeline_cache[("c1", "m1")]]

    @c("aget_pipeline, rebuilt", True)
    def _(w):
        cid, mid = fresh("c1"), fresh("m2")

        async def call():
            del w.H._pipeline_cache[("c1", "m2")]
            await w.handler.aget_pipeline(cid, mid)

        return call, [cid, mid, w.plugin]

    @c("aget_pipeline, failed build", True)
    def _(w):
        cid, mid = fresh("c2"), fresh("bad")
        return aexpect(ValueError, lambda: w.handler.aget_pipeline(cid, mid)), [cid, mid, w.plugin]

    @c("aget_pipeline, unknown chatbot", True)
    def _(w):
        cid, mid = fresh("nope"), fresh("m1")
        return aexpect(ValueError, lambda: w.handler.aget_pipeline(cid, mid)), [cid, mid]

    @c("aget_pipeline, unknown model", True)
    def _(w):
        cid, mid = fresh("c1"), fresh("m9")
        return aexpect(ValueError, lambda: w.handler.aget_pipeline(cid, mid)), [cid, mid]

    @c("aget_pipeline, unhashable", True)
    def _(w):
        cid = ["c1"]
        return aexpect(TypeError, lambda: w.handler.aget_pipeline(cid, "m1")), [cid]

    @c("aget_pipeline_builder, hit", True)
    def _(w):
        cid = fresh("c1")
        return (lambda: w.handler.aget_pipeline_builder(cid)), [cid, w.plugin]

    @c("aget_pipeline_builder, rebuilt", True)
    def _(w):
        cid = fresh("c2")

        async def call():
            del w.H._builders["c2"]
            await w.handler.aget_pipeline_builder(cid)

        return call, [cid, w.plugin]

    @c("aget_pipeline_builder, unknown", True)
    def _(w):
        cid = fresh("nope")
        return aexpect(ValueError, lambda: w.handler.aget_pipeline_builder(cid)), [cid]

    @c("ainitialize_plugin", True)
    def _(w):
        return (lambda: w.H.ainitialize_plugin(w.handler, w.plugin)), [w.handler, w.plugin]

    @c("ainitialize_plugin, record gone", True)
    def _(w):
        del w.H._chatbot_configs["c2"]
        return (lambda: w.H.ainitialize_plugin(w.handler, w.plugin)), [w.handler, w.plugin]

    @c("_build_plugin, unknown chatbot", True)
    def _(w):
        cid = fresh("nope")
        models = [{"model_id": "m1"}]
        return aexpect(KeyError, lambda: w.H._build_plugin(w.handler, cid, models, w.plugin)), [cid, models]

    @c("acleanup_plugins", True)
    def _(w):
        return (lambda: w.H.acleanup_plugins(w.handler)), [w.handler, w.plugin, w.plugin_b]

    @c("create_chatbot", True)
    def _(w):
        config = w.config({"c7": section("A", [{"model_id": "m1"}, {"model_id": "bad"}])})
        cid = fresh("c7")
        return (lambda: w.handler.create_chatbot(config, cid)), [config, cid]

    @c("create_chatbot, no plugin", True)
    def _(w):
        config = w.config({"c7": section("Z", [{"model_id": "m1"}])})
        cid = fresh("c7")
        return (lambda: w.handler.create_chatbot(config, cid)), [config, cid]

    @c("create_chatbot, no section", True)
    def _(w):
        cid = fresh("c4")
        return (lambda: w.handler.create_chatbot(w.app_config, cid)), [w.app_config, cid]

    @c("create_chatbot, bad section", True)
    def _(w):
        broken = section("A", [])
        del broken["lmrp_catalogs"]
        config = w.config({"c7": broken})
        cid = fresh("c7")
        return aexpect(KeyError, lambda: w.handler.create_chatbot(config, cid)), [config, cid]

    @c("create_chatbot, invalid record", True)
    def _(w):
        config = w.config({"c7": {**section("A", []), "lmrp_catalogs": {"x": 1}}})
        cid = fresh("c7")
        return aexpect(Exception, lambda: w.handler.create_chatbot(config, cid)), [config, cid]

    @c("update_chatbots", True)
    def _(w):
        configs = [
            w.config({"c1": section("A", [{"model_id": "m1"}, {"model_id": "m3"}])}),
            w.config({"c1": section("A", [{"model_id": "m2"}, {"model_id": "bad"}])}),
        ]
        ids = [fresh("c1"), fresh("c9")]
        state = [0]

        def call():
            state[0] ^= 1
            return w.handler.update_chatbots(configs[state[0]], ids)

        return call, configs + ids

    @c("update_chatbots, failures", True)
    def _(w):
        broken = section("A", [{"model_id": "m1"}])
        del broken["lmrp_catalogs"]
        config = w.config({"c1": broken, "c2": {**section("A", []), "type": ["A"]}})
        ids = [fresh("c1"), fresh("c2"), ["c1"]]
        return (lambda: w.handler.update_chatbots(config, ids)), [config, *ids]

    @c("update_chatbots, not iterable", True)
    def _(w):
        return aexpect(TypeError, lambda: w.handler.update_chatbots(w.app_config, 5)), [w.app_config]

    @c("create and delete_chatbot", True)
    def _(w):
        config = w.config({"c8": section("A", [{"model_id": "m1"}, {"name": "m2"}])})
        cid = fresh("c8")

        async def call():
            await w.handler.create_chatbot(config, cid)
            await w.handler.delete_chatbot(cid)

        return call, [config, cid]

    @c("delete_chatbot, unknown", True)
    def _(w):
        cid = fresh("nope")
        return (lambda: w.handler.delete_chatbot(cid)), [cid]

    @c("tool_plugin")
    def _(w):
        version = fresh("2.0.0")
        return (lambda: w.decorators.tool_plugin(version)(w.tool)), [version, w.tool]

    @c("tool_plugin, not a tool")
    def _(w):
        decorate = w.decorators.tool_plugin("1.0.0")
        return expect(TypeError, lambda: decorate(w.not_a_tool)), [w.not_a_tool]

    @c("tool_plugin, not a class")
    def _(w):
        decorate = w.decorators.tool_plugin("1.0.0")
        subject = fresh("SearchTool")
        return expect(TypeError, lambda: decorate(subject)), [subject]

    @c("is_tool_plugin")
    def _(w):
        def call():
            w.decorators.is_tool_plugin(w.tool)
            w.decorators.is_tool_plugin(w.not_a_tool)
            w.decorators.is_tool_plugin(3)

        return call, [w.tool, w.not_a_tool]

    @c("get_plugin_metadata")
    def _(w):
        return (lambda: w.decorators.get_plugin_metadata(w.tool)), [w.tool]

    @c("get_plugin_metadata, not a plugin")
    def _(w):
        return expect(ValueError, lambda: w.decorators.get_plugin_metadata(w.not_a_tool)), [w.not_a_tool]

    @c("get_plugin_metadata, no name")
    def _(w):
        subject = object()
        return expect(AttributeError, lambda: w.decorators.get_plugin_metadata(subject)), [subject]

    @c("plugin base operations")
    def _(w):
        config = {"temperature": 0.5, "model_name": "m1"}

        def call():
            w.Plugin.get_preset_config_class()
            w.plugin.build_additional_runtime_config(config)
            w.plugin.get_config()
            w.plugin_b.get_config()

        return call, [config, w.plugin]

    @c("get_preset_config_class, unset")
    def _(w):
        return expect(NotImplementedError, w.PluginB.get_preset_config_class), [w.PluginB]

    @c("storage base operations")
    def _(w):
        calls = []
        for base, impl in zip(w.storage_bases, (w.storage, w.anonymizer)):
            for name in sorted(base.__abstractmethods__):
                function = getattr(base, name)
                params = [
                    p
                    for p in inspect.signature(function).parameters.values()
                    if p.name != "self" and p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
                ]
                args = tuple(fresh(p.name) for p in params if p.kind is not p.KEYWORD_ONLY)
                kwargs = {p.name: fresh(p.name) for p in params if p.kind is p.KEYWORD_ONLY}
                calls.append((function, impl, args, kwargs))

        def call():
            for function, impl, args, kwargs in calls:
                function(impl, *args, **kwargs)

        return call, [arg for _, _, args, kwargs in calls for arg in (*args, *kwargs.values())]

    @c("AppConfig")
    def _(w):
        chatbots = {"c1": Chatbot(None)}
        return (lambda: w.AppConfig(chatbots=chatbots, user_chatbots={"u": ["c1"]})), [chatbots]


CASES = []
_cases()


@pytest.mark.parametrize("is_async, maker", CASES)
def test_repeated_operation_leaks_nothing(world, is_async, maker):
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(world.start())
        call, watched = maker(world)
        blocks, refs = measure(loop, call, watched, is_async=is_async)
    finally:
        loop.close()
    assert blocks <= BLOCK_TOLERANCE, f"{blocks} more allocated blocks after {ROUNDS} calls"
    assert all(abs(r) <= REFCOUNT_TOLERANCE for r in refs), f"reference counts moved by {refs}"


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_cached_hits_do_not_grow_resident_memory(world):
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(world.start())
        handler = world.handler
        cid, mid = fresh("c1"), fresh("m1")
        pipeline = world.H._pipeline_cache[("c1", "m1")]

        async def hits(times):
            aget = handler.aget_pipeline
            for _ in range(times):
                assert await aget(cid, mid) is pipeline

        loop.run_until_complete(hits(max(10_000, HITS // 20)))
        gc.collect()
        resident = _resident_bytes()
        blocks = sys.getallocatedblocks()
        refs = sys.getrefcount(cid), sys.getrefcount(mid), sys.getrefcount(pipeline)
        loop.run_until_complete(hits(HITS))
        gc.collect()
        grown = _resident_bytes() - resident
    finally:
        loop.close()
    assert sys.getallocatedblocks() - blocks <= BLOCK_TOLERANCE
    assert (sys.getrefcount(cid), sys.getrefcount(mid), sys.getrefcount(pipeline)) == refs
    assert grown <= RESIDENT_TOLERANCE_BYTES, f"resident memory grew by {grown} bytes over {HITS} hits"
