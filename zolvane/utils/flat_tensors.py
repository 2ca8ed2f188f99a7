"""Nested call structures as a flat tuple of tensors, and back.

A TorchScript trace takes and returns tensors only, so the structure must travel
inside the flat form itself: the first element is a uint8 CPU tensor holding a
JSON description of the structure (containers, plain values and a numbered marker
per tensor), the tensors follow.  Inside a trace the description of the outputs is
a recorded constant (made by a traced ``clone``), so a traced module returns it
again on every call.

Tensors are placed in walk order with dict entries taken in the order of their
keys' argument keys (``zolvane.capture.argkeys``), so structures that key alike put
their tensors in the same places whatever a dict's insertion order; the
description keeps the insertion order itself.

Container subclasses (named tuples, dataclass outputs, ordered dicts, ...) and enum
members come back as themselves; a list, tuple or dict subclass only when it is
built from its items alone (its constructor is that of its plain base, an ordered
dict or ``torch.Size``, and its instances hold no attributes of their own), else
as its plain base: a subclass's own constructor may take anything, a defaultdict's
factory cannot travel.  ``can_be_perfectly_flattened`` tells the two apart.  The
classes are named in the description by their number in this process's class
table, which only ``flattern`` fills: a flat form can name a class this process
has flattened itself, never import one.  Only JSON is ever decoded, and every
malformed flat form raises ``ValueError("malformed flat form: ...")``.
"""
import collections
import dataclasses
import enum
import functools
import json
import re
import reprlib
import threading

import torch

from zolvane.capture.argkeys import MAX_NESTING, make_key
from zolvane.utils.quiet import FLAT_FORM_READ_WARNINGS

# Containers nested deeper than MAX_NESTING are refused both ways; a description
# nests at most three JSON arrays per container level.
_MAX_JSON_NESTING = 3 * MAX_NESTING + 3


def _entry_order(key):
    return make_key(key, None)


def _malformed(what):
    return ValueError(f"malformed flat form: {what}")


def _short(x):
    return reprlib.repr(x)


class _ClassTable:
    """Classes met by ``flattern``, numbered in order of first sight."""

    def __init__(self):
        self._lock = threading.Lock()
        self._numbers = {}
        self._classes = []

    def number(self, cls) -> int:
        n = self._numbers.get(cls)
        if n is None:
            with self._lock:
                n = self._numbers.get(cls)
                if n is None:
                    n = len(self._classes)
                    self._classes.append(cls)
                    self._numbers[cls] = n
        return n

    def lookup(self, n, test, what):
        if type(n) is not int or not 0 <= n < len(self._classes):
            raise _malformed(f"no class numbered {_short(n)}")
        cls = self._classes[n]
        if not test(cls):
            raise _malformed(f"class {n} ({cls.__qualname__}) is not {what}")
        return cls


_CLASSES = _ClassTable()


def _is_namedtuple_class(cls) -> bool:
    return issubclass(cls, tuple) and hasattr(cls, "_fields") and hasattr(cls, "_make")


def _is_dataclass_class(cls) -> bool:
    return isinstance(cls, type) and dataclasses.is_dataclass(cls)


def _is_enum_class(cls) -> bool:
    return isinstance(cls, type) and issubclass(cls, enum.Enum)


# Constructors that take a container's items and nothing else.
_ITEMS_CONSTRUCTORS = (object, list, tuple, dict, collections.OrderedDict, torch.Size)


def _defined_by(cls, name):
    return next(c for c in cls.__mro__ if name in vars(c))


def _is_structseq_class(cls) -> bool:
    # Result tuples of torch ops: built from their items when they have no hidden fields.
    return (issubclass(cls, tuple) and type(getattr(cls, "n_sequence_fields", None)) is int
            and getattr(cls, "n_fields", None) == cls.n_sequence_fields)


@functools.lru_cache(maxsize=256)
def _rebuilds_from_items(cls) -> bool:
    """Whether ``cls(items)`` builds an instance of ``cls`` holding ``items``."""
    return _is_structseq_class(cls) or all(_defined_by(cls, name) in _ITEMS_CONSTRUCTORS
                                           for name in ("__new__", "__init__"))


def _keeps_class(obj) -> bool:
    return _rebuilds_from_items(type(obj)) and not getattr(obj, "__dict__", None)


