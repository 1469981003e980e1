"""Creating, updating and deleting chatbots while the handler runs."""

import pytest
from pydantic import ValidationError

from kest_inference.catalog import PromptBuilderCatalog
from kest_plugin.pipeline.pipeline_handler import PipelineHandler

W, I = "warning", "info"
STORING = (I, "Storing pipeline config for chatbot `c1`")
NO_SECTION = (W, "Pipeline config not found for chatbot `c1`")
NO_PLUGIN = (W, "Pipeline plugin not found for chatbot `c1`")
FAILED_B = (W, "Error building pipeline for chatbot `c1` model `b`: boom b")
TB = ("warning", "traceback")


class StartsWith(str):
    def __eq__(self, other):
        return isinstance(other, str) and other.startswith(str(self))

    __hash__ = str.__hash__


def keys(*models, chatbot_id="c1"):
    return {(chatbot_id, m) for m in models}


async def started(make_handler, section, plugin_class, log):
    """c1 of type A with models a and b, built by the registered A plugin."""
    handler = make_handler(c1=section("A", ["a", "b"], generation=1))
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    plugin.configs.clear()
    log.clear()
    return handler, plugin


def new_config(make_config, section, variant):
    """The configuration handed to create/update: c1 lists models b and c now."""
    chatbots = {"c2": section("A", ["x"])}
    if variant == "none":
        chatbots["c1"] = None
    elif variant == "empty":
        chatbots["c1"] = {}
    elif variant in ("A", "Z"):
        chatbots["c1"] = section(variant, ["b", "c"], generation=2)
    return make_config(chatbots)


# id, operation, variant of c1 in the given configuration, build of b fails, log lines,
# record generation (None: no record), builder present, key set (None: none),
# cached models of c1 ("old": the pipeline from the start), builds, still cached after a delete
STATE_TABLE = [
    ("create, chatbot absent", "create", "absent", False, [NO_SECTION],
     1, True, {"a", "b"}, {"a": "old", "b": "old"}, [], set()),
    ("create, no section", "create", "none", False, [NO_SECTION],
     1, True, {"a", "b"}, {"a": "old", "b": "old"}, [], set()),
    ("create, no plugin", "create", "Z", False, [NO_PLUGIN],
     1, True, {"a", "b"}, {"a": "old", "b": "old"}, [], set()),
    ("create, plugin, builds succeed", "create", "A", False, [STORING],
     2, True, {"a", "b", "c"}, {"a": "old", "b": "new", "c": "new"}, ["b", "c"], set()),
    ("create, plugin, build of b fails", "create", "A", True, [STORING, TB, FAILED_B],
     2, True, {"a", "b", "c"}, {"a": "old", "b": "old", "c": "new"}, ["b", "c"], set()),
    ("update, chatbot absent", "update", "absent", False, [NO_SECTION],
     1, True, {"a", "b"}, {"a": "old", "b": "old"}, [], set()),
    ("update, empty section", "update", "empty", False, [NO_SECTION],
     1, True, {"a", "b"}, {"a": "old", "b": "old"}, [], set()),
    ("update, no plugin", "update", "Z", False, [STORING, NO_PLUGIN],
     2, True, set(), {"b": "old"}, [], {"b"}),
    ("update, plugin, builds succeed", "update", "A", False, [STORING],
     2, True, {"b", "c"}, {"b": "new", "c": "new"}, ["b", "c"], set()),
    ("update, plugin, build of b fails", "update", "A", True, [STORING, TB, FAILED_B],
     2, True, {"c"}, {"b": "old", "c": "new"}, ["b", "c"], {"b"}),
    ("delete", "delete", None, False, [],
     None, False, None, {}, [], set()),
]


@pytest.mark.parametrize(
    "operation, variant, fails, lines, generation, has_builder, key_set, cached, builds, kept",
    [c[1:] for c in STATE_TABLE], ids=[c[0] for c in STATE_TABLE])
async def test_lifecycle_state_table(make_handler, make_config, section, plugin_class, log,
                                     operation, variant, fails, lines, generation, has_builder,
                                     key_set, cached, builds, kept):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    old = dict(PipelineHandler._pipeline_cache)
    if fails:
        plugin.fail = {"b": "boom b"}
    config = new_config(make_config, section, variant)

    if operation == "create":
        assert await handler.create_chatbot(config, "c1") is None
    elif operation == "update":
        assert await handler.update_chatbots(config, ["c1"]) is None
    else:
        assert await handler.delete_chatbot("c1") is None

    assert log.lines == [log.traceback() if line == TB else line for line in lines]
    record = PipelineHandler._chatbot_configs.get("c1")
    if generation is None:
        assert record is None
    else:
        assert record.pipeline_config["generation"] == generation
        assert record.pipeline_type == ("A" if generation == 1 else variant)
    assert PipelineHandler._builders.get("c1") is (plugin if has_builder else None)
    got_keys = PipelineHandler._chatbot_pipeline_keys.get("c1")
    assert got_keys == (None if key_set is None else keys(*key_set))
    cache = {k[1]: ("old" if v is old.get(k) else "new")
             for k, v in PipelineHandler._pipeline_cache.items() if k[0] == "c1"}
    assert cache == cached
    assert [c["model_name"] for c in plugin.configs] == builds

    # Pipelines kept but not recorded outlive a deletion and are still served.
    survivors = {k[1]: v for k, v in PipelineHandler._pipeline_cache.items() if k[1] in kept}
    await handler.delete_chatbot("c1")
    assert {k[1] for k in PipelineHandler._pipeline_cache if k[0] == "c1"} == kept
    log.clear()
    for model, pipeline in survivors.items():
        assert await handler.aget_pipeline("c1", model) is pipeline
    assert log.lines == []


