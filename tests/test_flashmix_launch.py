"""Launch contract of the attention launchers, recorded on meta tensors at full
size, their input checks and error texts, and the kernels' tuning space."""
import pytest
import torch
import triton.language as tl

from zolvane.kernels import flashcore
from zolvane.kernels.utils import QuantType
from zolvane.nn import functional

_KEYWORDS = ("HEAD_DIM", "STAGE", "ACC_TYPE", "QK_ACC_TYPE")


class LaunchRecorder:
    """Stands for an autotuned kernel: ``kernel[grid](*args, **kwargs)`` is recorded."""

    def __init__(self):
        self.launches = []

    def __getitem__(self, grid):
        def launch(*args, **kwargs):
            self.launches.append((grid, args, kwargs))

        return launch


@pytest.fixture
def recorders(monkeypatch):
    recorded = {}
    for name in ("_fuse_attn_kernel", "_per_tensor_fp8_quant_fuse_attn_kernel", "_per_token_fp8_quant_fuse_attn_kernel"):
        recorded[name] = LaunchRecorder()
        monkeypatch.setattr(functional, name, recorded[name])
    monkeypatch.delenv("ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION", raising=False)
    return recorded


def meta(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device="meta")


def only_launch(recorder):
    assert len(recorder.launches) == 1
    return recorder.launches[0]


@pytest.mark.parametrize("causal, stage", [(False, 1), (None, 1), (0, 1), (True, 3), (1, 3), ([0], 3)])
def test_flashmix_launch_contract(recorders, causal, stage):
    q, k, v = meta(2, 24, 4096, 128), meta(2, 24, 1000, 128), meta(2, 24, 1000, 128)
    o = functional.triton_flashmix_fwd(q, k, v, causal=causal)
    grid, args, kwargs = only_launch(recorders["_fuse_attn_kernel"])
    assert o.shape == q.shape and o.dtype == q.dtype
    assert args[:5] == (q, k, v, 1.0 / 128**0.5, o)
    assert args[5:21] == q.stride() + k.stride() + v.stride() + o.stride()
    assert args[21:] == (2, 24, 2048, 4096, 1000)
    assert kwargs == {"HEAD_DIM": 128, "STAGE": stage, "ACC_TYPE": tl.float32, "QK_ACC_TYPE": tl.float32}
    assert list(kwargs) == list(_KEYWORDS)
    assert grid({"BLOCK_M": 128}) == (32, 48, 1)
    assert grid({"BLOCK_M": 64}) == (64, 48, 1)


def test_flashmix_passes_scale_and_low_precision_accumulation(recorders, monkeypatch):
    monkeypatch.setenv("ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION", "1")
    q = meta(1, 2, 77, 64)
    functional.triton_flashmix_fwd(q, q, q, sm_scale=0.0)
    _, args, kwargs = only_launch(recorders["_fuse_attn_kernel"])
    assert args[3] == 0.0 and args[21:] == (1, 2, 96, 77, 77)
    assert kwargs["ACC_TYPE"] == kwargs["QK_ACC_TYPE"] == tl.float16


@pytest.mark.parametrize(
    "quant_type, kernel, n_args",
    [
        (QuantType.PER_TENSOR, "_per_tensor_fp8_quant_fuse_attn_kernel", 28),
        (QuantType.PER_TOKEN, "_per_token_fp8_quant_fuse_attn_kernel", 34),
        (QuantType.DIRECT_QUANT, "_fuse_attn_kernel", 26),
    ],
)
def test_fp8_flashmix_launch_contract(recorders, monkeypatch, quant_type, kernel, n_args):
    monkeypatch.setenv("ZOLVANE_FUSE_ATTENTION_FP16_REDUCTION", "1")
    # q and k are permuted views of (batch, sequence, heads, head size) buffers.
    q = meta(2, 4096, 24, 128).transpose(1, 2)
    k = meta(2, 1000, 24, 128).transpose(1, 2)
    v = meta(2, 24, 1000, 128)
    o = functional.triton_fp8_flashmix_fwd(q, k, v, causal=True, quant_type=quant_type)
    grid, args, kwargs = only_launch(recorders[kernel])
    assert len(args) == n_args
    fp8_q, fp8_k = args[0], args[1]
    assert fp8_q.dtype == fp8_k.dtype == torch.float8_e4m3fn
    assert fp8_q.shape == q.shape and fp8_k.shape == k.shape and args[2] is v
    n_scales = {28: 2, 34: 2, 26: 0}[n_args]
    scales = args[3 : 3 + n_scales]
    assert args[3 + n_scales : 5 + n_scales] == (1.0 / 128**0.5, o)
    strides = args[5 + n_scales : 21 + n_scales]
    # The strides are those of the tensors the kernel reads.
    assert strides == fp8_q.stride() + fp8_k.stride() + v.stride() + o.stride()
    if quant_type == QuantType.PER_TOKEN:
        assert args[21 + n_scales : 27 + n_scales] == scales[0].stride()[:3] + scales[1].stride()[:3]
        assert scales[0].stride()[:3] == (98304, 4096, 1)
    assert args[-5:] == (2, 24, 2048, 4096, 1000)
    assert o.dtype == torch.float16 and o.shape == q.shape
    assert kwargs == {"HEAD_DIM": 128, "STAGE": 3, "ACC_TYPE": tl.float16, "QK_ACC_TYPE": tl.float32}
    assert list(kwargs) == list(_KEYWORDS)
    assert grid({"BLOCK_M": 128}) == (32, 48, 1)


