"""The replacement modules of the diffusers side against the pinned diffusers
layers they replace: the wrapper base, each replacement in float32 with one and
two batch items (different conditioning per item), plain and fp8 weights, the
float16 guards, and the whole tiny Flux transformer after ``reshaper``.  Fused
roads are shown by counting the fused ops each forward calls."""
import collections
import copy
import subprocess
import sys
import textwrap

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from zolvane.compilers.reshaper import reshaper
from zolvane.kernels.utils import fp8_quantize
from zolvane.nn import attention_processor as zattention
from zolvane.nn import layers as zlayers
from zolvane.nn import modules as zmodules
from zolvane.quantization import lowbits

import diffusers  # noqa: E402 - pinned: a broken install must fail, not skip
from diffusers.models import attention_processor as stock_attention  # noqa: E402
from diffusers.models.activations import GELU as DiffusersGELU  # noqa: E402
from diffusers.models.embeddings import Timesteps as DiffusersTimesteps  # noqa: E402
from diffusers.models.normalization import (  # noqa: E402
    AdaLayerNormZero as DiffusersAdaLayerNormZero,
    AdaLayerNormZeroSingle as DiffusersAdaLayerNormZeroSingle,
    RMSNorm as DiffusersRMSNorm,
)
from diffusers.models.transformers.transformer_flux import (  # noqa: E402
    FluxSingleTransformerBlock as DiffusersSingleBlock,
    FluxTransformerBlock as DiffusersBlock,
)

from support.fp8ref import DIFFUSERS_ATTENTION_OPS as _ATTENTION_OPS  # noqa: E402
from support.fp8ref import DIFFUSERS_FUSED_OPS as _FUSED_OPS  # noqa: E402


@pytest.fixture(autouse=True)
def without_autograd():
    """The replacements' fused roads are for inference: with autograd on they run
    the modules they replaced."""
    with torch.no_grad():
        yield


@pytest.fixture
def op_calls(monkeypatch):
    """Counts the fused-op calls of the replacement modules and the attention
    processors (each op is one kernel launcher)."""
    calls = collections.Counter()

    def counting(module, name):
        real = getattr(module, name)

        def op(*args, **kwargs):
            calls[name] += 1
            return real(*args, **kwargs)

        monkeypatch.setattr(module, name, op)

    for name in _FUSED_OPS:
        for module in (zmodules, zlayers):
            if hasattr(module, name):
                counting(module, name)
    for name in _ATTENTION_OPS:
        counting(zattention, name)
    return calls


def replaced(module):
    """``module`` after the transformation walk (run on a holder, whose root
    itself is never replaced)."""
    holder = nn.ModuleList([module])
    reshaper(holder)
    return holder[0]


def fp8_linear(linear, act_per_tensor=True, weight_per_tensor=True):
    return lowbits.Fp8QuantLinear.from_linear(
        linear, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
    )


class FakeQuantLinear(nn.Module):
    """What an fp8 linear layer computes, in float: the activation quantized as
    the fused ops quantize it, times the dequantized weight."""

    def __init__(self, quantized):
        super().__init__()
        self.quantized = quantized

    def forward(self, x):
        q = self.quantized
        per_tensor = q.act_per_tensor
        fp8_x, scale = fp8_quantize(x, q.fp8_dtype, None if per_tensor else lowbits_per_token())
        x = fp8_x.float() * (scale if per_tensor else scale.unsqueeze(-1))
        w = q.weight.float() * (q.w_scale.float() if q.weight_per_tensor else q.w_scale.float()[:, None])
        return F.linear(x, w, None if q.bias is None else q.bias.float())


def lowbits_per_token():
    from zolvane.kernels.utils import QuantType

    return QuantType.PER_TOKEN


