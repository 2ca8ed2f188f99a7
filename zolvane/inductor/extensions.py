"""zolvane's Inductor extensions and the one switch that puts them in force.

Lowering patterns live in Inductor's process-wide post-grad pass, and code
generation patches change process-wide classes; yet they must apply only to graphs
that zolvane's FX compiler driver compiles, never to a plain
``torch.compile(backend="inductor")`` in the same process.  So:

- every zolvane lowering pattern is registered through ``register_lowering_pattern``
  here, whose extra check holds only while ``extensions_active()``;
- code generation patches register a context factory with ``register_extension``
  and are entered only inside ``zolvane_inductor_extensions()``;
- the driver holds ``zolvane_inductor_extensions()`` around capture and compile
  (cache lookup, Inductor), which imports the lowering modules
  (``LOWERING_MODULES``) the first time and keys Inductor's caches (FX graph,
  AOTAutograd) with the active extensions and their settings, so that code compiled
  with the extensions in force is never reused where they are not, and back;
- the driver's own capture store keys graphs before any of that, by
  ``extensions_source_key``: the lowering modules' sources stand for what they
  will register, so the key is the same before and after they load;
- ops that a lowering matches whole but the capture would decompose are kept whole
  by ``keep_whole``: the driver swaps them for an opaque stand-in before capture
  and back afterwards (``shield_kept_ops``/``restore_kept_ops``).
"""
import contextlib
import dataclasses
import functools
import hashlib
import operator
import sys
import threading
from typing import Callable, Dict, Iterable, Iterator, List, Optional

import torch

_state = threading.local()


def extensions_active() -> bool:
    """True while the current thread compiles inside ``zolvane_inductor_extensions``."""
    return getattr(_state, "depth", 0) > 0


@dataclasses.dataclass
class InductorExtension:
    name: str
    # Text that changes whenever the generated code would (a version, a digest).
    key: str = ""
    # Returns a context manager entered around the compile, or None.
    context: Optional[Callable[[], Optional[contextlib.AbstractContextManager]]] = None
    # Registered by one of LOWERING_MODULES (whose sources key it before it is).
    builtin: bool = False


_extensions: Dict[str, InductorExtension] = {}


def _registered_by_lowering_module() -> bool:
    """Whether the caller of the registering function is one of LOWERING_MODULES."""
    return sys._getframe(2).f_globals.get("__name__") in LOWERING_MODULES


def register_extension(name: str, *, key: str = "", context=None) -> InductorExtension:
    """Registers (or replaces) the extension ``name``; see the module text."""
    extension = InductorExtension(name, key, context, _registered_by_lowering_module())
    _extensions[name] = extension
    return extension


def registered_extensions() -> List[InductorExtension]:
    return list(_extensions.values())


# ---- lowering patterns --------------------------------------------------------


def _gated(extra_check: Optional[Callable]) -> Callable:
    from zolvane.fx_compiler import config as fx_config

    def check(match) -> bool:
        if not extensions_active() or fx_config.inductor.disable:  # "turns every zolvane lowering off"
            return False
        return extra_check is None or bool(extra_check(match))

    return check


def register_lowering_pattern(pattern, extra_check: Optional[Callable] = None):
    """Inductor's post-grad ``register_lowering_pattern`` (default pass), with the
    pattern in force only while the extensions are active."""
    from torch._inductor.fx_passes.post_grad import register_lowering_pattern as inductor_register

    return inductor_register(pattern, extra_check=_gated(extra_check))


# ---- ops kept whole through capture ---------------------------------------------


@dataclasses.dataclass
class KeptOp:
    aten_op: torch._ops.OpOverload
    targets: tuple  # graph targets that call it (torch functions and the overload)
    stand_in: torch._ops.OpOverload
    when: Callable[[], bool]  # the settings under which the lowering applies
    accepts: Callable[[torch.fx.Node], bool]  # the calls it lowers
    builtin: bool = False  # kept by one of LOWERING_MODULES


_kept_ops: List[KeptOp] = []
_stand_in_lib = None


# The autocast dispatch keys, by the device type whose tensors each one casts.
_AUTOCAST_KEYS = {"cpu": "AutocastCPU", "cuda": "AutocastCUDA"}


