"""Captured inference graphs on disk, found by the TorchDynamo graph they came from.

Capturing a TorchDynamo graph (export) costs seconds on a real model and gives the
same ATen graph every time for the same graph, inputs and settings.  The key of an
entry is cheap to compute (the graph's nodes as text, not Inductor's hash) and
covers what Inductor's key of the compiled code covers besides the graph.  So once
the graph is compiled, the entry also notes the key under which Inductor's FX graph
cache keeps the code, and a later process loads that code straight from there: a
warm start neither captures, nor hashes, nor compiles.  When Inductor's cache no
longer has the code, the stored graph goes to Inductor again (no capture).

An entry is a plain JSON description of the captured graph (node names, ATen
targets, arguments), written only when it rebuilds the graph's code exactly, and
the noted FX graph key.  Only graphs with static shapes and without attributes or
subgraphs are kept.  Nor is a graph that calls a function the key knows by name
only (a user function allowed in the graph, a closure, an operator the user
defines with ``torch.library``, a user's Triton kernel launched through
``wrap_triton``), wherever the call is: a node's target, an argument of a
higher-order operator (an in-place operator after functionalization), or a node
of a subgraph (control flow).  Its body (or fake kernel) may differ between two
processes, or between two closures of one factory, under one name.  Such a graph
is neither stored nor looked up, on disk or in process; ``uncovered_call`` tells
the driver which graphs Inductor's caches, keyed by operator names too, must not
serve either.

Loading an entry runs nothing it names: names must be identifiers, targets must be
registered operators or one of the few ``operator`` functions a capture leaves in
its graphs, arguments are plain values, and the FX graph key letters and digits
(it names a directory of Inductor's cache).  An entry that breaks these rules, or
that fails to rebuild, is discarded with a warning and the graph is captured
afresh.
"""
import functools
import hashlib
import json
import keyword
import operator
import os
import sys
import tempfile
import types
from typing import Any, List, Optional

import torch

from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler.inductor_settings import get_inductor_config
from zolvane.fx_compiler.utils import is_tensor_subclass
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
    # The default dtype gives factory calls without a dtype (``torch.ones(8)``)
    # theirs in the capture.
    parts = [f"grad={torch.is_grad_enabled()}", f"default_dtype={torch.get_default_dtype()}"]
    for device_type in ("cpu", "cuda"):
        parts.append(f"autocast[{device_type}]={torch.is_autocast_enabled(device_type)}:"
                     f"{torch.get_autocast_dtype(device_type)}")
    # Which fused attention an exported scaled_dot_product_attention becomes.
    sdp = torch.backends.cuda
    parts.append(f"sdp={[getattr(sdp, name)() for name in _SDP_SWITCHES if hasattr(sdp, name)]}")
    from torch._functorch import config as functorch_config

    parts.append(repr(sorted((k, repr(v)) for k, v in functorch_config.save_config_portable().items())))
    return "\n".join(parts)


class _NotKeyable(Exception):
    pass


def _value_text(value) -> str:
    """A node argument as text that names the same value in every process."""
    if isinstance(value, torch.fx.Node):
        return "%" + value.name
    if value is None or value is Ellipsis or isinstance(value, (bool, int, float, complex, str)):
        return f"{type(value).__name__}:{value!r}"
    if isinstance(value, (list, tuple)):  # torch.Size is a tuple
        return f"{type(value).__name__}[{', '.join(_value_text(v) for v in value)}]"
    if isinstance(value, dict):
        return "dict{" + ", ".join(f"{k!r}: {_value_text(v)}" for k, v in value.items()) + "}"
    if isinstance(value, slice):
        return f"slice[{_value_text(value.start)}, {_value_text(value.stop)}, {_value_text(value.step)}]"
    if isinstance(value, (torch.dtype, torch.device, torch.layout, torch.memory_format)):
        return f"{type(value).__name__}:{value}"
    raise _NotKeyable(f"argument of type {type(value).__name__}")


# Modules whose callables are known by name: their code comes with the torch
# release (or the interpreter) the key names.
_NAMED_CODE_MODULES = ("builtins", "_operator", "operator", "math")

