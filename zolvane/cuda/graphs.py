"""CUDA-graph capture: replay a callable as one CUDA graph with static buffers.

Every graphed callable belongs to a graph execution environment (one per device
by default) whose memory pool its captures allocate from and whose lock makes its
captures and replays run one at a time.  ``make_graphed_callable`` captures one
call; ``simple_make_graphed_callable`` finds the device and its environment;
``make_dynamic_graphed_callable`` keeps one graph per argument signature; and
``RozuDadarAredaCompiler`` offers the capture to the compiler driver.

Every road keeps its captures through the capture package's one sequence
(``zolvane.capture.sequence``), which decides what a capture may serve.

Lock order: an environment's lock, then a dynamic wrapper's lock, then
``per_device_execution_envs_lock``, which is held only for a lookup or the
creation of an environment and waits for no other lock.  A thread holding an
environment's lock (a warm-up that calls or graphs another callable) goes on
without taking it again.
"""
import contextlib
import dataclasses
import reprlib
import threading

import torch

from zolvane.capture.argkeys import UnkeyableArgument, check_nesting, make_key, scalar_key
from zolvane.capture.callstate import (DIFFERENCE_REASONS, StatefulHooksError, autocast_weight_cache_off, call_state,
                                       held_state, held_tensors, refuse_stateful_hooks, stale_reason,
                                       state_difference, stateful_hooks_reason)
from zolvane.capture.callstate import watched_modules as _watched_modules
from zolvane.capture.sequence import Captures, Eager, Failed
from zolvane.capture.values import Identity
from zolvane.capture.wrapping import (CalledAsEager, CompilingFlag, capture_under_way, capturing_a_graph,
                                      copy_callable_identity)
from zolvane.utils.copy import (
    can_be_copied_in,
    can_be_perfectly_copied,
    tree_children,
    tree_copy,
    tree_copy_,
    tree_empty_strided_like,
    tree_shadow_copy,
)
from zolvane.utils.logging import logger

__all__ = [
    "make_dynamic_graphed_callable",
    "simple_make_graphed_callable",
    "make_graphed_callable",
    "GraphExecutionEnv",
    "get_per_device_graph_execution_env",
    "hash_arg",
    "get_cuda_device_from_tensors",
    "get_requires_grad_from_tensors",
    "can_io_obj_be_perfectly_graphed",
    "RozuDadarAredaCompiler",
    "StaleCaptureError",
    "StatefulHooksError",
    "per_device_execution_envs",
    "per_device_execution_envs_lock",
]

per_device_execution_envs = {}
per_device_execution_envs_lock = threading.Lock()


class StaleCaptureError(RuntimeError):
    """A layer the graph reads was swapped, or a parameter or buffer it reads
    replaced, after the capture; ``reason`` says which."""

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason


# ---- graph execution environments -------------------------------------------


def _normalize_device(device):
    if isinstance(device, torch.device):
        assert device.type == "cuda"
        device = device.index
    if device is None:
        device = torch.cuda.current_device()
    return device


class GraphExecutionEnv:
    """Memory pool, device, capture stream and lock shared by the captures and
    replays of one device; primed by an empty capture into the pool.

    Without a ``stream`` the environment captures on a new side stream of its
    device: CUDA refuses to capture on the default stream, which is usually the
    current one."""

    def __init__(self, *, mempool, device=None, stream=None, lock=None):
        self.mempool = mempool
        self.device = _normalize_device(device)
        self.stream = torch.cuda.Stream(device=self.device) if stream is None else stream
        self.lock = threading.Lock() if lock is None else lock
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.device(self.device), torch.cuda.stream(self.stream):
            with torch.cuda.graph(graph, pool=self.mempool, stream=self.stream):
                pass
        self.graph = graph


def get_per_device_graph_execution_env(device=None):
    """The process-wide environment of ``device`` (None: the current device),
    created on the first request."""
    device = _normalize_device(device)
    with per_device_execution_envs_lock:
        if device not in per_device_execution_envs:
            with torch.cuda.device(device):
                mempool = torch.cuda.graphs.graph_pool_handle()
                stream = torch.cuda.Stream()
                lock = threading.Lock()
            per_device_execution_envs[device] = GraphExecutionEnv(mempool=mempool, device=device, stream=stream,
                                                                  lock=lock)
        return per_device_execution_envs[device]


