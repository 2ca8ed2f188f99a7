"""What a captured or traced call read, wrote and changed of its modules.

A CUDA graph or a trace bakes in every value its forward read from its modules
through attribute access: a norm's ``eps``, a timestep projection's ``scale``,
an activation's ``approximate``, a dict a forward caches in, a tensor it keeps.
Keying every attribute of every module on every call costs milliseconds on a
Flux-sized tree, so the capture roads learn which ones a call reads while it
is captured or traced, and check just those afterwards:

- ``Recording(modules)``, entered around the runs of one capture (its warm-ups
  too) or around the traced call, notes on this thread:
  - the places (a module's attribute) the call reads, whatever their value,
    with the key of the value (``zolvane.capture.values.value_key``) at the
    first read of each run.  A place is where the value was found: the
    module's own attribute; its class's (the class's value must stay, and a
    module must not gain a value of its own for a name that is not a method);
    or a value the class's own ``__getattribute__`` or ``__getattr__`` made (a
    value it computes, or serves from elsewhere), read again through the
    attribute on every check.  A value too large or deep to follow
    (``Unfollowable``) is said (``unfollowed``);
  - the attributes the call writes or deletes on the watched modules
    (``self.x = ...``, ``register_buffer``, ``add_module``), and the
    parameters and buffers it reads, whose version counters tell an update in
    place;
  - how to put each place of the watched modules back as the call found it
    (``restore``: tensors by a copy, up to a size, and containers by their
    contents).
  Not noted, by owner: what the call state keys already (``training``, the
  hooks and a ``forward`` of a module's own, a peft adapter layer's switches
  and per-adapter settings, an attention module's processor) and torch's own
  bookkeeping (what every module holds for torch, and ``torch.nn.Module``'s
  own members); submodules, which ``held_state`` follows by identity.  Not
  seen: what is read or written other than through attribute access and
  torch's registration (``vars(m)``, ``m.__dict__[...]``).
- ``changes()`` tells what the last run changed of what it read or wrote, or
  updated in place: a capture whose run did so serves no call (a replay would
  not make the change), unless the capture replays it (a CUDA graph's updates
  of a tensor's memory: the ``tensor_key`` of the recording).  The runs before
  it (warm-ups) may have changed what they found (a flag set on the first
  call): the capture then serves the values its last run read.
- ``AttributeReads`` keeps the places the captures of one callable read, and
  reads their values now (``values()``: a hashable key member, a few
  microseconds per hundred places).  A capture serves only calls whose values
  equal those it read.

How accesses are seen: while a recording is under way, the classes of the
watched modules get a ``__getattribute__``, a ``__getattr__``, a ``__setattr__``
and a ``__delattr__`` that run the ones they had and note what the recording
thread does; when the last recording of a class ends, its class is as it was (on
every exit path).  Other threads using instances of those classes meanwhile go
through them and are not noted: they pay a function call per attribute access
for the length of the capture, and nothing after it.  A replacement module that
answers a read from the module it keeps reads that module's attribute, which is
noted there.  A compiled graph (a capture compiler's TorchDynamo graph) reads no
module attributes, so nothing is noted for it.

Recordings nest: an access is noted by every recording under way on the thread,
and a callable serving a call from its capture while an outer one is recorded
reports the places its capture read (``values()``), so the outer capture
depends on them as well.
"""
import functools
import operator
import threading

import torch

from zolvane.capture.callstate import (_MODULE_INTERNALS, _is_attention, adapter_bookkeeping,
                                       install_registration_hooks, registration_listeners)
from zolvane.capture.values import Identity, Snapshot, Unfollowable, is_plain, value_key
from zolvane.capture.wrapping import graph_capture_under_way

__all__ = ["Recording", "AttributeReads", "ReadValues", "rekeyed", "rewrites_reason", "difference_reason",
           "unfollowable_reason", "recordings_under_way"]


class _Missing:
    __slots__ = ()

    def __repr__(self):
        return "<missing>"


_MISSING = _Missing()

# Where a read found its value.
_HELD = "held"  # the module's own attribute
_FROM_CLASS = "from class"  # its class's, the module holding none of its own
_COMPUTED = "computed"  # made by the class's own __getattribute__ or __getattr__
# Where a written attribute lives.
_CONTAINERS = ("_parameters", "_buffers", "_modules")


