"""What users do to a model after ``reshaper``: sub-layers, parameters and
settings assigned to its replaced layers (eagerly, in grad mode, with a
processor of their own, after a compiled call) and LoRA adapters loaded,
switched and removed by the original model's layer names.  Each equals the
unreplaced tiny Flux model doing the same; fused-op calls show which layers
still run fused."""
import copy

import pytest
import torch
from torch import nn

from diffusers.models import attention_processor as stock_attention
from diffusers.models.attention import FeedForward
from peft import LoraConfig, inject_adapter_in_model
from peft.tuners.lora import LoraLayer
from peft.utils import get_peft_model_state_dict

from support.flux import (
    TINY_FUSED, tiny_flux_config, tiny_flux_inputs, tiny_flux_model, tiny_flux_pipeline, tiny_fused_but,
    tiny_pipeline_call,
)
from support.fp8ref import DIFFUSERS_ATTENTION_OPS, DIFFUSERS_FUSED_OPS, count_calls
from zolvane.compilers.reshaper import reshaper
from zolvane.nn import attention_processor as zattention
from zolvane.nn import layers as zlayers
from zolvane.nn import modules as zmodules

@pytest.fixture
def op_calls(monkeypatch):
    return count_calls(monkeypatch, zmodules, DIFFUSERS_FUSED_OPS + DIFFUSERS_ATTENTION_OPS,
                       also=(zlayers, zattention))


@pytest.fixture(scope="module")
def tiny_model():
    return tiny_flux_model()


def forward(model, grad=False):
    with torch.set_grad_enabled(grad):
        return model(**tiny_flux_inputs())[0]


# ---------------------------------------------------------------- writes


class ShiftedGELU(nn.GELU):
    """A tanh GELU whose own forward computes something else."""

    def forward(self, input):
        return super().forward(input) + 0.1


def swap_act_mlp(make):
    def write(model):
        model.single_transformer_blocks[0].act_mlp = make()

    return write


def act_mlp_deleted_then_set(model):
    block = model.single_transformer_blocks[0]
    del block.act_mlp
    block.act_mlp = nn.GELU(approximate="tanh")


def new_query_norm_weight(model):
    norm_q = model.transformer_blocks[0].attn.norm_q
    norm_q.weight = nn.Parameter(torch.randn(norm_q.weight.shape))


def new_proj_out(model):
    old = model.single_transformer_blocks[0].proj_out
    model.single_transformer_blocks[0].proj_out = nn.Linear(old.in_features, old.out_features)


def new_ff_context(model):
    dim = model.inner_dim
    model.transformer_blocks[0].ff_context = FeedForward(dim, dim_out=dim, activation_fn="gelu-approximate")


def setting(path, name, value):
    def write(model):
        setattr(model.get_submodule(path), name, value)

    return write


# name: (write, both models seeded alike first; fused-op calls of one no_grad
# forward after it).  A swapped activation the single block's GEMM cannot
# apply runs the block as written; a new feed-forward module is called (its
# GELU was never replaced); everything else still runs fused.
WRITES = {
    "unchanged": (lambda model: None, TINY_FUSED),
    "act_mlp_silu": (swap_act_mlp(nn.SiLU), tiny_fused_but(act_matmul_and_act=1, fuse_linear_mul_residual=1)),
    "act_mlp_own_forward": (swap_act_mlp(lambda: ShiftedGELU(approximate="tanh")),
                            tiny_fused_but(act_matmul_and_act=1, fuse_linear_mul_residual=1)),
    "act_mlp_deleted_then_set": (act_mlp_deleted_then_set, TINY_FUSED),
    "norm_q_weight": (new_query_norm_weight, TINY_FUSED),
    "proj_out": (new_proj_out, TINY_FUSED),
    "ff_context": (new_ff_context, tiny_fused_but(act_matmul_and_act=1)),
    "time_proj_scale": (setting("time_text_embed.time_proj", "scale", 2), TINY_FUSED),
    "norm2_eps": (setting("transformer_blocks.0.norm2", "eps", 1e-2), TINY_FUSED),
    "gelu_approximate": (setting("transformer_blocks.0.ff.net.0", "approximate", "none"), TINY_FUSED),
}


class UserProcessor(stock_attention.FluxAttnProcessor2_0):
    """A processor of the user's own: replaced blocks run as written."""


