"""The plain attributes of modules that a captured or traced call read.

A CUDA graph or a trace bakes in every plain value its forward read from its
modules: a norm's ``eps``, a timestep projection's ``scale``, an activation's
``approximate``.  Keying every such attribute of every module on every call
costs milliseconds on a Flux-sized tree, so the capture roads learn which ones a
call reads while it is captured or traced, and check just those afterwards:

- ``Recording(modules)``, entered around the runs of one capture (its
  warm-ups too) or around the traced call, notes the attributes of modules
  that the call reads on this thread, with the value each had at its first
  read.  Read are values a capture bakes in: ``None``, booleans, numbers,
  strings, bytes, dtypes, devices, enum members, functions, and tuples,
  frozensets and (non-empty) lists of those, by value; other lists by identity
  (one changed in place is not seen); tensors a module holds as plain
  attributes (not parameters or buffers) by identity.  Not noted: what the call
  state keys already (``training``, the hooks, a ``forward`` of a module's
  own, peft's adapter switches) and torch's own bookkeeping; dicts and other
  objects (a processor is keyed by the call state); and anything read other
  than through attribute access (``vars(m)``, ``m.__dict__[...]``).  A value
  read from the module's class counts too: the module must not gain an
  attribute of its own of that name.  A value neither the module nor its
  class holds (made by the class's own ``__getattribute__`` or
  ``__getattr__``) is read again through the attribute on every check.
- ``AttributeReads`` keeps the places the captures of one callable read, and
  reads their values now (``values()``: a hashable key member, a few
  microseconds per hundred places).  A capture serves only calls whose values
  equal those it read.

How reads are seen: while a recording is under way, the classes of the watched
modules get a ``__getattribute__`` that runs the one they had and notes what
the recording thread reads; when the last recording of a class ends, its class
is as it was (on every exit path).  Other threads using instances of those
classes meanwhile read through it and are not noted: they pay a function call
per attribute read for the length of the capture, and nothing after it.  A
class that defines ``__getattribute__`` keeps running its own.  A replacement
module that answers a read from the module it keeps reads that module's
attribute, which is noted there.  A compiled graph (a capture compiler's
TorchDynamo graph) reads no module attributes, so nothing is noted for it.

Recordings nest: a read is noted by every recording under way on the thread,
and a callable serving a call from its capture while an outer one is recorded
reports the places its capture read (``values()``), so the outer capture
depends on them as well.
"""
import enum
import operator
import threading
import types

import torch

from zolvane.utils.callstate import _ADAPTER_SWITCHES, _MODULE_INTERNALS, _frozen, _Identity

__all__ = ["Recording", "AttributeReads", "ReadValues", "Rewrites", "CapturesByReads", "rekeyed",
           "rewrites_reason", "difference_reason"]

# Read by the call state, or torch's own bookkeeping (a module's and its
# class's): never noted.
_NOT_NOTED = frozenset(_MODULE_INTERNALS | set(vars(torch.nn.Module)) | set(_ADAPTER_SWITCHES) | {"forward"})

_SCALARS = frozenset({type(None), bool, int, float, complex, str, bytes, torch.dtype, torch.device, torch.layout,
                      torch.memory_format, types.FunctionType, types.BuiltinFunctionType, types.MethodType})
_CONTAINERS = frozenset({tuple, list, frozenset})
# Nested deeper or longer than this, a container is not taken for a setting.
_MOST_NESTED = 4
_MOST_ITEMS = 256


def _is_plain(value, depth=0) -> bool:
    kind = type(value)
    if kind in _SCALARS or kind is list:  # a list is keyed by identity when it holds other things
        return True
    if kind in _CONTAINERS:
        return depth < _MOST_NESTED and len(value) <= _MOST_ITEMS and all(_is_plain(v, depth + 1) for v in value)
    return isinstance(value, enum.Enum)


def _is_setting(value, depth=0) -> bool:
    """Whether ``value`` is keyed by value: a plain value whose lists hold only
    such values too."""
    kind = type(value)
    if kind in _SCALARS:
        return True
    if kind in _CONTAINERS:
        return depth < _MOST_NESTED and len(value) <= _MOST_ITEMS and all(_is_setting(v, depth + 1) for v in value)
    return isinstance(value, enum.Enum)


