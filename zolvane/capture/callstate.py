"""What a call reads besides its arguments that users switch between calls.

A CUDA graph or a trace records one call, and with it the state the call ran in:
the autocast state, the default dtype, the mode of every module, the switches
that adapter and attention layers read in their forward, and the hooks that run
around forwards.  ``call_state(modules)`` reads that state as one hashable
``CallState``, so that a capture wrapper keys its captures by it (or runs eagerly
under a state its capture was not made in):

- ``autocast``: per device type ("cpu", "cuda"), the autocast dtype when autocast
  is on, else None;
- ``default_dtype``: ``torch.get_default_dtype()``, which factory calls such as
  ``torch.ones`` in a forward follow;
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
    identity, as ``set_attn_processor`` leaves it, and the processor's own plain
    attributes by value (an IP-Adapter processor's ``scale``, as
    ``set_ip_adapter_scale`` sets it), other objects it holds by identity;
- ``hooks``: the forward hooks and pre-hooks (with kwargs or not) of every module
  under the watched ones, the process-wide ones, and a ``forward`` a module was
  given as an attribute of its own (other than its class's own forward bound to
  it, which diffusers' hooks leave behind when the last one is removed), each
  by identity: a hook is taken to compute the same for the same inputs, as a
  module does;
- ``stateful_hooks``: the names of the hooks in diffusers' hook registry on those
  modules (pyramid attention broadcast, faster and first-block caches, layerwise
  casting, group offloading...).  These keep state from call to call or move
  weights around every forward, so no capture can replay them: the capture roads
  run a call carrying any of them eagerly (``stateful_hooks_reason``), or refuse
  to capture it (``refuse_stateful_hooks``).

Other plain attributes of modules (a norm's ``eps``, an activation's
``approximate``) are not read here: the capture roads note the ones a captured or
traced call read and check just those (``zolvane.capture.attrreads``).

What a capture holds of the watched modules themselves is ``held_state``: the
modules under them by identity (a layer swapped for another, with weights or
without, shows) and their parameters and buffers with where their memory is.

Which modules hold the switches and hooks is found once per watched module and
kept (a walk of a Flux-sized tree costs milliseconds, more than reading the
state).  The tree is walked again when its shape may have changed: torch's
registration of a new submodule, parameter or buffer on one of its modules
(attribute assignment, ``add_module``, ``ModuleList`` and ``ModuleDict``
assignment or append; re-assigning a parameter or buffer that is already there
does not count), or a ``ModuleList`` or ``Sequential`` changing size
(``insert``), so adapter layers and processors added later are seen.  Which
modules carry hooks is looked for again when a hook was registered anywhere or a
module gained or lost an attribute (as diffusers' hooks are installed).  Modules
and hooks written into torch's dicts past its own methods are not seen.
"""
import collections
import contextlib
import functools
import itertools
import operator
import threading
import weakref

import torch

from zolvane.capture.values import Identity, Unfollowable, value_key
from zolvane.capture.wrapping import modules_named_by
from zolvane.utils.compat import (global_forward_hook_dicts, has_forward_hooks, hook_handles_made,
                                  module_forward_hook_dicts)

__all__ = ["CallState", "call_state", "state_difference", "held_tensors", "held_state", "stale_reason",
           "watched_modules", "own_forward", "autocast_off", "autocast_weight_cache_off", "stateful_hooks_reason",
           "refuse_stateful_hooks", "StatefulHooksError"]

CallState = collections.namedtuple("CallState", "autocast default_dtype training switches hooks stateful_hooks")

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


def _followed(value):
    """``value`` as a hashable key member (``value_key``); one too large to
    follow on every call by identity."""
    try:
        return value_key(value)
    except Unfollowable:
        return Identity(value)


@functools.lru_cache(maxsize=None)
def _descriptor_in_front(cls, name) -> bool:
    return hasattr(type(getattr(cls, name, None)), "__set__")


