"""fp8 quantization, the fp8 GEMM ops on each of their roads, and their routing."""
import pytest
import torch

from zolvane.kernels import utils as kernel_utils
from zolvane.kernels.activations import ActivationType
from zolvane.kernels.utils import QuantType, act_and_fp8_quantize, fp8_dot_supported, fp8_quantize
from zolvane.nn import functional as F
from zolvane.utils import compat

pytestmark = pytest.mark.usefixtures("fake_autotune_bench")

FP8 = torch.float8_e4m3fn
FP8_MAX = torch.finfo(FP8).max


# --- quantization ------------------------------------------------------------------
@pytest.mark.parametrize("quant_type", [QuantType.PER_TENSOR, QuantType.PER_TOKEN])
@pytest.mark.parametrize("shape", [(6, 32), (2, 5, 32)])
def test_fp8_quantize_round_trip_and_scale_layout(quant_type, shape):
    torch.manual_seed(0)
    x = torch.randn(shape) * torch.logspace(-2, 2, shape[-2]).unsqueeze(-1)  # rows of very different size
    q, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type)
    assert q.dtype == FP8 and q.shape == x.shape and scale.dtype == torch.float32
    if quant_type == QuantType.PER_TENSOR:
        assert scale.numel() == 1
        dequantized = q.float() * scale
        # The largest magnitude lands on the largest finite fp8 value.
        assert q.float().abs().max() == FP8_MAX
    else:
        assert scale.shape == shape[:-1] and scale.is_contiguous()
        dequantized = q.float() * scale.unsqueeze(-1)
        torch.testing.assert_close(q.float().abs().amax(-1), torch.full(shape[:-1], FP8_MAX))
    # e4m3 keeps 3 mantissa bits: within 1/16 of each value's row (or tensor) scale.
    bound = x.abs().amax(-1, keepdim=True) if quant_type == QuantType.PER_TOKEN else x.abs().max()
    assert ((dequantized - x).abs() <= bound / 16 + 1e-12).all()


@pytest.mark.parametrize("quant_type", [QuantType.PER_TENSOR, QuantType.PER_TOKEN])
def test_fp8_quantize_zero_and_empty_inputs_stay_finite(quant_type):
    for x in (torch.zeros(3, 8), torch.zeros(0, 8), torch.zeros(3, 0)):
        q, scale = fp8_quantize(x, fp8_dtype=FP8, quant_type=quant_type)
        assert torch.isfinite(scale).all() and q.shape == x.shape
        assert (q.float() == 0).all()


def test_direct_quant_clamps_into_the_fp8_range():
    x = torch.tensor([1.0, -1000.0, 1000.0, 0.1])
    q, _ = fp8_quantize(x, fp8_dtype=FP8, quant_type=QuantType.DIRECT_QUANT)
    assert q.float().tolist()[:3] == [1.0, -FP8_MAX, FP8_MAX]


def test_act_and_fp8_quantize_applies_the_activation_first():
    x = torch.randn(4, 16)
    q, scale = act_and_fp8_quantize(x, fp8_dtype=FP8, quant_type=QuantType.PER_TOKEN, act_method=ActivationType.SILU)
    expected_q, expected_scale = fp8_quantize(torch.nn.functional.silu(x), fp8_dtype=FP8, quant_type=QuantType.PER_TOKEN)
    assert torch.equal(q.float(), expected_q.float()) and torch.equal(scale, expected_scale)


@pytest.mark.parametrize(
    "device, capability, supported",
    [("cpu", None, True), ("cuda", (8, 0), False), ("cuda", (8, 9), True), ("cuda", (9, 0), True)],
)
def test_fp8_dot_needs_compute_capability_8_9(monkeypatch, device, capability, supported):
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device=None: capability)
    assert fp8_dot_supported(torch.device(device)) is supported


# --- the scaled-matmul binding -----------------------------------------------------------
def test_scaled_mm_returns_the_product():
    a = torch.randn(4, 16).to(FP8)
    b = torch.randn(8, 16).to(FP8)
    two, three = torch.tensor([2.0]), torch.tensor([3.0])
    out = compat.scaled_mm(a, b.t(), scale_a=two, scale_b=three, out_dtype=torch.float32)
    torch.testing.assert_close(out, 6 * a.float() @ b.float().t())


def test_scaled_mm_unpacks_the_pair_of_older_releases(monkeypatch):
    product = torch.ones(2, 2)
    monkeypatch.setattr(compat, "_SCALED_MM_RETURNS_PAIR", True)
    monkeypatch.setattr(torch, "_scaled_mm", lambda *args, **kwargs: (product, torch.zeros(())))
    a = torch.zeros(2, 2).to(FP8)
    assert compat.scaled_mm(a, a.t(), scale_a=torch.ones(1), scale_b=torch.ones(1)) is product


