"""Graphed and traced callables follow the state users switch between calls:
autocast, the default dtype, training flags, peft adapters, diffusers attention
processors and their attributes, forward hooks, and diffusers' stateful hooks.

The graph roads run on the CPU through the fake graph/stream layer of
tests/support/fake_cuda.py; the model is the tiny diffusers Flux transformer with
two real peft LoRA adapters."""
import collections
import contextlib
import gc
import types
import weakref

import pytest
import torch
from diffusers import PyramidAttentionBroadcastConfig, apply_pyramid_attention_broadcast
from diffusers.hooks import HookRegistry, ModelHook, apply_layerwise_casting
from diffusers.loaders.ip_adapter import FluxIPAdapterMixin
from diffusers.models.attention_processor import FluxAttnProcessor2_0, FluxIPAdapterJointAttnProcessor2_0
from diffusers.models.embeddings import ImageProjection, MultiIPAdapterImageProjection
from peft import LoraConfig
from torch.utils._pytree import tree_map_only

from tests.support.fake_cuda import FakeCudaGraphs
from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.support.logs import LogRecorder
from zolvane.cuda import graphs
from zolvane.jit import jitwrap
from zolvane.capture import callstate
from zolvane.capture.callstate import DIFFERENCE_REASONS, call_state, held_tensors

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


class ScaledAttention:
    """A user's attention processor: the stock one, its outputs scaled by its own
    attribute."""

    def __init__(self, scale):
        self.scale = scale
        self.stock = FluxAttnProcessor2_0()

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        out = self.stock(attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)
        return tuple(o * self.scale for o in out) if isinstance(out, tuple) else out * self.scale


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


# ---- what forwards read besides the call state of the last round: processors'
# own attributes and hooks ----------------------------------------------------------

IP_EMBED_DIM = 8


def with_ip_adapter(model, seed=3):
    """What loading a Flux IP-Adapter leaves on the model (with random weights): an
    image projection, and IP-Adapter processors on the double blocks."""
    torch.manual_seed(seed)
    config = model.config
    hidden = config.num_attention_heads * config.attention_head_dim
    model.encoder_hid_proj = MultiIPAdapterImageProjection(
        [ImageProjection(image_embed_dim=IP_EMBED_DIM, cross_attention_dim=config.joint_attention_dim,
                         num_image_text_embeds=4)])
    model.set_attn_processor({
        name: FluxIPAdapterJointAttnProcessor2_0(hidden, config.joint_attention_dim)
        if name.startswith("transformer_blocks.") else FluxAttnProcessor2_0()
        for name in model.attn_processors})


def set_ip_adapter_scale(scale):
    # The pipeline's own method, which reads nothing of the pipeline but its transformer.
    return lambda m: FluxIPAdapterMixin.set_ip_adapter_scale(types.SimpleNamespace(transformer=m), scale)


def ip_adapter_inputs():
    kwargs = tiny_flux_inputs()
    kwargs["joint_attention_kwargs"] = {"ip_adapter_image_embeds": [torch.randn(1, 1, IP_EMBED_DIM)]}
    return kwargs


def set_scaled_processor(m):
    m.scaled = ScaledAttention(1.0)
    m.set_attn_processor(m.scaled)


def processor_scale(scale):
    return lambda m: setattr(m.scaled, "scale", scale)


def halved(module, args, output):
    return tree_map_only(torch.Tensor, lambda t: t * 0.5, output)


def doubled_temb(module, args, kwargs):
    return args, {**kwargs, "temb": kwargs["temb"] * 2}


def halved_linears(module, args, output):
    return output * 0.5 if isinstance(module, torch.nn.Linear) else None


# Handles of the hooks the steps register, removed after each test whatever happens.
HOOKS = {}


@pytest.fixture(autouse=True)
def hooks_removed():
    yield
    for handle in HOOKS.values():
        handle.remove()
    HOOKS.clear()


