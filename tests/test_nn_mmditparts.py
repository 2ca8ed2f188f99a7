"""SD3.5 MMDiT replacement modules against the eager stand-ins of
tests/support/mmdit.py: shared functions, norms, feed-forwards, embedders,
attention, the dismantled block halves and the joint block, alone and in a
small replaced model."""
import textwrap

import pytest
import torch
from torch import nn

from support import mmdit
from support.child import run_python
from support.fp8ref import count_calls, fake_quant_copy, fp8_tolerance, set_layer, to_fp8
from zolvane.nn import layers as zlayers
from zolvane.nn import mmditparts as mp
from zolvane.nn import modules as zm

pytestmark = pytest.mark.usefixtures("fake_autotune_bench")

HIDDEN, HEADS = 32, 2
HEAD_DIM = HIDDEN // HEADS

FUSED_OPS = (
    "act_matmul_and_act",
    "quant_fp8_act_matmul_and_act",
    "fuse_scale_residual",
    "fuse_quant_fp8_linear_mul_residual",
    "fuse_layer_norm_broadcast_add_mul_residual",
    "skip_layer_norm",
    "triton_rms_norm_4d",
    "opt_scaled_dot_product_attention",
)


@pytest.fixture(autouse=True)
def without_autograd():
    """The replacements' fused roads are for inference: with autograd on they run
    the modules they replaced."""
    with torch.no_grad():
        yield


@pytest.fixture
def op_calls(monkeypatch):
    return count_calls(monkeypatch, mp, FUSED_OPS)


def seeded(seed, *shape):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


def replace_all(root):
    """Every host module of ``root`` (and ``root`` itself) replaced by its
    replacement, innermost first, as host code would do it."""
    classes = {
        mmdit.JointBlock: mp.JointBlock,
        mmdit.DismantledBlock: mp.DismantledBlock,
        mmdit.SelfAttention: mp.SelfAttention,
        mmdit.Mlp: mp.Mlp,
        mmdit.SwiGLUFeedForward: mp.SwiGLUFeedForward,
        mmdit.TimestepEmbedder: mp.TimestepEmbedder,
        mmdit.VectorEmbedder: mp.VectorEmbedder,
        mmdit.FinalLayer: mp.LastLayer,
        nn.LayerNorm: mp.LayerNorm,
    }
    found = [(name, module) for name, module in root.named_modules()]
    found.sort(key=lambda item: -item[0].count(".") if item[0] else 1)
    for name, module in found:
        if isinstance(module, mmdit.RMSNorm):
            cls = mp.RMSNorm4SD354D if name.endswith(("ln_q", "ln_k")) else mp.RMSNorm4SD35
        else:
            cls = classes.get(type(module))
        if cls is None:
            continue
        if not name:
            return cls(module)
        set_layer(root, name, cls(module))
    return root


# --- Shared functions ---------------------------------------------------------------


def test_split_qkv_views_the_projection_head_by_head():
    qkv = seeded(0, 2, 5, 3 * 4 * 8)
    q, k, v = mp.split_qkv(qkv, 8)
    for i, part in enumerate((q, k, v)):
        assert part.shape == (2, 5, 4, 8)
        assert part.untyped_storage().data_ptr() == qkv.untyped_storage().data_ptr()
        torch.testing.assert_close(part, qkv[..., i * 32:(i + 1) * 32].reshape(2, 5, 4, 8), rtol=0, atol=0)
    assert mp.split_qkv(seeded(0, 1, 3, 24), 8)[0].shape == (1, 3, 1, 8)


def test_modulate_uses_each_items_rows():
    x, shift, scale = seeded(0, 2, 3, 4), seeded(1, 2, 4), seeded(2, 2, 4)
    got = mp.modulate(x, shift, scale)
    for b in range(2):
        torch.testing.assert_close(got[b], x[b] * (1 + scale[b]) + shift[b])
    torch.testing.assert_close(mp.modulate(x, None, scale), x * (1 + scale.unsqueeze(1)))


# --- RMS norms ------------------------------------------------------------------------


