"""ComfyUI-side replacement modules against the eager stand-ins of
tests/support/comfy.py: plain and fp8 projections, LoRA deltas, per-item
modulation, the float16 guards and the fused ops each block must run."""
import collections
import sys
import textwrap

import pytest
import torch
from torch import nn

from support import comfy
from support.child import run_python
from support.fp8ref import count_calls, fake_quant_copy, fp8_tolerance, set_layer, to_fp8
from zolvane.nn import modules as zm

pytestmark = pytest.mark.usefixtures("fake_autotune_bench")

HIDDEN, HEADS = 32, 2
HEAD_DIM = HIDDEN // HEADS

FUSED_OPS = (
    "act_matmul_and_act",
    "quant_fp8_act_matmul_and_act",
    "fuse_linear_mul_residual",
    "fuse_quant_fp8_linear_mul_residual",
    "fuse_layer_norm_broadcast_add_mul_residual",
    "triton_apply_rope",
)


@pytest.fixture(autouse=True)
def without_autograd():
    """The replacements' fused roads are for inference: with autograd on they run
    the modules they replaced."""
    with torch.no_grad():
        yield


@pytest.fixture
def op_calls(monkeypatch):
    """Counts the calls of every fused op the replacements reach through the
    module's names (and of torch's linear, which the single-stream block's qkv
    projection may take)."""
    calls = count_calls(monkeypatch, zm, FUSED_OPS)
    torch_linear = nn.functional.linear

    def linear(*args, **kwargs):
        # Only the replacements' own calls, not those of the layers they call.
        if sys._getframe(1).f_globals.get("__name__") == zm.__name__:
            calls["torch_linear"] += 1
        return torch_linear(*args, **kwargs)

    monkeypatch.setattr(nn.functional, "linear", linear)
    return calls


