"""Quantizers and scaled low-precision products behind the quantized linears.

Scales are dequantization multipliers in float32: a real value is ``scale * q``
(symmetric) or ``scale * (q - zero_point)`` (asymmetric).  Per-tensor scales have
one element, per-row scales the shape (rows, 1).
"""
import torch

from zolvane.utils.compat import scaled_mm

# Keeps an all-zero tensor (or row) from dividing by zero; its values quantize to 0.
_MIN_SCALE = 1e-12
_INT8_SYMM_MAX = 127


def _abs_max(x: torch.Tensor, per_tensor: bool) -> torch.Tensor:
    x = x.float().abs()
    return x.amax().reshape(1) if per_tensor else x.amax(dim=-1, keepdim=True)


@torch.no_grad()
def fp8_quantize(x: torch.Tensor, fp8_dtype: torch.dtype = torch.float8_e4m3fn, per_tensor: bool = True):
    """Quantizes ``x`` to ``fp8_dtype`` with its largest magnitude mapped to the
    dtype's largest finite value; returns the fp8 tensor and its scale."""
    fp8_max = torch.finfo(fp8_dtype).max
    scale = (_abs_max(x, per_tensor) / fp8_max).clamp(min=_MIN_SCALE)
    quantized = (x.float() / scale).clamp(-fp8_max, fp8_max).to(fp8_dtype)
    return quantized, scale


@torch.no_grad()
def int8_quantize_symm(x: torch.Tensor, per_tensor: bool = True):
    """Symmetric int8 quantization to [-127, 127]; returns (int8 tensor, scale)."""
    scale = (_abs_max(x, per_tensor) / _INT8_SYMM_MAX).clamp(min=_MIN_SCALE)
    quantized = torch.round(x.float() / scale).clamp(-_INT8_SYMM_MAX, _INT8_SYMM_MAX).to(torch.int8)
    return quantized, scale


@torch.no_grad()
def int8_quantize(x: torch.Tensor, per_tensor: bool = True):
    """Asymmetric int8 quantization over [-128, 127]; returns (int8 tensor, scale,
    int32 zero point) with ``x ≈ scale * (q - zero_point)``.  The range always
    holds 0, so zero is represented exactly."""
    x32 = x.float()
    if per_tensor:
        low, high = x32.amin().reshape(1), x32.amax().reshape(1)
    else:
        low, high = x32.amin(dim=-1, keepdim=True), x32.amax(dim=-1, keepdim=True)
    low, high = low.clamp(max=0.0), high.clamp(min=0.0)
    scale = ((high - low) / 255.0).clamp(min=_MIN_SCALE)
    zero_point = torch.round(-128.0 - low / scale).clamp(-128, 127)
    quantized = (torch.round(x32 / scale) + zero_point).clamp(-128, 127).to(torch.int8)
    return quantized, scale, zero_point.to(torch.int32)


def _apply_scales(product: torch.Tensor, x_scale, w_scale, bias, out_dtype) -> torch.Tensor:
    # product (M, N) in float32; x_scale (1,) or (M, 1); w_scale (1,) or (N,).
    out = product * x_scale.to(torch.float32) * w_scale.to(torch.float32).reshape(1, -1)
    if bias is not None:
        out = out + bias.to(torch.float32)
    return out.to(out_dtype)


def scaled_fp8_mm(x, x_scale, weight, w_scale, bias, out_dtype) -> torch.Tensor:
    """(x_scale * x) @ (w_scale * weight).T + bias in ``out_dtype`` for fp8 ``x``
    (M, K) and ``weight`` (N, K), per-tensor or per-row/per-channel scales."""
    unit = torch.ones(1, dtype=torch.float32, device=x.device)
    product = scaled_mm(x, weight.t(), scale_a=unit, scale_b=unit, out_dtype=torch.float32)
    return _apply_scales(product, x_scale, w_scale, bias, out_dtype)


def _round_up(value: int, multiple: int) -> int:
    return (value + multiple - 1) // multiple * multiple


def _int8_product(x: torch.Tensor, weight: torch.Tensor) -> torch.Tensor:
    """Exact int32 product x @ weight.T.  The CUDA kernel wants more than 16 rows
    and K, N multiples of 8: zero padding meets that without changing a sum."""
    if x.device.type != "cuda":
        return torch._int_mm(x, weight.t())
    (m, k), n = x.shape, weight.shape[0]
    rows, depth, cols = max(m, 17), _round_up(k, 8), _round_up(n, 8)
    if (rows, depth, cols) != (m, k, n):
        x = torch.nn.functional.pad(x, (0, depth - k, 0, rows - m))
        weight = torch.nn.functional.pad(weight, (0, depth - k, 0, cols - n))
    return torch._int_mm(x, weight.t())[:m, :n]


def scaled_int8_mm(x, x_scale, weight, w_scale, bias, out_dtype) -> torch.Tensor:
    """(x_scale * x) @ (w_scale * weight).T + bias in ``out_dtype`` for int8 ``x``
    (M, K) and ``weight`` (N, K); the integer product is exact."""
    product = _int8_product(x, weight).to(torch.float32)
    return _apply_scales(product, x_scale, w_scale, bias, out_dtype)
