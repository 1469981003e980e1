"""Injections, plugin registration, building a chatbot's pipelines, and plugin clean-up."""

import pytest
from twins import HookedText, TracingDict

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_pipeline.pipeline.pipeline import Pipeline
from kest_plugin.config.app_config import AppConfig
from kest_plugin.pipeline.pipeline_handler import PipelineHandler
from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin
from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage
from wern_core.plugin.manager import PluginManager

W, I = "warning", "info"
SECRET = "sk-SECRET-0000"


def keys_of(chatbot_id):
    return PipelineHandler._chatbot_pipeline_keys.get(chatbot_id)


def models_built(plugin):
    return [config["model_name"] for config in plugin.configs]


# --------------------------------------------------------------------------- synchronous hooks


def test_create_injections_maps_service_classes_to_the_handlers_objects(make_handler):
    handler = make_handler()
    first = PipelineHandler.create_injections(handler)
    second = PipelineHandler.create_injections(handler)
    assert list(first) == [AppConfig, BaseChatHistoryStorage]
    assert first[AppConfig] is handler.app_config
    assert first[BaseChatHistoryStorage] is handler.chat_history_storage
    assert first == second and first is not second


def test_initialize_plugin_does_nothing(make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("A", ["m1"]))
    log.clear()
    plugin = plugin_class("A")()
    before = {name: dict(getattr(PipelineHandler, name)) for name in
              ("_plugins", "_builders", "_pipeline_cache", "_chatbot_pipeline_keys")}
    assert PipelineHandler.initialize_plugin(handler, plugin) is None
    after = {name: dict(getattr(PipelineHandler, name)) for name in before}
    assert after == before and plugin.configs == [] and log.lines == []


# --------------------------------------------------------------------------- ainitialize_plugin


async def test_plugin_of_unconfigured_type_is_only_registered(make_handler, section,
                                                              plugin_class, log):
    handler = make_handler(c1=section("A", ["m1"]))
    log.clear()
    plugin = plugin_class("Z")()
    assert await PipelineHandler.ainitialize_plugin(handler, plugin) is None
    assert PipelineHandler._plugins == {"Z": plugin}
    assert plugin.configs == [] and PipelineHandler._builders == {} and log.lines == []


async def test_ainitialize_builds_chatbots_of_its_type_in_preset_order(
        make_handler, section, plugin_class, log):
    handler = make_handler(
        c1=section("A", ["m1", "m2"], owner="c1"),
        c2=section("B", ["x1"], owner="c2"),
        c3=section("A", ["m3"], owner="c3"),
    )
    log.clear()
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)

    assert [(c["owner"], c["model_name"]) for c in plugin.configs] == [
        ("c1", "m1"), ("c1", "m2"), ("c3", "m3")]
    assert log.lines == []
    assert PipelineHandler._plugins == {"A": plugin}
    assert PipelineHandler._builders == {"c1": plugin, "c3": plugin}
    assert PipelineHandler._pipeline_cache == {
        ("c1", "m1"): plugin.built[0], ("c1", "m2"): plugin.built[1],
        ("c3", "m3"): plugin.built[2]}
    assert keys_of("c1") == {("c1", "m1"), ("c1", "m2")}
    assert keys_of("c2") is None