def keep_whole(aten_op: torch._ops.OpOverload, targets: Iterable = (), when: Callable[[], bool] = lambda: True,
               accepts: Callable[[torch.fx.Node], bool] = lambda node: True, autocast_lower_precision: bool = False):
    """Keeps calls of the functional ``aten_op`` (and of the torch functions
    ``targets`` that call it) whole through the driver's capture, while ``when()``
    holds, and only the calls ``node`` for which ``accepts(node)`` holds (a call of
    a graph before capture, its arguments carrying fake values): capture records an
    opaque stand-in op of the same schema in their place, which
    ``restore_kept_ops`` turns back into ``aten_op``.  Inductor has no lowering of
    its own for such an op: ``when`` and ``accepts`` must say exactly what the
    lowering pattern matches.

    A capture under autocast records the casts autocast makes, so the stand-in must
    be cast as ``aten_op`` is: ``autocast_lower_precision`` says that autocast casts
    its floating-point inputs to the autocast dtype (autocast's rule for attention
    and matrix products).  An op with an autocast rule must say so; no other rule
    is supported."""
    global _stand_in_lib
    builtin = _registered_by_lowering_module()
    ruled = [key for key in _AUTOCAST_KEYS.values()
             if torch._C._dispatch_has_kernel_for_dispatch_key(aten_op.name(), key)]
    if ruled and not autocast_lower_precision:
        raise ValueError(f"{aten_op} has an autocast rule ({', '.join(ruled)}); its stand-in must be cast the same "
                         f"way (autocast_lower_precision=True, if that is its rule)")
    if _stand_in_lib is None:
        _stand_in_lib = torch.library.Library("zolvane_kept", "DEF")
    schema = aten_op._schema
    name = f"{schema.name.split('::')[-1]}_{schema.overload_name or 'default'}"
    _stand_in_lib.define(name + str(schema)[len(schema.name) + (len(schema.overload_name) + 1 if schema.overload_name else 0):])

    def run(*args, **kwargs):
        return aten_op(*args, **kwargs)

    for key in ("CompositeExplicitAutograd", "Meta"):
        _stand_in_lib.impl(name, run, key)
    stand_in = getattr(torch.ops.zolvane_kept, name).default
    if autocast_lower_precision:
        for device_type, key in _AUTOCAST_KEYS.items():
            _stand_in_lib.impl(name, _cast_to_lower_precision(stand_in, device_type), key)
    _kept_ops.append(KeptOp(aten_op, tuple(targets) + (aten_op,), stand_in, when, accepts, builtin))
    return stand_in


def _cast_to_lower_precision(op: torch._ops.OpOverload, device_type: str) -> Callable:
    """The autocast kernel of ``op`` on ``device_type``: its floating-point inputs
    on that device (float64 aside) cast to the autocast dtype, then ``op`` run
    below autocast, as autocast's lower-precision rule does for aten ops."""
    from torch.utils import _pytree as pytree

    autocast_keys = functools.reduce(operator.or_, (torch._C.DispatchKeySet(getattr(torch._C.DispatchKey, key))
                                                    for key in _AUTOCAST_KEYS.values()))

    def kernel(*args, **kwargs):
        dtype = torch.get_autocast_dtype(device_type)

        def cast(value):
            if (isinstance(value, torch.Tensor) and value.is_floating_point() and value.device.type == device_type
                    and value.dtype is not torch.float64):
                return value.to(dtype)
            return value

        args, kwargs = pytree.tree_map(cast, (args, kwargs))
        with torch._C._ExcludeDispatchKeyGuard(autocast_keys):
            return op(*args, **kwargs)

    return kernel


def shield_kept_ops(gm: torch.fx.GraphModule) -> torch.fx.GraphModule:
    """A copy of ``gm`` whose calls of kept ops are replaced by their stand-ins
    (only while the extensions are active and the op's condition holds); ``gm``
    itself when there is nothing to replace."""
    if not isinstance(gm, torch.fx.GraphModule) or not extensions_active():
        return gm
    active = _kept_ops_in_force()

    def stand_in(node):
        if node.op == "call_function":
            for kept in active:
                if any(node.target is target for target in kept.targets) and kept.accepts(node):
                    return kept.stand_in
        return None

    if not any(stand_in(node) is not None for node in gm.graph.nodes):
        return gm
    graph = torch.fx.Graph()
    env = {}
    for node in gm.graph.nodes:
        env[node] = graph.node_copy(node, lambda used: env[used])
        target = stand_in(node)
        if target is not None:
            env[node].target = target
    return torch.fx.GraphModule(gm, graph)


def _kept_ops_in_force() -> List[KeptOp]:
    # Lowering patterns run in Inductor's pattern-matcher pass only.
    if not compile_inductor_setting("pattern_matcher"):
        return []
    return [kept for kept in _kept_ops if kept.when()]


def compile_inductor_setting(name: str):
    """The Inductor setting ``name`` as the graph being compiled sees it: the
    driver applies its Inductor options around Inductor's compile only, not
    around capture."""
    from torch._inductor import config as inductor_config

    from zolvane.fx_compiler.inductor_settings import get_inductor_config

    patches, _ = get_inductor_config()
    return patches[name] if name in patches else getattr(inductor_config, name)


def restore_kept_ops(gm):
    """Turns the stand-ins of a captured graph back into the kept aten ops."""
    if not isinstance(gm, torch.fx.GraphModule) or not _kept_ops:
        return gm
    back = {kept.stand_in: kept.aten_op for kept in _kept_ops}
    for module in gm.modules():
        if not isinstance(module, torch.fx.GraphModule):
            continue
        changed = False
        for node in module.graph.nodes:
            if node.op == "call_function" and node.target in back:
                node.target = back[node.target]
                changed = True
        if changed:
            module.recompile()
    return gm


