"""CUDA-graph capture, run on the CPU through the fake graph/stream layer of
tests/support/fake_cuda.py (captures record aten ops, replays rerun them on the
recorded static buffers)."""
import collections
import dataclasses
import enum
import math
import threading
import time
import types

import pytest
import torch
from diffusers.models.modeling_outputs import Transformer2DModelOutput

from tests.support.fake_cuda import SYNC_DURING_CAPTURE, FakeCudaGraphs, fake_cuda_tensor
from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.support.logs import LogRecorder
from tests.support.nesting import DEEP_ARGUMENTS, holding_itself, nested
from zolvane.cuda import graphs
from zolvane.jit import jitwrap
from zolvane.capture.argkeys import NestedTooDeep, UnkeyableArgument


@pytest.fixture
def log(monkeypatch):
    return LogRecorder.installed(monkeypatch, graphs)


@pytest.fixture
def fake_cuda(monkeypatch):
    monkeypatch.setattr(graphs, "per_device_execution_envs", {})
    return FakeCudaGraphs().install(monkeypatch)


@pytest.fixture
def cpu_as_cuda(fake_cuda, monkeypatch):
    """Fake layer where CPU example tensors count as tensors of CUDA device 0."""
    fake_cuda.treat_cpu_tensors_as_device(monkeypatch, graphs, 0)
    return fake_cuda


def cuda(shape=(2, 3), dtype=torch.float16, index=0, fill=0.0):
    return fake_cuda_tensor(torch.full(shape, fill, dtype=dtype), index)


# ---- argument keys ------------------------------------------------------------------


@dataclasses.dataclass
class Cfg:
    scale: float
    mode: str = "a"


class Color(enum.IntEnum):
    RED = 1


Point = collections.namedtuple("Point", "x y")


def _fn():
    pass


NAN_A, NAN_B = float("nan"), float("inf") - float("inf")

SAME_KEY = [
    ("values and strides ignored", (cuda(fill=1.0),), (fake_cuda_tensor(torch.full((3, 2), 2.0, dtype=torch.float16).t()),)),
    ("keyword order", {"b": 1, "a": 2.0}, {"a": 2.0, "b": 1}),
    ("two NaN objects", (NAN_A,), (NAN_B,)),
    ("NaN in a CPU scalar tensor", (torch.tensor(NAN_A),), (torch.tensor(NAN_B),)),
    ("equal dataclasses", Cfg(0.5), Cfg(0.5)),
    ("same function", (_fn,), (_fn,)),
]

DIFFERENT_KEY = [
    ("1 and 1.0", 1, 1.0),
    ("1 and True", 1, True),
    ("1.0 and True", 1.0, True),
    ("0.0 and -0.0", 0.0, -0.0),
    ("int and IntEnum", 1, Color.RED),
    ("dataclass contents", Cfg(0.5), Cfg(0.25)),
    ("dataclass default field", Cfg(0.5), Cfg(0.5, "b")),
    ("dtype arguments", torch.float16, torch.bfloat16),
    ("device arguments", torch.device("cuda", 0), torch.device("cuda", 1)),
    ("CPU scalar tensor value", torch.tensor(5), torch.tensor(6)),
    ("CPU scalar tensor 1 and 1.0", torch.tensor(1), torch.tensor(1.0)),
    ("tensor shape", cuda((2, 3)), cuda((3, 2))),
    ("tensor dtype", cuda(dtype=torch.float16), cuda(dtype=torch.bfloat16)),
    ("tensor device", cuda(index=0), cuda(index=1)),
    ("None and a tensor", (None,), (cuda(),)),
    ("keyword names", {"a": 1}, {"b": 1}),
    ("list or tuple", [1, "a"], (1, "a")),
    ("named tuple", Point(1, 2), (1, 2)),
    ("empty containers", [], {}),
]


@pytest.mark.parametrize("a, b", [c[1:] for c in SAME_KEY], ids=[c[0] for c in SAME_KEY])
def test_arguments_that_share_a_graph(a, b):
    assert graphs.hash_arg(a) == graphs.hash_arg(b)
    assert hash(graphs.hash_arg(a)) == hash(graphs.hash_arg(b))


@pytest.mark.parametrize("a, b", [c[1:] for c in DIFFERENT_KEY], ids=[c[0] for c in DIFFERENT_KEY])
def test_arguments_that_must_not_share_a_graph(a, b):
    assert graphs.hash_arg(a) != graphs.hash_arg(b)


def test_tensor_key_members():
    assert graphs.hash_arg(cuda()) == ("cuda", 0, torch.float16, torch.Size([2, 3]), None)
    assert graphs.hash_arg(torch.tensor(5))[4] is not None
    assert graphs.hash_arg(torch.zeros(2))[4] is None and graphs.hash_arg(torch.zeros(0))[4] is None


@pytest.mark.parametrize("arg", [object(), {1: "x", "a": "y"}, [torch.nn.Linear(1, 1)], nested(600),
                                 holding_itself()],
                         ids=["object", "unorderable mapping", "module", "nested 600 deep", "holding itself"])
def test_unkeyable_arguments_raise_a_type_error(arg):
    with pytest.raises(UnkeyableArgument):
        graphs.hash_arg(arg)
    assert issubclass(UnkeyableArgument, TypeError)


@pytest.mark.parametrize("hash_arg", [graphs.hash_arg, jitwrap.hash_arg], ids=["graph key", "trace key"])
@pytest.mark.parametrize("arg, message", [
    ({"cfg": object()}, "cannot form a key from an argument of type object"),
    ({"a": [nested(600)]}, "cannot form a key from an argument nested deeper than 100 containers"),
    ({nested(1500, tuple): 1}, "cannot form a key from an argument nested deeper than 100 containers"),
    ({1: "x", "a": "y"}, "the keys of a mapping cannot be ordered"),
], ids=["object value", "deep value", "deep key", "keys of two types"])
def test_unkeyable_arguments_say_why(hash_arg, arg, message):
    with pytest.raises(UnkeyableArgument) as raised:
        hash_arg(arg)
    assert str(raised.value).startswith(message)


# ---- device discovery ----------------------------------------------------------------


@dataclasses.dataclass
class Pair:
    first: object
    second: object