def quantize_projections(module, names, reference, **flags):
    """Puts fp8 layers in place of ``module``'s linear layers ``names`` and the
    matching fake-quantized layers into ``reference``."""
    for name in names:
        parent, _, attr = name.rpartition(".")
        holder = module.get_submodule(parent) if parent else module
        ref_holder = reference.get_submodule(parent) if parent else reference
        q = fp8_linear(getattr(holder, attr), **flags)
        setattr(holder, attr, q)
        setattr(ref_holder, attr, FakeQuantLinear(copy.deepcopy(q)))


# ---------------------------------------------------------------- the wrapper base


class Named(nn.Module):
    def __init__(self, text):
        super().__init__()
        self.text = text

    def extra_repr(self):
        return self.text

    def __repr__(self):
        return self.text


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.Identity()


class Empty(nn.Module):
    def __repr__(self):
        return ""


@pytest.mark.parametrize(
    "kept, text",
    [
        (nn.Linear(4, 8), "ZolvaneWrapper.Linear(Linear(in_features=4, out_features=8, bias=True))"),
        (Block(), "ZolvaneWrapper.Block(\n  Block(\n    (norm): Identity()\n  )\n)"),
        (Empty(), "ZolvaneWrapper.Empty()"),
    ],
    ids=["one-line", "several-lines", "empty"],
)
def test_wrapper_text_form(kept, text):
    assert repr(zmodules.ZolvaneModuleWrapper(kept)) == text


def test_wrapper_keeps_the_module_and_reads_through_it():
    linear = nn.Linear(4, 8)
    wrapper = zmodules.ZolvaneModuleWrapper(org_model=linear)
    x = torch.randn(3, 4)
    assert wrapper.weight is linear.weight and wrapper.in_features == 4
    assert torch.equal(wrapper(x), linear(x))
    assert [id(p) for p in wrapper.parameters()] == [id(linear.weight), id(linear.bias)]
    assert list(wrapper.state_dict()) == ["zolvane_wrapper_model.weight", "zolvane_wrapper_model.bias"]
    wrapper.eval()
    assert wrapper.training is False and linear.training is False
    with pytest.raises(AttributeError, match="no_such"):
        wrapper.no_such
    assert not hasattr(wrapper, "no_such")
    with pytest.raises(AttributeError):
        del wrapper.no_such


class Holder(zmodules.ZolvaneModuleWrapper):
    """A replacement with an entry of its own."""

    def __init__(self, org_model):
        super().__init__(org_model)
        self.register_buffer("own", torch.zeros(1))


_NEW_WEIGHT = nn.Parameter(torch.ones(8, 4))
_NEW_NORM = nn.LayerNorm(8)

# name: (write on the replacement of a Linear kept together with a norm, what
# the kept module then holds).  Whatever the kind of write, a name the kept
# module has is the kept module's: the replacement reads it there, and
# state_dict() holds it once, where the kept module's entries are.
_WRITES_ON_A_REPLACEMENT = {
    "setting": (lambda w: setattr(w, "in_features", 99), lambda kept: kept.in_features == 99),
    "parameter": (lambda w: setattr(w, "weight", _NEW_WEIGHT), lambda kept: kept.weight is _NEW_WEIGHT),
    "registered_parameter": (lambda w: w.register_parameter("weight", _NEW_WEIGHT),
                             lambda kept: kept.weight is _NEW_WEIGHT),
    "module": (lambda w: setattr(w, "norm", _NEW_NORM), lambda kept: kept.norm is _NEW_NORM),
    "added_module": (lambda w: w.add_module("norm", _NEW_NORM), lambda kept: kept.norm is _NEW_NORM),
    "deleted": (lambda w: delattr(w, "bias"), lambda kept: not hasattr(kept, "bias")),
}


