"""A CPU stand-in for the ``torch.cuda`` graph, stream and device layer.

``FakeCudaGraphs.install(monkeypatch)`` replaces the pieces of ``torch.cuda`` that
graph capture uses.  A fake capture records every aten op run inside
``torch.cuda.graph`` (through a dispatch mode) together with the very tensors it
read and wrote; a replay runs those ops again on the same tensors and writes the
results back into the recorded outputs, so, like a real graph, it reads whatever
the static inputs hold now and refreshes the static outputs in place.

The layer keeps the device rules a test must not get past:

- each device has one default stream, the current stream of every thread until
  it sets another; a capture on the default stream is refused as libtorch
  refuses it, and ``torch.cuda.graph`` without a stream captures on a side
  stream of its own;
- during a capture, the capturing thread cannot read device memory on the host
  (``.item()``, ``float(t)``, ``bool(t)``, ``.cpu()``, ``.to("cpu")``,
  ``.tolist()``, ``.numpy()``, ``repr(t)``, ``torch.allclose``) nor run an op
  whose output size depends on the data (boolean-mask indexing, ``nonzero``,
  ``repeat_interleave`` by a tensor, ``bincount``); and, as under the default
  ``capture_error_mode="global"``, no thread may synchronise
  (``torch.cuda.synchronize()``, ``Stream.synchronize()``, entering another
  capture) while any capture is under way;
- host scalars are read once, at capture: an op that reads one records its
  value then, and a replay uses that value whatever the tensor holds later;
- a capture runs nothing a caller can see: an op recorded during it that
  writes into a tensor the capture did not make (a module's buffer, a static
  input) is undone when the capture ends, as a device records such writes
  without making them (the replays make them);
- a replay runs the recorded ops as they are: autocast at replay casts nothing.

Which tensors stand for what: every tensor a capture touches stands for device
memory, except a one-element CPU tensor that the capture did not make itself and
that is not a parameter, which is host memory (the rule the argument keys use).
Ops whose tensors are all host memory run on the host, at capture only.  A
``torch.device`` equal to the tensor's own device is that device (what
``.to(other.device)`` passes), so such a move stays allowed; a device named in
text (``.to("cpu")``) or ``.cpu()`` means the host.

``fake_cuda_tensor(t, index)`` makes a tensor that reports a CUDA device, for the
device-discovery walks (it holds CPU memory and is not meant for computing).
"""
import contextlib
import itertools
import threading

import torch
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_leaves, tree_map_only

from zolvane.capture.callstate import autocast_off


class _FakeCudaTensor(torch.Tensor):
    _fake_device = None

    @property
    def device(self):
        return self._fake_device


def fake_cuda_tensor(t: torch.Tensor, index: int = 0) -> torch.Tensor:
    fake = torch.Tensor._make_subclass(_FakeCudaTensor, t)
    fake._fake_device = torch.device("cuda", index)
    return fake


DEFAULT_STREAM_CAPTURE = ("CUDA graphs must be captured on a non-default stream. "
                          "(However, after capture, it's ok to replay them on the default stream.)")
SYNC_DURING_CAPTURE = "CUDA error: operation not permitted when stream is capturing"

aten = torch.ops.aten
# Ops that wait for the device to hand a value or a shape to the host.
_HOST_SYNC_OPS = {aten._local_scalar_dense.default, aten.item.default, aten.is_nonzero.default,
                  aten.equal.default, aten.allclose.default, aten.nonzero.default, aten.masked_select.default,
                  aten.unique_consecutive.default, aten._unique2.default, aten.bincount.default}
# Tensor methods that copy device memory to the host.
_HOST_READS = {torch.Tensor.cpu, torch.Tensor.tolist, torch.Tensor.numpy, torch.Tensor.__repr__,
               torch.Tensor.__array__}


def _waits_for_the_device(func, args, kwargs) -> bool:
    if func in _HOST_SYNC_OPS:
        return True
    if func is aten.index.Tensor:  # a boolean mask selects a data-dependent number of elements
        return any(i is not None and i.dtype in (torch.bool, torch.uint8) for i in args[1])
    if func is aten.repeat_interleave.Tensor:
        return kwargs.get("output_size", args[1] if len(args) > 1 else None) is None
    return False


class FakeStream:
    _ids = itertools.count()

    def __init__(self, device, layer, default=False):
        self.device = device
        self.default = default
        self.id = next(self._ids)
        self._layer = layer

    def synchronize(self):
        self._layer.synchronize()

    def __repr__(self):
        kind = "default " if self.default else ""
        return f"FakeStream({kind}id={self.id}, device={self.device})"