# ---- describing -------------------------------------------------------------------


def _describe(obj, leaves, depth=0):
    if depth > MAX_NESTING:
        raise ValueError(f"cannot flatten an object nested deeper than {MAX_NESTING} containers")
    if isinstance(obj, torch.Tensor):
        leaves.append(obj)
        return ["T", len(leaves) - 1]
    if obj is None:
        return ["N"]
    if isinstance(obj, enum.Enum):  # before int and str: IntEnum and StrEnum members are both
        value_tensors = []
        value = _describe(obj.value, value_tensors, depth + 1)
        if value_tensors:
            raise TypeError(f"cannot flatten the enum member {obj!r}: its value holds tensors")
        return ["e", _CLASSES.number(type(obj)), value]
    if isinstance(obj, bool):
        return ["b", obj]
    if isinstance(obj, int):
        return ["i", int(obj)]
    if isinstance(obj, float):
        return ["f", float.hex(float(obj))]
    if isinstance(obj, str):
        return ["s", str(obj)]
    if isinstance(obj, bytes):
        return ["y", bytes(obj).hex()]
    if isinstance(obj, torch.dtype):
        return ["dt", str(obj).rpartition(".")[2]]
    if isinstance(obj, torch.device):
        return ["dv", str(obj)]
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        # Before the containers: a dataclass output may also be a dict.
        fields = [[f.name, _describe(getattr(obj, f.name), leaves, depth + 1)] for f in dataclasses.fields(obj)]
        return ["o", _CLASSES.number(type(obj)), fields]
    if isinstance(obj, tuple) and _is_namedtuple_class(type(obj)):
        return ["nt", _CLASSES.number(type(obj)), [_describe(x, leaves, depth + 1) for x in obj]]
    if isinstance(obj, (list, tuple)):
        desc = ["l" if isinstance(obj, list) else "t", [_describe(x, leaves, depth + 1) for x in obj]]
        return _with_class(desc, obj, list if isinstance(obj, list) else tuple)
    if isinstance(obj, dict):
        items = list(obj.items())
        pairs = [None] * len(items)
        # Tensors are placed in key order, the entries described in insertion order.
        for i in _key_order(items):
            key, value = items[i]
            pairs[i] = [_describe(key, leaves, depth + 1), _describe(value, leaves, depth + 1)]
        return _with_class(["d", pairs], obj, dict)
    raise TypeError(f"cannot flatten an object of type {type(obj).__qualname__} into tensors")


def _key_order(items):
    try:
        return sorted(range(len(items)), key=lambda i: _entry_order(items[i][0]))
    except TypeError as e:  # keys of types that do not order, or unkeyable keys
        key_types = ", ".join(sorted({type(k).__qualname__ for k, _ in items}))
        raise TypeError(f"cannot flatten a dict whose keys cannot be ordered (keys of types {key_types})") from e


def _with_class(desc, obj, plain):
    cls = type(obj)
    if cls is not plain and _keeps_class(obj):
        desc.append(_CLASSES.number(cls))
    return desc


# ---- rebuilding -------------------------------------------------------------------


class _Leaves:
    """The tensors of a flat form, each taken exactly once by its number."""

    def __init__(self, tensors):
        self._tensors = tensors
        self._taken = [False] * len(tensors)

    def take(self, n):
        if type(n) is not int or not 0 <= n < len(self._tensors):
            raise _malformed(f"tensor number {_short(n)} out of {len(self._tensors)}")
        if self._taken[n]:
            raise _malformed(f"tensor {n} used twice")
        self._taken[n] = True
        return self._tensors[n]

    def check_all_taken(self):
        if not all(self._taken):
            raise _malformed("it holds more tensors than its description")


def _arity(args, n, kind, *types):
    if len(args) != n or not all(isinstance(a, t) and not (t is int and isinstance(a, bool))
                                 for a, t in zip(args, types)):
        raise _malformed(f"bad {kind!r} entry {_short([kind, *args])}")


def _converted(convert, text, what):
    try:
        return convert(text)
    except (ValueError, TypeError, RuntimeError) as e:
        raise _malformed(f"bad {what} {_short(text)}") from e


