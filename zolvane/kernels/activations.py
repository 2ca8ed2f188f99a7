"""Activations that the fused kernels apply, and their torch counterparts.

Kernels take an ``ActivationType`` member as a compile-time parameter and call
``_triton_activation_implementation`` on a tile; only the branch of that member is
compiled into the kernel.
"""
import enum
from functools import partial

import torch
import triton
import triton.language as tl
from torch import nn

from zolvane.utils.compat import triton_interpreter_on

if hasattr(tl.math, "tanh"):
    libdevice = tl.math
elif torch.version.cuda is not None:
    libdevice = tl.extra.cuda.libdevice
else:
    raise RuntimeError("No available math implementation")


class ActivationType(enum.Enum):
    GELU = enum.auto()
    GELU_TANH = enum.auto()
    SILU = enum.auto()
    RELU = enum.auto()
    TANH = enum.auto()
    SIGMOID = enum.auto()
    GELU_QUICK = enum.auto()
    IDENTITY = enum.auto()


_ActivationType2TorchMethod = {
    ActivationType.GELU: partial(torch.nn.functional.gelu, approximate="none"),
    ActivationType.GELU_TANH: partial(torch.nn.functional.gelu, approximate="tanh"),
    ActivationType.SILU: torch.nn.functional.silu,
    ActivationType.RELU: torch.nn.functional.relu,
    ActivationType.TANH: torch.nn.functional.tanh,
    ActivationType.SIGMOID: torch.nn.functional.sigmoid,
    ActivationType.IDENTITY: nn.Identity(),
}

# Compiled kernels may only read constexpr globals, and enum members are not:
# the device function compares against these bindings instead.
_IDENTITY = tl.constexpr(ActivationType.IDENTITY)
_SILU = tl.constexpr(ActivationType.SILU)
_RELU = tl.constexpr(ActivationType.RELU)
_TANH = tl.constexpr(ActivationType.TANH)
_GELU = tl.constexpr(ActivationType.GELU)
_GELU_QUICK = tl.constexpr(ActivationType.GELU_QUICK)
_GELU_TANH = tl.constexpr(ActivationType.GELU_TANH)
_SIGMOID = tl.constexpr(ActivationType.SIGMOID)


# The interpreter cannot call libdevice, so under it tanh is taken from the
# sigmoid it does run: tanh(x) = 2 * sigmoid(2x) - 1.  Compiled kernels keep the
# libdevice form.  The switch is read once, when this module is imported, which
# is also when the interpreter has to be switched on.
_TANH_FROM_SIGMOID = tl.constexpr(triton_interpreter_on())


@triton.jit
def _tanh_from_sigmoid(x):
    # tanh(15) is 1 in float32; clamping keeps exp from overflowing.
    x = tl.minimum(tl.maximum(x, -15.0), 15.0)
    return 2.0 * tl.sigmoid(2.0 * x) - 1.0


@triton.jit
def _tanh_f32(x):
    """tanh of a float32 tile."""
    if _TANH_FROM_SIGMOID:
        y = _tanh_from_sigmoid(x)
    else:
        y = libdevice.tanh(x)
    return y


@triton.jit
def _triton_activation_implementation(method: tl.constexpr, x):
    in_dtype = x.dtype
    if method == _IDENTITY:
        y = x
    elif method == _SILU:
        xf = x.to(tl.float32)
        y = (xf * tl.sigmoid(xf)).to(in_dtype)
    elif method == _RELU:
        y = tl.maximum(x, 0.0)
    elif method == _TANH:
        y = _tanh_f32(x.to(tl.float32)).to(in_dtype)
    elif method == _GELU:
        xf = x.to(tl.float32)
        y = ((xf * 0.5) * (1.0 + tl.math.erf(xf / 1.4142135623730951))).to(in_dtype)
    elif method == _GELU_QUICK:
        # float32 like the others: sigmoid refuses 16-bit and fp8 operands.
        xf = x.to(tl.float32)
        y = (xf * tl.sigmoid(1.702 * xf)).to(in_dtype)
    elif method == _GELU_TANH:
        xf = x.to(tl.float32)
        inner = 0.7978845608028654 * (xf + ((0.044715 * xf) * xf) * xf)
        y = ((0.5 * xf) * (1 + _tanh_f32(inner))).to(in_dtype)
    elif method == _SIGMOID:
        y = tl.sigmoid(x.to(tl.float32)).to(in_dtype)
    else:
        tl.static_assert(False, f"Activation method not implemented: {method}")
    return y
