"""Fast-math spelling of elementwise operations in Inductor's Triton kernels.

Inductor asks ``TritonOverrides`` for the source text of every elementwise
operation it writes into a kernel.  The override functions below return calls
of the device functions in ``zolvane.inductor.runtime.triton_helpers`` (imported
by generated kernels as ``zolvane_triton_helpers``); the context managers
install them on ``TritonOverrides`` for one ``with`` block and restore the class
exactly afterwards.  Importing this module changes nothing.
"""
import contextlib
import unittest
import unittest.mock

from torch._inductor.codegen.triton import TritonOverrides

from zolvane.inductor.utils import has_triton_language
from zolvane.utils import checks
from zolvane.utils.logging import logger

HELPERS_ALIAS = "zolvane_triton_helpers"
IMPORT_LINE = f"\nimport zolvane.inductor.runtime.triton_helpers as {HELPERS_ALIAS}\n"


def _one_operand(name):
    def override(x):
        return f"{HELPERS_ALIAS}.{name}({x:})"

    override.__name__ = override.__qualname__ = name
    return staticmethod(override)


def _two_operands(name):
    def override(a, b):
        return f"{HELPERS_ALIAS}.{name}({a:}, {b:})"

    override.__name__ = override.__qualname__ = name
    return staticmethod(override)


# Each writes a call of the helper device function of the same name.
neg_ftz = _one_operand("neg_ftz")
abs_ftz = _one_operand("abs_ftz")
add_ftz = _two_operands("add_ftz")
sub_ftz = _two_operands("sub_ftz")
mul_ftz = _two_operands("mul_ftz")
truediv_approx_ftz = _two_operands("truediv_approx_ftz")
minimum_ftz = _two_operands("minimum_ftz")
maximum_ftz = _two_operands("maximum_ftz")
tanh_approx = _one_operand("tanh_approx")
sqrt_approx_ftz = _one_operand("sqrt_approx_ftz")
rsqrt_approx_ftz = _one_operand("rsqrt_approx_ftz")
sin_approx_ftz = _one_operand("sin_approx_ftz")
cos_approx_ftz = _one_operand("cos_approx_ftz")


def _resolve_replacement(replacement):
    """A text names an object of this module (e.g. "tanh_approx"); it is looked
    up, never evaluated.  Any other object is installed as it is."""
    if not isinstance(replacement, str):
        return replacement
    try:
        return globals()[replacement]
    except KeyError:
        raise NameError(f"name {replacement!r} is not defined in {__name__}") from None


@contextlib.contextmanager
def patch_triton_overrides(method_name, replacement):
    from zolvane.utils.compat import settle_triton_override_copies, triton_override_shadows

    replacement = _resolve_replacement(replacement)
    settle_triton_override_copies()
    with contextlib.ExitStack() as stack:
        stack.enter_context(unittest.mock.patch.object(TritonOverrides, method_name, replacement, create=True))
        # Kernel-side copies of the operation would otherwise shadow the patch.
        for cls in triton_override_shadows(method_name):
            stack.enter_context(unittest.mock.patch.object(cls, method_name, replacement))
        yield None


@contextlib.contextmanager
def patch_multiple_triton_overrides(replacements):
    with contextlib.ExitStack() as stack:
        for method_name, replacement in replacements.items():
            stack.enter_context(patch_triton_overrides(method_name, replacement))
        yield None


def _header_wrapper(owner, name, as_classmethod):
    """A header function that puts the helper import in front of what the one
    installed now on ``owner`` returns (a nested patch thus wraps the outer
    wrapper)."""
    if as_classmethod:
        wrapped = owner.__dict__[name]

        def gen_common_triton_imports_(cls, *args, **kwargs):
            return IMPORT_LINE + wrapped.__get__(None, cls)(*args, **kwargs)

        return classmethod(gen_common_triton_imports_)

    wrapped = getattr(owner, name)

    def gen_common_triton_imports_(*args, **kwargs):
        return IMPORT_LINE + wrapped(*args, **kwargs)

    return gen_common_triton_imports_


def _fast_math_replacements():
    replacements = {}
    if not (has_triton_language("inline_asm_elementwise") and checks.is_nvidia_cuda()):
        return replacements
    if checks.cuda_capability_compare("ge", 7, 5) and checks.torch_cuda_version_compare("ge", 11, 0):
        replacements["tanh"] = tanh_approx
    replacements["minimum"] = minimum_ftz
    replacements["maximum"] = maximum_ftz
    replacements["sqrt"] = sqrt_approx_ftz
    replacements["rsqrt"] = rsqrt_approx_ftz
    return replacements


@contextlib.contextmanager
def patch_fast_math_triton_overrides(enabled=True):
    if not enabled:
        yield None
        return
    from zolvane.utils.compat import triton_import_header_sites

    sites, missing = triton_import_header_sites()
    if not sites:
        logger.warning(
            f"Fast math is enabled but {missing}.gen_common_triton_imports is not available, "
            "consider switching to PyTorch>=2.3.0 for better performance"
        )
        yield None
        return
    owner, name, as_classmethod = sites[0]
    header = _header_wrapper(owner, name, as_classmethod)
    replacements = _fast_math_replacements()
    with contextlib.ExitStack() as stack:
        stack.enter_context(_graph_caches_keyed_or_off())
        for owner, name, _ in sites:
            stack.enter_context(unittest.mock.patch.object(owner, name, header))
        stack.enter_context(patch_multiple_triton_overrides(replacements))
        yield None


def _graph_caches_keyed_or_off():
    """Inductor's graph caches do not see this patch.  Under zolvane's compile
    driver their keys carry it; anywhere else they are off for the block, so that
    code generated with the patch is not reused without it, nor the reverse."""
    from torch._functorch import config as functorch_config
    from torch._inductor import config as inductor_config

    from zolvane.inductor.extensions import extensions_active

    if extensions_active():
        return contextlib.nullcontext()
    stack = contextlib.ExitStack()
    stack.enter_context(inductor_config.patch(fx_graph_cache=False, fx_graph_remote_cache=False))
    stack.enter_context(functorch_config.patch(enable_autograd_cache=False))
    return stack