# --- the ops -----------------------------------------------------------------------------
def _weight(n, k, per_tensor):
    torch.manual_seed(7)
    w = (torch.randn(n, k) * 8).to(FP8)
    w_s = torch.tensor([0.05]) if per_tensor else torch.rand(n) * 0.1 + 0.01
    return w, w_s


def _dequantized_product(x, w, w_s, act_per_tensor, act=None):
    """What every road computes before its epilogue: the quantized activations times
    the weight, both dequantized, in float64."""
    xq, x_scale = act_and_fp8_quantize(
        x, fp8_dtype=w.dtype, quant_type=QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN, act_method=act
    )
    x_scale = x_scale.double() if act_per_tensor else x_scale.double().unsqueeze(-1)
    w_deq = w.double() * (w_s.double() if w_s.numel() == 1 else w_s.double().unsqueeze(-1))
    return (xq.double() * x_scale) @ w_deq.t()


@pytest.fixture(params=["triton", "scaled_mm"])
def road(request, monkeypatch):
    if request.param == "scaled_mm":
        monkeypatch.setenv("ZOLVANE_FORCE_TORCH_SCALED_MM", "1")
    return request.param


_SCALE_MODES = [(True, True), (True, False), (False, True), (False, False)]


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", _SCALE_MODES)
@pytest.mark.parametrize("x_shape, with_bias, with_lora", [((3, 37, 40), True, True), ((45, 128), False, False)])
def test_fuse_quant_fp8_linear_mul_residual(road, act_per_tensor, weight_per_tensor, x_shape, with_bias, with_lora):
    torch.manual_seed(8)
    n = 24
    x = torch.randn(x_shape)
    w, w_s = _weight(n, x_shape[-1], weight_per_tensor)
    b = torch.randn(n) if with_bias else None
    out_shape = x_shape[:-1] + (n,)
    batch = x_shape[0] if len(x_shape) == 3 else 1
    lora = torch.randn(out_shape) if with_lora else None
    s = torch.randn(batch, 1, n)
    r = torch.randn(out_shape)
    y = F.fuse_quant_fp8_linear_mul_residual(
        x, w, w_s, b, s, r, lora_states=lora, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
    )
    expected = _dequantized_product(x, w, w_s, act_per_tensor)
    if b is not None:
        expected = expected + b.double()
    if lora is not None:
        expected = expected + lora.double()
    gate = s.double() if len(x_shape) == 3 else s.double().view(n)
    expected = expected * gate + r.double()
    assert y.shape == out_shape and y.dtype == x.dtype
    torch.testing.assert_close(y.double(), expected, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", _SCALE_MODES)
@pytest.mark.parametrize("post", [ActivationType.IDENTITY, ActivationType.RELU])
def test_quant_fp8_act_matmul_and_act(road, act_per_tensor, weight_per_tensor, post):
    torch.manual_seed(9)
    x = torch.randn(2, 33, 40)
    w, w_s = _weight(24, 40, weight_per_tensor)
    b = torch.randn(24)
    lora = torch.randn(2, 33, 24)
    pre = ActivationType.SILU
    y = F.quant_fp8_act_matmul_and_act(
        x, w, w_s, b, lora_states=lora, pre_act_method=pre, post_act_method=post,
        act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor,
    )  # fmt: skip
    expected = _dequantized_product(x, w, w_s, act_per_tensor, act=pre) + b.double() + lora.double()
    if post is ActivationType.RELU:
        expected = expected.relu()
    assert y.shape == (2, 33, 24) and y.dtype == x.dtype
    torch.testing.assert_close(y.double(), expected, rtol=1e-4, atol=1e-3)


def test_fp8_ops_with_zero_reduction_length(road):
    w, w_s = torch.zeros(8, 0, dtype=FP8), torch.tensor([1.0])
    b = torch.randn(8)
    x = torch.randn(2, 3, 0)
    y = F.quant_fp8_act_matmul_and_act(x, w, w_s, b, post_act_method=ActivationType.RELU)
    torch.testing.assert_close(y, torch.relu(b).expand(2, 3, 8))
    s, r = torch.full((2, 1, 8), 2.0), torch.ones(2, 3, 8)
    y = F.fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s, r)
    torch.testing.assert_close(y, (b * 2 + 1).expand(2, 3, 8))


def test_fp8_ops_with_no_rows(road):
    w, w_s = _weight(8, 16, True)
    x = torch.randn(2, 0, 16)
    assert F.quant_fp8_act_matmul_and_act(x, w, w_s, None).shape == (2, 0, 8)
    y = F.fuse_quant_fp8_linear_mul_residual(x, w, w_s, None, torch.ones(2, 8), torch.zeros(2, 0, 8))
    assert y.shape == (2, 0, 8)


