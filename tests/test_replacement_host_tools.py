"""A replaced model beside the tools of the libraries users load on top of it:
accelerate's offload hooks added and removed, a patch of diffusers' own
attention processor class, diffusers' name patterns (layerwise casting, pyramid
attention broadcast, peft's state dict in the LoRA save recipe), a model in
float64, and the messages of misuse.  Each equals the unreplaced tiny Flux
model (or pipeline) doing the same; fused-op calls show where the fused road
still runs."""
import copy
import functools

import pytest
import torch
from torch import nn

from accelerate.hooks import ModelHook, add_hook_to_module, remove_hook_from_module
from diffusers import FluxPipeline, PyramidAttentionBroadcastConfig
from diffusers.hooks import HookRegistry, apply_layerwise_casting
from diffusers.models import attention_processor as stock_attention
from peft import LoraConfig
from peft.utils import get_peft_model_state_dict

from support.flux import (
    TINY_FUSED, tiny_flux_config, tiny_flux_inputs, tiny_flux_model, tiny_flux_pipeline, tiny_pipeline_kwargs,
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


def fused(op_calls):
    return {k: v for k, v in op_calls.items() if v}


@pytest.fixture(scope="module")
def tiny_model():
    return tiny_flux_model()


def forward(model, **kwargs):
    with torch.no_grad():
        return model(**tiny_flux_inputs(), **kwargs)[0]


def generate(pipe, steps=2):
    with torch.no_grad():
        return pipe(**tiny_pipeline_kwargs(pipe.transformer.config, steps=steps, seed=3)).images


# ---------------------------------------------------------------- accelerate's hooks


class Scaled(nn.Module):
    """A layer with a private parameter of its own (the layer's part)."""

    def __init__(self):
        super().__init__()
        self._scale = nn.Parameter(torch.full((4,), 2.0))

    def forward(self, x):
        return x * self._scale


def test_bookkeeping_attributes_answer_for_the_module_they_were_set_on():
    kept = Scaled()
    wrapper = zmodules.ZolvaneModuleWrapper(kept)
    add_hook_to_module(kept, ModelHook())
    # Set on the kept module, they are not the wrapper's ...
    assert hasattr(kept, "_hf_hook") and not hasattr(wrapper, "_hf_hook") and not hasattr(wrapper, "_old_forward")
    add_hook_to_module(wrapper, ModelHook())
    assert wrapper._hf_hook is not kept._hf_hook and wrapper._old_forward.__self__ is wrapper
    # ... and each is removed from the module it was added to.
    remove_hook_from_module(wrapper)
    assert not hasattr(wrapper, "_hf_hook") and hasattr(kept, "_hf_hook")
    remove_hook_from_module(wrapper, recurse=True)
    assert not hasattr(kept, "_hf_hook") and not hasattr(kept, "_old_forward")
    with pytest.raises(AttributeError):
        del wrapper._hf_hook  # not the kept module's to lose
    # diffusers' hook registry alike.
    registry = HookRegistry.check_if_exists_or_initialize(kept)
    assert HookRegistry.check_if_exists_or_initialize(wrapper) is not registry
    # The layer's own parts are read (and written) through whatever their names.
    assert wrapper._scale is kept._scale
    wrapper._scale = nn.Parameter(torch.ones(4))
    assert "_scale" in kept._parameters and "_scale" not in wrapper._parameters
    torch.testing.assert_close(wrapper(torch.ones(4)), torch.ones(4))


OFFLOAD_SWITCHES = {
    "sequential, then model": ("enable_sequential_cpu_offload", "enable_model_cpu_offload"),
    "model, sequential, model": ("enable_model_cpu_offload", "enable_sequential_cpu_offload",
                                 "enable_model_cpu_offload"),
}


@pytest.mark.parametrize("switches", list(OFFLOAD_SWITCHES))
def test_offload_modes_switch_on_a_replaced_pipeline(tiny_model, op_calls, monkeypatch, switches):
    # diffusers empties the device cache after moving to the CPU; torch has none there.
    monkeypatch.setattr(torch.cpu, "empty_cache", lambda: None, raising=False)
    reference = tiny_flux_pipeline(copy.deepcopy(tiny_model))
    pipe = tiny_flux_pipeline(reshaper(copy.deepcopy(tiny_model)))
    # Each enable first removes every hook of the mode before (remove_all_hooks).
    for enable in OFFLOAD_SWITCHES[switches]:
        for p in (reference, pipe):
            getattr(p, enable)(device="cpu")
    expected = generate(reference)
    op_calls.clear()
    torch.testing.assert_close(generate(pipe), expected, rtol=1e-5, atol=2e-5)
    last = OFFLOAD_SWITCHES[switches][-1]
    if last == "enable_model_cpu_offload":
        # Hooks on the whole transformer only: the replaced layers run fused,
        # also those whose sequential hooks were removed.
        assert fused(op_calls) == {k: 2 * v for k, v in TINY_FUSED.items()}
    else:
        # Every layer with weights moves them in a hook: all run as written.
        assert fused(op_calls) == {}


def offload_hooks(model):
    """{path in the original model: the name prefix of the weights its hook
    loads} of every module carrying an offload hook."""
    with zmodules.unreplaced_names():
        return {name: getattr(getattr(m._hf_hook, "weights_map", None), "prefix", None)
                for name, m in model.named_modules() if "_hf_hook" in m.__dict__}


def test_offload_a_lora_load_enables_again_hooks_the_original_layers(tiny_model, monkeypatch):
    # Loading adapters takes the pipeline's offloading off and puts it back, on
    # the accelerator it finds: here, the CPU.
    monkeypatch.setattr(FluxPipeline, "enable_sequential_cpu_offload",
                        functools.partialmethod(FluxPipeline.enable_sequential_cpu_offload, device="cpu"))
    g = torch.Generator().manual_seed(0)
    lora = {}
    for path, layer in tiny_model.named_modules():
        if path.endswith("attn.to_q"):
            lora[f"transformer.{path}.lora_A.weight"] = 0.3 * torch.randn(4, layer.in_features, generator=g)
            lora[f"transformer.{path}.lora_B.weight"] = 0.3 * torch.randn(layer.out_features, 4, generator=g)
    pipes = [tiny_flux_pipeline(copy.deepcopy(tiny_model)), tiny_flux_pipeline(reshaper(copy.deepcopy(tiny_model)))]
    for pipe in pipes:
        pipe.enable_sequential_cpu_offload()
        pipe.load_lora_weights(dict(lora), adapter_name="x")
    # Every layer holding weights is hooked at its place in the original model
    # (the replaced ones' kept layers), and its hook loads the weights of that
    # name.  (accelerate cannot offload a model sequentially a second time on
    # the CPU: no generation here.)
    hooks = offload_hooks(pipes[1].transformer)
    assert hooks == offload_hooks(pipes[0].transformer)
    assert hooks["transformer_blocks.0.attn.norm_q"] == "transformer_blocks.0.attn.norm_q."


# ---------------------------------------------------------------- a patched stock processor class


@pytest.fixture
def stock_processor_patch(monkeypatch):
    """Patches ``FluxAttnProcessor2_0.__call__`` of diffusers as attention-map
    probes do: the original runs, its outputs are recorded and scaled."""
    # Made before any patch, as in a process that replaced a model before: the
    # first one made finds diffusers' own functions.
    zattention.FluxAttnProcessor2_0(), zattention.FusedFluxAttnProcessor2_0()
    original = stock_attention.FluxAttnProcessor2_0.__call__
    probed = []

    def probe(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None,
              probe_scale=1.5):
        out = original(self, attn, hidden_states, encoder_hidden_states, attention_mask, image_rotary_emb)
        probed.append(type(self))
        return tuple(o * probe_scale for o in out) if isinstance(out, tuple) else out * probe_scale

    def patch():
        monkeypatch.setattr(stock_attention.FluxAttnProcessor2_0, "__call__", probe)
        return probed

    def undo():
        monkeypatch.setattr(stock_attention.FluxAttnProcessor2_0, "__call__", original)

    return patch, undo


@pytest.mark.parametrize("when", ["before", "after", "after a compiled call"])
def test_a_patched_stock_processor_class_runs_as_the_patched_original(tiny_model, op_calls, stock_processor_patch,
                                                                       when):
    patch, undo = stock_processor_patch
    unpatched = forward(tiny_model)
    reference = copy.deepcopy(tiny_model)
    if when == "before":
        probed = patch()
    model = run = reshaper(copy.deepcopy(tiny_model))
    torch._dynamo.reset()
    try:
        if when == "after a compiled call":
            run = torch.compile(model, backend="eager")
            torch.testing.assert_close(forward(run), unpatched, rtol=1e-5, atol=1e-5)
        if when != "before":
            probed = patch()
        # Keyword arguments only the patched processor takes reach it (eagerly:
        # a compiled call passes those of the package's processor).
        for joint in ({}, {"probe_scale": 2.0})[: 1 if run is not model else 2]:
            expected = forward(reference, joint_attention_kwargs=joint)
            assert not torch.allclose(expected, unpatched)
            probed.clear()
            op_calls.clear()
            torch.testing.assert_close(forward(run, joint_attention_kwargs=joint), expected, rtol=1e-5, atol=1e-5)
            assert len(probed) == 2 and op_calls["triton_apply_rotary_emb"] == 0
        # Undone, the package's processor runs again.
        undo()
        op_calls.clear()
        torch.testing.assert_close(forward(run), unpatched, rtol=1e-5, atol=1e-5)
        assert fused(op_calls) == TINY_FUSED
    finally:
        torch._dynamo.reset()


# ---------------------------------------------------------------- name patterns


SKIPPED = r"transformer_blocks\.0\.ff\."  # the MLP of the first two-stream block


def casting_method(model):
    model.enable_layerwise_casting(storage_dtype=torch.float8_e4m3fn, compute_dtype=torch.float32,
                                   skip_modules_pattern=[SKIPPED])


def casting_classes(model):
    from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock

    model.enable_layerwise_casting(storage_dtype=torch.float8_e4m3fn, compute_dtype=torch.float32,
                                   skip_modules_pattern=[SKIPPED], skip_modules_classes=(FluxSingleTransformerBlock,))


def casting_function(model):
    # A free function takes the original names inside unreplaced_names(), as
    # the README says.
    with zmodules.unreplaced_names():
        apply_layerwise_casting(model, torch.float8_e4m3fn, torch.float32, skip_modules_pattern=[SKIPPED])


@pytest.mark.parametrize("cast", [casting_method, casting_classes, casting_function],
                         ids=["model method", "model method with classes", "free function"])
def test_layerwise_casting_skips_what_its_patterns_name_in_the_original(tiny_model, cast):
    reference = copy.deepcopy(tiny_model)
    model = reshaper(copy.deepcopy(tiny_model))
    cast(reference)
    cast(model)
    with zmodules.unreplaced_names():
        dtypes = {name: p.dtype for name, p in model.named_parameters()}
    assert dtypes == {name: p.dtype for name, p in reference.named_parameters()}
    assert dtypes["transformer_blocks.0.ff.net.2.weight"] == torch.float32
    assert dtypes["transformer_blocks.0.ff_context.net.2.weight"] == torch.float8_e4m3fn
    assert dtypes["single_transformer_blocks.0.proj_out.weight"] == (
        torch.float32 if cast is casting_classes else torch.float8_e4m3fn)
    torch.testing.assert_close(forward(model), forward(reference), rtol=1e-5, atol=1e-5)


def test_pyramid_attention_broadcast_caches_the_blocks_its_identifiers_name(tiny_model):
    uncached = generate(tiny_flux_pipeline(copy.deepcopy(tiny_model)), steps=4)
    outputs, cached = [], []
    for model in (copy.deepcopy(tiny_model), reshaper(copy.deepcopy(tiny_model))):
        pipe = tiny_flux_pipeline(model)
        pipe.transformer.enable_cache(PyramidAttentionBroadcastConfig(
            spatial_attention_block_identifiers=[r"transformer_blocks\.0\.attn"], spatial_attention_block_skip_range=2,
            spatial_attention_timestep_skip_range=(-1, 1001), current_timestep_callback=lambda: pipe.current_timestep))
        with zmodules.unreplaced_names():
            cached.append([name for name, m in model.named_modules() if "_diffusers_hook" in m.__dict__])
        outputs.append(generate(pipe, steps=4))
    assert cached[1] == cached[0] and "transformer_blocks.0.attn" in cached[0]
    torch.testing.assert_close(outputs[1], outputs[0], rtol=1e-5, atol=2e-5)
    assert not torch.allclose(outputs[0], uncached)  # the cache was in use


def test_readme_lora_save_recipe_names_the_original_layers(tiny_model, tmp_path):
    pipe = tiny_flux_pipeline(reshaper(copy.deepcopy(tiny_model)))
    torch.manual_seed(5)
    pipe.transformer.add_adapter(LoraConfig(r=4, lora_alpha=4, target_modules=["to_q", "proj_mlp", "ff.net.2"],
                                            init_lora_weights=False))
    with zmodules.unreplaced_names():
        FluxPipeline.save_lora_weights(tmp_path, transformer_lora_layers=get_peft_model_state_dict(pipe.transformer))
    unreplaced = tiny_flux_pipeline(copy.deepcopy(tiny_model))
    unreplaced.load_lora_weights(tmp_path)
    assert not torch.allclose(generate(unreplaced), generate(tiny_flux_pipeline(copy.deepcopy(tiny_model))))
    torch.testing.assert_close(generate(unreplaced), generate(pipe), rtol=1e-5, atol=2e-5)


# ---------------------------------------------------------------- float64


@pytest.mark.parametrize("order", ["double, then reshaper", "reshaper, then double"])
def test_a_float64_model_computes_as_the_unreplaced_one(tiny_model, op_calls, order):
    reference = copy.deepcopy(tiny_model).double()
    model = copy.deepcopy(tiny_model)
    model = reshaper(model.double()) if order == "double, then reshaper" else reshaper(model).double()
    inputs = tiny_flux_inputs(dtype=torch.float64)
    with torch.no_grad():
        expected = reference(**inputs)[0]
        op_calls.clear()
        out = model(**inputs)[0]
    assert out.dtype == torch.float64
    torch.testing.assert_close(out, expected, rtol=1e-12, atol=1e-12)
    assert fused(op_calls) == {}


# ---------------------------------------------------------------- misuse


def wrong_head_count(model):
    model = reshaper(model)
    model.transformer_blocks[0].attn.heads = 4  # heads of 8 channels where the norms take 16
    forward(model)


MISUSES = {
    "a pipeline": (lambda model: reshaper(tiny_flux_pipeline(model)), TypeError,
                   r"got a FluxPipeline, whose transformer is one: reshaper\(pipe\.transformer\)"),
    "not a module": (lambda model: reshaper({"transformer": model}), TypeError,
                     r"^reshaper replaces the layers of a torch\.nn\.Module in place; got a dict$"),
    "wrong head count": (wrong_head_count, RuntimeError,
                         r"RMS norm of size 16 given an input whose last dimension is 8 \(input shape \(1, 4, 16, 8\)\)"),
}


@pytest.mark.parametrize("misuse", list(MISUSES))
def test_misuse_is_refused_in_words(tiny_model, misuse):
    call, error, message = MISUSES[misuse]
    with pytest.raises(error, match=message):
        call(copy.deepcopy(tiny_model))
