"""Copies of tensor trees.

A tree is a nest of lists, tuples (named tuples included), dicts and dataclass
instances whose leaves are tensors or plain values.  Every function here keeps the
tree's structure and container types; plain leaves are shared, never copied.

A dataclass is walked by its fields even when it is also a mapping (a model
output class may be both, and refuse item assignment), and is rebuilt through
its own constructor.
"""
import copy as _copy
import dataclasses
import reprlib

import torch

from zolvane.capture.argkeys import MAX_NESTING, check_nesting, is_plain_value


def _is_dataclass_instance(x) -> bool:
    return dataclasses.is_dataclass(x) and not isinstance(x, type)


def _is_namedtuple(x) -> bool:
    return isinstance(x, tuple) and hasattr(type(x), "_fields")


def _rebuild_mapping(d, items):
    if type(d) is dict:
        return dict(items)
    new = _copy.copy(d)  # keeps a subclass's own state (an OrderedDict, a defaultdict's factory)
    new.clear()
    new.update(items)
    return new


def _rebuild_dataclass(obj, values):
    """A new instance of ``obj``'s class holding ``values`` (field name -> value):
    the fields taken by ``__init__`` go through it, the others are set after.
    Raises ``TypeError`` when the constructor does not keep what it was given
    (a ``__post_init__`` that derives or converts a field): the copy would differ."""
    cls = type(obj)
    fields = dataclasses.fields(obj)
    try:
        new = cls(**{f.name: values[f.name] for f in fields if f.init})
    except Exception as e:
        raise TypeError(f"cannot rebuild a {cls.__qualname__} from its fields: {e}") from e
    for f in fields:
        if not f.init:
            object.__setattr__(new, f.name, values[f.name])
    if any(getattr(new, f.name) is not values[f.name] for f in fields):
        raise TypeError(f"cannot rebuild a {cls.__qualname__} from its fields: its constructor changes them")
    return new


def tree_children(x):
    """The nodes right below ``x`` in a tree (none below a leaf): the items of a
    list or tuple, the field values of a dataclass, the values of a dict."""
    if isinstance(x, (list, tuple)):
        return x
    if _is_dataclass_instance(x):
        return [getattr(x, f.name) for f in dataclasses.fields(x)]
    if isinstance(x, dict):
        return x.values()
    return ()


def tree_map(fn, tree):
    """The tree with every tensor leaf replaced by ``fn(leaf)``.  A tree nested
    deeper than ``MAX_NESTING`` containers (or holding itself) is refused with
    ``NestedTooDeep``."""
    return _tree_map(fn, tree, 0)


def _tree_map(fn, tree, depth):
    check_nesting(depth, "copy")
    if isinstance(tree, torch.Tensor):
        return fn(tree)

    def recurse(x):
        return _tree_map(fn, x, depth + 1)

    if _is_dataclass_instance(tree):
        return _rebuild_dataclass(tree, {f.name: recurse(getattr(tree, f.name)) for f in dataclasses.fields(tree)})
    if isinstance(tree, list):
        items = [recurse(x) for x in tree]
        return items if type(tree) is list else type(tree)(items)
    if isinstance(tree, tuple):
        items = [recurse(x) for x in tree]
        if _is_namedtuple(tree):
            return type(tree)(*items)
        return tuple(items) if type(tree) is tuple else type(tree)(items)
    if isinstance(tree, dict):
        return _rebuild_mapping(tree, [(k, recurse(v)) for k, v in tree.items()])
    return tree


def tree_leaves(tree):
    """The tensor leaves of ``tree`` in walk order."""
    out = []
    tree_map(out.append, tree)
    return out


def tree_empty_strided_like(tree):
    """Same tree, each tensor a new uninitialised tensor of the same size, stride,
    dtype and device (allocated now, so inside a graph capture from its pool)
    that a copy of the tensor fills.  A tensor whose elements overlap (an
    expanded one, ``t.expand(n)``) gets a dense tensor of its size instead: a
    copy cannot write into overlapping elements, and the dense one holds the
    same values."""
    def empty_like(t):
        if _has_internal_overlap(t):
            return torch.empty(t.size(), dtype=t.dtype, device=t.device)
        return torch.empty_strided(t.size(), t.stride(), dtype=t.dtype, device=t.device)

    return tree_map(empty_like, tree)


def tree_shadow_copy(tree):
    """Same tree whose tensors are new tensor objects over the same memory.  They
    share the storage, so the memory stays allocated for as long as the shadow lives
    even when the originals are dropped."""
    return tree_map(lambda t: t.detach(), tree)


