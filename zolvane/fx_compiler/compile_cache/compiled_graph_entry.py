"""Keys and the in-process store of compiled graphs.

The store keeps entries for the life of the process.  Compiled code itself also
lands in Inductor's own FX graph cache (on disk) when that is switched on, which
is what carries compilations across processes.
"""
import contextlib
import hashlib
from typing import Any, Dict, Optional

import torch

from zolvane.fx_compiler.inductor_settings import get_inductor_config
from zolvane.utils import compat

from .utils import fake_example_inputs


def compiled_fx_compiled_graph_hash(gm, example_inputs, config_patches):
    """(key, debug lines) of an inference graph for the given inputs, driver
    settings and the Inductor settings that the driver applies when it compiles."""
    inductor_patches, _ = get_inductor_config()
    # Inductor's key hashes the values of real tensors (it takes them for
    # constants); example inputs count by their metadata only.
    inputs = fake_example_inputs(example_inputs)
    with torch._inductor.config.patch(inductor_patches) if inductor_patches else contextlib.nullcontext():
        graph_key, debug_lines = compat.compiled_fx_graph_hash(gm, inputs,
                                                               compat.default_compile_fx_kwargs(is_inference=True))
    settings = repr(sorted((str(k), repr(v)) for k, v in config_patches.items()))
    digest = hashlib.sha256((graph_key + "\0" + settings).encode()).hexdigest()
    return "z" + digest[:51], debug_lines + [f"[zolvane settings]: {settings}"]


class ArtifactStore:
    """Compiled-graph entries by key, kept for the life of the process."""

    _entries: Dict[str, Any] = {}

    @classmethod
    def try_load(cls, key: str) -> Optional[Any]:
        return cls._entries.get(key)

    @classmethod
    def save(cls, key: str, entry: Any) -> None:
        cls._entries[key] = entry

    @classmethod
    def clear(cls) -> None:
        cls._entries.clear()