# Operator namespaces whose code the key stands for: those torch defines and
# ships (its release is in the key) and the package's own (its sources and
# native modules are, through the extensions' key).  Any other namespace holds
# operators someone registered with ``torch.library`` (a user, another package):
# their bodies and fake kernels are known by name only.
_KEYED_NAMESPACES = frozenset((
    "aten", "prims", "higher_order", "_c10d_functional", "_c10d_functional_autograd", "_dtensor", "_quantized",
    "c10d", "c10d_functional", "debug_mode_ops", "debugprims", "export", "flex_lib", "fsdp", "inductor",
    "inductor_prims", "mkl", "mkldnn", "mkldnn_prepacked", "onednn", "onnx", "onnx_symbolic", "prepacked",
    "profiler", "quantization", "quantized", "quantized_decomposed", "rngprims", "sparse", "static_runtime",
    "streams", "symm_mem",
    "zolvane", "zolvane_cuda", "zolvane_inductor", "zolvane_kept",
))

_OPERATOR_TYPES = (torch._ops.OpOverload, torch._ops.OpOverloadPacket, torch._ops.HigherOrderOperator)


def _operator_namespace(target) -> str:
    if isinstance(target, torch._ops.OpOverloadPacket):
        return target._qualified_op_name.split("::", 1)[0]
    return target.namespace


def _named_by_release(target) -> bool:
    """Whether a call target's qualified name stands for its code in every process
    with this torch release and this package: torch's and the package's
    operators, torch's own functions and classes, and the interpreter's
    builtins.  Any other function (one allowed in the graph, an operator a user
    defines, say) is known here by its name only, while its body may be edited
    between two processes, or be one of several closures of one factory."""
    if isinstance(target, _OPERATOR_TYPES):
        return _operator_namespace(target) in _KEYED_NAMESPACES
    module = getattr(target, "__module__", None) or getattr(getattr(target, "__objclass__", None), "__module__", None)
    if not isinstance(module, str):
        return False
    if not (module in _NAMED_CODE_MODULES or module == "torch" or module.startswith("torch.")):
        return False
    if not isinstance(target, types.FunctionType):
        return True  # compiled code: a builtin, a method or a class
    # A Python function only when its name leads back to it (not a closure or a
    # function made at run time).
    return _named_object(target) is target


def _named_object(fn: types.FunctionType):
    """What the module of ``fn`` holds under its qualified name."""
    found = sys.modules.get(fn.__module__)
    for part in fn.__qualname__.split("."):
        found = getattr(found, part, None)
    return found


def _package_kernel(fn: types.FunctionType) -> bool:
    """Whether the function of a Triton kernel launched through ``wrap_triton``
    is one of the package's kernels, whose sources the keys hold (through the
    digest of its operators); any other kernel is known to a graph by an index
    into a per-process table only."""
    module = fn.__module__ or ""
    if not (module == "zolvane" or module.startswith("zolvane.")):
        return False
    found = _named_object(fn)
    # The module holds the kernel: an autotuner, heuristics or JIT function
    # around the function.
    while found is not fn and not isinstance(found, types.FunctionType) and hasattr(found, "fn"):
        found = found.fn
    return found is fn


# What a node's arguments can hand a higher-order operator to call.
_CALLABLE_ARGUMENTS = _OPERATOR_TYPES + (types.FunctionType, types.BuiltinFunctionType, types.MethodType,
                                         functools.partial)