MODES = ("no_grad", "grad", "user_processor")


def written(model, name, seed=0):
    torch.manual_seed(seed)
    WRITES[name][0](model)
    return model


def unwrapped_keys(model):
    return [key.replace(".zolvane_wrapper_model", "") for key in model.state_dict()]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", list(WRITES))
def test_a_write_after_reshaper_equals_the_same_write_unreplaced(tiny_model, op_calls, name, mode):
    reference = copy.deepcopy(tiny_model)
    model = reshaper(copy.deepcopy(tiny_model))
    if mode == "user_processor":
        for m in (reference, model):
            m.set_attn_processor(UserProcessor())
    written(reference, name)
    written(model, name)
    expected = forward(reference, grad=mode == "grad")
    op_calls.clear()
    out = forward(model, grad=mode == "grad")
    torch.testing.assert_close(out, expected, rtol=1e-5, atol=1e-5)
    fused = {k: v for k, v in op_calls.items() if v}
    if mode == "no_grad":
        assert fused == WRITES[name][1]
    elif mode == "grad":
        assert fused == {}
    # One set of keys, each as the README documents it: the unreplaced model's
    # keys with the replaced layers' level in them, no stale duplicate.
    keys = unwrapped_keys(model)
    assert len(set(keys)) == len(keys) and sorted(keys) == sorted(reference.state_dict())


@pytest.mark.parametrize("name", ["norm_q_weight", "proj_out", "ff_context"])
def test_a_state_dict_written_after_reshaper_loads_back(tiny_model, name):
    model = written(reshaper(copy.deepcopy(tiny_model)), name)
    other = written(reshaper(copy.deepcopy(tiny_model)), name, seed=1)
    with torch.no_grad():
        assert not torch.allclose(forward(other), forward(model))
        other.load_state_dict(model.state_dict())
        torch.testing.assert_close(forward(other), forward(model), rtol=0, atol=0)


# The writes one after another on one compiled model: a setting read by the
# fused forward recompiles it, a new layer or parameter is a new graph input.
# Through TorchDynamo alone, and one through Inductor too.
COMPILED_WRITES = {"eager": [name for name in WRITES if name != "unchanged"], "zolvane": ["time_proj_scale"]}


@pytest.mark.parametrize("backend", list(COMPILED_WRITES))
def test_writes_after_a_compiled_call_equal_the_same_writes_unreplaced(tiny_model, backend):
    from zolvane.compilers.entrydrive import zolvane_compile

    reference = copy.deepcopy(tiny_model)
    model = reshaper(copy.deepcopy(tiny_model))
    torch._dynamo.reset()
    try:
        compiled = zolvane_compile(model, fullgraph=True, backend=backend)
        with torch.no_grad():
            torch.testing.assert_close(compiled(**tiny_flux_inputs())[0], forward(reference), rtol=1e-4, atol=1e-4)
            for name in COMPILED_WRITES[backend]:
                written(reference, name)
                written(model, name)
                torch.testing.assert_close(compiled(**tiny_flux_inputs())[0], forward(reference), rtol=1e-4,
                                           atol=1e-4, msg=name)
    finally:
        torch._dynamo.reset()


# ---------------------------------------------------------------- LoRA by the original names

INSIDE_BLOCKS = ("attn.to_q", "attn.to_k", "attn.to_v", "proj_mlp", "proj_out", "ff.net.0.proj", "norm1.linear")
TARGETS = {"inside_blocks": INSIDE_BLOCKS, "inside_and_outside": INSIDE_BLOCKS + ("x_embedder",)}


def lora_state_dict(model, suffixes, seed, roots=("transformer_blocks.", "single_transformer_blocks.", "x_embedder")):
    """A LoRA (rank 4) for every linear layer of ``model`` below ``roots`` whose
    path ends in one of ``suffixes``, keyed as diffusers saves it:
    "transformer." and the layer's path in the unreplaced model."""
    g = torch.Generator().manual_seed(seed)
    state = {}
    for path, layer in model.named_modules():
        if isinstance(layer, nn.Linear) and path.startswith(roots) and path.endswith(suffixes):
            state[f"transformer.{path}.lora_A.weight"] = 0.3 * torch.randn(4, layer.in_features, generator=g)
            state[f"transformer.{path}.lora_B.weight"] = 0.3 * torch.randn(layer.out_features, 4, generator=g)
    return state


