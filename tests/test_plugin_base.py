"""The pipeline builder plugin base class."""

import inspect
import typing
from typing import Any, Optional

import pytest
from pydantic import BaseModel, ValidationError

from kest_inference.catalog.catalog import BaseCatalog
from kest_pipeline.pipeline.pipeline import Pipeline
from kest_plugin.config.constant import SearchType
from kest_plugin.pipeline import pipeline_plugin
from kest_plugin.pipeline.base_pipeline_preset_config import BasePipelinePresetConfig
from kest_plugin.pipeline.pipeline_handler import PipelineHandler
from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin
from wern_core.plugin.plugin import Plugin


class FullPreset(BasePipelinePresetConfig):
    pipeline_preset_id: str = "preset-x"
    supported_models: dict[str, Any] = {"m1": {"model_id": "m1"}}
    supported_agents: list[str] = []
    support_pii_anonymization: bool = False
    support_multimodal: bool = True
    use_docproc: bool = False
    search_types: list[SearchType] = [SearchType("web")]
    note: Optional[str] = None


class PartialPreset(BasePipelinePresetConfig):
    pipeline_preset_id: str = "preset-y"


class FalsyMeta(type(BaseModel)):
    def __bool__(cls):
        return False


class FalsyPreset(BaseModel, metaclass=FalsyMeta):
    size: int = 1


class RuntimeExtras(BaseModel):
    temperature: Optional[float] = None
    top_k: int = 3


def plugin_type(preset=None, extras=None, name="demo", **members):
    body = {
        "name": name,
        "preset_config_class": preset,
        "additional_config_class": extras,
        "build_initial_state": lambda self, request_config, pipeline_config, **kw: None,
        "build": _build,
        **members,
    }
    return type(PipelineBuilderPlugin)(f"Plugin_{name}", (PipelineBuilderPlugin,), body)


async def _build(self, pipeline_config):
    return Pipeline(config=pipeline_config)


def test_class_shape():
    cls = PipelineBuilderPlugin
    assert [b.__name__ for b in cls.__bases__] == ["Plugin", "Generic", "ABC"]
    assert cls.__bases__[0] is Plugin and cls.__bases__[1] is typing.Generic
    assert [b for b in cls.__orig_bases__ if b is not Plugin][0].__args__ == (
        pipeline_plugin.PipelineState, pipeline_plugin.PipelinePresetConfig)
    assert cls.__parameters__ == (pipeline_plugin.PipelineState,
                                  pipeline_plugin.PipelinePresetConfig)
    assert pipeline_plugin.PipelinePresetConfig.__bound__.__forward_arg__ == \
        "BasePipelinePresetConfig"
    assert pipeline_plugin.PipelineRuntimeConfig.__bound__.__forward_arg__ == "BaseModel"
    assert pipeline_plugin.PipelineState.__bound__ is None
    assert list(cls.__annotations__) == ["name", "description", "version", "catalog",
                                         "additional_config_class", "preset_config_class"]
    assert cls.__annotations__["catalog"] == BaseCatalog[Any]
    assert (cls.description, cls.version) == ("Pipeline builder plugin", "0.0.0")
    assert cls.additional_config_class is None and cls.preset_config_class is None
    assert "name" not in vars(cls) and "catalog" not in vars(cls)
    assert cls.__abstractmethods__ == frozenset({"build", "build_initial_state"})
    assert inspect.iscoroutinefunction(cls.build)
    assert inspect.iscoroutinefunction(cls.cleanup)
    assert not inspect.iscoroutinefunction(cls.build_initial_state)
    assert isinstance(vars(cls)["get_preset_config_class"], classmethod)


@pytest.mark.parametrize("missing", ["build", "build_initial_state"])
def test_abstract_operations_must_be_provided(missing):
    members = {"build": _build,
               "build_initial_state": lambda self, request_config, pipeline_config, **kw: {}}
    del members[missing]
    cls = type(PipelineBuilderPlugin)("Incomplete", (PipelineBuilderPlugin,),
                                      {"name": "x", **members})
    with pytest.raises(TypeError):
        cls()


def test_generic_subscription_gives_a_usable_base():
    class Typed(PipelineBuilderPlugin[dict, FullPreset]):
        name = "typed"
        preset_config_class = FullPreset

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {"request": request_config, **kwargs}

        async def build(self, pipeline_config):
            return Pipeline()

    plugin = Typed()
    assert Typed.get_preset_config_class() is FullPreset
    assert plugin.build_initial_state({"q": 1}, {}, turn=2) == {"request": {"q": 1}, "turn": 2}
    plugin.prompt_builder_catalogs = {"p": None}
    plugin.lmrp_catalogs = None


# --------------------------------------------------------------------------- preset class


def test_unset_preset_class_raises_naming_the_subclass():
    cls = plugin_type(None, name="unset")
    with pytest.raises(NotImplementedError) as raised:
        cls.get_preset_config_class()
    assert str(raised.value) == "Plugin_unset must define a `preset_config_class` attribute."
    assert cls().get_config() == {}


def test_falsy_preset_class_is_returned_but_treated_as_unset_by_get_config():
    cls = plugin_type(FalsyPreset)
    assert cls.get_preset_config_class() is FalsyPreset
    assert cls().get_config() == {}


def test_get_config_dumps_the_defaults_with_none_values():
    config = plugin_type(FullPreset)().get_config()
    assert config == {
        "pipeline_preset_id": "preset-x", "supported_models": {"m1": {"model_id": "m1"}},
        "supported_agents": [], "support_pii_anonymization": False,
        "support_multimodal": True, "use_docproc": False, "search_types": ["web"],
        "note": None,
    }
    assert plugin_type(FullPreset)().get_config() is not config


@pytest.mark.parametrize("preset", [PartialPreset, BasePipelinePresetConfig])
def test_get_config_with_a_required_field_fails_validation(preset):
    with pytest.raises(ValidationError):
        plugin_type(preset)().get_config()


# --------------------------------------------------------------------------- runtime config


def test_additional_runtime_config():
    bare = plugin_type(FullPreset)()
    first, second = bare.build_additional_runtime_config({"top_k": 1}), \
        bare.build_additional_runtime_config({})
    assert first == {} and second == {} and first is not second

    plugin = plugin_type(FullPreset, RuntimeExtras)()
    assert plugin.build_additional_runtime_config(
        {"top_k": 5, "temperature": None, "model_name": "m"}) == {"top_k": 5}
    assert plugin.build_additional_runtime_config({"temperature": 0.5}) == \
        {"temperature": 0.5, "top_k": 3}
    with pytest.raises(ValidationError):
        plugin.build_additional_runtime_config({"top_k": "many"})
    with pytest.raises(TypeError):
        plugin.build_additional_runtime_config(["top_k"])


# --------------------------------------------------------------------------- base operations


async def test_default_and_abstract_bodies_finish_with_none():
    plugin = plugin_type(FullPreset)()
    assert await plugin.cleanup() is None
    assert await PipelineBuilderPlugin.build(plugin, {}) is None
    assert PipelineBuilderPlugin.build_initial_state(plugin, {}, {}, extra=1) is None


async def test_handler_uses_the_plugin_through_its_contract(make_handler, section):
    handler = make_handler(c1=section("demo", ["m1"]))
    plugin = plugin_type(FullPreset)()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    pipeline = await handler.aget_pipeline("c1", "m1")
    assert pipeline.config["model_name"] == "m1"
    assert plugin.prompt_builder_catalogs is None and plugin.lmrp_catalogs is None
    await PipelineHandler.acleanup_plugins(handler)
