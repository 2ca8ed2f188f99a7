"""Captured inference graphs on disk, found by the TorchDynamo graph they came from.

Capturing a TorchDynamo graph (export) costs seconds on a real model and gives the
same ATen graph every time for the same graph, inputs and settings.  A later
process finds the captured graph here and hands it straight to Inductor, whose own
FX graph cache then loads the compiled code: a warm start does no capture.

An entry is a plain JSON description of the captured graph (node names, ATen
targets, arguments), written only when it rebuilds the graph's code exactly.
Only graphs with static shapes and without attributes or subgraphs are kept; any
miss, unreadable entry or mismatch falls back to capturing, silently.
"""
import functools
import hashlib
import json
import operator
import os
import tempfile
from typing import Any, List, Optional

import torch

from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler.inductor_settings import get_inductor_config
from zolvane.utils import compat
from zolvane.utils.logging import logger

_FORMAT = 1


class _NotStorable(Exception):
    pass


# ---- key -------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def _capture_code_digest() -> str:
    """The code that decides what a capture produces: the driver and the
    extensions (kept ops, decompositions)."""
    import zolvane.inductor.extensions

    paths = [zolvane.inductor.extensions.__file__]
    driver_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths += sorted(os.path.join(driver_dir, name) for name in os.listdir(driver_dir) if name.endswith(".py"))
    digest = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


_SDP_SWITCHES = ("flash_sdp_enabled", "mem_efficient_sdp_enabled", "math_sdp_enabled", "cudnn_sdp_enabled")


def _mode_state() -> str:
    """Global modes a capture bakes into its graph (autocast casts, grad mode,
    attention backends) and the capture's own configuration."""
    parts = [f"grad={torch.is_grad_enabled()}"]
    for device_type in ("cpu", "cuda"):
        parts.append(f"autocast[{device_type}]={torch.is_autocast_enabled(device_type)}:"
                     f"{torch.get_autocast_dtype(device_type)}")
    # Which fused attention an exported scaled_dot_product_attention becomes.
    sdp = torch.backends.cuda
    parts.append(f"sdp={[getattr(sdp, name)() for name in _SDP_SWITCHES if hasattr(sdp, name)]}")
    from torch._functorch import config as functorch_config

    parts.append(repr(sorted((k, repr(v)) for k, v in functorch_config.save_config_portable().items())))
    return "\n".join(parts)


def _bare_copy(gm: torch.fx.GraphModule) -> torch.fx.GraphModule:
    """The graph with only what its code reads: TorchDynamo's graphs also carry
    per-process bookkeeping (compile ids, sources, user stacks) that would make
    the key differ from process to process."""
    graph = torch.fx.Graph()
    graph.output(graph.graph_copy(gm.graph, {}))
    bare = torch.fx.GraphModule(gm, graph)
    bare.meta = {}
    return bare


