"""Handler records, the shared registries, construction from the configuration, and the
configuration queries."""

import pytest
from pydantic import ValidationError

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_plugin.pipeline.pipeline_handler import (
    ChatbotConfig,
    ChatbotPresetMapping,
    PipelineHandler,
    PipelinePresetConfig,
)

REGISTRIES = ("_activated_configs", "_chatbot_configs", "_builders", "_plugins",
              "_pipeline_cache", "_chatbot_pipeline_keys")
W, I = "warning", "info"
CLASS_LEVEL = ("create_injections", "initialize_plugin", "ainitialize_plugin", "acleanup_plugins",
               "_build_plugin")
PB = PromptBuilderCatalog("prompts")
LM = LMRequestProcessorCatalog("processors")


# --------------------------------------------------------------------------- records

RECORD_CASES = [
    ("catalogs may be None", ChatbotConfig,
     dict(pipeline_type="A", pipeline_config={}, prompt_builder_catalogs=None, lmrp_catalogs=None),
     True),
    ("catalog objects of both classes", ChatbotConfig,
     dict(pipeline_type="A", pipeline_config={"k": 1}, prompt_builder_catalogs={"p": PB},
          lmrp_catalogs={"l": LM}), True),
    ("catalog fields are required", ChatbotConfig,
     dict(pipeline_type="A", pipeline_config={}), False),
    ("catalog of the other class", ChatbotConfig,
     dict(pipeline_type="A", pipeline_config={}, prompt_builder_catalogs={"p": LM},
          lmrp_catalogs=None), False),
    ("pipeline type must be text", ChatbotConfig,
     dict(pipeline_type=5, pipeline_config={}, prompt_builder_catalogs=None, lmrp_catalogs=None),
     False),
    ("configuration keys must be text", ChatbotConfig,
     dict(pipeline_type="A", pipeline_config={1: "x"}, prompt_builder_catalogs=None,
          lmrp_catalogs=None), False),
    ("preset with no models", PipelinePresetConfig, dict(preset_id="p", supported_models=[]),
     True),
    ("preset without preset_id", PipelinePresetConfig, dict(supported_models=[]), False),
    ("model entry that is no mapping", PipelinePresetConfig,
     dict(preset_id="p", supported_models=[5]), False),
    ("map value that validates as a preset", ChatbotPresetMapping,
     dict(pipeline_type="A", chatbot_preset_map={"c1": {"preset_id": "p", "supported_models": []}}),
     True),
    ("map value that is no preset", ChatbotPresetMapping,
     dict(pipeline_type="A", chatbot_preset_map={"c1": 5}), False),
]


@pytest.mark.parametrize("record, fields, valid", [c[1:] for c in RECORD_CASES],
                         ids=[c[0] for c in RECORD_CASES])
def test_record_validation(record, fields, valid):
    if not valid:
        with pytest.raises(ValidationError):
            record(**fields)
        return
    made = record(**fields)
    assert list(type(made).model_fields) == list(fields)
    if record is ChatbotPresetMapping:
        assert isinstance(made.chatbot_preset_map["c1"], PipelinePresetConfig)
    if record is ChatbotConfig and fields["lmrp_catalogs"]:
        assert made.lmrp_catalogs["l"] is LM


# --------------------------------------------------------------------------- registries


def test_six_distinct_registries_shared_by_handlers_and_subclasses(make_handler):
    registries = [vars(PipelineHandler)[name] for name in REGISTRIES]
    assert all(type(r) is dict for r in registries)
    assert len({id(r) for r in registries}) == 6
    assert list(PipelineHandler.__annotations__) == ["app_config", *REGISTRIES]
    assert "app_config" not in vars(PipelineHandler)

    class Sub(PipelineHandler):
        pass

    first, second = make_handler(), make_handler(handler_cls=Sub)
    for name in REGISTRIES:
        assert getattr(first, name) is getattr(second, name) is getattr(Sub, name) \
            is vars(PipelineHandler)[name]
    first._pipeline_cache[("c1", "m1")] = marker = object()
    assert second._pipeline_cache[("c1", "m1")] is marker
    assert PipelineHandler._pipeline_cache[("c1", "m1")] is marker


