"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""

import torch

# ---- torch._scaled_mm -------------------------------------------------------
# Since torch 2.5 the scales are required float32 tensors (one element for
# tensor-wise scaling) and the op returns the product alone (earlier: optional
# keyword scales and an (output, amax) pair).  Callers get the product either way.
from packaging.version import Version as _Version

_SCALED_MM_RETURNS_PAIR = _Version(torch.__version__.split("+")[0]) < _Version("2.5.0")


def _scaled_mm_scale(scale, like: torch.Tensor) -> torch.Tensor:
    if scale is None:
        return torch.ones(1, dtype=torch.float32, device=like.device)
    return scale if scale.dtype == torch.float32 else scale.to(torch.float32)


def scaled_mm(mat1, mat2, *, scale_a=None, scale_b=None, bias=None, out_dtype=None, scale_result=None,
              use_fast_accum=False) -> torch.Tensor:
    """``mat1 @ mat2`` of fp8 operands (``mat1`` row-major, ``mat2`` column-major),
    each scaled by its dequantization scale (a missing scale is 1), plus ``bias``,
    in ``out_dtype`` (default: the operands' dtype)."""
    if scale_result is not None:
        scale_result = _scaled_mm_scale(scale_result, mat1)
    result = torch._scaled_mm(mat1, mat2, _scaled_mm_scale(scale_a, mat1), _scaled_mm_scale(scale_b, mat1),
                              bias=bias, scale_result=scale_result, out_dtype=out_dtype,
                              use_fast_accum=use_fast_accum)
    return result[0] if _SCALED_MM_RETURNS_PAIR else result


# --- Triton kernel support: TF32 switch, autotuner timing, JIT cache keys --------
import hashlib as _hashlib
import inspect as _inspect


def cuda_matmul_allows_tf32() -> bool:
    """Whether float32 matmuls may run in TF32.  Recent torch keeps this in
    ``torch.backends.cuda.matmul.fp32_precision`` ("tf32", "ieee" or "none", the
    last deferring to the legacy flag); older releases only have ``allow_tf32``."""
    import torch

    matmul = torch.backends.cuda.matmul
    precision = getattr(matmul, "fp32_precision", None)
    if precision == "tf32":
        return True
    if precision == "ieee":
        return False
    return bool(matmul.allow_tf32)


# Triton's autotuner once took explicit ``warmup``/``rep`` counts (25 and 100 by
# default); it now warns about them and picks its benchmarker from the driver.
_LEGACY_AUTOTUNE_WARMUP = 25
_LEGACY_AUTOTUNE_REP = 100


def autotuner_timing_args(warmup, rep, use_cuda_graph):
    """``(warmup, rep, use_cuda_graph)`` to hand to ``Autotuner.__init__``: the old
    defaults become None so that the pinned Triton uses its own benchmarker
    silently; anything else passes unchanged (and gets Triton's legacy path)."""
    if warmup == _LEGACY_AUTOTUNE_WARMUP and rep == _LEGACY_AUTOTUNE_REP and not use_cuda_graph:
        return None, None, False
    return warmup, rep, use_cuda_graph


def jit_cache_key(fn) -> str:
    """The cache key of a Triton JIT function or of a wrapper that carries one.
    Under the interpreter ``triton.jit`` gives an ``InterpretedFunction``, which has
    no ``cache_key``: its key is the SHA-256 of the function's source, so autotune
    files are still named after the code.  Anything else without the attribute
    raises AttributeError."""
    try:
        return fn.cache_key
    except AttributeError:
        from triton.runtime.interpreter import InterpretedFunction

        if not isinstance(fn, InterpretedFunction):
            raise
        return _hashlib.sha256(_inspect.getsource(fn.fn).encode("utf-8")).hexdigest()

# ---------------------------------------------------------------------------
# TF32 switches.  Recent torch keeps them as per-backend `fp32_precision` strings
# ("tf32", "ieee", "none"); the legacy booleans still work as long as only they
# are used, but once the precision strings were set, reading a legacy boolean
# raises RuntimeError ("mix of the legacy and new APIs").  A switch is therefore
# read and written through whichever of the two the process uses at the time.
# ---------------------------------------------------------------------------
import torch as _torch

_LEGACY_TF32_TO_PRECISION = {
    "backends.cudnn.allow_tf32": "backends.cudnn.conv.fp32_precision",
    "backends.cuda.matmul.allow_tf32": "backends.cuda.matmul.fp32_precision",
}


def _read(path: str):
    value = _torch
    for part in path.split("."):
        value = getattr(value, part)
    return value


