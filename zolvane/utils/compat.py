"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""

import torch

# ---- torch._scaled_mm -------------------------------------------------------
# Since torch 2.5 the scales are required float32 tensors (one element for
# tensor-wise scaling) and the op returns the product alone (earlier: optional
# keyword scales and an (output, amax) pair).


def _scaled_mm_scale(scale, like: torch.Tensor) -> torch.Tensor:
    if scale is None:
        return torch.ones(1, dtype=torch.float32, device=like.device)
    return scale if scale.dtype == torch.float32 else scale.to(torch.float32)


def scaled_mm(mat1, mat2, *, scale_a=None, scale_b=None, bias=None, out_dtype=None, scale_result=None,
              use_fast_accum=False) -> torch.Tensor:
    """``mat1 @ mat2`` of fp8 operands, each scaled by its dequantization scale
    (a missing scale is 1), in ``out_dtype`` (default: the operands' dtype)."""
    if scale_result is not None:
        scale_result = _scaled_mm_scale(scale_result, mat1)
    return torch._scaled_mm(mat1, mat2, _scaled_mm_scale(scale_a, mat1), _scaled_mm_scale(scale_b, mat1),
                            bias=bias, scale_result=scale_result, out_dtype=out_dtype,
                            use_fast_accum=use_fast_accum)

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
