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
from support.flux import TINY_FUSED, fused_flux_config, tiny_flux_inputs, tiny_flux_model, tiny_fused_but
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


def add_lora(model, targets=LORA_TARGETS):
    torch.manual_seed(7)
    model.add_adapter(LoraConfig(r=4, lora_alpha=8, target_modules=targets, init_lora_weights=False))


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
def test_user_setup_matches_eager(flux_models, op_calls, torchao_settings_undone, name, batch, dtype):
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


# ---------------------------------------------------------------- projections fused, then undone


def attention_layers(model):
    return [m for m in model.modules() if isinstance(m, stock_attention.Attention)]


def edit_qkv(model):
    """The same change of every attention layer's separate q/k/v weights in
    either model: what a processor reading the stale fused ``to_qkv`` misses."""
    g = torch.Generator().manual_seed(3)
    with torch.no_grad():
        for attn in attention_layers(model):
            for name in ("to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj"):
                layer = getattr(attn, name, None)
                if layer is not None:
                    layer.weight.add_(0.1 * torch.randn(layer.weight.shape, generator=g))


def then(*steps):
    def step(reference, model):
        for one in steps:
            one(reference, model)

    return step


fuse_unfuse = on_both(lambda m: (m.fuse_qkv_projections(), m.unfuse_qkv_projections()))
unfuse = on_both(lambda m: m.unfuse_qkv_projections())
edit = on_both(edit_qkv)
fuse_layers_only = on_both(lambda m: [attn.fuse_projections() for attn in attention_layers(m)])


def qkv_lora(reference, model):
    for m in (reference, model):
        add_lora(m, targets=["to_q", "to_k", "to_v"])
    same_adapter_weights(model, reference)


def stock_processors_by_original_paths(reference, model):
    # Keyed as the unreplaced model names its layers.
    paths = list(reference.attn_processors)
    for m in (reference, model):
        m.set_attn_processor({path: stock_attention.FluxAttnProcessor2_0() for path in paths})


# name: (set up before reshaper, set up after it).  Each leaves every attention
# layer with the stock unfused processor, which reads to_q/k/v.
UNDONE_PROJECTIONS = {
    "fuse_unfuse_edit": (nothing, then(fuse_unfuse, edit)),
    "fuse_unfuse_before_edit_after": (fuse_unfuse, edit),
    "fuse_unfuse_lora": (nothing, then(fuse_unfuse, qkv_lora)),
    "fuse_stock_processor_edit": (nothing, then(fuse_qkv, stock_processor, edit)),
    "fuse_layers_only_edit": (fuse_layers_only, edit),
    "fuse_before_unfuse_after_edit": (fuse_qkv, then(unfuse, edit)),
    "fuse_dict_by_original_paths_edit": (nothing, then(fuse_qkv, stock_processors_by_original_paths, edit)),
}


@pytest.mark.parametrize("name", list(UNDONE_PROJECTIONS))
def test_undone_fused_projections_read_the_separate_ones(flux_models, op_calls, name):
    before, after = UNDONE_PROJECTIONS[name]
    reference = copy.deepcopy(flux_models[torch.float32])
    model = copy.deepcopy(reference)
    before(reference, model)
    reshaper(model)
    after(reference, model)
    inputs = flux_inputs(1, torch.float32)
    with torch.no_grad():
        expected = reference(**inputs)[0]
        op_calls.clear()
        out = model(**inputs)[0]
    torch.testing.assert_close(out, expected, **tolerance(torch.float32))
    assert {type(attn.processor) for attn in attention_layers(model)} == {zattention.FluxAttnProcessor2_0}
    assert {k: v for k, v in op_calls.items() if v} == ALL_FUSED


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


# ---------------------------------------------------------------- the kept road inside one compiled graph

@on_both
def subclassed_query_norm(model):
    model.transformer_blocks[0].attn.norm_q.__class__ = HalfRMSNorm


def rms_norm_class_patched(reference, model):
    patch_halving(HostRMSNorm, "forward")