def _held_plainly(module, name) -> bool:
    """Whether reading ``name`` of ``module`` reads its ``__dict__`` entry (one
    is there, and no descriptor of its class stands in front of it): a walk may
    then read the entry directly, which is much cheaper per call."""
    return name in module.__dict__ and not _descriptor_in_front(type(module), name)


# What peft's adapter layers keep their switches in.
_ADAPTER_SWITCHES = ("_active_adapter", "_disable_adapters", "merged_adapters", "scaling", "cast_input_dtype_enabled")
_read_adapter_switches = operator.itemgetter(*_ADAPTER_SWITCHES)


def _is_adapter_layer(module) -> bool:
    return "_active_adapter" in module.__dict__


# What else peft keeps on an adapter layer, per adapter, besides the switches:
# changed by its own methods only (adding an adapter registers new modules,
# which ``held_state`` follows).
_ADAPTER_BOOKKEEPING = frozenset(_ADAPTER_SWITCHES + ("lora_variant", "use_dora", "lora_bias", "_caches", "kwargs"))


def adapter_bookkeeping(module) -> frozenset:
    """The names of peft's own state on ``module`` when it is an adapter layer
    (its switches and per-adapter settings); empty for any other module."""
    return _bookkeeping_of(type(module)) if _is_adapter_layer(module) else frozenset()


@functools.lru_cache(maxsize=None)
def _bookkeeping_of(cls) -> frozenset:
    return _ADAPTER_BOOKKEEPING.union(getattr(cls, "adapter_layer_names", ()), getattr(cls, "other_param_names", ()))


def _has_usual_adapter_switches(layer) -> bool:
    attributes = layer.__dict__
    return (all(_held_plainly(layer, name) for name in _ADAPTER_SWITCHES)
            and type(attributes["merged_adapters"]) is list and type(attributes["scaling"]) is dict)


def _usual_adapter_switches(layer_attributes):
    # Every call reads these for every adapter layer (hundreds in a Flux LoRA), so
    # the forms peft keeps them in (a name or a list of names, a list, a dict of
    # float scales) are keyed in one pass, from the layers' ``__dict__``.
    return tuple([((active,) if type(active) is str else tuple(active), disabled, tuple(merged),
                   tuple(scaling.items()), cast)
                  for active, disabled, merged, scaling, cast in map(_read_adapter_switches, layer_attributes)])


def _other_adapter_switches(layer):
    get = layer.__dict__.get  # a miss must not go through ``Module.__getattr__``
    return tuple(_followed(get(name)) for name in _ADAPTER_SWITCHES)


def _is_attention(module) -> bool:
    return callable(getattr(type(module), "set_processor", None))


# What every module holds in its ``__dict__`` for torch itself.
_MODULE_INTERNALS = frozenset(vars(torch.nn.Module()))


def _own_attributes(obj):
    """The plain attributes a processor reads in its forward: everything in its
    ``__dict__`` but, for a module processor, torch's own bookkeeping (its
    submodules and parameters are walked as modules)."""
    attributes = getattr(obj, "__dict__", None)
    if not attributes:
        return ()
    if isinstance(obj, torch.nn.Module):
        return tuple((name, _followed(attributes[name])) for name in sorted(attributes.keys() - _MODULE_INTERNALS))
    return tuple((name, _followed(value)) for name, value in attributes.items())


def _attention_processor(attention):
    processor = attention.__dict__.get("processor", attention._modules.get("processor"))
    return Identity(processor), _own_attributes(processor)


# ---- hooks ---------------------------------------------------------------------------------


def _hook_entries(hooks, with_kwargs, always_called):
    return tuple((Identity(hook), key in with_kwargs, key in always_called) for key, hook in hooks.items())


def _forward_hooks(hook_dicts):
    pre, pre_with_kwargs, post, post_with_kwargs, always_called = hook_dicts
    if not pre and not post:
        return ()
    return _hook_entries(pre, pre_with_kwargs, ()), _hook_entries(post, post_with_kwargs, always_called)