@pytest.mark.parametrize("op", ["linear", "act"])
def test_unit_scale_road_keeps_float16_products_finite(monkeypatch, op):
    # fp8 products reach 448**2 per term: an unscaled float16 product overflows.
    monkeypatch.setenv("ZOLVANE_FORCE_TORCH_SCALED_MM", "1")
    x = torch.full((4, 64), 3.0, dtype=torch.float16)
    w = torch.full((8, 64), FP8_MAX).to(FP8)
    w_s = torch.full((8,), 1.0 / FP8_MAX)  # per column: the unit-scale road
    if op == "linear":
        y = F.fuse_quant_fp8_linear_mul_residual(
            x, w, w_s, None, torch.ones(8, dtype=torch.float16), torch.zeros(4, 8, dtype=torch.float16),
            weight_per_tensor=False,
        )  # fmt: skip
    else:
        y = F.quant_fp8_act_matmul_and_act(x, w, w_s, None, weight_per_tensor=False)
    torch.testing.assert_close(y.float(), torch.full((4, 8), 192.0))


def test_batch_strides_are_those_of_the_views_the_kernel_reads(road):
    # A flat residual and a flat LoRA term of a 3-D call are viewed as (B, M, N):
    # their batch steps must be those of the views.
    torch.manual_seed(10)
    x = torch.randn(2, 5, 16)
    w, w_s = _weight(8, 16, True)
    r = torch.randn(10, 8)
    lora = torch.randn(10, 8)
    s = torch.randn(2 * 8)
    y = F.fuse_quant_fp8_linear_mul_residual(x, w, w_s, None, s, r, lora_states=lora)
    expected = (_dequantized_product(x, w, w_s, True) + lora.double().view(2, 5, 8)) * s.double().view(2, 1, 8)
    expected = expected + r.double().view(2, 5, 8)
    torch.testing.assert_close(y.double(), expected, rtol=1e-4, atol=1e-3)
    y = F.quant_fp8_act_matmul_and_act(x, w, w_s, None, lora_states=lora)
    torch.testing.assert_close(y.double(), _dequantized_product(x, w, w_s, True) + lora.double().view(2, 5, 8), rtol=1e-4, atol=1e-3)