@pytest.mark.parametrize("name", list(_WRITES_ON_A_REPLACEMENT))
def test_writes_on_a_replacement_reach_the_kept_module(name):
    write, holds = _WRITES_ON_A_REPLACEMENT[name]
    kept = nn.Linear(4, 8)
    kept.norm = nn.LayerNorm(8)
    wrapper = Holder(kept)
    keys = list(wrapper.state_dict())
    write(wrapper)
    assert holds(kept)
    assert set(vars(wrapper)) & {"in_features", "weight", "norm", "bias"} == set()
    assert list(wrapper._modules) == ["zolvane_wrapper_model"] and list(wrapper._parameters) == []
    if name != "deleted":
        assert list(wrapper.state_dict()) == keys
    # Its own entries, and names neither has, stay the replacement's.
    wrapper.own = torch.ones(1)
    wrapper.note = "mine"
    assert wrapper._buffers["own"].item() == 1 and vars(wrapper)["note"] == "mine"
    assert not hasattr(kept, "own") and not hasattr(kept, "note")


def test_wrapper_falls_back_on_missing_attributes_only():
    class Failing(zmodules.ZolvaneModuleWrapper):
        @property
        def weight(self):
            raise RuntimeError("broken property")

        @property
        def bias(self):
            return self.not_there_either

    wrapper = Failing(nn.Linear(2, 2))
    with pytest.raises(RuntimeError, match="broken property"):
        wrapper.weight
    # A property that fails for lack of an attribute: the kept module answers,
    # as for any attribute the wrapper does not have.
    assert wrapper.bias is wrapper.zolvane_wrapper_model.bias


def test_modulation_record():
    a, b, c = torch.zeros(1), torch.ones(1), torch.zeros(2)
    assert zmodules.ModulationOut(a, b, c).scale is b
    assert zmodules.ModulationOut(shift=a, scale=b, gate=c) == zmodules.ModulationOut(a, b, c)
    with pytest.raises(TypeError):
        zmodules.ModulationOut(a, b)


# ------------------------------------------------- replacements against diffusers


def _gelu(approximate, fp8=False):
    def build():
        layer = DiffusersGELU(16, 48, approximate=approximate)
        reference = copy.deepcopy(layer)
        if fp8:
            quantize_projections(layer, ["proj"], reference)
        return layer, reference, lambda m, b: m(torch.randn(b, 5, 16))

    return build


def _layer_norm(affine):
    def build():
        norm = nn.LayerNorm(16, elementwise_affine=affine, eps=1e-6)
        if affine:
            nn.init.normal_(norm.weight)
            nn.init.normal_(norm.bias)
        return norm, copy.deepcopy(norm), lambda m, b: m(torch.randn(b, 5, 16))

    return build


def _rms_norm(shape):
    def build():
        norm = DiffusersRMSNorm(32, eps=1e-6)
        nn.init.normal_(norm.weight)
        if len(shape) == 4:
            # Per-head view of (B, L, H, D) tokens, strided as the attention gives it.
            return norm, copy.deepcopy(norm), lambda m, b: m(torch.randn(b, 7, 2, 32).transpose(1, 2))
        return norm, copy.deepcopy(norm), lambda m, b: m(torch.randn(b, 7, 32))

    return build


def _ada_norm(single, norm_type="layer_norm"):
    def build():
        if single:
            layer = DiffusersAdaLayerNormZeroSingle(16)
        else:
            layer = DiffusersAdaLayerNormZero(16, norm_type=norm_type)
        nn.init.normal_(layer.linear.weight, std=0.5)
        return layer, copy.deepcopy(layer), lambda m, b: m(torch.randn(b, 5, 16), emb=torch.randn(b, 16))

    return build


def _rotary(tokens, head_dim=32):
    from diffusers.models.embeddings import get_1d_rotary_pos_embed

    return get_1d_rotary_pos_embed(head_dim, torch.arange(tokens).float(), use_real=True, repeat_interleave_real=True)


def _single_block(fp8=False, strided=False):
    def build():
        block = DiffusersSingleBlock(64, 2, 32)
        for p in block.parameters():
            nn.init.normal_(p, std=0.1)
        reference = copy.deepcopy(block)
        if fp8:
            quantize_projections(block, ["proj_mlp", "proj_out"], reference)

        def call(m, b):
            # Strided: the tokens of one item lie ``b`` rows apart.
            hidden = torch.randn(6, b, 64).transpose(0, 1) if strided else torch.randn(b, 6, 64)
            return m(hidden, torch.randn(b, 64), image_rotary_emb=_rotary(6))

        return block, reference, call

    return build


