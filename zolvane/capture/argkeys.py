"""Hashable keys of nested call arguments.

A captured artefact (a CUDA graph, a TorchScript trace) bakes every non-tensor
argument into what it recorded, so two calls may share one only when their plain
values are the same values *of the same type*: ``1``, ``1.0`` and ``True`` compare
equal in Python but can take different roads through a callable, and a NaN never
equals itself, which would defeat every cache lookup.  Scalars are therefore keyed
as ``(type, value)`` with floats in their exact hexadecimal spelling.

How a tensor enters the key differs between capture mechanisms, so callers pass
their own ``tensor_key``.  A container enters the key with its class, so a list, a
tuple, a named tuple and a dict never share a capture (a callable may branch on
which one it got).  Objects whose value cannot be keyed safely (arbitrary objects,
modules) raise ``UnkeyableArgument`` instead of collapsing to their type, which
would let calls with different objects share one capture.  Functions and classes
key by identity.  Arguments nested deeper than ``MAX_NESTING`` containers (or
holding themselves) raise ``NestedTooDeep`` rather than exhausting the stack; every
recursive walk of call arguments in the package refuses them the same way
(``check_nesting``).
"""
import dataclasses
import enum
import types

import torch


# Containers nested deeper than this are refused: by keys, flat forms and their checks.
MAX_NESTING = 100


class UnkeyableArgument(TypeError):
    """An argument whose value cannot be reduced to a hashable key."""


class NestedTooDeep(UnkeyableArgument, ValueError):
    """A tree nested deeper than ``MAX_NESTING`` containers, or one that holds
    itself: no key, flat form or copy is made of it."""


def check_nesting(depth: int, action: str) -> None:
    """Refuse a walk that reached ``depth`` containers down, past ``MAX_NESTING``
    (``action``: what the walk was doing, for the message)."""
    if depth > MAX_NESTING:
        raise NestedTooDeep(f"cannot {action} an argument nested deeper than {MAX_NESTING} containers")


# Immutable values whose equality is value equality within one type.
_PLAIN_VALUE_TYPES = (type(None), bool, int, str, bytes, enum.Enum, torch.dtype, torch.device, torch.layout,
                      torch.memory_format, type(Ellipsis))


# Objects equal only to themselves and long-lived in practice: keyed by identity.
_IDENTITY_KEYED = (type, types.FunctionType, types.BuiltinFunctionType, types.MethodType)


def _float_spelling(x: float) -> str:
    # float.hex is exact, tells -0.0 from 0.0 and spells every NaN "nan".
    return float.hex(float(x))


def is_plain_value(x) -> bool:
    """Whether ``x`` is a leaf that keys by value and needs no copying."""
    return isinstance(x, (float, complex, slice) + _PLAIN_VALUE_TYPES)


def scalar_key(x, depth=0):
    """Key of a plain value: its type and its value (floats exactly, NaN stable)."""
    if isinstance(x, float):
        return (type(x), _float_spelling(x))
    if isinstance(x, complex):
        return (type(x), _float_spelling(x.real), _float_spelling(x.imag))
    if isinstance(x, slice):
        return (slice, *(make_key(end, None, depth + 1) for end in (x.start, x.stop, x.step)))
    return (type(x), x)


def _sorted_items(pairs, what):
    pairs = list(pairs)  # keyed first: a member that cannot be keyed says so itself
    try:
        return tuple(sorted(pairs, key=lambda pair: pair[0]))
    except TypeError as e:
        raise UnkeyableArgument(f"the keys of a {what} cannot be ordered: {e}") from e


def make_key(arg, tensor_key, depth=0):
    """Key of ``arg``, ``depth`` containers down.  ``tensor_key(t)`` keys one
    tensor; None refuses tensors."""
    check_nesting(depth, "form a key from")

    def recurse(x):
        return make_key(x, tensor_key, depth + 1)

    if isinstance(arg, torch.Tensor):
        if tensor_key is None:
            raise UnkeyableArgument("a tensor cannot be part of this key")
        return tensor_key(arg)
    if is_plain_value(arg):
        return scalar_key(arg, depth)
    if dataclasses.is_dataclass(arg) and not isinstance(arg, type):
        # Before the mappings: a dataclass may also be a dict, its fields are what it holds.
        return (type(arg),) + tuple((f.name, recurse(getattr(arg, f.name))) for f in dataclasses.fields(arg))
    if isinstance(arg, (list, tuple)):
        members = tuple(recurse(x) for x in arg)
        return (type(arg), members)
    if isinstance(arg, dict):
        items = _sorted_items(((recurse(k), recurse(v)) for k, v in arg.items()), "mapping")
        return (type(arg), items)
    if isinstance(arg, _IDENTITY_KEYED):
        # Held by the key itself, so its identity cannot be reused while the key lives.
        return (type(arg), arg)
    if isinstance(arg, (set, frozenset)):
        return (frozenset, frozenset(recurse(x) for x in arg))
    raise UnkeyableArgument(f"cannot form a key from an argument of type {type(arg).__qualname__}")
