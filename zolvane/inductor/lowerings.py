"""Loads zolvane's Inductor lowering modules, each of which registers its
patterns when imported, and registers the fast-math code-generation patch as an
extension of the driver's compiles.  The FX compiler driver calls
``load_lowerings()`` before it compiles a graph; later calls do nothing."""
import functools
import hashlib
import importlib
import inspect

_LOWERING_MODULES = (
    "zolvane.inductor.kernels.flashmix",
    "zolvane.inductor.kernels.geglu",
    "zolvane.inductor.kernels.mixgemm",
)


def _fast_math_context():
    from zolvane.fx_compiler import config as fx_config
    from zolvane.inductor.codegen.triton import patch_fast_math_triton_overrides

    return patch_fast_math_triton_overrides(fx_config.triton.enable_fast_math)


def _fast_math_key() -> str:
    """Changes with the helper functions and overrides the patch writes."""
    from zolvane.inductor.codegen import triton as codegen
    from zolvane.inductor.runtime import triton_helpers

    text = inspect.getsource(codegen) + inspect.getsource(triton_helpers)
    return hashlib.sha256(text.encode()).hexdigest()


@functools.lru_cache(None)
def load_lowerings() -> None:
    from zolvane.inductor.extensions import register_extension

    for name in _LOWERING_MODULES:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:  # a module the lowering needs is missing
                raise
    register_extension("fast_math", key=_fast_math_key(), context=_fast_math_context)
