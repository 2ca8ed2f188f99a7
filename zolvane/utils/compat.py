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
# ("tf32", "ieee", "none"); the legacy booleans are views of those strings: a
# legacy write turns "none" into "tf32" or "ieee" (so writing back a legacy value
# read before does not restore the string), and once the strings are set apart
# from the legacy form, reading a legacy boolean raises RuntimeError ("mix of the
# legacy and new APIs").  Where the strings exist a switch is therefore read,
# written and restored through its string alone, which restores both views.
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


def _has_precision_strings() -> bool:
    try:
        _read("backends.cuda.matmul.fp32_precision")
        _read("backends.cudnn.conv.fp32_precision")
    except AttributeError:
        return False
    return True


_PRECISION_STRINGS = _has_precision_strings()


def torch_flag_path(path: str) -> str:
    """The dotted torch attribute through which the switch ``path`` is read and
    written: the precision string of a legacy TF32 boolean where torch has one,
    else ``path`` itself."""
    if _PRECISION_STRINGS:
        return _LEGACY_TF32_TO_PRECISION.get(path, path)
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


# ---------------------------------------------------------------------------
# aot_autograd turns Python float inputs (which TorchDynamo passes as 0-d tensors
# read with `.item()`) back into tensor arithmetic on its inference road, in
# `torch.fx.passes._tensorify_python_scalars`; an exported graph needs the same.
# ---------------------------------------------------------------------------
def tensorify_python_scalars(gm) -> None:
    from torch._guards import detect_fake_mode

    try:
        from torch.fx.passes._tensorify_python_scalars import tensorify_python_scalars as run_pass
    except ImportError:  # torch without the pass keeps float inputs specialized
        return
    fake_mode = detect_fake_mode()
    if fake_mode is not None and fake_mode.shape_env is not None:
        run_pass(gm, fake_mode.shape_env, fake_mode)


# ---------------------------------------------------------------------------
# TorchDynamo writes vmap (e.g. the block-mask construction of flex_attention) as
# explicit increment/decrement-nesting calls in the graph; a trace that fails in
# between leaves a functorch layer pushed, and every later trace then fails.
# TorchDynamo undoes the stack the same way after a frame.
# ---------------------------------------------------------------------------
import contextlib as _contextlib


@_contextlib.contextmanager
def functorch_layers_restored_on_error():
    functorch = _torch._C._functorch
    depth = functorch.get_dynamic_layer_stack_depth()
    try:
        yield
    except BaseException:
        functorch.pop_dynamic_layer_stack_and_undo_to_depth(depth)
        raise


# ---------------------------------------------------------------------------
# A recompile limit of one torch.compile result alone: `torch.compile(...,
# recompile_limit=)` (recent torch).  Older torch has only the global setting,
# which is left alone.
# ---------------------------------------------------------------------------
def _compile_takes_recompile_limit() -> bool:
    import inspect

    return "recompile_limit" in inspect.signature(_torch.compile).parameters


_COMPILE_TAKES_RECOMPILE_LIMIT = _compile_takes_recompile_limit()


def unlimited_recompiles() -> dict:
    """Keywords for torch.compile that lift the recompile limit for that compile
    only; TorchDynamo's accumulated limit still bounds runaway recompiles."""
    import sys

    return {"recompile_limit": sys.maxsize} if _COMPILE_TAKES_RECOMPILE_LIMIT else {}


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