def tree_copy(tree):
    """Same tree, each tensor a new tensor holding a copy (on the current stream)."""
    return tree_map(lambda t: t.detach().clone(), tree)


# Mapping keys in paths, cut short: a key may nest deeper than ``repr`` goes.
_KEY_TEXT = reprlib.Repr()


def _mismatch(path, what):
    raise ValueError(f"tree_copy_: {what} at {path or 'the root'}")


def tree_copy_(dst, src, _path="", _depth=0):
    """Copy every tensor of ``src`` in place into the matching tensor of ``dst``.
    The trees must match: a different structure, shape, dtype or device raises
    (``copy_`` would otherwise broadcast or convert silently).  Plain leaves are
    not compared.  Returns ``dst``."""
    check_nesting(_depth, "copy")
    depth = _depth + 1
    if isinstance(dst, torch.Tensor):
        if not isinstance(src, torch.Tensor):
            _mismatch(_path, f"expected a tensor, got {type(src).__qualname__}")
        if dst.shape != src.shape or dst.dtype != src.dtype or dst.device != src.device:
            _mismatch(_path, f"expected {tuple(dst.shape)} {dst.dtype} on {dst.device}, "
                             f"got {tuple(src.shape)} {src.dtype} on {src.device}")
        with torch.no_grad():
            dst.copy_(src)
    elif _is_dataclass_instance(dst):
        if type(src) is not type(dst):
            _mismatch(_path, f"expected {type(dst).__qualname__}, got {type(src).__qualname__}")
        for f in dataclasses.fields(dst):
            tree_copy_(getattr(dst, f.name), getattr(src, f.name), f"{_path}.{f.name}", depth)
    elif isinstance(dst, (list, tuple)):
        if not isinstance(src, (list, tuple)) or len(src) != len(dst):
            _mismatch(_path, f"expected a sequence of {len(dst)} items, got {type(src).__qualname__}")
        for i, (d, s) in enumerate(zip(dst, src)):
            tree_copy_(d, s, f"{_path}[{i}]", depth)
    elif isinstance(dst, dict):
        if not isinstance(src, dict) or src.keys() != dst.keys():
            _mismatch(_path, "mapping keys differ")
        for k, d in dst.items():
            tree_copy_(d, src[k], f"{_path}[{_KEY_TEXT.repr(k)}]", depth)
    elif isinstance(src, torch.Tensor):
        _mismatch(_path, f"expected {type(dst).__qualname__}, got a tensor")
    return dst


def _has_internal_overlap(t: torch.Tensor) -> bool:
    # Dense non-overlapping iff, walking dimensions from the smallest stride up,
    # each stride clears the extent of all smaller ones.
    if t.numel() == 0:
        return False
    extent = 1
    for stride, size in sorted((st, s) for s, st in zip(t.shape, t.stride()) if s != 1):
        if stride < extent:
            return True
        extent = stride * (size - 1) + extent
    return False


def _tensor_copies_perfectly(t: torch.Tensor) -> bool:
    return _tensor_copies_in(t) and not _has_internal_overlap(t)


def _tensor_copies_in(t: torch.Tensor) -> bool:
    return (type(t) in (torch.Tensor, torch.nn.Parameter) and t.layout == torch.strided and not t.is_quantized
            and t.device.type != "meta")


def can_be_perfectly_copied(obj) -> bool:
    """Whether every tensor of ``obj`` can be copied into and out of static buffers
    of its own size and stride exactly, and every other leaf is a plain value that
    a key can hold.  Trees nested deeper than the keys take are refused here, so
    that the recursive copies never meet them."""
    return _copyable(obj, _tensor_copies_perfectly, 0)


def can_be_copied_in(obj) -> bool:
    """Whether ``obj`` can be copied into static buffers (``tree_empty_strided_like``)
    that hold its values: as ``can_be_perfectly_copied``, and expanded tensors
    too (their buffers are dense)."""
    return _copyable(obj, _tensor_copies_in, 0)


def _copyable(obj, tensor_copies, depth) -> bool:
    if isinstance(obj, torch.Tensor):
        return tensor_copies(obj)
    if is_plain_value(obj):
        return True
    if depth >= MAX_NESTING:
        return False
    depth += 1
    if _is_dataclass_instance(obj):
        return all(_copyable(getattr(obj, f.name), tensor_copies, depth) for f in dataclasses.fields(obj))
    if isinstance(obj, (list, tuple)):
        return all(_copyable(x, tensor_copies, depth) for x in obj)
    if isinstance(obj, dict):
        return all(is_plain_value(k) and _copyable(v, tensor_copies, depth) for k, v in obj.items())
    return False