DISCOVERY = [
    ("single tensor on 0", cuda(index=0), 0),
    ("CPU passed over", ((torch.zeros(1),), {"k": cuda(index=1)}), 1),
    ("positional first", ((cuda(index=1),), {"k": cuda(index=0)}), 1),
    ("dataclass field order", Pair(torch.zeros(1), cuda(index=1)), 1),
    ("named tuple", Point(None, cuda(index=1)), 1),
    ("dict subclass", collections.OrderedDict(a=1, b=cuda(index=1)), 1),
    ("dict keys not searched", {"k": 1}, None),
    ("set not searched", ({cuda()},), None),
    ("object attributes not searched", (type("Holder", (), {"t": cuda()})(),), None),
    ("empty containers", ([], (), {}), None),
    ("string", "cuda", None),
]


@pytest.mark.parametrize("x, expected", [c[1:] for c in DISCOVERY], ids=[c[0] for c in DISCOVERY])
def test_cuda_device_discovery(x, expected):
    assert graphs.get_cuda_device_from_tensors(x) == expected


def test_requires_grad_walk():
    g, n = torch.zeros(1, requires_grad=True), torch.zeros(1)
    assert graphs.get_requires_grad_from_tensors(g) is True
    assert graphs.get_requires_grad_from_tensors([n, {"k": Pair(1, g)}]) is True
    assert not any(graphs.get_requires_grad_from_tensors(x) for x in ([], None, {"a": 1}, [n]))


def test_no_cuda_tensor_fails_before_touching_a_device(fake_cuda):
    with pytest.raises(AssertionError, match="No CUDA device found from inputs."):
        graphs.simple_make_graphed_callable(lambda x: x, (torch.zeros(1),))
    assert graphs.per_device_execution_envs == {} and fake_cuda.captures == []


# ---- execution environments -------------------------------------------------------------


def test_device_environment_is_created_once_per_device(fake_cuda):
    env = graphs.get_per_device_graph_execution_env()
    for device in (0, torch.device("cuda"), torch.device("cuda", 0)):
        assert graphs.get_per_device_graph_execution_env(device) is env
    assert fake_cuda.pools == 1
    # the priming capture ran into the environment's pool on its stream
    assert fake_cuda.captures == [(env.graph, env.mempool, env.stream, 0)]
    with pytest.raises(AssertionError):
        graphs.get_per_device_graph_execution_env(torch.device("cpu"))
    assert list(graphs.per_device_execution_envs) == [0]


def test_other_device_environment_restores_current_device_and_stream(fake_cuda):
    stream_before = torch.cuda.current_stream()
    env = graphs.get_per_device_graph_execution_env(1)
    assert env.device == 1 and env.stream.device == 1
    assert fake_cuda.captures[-1][3] == 1
    assert torch.cuda.current_device() == 0 and torch.cuda.current_stream() is stream_before


def test_concurrent_first_requests_share_one_environment(fake_cuda):
    barrier = threading.Barrier(6)
    results = []

    def request():
        barrier.wait()
        results.append(graphs.get_per_device_graph_execution_env(0))

    threads = [threading.Thread(target=request) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(env) for env in results}) == 1 and fake_cuda.pools == 1


def test_environment_without_a_stream_captures_on_a_side_stream(fake_cuda):
    caller_stream = torch.cuda.current_stream()
    env = graphs.GraphExecutionEnv(mempool=("pool", 0))
    assert env.device == 0 and env.stream is not torch.cuda.default_stream(0) and env.stream.device == 0
    assert fake_cuda.captures == [(env.graph, env.mempool, env.stream, 0)]
    assert torch.cuda.current_stream() is caller_stream and not env.lock.locked()
    graphed = graphs.make_graphed_callable(lambda x: x * 2, (torch.zeros(2),), execution_env=env)
    torch.testing.assert_close(graphed(torch.ones(2)), torch.full((2,), 2.0))


def _capture(stream, body):
    with torch.cuda.graph(torch.cuda.CUDAGraph(), stream=stream):
        body(torch.ones(3))


HOST = torch.tensor(2.0)  # a host scalar: a one-element CPU tensor the capture did not make

SYNC = "stream is capturing"
CAPTURE_RULES = [
    # case, stream, body, error
    ("default stream", "default", lambda t: t * 2, "must be captured on a non-default stream"),
    ("item", "side", lambda t: t.sum().item(), SYNC),
    ("float", "side", lambda t: float(t.sum()), SYNC),
    ("bool", "side", lambda t: bool(t.any()), SYNC),
    ("data-dependent shape", "side", lambda t: t.nonzero(), SYNC),
    ("synchronize", "side", lambda t: torch.cuda.synchronize(), SYNC),
    ("stream synchronize", "side", lambda t: torch.cuda.current_stream().synchronize(), SYNC),
    (".cpu()", "side", lambda t: t.cpu(), SYNC),
    (".to('cpu')", "side", lambda t: (t * 2).to("cpu"), SYNC),
    (".to(device='cpu')", "side", lambda t: t.to(device="cpu", dtype=torch.float64), SYNC),
    (".tolist()", "side", lambda t: t.tolist(), SYNC),
    (".numpy()", "side", lambda t: t.numpy(), SYNC),
    ("repr", "side", lambda t: repr(t), SYNC),
    ("allclose", "side", lambda t: torch.allclose(t, t * 1), SYNC),
    ("boolean mask", "side", lambda t: t[t > 0], SYNC),
    ("repeat_interleave by a tensor", "side", lambda t: t.repeat_interleave(t.long()), SYNC),
    ("bincount", "side", lambda t: torch.bincount(t.long()), SYNC),
    ("own side stream sync", None, lambda t: t.sum().item(), SYNC),
    ("side stream", "side", lambda t: t * 2, None),
    ("own side stream", None, lambda t: t * 2, None),
    ("move to its own device", "side", lambda t: torch.cat([t, t]).to(t.device), None),
    ("repeat_interleave with its size", "side", lambda t: t.repeat_interleave(t.long(), output_size=3), None),
    ("host scalar read", "side", lambda t: t * float(HOST) * HOST.item(), None),
]


@pytest.mark.parametrize("stream, body, error", [c[1:] for c in CAPTURE_RULES], ids=[c[0] for c in CAPTURE_RULES])
def test_fake_device_refuses_what_a_device_refuses(fake_cuda, stream, body, error):
    stream = {"default": torch.cuda.default_stream(), "side": torch.cuda.Stream(), None: None}[stream]
    if error is None:
        _capture(stream, body)
    else:
        with pytest.raises(RuntimeError, match=error):
            _capture(stream, body)
    assert not torch.cuda.is_current_stream_capturing()
    torch.cuda.synchronize()  # allowed again once the capture has ended