async def test_ainitialize_builds_the_models_recorded_at_construction(
        make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", ["m1"]))
    handler.get_pipeline_config("c1")["supported_models"]["late"] = {"model_id": "m2"}
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    assert models_built(plugin) == ["m1"]
    # ...while the copy handed to `build` is made from the record as it is now.
    assert "late" in plugin.configs[0]["supported_models"]


async def test_ainitialize_logs_a_chatbot_whose_record_is_gone_and_goes_on(
        make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("A", ["m1"]), c3=section("A", ["m3"]))
    await handler.delete_chatbot("c1")
    log.clear()
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    assert log.lines == [
        log.traceback("KeyError: 'c1'", ends="KeyError: 'c1'\n"),
        (W, "Error initializing plugin for chatbot `c1`: 'c1'"),
    ]
    assert models_built(plugin) == ["m3"]
    assert "c1" not in PipelineHandler._builders


async def test_subclass_build_plugin_runs_only_through_ainitialize(
        make_handler, make_config, section, plugin_class):
    calls = []

    class Custom(PipelineHandler):
        @classmethod
        async def _build_plugin(cls, instance, chatbot_id, supported_models, plugin):
            calls.append((cls, instance, chatbot_id, supported_models, plugin))

    handler = make_handler(handler_cls=Custom, c1=section("A", ["m1"]), c2=section("A", ["m2"]))
    plugin = plugin_class("A")()
    await Custom.ainitialize_plugin(handler, plugin)
    assert [(c[0], c[1], c[2], c[3], c[4]) for c in calls] == [
        (Custom, handler, "c1", [{"model_id": "m1"}], plugin),
        (Custom, handler, "c2", [{"model_id": "m2"}], plugin),
    ]
    assert plugin.configs == []

    # The instance operations build through PipelineHandler's own _build_plugin.
    calls.clear()
    await handler.create_chatbot(make_config(c3=section("A", ["m3"])), "c3")
    await handler.update_chatbots(make_config(c1=section("A", ["m1"])), ["c1"])
    await handler._async_rebuild_plugin("c2")
    await handler._async_rebuild_pipeline("c2", "m2")
    assert calls == []
    assert models_built(plugin) == ["m3", "m1", "m2", "m2"]


# --------------------------------------------------------------------------- _build_plugin


@pytest.mark.parametrize("traced", [False, True], ids=["dict", "dict subclass"])
@pytest.mark.parametrize("stored, asked", [("c1", "c1"), (HookedText("c1"), HookedText("c1"))],
                         ids=["text", "hooked text"])
async def test_build_plugin_takes_the_same_observable_steps_as_python(renditions, log, stored,
                                                                      asked, traced):
    class Plugin:
        prompt_builder_catalogs = lmrp_catalogs = None

        async def build(self, pipeline_config):
            return pipeline_config

    entries = [{"model_id": "m1", "model_kwargs": {"t": 1}, "model_env_kwargs": {"credentials": "k"}},
               {"model_id": "m2"}]
    seen = []
    for r in renditions:
        r.clear()
        handler = r.handler_cls(r.config({}), r.storage)
        record = r.handler_module.ChatbotConfig(pipeline_type="A", pipeline_config={"x": 1},
                                                prompt_builder_catalogs=None, lmrp_catalogs=None)
        r.handler_cls._chatbot_configs[stored] = record
        trace = []
        if traced:
            handler._chatbot_pipeline_keys = TracingDict(trace=trace)
        HookedText.calls.clear()
        await r.handler_cls._build_plugin(handler, asked, entries, Plugin())
        keys = handler._chatbot_pipeline_keys
        seen.append((list(HookedText.calls), [(op, repr(k)) for op, k in trace],
                     {repr(k): sorted(v) for k, v in keys.items()},
                     [r.handler_cls._pipeline_cache[(asked, m)] for m in ("m1", "m2")]))
        r.clear()
    native, python = seen
    assert native == python
    assert native[3][0] == {"x": 1, "model_name": "m1", "model_kwargs": {"t": 1},
                            "model_env_kwargs": {"credentials": "k"}, "api_key": "k"}
    assert native[3][1] == {"x": 1, "model_name": "m2", "model_kwargs": {}, "model_env_kwargs": {}}



async def test_model_entry_ids_and_model_names(make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("A", []))
    log.clear()
    plugin = plugin_class("A")()
    entries = [
        {"model_id": "m1", "name": "Model One"},
        {"name": "m2"},
        {"model_id": "", "name": "m3"},
        {},
        {"model_id": None, "name": "m4"},
        {"model_id": 7},
        {"model_id": "m5", "name": None},
    ]
    await PipelineHandler._build_plugin(handler, "c1", entries, plugin)

    assert log.lines == []
    assert models_built(plugin) == ["Model One", "m2", 7, None]
    assert type(plugin.configs[2]["model_name"]) is int
    assert keys_of("c1") == {("c1", "m1"), ("c1", "m2"), ("c1", "7"), ("c1", "m5")}
    assert [PipelineHandler._pipeline_cache[("c1", m)] for m in ("m1", "m2", "7", "m5")] \
        == plugin.built


async def test_pipeline_config_is_a_shallow_copy_with_the_model_keys_added_last(
        make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", [], retrieval={"k": 3}))
    plugin = plugin_class("A")()
    kwargs, env = {"temperature": 0.1}, {"region": "eu"}
    entries = [{"model_id": "m1", "model_kwargs": kwargs, "model_env_kwargs": env},
               {"model_id": "m2"}, {"model_id": "m3"}]
    await PipelineHandler._build_plugin(handler, "c1", entries, plugin)

    record_config = handler.get_pipeline_config("c1")
    first, second, third = plugin.configs
    assert list(first) == [*record_config, "model_name", "model_kwargs", "model_env_kwargs"]
    assert first["model_kwargs"] is kwargs and first["model_env_kwargs"] is env
    assert first["retrieval"] is record_config["retrieval"]
    assert "model_name" not in record_config
    assert second["model_kwargs"] == {} and second["model_env_kwargs"] == {}
    # New empty mappings for every build.
    assert second["model_kwargs"] is not third["model_kwargs"]
    assert second["model_env_kwargs"] is not third["model_env_kwargs"]
    assert first is not second


CREDENTIAL_CASES = [
    ("credential becomes api_key", {}, {"credentials": SECRET}, SECRET),
    ("empty credential", {}, {"credentials": ""}, None),
    ("no credential", {}, {}, None),
    ("configuration api_key stays", {"api_key": "cfg-key"}, {}, "cfg-key"),
    ("credential replaces configuration api_key", {"api_key": "cfg-key"},
     {"credentials": SECRET}, SECRET),
]


@pytest.mark.parametrize("config, env, api_key", [c[1:] for c in CREDENTIAL_CASES],
                         ids=[c[0] for c in CREDENTIAL_CASES])
async def test_credentials_become_api_key(make_handler, section, plugin_class, log,
                                          config, env, api_key):
    handler = make_handler(c1=section("A", [], **config))
    log.clear()
    plugin = plugin_class("A")()
    entry = {"model_id": "m1", "model_env_kwargs": env}
    await PipelineHandler._build_plugin(handler, "c1", [entry], plugin)
    (built,) = plugin.configs
    assert built.get("api_key", None) == api_key
    assert ("api_key" in built) == (api_key is not None)
    assert built["model_env_kwargs"] is env
    assert log.lines == []


async def test_model_env_kwargs_of_none_fails_that_entry_only(make_handler, section,
                                                              plugin_class, log):
    handler = make_handler(c1=section("A", []))
    log.clear()
    plugin = plugin_class("A")()
    entries = [{"model_id": "m1", "model_env_kwargs": None}, {"model_id": "m2"}]
    await PipelineHandler._build_plugin(handler, "c1", entries, plugin)
    assert models_built(plugin) == ["m2"]
    assert len(log.lines) == 2 and log.lines[0] == log.traceback()
    assert log.lines[1][0] == W
    assert log.lines[1][1].startswith("Error building pipeline for chatbot `c1` model `m1`: ")


async def test_failing_middle_build(make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("A", []))
    log.clear()
    plugin = plugin_class("A", fail={"m2": "boom m2"})()
    await PipelineHandler._build_plugin(handler, "c1", [{"model_id": m} for m in
                                                        ("m1", "m2", "m3")], plugin)
    assert log.lines == [
        # The plugin's own raising frame is in the traceback.
        log.traceback('conftest.py", line', ", in build\n",
                      "raise RuntimeError(self.fail[model])", ends="RuntimeError: boom m2\n"),
        (W, "Error building pipeline for chatbot `c1` model `m2`: boom m2"),
    ]
    assert models_built(plugin) == ["m1", "m2", "m3"]
    assert PipelineHandler._pipeline_cache == {("c1", "m1"): plugin.built[0],
                                               ("c1", "m3"): plugin.built[1]}
    assert keys_of("c1") == {("c1", "m1"), ("c1", "m3")}
    assert PipelineHandler._builders["c1"] is plugin


class Unreadable:
    """A model entry whose every read fails."""

    def _fail(self, *args):
        raise RuntimeError("unreadable entry")

    __contains__ = __getitem__ = get = keys = __iter__ = _fail


async def test_unreadable_entry_is_logged_without_an_earlier_entrys_model(
        make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("A", []))
    log.clear()
    plugin = plugin_class("A")()
    entries = [{"model_id": "m1"}, Unreadable(), {"model_id": "m3"}]
    await PipelineHandler._build_plugin(handler, "c1", entries, plugin)
    assert log.lines == [
        log.traceback(ends="RuntimeError: unreadable entry\n"),
        (W, "Error building pipeline for chatbot `c1` model `None`: unreadable entry"),
    ]
    assert models_built(plugin) == ["m1", "m3"]


async def test_build_plugin_sets_catalogs_and_builder_before_building(
        make_handler, section, plugin_class):
    pbc = {"p": PromptBuilderCatalog("pb-c1")}
    lmrp = {"l": LMRequestProcessorCatalog("lm-c1")}
    handler = make_handler(c1=section("A", [], pbc=pbc, lmrp=lmrp))
    plugin = plugin_class("A")()
    await PipelineHandler._build_plugin(handler, "c1", [], plugin)
    record = PipelineHandler._chatbot_configs["c1"]
    assert plugin.prompt_builder_catalogs is record.prompt_builder_catalogs
    assert plugin.lmrp_catalogs is record.lmrp_catalogs
    assert plugin.prompt_builder_catalogs == pbc
    assert PipelineHandler._builders == {"c1": plugin}
    assert plugin.configs == [] and keys_of("c1") is None

    await PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}], plugin)
    assert plugin.catalogs_seen == [(record.prompt_builder_catalogs, record.lmrp_catalogs)]


