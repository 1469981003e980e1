"""The pipeline object that builder plugins return."""

from typing import Any


class Pipeline:
    """A built pipeline; keeps the keyword arguments it was built with.

    Args:
        **kwargs: whatever the builder wants to keep; each is also readable as an attribute.
    """

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = dict(kwargs)

    def __getattr__(self, name: str) -> Any:
        try:
            return self.__dict__["kwargs"][name]
        except KeyError:
            raise AttributeError(name) from None

    def __repr__(self) -> str:
        inner = ", ".join(f"{key}={value!r}" for key, value in self.kwargs.items())
        return f"Pipeline({inner})"
