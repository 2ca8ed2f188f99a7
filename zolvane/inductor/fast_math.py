"""Registers the fast-math code-generation patch as an extension of the driver's
compiles: importing this module (the driver does, with the lowering modules)
makes every compile under ``zolvane_inductor_extensions`` hold
``patch_fast_math_triton_overrides(fx_config.triton.enable_fast_math)``, with the
patch's source in Inductor's cache keys."""
import hashlib
import inspect

from zolvane.fx_compiler import config as fx_config
from zolvane.inductor.codegen import triton as codegen
from zolvane.inductor.extensions import register_extension
from zolvane.inductor.runtime import triton_helpers


def _context():
    return codegen.patch_fast_math_triton_overrides(fx_config.triton.enable_fast_math)


def _source_digest() -> str:
    """Changes with the overrides the patch writes and the helpers they call."""
    text = inspect.getsource(codegen) + inspect.getsource(triton_helpers)
    return hashlib.sha256(text.encode()).hexdigest()


register_extension("fast_math", key=_source_digest(), context=_context)