def _key_member(value):
    """``value`` as a hashable key member equal to another such value only when
    a forward reading either would compute the same: a list of settings (an
    IP-Adapter's per-layer scales) by value, another list by identity (an
    accumulator a forward appends to, empty at first, is the same list from
    call to call), a tensor held as a plain attribute by identity (a capture
    reads its memory, so updates in place are followed), everything else as it
    is."""
    kind = type(value)
    if kind is list:
        return (list, *map(_key_member, value)) if value and _is_setting(value) else _Identity(value)
    if kind is tuple and any(type(v) in _CONTAINERS for v in value):
        return (tuple, *map(_key_member, value))
    if isinstance(value, torch.Tensor):
        return _Identity(value)
    return value


# ---- noting reads ------------------------------------------------------------------


class _ThreadRecordings(threading.local):
    recordings = ()  # the recordings under way on this thread, the innermost last


_thread = _ThreadRecordings()

# Where a read found its value.
_HELD = "held"  # the module's own attribute
_FROM_CLASS = "from class"  # its class's, the module holding none of its own
# Made by the class's own __getattribute__ or __getattr__ (a value it computes,
# or holds elsewhere): read again through the attribute on every check.
_COMPUTED = "computed"

_MISSING = type("Missing", (), {"__repr__": lambda self: "<missing>"})()


def _class_value(cls, name):
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return klass.__dict__[name]
    return _MISSING


def _note(module, name, value):
    if name in _NOT_NOTED:
        return
    tensor = isinstance(value, torch.Tensor)
    if not tensor and not _is_plain(value):
        return
    attributes = object.__getattribute__(module, "__dict__")
    held = attributes.get(name, _MISSING)
    if held is value:
        read = (module, attributes, name, _HELD, _key_member(value))
    elif tensor:  # a parameter or buffer: the replaced-weights checks watch those
        return
    else:
        class_value = _class_value(type(module), name) if held is _MISSING else _MISSING
        if class_value is _MISSING:
            read = (module, attributes, name, _COMPUTED, _key_member(value))
        elif hasattr(type(class_value), "__get__"):
            return  # made by a descriptor of its class (a property), whose own reads are noted
        else:
            read = (module, attributes, name, _FROM_CLASS, False)
    for recording in _thread.recordings:
        if recording.reads.setdefault((id(module), name), read) is read:
            recording.first[id(module), name] = (value, list(value)) if type(value) is list else (value,)


def _noting_getattribute(original):
    def __getattribute__(self, name):
        value = original(self, name)
        if _thread.recordings:
            _note(self, name, value)
        return value

    return __getattribute__


_patches_lock = threading.Lock()
# Class -> [its own __getattribute__ before it was patched (None: none), recordings using it].
_patched = {}


def _original_getattribute(cls):
    """What ``cls``'s instances ran for an attribute read before any patch."""
    for klass in cls.__mro__:
        own = _patched[klass][0] if klass in _patched else klass.__dict__.get("__getattribute__")
        if own is not None:
            return own
    return object.__getattribute__


def _patch(classes):
    with _patches_lock:
        originals = {cls: _original_getattribute(cls) for cls in classes if cls not in _patched}
        for cls in classes:
            if cls in _patched:
                _patched[cls][1] += 1
            else:
                _patched[cls] = [cls.__dict__.get("__getattribute__"), 1]
        for cls, original in originals.items():
            cls.__getattribute__ = _noting_getattribute(original)


def _unpatch(classes):
    with _patches_lock:
        for cls in classes:
            entry = _patched[cls]
            entry[1] -= 1
            if entry[1]:
                continue
            del _patched[cls]
            if entry[0] is None:
                del cls.__getattribute__
            else:
                cls.__getattribute__ = entry[0]


def _module_names(roots):
    names = {}
    for root in roots:
        for name, module in root.named_modules(remove_duplicate=False):
            names.setdefault(id(module), name)
    return names