def _class_value(cls, name):
    """(the class of ``cls``'s MRO that holds ``name``, its value), or (None, _MISSING)."""
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return klass, klass.__dict__[name]
    return None, _MISSING


def _key(value, tensor_key=None):
    """``value_key(value)``, or a key equal to no other when it cannot be
    followed (a value grown too large since): the call then misses its
    capture, and a new capture says it cannot follow it."""
    try:
        return value_key(value, tensor_key=tensor_key)
    except Unfollowable:
        return Identity(object())


def _keyed_elsewhere(module, name) -> bool:
    """Whether ``name`` of ``module`` is torch's bookkeeping or state the call
    state keys: a peft adapter layer's switches, an attention module's
    processor.  (Exclusions by owner: the same name elsewhere is noted.)"""
    if name in _MODULE_INTERNALS:
        return True
    if name in adapter_bookkeeping(module):
        return True
    return name == "processor" and _is_attention(module)


def _own_state(module, name) -> bool:
    """Whether ``name`` held by ``module`` itself is noted: not when keyed
    elsewhere, nor a ``forward`` of its own (the call state's hooks)."""
    return name != "forward" and not _keyed_elsewhere(module, name)


# ---- noting -----------------------------------------------------------------------


class _ThreadRecordings(threading.local):
    recordings = ()  # the recordings under way on this thread, the innermost last
    busy = False  # inside the noting itself: what it reads is not the call's


_thread = _ThreadRecordings()


def recordings_under_way() -> bool:
    return bool(_thread.recordings)


def _touch(module, name, where, value):
    """Keep, in every recording under way whose modules ``module`` is one of, how
    to put ``name`` of ``module`` back (the first time a recording meets it)."""
    place = (id(module), name)
    snapshot = None
    for recording in _thread.recordings:
        if place not in recording.touched and id(module) in recording.ids:
            if snapshot is None:
                snapshot = Snapshot(value, copy_tensors=not graph_capture_under_way())
            recording.touched[place] = (module, where, snapshot)


def _note_read(module, name, kind, value, where="__dict__"):
    """Note a read of ``name`` of ``module`` that found ``value`` (``kind``: where)."""
    place = (id(module), name)
    recordings = [recording for recording in _thread.recordings if place not in recording.run]
    if not recordings:
        return  # read before in this run: its first value is what counts
    attributes = object.__getattribute__(module, "__dict__")
    for recording in recordings:
        try:
            key = value_key(value, tensor_key=recording.tensor_key)
        except Unfollowable as e:
            if recording.unfollowable is None:
                recording.unfollowable = (module, name, str(e))
            continue
        read = (module, attributes, name, kind, (name in attributes, key) if kind is _FROM_CLASS else key)
        recording.reads.setdefault(place, read)
        recording.run[place] = read
    if kind is _HELD:
        _touch(module, name, where, value)


def _note(module, name, value):
    """A read through ``__getattribute__``: found held, on the class, or computed."""
    attributes = object.__getattribute__(module, "__dict__")
    held = attributes.get(name, _MISSING)
    if held is value:
        if _own_state(module, name):
            _note_read(module, name, _HELD, value)
        return
    owner, class_value = _class_value(type(module), name) if held is _MISSING else (None, _MISSING)
    if class_value is _MISSING:
        if _own_state(module, name):
            _note_read(module, name, _COMPUTED, value)
        return
    if owner is torch.nn.Module or owner is object or hasattr(type(class_value), "__set__"):
        return  # torch's own member, or a property whose own reads are noted
    if not _keyed_elsewhere(module, name):
        _note_read(module, name, _FROM_CLASS, class_value)


def _note_missing(module, name, value):
    """A read served by ``__getattr__``: a parameter or buffer (whose updates in
    place the recording watches), a submodule (followed by ``held_state``), or a
    value the class's own ``__getattr__`` made."""
    attributes = object.__getattribute__(module, "__dict__")
    for where in ("_parameters", "_buffers"):
        container = attributes.get(where)
        if container is None or name not in container:
            continue
        if value is not None:
            place = (id(module), name)
            for recording in _thread.recordings:
                if place not in recording.tensors:
                    recording.tensors[place] = (module, where, name, value,
                                                (recording.tensor_state(value), _version(value)))
            if where == "_buffers":
                _touch(module, name, where, value)
        return
    modules = attributes.get("_modules")
    if modules is not None and name in modules:
        return
    if _own_state(module, name):
        _note_read(module, name, _COMPUTED, value)