# ---- the graphed callable ----------------------------------------------------


def _callable_name(func) -> str:
    return f"{func.__name__}" if hasattr(func, "__name__") else f"{type(func).__name__}"


def _named_modules(modules):
    """``modules`` as given by a caller (one module or several), as a tuple."""
    if isinstance(modules, torch.nn.Module):
        return (modules,)
    modules = tuple(modules)
    for m in modules:
        if not isinstance(m, torch.nn.Module):
            raise TypeError(f"modules must be torch.nn.Module instances, got {type(m).__name__}")
    return modules


def _autograd_needs_call(tensors, args, kwargs) -> bool:
    # A replay returns copies without autograd history: under grad mode, a call
    # whose parameters (``tensors``, held now) or inputs require grad must run
    # eagerly to keep them.
    if not torch.is_grad_enabled():
        return False
    return any(t.requires_grad for t in tensors) or get_requires_grad_from_tensors((args, kwargs))


GRAD_EAGER_REASON = ("autograd needs the call (grad mode is on and a parameter or an input requires grad), "
                     "and a CUDA graph replay would lose the gradients")


# Why a direct graphed callable runs the callable itself after a training flag changed.
MODE_EAGER_REASON = DIFFERENCE_REASONS["training"]

# The environment locks this thread holds (by id).
_thread_state = threading.local()


@contextlib.contextmanager
def _holding_lock(env):
    """Hold ``env``'s lock.  A thread that holds it already (a graphed callable
    called or graphed inside another one's warm-up) goes on without taking it
    again, where the plain lock would wait for itself."""
    held = _thread_state.__dict__.setdefault("locks", set())
    if id(env.lock) in held:
        yield
        return
    with env.lock:
        held.add(id(env.lock))
        try:
            yield
        finally:
            held.discard(id(env.lock))


def _is_host_scalar(t) -> bool:
    # A one-element CPU tensor is read on the host by the graphed code, so its
    # value is part of what the capture baked in.
    return t.device.type == "cpu" and t.numel() == 1


def _graph_tensor_key(t):
    """How a graph reads a tensor its forward finds on a module: a one-element
    CPU tensor by the value the host read at capture; any other by its memory,
    which every replay reads again (so updates in place, the forward's own
    included, are replayed; a tensor given other memory is not)."""
    if _is_host_scalar(t):
        return scalar_key(t.item())
    return (Identity(t), t.data_ptr())


def _baked_values(tree):
    """What a graph of a call with arguments ``tree`` bakes in besides the tensors'
    memory: every value that is not a tensor (with the classes of the containers
    holding them) and the value of every one-element CPU tensor, as a tuple of
    (path, key, value)."""
    found = []

    def walk(x, path, depth):
        check_nesting(depth, "search")
        if isinstance(x, torch.Tensor):
            if _is_host_scalar(x):
                found.append((path, scalar_key(x.item()), x))
            return
        if dataclasses.is_dataclass(x) and not isinstance(x, type):
            found.append((path, type(x), x))
            for f in dataclasses.fields(x):
                walk(getattr(x, f.name), f"{path}.{f.name}", depth + 1)
        elif isinstance(x, (list, tuple)):
            found.append((path, type(x), x))
            for i, item in enumerate(x):
                walk(item, f"{path}[{i}]", depth + 1)
        elif isinstance(x, dict):
            found.append((path, type(x), x))
            for k, v in x.items():
                walk(v, f"{path}[{_VALUE_TEXT.repr(k)}]", depth + 1)
        else:
            try:
                key = make_key(x, None)
            except UnkeyableArgument:
                key = ("object", Identity(x))
            found.append((path, key, x))

    args, kwargs = tree
    for i, arg in enumerate(args):
        walk(arg, f"argument {i}", 0)
    for name, arg in kwargs.items():
        walk(arg, name, 0)
    return tuple(found)


