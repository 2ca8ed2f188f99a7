"""Registers the fast-math code-generation patch as an extension of the driver's
compiles: importing this module (the driver does, with the lowering modules)
makes every compile under ``zolvane_inductor_extensions`` hold
``patch_fast_math_triton_overrides(fx_config.triton.enable_fast_math)``, with the
patch's source in Inductor's cache keys."""
from zolvane.fx_compiler import config as fx_config
from zolvane.inductor.codegen import triton as codegen
from zolvane.inductor.extensions import register_extension
from zolvane.inductor.sourcedigest import module_digest
from zolvane.inductor.runtime import triton_helpers


def _context():
    return codegen.patch_fast_math_triton_overrides(fx_config.triton.enable_fast_math)


# Keyed by the overrides the patch writes (and all they import) and the helpers
# the generated code calls.
register_extension("fast_math", key=module_digest(codegen.__name__, triton_helpers.__name__), context=_context)