@on_both
def hooked_query_norm(model):
    model.transformer_blocks[0].attn.norm_q.register_forward_hook(lambda mod, inputs, out: out * 0.5)


@on_both
def swapped_act_mlp(model):
    model.single_transformer_blocks[0].act_mlp = nn.SiLU()


# name: (set up before reshaper, after it, after a first compiled call (a
# recompile), grad mode, fused ops in the graph, what the user is told).
KEPT_IN_ONE_GRAPH = {
    "subclassed_norm": (subclassed_query_norm, nothing, None, False, tiny_fused_but(triton_rms_norm_4d=1),
                        "computes something else"),
    "class_patched_before_compiling": (nothing, rms_norm_class_patched, None, False,
                                       tiny_fused_but(triton_rms_norm_4d=6), "computes something else"),
    "class_patched_after_compiling": (nothing, nothing, rms_norm_class_patched, False,
                                      tiny_fused_but(triton_rms_norm_4d=6), "computes something else"),
    "grad_mode": (nothing, nothing, None, True, {}, "autograd needs it"),
    "hooked_kept_layer": (hooked_query_norm, nothing, None, False, tiny_fused_but(triton_rms_norm_4d=1),
                          "it has hooks"),
    "swapped_act_mlp": (swapped_act_mlp, nothing, None, False,
                        tiny_fused_but(act_matmul_and_act=1, fuse_linear_mul_residual=1), "its act_mlp (SiLU)"),
}


@pytest.mark.parametrize("name", list(KEPT_IN_ONE_GRAPH))
def test_kept_road_compiles_to_one_graph_equal_to_eager(monkeypatch, caplog, name):
    from torch._dynamo.utils import counters

    from zolvane.compilers.entrydrive import zolvane_compile
    from zolvane.dynamo.backends import zolvane as zolvane_backend

    before, after, after_compiling, grad, fused, told = KEPT_IN_ONE_GRAPH[name]
    reference = tiny_flux_model()
    model = copy.deepcopy(reference)
    before(reference, model)
    reshaper(model)
    after(reference, model)
    graphs = []
    compile_fx = zolvane_backend.compile_fx

    def recording_compile_fx(graph, *args, **kwargs):
        graphs.append(graph)
        return compile_fx(graph, *args, **kwargs)

    monkeypatch.setattr(zolvane_backend, "compile_fx", recording_compile_fx)
    monkeypatch.setattr(zmodules, "_told_while_tracing", set())
    inputs = tiny_flux_inputs()
    torch._dynamo.reset()
    compiled = zolvane_compile(model, fullgraph=True)
    try:
        with torch.set_grad_enabled(grad), caplog.at_level("INFO", logger="zolvane"):
            if after_compiling is not None:
                compiled(**inputs)
                after_compiling(reference, model)
            counters.clear()
            graphs.clear()
            out = compiled(**inputs)[0]
            expected = reference(**inputs)[0]
        torch.testing.assert_close(out, expected, **tolerance(torch.float32))
        assert counters["stats"]["unique_graphs"] == 1 and not counters["graph_break"]
        assert len(graphs) == 1 and fused_ops_in(graphs[0]) == fused
        # Told at the trace, once for each kind of switch.
        lines = [r.getMessage() for r in caplog.records if " it replaced: " in r.getMessage()]
        assert lines and len(set(lines)) == len(lines) and all(told in line for line in lines), lines
    finally:
        torch._dynamo.reset()


def test_an_unpickled_replaced_model_compiles_to_one_graph(monkeypatch):
    import pickle

    from torch._dynamo.utils import counters

    from zolvane.compilers.entrydrive import zolvane_compile

    model = reshaper(tiny_flux_model())
    data = pickle.dumps(model)
    # As in a new process, which has resolved no host class yet.
    for kind in {type(m) for m in model.modules() if isinstance(m, zmodules.ZolvaneModuleWrapper)}:
        if "_host" in kind.__dict__:
            monkeypatch.delattr(kind, "_host")
    loaded = pickle.loads(data)
    inputs = tiny_flux_inputs()
    torch._dynamo.reset()
    counters.clear()
    try:
        with torch.no_grad():
            out = zolvane_compile(loaded, fullgraph=True, backend="eager")(**inputs)[0]
            expected = model(**inputs)[0]
        torch.testing.assert_close(out, expected, **tolerance(torch.float32))
        assert counters["stats"]["unique_graphs"] == 1 and not counters["graph_break"]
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