def _baked_difference(now, then):
    """The first value a call passes other than its graph baked in, described."""
    for (path, key, value), (old_path, old_key, old_value) in zip(now, then):
        if path != old_path or key != old_key:
            if isinstance(old_value, (list, tuple, dict)) or dataclasses.is_dataclass(old_value):
                return f"{old_path} was a {type(old_value).__qualname__}, this call passes a {type(value).__qualname__}"
            return f"{old_path} was {_VALUE_TEXT.repr(old_value)}, this call passes {_VALUE_TEXT.repr(value)}"
    return "its arguments hold other values than the capture's"


_VALUE_TEXT = reprlib.Repr()


def _filled_like(tree):
    """New tensors of the same size, stride, dtype and device holding the values of
    ``tree``'s tensors (on the current stream)."""
    return tree_copy_(tree_empty_strided_like(tree), tree)


class _Graph:
    """One captured call: its graph, static buffers and what it was captured in
    (the call state, the parameters and buffers it read, the values of its
    arguments it baked in)."""

    def __init__(self, name, execution_env, fwd_graph, static_inputs, static_kwarg_inputs, static_outputs, baked,
                 state, held):
        self.name = name
        self.execution_env = execution_env
        self.fwd_graph = fwd_graph
        self.static_inputs = static_inputs
        self.static_kwarg_inputs = static_kwarg_inputs
        self.static_outputs = static_outputs
        self.baked = baked
        self.keys = tuple(key for _, key, _ in baked)
        self.state = state
        self.held = held

    def replay(self, inputs, kwarg_inputs, *, check_values=True):
        """Copy the call's tensors in, replay, return a copy of the outputs.  The
        copies check the call's structure, shapes, dtypes and devices first;
        then (``check_values``) the values the graph baked in."""
        with _holding_lock(self.execution_env):
            tree_copy_(self.static_inputs, inputs)
            tree_copy_(self.static_kwarg_inputs, kwarg_inputs)
            if check_values:
                baked = _baked_values((inputs, kwarg_inputs))
                if tuple(key for _, key, _ in baked) != self.keys:
                    raise ValueError(
                        f"The CUDA graph of {self.name} holds the values its arguments had at capture: "
                        f"{_baked_difference(baked, self.baked)}; capture it for these values "
                        f"(make_dynamic_graphed_callable keeps a graph per value)")
            self.fwd_graph.replay()
            return tree_copy(self.static_outputs)

    def stale_error(self, held_now):
        """The ``StaleCaptureError`` for a call holding ``held_now``, or None."""
        reason = stale_reason(held_now, self.held)
        if reason is None:
            self.held = held_now  # the same modules again (a layer swapped and back): compared by identity from now on
            return None
        return StaleCaptureError(
            f"The CUDA graph of {self.name} reads parameters or buffers that were replaced after it was captured "
            f"({reason}); capture it again (updating them in place keeps the graph valid)", reason=reason)


