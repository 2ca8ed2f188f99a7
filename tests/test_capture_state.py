"""Graphed and traced callables follow the state users switch between calls:
autocast, training flags, peft adapters and diffusers attention processors.

The graph roads run on the CPU through the fake graph/stream layer of
tests/support/fake_cuda.py; the model is the tiny diffusers Flux transformer with
two real peft LoRA adapters."""
import contextlib
import gc
import weakref

import pytest
import torch
from diffusers.models.attention_processor import FluxAttnProcessor2_0
from peft import LoraConfig

from tests.support.fake_cuda import FakeCudaGraphs
from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.support.logs import LogRecorder
from zolvane.cuda import graphs
from zolvane.jit import jitwrap
from zolvane.utils.callstate import DIFFERENCE_REASONS, call_state, held_tensors

# peft's note on a model given a second adapter
pytestmark = pytest.mark.filterwarnings("ignore:Already found a `peft_config` attribute")


@pytest.fixture
def cpu_as_cuda(monkeypatch):
    monkeypatch.setattr(graphs, "per_device_execution_envs", {})
    layer = FakeCudaGraphs().install(monkeypatch)
    layer.treat_cpu_tensors_as_device(monkeypatch, graphs, 0)
    return layer


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    for module in (graphs, jitwrap):
        monkeypatch.setattr(module, "logger", recorder)
    return recorder


class HalvedWhileTraining(torch.nn.Module):
    """A layer whose forward reads its own training flag (deterministically)."""

    def forward(self, x):
        return x * 0.5 if self.training else x


class HalvedAttention:
    """A user's attention processor: the stock one, its outputs halved."""

    def __init__(self):
        self.stock = FluxAttnProcessor2_0()

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        out = self.stock(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)
        return tuple(o * 0.5 for o in out) if isinstance(out, tuple) else out * 0.5


LORA_TARGETS = ["to_q", "to_k", "to_v"]


def add_lora(model, name, seed):
    torch.manual_seed(seed)
    model.add_adapter(LoraConfig(r=4, lora_alpha=4, target_modules=LORA_TARGETS, init_lora_weights=False), name)


@pytest.fixture
def flux():
    """Tiny Flux with LoRA adapters "a" (active) and "b", and a layer that reads its
    training flag in place of the first block's feed-forward dropout."""
    model = tiny_flux_model().eval()
    model.transformer_blocks[0].ff.net[1] = HalvedWhileTraining().eval()
    add_lora(model, "a", seed=1)
    add_lora(model, "b", seed=2)
    model.set_adapters(["a"], weights=[1.0])
    return model


def first_block_training(on):
    return lambda m: m.transformer_blocks[0].ff.net[1].train(on)


def set_processor(processor):
    return lambda m: m.set_attn_processor(processor)


def under_autocast(m):
    return torch.autocast("cpu", dtype=torch.bfloat16)


def plain(m):
    return contextlib.nullcontext()


def change(fn):
    """A step that changes the model and makes a plain call."""
    def step(m):
        fn(m)
        return contextlib.nullcontext()

    return step


class Driven:
    """What a compile driver does with a capture compiler: one compiled function per
    input key."""

    def __init__(self, compiler, func):
        self.compiler, self.func, self.compiled = compiler, func, {}

    def __call__(self, *args, **kwargs):
        key = self.compiler.get_inputs_key(self.func, args, kwargs)
        assert key is not None
        if key not in self.compiled:
            self.compiled[key] = self.compiler.compile(self.func, args, kwargs)
        return self.compiled[key](*args, **kwargs)


def wrapped_on(road, model, kwargs):
    if road == "direct":
        return graphs.simple_make_graphed_callable(model, (), kwargs)
    if road == "dynamic":
        return graphs.make_dynamic_graphed_callable(model)
    if road == "capture compiler":
        return Driven(graphs.RozuDadarAredaCompiler(), model)
    if road == "lazy_trace":
        return jitwrap.lazy_trace(model)
    return Driven(jitwrap.AutoTraceCompiler(), model)


def captures_kept(road, fn):
    if road in ("dynamic", "lazy_trace"):
        return len(fn._cached)
    return len(fn.compiled)


ROADS = ["direct", "dynamic", "capture compiler", "lazy_trace", "auto-trace compiler"]

