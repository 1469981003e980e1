"""Stand-in for the backend's plugin framework: plugin base, handler base and manager."""

from wern_core.plugin.handler import PluginHandler
from wern_core.plugin.plugin import Plugin

__all__ = ["Plugin", "PluginHandler"]