def capture_key(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> Optional[str]:
    """The key of a TorchDynamo graph before capture: Inductor's graph key (code,
    input metadata, Inductor settings, torch version) plus the driver settings, the
    extensions' key, the global modes and the capturing code.  None when the graph
    cannot be keyed."""
    from zolvane.inductor.extensions import extensions_cache_key

    from .utils import fake_example_inputs

    _, inductor_config_patch = get_inductor_config()
    try:
        with inductor_config_patch:
            graph_key, _ = compat.compiled_fx_graph_hash(_bare_copy(gm), fake_example_inputs(example_inputs),
                                                         compat.default_compile_fx_kwargs())
    except Exception as e:
        logger.debug("capture store: graph cannot be keyed (%s: %s)", type(e).__name__, e)
        return None
    parts = [str(_FORMAT), graph_key, fx_config.snapshot(), extensions_cache_key(), _mode_state(),
             _capture_code_digest()]
    return "c" + hashlib.sha256("\0".join(parts).encode()).hexdigest()[:51]


# ---- graph description -----------------------------------------------------------


def _encode(value):
    if isinstance(value, torch.fx.Node):
        return {"n": value.name}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return {"l" if isinstance(value, list) else "t": [_encode(v) for v in value]}
    if isinstance(value, torch.dtype):
        return {"dtype": str(value).split(".", 1)[1]}
    if isinstance(value, torch.device):
        return {"device": str(value)}
    if isinstance(value, torch.layout):
        return {"layout": str(value).split(".", 1)[1]}
    if isinstance(value, torch.memory_format):
        return {"memory_format": str(value).split(".", 1)[1]}
    raise _NotStorable(f"argument of type {type(value).__name__}")


def _decode(value, nodes):
    if not isinstance(value, dict):
        return value
    (tag, payload), = value.items()
    if tag == "n":
        return nodes[payload]
    if tag in ("l", "t"):
        items = [_decode(v, nodes) for v in payload]
        return items if tag == "l" else tuple(items)
    if tag in ("dtype", "layout", "memory_format"):
        result = getattr(torch, payload)
        expected = {"dtype": torch.dtype, "layout": torch.layout, "memory_format": torch.memory_format}[tag]
        if not isinstance(result, expected):
            raise ValueError(f"{payload!r} is not a torch {tag}")
        return result
    if tag == "device":
        return torch.device(payload)
    raise ValueError(f"unknown tag {tag!r}")


def _encode_target(target):
    if isinstance(target, torch._ops.OpOverload):
        return {"op": [target.namespace, target._opname, target._overloadname]}
    name = getattr(target, "__name__", None)
    if name and getattr(operator, name, None) is target:
        return {"operator": name}
    raise _NotStorable(f"call of {target!r}")


def _decode_target(target):
    (tag, payload), = target.items()
    if tag == "op":
        namespace, name, overload = payload
        result = getattr(getattr(getattr(torch.ops, namespace), name), overload)
        if not isinstance(result, torch._ops.OpOverload):
            raise ValueError(f"{namespace}.{name}.{overload} is not an operator")
        return result
    if tag == "operator":
        return getattr(operator, payload)
    raise ValueError(f"unknown target tag {tag!r}")


def describe_graph(gm: torch.fx.GraphModule) -> dict:
    """The graph as plain data; _NotStorable for what it cannot describe."""
    nodes = []
    for node in gm.graph.nodes:
        if node.op == "placeholder":
            if node.args:
                raise _NotStorable("placeholder with a default")
            nodes.append({"op": "placeholder", "name": node.name, "target": node.target})
        elif node.op == "call_function":
            nodes.append({"op": "call_function", "name": node.name, "target": _encode_target(node.target),
                          "args": _encode(tuple(node.args)),
                          "kwargs": {k: _encode(v) for k, v in node.kwargs.items()}})
        elif node.op == "output":
            nodes.append({"op": "output", "name": node.name, "args": _encode(tuple(node.args))})
        else:
            raise _NotStorable(f"{node.op} node")
    return {"nodes": nodes}


def rebuild_graph(description: dict) -> torch.fx.GraphModule:
    graph = torch.fx.Graph()
    nodes = {}
    for item in description["nodes"]:
        op, name = item["op"], item["name"]
        if op == "placeholder":
            node = graph.create_node("placeholder", item["target"], name=name)
        elif op == "call_function":
            node = graph.create_node("call_function", _decode_target(item["target"]),
                                     _decode(item["args"], nodes),
                                     {k: _decode(v, nodes) for k, v in item["kwargs"].items()}, name=name)
        elif op == "output":
            node = graph.create_node("output", "output", _decode(item["args"], nodes), name=name)
        else:
            raise ValueError(f"unknown node kind {op!r}")
        if node.name != name:
            raise ValueError(f"node {name!r} came back as {node.name!r}")
        nodes[name] = node
    return torch.fx.GraphModule(torch.nn.Module(), graph)


# ---- store -----------------------------------------------------------------------


def _entry_path(key: str) -> str:
    return os.path.join(compat.inductor_cache_dir(), "zolvane_capture", key + ".json")


def save_capture(key: str, captured: torch.fx.GraphModule) -> None:
    """Writes the captured graph under ``key`` when it can be rebuilt exactly."""
    try:
        description = describe_graph(captured)
        if rebuild_graph(description).code != captured.code:
            raise _NotStorable("the description does not rebuild the same code")
        path = _entry_path(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
        try:
            with os.fdopen(fd, "w") as f:
                json.dump({"format": _FORMAT, "graph": description}, f)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except Exception as e:
        logger.debug("capture store: not saving %s (%s: %s)", key, type(e).__name__, e)


def load_capture(key: str, example_inputs: List[Any]) -> Optional[torch.fx.GraphModule]:
    """The captured graph stored under ``key``, with fake values on its nodes as a
    capture leaves them; None on a miss or any failure."""
    from torch._guards import detect_fake_mode
    from torch._subclasses import FakeTensorMode
    from torch.fx.passes.fake_tensor_prop import FakeTensorProp

    from .utils import fake_example_inputs

    path = _entry_path(key)
    if not os.path.exists(path):
        return None
    try:
        with open(path) as f:
            entry = json.load(f)
        if entry.get("format") != _FORMAT:
            raise ValueError(f"format {entry.get('format')!r}")
        gm = rebuild_graph(entry["graph"])
        placeholders = [node for node in gm.graph.nodes if node.op == "placeholder"]
        if len(placeholders) != len(example_inputs):
            raise ValueError(f"{len(placeholders)} inputs stored, {len(example_inputs)} given")
        inputs = fake_example_inputs(example_inputs)
        fake_mode = detect_fake_mode(inputs) or FakeTensorMode(allow_non_fake_inputs=True)
        FakeTensorProp(gm, fake_mode).propagate_dont_convert_inputs(*inputs)
        return gm
    except Exception as e:
        logger.debug("capture store: cannot use %s (%s: %s)", path, type(e).__name__, e)
        return None
