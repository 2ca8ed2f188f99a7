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
- a host synchronisation during a capture (``.item()``, ``float(t)``,
  ``bool(t)``, ``torch.cuda.synchronize()``, a data-dependent shape) raises as
  on a device: every tensor a fake capture touches stands for device memory.

``fake_cuda_tensor(t, index)`` makes a tensor that reports a CUDA device, for the
device-discovery walks (it holds CPU memory and is not meant for computing).
"""
import contextlib
import itertools
import threading

import torch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_leaves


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
                  aten.equal.default, aten.nonzero.default, aten.masked_select.default,
                  aten.unique_consecutive.default, aten._unique2.default}


class FakeStream:
    _ids = itertools.count()

    def __init__(self, device, default=False):
        self.device = device
        self.default = default
        self.id = next(self._ids)

    def __repr__(self):
        kind = "default " if self.default else ""
        return f"FakeStream({kind}id={self.id}, device={self.device})"


class _Recorder(TorchDispatchMode):
    def __init__(self, ops):
        super().__init__()
        self.ops = ops

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func in _HOST_SYNC_OPS:
            raise RuntimeError(SYNC_DURING_CAPTURE)
        out = func(*args, **kwargs)
        self.ops.append((func, args, kwargs, out))
        return out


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

    # thread-local current device, streams and capture state
    @property
    def current_device(self):
        return getattr(self._local, "device", 0)

    @property
    def capturing(self) -> bool:
        return getattr(self._local, "capturing", False)

    def _streams(self):
        if not hasattr(self._local, "streams"):
            self._local.streams = {}
        return self._local.streams

    def default_stream(self, device=None):
        device = _index(device, self.current_device)
        with self._lock:
            return self._default_streams.setdefault(device, FakeStream(device, default=True))

    def current_stream(self, device=None):
        device = _index(device, self.current_device)
        return self._streams().get(device) or self.default_stream(device)

    def _refuse_sync_while_capturing(self):
        if self.capturing:
            raise RuntimeError(SYNC_DURING_CAPTURE)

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
                with torch.no_grad():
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
                        layer._side_capture_stream = FakeStream(layer.current_device)
                stream = layer._side_capture_stream
            layer._refuse_sync_while_capturing()  # entering a capture synchronises the device first
            with stream_context(stream):
                if layer.current_stream().default:
                    raise RuntimeError(DEFAULT_STREAM_CAPTURE)
                ops = []
                layer._local.capturing = True
                try:
                    with _Recorder(ops):
                        yield cuda_graph
                finally:
                    layer._local.capturing = False
            cuda_graph.ops = ops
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

        def new_stream(device=None, priority=0):
            return FakeStream(_index(device, layer.current_device))

        def synchronize(device=None):
            layer._refuse_sync_while_capturing()
            with layer._lock:
                layer.synchronizes += 1

        def graph_pool_handle():
            with layer._lock:
                layer.pools += 1
                return ("fake-pool", layer.pools)

        cuda = torch.cuda
        monkeypatch.setattr(cuda, "CUDAGraph", CUDAGraph)
        monkeypatch.setattr(cuda, "graph", graph)
        monkeypatch.setattr(cuda, "device", device)
        monkeypatch.setattr(cuda, "stream", stream_context)
        monkeypatch.setattr(cuda, "Stream", new_stream)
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
