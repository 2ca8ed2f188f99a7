"""Keys of the values a captured call reads, and putting changed values back.

A CUDA graph or a trace bakes in what its forward read: a plain value by its
value, a tensor by its memory (a graph) or its value (a trace), a container by
what it held.  ``value_key(value)`` is a hashable stand-in equal to another
value's key only when a forward reading either would compute the same:

- immutable values (``None``, booleans, numbers, numpy scalars, strings, bytes,
  dtypes, devices, sizes, enum members, ranges, slices) by their type and value;
- functions, methods and classes as they are (by identity; a bound method by
  its function and owner), a ``functools.partial`` by what it binds;
- tensors by identity and version counter, so an update in place shows
  (inference tensors keep no version counter: only their identity), or as a
  caller's ``tensor_key`` keys them (a CUDA graph reads a tensor's memory
  again on every replay);
- modules by identity (what they hold is followed where it is read);
- lists, tuples, sets and dicts by their class and contents;
- other objects by identity and the keys of their attributes (``vars``).

Containers nested deeper than ``MOST_NESTED`` levels, or holding more than
``MOST_ITEMS`` members that are not all plain values, cannot be followed on
every call: ``value_key`` raises ``Unfollowable`` for them.

``Snapshot`` keeps what is needed to put a value back as it was: the object
itself, the contents of a mutable container, the data of a tensor.
"""
import enum
import functools
import numbers
import types

import torch

__all__ = ["Identity", "Unfollowable", "value_key", "is_by_value", "is_plain", "Snapshot", "MOST_NESTED", "MOST_ITEMS"]

MOST_NESTED = 4
MOST_ITEMS = 256


class Identity:
    """A key member equal only to the key member of the same object; it holds the
    object, so its id cannot be reused while the key lives."""

    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return type(other) is Identity and other.obj is self.obj

    def __hash__(self):
        return id(self.obj)

    def __repr__(self):
        return f"Identity({type(self.obj).__qualname__} at {id(self.obj):#x})"


class Unfollowable(ValueError):
    """A value too large or too deeply nested to be keyed on every call."""


# Immutable values whose equality (within one type) is value equality.
_BY_VALUE = frozenset({type(None), bool, int, float, complex, str, bytes, range, slice, type(Ellipsis),
                       torch.dtype, torch.device, torch.layout, torch.memory_format, torch.Size})
_AS_THEY_ARE = frozenset({types.FunctionType, types.BuiltinFunctionType, types.MethodType, types.BuiltinMethodType,
                          type})


def is_by_value(value) -> bool:
    """Whether ``value`` is keyed by its value alone (an immutable scalar)."""
    kind = type(value)
    return kind in _BY_VALUE or (isinstance(value, (numbers.Number, enum.Enum))
                                 and not isinstance(value, torch.Tensor))


def is_plain(value, depth=0) -> bool:
    """Whether ``value`` compares as it is, with its type, for its key: an
    immutable scalar, a function or class, or a tuple of such values."""
    kind = type(value)
    if kind in _AS_THEY_ARE or is_by_value(value):
        return True
    return (kind is tuple and depth < MOST_NESTED and len(value) <= MOST_ITEMS
            and all(is_plain(v, depth + 1) for v in value))


def tensor_version(t):
    """``t``'s version counter; None for an inference tensor, which keeps none."""
    try:
        return t._version
    except RuntimeError:
        return None


def value_key(value, depth=0, tensor_key=None):
    """The key of ``value`` (see the module documentation); ``tensor_key(t)``
    keys the tensors in it, when given."""
    kind = type(value)
    if kind in _BY_VALUE:
        return (kind, value)
    if kind in _AS_THEY_ARE:
        return value
    if isinstance(value, torch.Tensor):
        return (Identity(value), tensor_version(value)) if tensor_key is None else tensor_key(value)
    if isinstance(value, (numbers.Number, enum.Enum)):
        return (kind, value)
    if isinstance(value, torch.nn.Module):
        return Identity(value)
    if depth >= MOST_NESTED:
        raise Unfollowable(f"a {kind.__qualname__} nested deeper than {MOST_NESTED} levels")
    if isinstance(value, functools.partial):
        return (kind, value_key(value.func, depth + 1, tensor_key), value_key(value.args, depth + 1, tensor_key),
                value_key(value.keywords, depth + 1, tensor_key))
    if isinstance(value, (list, tuple)):
        types = tuple(map(type, value))
        if _BY_VALUE.issuperset(types):  # plain values only (a list of timesteps): keyed as they are, at C speed
            return (kind, tuple(value), types)
        _check_size(value)
        return (kind, *[value_key(v, depth + 1, tensor_key) for v in value])
    if isinstance(value, (set, frozenset)):
        _check_size(value)
        return (kind, frozenset([value_key(v, depth + 1, tensor_key) for v in value]))
    if isinstance(value, dict):
        types = tuple(map(type, value.values()))
        if _BY_VALUE.issuperset(types):
            return (kind, tuple(value.items()), types)
        _check_size(value)
        return (kind, *[(value_key(k, depth + 1), value_key(v, depth + 1, tensor_key)) for k, v in value.items()])
    attributes = getattr(value, "__dict__", None)
    if type(attributes) is not dict:  # slots, or a C object: its identity is all that shows
        return Identity(value)
    _check_size(attributes)
    return (Identity(value), *[(name, value_key(v, depth + 1, tensor_key)) for name, v in attributes.items()])


