"""The fused ops as PyTorch operators, and the one road of their kernel launches.

Each public op of ``zolvane.nn.functional`` is registered as the operator
``torch.ops.zolvane.<name>`` with a fake kernel, so that TorchDynamo puts it in
its graph (instead of breaking the graph there), TorchScript's tracer records it
and ``torch.library.opcheck`` can check it.  Compiled for a GPU the operators are
Triton operators (``torch.library.triton_op``): traced, their launches go through
``torch.library.wrap_triton``, so Inductor sees the kernels themselves.  Under
Triton's interpreter the kernels are interpreted functions, which ``wrap_triton``
does not take: there the operators are opaque custom operators.

The fake kernel of an operator is its implementation with launches switched
off: the same code checks the arguments and allocates the outputs, so real and
fake results agree in shape, dtype and errors by construction.  An operator's
operand check (``zolvane.nn.operands``) runs before its implementation on every
road, before anything is allocated, flattened or launched.

An eager call that nothing records (no compiler, tracer, dispatch mode or
transform, no input that autograd tracks) runs the implementation directly: the
dispatcher would hand it to the same function, at several microseconds a call.
"""
import contextlib
import functools
import inspect
import threading

import torch

from zolvane.utils import compat

NAMESPACE = "zolvane"

# Read once: the interpreter must be switched on before kernels are imported.
_INTERPRETING = compat.triton_interpreter_on()
_state = threading.local()


def fused_op(name: str, *, check, mutates_args=()):
    """Registers the decorated implementation, preceded by its operand
    ``check`` (an ``OperandCheck``), as ``torch.ops.zolvane.<name>`` (schema
    from its annotations) and returns the function that calls it: through the
    dispatcher when something watches, else directly.  The returned function
    carries the operator as ``.op``, the implementation as ``.impl``, the check
    as ``.check``, and for a caller that allocates an output it passes:
    ``.precheck``, the check to run before allocating, and ``.checked``, the
    call once it has."""

    def register(impl):
        qualname = f"{NAMESPACE}::{name}"
        check.bind(name, impl)

        @functools.wraps(impl)
        def checked_impl(*args, **kwargs):
            check(*args, **kwargs)
            return impl(*args, **kwargs)

        if _INTERPRETING:
            definition = torch.library.custom_op(qualname, checked_impl, mutates_args=mutates_args)
        else:
            definition = torch.library.triton_op(qualname, checked_impl, mutates_args=mutates_args)
            _triton_ops.append((qualname, impl))
        definition.register_fake(_without_launches(checked_impl))
        op = getattr(getattr(torch.ops, NAMESPACE), name).default

        @functools.wraps(impl)
        def call(*args, **kwargs):
            if compat.operator_calls_watched() or _tracked_by_autograd(args, kwargs):
                return op(*args, **kwargs)
            check(*args, **kwargs)
            return impl(*args, **kwargs)

        def precheck(*args, **kwargs):
            # TorchScript's tracer hands sizes out as tensors while it records:
            # there the operator checks its operands when the tracer runs it.
            if torch.compiler.is_compiling() or not torch._C._is_tracing():
                check(*args, **kwargs)

        @functools.wraps(impl)
        def checked(*args, **kwargs):
            if compat.operator_calls_watched() or _tracked_by_autograd(args, kwargs):
                return op(*args, **kwargs)
            return impl(*args, **kwargs)

        call.op = op
        call.impl = impl
        call.check = check
        call.precheck = precheck
        call.checked = checked
        return call

    return register


_triton_ops = []


def record_kernels() -> None:
    """Tells torch which kernels each Triton operator registered so far
    launches (its compile caches key a graph of these operators by the kernels'
    sources); call once the implementations' module is fully loaded, so that
    the helpers they call are found."""
    while _triton_ops:
        qualname, impl = _triton_ops.pop()
        compat.record_triton_op_kernels(qualname, _kernels_named_by(impl))


