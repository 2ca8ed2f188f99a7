"""Nested call structures as a flat tuple of tensors, and back.

A TorchScript trace takes and returns tensors only, so the structure must travel
inside the flat form itself: the first element is a uint8 CPU tensor holding a
JSON description of the structure (containers, plain values and a marker per
tensor), the tensors follow in walk order.  Inside a trace the description of the
outputs is a recorded constant (made by a traced ``clone``), so a traced module
returns it again on every call.

Dict entries are laid out in the order of their keys' argument keys, and lists and
tuples alike, so structures that key alike (``zolvane.utils.argkeys``) put their
tensors in the same places.  Only JSON is ever decoded: a flat form can describe
data, never code.
"""
import functools
import json

import torch

from zolvane.utils.argkeys import make_key

_TENSOR = ["T"]


def _entry_order(key):
    return make_key(key, None)


def _describe(obj, leaves):
    if isinstance(obj, torch.Tensor):
        leaves.append(obj)
        return _TENSOR
    if obj is None:
        return ["N"]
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
    if isinstance(obj, list):
        return ["l", [_describe(x, leaves) for x in obj]]
    if isinstance(obj, tuple):
        return ["t", [_describe(x, leaves) for x in obj]]
    if isinstance(obj, dict):
        items = sorted(obj.items(), key=lambda kv: _entry_order(kv[0]))
        return ["d", [[_describe(k, leaves), _describe(v, leaves)] for k, v in items]]
    raise TypeError(f"cannot flatten an object of type {type(obj).__qualname__} into tensors")


def _build(desc, leaves):
    kind = desc[0]
    if kind == "T":
        return next(leaves)
    if kind == "N":
        return None
    if kind in ("b", "i", "s"):
        return desc[1]
    if kind == "f":
        return float.fromhex(desc[1])
    if kind == "y":
        return bytes.fromhex(desc[1])
    if kind == "dt":
        dtype = getattr(torch, desc[1], None)
        if not isinstance(dtype, torch.dtype):
            raise ValueError(f"unknown dtype {desc[1]!r} in a flat form")
        return dtype
    if kind == "dv":
        return torch.device(desc[1])
    if kind == "l":
        return [_build(x, leaves) for x in desc[1]]
    if kind == "t":
        return tuple(_build(x, leaves) for x in desc[1])
    if kind == "d":
        return {_build(k, leaves): _build(v, leaves) for k, v in desc[1]}
    raise ValueError(f"unknown entry {kind!r} in a flat form")


@functools.lru_cache(maxsize=256)
def _spec_bytes(desc_json: str) -> torch.Tensor:
    return torch.frombuffer(bytearray(desc_json.encode()), dtype=torch.uint8).clone()


@functools.lru_cache(maxsize=256)
def _parse(raw: bytes):
    return json.loads(raw.decode())


def flattern(obj):
    """``obj`` as ``(description, *tensors)``."""
    leaves = []
    desc = json.dumps(_describe(obj, leaves), separators=(",", ":"))
    # A traced op (clone) makes the description: inside a trace a bare constant
    # could not be returned, outside it the cached buffer stays unshared.
    return (_spec_bytes(desc).clone(), *leaves)


def unflattern(flat):
    """Rebuild the object described by a flat form."""
    spec, *leaves = flat
    desc = _parse(bytes(spec.detach().cpu().numpy()))
    it = iter(leaves)
    obj = _build(desc, it)
    if next(it, None) is not None:
        raise ValueError("a flat form holds more tensors than its description")
    return obj


def can_be_perfectly_flattened(obj) -> bool:
    """Whether ``flattern`` then ``unflattern`` gives ``obj`` back unchanged:
    plain tensors (or parameters, which come back as tensors), plain values and
    plain lists, tuples and dicts whose keys order."""
    if isinstance(obj, torch.Tensor):
        return type(obj) in (torch.Tensor, torch.nn.Parameter)
    if obj is None or type(obj) in (bool, int, float, str, bytes, torch.dtype, torch.device):
        return True
    if type(obj) in (list, tuple):
        return all(can_be_perfectly_flattened(x) for x in obj)
    if type(obj) is dict:
        if not all(k is None or type(k) in (bool, int, float, str, bytes) for k in obj):
            return False
        try:
            sorted(obj, key=_entry_order)
        except TypeError:
            return False
        return all(can_be_perfectly_flattened(v) for v in obj.values())
    return False
