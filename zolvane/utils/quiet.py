"""Silencing expected warnings on the threads that expect them.

``warnings.catch_warnings`` swaps the process-wide filter list and puts back the
list it saw on entry: two threads inside it at once lose or leak each other's
entries, and a warning raised on one thread is filtered by whatever the other has
installed.  ``ThreadQuietWarnings`` instead keeps one filter entry whose message
test matches only on threads inside its scope.  The entry is inserted when the
first thread enters and removed when the last one leaves, both under one lock, so
concurrent scopes never race on the filter list and leave nothing behind.
``TracerDoubts`` works the same way and keeps what it silences.
"""
import contextlib
import re
import threading
import warnings


class ThreadQuietWarnings:
    """A reentrant, per-thread scope that ignores warnings whose message matches
    one of ``patterns`` (regular expressions matched at the start of the text)."""

    def __init__(self, *patterns: str):
        self._patterns = tuple(re.compile(p) for p in patterns)
        self._local = threading.local()
        self._lock = threading.Lock()
        self._threads_inside = 0
        # The warnings machinery calls ``message.match(text)`` on a filter's
        # message test; this object is that test.
        self._entry = ("ignore", self, Warning, None, 0)

    def match(self, text: str) -> bool:
        return getattr(self._local, "depth", 0) > 0 and any(p.match(text) for p in self._patterns)

    def __enter__(self):
        depth = getattr(self._local, "depth", 0)
        self._local.depth = depth + 1
        if depth == 0:
            with self._lock:
                self._threads_inside += 1
                if self._threads_inside == 1:
                    warnings.filters.insert(0, self._entry)
                    _filters_changed()
        return self

    def __exit__(self, *exc_info):
        self._local.depth -= 1
        if self._local.depth == 0:
            with self._lock:
                self._threads_inside -= 1
                if self._threads_inside == 0:
                    # By identity: a caller may hold an equal entry of its own.
                    warnings.filters[:] = [f for f in warnings.filters if f is not self._entry]
                    _filters_changed()
        return False


class _ModuleTest:
    """The module test of a filter entry: asks ``owner`` about the module a
    warning is attributed to."""

    def __init__(self, owner):
        self._owner = owner

    def match(self, module: str) -> bool:
        return self._owner.match_module(module)


class TracerDoubts(ThreadQuietWarnings):
    """A per-thread scope that silences and collects the tracer's notes that a
    trace may not compute what the traced code computes: a tensor read as a
    Python value (which the trace then holds as a constant), iteration over a
    tensor or its length (the trace keeps the count), a tensor made from Python
    data.  As torch itself does, notes raised inside torch's own modules are left
    alone; those of ``trusted_modules`` (a regular expression of module names),
    code that reads tensors on the host on purpose, are silenced and not
    collected.

    ``collecting()`` enters the scope and yields the list the notes of this
    thread are added to."""

    _NOTES = (r"(?s).*might cause the trace to be incorrect", r"(?s).*results are registered as constants in the trace")
    # The module names whose tracer warnings torch silences itself (``torch.jit.TracerWarning``).
    _TORCH_OWN = r"torch.(?!jit)"

    def __init__(self, trusted_modules: str):
        super().__init__(*self._NOTES)
        self._left_alone = re.compile(self._TORCH_OWN)
        self._trusted = re.compile(trusted_modules)
        # The warnings machinery asks the message test, then the module test, of
        # each entry for every warning: the first keeps a note's text for the second.
        self._entry = ("ignore", self, Warning, _ModuleTest(self), 0)

    def match(self, text: str) -> bool:
        self._local.pending = text if super().match(text) else None
        return self._local.pending is not None

    def match_module(self, module: str) -> bool:
        text, self._local.pending = getattr(self._local, "pending", None), None
        if text is None or self._left_alone.match(module):
            return False
        if not self._trusted.match(module):
            self._local.notes.append(text)
        return True

    @contextlib.contextmanager
    def collecting(self):
        outer = getattr(self._local, "notes", None)
        self._local.notes = notes = []
        try:
            with self:
                # A warning shown before at the same place would skip the filters.
                _filters_changed()
                yield notes
        finally:
            self._local.notes = outer


def _filters_changed():
    # Tells the warnings machinery to forget what it decided under the old list,
    # as ``warnings.filterwarnings`` does.
    notify = getattr(warnings, "_filters_mutated", None)
    if notify is not None:
        notify()


# What tracing with the pinned torch says on every trace and is expected here:
# the tracer's deprecation notices (``trace`` and the ``trace_method`` it runs).
EXPECTED_TRACE_WARNINGS = ThreadQuietWarnings(r"`torch\.jit\.trace(_method)?` is deprecated")
# The tracer's note that a flat form's description is read on the host, which is
# baked into the trace on purpose (one trace per structure); kept apart, so that
# the same note on the traced code's own reads is still heard.
FLAT_FORM_READ_WARNINGS = ThreadQuietWarnings(r"Converting a tensor to a NumPy array")