# --------------------------------------------------------------------------- create failures


def _without(key):
    def change(sec):
        del sec[key]
    return change


def _with(key, value, inner=False):
    def change(sec):
        (sec["config"] if inner else sec)[key] = value
    return change


# id, change to the new section, error, info line logged, record stored
CREATE_FAILURES = [
    ("no type", _without("type"), KeyError, False, False),
    ("no config", _without("config"), KeyError, True, False),
    ("no lmrp_catalogs", _without("lmrp_catalogs"), KeyError, True, False),
    ("catalog of another type", _with("prompt_builder_catalogs", {"p": 1}), ValidationError,
     True, False),
    ("supported_models no mapping", _with("supported_models", ["m1"], inner=True),
     AttributeError, True, True),
]


@pytest.mark.parametrize("change, error, stored_line, stored",
                         [c[1:] for c in CREATE_FAILURES], ids=[c[0] for c in CREATE_FAILURES])
async def test_create_failures_reach_the_caller(make_handler, make_config, section,
                                                plugin_class, log, change, error,
                                                stored_line, stored):
    handler = make_handler()
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    new = section("A", ["m1"])
    change(new)
    with pytest.raises(error):
        await handler.create_chatbot(make_config(c9=new), "c9")
    assert log.lines == ([(I, "Storing pipeline config for chatbot `c9`")] if stored_line else [])
    assert ("c9" in PipelineHandler._chatbot_configs) is stored
    assert "c9" not in PipelineHandler._builders and plugin.configs == []


async def test_create_without_plugin_stores_nothing_while_update_stores_the_record(
        make_handler, make_config, section, log):
    handler = make_handler()
    config = make_config(c9=section("Z", ["m1"]))
    await handler.create_chatbot(config, "c9")
    assert "c9" not in PipelineHandler._chatbot_configs
    await handler.update_chatbots(config, ["c9"])
    assert PipelineHandler._chatbot_configs["c9"].pipeline_type == "Z"
    assert PipelineHandler._chatbot_pipeline_keys["c9"] == set()
    message = (W, "Pipeline plugin not found for chatbot `c9`")
    assert log.lines == [message, (I, "Storing pipeline config for chatbot `c9`"), message]


async def test_create_reads_only_the_configuration_it_is_given(make_handler, make_config,
                                                               section, plugin_class, log):
    handler = make_handler(c1=section("A", ["a"]))
    constructed_with = handler.app_config
    await PipelineHandler.ainitialize_plugin(handler, plugin_class("A")())
    await handler.create_chatbot(make_config(c9=section("A", ["x"])), "c9")
    assert handler.app_config is constructed_with
    assert PipelineHandler.create_injections(handler)[type(constructed_with)] is constructed_with
    assert all("c9" not in m.chatbot_preset_map
               for m in PipelineHandler._activated_configs.values())


# --------------------------------------------------------------------------- update failures

# id, change to c1's new section, lines for c1, record afterwards ("old", "new" or None)
UPDATE_FAILURES = [
    ("no type", _without("type"), [(W, "Error updating chatbot `c1`: 'type'")], "old"),
    ("no config", _without("config"), [(W, "Error updating chatbot `c1`: 'config'")], "old"),
    ("supported_models no mapping", _with("supported_models", ["b"], inner=True),
     [(W, "Error updating chatbot `c1`: 'list' object has no attribute 'values'")], "old"),
    ("no lmrp_catalogs", _without("lmrp_catalogs"),
     [STORING, (W, "Error updating chatbot `c1`: 'lmrp_catalogs'")], None),
    ("catalog of another type", _with("prompt_builder_catalogs", {"p": 1}),
     [STORING, (W, StartsWith("Error updating chatbot `c1`: "))], None),
    ("model entry no mapping", _with("supported_models", {"k": 5}, inner=True),
     [STORING, (W, StartsWith("Error updating chatbot `c1`: "))], "new"),
]


@pytest.mark.parametrize("change, lines, record_after", [c[1:] for c in UPDATE_FAILURES],
                         ids=[c[0] for c in UPDATE_FAILURES])