def own_forward(module):
    """The ``forward`` ``module`` holds as an attribute of its own (as diffusers'
    and accelerate's hooks and patches install), or None.  Its class's forward
    bound to it (what diffusers leaves once its last hook is removed) is none."""
    forward = module.__dict__.get("forward")
    if forward is None:
        return None
    if getattr(forward, "__self__", None) is module and getattr(forward, "__func__", None) is getattr(
            type(module), "forward", None):
        return None
    return forward


def _hooks_of(module):
    """What runs around ``module``'s forward: its forward hooks and pre-hooks, and
    a ``forward`` of its own; None when nothing does."""
    forward = own_forward(module)
    hooks = _forward_hooks(module_forward_hook_dicts(module.__dict__))
    if forward is None and not hooks:
        return None
    return Identity(module), hooks, None if forward is None else Identity(forward)


def _diffusers_hook_names(module):
    registry = module.__dict__.get("_diffusers_hook")
    return tuple(getattr(registry, "hooks", None) or ())


def _carries_hooks(module) -> bool:
    attributes = module.__dict__
    return "forward" in attributes or "_diffusers_hook" in attributes or has_forward_hooks(attributes)


def global_hooks():
    """The process-wide forward hooks, which run around every module's forward."""
    return _forward_hooks(global_forward_hook_dicts())


class StatefulHooksError(ValueError):
    """A capture was asked for of a callable whose modules carry hooks of diffusers'
    hook registry, which run with state of their own on every call."""


def stateful_hooks_reason(names) -> str:
    return (f"its modules carry diffusers hooks ({', '.join(names)}) that run with state of their own on every "
            f"call, which a capture cannot replay")


def refuse_stateful_hooks(state: "CallState", name: str) -> None:
    """Raise ``StatefulHooksError`` for a capture of ``name`` in ``state`` when its
    modules carry diffusers' stateful hooks."""
    if state.stateful_hooks:
        raise StatefulHooksError(f"Cannot capture {name}: {stateful_hooks_reason(state.stateful_hooks)}; call it "
                                 f"eagerly, or capture it without those hooks")


# ---- the walk kept per watched module --------------------------------------------------

# Registrations that may change the shape of a tree: (number, id of the module
# registered into), the latest few.  A kept walk is current while none of those
# made since it was walked went into one of its modules.
_changes = collections.deque(maxlen=4096)
_change_numbers = itertools.count(1)
_last_change = [0]
_changes_lock = threading.Lock()
_hooks_installed = [False]


def _note_change(module):
    with _changes_lock:
        number = next(_change_numbers)
        _changes.append((number, id(module)))
        _last_change[0] = number


# Told of every registration into a module before it is made (``listen(module,
# name)``): the recordings of what a captured forward writes.
registration_listeners = []


def _on_module_registration(module, name, value):
    for listen in registration_listeners:
        listen(module, name)
    if module._modules.get(name) is not value:
        _note_change(module)


def _on_parameter_registration(module, name, value):
    for listen in registration_listeners:
        listen(module, name)
    if name not in module._parameters:  # a new slot, not a parameter re-assigned
        _note_change(module)


def _on_buffer_registration(module, name, value):
    for listen in registration_listeners:
        listen(module, name)
    if name not in module._buffers:
        _note_change(module)


def install_registration_hooks():
    with _changes_lock:
        if not _hooks_installed[0]:
            module = torch.nn.modules.module
            module.register_module_module_registration_hook(_on_module_registration)
            module.register_module_parameter_registration_hook(_on_parameter_registration)
            module.register_module_buffer_registration_hook(_on_buffer_registration)
            _hooks_installed[0] = True


# Containers without a forward of their own: their flag is read by no call.
_WITHOUT_FORWARD = (torch.nn.ModuleList, torch.nn.ModuleDict, torch.nn.ParameterList, torch.nn.ParameterDict)
# Containers whose ``insert`` writes their submodules past torch's registration.
_INSERTING = (torch.nn.ModuleList, torch.nn.Sequential)
_training = operator.attrgetter("training")
_training_held = operator.itemgetter("training")
_submodules = operator.attrgetter("_modules")


