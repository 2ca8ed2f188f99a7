"""A CPU stand-in for the ``torch.cuda`` graph, stream and device layer.

``FakeCudaGraphs.install(monkeypatch)`` replaces the pieces of ``torch.cuda`` that
graph capture uses.  A fake capture records every aten op run inside
``torch.cuda.graph`` (through a dispatch mode) together with the very tensors it
read and wrote; a replay runs those ops again on the same tensors and writes the
results back into the recorded outputs, so, like a real graph, it reads whatever
the static inputs hold now and refreshes the static outputs in place.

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


class FakeStream:
    _ids = itertools.count()

    def __init__(self, device):
        self.device = device
        self.id = next(self._ids)

    def __repr__(self):
        return f"FakeStream(id={self.id}, device={self.device})"


class _Recorder(TorchDispatchMode):
    def __init__(self, ops):
        super().__init__()
        self.ops = ops

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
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

    # thread-local current device and streams
    @property
    def current_device(self):
        return getattr(self._local, "device", 0)

    def _streams(self):
        if not hasattr(self._local, "streams"):
            self._local.streams = {}
        return self._local.streams

    def current_stream(self, device=None):
        device = self.current_device if device is None else device
        return self._streams().setdefault(device, FakeStream(device))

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
            ops = []
            with _Recorder(ops):
                yield cuda_graph
            cuda_graph.ops = ops
            with layer._lock:
                layer.captures.append((cuda_graph, pool, stream, layer.current_device))

        @contextlib.contextmanager
        def device(index):
            if isinstance(index, torch.device):
                index = index.index
            previous = layer.current_device
            layer._local.device = previous if index is None else index
            try:
                yield
            finally:
                layer._local.device = previous

        @contextlib.contextmanager
        def stream(s):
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
            return FakeStream(layer.current_device if device is None else device)

        def synchronize(device=None):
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
        monkeypatch.setattr(cuda, "stream", stream)
        monkeypatch.setattr(cuda, "Stream", new_stream)
        monkeypatch.setattr(cuda, "current_stream", self.current_stream)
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


def _has_tensor(x) -> bool:
    from zolvane.utils.copy import tree_leaves as zolvane_tree_leaves

    return bool(zolvane_tree_leaves(x))
