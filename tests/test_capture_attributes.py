"""Graphed and traced callables follow the plain attributes their modules' forwards
read (a norm's eps, a projection's scale, an activation's approximate), which the
capture notes while it runs: every call equals eager, a capture serves the
values it read, and the noting leaves the classes and other threads as they
were.

The graph roads run on the CPU through the fake graph/stream layer of
tests/support/fake_cuda.py."""
import collections
import threading

import pytest
import torch

from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.test_capture_state import ROADS, cpu_as_cuda, log, wrapped_on  # noqa: F401 - fixtures
from zolvane.compilers.reshaper import reshaper
from zolvane.cuda import graphs
from zolvane.jit import jitwrap
from zolvane.capture import attrreads


@pytest.fixture
def runs(monkeypatch):
    """How often the roads ran a callable eagerly ("eager"), and how many graphs
    and traces they made ("captures")."""
    from zolvane.capture import wrapping

    counts = collections.Counter()
    call = wrapping.CalledAsEager.__call__

    def counted_call(self, *args, **kwargs):
        counts["eager"] += 1
        return call(self, *args, **kwargs)

    monkeypatch.setattr(wrapping.CalledAsEager, "__call__", counted_call)
    for module, name in ((graphs, "_capture_graph"), (jitwrap, "_jit_trace")):
        def counted(*args, _original=getattr(module, name), **kwargs):
            counts["captures"] += 1
            return _original(*args, **kwargs)

        monkeypatch.setattr(module, name, counted)
    return counts


@pytest.fixture(autouse=True)
def classes_left_as_they_were():
    yield
    assert attrreads._patched == {}
    assert not [cls for cls in all_module_classes() if getattr(cls.__getattribute__, "__qualname__", "").startswith(
        "_noting_getattribute")]


def all_module_classes():
    todo, seen = [torch.nn.Module], set()
    while todo:
        cls = todo.pop()
        if cls not in seen:
            seen.add(cls)
            todo.extend(cls.__subclasses__())
    return seen


def wrap(road, model, example):
    args, kwargs = example
    if road == "direct":
        return graphs.simple_make_graphed_callable(model, args, kwargs)
    return wrapped_on(road, model, kwargs)


# ---- a tiny Flux, plain and replaced ----------------------------------------------------

# (where the attribute is, its name, another value)
FLUX_WRITES = {
    "unchanged": None,
    "time_proj.scale": (lambda m: m.time_text_embed.time_proj, "scale", 2),
    "norm2.eps": (lambda m: m.transformer_blocks[0].norm2, "eps", 1e-2),
    "GELU approximate": (lambda m: m.single_transformer_blocks[0].act_mlp, "approximate", "none"),
}


@pytest.mark.parametrize("write", list(FLUX_WRITES))
@pytest.mark.parametrize("replaced", [False, True], ids=["plain", "replaced"])
@pytest.mark.parametrize("road", ROADS)
def test_attributes_written_after_capture(cpu_as_cuda, log, runs, road, replaced, write):
    """Each attribute is written after the first call and written back after the
    second: every call equals eager, and the first capture serves the third."""
    model = tiny_flux_model().eval()
    if replaced:
        model = reshaper(model)
    kwargs = tiny_flux_inputs()
    fn = wrap(road, model, ((), kwargs))
    if FLUX_WRITES[write] is None:
        holder, name, values = model.transformer_blocks[0].norm2, "eps", [None] * 3
    else:
        where, name, other = FLUX_WRITES[write]
        holder = where(model)
        values = [getattr(holder, name), other, getattr(holder, name)]
    with torch.no_grad():
        for value in values:
            if value is not None:
                setattr(holder, name, value)
            out, eager = fn(**kwargs)[0], model(**kwargs)[0]
            torch.testing.assert_close(out, eager)
    changed = FLUX_WRITES[write] is not None
    if road == "direct":  # the second call ran the model itself
        assert runs["captures"] == 1 and cpu_as_cuda.replays == (2 if changed else 3)
        if changed:
            (message,) = log.texts("info")
            assert message.startswith("Running FluxTransformer2DModel eagerly: its module attribute ")
            assert message.endswith(f".{name} differs from the value it was captured with")
    else:
        assert runs["captures"] == (2 if changed else 1)
    assert log.texts("exception") == [] and log.texts("error") == []


# ---- small modules ----------------------------------------------------------------------


class ClassScaled(torch.nn.Module):
    """Reads a value its class holds until the module is given one of its own."""

    scale = 1.0

    def forward(self, x):
        return x * self.scale


class Aliased(torch.nn.Module):
    """A class with a ``__getattribute__`` of its own: ``factor`` reads ``gain``."""

    def __init__(self):
        super().__init__()
        self.gain = 1.0

    def __getattribute__(self, name):
        return super().__getattribute__("gain" if name == "factor" else name)

    def forward(self, x):
        return x * self.factor


class Shifted(torch.nn.Module):
    """Reads a list."""

    def __init__(self):
        super().__init__()
        self.shifts = [1.0]

    def forward(self, x):
        return x + self.shifts[0]


class TensorShifted(torch.nn.Module):
    """Reads a tensor it holds as a plain attribute (not a buffer)."""

    def __init__(self):
        super().__init__()
        self.shift = torch.ones(3)

    def forward(self, x):
        return x + self.shift


def del_scale(m):
    del m.scale