def prepare(host, fp8=(), lora=(), lora_enabled=True, act_per_tensor=True, weight_per_tensor=True):
    """Turns the layers at ``fp8`` into fp8 layers and wraps those at ``lora`` in
    a host LoRA layer; returns the eager reference (fp8 layers fake-quantized) and
    the host with every LoRA layer wrapped in ``LoraLinear``, ready for a
    replacement."""
    to_fp8(host, fp8, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    for path in lora:
        set_layer(host, path, comfy.LoRALinearLayer(host.get_submodule(path), enabled=lora_enabled))
    reference = fake_quant_copy(host)
    for path in lora:
        set_layer(host, path, zm.LoraLinear(host.get_submodule(path)))
    return reference, host


def seeded(seed, *shape):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def pe_for(tokens):
    return comfy.rope_table(torch.arange(tokens)[None], HEAD_DIM)


def take_road(case, monkeypatch):
    # The fp8 ops have two roads on the CPU: Triton's fp8 GEMM in the
    # interpreter (the default) and torch._scaled_mm followed by an epilogue.
    if case.get("road") == "scaled_mm":
        monkeypatch.setenv("ZOLVANE_FORCE_TORCH_SCALED_MM", "1")


# --- LoraLinear -------------------------------------------------------------------


class _Base(nn.Linear):
    def __init__(self):
        super().__init__(4, 8)
        self.tag = "base"
        self.seen = None

    def forward(self, x, extra=None, *, flag=None):
        self.seen = (extra, flag)
        return super().forward(x)


def test_lora_linear_adds_its_delta_into_the_base_output():
    torch.manual_seed(0)
    host = comfy.LoRALinearLayer(_Base())
    host.tag = "lora"
    received = []
    original = host.cal_lora_states
    host.cal_lora_states = lambda x: received.append(x) or original(x)
    layer = zm.LoraLinear(host)
    x = torch.randn(3, 4)

    base_out = []
    host.linear.register_forward_hook(lambda mod, args, out: base_out.append(out))
    out = layer(x, "e", flag=True)
    assert out is base_out[0]  # added in place
    assert host.linear.seen == ("e", True) and len(received) == 1 and received[0] is x
    torch.testing.assert_close(out, host.linear(x) + original(x))

    # Names resolve to the base layer first, then to the kept LoRA layer.
    assert layer.weight is host.linear.weight and layer.in_features == 4
    assert layer.tag == "base" and layer.linear is host.linear
    assert layer.cal_lora_states is host.cal_lora_states
    assert not isinstance(host, zm.LoraLinear)

    host.enabled = False
    out = layer(x)
    assert out is base_out[-1]
    torch.testing.assert_close(out, host.linear(x))

    # Writes go where the reads look: the base layer's names to it, the LoRA
    # layer's to it.
    weight = nn.Parameter(torch.zeros(8, 4))
    layer.weight = weight
    layer.scale = 0.25
    assert host.linear.weight is weight and host.scale == 0.25
    assert "weight" not in layer._parameters and "scale" not in vars(layer)


def test_lora_linear_reports_a_failing_base_attribute():
    class Broken(nn.Linear):
        @property
        def w_scale(self):
            raise RuntimeError("scale not calibrated")

    host = comfy.LoRALinearLayer(Broken(4, 8))
    host.w_scale = "the LoRA layer's own"
    with pytest.raises(RuntimeError, match="scale not calibrated"):
        zm.LoraLinear(host).w_scale


# --- Modulation ----------------------------------------------------------------------

MODULATION_CASES = {
    "single": dict(double=False),
    "double": dict(double=True),
    "fp8": dict(double=True, fp8=True),
    "fp8_scaled_mm": dict(double=True, fp8=True, road="scaled_mm"),
    "lora": dict(double=True, lora=True),
    "lora_off": dict(double=True, lora=True, lora_enabled=False),
    "lora_fp8": dict(double=False, lora=True, fp8=True),
}


@pytest.mark.parametrize("case", MODULATION_CASES.values(), ids=MODULATION_CASES.keys())
def test_modulation_matches_the_host(case, op_calls, monkeypatch):
    take_road(case, monkeypatch)
    torch.manual_seed(0)
    fp8 = case.get("fp8", False)
    reference, host = prepare(comfy.Modulation(HIDDEN, double=case["double"]), fp8=["lin"] if fp8 else (),
                              lora=["lin"] if case.get("lora") else (), lora_enabled=case.get("lora_enabled", True))
    vec = seeded(1, 2, HIDDEN)
    got = zm.Modulation(host)(vec)
    expected = reference(vec)

    assert isinstance(got[0], zm.ModulationOut)
    assert (got[1] is None) == (not case["double"])
    for got_record, expected_record in zip(got, expected):
        if expected_record is None:
            continue
        for field in ("shift", "scale", "gate"):
            value = getattr(got_record, field)
            assert value.shape == (2, 1, HIDDEN)
            torch.testing.assert_close(value, getattr(expected_record, field), **fp8_tolerance(fp8))
    op = "quant_fp8_act_matmul_and_act" if fp8 else "act_matmul_and_act"
    assert op_calls == {op: 1}


def test_modulation_lora_delta_sees_the_activated_vector():
    torch.manual_seed(0)
    _, host = prepare(comfy.Modulation(HIDDEN, double=False), lora=["lin"])
    seen = []
    lora_layer = host.lin.zolvane_wrapper_model
    original = lora_layer.cal_lora_states
    lora_layer.cal_lora_states = lambda x: seen.append(x) or original(x)
    vec = seeded(1, 2, HIDDEN)
    zm.Modulation(host)(vec)
    torch.testing.assert_close(seen[0], nn.functional.silu(vec))


# --- optimize_attention_for_comfy ------------------------------------------------------


def test_rotary_attention_matches_the_host(op_calls):
    q, k, v = (seeded(i, 2, 4, 10, 8) for i in range(3))
    pe = comfy.rope_table(torch.arange(10)[None], 8)
    got = zm.optimize_attention_for_comfy(q, k, v, pe=pe)
    assert got.shape == (2, 10, 32)
    torch.testing.assert_close(got, comfy.attention(q, k, v, pe), atol=1e-5, rtol=1e-5)
    assert op_calls == {"triton_apply_rope": 1}

    identity = torch.eye(2).expand(1, 1, 10, 4, 2, 2)
    plain = nn.functional.scaled_dot_product_attention(q, k, v)
    torch.testing.assert_close(zm.optimize_attention_for_comfy(q, k, v, identity),
                               plain.transpose(1, 2).reshape(2, 10, 32))


# --- DoubleStreamBlock ------------------------------------------------------------------

MLP0 = ["img_mlp.0", "txt_mlp.0"]
PROJ = ["img_attn.proj", "txt_attn.proj"]

DOUBLE_CASES = {
    "plain": dict(),
    "fp8": dict(fp8=PROJ + MLP0),
    "fp8_per_channel_per_token": dict(fp8=PROJ + MLP0, act_per_tensor=False, weight_per_tensor=False),
    "fp8_scaled_mm": dict(fp8=PROJ + MLP0, road="scaled_mm"),
    "fp8_per_channel_scaled_mm": dict(fp8=PROJ + MLP0, weight_per_tensor=False, road="scaled_mm"),
    # Each projection decides for itself.
    "fp8_mixed": dict(fp8=["img_attn.proj", "txt_mlp.0"]),
    "lora": dict(lora=PROJ + MLP0),
    "lora_off": dict(lora=PROJ + MLP0, lora_enabled=False),
    "lora_fp8": dict(fp8=PROJ, lora=PROJ),
    "replaced_modulation": dict(replace_mod=True, lora=["img_mod.lin"]),
    "affine_norms": dict(affine=True),
}


def double_block(seed=0, affine=False):
    torch.manual_seed(seed)
    block = comfy.DoubleStreamBlock(HIDDEN, HEADS, mlp_ratio=2.0, qkv_bias=True)
    if affine:
        for name in ("img_norm1", "img_norm2", "txt_norm1"):
            norm = nn.LayerNorm(HIDDEN, eps=1e-6)
            nn.init.normal_(norm.weight)
            nn.init.normal_(norm.bias)
            setattr(block, name, norm)
    return block


def double_inputs(batch, img_tokens=6, txt_tokens=4):
    return (seeded(1, batch, img_tokens, HIDDEN), seeded(2, batch, txt_tokens, HIDDEN), seeded(3, batch, HIDDEN),
            pe_for(img_tokens + txt_tokens))


def double_replacement(host, replace_mod=False):
    if replace_mod:
        host.img_mod, host.txt_mod = zm.Modulation(host.img_mod), zm.Modulation(host.txt_mod)
    return zm.DoubleStreamBlock(host)


@pytest.mark.parametrize("case", DOUBLE_CASES.values(), ids=DOUBLE_CASES.keys())
def test_double_stream_block_matches_the_host(case, op_calls, monkeypatch):
    take_road(case, monkeypatch)
    fp8 = set(case.get("fp8", ()))
    reference, host = prepare(double_block(affine=case.get("affine", False)), fp8=fp8, lora=case.get("lora", ()),
                              lora_enabled=case.get("lora_enabled", True),
                              act_per_tensor=case.get("act_per_tensor", True),
                              weight_per_tensor=case.get("weight_per_tensor", True))
    block = double_replacement(host, case.get("replace_mod", False))
    inputs = double_inputs(batch=2)
    img, txt = block(*inputs)
    ref_img, ref_txt = reference(*inputs)
    assert img.shape == ref_img.shape and txt.shape == ref_txt.shape
    torch.testing.assert_close(img, ref_img, **fp8_tolerance(fp8))
    torch.testing.assert_close(txt, ref_txt, **fp8_tolerance(fp8))

    fp8_proj, fp8_mlp = len(fp8 & set(PROJ)), len(fp8 & set(MLP0))
    expected = {
        "fuse_layer_norm_broadcast_add_mul_residual": 4,
        "triton_apply_rope": 1,
        "fuse_linear_mul_residual": 2 - fp8_proj,
        "fuse_quant_fp8_linear_mul_residual": fp8_proj,
        "act_matmul_and_act": 2 - fp8_mlp + (2 if case.get("replace_mod") else 0),
        "quant_fp8_act_matmul_and_act": fp8_mlp,
    }
    assert op_calls == {name: n for name, n in expected.items() if n}


@pytest.mark.parametrize("case", [dict(), dict(fp8=True), dict(fp8=True, road="scaled_mm")],
                         ids=["plain", "fp8", "fp8_scaled_mm"])
def test_double_stream_block_batch_items_are_independent(case, monkeypatch):
    take_road(case, monkeypatch)
    fp8 = case.get("fp8", False)
    # Per-token activation scales: a batch item's quantization does not depend
    # on the other item.
    _, host = prepare(double_block(), fp8=PROJ + MLP0 if fp8 else (), act_per_tensor=False)
    block = double_replacement(host, replace_mod=True)
    img, txt, vec, pe = double_inputs(batch=2)
    both = block(img, txt, vec, pe)
    for item in range(2):
        alone = block(img[item:item + 1], txt[item:item + 1], vec[item:item + 1], pe)
        for got, expected in zip(both, alone):
            torch.testing.assert_close(got[item:item + 1], expected, atol=1e-5, rtol=1e-5)


class _UnitModulation(nn.Module):
    """shift 0, scale 0, gate 1: the streams pass the MLP output through unchanged."""

    def forward(self, vec):
        zero = vec.new_zeros(vec.shape[0], 1, HIDDEN)
        record = zm.ModulationOut(zero, zero, zero + 1)
        return record, record


class _Extremes(nn.Module):
    """Second MLP layer whose output holds +inf, -inf and NaN at token 0."""

    def forward(self, x):
        out = x.new_zeros(x.shape[0], x.shape[1], HIDDEN)
        out[:, 0, :3] = torch.tensor([float("inf"), float("-inf"), float("nan")], dtype=x.dtype)
        return out


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
def test_double_stream_block_guards_only_a_float16_text_stream(dtype):
    host = double_block().to(dtype)
    host.img_mod = host.txt_mod = _UnitModulation()
    host.img_mlp[2] = host.txt_mlp[2] = _Extremes()
    img, txt, vec, pe = (t.to(dtype) if i < 3 else t for i, t in enumerate(double_inputs(batch=1)))
    img_out, txt_out = zm.DoubleStreamBlock(host)(img, txt, vec, pe)

    extremes = torch.tensor([float("inf"), float("-inf"), float("nan")], dtype=dtype)
    torch.testing.assert_close(img_out[0, 0, :3], extremes, equal_nan=True)
    clamped = torch.tensor([65504, -65504, 0], dtype=dtype) if dtype == torch.float16 else extremes
    torch.testing.assert_close(txt_out[0, 0, :3], clamped, equal_nan=True)
    assert torch.isfinite(txt_out[:, 1:]).all() and torch.isfinite(img_out[:, 1:]).all()


def test_double_stream_block_refuses_extra_arguments():
    block = zm.DoubleStreamBlock(double_block())
    with pytest.raises(TypeError):
        block(*double_inputs(batch=1), attn_mask=None)


# --- SingleStreamBlock --------------------------------------------------------------


class _WrappedLinear(nn.Module):
    """Keeps its layer as ``linear`` without being a LoRA layer."""

    def __init__(self, linear):
        super().__init__()
        self.linear = linear

    def forward(self, x):
        return self.linear(x)


SINGLE_CASES = {
    "plain": dict(),
    "fp8": dict(fp8=["linear1", "linear2"]),
    "fp8_per_channel_per_token": dict(fp8=["linear1", "linear2"], act_per_tensor=False, weight_per_tensor=False),
    "fp8_scaled_mm": dict(fp8=["linear1", "linear2"], road="scaled_mm"),
    "fp8_per_channel_scaled_mm": dict(fp8=["linear1", "linear2"], weight_per_tensor=False, road="scaled_mm"),
    "fp8_linear1_only": dict(fp8=["linear1"]),
    # fp8 layers the registry has already replaced.
    "fp8_replaced_layers": dict(fp8=["linear1", "linear2"], replace_fp8=True),
    "lora": dict(lora=["linear1", "linear2"]),
    "lora_off": dict(lora=["linear1", "linear2"], lora_enabled=False),
    "lora_fp8": dict(fp8=["linear1"], lora=["linear1"]),
    "wrapped_linear1": dict(wrap_linear1=True),
    "no_bias": dict(no_bias=True),
    "rms_pre_norm": dict(pre_norm=lambda: comfy.RMSNorm(HIDDEN)),
    "affine_pre_norm": dict(pre_norm=lambda: nn.LayerNorm(HIDDEN, eps=1e-6)),
    "replaced_modulation": dict(replace_mod=True),
    # Tokens of one item that lie a batch apart (a transposed view).
    "strided_input": dict(strided=True),
    "strided_input_fp8": dict(fp8=["linear1", "linear2"], strided=True),
}


def single_block(no_bias=False, pre_norm=None, wrap_linear1=False):
    torch.manual_seed(0)
    block = comfy.SingleStreamBlock(HIDDEN, HEADS, mlp_ratio=2.0)
    if no_bias:
        block.linear1 = nn.Linear(HIDDEN, block.linear1.out_features, bias=False)
    if pre_norm is not None:
        block.pre_norm = pre_norm()
        for p in block.pre_norm.parameters():
            nn.init.normal_(p)
    if wrap_linear1:
        block.linear1 = _WrappedLinear(block.linear1)
    return block


def single_inputs(batch, tokens=6):
    return seeded(1, batch, tokens, HIDDEN), seeded(3, batch, HIDDEN), pe_for(tokens)


@pytest.mark.parametrize("case", SINGLE_CASES.values(), ids=SINGLE_CASES.keys())
def test_single_stream_block_matches_the_host(case, op_calls, monkeypatch):
    take_road(case, monkeypatch)
    fp8 = set(case.get("fp8", ()))
    lora = set(case.get("lora", ()))
    reference, host = prepare(
        single_block(case.get("no_bias", False), case.get("pre_norm"), case.get("wrap_linear1", False)),
        fp8=fp8, lora=lora, lora_enabled=case.get("lora_enabled", True),
        act_per_tensor=case.get("act_per_tensor", True), weight_per_tensor=case.get("weight_per_tensor", True))
    if case.get("replace_mod"):
        host.modulation = zm.Modulation(host.modulation)
    if case.get("replace_fp8"):
        host.linear1, host.linear2 = zm.Fp8QuantLinear(host.linear1), zm.Fp8QuantLinear(host.linear2)
    layer_norm = isinstance(host.pre_norm, nn.LayerNorm)
    block = zm.SingleStreamBlock(host)
    inputs = single_inputs(batch=2)
    if case.get("strided"):
        x = inputs[0]
        inputs = (x.transpose(0, 1).contiguous().transpose(0, 1), *inputs[1:])
    expected_out = reference(*inputs)
    got = block(*inputs)
    torch.testing.assert_close(got, expected_out, **fp8_tolerance(fp8))

    with_delta = "linear1" in lora and case.get("lora_enabled", True)
    if "linear1" in fp8:
        projections = {"quant_fp8_act_matmul_and_act": 2}
    elif with_delta:
        projections = {"act_matmul_and_act": 2}
    else:
        projections = {"torch_linear": 1, "act_matmul_and_act": 1}
    expected = collections.Counter(projections)
    expected["triton_apply_rope"] += 1
    expected["fuse_quant_fp8_linear_mul_residual" if "linear2" in fp8 else "fuse_linear_mul_residual"] += 1
    if layer_norm:
        expected["fuse_layer_norm_broadcast_add_mul_residual"] += 1
    if case.get("replace_mod"):
        expected["act_matmul_and_act"] += 1
    assert op_calls == expected


@pytest.mark.parametrize("weight_per_tensor", [True, False], ids=["per_tensor", "per_channel"])
@pytest.mark.parametrize("lora", [False, True], ids=["linear", "lora"])
def test_single_stream_block_takes_the_input_projection_apart(weight_per_tensor, lora):
    _, host = prepare(single_block(), fp8=["linear1"], lora=["linear1"] if lora else (),
                      weight_per_tensor=weight_per_tensor)
    source = host.linear1.linear if lora else host.linear1
    weight, bias, scale = source.weight, source.bias, source.w_scale
    block = zm.SingleStreamBlock(host)
    split = 3 * HIDDEN

    assert "weight" not in source._parameters and "bias" not in source._parameters
    assert "w_scale" not in source._buffers
    for part, whole, rows in ((block.qkv_w, weight, slice(0, split)), (block.mlp_w, weight, slice(split, None)),
                              (block.qkv_b, bias, slice(0, split)), (block.mlp_b, bias, slice(split, None))):
        assert isinstance(part, nn.Parameter) and part.dtype == whole.dtype
        assert part.untyped_storage().data_ptr() == whole.untyped_storage().data_ptr()
        assert torch.equal(part.view(torch.uint8), whole[rows].view(torch.uint8))
    if weight_per_tensor:
        assert block.qkv_w_s is scale and block.mlp_w_s is scale
    else:
        assert torch.equal(block.qkv_w_s, scale[:split]) and torch.equal(block.mlp_w_s, scale[split:])
    keys = set(block.state_dict())
    assert {"qkv_w", "mlp_w", "qkv_b", "mlp_b", "qkv_w_s", "mlp_w_s"} <= keys
    assert not any(key.endswith("linear1.weight") or key.endswith("linear1.linear.weight") for key in keys)


def test_single_stream_block_refuses_autograd_clearly():
    # Its input projection's tensors moved into the replacement: the host block
    # cannot run in its place, so a call that needs autograd is refused.
    block = zm.SingleStreamBlock(single_block())
    with torch.enable_grad(), pytest.raises(RuntimeError, match="inference only.*no_grad"):
        block(*single_inputs(batch=1))


def test_single_stream_block_without_bias_registers_none_entries():
    block = zm.SingleStreamBlock(single_block(no_bias=True))
    assert block.qkv_b is None and block.mlp_b is None
    assert "qkv_b" in block._parameters and "mlp_b" in block._parameters
    assert "qkv_w_s" not in block._buffers and "mlp_w_s" not in block._buffers


def _broken_sources():
    # A source layer without a weight; an fp8 layer with a per-channel-sized scale
    # but no ``weight_per_tensor`` flag to say how to split it.
    no_weight = single_block()
    no_weight.linear1.weight = None
    no_flag = single_block()
    _, no_flag = prepare(no_flag, fp8=["linear1"], weight_per_tensor=False)
    del no_flag.linear1.weight_per_tensor
    return {"no_weight": (no_weight, AssertionError), "no_flag": (no_flag, AttributeError)}


@pytest.mark.parametrize("name", ["no_weight", "no_flag"])
def test_failed_single_stream_construction_leaves_the_host_intact(name):
    host, error = _broken_sources()[name]
    source = host.linear1
    before = dict(source._parameters), dict(source._buffers)
    with pytest.raises(error):
        zm.SingleStreamBlock(host)
    assert dict(source._parameters) == before[0] and dict(source._buffers) == before[1]


def test_single_stream_construction_check_holds_under_optimized_python(tmp_path):
    script = textwrap.dedent("""
        import torch
        from zolvane.nn import modules as zm
        from support import comfy
        host = comfy.SingleStreamBlock(32, 2, mlp_ratio=2.0)
        host.linear1.weight = None
        try:
            zm.SingleStreamBlock(host)
        except AssertionError:
            assert_free = "bias" in host.linear1._parameters
            print("refused", assert_free)
    """)
    result = run_python(["-O", "-c", script], timeout=120)
    assert result.stdout.strip() == "refused True", result.stderr


class _ZeroNorm(nn.Module):
    def forward(self, x):
        return torch.zeros_like(x)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
def test_single_stream_block_guards_a_float16_result(dtype):
    host = single_block().to(dtype)
    host.pre_norm = _ZeroNorm()
    x, vec, pe = single_inputs(batch=1)
    x, vec = x.to(dtype), vec.to(dtype)
    x[0, 0, :3] = torch.tensor([float("inf"), float("-inf"), float("nan")], dtype=dtype)
    out = zm.SingleStreamBlock(host)(x, vec, pe)
    if dtype == torch.float16:
        assert out[0, 0, :3].tolist() == [65504, -65504, 0]
    else:
        torch.testing.assert_close(out[0, 0, :3], x[0, 0, :3], equal_nan=True)
    assert torch.isfinite(out[:, 1:]).all()


# --- LastLayer and MLPEmbedder ----------------------------------------------------------

LAST_CASES = {
    "plain": dict(),
    "fp8": dict(fp8=True),
    "fp8_per_channel_per_token": dict(fp8=True, act_per_tensor=False, weight_per_tensor=False),
    "fp8_scaled_mm": dict(fp8=True, road="scaled_mm"),
    "lora": dict(lora=True),
    "lora_off": dict(lora=True, lora_enabled=False),
    "lora_fp8": dict(lora=True, fp8=True),
    "no_bias": dict(no_bias=True),
    "rms_norm_final": dict(norm=lambda: comfy.RMSNorm(HIDDEN)),
    "affine_norm_final": dict(norm=lambda: nn.LayerNorm(HIDDEN, eps=1e-6)),
}


@pytest.mark.parametrize("case", LAST_CASES.values(), ids=LAST_CASES.keys())
def test_last_layer_matches_the_host(case, op_calls, monkeypatch):
    take_road(case, monkeypatch)
    torch.manual_seed(0)
    host = comfy.LastLayer(HIDDEN, patch_size=2, out_channels=3)
    if case.get("no_bias"):
        host.adaLN_modulation[1] = nn.Linear(HIDDEN, 2 * HIDDEN, bias=False)
    if case.get("norm"):
        host.norm_final = case["norm"]()
        for p in host.norm_final.parameters():
            nn.init.normal_(p)
    fp8 = case.get("fp8", False)
    reference, host = prepare(host, fp8=["adaLN_modulation.1"] if fp8 else (),
                              lora=["adaLN_modulation.1"] if case.get("lora") else (),
                              lora_enabled=case.get("lora_enabled", True),
                              act_per_tensor=case.get("act_per_tensor", True),
                              weight_per_tensor=case.get("weight_per_tensor", True))
    x, vec = seeded(1, 2, 5, HIDDEN), seeded(2, 2, HIDDEN)
    expected_out = reference(x, vec)
    torch.testing.assert_close(zm.LastLayer(host)(x, vec), expected_out, **fp8_tolerance(fp8))
    expected = {"quant_fp8_act_matmul_and_act" if fp8 else "act_matmul_and_act": 1}
    if isinstance(host.norm_final, nn.LayerNorm):
        expected["fuse_layer_norm_broadcast_add_mul_residual"] = 1
    assert op_calls == expected


MLP_EMBEDDER_CASES = {
    "plain": dict(),
    "fp8": dict(fp8=["in_layer"]),
    "fp8_per_channel_per_token": dict(fp8=["in_layer"], act_per_tensor=False, weight_per_tensor=False),
    "fp8_scaled_mm": dict(fp8=["in_layer"], road="scaled_mm"),
    "lora": dict(lora=["in_layer"]),
    "lora_off": dict(lora=["in_layer"], lora_enabled=False),
    "lora_out_layer": dict(lora=["out_layer"]),
    "no_bias": dict(no_bias=True),
}


@pytest.mark.parametrize("shape", [(2, 16), (2, 3, 16)], ids=["2d", "3d"])
@pytest.mark.parametrize("case", MLP_EMBEDDER_CASES.values(), ids=MLP_EMBEDDER_CASES.keys())
def test_mlp_embedder_matches_the_host(case, shape, op_calls, monkeypatch):
    take_road(case, monkeypatch)
    torch.manual_seed(0)
    host = comfy.MLPEmbedder(16, HIDDEN)
    if case.get("no_bias"):
        host.in_layer = nn.Linear(16, HIDDEN, bias=False)
    fp8 = bool(case.get("fp8"))
    reference, host = prepare(host, fp8=case.get("fp8", ()), lora=case.get("lora", ()),
                              lora_enabled=case.get("lora_enabled", True),
                              act_per_tensor=case.get("act_per_tensor", True),
                              weight_per_tensor=case.get("weight_per_tensor", True))
    x = seeded(1, *shape)
    torch.testing.assert_close(zm.MLPEmbedder(host)(x), reference(x), **fp8_tolerance(fp8))
    assert op_calls == {"quant_fp8_act_matmul_and_act" if fp8 else "act_matmul_and_act": 1}