class _HookScan:
    """Which modules of a walk carry hooks, and what the scan that found them saw:
    the hook handles made by then and how many attributes each module had."""

    __slots__ = ("handles", "attribute_counts", "hooked", "root_hooked")

    def __init__(self, walk, root):
        self.handles = hook_handles_made()
        self.attribute_counts = walk.attribute_counts(root)
        self.root_hooked = _carries_hooks(root)
        self.hooked = tuple(m for m in walk.modules if _carries_hooks(m))

    def current(self, walk, root) -> bool:
        return self.handles == hook_handles_made() and self.attribute_counts == walk.attribute_counts(root)

    def members(self, root):
        return (root, *self.hooked) if self.root_hooked else self.hooked


class _Walk:
    """The modules under one watched module whose state a call reads, by kind.

    Walks are kept in a mapping that holds the watched modules weakly, so a walk
    holds the watched module's descendants but not the module itself (which
    would keep it alive for good): the module joins its groups as they are read.
    """

    __slots__ = ("changes_seen", "ids", "modules", "layout", "attributes", "groups", "root_groups", "sizes",
                 "hook_scan", "flag_attributes", "adapter_attributes")

    def __init__(self, root):
        self.changes_seen = _last_change[0]
        modules = tuple(root.modules())  # the root first
        self.ids = frozenset(map(id, modules))
        self.modules = modules[1:]
        # The modules under the root, by identity: the very same object for as
        # long as they stay the same, so that comparing it costs nothing.
        self.layout = self.modules
        self.attributes = tuple(m.__dict__ for m in self.modules)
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
        self.hook_scan = _HookScan(self, root)
        # The flags and adapter switches are read from the modules' ``__dict__``
        # where they all sit there (the usual case); the root's flag through the
        # root, which the walk does not hold.
        flagged = self.groups["flagged"]
        self.flag_attributes = (tuple(m.__dict__ for m in flagged)
                                if all(_held_plainly(m, "training") for m in flagged) else None)
        self.adapter_attributes = tuple(m.__dict__ for m in self.groups["usual_adapters"])

    def _members(self, root, group):
        members = self.groups[group]
        return (root, *members) if group in self.root_groups else members

    def _sizes(self, root):
        return tuple(map(len, map(_submodules, self._members(root, "inserting"))))

    def attribute_counts(self, root):
        return len(root.__dict__), tuple(map(len, self.attributes))

    def _registered_into(self) -> bool:
        """Whether a registration made since the walk went into one of its modules
        (forgotten registrations count as such)."""
        with _changes_lock:
            last = _last_change[0]
            if not _changes or _changes[0][0] > self.changes_seen + 1:
                return True
            if any(module_id in self.ids for number, module_id in _changes if number > self.changes_seen):
                return True
        self.changes_seen = last
        return False

    def current(self, root) -> bool:
        """Whether no module can have come or gone under ``root`` since the walk."""
        if self.changes_seen != _last_change[0] and self._registered_into():
            return False
        return self._sizes(root) == self.sizes

    def training(self, root):
        if self.flag_attributes is None:
            return tuple(map(_training, self._members(root, "flagged")))
        flags = tuple(map(_training_held, self.flag_attributes))
        return (root.training, *flags) if "flagged" in self.root_groups else flags

    def switches(self, root):
        usual_adapters = self.adapter_attributes
        if "usual_adapters" in self.root_groups:
            usual_adapters = (root.__dict__, *usual_adapters)
        return (_usual_adapter_switches(usual_adapters),
                tuple(map(_other_adapter_switches, self._members(root, "other_adapters"))),
                tuple(map(_attention_processor, self._members(root, "attentions"))))

    def _hooked(self, root):
        scan = self.hook_scan
        if not scan.current(self, root):
            scan = self.hook_scan = _HookScan(self, root)
        return scan.members(root)

    def hooks(self, root):
        """(what runs around the forwards of the modules carrying hooks, the names
        of the diffusers hooks among them)."""
        hooked = self._hooked(root)
        if not hooked:
            return (), ()
        return (tuple(hooks for hooks in map(_hooks_of, hooked) if hooks is not None),
                tuple(itertools.chain.from_iterable(map(_diffusers_hook_names, hooked))))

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
        install_registration_hooks()
        old, walk = walk, _Walk(root)
        if old is not None and old.layout == walk.modules:
            walk.layout = old.layout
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
    hooks = [walk.hooks(root) for walk, root in walks]
    stateful = tuple(sorted(set(itertools.chain.from_iterable(names for _, names in hooks))))
    return CallState(autocast_state(), torch.get_default_dtype(), training,
                     tuple(walk.switches(root) for walk, root in walks),
                     (global_hooks(), tuple(per_module for per_module, _ in hooks)), stateful)


