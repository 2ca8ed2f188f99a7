"""The one way every capture road makes, keeps and gives up its captures.

The five roads (``make_graphed_callable``, ``make_dynamic_graphed_callable``,
the CUDA-graph capture compiler, ``lazy_trace`` and the trace capture compiler)
keep their captures (graphs, traces) in a ``Captures`` book, keyed by what
selects one (the arguments, the call state...) and by the values of the module
attributes the captures read.  A capture is made by one sequence, written here
once:

1. record: the capture runs (its warm-ups, then the captured or traced run)
   inside a ``Recording`` of the watched modules, which notes what they read,
   write and update in place (``zolvane.capture.attrreads``);
2. accept: a capture whose last run changed what it read (a counter, a flag, a
   cache it fills, a tensor it updates in place where the capture does not
   replay that) serves no call, since a replay would not make the change: the
   call runs eagerly, and so do the calls after it until one of them changes
   none of that (``Settling``); a capture that read a value that cannot be
   followed, or updated a parameter (or a tensor too large to copy in passing)
   in place, serves no call, and the callable runs eagerly from then on;
3. put back: whatever the runs changed is put back on every exit path, failed
   captures included, so that the modules are as the call found them;
4. note reads: the places the capture read join the key of every capture of
   the callable (a capture that did not read a place serves any value of it);
   a capture is kept under the values its last run read, and a failed one
   (kept as running eagerly) under the values the call had, so that changing
   one of them captures again;
5. rekey: the stored keys are extended by the new places.

A book also drops all its captures once a layer was swapped or a parameter or
buffer replaced under the watched modules (``check_held``), and runs the
callable eagerly where a capture cannot serve a call, saying each reason once.
"""
import threading

from zolvane.capture.attrreads import (AttributeReads, Recording, difference_reason, recordings_under_way, rekeyed,
                                       rewrites_reason)
from zolvane.capture.callstate import held_state, stale_reason

__all__ = ["Captures", "Eager", "Failed", "Settling"]

DIFFERENT_VALUES = "the values its forward reads differ from those it was captured with"


class Eager:
    """What serves a call no capture can serve: the callable itself, for a
    reason (kept for a key whose capture failed, or returned for one call)."""

    __slots__ = ("reason",)

    def __init__(self, reason):
        self.reason = reason

    def __repr__(self):
        return f"Eager({self.reason!r})"


