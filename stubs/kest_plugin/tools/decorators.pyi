"""Tool Plugin Decorators for External Use."""

from typing import Any, Callable, Type

from langchain_core.tools import BaseTool

# Whatever the platform's LoggerManager hands out.
logger: Any

def tool_plugin(version: str = "1.0.0") -> Callable[[Type[BaseTool]], Type[BaseTool]]: ...
def is_tool_plugin(obj: Any) -> bool: ...
def get_plugin_metadata(tool_class: Type[BaseTool]) -> dict[str, Any]: ...