def hooked(name, register):
    def step(m):
        HOOKS[name] = register(m)

    return step


def unhooked(name):
    return lambda m: HOOKS.pop(name).remove()


def block_hook(m):
    return m.transformer_blocks[0].register_forward_hook(halved)


def block_pre_hook(m):
    return m.transformer_blocks[0].register_forward_pre_hook(doubled_temb, with_kwargs=True)


def model_hook(m):
    return m.register_forward_hook(halved)


def global_hook(m):
    return torch.nn.modules.module.register_module_forward_hook(halved_linears)


class Driven:
    """What a compile driver does with a capture compiler: one compiled function per
    input key; a call whose compile failed runs the callable itself, and the
    next call with the key compiles again."""

    def __init__(self, compiler, func):
        self.compiler, self.func, self.compiled = compiler, func, {}

    def __call__(self, *args, **kwargs):
        key = self.compiler.get_inputs_key(self.func, args, kwargs)
        if key is None:  # what cannot be captured runs as it is
            return self.func(*args, **kwargs)
        if key not in self.compiled:
            try:
                self.compiled[key] = self.compiler.compile(self.func, args, kwargs)
            except Exception:
                return self.func(*args, **kwargs)
        return self.compiled[key](*args, **kwargs)


def wrapped_on(road, model, kwargs, args=()):
    """``model`` on ``road``; the direct road captures now, with ``args`` and ``kwargs``."""
    if road == "direct":
        return graphs.simple_make_graphed_callable(model, args, kwargs)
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
                                         change(lambda m: m.set_attn_processor(ScaledAttention(0.5))),
                                         change(lambda m: m.set_attn_processor(m.saved))], "switches"),
    ("sub-module training flag", [plain, change(first_block_training(True)), change(first_block_training(False))],
     "training"),
    ("processor attribute", [change(set_scaled_processor), change(processor_scale(0.5)), change(processor_scale(1.0))],
     "switches"),
    ("IP-Adapter scale", [change(lambda m: (with_ip_adapter(m), set_ip_adapter_scale(1.0)(m))),
                          change(set_ip_adapter_scale(0.5)), change(set_ip_adapter_scale(1.0))], "switches"),
    ("block forward hook added/removed", [plain, change(hooked("block", block_hook)), change(unhooked("block"))],
     "hooks"),
    ("block forward hook removed/added", [change(hooked("block", block_hook)), change(unhooked("block")),
                                          change(hooked("block", block_hook))], "hooks"),
    ("block pre-hook with kwargs", [plain, change(hooked("pre", block_pre_hook)), change(unhooked("pre"))], "hooks"),
    ("model hook added after capture", [plain, change(hooked("model", model_hook)), change(unhooked("model"))],
     "hooks"),
    ("global forward hook", [plain, change(hooked("global", global_hook)), change(unhooked("global"))], "hooks"),
    ("model hook present before wrapping", [change(hooked("model", model_hook)), plain, plain], None),
]

# Rows whose calls take other inputs than the tiny model's own.
INPUTS = {"IP-Adapter scale": ip_adapter_inputs}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name, steps, differs", CHANGES, ids=[c[0] for c in CHANGES])
def test_calls_follow_what_users_switch(cpu_as_cuda, log, flux, road, name, steps, differs):
    kwargs = INPUTS.get(name, tiny_flux_inputs)()
    fn = None
    with torch.no_grad():
        for step in steps:
            with step(flux):
                fn = fn or wrapped_on(road, flux, kwargs)
                out, eager = fn(**kwargs)[0], flux(**kwargs)[0]
            assert out.dtype == eager.dtype
            torch.testing.assert_close(out, eager)
    if differs is None:  # one state throughout: one capture, serving every call
        if road == "direct":
            assert cpu_as_cuda.replays == 3 and log.texts("info") == []
        else:
            assert captures_kept(road, fn) == 1
    elif road == "direct":  # the first and the last call replayed; the other ran the model itself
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
        model.set_attn_processor(ScaledAttention(0.5))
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