def _where(module, name):
    """(the container ``name`` of ``module`` lives in, its value there)."""
    attributes = object.__getattribute__(module, "__dict__")
    for where in _CONTAINERS:
        container = attributes.get(where)
        if container is not None and name in container:
            return where, container[name]
    return "__dict__", attributes.get(name, _MISSING)


def _note_write(module, name):
    """A write or deletion of ``name`` of ``module``, about to happen.  Only the
    watched modules' writes are the forward's state: a module made during the
    call (and kept by it, or thrown away) is its own."""
    if name in _MODULE_INTERNALS or name == "forward":
        return  # torch's bookkeeping (``train()``) and hooks: the call state's
    recordings = [recording for recording in _thread.recordings if id(module) in recording.ids]
    if not recordings:
        return
    where, value = _where(module, name)
    place = (id(module), name)
    for recording in recordings:
        if place not in recording.run_writes:
            recording.run_writes[place] = (module, name, _key(value, recording.tensor_key))
            recording.first_writes.setdefault(place, recording.run_writes[place])
    _touch(module, name, where, value)


def _noting(hook):
    def note(*args):
        if _thread.recordings and not _thread.busy:
            _thread.busy = True
            try:
                hook(*args)
            finally:
                _thread.busy = False

    return note


_noted_read, _noted_missing, _noted_write = _noting(_note), _noting(_note_missing), _noting(_note_write)
# A parameter, buffer or submodule registered other than by ``setattr``
# (``register_buffer``, ``add_module``) is a write too.
registration_listeners.append(_noted_write)


def _noting_getattribute(original):
    def __getattribute__(self, name):
        value = original(self, name)
        if _thread.recordings:
            _noted_read(self, name, value)
        return value

    return __getattribute__


def _noting_getattr(original):
    def __getattr__(self, name):
        value = original(self, name)
        if _thread.recordings:
            _noted_missing(self, name, value)
        return value

    return __getattr__


def _noting_setattr(original):
    def __setattr__(self, name, value):
        if _thread.recordings:
            _noted_write(self, name)
        original(self, name, value)

    return __setattr__


def _noting_delattr(original):
    def __delattr__(self, name):
        if _thread.recordings:
            _noted_write(self, name)
        original(self, name)

    return __delattr__


_SLOTS = {"__getattribute__": _noting_getattribute, "__getattr__": _noting_getattr,
          "__setattr__": _noting_setattr, "__delattr__": _noting_delattr}

_patches_lock = threading.Lock()
# Class -> [{slot: its own entry before it was patched (None: none)}, recordings using it].
_patched = {}


def _original(cls, slot):
    """What ``cls``'s instances ran for ``slot`` before any patch (None: nothing
    of their own below ``object``, for ``__getattr__``)."""
    for klass in cls.__mro__:
        own = _patched[klass][0][slot] if klass in _patched else klass.__dict__.get(slot)
        if own is not None:
            return own
    return None


def _patch(classes):
    with _patches_lock:
        originals = {cls: {slot: _original(cls, slot) for slot in _SLOTS} for cls in classes if cls not in _patched}
        for cls in classes:
            if cls in _patched:
                _patched[cls][1] += 1
            else:
                _patched[cls] = [{slot: cls.__dict__.get(slot) for slot in _SLOTS}, 1]
        for cls, slots in originals.items():
            for slot, original in slots.items():
                if original is not None:
                    setattr(cls, slot, _SLOTS[slot](original))


def _unpatch(classes):
    with _patches_lock:
        for cls in classes:
            entry = _patched[cls]
            entry[1] -= 1
            if entry[1]:
                continue
            del _patched[cls]
            for slot, own in entry[0].items():
                if own is None:
                    if slot in cls.__dict__:
                        delattr(cls, slot)
                else:
                    setattr(cls, slot, own)