@pytest.mark.parametrize("sync", [
    lambda: torch.cuda.synchronize(),
    lambda: torch.cuda.current_stream().synchronize(),
    lambda: _capture(torch.cuda.Stream(), lambda t: t),
], ids=["synchronize", "stream synchronize", "another capture"])
def test_fake_device_refuses_synchronising_on_any_thread_during_a_capture(fake_cuda, sync):
    outcome = []

    def on_other_thread(t):
        def run():
            try:
                sync()
                outcome.append(None)
            except RuntimeError as e:
                outcome.append(str(e))

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()

    _capture(torch.cuda.Stream(), on_other_thread)
    assert outcome == [SYNC_DURING_CAPTURE]
    sync()  # allowed once the capture has ended


def test_fake_device_bakes_host_scalars_at_capture(fake_cuda):
    x, s = torch.ones(2), torch.tensor(2.0)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph, stream=torch.cuda.Stream()):
        scaled, by_sum = x * s, x * x.sum()  # x.sum() is made on the device: not a host value
    x.fill_(3.0)
    s.fill_(10.0)
    graph.replay()
    assert scaled.tolist() == [6.0, 6.0] and by_sum.tolist() == [18.0, 18.0]


def test_fake_capture_writes_nothing_a_caller_sees(fake_cuda):
    total, x = torch.zeros(2), torch.ones(2)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph, stream=torch.cuda.Stream()):
        total.add_(x)  # recorded, not made
        doubled = total * 2
    assert total.tolist() == [0.0, 0.0]
    graph.replay()
    graph.replay()
    assert total.tolist() == [2.0, 2.0] and doubled.tolist() == [4.0, 4.0]


def test_failed_creation_leaves_no_entry(fake_cuda, monkeypatch):
    real_graph = torch.cuda.graph
    monkeypatch.setattr(torch.cuda, "graph", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("capture")))
    with pytest.raises(RuntimeError, match="capture"):
        graphs.get_per_device_graph_execution_env(0)
    assert graphs.per_device_execution_envs == {}
    monkeypatch.setattr(torch.cuda, "graph", real_graph)
    assert graphs.get_per_device_graph_execution_env(0).mempool == ("fake-pool", 2)


# ---- the graphed callable ----------------------------------------------------------------


# What each Counting module was called with, kept outside it: a forward that
# appends to a list it holds keeps state of its own, which the capture roads do
# not replay (they run it eagerly).
_SEEN = {}


class Counting(torch.nn.Module):
    """A module with frozen parameters (as for inference) that records its calls."""

    def __init__(self, trainable=False):
        super().__init__()
        self.lin = torch.nn.Linear(3, 2).requires_grad_(trainable)

    @property
    def seen(self):
        return _SEEN.setdefault(id(self), ([], []))[0]

    @property
    def seen_inputs(self):
        return _SEEN.setdefault(id(self), ([], []))[1]

    def forward(self, x, *, shift=None):
        seen, seen_inputs = _SEEN.setdefault(id(self), ([], []))
        seen.append(x.detach().clone())
        seen_inputs.append(x)
        y = self.lin(x) * 2
        return {"y": y, "pair": (y + shift if shift is not None else y, x.sum())}


def reference(m, x, shift=None):
    with torch.no_grad():
        y = m.lin(x) * 2
        return {"y": y, "pair": (y + shift if shift is not None else y, x.sum())}


def assert_tree_close(a, b):
    torch.testing.assert_close(a, b)


@pytest.fixture
def env(fake_cuda):
    return graphs.get_per_device_graph_execution_env(0)


@pytest.mark.parametrize("warmups", [0, 1, 3])
def test_capture_runs_warmups_then_one_capture(env, fake_cuda, warmups):
    m = Counting()
    example = torch.full((4, 3), 7.0)
    syncs = fake_cuda.synchronizes
    graphed = graphs.make_graphed_callable(m, (example,), {"shift": torch.ones(4, 2)}, execution_env=env,
                                           warmups=warmups)
    assert len(m.seen) == warmups + 1  # warm-ups plus the captured run
    # every run saw the example's values, each in buffers of its own
    assert all(torch.equal(seen, example) for seen in m.seen)
    assert len({x.data_ptr() for x in m.seen_inputs} | {example.data_ptr()}) == warmups + 2
    assert fake_cuda.synchronizes - syncs == 2
    assert graphed.__name__ == "functionalized" and not hasattr(graphed, "__self__")


def test_replays_refresh_static_buffers_and_outputs_are_fresh(env, fake_cuda):
    m = Counting()
    graphed = graphs.make_graphed_callable(m, (torch.zeros(4, 3),), {"shift": torch.zeros(4, 2)},
                                           execution_env=env)
    calls = len(m.seen)
    outputs = []
    for i in range(3):
        x, shift = torch.randn(4, 3), torch.full((4, 2), float(i))
        out = graphed(x, shift=shift)
        assert_tree_close(out, reference(m, x, shift))
        outputs.append((out, reference(m, x, shift)))
    assert len(m.seen) == calls, "a replay never runs the callable"
    assert fake_cuda.replays == 3
    # every call returned its own structure: later replays and in-place edits of a
    # returned tensor do not reach another call's outputs
    outputs[0][0]["y"].add_(100)
    for out, expected in outputs[1:]:
        assert_tree_close(out, expected)
    assert outputs[1][0]["y"].data_ptr() != outputs[2][0]["y"].data_ptr()


def test_replay_holds_the_environment_lock(env, fake_cuda):
    held = []
    fake_cuda.on_replay.append(lambda graph: held.append(env.lock.locked()))
    graphed = graphs.make_graphed_callable(lambda x: x * 3, (torch.zeros(2),), execution_env=env)
    torch.testing.assert_close(graphed(torch.ones(2)), torch.full((2,), 3.0))
    assert held == [True] and not env.lock.locked()


@pytest.mark.parametrize("backend, captures", [("native", 2), ("cudaMallocAsync", 1)])
def test_allocation_capture_only_with_the_native_allocator(env, fake_cuda, backend, captures):
    fake_cuda.allocator_backend = backend
    before = len(fake_cuda.captures)
    graphed = graphs.make_graphed_callable(lambda x: x + 1, (torch.zeros(2),), execution_env=env)
    assert len(fake_cuda.captures) - before == captures
    torch.testing.assert_close(graphed(torch.ones(2)), torch.full((2,), 2.0))


