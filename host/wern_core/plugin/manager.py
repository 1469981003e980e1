"""The plugin manager: creates plugins, injects services and drives the handler's hooks."""

from typing import Any

from wern_core.plugin.plugin import Plugin


class PluginManager:
    """Registers plugin classes with one handler object.

    Args:
        handler: the handler object; its class's hooks are called with it as `instance`.
    """

    def __init__(self, handler: Any) -> None:
        self.handler = handler
        self.plugins: list[Plugin] = []

    def _accepts(self, plugin_cls: Any) -> bool:
        if not isinstance(plugin_cls, type):
            return False
        handler_type = type(self.handler)
        for base in plugin_cls.__mro__:
            # Only the class the decorator touched counts, not ones that inherit the mark.
            bound = base.__dict__.get("_handler_type")
            if isinstance(bound, type) and issubclass(handler_type, bound):
                return True
        return False

    @staticmethod
    def _annotations(plugin_cls: type) -> dict[str, Any]:
        # Nearest class wins, as with attribute lookup.
        found: dict[str, Any] = {}
        for klass in reversed(plugin_cls.__mro__):
            found.update(klass.__dict__.get("__annotations__", {}))
        return found

    async def aregister(self, plugin_cls: type) -> Plugin:
        """Create, inject and initialise one plugin of `plugin_cls`.

        Args:
            plugin_cls: a subclass of a plugin base tied to the handler's class.

        Returns:
            The new plugin.

        Raises:
            TypeError: `plugin_cls` is not tied to the handler's class.
        """
        if not self._accepts(plugin_cls):
            raise TypeError(
                f"{plugin_cls!r} is not a plugin of handler {type(self.handler).__name__}"
            )
        handler_type = type(self.handler)
        plugin = plugin_cls()
        injections = dict(handler_type.create_injections(self.handler))
        annotations = self._annotations(plugin_cls)
        for service_type, service in injections.items():
            for attr, annotation in annotations.items():
                if annotation is service_type:
                    setattr(plugin, attr, service)
        plugin.injections = injections
        handler_type.initialize_plugin(self.handler, plugin)
        await handler_type.ainitialize_plugin(self.handler, plugin)
        self.plugins.append(plugin)
        return plugin

    async def ashutdown(self) -> None:
        """Let the handler clean its plugins up."""
        await type(self.handler).acleanup_plugins(self.handler)