async def test_build_plugin_for_chatbot_without_record_raises_and_changes_nothing(
        make_handler, plugin_class):
    handler = make_handler()
    plugin = plugin_class("A")()
    with pytest.raises(KeyError):
        await PipelineHandler._build_plugin(handler, "ghost", [{"model_id": "m1"}], plugin)
    assert not hasattr(plugin, "prompt_builder_catalogs")
    assert PipelineHandler._builders == {} and plugin.configs == []


async def test_a_new_build_replaces_the_cached_pipeline(make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", []))
    plugin = plugin_class("A")()
    for _ in range(2):
        await PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}], plugin)
    assert PipelineHandler._pipeline_cache == {("c1", "m1"): plugin.built[1]}
    assert keys_of("c1") == {("c1", "m1")}


async def test_no_credential_in_any_log_line(make_handler, make_config, section,
                                             plugin_class, log):
    entry = {"model_id": "m1", "name": "gpt", "model_env_kwargs": {"credentials": SECRET}}
    sec = section("A", [entry, {"model_id": "m2", "model_env_kwargs": {"credentials": SECRET}}])
    handler = make_handler(c1=sec)
    plugin = plugin_class("A", fail={"gpt": "upstream refused", "m2": "no quota"})()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    with pytest.raises(ValueError):
        await handler.aget_pipeline("c1", "m1")
    await handler.update_chatbots(make_config(c1=sec), ["c1"])
    await handler.create_chatbot(make_config(c2=sec), "c2")
    assert all(c.get("api_key") == SECRET for c in plugin.configs)
    assert len(log.lines) > 10
    assert not [text for text in log.texts if SECRET in text]


