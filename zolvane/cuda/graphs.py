"""CUDA-graph capture: replay a callable as one CUDA graph with static buffers.

Every graphed callable belongs to a graph execution environment (one per device
by default) whose memory pool its captures allocate from and whose lock makes its
captures and replays run one at a time.  ``make_graphed_callable`` captures one
call; ``simple_make_graphed_callable`` finds the device and its environment;
``make_dynamic_graphed_callable`` keeps one graph per argument signature; and
``RozuDadarAredaCompiler`` offers the capture to the compiler driver.

Lock order: a dynamic wrapper's lock, then ``per_device_execution_envs_lock``
(released before an environment's lock is taken); the module lock and an
environment's lock are never held together.
"""
import dataclasses
import threading

import torch

from zolvane.utils.argkeys import UnkeyableArgument, make_key, scalar_key
from zolvane.utils.capture import CompilingFlag, copy_callable_identity
from zolvane.utils.copy import (
    can_be_perfectly_copied,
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
    replays of one device; primed by an empty capture into the pool."""

    def __init__(self, *, mempool, device=None, stream=None, lock=None):
        self.mempool = mempool
        self.device = _normalize_device(device)
        self.stream = torch.cuda.current_stream(self.device) if stream is None else stream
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


def _owning_module(func):
    if isinstance(func, torch.nn.Module):
        return func
    owner = getattr(func, "__self__", None)
    return owner if isinstance(owner, torch.nn.Module) else None


def _state_snapshot(module):
    """The tensors a captured graph reads from ``module`` and where their memory
    is, to tell a replaced parameter or buffer from one updated in place."""
    if module is None:
        return None
    return [(t, t.data_ptr()) for t in (*module.parameters(), *module.buffers())]


def _state_replaced(module, snapshot) -> bool:
    current = (*module.parameters(), *module.buffers())
    if len(current) != len(snapshot):
        return True
    return any(t is not old or t.data_ptr() != ptr for t, (old, ptr) in zip(current, snapshot))


def _grad_would_be_lost(args, kwargs) -> bool:
    # A replay returns copies without autograd history: under grad mode, inputs
    # that require grad must run eagerly to keep their gradients.
    return torch.is_grad_enabled() and get_requires_grad_from_tensors((args, kwargs))


def _log_grad_eager_once(state, name):
    if not state.get("grad_eager_logged"):
        state["grad_eager_logged"] = True
        logger.info(f"Running {name} eagerly: inputs require grad under grad mode, and a CUDA graph replay "
                    f"would lose their gradients")


def make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, execution_env, warmups=1):
    """Capture one call of ``func`` (warm-ups on a side stream first) into a CUDA
    graph of ``execution_env``; return a function that copies its arguments into
    the static inputs, replays the graph and returns a copy of the outputs."""
    is_default_allocator = (not hasattr(torch.cuda, "get_allocator_backend")
                            or torch.cuda.get_allocator_backend() == "native")
    training = getattr(func, "training", False) if isinstance(func, torch.nn.Module) else False
    if example_inputs is None:
        example_inputs = ()
    if example_kwarg_inputs is None:
        example_kwarg_inputs = {}

    torch.cuda.synchronize()
    # Graphed calls never carry autograd history (calls that need it run eagerly),
    # so nothing is recorded for backward while warming up or capturing.
    with torch.no_grad():
        with torch.cuda.stream(torch.cuda.Stream(device=execution_env.device)):
            for _ in range(warmups):
                func(*tree_empty_strided_like(example_inputs), **tree_empty_strided_like(example_kwarg_inputs))
        torch.cuda.synchronize()

        if is_default_allocator:
            tmp_graph = torch.cuda.CUDAGraph()
            with execution_env.lock, torch.cuda.device(execution_env.device), torch.cuda.stream(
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
            with execution_env.lock, torch.cuda.device(execution_env.device), torch.cuda.stream(
                    execution_env.stream), torch.cuda.graph(fwd_graph, pool=execution_env.mempool,
                                                            stream=execution_env.stream):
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

    owner = _owning_module(func)
    deps = [func]
    if owner is not None:
        deps.extend(convert_parameter_to_tensor(p) for p in owner.parameters())
    state_snapshot = _state_snapshot(owner)

    name = _callable_name(func)
    log_state = {}

    class _GraphedModule(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.deps = deps
            self.train(training)

        def forward(self, *inputs, **kwarg_inputs):
            if _grad_would_be_lost(inputs, kwarg_inputs):
                _log_grad_eager_once(log_state, name)
                return func(*inputs, **kwarg_inputs)
            if state_snapshot is not None and _state_replaced(owner, state_snapshot):
                raise StaleCaptureError(
                    f"The CUDA graph of {name} reads parameters or buffers that were replaced after it was "
                    f"captured; capture it again (updating them in place keeps the graph valid)")
            with execution_env.lock:
                return tree_copy(self._forward(*inputs, **kwarg_inputs))

        def _forward(self, *inputs, **kwarg_inputs):
            tree_copy_(static_inputs, inputs)
            tree_copy_(static_kwarg_inputs, kwarg_inputs)
            fwd_graph.replay()
            return static_outputs

    _graphed_module = _GraphedModule()

    def functionalized(*user_args, **user_kwarg_args):
        return _graphed_module(*user_args, **user_kwarg_args)

    return functionalized


# ---- device discovery and the short road -------------------------------------


def _children(x):
    """The nodes below ``x`` that the walks visit, or None for a leaf."""
    if isinstance(x, (list, tuple)):
        return x
    if dataclasses.is_dataclass(x) and not isinstance(x, type):
        return [getattr(x, f.name) for f in dataclasses.fields(x)]
    if isinstance(x, dict):
        return x.values()
    return None


def get_cuda_device_from_tensors(x):
    """Index of the first CUDA tensor met walking ``x`` depth-first, or None."""
    if isinstance(x, torch.Tensor):
        return x.device.index if x.device.type == "cuda" else None
    for child in _children(x) or ():
        index = get_cuda_device_from_tensors(child)
        if index is not None:
            return index
    return None


def get_requires_grad_from_tensors(x):
    """Whether any tensor in ``x`` requires gradients (a bare tensor: its flag)."""
    if isinstance(x, torch.Tensor):
        return x.requires_grad
    return any(get_requires_grad_from_tensors(child) for child in _children(x) or ())


def simple_make_graphed_callable(func, example_inputs=None, example_kwarg_inputs=None, *, warmups=1):
    """Graph ``func`` on the CUDA device of its example tensors, in that device's
    shared environment."""
    cuda_device = get_cuda_device_from_tensors((example_inputs, example_kwarg_inputs))
    assert cuda_device is not None, "No CUDA device found from inputs."
    execution_env = get_per_device_graph_execution_env(cuda_device)
    return make_graphed_callable(func, example_inputs, example_kwarg_inputs, execution_env=execution_env,
                                 warmups=warmups)


# ---- argument keys -------------------------------------------------------------


def _tensor_key(t):
    device = t.device
    value = None
    if device.type == "cpu" and t.numel() == 1:
        # A one-element CPU tensor is read on the host by the graphed code, so its
        # value is part of what the capture baked in.
        value = scalar_key(t.item())
    return (device.type, device.index, t.dtype, t.shape, value)


def hash_arg(arg):
    """Hashable key of a nested argument: tensors by device, dtype, shape (and the
    value of a one-element CPU tensor); plain values by type and value; dataclasses
    by their fields.  Raises ``UnkeyableArgument`` (a ``TypeError``) for values
    that cannot be keyed safely."""
    return make_key(arg, _tensor_key)


# ---- the dynamic graphed callable ----------------------------------------------


def _training_flag(func) -> bool:
    module = _owning_module(func)
    return getattr(module, "training", False) if module is not None else False


def make_dynamic_graphed_callable(func, *, warmups=1):
    """Wrap ``func`` so that each argument signature (and training mode) is graphed
    once and replayed after; signatures that cannot be graphed run eagerly."""
    lock = threading.Lock()
    cached_callables = {}
    name = _callable_name(func)
    logged = set()

    def log_once(message):
        if message not in logged:
            logged.add(message)
            logger.info(message)

    def run_eagerly(reason, args, kwargs):
        log_once(f"Running {name} eagerly: {reason}")
        return func(*args, **kwargs)

    def dynamic_graphed_callable(*args, **kwargs):
        if _grad_would_be_lost(args, kwargs):
            return run_eagerly("inputs require grad under grad mode, and a CUDA graph replay would lose their "
                               "gradients", args, kwargs)
        training = _training_flag(func)
        try:
            key = (training, hash_arg(args), hash_arg(kwargs))
        except UnkeyableArgument as e:
            return run_eagerly(f"no CUDA graph key for its arguments ({e})", args, kwargs)
        while True:
            entry = cached_callables.get(key)
            if entry is None:
                if not can_be_perfectly_copied((args, kwargs)):
                    return run_eagerly("its arguments cannot be copied exactly into static CUDA graph inputs",
                                       args, kwargs)
                with lock:
                    entry = cached_callables.get(key)
                    if entry is None:
                        logger.info(f"Dynamically CUDA graphing {name}")
                        try:
                            entry = simple_make_graphed_callable(func, args, kwargs, warmups=warmups)
                        except Exception:
                            logger.exception(f"Failed to dynamically CUDA graph {name}")
                            entry = func
                        cached_callables[key] = entry
            if entry is func:
                return func(*args, **kwargs)
            try:
                return entry(*args, **kwargs)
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
    they cannot be graphed) and compiles a callable into a graph replay."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self._is_compiling = CompilingFlag()

    def is_compiling(self):
        return self._is_compiling.is_set()

    def get_inputs_key(self, func, inputs, kwargs):
        if not can_io_obj_be_perfectly_graphed((inputs, kwargs)):
            return None
        if _grad_would_be_lost(inputs, kwargs):
            return None
        try:
            return (hash_arg(inputs), hash_arg(kwargs))
        except UnkeyableArgument:
            return None

    def get_outputs_key(self, func, outputs):
        if not can_io_obj_be_perfectly_graphed(outputs):
            return None
        try:
            return hash_arg(outputs)
        except UnkeyableArgument:
            return None

    def compile(self, func, inputs, kwargs):
        with self._is_compiling:
            # Each capture returns a new function of its own, so it takes the
            # identity of ``func`` directly.
            graphed = simple_make_graphed_callable(func, inputs, kwargs, **dict(self.kwargs))
            return copy_callable_identity(graphed, func)