def test_fp8_flashmix_rejects_unknown_quant_type_before_quantizing(recorders, monkeypatch):
    quantized = []

    def fake_quantize(x, fp8_dtype, quant_type):
        quantized.append(x)
        return x.to(fp8_dtype), torch.ones(1)

    monkeypatch.setattr(functional, "fp8_quantize", fake_quantize)
    q = meta(1, 1, 32, 32)
    with pytest.raises(ValueError) as info:
        functional.triton_fp8_flashmix_fwd(q, q, q, quant_type=None)
    assert str(info.value) == "triton_fp8_flashmix_fwd: quant_type=None is invaild value!"
    assert not quantized
    assert not any(r.launches for r in recorders.values())


_BAD_INPUTS = [
    # (q shape, k shape, v shape, error)
    ((1, 2, 8, 64), (1, 2, 8, 64), (1, 2, 8, 128), ValueError),
    ((1, 2, 8, 80), (1, 2, 8, 80), (1, 2, 8, 80), NotImplementedError),
    ((1, 2, 8, 16), (1, 2, 8, 16), (1, 2, 8, 16), NotImplementedError),
    ((2, 2, 8, 32), (1, 2, 8, 32), (1, 2, 8, 32), ValueError),  # batch
    ((1, 4, 8, 32), (1, 4, 8, 32), (1, 2, 8, 32), ValueError),  # heads
    ((1, 2, 8, 32), (1, 2, 9, 32), (1, 2, 8, 32), ValueError),  # fewer value rows than keys
    ((2, 8, 32), (2, 8, 32), (2, 8, 32), ValueError),
    ((1, 1, 2, 8, 32), (1, 1, 2, 8, 32), (1, 1, 2, 8, 32), ValueError),
]


@pytest.mark.parametrize("launcher", ["triton_flashmix_fwd", "triton_fp8_flashmix_fwd"])
@pytest.mark.parametrize("q_shape, k_shape, v_shape, error", _BAD_INPUTS)
def test_bad_inputs_raise_before_launch(recorders, launcher, q_shape, k_shape, v_shape, error):
    with pytest.raises(error) as info:
        getattr(functional, launcher)(meta(*q_shape), meta(*k_shape), meta(*v_shape))
    text = str(info.value)
    assert text.startswith(launcher + ": ") and ("q.shape=" in text or "head size" in text)
    assert not any(r.launches for r in recorders.values())


def test_tuning_space():
    configs = [(c.kwargs["BLOCK_M"], c.kwargs["BLOCK_N"], c.num_warps, c.num_stages) for c in flashcore.configs]
    assert len(configs) == 72 and len(set(configs)) == 72
    assert configs[0] == (64, 32, 2, 1) and configs[4] == (64, 32, 4, 1) and configs[12] == (64, 64, 2, 1)
    assert configs[36] == (128, 32, 2, 1) and configs[71] == (128, 128, 8, 4)
    kept = [c for c in flashcore.configs if flashcore.keep(c)]
    assert len(kept) == 52
    # Eight warps survive only on the 128 x 128 tile.
    assert {(c.kwargs["BLOCK_M"], c.kwargs["BLOCK_N"]) for c in kept if c.num_warps == 8} == {(128, 128)}
    kernels = (
        flashcore._fuse_attn_kernel,
        flashcore._per_tensor_fp8_quant_fuse_attn_kernel,
        flashcore._per_token_fp8_quant_fuse_attn_kernel,
    )
    assert len({id(kernel.configs) for kernel in kernels}) == 3
    for kernel in kernels:
        assert kernel.configs == kept
        assert list(kernel.keys) == ["N_CTX_for_tune", "HEAD_DIM"]
        even_k = kernel.fn.values["EVEN_K"]
        assert [even_k({"SEQLEN_K": s, "BLOCK_N": n}) for s, n in [(96, 32), (96, 64), (77, 32), (0, 128)]] == [
            True,
            False,
            False,
            True,
        ]


@pytest.mark.parametrize("capability, refused", [((7, 5), True), ((8, 0), True), ((8, 6), True), ((8, 9), False), ((9, 0), False)])
@pytest.mark.parametrize("quant_type", list(QuantType))
def test_fp8_attention_refused_below_capability_8_9(recorders, monkeypatch, capability, refused, quant_type):
    # fp8 dot products do not exist below 8.9: the launcher says so before it
    # quantizes anything, instead of Triton failing inside its compiler.
    from zolvane.kernels import utils

    for module in (utils, functional):
        monkeypatch.setattr(module, "device_capability", lambda device: capability)
    q = meta(1, 2, 64, 64)
    if refused:
        monkeypatch.setattr(functional, "fp8_quantize", None)  # quantizing would fail differently
        with pytest.raises(RuntimeError, match=rf"compute capability 8\.9 or newer; .* {capability[0]}\.{capability[1]}"):
            functional.triton_fp8_flashmix_fwd(q, q, q, quant_type=quant_type)
        assert not any(recorder.launches for recorder in recorders.values())
    else:
        functional.triton_fp8_flashmix_fwd(q, q, q, quant_type=quant_type)
        assert sum(len(recorder.launches) for recorder in recorders.values()) == 1
