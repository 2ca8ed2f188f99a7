"""TorchScript trace capture of callables with nested and keyword inputs.

A trace takes and returns flat positional tensors: the traceable wrapper rebuilds
the caller's arguments from the flat form before calling the callable and flattens
what it returns; the traced wrapper does the reverse around the recorded module
(``zolvane.utils.flat_tensors``).  ``trace_with_kwargs`` traces once,
``lazy_trace`` once per input signature, ``AutoTraceCompiler`` offers the same to
the capture-compiler driver.

A trace bakes every non-tensor argument in as a constant, so signatures key plain
values by type and value, containers by class and contents, and tensors by class,
device, dtype and rank (``hash_arg``, built on ``zolvane.capture.argkeys``).  A
trace also holds the traced module's layers, parameters and buffers as they were,
and the values its forward read: ``lazy_trace`` and the functions
``AutoTraceCompiler`` compiles keep their traces through the capture package's
one sequence (``zolvane.capture.sequence``), and trace again once a layer is
swapped or a parameter or buffer replaced, moved or cast.

A module is traced through its call, as eager code calls it, so its own hooks
are part of the trace (``zolvane.capture.wrapping.CalledAsEager``).

A trace returns only what the flat form rebuilds exactly, so outputs it would
change (a dict subclass with its own constructor, a size the tracer turned into a
tensor) are refused while tracing (``UntraceableOutputs``).  A trace that is to
serve calls of other sizes (``lazy_trace``, ``AutoTraceCompiler``) is refused
too where the tracer notes that it may not (a tensor read as a Python value, a
loop over a tensor) and where it returns pieces whose count follows a size
(``InexactTrace``).  ``lazy_trace`` runs such calls, and calls whose arguments
cannot be keyed or rebuilt exactly, eagerly instead.

A plain function's trace takes as parameters those of the modules it holds in
its closure or names as globals, so that it keeps their autograd: the tracer
refuses to hold a tensor that requires grad as a constant.
"""
import contextlib
import functools
import inspect

import torch

from zolvane.capture.argkeys import UnkeyableArgument, make_key
from zolvane.capture.callstate import (autocast_off, autocast_state, autocast_weight_cache_off, call_state,
                                       held_state, refuse_stateful_hooks, state_difference, stateful_hooks_reason,
                                       watched_modules)
from zolvane.capture.sequence import Captures, Eager, Failed
from zolvane.capture.wrapping import (CalledAsEager, CompilingFlag, capture_under_way, copy_callable_identity,
                                      modules_named_by)
from zolvane.utils import flat_tensors
from zolvane.utils.attributes import has_attribute as _has_attribute
from zolvane.utils.compat import traced_value
from zolvane.utils.copy import tree_children, tree_copy
from zolvane.utils.logging import logger
from zolvane.utils.quiet import EXPECTED_TRACE_WARNINGS, TracerDoubts

__all__ = [
    "trace_with_kwargs",
    "lazy_trace",
    "to_module",
    "hash_arg",
    "TracedPosArgOnlyModuleWrapper",
    "TraceablePosArgOnlyModuleWrapper",
    "can_io_obj_be_perfectly_traced",
    "AutoTraceCompiler",
]


class InexactTrace(RuntimeError):
    """A trace would not compute what the traced callable computes."""


class UntraceableOutputs(InexactTrace, TypeError):
    """The traced callable returned what a flat form cannot give back unchanged."""


_GRAD_CONSTANT = "Cannot insert a Tensor that requires grad as a constant"

# The tracer's notes on the traced code.  The package's own code reads sizes
# on purpose: to pick the road of a fused op (alike for every size of a model's
# call) or to read a flat form's description (one trace per structure).
_TRACER_DOUBTS = TracerDoubts(trusted_modules=r"zolvane\.")