def _module_names(roots):
    names = {}
    for root in roots:
        for name, module in root.named_modules(remove_duplicate=False):
            names.setdefault(id(module), name)
    return names


def _read_now(module, attributes, name, kind, tensor_key=None):
    """The key of a place's value now, as a recording keeps the key of the value
    first read there."""
    if kind is _HELD:
        return _key(attributes.get(name, _MISSING), tensor_key)
    if kind is _FROM_CLASS:
        return (name in attributes, _key(_class_value(type(module), name)[1], tensor_key))
    return _key(getattr(module, name, _MISSING), tensor_key)


class Recording:
    """Notes, while entered, what the calls made on this thread read and write
    of the modules under ``modules`` (see the module documentation).  Entered
    once; ``new_run()`` starts the run that ``changed()`` judges (the whole
    recording when it is never called).

    ``tensor_key(t)``: how the capture reads a tensor it finds on a module,
    when not by its value at capture (a trace's constants): a CUDA graph reads
    a tensor's memory on every replay, so the forward's own updates in place
    are replayed, and are no change of its state."""

    def __init__(self, modules, tensor_key=None):
        self.modules = tuple(modules)
        self.tensor_key = tensor_key
        # (id of the module, name) -> (module, its attributes, name, where it was found, key of the value first read)
        self.reads = {}
        self.run = {}  # the same, for the first read of the current run
        # (id of the module, name) -> (module, name, key of the value before the first write), for all runs
        self.first_writes = {}
        self.run_writes = {}  # the same, for the current run
        # (id of the module, name) -> (module, container, name, tensor, version) for parameters and buffers read
        self.tensors = {}
        self.run_tensors = {}
        # (id of the module, name) -> (module, where it lives, Snapshot): how to put a place back
        self.touched = {}
        self.unfollowable = None  # (module, name, why) of the first value that cannot be followed
        self.ids = frozenset()  # of the modules under ``modules``, when entered
        self.names = {}
        self._classes = ()

    def __enter__(self):
        install_registration_hooks()
        modules = [m for root in self.modules for m in root.modules()]
        self.ids = frozenset(map(id, modules))
        self._classes = frozenset(map(type, modules))
        _patch(self._classes)
        _thread.recordings = (*_thread.recordings, self)
        return self

    def __exit__(self, *exc_info):
        recordings = _thread.recordings
        _thread.recordings = tuple(r for r in recordings if r is not self)
        _unpatch(self._classes)
        self.names = _module_names(self.modules)
        return False

    def tensor_state(self, t):
        """What of a parameter or buffer tells an update in place that the capture
        does not follow."""
        return _version(t) if self.tensor_key is None else self.tensor_key(t)

    def new_run(self):
        """The runs noted so far were warm-ups: ``changed()`` judges the next."""
        self.run = {}
        self.run_writes = {}
        self.run_tensors = {place: (module, where, name, t, (self.tensor_state(t), _version(t)))
                            for place, (module, where, name, t, _) in self.tensors.items()}

    def describe(self, module, name) -> str:
        path = self.names.get(id(module))
        return f"{type(module).__name__}.{name}" if path is None else (f"{path}.{name}" if path else name)

    def changes(self, since_start=False):
        """What the current run (``since_start``: every run) changed after
        reading it, wrote with another value, or updated in place (a parameter,
        a buffer, a tensor it holds): [(the place described, a function giving
        the key of its value now)]."""
        found = []
        reads, writes, tensors = ((self.reads, self.first_writes, self.tensors) if since_start else
                                  (self.run, self.run_writes, {**self.tensors, **self.run_tensors}))
        for module, attributes, name, kind, key in reads.values():
            reader = functools.partial(_read_now, module, attributes, name, kind, self.tensor_key)
            if reader() != key:
                found.append((self.describe(module, name), reader))
        for module, name, key in writes.values():
            reader = functools.partial(_written_now, module, name, self.tensor_key)
            if reader() != key:
                found.append((self.describe(module, name), reader))
        for module, where, name, t, (state, _) in tensors.values():
            reader = functools.partial(self.tensor_state, t)
            if state is not None and reader() != state:
                found.append((self.describe(module, name), reader))
        if self.tensor_key is None:
            for (_, name), (module, where, snapshot) in self.touched.items():
                if (isinstance(snapshot.value, torch.Tensor) and snapshot.version is None
                        and snapshot.tensor_changed()):  # no version counter to tell
                    found.append((self.describe(module, name), _no_counter))
        return found

    def changed(self):
        """The first place of ``changes()``, described; None when there is none."""
        changes = self.changes()
        return changes[0][0] if changes else None

    def unfollowed(self):
        """Why the calls read a value that cannot be followed; None if they did not."""
        if self.unfollowable is None:
            return None
        module, name, why = self.unfollowable
        return unfollowable_reason(self.describe(module, name), why)

    def unrestorable(self):
        """The first parameter (or tensor too large to copy in passing) the calls
        updated in place, described: no copy was kept to put it back; None when
        none."""
        for module, where, name, t, state in self.tensors.values():
            if where == "_parameters" and _version(t) != state[1]:
                return self.describe(module, name)
        for (_, name), (module, where, snapshot) in self.touched.items():
            if snapshot.lost():
                return self.describe(module, name)
        return None

    def restore(self):
        """Put back what the recorded calls changed: the runs of a capture are not
        calls of the user's, and leave the modules as an eager call would find
        them (a computed place and a parameter's data excepted)."""
        _thread.busy = True
        try:
            for (_, name), (module, where, snapshot) in self.touched.items():
                now_where, now = _where(module, name)
                if now is not snapshot.value or now_where != where:
                    _put(module, name, where, now_where, snapshot.value)
                snapshot.put_back()
        finally:
            _thread.busy = False


