"""The half-precision GEMM ops against float64 references, run in the interpreter."""
import pytest
import torch

from zolvane.kernels.activations import ActivationType
from zolvane.nn import functional as F

pytestmark = pytest.mark.usefixtures("fake_autotune_bench")


def _linear_reference(x, w, b=None, lora=None):
    out = x.double() @ w.double().t()
    if b is not None:
        out = out + b.double()
    if lora is not None:
        out = out + lora.double().reshape(out.shape)
    return out


def _strided_weight(n, k):
    # A transposed view: the kernel must read it through its strides.
    return torch.randn(k, n).t()


@pytest.mark.parametrize(
    "x_shape, n, with_bias, with_lora",
    [
        ((70, 40), 50, True, True),  # edges that divide no tile
        ((70, 40), 50, False, False),
        ((2, 5, 24), 16, True, False),  # leading dims folded into rows
        ((24,), 16, False, True),  # a single row
        ((3, 0), 20, True, True),  # K = 0: bias + LoRA only
    ],
)
def test_fuse_linear_mul_residual_matches_reference(x_shape, n, with_bias, with_lora):
    torch.manual_seed(0)
    x = torch.randn(x_shape)
    k = x_shape[-1]
    w = _strided_weight(n, k)
    b = torch.randn(n) if with_bias else None
    out_shape = x_shape[:-1] + (n,)
    lora = torch.randn(out_shape) if with_lora else None
    s = torch.randn(n)
    # Every other row of a wider tensor: the residual is read through its strides.
    r = torch.randn(out_shape[:-1] + (2 * n,))[..., ::2]
    r_before, lora_before = r.clone(), None if lora is None else lora.clone()

    y = F.fuse_linear_mul_residual(x, w, b, s, r, lora_states=lora)

    expected = _linear_reference(x, w, b, lora) * s.double() + r.double()
    assert y.shape == out_shape and y.dtype == x.dtype and y.is_contiguous()
    torch.testing.assert_close(y.double(), expected, rtol=1e-5, atol=1e-4)
    # Tuning reruns the kernel on the live arguments; inputs must come out unchanged.
    assert torch.equal(r, r_before)
    if lora is not None:
        assert torch.equal(lora, lora_before)


@pytest.mark.parametrize(
    "gate_shape",
    [(16,), (1, 1, 16), (3, 1, 16), (3, 16)],
    ids=["row", "row-3d", "per-item-3d", "per-item-2d"],
)
def test_fuse_linear_mul_residual_gate_rows(gate_shape):
    # One gate row per batch item (as a transformer block's gate), or one row for all.
    torch.manual_seed(1)
    x = torch.randn(3, 37, 24)
    w = torch.randn(16, 24)
    s = torch.randn(gate_shape)
    r = torch.randn(3, 37, 16)
    y = F.fuse_linear_mul_residual(x, w, None, s, r)
    gate = s.double().reshape(-1, 1, 16)
    torch.testing.assert_close(y.double(), _linear_reference(x, w) * gate + r.double(), rtol=1e-5, atol=1e-4)


def test_fuse_linear_mul_residual_gate_rows_per_item_of_4d_input():
    torch.manual_seed(2)
    x = torch.randn(2, 3, 5, 8)
    w = torch.randn(12, 8)
    s = torch.randn(2, 12)
    r = torch.zeros(2, 3, 5, 12)
    y = F.fuse_linear_mul_residual(x, w, None, s, r)
    expected = _linear_reference(x, w) * s.double()[:, None, None, :]
    torch.testing.assert_close(y.double(), expected, rtol=1e-5, atol=1e-4)


def test_fuse_linear_mul_residual_float16_rounds_product_before_epilogue():
    torch.manual_seed(3)
    x = torch.randn(33, 64, dtype=torch.float16)
    w = torch.randn(40, 64, dtype=torch.float16)
    b = torch.randn(40, dtype=torch.float16)
    s = torch.rand(40, dtype=torch.float16) + 0.5
    r = torch.randn(33, 40, dtype=torch.float16)
    y = F.fuse_linear_mul_residual(x, w, b, s, r)
    product = (x.float() @ w.float().t()).half()
    expected = ((product + b) * s + r).float()
    assert y.dtype == torch.float16
    torch.testing.assert_close(y.float(), expected, rtol=2e-3, atol=2e-3)


def test_empty_rows_give_empty_results():
    w = torch.randn(16, 8)
    x = torch.randn(0, 8)
    y = F.fuse_linear_mul_residual(x, w, None, torch.ones(16), torch.zeros(0, 16))
    assert y.shape == (0, 16)
    assert F.act_matmul_and_act(torch.randn(2, 0, 8), w, None).shape == (2, 0, 16)
    # No batch items at all, with a gate row per (absent) item.
    y = F.fuse_linear_mul_residual(torch.randn(0, 3, 8), w, None, torch.ones(0, 1, 16), torch.zeros(0, 3, 16))
    assert y.shape == (0, 3, 16)