def _jit_trace(module, example_inputs, **kwargs):
    # The pinned torch flags the tracer as deprecated on every call; that is
    # silenced on this thread only, every other warning passes.  Checking a trace
    # reruns the callable, so it runs only when asked for.
    kwargs.setdefault("check_trace", False)
    try:
        with EXPECTED_TRACE_WARNINGS, autocast_weight_cache_off():
            return torch.jit.trace(module, example_inputs, **kwargs)
    except RuntimeError as e:
        if not str(e).startswith(_GRAD_CONSTANT):
            raise
        raise InexactTrace("it reads a tensor that requires grad from outside its arguments and the parameters of "
                           "the modules it is, belongs to or names, which a trace would hold as a constant") from e


def trace_with_kwargs(func, example_inputs=None, example_kwarg_inputs=None, **kwargs):
    """Trace ``func`` on copies of the example arguments; return the traced module
    and a helper that wraps it (or what a compile step made of it) to take the
    callable's own arguments again.  Outputs the trace would give back changed
    are refused (``UntraceableOutputs``)."""
    return _trace(func, example_inputs, example_kwarg_inputs, kwargs, for_all_shapes=False)


def _trace(func, example_inputs, example_kwarg_inputs, trace_kwargs, *, for_all_shapes, recording=None):
    """``trace_with_kwargs``; ``for_all_shapes``: the trace is to serve arguments of
    other sizes too, and is refused (``InexactTrace``) where it would not;
    ``recording``: a ``Recording`` entered around the traced call itself."""
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}
    example_inputs = tree_copy(example_inputs)
    example_kwarg_inputs = tree_copy(example_kwarg_inputs)
    flat_example = flat_tensors.flattern((example_inputs, example_kwarg_inputs))
    traceable = TraceablePosArgOnlyModuleWrapper(func, for_all_shapes=for_all_shapes, recording=recording)
    traced_m = _jit_trace(traceable, flat_example, **trace_kwargs)
    training = getattr(func, "training", False) if isinstance(func, torch.nn.Module) else None
    casts_recorded = any(autocast_state())

    def call_helper(m):
        return TracedPosArgOnlyModuleWrapper(m, training=training, casts_recorded=casts_recorded)

    return traced_m, call_helper


def _state_root(func):
    """The module whose parameters and buffers (with those of the modules it
    reaches) a trace of ``func`` holds, and whose ``training`` it records."""
    return func if isinstance(func, torch.nn.Module) else to_module(func)


def _trace_and_wrap(module_to_be_traced, args, kwargs, ts_compiler, trace_kwargs, recording):
    """Trace on ``args``/``kwargs`` (with ``recording`` entered around the traced
    call), pass the trace through ``ts_compiler`` (with the call helper and the
    nested inputs when it asks for ``call_helper``, else with the flat inputs)
    and wrap the result to take the nested inputs again."""
    traced_m, call_helper = _trace(module_to_be_traced, args, kwargs, trace_kwargs, for_all_shapes=True,
                                   recording=recording)
    if ts_compiler is not None:
        if "call_helper" in inspect.signature(ts_compiler).parameters:
            traced_m = ts_compiler(traced_m, call_helper, args, kwargs)
        else:
            traced_m = ts_compiler(traced_m, call_helper(traced_m).convert_inputs(args, kwargs))
    return call_helper(traced_m)


def _is_adapter(module) -> bool:
    return type(module).__qualname__ == "to_module.<locals>.FuncModule" and type(module).__module__ == __name__


def _modules_reached(func):
    """Modules whose parameters a trace of ``func`` reads besides ``func``'s own:
    those the callable (the one a ``to_module`` adapter runs, a module's
    ``forward``) holds in its closure or names as globals."""
    if _is_adapter(func):
        func = func.func
    elif isinstance(func, torch.nn.Module):
        func = func.forward
    return list({id(m): m for m in modules_named_by(func)}.values())


def _trace_watched(func):
    """The modules a trace of ``func`` reads: those the call state watches and
    those whose parameters the trace takes (``_modules_reached``)."""
    return list({id(m): m for m in (*watched_modules(func), *_modules_reached(_state_root(func)))}.values())