@pytest.mark.parametrize("affine", [True, False])
def test_rms_norms_match_the_host_with_their_fixed_epsilon(affine, op_calls):
    host = mmdit.RMSNorm(HEAD_DIM, elementwise_affine=affine, eps=1e-6)
    if affine:
        nn.init.normal_(host.weight)
    expected_host = host
    host = mmdit.RMSNorm(HEAD_DIM, elementwise_affine=affine, eps=1e-2)  # its epsilon is not used
    if affine:
        host.weight = expected_host.weight

    rows = seeded(0, 2, 7, HEAD_DIM)
    torch.testing.assert_close(mp.RMSNorm4SD35(host)(rows), expected_host(rows))
    heads = mp.split_qkv(seeded(1, 2, 5, 3 * HIDDEN), HEAD_DIM)[0]  # a strided (B, L, H, D) view
    torch.testing.assert_close(mp.RMSNorm4SD354D(host)(heads), expected_host(heads))
    assert op_calls == {"skip_layer_norm": 1, "triton_rms_norm_4d": 1}
    with pytest.raises(ValueError):
        mp.RMSNorm4SD354D(host)(rows)


# --- Feed-forwards ----------------------------------------------------------------------

MLP_CASES = {
    "plain": dict(),
    "fp8": dict(fp8=["fc1"]),
    "fp8_per_channel_per_token": dict(fp8=["fc1"], act_per_tensor=False, weight_per_tensor=False),
    "conv": dict(use_conv=True),
}


@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("case", MLP_CASES.values(), ids=MLP_CASES.keys())
def test_mlp_matches_the_host(case, batch, op_calls):
    torch.manual_seed(0)
    # The host's own activation is not what the replacement applies on the
    # linear path: GELU (tanh form) is.
    host = mmdit.Mlp(HIDDEN, 64, use_conv=case.get("use_conv", False),
                     act_layer=nn.GELU(approximate="tanh"))
    to_fp8(host, case.get("fp8", ()), act_per_tensor=case.get("act_per_tensor", True),
           weight_per_tensor=case.get("weight_per_tensor", True))
    reference = fake_quant_copy(host)
    x = seeded(1, batch, HIDDEN, 3, 3) if case.get("use_conv") else seeded(1, batch, 5, HIDDEN)
    expected = reference(x)
    mlp = mp.Mlp(host)
    assert mlp.use_conv == case.get("use_conv", False) and mlp.act_type is mp.ActivationType.GELU_TANH
    torch.testing.assert_close(mlp(x), expected, **fp8_tolerance(bool(case.get("fp8"))))
    if case.get("use_conv"):
        assert op_calls == {}
    else:
        assert op_calls == {"quant_fp8_act_matmul_and_act" if case.get("fp8") else "act_matmul_and_act": 1}


def test_mlp_applies_gelu_tanh_whatever_the_host_activation():
    torch.manual_seed(0)
    host = mmdit.Mlp(HIDDEN, 64, act_layer=nn.ReLU())
    x = seeded(1, 2, 5, HIDDEN)
    expected = host.fc2(nn.functional.gelu(host.fc1(x), approximate="tanh"))
    torch.testing.assert_close(mp.Mlp(host)(x), expected)


class _OtherLayoutMlp(nn.Module):
    """The other public feed-forward layout: no dropout or norm layers."""

    def __init__(self):
        super().__init__()
        self.fc1, self.act, self.fc2 = nn.Linear(HIDDEN, 64), nn.GELU(approximate="tanh"), nn.Linear(64, HIDDEN)


def test_mlp_refuses_dropout_and_names_the_layout_it_expects():
    host = mmdit.Mlp(HIDDEN, 64, drop=0.1)
    with pytest.raises(AssertionError, match=r"^probability of self.drop1 must be 0 in inference mode, but got 0.1$"):
        mp.Mlp(host)(seeded(1, 1, 5, HIDDEN))
    with pytest.raises(AttributeError, match="fc1, act, drop1, norm, fc2.*no 'drop1'"):
        mp.Mlp(_OtherLayoutMlp())(seeded(1, 1, 5, HIDDEN))