def _double_block():
    def build():
        block = DiffusersBlock(64, 2, 32)
        for p in block.parameters():
            nn.init.normal_(p, std=0.1)

        def call(m, b):
            return m(torch.randn(b, 6, 64), torch.randn(b, 3, 64), torch.randn(b, 64), image_rotary_emb=_rotary(9))

        return block, copy.deepcopy(block), call

    return build


# (build, replacement class, fused ops each forward calls)
_CASES = {
    "gelu-tanh": (_gelu("tanh"), zmodules.GELU, {"act_matmul_and_act": 1}),
    "gelu-exact": (_gelu("none"), zmodules.GELU, {"act_matmul_and_act": 1}),
    "gelu-fp8": (_gelu("tanh", fp8=True), zmodules.GELU, {"quant_fp8_act_matmul_and_act": 1}),
    "layer-norm": (_layer_norm(True), zmodules.LayerNorm, {"skip_layer_norm": 1}),
    "layer-norm-plain": (_layer_norm(False), zmodules.LayerNorm, {"skip_layer_norm": 1}),
    "rms-norm-4d": (_rms_norm((1, 2, 3, 4)), zmodules.RMSNorm4D, {"triton_rms_norm_4d": 1}),
    # The registered 4-D form takes other ranks through the row kernel.
    "rms-norm-3d": (_rms_norm((1, 2, 3)), zmodules.RMSNorm4D, {"skip_layer_norm": 1}),
    "ada-norm-zero": (_ada_norm(False), zmodules.AdaLayerNormZero,
                      {"fuse_layer_norm_broadcast_add_mul_residual": 1, "skip_layer_norm": 0}),
    # An upcasting LayerNorm subclass keeps its own computation: no fused norm.
    "ada-norm-zero-fp32-norm": (_ada_norm(False, "fp32_layer_norm"), zmodules.AdaLayerNormZero,
                                {"fuse_layer_norm_broadcast_add_mul_residual": 0, "skip_layer_norm": 0}),
    "ada-norm-zero-single": (_ada_norm(True), zmodules.AdaLayerNormZeroSingle,
                             {"fuse_layer_norm_broadcast_add_mul_residual": 1}),
    "single-block": (_single_block(), zmodules.FluxSingleTransformerBlock,
                     {"act_matmul_and_act": 1, "fuse_linear_mul_residual": 1, "triton_flashmix_fwd": 1,
                      "triton_apply_rotary_emb": 1, "triton_rms_norm_4d": 2,
                      "fuse_layer_norm_broadcast_add_mul_residual": 1}),
    "single-block-fp8": (_single_block(fp8=True), zmodules.FluxSingleTransformerBlock,
                         {"quant_fp8_act_matmul_and_act": 1, "fuse_quant_fp8_linear_mul_residual": 1,
                          "triton_flashmix_fwd": 1}),
    "single-block-strided": (_single_block(strided=True), zmodules.FluxSingleTransformerBlock,
                             {"act_matmul_and_act": 1, "fuse_linear_mul_residual": 1, "triton_flashmix_fwd": 1}),
    "single-block-strided-fp8": (_single_block(fp8=True, strided=True), zmodules.FluxSingleTransformerBlock,
                                 {"quant_fp8_act_matmul_and_act": 1, "fuse_quant_fp8_linear_mul_residual": 1}),
    "double-block": (_double_block(), zmodules.FluxTransformerBlock,
                     {"fuse_layer_norm_broadcast_add_mul_residual": 4, "act_matmul_and_act": 2,
                      "triton_flashmix_fwd": 1, "triton_apply_rotary_emb": 1, "triton_rms_norm_4d": 4}),
}


