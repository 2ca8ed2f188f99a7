"""Predicates on torch dtypes."""
import torch

# The 8-bit floating-point formats that hold data (float8_e8m0fnu is a scale
# format only, not a value type).
_FP8_DTYPES = frozenset(
    getattr(torch, name)
    for name in ("float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz", "float8_e5m2fnuz")
    if hasattr(torch, name)
)


def is_fp8_type(dtype: torch.dtype) -> bool:
    return dtype in _FP8_DTYPES


def is_8bit_type(dtype: torch.dtype) -> bool:
    """The 8-bit value types of quantized operands: fp8 formats and int8."""
    return dtype == torch.int8 or dtype in _FP8_DTYPES
