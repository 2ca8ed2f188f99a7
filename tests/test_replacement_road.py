"""The replaced tiny diffusers Flux transformer set up as users set it up: PEFT
LoRA adapters added before or after ``reshaper`` (enabled, disabled, deleted,
unloaded), layerwise casting, attention processors set after ``reshaper``,
subclasses and class-level patches of the registered classes, weights quantized
to tensor subclasses, grad mode on, compiled without a run before (dynamic
shapes, processors set after ``reshaper``).  Each setup equals the eager model
set up the same way, and the fused-op calls of one forward (or the fused ops of
the one compiled graph) show which layers still run fused."""
import collections
import copy
import functools

import pytest
import torch
from torch import nn

from peft import LoraConfig

from diffusers.models import attention_processor as stock_attention
from diffusers.models.activations import GELU as HostGELU
from diffusers.models.embeddings import Timesteps as HostTimesteps
from diffusers.models.normalization import RMSNorm as HostRMSNorm
from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as HostSingleBlock
from torchao.quantization import Float8WeightOnlyConfig, Int8WeightOnlyConfig, quantize_
from support.flux import fused_flux_config, tiny_flux_inputs, tiny_flux_model
from support.fp8ref import DIFFUSERS_ATTENTION_OPS, DIFFUSERS_FUSED_OPS, count_calls
from zolvane.compilers.reshaper import reshaper
from zolvane.nn import attention_processor as zattention
from zolvane.nn import layers as zlayers
from zolvane.nn import modules as zmodules

FUSED_OPS = DIFFUSERS_FUSED_OPS + DIFFUSERS_ATTENTION_OPS

# One forward of the replaced two-plus-two-block model with every layer fused:
# per block one attention and one rotary launch; per double block the two GELU
# projections, per single block the MLP projection; the single blocks' gated
# output projections; the modulated layer norms (two per stream of a double
# block, one per single block) and the output norm; the q/k RMS norms.
ALL_FUSED = {
    "triton_flashmix_fwd": 4,
    "triton_apply_rotary_emb": 4,
    "act_matmul_and_act": 2 * 2 + 2,
    "fuse_linear_mul_residual": 2,
    "fuse_layer_norm_broadcast_add_mul_residual": 2 * 4 + 2,
    "skip_layer_norm": 1,
    "triton_rms_norm_4d": 2 * 4 + 2 * 2,
}
# Layerwise casting hooks every linear layer outside the norms: those are called
# (their hooks cast the weight), the rest still runs fused.
CAST_LINEARS_CALLED = {k: v for k, v in ALL_FUSED.items() if k not in ("act_matmul_and_act", "fuse_linear_mul_residual")}
# Weights quantized to tensor subclasses: every linear layer is called.
LINEARS_CALLED = CAST_LINEARS_CALLED
# A subclassed single block runs as written: its MLP and gated output
# projections are called, while its own replaced sub-modules (modulated norm,
# attention processor) still run fused; so do a subclassed query norm and GELU
# projection.
SUBCLASSES_KEPT = {
    **ALL_FUSED,
    "act_matmul_and_act": ALL_FUSED["act_matmul_and_act"] - 2,
    "fuse_linear_mul_residual": ALL_FUSED["fuse_linear_mul_residual"] - 1,
    "triton_rms_norm_4d": ALL_FUSED["triton_rms_norm_4d"] - 1,
}
# Patched single-block and RMS norm classes: both single blocks and every
# q/k norm run as written.
PATCHED_KEPT = {
    **{k: v for k, v in ALL_FUSED.items() if k not in ("fuse_linear_mul_residual", "triton_rms_norm_4d")},
    "act_matmul_and_act": ALL_FUSED["act_matmul_and_act"] - 2,
}

# Suffixes that name the same layers before and after reshaper (a replaced
# layer's children sit one level deeper, under "zolvane_wrapper_model").
LORA_TARGETS = ["proj_mlp", "proj_out", "proj", "net.2", "linear", "to_q", "to_out.0"]


@pytest.fixture
def op_calls(monkeypatch):
    return count_calls(monkeypatch, zmodules, FUSED_OPS, also=(zlayers, zattention))


DTYPES = [torch.float32, torch.float16, torch.bfloat16]


@pytest.fixture(scope="module")
def flux_models():
    return {dtype: tiny_flux_model(dtype=dtype, config=fused_flux_config()) for dtype in DTYPES}


def flux_inputs(batch, dtype):
    inputs = tiny_flux_inputs(batch=batch, dtype=dtype)
    # Different conditioning per batch item.
    inputs["timestep"] = torch.tensor([0.2, 0.9][:batch], dtype=dtype)
    return inputs