@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("case", list(_CASES))
def test_replacement_matches_diffusers(case, batch, op_calls):
    build, cls, expected_calls = _CASES[case]
    torch.manual_seed(0)
    module, reference, call = build()
    module = replaced(module)
    assert isinstance(module, cls)
    torch.manual_seed(1)
    with torch.no_grad():
        out = call(module, batch)
    torch.manual_seed(1)
    with torch.no_grad():
        expected = call(reference, batch)
    # fp8: an activation a rounding step away from the reference's can land on
    # the neighbouring fp8 value.
    tolerance = 5e-2 if case.endswith("fp8") else 1e-4
    for got, want in zip(out if isinstance(out, tuple) else (out,), expected if isinstance(expected, tuple) else (expected,)):
        assert got.shape == want.shape and got.dtype == want.dtype
        torch.testing.assert_close(got, want, rtol=tolerance, atol=tolerance)
    for name, count in expected_calls.items():
        assert op_calls[name] == count, (name, dict(op_calls))


def test_batch_items_are_modulated_with_their_own_rows():
    """Two batch items with different conditioning give what each gives alone."""
    torch.manual_seed(0)
    block, _, _ = _double_block()()
    block = replaced(block)
    torch.manual_seed(3)
    hidden, text, temb = torch.randn(2, 6, 64), torch.randn(2, 3, 64), torch.randn(2, 64)
    rotary = _rotary(9)
    with torch.no_grad():
        both = block(hidden, text, temb, image_rotary_emb=rotary)
        for b in range(2):
            alone = block(hidden[b:b + 1], text[b:b + 1], temb[b:b + 1], image_rotary_emb=rotary)
            for got, want in zip(both, alone):
                torch.testing.assert_close(got[b:b + 1], want, rtol=1e-5, atol=1e-5)


def test_timesteps_match_diffusers():
    t = torch.tensor([0.0, 3.5, 999.0])
    for channels, flip, shift in [(8, True, 0), (7, False, 1), (7, True, 0), (1, True, 1)]:
        layer = DiffusersTimesteps(channels, flip_sin_to_cos=flip, downscale_freq_shift=shift, scale=2)
        out = replaced(copy.deepcopy(layer))(t)
        # An odd width ends with the zero column the replaced layer pads.
        assert out.shape == (3, channels) and out.dtype == torch.float32
        torch.testing.assert_close(out, layer(t), rtol=0, atol=1e-3)
    with pytest.raises(AssertionError):
        zmodules.Timesteps(layer)(t[None])


def test_comfy_rms_norms_choose_the_form_by_rank(op_calls):
    class ComfyRMSNorm(nn.Module):
        def __init__(self, dim):
            super().__init__()
            self.scale = nn.Parameter(torch.randn(dim))

        def forward(self, x):
            return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * self.scale

    layer = ComfyRMSNorm(32)
    for cls in (zmodules.RMSNorm4Comfy, zmodules.RMSNorm4Comfy4D):
        for x in (torch.randn(2, 7, 32), torch.randn(2, 7, 2, 32).transpose(1, 2)):
            torch.testing.assert_close(cls(layer)(x), layer(x), rtol=1e-5, atol=1e-5)
    assert op_calls["triton_rms_norm_4d"] == 1 and op_calls["skip_layer_norm"] == 3


# ---------------------------------------------------------------- float16 guards


def test_single_block_clips_float16_output():
    torch.manual_seed(0)
    block = DiffusersSingleBlock(64, 2, 32).half()
    with torch.no_grad():
        # gate 2, no shift or scale: the output reaches about 2 * 60000.
        block.norm.linear.weight.zero_()
        block.norm.linear.bias.copy_(torch.cat([torch.zeros(128), torch.full((64,), 2.0)]))
        block.proj_out.bias.copy_(torch.cat([torch.full((32,), 60000.0), torch.full((32,), -60000.0)]))
    reference = copy.deepcopy(block)
    block = replaced(block)
    x, temb = torch.randn(1, 6, 64).half(), torch.randn(1, 64).half()
    with torch.no_grad():
        out = block(x, temb, image_rotary_emb=_rotary(6))
        expected = reference(x, temb, image_rotary_emb=_rotary(6))
    assert out.dtype == torch.float16
    assert torch.equal(out[..., :32], torch.full_like(out[..., :32], 65504))
    assert torch.equal(out[..., 32:], torch.full_like(out[..., 32:], -65504))
    assert torch.equal(out, expected)