# ---- the lowering modules ----------------------------------------------------------

# Modules whose import registers zolvane's lowering patterns; the driver imports
# them before its first compile.
LOWERING_MODULES = [
    "zolvane.inductor.kernels.flashmix",
    "zolvane.inductor.kernels.geglu",
    "zolvane.inductor.kernels.mixgemm",
    "zolvane.inductor.fast_math",
]


def load_lowering_modules() -> None:
    import importlib

    for name in LOWERING_MODULES:
        importlib.import_module(name)


def load_extern_kernels() -> None:
    """Registers the extern kernels that code compiled with the lowerings calls by
    name, without the lowerings themselves (for code loaded from a cache)."""
    import zolvane.inductor.kernels.externs  # noqa: F401


# ---- activation and cache keys ----------------------------------------------------


# The driver settings the extensions read while they generate code (sections
# whole); code compiled under other values is never reused.
LOWERING_SETTINGS = ("inductor", "triton", "cuda", "gemm_use_fast_accum")


def _settings_parts() -> List[str]:
    from zolvane.fx_compiler import config as fx_config

    parts = []
    for name in LOWERING_SETTINGS:
        value = getattr(fx_config, name)
        values = getattr(value, "_values", None)  # a section: all its settings
        parts.append(f"{name}:{sorted((k, repr(v)) for k, v in values.items()) if values is not None else repr(value)}")
    return parts


@functools.lru_cache(maxsize=None)
def package_ops_digest() -> str:
    """A digest of the code behind the package's operators: the sources of the
    fused ops (``torch.ops.zolvane``) and everything they import, and the native
    modules (``zolvane_inductor``, ``zolvane_cuda``).  Compiled code calls these
    operators, and was planned from their fake kernels, by name: code compiled
    against another build of them is never reused."""
    import zolvane
    from zolvane.inductor.sourcedigest import module_digest

    digest = hashlib.sha256(module_digest("zolvane.nn.functional").encode())
    for native in (zolvane.opstubs, zolvane.gpuops):
        with open(native.__file__, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def extensions_cache_key() -> str:
    """A digest of the active extensions, of the driver settings they read and of
    the package's operators."""
    parts = [f"{e.name}={e.key}" for e in sorted(_extensions.values(), key=lambda e: e.name)]
    parts.append(package_ops_digest())
    parts += _settings_parts()
    parts.append(f"kept:{[str(k.aten_op) for k in _kept_ops_in_force()]}")
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()


@functools.lru_cache(maxsize=None)
def _lowering_sources_digest() -> str:
    from zolvane.inductor.sourcedigest import module_digest

    return module_digest(*LOWERING_MODULES)


def extensions_source_key() -> str:
    """What ``extensions_cache_key`` stands for, known without importing the
    lowering modules: their sources (and every package module they import) stand
    for the extensions and kept ops they register, whose conditions read the driver
    settings below and Inductor's settings (which the callers key); extensions and
    kept ops registered elsewhere count by their keys."""
    parts = [_lowering_sources_digest(), package_ops_digest()] + _settings_parts()
    parts += [f"{e.name}={e.key}" for e in sorted(_extensions.values(), key=lambda e: e.name) if not e.builtin]
    parts.append(f"kept:{[str(k.aten_op) for k in _kept_ops_in_force() if not k.builtin]}")
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()


def _key_pass(inner):
    """A post-grad custom pass that runs ``inner`` (the caller's, may be None) and
    whose uuid carries the extensions' key into Inductor's cache keys."""
    from torch._inductor.custom_graph_pass import CustomGraphPass

    key = extensions_cache_key()

    class ZolvaneExtensionsKey(CustomGraphPass):
        def __call__(self, graph):
            if inner is not None:
                return inner(graph)

        def uuid(self):
            inner_uuid = inner.uuid() if inner is not None else None
            return ("zolvane-inductor-extensions", key, inner_uuid)

    return ZolvaneExtensionsKey()


@contextlib.contextmanager
def zolvane_inductor_extensions() -> Iterator[None]:
    """Puts zolvane's Inductor extensions in force on this thread for the block
    (nested use is harmless)."""
    if extensions_active():
        yield
        return
    load_lowering_modules()
    from torch._inductor import config as inductor_config
    from torch._inductor.custom_graph_pass import CustomGraphPass

    inner = inductor_config.post_grad_custom_post_pass
    patches = {}
    if inner is None or isinstance(inner, CustomGraphPass):
        patches["post_grad_custom_post_pass"] = _key_pass(inner)
    else:  # a caller's pass Inductor cannot key: keep it and keep out of the cache
        patches["fx_graph_cache"] = False
    _state.depth = 1
    try:
        with inductor_config.patch(patches), contextlib.ExitStack() as stack:
            for extension in list(_extensions.values()):
                if extension.context is not None:
                    manager = extension.context()
                    if manager is not None:
                        stack.enter_context(manager)
            yield
    finally:
        _state.depth = 0