def _kernels_named_by(fn, depth=2) -> list:
    """The JIT functions of the Triton kernels that ``fn`` names, or that the
    functions of its own module it names do (``depth`` levels down)."""
    from triton.runtime.autotuner import Autotuner, Heuristics
    from triton.runtime.jit import JITFunction

    found = []
    for name in fn.__code__.co_names:
        obj = fn.__globals__.get(name)
        if isinstance(obj, (Autotuner, Heuristics, JITFunction)):
            while not isinstance(obj, JITFunction):
                obj = obj.fn
            found.append(obj)
        elif depth and inspect.isfunction(obj) and obj.__module__ == fn.__module__:
            found.extend(_kernels_named_by(obj, depth - 1))
    return list({id(k): k for k in found}.values())


def _tracked_by_autograd(args, kwargs) -> bool:
    # The operators have no backward: going through the dispatcher makes a
    # backward through them fail with an error that names the operator.
    return torch.is_grad_enabled() and any(
        isinstance(a, torch.Tensor) and a.requires_grad for a in (*args, *kwargs.values())
    )


def _without_launches(impl):
    @functools.wraps(impl)
    def fake(*args, **kwargs):
        with _launches_off():
            return impl(*args, **kwargs)

    return fake


@contextlib.contextmanager
def _launches_off():
    previous = getattr(_state, "launches_off", False)
    _state.launches_off = True
    try:
        yield
    finally:
        _state.launches_off = previous


def launch(kernel, grid, *args, **kwargs):
    """``kernel[grid](*args, **kwargs)``: every launch of the fused ops comes
    here.  Nothing runs inside a fake kernel; traced (a dispatch mode active),
    the launch goes through ``wrap_triton`` so the graph records the kernel;
    under the interpreter, bfloat16 operands are computed in float32."""
    if getattr(_state, "launches_off", False):
        return
    if _INTERPRETING:
        _interpret(kernel, grid, args, kwargs)
        return
    if not _gpu_found():
        raise RuntimeError(_NO_DEVICE)
    if compat.dispatch_modes_active():
        # Inside an operator's own eager call triton_op has turned wrapping
        # off, and wrap_triton hands back the kernel itself.
        torch.library.wrap_triton(kernel)[grid](*args, **kwargs)
    else:
        kernel[grid](*args, **kwargs)


_NO_DEVICE = (
    "zolvane's fused ops run Triton kernels, which need a CUDA GPU or Triton's CPU interpreter: "
    "no CUDA GPU was found and the interpreter is off (set TRITON_INTERPRET=1 before zolvane is "
    "imported to run them on the CPU)"
)


def _gpu_found() -> bool:
    # Asked at a launch: without a driver Triton itself fails deep inside its
    # launcher with an error that names neither remedy.  Once found, a driver
    # stays.
    global _DRIVER_FOUND
    if not _DRIVER_FOUND:
        _DRIVER_FOUND = compat.triton_driver_found()
    return _DRIVER_FOUND


_DRIVER_FOUND = False


def _interpret(kernel, grid, args, kwargs):
    """Triton's interpreter computes bfloat16 arithmetic on raw bit patterns, so
    bfloat16 tensors reach the kernel as float32 copies of their whole storage
    (every view keeps its strides and offset, views of one storage share one
    copy), and what the kernel changed is rounded back to bfloat16."""
    widened = {}

    def widen(value):
        if not isinstance(value, torch.Tensor) or value.dtype != torch.bfloat16:
            return value
        storage = value.untyped_storage()
        key = storage.data_ptr()
        if key not in widened:
            narrow = torch.empty(0, dtype=torch.bfloat16, device=value.device).set_(storage)
            widened[key] = (narrow, narrow.float())
        return widened[key][1].as_strided(value.size(), value.stride(), value.storage_offset())

    args = [widen(a) for a in args]
    kwargs = {k: widen(v) for k, v in kwargs.items()}
    kernel[grid](*args, **kwargs)
    for narrow, wide in widened.values():
        rounded = wide.to(torch.bfloat16)
        # Storages the kernel only read stay untouched (they may be read-only).
        if not torch.equal(rounded.view(torch.int16), narrow.view(torch.int16)):
            narrow.copy_(rounded)