def _handed_on(value):
    """The operators and functions inside a node's arguments, which a
    higher-order operator calls: the operator of an in-place call that
    functionalization wrapped, the operator of a call with effects, say."""
    if isinstance(value, (list, tuple)):
        for item in value:
            yield from _handed_on(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from _handed_on(item)
    elif isinstance(value, _CALLABLE_ARGUMENTS):
        yield value


def _call_name(target) -> str:
    if isinstance(target, torch._ops.OpOverload):
        return str(target)
    try:
        return torch.fx.node._get_qualified_name(target)
    except Exception:  # no name of its own (a partial, say)
        return repr(target)


def _uncovered_in_node(node: torch.fx.Node) -> Optional[str]:
    """The name of the first thing call node ``node`` runs whose name does not
    stand for its code: its target, an operator or function its arguments hand
    on, or the Triton kernel it launches; None when there is none.  Subgraphs
    (control flow) are graph modules of their own."""
    for call in (node.target, *_handed_on((node.args, node.kwargs))):
        if not _named_by_release(call):
            return _call_name(call)
    if compat.launches_triton_kernel(node):
        kernel = compat.wrapped_triton_kernel(node)
        if kernel is None:
            return f"the Triton kernel #{node.kwargs.get('kernel_idx')} of {_call_name(node.target)}"
        if not _package_kernel(kernel):
            return f"the Triton kernel {_call_name(kernel)}"
    return None


def _target_text(node: torch.fx.Node) -> str:
    if node.op == "call_method":
        return node.target
    if node.op == "call_function":
        uncovered = _uncovered_in_node(node)
        if uncovered is not None:
            raise _NotKeyable(f"call of {uncovered}, whose code the key cannot stand for")
        return _call_name(node.target)
    if node.op in ("placeholder", "output"):
        return str(node.target)
    # Module calls and attributes leave attributes in the captured graph, which
    # the store does not keep.
    raise _NotKeyable(f"{node.op} node")


def uncovered_call(gm: torch.fx.GraphModule) -> Optional[str]:
    """The name of the first call in ``gm`` or its subgraphs whose name does not
    stand for its code (see ``_uncovered_in_node``), or None.  Inductor's own
    caches know such a call by its name too: code compiled for it must not be
    served from them either."""
    for module in gm.modules():
        if isinstance(module, torch.fx.GraphModule):
            for node in module.graph.nodes:
                if node.op == "call_function":
                    uncovered = _uncovered_in_node(node)
                    if uncovered is not None:
                        return uncovered
    return None


def _input_text(value, storages) -> str:
    """An example input by what the capture sees of it: a tensor's metadata and
    which earlier input shares its storage; any other value itself."""
    if not isinstance(value, torch.Tensor):
        return _value_text(value)
    if is_tensor_subclass(value):
        # What it holds (a quantized weight's data, scales and layout) decides the
        # capture and the code; its own metadata below tells none of it.
        raise _NotKeyable(f"tensor subclass input {type(value).__name__}")
    storage = storages.setdefault(value.untyped_storage()._cdata, len(storages))
    return (f"{type(value).__name__}({tuple(value.shape)}, {value.stride()}, {value.storage_offset()}, "
            f"{value.dtype}, {value.device}, {value.layout}, grad={value.requires_grad}, storage={storage})")


def _graph_text(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> str:
    """The graph's nodes (names, targets, arguments) and its inputs' metadata, as
    text: what the capture of this graph depends on, without TorchDynamo's
    per-process bookkeeping (compile ids, sources, stacks)."""
    lines = []
    for node in gm.graph.nodes:
        args = ", ".join([_value_text(a) for a in node.args] +
                         [f"{k}={_value_text(v)}" for k, v in node.kwargs.items()])
        lines.append(f"{node.name} = {node.op}[{_target_text(node)}]({args})")
    storages = {}
    lines += [_input_text(value, storages) for value in example_inputs]
    return "\n".join(lines)


def _inductor_settings_text() -> str:
    """Inductor's settings as the capture meets them (they pick decompositions)."""
    _, inductor_config_patch = get_inductor_config()
    with inductor_config_patch:
        settings = torch._inductor.config.save_config_portable()
    return repr(sorted((k, repr(v)) for k, v in settings.items()))


def _inductor_context_text() -> str:
    """What Inductor's own keys hold besides the graph and its inputs, under the
    Inductor settings of the compile."""
    _, inductor_config_patch = get_inductor_config()
    with inductor_config_patch:
        return compat.inductor_context_key()


def capture_key(gm: torch.fx.GraphModule, example_inputs: List[Any]) -> Optional[str]:
    """The key of a TorchDynamo graph before capture: its nodes and input metadata,
    the torch release, Inductor's and the driver's settings, the extensions' sources
    and key, the global modes, the capturing code, and what Inductor's key of the
    compiled graph holds besides the graph.  It covers both the capture and the code
    Inductor compiles from it.  None when the graph cannot be keyed (a call of a
    function whose code the key cannot stand for, say) or would not be kept, or
    Inductor would not cache it."""
    from zolvane.inductor.extensions import extensions_source_key

    try:
        graph_text = _graph_text(gm, example_inputs)
        context = _inductor_context_text()
    except Exception as e:  # a node or input without a stable text (a tensor subclass, say), or no caching
        logger.debug(f"capture store: graph not keyed ({type(e).__name__}: {e})")
        return None
    parts = [str(_FORMAT), torch.__version__, str(torch.version.git_version), graph_text, _inductor_settings_text(),
             fx_config.snapshot(), extensions_source_key(), _mode_state(), _capture_code_digest(), context]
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


def _identifier(text, what: str) -> str:
    """``text`` when it is a plain Python identifier: names and keywords of an entry
    end up in the rebuilt graph's source code."""
    if not (isinstance(text, str) and text.isidentifier() and not keyword.iskeyword(text)):
        raise ValueError(f"{what} {text!r} is not an identifier")
    return text


def _decode(value, nodes):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if not (isinstance(value, dict) and len(value) == 1):
        raise ValueError(f"unexpected value {value!r}")
    (tag, payload), = value.items()
    if tag == "n":
        return nodes[payload]
    if tag in ("l", "t"):
        if not isinstance(payload, list):
            raise ValueError(f"{tag!r} holds {payload!r}")
        items = [_decode(v, nodes) for v in payload]
        return items if tag == "l" else tuple(items)
    if tag in _TORCH_ENUMS:
        result = getattr(torch, _identifier(payload, tag), None)
        if not isinstance(result, _TORCH_ENUMS[tag]):
            raise ValueError(f"{payload!r} is not a torch {tag}")
        return result
    if tag == "device":
        if not isinstance(payload, str):
            raise ValueError(f"device {payload!r}")
        return torch.device(payload)
    raise ValueError(f"unknown tag {tag!r}")


_TORCH_ENUMS = {"dtype": torch.dtype, "layout": torch.layout, "memory_format": torch.memory_format}

# The ``operator`` functions a capture leaves in its graphs: items of multi-output
# ops, and arithmetic and comparisons of sizes.  Nothing else of ``operator`` is
# stored or loaded (its getters and callers would reach any object).
_CAPTURE_OPERATORS = {name: getattr(operator, name) for name in (
    "getitem", "add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "neg", "eq", "ne", "lt", "le", "gt", "ge")}


def _encode_target(target):
    if isinstance(target, torch._ops.OpOverload):
        return {"op": [target.namespace, target._opname, target._overloadname]}
    name = getattr(target, "__name__", None)
    if _CAPTURE_OPERATORS.get(name) is target:
        return {"operator": name}
    raise _NotStorable(f"call of {target!r}")


def _decode_target(target):
    if not (isinstance(target, dict) and len(target) == 1):
        raise ValueError(f"unexpected target {target!r}")
    (tag, payload), = target.items()
    if tag == "op":
        namespace, name, overload = (_identifier(part, "operator name") for part in payload)
        packet = getattr(getattr(torch.ops, namespace), name, None)
        result = getattr(packet, overload, None)
        if not isinstance(result, torch._ops.OpOverload):
            raise ValueError(f"{namespace}.{name}.{overload} is not an operator")
        return result
    if tag == "operator":
        if payload not in _CAPTURE_OPERATORS:
            raise ValueError(f"operator.{payload} is not a function a capture emits")
        return _CAPTURE_OPERATORS[payload]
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
    """The graph a description gives; ValueError (or KeyError, TypeError) for one
    that breaks the rules above."""
    graph = torch.fx.Graph()
    nodes = {}
    for item in description["nodes"]:
        op, name = item["op"], _identifier(item["name"], "node name")
        if op == "placeholder":
            node = graph.create_node("placeholder", _identifier(item["target"], "input name"), name=name)
        elif op == "call_function":
            kwargs = {_identifier(k, "keyword"): _decode(v, nodes) for k, v in item["kwargs"].items()}
            args = _decode(item["args"], nodes)
            if not isinstance(args, tuple):
                raise ValueError(f"arguments of {name!r} are not a tuple")
            node = graph.create_node("call_function", _decode_target(item["target"]), args, kwargs, name=name)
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


def _write_entry(key: str, entry: dict) -> None:
    path = _entry_path(key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(entry, f)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def _read_entry(key: str) -> Optional[dict]:
    """The entry under ``key``; None on a miss; ValueError for a file that is not an
    entry of this format."""
    try:
        with open(_entry_path(key)) as f:
            entry = json.load(f)
    except FileNotFoundError:
        return None
    if not isinstance(entry, dict) or entry.get("format") != _FORMAT:
        raise ValueError("not an entry of this format")
    return entry


def save_capture(key: str, captured: torch.fx.GraphModule) -> None:
    """Writes the captured graph under ``key`` when it can be rebuilt exactly."""
    try:
        description = describe_graph(captured)
        if rebuild_graph(description).code != captured.code:
            raise _NotStorable("the description does not rebuild the same code")
        _write_entry(key, {"format": _FORMAT, "graph": description})
    except Exception as e:
        logger.debug(f"capture store: not saving {key} ({type(e).__name__}: {e})")


def note_compiled(key: str, fx_graph_key: Optional[str]) -> None:
    """Adds to the entry under ``key`` the key under which Inductor's FX graph cache
    keeps the code compiled from its graph, so that a later process loads that code
    straight from there: no rebuilding, no hashing of the graph."""
    try:
        entry = _read_entry(key)
        if entry is None or fx_graph_key is None or entry.get("compiled") == fx_graph_key:
            return
        entry["compiled"] = fx_graph_key
        _write_entry(key, entry)
    except Exception as e:
        logger.debug(f"capture store: compiled key of {key} not noted ({type(e).__name__}: {e})")


def load_compiled(key: str, example_inputs: List[Any]):
    """Inductor's compiled code of the graph stored under ``key``, loaded from its FX
    graph cache, ready to run; None when the entry names none or Inductor's cache no
    longer holds it.  An entry naming something that is not an FX graph key is
    discarded."""
    from .utils import fake_example_inputs

    try:
        entry = _read_entry(key)
        if entry is None or "compiled" not in entry:
            return None
        return compat.load_compiled_fx_graph(entry["compiled"], fake_example_inputs(example_inputs))
    except Exception as e:
        discard_capture(key, f"{type(e).__name__}: {e}")
        return None


def discard_capture(key: str, reason: str) -> None:
    """Removes the entry under ``key`` (a fresh capture takes its place)."""
    path = _entry_path(key)
    logger.warning(f"capture store: discarding entry {key} ({reason}); capturing the graph afresh")
    try:
        os.unlink(path)
    except OSError:
        pass


def load_capture(key: str, example_inputs: List[Any]) -> Optional[torch.fx.GraphModule]:
    """The captured graph stored under ``key``, with fake values on its nodes as a
    capture leaves them; None on a miss.  An entry that cannot be used is
    discarded."""
    from torch._guards import detect_fake_mode
    from torch._subclasses import FakeTensorMode
    from torch.fx.passes.fake_tensor_prop import FakeTensorProp

    from .utils import fake_example_inputs

    try:
        entry = _read_entry(key)
        if entry is None:
            return None
        gm = rebuild_graph(entry["graph"])
        placeholders = [node for node in gm.graph.nodes if node.op == "placeholder"]
        if len(placeholders) != len(example_inputs):
            raise ValueError(f"{len(placeholders)} inputs stored, {len(example_inputs)} given")
        inputs = fake_example_inputs(example_inputs)
        fake_mode = detect_fake_mode(inputs) or FakeTensorMode(allow_non_fake_inputs=True)
        FakeTensorProp(gm, fake_mode).propagate_dont_convert_inputs(*inputs)
        return gm
    except Exception as e:
        discard_capture(key, f"{type(e).__name__}: {e}")
        return None