def add_lora(model):
    torch.manual_seed(7)
    model.add_adapter(LoraConfig(r=4, lora_alpha=8, target_modules=LORA_TARGETS, init_lora_weights=False))


def same_adapter_weights(model, reference):
    """Copies ``reference``'s adapter weights into ``model`` (reshaped or not), so
    that both run the very same adapter."""
    wanted = dict(reference.named_parameters())
    copied = 0
    for name, param in model.named_parameters():
        if ".lora_" in name:
            param.data.copy_(wanted[name.replace(".zolvane_wrapper_model", "")])
            copied += 1
    assert copied == sum(".lora_" in name for name in wanted) > 0


def lora(state):
    """Adds one LoRA adapter to both models, then leaves it enabled, disables,
    deletes or unloads it."""

    def step(reference, model):
        add_lora(reference)
        add_lora(model)
        same_adapter_weights(model, reference)
        for m in (reference, model):
            if state == "disabled":
                m.disable_adapters()
            elif state == "deleted":
                m.delete_adapters("default")
            elif state == "unloaded":
                m.unload_lora()

    return step


def on_both(setup):
    def step(reference, model):
        setup(reference)
        setup(model)

    return step


@on_both
def cast(model):
    model.enable_layerwise_casting(storage_dtype=torch.float8_e4m3fn, compute_dtype=model.dtype)


@on_both
def fuse_qkv(model):
    model.fuse_qkv_projections()


@on_both
def stock_processor(model):
    model.set_attn_processor(stock_attention.FluxAttnProcessor2_0())


@on_both
def nothing(model):
    pass


class HalfSingleBlock(HostSingleBlock):
    def forward(self, *args, **kwargs):
        return 0.5 * super().forward(*args, **kwargs)


class HalfRMSNorm(HostRMSNorm):
    def forward(self, hidden_states):
        return 0.5 * super().forward(hidden_states)


class ReluGELU(HostGELU):
    # Not its forward: the method the fused projection's epilogue stands in for.
    def gelu(self, gate):
        return torch.relu(gate)


class ZeroTimesteps(HostTimesteps):
    def forward(self, timesteps):
        return torch.zeros_like(super().forward(timesteps))


@on_both
def subclassed(model):
    """One module of each kind gets a subclass that computes something else:
    the second single block, the first double block's query norm and GELU
    projection, the timestep projection."""
    block = model.transformer_blocks[0]
    for module, kind in [
        (model.single_transformer_blocks[1], HalfSingleBlock),
        (block.attn.norm_q, HalfRMSNorm),
        (block.ff.net[0], ReluGELU),
        (model.time_text_embed.time_proj, ZeroTimesteps),
    ]:
        module.__class__ = kind


# (class, method name, original) of the class-level patches made in a test.
CLASS_PATCHES = []


@pytest.fixture(autouse=True)
def undo_class_patches():
    yield
    while CLASS_PATCHES:
        setattr(*CLASS_PATCHES.pop())


def patch_halving(kind, name):
    original = getattr(kind, name)

    @functools.wraps(original)  # looks like the original by every name it has
    def halved(*args, **kwargs):
        return 0.5 * original(*args, **kwargs)

    CLASS_PATCHES.append((kind, name, original))
    setattr(kind, name, halved)


def class_patched(reference, model):
    """A patch of the registered classes themselves, as caching libraries make
    them: both models see it."""
    patch_halving(HostSingleBlock, "forward")
    patch_halving(HostRMSNorm, "forward")


def quantized(config):
    @on_both
    def step(model):
        quantize_(model, config())

    return step


LORA_STATES = ("enabled", "disabled", "deleted", "unloaded")

# name: (set up before reshaper, set up after it, fused-op calls per forward)
SETUPS = {
    "plain": (nothing, nothing, ALL_FUSED),
    **{f"lora_before_{state}": (lora(state), nothing, ALL_FUSED) for state in LORA_STATES},
    **{f"lora_after_{state}": (nothing, lora(state), ALL_FUSED) for state in LORA_STATES},
    "casting_before": (cast, nothing, CAST_LINEARS_CALLED),
    "casting_after": (nothing, cast, CAST_LINEARS_CALLED),
    "fuse_qkv_after": (nothing, fuse_qkv, ALL_FUSED),
    "stock_processor_after": (nothing, stock_processor, ALL_FUSED),
    # The kept modules run themselves: their own sub-modules, unreplaced, too.
    "subclassed": (subclassed, nothing, SUBCLASSES_KEPT),
    "class_patched_after": (nothing, class_patched, PATCHED_KEPT),
    **{f"{kind}_weights_{when}": ((config, nothing) if when == "before" else (nothing, config)) + (LINEARS_CALLED,)
       for kind, config in [("int8", quantized(Int8WeightOnlyConfig)), ("float8", quantized(Float8WeightOnlyConfig))]
       for when in ("before", "after")},
}

