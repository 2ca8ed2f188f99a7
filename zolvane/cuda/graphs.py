"""CUDA-graph capture: replay a callable as one CUDA graph with static buffers.

Every graphed callable belongs to a graph execution environment (one per device
by default) whose memory pool its captures allocate from and whose lock makes its
captures and replays run one at a time.  ``make_graphed_callable`` captures one
call; ``simple_make_graphed_callable`` finds the device and its environment;
``make_dynamic_graphed_callable`` keeps one graph per argument signature; and
``RozuDadarAredaCompiler`` offers the capture to the compiler driver.

Lock order: an environment's lock, then a dynamic wrapper's lock, then
``per_device_execution_envs_lock``, which is held only for a lookup or the
creation of an environment and waits for no other lock.  A thread holding an
environment's lock (a warm-up that calls or graphs another callable) goes on
without taking it again.
"""
import contextlib
import functools
import threading

import torch

from zolvane.utils.argkeys import UnkeyableArgument, check_nesting, make_key, scalar_key
from zolvane.utils.attrreads import (AttributeReads, CapturesByReads, Recording, Rewrites, difference_reason,
                                     rekeyed, rewrites_reason)
from zolvane.utils.callstate import (DIFFERENCE_REASONS, StatefulHooksError, autocast_weight_cache_off, call_state,
                                     held_tensors, refuse_stateful_hooks, state_difference, stateful_hooks_reason,
                                     tree_walks)