def _version(t):
    try:
        return t._version
    except RuntimeError:  # an inference tensor
        return None


def _written_now(module, name, tensor_key=None):
    return _key(_where(module, name)[1], tensor_key)


def _no_counter():
    # A tensor without a version counter (an inference tensor): its updates in
    # place cannot be told between calls.
    return None


def _put(module, name, where, now_where, value):
    """Make ``name`` of ``module`` hold ``value`` in ``where`` again (gone when
    ``value`` is missing), through torch's own registration for a parameter,
    buffer or submodule, so that the walks of the tree see it."""
    attributes = module.__dict__
    if now_where == "__dict__":
        attributes.pop(name, None)
    elif name in attributes[now_where]:
        delattr(module, name)
    if value is _MISSING:
        return
    if where == "__dict__":
        attributes[name] = value
    elif where == "_buffers":
        module.register_buffer(name, value)
    else:
        setattr(module, name, value)


def rewrites_reason(place: str) -> str:
    """Why a call whose forward changed ``place`` runs eagerly: it keeps state
    in its modules, which a replay would not."""
    return f"its forward changes {place}, an attribute of its modules that it reads, which a replay would not do"


def difference_reason(place: str) -> str:
    return f"its module attribute {place} differs from the value it was captured with"


def unfollowable_reason(place: str, why: str) -> str:
    return f"its forward reads {place}, {why}, which a capture cannot follow from call to call"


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


_dict_get = dict.get