def test_class_level_operations_annotate_instance_as_text():
    for name in CLASS_LEVEL:
        raw = vars(PipelineHandler)[name]
        assert isinstance(raw, classmethod), name
        assert raw.__func__.__annotations__["instance"] == "PipelineHandler", name
    # Everything else is annotated with objects, never text.
    for name, raw in vars(PipelineHandler).items():
        function = getattr(raw, "__func__", raw)
        if not callable(function) or name.startswith("__") and name != "__init__":
            continue
        for param, annotation in function.__annotations__.items():
            if param != "instance":
                assert not isinstance(annotation, str), (name, param)


# --------------------------------------------------------------------------- construction


def test_construction_derives_records_and_one_shared_preset_map_per_type(
        make_config, storage, section, log):
    first = section("A", ["m1", {"name": "Model Two"}], pbc={"p": PB}, lmrp={"l": LM},
                    preset="pa", use_docproc=True)
    config = make_config({
        "c0": None,
        "c1": first,
        "c2": section("B", None, preset="pb"),
        "c_empty": {},
        "c3": section("A", [], preset="pa3"),
    })
    handler = PipelineHandler(config, storage)

    assert handler.app_config is config
    assert handler.chat_history_storage is storage
    assert log.lines == [
        (W, "Pipeline config not found for chatbot `c0`"),
        (I, "Storing pipeline config for chatbot `c1`"),
        (I, "Storing pipeline config for chatbot `c2`"),
        (W, "Pipeline config not found for chatbot `c_empty`"),
        (I, "Storing pipeline config for chatbot `c3`"),
    ]
    records = PipelineHandler._chatbot_configs
    assert list(records) == ["c1", "c2", "c3"]
    assert records["c1"] == ChatbotConfig(
        pipeline_type="A", pipeline_config=first["config"],
        prompt_builder_catalogs={"p": PB}, lmrp_catalogs={"l": LM})
    assert records["c2"].pipeline_type == "B"

    mappings = PipelineHandler._activated_configs
    assert sorted(mappings) == ["A", "B"]
    expected_map = {
        "c1": PipelinePresetConfig(preset_id="pa",
                                   supported_models=[{"model_id": "m1"}, {"name": "Model Two"}]),
        "c2": PipelinePresetConfig(preset_id="pb", supported_models=[]),
        "c3": PipelinePresetConfig(preset_id="pa3", supported_models=[]),
    }
    for ptype, mapping in mappings.items():
        assert mapping.pipeline_type == ptype
        # Every type sees every chatbot of the construction, in configuration order.
        assert list(mapping.chatbot_preset_map) == ["c1", "c2", "c3"]
        assert mapping.chatbot_preset_map == expected_map


def test_empty_configuration_yields_nothing(make_handler, log):
    make_handler()
    assert log.lines == []
    assert PipelineHandler._chatbot_configs == {}
    assert PipelineHandler._activated_configs == {}


def _drop(key, where="section"):
    def change(sec):
        del (sec if where == "section" else sec["config"])[key]
    return change


def _put(key, value, where="section"):
    def change(sec):
        (sec if where == "section" else sec["config"])[key] = value
    return change


CONSTRUCTOR_FAILURES = [
    ("no pipeline_preset_id", _drop("pipeline_preset_id", "config"), KeyError),
    ("no type", _drop("type"), KeyError),
    ("no config", _drop("config"), KeyError),
    ("no prompt_builder_catalogs", _drop("prompt_builder_catalogs"), KeyError),
    ("no lmrp_catalogs", _drop("lmrp_catalogs"), KeyError),
    ("supported_models is a list", _put("supported_models", ["m1"], "config"), AttributeError),
    ("model entry is no mapping", _put("supported_models", {"k": 5}, "config"), ValidationError),
    ("type is no text", _put("type", 7), ValidationError),
    ("catalog of another class", _put("lmrp_catalogs", {"x": PB}), ValidationError),
]


@pytest.mark.parametrize("change, error", [c[1:] for c in CONSTRUCTOR_FAILURES],
                         ids=[c[0] for c in CONSTRUCTOR_FAILURES])
