"""Serving pipelines and builders, with the rebuilds behind a miss."""

import pytest
from twins import HookedModel, HookedText, TracingDict

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_plugin.pipeline.pipeline_handler import PipelineHandler

W, I = "warning", "info"
NOT_A_MAPPING = "'list' object has no attribute 'values'"


def miss(chatbot_id, model_id):
    return (W, f"Pipeline not found for chatbot `{chatbot_id}` model `{model_id}`, "
               "attempting to rebuild...")


def builder_miss(chatbot_id):
    return (W, f"Pipeline builder not found for chatbot `{chatbot_id}`, attempting to rebuild...")


def no_record(chatbot_id):
    return (W, f"Chatbot configuration not found for `{chatbot_id}`")


def no_plugin(ptype):
    return (W, f"Plugin not found for pipeline type `{ptype}`")


def no_models(chatbot_id):
    return (W, f"No supported models found for chatbot `{chatbot_id}`")


def builder_rebuilt(chatbot_id):
    return (I, f"Successfully rebuilt pipeline builder for chatbot `{chatbot_id}`")


def pipeline_rebuilt(chatbot_id, model_id):
    return (I, f"Successfully rebuilt pipeline for chatbot `{chatbot_id}` model `{model_id}`")


def no_builder(chatbot_id):
    return (W, f"Could not rebuild pipeline builder for chatbot `{chatbot_id}`")


def unknown_model(chatbot_id, model_id):
    return (W, f"Model `{model_id}` not found in supported models for chatbot `{chatbot_id}` "
               "async rebuild pipeline")


def build_failed(chatbot_id, model_id, text):
    return (W, f"Error building pipeline for chatbot `{chatbot_id}` model `{model_id}`: {text}")


def pipeline_missing(chatbot_id, model_id):
    return f"Pipeline for chatbot `{chatbot_id}` model `{model_id}` not found and could not be rebuilt"


def builder_missing(chatbot_id):
    return f"Pipeline builder for chatbot `{chatbot_id}` not found and could not be rebuilt"


TB = ("warning", "traceback")  # stands for a "Failed when ainit pliugin ..." line


async def arrange(make_handler, section, plugin_class, log, mode, models, *, fail=None,
                  replace_models=None):
    """c1 of type A with `models`, in one of these states:

    no-plugin: nothing registered; plugin: the A plugin registered, no builder;
    builder: ... and the builder restored without building; built: the plugin registered after
    construction, so it is the builder and has built what it could.
    """
    plugin = plugin_class("A", fail=fail)()
    if mode in ("plugin", "builder"):
        await PipelineHandler.ainitialize_plugin(make_handler(), plugin)
    handler = make_handler(c1=section("A", models))
    if mode == "builder":
        assert handler.get_pipeline_builder("c1") is plugin
    elif mode == "built":
        await PipelineHandler.ainitialize_plugin(handler, plugin)
    if replace_models is not None:
        handler.get_pipeline_config("c1")["supported_models"] = replace_models
    plugin.configs.clear()
    plugin.built.clear()
    log.clear()
    return handler, plugin


def expand(lines, log):
    return [log.traceback() if line == TB else line for line in lines]


