"""Tool Plugin Decorators for External Use.

This module adds metadata to tool classes so that loaders can discover them,
without connecting them to any registration system.
"""

import inspect
from typing import Any, Callable, Type

from langchain_core.tools import BaseTool
from kest_core.utils import LoggerManager

logger = LoggerManager().get_logger()


def tool_plugin(
    version: str = "1.0.0",
) -> Callable[[Type[BaseTool]], Type[BaseTool]]:
    """Decorator to mark a BaseTool class as a tool plugin.

    The tool's name and description are taken from the tool instance at run time.

    Args:
        version (str, optional): Version of the plugin. Defaults to "1.0.0".

    Returns:
        Callable[[Type[BaseTool]], Type[BaseTool]]: A decorator that marks the tool class.
    """

    def decorator(tool_class: Type[BaseTool]) -> Type[BaseTool]:
        """Marks a BaseTool class as a plugin by adding metadata for discovery.

        Args:
            tool_class (Type[BaseTool]): The tool class to mark.

        Returns:
            Type[BaseTool]: The same tool class, marked.

        Raises:
            TypeError: If the class is not a subclass of BaseTool.
        """
        if not issubclass(tool_class, BaseTool):
            raise TypeError(f"{tool_class.__name__} is not a subclass of BaseTool")

        metadata = {
            "version": version,
            "tool_class": tool_class.__name__,
            "module": tool_class.__module__,
        }

        tool_class._plugin_metadata = metadata
        tool_class._is_tool_plugin = True

        # Logging must never stop a tool class from being marked.
        try:
            logger.info(f"Marked tool class {tool_class.__name__} as plugin with version {version}")
        except Exception:
            pass

        return tool_class

    return decorator


def is_tool_plugin(obj: Any) -> bool:
    """Check if an object is a tool plugin.

    Args:
        obj (Any): The object to check.

    Returns:
        bool: True if the object is a decorated tool plugin, False otherwise.
    """
    return inspect.isclass(obj) and getattr(obj, "_is_tool_plugin", False) is True


def get_plugin_metadata(tool_class: Type[BaseTool]) -> dict[str, Any]:
    """Get the plugin metadata from a decorated tool class.

    Args:
        tool_class (Type[BaseTool]): The tool class to read.

    Returns:
        dict[str, Any]: The plugin metadata.

    Raises:
        ValueError: If the class is not a decorated tool plugin.
    """
    if not is_tool_plugin(tool_class):
        raise ValueError(f"{tool_class.__name__} is not a decorated tool plugin")

    return getattr(tool_class, "_plugin_metadata", {})