def test_double_block_clips_the_float16_text_stream_only():
    torch.manual_seed(0)
    block = DiffusersBlock(64, 2, 32).half()
    with torch.no_grad():
        for norm in (block.norm1, block.norm1_context):
            norm.linear.weight.zero_()
            norm.linear.bias.copy_(torch.cat([torch.zeros(320), torch.full((64,), 2.0)]))
        for ff in (block.ff, block.ff_context):
            ff.net[2].bias.fill_(60000.0)
    reference = copy.deepcopy(block)
    block = replaced(block)
    args = (torch.randn(1, 6, 64).half(), torch.randn(1, 3, 64).half(), torch.randn(1, 64).half())
    with torch.no_grad():
        text, image = block(*args, image_rotary_emb=_rotary(9))
        expected_text, expected_image = reference(*args, image_rotary_emb=_rotary(9))
    assert torch.equal(text, torch.full_like(text, 65504))
    assert torch.isinf(image).all()
    assert torch.equal(text, expected_text) and torch.equal(image, expected_image)


# ---------------------------------------------------------------- attention processors


def test_processor_follows_the_projection_layout(op_calls):
    torch.manual_seed(0)
    block = DiffusersBlock(64, 2, 32)
    reference = copy.deepcopy(block)
    # Fused as fuse_qkv_projections fuses them: projections and processor.
    block.attn.fuse_projections()
    block.attn.set_processor(stock_attention.FusedFluxAttnProcessor2_0())
    block = replaced(block)
    assert type(block.attn.processor) is zattention.FusedFluxAttnProcessor2_0
    single = replaced(DiffusersSingleBlock(64, 2, 32))
    assert type(single.attn.processor) is zattention.FluxAttnProcessor2_0
    args = (torch.randn(2, 6, 64), torch.randn(2, 3, 64), torch.randn(2, 64))
    with torch.no_grad():
        for got, want in zip(block(*args, image_rotary_emb=_rotary(9)), reference(*args, image_rotary_emb=_rotary(9))):
            torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)
    assert op_calls["triton_flashmix_fwd"] == 1


def test_custom_processor_is_kept_and_runs():
    calls = []

    class HostProcessor(stock_attention.FluxAttnProcessor2_0):
        def __call__(self, *args, **kwargs):
            calls.append(1)
            return super().__call__(*args, **kwargs)

    torch.manual_seed(0)
    for block, args in [
        (DiffusersBlock(64, 2, 32), (torch.randn(2, 6, 64), torch.randn(2, 3, 64), torch.randn(2, 64))),
        (DiffusersSingleBlock(64, 2, 32), (torch.randn(2, 6, 64), torch.randn(2, 64))),
    ]:
        processor = HostProcessor()
        block.attn.set_processor(processor)
        reference = copy.deepcopy(block)
        block = replaced(block)
        assert block.attn.processor is processor
        with torch.no_grad():
            out, expected = block(*args), reference(*args)
        for got, want in zip(out if isinstance(out, tuple) else (out,), expected if isinstance(expected, tuple) else (expected,)):
            torch.testing.assert_close(got, want)
    assert len(calls) == 4


def test_three_value_attention_adds_its_image_term():
    class WithImagePrompt(zattention.FluxAttnProcessor2_0):
        def __call__(self, attn, hidden_states, encoder_hidden_states=None, **kwargs):
            out, context = super().__call__(attn, hidden_states, encoder_hidden_states, **kwargs)
            return out, context, torch.full_like(out, 0.25)

    torch.manual_seed(0)
    block = DiffusersBlock(64, 2, 32)
    block.attn.set_processor(WithImagePrompt())
    reference = copy.deepcopy(block)
    block = replaced(block)
    assert type(block.attn.processor) is WithImagePrompt
    args = (torch.randn(2, 6, 64), torch.randn(2, 3, 64), torch.randn(2, 64))
    with torch.no_grad():
        for got, want in zip(block(*args), reference(*args)):
            torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)


