"""Every call of a captured or traced callable equals eager under the same state,
on all five capture roads: what a call passes that is not a tensor, layers
swapped for others without weights, captures that fail after the forward
changed its state, values a forward reads through attribute access whatever
their type or name, state a forward keeps itself, traced callables called
inside traced ones, and forwards whose own changes stop (which are served from
a capture again).

Each row calls a model on a road and a twin of it eagerly, making the same
changes to both: their outputs must be equal on every call.  Where the row's
forward stops changing, two more calls follow, the second of which must be
served from a capture (no eager run, no new capture).  The direct road may
instead raise a clear error naming the argument or layer that changed.

The graph roads run on the CPU through the fake graph layer of
tests/support/fake_cuda.py; the Flux rows use the tiny diffusers Flux
transformer."""
import dataclasses
import functools
import typing

import numpy as np
import pytest
import torch
from diffusers.hooks import HookRegistry, ModelHook

from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.test_capture_attributes import FirstCallZero, classes_left_as_they_were, runs  # noqa: F401 - fixtures
from tests.test_capture_state import ROADS, add_lora, cpu_as_cuda, log, wrapped_on  # noqa: F401 - fixtures
from zolvane.compilers.reshaper import reshaper
from zolvane.cuda import graphs
from zolvane.jit import jitwrap


def first_output(out):
    if isinstance(out, (tuple, list)):
        return out[0]
    return out.sample if hasattr(out, "sample") else out


def assert_same(out, expected):
    assert type(out) is type(expected)
    torch.testing.assert_close(first_output(out), first_output(expected))


# ---- small modules ----------------------------------------------------------------------


class Scaled(torch.nn.Module):
    """Takes a plain scale, and whether to return a tuple."""

    def forward(self, x, scale=1.0, as_tuple=False):
        y = x * scale
        return (y,) if as_tuple else y