def _capture_graph(func, name, watched, example_inputs, example_kwarg_inputs, execution_env, warmups, recording):
    """Warm up and capture one call of ``func`` (see ``make_graphed_callable``),
    inside ``recording``: the warm-ups, then the captured run."""
    is_default_allocator = (not hasattr(torch.cuda, "get_allocator_backend")
                            or torch.cuda.get_allocator_backend() == "native")
    # Graphed calls never carry autograd history (calls that need it run eagerly),
    # so nothing is recorded for backward while warming up or capturing.
    with _holding_lock(execution_env), torch.no_grad(), autocast_weight_cache_off(), recording:
        torch.cuda.synchronize()
        with torch.cuda.stream(torch.cuda.Stream(device=execution_env.device)):
            for _ in range(warmups):
                func(*_filled_like(example_inputs), **_filled_like(example_kwarg_inputs))
        torch.cuda.synchronize()

        # The static inputs are made outside inference mode, so that calls outside
        # it can copy into them too.
        with torch.inference_mode(False):
            if is_default_allocator:
                tmp_graph = torch.cuda.CUDAGraph()
                with torch.cuda.device(execution_env.device), torch.cuda.stream(
                        execution_env.stream), torch.cuda.graph(tmp_graph, pool=execution_env.mempool,
                                                                stream=execution_env.stream):
                    static_inputs_ = tree_empty_strided_like(example_inputs)
                    static_kwarg_inputs_ = tree_empty_strided_like(example_kwarg_inputs)
                static_inputs = tree_shadow_copy(static_inputs_)
                static_kwarg_inputs = tree_shadow_copy(static_kwarg_inputs_)
                del tmp_graph, static_inputs_, static_kwarg_inputs_
            else:
                static_inputs = tree_empty_strided_like(example_inputs)
                static_kwarg_inputs = tree_empty_strided_like(example_kwarg_inputs)

        fwd_graph = torch.cuda.CUDAGraph()
        recording.new_run()
        try:
            with torch.cuda.device(execution_env.device), torch.cuda.stream(execution_env.stream):
                tree_copy_(static_inputs, example_inputs)
                tree_copy_(static_kwarg_inputs, example_kwarg_inputs)
                with torch.cuda.graph(fwd_graph, pool=execution_env.mempool, stream=execution_env.stream), \
                        capturing_a_graph():
                    static_outputs = func(*static_inputs, **static_kwarg_inputs)
        except Exception:
            logger.error("Failed to capture CUDA Graph, please try without it")
            raise
    if not can_be_perfectly_copied(static_outputs):
        # A leaf the output copy cannot duplicate would hand out the graph's own
        # memory, which the next replay overwrites.
        raise TypeError(f"The outputs of {name} cannot be copied out of a CUDA graph exactly; "
                        f"they must be tensors and plain values in lists, tuples, dicts or dataclasses")
    if is_default_allocator:
        static_outputs = tree_shadow_copy(static_outputs)
    return _Graph(name, execution_env, fwd_graph, static_inputs, static_kwarg_inputs, static_outputs,
                  _baked_values((example_inputs, example_kwarg_inputs)), call_state(watched), held_state(watched))


