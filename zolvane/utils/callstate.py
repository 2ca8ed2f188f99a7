"""What a call reads besides its arguments that users switch between calls.

A CUDA graph or a trace records one call, and with it the state the call ran in:
the autocast state, the mode of every module, and the switches that adapter and
attention layers read in their forward.  ``call_state(modules)`` reads that state
as one hashable ``CallState``, so that a capture wrapper keys its captures by it
(or runs eagerly under a state its capture was not made in):

- ``autocast``: per device type ("cpu", "cuda"), the autocast dtype when autocast
  is on, else None;
- ``training``: the ``training`` flag of every module under the watched ones, in
  walk order (containers without a forward of their own, ``ModuleList`` and
  ``ModuleDict``, excepted): a flag flipped anywhere, on a dropout deep inside
  say, counts;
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
walk of a Flux-sized tree costs milliseconds, more than reading the state):
torch's registration of a submodule, parameter or buffer anywhere (attribute
assignment, ``add_module``, ``ModuleList`` and ``ModuleDict`` assignment or
append), and a ``ModuleList`` or ``Sequential`` changing size (``insert``), make
the next read walk again, so adapter layers and processors added later are seen.
Modules written into ``_modules`` past torch's own methods are not.
"""
import collections
import contextlib
import operator
import threading
import weakref

import torch

from zolvane.utils.capture import modules_named_by

__all__ = ["CallState", "call_state", "state_difference", "held_tensors", "watched_modules", "autocast_off",
           "autocast_weight_cache_off"]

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


def watched_modules(func, modules=()):
    """The modules whose state a capture of ``func`` reads, as far as they can be
    seen from outside: the module ``func`` is or is bound to (else the modules it
    names directly), then the ``modules`` the caller names.  Meant to be looked up
    on every call, so that rebinding a name to another module shows too."""
    owner = owning_module(func)
    found = [owner] if owner is not None else modules_named_by(func)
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


# What peft's adapter layers keep their switches in.
_ADAPTER_SWITCHES = ("_active_adapter", "_disable_adapters", "merged_adapters", "scaling", "cast_input_dtype_enabled")
_read_adapter_switches = operator.attrgetter(*_ADAPTER_SWITCHES)


def _is_adapter_layer(module) -> bool:
    return "_active_adapter" in module.__dict__


def _has_usual_adapter_switches(layer) -> bool:
    attributes = layer.__dict__
    return (all(name in attributes for name in _ADAPTER_SWITCHES) and type(attributes["merged_adapters"]) is list
            and type(attributes["scaling"]) is dict)


def _usual_adapter_switches(layers):
    # Every call reads these for every adapter layer (hundreds in a Flux LoRA), so
    # the forms peft keeps them in (a name or a list of names, a list, a dict of
    # float scales) are keyed in one pass.
    return tuple([((active,) if type(active) is str else tuple(active), disabled, tuple(merged),
                   tuple(scaling.items()), cast)
                  for active, disabled, merged, scaling, cast in map(_read_adapter_switches, layers)])


def _other_adapter_switches(layer):
    get = layer.__dict__.get  # a miss must not go through ``Module.__getattr__``
    return tuple(_frozen(get(name)) for name in _ADAPTER_SWITCHES)


def _is_attention(module) -> bool:
    return callable(getattr(type(module), "set_processor", None))


def _attention_processor(attention):
    return _Identity(attention.__dict__.get("processor", attention._modules.get("processor")))


# ---- the walk kept per watched module --------------------------------------------------

# Bumped whenever torch registers a submodule, a parameter or a buffer anywhere: a
# kept walk older than that may miss one.
_registrations = [0]
_hooks_lock = threading.Lock()
_hooks_installed = [False]


def _count_registration(module, name, value):
    _registrations[0] += 1


def _install_registration_hooks():
    with _hooks_lock:
        if not _hooks_installed[0]:
            for register in (torch.nn.modules.module.register_module_module_registration_hook,
                             torch.nn.modules.module.register_module_parameter_registration_hook,
                             torch.nn.modules.module.register_module_buffer_registration_hook):
                register(_count_registration)
            _hooks_installed[0] = True