def _callable_name(func) -> str:
    return func.__name__ if hasattr(func, "__name__") else func.__class__.__name__


def lazy_trace(func, *, ts_compiler=None, **kwargs_):
    """Trace ``func`` on its first call for each input signature and reuse the
    trace for later calls with that signature.  A module is traced through its
    call, so its own hooks are part of the trace.

    Calls that a trace cannot serve exactly run ``func`` eagerly (each reason
    logged once): arguments that cannot be keyed (``hash_arg``) run eagerly every
    time; a signature is stored as eager when a flat form would not give back its
    arguments or outputs unchanged, when its trace would fix what follows the
    sizes of later calls (sizes returned as numbers or as a ``torch.Size``,
    pieces of a tensor split by its size, what the tracer notes it may get wrong
    in the traced code: a tensor read as a Python value, a loop over a tensor),
    or when ``func`` reads a tensor that requires grad the trace cannot take as
    a parameter (one held by a module reached other than as said below).

    Grad mode and inference mode are part of the signature: each has a trace of
    its own, recorded in that mode.

    A signature includes the call state (``zolvane.capture.callstate``): the
    autocast state, the default dtype, the training flags of every module inside
    the watched ones, their adapter switches, attention processors (with the
    processors' own attributes) and forward hooks, so that turning autocast on,
    ``sub.train()``, ``set_adapters``, ``disable_adapters``, ``fuse_lora``,
    ``set_attn_processor``, ``set_ip_adapter_scale`` or adding a forward hook
    between calls selects (or makes) another trace.  The watched modules are
    ``func`` itself or the module a bound method belongs to; for a plain
    function, the modules it holds in its closure or names as globals.  Calls
    whose modules carry hooks of diffusers' hook registry (pyramid attention
    broadcast, caches, layerwise casting, group offloading), which run with state
    of their own on every call, run eagerly (said once) and trace nothing.

    So do other values of what the traced calls read through attribute access
    of those modules, whatever their type (a norm's ``eps``, a class attribute,
    a dict, a tensor held as a plain attribute: ``zolvane.capture.attrreads``).
    What the traced call changed is put back, also when the trace fails; a
    forward that changes what it reads (a counter, a cache it fills, a tensor it
    updates in place) runs eagerly until its own changes stop, and is traced
    then (``zolvane.capture.sequence``).  Called inside another trace (a traced
    block inside a traced model) or a CUDA graph capture, the wrapper runs
    ``func`` itself, as part of that one.

    Every trace is dropped once a layer of the traced module (``func`` itself,
    the module a bound method belongs to, or the modules a plain function holds
    in its closure or names as globals) is swapped, or a parameter or buffer of
    it replaced, moved or cast.  Modules reached any other way (through a
    helper, an attribute of another object) are not watched: clear
    ``wrapper._cached`` after changing them.
    """
    name = _callable_name(func)
    state_root = _state_root(func)
    # What a trace records, and what runs where no trace can serve.
    eager = CalledAsEager(func)
    book = Captures(name, lambda: _trace_watched(func), eager, logger.info,
                    lambda reason: logger.info(f"Tracing {name} again: {reason}"))

    def trace(key, args, kwargs):
        """The entry serving a call keyed ``key``: its trace, made now unless it
        was made meanwhile, or an ``Eager`` where no trace can serve it."""
        if not can_io_obj_be_perfectly_traced((args, kwargs)):
            return book.fail(key, "its arguments cannot be rebuilt exactly from the flat form a trace takes")

        def make(recording):
            logger.info(f"Tracing {name}")
            return _trace_and_wrap(to_module(eager.target()), args, kwargs, ts_compiler, kwargs_, recording)

        entry = book.capture(key, make, falls_back=(InexactTrace,))
        return book.fail(key, str(entry.error)) if isinstance(entry, Failed) else entry

    def wrapper(*args, **kwargs):
        if capture_under_way():
            # Inside another trace (or a graph capture): traces do not nest, and
            # the work becomes part of the outer one.
            return book.relay(args, kwargs)
        watched = _trace_watched(func)
        try:
            state = call_state(watched)
            key = book.key(state_root.training, hash_arg(args), hash_arg(kwargs), state, *_autograd_modes())
        except UnkeyableArgument as e:
            return book.run_eagerly(f"no trace key for its arguments ({e})", args, kwargs)
        if state.stateful_hooks:
            return book.run_eagerly(stateful_hooks_reason(state.stateful_hooks), args, kwargs)
        book.check_held(held_state(watched))
        entry = book.lookup(key)
        if entry is None:
            entry = trace(key, args, kwargs)
        if isinstance(entry, Eager):
            return book.serve_eagerly(entry, args, kwargs)
        return entry(*args, **kwargs)

    copy_callable_identity(wrapper, func)
    wrapper._cached = book.entries
    return wrapper


