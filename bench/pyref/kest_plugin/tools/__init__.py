"""Tool plugin system for KEST Agents.

This package provides the decorator that marks tool classes as tool plugins
and the functions that recognise them and read their metadata.
"""

from .decorators import get_plugin_metadata, is_tool_plugin, tool_plugin

__all__ = ["tool_plugin", "is_tool_plugin", "get_plugin_metadata"]