# --------------------------------------------------------------------------- clean-up


async def test_cleanup_awaits_every_plugin_in_registration_order(
        make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("P1", ["m1"]))
    journal = []

    class Failing(plugin_class("P2", journal=journal)):
        async def cleanup(self):
            journal.append(self)
            self.name = "P2 at cleanup"
            raise RuntimeError("cannot release")

    p1, p2, p3 = (plugin_class("P1", journal=journal)(), Failing(),
                  plugin_class("P3", journal=journal)())
    replacement = plugin_class("P1", journal=journal)()
    for plugin in (p1, p2, p3, replacement):
        await PipelineHandler.ainitialize_plugin(handler, plugin)
    cached = dict(PipelineHandler._pipeline_cache)
    log.clear()

    assert await PipelineHandler.acleanup_plugins(handler) is None
    # A plugin replaced under its type is no longer reached; its type keeps its place.
    assert journal == [replacement, p2, p3]
    assert log.lines == [(W, "Error cleaning up plugin `P2 at cleanup`: cannot release")]
    assert PipelineHandler._plugins == {"P1": replacement, "P2": p2, "P3": p3}
    assert PipelineHandler._pipeline_cache == cached
    assert PipelineHandler._builders["c1"] is replacement


# --------------------------------------------------------------------------- host framework