# id, mode, models, fail, replace_models, (chatbot, model), lines, result index or None, builds
SERVE_CASES = [
    ("no record", "plugin", ["m1"], None, None, ("ghost", "m1"),
     [miss("ghost", "m1"), no_record("ghost"), no_builder("ghost")], None, []),
    ("no plugin for the type", "no-plugin", ["m1"], None, None, ("c1", "m1"),
     [miss("c1", "m1"), no_plugin("A"), no_builder("c1")], None, []),
    ("unknown model", "builder", ["m1"], None, None, ("c1", "zz"),
     [miss("c1", "zz"), unknown_model("c1", "zz")], None, []),
    ("builder rebuilt, then the model again", "plugin", ["m1", "m2"], None, None, ("c1", "m1"),
     [miss("c1", "m1"), builder_rebuilt("c1"), pipeline_rebuilt("c1", "m1")], 2,
     ["m1", "m2", "m1"]),
    ("builder present: only the model", "builder", ["m1", "m2"], None, None, ("c1", "m2"),
     [miss("c1", "m2"), pipeline_rebuilt("c1", "m2")], 0, ["m2"]),
    ("match by name, first match wins", "builder",
     [{"model_id": "mx", "name": "m2"}, {"name": "m2"}, {"model_id": "m2", "name": "Second"}],
     None, None, ("c1", "m2"), [miss("c1", "m2"), pipeline_rebuilt("c1", "m2")], 0, ["m2"]),
    ("model_id None hides the name", "builder", [{"model_id": None, "name": "m3"}], None, None,
     ("c1", "m3"), [miss("c1", "m3"), unknown_model("c1", "m3")], None, []),
    ("numeric ID 5 with a builder", "builder", [{"model_id": 5}], None, None, ("c1", "5"),
     [miss("c1", "5"), unknown_model("c1", "5")], None, []),
    ("numeric ID 5 without a builder", "plugin", [{"model_id": 5}], None, None, ("c1", "5"),
     [miss("c1", "5"), builder_rebuilt("c1"), unknown_model("c1", "5")], 0, [5]),
    ("empty-text ID", "builder", [{"model_id": ""}, "m1"], None, None, ("c1", ""),
     [miss("c1", ""), pipeline_rebuilt("c1", "")], None, []),
    ("failing build with a builder", "builder", ["m1"], {"m1": "boom m1"}, None, ("c1", "m1"),
     [miss("c1", "m1"), TB, build_failed("c1", "m1", "boom m1"), pipeline_rebuilt("c1", "m1")],
     None, ["m1"]),
    ("failing build without a builder", "plugin", ["m1"], {"m1": "boom m1"}, None, ("c1", "m1"),
     [miss("c1", "m1"), TB, build_failed("c1", "m1", "boom m1"), builder_rebuilt("c1"),
      TB, build_failed("c1", "m1", "boom m1"), pipeline_rebuilt("c1", "m1")], None,
     ["m1", "m1"]),
    ("no supported_models, no builder", "plugin", None, None, None, ("c1", "m1"),
     [miss("c1", "m1"), no_models("c1"), no_builder("c1")], None, []),
    ("empty supported_models, builder", "built", [], None, None, ("c1", "m1"),
     [miss("c1", "m1"), unknown_model("c1", "m1")], None, []),
    ("supported_models no mapping, no builder", "plugin", ["m1"], None, ["m1"], ("c1", "m1"),
     [miss("c1", "m1"), (W, f"Error rebuilding plugin for chatbot `c1`: {NOT_A_MAPPING}"),
      no_builder("c1")], None, []),
    ("supported_models no mapping, builder", "builder", ["m1"], None, ["m1"], ("c1", "m1"),
     [miss("c1", "m1"),
      (W, f"Error rebuilding pipeline for chatbot `c1` model `m1`: {NOT_A_MAPPING}")], None, []),
]


@pytest.mark.parametrize("mode, models, fail, replace, request_, lines, result, builds",
                         [c[1:] for c in SERVE_CASES], ids=[c[0] for c in SERVE_CASES])
async def test_aget_pipeline_miss(make_handler, section, plugin_class, log,
                                  mode, models, fail, replace, request_, lines, result, builds):
    handler, plugin = await arrange(make_handler, section, plugin_class, log, mode, models,
                                    fail=fail, replace_models=replace)
    chatbot_id, model_id = request_
    if result is None:
        with pytest.raises(ValueError) as raised:
            await handler.aget_pipeline(chatbot_id, model_id)
        assert str(raised.value) == pipeline_missing(chatbot_id, model_id)
    else:
        pipeline = await handler.aget_pipeline(chatbot_id, model_id)
        assert pipeline is plugin.built[result]
        assert PipelineHandler._pipeline_cache[(chatbot_id, model_id)] is pipeline
    assert log.lines == expand(lines, log)
    assert [c["model_name"] for c in plugin.configs] == builds


async def test_hit_returns_the_cached_pipeline_and_logs_nothing(make_handler, section,
                                                                plugin_class, log):
    handler, plugin = await arrange(make_handler, section, plugin_class, log, "plugin",
                                    [{"model_id": 5}, "m1"])
    await PipelineHandler._build_plugin(handler, "c1", [{"model_id": 5}], plugin)
    log.clear()
    cached = PipelineHandler._pipeline_cache[("c1", "5")]
    assert await handler.aget_pipeline("c1", 5) is cached
    assert await handler.aget_pipeline("c1", "5") is cached
    assert await handler.aget_pipeline(chatbot_id="c1", model_id="5") is cached
    assert log.lines == [] and len(plugin.configs) == 1


