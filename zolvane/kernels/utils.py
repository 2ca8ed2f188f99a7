"""Switches and helpers shared by the Triton kernels and their launchers.

Switches are environment variables, read on every call unless noted, so a test or
a user can flip them at run time:

- ``ZOLVANE_TRITON_AUTOTUNE_CACHE`` (default on): keep autotune results on disk;
  read once, when ``zolvane.kernels.keepbest`` is imported.
- ``ZOLVANE_MATMUL_FP16_REDUCTION`` (default off): float16 GEMMs accumulate in
  float16.
- ``ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION`` (default off): the same for the fused
  attention kernels.
- ``ZOLVANE_FORCE_TORCH_SCALED_MM`` (default off): fp8 GEMMs take the
  ``torch._scaled_mm`` road.
"""
import enum
import os

import torch
import triton.language as tl

from ..utils.compat import cuda_matmul_allows_tf32
from .activations import ActivationType
from .activations import _ActivationType2TorchMethod as _kernel_activation_table

_FALSE_TEXTS = ("0", "false", "off", "no", "")


def _env_switch(name: str, default: bool) -> bool:
    text = os.environ.get(name)
    if text is None:
        return default
    return text.strip().lower() not in _FALSE_TEXTS


def enabled_triton_autotune_cache() -> bool:
    return _env_switch("ZOLVANE_TRITON_AUTOTUNE_CACHE", True)


def matmul_allow_tf32() -> bool:
    """Whether float32 GEMM kernels may use TF32, as torch's own matmul setting."""
    return cuda_matmul_allows_tf32()


def enabled_matmul_fp16_reduction() -> bool:
    return _env_switch("ZOLVANE_MATMUL_FP16_REDUCTION", False)


def enabled_fuse_attention_fp16_reduction() -> bool:
    return _env_switch("ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION", False)


def force_torch_scaled_mm() -> bool:
    return _env_switch("ZOLVANE_FORCE_TORCH_SCALED_MM", False)


def acc_type(dtype: torch.dtype, allow_low_precision=False):
    """Accumulator element type of a kernel whose operands are ``dtype``: float16
    accumulates in float16 only when allowed, float64 in float64, anything else
    (bfloat16, fp8, float32) in float32."""
    if dtype == torch.float16 and allow_low_precision:
        return tl.float16
    if dtype == torch.float64:
        return tl.float64
    return tl.float32


class QuantType(enum.Enum):
    PER_TENSOR = enum.auto()
    PER_TOKEN = enum.auto()
    DIRECT_QUANT = enum.auto()


def _gelu_quick(x: torch.Tensor) -> torch.Tensor:
    return x * torch.sigmoid(1.702 * x)


# Torch counterparts of every activation a fused kernel applies (the kernel
# module's table has no GELU_QUICK entry).
_ActivationType2TorchMethod = dict(_kernel_activation_table)
_ActivationType2TorchMethod[ActivationType.GELU_QUICK] = _gelu_quick


# ---------------------------------------------------------------------------
# fp8 quantization of attention queries and keys
# ---------------------------------------------------------------------------


def fp8_quantize(x: torch.Tensor, fp8_dtype=torch.float8_e4m3fn, quant_type=QuantType.PER_TENSOR):
    """Returns ``(x_fp8, scale)`` with x ≈ x_fp8 * scale, values saturated to the
    fp8 range.  ``scale`` is float32: one element for ``PER_TENSOR``, shape
    ``x.shape[:-1]`` (one per row, contiguous) for ``PER_TOKEN``, 1 for
    ``DIRECT_QUANT`` (a plain saturating conversion).  ``x_fp8`` has x's shape;
    it keeps x's strides when x is dense."""
    fp8_max = torch.finfo(fp8_dtype).max
    if quant_type == QuantType.PER_TENSOR:
        amax = x.abs().amax().float().reshape(1) if x.numel() else torch.zeros(1, device=x.device)
    elif quant_type == QuantType.PER_TOKEN:
        amax = x.abs().amax(dim=-1, keepdim=True).float()
    elif quant_type == QuantType.DIRECT_QUANT:
        return x.clamp(-fp8_max, fp8_max).to(fp8_dtype), torch.ones(1, dtype=torch.float32, device=x.device)
    else:
        raise ValueError(f"fp8_quantize: unknown quant_type {quant_type!r}")
    # An all-zero tensor or row keeps a finite scale.
    scale = (amax / fp8_max).clamp(min=torch.finfo(torch.float32).tiny)
    x_fp8 = (x.float() / scale).clamp(-fp8_max, fp8_max).to(fp8_dtype)
    if quant_type == QuantType.PER_TOKEN:
        # Contiguous: the rows of one (batch, head) at unit stride.
        scale = scale.squeeze(-1).contiguous()
    return x_fp8, scale