def double_block():
    from diffusers.models.transformers.transformer_flux import FluxTransformerBlock

    torch.manual_seed(0)
    return FluxTransformerBlock(64, 2, 32)


def double_block_args(batch=2):
    g = torch.Generator().manual_seed(1)
    return tuple(torch.randn(batch, *shape, generator=g) for shape in [(6, 64), (3, 64), (64,)])


class ReluTorchGELU(nn.GELU):
    def forward(self, input):
        return torch.relu(input)


class PlainGELU(nn.GELU):
    pass


class HalfLayerNorm(nn.LayerNorm):
    def forward(self, input):
        return 0.5 * super().forward(input)


def set_act_mlp(make):
    def change(block):
        block.act_mlp = make()

    return change


def exact_act_mlp(block):
    block.act_mlp.approximate = "none"


def hooked(name):
    def change(block):
        getattr(block, name).register_forward_hook(lambda mod, inputs, out: out * 2)

    return change


def half_norm2(block):
    block.norm2.__class__ = HalfLayerNorm


SINGLE_FUSED = {"act_matmul_and_act": 1, "fuse_linear_mul_residual": 1}
SINGLE_KEPT = {"act_matmul_and_act": 0, "fuse_linear_mul_residual": 0}

# name: (block, change made to it before it is replaced, class whose forward is
# patched after that, fused launches expected).  The single block's GEMM
# applies the MLP activation itself: the block runs fused only while act_mlp
# computes as the host's GELU (a subclass without a forward of its own does),
# the GELU of its own ``approximate``.  The double block's modulated second
# norms run fused only while they compute as a layer norm; any other norm is
# called.
SWAPPED_LAYERS = {
    "act_mlp_silu": ("single", set_act_mlp(nn.SiLU), None, SINGLE_KEPT),
    "act_mlp_subclass": ("single", set_act_mlp(lambda: ReluTorchGELU(approximate="tanh")), None, SINGLE_KEPT),
    "act_mlp_subclass_without_forward": ("single", set_act_mlp(lambda: PlainGELU(approximate="tanh")), None,
                                         SINGLE_FUSED),
    "act_mlp_class_patched": ("single", None, nn.GELU, SINGLE_KEPT),
    "act_mlp_hooked": ("single", hooked("act_mlp"), None, SINGLE_KEPT),
    "act_mlp_exact": ("single", exact_act_mlp, None, SINGLE_FUSED),
    # The fused GEMMs read a linear layer only while it computes torch's product.
    "linear_class_patched": ("single", None, nn.Linear, SINGLE_KEPT),
    "norm2_subclass": ("double", half_norm2, None, {"fuse_layer_norm_broadcast_add_mul_residual": 1}),
    "norm2_hooked": ("double", hooked("norm2"), None, {"fuse_layer_norm_broadcast_add_mul_residual": 1}),
    "double_unchanged": ("double", None, None, {"fuse_layer_norm_broadcast_add_mul_residual": 2}),
}