def held_tensors(modules):
    """The parameters and buffers held under ``modules`` now, read through the
    kept walks (much cheaper per call than ``parameters()`` and ``buffers()``)."""
    return [t for m in modules for t in _walk_of(m).tensors(m)]


HeldState = collections.namedtuple("HeldState", "modules layouts tensors")


def held_state(modules, tensors=None) -> HeldState:
    """What a capture reading ``modules`` holds of them: the modules themselves,
    the modules under each (by identity), and their parameters and buffers
    (``tensors``, when the caller read them already) with where their memory is.
    Swapping a layer, or replacing a parameter or buffer, changes it; updating
    one in place does not."""
    if tensors is None:
        tensors = held_tensors(modules)
    return HeldState(tuple(modules), tuple(_walk_of(m).layout if type(m).__hash__ is not None else tuple(m.modules())
                                           for m in modules), [(t, t.data_ptr()) for t in tensors])


def stale_reason(now: HeldState, then: HeldState):
    """Why a capture made holding ``then`` cannot serve a call holding ``now``
    (a layer swapped, weights replaced); None when they agree."""
    if len(now.modules) != len(then.modules) or any(a is not b for a, b in zip(now.modules, then.modules)):
        return "the modules it reads are other modules now"
    for root, layout, old in zip(now.modules, now.layouts, then.layouts):
        if layout is not old and layout != old:
            return f"a layer of its modules was swapped for another ({_first_swapped(root, layout, old)})"
    if len(now.tensors) != len(then.tensors) or any(
            t is not old or ptr != old_ptr for (t, ptr), (old, old_ptr) in zip(now.tensors, then.tensors)):
        return "its parameters or buffers were replaced"
    return None


def _first_swapped(root, layout, old) -> str:
    """The path of the first module under ``root`` that came since ``old`` (or
    the class of the first that went, when none came)."""
    before = set(map(id, old))
    came = next((m for m in layout if id(m) not in before), None)
    if came is None:
        now = set(map(id, layout))
        gone = next((m for m in old if id(m) not in now), None)
        return f"a {type(gone).__name__} removed"
    names = {id(m): name for name, m in root.named_modules(remove_duplicate=False)}
    return names.get(id(came), type(came).__name__)


# Why a capture made in one state does not serve a call in another.
DIFFERENCE_REASONS = {
    "autocast": "the autocast state differs from the one it was captured under",
    "default_dtype": "the default dtype differs from the one it was captured under",
    "training": "a training flag of its modules differs from the one it was captured with",
    "switches": "an adapter or attention-processor setting of its modules differs from the one it was captured with",
    "hooks": "the forward hooks of its modules (or the global ones) differ from those it was captured with",
}


def state_difference(now: CallState, captured: CallState):
    """What differs between two states, as the reason a capture made in
    ``captured`` cannot serve a call in ``now``; None when they agree.  Stateful
    hooks are a reason of their own, asked for before this."""
    for field in DIFFERENCE_REASONS:
        if getattr(now, field) != getattr(captured, field):
            return DIFFERENCE_REASONS[field]
    return None
