"""Switches and helpers shared by the Triton kernels and their launchers.

Switches are boolean environment variables (read by the package's one rule,
``zolvane.utils.states.env_switch``), read on every call unless noted, so a test
or a user can flip them at run time:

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

import torch
import triton.language as tl

from ..utils.compat import cuda_matmul_allows_tf32
from ..utils.states import env_switch
from .activations import ActivationType
from .activations import _ActivationType2TorchMethod as _kernel_activation_table


# The dtypes the fused kernels compute in: their operands (inputs, weights,
# biases, scales, tables, outputs) are of these; fp8 weights and quantized
# activations aside.  Float64 is left to torch: no fused kernel is built or
# tuned for it.
FUSED_FLOAT_DTYPES = (torch.float16, torch.bfloat16, torch.float32)

# The fp8 weights of the fp8 GEMMs: the formats Triton multiplies on NVIDIA GPUs
# (the "fnuz" variants are not among them).
FP8_WEIGHT_DTYPES = (torch.float8_e4m3fn, torch.float8_e5m2)


def enabled_triton_autotune_cache() -> bool:
    return env_switch("ZOLVANE_TRITON_AUTOTUNE_CACHE", True)


def matmul_allow_tf32() -> bool:
    """Whether float32 GEMM kernels may use TF32, as torch's own matmul setting."""
    return cuda_matmul_allows_tf32()


def fills_blocks(n, block: int) -> bool:
    """Whether ``n`` elements fill whole blocks of ``block``, which lets a kernel
    load them unmasked.  A symbolic ``n`` (an operator traced under dynamic
    shapes, whose heuristics are settled once for every size) counts as not
    filling them: the masked loads are right for every size."""
    return isinstance(n, int) and n % block == 0


def enabled_matmul_fp16_reduction() -> bool:
    return env_switch("ZOLVANE_MATMUL_FP16_REDUCTION", False)


def enabled_fuse_attention_fp16_reduction() -> bool:
    return env_switch("ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION", False)


def force_torch_scaled_mm() -> bool:
    return env_switch("ZOLVANE_FORCE_TORCH_SCALED_MM", False)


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


# --- fp8 quantization of activations ----------------------------------------------
# Scales are float32 and chosen so that the largest magnitude of the tensor (per
# tensor) or of each row (per token) maps to the largest finite value of the fp8
# type; values are clamped into the fp8 range before the cast, so nothing
# overflows to NaN.  The quantized tensor has the shape of the input.

# Floor of the amax, so that an all-zero tensor or row gets a finite scale.
_MIN_AMAX = 1e-12


def fp8_quantize(x: torch.Tensor, fp8_dtype=torch.float8_e4m3fn, quant_type=None):
    """``(quantized, scale)`` with ``x ≈ quantized * scale``.

    - ``PER_TENSOR`` (default): ``scale`` is a one-element float32 tensor.
    - ``PER_TOKEN``: ``scale`` has the shape ``x.shape[:-1]``, contiguous: one value
      per row, the rows of one batch at unit stride.
    - ``DIRECT_QUANT``: ``x`` is only clamped and cast; ``scale`` is a one-element 1.
    """
    quant_type = QuantType.PER_TENSOR if quant_type is None else quant_type
    fp8_max = torch.finfo(fp8_dtype).max
    if quant_type == QuantType.DIRECT_QUANT:
        scaled = x.float()
        scale = torch.ones(1, device=x.device, dtype=torch.float32)
    elif quant_type == QuantType.PER_TENSOR:
        amax = x.abs().amax().float() if x.numel() else torch.zeros((), device=x.device)
        scale = (amax.clamp(min=_MIN_AMAX) / fp8_max).reshape(1)
        scaled = x.float() / scale
    elif quant_type == QuantType.PER_TOKEN:
        if x.dim() == 0:
            raise ValueError("per-token fp8 quantization needs a tensor with at least one dimension")
        if x.shape[-1]:
            amax = x.abs().amax(dim=-1).float()
        else:
            amax = torch.zeros(x.shape[:-1], device=x.device)
        scale = (amax.clamp(min=_MIN_AMAX) / fp8_max).contiguous()
        scaled = x.float() / scale.unsqueeze(-1)
    else:
        raise ValueError(f"unknown fp8 quantization type: {quant_type!r}")
    quantized = torch.empty_like(x, dtype=fp8_dtype)
    quantized.copy_(scaled.clamp_(-fp8_max, fp8_max))
    return quantized, scale


def act_and_fp8_quantize(x: torch.Tensor, fp8_dtype=torch.float8_e4m3fn, quant_type=None, act_method=None):
    """``fp8_quantize`` of ``act_method`` applied to ``x`` (in float32)."""
    if act_method is not None and act_method is not ActivationType.IDENTITY:
        x = _ActivationType2TorchMethod[act_method](x.float())
    return fp8_quantize(x, fp8_dtype=fp8_dtype, quant_type=quant_type)


def device_capability(device) -> "tuple | None":
    """``(major, minor)`` compute capability of a CUDA ``device``; None for any
    other device (whose tensors run the interpreter)."""
    device = torch.device(device)
    if device.type != "cuda":
        return None
    return tuple(torch.cuda.get_device_capability(device))


# float8_e4m3fn tiles of tl.dot need this capability or newer.
FP8_DOT_MIN_CAPABILITY = (8, 9)


def fp8_dot_supported(device: torch.device) -> bool:
    """Whether Triton can multiply float8_e4m3fn tiles on ``device``: CUDA devices
    need compute capability 8.9 or newer; anything else runs the interpreter."""
    capability = device_capability(device)
    return capability is None or capability >= FP8_DOT_MIN_CAPABILITY