# ---- diffusers' hooks that keep state from call to call ---------------------------------


def pyramid_attention_broadcast(m):
    apply_pyramid_attention_broadcast(m, PyramidAttentionBroadcastConfig(
        spatial_attention_block_skip_range=2, spatial_attention_timestep_skip_range=(100, 800),
        current_timestep_callback=lambda: 500))


STATEFUL_HOOKS = [
    ("pyramid attention broadcast", pyramid_attention_broadcast, "pyramid_attention_broadcast"),
    ("enable_layerwise_casting", lambda m: m.enable_layerwise_casting(storage_dtype=torch.float8_e4m3fn,
                                                                      compute_dtype=torch.float32),
     "layerwise_casting"),
    ("apply_layerwise_casting", lambda m: apply_layerwise_casting(m, torch.float8_e4m3fn, torch.float32),
     "layerwise_casting"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("applied", ["before wrapping", "after the first call"])
@pytest.mark.parametrize("apply, hook", [h[1:] for h in STATEFUL_HOOKS], ids=[h[0] for h in STATEFUL_HOOKS])
def test_stateful_diffusers_hooks_run_eagerly(cpu_as_cuda, log, road, applied, apply, hook):
    """Each call of a denoising loop (other inputs each time) equals the same calls
    of a twin model carrying the same hooks."""
    model, twin = tiny_flux_model(), tiny_flux_model()
    inputs = [tiny_flux_inputs(seed=call) for call in range(5)]
    if applied == "before wrapping":
        apply(model)
        apply(twin)
        if road == "direct":  # it captures while it is made
            with pytest.raises(ValueError, match=f"diffusers hooks \\({hook}"):
                wrapped_on(road, model, inputs[0])
            return
    fn = wrapped_on(road, model, inputs[0])
    with torch.no_grad():
        for call, kwargs in enumerate(inputs):
            if call == 1 and applied == "after the first call":
                apply(model)
                apply(twin)
            out, eager = fn(**kwargs)[0], twin(**kwargs)[0]
            torch.testing.assert_close(out, eager)
    if road in ("direct", "dynamic", "lazy_trace"):
        assert [t for t in log.texts("info") if "eagerly" in t] == [
            f"Running FluxTransformer2DModel eagerly: its modules carry diffusers hooks ({hook}) that run with state "
            f"of their own on every call, which a capture cannot replay"]
    assert log.texts("exception") == [] and log.texts("error") == []


@pytest.mark.parametrize("compiler", [graphs.RozuDadarAredaCompiler, jitwrap.AutoTraceCompiler])
def test_compilers_refuse_stateful_diffusers_hooks(cpu_as_cuda, compiler):
    model = tiny_flux_model()
    pyramid_attention_broadcast(model)
    kwargs = tiny_flux_inputs()
    assert compiler().get_inputs_key(model, (), kwargs) is None
    with pytest.raises(ValueError, match="diffusers hooks \\(pyramid_attention_broadcast\\)"):
        compiler().compile(model, (), kwargs)


# ---- replaced weights, default dtype ----------------------------------------------------


def assign_other_weights(m):
    m.load_state_dict(tiny_flux_model(seed=5).state_dict(), assign=True)


def cast_and_back(m):
    m.to(torch.bfloat16).to(torch.float32)


@pytest.mark.parametrize("road", ["dynamic", "capture compiler", "lazy_trace", "auto-trace compiler"])
@pytest.mark.parametrize("replace", [assign_other_weights, cast_and_back])
def test_replaced_weights_are_followed(cpu_as_cuda, log, road, replace):
    model = tiny_flux_model()
    kwargs = tiny_flux_inputs()
    fn = wrapped_on(road, model, kwargs)
    with torch.no_grad():
        fn(**kwargs)
        replace(model)
        for _ in range(2):
            torch.testing.assert_close(fn(**kwargs)[0], model(**kwargs)[0])
    assert log.texts("exception") == [] and log.texts("error") == []


class Ones(torch.nn.Module):
    """Builds a tensor of the default dtype in its forward."""

    def forward(self, x):
        return x + torch.ones(x.shape)


@pytest.fixture
def default_dtype_restored():
    dtype = torch.get_default_dtype()
    yield
    torch.set_default_dtype(dtype)


@pytest.mark.parametrize("road", ROADS)
def test_default_dtype_is_followed(cpu_as_cuda, default_dtype_restored, road):
    model, x = Ones(), torch.ones(2)
    fn = wrapped_on(road, model, {}) if road != "direct" else graphs.simple_make_graphed_callable(model, (x,))
    for dtype in (torch.float32, torch.float64, torch.float32):
        torch.set_default_dtype(dtype)
        out, eager = fn(x), model(x)
        assert out.dtype == eager.dtype
        torch.testing.assert_close(out, eager)


# ---- what the key costs ------------------------------------------------------------------


def test_the_tree_is_walked_again_only_when_its_shape_changes():
    net = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    call_state([net])
    walk = callstate._walk_of(net)
    net[1].running_mean = torch.zeros(2)  # an existing buffer re-assigned, as some models do every step
    net[0].weight = torch.nn.Parameter(torch.ones(2, 2))
    torch.nn.Linear(2, 2).weight = torch.nn.Parameter(torch.ones(2, 2))  # a parameter of another module
    assert callstate._walk_of(net) is walk
    assert any(t is net[1].running_mean for t in held_tensors([net]))
    net[1].register_buffer("extra", torch.ones(1))  # a new buffer: the tree changed
    assert callstate._walk_of(net) is not walk


def test_a_dynamic_replay_reads_the_state_once(cpu_as_cuda, monkeypatch):
    """The dynamic road's key holds the call state and the attribute values: its
    replay reads them (and the held tensors) once per call, not again inside."""
    model, x = HalvedWhileTraining().eval(), torch.ones(2)
    fn = graphs.make_dynamic_graphed_callable(model)
    fn(x)
    reads = collections.Counter()
    for name in ("call_state", "held_tensors"):
        def counted(*args, _name=name, _original=getattr(graphs, name), **kwargs):
            reads[_name] += 1
            return _original(*args, **kwargs)

        monkeypatch.setattr(graphs, name, counted)
    replays = cpu_as_cuda.replays
    torch.testing.assert_close(fn(x), model(x))
    assert cpu_as_cuda.replays == replays + 1
    assert reads == {"call_state": 1, "held_tensors": 1}


class Counted(ModelHook):
    """A diffusers hook with state of its own: it adds how often it ran."""

    _is_stateful = True

    def __init__(self):
        super().__init__()
        self.calls = 0

    def post_forward(self, module, output):
        self.calls += 1
        return output + self.calls


@pytest.mark.parametrize("road", ["dynamic", "lazy_trace"])
def test_a_wrapper_set_as_the_module_forward(cpu_as_cuda, road):
    """``model.forward = wrapper``: the module's hooks run around the wrapper, once,
    and so do diffusers' hooks installed on the module afterwards."""
    lin, twin = (torch.nn.Linear(2, 2).requires_grad_(False) for _ in range(2))
    twin.load_state_dict(lin.state_dict())
    for m in (lin, twin):
        m.register_forward_hook(lambda m, i, o: o * 2)
    x = torch.randn(3, 2)
    lin.forward = wrapped_on(road, lin, {})
    for _ in range(2):
        torch.testing.assert_close(lin(x), twin(x))
    for m in (lin, twin):
        HookRegistry.check_if_exists_or_initialize(m).register_hook(Counted(), "counted")
    for _ in range(2):
        torch.testing.assert_close(lin(x), twin(x))
