"""Utilities: the logger factory."""

import logging
from typing import Optional

__all__ = ["LoggerManager"]


class LoggerManager:
    """Hands out standard library loggers."""

    def get_logger(self, name: Optional[str] = None) -> logging.Logger:
        """Return the logger called `name`, or the library's own logger "kest" when none is given."""
        return logging.getLogger(name if name else "kest")