@pytest.mark.parametrize("op", ["linear", "act"])
def test_operands_beyond_32_bit_offsets_are_refused(op):
    # The kernels address elements with 32-bit offsets: refuse rather than wrap.
    x = torch.empty(2**16 + 1, 2**15, device="meta")
    w = torch.empty(16, 2**15, device="meta")
    with pytest.raises(ValueError, match="too large for the fused GEMM kernels"):
        if op == "linear":
            F.fuse_linear_mul_residual(x, w, None, torch.ones(16, device="meta"), torch.empty(2**16 + 1, 16, device="meta"))
        else:
            F.act_matmul_and_act(x, w, None)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: F.fuse_linear_mul_residual(torch.randn(2, 3, 64), torch.randn(128, 32), None, torch.ones(128), torch.zeros(6, 128)),
            "fuse_linear_mul_residual: Incompatible dimensions, x.shape=torch.Size([2, 3, 64]) vs w.shape=torch.Size([128, 32])",
        ),
        (
            lambda: F.act_matmul_and_act(torch.randn(6, 64), torch.randn(128, 32), None),
            "act_matmul_and_act: Incompatible dimensions, x.shape=torch.Size([6, 64]) vs w.shape=torch.Size([128, 32])",
        ),
    ],
)
def test_reduction_length_mismatch_is_reported(call, message):
    # Refused whether or not assertions are on: a kernel run past it reads
    # outside the weight.
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("gate_shape", [(2, 1, 16), (4, 16), (15,)])
def test_fuse_linear_mul_residual_refuses_gate_of_other_row_count(gate_shape):
    # Three batch items: a gate must have one row, or exactly three.
    x, w, r = torch.randn(3, 5, 8), torch.randn(16, 8), torch.zeros(3, 5, 16)
    with pytest.raises(ValueError, match="one row per batch item"):
        F.fuse_linear_mul_residual(x, w, None, torch.ones(gate_shape), r)


def test_fuse_linear_mul_residual_per_row_gate_needs_a_batch_axis():
    # A 2-D input has no batch items: only a single gate row is accepted.
    with pytest.raises(ValueError, match="one row per batch item"):
        F.fuse_linear_mul_residual(torch.randn(4, 8), torch.randn(16, 8), None, torch.ones(4, 16), torch.zeros(4, 16))


# Activations with their torch references (tanh runs in its sigmoid form in the
# interpreter).
_TORCH_ACTIVATIONS = {
    ActivationType.TANH: torch.tanh,
    ActivationType.GELU_TANH: lambda t: torch.nn.functional.gelu(t, approximate="tanh"),
    ActivationType.IDENTITY: lambda t: t,
    ActivationType.RELU: torch.relu,
    ActivationType.SILU: torch.nn.functional.silu,
    ActivationType.SIGMOID: torch.sigmoid,
    ActivationType.GELU: torch.nn.functional.gelu,
    ActivationType.GELU_QUICK: lambda t: t * torch.sigmoid(1.702 * t),
}


@pytest.mark.parametrize(
    "pre, post",
    [
        (ActivationType.IDENTITY, ActivationType.IDENTITY),
        (ActivationType.SILU, ActivationType.IDENTITY),
        # Non-zero at zero: the padded K lanes must still add nothing (K = 40).
        (ActivationType.SIGMOID, ActivationType.RELU),
        (ActivationType.GELU_QUICK, ActivationType.GELU),
        (ActivationType.TANH, ActivationType.GELU_TANH),
    ],
)
@pytest.mark.parametrize("with_bias, with_lora", [(True, True), (False, False)])
def test_act_matmul_and_act_matches_reference(pre, post, with_bias, with_lora):
    torch.manual_seed(4)
    x = torch.randn(2, 35, 40)
    w = _strided_weight(48, 40)
    b = torch.randn(48) if with_bias else None
    lora = torch.randn(70, 48) if with_lora else None  # (M, N) for a (2, 35, K) input
    y = F.act_matmul_and_act(x, w, b, lora_states=lora, pre_act_method=pre, post_act_method=post)
    expected = _TORCH_ACTIVATIONS[post](_linear_reference(_TORCH_ACTIVATIONS[pre](x.double()), w, b, lora))
    assert y.shape == (2, 35, 48)
    torch.testing.assert_close(y.double(), expected, rtol=1e-5, atol=1e-4)


def test_act_matmul_and_act_with_zero_reduction_applies_post_activation_to_bias():
    b = torch.randn(24)
    y = F.act_matmul_and_act(torch.randn(5, 0), torch.randn(24, 0), b, post_act_method=ActivationType.RELU)
    torch.testing.assert_close(y, torch.relu(b).expand(5, 24))


def test_act_matmul_and_act_rounds_a_wider_input_to_the_weight_type():
    torch.manual_seed(5)
    x = torch.randn(9, 32)
    w = torch.randn(16, 32, dtype=torch.float16)
    y = F.act_matmul_and_act(x, w, None)
    assert y.dtype == torch.float32
    torch.testing.assert_close(y, x.half().float() @ w.float().t(), rtol=1e-5, atol=1e-4)


@pytest.mark.gpu
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_gemm_ops_on_the_device(dtype):
    torch.manual_seed(6)
    x = torch.randn(2, 300, 256, device="cuda", dtype=dtype)
    w = torch.randn(320, 256, device="cuda", dtype=dtype) / 16
    b = torch.randn(320, device="cuda", dtype=dtype)
    gate = torch.randn(2, 1, 320, device="cuda", dtype=dtype)
    r = torch.randn(2, 300, 320, device="cuda", dtype=dtype)
    product = x.float() @ w.float().t() + b.float()
    y = F.fuse_linear_mul_residual(x, w, b, gate, r)
    torch.testing.assert_close(y.float(), product * gate.float() + r.float(), rtol=2e-2, atol=5e-2)
    y = F.act_matmul_and_act(x, w, b, post_act_method=ActivationType.GELU_TANH)
    expected = torch.nn.functional.gelu(product, approximate="tanh")
    torch.testing.assert_close(y.float(), expected, rtol=2e-2, atol=5e-2)
