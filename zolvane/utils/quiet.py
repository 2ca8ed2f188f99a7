"""Silencing expected warnings on the threads that expect them.

``warnings.catch_warnings`` swaps the process-wide filter list and puts back the
list it saw on entry: two threads inside it at once lose or leak each other's
entries, and a warning raised on one thread is filtered by whatever the other has
installed.  ``ThreadQuietWarnings`` instead keeps one filter entry whose message
test matches only on threads inside its scope.  The entry is inserted when the
first thread enters and removed when the last one leaves, both under one lock, so
concurrent scopes never race on the filter list and leave nothing behind.
"""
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


def _filters_changed():
    # Tells the warnings machinery to forget what it decided under the old list,
    # as ``warnings.filterwarnings`` does.
    notify = getattr(warnings, "_filters_mutated", None)
    if notify is not None:
        notify()


# What tracing with the pinned torch says on every trace and is expected here:
# the tracer's deprecation notices (``trace`` and the ``trace_method`` it runs) and
# the note that a flat form's description is read on the host, which is baked into
# the trace on purpose (one trace per structure).
EXPECTED_TRACE_WARNINGS = ThreadQuietWarnings(
    r"`torch\.jit\.trace(_method)?` is deprecated",
    r"Converting a tensor to a NumPy array",
)