@pytest.mark.parametrize("fp8", [False, True], ids=["plain", "fp8"])
def test_swiglu_feed_forward_runs_silu_gated(fp8, op_calls):
    torch.manual_seed(0)
    host = to_fp8(mmdit.SwiGLUFeedForward(HIDDEN, 64), ["w1"] if fp8 else ())
    reference = fake_quant_copy(host)
    x = seeded(1, 2, 5, HIDDEN)
    expected = reference(x)
    ffn = mp.SwiGLUFeedForward(host)
    assert ffn.act_type is mp.ActivationType.SILU
    torch.testing.assert_close(ffn(x), expected, **fp8_tolerance(fp8))
    assert op_calls == {"quant_fp8_act_matmul_and_act" if fp8 else "act_matmul_and_act": 1}


# --- Embedders ----------------------------------------------------------------------------

EMBEDDER_CASES = {
    "plain": dict(),
    "odd_width": dict(freq=31),
    "fp8": dict(fp8=True),
    "fp8_per_channel_per_token": dict(fp8=True, act_per_tensor=False, weight_per_tensor=False),
}


@pytest.mark.parametrize("t", [torch.tensor([0.0, 250.5, 999.0]), torch.tensor([0, 17, 999])],
                         ids=["float", "int"])
@pytest.mark.parametrize("case", EMBEDDER_CASES.values(), ids=EMBEDDER_CASES.keys())
def test_timestep_embedder_matches_the_host(case, t, op_calls):
    torch.manual_seed(0)
    host = mmdit.TimestepEmbedder(HIDDEN, frequency_embedding_size=case.get("freq", 32))
    to_fp8(host, ["mlp.0"] if case.get("fp8") else (), act_per_tensor=case.get("act_per_tensor", True),
           weight_per_tensor=case.get("weight_per_tensor", True))
    reference = fake_quant_copy(host)
    expected = reference(t, torch.float32)
    got = mp.TimestepEmbedder(host)(t, torch.float32, unused_option=True)
    torch.testing.assert_close(got, expected, **fp8_tolerance(case.get("fp8", False)))
    assert op_calls == {"quant_fp8_act_matmul_and_act" if case.get("fp8") else "act_matmul_and_act": 1}


def test_timestep_embedder_table_and_checks(monkeypatch):
    host = mmdit.TimestepEmbedder(HIDDEN, frequency_embedding_size=32)
    seen = []
    monkeypatch.setattr(zlayers, "act_matmul_and_act",
                        lambda x, *args, **kwargs: seen.append(x) or torch.zeros(x.shape[0], HIDDEN))
    mp.TimestepEmbedder(host)(torch.tensor([0.0, 3.0]), torch.float32)
    table = seen[0]
    torch.testing.assert_close(table[0], torch.cat([torch.ones(16), torch.zeros(16)]))
    freqs = torch.exp(-torch.log(torch.tensor(10000.0)) * torch.arange(16) / 16)
    torch.testing.assert_close(table[1], torch.cat([torch.cos(3 * freqs), torch.sin(3 * freqs)]))
    with pytest.raises(AssertionError):
        mp.TimestepEmbedder(host)(torch.zeros(2, 1), torch.float32)


def test_embedders_choose_the_fp8_op_by_the_weight_alone(op_calls):
    # A float32 embedder asked for float16 embeddings keeps the plain GEMM for
    # its first layer (the dtype comparison would send it to the fp8 op).
    torch.manual_seed(0)
    host = mmdit.TimestepEmbedder(HIDDEN, frequency_embedding_size=32)
    t = torch.tensor([1.0, 500.0])
    expected = host.mlp[1](host.mlp[0](host.timestep_embedding(t, 32)))
    host.mlp[2] = nn.Identity()
    got = mp.TimestepEmbedder(host)(t, torch.float16)
    assert got.dtype == torch.float16
    torch.testing.assert_close(got.float(), expected, atol=5e-3, rtol=5e-3)
    assert op_calls == {"act_matmul_and_act": 1}