class _Places:
    """Places added to an ``AttributeReads`` by one recording, grouped so that
    reading their values takes a few C-level calls: the plain values (scalars,
    functions, tuples of them) modules hold, read together with their types;
    the plain values of classes, read once per class and name, with whether
    each module holds one of its own; other values (containers, tensors,
    objects, computed ones) keyed one by one."""

    def __init__(self, reads, describe, tensor_key):
        self.tensor_key = tensor_key
        held, class_pairs, deep_class_pairs, absent, deep = [], {}, {}, [], []
        for module, attributes, name, kind, key in reads:
            if kind is _HELD:
                if is_plain(attributes.get(name, _MISSING)):
                    held.append((attributes, name))
                else:
                    deep.append((module, attributes, name, kind))
            elif kind is _FROM_CLASS:
                cls = type(module)
                value = getattr(cls, name, _MISSING)
                (class_pairs if is_plain(value) else deep_class_pairs).setdefault((cls, name), module)
                # A method is not looked for among a module's own attributes on
                # every call (a forward of its own is the call state's).
                if not callable(value):
                    absent.append((attributes, name))
            else:
                deep.append((module, attributes, name, kind))
        self.held_attributes = tuple(a for a, _ in held)
        self.held_names = tuple(n for _, n in held)
        self.held_missing = (_MISSING,) * len(held)
        self.classes = tuple(cls for cls, _ in class_pairs)
        self.class_names = tuple(n for _, n in class_pairs)
        self.class_missing = (_MISSING,) * len(class_pairs)
        self.absent_attributes = tuple(a for a, _ in absent)
        self.absent_names = tuple(n for _, n in absent)
        self.deep = tuple(deep) + tuple((cls, None, name, _CLASS_VALUE) for cls, name in deep_class_pairs)
        self.descriptions = {}
        for module, attributes, name, kind, _ in reads:
            self.descriptions.setdefault((type(module), name) if kind is _FROM_CLASS else (id(attributes), name),
                                         describe(module, name))
        # The modules are kept, so that their attributes stay theirs.
        self.places = tuple((module, attributes, name, kind) for module, attributes, name, kind, _ in reads)
        self._where = ([(id(a), n) for a, n in held],) * 2 + (
            list(zip(self.classes, self.class_names)),) * 2 + (
            [(id(a), n) for a, n in absent], [_deep_place(*place) for place in self.deep])

    def values(self):
        held = tuple(map(_dict_get, self.held_attributes, self.held_names, self.held_missing))
        classes = tuple(map(getattr, self.classes, self.class_names, self.class_missing))
        return (held, tuple(map(type, held)), classes, tuple(map(type, classes)),
                tuple(map(operator.contains, self.absent_attributes, self.absent_names)),
                tuple([_deep_key(*place, self.tensor_key) for place in self.deep]) if self.deep else ())

    def values_hashable(self):
        """``values``, each one made hashable; equal to ``values`` where that is."""
        return _hashable_parts(self.values())

    def first_difference(self, now, then):
        """The description of the first place whose value differs between two
        results of ``values_hashable`` (or of ``values``); None if none does."""
        for places, a_values, b_values in zip(self._where, now, then):
            for place, a, b in zip(places, a_values, b_values):
                if a != b:
                    return self.descriptions.get(place, place[1])
        return None


# A deep place on a class: its value read from the class.
_CLASS_VALUE = "class value"


def _deep_key(owner, attributes, name, kind, tensor_key):
    if kind is _HELD:
        return _key(attributes.get(name, _MISSING), tensor_key)
    return _key(getattr(owner, name, _MISSING), tensor_key)


def _deep_place(owner, attributes, name, kind):
    return (owner, name) if kind is _CLASS_VALUE else (id(attributes), name)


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

    def __init__(self, tensor_key=None):
        self.tensor_key = tensor_key  # how the captures read the tensors they find (see ``Recording``)
        self._places = ()
        self._seen = set()

    def count(self) -> int:
        return sum(len(p.places) for p in self._places)

    def add(self, recording: Recording) -> bool:
        """Add the places ``recording`` noted; whether any was new."""
        new = [read for place, read in recording.reads.items() if place not in self._seen]
        if not new:
            return False
        self._seen.update(recording.reads)
        self._places = (*self._places, _Places(new, recording.describe, self.tensor_key))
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
            now, then = places.values_hashable(), _hashable_parts(then)
            if now != then:
                return places.first_difference(now, then)
        return None

    def _report(self):
        # A call served from a capture inside a recorded one: the outer capture
        # depends on what this capture read.
        _thread.busy = True
        try:
            for places in self._places:
                for module, attributes, name, kind in places.places:
                    value = (attributes.get(name, _MISSING) if kind is _HELD else
                             _class_value(type(module), name)[1] if kind is _FROM_CLASS else
                             getattr(module, name, _MISSING))
                    _note_read(module, name, kind, value)
        finally:
            _thread.busy = False


def _hashable_parts(values):
    held, held_types, classes, *rest = values
    return (tuple(map(_key, held)), held_types, tuple(map(_key, classes)), *rest)


def rekeyed(mapping: dict, reads: AttributeReads) -> None:
    """Extend, in place, every key of ``mapping`` (a tuple whose last member is
    ``reads.values()``) by the places ``reads`` gained since it was made."""
    entries = list(mapping.items())
    mapping.clear()
    mapping.update((reads.key_extended(key), value) for key, value in entries)