def set_up(flux_models, dtype, name):
    before, after, expected = SETUPS[name]
    reference = copy.deepcopy(flux_models[dtype])
    model = copy.deepcopy(reference)
    before(reference, model)
    reshaper(model)
    after(reference, model)
    return reference, model, expected


def tolerance(dtype):
    return dict(rtol=1e-4, atol=1e-4) if dtype == torch.float32 else dict(rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("name", list(SETUPS))
def test_user_setup_matches_eager(flux_models, op_calls, name, batch, dtype):
    reference, model, expected_calls = set_up(flux_models, dtype, name)
    inputs = flux_inputs(batch, dtype)
    with torch.no_grad():
        expected = reference(**inputs)[0]
        op_calls.clear()
        out = model(**inputs)[0]
    torch.testing.assert_close(out, expected, **tolerance(dtype))
    assert {k: v for k, v in op_calls.items() if v} == expected_calls


@pytest.mark.parametrize("batch", [1, 2])
def test_grad_mode_runs_the_replaced_modules_and_keeps_gradients(flux_models, op_calls, batch):
    reference = copy.deepcopy(flux_models[torch.float32])
    model = reshaper(copy.deepcopy(reference))
    inputs = flux_inputs(batch, torch.float32)
    expected = reference(**inputs)[0]
    out = model(**inputs)[0]
    torch.testing.assert_close(out, expected, rtol=1e-5, atol=1e-5)
    assert not op_calls  # nothing fused ran
    expected.square().sum().backward()
    out.square().sum().backward()
    wanted = {name: p.grad for name, p in reference.named_parameters()}
    got = {name.replace(".zolvane_wrapper_model", ""): p.grad for name, p in model.named_parameters()}
    assert got.keys() == wanted.keys()
    for name, grad in wanted.items():
        assert (grad is None) == (got[name] is None), name
        if grad is not None:
            torch.testing.assert_close(got[name], grad, rtol=1e-4, atol=1e-5, msg=name)
    # Without autograd the same model runs fused again.
    with torch.inference_mode():
        model(**inputs)
    assert op_calls["triton_flashmix_fwd"] == 4


# ---------------------------------------------------------------- compiled, never run eagerly first

# Image tokens 9, 16 and 25 next to 8 text tokens: no size equals the text
# length, which would make even the unreplaced model recompile once.
IMAGE_SIDES = (3, 4, 5)


@on_both
def stock_processor_assigned(model):
    # Not through set_processor: nothing sees the change before the trace.
    for module in model.modules():
        if isinstance(module, stock_attention.Attention):
            module.processor = stock_attention.FluxAttnProcessor2_0()


# Blocks that run as written (a stock processor the trace cannot swap): their
# replaced norms and activations still run fused, their attention and their
# single blocks' projections as the host's.
BLOCKS_AS_WRITTEN = {
    "triton_rms_norm_4d": 2 * 4 + 2 * 2,
    "fuse_layer_norm_broadcast_add_mul_residual": 2 * 2 + 2,
    "skip_layer_norm": 2 * 2 + 1,
    "act_matmul_and_act": 2 * 2,
}

# name: (set up after reshaper, keywords of zolvane_compile, TorchDynamo backend
# behind the recording one, image sides run, fused ops in the graph).  Dynamic
# shapes go through the ahead-of-time step too (functionalized, fake kernels on
# symbolic sizes), as Inductor gets them; a processor set after reshaper is a
# matter of tracing.
COMPILED_SETUPS = {
    "dynamic": (nothing, dict(dynamic=True), "aot_eager", IMAGE_SIDES, ALL_FUSED),
    "fuse_qkv_after": (fuse_qkv, {}, "eager", IMAGE_SIDES[:1], ALL_FUSED),
    "stock_processor_after": (stock_processor, {}, "eager", IMAGE_SIDES[:1], ALL_FUSED),
    "stock_processor_assigned_after": (stock_processor_assigned, {}, "eager", IMAGE_SIDES[:1], BLOCKS_AS_WRITTEN),
}


def fused_ops_in(graph):
    return collections.Counter(
        node.target._opname
        for node in graph.graph.nodes
        if node.op == "call_function" and getattr(node.target, "namespace", None) == "zolvane"
    )


@pytest.mark.parametrize("name", list(COMPILED_SETUPS))
def test_compiled_user_setup_is_one_graph_of_fused_ops_equal_to_eager(flux_models, name):
    from torch._dynamo.utils import counters

    from zolvane.compilers.entrydrive import zolvane_compile

    after, compile_kwargs, inner_backend, sides, fused = COMPILED_SETUPS[name]
    reference = copy.deepcopy(flux_models[torch.float32])
    model = reshaper(copy.deepcopy(reference))
    after(reference, model)
    graphs = []

    def backend(graph, example_inputs):
        graphs.append(graph)
        return torch._dynamo.lookup_backend(inner_backend)(graph, example_inputs)

    torch._dynamo.reset()
    counters.clear()
    compiled = zolvane_compile(model, fullgraph=True, backend=backend, **compile_kwargs)
    try:
        with torch.no_grad():
            for side in sides:
                inputs = tiny_flux_inputs(height=side, width=side)
                torch.testing.assert_close(compiled(**inputs)[0], reference(**inputs)[0], **tolerance(torch.float32))
        # One graph for every size (a specialized float may restart the
        # analysis once: the backend then sees the graph twice).
        assert counters["stats"]["unique_graphs"] == 1 and not counters["graph_break"]
        assert fused_ops_in(graphs[-1]) == fused
    finally:
        torch._dynamo.reset()


# ---------------------------------------------------------------- one block at a time


def single_block():
    from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock

    torch.manual_seed(0)
    return FluxSingleTransformerBlock(64, 2, 32)


def block_args(batch=2):
    g = torch.Generator().manual_seed(1)
    return torch.randn(batch, 6, 64, generator=g), torch.randn(batch, 64, generator=g)


def test_autograd_switch_is_logged_once_per_module(caplog):
    block = zmodules.FluxSingleTransformerBlock(single_block())
    args = block_args()
    with caplog.at_level("INFO", logger="zolvane"):
        block(*args)
        block(*args)
    switched = [r for r in caplog.records if "FluxSingleTransformerBlock runs the" in r.getMessage()]
    assert len(switched) == 1 and "autograd" in switched[0].getMessage()
    # An input that requires grad asks for autograd too, frozen parameters or not.
    block.requires_grad_(False)
    x = args[0].clone().requires_grad_(True)
    block(x, args[1]).sum().backward()
    assert x.grad is not None


def test_hooked_layers_are_called_so_their_hooks_run(op_calls):
    host = single_block()
    reference = copy.deepcopy(host)
    for module in (host, reference):
        module.proj_out.register_forward_hook(lambda mod, inputs, out: out * 2)
        module.proj_mlp.register_forward_pre_hook(lambda mod, inputs: (inputs[0] + 1,))
    block = zmodules.FluxSingleTransformerBlock(host)
    with torch.no_grad():
        torch.testing.assert_close(block(*block_args()), reference(*block_args()), rtol=1e-4, atol=1e-4)
    assert op_calls["act_matmul_and_act"] == 0 and op_calls["fuse_linear_mul_residual"] == 0
    # A hook on the replaced module itself: the whole module runs as written.
    hooked = []
    norm = nn.LayerNorm(64)
    norm.register_forward_hook(lambda mod, inputs, out: hooked.append(1))
    with torch.no_grad():
        zmodules.LayerNorm(norm)(torch.randn(2, 64))
    assert hooked == [1] and op_calls["skip_layer_norm"] == 0


@pytest.mark.parametrize("processor", ["stock", "stock_fused", "custom"])
def test_processor_set_after_the_replacement(op_calls, processor):
    from diffusers.models.transformers.transformer_flux import FluxTransformerBlock

    class HostProcessor(stock_attention.FluxAttnProcessor2_0):
        pass

    torch.manual_seed(0)
    host = FluxTransformerBlock(64, 2, 32)
    reference = copy.deepcopy(host)
    block = zmodules.FluxTransformerBlock(host)
    chosen = {"stock": stock_attention.FluxAttnProcessor2_0, "stock_fused": stock_attention.FusedFluxAttnProcessor2_0,
              "custom": HostProcessor}[processor]
    for module in (block.attn, reference.attn):
        if processor == "stock_fused":
            module.fuse_projections()
        module.set_processor(chosen())
    expected = {"stock": zattention.FluxAttnProcessor2_0, "stock_fused": zattention.FusedFluxAttnProcessor2_0,
                "custom": HostProcessor}[processor]
    # Swapped the moment it is set, before any forward (which a compiler may trace).
    assert type(block.attn.processor) is expected
    args = (torch.randn(2, 6, 64), torch.randn(2, 3, 64), torch.randn(2, 64))
    with torch.no_grad():
        for got, want in zip(block(*args), reference(*args)):
            torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)
    assert type(block.attn.processor) is expected
    # The two modulated second norms run fused unless the block runs as written.
    assert op_calls["fuse_layer_norm_broadcast_add_mul_residual"] == (0 if processor == "custom" else 2)


