"""What a call reads besides its arguments that users switch between calls.

A CUDA graph or a trace records one call, and with it the state the call ran in:
the autocast state, the mode of every module, and the switches that adapter and
attention layers read in their forward.  ``call_state(modules)`` reads that state
as one hashable ``CallState``, so that a capture wrapper keys its captures by it
(or runs eagerly under a state its capture was not made in):

- ``autocast``: per device type ("cpu", "cuda"), the autocast dtype when autocast
  is on, else None;
- ``training``: the ``training`` flag of every module under the watched ones, in
  walk order;
- ``switches``, per module that has them:
  - peft adapter layers (any module holding ``_active_adapter``): the active
    adapters, the disable flag, the merged adapters, the adapter scales
    (``scaling``) and the input-cast switch, as ``set_adapters``,
    ``set_adapter``, ``disable_adapters``/``enable_adapters``,
    ``fuse_lora``/``unfuse_lora`` and ``set_scale`` leave them;
  - attention modules (those with ``set_processor``): their processor, by
    identity, as ``set_attn_processor`` leaves it.

Other plain attributes of modules and processors, forward hooks and a processor's
own attributes are not read.

Which modules hold the switches is found once per watched module and kept (a
walk of a Flux-sized tree costs milliseconds); torch's registration of a
submodule anywhere (attribute assignment, ``add_module``, ``ModuleList`` and
``ModuleDict`` assignment or append) makes the next read walk again, so adapter
layers and processors added later are seen.
"""
import collections
import contextlib
import operator
import sys
import threading
import weakref

import torch

__all__ = ["CallState", "call_state", "state_difference", "watched_modules", "autocast_off", "autocast_weight_cache_off"]

CallState = collections.namedtuple("CallState", "autocast training switches")

AUTOCAST_DEVICE_TYPES = ("cpu", "cuda")


def autocast_state() -> tuple:
    return tuple(torch.get_autocast_dtype(device_type) if torch.is_autocast_enabled(device_type) else None
                 for device_type in AUTOCAST_DEVICE_TYPES)


@contextlib.contextmanager
def autocast_off():
    """Autocast off on every device type the state reads."""
    with contextlib.ExitStack() as stack:
        for device_type in AUTOCAST_DEVICE_TYPES:
            stack.enter_context(torch.autocast(device_type, enabled=False))
        yield


@contextlib.contextmanager
def autocast_weight_cache_off():
    """Keep autocast from serving casts of weights from its cache while a call is
    captured or traced.  The cache keeps the cast copy of a weight for the rest of
    the autocast region; a capture reading that copy would read memory freed when
    the region ends, and would not see the weight updated in place."""
    enabled = torch.is_autocast_cache_enabled()
    torch.set_autocast_cache_enabled(False)
    try:
        yield
    finally:
        torch.set_autocast_cache_enabled(enabled)


# ---- which modules a callable reads ------------------------------------------------


def owning_module(func):
    """``func`` itself when it is a module, else the module it is bound to, else None."""
    if isinstance(func, torch.nn.Module):
        return func
    owner = getattr(func, "__self__", None)
    return owner if isinstance(owner, torch.nn.Module) else None


def _modules_named_by(func):
    """Modules a plain function reaches directly: held in its closure, or globals
    its code names (``lambda x: net(x)`` in either form)."""
    code = getattr(func, "__code__", None)
    if code is None:
        return []
    values = []
    for cell in getattr(func, "__closure__", None) or ():
        try:
            values.append(cell.cell_contents)
        except ValueError:  # a cell not yet bound
            pass
    scope = getattr(func, "__globals__", {})
    values.extend(scope[name] for name in code.co_names if name in scope)
    return [v for v in values if isinstance(v, torch.nn.Module)]


def watched_modules(func, modules=()):
    """The modules whose state a capture of ``func`` reads, as far as they can be
    seen from outside: the module ``func`` is or is bound to (else the modules it
    names directly), then the ``modules`` the caller names.  Meant to be looked up
    on every call, so that rebinding a name to another module shows too."""
    owner = owning_module(func)
    found = [owner] if owner is not None else _modules_named_by(func)
    found.extend(modules)
    unique = {id(m): m for m in found}
    return list(unique.values())


