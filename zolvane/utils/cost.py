"""Timing of package steps, reported at a given debug level."""
import functools
import time


def time_cost(debug_level: int = 1):
    """Decorator: runs the function unchanged and, when the package debug level is
    at least ``debug_level``, logs how long the call took."""

    def decorator(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            import zolvane
            from zolvane.utils.logging import logger

            if zolvane._zolvane_debug_level < debug_level:
                return fn(*args, **kwargs)
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - start
                logger.vinfo1(f"{fn.__qualname__} took {elapsed:.3f}s")

        return wrapper

    return decorator