async def test_rebuilds_are_called_through_the_handler(make_handler, section, plugin_class, log):
    calls = []

    class Tracing(PipelineHandler):
        def _try_rebuild_plugin(self, chatbot_id):
            calls.append(("try", chatbot_id))
            return super()._try_rebuild_plugin(chatbot_id)

        async def _async_rebuild_plugin(self, chatbot_id):
            calls.append(("plugin", chatbot_id))
            return await super()._async_rebuild_plugin(chatbot_id)

        async def _async_rebuild_pipeline(self, chatbot_id, model_id):
            calls.append(("pipeline", chatbot_id, model_id, type(model_id)))
            return await super()._async_rebuild_pipeline(chatbot_id, model_id)

    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(make_handler(), plugin)
    handler = make_handler(handler_cls=Tracing, c1=section("A", [{"model_id": 5}]),
                           c2=section("A", ["m1"]))
    log.clear()
    assert await handler.aget_pipeline("c1", 5) is plugin.built[0]
    await handler.aget_pipeline_builder("c2")
    with pytest.raises(ValueError):
        handler.get_pipeline_builder("c3")
    assert calls == [("pipeline", "c1", "5", str), ("plugin", "c1"), ("plugin", "c2"),
                     ("try", "c3")]
    assert log.lines[0] == miss("c1", 5)


# --------------------------------------------------------------------------- builder getters

# id, mode, models, replace_models, chatbot, lines after the miss line, returns the plugin
BUILDER_CASES = [
    ("no record", "plugin", ["m1"], None, "ghost", [no_record("ghost")], False),
    ("no plugin for the type", "no-plugin", ["m1"], None, "c1", [no_plugin("A")], False),
    ("no supported_models", "plugin", None, None, "c1", [no_models("c1")], False),
    ("empty supported_models", "plugin", [], None, "c1", [no_models("c1")], False),
    ("supported_models no mapping", "plugin", ["m1"], ["m1"], "c1",
     [(W, f"Error rebuilding plugin for chatbot `c1`: {NOT_A_MAPPING}")], False),
    ("rebuilt", "plugin", ["m1", {"model_id": ""}, "m2"], None, "c1", [builder_rebuilt("c1")],
     True),
]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("mode, models, replace, chatbot_id, lines, found",
                         [c[1:] for c in BUILDER_CASES], ids=[c[0] for c in BUILDER_CASES])
async def test_builder_getter_miss(make_handler, section, plugin_class, log, asynchronous,
                                   mode, models, replace, chatbot_id, lines, found):
    handler, plugin = await arrange(make_handler, section, plugin_class, log, mode, models,
                                    replace_models=replace)

    async def get():
        if asynchronous:
            return await handler.aget_pipeline_builder(chatbot_id)
        return handler.get_pipeline_builder(chatbot_id)

    if found:
        assert await get() is plugin
        record = PipelineHandler._chatbot_configs[chatbot_id]
        assert plugin.prompt_builder_catalogs is record.prompt_builder_catalogs
        assert plugin.lmrp_catalogs is record.lmrp_catalogs
    else:
        with pytest.raises(ValueError) as raised:
            await get()
        assert str(raised.value) == builder_missing(chatbot_id)
    assert log.lines == [builder_miss(chatbot_id), *lines]
    # Only the coroutine getter builds, and then every model with an ID.
    built = [c["model_name"] for c in plugin.configs]
    assert built == (["m1", "m2"] if found and asynchronous else [])
    assert sorted(PipelineHandler._pipeline_cache) == sorted(
        ("c1", m) for m in built)


async def test_async_builder_rebuild_succeeds_even_when_every_build_fails(
        make_handler, section, plugin_class, log):
    handler, plugin = await arrange(make_handler, section, plugin_class, log, "plugin", ["m1"],
                                    fail={"m1": "boom m1"})
    assert await handler.aget_pipeline_builder("c1") is plugin
    assert log.lines == [builder_miss("c1"), log.traceback(), build_failed("c1", "m1", "boom m1"),
                         builder_rebuilt("c1")]
    assert PipelineHandler._pipeline_cache == {}


async def test_synchronous_rebuild_leaves_building_to_the_next_miss(
        make_handler, section, plugin_class, log):
    handler, plugin = await arrange(make_handler, section, plugin_class, log, "plugin",
                                    ["m1", "m2"])
    assert handler.get_pipeline_builder("c1") is plugin
    assert plugin.configs == [] and PipelineHandler._pipeline_cache == {}
    log.clear()
    assert await handler.aget_pipeline("c1", "m2") is plugin.built[0]
    assert [c["model_name"] for c in plugin.configs] == ["m2"]
    assert log.lines == [miss("c1", "m2"), pipeline_rebuilt("c1", "m2")]