from zolvane.utils.callstate import watched_modules as _watched_modules
from zolvane.utils.capture import CalledAsEager, CompilingFlag, copy_callable_identity, eager_runner
from zolvane.utils.copy import (
    can_be_copied_in,
    can_be_perfectly_copied,
    tree_copy,
    tree_copy_,
    tree_children,
    tree_empty_strided_like,
    tree_leaves,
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
    """A parameter or buffer the graph reads was replaced after the capture."""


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


def _module_state(modules, tensors=None):
    """What a captured graph reads from ``modules``: each module, its parameters
    and buffers (``tensors``, when the caller read them already), and where
    their memory is.  Replacing one changes it; updating one in place does not."""
    if tensors is None:
        tensors = held_tensors(modules)
    return [(module, None) for module in modules] + [(t, t.data_ptr()) for t in tensors]


def _same_state(current, captured) -> bool:
    return len(current) == len(captured) and all(
        obj is old and ptr == old_ptr for (obj, ptr), (old, old_ptr) in zip(current, captured))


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

# The environment locks this thread holds (by id) and how deep it is inside
# captures made here.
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


@contextlib.contextmanager
def _capturing():
    _thread_state.captures = getattr(_thread_state, "captures", 0) + 1
    try:
        yield
    finally:
        _thread_state.captures -= 1


def _capture_under_way() -> bool:
    """Whether this thread's current stream is being captured: by a capture made
    here, or by the caller's own (no capture can run before CUDA is initialised)."""
    if getattr(_thread_state, "captures", 0):
        return True
    return torch.cuda.is_initialized() and torch.cuda.is_current_stream_capturing()


def _is_host_scalar(t) -> bool:
    # A one-element CPU tensor is read on the host by the graphed code, so its
    # value is part of what the capture baked in.
    return t.device.type == "cpu" and t.numel() == 1


def _host_scalars(tree):
    return [scalar_key(t.item()) for t in tree_leaves(tree) if _is_host_scalar(t)]


def _filled_like(tree):
    """New tensors of the same size, stride, dtype and device holding the values of
    ``tree``'s tensors (on the current stream)."""
    return tree_copy_(tree_empty_strided_like(tree), tree)


def make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, execution_env, warmups=1,
                          modules=(), recording=None):
    """Capture one call of ``func`` (warm-ups on a side stream first) into a CUDA
    graph of ``execution_env``; return a function that copies its arguments into
    the static inputs, replays the graph and returns a copy of the outputs.

    Warm-ups run on copies of the examples and the capture on static inputs that
    hold them (an expanded input's, ``t.expand(n)``, dense with the same values):
    a value the host reads at capture (a CPU scalar tensor) is baked into the
    graph with the example's value.  The warm-ups, the capture and every
    replay hold the environment's lock, since a synchronisation from any thread
    makes a capture under way fail.  Called during another capture (inside a
    graphed callable's capture), the function runs ``func`` itself, so that its
    work becomes part of that graph.

    The graph reads the parameters and buffers ``func`` used at capture.  The
    watched modules are the module ``func`` is or is bound to, else the modules a
    plain function holds in its closure or names as globals, plus ``modules``.
    Modules reached any other way (through a helper function, an attribute of
    another object, a callable object) are not seen: name them in ``modules``.
    For the watched modules:

    - replacing a parameter or buffer (or rebinding a watched name to another
      module) makes the next call raise ``StaleCaptureError`` instead of
      replaying the old weights; updating them in place keeps the graph valid;
    - a call under grad mode while a parameter or an input requires grad runs
      ``func`` eagerly (logged once), since a replay carries no autograd history;
    - a call in another state than the capture's runs ``func`` eagerly (logged
      once): the graph replays the autocast state, the default dtype, the
      training flags of the modules inside them, their adapter switches,
      attention processors (with the processors' own attributes) and forward
      hooks it was captured with (``zolvane.utils.callstate`` says what is read);
    - hooks of diffusers' hook registry (pyramid attention broadcast, caches,
      layerwise casting, group offloading) run with state of their own on every
      call, which no graph can replay: a callable whose modules carry them is
      refused here (``StatefulHooksError``, a ``ValueError``) before it is run,
      and a call made once they were added after the capture runs ``func``
      eagerly (logged once);
    - the plain attributes of modules that the captured call read (a norm's
      ``eps``, an activation's ``approximate``: see ``zolvane.utils.attrreads``)
      are noted while it is warmed up and captured, and every call checks
      just those: a call after one of them changed runs ``func`` eagerly
      (logged once per attribute), and so does every call when the captured
      call changed one it had read (it keeps state in its modules, which a
      replay would not; what the warm-ups and the capture changed is put back).

    ``func`` runs as a call of it runs: a module through its ``__call__``, its own
    hooks included.  ``recording``: the ``zolvane.utils.attrreads.Recording`` of
    the watched modules to enter around the warm-ups and the captured call (for
    a caller that keys its graphs by what they read), else one of its own.
    """
    modules = _named_modules(modules)
    name = _callable_name(func)
    watched = _watched_modules(func, modules)
    recorded = Recording(watched) if recording is None else recording
    refuse_stateful_hooks(call_state(watched), name)
    is_default_allocator = (not hasattr(torch.cuda, "get_allocator_backend")
                            or torch.cuda.get_allocator_backend() == "native")
    training = getattr(func, "training", False) if isinstance(func, torch.nn.Module) else False
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}

    # Graphed calls never carry autograd history (calls that need it run eagerly),
    # so nothing is recorded for backward while warming up or capturing.
    # What the warm-ups and the capture read is recorded: the warm-ups are to
    # leave the modules as the capture finds them.
    with _holding_lock(execution_env), torch.no_grad(), autocast_weight_cache_off(), recorded:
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
        try:
            with torch.cuda.device(execution_env.device), torch.cuda.stream(execution_env.stream):
                tree_copy_(static_inputs, example_inputs)
                tree_copy_(static_kwarg_inputs, example_kwarg_inputs)
                with torch.cuda.graph(fwd_graph, pool=execution_env.mempool, stream=execution_env.stream), \
                        _capturing():
                    static_outputs = func(*static_inputs, **static_kwarg_inputs)
        except Exception:
            logger.error("Failed to capture CUDA Graph, please try without it")
            raise
    if not can_be_perfectly_copied(static_outputs):
        # A leaf the output copy cannot duplicate would hand out the graph's own
        # memory, which the next replay overwrites.
        raise TypeError(f"The outputs of {_callable_name(func)} cannot be copied out of a CUDA graph exactly; "
                        f"they must be tensors and plain values in lists, tuples, dicts or dataclasses")
    if is_default_allocator:
        static_outputs = tree_shadow_copy(static_outputs)

    def convert_parameter_to_tensor(x):
        return x.data if isinstance(x, torch.nn.Parameter) else x

    deps = [func]
    for module in watched:
        deps.extend(convert_parameter_to_tensor(p) for p in module.parameters())
    captured_state = _module_state(watched)
    captured_call_state = call_state(watched)
    captured_scalars = _host_scalars((example_inputs, example_kwarg_inputs))
    reads = AttributeReads()
    reads.add(recorded)
    captured_reads = reads.values()
    rewritten = recorded.changed()
    if rewritten is not None and recording is None:
        recorded.restore()  # a caller's own recording is its to put back

    eager = CalledAsEager(func)
    run_eagerly = eager_runner(eager, name, lambda message: logger.info(message))

    class _GraphedModule(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.deps = deps
            self.train(training)

        def forward(self, *inputs, **kwarg_inputs):
            if _capture_under_way():
                # Inside another capture: a replay cannot be recorded, the work can.
                return eager(*inputs, **kwarg_inputs)
            now_watched = _watched_modules(func, modules)
            now = call_state(now_watched)
            if now.stateful_hooks:  # first: they swap weights the checks below would call replaced
                return run_eagerly(stateful_hooks_reason(now.stateful_hooks), inputs, kwarg_inputs)
            tensors = held_tensors(now_watched)
            if _autograd_needs_call(tensors, inputs, kwarg_inputs):
                return run_eagerly(GRAD_EAGER_REASON, inputs, kwarg_inputs)
            self.check_weights(now_watched, tensors)
            changed = state_difference(now, captured_call_state)
            if changed is not None:
                return run_eagerly(changed, inputs, kwarg_inputs)
            if rewritten is not None:
                return run_eagerly(rewrites_reason(rewritten), inputs, kwarg_inputs)
            if reads.values() != captured_reads:
                return run_eagerly(difference_reason(reads.changed_since(captured_reads)), inputs, kwarg_inputs)
            return self.replay(inputs, kwarg_inputs)

        def check_weights(self, now_watched, tensors):
            if not _same_state(_module_state(now_watched, tensors), captured_state):
                raise StaleCaptureError(
                    f"The CUDA graph of {name} reads parameters or buffers that were replaced after it was "
                    f"captured; capture it again (updating them in place keeps the graph valid)")

        def replay(self, inputs, kwarg_inputs):
            with _holding_lock(execution_env):
                return tree_copy(self._forward(*inputs, **kwarg_inputs))

        def _forward(self, *inputs, **kwarg_inputs):
            # The copies check the call's structure, shapes, dtypes and devices
            # first: only then are its host scalars where the capture's were.
            tree_copy_(static_inputs, inputs)
            tree_copy_(static_kwarg_inputs, kwarg_inputs)
            if _host_scalars((inputs, kwarg_inputs)) != captured_scalars:
                raise ValueError(
                    f"The CUDA graph of {name} holds the values its one-element CPU tensor arguments had at "
                    f"capture, and this call passes others; capture it for these values "
                    f"(make_dynamic_graphed_callable keeps a graph per value)")
            fwd_graph.replay()
            return static_outputs

    _graphed_module = _GraphedModule()

    def functionalized(*user_args, **user_kwarg_args):
        return _graphed_module(*user_args, **user_kwarg_args)

    def replay_in_keyed_state(watched_now, tensors, args, kwargs):
        # For a caller whose key holds the call state, the attribute values and
        # the autograd need already (the dynamic road): the weights are checked,
        # nothing is read twice.
        _graphed_module.check_weights(watched_now, tensors)
        return _graphed_module.replay(args, kwargs)

    functionalized.replay_in_keyed_state = replay_in_keyed_state
    return functionalized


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
GRAPHING_FAILED_REASON = ("graphing failed for these arguments; they run eagerly until a module, parameter or buffer "
                          "it reads is added or replaced (or the wrapper's _cached is cleared)")


def make_dynamic_graphed_callable(func, *, warmups=1, modules=()):
    """Wrap ``func`` so that each argument signature and call state is graphed
    once and replayed after; signatures that cannot be graphed run eagerly, and
    so do calls made inside another capture (their work becomes part of that
    graph).  Arguments that ``func`` itself refuses raise its error, as an
    eager call does, and the signature is graphed at its next call.  The call
    state is the autocast state, the default dtype, the training flags of the
    watched modules and the modules inside them, their adapter switches,
    attention processors (with the processors' own attributes, an IP-Adapter
    scale say) and forward hooks (``zolvane.utils.callstate`` says what is
    read): turning autocast on, ``set_adapters``, ``disable_adapters``,
    ``fuse_lora``, ``set_attn_processor``, ``set_ip_adapter_scale`` or adding a
    forward hook between calls selects (or makes) another graph.

    The watched modules are those of ``make_graphed_callable``: the module
    ``func`` is or is bound to, else the modules a plain function holds in its
    closure or names as globals (``lambda x: net(x)`` watches ``net``), plus
    ``modules``.  Replacing a parameter or buffer of a watched module drops this
    wrapper's graphs and captures again; a call under grad mode while one of
    their parameters or an input requires grad runs eagerly.  A module reached
    any other way (through a helper function, an attribute of another object)
    is not seen, and its replaced weights would replay stale: name it in
    ``modules``.

    Calls whose modules carry hooks of diffusers' hook registry (pyramid
    attention broadcast, caches, layerwise casting, group offloading), which run
    with state of their own on every call, run eagerly (said once) and graph
    nothing.  A signature whose graphing failed runs eagerly (said once) until a
    module, parameter or buffer of the watched modules is added or replaced;
    then it is graphed again."""
    modules = _named_modules(modules)
    # Re-entrant: ``func`` may call this wrapper with another signature while
    # that signature is being graphed (in a warm-up).
    lock = threading.RLock()
    cached_callables = {}
    # What the watched modules were when a signature's graphing failed.
    failures = {}
    # The module attributes the graphs read, whose values end every key.
    reads = AttributeReads()
    # What the graphed calls changed after reading it.
    rewrites = Rewrites()
    name = _callable_name(func)
    eager = CalledAsEager(func)
    run_eagerly = eager_runner(eager, name, lambda message: logger.info(message))

    def graph(key, args, kwargs, watched):
        """``(entry, None, key)``: a graph made now unless another thread made it
        meanwhile, with the key it is kept under (extended by the attributes it
        read); ``(None, exception, key)`` when graphing failed; ``(None, None,
        key)`` when the graphed call changed an attribute it read (see
        ``Rewrites``)."""
        # The device's lock is taken before this wrapper's: the graphing holds it
        # anyway, and a thread warming up another callable that calls this one
        # holds it already, so one order keeps two such threads from waiting for
        # each other.
        try:
            device = get_cuda_device_from_tensors((args, kwargs))
            env = get_per_device_graph_execution_env(device) if device is not None else None
        except Exception:
            env = None  # the graphing below meets the failure again and records it
        with (_holding_lock(env) if env is not None else contextlib.nullcontext()), lock:
            key = reads.key_extended(key)
            entry = cached_callables.get(key)
            if entry is None:
                logger.info(f"Dynamically CUDA graphing {name}")
                recording = Recording(watched)
                try:
                    entry = simple_make_graphed_callable(eager.target(), args, kwargs, warmups=warmups,
                                                         modules=modules, recording=recording)
                except Exception as failure:
                    return None, failure, key
                if not rewrites.accept(recording):
                    return None, None, key
                if reads.add(recording):
                    rekeyed(cached_callables, reads)
                    rekeyed(failures, reads)
                    key = reads.key_extended(key)
                cached_callables[key] = entry
            return entry, None, key

    def run_after_failed_graphing(key, failure, args, kwargs, watched):
        """Runs ``func`` on a call whose graphing failed.  Arguments that ``func``
        refuses itself raise its own error, as eager does, and nothing else:
        the failure is theirs, not the graphing's, so nothing is logged or
        stored.  Otherwise the graphing failure is logged and this signature
        runs eagerly until the watched modules change (see failure_stands)."""
        out = eager(*args, **kwargs)
        with lock:
            key = reads.key_extended(key)
            if key not in cached_callables:
                logger.exception(f"Failed to dynamically CUDA graph {name}", exc_info=failure)
                cached_callables[key] = func
                failures[key] = (tree_walks(watched), _module_state(watched))
        return out

    def failure_stands(key, watched) -> bool:
        """Whether the watched modules are as they were when graphing ``key``
        failed; if not, the failed entry goes, to be graphed again."""
        walks, state = failures.get(key, ((), ()))
        now_walks = tree_walks(watched)
        if (len(now_walks) == len(walks) and all(a is b for a, b in zip(now_walks, walks))
                and _same_state(_module_state(watched), state)):
            return True
        with lock:
            if cached_callables.get(key) is func:
                del cached_callables[key]
                failures.pop(key, None)
        return False

    def dynamic_graphed_callable(*args, **kwargs):
        if _capture_under_way():
            # Called inside another capture: graphing would synchronise, and a
            # replay cannot be recorded; the work itself becomes part of that graph.
            return eager(*args, **kwargs)
        watched = _watched_modules(func, modules)
        try:  # first: it refuses what the other walks could not take (nesting too deep)
            state = call_state(watched)
            key = (state.training, hash_arg(args), hash_arg(kwargs), state.autocast, state.default_dtype,
                   state.switches, state.hooks, reads.values())
        except UnkeyableArgument as e:
            return run_eagerly(f"no CUDA graph key for its arguments ({e})", args, kwargs)
        if state.stateful_hooks:
            return run_eagerly(stateful_hooks_reason(state.stateful_hooks), args, kwargs)
        tensors = held_tensors(watched)
        if _autograd_needs_call(tensors, args, kwargs):
            return run_eagerly(GRAD_EAGER_REASON, args, kwargs)
        while True:
            if rewrites.for_good is not None:
                return run_eagerly(rewrites.for_good, args, kwargs)
            entry = cached_callables.get(key)
            if entry is None:
                if not can_be_copied_in((args, kwargs)):
                    return run_eagerly("its arguments cannot be copied exactly into static CUDA graph inputs",
                                       args, kwargs)
                entry, failure, key = graph(key, args, kwargs, watched)
                if failure is not None:
                    return run_after_failed_graphing(key, failure, args, kwargs, watched)
                if entry is None:  # it changed what it read
                    return run_eagerly(rewrites.last, args, kwargs)
                tensors = held_tensors(watched)  # as the capture left them
            if entry is func:
                if failure_stands(key, watched):
                    return run_eagerly(GRAPHING_FAILED_REASON, args, kwargs)
                continue
            try:
                # The key holds what the graph's own checks read again.
                return entry.replay_in_keyed_state(watched, tensors, args, kwargs)
            except StaleCaptureError:
                # Parameters were replaced: every graph of this callable reads the
                # old ones, so all of them go and this key is captured afresh.
                with lock:
                    for k, v in list(cached_callables.items()):
                        if v is not func:
                            del cached_callables[k]
                logger.info(f"Re-capturing {name}: its parameters or buffers were replaced")

    copy_callable_identity(dynamic_graphed_callable, func)
    dynamic_graphed_callable._cached = cached_callables
    return dynamic_graphed_callable


# ---- the capture compiler -------------------------------------------------------


def can_io_obj_be_perfectly_graphed(obj):
    return can_be_perfectly_copied(obj)


class RozuDadarAredaCompiler:
    """The CUDA-graph capture compiler: keys a call's inputs and outputs (None when
    they cannot be graphed) and compiles a callable into a graph replay.

    An input key holds the call state as well (``zolvane.utils.callstate``): a call
    under another autocast state, default dtype, training flags, adapter
    switches, attention processors or forward hooks asks for another capture,
    and a compiled function called in a state other than its capture's runs the
    callable itself (see ``make_graphed_callable``).  A compiled function whose
    parameters or buffers were replaced (``load_state_dict(..., assign=True)``,
    a cast and back) captures again on its call.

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

    def _capture(self, func, inputs, kwargs, recording):
        with self._is_compiling:
            return simple_make_graphed_callable(func, inputs, kwargs, recording=recording, **dict(self.kwargs))

    def compile(self, func, inputs, kwargs):
        name = _callable_name(func)
        eager = CalledAsEager(func)
        run_eagerly = eager_runner(eager, name, lambda message: logger.info(message))
        # The driver keeps the compiled function for the key: it captures again
        # for other values of the attributes its captures read, and once its
        # weights were replaced.
        captures = CapturesByReads(functools.partial(self._capture, func), lambda: _watched_modules(func),
                                   lambda reason: logger.info(f"Re-capturing {name}: {reason}"))
        captures.first(inputs, kwargs)

        def functionalized(*args, **kwargs):
            if _capture_under_way():
                return eager(*args, **kwargs)
            graphed = captures.get(args, kwargs)
            if graphed is not None:
                try:
                    return graphed(*args, **kwargs)
                except StaleCaptureError:
                    graphed = captures.renew(graphed, args, kwargs, "its parameters or buffers were replaced")
            if graphed is None:
                return run_eagerly(captures.rewrites.last, args, kwargs)
            return graphed(*args, **kwargs)

        return copy_callable_identity(functionalized, func)
