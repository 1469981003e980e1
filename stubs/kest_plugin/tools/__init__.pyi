"""Tool plugin system for KEST Agents."""

from kest_plugin.tools.decorators import get_plugin_metadata as get_plugin_metadata
from kest_plugin.tools.decorators import is_tool_plugin as is_tool_plugin
from kest_plugin.tools.decorators import tool_plugin as tool_plugin

__all__ = ["tool_plugin", "is_tool_plugin", "get_plugin_metadata"]
