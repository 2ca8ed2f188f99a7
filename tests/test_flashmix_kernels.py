"""Fused attention kernels, run in the interpreter through the public launchers,
against torch's scaled_dot_product_attention.

Every launch is pinned to one configuration (a single candidate skips tuning),
so each tile family is exercised on purpose.  Queries, keys and values are views
into NaN-filled buffers in a (batch, sequence, heads, head size) layout: any
read past a tensor's rows, or a stride mix-up, shows as NaN or a wrong value.
"""
import pytest
import torch
import triton

from zolvane.kernels import flashcore
from zolvane.kernels.utils import fp8_quantize, QuantType
from zolvane.nn.functional import triton_flashmix_fwd, triton_fp8_flashmix_fwd

_KERNELS = (
    flashcore._fuse_attn_kernel,
    flashcore._per_tensor_fp8_quant_fuse_attn_kernel,
    flashcore._per_token_fp8_quant_fuse_attn_kernel,
)


@pytest.fixture
def pin_config(monkeypatch):
    """pin_config(BLOCK_M, BLOCK_N): every attention kernel launches with that tile."""

    def pin(block_m, block_n):
        config = triton.Config({"BLOCK_M": block_m, "BLOCK_N": block_n}, num_warps=4, num_stages=1)
        for kernel in _KERNELS:
            monkeypatch.setattr(kernel, "configs", [config])

    return pin


def nan_guarded(z, h, rows, d, dtype, pad=128, seed=0):
    """A (z, h, rows, d) view, head-major over a sequence-major buffer whose rows
    past ``rows`` are NaN."""
    gen = torch.Generator().manual_seed(seed)
    buf = torch.full((z, rows + pad, h, d), float("nan"), dtype=dtype)
    buf[:, :rows] = torch.randn(z, rows, h, d, generator=gen).to(dtype)
    return buf[:, :rows].transpose(1, 2)


def reference(q, k, v, causal, sm_scale=None):
    mask = torch.ones(q.shape[2], k.shape[2], dtype=torch.bool).tril() if causal else None
    return torch.nn.functional.scaled_dot_product_attention(
        q.double(), k.double(), v.double(), attn_mask=mask, scale=sm_scale
    )


_TOLERANCE = {torch.float32: 2e-5, torch.float16: 2e-3}

# (query rows, key rows, head size, causal, tile, dtype); every tile family
# appears, with lengths that do not divide the tiles and unequal lengths.
_CASES = [
    (96, 96, 64, True, (64, 32), torch.float32),  # key blocks fill, query tiles do not
    (96, 96, 128, True, (64, 128), torch.float32),  # key block wider than the query tile
    (130, 130, 128, True, (64, 128), torch.float16),
    (77, 77, 32, True, (64, 32), torch.float16),
    (100, 77, 64, True, (128, 64), torch.float32),  # more queries than keys
    (100, 130, 64, True, (128, 32), torch.float32),  # more keys than queries
    (77, 100, 32, False, (128, 32), torch.float32),
    (130, 96, 64, False, (64, 64), torch.float16),
    (96, 130, 256, False, (128, 128), torch.float32),
    (100, 100, 128, True, (128, 128), torch.float16),
    (64, 96, 128, False, (64, 128), torch.float32),
]


@pytest.mark.parametrize("n_ctx, seqlen_k, head_dim, causal, tile, dtype", _CASES)
def test_attention_matches_sdpa(pin_config, n_ctx, seqlen_k, head_dim, causal, tile, dtype):
    pin_config(*tile)
    q = nan_guarded(2, 2, n_ctx, head_dim, dtype, seed=1)
    k = nan_guarded(2, 2, seqlen_k, head_dim, dtype, seed=2)
    v = nan_guarded(2, 2, seqlen_k, head_dim, dtype, seed=3)
    o = triton_flashmix_fwd(q, k, v, causal=causal)
    assert o.shape == q.shape and o.dtype == dtype
    torch.testing.assert_close(o.double(), reference(q, k, v, causal), atol=_TOLERANCE[dtype], rtol=0)


def test_float16_accumulation(pin_config, monkeypatch):
    monkeypatch.setenv("ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION", "1")
    pin_config(64, 32)
    q = nan_guarded(1, 2, 77, 64, torch.float16, seed=1)
    k = nan_guarded(1, 2, 77, 64, torch.float16, seed=2)
    v = nan_guarded(1, 2, 77, 64, torch.float16, seed=3)
    o = triton_flashmix_fwd(q, k, v, causal=True)
    torch.testing.assert_close(o.double(), reference(q, k, v, True), atol=1e-2, rtol=0)


def test_explicit_scale_and_shared_key_value_heads(pin_config):
    # k and v are one head expanded over all heads (head stride 0).
    pin_config(64, 32)
    q = torch.randn(1, 3, 70, 32)
    k = torch.randn(1, 1, 70, 32).expand(1, 3, 70, 32)
    v = torch.randn(1, 1, 70, 32).expand(1, 3, 70, 32)
    o = triton_flashmix_fwd(q, k, v, causal=True, sm_scale=0.3)
    torch.testing.assert_close(o.double(), reference(q, k, v, True, sm_scale=0.3), atol=2e-5, rtol=0)