def to_module(func, self=None):
    """``func`` as a ``torch.nn.Module``: a module unchanged, any other callable in
    an adapter whose owner (a bound method's module, or ``self``) is its child."""
    if isinstance(func, torch.nn.Module):
        return func

    class FuncModule(torch.nn.Module):
        def __init__(self, func, module=None):
            super().__init__()
            self.func = func
            self.module = module
            self.__name__ = func.__name__

        @functools.wraps(func)
        def forward(self, *args, **kwargs):
            return self.func(*args, **kwargs)

        @property
        def training(self):
            return getattr(self.module, "training", False)

        @training.setter
        def training(self, mode):
            if _has_attribute(self, "module") and _has_attribute(self.module, "training"):
                self.module.training = mode

    if self is None and _has_attribute(func, "__self__") and isinstance(func.__self__, torch.nn.Module):
        self = func.__self__
    if self is not None:
        return FuncModule(func, self)
    return FuncModule(func)


def _traced_tensor_key(t):
    # Sizes stay out (a trace serves every size); the device and dtype are baked
    # into the constants and factory calls a trace records, and the rank into its
    # indexing, its views and every branch taken on ``dim()``.
    return (type(t), t.device, t.dtype, t.dim())


def hash_arg(arg):
    """Key of a call's argument for picking its trace: containers by class and
    contents, plain values by type and value, tensors by class, device, dtype and
    rank.  Raises ``UnkeyableArgument`` for values that cannot be keyed safely."""
    return make_key(arg, _traced_tensor_key)


class TracedPosArgOnlyModuleWrapper(torch.nn.Module):
    """A traced module called with the traced callable's own arguments.

    With ``casts_recorded`` (a trace made under autocast) the traced module runs
    with autocast off: the trace holds the casts autocast made, and autocast at
    the call would also cast what the traced callable ran uncast (the work it did
    with autocast turned off)."""

    def __init__(self, module, *, training=None, casts_recorded=False):
        super().__init__()
        if training is None:
            training = getattr(module, "training", False) if isinstance(module, torch.nn.Module) else False
        self.train(training)
        self.module = module
        self.casts_recorded = casts_recorded

    def forward(self, *args, **kwargs):
        flat = self.convert_inputs(args, kwargs)
        with autocast_off() if self.casts_recorded else contextlib.nullcontext():
            return flat_tensors.unflattern(self.module(*flat))

    def convert_inputs(self, args=(), kwargs=None):
        if kwargs is None:
            kwargs = {}
        return flat_tensors.flattern((args, kwargs))