# ---------------------------------------------------------------- norms as the host computes them


class ComfyRMSNorm(nn.Module):
    """The host norm of ComfyUI's Flux layers, as its source computes it."""

    def __init__(self, dim, dtype):
        super().__init__()
        self.scale = nn.Parameter(torch.randn(dim, dtype=dtype))

    def forward(self, x):
        rrms = torch.rsqrt(torch.mean(x.float() ** 2, dim=-1, keepdim=True) + 1e-6)
        return (x * rrms).to(x.dtype) * self.scale


def diffusers_rms_norm(dim, dtype, bias=False):
    norm = HostRMSNorm(dim, eps=1e-6, bias=bias)
    with torch.no_grad():
        norm.weight.normal_()
        if bias:
            norm.bias.normal_()
    return norm.to(dtype)


@pytest.mark.parametrize("replacement", ["RMSNorm", "RMSNorm4D", "RMSNorm4Comfy", "RMSNorm4Comfy4D"])
@pytest.mark.parametrize("x_dtype,w_dtype", [
    (torch.bfloat16, torch.float32), (torch.float32, torch.bfloat16), (torch.float16, torch.bfloat16),
    (torch.float16, torch.float16), (torch.float32, torch.float32),
], ids=str)
def test_rms_norm_returns_the_host_dtype(op_calls, replacement, x_dtype, w_dtype):
    torch.manual_seed(0)
    host = ComfyRMSNorm(32, w_dtype) if "Comfy" in replacement else diffusers_rms_norm(32, w_dtype)
    x = torch.randn(2, 2, 5, 32).to(x_dtype)
    with torch.no_grad():
        expected = host(x)
        out = getattr(zmodules, replacement)(host)(x)
    assert out.dtype == expected.dtype
    precise = x_dtype == w_dtype == torch.float32
    torch.testing.assert_close(out, expected, **(dict(rtol=1e-5, atol=1e-5) if precise else dict(rtol=2e-2, atol=2e-2)))
    assert sum(op_calls.values()) == 1