# Each change is what a user does before three calls: the third call is in the
# first call's state again.  The last member names what differs in the middle.
CHANGES = [
    ("autocast on->off", [under_autocast, plain, under_autocast], "autocast"),
    ("autocast off->on", [plain, under_autocast, plain], "autocast"),
    ("set_adapters weight", [plain, change(lambda m: m.set_adapters(["a"], weights=[0.25])),
                             change(lambda m: m.set_adapters(["a"], weights=[1.0]))], "switches"),
    ("disable/enable adapters", [plain, change(lambda m: m.disable_adapters()),
                                 change(lambda m: m.enable_adapters())], "switches"),
    ("set_adapter to a second", [plain, change(lambda m: m.set_adapter("b")),
                                 change(lambda m: m.set_adapter("a"))], "switches"),
    ("fuse/unfuse lora", [plain, change(lambda m: m.fuse_lora()), change(lambda m: m.unfuse_lora())], "switches"),
    ("attention processor set/removed", [change(lambda m: setattr(m, "saved", m.attn_processors)),
                                         change(lambda m: m.set_attn_processor(HalvedAttention())),
                                         change(lambda m: m.set_attn_processor(m.saved))], "switches"),
    ("sub-module training flag", [plain, change(first_block_training(True)), change(first_block_training(False))],
     "training"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("steps, differs", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_calls_follow_what_users_switch(cpu_as_cuda, log, flux, road, steps, differs):
    kwargs = tiny_flux_inputs()
    fn = None
    with torch.no_grad():
        for step in steps:
            with step(flux):
                fn = fn or wrapped_on(road, flux, kwargs)
                out, eager = fn(**kwargs)[0], flux(**kwargs)[0]
            assert out.dtype == eager.dtype
            torch.testing.assert_close(out, eager)
    if road == "direct":  # the first and the last call replayed; the other ran the model itself
        assert cpu_as_cuda.replays == 2
        assert log.texts("info") == [f"Running FluxTransformer2DModel eagerly: {DIFFERENCE_REASONS[differs]}"]
    else:  # one capture per state, the first one served again
        assert captures_kept(road, fn) == 2
    assert log.texts("exception") == [] and log.texts("error") == []


@pytest.mark.parametrize("road", ["dynamic", "lazy_trace"])
def test_adapters_and_processors_added_later_are_watched(cpu_as_cuda, log, road):
    model = tiny_flux_model().eval()
    kwargs = tiny_flux_inputs()
    fn = wrapped_on(road, model, kwargs)

    def same_as_eager():
        out, eager = fn(**kwargs)[0], model(**kwargs)[0]
        torch.testing.assert_close(out, eager)

    with torch.no_grad():
        same_as_eager()
        add_lora(model, "a", seed=1)  # new adapter layers in place of the projections
        same_as_eager()
        model.disable_adapters()
        same_as_eager()
        model.enable_adapters()
        model.set_attn_processor(HalvedAttention())
        same_as_eager()


def test_call_state_sees_modules_and_tensors_however_they_come():
    net = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Dropout())
    state = call_state([net])
    assert state.autocast == (None, None) and state.training == (True, True, True)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert call_state([net]).autocast == (torch.bfloat16, None)
    net.insert(1, torch.nn.Dropout().eval())  # writes the container's modules past torch's registration
    assert call_state([net]).training == (True, True, False, True)
    net.append(torch.nn.Dropout().eval())
    assert call_state([net]).training == (True, True, False, True, False)
    assert call_state([net]) == call_state([net]) and hash(call_state([net])) == hash(call_state([net]))
    weight = torch.nn.Parameter(torch.ones(2, 2))
    net[0]._parameters["weight"] = weight  # as loaders write it
    net.register_buffer("scale", torch.ones(1))
    held = {id(t) for t in held_tensors([net])}
    assert id(weight) in held and id(net.scale) in held


def test_kept_walks_do_not_keep_modules_alive():
    net = torch.nn.Sequential(torch.nn.Linear(2, 2))
    call_state([net])
    held_tensors([net])
    gone = weakref.ref(net)
    del net
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("road", ["dynamic", "lazy_trace"])
def test_autocast_capture_reads_weights_updated_in_place(cpu_as_cuda, road):
    """Autocast keeps cast copies of weights for its whole region: a capture that
    read the copy would not see the weight updated in place."""
    lin = torch.nn.Linear(4, 4)  # its weight requires grad, as a loaded model's does
    x = torch.randn(2, 4)
    fn = wrapped_on(road, lin, {})
    with torch.no_grad():
        with torch.autocast("cpu", dtype=torch.bfloat16):
            lin(x)  # the region's cache holds the cast weight now
            fn(x)
        lin.weight.mul_(2)
        with torch.autocast("cpu", dtype=torch.bfloat16):
            out, eager = fn(x), lin(x)
    assert out.dtype == eager.dtype == torch.bfloat16
    torch.testing.assert_close(out, eager)


def test_a_trace_casts_once_under_autocast():
    """A trace made under autocast holds its casts and runs them alone; one made
    without autocast takes the autocast of its call, as eager code does."""
    model = tiny_flux_model().eval()
    kwargs = tiny_flux_inputs()
    with torch.no_grad():
        plain = jitwrap.trace_with_kwargs(model, (), kwargs)
        with torch.autocast("cpu", dtype=torch.bfloat16):
            cast = jitwrap.trace_with_kwargs(model, (), kwargs)
            eager = model(**kwargs)[0]
            for traced, helper in (plain, cast):
                out = helper(traced)(**kwargs)[0]
                assert out.dtype == eager.dtype
            torch.testing.assert_close(out, eager)  # the one made under autocast: exactly eager's casts
