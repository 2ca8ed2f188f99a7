"""Loggers of the parallel runtime: children of the package logger "zolvane", so
they share its handler, format and level."""
import logging

from zolvane.utils.logging import logger as _package_logger


def init_logger(name: str) -> logging.Logger:
    """The logger for the module ``name`` (its dotted name).  Modules outside the
    package get a child of the package logger, so every message of the parallel
    runtime goes through one handler."""
    root = _package_logger.name
    if name != root and not name.startswith(root + "."):
        name = f"{root}.{name}"
    return logging.getLogger(name)