class Failed:
    """A capture that raised: the road says whether its calls run eagerly
    (``Captures.fail``) or the error is the caller's."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error


class Settling:
    """The changes a callable's forward makes to what it reads (a counter, a
    flag it sets once, a cache it fills).  Its calls run eagerly while the
    changes go on.  An eager call that changed none of what the rejected
    capture saw changing shows that they stopped, and the next call no capture
    serves is captured again.  A capture rejected for a place rejected before
    asks for twice as many such quiet calls as the last time before the next
    try, so a forward that changes its state on every call costs no capture
    after the first few."""

    def __init__(self):
        self.reason = None  # why the calls run eagerly meanwhile
        self._readers = ()  # the key of each changed place's value now
        self._seen = set()
        self._wanted = 0
        self._quiet = 0

    def waiting(self) -> bool:
        """Whether calls run eagerly for now, rather than being captured."""
        return self.reason is not None and self._quiet < self._wanted

    def rejected(self, changes):
        """A capture whose last run made ``changes`` ([(place, reader)])."""
        places = [place for place, _ in changes]
        again = any(place in self._seen for place in places)
        self._seen.update(places)
        self.reason = rewrites_reason(places[0])
        self._readers = tuple(reader for _, reader in changes)
        self._quiet = 0
        self._wanted = max(1, 2 * self._wanted) if again else 0

    def settled(self, changes):
        """A capture made after its warm-ups made ``changes`` (a flag set on the
        first call, a cache filled): it serves the values they settled at, and
        the calls run eagerly until one of them changes none of that."""
        self._seen.update(place for place, _ in changes)
        self.reason = rewrites_reason(changes[0][0])
        self._readers = tuple(reader for _, reader in changes)
        self._quiet = 0
        self._wanted = max(1, self._wanted)

    def run(self, call):
        """``call()``, noting whether it changed what the rejected capture changed."""
        before = [reader() for reader in self._readers]
        out = call()
        self._quiet = self._quiet + 1 if [reader() for reader in self._readers] == before else 0
        return out


class Captures:
    """The captures of one callable: ``entries`` maps a key (whose last member
    is ``reads.values()``) to a capture, or to an ``Eager`` where captures of
    that key failed.

    ``name``: the callable's name in messages; ``watched()``: the modules the
    captures read, looked up on every call; ``eager``: what runs a call
    eagerly; ``log(message)``: the info log; ``again(reason)``: told why every
    capture was dropped (``check_held``).  ``one``: a book of one capture (the direct road),
    which a call of other values runs eagerly beside instead of capturing
    again.  ``tensor_key``: how the captures read the tensors they find on
    modules (see ``zolvane.capture.attrreads.Recording``)."""

    def __init__(self, name, watched, eager, log, again=None, *, one=False, tensor_key=None):
        self.name = name
        self.watched = watched
        self.eager = eager
        self.log = log
        self.again = again
        self.one = one
        self.entries = {}
        self.tensor_key = tensor_key
        self.reads = AttributeReads(tensor_key)
        self.settling = Settling()
        self.for_good = None  # why every call runs eagerly, once it does
        self.held = None  # what the entries hold of the watched modules
        # The key of a capture made for the values its warm-ups settled at,
        # until it serves a call: a book of one may capture again in its place.
        self.provisional = None
        self.lock = threading.RLock()
        self._logged = set()
        self.markers = {}  # id of a road's marker of failed captures -> (it, the Eager it stands for)

    def key(self, *parts) -> tuple:
        return (*parts, self.reads.values())

    # ---- running eagerly ------------------------------------------------------------

    def relay(self, args, kwargs):
        """Run the callable itself, inside another capture or trace (its work
        becomes part of that one); what it reads of its modules is noted by the
        recordings under way."""
        if recordings_under_way():
            with Recording(self.watched()):
                return self.eager(*args, **kwargs)
        return self.eager(*args, **kwargs)

    def run_eagerly(self, reason, args, kwargs):
        """Run the callable itself for ``reason`` (said once)."""
        if reason not in self._logged:
            self._logged.add(reason)
            self.log(f"Running {self.name} eagerly: {reason}")
        return self.relay(args, kwargs)

    def serve_eagerly(self, entry: Eager, args, kwargs):
        """Run a call an ``Eager`` entry serves; while the forward's own changes
        go on, watching whether this call made them."""
        if entry.reason is self.settling.reason:
            return self.settling.run(lambda: self.run_eagerly(entry.reason, args, kwargs))
        return self.run_eagerly(entry.reason, args, kwargs)

    # ---- what the captures hold ----------------------------------------------------

    def check_held(self, held_now):
        """Drop every entry when a layer was swapped or a parameter or buffer
        replaced since they were made (``held_now``: ``held_state`` of the
        watched modules now), saying why; the next call captures again."""
        then = self.held
        if then is None:
            return
        reason = stale_reason(held_now, then)
        if reason is not None:
            self.drop(then, reason)
        else:  # the same modules again (a layer swapped and back): compared by identity from now on
            self.held = held_now

    def drop(self, then, reason):
        """Drop every entry, if they still hold ``then``."""
        with self.lock:
            if self.held is then:
                self.entries.clear()
                self.held = None
                if self.again is not None:
                    self.again(reason)

    # ---- the sequence -----------------------------------------------------------

    def lookup(self, key):
        """The entry for ``key``, or what runs the call eagerly for good; None when
        there is none yet."""
        if self.for_good is not None:
            return Eager(self.for_good)
        entry = self.entries.get(key)
        if self.provisional is not None and entry is not None and key == self.provisional:
            self.provisional = None
        marker = self.markers.get(id(entry))
        return entry if marker is None or marker[0] is not entry else marker[1]

    def entry(self, key, make, *, falls_back=()):
        """``lookup(key)``, or on a miss ``capture(key, make, falls_back=...)``."""
        entry = self.lookup(key)
        return entry if entry is not None else self.capture(key, make, falls_back=falls_back)

    def capture(self, key, make, *, falls_back=()):
        """The entry serving a call keyed ``key``: the one stored (by another
        thread meanwhile), or one made now by ``make(recording)``, which runs
        the capture inside ``recording`` (``recording.new_run()`` before the
        captured run, after warm-ups).  Returns an ``Eager`` when the call runs
        eagerly (its forward changes what it reads, or changed it in the warm-ups
        while its capture serves the values they settled at), a ``Failed`` when
        ``make`` raised one of ``falls_back``; other errors propagate.  What the
        runs changed is put back on every path."""
        with self.lock:
            key = self.reads.key_extended(key)
            entry = self.lookup(key)
            if entry is not None:
                return entry
            if self.settling.waiting():
                return Eager(self.settling.reason)
            # A book of one captures again only in place of a capture that served no call.
            if self.one and self.entries and not self.drop_provisional():
                place = self.reads.changed_since(next(iter(self.entries))[-1])
                return Eager(difference_reason(place) if place is not None else DIFFERENT_VALUES)
            recording = Recording(self.watched(), self.tensor_key)
            try:
                made = make(recording)
            except BaseException as error:
                recording.restore()
                return self._failed(recording, key, error, falls_back)
            return self._made(recording, key, made)

    def _failed(self, recording, key, error, falls_back):
        if not isinstance(error, Exception):
            raise error  # an interrupt: nothing is kept
        self._note(recording)
        if not isinstance(error, falls_back):
            raise error
        refused = self._refused(recording)
        return refused if refused is not None else Failed(error)

    def _made(self, recording, key, made):
        refused = self._refused(recording)
        if refused is not None:
            recording.restore()
            return refused
        added = self.reads.add(recording)
        # The last run changed nothing it read: the values now are the ones it read.
        captured = (*key[:-1], self.reads.values())
        settled = recording.changes(since_start=True)  # what the warm-ups changed
        recording.restore()
        if added:  # the other captures serve the values the modules have again
            rekeyed(self.entries, self.reads)
        self.entries[captured] = made
        if self.held is None:
            self.held = held_state(self.watched())
        if settled:
            self.settling.settled(settled)
            self.provisional = captured
            return Eager(self.settling.reason)
        return made

    def _refused(self, recording):
        """The ``Eager`` serving a call whose capture changed what it read, read
        what cannot be followed or updated a parameter in place; None if it did
        none of that."""
        for_good = recording.unfollowed()
        if for_good is None and recording.unrestorable() is not None:
            for_good = (f"its forward updates {recording.unrestorable()} in place (a parameter, or a tensor too large "
                        f"to copy in passing), which a capture's runs cannot put back")
        if for_good is not None:
            self.for_good = for_good
            return Eager(for_good)
        changes = recording.changes()
        if not changes:
            return None
        self.settling.rejected(changes)
        return Eager(self.settling.reason)

    def _note(self, recording):
        if self.reads.add(recording):
            rekeyed(self.entries, self.reads)

    def drop_provisional(self) -> bool:
        """Drop a capture made for the values its warm-ups settled at that served
        no call yet (it no longer fits the modules); whether there was one."""
        with self.lock:
            if self.provisional not in self.entries:
                return False
            del self.entries[self.provisional]
            self.provisional = None
            return True

    def fail(self, key, reason, stored=None) -> Eager:
        """Keep calls keyed ``key`` (as it was when their capture failed) running
        eagerly for ``reason``, until a value they read changes or the held
        modules do.  ``stored``: what ``entries`` shows for the key (a road's
        own marker), else the ``Eager`` returned."""
        entry = Eager(reason)
        if stored is not None:
            self.markers[id(stored)] = (stored, entry)
        with self.lock:
            self.entries[self.reads.key_extended(key)] = entry if stored is None else stored
            if self.held is None:
                self.held = held_state(self.watched())
        return entry