class TraceablePosArgOnlyModuleWrapper(torch.nn.Module):
    """The module that is traced: flat tensors in, the callable's arguments
    rebuilt, its outputs flattened.  The modules a plain callable reaches are
    its children, so that the trace takes their parameters as parameters.

    ``for_all_shapes``: the trace is to serve arguments of other sizes, so what the
    tracer notes it may get wrong, and pieces of a tensor split by its size in the
    outputs, are refused (``InexactTrace``).  ``recording``: a
    ``zolvane.capture.attrreads.Recording`` entered around the traced callable's
    call alone (the tracer reads every attribute of the modules besides)."""

    # Not part of what is traced.
    __jit_ignored_attributes__ = ["recording"]

    def __init__(self, module, *, for_all_shapes=False, recording=None):
        super().__init__()
        training = getattr(module, "training", False) if isinstance(module, torch.nn.Module) else False
        self.train(training)
        self.module = module
        self.reached = torch.nn.ModuleList(_modules_reached(module))
        self.for_all_shapes = for_all_shapes
        self.recording = recording

    def forward(self, *args):
        args, kwargs = flat_tensors.unflattern(args)
        with self.recording if self.recording is not None else contextlib.nullcontext():
            if self.for_all_shapes:
                with _TRACER_DOUBTS.collecting() as doubts:
                    outputs = self.module(*args, **kwargs)
                if doubts:
                    raise InexactTrace(f"the tracer notes: {doubts[0].partition('. ')[0]}")
            else:
                outputs = self.module(*args, **kwargs)
        if not flat_tensors.can_be_perfectly_flattened(outputs):
            raise UntraceableOutputs(f"its outputs ({type(outputs).__qualname__}) cannot be rebuilt exactly from the "
                                     f"flat form a trace returns")
        if torch.jit.is_tracing():
            reason = _fixed_by_the_trace(outputs, self.for_all_shapes)
            if reason is not None:
                raise UntraceableOutputs(f"its outputs hold {reason}")
        return flat_tensors.flattern(outputs)


# Ops that split a tensor into as many pieces as its size makes.
_SPLITS_BY_SIZE = frozenset({"aten::unbind", "aten::split", "aten::chunk", "aten::unsafe_split",
                             "aten::unsafe_chunk"})


def _fixed_by_the_trace(outputs, for_all_shapes):
    """What in ``outputs`` a trace would not give back as the callable computes it,
    or None: a size (or a number computed from sizes) comes back as a tensor and,
    for a trace that serves other sizes, a ``torch.Size`` keeps its length and the
    pieces of a tensor split by its size keep their count."""
    todo = [outputs]
    while todo:  # the outputs passed the flat-form check: bounded in depth
        obj = todo.pop()
        if isinstance(obj, torch.Size):
            if for_all_shapes:
                return "a torch.Size, whose length a trace fixes"
            continue  # its sizes come back as numbers, as a torch.Size makes them
        if not isinstance(obj, torch.Tensor):
            todo.extend(tree_children(obj))
            continue
        value = traced_value(obj)
        if obj.dim() == 0 and _computed_from_sizes(value):
            return "a number computed from tensor sizes, which a trace returns as a tensor"
        if for_all_shapes and value.node().kind() == "prim::ListUnpack":
            split = next(value.node().inputs()).node()
            if split.kind() in _SPLITS_BY_SIZE:
                return f"the pieces of a tensor split by its size ({split.kind()}), whose count a trace fixes"
    return None


def _computed_from_sizes(value) -> bool:
    """Whether a traced value is a Python number to the callable: a size or count
    the tracer turned into a tensor, or arithmetic on such numbers and Python
    numbers (which the tracer holds as zero-dimensional constants) alone."""
    tensor_type = torch._C.TensorType.get()
    todo, seen, from_sizes = [value], set(), False
    while todo:
        value = todo.pop()
        if value.unique() in seen:
            continue
        seen.add(value.unique())
        node = value.node()
        if node.kind() == "prim::NumToTensor":
            from_sizes = True
            continue
        if node.kind() == "prim::Constant" and node.t("value").dim() == 0:
            continue
        tensors = [v for v in node.inputs() if v.type().isSubtypeOf(tensor_type)]
        if not tensors:  # an input, a parameter, a constant or a factory: a tensor to the callable too
            return False
        todo.extend(tensors)
    return from_sizes


def can_io_obj_be_perfectly_traced(obj):
    return flat_tensors.can_be_perfectly_flattened(obj)