def test_fused_attention_entry_takes_what_the_kernel_takes(op_calls):
    q, k, v = (torch.randn(2, 2, 40, 32) for _ in range(3))
    torch.testing.assert_close(zattention.opt_scaled_dot_product_attention(q, k, v),
                               F.scaled_dot_product_attention(q, k, v), rtol=1e-4, atol=1e-4)
    assert op_calls["triton_flashmix_fwd"] == 1
    # A mask, or a head size the kernel does not take, runs PyTorch's attention.
    mask = torch.randn(40, 40) > 0
    torch.testing.assert_close(zattention.opt_scaled_dot_product_attention(q, k, v, attn_mask=mask),
                               F.scaled_dot_product_attention(q, k, v, attn_mask=mask))
    small = [t[..., :16] for t in (q, k, v)]
    torch.testing.assert_close(zattention.opt_scaled_dot_product_attention(*small),
                               F.scaled_dot_product_attention(*small))
    assert op_calls["triton_flashmix_fwd"] == 1


# ---------------------------------------------------------------- fp8 linear


def _fp8_layer(in_features, act_per_tensor, weight_per_tensor):
    torch.manual_seed(0)
    linear = nn.Linear(in_features, 24).half()
    return fp8_linear(linear, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)


@pytest.mark.parametrize(
    "in_features, forced, act_per_tensor, weight_per_tensor, road",
    [
        (64, False, True, True, "fused"),
        (64, False, False, False, "fused"),
        (64, True, True, True, "scaled-mm"),
        (8193, False, True, True, "scaled-mm"),
        (64, True, False, True, "scaled-mm-epilogue"),
        (64, True, True, False, "scaled-mm-epilogue"),
    ],
)
def test_fp8_linear_roads(monkeypatch, op_calls, in_features, forced, act_per_tensor, weight_per_tensor, road):
    # Every road is one call of the fused op, which picks the road inside.
    from zolvane.nn import functional

    layer = _fp8_layer(in_features, act_per_tensor, weight_per_tensor)
    reference = FakeQuantLinear(layer)
    monkeypatch.setenv("ZOLVANE_FORCE_TORCH_SCALED_MM", "1" if forced else "0")
    scaled_mm_calls = []
    real_scaled_mm = functional.scaled_mm
    monkeypatch.setattr(functional, "scaled_mm", lambda *a, **k: scaled_mm_calls.append(k) or real_scaled_mm(*a, **k))
    epilogue = functional._fuse_mul_bias_add_scale_residual
    launches = []
    monkeypatch.setattr(functional, "_fuse_mul_bias_add_scale_residual",
                        type("Count", (), {"__getitem__": lambda self, g: launches.append(g) or epilogue[g]})())
    module = replaced(layer)
    assert isinstance(module, zmodules.Fp8QuantLinear)
    x = torch.randn(2, 3, in_features).half()
    out = module(x)
    assert out.shape == (2, 3, 24) and out.dtype == torch.float16
    torch.testing.assert_close(out.float(), reference(x.float()), rtol=2e-2, atol=2e-2)
    assert (op_calls["quant_fp8_act_matmul_and_act"], len(scaled_mm_calls), len(launches)) == {
        "fused": (1, 0, 0), "scaled-mm": (1, 1, 0), "scaled-mm-epilogue": (1, 1, 1)}[road]
    if road == "scaled-mm-epilogue":
        # The unscaled float16 product is kept in float32 until the epilogue.
        assert scaled_mm_calls[0]["out_dtype"] == torch.float32


def test_fp8_linear_refuses_float32_input():
    with pytest.raises(AssertionError):
        zmodules.Fp8QuantLinear(_fp8_layer(64, True, True))(torch.randn(2, 64))