@pytest.mark.parametrize("name", list(SWAPPED_LAYERS))
def test_layers_the_fused_forward_computes_must_compute_as_the_hosts(op_calls, name):
    kind, change, patched, expected_calls = SWAPPED_LAYERS[name]
    host = single_block() if kind == "single" else double_block()
    if change is not None:
        change(host)
    reference = copy.deepcopy(host)
    replacement = zmodules.FluxSingleTransformerBlock if kind == "single" else zmodules.FluxTransformerBlock
    block = replacement(host)
    if patched is not None:
        patch_halving(patched, "forward")  # both blocks see it
    args = block_args() if kind == "single" else double_block_args()
    with torch.no_grad():
        # Tight: the two GELU forms differ by less than 1e-4 here.
        torch.testing.assert_close(block(*args), reference(*args), rtol=1e-5, atol=1e-5)
    assert {k: op_calls[k] for k in expected_calls} == expected_calls
    assert op_calls["triton_flashmix_fwd"] == 1  # its attention runs fused on either road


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


# (weight dtype, input dtype, layer norm with affine parameters); torch's layer
# norm takes a weight of another dtype than its input's only in float32.
ADA_NORM_DTYPES = [
    (w_dtype, x_dtype, affine)
    for w_dtype, x_dtype in [
        (torch.float32, torch.bfloat16), (torch.float32, torch.float16), (torch.float16, torch.bfloat16),
        (torch.bfloat16, torch.float32), (torch.bfloat16, torch.bfloat16), (torch.float16, torch.float16),
    ]
    for affine in (False, True)
    if not affine or w_dtype in (torch.float32, x_dtype)
]


@pytest.mark.parametrize("replacement", ["AdaLayerNormZero", "AdaLayerNormZeroSingle"])
@pytest.mark.parametrize("w_dtype,x_dtype,affine", ADA_NORM_DTYPES, ids=str)
def test_ada_layer_norm_returns_the_host_dtype(op_calls, replacement, w_dtype, x_dtype, affine):
    from diffusers.models import normalization

    torch.manual_seed(0)
    host = getattr(normalization, replacement)(32)
    if affine:
        host.norm = nn.LayerNorm(32, eps=1e-6)
        with torch.no_grad():
            host.norm.weight.normal_()
            host.norm.bias.normal_()
    host.to(w_dtype)
    x = torch.randn(2, 5, 32).to(x_dtype)
    emb = torch.randn(2, 32).to(w_dtype)  # a row per batch item
    with torch.no_grad():
        expected = host(x, emb=emb)
        out = getattr(zmodules, replacement)(host)(x, emb=emb)
    assert out[0].dtype == expected[0].dtype
    torch.testing.assert_close(out, expected, rtol=2e-2, atol=2e-2)
    assert op_calls["fuse_layer_norm_broadcast_add_mul_residual"] == 1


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


# ---------------------------------------------------------------- batches broadcast as the host's


def broadcast_block_args(kind, image, conditioning, text):
    """One call of a double or single block with image tokens, a timestep
    embedding and text tokens of the given batches."""
    g = torch.Generator().manual_seed(1)
    hidden = torch.randn(image, 6, 64, generator=g)
    temb = torch.randn(conditioning, 64, generator=g)
    if kind == "single":
        return hidden, temb
    return hidden, torch.randn(text, 3, 64, generator=g), temb


# (block, image, conditioning, text batches).  The modulated norms and the
# gated projection, where batches meet, run fused.
BLOCK_FUSED = {
    "double": {"fuse_layer_norm_broadcast_add_mul_residual": 4},
    "single": {"fuse_layer_norm_broadcast_add_mul_residual": 1, "fuse_linear_mul_residual": 1},
}
BLOCK_BROADCASTS = [
    ("double", 2, 2, 1),  # text of one prompt, as a pipeline with several images per prompt gives it
    ("double", 1, 2, 1),
    ("double", 1, 2, 2),
    ("double", 2, 1, 2),
    ("single", 1, 2, None),
    ("single", 2, 1, None),
    ("double", 2, 3, 2),  # refused by the host
    ("single", 2, 3, None),
]