def torch_flag_path(path: str) -> str:
    """The dotted torch attribute through which the switch ``path`` is read and
    written now: the precision string for a legacy TF32 boolean whose legacy
    read is refused, else ``path`` itself."""
    precision_path = _LEGACY_TF32_TO_PRECISION.get(path)
    if precision_path is None:
        return path
    try:
        _read(precision_path)
    except AttributeError:  # torch without precision strings
        return path
    try:
        _read(path)
    except RuntimeError:
        return precision_path
    return path


def torch_flag_value(path: str, value):
    """``value`` in the form that the torch attribute ``path`` (as returned by
    ``torch_flag_path``) takes: a boolean written to a precision string becomes
    "tf32" or "ieee"; anything else is unchanged."""
    if path.endswith(".fp32_precision") and isinstance(value, bool):
        return "tf32" if value else "ieee"
    return value


# ---------------------------------------------------------------------------
# Inductor's FX graph key: `compiled_fx_graph_hash(gm, example_inputs, fx_kwargs,
# inputs_to_check)` since 2.5 (earlier without `inputs_to_check`).
# ---------------------------------------------------------------------------
def compiled_fx_graph_hash(gm, example_inputs, fx_kwargs):
    import inspect

    from torch._inductor import codecache

    fn = codecache.compiled_fx_graph_hash
    if "inputs_to_check" in inspect.signature(fn).parameters:
        return fn(gm, example_inputs, fx_kwargs, ())
    return fn(gm, example_inputs, fx_kwargs)


# The keyword arguments that `compile_fx_inner` fills in by default; part of
# Inductor's graph key.
def default_compile_fx_kwargs():
    return dict(
        cudagraphs=None,
        static_input_idxs=(),
        is_backward=False,
        graph_id=None,
        cpp_wrapper=False,
        fx_wrapper=False,
        is_inference=False,
        boxed_forward_device_index=None,
        layout_opt=None,
        extern_node_serializer=None,
    )


# ---------------------------------------------------------------------------
# Compiled autograd's off switch: `torch._dynamo.compiled_autograd.disable()`
# became the private `_disable()`.
# ---------------------------------------------------------------------------
def compiled_autograd_disable():
    """A context manager that turns compiled autograd off for its block."""
    from torch._dynamo import compiled_autograd

    switch = getattr(compiled_autograd, "disable", None) or getattr(compiled_autograd, "_disable")
    return switch()


# --- Triton interpreter switch ------------------------------------------------------
def triton_interpreter_on() -> bool:
    """True when Triton runs kernels in its interpreter (TRITON_INTERPRET=1).
    Recent Triton reads the switch through its knobs; older releases read the
    environment directly."""
    try:
        from triton import knobs as _knobs

        return bool(_knobs.runtime.interpret)
    except (ImportError, AttributeError):
        import os as _os

        return _os.environ.get("TRITON_INTERPRET", "0") == "1"


# ---------------------------------------------------------------------------
# The import header of Inductor's generated Triton kernels.  Up to about torch
# 2.5 it came from a module function `gen_common_triton_imports` that both
# `codegen.triton` and `select_algorithm` (templates) call through their module
# attribute; since then it is a class method of `TritonKernel`, which the
# template, combo and user-kernel code generators reach through that class or
# its subclasses.
# ---------------------------------------------------------------------------
def triton_import_header_sites():
    """Where to hook the header: ``(sites, missing)``.  ``sites`` is a list of
    ``(owner, attribute, as_classmethod)``; when this torch has no hook,
    ``sites`` is empty and ``missing`` names the first module that lacks the
    function ("codegen_triton" or "select_algorithm")."""
    from torch._inductor import select_algorithm
    from torch._inductor.codegen import triton as codegen_triton

    name = "gen_common_triton_imports"
    kernel_cls = getattr(codegen_triton, "TritonKernel", None)
    if kernel_cls is not None and isinstance(kernel_cls.__dict__.get(name), classmethod):
        return [(kernel_cls, name, True)], None
    for module, label in ((codegen_triton, "codegen_triton"), (select_algorithm, "select_algorithm")):
        try:
            getattr(module, name)
        except Exception:  # any failing lookup counts as absent
            return [], label
    return [(codegen_triton, name, False), (select_algorithm, name, False)], None


# ---------------------------------------------------------------------------
# Inductor's matmul helpers and IR utilities used by the GEMM lowerings:
# `kernel.mm_common.mm_grid` became a `SymbolicGridFn`; `ir_node_to_tensor`'s
# `guard_shape=True` became `replace_symbols_with_hints=False`;
# `sizevars.evaluate_static_shapes` became `guard_int_seq`.
# ---------------------------------------------------------------------------
def mm_grid():
    from torch._inductor.kernel.mm_common import mm_grid as grid

    return grid


def mm_args(mat1, mat2, *others, layout=None, out_dtype=None):
    from torch._inductor.kernel.mm_common import mm_args as args

    return args(mat1, mat2, *others, layout=layout, out_dtype=out_dtype)


