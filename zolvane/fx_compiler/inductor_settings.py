"""The Inductor settings of the graph the driver is compiling.

The driver sets them for the length of one graph's compile; the compile caches
below it read them (their keys cover them, and a build applies them).  Kept apart
from the driver so that the caches need not import it.
"""
import contextlib
from typing import Any, Dict, Iterator, Tuple

import torch

_current_patches: Dict[str, Any] = {}


def get_inductor_config() -> Tuple[Dict[str, Any], Any]:
    """The Inductor settings of the graph being compiled, and a context manager that
    applies them."""
    patches = dict(_current_patches)
    return patches, torch._inductor.config.patch(patches) if patches else contextlib.nullcontext()


@contextlib.contextmanager
def inductor_settings(patches: Dict[str, Any]) -> Iterator[None]:
    """Makes ``patches`` the settings that ``get_inductor_config`` reports for the
    block (they are applied by whoever builds under them)."""
    global _current_patches
    previous = _current_patches
    _current_patches = patches
    try:
        yield
    finally:
        _current_patches = previous