@pytest.mark.parametrize("fp8", [False, True], ids=["plain", "fp8"])
def test_vector_embedder_matches_the_host(fp8, op_calls):
    torch.manual_seed(0)
    host = to_fp8(mmdit.VectorEmbedder(12, HIDDEN), ["mlp.0"] if fp8 else ())
    reference = fake_quant_copy(host)
    y = seeded(1, 2, 12)
    expected = reference(y)
    torch.testing.assert_close(mp.VectorEmbedder(host)(y), expected, **fp8_tolerance(fp8))
    assert op_calls == {"quant_fp8_act_matmul_and_act" if fp8 else "act_matmul_and_act": 1}


# --- Self-attention ------------------------------------------------------------------------


@pytest.mark.parametrize("qk_norm", [None, "rms", "ln"])
def test_self_attention_matches_the_host(qk_norm, op_calls):
    torch.manual_seed(0)
    host = mmdit.SelfAttention(HIDDEN, HEADS, qkv_bias=True, qk_norm=qk_norm)
    for p in list(host.ln_q.parameters()) + list(host.ln_k.parameters()):
        nn.init.normal_(p)
    x = seeded(1, 2, 6, HIDDEN)
    attention = mp.SelfAttention(host)
    torch.testing.assert_close(attention(x), host(x), atol=1e-5, rtol=1e-5)

    q, k, v = attention.pre_attention(x)
    assert q.shape == k.shape == (2, 6, HIDDEN) and v.shape == (2, 6, HEADS, HEAD_DIM)
    for got, expected in zip((q, k, v), host.pre_attention(x)):
        torch.testing.assert_close(got, expected)
    torch.testing.assert_close(attention.post_attention(q), host.proj(q))
    assert op_calls == {"opt_scaled_dot_product_attention": 1}
    with pytest.raises(ValueError):
        attention.pre_attention(x[0])


def test_self_attention_context_skips_the_qk_norms():
    torch.manual_seed(0)
    host = mmdit.SelfAttention(HIDDEN, HEADS, qkv_bias=True)
    x = seeded(1, 2, 6, HIDDEN)
    expected = mp.SelfAttention(host)(x)

    class Refuses(nn.Module):
        def forward(self, x):
            raise RuntimeError("q/k norm called")

    host.ln_q = host.ln_k = Refuses()
    torch.testing.assert_close(mp.SelfAttentionContext(host)(x), expected)


def test_self_attention_inference_checks():
    dropping = mmdit.SelfAttention(HIDDEN, HEADS, proj_drop=0.1)
    with pytest.raises(AssertionError,
                       match=r"^probability of self.proj_drop must be 0 in inference mode, but got 0.1$"):
        mp.SelfAttention(dropping)
    pre_only = mmdit.SelfAttention(HIDDEN, HEADS, pre_only=True)
    pre_only.proj_drop = nn.Dropout(0.1)  # not consulted for a first-half attention
    attention = mp.SelfAttention(pre_only)
    attention.pre_attention(seeded(1, 1, 4, HIDDEN))
    with pytest.raises(AssertionError, match=r"^$"):
        attention.post_attention(seeded(1, 1, 4, HIDDEN))

    other_layout = mmdit.SelfAttention(HIDDEN, HEADS)
    del other_layout.proj_drop
    with pytest.raises(AttributeError, match="proj_drop"):
        mp.SelfAttention(other_layout)


# --- Dismantled block ----------------------------------------------------------------------

PRE_CASES = {
    "full": dict(),
    "scale_mod_only": dict(scale_mod_only=True),
    "pre_only": dict(pre_only=True),
    "pre_only_scale_mod_only": dict(pre_only=True, scale_mod_only=True),
    "rms_norms": dict(rmsnorm=True),
}


@pytest.mark.parametrize("case", PRE_CASES.values(), ids=PRE_CASES.keys())
def test_pre_attention_matches_the_host(case, op_calls):
    torch.manual_seed(0)
    host = mmdit.DismantledBlock(HIDDEN, HEADS, mlp_ratio=2.0, qkv_bias=True, **case)
    x, c = seeded(1, 2, 5, HIDDEN), seeded(2, 2, HIDDEN)
    qkv, intermediates = mp.DismantledBlock(host).pre_attention(x, c)
    ref_qkv, ref_intermediates = host.pre_attention(x, c)
    for got, expected in zip(qkv, ref_qkv):
        torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5)
    if case.get("pre_only"):
        assert intermediates is None
    else:
        assert intermediates[0] is x and len(intermediates) == 5
        assert (intermediates[2] is None) == bool(case.get("scale_mod_only"))
    fused = 0 if case.get("rmsnorm") else 1
    assert op_calls == ({"fuse_layer_norm_broadcast_add_mul_residual": fused} if fused else {})