@pytest.mark.parametrize("causal", [False, True])
def test_no_keys_gives_zeros(pin_config, causal):
    pin_config(64, 32)
    q = torch.randn(1, 1, 40, 32)
    k = nan_guarded(1, 1, 0, 32, torch.float32)
    o = triton_flashmix_fwd(q, k, nan_guarded(1, 1, 0, 32, torch.float32), causal=causal)
    assert torch.equal(o, torch.zeros_like(q))


def test_excluded_keys_weigh_nothing_below_any_finite_fill(pin_config):
    # Every real score is about -1.2e7 (base 2), far below a finite fill such as
    # -1e6: padded and causally masked keys must still weigh exactly nothing, so
    # each row is the mean of the value rows it may see.
    pin_config(64, 64)
    q = nan_guarded(1, 1, 40, 64, torch.float32)
    k = nan_guarded(1, 1, 50, 64, torch.float32)
    q.fill_(1000.0)
    k.fill_(-1000.0)
    v = nan_guarded(1, 1, 50, 64, torch.float32, seed=6)
    o = triton_flashmix_fwd(q, k, v, causal=True)
    expected = v[0, 0, :40].cumsum(0) / torch.arange(1, 41)[:, None]
    torch.testing.assert_close(o[0, 0], expected, atol=1e-5, rtol=0)


def _dequantized(x, quant_type):
    x_fp8, scale = fp8_quantize(x, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)
    if quant_type == QuantType.DIRECT_QUANT:
        return x_fp8.double()
    if quant_type == QuantType.PER_TOKEN:
        return x_fp8.double() * scale.double().reshape(*x.shape[:-1], 1)
    return x_fp8.double() * scale.double()[0]


_FP8_CASES = [
    (QuantType.PER_TENSOR, 96, 96, 64, True, (64, 32)),
    (QuantType.PER_TENSOR, 77, 130, 128, False, (64, 128)),
    (QuantType.PER_TOKEN, 96, 96, 128, True, (64, 128)),
    (QuantType.PER_TOKEN, 100, 77, 64, True, (128, 64)),
    (QuantType.PER_TOKEN, 130, 100, 32, False, (128, 32)),
    (QuantType.DIRECT_QUANT, 77, 77, 64, True, (64, 64)),
]


@pytest.mark.parametrize("quant_type, n_ctx, seqlen_k, head_dim, causal, tile", _FP8_CASES)
def test_fp8_attention_matches_sdpa_on_dequantized_inputs(
    pin_config, quant_type, n_ctx, seqlen_k, head_dim, causal, tile
):
    pin_config(*tile)
    # Rows of very different magnitude make per-token scales differ.
    q = nan_guarded(2, 2, n_ctx, head_dim, torch.float16, seed=7)
    q.mul_(torch.linspace(0.1, 4.0, n_ctx, dtype=torch.float16)[:, None])
    k = nan_guarded(2, 2, seqlen_k, head_dim, torch.float16, seed=8)
    v = nan_guarded(2, 2, seqlen_k, head_dim, torch.float16, seed=9)
    o = triton_fp8_flashmix_fwd(q, k, v, causal=causal, quant_type=quant_type)
    assert o.dtype == torch.float16 and o.shape == q.shape
    expected = reference(_dequantized(q, quant_type), _dequantized(k, quant_type), v, causal)
    torch.testing.assert_close(o.double(), expected, atol=3e-3, rtol=0)


@pytest.mark.gpu
@pytest.mark.parametrize("head_dim", [32, 64, 128])
@pytest.mark.parametrize("causal", [False, True])
def test_tuned_attention_on_gpu(head_dim, causal):
    # Real tuning over every kept candidate: those whose key block is wider than
    # the head fail to compile and must never be chosen.
    q, k, v = (torch.randn(2, 3, 300, head_dim, device="cuda", dtype=torch.float16) for _ in range(3))
    o = triton_flashmix_fwd(q, k, v, causal=causal)
    assert flashcore._fuse_attn_kernel.best_config.kwargs["BLOCK_N"] <= head_dim
    torch.testing.assert_close(o.double(), reference(q.cpu(), k.cpu(), v.cpu(), causal).cuda(), atol=2e-3, rtol=0)


@pytest.mark.gpu
@pytest.mark.parametrize("quant_type", [QuantType.PER_TENSOR, QuantType.PER_TOKEN])
def test_tuned_fp8_attention_on_gpu(quant_type):
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("fp8 dot products need compute capability 8.9 or later")
    q, k, v = (torch.randn(1, 2, 200, 64, device="cuda", dtype=torch.float16) for _ in range(3))
    o = triton_fp8_flashmix_fwd(q, k, v, causal=True, quant_type=quant_type)
    expected = reference(_dequantized(q, quant_type).cpu(), _dequantized(k, quant_type).cpu(), v.cpu(), True)
    torch.testing.assert_close(o.double().cpu(), expected, atol=3e-3, rtol=0)