# Containers without a forward of their own: their flag is read by no call.
_WITHOUT_FORWARD = (torch.nn.ModuleList, torch.nn.ModuleDict, torch.nn.ParameterList, torch.nn.ParameterDict)
# Containers whose ``insert`` writes their submodules past torch's registration.
_INSERTING = (torch.nn.ModuleList, torch.nn.Sequential)
_training = operator.attrgetter("training")
_submodules = operator.attrgetter("_modules")


class _Walk:
    """The modules under one watched module whose state a call reads, by kind.

    Walks are kept in a mapping that holds the watched modules weakly, so a walk
    holds the watched module's descendants but not the module itself (which
    would keep it alive for good): the module joins its groups as they are read.
    """

    __slots__ = ("registrations", "groups", "root_groups", "sizes")

    def __init__(self, root):
        self.registrations = _registrations[0]
        modules = tuple(root.modules())  # the root first
        adapters = [m for m in modules if _is_adapter_layer(m)]
        groups = {
            "inserting": [m for m in modules if isinstance(m, _INSERTING)],
            "flagged": [m for m in modules if type(m) not in _WITHOUT_FORWARD],
            "usual_adapters": [m for m in adapters if _has_usual_adapter_switches(m)],
            "other_adapters": [m for m in adapters if not _has_usual_adapter_switches(m)],
            "attentions": [m for m in modules if _is_attention(m) and not _is_adapter_layer(m)],
            "holders": [m for m in modules if m._parameters or m._buffers],
        }
        self.root_groups = frozenset(name for name, members in groups.items() if members and members[0] is root)
        self.groups = {name: tuple(m for m in members if m is not root) for name, members in groups.items()}
        self.sizes = self._sizes(root)

    def _members(self, root, group):
        members = self.groups[group]
        return (root, *members) if group in self.root_groups else members

    def _sizes(self, root):
        return tuple(map(len, map(_submodules, self._members(root, "inserting"))))

    def current(self, root) -> bool:
        """Whether no module can have come or gone under ``root`` since the walk."""
        return self.registrations == _registrations[0] and self._sizes(root) == self.sizes

    def training(self, root):
        return tuple(map(_training, self._members(root, "flagged")))

    def switches(self, root):
        return (_usual_adapter_switches(self._members(root, "usual_adapters")),
                tuple(map(_other_adapter_switches, self._members(root, "other_adapters"))),
                tuple(map(_attention_processor, self._members(root, "attentions"))))

    def tensors(self, root):
        """The parameters and buffers the modules hold now (each module's own, in
        walk order; one shared by two modules comes twice)."""
        return [t for m in self._members(root, "holders") for t in (*m._parameters.values(), *m._buffers.values())
                if t is not None]


_walks = weakref.WeakKeyDictionary()
_walks_lock = threading.Lock()


def _walk_of(root):
    try:
        walk = _walks.get(root)
    except TypeError:  # a module class that is not hashable: walked on every read
        return _Walk(root)
    if walk is None or not walk.current(root):
        _install_registration_hooks()
        walk = _Walk(root)
        with _walks_lock:
            _walks[root] = walk
    return walk


def call_state(modules) -> CallState:
    """The state a call of a callable reading ``modules`` runs in (see the module
    documentation for what is read)."""
    walks = [(_walk_of(m), m) for m in modules]
    # One module is the usual case: its flags need no joining.
    if len(walks) == 1:
        training = walks[0][0].training(walks[0][1])
    else:
        training = tuple(flag for walk, root in walks for flag in walk.training(root))
    return CallState(autocast_state(), training, tuple(walk.switches(root) for walk, root in walks))


def held_tensors(modules):
    """The parameters and buffers held under ``modules`` now, read through the
    kept walks (much cheaper per call than ``parameters()`` and ``buffers()``)."""
    return [t for m in modules for t in _walk_of(m).tensors(m)]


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