def ir_node_to_tensor(node, guard_shape: bool = True):
    """A (fake) tensor with the IR node's sizes, strides, dtype and device.
    ``guard_shape`` keeps symbolic sizes (guards may be installed); otherwise they
    are replaced by their hints.  Inductor renamed the switch to the inverse
    ``replace_symbols_with_hints``."""
    import inspect

    from torch._inductor import ir

    params = inspect.signature(ir.ir_node_to_tensor).parameters
    if "replace_symbols_with_hints" in params:
        return ir.ir_node_to_tensor(node, replace_symbols_with_hints=not guard_shape)
    return ir.ir_node_to_tensor(node, guard_shape=guard_shape)


def autotune_select_algorithm(name, choices, input_nodes, layout, **kwargs):
    """The IR node Inductor's selection picks (see ``selected_node``)."""
    from torch._inductor import select_algorithm

    return selected_node(select_algorithm.autotune_select_algorithm(name, choices, input_nodes, layout, **kwargs))


def evaluate_static_shapes(sizes):
    from torch._inductor.virtualized import V

    sizevars = V.graph.sizevars
    evaluate = getattr(sizevars, "guard_int_seq", None) or sizevars.evaluate_static_shapes
    return evaluate(sizes)


# ---------------------------------------------------------------------------
# `TritonOverrides` methods now look their operands up in the current kernel's
# CSE table (older releases were plain text functions).  Outside a kernel they
# see an empty table.
# ---------------------------------------------------------------------------
def triton_override_text(name: str, *operands) -> str:
    """The text ``TritonOverrides.<name>`` writes for ``operands`` outside any kernel."""
    from types import SimpleNamespace

    from torch._inductor.codegen.triton import TritonOverrides
    from torch._inductor.virtualized import V

    no_kernel = SimpleNamespace(cse=SimpleNamespace(varname_map={}))
    with V.set_kernel_handler(no_kernel):
        return str(getattr(TritonOverrides, name)(*operands))


def permute_view(node, dims):
    """``ir.PermuteView`` of ``node``, constructed directly (the class became a
    dataclass with keyword fields)."""
    from torch._inductor import ir

    try:
        return ir.PermuteView(data=node, dims=list(dims))
    except TypeError:
        return ir.PermuteView(node, list(dims))


def template_store_output_args(val_shape) -> str:
    """Extra arguments of a Triton template's ``store_output`` call: recent
    releases need the shape of the stored block (``val_shape``), older ones do not
    take it.  ``val_shape`` is a tuple of template names, e.g. ("BLOCK_M", "BLOCK_N")."""
    import inspect

    from torch._inductor.select_algorithm import TritonTemplateKernel

    if "val_shape" in inspect.signature(TritonTemplateKernel.store_output).parameters:
        return f", val_shape={tuple(val_shape)!r}"
    return ""


# ---------------------------------------------------------------------------
# Inductor's kernel-side overrides (subclasses of `TritonOverrides`) copy some
# operations into their own class the first time a kernel is created (routing
# float64 operands to the device library), which then shadows the base class.
# A patch of an operation must therefore reach those copies as well.
# ---------------------------------------------------------------------------
def triton_override_shadows(method_name: str):
    """Subclasses of ``TritonOverrides`` that hold their own ``method_name``."""
    from torch._inductor.codegen.triton import TritonOverrides

    found, pending = [], list(TritonOverrides.__subclasses__())
    while pending:
        cls = pending.pop(0)
        if method_name in vars(cls):
            found.append(cls)
        pending.extend(cls.__subclasses__())
    return found
def symbolic_grid_fn(fn):
    """A Triton template grid function in the form Inductor expects: recent
    releases wrap it in ``SymbolicGridFn`` (which supplies ``cdiv``, ``min`` and
    ``max`` for integer and symbolic sizes); older ones take the function itself."""
    try:
        from torch._inductor.select_algorithm import SymbolicGridFn
    except ImportError:
        return fn
    return SymbolicGridFn(fn)


def triton_exp2_text(operand: str) -> str:
    """Inductor's Triton code text for 2 raised to ``operand``.  Triton's interpreter
    cannot run the device-library call Inductor emits, so under TRITON_INTERPRET=1
    the text uses ``tl.exp2``, which it can."""
    if triton_interpreter_on():
        return f"tl.exp2({operand})"
    from torch._inductor.codegen.triton import TritonOverrides

    return str(TritonOverrides.exp2(operand))


def selected_node(result):
    """The IR node of an ``autotune_select_algorithm`` result: recent releases
    return (node, chosen caller)."""
    if isinstance(result, tuple):
        return result[0]
    return result