class _Capture:
    """What one fake capture has seen: the ops it recorded and the tensors they made."""

    def __init__(self):
        self.ops = []
        self._made = set()  # ids; the recorded ops keep the tensors alive
        self._written = {}  # id -> (a tensor the capture did not make, a copy of it before its first write)

    def is_host(self, t) -> bool:
        return (isinstance(t, torch.Tensor) and t.device.type == "cpu" and t.numel() == 1
                and not isinstance(t, torch.nn.Parameter) and id(t) not in self._made)

    def made(self, out):
        self._made.update(id(t) for t in tree_leaves(out) if isinstance(t, torch.Tensor))

    def before_writes(self, func, args, kwargs):
        """Keep a copy of each tensor ``func`` writes into that the capture did not make."""
        schema = func._schema
        values = list(args) + [kwargs.get(a.name) for a in schema.arguments[len(args):]]
        for argument, value in zip(schema.arguments, values):
            if argument.alias_info is None or not argument.alias_info.is_write:
                continue
            for t in tree_leaves(value):
                if isinstance(t, torch.Tensor) and id(t) not in self._made and id(t) not in self._written:
                    self._written[id(t)] = (t, t.detach().clone())

    def undo_writes(self):
        for t, before in self._written.values():
            with torch.no_grad(), torch.inference_mode(t.is_inference()):
                t.copy_(before)


class _Recorder(TorchDispatchMode):
    def __init__(self, capture):
        super().__init__()
        self.capture = capture

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        tensors = [a for a in tree_leaves((args, kwargs)) if isinstance(a, torch.Tensor)]
        if tensors and all(self.capture.is_host(t) for t in tensors):
            return func(*args, **kwargs)  # host work: done now, not part of the graph
        if _waits_for_the_device(func, args, kwargs):
            raise RuntimeError(SYNC_DURING_CAPTURE)
        self.capture.before_writes(func, args, kwargs)
        out = func(*args, **kwargs)
        # A device op reads a host scalar once, now: the graph keeps that value.
        args, kwargs = tree_map_only(torch.Tensor, lambda t: t.clone() if self.capture.is_host(t) else t,
                                     (args, kwargs))
        self.capture.ops.append((func, args, kwargs, out))
        self.capture.made(out)
        return out


def _target_is_host(t, args, kwargs) -> bool:
    """Whether ``t.to(*args, **kwargs)`` copies ``t`` to host memory."""
    target = kwargs.get("device")
    for a in args:
        if isinstance(a, (str, torch.device)):
            target = a
        elif isinstance(a, torch.Tensor):
            target = a.device
    if isinstance(target, str):
        return torch.device(target).type == "cpu"
    return isinstance(target, torch.device) and target.type == "cpu" and t.device.type != "cpu"


class _HostReadGuard(TorchFunctionMode):
    """Refuses the host reads of device memory that no op shows (a CPU tensor's
    ``.cpu()`` dispatches nothing)."""

    def __init__(self, capture):
        super().__init__()
        self.capture = capture

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if args and not self.capture.is_host(args[0]) and (
                func in _HOST_READS or (func is torch.Tensor.to and _target_is_host(args[0], args[1:], kwargs))):
            raise RuntimeError(SYNC_DURING_CAPTURE)
        return func(*args, **kwargs)