# ---- switches ----------------------------------------------------------------------------


class _Identity:
    """A key member equal only to the key member of the same object; it holds the
    object, so its id cannot be reused while the key lives."""

    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return type(other) is _Identity and other.obj is self.obj

    def __hash__(self):
        return id(self.obj)


def _frozen(value):
    """``value`` as a hashable key member: plain values as they are, containers by
    their contents, anything else by identity."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return tuple((k, _frozen(v)) for k, v in value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return (type(value), *map(_frozen, value))
    return _Identity(value)


def _adapter_switches(layer):
    # Every call reads these for every adapter layer (hundreds in a Flux LoRA), so
    # the usual forms (a name, a list of names, a dict of float scales) are keyed
    # directly.  Read from the instance dictionary: they are plain attributes,
    # and a miss must not go through ``Module.__getattr__``.
    get = layer.__dict__.get
    active, merged, scaling = get("_active_adapter"), get("merged_adapters"), get("scaling")
    return (active if type(active) is str else _frozen(active),
            get("_disable_adapters"),
            tuple(merged) if type(merged) is list else _frozen(merged),
            tuple(scaling.items()) if type(scaling) is dict else _frozen(scaling),
            get("cast_input_dtype_enabled"))


def _attention_processor(attention):
    return _Identity(attention.__dict__.get("processor", attention._modules.get("processor")))


def _switch_reader(module):
    """How to read the switches of ``module``, or None when it has none."""
    if "_active_adapter" in module.__dict__:
        return _adapter_switches
    if callable(getattr(type(module), "set_processor", None)):
        return _attention_processor
    return None


# ---- the walk kept per watched module --------------------------------------------------

# Bumped whenever torch registers a submodule anywhere: a kept walk older than
# that may miss a module.
_registrations = [0]
_hook_lock = threading.Lock()
_hook_installed = [False]


def _count_registration(module, name, submodule):
    _registrations[0] += 1


def _install_registration_hook():
    with _hook_lock:
        if not _hook_installed[0]:
            torch.nn.modules.module.register_module_module_registration_hook(_count_registration)
            _hook_installed[0] = True


class _Walk:
    """The modules under one watched module and the readers of their switches."""

    __slots__ = ("registrations", "modules", "switches")

    def __init__(self, root):
        self.registrations = _registrations[0]
        self.modules = tuple(root.modules())
        self.switches = tuple((reader, m) for m in self.modules if (reader := _switch_reader(m)) is not None)


_walks = weakref.WeakKeyDictionary()
_walks_lock = threading.Lock()
_training = operator.attrgetter("training")


def _walk_of(root):
    walk = _walks.get(root)
    if walk is None or walk.registrations != _registrations[0]:
        _install_registration_hook()
        walk = _Walk(root)
        with _walks_lock:
            _walks[root] = walk
    return walk


def call_state(modules) -> CallState:
    """The state a call of a callable reading ``modules`` runs in (see the module
    documentation for what is read)."""
    walks = [_walk_of(m) for m in modules]
    training = tuple(flag for walk in walks for flag in map(_training, walk.modules))
    switches = tuple(read(m) for walk in walks for read, m in walk.switches)
    return CallState(autocast_state(), training, switches)


# Why a capture made in one state does not serve a call in another.
DIFFERENCE_REASONS = {
    "autocast": "the autocast state differs from the one it was captured under",
    "training": "a training flag of its modules differs from the one it was captured with",
    "switches": "an adapter or attention-processor setting of its modules differs from the one it was captured with",
}


def state_difference(now: CallState, captured: CallState):
    """What differs between two states, as the reason a capture made in
    ``captured`` cannot serve a call in ``now``; None when they agree."""
    for field in CallState._fields:
        if getattr(now, field) != getattr(captured, field):
            return DIFFERENCE_REASONS[field]
    return None