class Recording:
    """Notes, while entered, the plain attributes of modules the calls made on
    this thread read (see the module documentation); ``reads`` maps (id of the
    module, name) to (module, its attributes, name, where it was found, the
    value first read).  Entered once."""

    def __init__(self, modules):
        self.modules = tuple(modules)
        self.reads = {}
        # (id of the module, name) -> (the value first read there, and a list's items then)
        self.first = {}
        self.names = {}
        self._classes = ()

    def __enter__(self):
        self._classes = frozenset(type(m) for root in self.modules for m in root.modules())
        _patch(self._classes)
        _thread.recordings = (*_thread.recordings, self)
        return self

    def __exit__(self, *exc_info):
        recordings = _thread.recordings
        _thread.recordings = tuple(r for r in recordings if r is not self)
        _unpatch(self._classes)
        self.names = _module_names(self.modules)
        return False

    def describe(self, module, name) -> str:
        path = self.names.get(id(module))
        return f"{type(module).__name__}.{name}" if path is None else (f"{path}.{name}" if path else name)

    def restore(self):
        """Put back what the recorded calls changed after reading it: the runs of
        a capture are not calls of the user's, and leave the modules as eager
        calls would find them.  (A computed place is left as it is.)"""
        for key, (module, attributes, name, kind, value) in self.reads.items():
            if _read_now(module, attributes, name, kind) == value:
                continue
            if kind is _HELD:
                first = self.first[key]
                attributes[name] = first[0]
                if len(first) == 2:  # a list changed in place
                    first[0][:] = first[1]
            elif kind is _FROM_CLASS:
                attributes.pop(name, None)

    def changed(self):
        """The first place whose value differs now from the one first read
        there, described; None when none does."""
        for module, attributes, name, kind, value in self.reads.values():
            if _read_now(module, attributes, name, kind) != value:
                return self.describe(module, name)
        return None


def rewrites_reason(place: str) -> str:
    """Why a call whose forward changed ``place`` after reading it runs
    eagerly: it keeps state in its modules, which a replay would not."""
    return f"its forward changes {place}, an attribute of its modules that it reads, which a replay would not do"


def difference_reason(place: str) -> str:
    return f"its module attribute {place} differs from the value it was captured with"


class Rewrites:
    """The attributes that the recorded calls of one callable changed after
    reading them.  A capture whose call did so serves no call (the change was
    the call's own, and a replay would not make it): that call runs eagerly,
    and the next one is captured again, which serves a forward that sets a
    flag on its first call.  A place changed by two recorded calls is changed
    by every call (a counter): every call runs eagerly from then on.  What a
    rejected capture changed is put back first (``Recording.restore``)."""

    def __init__(self):
        self._places = set()
        self.last = None  # why the latest rejected capture serves no call
        self.for_good = None  # why every call runs eagerly, once it does

    def accept(self, recording: "Recording") -> bool:
        """Whether the capture made under ``recording`` may serve calls."""
        place = recording.changed()
        if place is None:
            return True
        recording.restore()
        self.last = rewrites_reason(place)
        if place in self._places:
            self.for_good = self.last
        self._places.add(place)
        return False


def _read_now(module, attributes, name, kind):
    """A place's value now, as a recording keeps the value first read there
    (for a value found on the class: whether the module holds one now)."""
    if kind is _FROM_CLASS:
        return name in attributes
    return _key_member(_held_now(module, attributes, name, kind))


def _held_now(module, attributes, name, kind):
    """The value a held or computed place reads now."""
    if kind is _COMPUTED:
        return getattr(module, name, _MISSING)
    return attributes.get(name, _MISSING)


def _hashable(value):
    """``_key_member(value)``, or a hashable stand-in for a value that has none
    (an object written in place of a setting)."""
    member = _key_member(value)
    try:
        hash(member)
    except TypeError:
        return _frozen(value)
    return member


# ---- checking them on every call ------------------------------------------------------