def test_dependencies_and_training_mode(env):
    m = Counting().train()
    graphed = graphs.make_graphed_callable(m, (torch.zeros(1, 3),), execution_env=env)
    module = graphed.__closure__[0].cell_contents
    assert module.training is True
    assert module.deps[0] is m and len(module.deps) == 3
    assert all(type(d) is torch.Tensor for d in module.deps[1:])
    assert module.deps[1].data_ptr() == m.lin.weight.data_ptr()
    bound = graphs.make_graphed_callable(m.forward, (torch.zeros(1, 3),), execution_env=env)
    module = bound.__closure__[0].cell_contents
    assert module.training is False and len(module.deps) == 3


def test_capture_failure_is_logged_once_and_reraised(env, log):
    def fails_under_capture(x):
        if torch.is_grad_enabled() is False and fails_under_capture.calls:
            raise ValueError("boom")
        fails_under_capture.calls += 1
        return x

    fails_under_capture.calls = 0
    with pytest.raises(ValueError, match="boom"):
        graphs.make_graphed_callable(fails_under_capture, (torch.zeros(1),), execution_env=env)
    assert log.texts("error") == ["Failed to capture CUDA Graph, please try without it"]
    assert not env.lock.locked()


def test_warmup_failure_is_not_logged(env, log, fake_cuda):
    def fails(x):
        raise KeyError("warm-up")

    before = len(fake_cuda.captures)
    with pytest.raises(KeyError):
        graphs.make_graphed_callable(fails, (torch.zeros(1),), execution_env=env)
    assert log.records == [] and len(fake_cuda.captures) == before


@pytest.mark.parametrize("other", [torch.zeros(3), torch.zeros(1)], ids=["three elements", "one element"])
def test_mismatched_call_raises_and_releases_the_lock(env, other):
    # A one-element CPU tensor is a host scalar; where the capture had none,
    # the shape is what differs.
    graphed = graphs.make_graphed_callable(lambda x: x, (torch.zeros(4),), execution_env=env)
    with pytest.raises(ValueError, match=rf"tree_copy_: expected \(4,\) .*, got \({other.numel()},\)"):
        graphed(other)
    assert not env.lock.locked()


@pytest.mark.parametrize("road", ["direct", "graphed", "compiler"])
@pytest.mark.parametrize("make", [c[1] for c in DEEP_ARGUMENTS], ids=[c[0] for c in DEEP_ARGUMENTS])
def test_deep_arguments_are_refused_clearly(cpu_as_cuda, road, make):
    def f(x, extra):
        return x + 1

    args = (torch.ones(2), make())
    env = graphs.get_per_device_graph_execution_env(0)
    captures = len(cpu_as_cuda.captures)
    with pytest.raises(NestedTooDeep, match="nested deeper than 100 containers"):
        if road == "direct":
            graphs.make_graphed_callable(f, args, execution_env=env)
        else:
            graphed_on(road, f, args)
    assert len(cpu_as_cuda.captures) == captures and not env.lock.locked()
    # a graphed callable refuses them at the call too
    graphed = graphs.simple_make_graphed_callable(f, (torch.ones(2), [1]))
    with pytest.raises(NestedTooDeep):
        graphed(*args)


GRAD_CASES = [
    # case, trainable parameters, input requires grad, grad mode, runs eagerly
    ("trainable parameters", True, False, True, True),
    ("input requires grad", False, True, True, True),
    ("frozen", False, False, True, False),
    ("trainable under no_grad", True, True, False, False),
]


@pytest.mark.parametrize("road", ["graphed", "dynamic", "dynamic closure"])
@pytest.mark.parametrize("trainable, input_grad, grad_mode, eager", [c[1:] for c in GRAD_CASES],
                         ids=[c[0] for c in GRAD_CASES])
def test_calls_that_autograd_needs_run_eagerly(cpu_as_cuda, log, road, trainable, input_grad, grad_mode, eager):
    lin = torch.nn.Linear(3, 2).requires_grad_(trainable)
    func = (lambda x: lin(x)) if road == "dynamic closure" else lin
    if road == "graphed":
        env = graphs.get_per_device_graph_execution_env(0)
        graphed = graphs.make_graphed_callable(func, (torch.zeros(2, 3),), execution_env=env)
    else:
        graphed = graphs.make_dynamic_graphed_callable(func)
    x = torch.randn(2, 3, requires_grad=input_grad)
    with torch.set_grad_enabled(grad_mode):
        outputs = [graphed(x) for _ in range(2)]
        expected = lin(x)
    torch.testing.assert_close(outputs[0], expected)
    assert outputs[0].requires_grad is expected.requires_grad
    name = getattr(func, "__name__", "Linear")
    eager_lines = [t for t in log.texts("info") if "eagerly" in t]
    if eager:
        sum(outputs).sum().backward()
        assert (lin.bias.grad if trainable else x.grad) is not None
        assert cpu_as_cuda.replays == 0 and eager_lines == [f"Running {name} eagerly: {graphs.GRAD_EAGER_REASON}"]
    else:
        assert cpu_as_cuda.replays == 2 and eager_lines == []


def test_a_mapping_keyed_by_a_deep_tuple(cpu_as_cuda):
    key = nested(1500, tuple)
    x = torch.ones(2)
    graphed = graphs.simple_make_graphed_callable(lambda x, d: x * d[key], (x, {key: torch.ones(2)}))
    torch.testing.assert_close(graphed(x, {key: torch.full((2,), 3.0)}), torch.full((2,), 3.0))
    with pytest.raises(ValueError, match=r"expected \(2,\) torch.float32 on cpu, got \(3,\)"):
        graphed(x, {key: torch.ones(3)})


def test_replaced_parameter_is_refused_clearly(env):
    m = Counting()
    graphed = graphs.make_graphed_callable(m, (torch.zeros(2, 3),), execution_env=env)
    with torch.no_grad():
        m.lin.weight.mul_(2)  # in place: the graph reads the new values
    x = torch.randn(2, 3)
    assert_tree_close(graphed(x), reference(m, x))
    m.lin.weight = torch.nn.Parameter(torch.randn(2, 3), requires_grad=False)
    with pytest.raises(graphs.StaleCaptureError, match="replaced after it was captured"):
        graphed(x)


# ---- the dynamic graphed callable ------------------------------------------------------


