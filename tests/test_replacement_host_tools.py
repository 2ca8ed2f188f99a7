"""A replaced model beside the tools of the libraries users load on top of it:
accelerate's offload hooks added and removed, a patch of diffusers' own
attention processor class, diffusers' name patterns (layerwise casting, pyramid
attention broadcast, peft's state dict in the LoRA save recipe), a model in
float64, and the messages of misuse.  Each equals the unreplaced tiny Flux
model (or pipeline) doing the same; fused-op calls show where the fused road
still runs."""
import copy
import re

import pytest
import torch
from torch import nn

from accelerate.hooks import ModelHook, add_hook_to_module, remove_hook_from_module
from diffusers import FluxPipeline, PyramidAttentionBroadcastConfig
from diffusers.hooks import apply_layerwise_casting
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
