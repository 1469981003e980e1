"""Catalogs of prompt builders and language-model request processors."""

from kest_inference.catalog.catalog import BaseCatalog, LMRequestProcessorCatalog, PromptBuilderCatalog

__all__ = ["BaseCatalog", "PromptBuilderCatalog", "LMRequestProcessorCatalog"]