def _build(desc, leaves, depth=0):
    if depth > MAX_NESTING:
        raise _malformed(f"nested deeper than {MAX_NESTING} containers")
    if not isinstance(desc, list) or not desc or not isinstance(desc[0], str):
        raise _malformed(f"entry {_short(desc)}")
    kind, args = desc[0], desc[1:]
    if kind == "T":
        _arity(args, 1, kind, int)
        return leaves.take(args[0])
    if kind == "N":
        _arity(args, 0, kind)
        return None
    if kind in _SCALARS:
        parse, arg_type, what = _SCALARS[kind]
        _arity(args, 1, kind, arg_type)
        return _converted(parse, args[0], what) if parse is not None else args[0]
    if kind in ("l", "t", "d"):
        if len(args) not in (1, 2) or not isinstance(args[0], list):
            raise _malformed(f"bad {kind!r} entry {_short(desc)}")
        if kind == "d":
            items = _unique_keys([_pair(p, leaves, depth) for p in args[0]])
        else:
            items = [_build(x, leaves, depth + 1) for x in args[0]]
        plain = {"l": list, "t": tuple, "d": dict}[kind]
        if len(args) == 1:
            return plain(items)
        cls = _CLASSES.lookup(args[1], lambda c: issubclass(c, plain) and c is not plain and _rebuilds_from_items(c),
                              f"a {plain.__name__} subclass built from its items")
        try:
            return cls(items)
        except (TypeError, ValueError) as e:  # items the class refuses (torch.Size of strings)
            raise _malformed(f"items {_short(items)} for {cls.__qualname__}") from e
    if kind == "nt":
        _arity(args, 2, kind, int, list)
        cls = _CLASSES.lookup(args[0], _is_namedtuple_class, "a named tuple")
        items = [_build(x, leaves, depth + 1) for x in args[1]]
        if len(items) != len(cls._fields):
            raise _malformed(f"{len(items)} items for the {len(cls._fields)} fields of {cls.__qualname__}")
        return cls._make(items)
    if kind == "o":
        _arity(args, 2, kind, int, list)
        cls = _CLASSES.lookup(args[0], _is_dataclass_class, "a dataclass")
        return _rebuild_dataclass(cls, [_field(f, leaves, depth) for f in args[1]])
    if kind == "e":
        _arity(args, 2, kind, int, list)
        cls = _CLASSES.lookup(args[0], _is_enum_class, "an enum")
        return _converted(cls, _build(args[1], _Leaves([]), depth + 1), f"{cls.__qualname__} value")
    raise _malformed(f"unknown entry {_short(kind)}")


def _dtype(name):
    dtype = getattr(torch, name, None)
    if not isinstance(dtype, torch.dtype):
        raise ValueError(name)
    return dtype


# kind: (parser of the JSON value or None, JSON type, what it is)
_SCALARS = {
    "b": (None, bool, "bool"),
    "i": (None, int, "int"),
    "s": (None, str, "str"),
    "f": (float.fromhex, str, "float"),
    "y": (bytes.fromhex, str, "bytes"),
    "dt": (_dtype, str, "dtype"),
    "dv": (torch.device, str, "device"),
}


def _pair(pair, leaves, depth):
    if not isinstance(pair, list) or len(pair) != 2:
        raise _malformed(f"dict entry {_short(pair)}")
    key = _build(pair[0], leaves, depth + 1)
    try:
        hash(key)
    except TypeError as e:
        raise _malformed(f"unhashable dict key {_short(key)}") from e
    return key, _build(pair[1], leaves, depth + 1)


def _unique_keys(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise _malformed(f"dict key {_short(key)} given twice")
        seen.add(key)
    return pairs


def _field(field, leaves, depth):
    if not isinstance(field, list) or len(field) != 2 or not isinstance(field[0], str):
        raise _malformed(f"dataclass field {_short(field)}")
    return field[0], _build(field[1], leaves, depth + 1)


def _rebuild_dataclass(cls, named_values):
    fields = dataclasses.fields(cls)
    names = [name for name, _ in named_values]
    if sorted(names) != sorted(f.name for f in fields):
        raise _malformed(f"fields {_short(names)} for {cls.__qualname__}")
    values = dict(named_values)
    obj = cls(**{f.name: values[f.name] for f in fields if f.init})
    for f in fields:
        if not f.init:
            object.__setattr__(obj, f.name, values[f.name])
    return obj


# ---- the flat form ----------------------------------------------------------------------


@functools.lru_cache(maxsize=256)
def _spec_bytes(desc_json: str) -> torch.Tensor:
    return torch.frombuffer(bytearray(desc_json.encode()), dtype=torch.uint8).clone()


_JSON_STRING = re.compile(rb'"(?:[^"\\]|\\.)*"')


def _json_nesting(raw: bytes) -> int:
    depth = deepest = 0
    for ch in _JSON_STRING.sub(b'""', raw):
        if ch in b"[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in b"]}":
            depth -= 1
    return deepest


