"""The operand check of the fused operators: one rule set, run first.

Triton kernels check no bounds: a bias shorter than the kernel assumes is read
past its end, a tensor on another device is read through a pointer that means
nothing there, and a dtype the kernel was not written for computes garbage.  So
every fused operator declares its operands once (``OperandCheck``): the dtypes
each tensor operand may have, which operands the kernel multiplies together (one
dtype), and a function of the operator's size relations written with the rules
below.  ``zolvane.nn.oplib`` runs the check before the implementation, in the
real kernel and in the fake (meta) one alike, so both accept and refuse the same
calls with the same words, before anything is allocated, flattened or launched.

Refusals name the operator and the operand: RuntimeError for tensors on more
than one device (as torch's own ops), NotImplementedError for a dtype the kernel
does not compute, ValueError for sizes that do not fit together.

The rules compare sizes with each other (never a size with 1 where a batch may
broadcast), so a check traced with symbolic sizes adds no guard that fixes one.
"""
import inspect
import math
from typing import Callable, Dict, Optional, Sequence, Tuple

from zolvane.kernels.utils import FP8_WEIGHT_DTYPES, FUSED_FLOAT_DTYPES

FLOAT = FUSED_FLOAT_DTYPES
FP8_WEIGHT = FP8_WEIGHT_DTYPES


def _dtype_names(dtypes) -> str:
    return ", ".join(str(d).replace("torch.", "") for d in dtypes)


class OperandCheck:
    """The operand check of one operator.

    ``dtypes`` maps each tensor operand (a parameter name of the operator's
    implementation) to the dtypes it may have, or to the name of an operand
    declared before it whose dtype it must share; None operands take no part.
    All tensor operands must sit on one device.  ``sizes(op, *args)`` checks
    the size relations with the rules of this module, after devices and dtypes.
    """

    def __init__(self, dtypes: Dict[str, object], sizes: Optional[Callable] = None):
        self.dtypes = dtypes
        self.sizes = sizes
        self.op = None
        self._parameters: Tuple[str, ...] = ()
        # (argument index, name, dtypes allowed or None, (index, name) of the
        # operand whose dtype it shares or None)
        self._tensors: Tuple[tuple, ...] = ()

    def bind(self, op: str, impl) -> "OperandCheck":
        """Fixes the operator's name and where each operand sits among the
        arguments of its implementation ``impl``."""
        self.op = op
        self._parameters = tuple(inspect.signature(impl).parameters)
        index = {name: i for i, name in enumerate(self._parameters)}
        self._tensors = tuple(
            (index[name], name, None, (index[rule], rule)) if isinstance(rule, str)
            else (index[name], name, tuple(rule), None)
            for name, rule in self.dtypes.items()
        )
        return self

    def __call__(self, *args, **kwargs) -> None:
        if kwargs:
            args = self._positional(args, kwargs)
        device = first = None
        for i, name, allowed, shared in self._tensors:
            t = args[i]
            if t is None:
                continue
            if first is None:
                device, first = t.device, name
            elif t.device != device:
                raise RuntimeError(
                    f"{self.op}: expected all tensor operands on one device, but {first} is on {device} "
                    f"and {name} is on {t.device}"
                )
            if allowed is not None:
                if t.dtype not in allowed:
                    raise NotImplementedError(
                        f"{self.op}: expected {name} of dtype {_dtype_names(allowed)}, got {t.dtype}"
                    )
            else:
                other = args[shared[0]]
                if other is not None and t.dtype != other.dtype:
                    raise NotImplementedError(
                        f"{self.op}: expected {name} of the dtype of {shared[1]} ({other.dtype}), got {t.dtype}"
                    )
        if self.sizes is not None:
            self.sizes(self.op, *args)

    def _positional(self, args, kwargs) -> tuple:
        # Operators called through the dispatcher may get their arguments by name.
        return tuple(args) + tuple(kwargs[name] for name in self._parameters[len(args):])


# --- size rules ---------------------------------------------------------------------
# Each rule refuses, naming the operator and the operand; an operand given as
# None passes every rule.


def refuse(op: str, message: str):
    raise ValueError(f"{op}: {message}")


def shape_text(t) -> str:
    return str(tuple(t.shape))


def rank(op: str, name: str, t, ranks: Sequence[int]) -> None:
    """``t`` has one of ``ranks`` dimensions."""
    if t.dim() not in ranks:
        dims = " or ".join(str(r) for r in ranks)
        refuse(op, f"{name} must have {dims} dimensions, got shape {shape_text(t)}")


def at_least_rank(op: str, name: str, t, least: int) -> None:
    if t.dim() < least:
        refuse(op, f"{name} must have at least {least} dimension(s), got shape {shape_text(t)}")


def inner_sizes(op: str, x, w) -> None:
    """``x`` (..., K) against a linear layer's weight ``w`` (N, K)."""
    if x.shape[-1] != w.shape[1]:
        refuse(op, f"Incompatible dimensions, x.shape={x.shape!r} vs w.shape={w.shape!r}: the last size of x "
                   "must be the in features of w")


def values(op: str, name: str, t, n, what: str) -> None:
    """``t`` holds ``n`` values (``what`` they are), in any shape: a row, a
    column."""
    if t is not None and t.numel() != n:
        refuse(op, f"{name} must have {n} elements ({what}), got {t.numel()}")


def row(op: str, name: str, t, n, per: str) -> None:
    """``t`` is one row of ``n`` values: last size ``n``, nothing else."""
    if t is not None and (t.dim() == 0 or t.shape[-1] != n or t.numel() != n):
        refuse(op, f"{name} must be one row of {n} values (one per {per}), got shape {shape_text(t)}")


def rows(op: str, name: str, t, n, items, what: str = "values", flat: bool = False) -> None:
    """``t`` holds one row of ``n`` ``what`` for all items, or one row per
    item (``items`` rows), in its last dimension (or, ``flat``, as one
    dimension that holds them in that order)."""
    if not (flat and t.dim() == 1) and (t.dim() == 0 or t.shape[-1] != n):
        refuse(op, f"{name} must have {n} {what} in its last dimension, got shape {shape_text(t)}")
    count = t.numel()
    if count != n and count != items * n:
        refuse(op, f"{name} must hold one row of {n} {what} or one row per batch item ({items}), "
                   f"got shape {shape_text(t)}")


def like_output(op: str, name: str, t, x, n) -> None:
    """``t`` holds a value for every element of the output (``x``'s leading
    sizes, then ``n``): rows of ``n`` in its last dimension, or flat."""
    if t is not None and (t.numel() != math.prod(x.shape[:-1]) * n or (t.dim() > 1 and t.shape[-1] != n)):
        refuse(op, f"{name} must have the output's shape {(*x.shape[:-1], n)}, got shape {shape_text(t)}")


def same_shape(op: str, name: str, t, other_name: str, other) -> None:
    if t is not None and t.shape != other.shape:
        refuse(op, f"{name} must have the shape of {other_name} {shape_text(other)}, got {shape_text(t)}")