@pytest.mark.parametrize("kind, image, conditioning, text", BLOCK_BROADCASTS)
def test_replaced_blocks_broadcast_batches_as_the_host(op_calls, kind, image, conditioning, text):
    host = double_block() if kind == "double" else single_block()
    block = reshaper(nn.ModuleList([copy.deepcopy(host)]))[0]  # its norms replaced too
    args = broadcast_block_args(kind, image, conditioning, text)
    with torch.no_grad():
        try:
            expected = host(*args)
        except RuntimeError as refused:  # as torch refuses shapes that do not broadcast
            with pytest.raises(type(refused)):
                block(*args)
            return
        got = block(*args)
    for out, want in zip(*(o if isinstance(o, tuple) else (o,) for o in (got, expected))):
        assert out.shape == want.shape
        torch.testing.assert_close(out, want, **tolerance(torch.float32))
    assert {k: v for k, v in op_calls.items() if k in BLOCK_FUSED[kind]} == BLOCK_FUSED[kind]


def broadcast_inputs(image, text):
    """Inputs of the whole transformer: text (and pooled text) of ``text`` items
    against latents of ``image`` items, the timestep expanded over the latents'
    batch as diffusers' pipelines pass it."""
    inputs = tiny_flux_inputs(batch=image)
    wider = tiny_flux_inputs(batch=text, seed=2)
    inputs.update(encoder_hidden_states=wider["encoder_hidden_states"],
                  pooled_projections=wider["pooled_projections"],
                  timestep=torch.tensor(0.7).expand(image))
    return inputs


class _Driven:
    """A capture compiler driven as a compile driver drives it: one compiled
    function per input key."""

    def __init__(self, compiler, func):
        self.compiler, self.func, self.compiled = compiler, func, {}

    def __call__(self, *args, **kwargs):
        key = self.compiler.get_inputs_key(self.func, args, kwargs)
        assert key is not None
        if key not in self.compiled:
            self.compiled[key] = self.compiler.compile(self.func, args, kwargs)
        return self.compiled[key](*args, **kwargs)


def on_road(road, model, inputs, monkeypatch):
    """``model`` as ``road`` runs it, called with ``inputs``; the graph roads run
    on the CPU through the fake graph layer."""
    from zolvane.compilers.entrydrive import zolvane_compile
    from zolvane.cuda import graphs
    from zolvane.jit import jitwrap

    if road == "eager":
        return model(**inputs)
    if road == "compile":
        torch._dynamo.reset()
        return zolvane_compile(model, fullgraph=True, backend="aot_eager")(**inputs)
    if road == "lazy_trace":
        return jitwrap.lazy_trace(model)(**inputs)
    from support.fake_cuda import FakeCudaGraphs

    monkeypatch.setattr(graphs, "per_device_execution_envs", {})
    FakeCudaGraphs().install(monkeypatch).treat_cpu_tensors_as_device(monkeypatch, graphs, 0)
    if road == "direct graph":
        return graphs.simple_make_graphed_callable(model, (), inputs)(**inputs)
    if road == "dynamic graph":
        return graphs.make_dynamic_graphed_callable(model)(**inputs)
    return _Driven(graphs.RozuDadarAredaCompiler(), model)(**inputs)


BROADCAST_ROADS = ["eager", "compile", "lazy_trace", "direct graph", "dynamic graph", "capture compiler"]


@pytest.mark.parametrize("road", BROADCAST_ROADS)
@pytest.mark.parametrize("image, text", [(2, 1), (1, 2), (2, 3)], ids=["text-of-one", "image-of-one", "refused"])
def test_replaced_transformer_broadcasts_batches_on_every_road(flux_models, monkeypatch, road, image, text):
    reference = flux_models[torch.float32]
    model = reshaper(copy.deepcopy(reference))
    inputs = broadcast_inputs(image, text)
    try:
        with torch.no_grad():
            try:
                expected = reference(**inputs)[0]
            except RuntimeError as refused:
                with pytest.raises(RuntimeError):
                    on_road(road, model, inputs, monkeypatch)
                assert isinstance(refused, RuntimeError)
                return
            got = on_road(road, model, inputs, monkeypatch)[0]
        assert got.shape == expected.shape
        torch.testing.assert_close(got, expected, **tolerance(torch.float32))
    finally:
        torch._dynamo.reset()