def _autograd_modes():
    """Grad mode and inference mode: a trace records the autograd work of the mode
    it is made in (a trace made in grad mode saves tensors for backward, which
    inference tensors refuse), so each pair has traces of its own."""
    return torch.is_grad_enabled(), torch.is_inference_mode_enabled()


_AUTOGRAD_MODE_REASON = "grad mode or inference mode differs from the one it was traced in"


class AutoTraceCompiler:
    """The TorchScript capture compiler: keys a call's inputs and outputs (None
    when they cannot be traced) and compiles a callable into a trace.

    An input key holds the call state and the grad and inference modes as well
    (see ``lazy_trace``), so a call under another autocast state, default dtype,
    training flags, adapter switches, attention processors, forward hooks or
    autograd mode asks for another trace; a compiled function called in a state
    or mode other than its trace's runs the callable itself (logged once).  A
    compiled function traces again for other values of what its traces read,
    and once a layer was swapped or its parameters or buffers replaced, moved or
    cast; a forward that changes what it reads runs eagerly until its own
    changes stop, as under ``lazy_trace``.

    A callable whose modules carry hooks of diffusers' hook registry (pyramid
    attention broadcast, caches, layerwise casting, group offloading) has no
    input key (None: it cannot be traced), and ``compile`` refuses it
    (``StatefulHooksError``, a ``ValueError``); a compiled function called once
    such hooks were added runs the callable itself (logged once)."""

    def __init__(self, *, ts_compiler=None, **kwargs):
        self.ts_compiler = ts_compiler
        self.kwargs = kwargs
        self._is_compiling = CompilingFlag()

    def is_compiling(self):
        return self._is_compiling.is_set()

    def get_inputs_key(self, func, inputs, kwargs):
        if not can_io_obj_be_perfectly_traced((inputs, kwargs)):
            return None
        state = call_state(watched_modules(func))
        key = (hash_arg(inputs), hash_arg(kwargs), state, _autograd_modes())
        return None if state.stateful_hooks else key

    def get_outputs_key(self, func, outputs):
        if not can_io_obj_be_perfectly_traced(outputs):
            return None
        return (hash_arg(outputs),)

    def compile(self, func, inputs, kwargs):
        name = _callable_name(func)
        eager = CalledAsEager(func)
        # The driver keeps the compiled function for the key: it traces again
        # for other values of the attributes its traces read, and once a layer
        # was swapped or its weights replaced.
        book = Captures(name, lambda: _trace_watched(func), eager, logger.info,
                        lambda reason: logger.info(f"Tracing {name} again: {reason}"))

        def make(args, kwargs):
            def trace(recording):
                """The trace of ``func`` on these arguments, with the state it
                was made in."""
                with self._is_compiling:
                    refuse_stateful_hooks(call_state(_trace_watched(func)), name)
                    traced_module = _trace_and_wrap(to_module(eager.target()), args, kwargs, self.ts_compiler,
                                                    self.kwargs, recording)
                    return traced_module, call_state(_trace_watched(func)), _autograd_modes()

            return trace

        book.capture(book.key(), make(inputs, kwargs))

        def functionalized(*args, **kwargs):
            if capture_under_way():
                return book.relay(args, kwargs)
            watched = _trace_watched(func)
            now = call_state(watched)
            if now.stateful_hooks:
                return book.run_eagerly(stateful_hooks_reason(now.stateful_hooks), args, kwargs)
            book.check_held(held_state(watched))
            entry = book.entry(book.key(), make(args, kwargs))
            if isinstance(entry, Eager):
                return book.serve_eagerly(entry, args, kwargs)
            traced_module, traced_state, traced_modes = entry
            changed = state_difference(now, traced_state)
            if changed is not None:
                return book.run_eagerly(changed, args, kwargs)
            if _autograd_modes() != traced_modes:
                return book.run_eagerly(_AUTOGRAD_MODE_REASON, args, kwargs)
            return traced_module(*args, **kwargs)

        return copy_callable_identity(functionalized, func)
