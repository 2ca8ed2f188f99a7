"""State shared by the capture compilers."""
import threading


class CompilingFlag:
    """Per-thread "inside compile" flag of one capture compiler.

    Entering counts up and leaving counts down, so a compile nested inside another
    on the same thread leaves the flag raised for the rest of the outer one.
    """

    def __init__(self):
        self._local = threading.local()

    def is_set(self) -> bool:
        return getattr(self._local, "depth", 0) > 0

    def __enter__(self):
        self._local.depth = getattr(self._local, "depth", 0) + 1
        return self

    def __exit__(self, *exc_info):
        self._local.depth -= 1
        return False
