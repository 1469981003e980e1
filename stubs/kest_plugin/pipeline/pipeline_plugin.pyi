"""Base Pipeline Builder Plugin."""

from abc import ABC, abstractmethod
from typing import Any, Generic, Type, TypeVar

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_inference.catalog.catalog import BaseCatalog
from kest_pipeline.pipeline.pipeline import Pipeline
from pydantic import BaseModel
from wern_core.plugin.plugin import Plugin

from kest_plugin.pipeline.base_pipeline_preset_config import BasePipelinePresetConfig

PipelineState = TypeVar("PipelineState")
PipelinePresetConfig = TypeVar("PipelinePresetConfig", bound=BasePipelinePresetConfig)
PipelineRuntimeConfig = TypeVar("PipelineRuntimeConfig", bound=BaseModel)

class PipelineBuilderPlugin(Plugin, Generic[PipelineState, PipelinePresetConfig], ABC):
    """Base class for pipeline builder plugins."""

    name: str
    description: str
    version: str
    catalog: BaseCatalog[Any]
    # `PipelineRuntimeConfig` is no type parameter of the class: any model class will do.
    additional_config_class: Type[BaseModel] | None
    preset_config_class: Type[PipelinePresetConfig] | None
    # Set by the handler before it builds a chatbot's pipelines.
    prompt_builder_catalogs: dict[str, PromptBuilderCatalog] | None
    lmrp_catalogs: dict[str, LMRequestProcessorCatalog] | None

    @classmethod
    def get_preset_config_class(cls) -> Type[PipelinePresetConfig]: ...
    @abstractmethod
    def build_initial_state(
        self, request_config: dict[str, Any], pipeline_config: dict[str, Any], **kwargs: Any
    ) -> PipelineState: ...
    @abstractmethod
    async def build(self, pipeline_config: dict[str, Any]) -> Pipeline: ...
    async def cleanup(self) -> None: ...
    def build_additional_runtime_config(self, pipeline_config: dict[str, Any]) -> dict[str, Any]: ...
    def get_config(self) -> dict[str, Any]: ...
