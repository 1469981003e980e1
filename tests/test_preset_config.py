"""Base preset configuration of pipeline presets."""

import typing

import pydantic
import pytest
from pydantic import ValidationError

import kest_plugin.pipeline
import kest_plugin.pipeline.base_pipeline_preset_config as preset_module
from kest_plugin.config.constant import SearchType
from kest_plugin.pipeline.base_pipeline_preset_config import BasePipelinePresetConfig
from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin

FIELDS = [
    ("pipeline_preset_id", str),
    ("supported_models", dict[str, typing.Any]),
    ("supported_agents", list[str]),
    ("support_pii_anonymization", bool),
    ("support_multimodal", bool),
    ("use_docproc", bool),
    ("search_types", list[SearchType]),
]

VALID = {
    "pipeline_preset_id": "standard-rag",
    "supported_models": {"gpt": {"model_id": "gpt-4o", "name": "GPT-4o"}},
    "supported_agents": ["web-agent"],
    "support_pii_anonymization": True,
    "support_multimodal": False,
    "use_docproc": True,
    "search_types": ["normal", "smart"],
}


def test_module_namespace():
    assert [n for n in vars(preset_module) if not n.startswith("_")] == [
        "Any", "BaseModel", "SearchType", "BasePipelinePresetConfig"]
    assert preset_module.Any is typing.Any and preset_module.BaseModel is pydantic.BaseModel
    assert preset_module.SearchType is SearchType
    assert not hasattr(preset_module, "__all__")


def test_pipeline_package_exports_none_of_its_classes():
    for name in ("BasePipelinePresetConfig", "PipelineBuilderPlugin", "PipelineHandler"):
        assert name not in vars(kest_plugin.pipeline)


def test_model_class():
    cls = BasePipelinePresetConfig
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert (cls.__module__, cls.__qualname__) == ("kest_plugin.pipeline.base_pipeline_preset_config",
                                                  "BasePipelinePresetConfig")
    assert cls.__doc__.splitlines()[0] == "A Pydantic model representing the base preset configuration of all pipelines."
    assert list(cls.__annotations__.items()) == FIELDS
    assert list(cls.model_fields) == [name for name, _ in FIELDS]
    assert all(field.is_required() for field in cls.model_fields.values())
    assert cls.model_config == {}
    assert cls.__pydantic_generic_metadata__["parameters"] == ()
    assert [n for n in vars(cls) if not n.startswith("_") and n not in ("model_config", "model_fields")] == []


def test_all_seven_fields_are_required():
    with pytest.raises(ValidationError) as exc:
        BasePipelinePresetConfig()
    assert [(e["type"], e["loc"]) for e in exc.value.errors()] == [("missing", (name,)) for name, _ in FIELDS]


def test_valid_preset():
    preset = BasePipelinePresetConfig(**VALID)
    assert preset.search_types == [SearchType.NORMAL, SearchType.SMART]
    assert all(type(s) is SearchType for s in preset.search_types)
    assert preset.supported_models == VALID["supported_models"]
    assert preset.model_dump() == {**VALID, "search_types": [SearchType.NORMAL, SearchType.SMART]}


def test_search_types_keep_their_order():
    preset = BasePipelinePresetConfig(**{**VALID, "search_types": ["web", "normal"]})
    assert preset.search_types == [SearchType.WEB, SearchType.NORMAL]
    assert preset.search_types[0] is SearchType.WEB


def test_empty_collections_are_valid():
    preset = BasePipelinePresetConfig(**{**VALID, "supported_models": {}, "supported_agents": [],
                                         "search_types": []})
    assert (preset.supported_models, preset.supported_agents, preset.search_types) == ({}, [], [])


@pytest.mark.parametrize("field,value,location", [
    ("search_types", ["deep"], ("search_types", 0)),
    ("search_types", ["WEB"], ("search_types", 0)),
    ("search_types", "web", ("search_types",)),
    ("pipeline_preset_id", 7, ("pipeline_preset_id",)),
    ("supported_models", {1: {}}, ("supported_models", 1, "[key]")),
    ("supported_models", [], ("supported_models",)),
    ("supported_agents", ["a", 2], ("supported_agents", 1)),
    ("support_multimodal", "sometimes", ("support_multimodal",)),
    ("use_docproc", None, ("use_docproc",)),
])
def test_invalid_values(field, value, location):
    with pytest.raises(ValidationError) as exc:
        BasePipelinePresetConfig(**{**VALID, field: value})
    assert [e["loc"] for e in exc.value.errors()] == [location]


# --------------------------------------------------------------------------- derived presets

class RagPreset(BasePipelinePresetConfig):
    pipeline_preset_id: str = "rag"
    supported_models: dict[str, typing.Any] = {"small": {"name": "small-model"}}
    supported_agents: list[str] = []
    support_pii_anonymization: bool = False
    support_multimodal: bool = True
    use_docproc: bool = False
    search_types: list[SearchType] = [SearchType.NORMAL, SearchType.WEB]
    temperature: float | None = None


class HalfPreset(BasePipelinePresetConfig):
    pipeline_preset_id: str = "half"
    supported_models: dict[str, typing.Any] = {}
    supported_agents: list[str] = []
    support_pii_anonymization: bool = False
    support_multimodal: bool = False
    use_docproc: bool = False
    search_types: list[SearchType] = []
    retriever: str  # added without a default


RAG_DEFAULTS = {
    "pipeline_preset_id": "rag",
    "supported_models": {"small": {"name": "small-model"}},
    "supported_agents": [],
    "support_pii_anonymization": False,
    "support_multimodal": True,
    "use_docproc": False,
    "search_types": [SearchType.NORMAL, SearchType.WEB],
    "temperature": None,
}


def plugin_with(preset):
    class RagPlugin(PipelineBuilderPlugin):
        name = "rag"
        preset_config_class = preset

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {}

        async def build(self, pipeline_config):
            return None

    return RagPlugin()


def test_derived_preset_with_defaults():
    assert RagPreset().model_dump() == RAG_DEFAULTS
    with pytest.raises(ValidationError) as exc:
        HalfPreset()
    assert [(e["type"], e["loc"]) for e in exc.value.errors()] == [("missing", ("retriever",))]


def test_get_config_dumps_the_defaults_with_none_values():
    config = plugin_with(RagPreset).get_config()
    assert config == RAG_DEFAULTS
    assert list(config) == [name for name, _ in FIELDS] + ["temperature"]


@pytest.mark.parametrize("preset,missing", [
    (HalfPreset, ["retriever"]),
    (BasePipelinePresetConfig, [name for name, _ in FIELDS]),
])
def test_get_config_fails_for_a_preset_with_a_required_field(preset, missing):
    with pytest.raises(ValidationError) as exc:
        plugin_with(preset).get_config()
    assert [e["loc"][0] for e in exc.value.errors()] == missing
