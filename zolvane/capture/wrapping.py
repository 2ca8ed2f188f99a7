"""Pieces shared by the capture wrappers and compilers (CUDA graphs, traces)."""
import contextlib
import functools
import sys
import threading

import torch

from zolvane.utils.compat import module_call_code


def copy_callable_identity(wrapper, func):
    """Give ``wrapper`` the identity of ``func``: of its ``forward`` for a module
    (whose owner it then is), else of ``func`` with ``func``'s ``__self__``."""
    if isinstance(func, torch.nn.Module):
        functools.update_wrapper(wrapper, func.forward)
        wrapper.__self__ = func
        return wrapper
    functools.update_wrapper(wrapper, func)
    try:
        wrapper.__self__ = func.__self__
    except Exception:  # no owner (reading it failed counts as none)
        pass
    return wrapper


_thread = threading.local()


@contextlib.contextmanager
def capturing_a_graph():
    """Marks this thread as capturing a CUDA graph for the block."""
    _thread.captures = getattr(_thread, "captures", 0) + 1
    try:
        yield
    finally:
        _thread.captures -= 1


def graph_capture_under_way() -> bool:
    """Whether this thread's current stream is being captured: by a capture made
    here, or by the caller's own (no capture can run before CUDA is initialised)."""
    if getattr(_thread, "captures", 0):
        return True
    return torch.cuda.is_initialized() and torch.cuda.is_current_stream_capturing()


def capture_under_way() -> bool:
    """Whether this thread records a capture now: a CUDA graph or a trace.  A
    capture road called then runs its callable itself, so that its work becomes
    part of what is recorded: a replay cannot be recorded in a graph (nor seen
    by a tracer), and traces do not nest."""
    return graph_capture_under_way() or torch.jit.is_tracing()


class CalledAsEager:
    """Calls ``func`` as eager code calls it: a module through its ``__call__``, so
    that its hooks run around what a capture records, as they run around its
    forward.

    A user may make the road's wrapper the module's ``forward``
    (``model.forward = lazy_trace(model)``), and hooks installed later may wrap
    it further (diffusers' hooks on the module itself): the wrapper is then
    called from within the module's own call, which runs the hooks around it
    already, and calling the module again would come back to the wrapper.  While
    that is so, the ``forward`` the module had when it was wrapped runs
    instead."""

    __slots__ = ("func", "forward")

    def __init__(self, func):
        self.func = func
        self.forward = func.forward if isinstance(func, torch.nn.Module) else None

    def target(self):
        """What runs for a call now: the module (or callable), or its forward."""
        if self.forward is not None and self.func.__dict__.get("forward") is not None and _inside_call_of(
                self.func):
            return self.forward
        return self.func

    def __call__(self, *args, **kwargs):
        return self.target()(*args, **kwargs)


def _inside_call_of(module) -> bool:
    """Whether this thread is inside a call of ``module`` (its ``__call__``)."""
    code = module_call_code()
    frame = sys._getframe(2)
    while frame is not None:
        if frame.f_code is code and frame.f_locals.get("self") is module:
            return True
        frame = frame.f_back
    return False


def eager_runner(func, name, log):
    """``run(reason, args, kwargs)``: calls ``func`` itself in place of a capture
    that cannot serve the call; ``log(message)`` gets "Running <name> eagerly:
    <reason>" the first time a reason is given."""
    logged = set()

    def run(reason, args, kwargs):
        if reason not in logged:
            logged.add(reason)
            log(f"Running {name} eagerly: {reason}")
        return func(*args, **kwargs)

    return run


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


def modules_named_by(func):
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