class ModelCalls:
    """The LoRA calls of a diffusers model."""

    def __init__(self, model):
        self.model = self.transformer = model

    def load(self, state, name):
        self.model.load_lora_adapter(dict(state), adapter_name=name, prefix="transformer")

    def __getattr__(self, name):
        return getattr(self.model, "unload_lora" if name == "unload_lora_weights" else name)


class PipelineCalls:
    """The same calls on a pipeline around the model."""

    def __init__(self, model):
        self.pipe = tiny_flux_pipeline(model)
        self.transformer = model

    def load(self, state, name):
        self.pipe.load_lora_weights(dict(state), adapter_name=name)

    def __getattr__(self, name):
        return getattr(self.pipe, name)


def lora_steps(targets, model):
    """(step, what it does to a model's or a pipeline's LoRA calls)."""
    first = lora_state_dict(model, targets, seed=1)
    second = lora_state_dict(model, targets, seed=2)
    return [
        ("load", lambda calls: calls.load(first, "a")),
        ("weight", lambda calls: calls.set_adapters(["a"], [0.5])),
        ("disable", lambda calls: calls.disable_lora()),
        ("enable", lambda calls: calls.enable_lora()),
        ("load_second", lambda calls: calls.load(second, "b")),
        ("switch", lambda calls: calls.set_adapters("a")),
        ("both", lambda calls: calls.set_adapters(["a", "b"], [1.0, 0.5])),
        ("delete", lambda calls: calls.delete_adapters("b")),
        ("fuse", lambda calls: calls.fuse_lora()),
        ("unfuse", lambda calls: calls.unfuse_lora()),
        ("unload", lambda calls: calls.unload_lora_weights()),
    ]


def lora_layers(model):
    return sum(isinstance(m, LoraLayer) for m in model.modules())


@pytest.mark.parametrize("entry", ["load_lora_adapter", "pipeline"])
@pytest.mark.parametrize("targets", list(TARGETS))
def test_lora_after_reshaper_equals_the_unreplaced_model(tiny_model, op_calls, targets, entry):
    make = ModelCalls if entry == "load_lora_adapter" else PipelineCalls
    reference = make(copy.deepcopy(tiny_model))
    replaced = make(reshaper(copy.deepcopy(tiny_model)))
    inputs = tiny_flux_inputs()
    # Adapters run fused, as on a model they were loaded into before reshaper.
    for step, do in lora_steps(TARGETS[targets], tiny_model):
        do(reference)
        do(replaced)
        assert lora_layers(replaced.transformer) == lora_layers(reference.transformer), step
        with torch.no_grad():
            expected = reference.transformer(**inputs)[0]
            op_calls.clear()
            out = replaced.transformer(**inputs)[0]
        torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4, msg=step)
        assert {k: v for k, v in op_calls.items() if v} == TINY_FUSED, step
    if entry == "pipeline":
        torch.testing.assert_close(tiny_pipeline_call(replaced.pipe), tiny_pipeline_call(reference.pipe),
                                   rtol=1e-4, atol=1e-4)


def stray_keys_of_a_guidance_model(model):
    """A LoRA trained on a guidance-distilled model (its guidance embedder
    among the layers), for a model without one."""
    guided = tiny_flux_model(config=tiny_flux_config(guidance_embeds=True))
    return lora_state_dict(guided, ("attn.to_q", "guidance_embedder.linear_1"), seed=1,
                           roots=("transformer_blocks.", "single_transformer_blocks.", "time_text_embed."))


def stray_keys_of_no_layer(model):
    state = lora_state_dict(model, ("attn.to_q", "x_embedder"), seed=1)
    state.update({key.replace("attn.to_q", "attn.to_nothing"): value
                  for key, value in state.items() if "transformer_blocks.0.attn.to_q" in key})
    return state


def a_half_missing(model):
    """A LoRA whose single-stream query projection lacks its second factor."""
    state = lora_state_dict(model, ("attn.to_q",), seed=1)
    return {key: value for key, value in state.items() if not ("single" in key and "lora_B" in key)}


# name: (LoRA of the tiny model, adapter layers it gets, a word of the warning)
UNFITTING_KEYS = {
    "guidance embedder": (stray_keys_of_a_guidance_model, 2, "unexpected keys found in the model: time_text_embed"),
    "layer of no name": (stray_keys_of_no_layer, 3, "unexpected keys found in the model: transformer_blocks.0.attn"),
    "half missing": (a_half_missing, 2, "missing keys in the model: single_transformer_blocks.0.attn.to_q.lora_B"),
}