def make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, execution_env, warmups=1,
                          modules=(), recording=None):
    """Capture one call of ``func`` (warm-ups on a side stream first) into a CUDA
    graph of ``execution_env``; return a function that copies its arguments into
    the static inputs, replays the graph and returns a copy of the outputs.

    Warm-ups run on copies of the examples and the capture on static inputs that
    hold them (an expanded input's, ``t.expand(n)``, dense with the same values):
    the values a graph bakes in (every argument that is not a tensor, and the
    value of a one-element CPU tensor, which the host reads) are the examples',
    and a call passing others raises a ``ValueError`` naming the first.  The
    warm-ups, the capture and every replay hold the environment's lock, since a
    synchronisation from any thread makes a capture under way fail.  Called
    during another capture or a trace, the function runs ``func`` itself, so that
    its work becomes part of that one.

    The graph reads the parameters and buffers ``func`` used at capture.  The
    watched modules are the module ``func`` is or is bound to, else the modules a
    plain function holds in its closure or names as globals, plus ``modules``.
    Modules reached any other way (through a helper function, an attribute of
    another object, a callable object) are not seen: name them in ``modules``.
    For the watched modules:

    - swapping a layer for another (with weights or without) or replacing a
      parameter or buffer (or rebinding a watched name to another module) makes
      the next call raise ``StaleCaptureError`` naming it instead of replaying
      the old graph; updating weights in place keeps the graph valid;
    - a call under grad mode while a parameter or an input requires grad runs
      ``func`` eagerly (logged once), since a replay carries no autograd history;
    - a call in another state than the capture's runs ``func`` eagerly (logged
      once): the graph replays the autocast state, the default dtype, the
      training flags of the modules inside them, their adapter switches,
      attention processors (with the processors' own attributes) and forward
      hooks it was captured with (``zolvane.capture.callstate`` says what is read);
    - hooks of diffusers' hook registry (pyramid attention broadcast, caches,
      layerwise casting, group offloading) run with state of their own on every
      call, which no graph can replay: a callable whose modules carry them is
      refused here (``StatefulHooksError``, a ``ValueError``) before it is run,
      and a call made once they were added after the capture runs ``func``
      eagerly (logged once);
    - the values the captured call read through attribute access, whatever
      their type (a norm's ``eps``, a class attribute, a dict, a tensor: see
      ``zolvane.capture.attrreads``), are noted while it is warmed up and
      captured, and every call checks just those: a call after one of them
      changed runs ``func`` eagerly (logged once per attribute).  What the
      warm-ups and the capture changed is put back, on every exit path.  A
      captured run that changed what it read (a counter, a cache it fills) makes
      the calls run eagerly until the forward's own changes stop; it is then
      captured (once) with the arguments of the call that finds them stopped,
      which must be of the examples' form (``zolvane.capture.sequence``).

    ``func`` runs as a call of it runs: a module through its ``__call__``, its own
    hooks included.  ``recording``: the ``zolvane.capture.attrreads.Recording`` of
    the watched modules to enter around the warm-ups and the captured call, for a
    caller that keeps its graphs by what they read and judges the capture itself.
    """
    modules = _named_modules(modules)
    name = _callable_name(func)
    watched = _watched_modules(func, modules)
    refuse_stateful_hooks(call_state(watched), name)
    training = getattr(func, "training", False) if isinstance(func, torch.nn.Module) else False
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}
    eager = CalledAsEager(func)
    # A book of one graph, which it never drops: a stale one raises instead.
    book = Captures(name, lambda: _watched_modules(func, modules), eager, logger.info, one=True,
                    tensor_key=_graph_tensor_key)
    signature = _signature((example_inputs, example_kwarg_inputs))

    def make(inputs, kwarg_inputs):
        def capture(recorded):
            # A capture made for a call (once the forward's own changes stopped)
            # serves calls of the examples' form.
            if signature is not None and _signature((inputs, kwarg_inputs)) != signature:
                raise ValueError(f"The CUDA graph of {name} is captured for calls of the form of its examples, and "
                                 f"this call passes other arguments")
            return _capture_graph(func, name, book.watched(), inputs, kwarg_inputs, execution_env, warmups,
                                  recorded)

        return capture

    if recording is not None:
        # The caller's to judge: the graph serves the values its captured run read.
        graph = make(example_inputs, example_kwarg_inputs)(recording)
        book.reads.add(recording)
        book.entries[book.key()] = graph
    else:
        book.capture(book.key(), make(example_inputs, example_kwarg_inputs))

    def convert_parameter_to_tensor(x):
        return x.data if isinstance(x, torch.nn.Parameter) else x

    deps = [func]
    for module in watched:
        deps.extend(convert_parameter_to_tensor(p) for p in module.parameters())

    def the_graph():
        return next(iter(book.entries.values()), None)

    class _GraphedModule(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.deps = deps
            self.train(training)

        def forward(self, *inputs, **kwarg_inputs):
            if capture_under_way():
                # Inside another capture: a replay cannot be recorded, the work can.
                return book.relay(inputs, kwarg_inputs)
            now_watched = _watched_modules(func, modules)
            now = call_state(now_watched)
            if now.stateful_hooks:  # first: they swap weights the checks below would call replaced
                return book.run_eagerly(stateful_hooks_reason(now.stateful_hooks), inputs, kwarg_inputs)
            tensors = held_tensors(now_watched)
            if _autograd_needs_call(tensors, inputs, kwarg_inputs):
                return book.run_eagerly(GRAD_EAGER_REASON, inputs, kwarg_inputs)
            graph = the_graph()
            if isinstance(graph, _Graph):
                stale = graph.stale_error(held_state(now_watched, tensors))
                if stale is not None and not book.drop_provisional():  # one that served no call is made again
                    raise stale
                changed = state_difference(now, graph.state) if stale is None else None
                if changed is not None:
                    return book.run_eagerly(changed, inputs, kwarg_inputs)
            entry = book.entry(book.key(), make(inputs, kwarg_inputs))
            if isinstance(entry, Eager):
                return book.serve_eagerly(entry, inputs, kwarg_inputs)
            return entry.replay(inputs, kwarg_inputs)

    _graphed_module = _GraphedModule()

    def functionalized(*user_args, **user_kwarg_args):
        return _graphed_module(*user_args, **user_kwarg_args)

    def replay_in_keyed_state(args, kwargs):
        # For a caller whose key holds the arguments, the call state, the
        # attribute values and the autograd need, and that checks what the
        # graphs hold (the dynamic road): nothing is read twice.
        return the_graph().replay(args, kwargs, check_values=False)

    functionalized.replay_in_keyed_state = replay_in_keyed_state
    return functionalized


def _signature(tree):
    """``hash_arg`` of a call's arguments; None for arguments it cannot key (an
    object of a class of the caller's), whose form is then not compared."""
    try:
        return hash_arg(tree)
    except UnkeyableArgument:  # nesting too deep included: the copies refuse that in turn
        return None


# ---- device discovery and the short road -------------------------------------


def get_cuda_device_from_tensors(x, _depth=0):
    """Index of the first CUDA tensor met walking ``x`` depth-first, or None."""
    check_nesting(_depth, "search")
    if isinstance(x, torch.Tensor):
        return x.device.index if x.device.type == "cuda" else None
    for child in tree_children(x):
        index = get_cuda_device_from_tensors(child, _depth + 1)
        if index is not None:
            return index
    return None


def get_requires_grad_from_tensors(x, _depth=0):
    """Whether any tensor in ``x`` requires gradients (a bare tensor: its flag)."""
    check_nesting(_depth, "search")
    if isinstance(x, torch.Tensor):
        return x.requires_grad
    return any(get_requires_grad_from_tensors(child, _depth + 1) for child in tree_children(x))


def simple_make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, warmups=1, modules=(),
                                 recording=None):
    """Graph ``func`` on the CUDA device of its example tensors, in that device's
    shared environment (``modules``, what the graph watches and what it refuses,
    such as diffusers' stateful hooks, and ``recording``: see
    ``make_graphed_callable``)."""
    cuda_device = get_cuda_device_from_tensors((example_inputs, example_kwarg_inputs))
    assert cuda_device is not None, "No CUDA device found from inputs."
    execution_env = get_per_device_graph_execution_env(cuda_device)
    return make_graphed_callable(func, example_inputs, example_kwarg_inputs, execution_env=execution_env,
                                 warmups=warmups, modules=modules, recording=recording)