def test_constructor_failure_keeps_earlier_records_and_writes_no_preset_mapping(
        make_handler, section, change, error):
    broken = section("B", ["m2"])
    change(broken)
    with pytest.raises(error):
        make_handler(c1=section("A", ["m1"]), c2=broken, c3=section("A", ["m3"]))
    assert list(PipelineHandler._chatbot_configs) == ["c1"]
    assert PipelineHandler._activated_configs == {}


def test_chatbot_object_without_pipeline_attribute_fails_construction(make_config, storage):
    from kest_plugin.config.app_config import AppConfig

    config = AppConfig(chatbots={"c1": object()}, user_chatbots={})
    with pytest.raises(AttributeError):
        PipelineHandler(config, storage)


def test_second_handler_adds_and_replaces_but_removes_nothing(make_handler, section):
    first = make_handler(c1=section("A", ["m1"]), c2=section("B", ["m2"]))
    first_config = first.app_config
    mapping_b = PipelineHandler._activated_configs["B"]

    second = make_handler(c2=section("A", ["m9"], marker=2), c3=section("C", []))

    records = PipelineHandler._chatbot_configs
    assert sorted(records) == ["c1", "c2", "c3"]
    assert records["c1"].pipeline_type == "A"
    assert records["c2"].pipeline_type == "A" and records["c2"].pipeline_config["marker"] == 2
    mappings = PipelineHandler._activated_configs
    assert sorted(mappings) == ["A", "B", "C"]
    assert mappings["B"] is mapping_b
    assert list(mappings["B"].chatbot_preset_map) == ["c1", "c2"]
    assert list(mappings["A"].chatbot_preset_map) == ["c2", "c3"]
    assert first.app_config is first_config and second.app_config is not first_config
    # Queries of either handler see the shared records.
    assert first.get_pipeline_config("c3") is second.get_pipeline_config("c3")


# --------------------------------------------------------------------------- queries


def test_queries_return_the_stored_values(make_handler, section):
    handler = make_handler(
        c1=section("A", ["m1"], use_docproc="yes", max_file_size=1024),
        c2=section("B", None),
    )
    config = handler.get_pipeline_config("c1")
    assert config is handler.get_pipeline_config("c1")
    config["added"] = 1
    assert PipelineHandler._chatbot_configs["c1"].pipeline_config["added"] == 1
    assert handler.get_pipeline_type("c2") == "B"
    assert handler.get_use_docproc("c1") == "yes"
    assert handler.get_max_file_size("c1") == 1024
    assert handler.get_max_file_size("c2") is None


QUERY_ERRORS = [
    ("get_pipeline_config", "nope", ValueError),
    ("get_use_docproc", "nope", ValueError),
    ("get_max_file_size", "nope", ValueError),
    ("get_pipeline_type", "nope", KeyError),
    ("get_use_docproc", "c1", KeyError),
]


@pytest.mark.parametrize("query, chatbot_id, error", QUERY_ERRORS)
def test_query_errors(make_handler, section, query, chatbot_id, error):
    handler = make_handler(c1=section("A", ["m1"]))
    with pytest.raises(error) as raised:
        getattr(handler, query)(chatbot_id)
    if error is ValueError:
        assert str(raised.value) == f"Pipeline configuration for chatbot `{chatbot_id}` not found"
        assert type(raised.value) is ValueError
    else:
        assert type(raised.value) is KeyError
        key = "use_docproc" if chatbot_id == "c1" else chatbot_id
        assert raised.value.args == (key,)


def test_queries_take_no_defaults(make_handler):
    handler = make_handler()
    for query in ("get_pipeline_config", "get_pipeline_type", "get_use_docproc",
                  "get_max_file_size"):
        with pytest.raises(TypeError):
            getattr(handler, query)()



@pytest.mark.parametrize("chatbot_id", [None, ("c1",), ("a", "b"), 0], ids=repr)
def test_missing_record_raises_the_mappings_own_key_error(make_handler, section, chatbot_id):
    handler = make_handler(c1=section("A", ["m1"]))
    with pytest.raises(KeyError) as expected:
        {}[chatbot_id]
    with pytest.raises(KeyError) as raised:
        handler.get_pipeline_type(chatbot_id)
    assert type(raised.value) is KeyError
    assert raised.value.args == expected.value.args == (chatbot_id,)
    assert str(raised.value) == str(expected.value)