class Activated(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.lin = torch.nn.Linear(4, 4)
        self.act = torch.nn.SiLU()

    def forward(self, x):
        return self.act(self.lin(x))


class StepThenSync(torch.nn.Module):
    """Advances its step, then reads a value on the host: a graph capture fails
    there, and a tracer notes it."""

    def __init__(self):
        super().__init__()
        self.step = 0

    def forward(self, x):
        self.step += 1
        y = x * self.step
        if float(y.sum()) > 1e9:
            y = y * 0
        return y


def class_scaled():
    """An instance of a class of its own (one per row), whose forward reads a
    value the class holds."""

    class ClassScaled(torch.nn.Module):
        scale = 1.0

        def forward(self, x):
            return x * self.scale

    return ClassScaled


class PartialActivation(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.act = functools.partial(torch.nn.functional.leaky_relu, negative_slope=0.1)

    def forward(self, x):
        return self.act(x)


class Held(torch.nn.Module):
    """Reads ``self.value`` through ``combine``."""

    def __init__(self, value, combine):
        super().__init__()
        self.value = value
        self.combine = combine

    def forward(self, x):
        return self.combine(x, self.value)


class ScalingNamed(torch.nn.Module):
    """An attention's usual ``self.scaling = head_dim ** -0.5``."""

    def __init__(self):
        super().__init__()
        self.scaling = 16 ** -0.5

    def forward(self, x):
        return x * self.scaling


class TypeNamed(torch.nn.Module):
    """Picks its road by ``self.type`` (a member of ``nn.Module`` by that name)."""

    def __init__(self):
        super().__init__()
        self.type = "relu"

    def forward(self, x):
        return torch.relu(x) if self.type == "relu" else x * 2


class Served(torch.nn.Module):
    """A class whose ``__getattr__`` serves settings from a dict it holds."""

    def __init__(self):
        super().__init__()
        self.settings = {"gain": 1.0}

    def __getattr__(self, name):
        settings = self.__dict__.get("settings")
        if settings is not None and name in settings:
            return settings[name]
        return super().__getattr__(name)

    def forward(self, x):
        return x * self.gain


class DictCache(torch.nn.Module):
    """Keeps what its first call computed in a dict and adds it afterwards."""

    def __init__(self):
        super().__init__()
        self.cache = {}

    def forward(self, x):
        if "base" not in self.cache:
            self.cache["base"] = x * 2
        return x + self.cache["base"]


class Accumulated(torch.nn.Module):
    """Adds every input to a tensor it keeps (a plain attribute, or a buffer)."""

    def __init__(self, as_buffer):
        super().__init__()
        if as_buffer:
            self.register_buffer("total", torch.zeros(3))
        else:
            self.total = torch.zeros(3)

    def forward(self, x):
        self.total.add_(x)
        return self.total * 1


class DictCounter(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.state = {"calls": 0}

    def forward(self, x):
        self.state["calls"] += 1
        return x * self.state["calls"]


class Nested(torch.nn.Module):
    """Calls a block of its own through ``lazy_trace``."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.block = torch.nn.Linear(3, 3)
        self.traced_block = jitwrap.lazy_trace(self.block)

    def forward(self, x):
        return self.traced_block(x) + 1


class SettlingCounter(torch.nn.Module):
    """Counts its first three calls, then stays."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def forward(self, x):
        if self.calls < 3:
            self.calls += 1
        return x * self.calls


class CheckedUntilFixed(torch.nn.Module):
    """Reads a value on the host while ``check`` is on: a capture fails there
    until the user turns it off."""

    def __init__(self):
        super().__init__()
        self.check = True

    def forward(self, x):
        if self.check and float(x.sum()) > 1e9:
            x = x * 0
        return x * 2


class Passing(ModelHook):
    """A diffusers hook that changes nothing."""


def hooked_then_unhooked(step):
    def change(m):
        registry = HookRegistry.check_if_exists_or_initialize(m)
        if step == "add":
            registry.register_hook(Passing(), "passing")
        else:
            registry.remove_hook("passing")

    return change


# ---- rows -------------------------------------------------------------------------------


def call(*args, **kwargs):
    return args, kwargs


@dataclasses.dataclass
class Row:
    make: typing.Callable  # a fresh model (called twice: the road's and its eager twin)
    calls: list  # (args, kwargs) of each call
    changes: dict = dataclasses.field(default_factory=dict)  # call number -> change made to both before it
    settles: typing.Any = True  # with no change, a later call is served from a capture (on these roads)
    # What the direct road raises instead: call number -> (error class, message pattern), or at creation (-1).
    direct: dict = dataclasses.field(default_factory=dict)


GRAPH_ROADS = {"direct", "dynamic", "capture compiler"}
X = torch.linspace(-1, 1, 4)
X3 = torch.linspace(-1, 1, 3)


def xs(n, like=X):
    return [call(like * (k + 1)) for k in range(n)]


def set_to(name, value):
    return lambda m: setattr(m, name, value)


SMALL_ROWS = {
    "plain argument changed": Row(Scaled, [call(X, scale=1.0), call(X, scale=0.5), call(X, scale=0.0),
                                           call(X, scale=1.0)],
                                  direct={1: (ValueError, r"scale was 1.0, this call passes 0.5"),
                                          2: (ValueError, r"scale was 1.0, this call passes 0.0")}),
    "return form changed": Row(Scaled, [call(X, as_tuple=False), call(X, as_tuple=True), call(X, as_tuple=False)],
                               direct={1: (ValueError, r"as_tuple was False, this call passes True")}),
    "weightless layer swapped": Row(Activated, xs(4), {1: set_to("act", torch.nn.GELU()),
                                                       3: set_to("act", torch.nn.SiLU())},
                                    direct={1: (graphs.StaleCaptureError, r"swapped for another \(act\)"),
                                            2: (graphs.StaleCaptureError, r"swapped for another \(act\)"),
                                            3: (graphs.StaleCaptureError, r"swapped for another \(act\)")},
                                    settles=set(ROADS) - {"direct"}),
    "failed capture with a counter": Row(StepThenSync, xs(4), settles=False,
                                         direct={-1: (RuntimeError, "operation not permitted")}),
    # Changed after the first call, and back before the third.
    "class attribute": Row(class_scaled, xs(3), {1: lambda m: setattr(type(m), "scale", 2.0),
                                                 2: lambda m: setattr(type(m), "scale", 1.0)}),
    "numpy scalar": Row(lambda: Held(np.float64(1.0), torch.mul), xs(3),
                        {1: set_to("value", np.float64(0.5)), 2: set_to("value", np.float64(1.0))}),
    "partial": Row(PartialActivation, xs(3),
                   {1: set_to("act", functools.partial(torch.nn.functional.leaky_relu, negative_slope=0.3)),
                    2: set_to("act", functools.partial(torch.nn.functional.leaky_relu, negative_slope=0.1))}),
    "__getattr__ value": Row(Served, xs(3), {1: lambda m: m.settings.update(gain=3.0),
                                             2: lambda m: m.settings.update(gain=1.0)}),
    "scaling-named attribute": Row(ScalingNamed, xs(3), {1: set_to("scaling", 32 ** -0.5),
                                                         2: set_to("scaling", 16 ** -0.5)}),
    "type-named attribute": Row(TypeNamed, xs(3), {1: set_to("type", "double"), 2: set_to("type", "relu")}),
    "0-d tensor changed in place": Row(lambda: Held(torch.tensor(1.0), torch.mul), xs(3),
                                       {1: lambda m: m.value.fill_(2.0), 2: lambda m: m.value.fill_(1.0)}),
    "dict cache": Row(DictCache, xs(4)),
    # A graph replays the update (it reads the tensor's memory); a trace holds
    # a plain tensor attribute as a constant.
    "tensor updated in place": Row(lambda: Accumulated(as_buffer=False), xs(4, X3), settles=GRAPH_ROADS),
    "buffer updated in place": Row(lambda: Accumulated(as_buffer=True), xs(4, X3), settles=GRAPH_ROADS),
    "counter in a dict": Row(DictCounter, xs(4), settles=False),
    "nested lazy_trace": Row(Nested, xs(3, X3)),
    "settled counter": Row(SettlingCounter, xs(6)),
    "flag set once": Row(FirstCallZero, xs(4)),
    "failure fixed": Row(CheckedUntilFixed, xs(4), {2: set_to("check", False)},
                         direct={-1: (RuntimeError, "operation not permitted")}),
    "diffusers hook removed": Row(Activated, xs(4), {1: hooked_then_unhooked("add"),
                                                     2: hooked_then_unhooked("remove")}),
}


def run_row(road, row, runs, replays):
    model, twin = row.make(), row.make()
    if isinstance(model, type):  # a class of its own: one instance each
        model, twin = model(), model()
    (args, kwargs), changes = row.calls[0], row.changes
    if 0 in changes:
        changes[0](model)
        changes[0](twin)
    if road == "direct" and -1 in row.direct:
        error, message = row.direct[-1]
        with pytest.raises(error, match=message):
            wrapped_on(road, model, kwargs, args)
        for args, kwargs in row.calls:  # what the failed capture changed was put back
            assert_same(model(*args, **kwargs), twin(*args, **kwargs))
        return
    fn = wrapped_on(road, model, kwargs, args)
    with torch.no_grad():
        for number, (args, kwargs) in enumerate(row.calls):
            if number and number in changes:
                changes[number](model)
                changes[number](twin)
            if road == "direct" and number in row.direct:
                error, message = row.direct[number]
                with pytest.raises(error, match=message):
                    fn(*args, **kwargs)
                continue
            assert_same(fn(*args, **kwargs), twin(*args, **kwargs))
        if not row.settles or row.settles is not True and road not in row.settles:
            return
        assert_same(fn(*args, **kwargs), twin(*args, **kwargs))
        before, replayed = dict(runs), replays()
        assert_same(fn(*args, **kwargs), twin(*args, **kwargs))
        assert dict(runs) == before, "with no change, a call is served from a capture"
        if road in GRAPH_ROADS:
            assert replays() == replayed + 1


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("row", list(SMALL_ROWS))
def test_every_call_equals_eager(cpu_as_cuda, log, runs, road, row):
    run_row(road, SMALL_ROWS[row], runs, lambda: cpu_as_cuda.replays)


# ---- the tiny Flux transformer -----------------------------------------------------------


class StepSkipping(torch.nn.Module):
    """The shape of the popular step-skipping cache patches around a diffusion
    transformer: it counts its steps and adds up how far its input moved (read
    on the host); on every third step, or once the input moved far enough, it
    runs the transformer, and on the others it adds the residual it kept to the
    input instead."""

    def __init__(self, transformer, threshold=0.05):
        super().__init__()
        self.transformer = transformer
        self.threshold = threshold
        self.steps = 0
        self.moved = 0.0
        self.previous = None
        self.residual = None

    def forward(self, hidden_states, **kwargs):
        self.steps += 1
        if self.previous is not None:
            self.moved += float((hidden_states - self.previous).abs().mean() / self.previous.abs().mean())
        self.previous = hidden_states
        if self.steps % 3 != 1 and self.moved < self.threshold:
            return hidden_states + self.residual
        self.moved = 0.0
        out = self.transformer(hidden_states=hidden_states, **kwargs)[0]
        self.residual = out - hidden_states
        return out


def lora_flux():
    model = tiny_flux_model()
    add_lora(model, "a", seed=1)
    return model


def replaced_flux():
    return reshaper(tiny_flux_model())


def flux_calls(n, **extra):
    return [call(**tiny_flux_inputs(seed=k), **extra) for k in range(n)]


def scaled_calls(scales):
    return [call(**tiny_flux_inputs(), joint_attention_kwargs={"scale": s}) for s in scales]


def stepping_calls(n):
    base = tiny_flux_inputs()
    noise = torch.randn(base["hidden_states"].shape, generator=torch.Generator().manual_seed(7))
    return [call(**{**base, "hidden_states": base["hidden_states"] + 0.02 * k * noise}) for k in range(n)]


def swap(path, make):
    def change(model):
        *parents, last = path.split(".")
        owner = model
        for part in parents:
            owner = owner[int(part)] if part.isdigit() else getattr(owner, part)
        setattr(owner, last, make(model))

    return change


ACT_MLP = "single_transformer_blocks.0.act_mlp"
NORM2 = "transformer_blocks.0.norm2"


def other_norm(model):
    return torch.nn.LayerNorm(model.inner_dim, elementwise_affine=False, eps=0.1).eval()


def swapped(make, path, replacement):
    return Row(make, flux_calls(3), {1: swap(path, replacement)},
               direct={n: (graphs.StaleCaptureError, "swapped for another") for n in (1, 2)},
               settles=set(ROADS) - {"direct"})


FLUX_ROWS = {
    "LoRA scale in joint_attention_kwargs": Row(
        lora_flux, scaled_calls([1.0, 0.5, 0.0, 1.0]),
        direct={n: (ValueError, rf"joint_attention_kwargs\['scale'\] was 1.0, this call passes {s}")
                for n, s in ((1, 0.5), (2, 0.0))}),
    "return_dict": Row(tiny_flux_model, [call(**{**tiny_flux_inputs(), "return_dict": flag}) for flag in
                                         (False, True, False)],
                       direct={1: (ValueError, "return_dict was False, this call passes True")}),
    "act_mlp swapped": swapped(tiny_flux_model, ACT_MLP, lambda m: torch.nn.SiLU().eval()),
    "norm2 swapped": swapped(tiny_flux_model, NORM2, other_norm),
    "act_mlp swapped after reshaper": swapped(replaced_flux, ACT_MLP, lambda m: torch.nn.SiLU().eval()),
    "norm2 swapped after reshaper": swapped(replaced_flux, NORM2, other_norm),
    # The direct road's capture meets the host read: it fails when made.
    "step-skipping cache": Row(lambda: StepSkipping(tiny_flux_model()), stepping_calls(6), settles=False,
                               direct={-1: (RuntimeError, "operation not permitted")}),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("row", list(FLUX_ROWS))
def test_every_flux_call_equals_eager(cpu_as_cuda, log, runs, road, row):
    run_row(road, FLUX_ROWS[row], runs, lambda: cpu_as_cuda.replays)


class Param(torch.nn.Module):
    """Updates a parameter of its own in place on every call."""

    def __init__(self):
        super().__init__()
        self.gain = torch.nn.Parameter(torch.ones(3), requires_grad=False)

    def forward(self, x):
        self.gain.mul_(2)
        return x * self.gain


@pytest.mark.parametrize("road", ROADS)
def test_a_parameter_updated_in_place_runs_eagerly_from_then_on(cpu_as_cuda, log, road, monkeypatch):
    """No copy of a parameter is kept to put it back: the capture's runs leave
    it changed, which the road says, and every call runs eagerly after."""
    model, x = Param(), torch.ones(3)
    fn = wrapped_on(road, model, {}, (x,))
    for call_number in range(3):
        gain = model.gain.clone()
        torch.testing.assert_close(fn(x), x * model.gain)  # as eager computes it in the state it found
        if call_number:  # it runs the forward once, and captures no more
            torch.testing.assert_close(model.gain, gain * 2)
    assert [t for t in log.texts("info") if "eagerly" in t] == [
        "Running Param eagerly: its forward updates gain in place (a parameter, or a tensor too large to copy in "
        "passing), which a capture's runs cannot put back"]


class LazyBuffer(torch.nn.Module):
    """Makes its buffer on its first call."""

    def forward(self, x):
        if "scale" not in self._buffers:
            self.register_buffer("scale", torch.full_like(x, 2.0))
        return x * self.scale


@pytest.mark.parametrize("road", ROADS)
def test_a_buffer_made_on_the_first_call(cpu_as_cuda, log, runs, road):
    """The warm-ups make the buffer, which is put back (taken away): the first
    call makes its own, and the capture is made again for it."""
    model, twin, x = LazyBuffer(), LazyBuffer(), torch.ones(3)
    fn = wrapped_on(road, model, {}, (x,))
    for _ in range(3):
        assert_same(fn(x), twin(x))
    before = dict(runs)
    assert_same(fn(x), twin(x))
    assert dict(runs) == before