# ---- argument keys -------------------------------------------------------------


def _tensor_key(t):
    device = t.device
    value = scalar_key(t.item()) if _is_host_scalar(t) else None
    return (device.type, device.index, t.dtype, t.shape, value)


def hash_arg(arg):
    """Hashable key of a nested argument: tensors by device, dtype, shape (and the
    value of a one-element CPU tensor); plain values by type and value; containers
    by their class and members, dataclasses by their fields.  Raises ``UnkeyableArgument`` (a ``TypeError``) for values
    that cannot be keyed safely."""
    return make_key(arg, _tensor_key)


# ---- the dynamic graphed callable ----------------------------------------------


# Why a signature whose graphing failed runs eagerly, and until when.
GRAPHING_FAILED_REASON = ("graphing failed for these arguments; they run eagerly until an attribute of its modules "
                          "that the graphing read changes, or a module, parameter or buffer is added or replaced "
                          "(or the wrapper's _cached is cleared)")


def make_dynamic_graphed_callable(func, *, warmups=1, modules=()):
    """Wrap ``func`` so that each argument signature and call state is graphed
    once and replayed after; signatures that cannot be graphed run eagerly, and
    so do calls made inside another capture or a trace (their work becomes part
    of that one).  Arguments that ``func`` itself refuses raise its error, as an
    eager call does, and the signature is graphed at its next call.  The call
    state is the autocast state, the default dtype, the training flags of the
    watched modules and the modules inside them, their adapter switches,
    attention processors (with the processors' own attributes, an IP-Adapter
    scale say) and forward hooks (``zolvane.capture.callstate`` says what is
    read): turning autocast on, ``set_adapters``, ``disable_adapters``,
    ``fuse_lora``, ``set_attn_processor``, ``set_ip_adapter_scale`` or adding a
    forward hook between calls selects (or makes) another graph.  So do other
    values of what the graphed calls read through attribute access (see
    ``make_graphed_callable``).

    The watched modules are those of ``make_graphed_callable``: the module
    ``func`` is or is bound to, else the modules a plain function holds in its
    closure or names as globals (``lambda x: net(x)`` watches ``net``), plus
    ``modules``.  Swapping a layer of a watched module or replacing a parameter
    or buffer drops this wrapper's graphs and captures again; a call under grad
    mode while one of their parameters or an input requires grad runs eagerly.
    A module reached any other way (through a helper function, an attribute of
    another object) is not seen, and its replaced weights would replay stale:
    name it in ``modules``.

    Calls whose modules carry hooks of diffusers' hook registry (pyramid
    attention broadcast, caches, layerwise casting, group offloading), which run
    with state of their own on every call, run eagerly (said once) and graph
    nothing.  A signature whose graphing failed runs eagerly (said once) until
    an attribute its graphing read changes, or a module, parameter or buffer of
    the watched modules is added or replaced; then it is graphed again.  What
    the warm-ups and a failed graphing changed is put back first.  A forward
    that changes what it reads runs eagerly until its changes stop
    (``zolvane.capture.sequence``)."""
    modules = _named_modules(modules)
    name = _callable_name(func)
    eager = CalledAsEager(func)

    def watched():
        return _watched_modules(func, modules)

    book = Captures(name, watched, eager, logger.info, lambda reason: logger.info(f"Re-capturing {name}: {reason}"),
                    tensor_key=_graph_tensor_key)

    def graph(key, args, kwargs):
        """The entry serving ``key``: a graph made now unless another thread made
        it meanwhile; an ``Eager``, or a ``Failed`` when graphing failed."""
        # The device's lock is taken before the book's: the graphing holds it
        # anyway, and a thread warming up another callable that calls this one
        # holds it already, so one order keeps two such threads from waiting for
        # each other.
        try:
            device = get_cuda_device_from_tensors((args, kwargs))
            env = get_per_device_graph_execution_env(device) if device is not None else None
        except Exception:
            env = None  # the graphing below meets the failure again and records it

        def make(recording):
            logger.info(f"Dynamically CUDA graphing {name}")
            return simple_make_graphed_callable(eager.target(), args, kwargs, warmups=warmups, modules=modules,
                                                recording=recording)

        with _holding_lock(env) if env is not None else contextlib.nullcontext():
            return book.capture(key, make, falls_back=Exception)

    def run_after_failed_graphing(key, failure, args, kwargs):
        """Runs ``func`` on a call whose graphing failed.  Arguments that ``func``
        refuses itself raise its own error, as eager does, and nothing else:
        the failure is theirs, not the graphing's, so nothing is logged or
        stored.  Otherwise the graphing failure is logged and this signature
        runs eagerly until what it read changes."""
        out = book.relay(args, kwargs)
        if book.lookup(book.reads.key_extended(key)) is None:
            logger.exception(f"Failed to dynamically CUDA graph {name}", exc_info=failure)
            book.fail(key, GRAPHING_FAILED_REASON, stored=func)  # ``_cached`` shows ``func`` for such keys
        return out

    def dynamic_graphed_callable(*args, **kwargs):
        if capture_under_way():
            # Called inside another capture: graphing would synchronise, and a
            # replay cannot be recorded; the work itself becomes part of that one.
            return book.relay(args, kwargs)
        now_watched = watched()
        try:  # first: it refuses what the other walks could not take (nesting too deep)
            state = call_state(now_watched)
            key = book.key(state.training, hash_arg(args), hash_arg(kwargs), state.autocast, state.default_dtype,
                           state.switches, state.hooks)
        except UnkeyableArgument as e:
            return book.run_eagerly(f"no CUDA graph key for its arguments ({e})", args, kwargs)
        if state.stateful_hooks:
            return book.run_eagerly(stateful_hooks_reason(state.stateful_hooks), args, kwargs)
        tensors = held_tensors(now_watched)
        if _autograd_needs_call(tensors, args, kwargs):
            return book.run_eagerly(GRAD_EAGER_REASON, args, kwargs)
        book.check_held(held_state(now_watched, tensors))
        entry = book.lookup(key)
        if entry is None:
            if not can_be_copied_in((args, kwargs)):
                return book.run_eagerly("its arguments cannot be copied exactly into static CUDA graph inputs",
                                        args, kwargs)
            entry = graph(key, args, kwargs)
            if isinstance(entry, Failed):
                return run_after_failed_graphing(key, entry.error, args, kwargs)
        if isinstance(entry, Eager):
            return book.serve_eagerly(entry, args, kwargs)
        # The key holds what the graph's own checks read again.
        return entry.replay_in_keyed_state(args, kwargs)

    copy_callable_identity(dynamic_graphed_callable, func)
    dynamic_graphed_callable._cached = book.entries
    return dynamic_graphed_callable


