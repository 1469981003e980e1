"""The plugin handler base class."""

from typing import Any


class PluginHandler:
    """Base class of plugin handlers; every hook does nothing unless a handler overrides it.

    Hooks are class-level operations that receive the handler object as `instance`.
    """

    @classmethod
    def create_injections(cls, instance: Any) -> dict[type, Any]:
        """Return the services to inject into plugins, keyed by service type."""
        return {}

    @classmethod
    def initialize_plugin(cls, instance: Any, plugin: Any) -> None:
        """Synchronous set-up of one freshly created plugin."""

    @classmethod
    async def ainitialize_plugin(cls, instance: Any, plugin: Any) -> None:
        """Asynchronous set-up of one freshly created plugin."""

    @classmethod
    async def acleanup_plugins(cls, instance: Any) -> None:
        """Release what the handler's plugins hold, at shutdown."""