async def test_builder_hit_returns_the_shared_plugin_with_the_catalogs_set_last(
        make_handler, section, plugin_class, log):
    catalogs = {cid: ({"p": PromptBuilderCatalog(cid)}, {"l": LMRequestProcessorCatalog(cid)})
                for cid in ("c1", "c2")}
    handler = make_handler(**{cid: section("A", ["m1"], pbc=pbc, lmrp=lmrp)
                              for cid, (pbc, lmrp) in catalogs.items()})
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    log.clear()
    for getter in (handler.get_pipeline_builder, None):
        got = getter("c1") if getter else await handler.aget_pipeline_builder("c1")
        assert got is plugin
        assert plugin.prompt_builder_catalogs == catalogs["c2"][0]
        assert plugin.lmrp_catalogs == catalogs["c2"][1]
    assert log.lines == []


# --------------------------------------------------------------------------- hits, step by step

# id, chatbot ID stored, chatbot ID asked, model ID asked (pipeline key: (chatbot ID, "m1"))
HIT_KEYS = [
    ("text", "c1", "c1", "m1"),
    ("number model", "c1", "c1", 1),
    ("number chatbot", 7, 7, "m1"),
    ("equal number types", 1, 1.0, "m1"),
    ("None chatbot", None, None, "m1"),
    ("tuple chatbot", ("c", 1), ("c", 1), "m1"),
    ("hooked chatbot", HookedText("c1"), HookedText("c1"), "m1"),
    ("hooked model text", "c1", "c1", HookedModel()),
    ("tuple holding hooked text", ("c", HookedText("x")), ("c", HookedText("x")), "m1"),
]


@pytest.mark.parametrize("stored, asked, model_id", [c[1:] for c in HIT_KEYS],
                         ids=[c[0] for c in HIT_KEYS])
@pytest.mark.parametrize("traced", [False, True], ids=["dict", "dict subclass"])
async def test_hits_take_the_same_observable_steps_as_python(renditions, log, stored, asked,
                                                             model_id, traced):
    seen = []
    for r in renditions:
        r.clear()
        handler = r.handler_cls(r.config({}), r.storage)
        trace = []
        model_key = "1" if model_id == 1 else "m1"
        pipelines = {(stored, model_key): object(), ("other", "m1"): object()}
        builders = {stored: object(), "other": object()}
        if traced:
            handler._pipeline_cache = TracingDict(pipelines, trace=trace)
            handler._builders = TracingDict(builders, trace=trace)
        else:
            r.handler_cls._pipeline_cache.update(pipelines)
            r.handler_cls._builders.update(builders)
        HookedText.calls.clear()
        got = [await handler.aget_pipeline(asked, model_id) is pipelines[(stored, model_key)],
               handler.get_pipeline_builder(asked) is builders[stored],
               await handler.aget_pipeline_builder(asked) is builders[stored]]
        seen.append((got, list(HookedText.calls), [(op, repr(key)) for op, key in trace]))
        r.clear()
    native, python = seen
    assert native == python
    assert native[0] == [True, True, True]
    if traced:
        # Two membership tests and one lookup per hit, in that order.
        assert [op for op, _ in native[2]] == ["in", "in", "get"] * 3
    assert log.lines == []


async def test_a_stored_key_that_keeps_the_asked_key_keeps_it_intact(make_handler, log):
    kept = []

    class Keeper(tuple):
        __hash__ = tuple.__hash__

        def __eq__(self, other):
            kept.append(other)
            return tuple.__eq__(self, other)

    handler = make_handler()
    pipeline, other = object(), object()
    PipelineHandler._pipeline_cache[Keeper(("c1", "m1"))] = pipeline
    PipelineHandler._pipeline_cache[("c2", "m2")] = other
    assert await handler.aget_pipeline("c1", "m1") is pipeline
    assert kept and all(k == ("c1", "m1") for k in kept)
    for _ in range(3):
        assert await handler.aget_pipeline("c2", "m2") is other
        assert await handler.aget_pipeline("c1", "m1") is pipeline
    assert [tuple(k) for k in kept] == [("c1", "m1")] * len(kept)
    assert log.lines == []