def test_dismantled_block_called_whole_runs_the_host_forward():
    host = mmdit.DismantledBlock(HIDDEN, HEADS, mlp_ratio=2.0)
    x, c = seeded(1, 1, 5, HIDDEN), seeded(2, 1, HIDDEN)
    torch.testing.assert_close(mp.DismantledBlock(host)(x, c), host(x, c))


def test_post_attention_halves_refuse_a_first_half_block():
    block = mp.DismantledBlock(mmdit.DismantledBlock(HIDDEN, HEADS, pre_only=True))
    with pytest.raises(AssertionError, match=r"^$"):
        block.post_attention(*[None] * 6)
    with pytest.raises(AssertionError, match=r"^$"):
        block.post_attention_x(*[None] * 8)
    with pytest.raises(AssertionError, match=r"^$"):
        block.pre_attention_x(seeded(1, 1, 5, HIDDEN), seeded(2, 1, HIDDEN))


# --- Joint block ----------------------------------------------------------------------------

JOINT_CASES = {
    "plain": dict(),
    "pre_only_context": dict(pre_only=True),
    "x_block_self_attn": dict(x_block_self_attn=True),
    "x_block_self_attn_rms": dict(x_block_self_attn=True, qk_norm="rms"),
    "qk_norm_rms": dict(qk_norm="rms"),
    "qk_norm_ln": dict(qk_norm="ln"),
    "scale_mod_only": dict(scale_mod_only=True),
    "rms_block_norms": dict(rmsnorm=True),
    "swiglu": dict(swiglu=True),
    "fp8_projections": dict(fp8=["attn.proj", "mlp.fc2"]),
    "fp8_projections_and_fc1": dict(fp8=["attn.proj", "mlp.fc1", "mlp.fc2"], weight_per_tensor=False),
    "fp8_pre_only_context": dict(pre_only=True, fp8=["attn.proj", "mlp.fc2"]),
}


def joint_block(case):
    torch.manual_seed(0)
    flags = {key: value for key, value in case.items() if key not in ("fp8", "weight_per_tensor")}
    host = mmdit.JointBlock(HIDDEN, HEADS, mlp_ratio=2.0, qkv_bias=True, **flags)
    for stream in ("context_block", "x_block"):
        block = host.get_submodule(stream)
        paths = [p for p in case.get("fp8", ()) if not block.pre_only]
        to_fp8(block, paths, weight_per_tensor=case.get("weight_per_tensor", True))
    for name, p in host.named_parameters():
        if "ln_" in name:
            nn.init.normal_(p)
    return host


def joint_inputs(batch):
    return seeded(1, batch, 4, HIDDEN), seeded(2, batch, 6, HIDDEN), seeded(3, batch, HIDDEN)


@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("case", JOINT_CASES.values(), ids=JOINT_CASES.keys())
def test_joint_block_matches_the_host(case, batch, op_calls):
    host = joint_block(case)
    reference = fake_quant_copy(host)
    context, x, c = joint_inputs(batch)
    ref_context, ref_x = reference(context, x, c=c)
    block = replace_all(host)
    got_context, got_x = block(context, x, c=c)

    tolerance = fp8_tolerance(bool(case.get("fp8")))
    torch.testing.assert_close(got_x, ref_x, **tolerance)
    if case.get("pre_only"):
        assert got_context is None and ref_context is None
    else:
        torch.testing.assert_close(got_context, ref_context, **tolerance)
    assert op_calls["opt_scaled_dot_product_attention"] == (2 if case.get("x_block_self_attn") else 1)
    layer_norms = 0 if case.get("rmsnorm") else 1
    # norm1 of both streams (twice for a second attention), norm2 of each full stream.
    streams = 1 if case.get("pre_only") else 2
    expected_norms = layer_norms * (2 + (1 if case.get("x_block_self_attn") else 0) + streams)
    assert op_calls["fuse_layer_norm_broadcast_add_mul_residual"] == expected_norms
    fp8_gated = 2 * streams if case.get("fp8") else 0
    assert op_calls["fuse_quant_fp8_linear_mul_residual"] == fp8_gated
    assert op_calls["fuse_scale_residual"] == 2 * streams - fp8_gated + (1 if case.get("x_block_self_attn") else 0)