class ReadValues:
    """The values of the places an ``AttributeReads`` watches, as a key member
    (its hash taken once)."""

    __slots__ = ("parts", "_hash")

    def __init__(self, parts):
        self.parts = parts
        self._hash = hash(parts)  # a TypeError for an unhashable value

    def __hash__(self):
        return self._hash

    def __eq__(self, other):
        return type(other) is ReadValues and self._hash == other._hash and self.parts == other.parts

    def __repr__(self):
        return f"ReadValues({self.parts!r})"


_call = operator.call


class _Places:
    """Places added to an ``AttributeReads`` by one recording, grouped so that
    reading their values takes a few C-level calls: per module, the names it
    holds read by one ``itemgetter``; lists (and tuples holding them) and
    computed values one by one; names found on the class tested for absence
    from the module's attributes."""

    def __init__(self, places, describe):
        self.descriptions = {(id(attributes), name): describe(module, name)
                             for module, attributes, name, _, _ in places}
        held, listed = {}, []
        absent_attributes, absent_names = [], []
        for module, attributes, name, kind, value in places:
            if kind is _FROM_CLASS:
                absent_attributes.append(attributes)
                absent_names.append(name)
            elif kind is _HELD and _key_member(value) is value:
                held.setdefault(id(attributes), (module, attributes, []))[2].append(name)
            else:
                listed.append((module, attributes, name, kind))
        self.held_attributes = tuple(attributes for _, attributes, _ in held.values())
        self.held_names = tuple(tuple(names) for _, _, names in held.values())
        self.getters = tuple(operator.itemgetter(*names) for names in self.held_names)
        self.listed = tuple(listed)
        self.absent_attributes = tuple(absent_attributes)
        self.absent_names = tuple(absent_names)
        # The modules are kept, so that their attributes stay theirs.
        self.places = tuple((module, attributes, name, kind) for module, attributes, name, kind, _ in places)

    def _absent(self):
        return tuple(map(operator.contains, self.absent_attributes, self.absent_names))

    def values(self):
        try:
            held = tuple(map(_call, self.getters, self.held_attributes))
        except KeyError:  # an attribute deleted
            return self.values_hashable()
        listed = tuple([_read_now(*place) for place in self.listed]) if self.listed else ()
        return held, listed, self._absent()

    def values_hashable(self):
        """``values``, each one made hashable (an attribute deleted reads as
        missing); equal to ``values`` where that is hashable."""
        held = []
        for attributes, names in zip(self.held_attributes, self.held_names):
            group = tuple(_hashable(attributes.get(n, _MISSING)) for n in names)
            held.append(group[0] if len(names) == 1 else group)
        listed = tuple(_hashable(_held_now(*place)) for place in self.listed)
        return tuple(held), listed, self._absent()

    def first_difference(self, now, then):
        """The description of the first place whose value differs between two
        results of ``values_hashable`` (or of ``values``); None if none does."""
        (held_now, listed_now, absent_now), (held_then, listed_then, absent_then) = now, then
        for attributes, names, group_now, group_then in zip(self.held_attributes, self.held_names, held_now,
                                                            held_then):
            if len(names) == 1:
                group_now, group_then = (group_now,), (group_then,)
            for name, a, b in zip(names, group_now, group_then):
                if a != b:
                    return self.descriptions[id(attributes), name]
        for (_, attributes, name, _), a, b in zip(self.listed, listed_now, listed_then):
            if a != b:
                return self.descriptions[id(attributes), name]
        for attributes, name, a, b in zip(self.absent_attributes, self.absent_names, absent_now, absent_then):
            if a != b:
                return self.descriptions[id(attributes), name]
        return None


def _values_of(places_seq):
    try:
        return ReadValues(tuple([places.values() for places in places_seq]))
    except TypeError:  # an unhashable value written in place of a plain one
        return ReadValues(tuple(places.values_hashable() for places in places_seq))