def unhandled_keys_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "diffusers.utils.peft_utils"]


# (A pipeline's own conversion of Flux LoRAs refuses a half-missing one.)
@pytest.mark.parametrize("unfitting, entry", [(name, entry) for name in UNFITTING_KEYS for entry in (
    "load_lora_adapter", "pipeline") if (name, entry) != ("half missing", "pipeline")])
def test_adapter_keys_that_do_not_fit_are_warned_about_as_on_the_unreplaced_model(tiny_model, caplog, unfitting,
                                                                                  entry):
    make = ModelCalls if entry == "load_lora_adapter" else PipelineCalls
    lora, layers, words = UNFITTING_KEYS[unfitting]
    state = lora(tiny_model)
    warnings, outputs = [], []
    for calls in (make(copy.deepcopy(tiny_model)), make(reshaper(copy.deepcopy(tiny_model)))):
        caplog.clear()
        calls.load(state, "x")  # what fits loads
        warnings.append(unhandled_keys_warnings(caplog))
        assert lora_layers(calls.transformer) == layers
        outputs.append(forward(calls.transformer))
    # The same warning, naming the keys as the original model names them.
    assert warnings[1] == warnings[0] and len(warnings[0]) == 1 and words in warnings[0][0]
    torch.testing.assert_close(outputs[1], outputs[0], rtol=1e-5, atol=1e-5)


def test_adapters_a_replaced_model_saves_load_into_either_model(tmp_path, tiny_model):
    state = lora_state_dict(tiny_model, INSIDE_BLOCKS, seed=1)
    source = reshaper(copy.deepcopy(tiny_model))
    source.load_lora_adapter(dict(state), adapter_name="x", prefix="transformer")
    expected = forward(source)
    # Saved by diffusers (the original model's names), and as the model's own
    # state dict gives it (with the replaced layers' level).
    source.save_lora_adapter(tmp_path, adapter_name="x")
    own = {f"transformer.{key}": value for key, value in get_peft_model_state_dict(source, adapter_name="x").items()}
    assert any(".zolvane_wrapper_model." in key for key in own)
    for target in (copy.deepcopy(tiny_model), reshaper(copy.deepcopy(tiny_model))):
        target.load_lora_adapter(str(tmp_path), adapter_name="saved", prefix=None, use_safetensors=True)
        torch.testing.assert_close(forward(target), expected, rtol=1e-5, atol=1e-5)
    # The adapter given by position or by its parameter's name.
    for given in ({"pretrained_model_name_or_path_or_dict": own}, {}):
        again = reshaper(copy.deepcopy(tiny_model))
        again.load_lora_adapter(*([] if given else [own]), adapter_name="own", prefix="transformer", **given)
        torch.testing.assert_close(forward(again), expected, rtol=1e-5, atol=1e-5)


def test_names_under_unreplaced_names_are_the_unreplaced_models(tiny_model):
    model = reshaper(copy.deepcopy(tiny_model))
    with zmodules.unreplaced_names():
        names = [name for name, _ in model.named_modules()]
        assert list(dict.fromkeys(names)) == [name for name, _ in tiny_model.named_modules()]
        assert [name for name, _ in model.named_parameters()] == [name for name, _ in tiny_model.named_parameters()]
        assert list(model.state_dict()) == list(tiny_model.state_dict())
        # So peft itself finds layers by those names.
        inject_adapter_in_model(LoraConfig(r=2, target_modules=["transformer_blocks.0.attn.to_q"]), model)
    # Outside it, the names follow the module tree (the documented layout).
    assert "transformer_blocks.0.zolvane_wrapper_model.norm1.zolvane_wrapper_model.linear.weight" in model.state_dict()
    # diffusers' adapter methods name them so by themselves.
    model.add_adapter(LoraConfig(r=2, target_modules=["single_transformer_blocks.0.proj_mlp"]), adapter_name="b")
    assert [name for name, m in model.named_modules() if isinstance(m, LoraLayer)] == [
        "transformer_blocks.0.zolvane_wrapper_model.attn.to_q",
        "single_transformer_blocks.0.zolvane_wrapper_model.proj_mlp",
    ]