def _check_size(container):
    if len(container) > MOST_ITEMS:
        raise Unfollowable(f"a {type(container).__qualname__} of more than {MOST_ITEMS} members")


# Tensors larger than this are not copied in passing; one updated in place
# cannot be put back (``Snapshot.lost``).
MOST_COPIED_BYTES = 64 << 20


class Snapshot:
    """How to put a value back as it is now: the object itself, and, for a
    mutable container or a tensor, what it holds (tensors inside containers
    included).  Tensors are copied only when ``copy_tensors`` (not while a CUDA
    graph is captured, where a copy would be recorded instead of made, and where
    nothing the capture records runs), parameters never and other tensors up to
    ``MOST_COPIED_BYTES`` (a copy of a model's weights is too large to make in
    passing); the version counter tells whether one not copied changed."""

    __slots__ = ("value", "contents", "data", "version")

    def __init__(self, value, copy_tensors=True, depth=0):
        self.value = value
        self.contents = None
        self.data = None
        self.version = None
        if isinstance(value, torch.Tensor):
            self.version = tensor_version(value)
            if (copy_tensors and not isinstance(value, torch.nn.Parameter)
                    and value.numel() * value.element_size() <= MOST_COPIED_BYTES):
                with torch.no_grad():
                    self.data = value.detach().clone()
            return
        if depth >= MOST_NESTED:
            return
        if isinstance(value, (list, tuple)):  # a tuple is immutable itself, its members may not be
            self.contents = [Snapshot(v, copy_tensors, depth + 1) for v in value]
        elif isinstance(value, dict):
            self.contents = [(k, Snapshot(v, copy_tensors, depth + 1)) for k, v in value.items()]
        elif isinstance(value, set):
            self.contents = list(value)

    def changed(self) -> bool:
        """Whether the value holds other contents now (a tensor: other data)."""
        value, contents = self.value, self.contents
        if isinstance(value, torch.Tensor):
            return self.tensor_changed()
        if contents is None:
            return False
        if isinstance(value, (list, tuple)):
            return len(value) != len(contents) or any(
                v is not member.value or member.changed() for v, member in zip(value, contents))
        if isinstance(value, dict):
            return len(value) != len(contents) or any(
                k not in value or value[k] is not member.value or member.changed() for k, member in contents)
        return value != set(contents)

    def put_back(self):
        """Give the value the contents it had, where it holds others now (a
        container some code forbids to change, a frozen config, is left alone
        when it did not change); returns the value."""
        value, contents = self.value, self.contents
        if not self.changed():
            return value
        if isinstance(value, torch.Tensor):
            if self.data is None:
                return value  # not copied: ``lost`` says so
            with torch.no_grad(), torch.inference_mode(torch.is_inference(value)):
                if value.shape != self.data.shape:
                    value.resize_(self.data.shape)
                value.copy_(self.data)
        elif isinstance(value, list):
            value[:] = [member.put_back() for member in contents]
        elif isinstance(value, dict):
            value.clear()
            value.update((k, member.put_back()) for k, member in contents)
        elif isinstance(value, set):
            value.clear()
            value.update(contents)
        else:  # a tuple: its members
            for member in contents:
                member.put_back()
        return value

    def lost(self) -> bool:
        """Whether a tensor that was not copied was written since."""
        return isinstance(self.value, torch.Tensor) and self.data is None and self.tensor_changed()

    def tensor_changed(self) -> bool:
        """Whether the tensor was written since (one without a version counter
        and not copied: taken as unchanged)."""
        if self.version is not None:
            return tensor_version(self.value) != self.version
        if self.data is None:
            return False
        value = self.value
        try:
            return value.shape != self.data.shape or not bool(torch.equal(value, self.data))
        except RuntimeError:
            return True