def test_one_graph_per_signature(cpu_as_cuda, log):
    m = Counting()
    wrapper = graphs.make_dynamic_graphed_callable(m)
    assert wrapper.__self__ is m and wrapper.__name__ == "forward" and wrapper._cached == {}
    for x in (torch.randn(2, 3), torch.randn(2, 3)):
        assert_tree_close(wrapper(x), reference(m, x))
    assert len(wrapper._cached) == 1 and log.texts("info") == ["Dynamically CUDA graphing Counting"]
    m.eval()
    wrapper(torch.randn(2, 3))
    m.train()
    wrapper(torch.randn(2, 3))
    (train_key, eval_key) = wrapper._cached
    assert train_key[0] == (True, True) and eval_key[0] == (False, False) and train_key[1:] == eval_key[1:]
    wrapper(torch.randn(5, 3))
    assert len(wrapper._cached) == 3


def test_scalar_type_selects_its_own_graph(cpu_as_cuda):
    wrapper = graphs.make_dynamic_graphed_callable(lambda x, k: x * 2 if k is True else x + k)
    x = torch.ones(2)
    torch.testing.assert_close(wrapper(x, True), x * 2)
    torch.testing.assert_close(wrapper(x, 1), x + 1)
    torch.testing.assert_close(wrapper(x, 1.0), x + 1)
    assert len(wrapper._cached) == 3


def test_dataclass_contents_select_the_graph(cpu_as_cuda):
    wrapper = graphs.make_dynamic_graphed_callable(lambda x, cfg: x * cfg.scale)
    x = torch.ones(2)
    torch.testing.assert_close(wrapper(x, Cfg(2.0)), x * 2)
    torch.testing.assert_close(wrapper(x, Cfg(3.0)), x * 3)
    wrapper(x, Cfg(2.0))
    assert len(wrapper._cached) == 2


class Tagged(torch.Tensor):
    """A tensor subclass: what it holds besides its elements no copy knows."""


@pytest.mark.parametrize("args, reason", [
    ((torch.ones(2), object()), "no CUDA graph key for its arguments (cannot form a key from an argument of "
                                "type object)"),
    ((torch.ones(2).as_subclass(Tagged), 1), "its arguments cannot be copied exactly into static CUDA graph inputs"),
    ((torch.ones(2), nested(600)), "no CUDA graph key for its arguments (cannot form a key from an argument nested "
                                   "deeper than 100 containers)"),
])
def test_unkeyable_or_uncopyable_arguments_run_eagerly(cpu_as_cuda, log, args, reason):
    def f(x, extra):
        f.calls += 1
        return x + 1

    f.calls = 0
    wrapper = graphs.make_dynamic_graphed_callable(f)
    for _ in range(2):
        torch.testing.assert_close(wrapper(*args), args[0] + 1)
    assert f.calls == 2 and wrapper._cached == {} and cpu_as_cuda.captures == []
    assert log.texts("info") == [f"Running f eagerly: {reason}"]


def test_outputs_that_cannot_be_copied_out_are_not_graphed(cpu_as_cuda, log):
    class Box:
        def __init__(self, t):
            self.t = t

    def boxed(x):
        return Box(x * 2)

    wrapper = graphs.make_dynamic_graphed_callable(boxed)
    first, second = wrapper(torch.ones(2)), wrapper(torch.full((2,), 3.0))
    torch.testing.assert_close(first.t, torch.full((2,), 2.0))  # not overwritten by a later replay
    assert log.texts("exception") == ["Failed to dynamically CUDA graph boxed"] and second.t[0] == 6


def test_failed_graphing_falls_back_to_eager(fake_cuda, log):
    def f(x):
        return x + 1

    wrapper = graphs.make_dynamic_graphed_callable(f)
    for _ in range(2):
        torch.testing.assert_close(wrapper(torch.ones(2)), torch.full((2,), 2.0))
    assert log.texts("exception") == ["Failed to dynamically CUDA graph f"]
    assert list(wrapper._cached.values()) == [f]


def test_host_synchronisation_under_capture_falls_back_to_eager(cpu_as_cuda, log):
    def normalised(x):
        return x / float(x.sum())  # reads a device value on the host

    wrapper = graphs.make_dynamic_graphed_callable(normalised)
    for total in (2.0, 8.0):
        torch.testing.assert_close(wrapper(torch.full((2,), total / 2)), torch.full((2,), 0.5))
    assert log.texts("error") == ["Failed to capture CUDA Graph, please try without it"]
    assert log.texts("exception") == ["Failed to dynamically CUDA graph normalised"]
    assert list(wrapper._cached.values()) == [normalised]


class Normalised(torch.nn.Module):
    """Reads a device value on the host: no capture can hold it."""

    def forward(self, x):
        return x / float(x.sum())


class Halved(torch.nn.Module):
    def forward(self, x):
        return x * 0.5


class Holder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.body = Normalised()

    def forward(self, x):
        return self.body(x)


def test_a_failed_signature_is_graphed_again_once_the_module_changes(cpu_as_cuda, log):
    m = Holder()
    wrapper = graphs.make_dynamic_graphed_callable(m)
    x = torch.full((2,), 2.0)
    for _ in range(2):
        torch.testing.assert_close(wrapper(x), m(x))
    assert log.texts("exception") == ["Failed to dynamically CUDA graph Holder"]
    assert log.texts("info")[-1] == (
        f"Running Holder eagerly: {graphs.GRAPHING_FAILED_REASON}")
    m.body = Halved()  # the cause fixed
    replays = cpu_as_cuda.replays
    for _ in range(2):
        torch.testing.assert_close(wrapper(x), m(x))
    assert cpu_as_cuda.replays == replays + 2 and len(wrapper._cached) == 1


def test_replaced_parameter_is_recaptured(cpu_as_cuda, log):
    m = Counting()
    wrapper = graphs.make_dynamic_graphed_callable(m)
    x = torch.randn(2, 3)
    wrapper(x)
    m.lin.weight = torch.nn.Parameter(torch.randn(2, 3), requires_grad=False)
    assert_tree_close(wrapper(x), reference(m, x))
    assert log.texts("info") == ["Dynamically CUDA graphing Counting", "Re-capturing Counting: its parameters "
                                 "or buffers were replaced", "Dynamically CUDA graphing Counting"]
    assert_tree_close(wrapper(x), reference(m, x))
    assert len(log.texts("info")) == 3


def _frozen_linear():
    return torch.nn.Linear(3, 2).requires_grad_(False)


def _reaching_net(reach, net):
    """A plain function calling ``net`` in one of the ways users write it, and the
    modules to name for it; ``rebind`` points the function at another module."""
    if reach == "closure":
        return (lambda x: net(x)), (), None
    if reach == "global":
        scope = {"net": net}
        return eval("lambda x: net(x)", scope), (), lambda other: scope.__setitem__("net", other)
    holder = types.SimpleNamespace(net=net)  # out of sight: must be named
    return (lambda x: holder.net(x)), (net if reach == "named" else [net]), None


