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