@functools.lru_cache(maxsize=256)
def _parse(raw: bytes):
    # Bounded before decoding: the decoder itself recurses per level.
    if _json_nesting(raw) > _MAX_JSON_NESTING:
        raise _malformed(f"nested deeper than {MAX_NESTING} containers")
    try:
        return json.loads(raw.decode())
    except ValueError as e:  # undecodable text or not JSON
        raise _malformed(f"its description is not JSON ({e})") from e


def flattern(obj):
    """``obj`` as ``(description, *tensors)``."""
    leaves = []
    desc = json.dumps(_describe(obj, leaves), separators=(",", ":"))
    # A traced op (clone) makes the description: inside a trace a bare constant
    # could not be returned, outside it the cached buffer stays unshared.
    return (_spec_bytes(desc).clone(), *leaves)


def _read_spec(spec):
    if not (isinstance(spec, torch.Tensor) and spec.dtype == torch.uint8 and spec.dim() == 1):
        raise _malformed(f"its first element is not a 1-D uint8 tensor but {_short(spec)}")
    if spec.layout != torch.strided or spec.device.type == "meta":
        raise _malformed(f"its description tensor ({spec.layout} on {spec.device}) holds no bytes to read")
    if not torch.jit.is_tracing():
        return bytes(spec.detach().cpu().numpy())
    # Inside a trace the description is read once and baked in as a constant,
    # which is what a trace per structure wants: the tracer's note is expected.
    with FLAT_FORM_READ_WARNINGS:
        return bytes(spec.detach().cpu().numpy())


def unflattern(flat):
    """Rebuild the object described by a flat form."""
    if not isinstance(flat, (tuple, list)) or not flat:
        raise _malformed(f"expected a non-empty tuple of tensors, got {_short(flat)}")
    spec, *tensors = flat
    for t in tensors:
        if not isinstance(t, torch.Tensor):
            raise _malformed(f"{_short(t)} in place of a tensor")
    leaves = _Leaves(tensors)
    obj = _build(_parse(_read_spec(spec)), leaves)
    leaves.check_all_taken()
    return obj


def _perfect_key(k, depth) -> bool:
    if type(k) is tuple:
        return depth < MAX_NESTING and all(_perfect_key(x, depth + 1) for x in k)
    return k is None or type(k) in (bool, int, float, str, bytes) or isinstance(k, enum.Enum)


def can_be_perfectly_flattened(obj, depth=0) -> bool:
    """Whether ``flattern`` then ``unflattern`` gives ``obj`` back unchanged:
    plain tensors (or parameters, which come back as tensors), plain values and
    enum members, dicts whose keys order, lists, tuples, named tuples and
    dataclasses, the containers of their own classes only when those come back
    (see above), nested no deeper than ``MAX_NESTING``."""
    if depth > MAX_NESTING:
        return False
    if isinstance(obj, torch.Tensor):
        return type(obj) in (torch.Tensor, torch.nn.Parameter)
    if obj is None or type(obj) in (bool, int, float, str, bytes, torch.dtype, torch.device):
        return True
    if isinstance(obj, enum.Enum):
        return can_be_perfectly_flattened(obj.value, depth + 1)
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return all(can_be_perfectly_flattened(getattr(obj, f.name), depth + 1) for f in dataclasses.fields(obj))
    if not isinstance(obj, (list, tuple, dict)):
        return False
    if not (type(obj) in (list, tuple, dict) or _is_namedtuple_class(type(obj)) or _keeps_class(obj)):
        return False
    if isinstance(obj, dict):
        if not all(_perfect_key(k, depth + 1) for k in obj):
            return False
        try:
            sorted(obj, key=_entry_order)
        except TypeError:
            return False
        return all(can_be_perfectly_flattened(v, depth + 1) for v in obj.values())
    return all(can_be_perfectly_flattened(x, depth + 1) for x in obj)