@pytest.mark.parametrize("reach", ["closure", "global", "named", "named in a list"])
def test_plain_function_sees_replaced_weights(cpu_as_cuda, log, reach):
    net = _frozen_linear()
    func, modules, rebind = _reaching_net(reach, net)
    wrapper = graphs.make_dynamic_graphed_callable(func, modules=modules)
    x = torch.randn(2, 3)
    torch.testing.assert_close(wrapper(x), net(x))
    net.weight = torch.nn.Parameter(torch.randn(2, 3), requires_grad=False)
    torch.testing.assert_close(wrapper(x), net(x))
    assert "Re-capturing <lambda>: its parameters or buffers were replaced" in log.texts("info")
    net.eval()  # the watched module's mode selects the graph, as a module owner's does
    torch.testing.assert_close(wrapper(x), net(x))
    assert sorted(key[0] for key in wrapper._cached) == [(False,), (True,)]
    if rebind is not None:
        other = _frozen_linear().eval()
        rebind(other)
        torch.testing.assert_close(wrapper(x), other(x))


def test_named_modules_must_be_modules():
    with pytest.raises(TypeError, match="modules must be torch.nn.Module instances, got function"):
        graphs.make_dynamic_graphed_callable(lambda x: x, modules=[lambda x: x])


def test_concurrent_first_calls_capture_once(cpu_as_cuda, log):
    m = Counting()
    wrapper = graphs.make_dynamic_graphed_callable(m)
    inputs = [torch.randn(2, 3) for _ in range(8)]
    barrier = threading.Barrier(len(inputs))
    results = [None] * len(inputs)

    def call(i):
        barrier.wait()
        results[i] = wrapper(inputs[i])

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for x, out in zip(inputs, results):
        assert_tree_close(out, reference(m, x))
    env = graphs.per_device_execution_envs[0]
    user_captures = [c for c in cpu_as_cuda.captures if c[0] is not env.graph]
    assert len(user_captures) == 2  # allocation capture + forward capture, once
    assert log.texts("info") == ["Dynamically CUDA graphing Counting"] and len(wrapper._cached) == 1


# ---- graphed callables as users call them -------------------------------------------------


ROADS = ["dynamic", "graphed", "compiler"]


def graphed_on(road, func, args=(), kwargs=None):
    """``func`` graphed by the dynamic wrapper (on its first call), by
    ``simple_make_graphed_callable`` or by the capture compiler."""
    kwargs = kwargs or {}
    if road == "dynamic":
        return graphs.make_dynamic_graphed_callable(func)
    if road == "graphed":
        return graphs.simple_make_graphed_callable(func, args, kwargs)
    return graphs.RozuDadarAredaCompiler().compile(func, args, kwargs)


