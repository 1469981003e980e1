"""The plugin base class."""

from typing import Callable, TypeVar

_C = TypeVar("_C", bound=type)


class Plugin:
    """Base class of every plugin; the manager creates plugins without arguments."""

    name: str
    description: str = ""
    version: str = "0.0.0"

    @classmethod
    def for_handler(cls, handler_cls: type) -> Callable[[_C], _C]:
        """Return a class decorator that ties a plugin base class to `handler_cls`.

        Args:
            handler_cls: the handler class whose instances manage plugins of the decorated base.

        Returns:
            A decorator that records the handler on the class and returns the same class.
        """

        def decorator(plugin_base: _C) -> _C:
            # Kept on the decorated base itself; the manager looks for the base that carries it.
            plugin_base._handler_type = handler_cls
            return plugin_base

        return decorator