def test_dtype_checks_hold_under_optimisation():
    script = textwrap.dedent(
        """
        import torch
        from diffusers.models.embeddings import Timesteps
        from zolvane.nn import modules
        from zolvane.quantization import lowbits
        for call in (lambda: modules.Timesteps(Timesteps(8, True, 0))(torch.zeros(2, 2)),
                     lambda: modules.Fp8QuantLinear(lowbits.Fp8QuantLinear.from_linear(
                         torch.nn.Linear(8, 8).half()))(torch.randn(2, 8))):
            try:
                call()
            except AssertionError:
                print("raised")
        """
    )
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True)
    assert result.stdout.split() == ["raised", "raised"], result.stderr[-2000:]


# ---------------------------------------------------------------- whole transformer


@pytest.fixture(scope="module")
def flux_pair():
    from support.flux import fused_flux_config, tiny_flux_model

    return tiny_flux_model(config=fused_flux_config()), tiny_flux_model(seed=5, config=fused_flux_config())


def _flux_inputs():
    from support.flux import tiny_flux_inputs

    inputs = tiny_flux_inputs(batch=2)
    inputs["timestep"] = torch.tensor([0.2, 0.9])  # different conditioning per item
    return inputs


_SOURCE_CLASSES = (
    nn.LayerNorm, DiffusersGELU, DiffusersRMSNorm, DiffusersTimesteps, DiffusersAdaLayerNormZero,
    DiffusersAdaLayerNormZeroSingle, DiffusersSingleBlock, DiffusersBlock,
)


def test_reshaper_replaces_every_registered_layer_and_matches(flux_pair, op_calls):
    model = copy.deepcopy(flux_pair[0])
    inputs = _flux_inputs()
    with torch.no_grad():
        expected = model(**inputs)[0]
        reshaper(model)
        out = model(**inputs)[0]
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
    # Every registered layer is now the module a replacement keeps.
    kept = {id(m.zolvane_wrapper_model) for m in model.modules() if isinstance(m, zmodules.ZolvaneModuleWrapper)}
    left = [type(m).__name__ for m in model.modules() if isinstance(m, _SOURCE_CLASSES) and id(m) not in kept]
    assert left == []
    assert op_calls["triton_flashmix_fwd"] == 4  # one attention per block
    assert op_calls["fuse_linear_mul_residual"] == 2  # the single blocks' gated output
    assert op_calls["fuse_layer_norm_broadcast_add_mul_residual"] == 2 * 4 + 2
    assert op_calls["triton_rms_norm_4d"] == 2 * 4 + 2 * 2
    # A second walk changes nothing.
    keys, text = list(model.state_dict()), repr(model)
    reshaper(model)
    assert list(model.state_dict()) == keys and repr(model) == text
    assert repr(model.norm_out.norm) == (
        "ZolvaneWrapper.LayerNorm(LayerNorm((64,), eps=1e-06, elementwise_affine=False, bias=False))"
    )
    assert "transformer_blocks.0.zolvane_wrapper_model.norm1.zolvane_wrapper_model.linear.weight" in keys


def test_replaced_model_loads_the_original_checkpoint(flux_pair):
    model, other = copy.deepcopy(flux_pair[0]), flux_pair[1]
    reshaper(model)
    model.load_state_dict(other.state_dict())
    inputs = _flux_inputs()
    with torch.no_grad():
        torch.testing.assert_close(model(**inputs)[0], other(**inputs)[0], rtol=1e-4, atol=1e-4)
    # Its own checkpoint loads too.
    model.load_state_dict(model.state_dict())


def test_reshaper_then_compile_matches(flux_pair):
    from zolvane.compilers.entrydrive import zolvane_compile

    torch._dynamo.reset()
    model = flux_pair[0]
    inputs = _flux_inputs()
    with torch.no_grad():
        expected = model(**inputs)[0]
        compiled = zolvane_compile(reshaper(copy.deepcopy(model)))
        out = compiled(**inputs)[0]
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