def test_joint_block_batch_items_are_independent():
    block = replace_all(joint_block(dict(x_block_self_attn=True)))
    context, x, c = joint_inputs(2)
    both = block(context, x, c=c)
    for item in range(2):
        alone = block(context[item:item + 1], x[item:item + 1], c=c[item:item + 1])
        for got, expected in zip(both, alone):
            torch.testing.assert_close(got[item:item + 1], expected, atol=1e-5, rtol=1e-5)


def test_joint_block_checkpoint_flag_and_arguments(monkeypatch):
    block = replace_all(joint_block({}))
    context, x, c = joint_inputs(1)
    calls = count_calls(monkeypatch, block.context_block, ["pre_attention"])
    expected = block(context, x, c=c, use_checkpoint=False)
    torch.testing.assert_close(block(context, x, c=c, unrelated=1)[1], expected[1])  # omitted: no checkpointing
    calls.clear()
    with pytest.raises(AssertionError, match=r"^$"):
        block(context, x, c=c, use_checkpoint=True)
    assert not calls
    with pytest.raises(ValueError):
        block(context, x, c)


# --- A small replaced model ------------------------------------------------------------------


@pytest.mark.parametrize("batch", [1, 2])
def test_replaced_mmdit_matches_eager(batch):
    torch.manual_seed(0)
    model = mmdit.TinyMMDiT(hidden_size=HIDDEN, num_heads=HEADS, depth=3)
    for name, p in model.named_parameters():
        if "ln_" in name:
            nn.init.normal_(p)
    inputs = (seeded(1, batch, 6, 8), torch.tensor([3.0, 700.0][:batch]), seeded(2, batch, 12), seeded(3, batch, 5, 16))
    expected = model(*inputs)
    replaced = replace_all(model)
    kinds = {type(m) for m in replaced.modules()}
    assert {mp.JointBlock, mp.DismantledBlock, mp.SelfAttention, mp.Mlp, mp.RMSNorm4SD354D, mp.TimestepEmbedder,
            mp.VectorEmbedder, mp.LastLayer, zm.LayerNorm} <= kinds
    torch.testing.assert_close(replaced(*inputs), expected, atol=1e-4, rtol=1e-4)


# --- Checks under optimized Python ----------------------------------------------------------


def test_inference_checks_hold_under_optimized_python():
    script = textwrap.dedent("""
        import torch
        from support import mmdit
        from zolvane.nn import mmditparts as mp

        torch.set_grad_enabled(False)  # the fused roads, whose checks these are

        def refused(call):
            try:
                call()
            except AssertionError as error:
                return str(error)
            return "ran"

        x = torch.randn(1, 4, 32)
        results = [
            refused(lambda: mp.Mlp(mmdit.Mlp(32, 64, drop=0.1))(x)),
            refused(lambda: mp.SelfAttention(mmdit.SelfAttention(32, 2, proj_drop=0.1))),
            refused(lambda: mp.SelfAttention(mmdit.SelfAttention(32, 2, pre_only=True)).post_attention(x)),
            refused(lambda: mp.TimestepEmbedder(mmdit.TimestepEmbedder(32, 32))(torch.zeros(2, 1), torch.float32)),
            refused(lambda: mp.JointBlock(mmdit.JointBlock(32, 2))(x, x, c=x[:, 0], use_checkpoint=True)),
        ]
        print(repr(results))
    """)
    result = run_python(["-O", "-c", script], timeout=120)
    assert result.stdout.strip() == repr([
        "probability of self.drop1 must be 0 in inference mode, but got 0.1",
        "probability of self.proj_drop must be 0 in inference mode, but got 0.1",
        "", "", "",
    ]), result.stderr