@pytest.mark.gpu
@pytest.mark.parametrize("act_per_tensor, weight_per_tensor", _SCALE_MODES)
def test_fp8_ops_on_the_device(road, act_per_tensor, weight_per_tensor):
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("fp8 matmuls need compute capability 8.9 or newer")
    torch.manual_seed(11)
    x = torch.randn(2, 300, 256, device="cuda", dtype=torch.bfloat16)
    w, w_s = _weight(320, 256, weight_per_tensor)
    w, w_s = w.cuda(), w_s.cuda()
    gate, r = torch.randn(2, 1, 320, device="cuda"), torch.randn(2, 300, 320, device="cuda")
    product = _dequantized_product(x, w, w_s, act_per_tensor)
    y = F.fuse_quant_fp8_linear_mul_residual(
        x, w, w_s, None, gate.bfloat16(), r.bfloat16(), act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
    )
    torch.testing.assert_close(y.double(), product * gate.double() + r.double(), rtol=2e-2, atol=1e-1)
    y = F.quant_fp8_act_matmul_and_act(x, w, w_s, None, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
    torch.testing.assert_close(y.double(), product, rtol=2e-2, atol=1e-1)


# --- routing -----------------------------------------------------------------------------
class _Recorder:
    """Stands in for a kernel or a function and records that it ran."""

    def __init__(self, result=None):
        self.calls = 0
        self.result = result

    def __getitem__(self, grid):
        return self

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.result


@pytest.fixture
def roads(monkeypatch):
    """Replaces the Triton GEMM kernels, the scaled matmul and the switch by recorders."""
    recorders = {
        "linear_kernel": _Recorder(),
        "act_kernel": _Recorder(),
        "fallback": _Recorder(torch.zeros(1, 4)),
        "scaled_mm": _Recorder(torch.zeros(1, 4)),
        "switch": _Recorder(False),
    }
    monkeypatch.setattr(F, "_fuse_quant_fp8_linear_mul_residual_kernel", recorders["linear_kernel"])
    monkeypatch.setattr(F, "_quant_fp8_act_and_matmul_and_act_kernel", recorders["act_kernel"])
    monkeypatch.setattr(F, "_quant_fp8_linear_mul_residual", recorders["fallback"])
    monkeypatch.setattr(F, "scaled_mm", recorders["scaled_mm"])
    monkeypatch.setattr(F, "force_torch_scaled_mm", recorders["switch"])
    return recorders


@pytest.mark.parametrize(
    "k, switch_on, capable, triton_road, switch_consulted",
    [
        (8192, False, True, True, True),
        (8193, False, True, False, False),
        (16, True, True, False, True),
        (16, False, False, False, True),  # fp8 dot products need compute capability 8.9
    ],
)
@pytest.mark.parametrize("op", ["linear", "act"])
def test_fp8_dispatch(roads, monkeypatch, op, k, switch_on, capable, triton_road, switch_consulted):
    roads["switch"].result = switch_on
    monkeypatch.setattr(F, "fp8_dot_supported", lambda device: capable)
    x = torch.randn(1, k)
    w, w_s = torch.zeros(4, k, dtype=FP8), torch.tensor([1.0])
    if op == "linear":
        F.fuse_quant_fp8_linear_mul_residual(x, w, w_s, None, torch.ones(4), torch.zeros(1, 4))
        assert roads["linear_kernel"].calls == int(triton_road)
        assert roads["fallback"].calls == int(not triton_road)
    else:
        F.quant_fp8_act_matmul_and_act(x, w, w_s, None)
        assert roads["act_kernel"].calls == int(triton_road)
        assert roads["scaled_mm"].calls == int(not triton_road)
    assert roads["switch"].calls == int(switch_consulted)


@pytest.mark.parametrize("op", ["linear", "act"])
def test_triton_road_accepts_only_2d_or_3d_input(roads, op):
    x = torch.randn(2, 2, 3, 16)
    w, w_s = torch.zeros(4, 16, dtype=FP8), torch.tensor([1.0])
    with pytest.raises(NotImplementedError, match=r"^(fuse_quant_fp8_linear_mul_residual|quant_fp8_act_matmul_and_act): "
                                                  r"Only support 2-D or 3-D tensor for now! Got x of shape \(2, 2, 3, 16\)$"):
        if op == "linear":
            F.fuse_quant_fp8_linear_mul_residual(x, w, w_s, None, torch.ones(4), torch.zeros(2, 2, 3, 4))
        else:
            F.quant_fp8_act_matmul_and_act(x, w, w_s, None)


def test_scaled_mm_roads_of_the_activation_op_take_any_rank(monkeypatch):
    monkeypatch.setenv("ZOLVANE_FORCE_TORCH_SCALED_MM", "1")
    x = torch.randn(2, 2, 3, 16)
    w, w_s = _weight(4, 16, True)
    y = F.quant_fp8_act_matmul_and_act(x, w, w_s, None)
    torch.testing.assert_close(y.double(), _dequantized_product(x, w, w_s, True), rtol=1e-4, atol=1e-3)


_W16 = torch.zeros(128, 32, dtype=FP8)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: F.fuse_quant_fp8_linear_mul_residual(torch.randn(6, 32), torch.zeros(128, 32, dtype=torch.float16), torch.ones(1), None, torch.ones(128), torch.zeros(6, 128)),
            NotImplementedError,
            "expected w of dtype float8_e4m3fn, float8_e5m2, got torch.float16",
        ),
        (
            lambda: F.quant_fp8_act_matmul_and_act(torch.randn(6, 32), torch.zeros(128, 32, dtype=torch.float16), torch.ones(1), None),
            NotImplementedError,
            "expected w of dtype float8_e4m3fn, float8_e5m2, got torch.float16",
        ),
        (
            lambda: F.fuse_quant_fp8_linear_mul_residual(torch.randn(6, 32), _W16, torch.ones(64), None, torch.ones(128), torch.zeros(6, 128), weight_per_tensor=False),
            ValueError,
            "w_s must have 128 elements (one per output feature, weight_per_tensor=False), got 64",
        ),
        (
            lambda: F.quant_fp8_act_matmul_and_act(torch.randn(6, 32), _W16, torch.ones(64), None, weight_per_tensor=False),
            ValueError,
            "w_s must have 128 elements (one per output feature, weight_per_tensor=False), got 64",
        ),
        (
            lambda: F.fuse_quant_fp8_linear_mul_residual(torch.randn(6, 64), _W16, torch.ones(1), None, torch.ones(128), torch.zeros(6, 128)),
            ValueError,
            "fuse_quant_fp8_linear_mul_residual: Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([128, 32])",
        ),
        (
            lambda: F._quant_fp8_linear_mul_residual(torch.randn(6, 64), _W16, torch.ones(1), None, torch.ones(128), torch.zeros(6, 128)),
            ValueError,
            "fuse_quant_fp8_linear_mul_residual: Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([128, 32])",
        ),
        (
            lambda: F.quant_fp8_act_matmul_and_act(torch.randn(6, 64), _W16, torch.ones(1), None),
            ValueError,
            "quant_fp8_act_matmul_and_act: Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([128, 32])",
        ),
        (
            lambda: F.fuse_quant_fp8_linear_mul_residual(torch.randn(2, 6, 32), _W16, torch.ones(1), None, torch.ones(3, 128), torch.zeros(2, 6, 128)),
            ValueError,
            "one row per batch item",
        ),
    ],
)
def test_fp8_op_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