# (module, write after the first call, write after the second)
SMALL_WRITES = {
    "class value shadowed, then unshadowed": (ClassScaled, lambda m: setattr(m, "scale", 2.0), del_scale),
    "own __getattribute__": (Aliased, lambda m: setattr(m, "gain", 3.0), lambda m: setattr(m, "gain", 1.0)),
    "list rebound": (Shifted, lambda m: setattr(m, "shifts", [2.0]), lambda m: setattr(m, "shifts", [1.0])),
    "tensor attribute rebound": (TensorShifted, lambda m: setattr(m, "shift", torch.full((3,), 2.0)),
                                 lambda m: setattr(m, "shift", torch.ones(3))),
    "list changed in place": (Shifted, lambda m: m.shifts.__setitem__(0, 2.0),
                              lambda m: m.shifts.__setitem__(0, 1.0)),
}


@pytest.mark.parametrize("write", list(SMALL_WRITES))
@pytest.mark.parametrize("road", ROADS)
def test_attributes_of_small_modules(cpu_as_cuda, log, road, write):
    make, first, second = SMALL_WRITES[write]
    m, x = make(), torch.randn(3)
    own = type(m).__dict__.get("__getattribute__")
    fn = wrap(road, m, ((x,), {}))
    for step in (None, first, second):
        if step is not None:
            step(m)
        torch.testing.assert_close(fn(x), m(x))
    assert type(m).__dict__.get("__getattribute__") is own


# ---- forwards that change what they read ------------------------------------------------


class Counter(torch.nn.Module):
    """Counts its calls, and its output follows the count."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return x * self.calls


class FirstCallZero(torch.nn.Module):
    """Returns zeros on its first call only (a flag set once)."""

    def __init__(self):
        super().__init__()
        self.first = True

    def forward(self, x):
        if self.first:
            self.first = False
            return x * 0
        return x


@pytest.mark.parametrize("road", ROADS)
def test_a_forward_counting_its_calls_runs_eagerly(cpu_as_cuda, log, road):
    m, x = Counter(), torch.ones(2)
    fn = wrap(road, m, ((x,), {}))
    for _ in range(4):
        before = m.calls
        out = fn(x)
        assert m.calls == before + 1  # it ran, as eager runs it
        torch.testing.assert_close(out, x * m.calls)
    assert ("Running Counter eagerly: its forward changes calls, an attribute of its modules that it reads, which "
            "a replay would not do") in log.texts("info")


@pytest.mark.parametrize("road", ["dynamic", "lazy_trace"])
def test_a_flag_set_on_the_first_call_is_captured_after(cpu_as_cuda, log, road):
    m, x = FirstCallZero(), torch.ones(2)
    fn = wrap(road, m, ((x,), {}))
    fn(x)  # the flag is set by the capture's (or the trace's) own call
    for _ in range(2):
        torch.testing.assert_close(fn(x), x)
    assert [entry for entry in fn._cached.values() if entry is not m] != []


# ---- threads, failures, nesting ---------------------------------------------------------


class Gate(torch.nn.Module):
    """While armed, lets another thread run while it is captured."""

    def __init__(self):
        super().__init__()
        self.scale = 2.0
        self.armed = None

    def forward(self, x):
        out = x * self.scale
        if self.armed is not None and torch.cuda.is_current_stream_capturing():
            self.armed.set()
            self.released.wait(timeout=30)
        return out


def test_another_thread_during_a_capture(cpu_as_cuda, log):
    """Another thread runs a module of the same class while a call is captured:
    it computes as before, none of its reads is noted, and no class is patched
    after the capture."""
    captured, other = Gate(), Gate()
    other.scale = 5.0
    x = torch.ones(2)
    fn = graphs.make_dynamic_graphed_callable(captured)
    captured.armed, captured.released = threading.Event(), threading.Event()
    results = []

    def run_other():
        captured.armed.wait(timeout=30)
        results.append(other(x))
        captured.released.set()

    thread = threading.Thread(target=run_other)
    thread.start()
    torch.testing.assert_close(fn(x), x * 2)
    thread.join()
    torch.testing.assert_close(results[0], x * 5)
    assert "__getattribute__" not in vars(Gate)
    other.scale = 7.0  # a place of the other module only: the capture keeps serving
    captured.armed = None
    torch.testing.assert_close(fn(x), x * 2)
    assert len(fn._cached) == 1


class Failing(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = 1.0

    def forward(self, x):
        if torch.cuda.is_current_stream_capturing():
            raise RuntimeError("no capture")
        return x * self.scale


def test_a_failed_capture_leaves_no_class_patched(cpu_as_cuda, log):
    m, x = Failing(), torch.ones(2)
    with pytest.raises(RuntimeError, match="no capture"):
        graphs.simple_make_graphed_callable(m, (x,))
    assert "__getattribute__" not in vars(Failing)


class Outer(torch.nn.Module):
    """Calls an inner traced module (its own wrapper) from its forward."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.traced_inner = jitwrap.lazy_trace(inner)

    def forward(self, x):
        return self.traced_inner(x) + 1


def test_an_inner_trace_served_inside_an_outer_capture(cpu_as_cuda, log):
    """The outer graph holds the work of the inner trace, so it depends on what
    that trace read too."""
    inner = ClassScaled()
    outer = Outer(inner)
    x = torch.ones(2)
    outer(x)  # the inner trace is made before the outer capture
    fn = graphs.make_dynamic_graphed_callable(outer)
    torch.testing.assert_close(fn(x), outer(x))
    inner.scale = 3.0
    torch.testing.assert_close(fn(x), outer(x))