class EchoPreset:
    """Stands for a preset class; the handler never uses it."""


class EchoPipelinePlugin(PipelineBuilderPlugin[dict, EchoPreset]):
    """A plugin as a backend team would write it."""

    name = "echo"
    description = "Echoes its configuration"
    preset_config_class = EchoPreset
    app_config: AppConfig
    chat_history_storage: BaseChatHistoryStorage

    def __init__(self):
        self.built_for = []
        self.cleaned = 0

    def build_initial_state(self, request_config, pipeline_config, **kwargs):
        return {"question": request_config.get("question"), **kwargs}

    async def build(self, pipeline_config):
        self.built_for.append(pipeline_config["model_name"])
        return Pipeline(model=pipeline_config["model_name"], storage=self.chat_history_storage)

    async def cleanup(self):
        self.cleaned += 1


async def test_python_plugin_driven_by_the_host_plugin_manager(make_handler, section, log):
    handler = make_handler(c1=section("echo", ["small", {"name": "large"}]),
                           c2=section("other", ["x"]))
    manager = PluginManager(handler)
    plugin = await manager.aregister(EchoPipelinePlugin)

    assert isinstance(plugin, EchoPipelinePlugin)
    assert plugin.app_config is handler.app_config
    assert plugin.chat_history_storage is handler.chat_history_storage
    assert plugin.built_for == ["small", "large"]
    assert PipelineHandler._plugins == {"echo": plugin}
    pipeline = await handler.aget_pipeline("c1", "large")
    assert pipeline.model == "large" and pipeline.storage is handler.chat_history_storage
    assert await handler.aget_pipeline_builder("c1") is plugin
    assert plugin.build_initial_state({"question": "q"}, {}, turn=1) == {"question": "q", "turn": 1}

    await manager.ashutdown()
    assert plugin.cleaned == 1
    assert [level for level, _ in log.lines] == [I, I]  # the two records stored


# --------------------------------------------------------------------------- a guard's own failures

class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text for this exception")


class FailingOnce:
    """A logger whose first warning fails; the lines after it are kept."""

    def __init__(self, first=True):
        self.fail = first
        self.lines = []

    def warning(self, text):
        if self.fail:
            self.fail = False
            raise RuntimeError("the log is down")
        from twins import TRACEBACK_PREFIX, traceback_line

        self.lines.append(traceback_line(text) if text.startswith(TRACEBACK_PREFIX) else text)

    info = warning


async def _guarded_failure(r, error, logger, section):
    from kest_pipeline.pipeline.pipeline import Pipeline

    class Plugin(r.plugin_module.PipelineBuilderPlugin):
        name = "A"

        async def build(self, pipeline_config):
            if pipeline_config["model_name"] == "m1":
                raise error
            return Pipeline(label=pipeline_config["model_name"])

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {}

    r.clear()
    handler = r.handler_cls(r.config({"c1": section("A", ["m1", "m2"]), "c2": section("A", ["m3"])}), r.storage)
    saved, r.handler_module.logger = r.handler_module.logger, logger
    try:
        try:
            await r.handler_cls.ainitialize_plugin(handler, Plugin())
            result = "ok"
        except Exception as exc:  # noqa: BLE001
            result = (type(exc), str(exc))
        return result, logger.lines, sorted(r.handler_cls._pipeline_cache)
    finally:
        r.handler_module.logger = saved
        r.clear()


@pytest.mark.parametrize("error,first_fails", [(Unprintable(), False), (RuntimeError("boom"), True)],
                         ids=["unprintable exception", "logger fails first"])
async def test_guard_logs_its_first_warning_before_formatting_the_next(renditions, section, error, first_fails):
    native, reference = renditions
    expected = await _guarded_failure(reference, error, FailingOnce(first_fails), section)
    got = await _guarded_failure(native, error, FailingOnce(first_fails), section)
    assert got == expected
    # The per-entry guard's failure ends the chatbot; the per-chatbot guard reports it.
    assert expected[2] == [("c2", "m3")]
    assert expected[1][-1].startswith("Error initializing plugin for chatbot `c1`: ")
