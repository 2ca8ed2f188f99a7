"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""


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


# --- torch._scaled_mm: one result tensor ----------------------------------------
# Since torch 2.5 ``torch._scaled_mm`` returns the product alone; earlier releases
# returned a pair (product, amax).  Callers get the product either way.
import torch as _torch
from packaging.version import Version as _Version

_SCALED_MM_RETURNS_PAIR = _Version(_torch.__version__.split("+")[0]) < _Version("2.5.0")


def scaled_mm(a, b, *, scale_a, scale_b, bias=None, out_dtype=None):
    """``a @ b`` of two fp8 matrices times ``scale_a * scale_b`` plus ``bias``, in
    ``out_dtype``: ``a`` row-major, ``b`` column-major, the scales float32."""
    result = _torch._scaled_mm(a, b, scale_a=scale_a, scale_b=scale_b, bias=bias, out_dtype=out_dtype)
    if _SCALED_MM_RETURNS_PAIR:
        return result[0]
    return result