# ---- the capture compiler -------------------------------------------------------


def can_io_obj_be_perfectly_graphed(obj):
    return can_be_perfectly_copied(obj)


class RozuDadarAredaCompiler:
    """The CUDA-graph capture compiler: keys a call's inputs and outputs (None when
    they cannot be graphed) and compiles a callable into a graph replay.

    An input key holds the call state as well (``zolvane.capture.callstate``): a call
    under another autocast state, default dtype, training flags, adapter
    switches, attention processors or forward hooks asks for another capture,
    and a compiled function called in a state other than its capture's runs the
    callable itself (see ``make_graphed_callable``).  A compiled function captures
    again for other values of what its captures read through attribute access,
    and once a layer was swapped or its parameters or buffers replaced
    (``load_state_dict(..., assign=True)``, a cast and back); a forward that
    changes what it reads runs eagerly until its changes stop.

    A callable whose modules carry hooks of diffusers' hook registry (pyramid
    attention broadcast, caches, layerwise casting, group offloading) has no
    input key (None: it cannot be graphed), and ``compile`` refuses it
    (``StatefulHooksError``)."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self._is_compiling = CompilingFlag()

    def is_compiling(self):
        return self._is_compiling.is_set()

    def get_inputs_key(self, func, inputs, kwargs):
        # Expanded inputs too: their static inputs are dense, holding the same values.
        if not can_be_copied_in((inputs, kwargs)):
            return None
        watched = _watched_modules(func)
        if _autograd_needs_call(held_tensors(watched), inputs, kwargs):
            return None
        try:
            state = call_state(watched)
            key = (hash_arg(inputs), hash_arg(kwargs), state)
        except UnkeyableArgument:
            return None
        return None if state.stateful_hooks else key

    def get_outputs_key(self, func, outputs):
        if not can_io_obj_be_perfectly_graphed(outputs):
            return None
        try:
            return hash_arg(outputs)
        except UnkeyableArgument:
            return None

    def compile(self, func, inputs, kwargs):
        name = _callable_name(func)
        eager = CalledAsEager(func)
        # The driver keeps the compiled function for the key: it captures again
        # for other values of the attributes its captures read, and once its
        # weights were replaced.
        book = Captures(name, lambda: _watched_modules(func), eager, logger.info,
                        lambda reason: logger.info(f"Re-capturing {name}: {reason}"), tensor_key=_graph_tensor_key)

        def make(args, kwargs):
            def capture(recording):
                with self._is_compiling:
                    return simple_make_graphed_callable(func, args, kwargs, recording=recording,
                                                        **dict(self.kwargs))

            return capture

        book.capture(book.key(), make(inputs, kwargs))

        def functionalized(*args, **kwargs):
            if capture_under_way():
                return book.relay(args, kwargs)
            while True:
                entry = book.entry(book.key(), make(args, kwargs))
                if isinstance(entry, Eager):
                    return book.serve_eagerly(entry, args, kwargs)
                try:
                    return entry(*args, **kwargs)
                except StaleCaptureError as stale:
                    book.drop(book.held, stale.reason)

        return copy_callable_identity(functionalized, func)