class FakeCudaGraphs:
    def __init__(self):
        self._local = threading.local()
        self._lock = threading.Lock()
        self.captures = []  # one entry per finished capture: (graph, pool, stream, device)
        self.replays = 0
        self.synchronizes = 0
        self.pools = 0
        self.allocator_backend = "native"
        self.on_replay = []  # callables run at the start of each replay
        self._default_streams = {}  # device -> its default stream, shared by every thread
        self._side_capture_stream = None  # what ``torch.cuda.graph`` captures on when given no stream
        self._captures_under_way = 0  # on any thread

    # thread-local current device, streams and capture state
    @property
    def current_device(self):
        return getattr(self._local, "device", 0)

    @property
    def capturing(self) -> bool:
        """Whether this thread's current stream is being captured."""
        return getattr(self._local, "capturing", False)

    def _streams(self):
        if not hasattr(self._local, "streams"):
            self._local.streams = {}
        return self._local.streams

    def default_stream(self, device=None):
        device = _index(device, self.current_device)
        with self._lock:
            return self._default_streams.setdefault(device, FakeStream(device, self, default=True))

    def current_stream(self, device=None):
        device = _index(device, self.current_device)
        return self._streams().get(device) or self.default_stream(device)

    def synchronize(self):
        """A device (or stream) synchronisation: refused while any thread captures."""
        with self._lock:
            if self._captures_under_way:
                raise RuntimeError(SYNC_DURING_CAPTURE)
            self.synchronizes += 1

    def install(self, monkeypatch):
        layer = self

        class CUDAGraph:
            def __init__(self):
                self.ops = None

            def replay(self):
                for hook in layer.on_replay:
                    hook(self)
                with layer._lock:
                    layer.replays += 1
                # A device replays whatever mode the caller is in: the ops may
                # write into tensors made under inference mode, and the caller's
                # autocast casts nothing (the recorded ops are the kernels that run).
                with torch.inference_mode(), autocast_off():
                    for func, args, kwargs, out in self.ops:
                        result = func(*args, **kwargs)
                        for new, old in zip(tree_leaves(result), tree_leaves(out)):
                            if isinstance(old, torch.Tensor) and new is not old:
                                old.copy_(new)

        @contextlib.contextmanager
        def graph(cuda_graph, pool=None, stream=None, capture_error_mode="global"):
            if stream is None:
                with layer._lock:
                    if layer._side_capture_stream is None:
                        layer._side_capture_stream = FakeStream(layer.current_device, layer)
                stream = layer._side_capture_stream
            with stream_context(stream):
                if layer.current_stream().default:
                    raise RuntimeError(DEFAULT_STREAM_CAPTURE)
                with layer._lock:  # entering a capture synchronises the device first
                    if layer._captures_under_way:
                        raise RuntimeError(SYNC_DURING_CAPTURE)
                    layer._captures_under_way += 1
                capture = _Capture()
                layer._local.capturing = True
                try:
                    with _HostReadGuard(capture), _Recorder(capture):
                        yield cuda_graph
                finally:
                    layer._local.capturing = False
                    capture.undo_writes()
                    with layer._lock:
                        layer._captures_under_way -= 1
            cuda_graph.ops = capture.ops
            with layer._lock:
                layer.captures.append((cuda_graph, pool, stream, layer.current_device))

        @contextlib.contextmanager
        def device(index):
            previous = layer.current_device
            layer._local.device = _index(index, previous)
            try:
                yield
            finally:
                layer._local.device = previous

        @contextlib.contextmanager
        def stream_context(s):
            streams = layer._streams()
            previous = streams.get(s.device)
            streams[s.device] = s
            try:
                yield
            finally:
                if previous is None:
                    del streams[s.device]
                else:
                    streams[s.device] = previous

        class Stream(FakeStream):
            # A class, as torch's is: annotations such as ``torch.cuda.Stream | None``
            # in modules imported later must still evaluate.
            def __init__(self, device=None, priority=0):
                super().__init__(_index(device, layer.current_device), layer)

        def synchronize(device=None):
            layer.synchronize()

        def graph_pool_handle():
            with layer._lock:
                layer.pools += 1
                return ("fake-pool", layer.pools)

        cuda = torch.cuda
        monkeypatch.setattr(cuda, "CUDAGraph", CUDAGraph)
        monkeypatch.setattr(cuda, "graph", graph)
        monkeypatch.setattr(cuda, "device", device)
        monkeypatch.setattr(cuda, "stream", stream_context)
        monkeypatch.setattr(cuda, "Stream", Stream)
        monkeypatch.setattr(cuda, "current_stream", self.current_stream)
        monkeypatch.setattr(cuda, "default_stream", self.default_stream)
        monkeypatch.setattr(cuda, "is_current_stream_capturing", lambda: layer.capturing)
        monkeypatch.setattr(cuda, "current_device", lambda: layer.current_device)
        monkeypatch.setattr(cuda, "synchronize", synchronize)
        monkeypatch.setattr(cuda, "get_allocator_backend", lambda: layer.allocator_backend, raising=False)
        monkeypatch.setattr(cuda.graphs, "graph_pool_handle", graph_pool_handle)
        return self

    def treat_cpu_tensors_as_device(self, monkeypatch, graphs_module, index=0):
        """Let the capture road accept CPU example tensors as tensors of CUDA device
        ``index``, so that whole graphed calls run on the CPU."""

        def discover(x):
            return index if _has_tensor(x) else None

        monkeypatch.setattr(graphs_module, "get_cuda_device_from_tensors", discover)


def _index(device, otherwise):
    """A device's index; ``otherwise`` for None or a device given without one."""
    if isinstance(device, torch.device):
        device = device.index
    return otherwise if device is None else device


def _has_tensor(x) -> bool:
    from zolvane.utils.copy import tree_leaves as zolvane_tree_leaves

    return bool(zolvane_tree_leaves(x))