class AttributeReads:
    """The places (a module's attribute) that the recorded calls of one
    callable read, in the order recordings added them.  A key ending in
    ``values()`` is extended by ``key_extended`` once places were added after
    it was made: a capture that did not read a place serves any value of it."""

    def __init__(self):
        self._places = ()
        self._seen = set()

    def count(self) -> int:
        return sum(len(p.places) for p in self._places)

    def add(self, recording: Recording) -> bool:
        """Add the places ``recording`` noted; whether any was new."""
        new = [read for key, read in recording.reads.items() if key not in self._seen]
        if not new:
            return False
        self._seen.update(key for key, _ in recording.reads.items())
        self._places = (*self._places, _Places(new, recording.describe))
        return True

    def values(self) -> ReadValues:
        """The values of the places now: equal to the values read when a
        capture was made if none of the places it read changed since."""
        if _thread.recordings:
            self._report()
        return _values_of(self._places)

    def key_extended(self, key: tuple) -> tuple:
        """``key``, whose last member is ``values()`` read before places were
        added, with the values the added places have now."""
        values = key[-1]
        known = len(values.parts)
        if known == len(self._places):
            return key
        return (*key[:-1], ReadValues(values.parts + _values_of(self._places[known:]).parts))

    def changed_since(self, values: ReadValues):
        """The first place whose value differs now from ``values`` (read from
        this, since), described; None when none does."""
        for places, then in zip(self._places, values.parts):
            now = places.values_hashable()
            if now != then:
                return places.first_difference(now, then)
        return None

    def _report(self):
        # A call served from a capture inside a recorded one: the outer capture
        # depends on what this capture read.
        for places in self._places:
            for module, attributes, name, kind in places.places:
                read = (module, attributes, name, kind, _read_now(module, attributes, name, kind))
                for recording in _thread.recordings:
                    if recording.reads.setdefault((id(module), name), read) is read:
                        value = _held_now(module, attributes, name, kind)
                        recording.first[id(module), name] = (value, list(value)) if type(value) is list else (value,)


def rekeyed(mapping: dict, reads: AttributeReads) -> None:
    """Extend, in place, every key of ``mapping`` (a tuple whose last member is
    ``reads.values()``) by the places ``reads`` gained since it was made."""
    entries = list(mapping.items())
    mapping.clear()
    mapping.update((reads.key_extended(key), value) for key, value in entries)


class CapturesByReads:
    """The captures of one compiled function, one per values of the module
    attributes they read, each made on the first call with its values.

    ``make(args, kwargs, recording)`` captures (or traces) a call with
    ``recording`` entered around the captured call itself; ``again(reason)``
    is told why a capture is made after the first.  ``get`` returns the
    capture that serves a call, or None where the captured call changed an
    attribute it read (``rewrites.last`` says so, see ``Rewrites``): such a call
    runs eagerly."""

    def __init__(self, make, watched, again):
        self._make = make
        self._watched = watched
        self._again = again
        self._captures = {}
        self._reads = AttributeReads()
        self._lock = threading.Lock()
        self.rewrites = Rewrites()

    def _capture(self, args, kwargs):
        recording = Recording(self._watched())
        made = self._make(args, kwargs, recording)
        if not self.rewrites.accept(recording):
            return None
        if self._reads.add(recording):
            rekeyed(self._captures, self._reads)
        self._captures[(self._reads.values(),)] = made
        return made

    def first(self, args, kwargs):
        with self._lock:
            return self._capture(args, kwargs)

    def get(self, args, kwargs):
        if self.rewrites.for_good is not None:
            return None
        key = (self._reads.values(),)
        made = self._captures.get(key)
        if made is not None:
            return made
        with self._lock:
            key = self._reads.key_extended(key)
            made = self._captures.get(key)
            if made is None:
                latest = next(reversed(self._captures), None)
                place = None if latest is None else self._reads.changed_since(latest[-1])
                if place is not None:
                    self._again(difference_reason(place))
                made = self._capture(args, kwargs)
        return made

    def renew(self, stale, args, kwargs, reason):
        """Drop every capture once ``stale`` (one of them) no longer serves
        (its weights were replaced), and capture this call; the capture that
        serves it, as ``get``."""
        with self._lock:
            if any(made is stale for made in self._captures.values()):
                self._again(reason)
                self._captures.clear()
                return self._capture(args, kwargs)
        return self.get(args, kwargs)