def within(seconds, fn, *args, **kwargs):
    """``fn(*args, **kwargs)`` on another thread: a failure instead of a hang."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn(*args, **kwargs)
        except BaseException as e:  # handed to the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"no return within {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def assert_no_failure_logged(log):
    assert log.texts("exception") == [] and log.texts("error") == []


@pytest.mark.parametrize("road", ROADS)
def test_diffusers_output_is_graphed(cpu_as_cuda, log, road):
    model = tiny_flux_model().eval()
    first, second = (dict(tiny_flux_inputs(batch=2, seed=seed), return_dict=True) for seed in (1, 2))
    with torch.no_grad():
        fn = graphed_on(road, model, (), first)
        outputs = [fn(**kwargs) for kwargs in (first, second)]
        expected = [model(**kwargs) for kwargs in (first, second)]
    for out, eager in zip(outputs, expected):
        assert type(out) is Transformer2DModelOutput and out["sample"] is out.sample
        torch.testing.assert_close(out.sample, eager.sample)
    assert cpu_as_cuda.replays == 2
    assert_no_failure_logged(log)


@pytest.mark.parametrize("road", ROADS)
def test_expanded_inputs_are_graphed_and_replay(cpu_as_cuda, log, road):
    """A timestep expanded over the batch (``t.expand(batch)``, as diffusers'
    pipelines pass it) is copied into a static input that holds its values:
    later calls of the signature replay, with their own values, expanded or not."""

    def step(x, t):
        return x * t[:, None] + t.sum()

    x = torch.arange(6.0).view(2, 3)
    calls = [torch.tensor(2.0).expand(2), torch.tensor(5.0).expand(2), torch.tensor([7.0, 1.0]),
             torch.tensor(3.0).expand(2)]
    fn = graphed_on(road, step, (x, calls[0]))
    for t in calls:
        torch.testing.assert_close(fn(x, t), step(x, t.contiguous()))
    assert cpu_as_cuda.replays == len(calls)
    assert_no_failure_logged(log)
    assert log.texts("info") == (["Dynamically CUDA graphing step"] if road == "dynamic" else [])


def test_compiler_keys_expanded_inputs_as_their_dense_forms():
    compiler = graphs.RozuDadarAredaCompiler()
    expanded = compiler.get_inputs_key(None, (torch.tensor(1.0).expand(2),), {})
    assert expanded is not None and expanded == compiler.get_inputs_key(None, (torch.ones(2),), {})


def shape_checked(x, t):
    if x.shape[0] != t.shape[0]:
        raise ValueError(f"x has {x.shape[0]} items and t {t.shape[0]}")
    shape_checked.calls += 1
    return x * t[:, None]


@pytest.mark.parametrize("road", ROADS)
def test_bad_input_raises_the_eager_error_alone(cpu_as_cuda, log, road):
    """Arguments the callable itself refuses: its own error, raised once, with no
    graphing failure reported before it; the signature still graphs for
    arguments the callable takes."""
    shape_checked.calls = 0
    bad = (torch.ones(2, 3), torch.ones(3))
    graphs.get_per_device_graph_execution_env(0)
    captures = len(cpu_as_cuda.captures)
    with pytest.raises(ValueError, match="x has 2 items and t 3") as raised:
        graphed_on(road, shape_checked, bad)(*bad)
    assert raised.value.__context__ is None and raised.value.__cause__ is None
    assert_no_failure_logged(log)
    assert len(cpu_as_cuda.captures) == captures
    if road == "dynamic":
        wrapper = graphs.make_dynamic_graphed_callable(shape_checked)
        with pytest.raises(ValueError, match="x has 2 items and t 3"):
            wrapper(*bad)
        assert wrapper._cached == {}  # not stored as eager
        good = (torch.ones(2, 3), torch.ones(2))
        wrapper(*good)
        wrapper(*good)
        assert shape_checked not in wrapper._cached.values() and cpu_as_cuda.replays == 2
        assert_no_failure_logged(log)


def test_cpu_scalar_arguments_are_captured_with_their_values(cpu_as_cuda, log):
    def scale(x, s):
        return x * s + float(s)  # both read the host value at capture

    wrapper = graphs.make_dynamic_graphed_callable(scale)
    x = torch.arange(2.0)
    for s in (3.0, 5.0, 3.0, 5.0):
        torch.testing.assert_close(wrapper(x, torch.tensor(s)), x * s + s)
    assert len(wrapper._cached) == 2 and scale not in wrapper._cached.values() and cpu_as_cuda.replays == 4
    assert_no_failure_logged(log)
    graphed = graphs.simple_make_graphed_callable(scale, (x, torch.tensor(3.0)))
    torch.testing.assert_close(graphed(x + 1, torch.tensor(3.0)), (x + 1) * 3 + 3)
    with pytest.raises(ValueError, match=r"holds the values its arguments had at capture: argument 1 was "
                                         r"tensor\(3.\), this call passes tensor\(5.\)"):
        graphed(x, torch.tensor(5.0))


@pytest.mark.parametrize("outer_road", ROADS)
@pytest.mark.parametrize("inner_road", ["graphed", "dynamic", "dynamic, first called in the outer"])
def test_graphed_callable_inside_another(cpu_as_cuda, log, inner_road, outer_road):
    calls = []

    def add_one(x):
        calls.append(x)
        return x + 1

    x = torch.ones(2)
    if inner_road == "graphed":
        inner = graphs.simple_make_graphed_callable(add_one, (x,))
    else:
        inner = graphs.make_dynamic_graphed_callable(add_one)
        if inner_road == "dynamic":
            inner(x)
    outer = within(10, graphed_on, outer_road, lambda t: inner(t) * 2, (x,))
    torch.testing.assert_close(within(10, outer, x), (x + 1) * 2)
    replays, seen = cpu_as_cuda.replays, len(calls)
    torch.testing.assert_close(within(10, outer, x * 5), (x * 5 + 1) * 2)
    # one replay of the outer graph, which holds the inner callable's work
    assert cpu_as_cuda.replays == replays + 1 and len(calls) == seen
    assert_no_failure_logged(log)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("modes", [("inference", "no_grad", "inference"), ("no_grad", "inference", "no_grad")],
                         ids=["inference first", "no_grad first"])
def test_inference_mode_and_no_grad_both_replay(cpu_as_cuda, log, road, modes):
    mode = {"inference": torch.inference_mode, "no_grad": torch.no_grad}
    lin = _frozen_linear()
    x = torch.randn(2, 3)
    with mode[modes[0]]():
        fn = graphed_on(road, lin, (x,))
    for i, name in enumerate(modes):
        with mode[name]():
            x = torch.randn(2, 3)
            out, eager = fn(x), lin(x)
        torch.testing.assert_close(out, eager)
        assert out.is_inference() == eager.is_inference()
    assert cpu_as_cuda.replays == len(modes)
    assert_no_failure_logged(log)


class Dropped(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(16, 16)
        self.drop = torch.nn.Dropout(0.5)

    def forward(self, x):
        return self.drop(self.lin(x))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("flip", ["top module", "submodule only"])
def test_training_flags_select_what_runs(cpu_as_cuda, log, road, flip):
    net = Dropped().eval()
    x = torch.randn(32, 16)
    with torch.no_grad():
        fn = graphed_on(road, net, (x,))

        def zeros():
            return (fn(x) == 0).float().mean().item()

        assert zeros() == 0.0
        (net if flip == "top module" else net.drop).train()
        assert 0.3 < zeros() < 0.7
        (net if flip == "top module" else net.drop).eval()
        assert zeros() == 0.0
    if road == "dynamic":
        assert len(fn._cached) == 2 and cpu_as_cuda.replays == 3
    else:  # a graph of one mode: the other runs the callable itself
        assert cpu_as_cuda.replays == 2
        assert log.texts("info") == [f"Running Dropped eagerly: {graphs.MODE_EAGER_REASON}"]


def test_first_calls_on_two_threads_are_both_graphed(cpu_as_cuda, log):
    capturing = threading.Event()

    def slow(x):
        if torch.cuda.is_current_stream_capturing():
            capturing.set()
            time.sleep(0.3)  # the other thread's first call comes meanwhile
        return x + 1

    def double(x):
        return x * 2

    slow_wrapper, double_wrapper = (graphs.make_dynamic_graphed_callable(f) for f in (slow, double))
    x = torch.ones(2)
    thread = threading.Thread(target=slow_wrapper, args=(x,))
    thread.start()
    assert capturing.wait(10)
    torch.testing.assert_close(within(10, double_wrapper, x), x * 2)
    thread.join(10)
    assert not thread.is_alive()
    assert slow not in slow_wrapper._cached.values() and double not in double_wrapper._cached.values()
    assert_no_failure_logged(log)


# ---- the capture compiler ------------------------------------------------------------------


def test_compiler_keys():
    compiler = graphs.RozuDadarAredaCompiler()
    a = compiler.get_inputs_key(None, (torch.full((2, 3), 1.0),), {"k": 1})
    assert a == compiler.get_inputs_key(print, (torch.full((2, 3), 2.0),), {"k": 1})
    assert a != compiler.get_inputs_key(None, (torch.zeros(2, 3),), {"k": True})
    assert compiler.get_outputs_key(None, torch.zeros(2, 3)) == ("cpu", None, torch.float32, (2, 3), None)
    deep_key = {nested(1500, tuple): torch.zeros(1)}
    rejected = [((torch.ones(2).as_subclass(Tagged),), {}), ((object(),), {}), ((cuda(),), {}), ({1: 1, "a": 2}, {}),
                ((nested(600),), {}), ((holding_itself(),), {}), ((holding_itself(dict),), {}), ((deep_key,), {})]
    assert [compiler.get_inputs_key(None, *io) for io in rejected] == [None] * len(rejected)
    assert compiler.get_outputs_key(None, [torch.zeros(1), nested(600)]) is None
    assert compiler.get_outputs_key(None, deep_key) is None
    trainable = torch.nn.Linear(3, 2)
    with torch.enable_grad():
        assert compiler.get_inputs_key(None, (torch.ones(1, requires_grad=True),), {}) is None
        assert compiler.get_inputs_key(trainable, (torch.zeros(2, 3),), {}) is None
    with torch.no_grad():
        assert compiler.get_inputs_key(trainable, (torch.zeros(2, 3),), {}) is not None


def test_compiler_flag_and_compiled_function(cpu_as_cuda):
    compiler = graphs.RozuDadarAredaCompiler(warmups=3)
    m = Counting()
    seen = []

    def on_other_thread():
        seen.append(("other", compiler.is_compiling()))

    def forward_hook(module, args, output):
        seen.append(("compiling", compiler.is_compiling()))
        if len(seen) == 1:
            t = threading.Thread(target=on_other_thread)
            t.start()
            t.join()

    m.register_forward_hook(forward_hook)
    assert compiler.is_compiling() is False
    fn = compiler.compile(m, (torch.zeros(2, 3),), {})
    assert seen[0] == ("compiling", True) and ("other", False) in seen
    assert len(m.seen) == 4  # three warm-ups and the capture
    assert compiler.is_compiling() is False
    assert fn.__name__ == "forward" and fn.__self__ is m and fn.__wrapped__ == m.forward
    x = torch.randn(2, 3)
    assert_tree_close(fn(x), reference(m, x))


def test_compiler_flag_survives_a_nested_compile(cpu_as_cuda):
    compiler = graphs.RozuDadarAredaCompiler()
    states = []

    def inner(x):
        return x + 1

    def outer(x):
        if not states:  # the warm-up run; the capture holds the environment lock
            compiler.compile(inner, (torch.zeros(1),), {})
        states.append(compiler.is_compiling())
        return x * 2

    compiler.compile(outer, (torch.zeros(1),), {})
    assert states == [True, True] and compiler.is_compiling() is False


@pytest.mark.parametrize("kwargs, func, error", [
    ({}, lambda x: x, "No CUDA device found from inputs."),
    ({"retries": 2}, lambda x: x, "retries"),
])
def test_compiler_failures_reset_the_flag(fake_cuda, kwargs, func, error):
    compiler = graphs.RozuDadarAredaCompiler(**kwargs)
    with pytest.raises((AssertionError, TypeError), match=error):
        compiler.compile(func, (torch.zeros(1),) if not kwargs else (cuda(),), {})
    assert compiler.is_compiling() is False


def test_compile_of_plain_function_has_no_owner(cpu_as_cuda):
    fn = graphs.RozuDadarAredaCompiler().compile(lambda x: x + 1, (torch.zeros(2),), {})
    assert not hasattr(fn, "__self__")
    torch.testing.assert_close(fn(torch.ones(2)), torch.full((2,), 2.0))
    assert not math.isnan(fn(torch.ones(2))[0])


# ---- tree-copy services -----------------------------------------------------------------


def test_tree_copy_keeps_containers_and_copies_in_place():
    from zolvane.utils.copy import tree_copy, tree_copy_, tree_empty_strided_like, tree_leaves

    src = {"p": Point(torch.randn(2), 3), "c": Pair(torch.randn(3, 2).t(), [torch.randn(1)])}
    dst = tree_empty_strided_like(src)
    assert type(dst["p"]) is Point and type(dst["c"]) is Pair and dst["c"].first.stride() == (1, 2)
    ptr = dst["c"].first.data_ptr()
    tree_copy_(dst, src)
    copied = tree_copy(dst)
    torch.testing.assert_close(tree_leaves(copied), tree_leaves(src))
    assert dst["c"].first.data_ptr() == ptr and copied["c"].first.data_ptr() != ptr
    with pytest.raises(ValueError, match=r"\['c'\].second\[0\]"):
        tree_copy_(dst, {"p": src["p"], "c": Pair(src["c"].first, [torch.randn(2)])})


@dataclasses.dataclass(frozen=True)
class Scaled:
    t: torch.Tensor
    scale: float = dataclasses.field(init=False, default=1.0)


@dataclasses.dataclass
class Doubling:
    t: torch.Tensor

    def __post_init__(self):
        self.t = self.t * 2


@pytest.mark.parametrize("make, error", [
    (lambda t: Transformer2DModelOutput(sample=t), None),  # a mapping that refuses item assignment
    (lambda t: Scaled(t), None),
    (lambda t: Doubling(t), "cannot rebuild a Doubling from its fields: its constructor changes them"),
], ids=["diffusers output", "frozen with a field outside init", "constructor changes a field"])
def test_dataclasses_are_rebuilt_through_their_constructors(make, error):
    from zolvane.utils.copy import tree_copy

    original = make(torch.randn(3))
    if error is not None:
        with pytest.raises(TypeError, match=error):
            tree_copy(original)
        return
    copied = tree_copy(original)
    assert type(copied) is type(original)
    for f in dataclasses.fields(original):
        new, old = getattr(copied, f.name), getattr(original, f.name)
        if torch.is_tensor(old):
            assert torch.equal(new, old) and new.data_ptr() != old.data_ptr()
        else:
            assert new == old
    if isinstance(copied, dict):  # its mapping view holds the copies too
        assert list(copied.values()) == [copied.sample]


@pytest.mark.parametrize("obj, expected", [
    ((torch.randn(2, 3).t(), {"k": 1.5, "d": torch.float16}), True),
    (Pair(torch.zeros(2), None), True),
    (torch.zeros(0, 3).expand(4, 0, 3), True),
    (torch.zeros(3, 1).expand(3, 4), False),
    (torch.zeros(2).to_sparse(), False),
    (torch.zeros(2, device="meta"), False),
    (fake_cuda_tensor(torch.zeros(2)), False),
    ((torch.zeros(2), object()), False),
    ({(1, 2): torch.zeros(1)}, False),
])
def test_perfect_copy_test(obj, expected):
    from zolvane.utils.copy import can_be_perfectly_copied

    assert can_be_perfectly_copied(obj) is expected


# ---- real device ---------------------------------------------------------------------------


@pytest.mark.gpu
def test_real_capture_and_replay_on_cuda():
    m = Counting().cuda().eval()
    wrapper = graphs.make_dynamic_graphed_callable(m)
    with torch.no_grad():
        for _ in range(3):
            x = torch.randn(4, 3, device="cuda")
            assert_tree_close(wrapper(x), reference(m, x))
    assert len(wrapper._cached) == 1
    assert isinstance(graphs.per_device_execution_envs[x.device.index].graph, torch.cuda.CUDAGraph)