def test_rms_norm_with_bias_and_without_weight_returns_the_host_dtype():
    x = torch.randn(3, 32, dtype=torch.bfloat16)
    for host in (diffusers_rms_norm(32, torch.float32, bias=True), HostRMSNorm(32, eps=1e-6, elementwise_affine=False)):
        with torch.no_grad():
            expected, out = host(x), zmodules.RMSNorm4D(host)(x)
        assert out.dtype == expected.dtype
        torch.testing.assert_close(out, expected, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("road", ["fused", "grad_mode", "hooked"])
def test_layer_norm_fills_out_on_either_road(op_calls, road):
    torch.manual_seed(0)
    host = nn.LayerNorm(32)
    with torch.no_grad():
        host.weight.normal_()
    if road == "hooked":
        host.register_forward_pre_hook(lambda mod, inputs: None)
    norm = zmodules.LayerNorm(host)
    x = torch.randn(4, 32)
    out = torch.full_like(x, float("nan"))
    with torch.set_grad_enabled(road == "grad_mode"):
        result = norm(x, out=out)
        expected = host(x)
    torch.testing.assert_close(out, expected, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(result, expected, rtol=1e-5, atol=1e-5)
    assert op_calls["skip_layer_norm"] == (road == "fused")


# ---------------------------------------------------------------- a machine that cannot run the kernels


def test_a_machine_without_gpu_or_interpreter_gets_one_clear_error():
    from support.child import run_python

    script = """
import torch
from support.flux import fused_flux_config, tiny_flux_inputs, tiny_flux_model
from zolvane.compilers.reshaper import reshaper

model = reshaper(tiny_flux_model(config=fused_flux_config()))
try:
    with torch.no_grad():
        model(**tiny_flux_inputs())
except RuntimeError as error:
    print(error)
"""
    proc = run_python(["-c", script], env={"CUDA_VISIBLE_DEVICES": ""}, interpret=False, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "no CUDA GPU was found" in proc.stdout and "TRITON_INTERPRET=1" in proc.stdout, proc.stdout