async def test_update_failure_of_one_chatbot_keeps_what_was_done_and_goes_on(
        make_handler, make_config, section, plugin_class, log, change, lines, record_after):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    old_record = PipelineHandler._chatbot_configs["c1"]
    before = (dict(PipelineHandler._pipeline_cache), PipelineHandler._builders["c1"],
              set(PipelineHandler._chatbot_pipeline_keys["c1"]))
    broken = section("A", ["b", "c"], generation=2)
    change(broken)

    await handler.update_chatbots(make_config(c1=broken, c2=section("A", ["x"])), ["c1", "c2"])

    assert log.lines == [*lines, (I, "Storing pipeline config for chatbot `c2`")]
    record = PipelineHandler._chatbot_configs.get("c1")
    expected_record = {"old": old_record, None: None}.get(record_after, record)
    assert record is expected_record
    if record_after == "new":
        assert record.pipeline_config["generation"] == 2
    assert (PipelineHandler._pipeline_cache.get(("c1", "a")),
            PipelineHandler._pipeline_cache.get(("c1", "b"))) == \
        (before[0][("c1", "a")], before[0][("c1", "b")])
    assert PipelineHandler._builders["c1"] is before[1]
    assert PipelineHandler._chatbot_pipeline_keys["c1"] == before[2]
    # The next chatbot was handled as usual.
    assert [c["model_name"] for c in plugin.configs] == ["x"]
    assert ("c2", "x") in PipelineHandler._pipeline_cache


async def test_update_of_an_unknown_chatbot_creates_it(make_handler, make_config, section,
                                                       plugin_class, log):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    await handler.update_chatbots(make_config(c7=section("A", ["m1", "m2"])), ["c7"])
    assert PipelineHandler._chatbot_pipeline_keys["c7"] == keys("m1", "m2", chatbot_id="c7")
    assert PipelineHandler._builders["c7"] is plugin
    assert log.lines == [(I, "Storing pipeline config for chatbot `c7`")]


async def test_update_wants_the_key_of_an_entry_without_id(make_handler, make_config, section,
                                                           plugin_class, log):
    handler = make_handler(c1=section("A", [{"model_id": "None"}, "a"]))
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    kept = PipelineHandler._pipeline_cache[("c1", "None")]
    plugin.configs.clear()

    await handler.update_chatbots(make_config(c1=section("A", [{}, {"model_id": ""}])), ["c1"])

    assert PipelineHandler._pipeline_cache == {("c1", "None"): kept}
    assert PipelineHandler._chatbot_pipeline_keys["c1"] == set()
    assert plugin.configs == []


async def test_update_argument_edges(make_handler, make_config, section, plugin_class, log):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    state = (dict(PipelineHandler._pipeline_cache), dict(PipelineHandler._chatbot_configs))
    await handler.update_chatbots(make_config(), [])
    assert log.lines == [] and state == (dict(PipelineHandler._pipeline_cache),
                                         dict(PipelineHandler._chatbot_configs))
    with pytest.raises(TypeError):
        await handler.update_chatbots(make_config(), 5)
    # An ID listed twice is handled twice.
    await handler.update_chatbots(make_config(c1=section("A", ["b"])), ["c1", "c1"])
    assert [c["model_name"] for c in plugin.configs] == ["b", "b"]
    assert log.lines == [STORING, STORING]


async def test_update_without_plugin_keeps_a_builder_of_another_type(
        make_handler, make_config, section, plugin_class, log):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    await handler.update_chatbots(make_config(c1=section("Z", ["c"])), ["c1"])
    assert PipelineHandler._builders["c1"] is plugin
    assert handler.get_pipeline_type("c1") == "Z"
    # A miss is served by the kept builder, not by a plugin looked up by type.
    log.clear()
    pipeline = await handler.aget_pipeline("c1", "c")
    assert pipeline is plugin.built[-1]
    assert [c["model_name"] for c in plugin.configs] == ["c"]
    assert log.lines[-1] == (I, "Successfully rebuilt pipeline for chatbot `c1` model `c`")


# --------------------------------------------------------------------------- delete


async def test_delete_of_unknown_chatbot_changes_nothing(make_handler, section, plugin_class,
                                                         log):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    registries = ("_activated_configs", "_chatbot_configs", "_builders", "_plugins",
                  "_pipeline_cache", "_chatbot_pipeline_keys")

    def snapshot():
        return {name: dict(getattr(PipelineHandler, name)) for name in registries}

    before = snapshot()
    await handler.delete_chatbot("ghost")
    assert snapshot() == before and log.lines == []
    await handler.delete_chatbot("c1")
    after = snapshot()
    assert after["_plugins"] == before["_plugins"]
    assert after["_activated_configs"] == before["_activated_configs"]
    assert log.lines == []
    with pytest.raises(ValueError):
        handler.get_pipeline_config("c1")


async def test_recreated_chatbot_is_fully_evicted_by_delete(make_handler, make_config, section,
                                                            plugin_class, log):
    handler, plugin = await started(make_handler, section, plugin_class, log)
    catalog = PromptBuilderCatalog("new")
    await handler.create_chatbot(make_config(c1=section("A", ["c"], pbc={"p": catalog})), "c1")
    assert PipelineHandler._chatbot_pipeline_keys["c1"] == keys("a", "b", "c")
    assert plugin.prompt_builder_catalogs["p"] is catalog
    await handler.delete_chatbot("c1")
    assert PipelineHandler._pipeline_cache == {}
