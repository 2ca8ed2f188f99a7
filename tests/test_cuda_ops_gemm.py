"""Low-precision GEMM ops and the fp8 scaled linear of zolvane_cuda.

Off the GPU the GEMM ops stand for PyTorch's own ops (bitwise on CPU, shapes and
dtypes on meta); the GPU tests compare the cuBLAS/cuBLASLt paths with PyTorch.
"""
import re
import time

import pytest
import torch
import torch.nn.functional as F
from torch.library import opcheck

import zolvane  # noqa: F401 - loads the op library

ops = torch.ops.zolvane_cuda


def r(*shape, dtype=torch.float32, device="cpu"):
    g = torch.Generator().manual_seed(hash(shape) % 1000)
    return torch.randn(*shape, generator=g, dtype=torch.float32).to(dtype=dtype, device=device)


def gelu_tanh(x):
    return F.gelu(x, approximate="tanh")


# (id, op, argument factory, the PyTorch computation the op stands for)
GEMM_CASES = [
    ("addmm", ops.cublas_lowp_addmm, lambda d: (r(5, device=d), r(3, 4, device=d), r(4, 5, device=d), 0.5, 2.0),
     lambda s, a, b, beta, alpha: torch.addmm(s, a, b, beta=beta, alpha=alpha)),
    ("addmm_add", ops.cublas_lowp_addmm_add,
     lambda d: (r(5, device=d), r(3, 4, device=d), r(4, 5, device=d), r(3, 5, device=d), 1, 1, 3.0),
     lambda s, a, b, o, beta, alpha, gamma: torch.add(torch.addmm(s, a, b, beta=beta, alpha=alpha), o, alpha=gamma)),
    ("addmm_gelu", ops.cublas_lowp_addmm_activation,
     lambda d: (r(5, device=d), r(3, 4, device=d), r(4, 5, device=d), 1, 1, True),
     # the tanh GELU of the cuBLASLt epilogue on every path (PyTorch's own op uses the exact one off the GPU)
     lambda s, a, b, beta, alpha, g: gelu_tanh(torch.addmm(s, a, b, beta=beta, alpha=alpha))),
    ("addmm_relu", ops.cublas_lowp_addmm_activation,
     lambda d: (r(5, device=d), r(3, 4, device=d), r(4, 5, device=d), 1, 1, False),
     lambda s, a, b, beta, alpha, g: torch._addmm_activation(s, a, b, beta=beta, alpha=alpha, use_gelu=g)),
    ("mm", ops.cublas_lowp_mm, lambda d: (r(3, 4, device=d), r(4, 5, device=d)), torch.mm),
    ("baddbmm", ops.cublas_lowp_baddbmm,
     lambda d: (r(2, 3, 5, device=d), r(2, 3, 4, device=d), r(2, 4, 5, device=d), 2.0, 0.5),
     lambda s, a, b, beta, alpha: torch.baddbmm(s, a, b, beta=beta, alpha=alpha)),
    ("bmm", ops.cublas_lowp_bmm, lambda d: (r(2, 3, 4, device=d), r(2, 4, 5, device=d)), torch.bmm),
    ("matmul_1d_1d", ops.cublas_lowp_matmul, lambda d: (r(4, device=d), r(4, device=d)), torch.matmul),
    ("matmul_1d_2d", ops.cublas_lowp_matmul, lambda d: (r(4, device=d), r(4, 5, device=d)), torch.matmul),
    ("matmul_2d_1d", ops.cublas_lowp_matmul, lambda d: (r(3, 4, device=d), r(4, device=d)), torch.matmul),
    ("matmul_3d_2d", ops.cublas_lowp_matmul, lambda d: (r(2, 3, 4, device=d), r(4, 5, device=d)), torch.matmul),
    ("linear_3d_bias", ops.cublas_lowp_linear, lambda d: (r(2, 3, 4, device=d), r(6, 4, device=d), r(6, device=d)),
     F.linear),
    ("linear_1d_bias", ops.cublas_lowp_linear, lambda d: (r(4, device=d), r(6, 4, device=d), r(6, device=d)), F.linear),
    ("linear_transposed_3d", ops.cublas_lowp_linear,
     lambda d: (r(3, 2, 4, device=d).transpose(0, 1), r(6, 4, device=d), None), F.linear),
    ("linear_gelu_2d", ops.cublas_lowp_linear_activation,
     lambda d: (r(3, 4, device=d), r(6, 4, device=d), r(6, device=d), True), lambda x, w, b, g: gelu_tanh(F.linear(x, w, b))),
    ("linear_relu_4d_no_bias", ops.cublas_lowp_linear_activation,
     lambda d: (r(2, 2, 3, 4, device=d), r(6, 4, device=d), None, False), lambda x, w, b, g: torch.relu(F.linear(x, w, b))),
    ("linear_add_3d", ops.cublas_lowp_linear_add,
     lambda d: (r(2, 3, 4, device=d), r(6, 4, device=d), r(2, 3, 6, device=d), r(6, device=d), 0.5),
     lambda x, w, o, b, alpha: torch.add(F.linear(x, w, b), o, alpha=alpha)),
    ("linear_add_broadcast_other", ops.cublas_lowp_linear_add,
     lambda d: (r(3, 4, device=d), r(6, 4, device=d), r(6, device=d), None, 2.0),
     lambda x, w, o, b, alpha: torch.add(F.linear(x, w, b), o, alpha=alpha)),
    # An addend may grow the result, as it does in torch's addition.
    ("linear_add_growing_other", ops.cublas_lowp_linear_add,
     lambda d: (r(3, 4, device=d), r(6, 4, device=d), r(2, 3, 6, device=d), None, 2.0),
     lambda x, w, o, b, alpha: torch.add(F.linear(x, w, b), o, alpha=alpha)),
]
GEMM_IDS = [c[0] for c in GEMM_CASES]


@pytest.mark.parametrize("name,op,make_args,reference", GEMM_CASES, ids=GEMM_IDS)
def test_cpu_inputs_run_the_pytorch_op_bitwise(name, op, make_args, reference):
    args = make_args("cpu")
    assert torch.equal(op(*args), reference(*args))


@pytest.mark.parametrize("name,op,make_args,reference", GEMM_CASES, ids=GEMM_IDS)
def test_meta_inputs_give_the_pytorch_shape_and_dtype(name, op, make_args, reference):
    args = make_args("meta")
    out, expected = op(*args), reference(*args)
    assert out.device.type == "meta"
    assert (out.shape, out.dtype) == (expected.shape, expected.dtype)


@pytest.mark.parametrize("name,op,make_args,reference", GEMM_CASES, ids=GEMM_IDS)
def test_opcheck_on_cpu(name, op, make_args, reference):
    opcheck(op.default, make_args("cpu"))


def test_cpu_addmm_activation_picks_gelu_or_relu():
    s, a, b = r(5), r(3, 4), r(4, 5)
    pre = torch.addmm(s, a, b)
    assert torch.equal(ops.cublas_lowp_addmm_activation(s, a, b, 1, 1, True), gelu_tanh(pre))
    assert torch.equal(ops.cublas_lowp_addmm_activation(s, a, b, 1, 1, False), torch.relu(pre))


def test_cpu_refuses_what_the_gpu_refuses():
    # The drivers multiply operands of one dtype: a float16 self with float32
    # factors is refused before any path, as on meta.
    with pytest.raises(RuntimeError, match="of one dtype, but mat1 is Float and self is Half"):
        ops.cublas_lowp_addmm(r(5, dtype=torch.float16), r(3, 4), r(4, 5), 1, 1)
    with pytest.raises(RuntimeError, match="cannot be multiplied"):
        ops.cublas_lowp_mm(r(3, 4), r(5, 2))


# ---------------------------------------------------------------------------
# fp8 scaled linear

F8 = torch.float8_e4m3fn


def fp8(*shape, device="meta", dtype=F8):
    return torch.empty(*shape, device=device, dtype=dtype)


@pytest.mark.parametrize(
    "input_shape,out_dtype,expected_shape,expected_dtype",
    [
        ((2, 3, 32), torch.bfloat16, (2, 3, 16), torch.bfloat16),
        ((32,), torch.float16, (16,), torch.float16),
        ((4, 32), None, (4, 16), F8),
    ],
)
def test_mixgemm_meta_shape_and_dtype(input_shape, out_dtype, expected_shape, expected_dtype):
    out = ops.cublas_mixgemm_add_activation(fp8(*input_shape), fp8(16, 32), out_dtype=out_dtype)
    assert (out.device.type, tuple(out.shape), out.dtype) == ("meta", expected_shape, expected_dtype)


def test_mixgemm_meta_checks_what_every_device_checks():
    # Meta refuses what no device computes; K = 40 is refused by the GPU's
    # product alone.
    assert ops.cublas_mixgemm_add_activation(fp8(4, 40), fp8(40, 40)).shape == (4, 40)
    with pytest.raises(RuntimeError, match="Unsupported activation: silu"):
        ops.cublas_mixgemm_add_activation(fp8(4, 40), fp8(40, 40), activation="silu")
    with pytest.raises(RuntimeError, match="cannot be added to an output of shape"):
        ops.cublas_mixgemm_add_activation(fp8(4, 32), fp8(16, 32), other=fp8(3, 16, dtype=torch.bfloat16))


def test_mixgemm_meta_opcheck():
    opcheck(ops.cublas_mixgemm_add_activation.default, (fp8(2, 3, 32), fp8(16, 32)),
            {"out_dtype": torch.bfloat16, "other": torch.empty(2, 3, 16, device="meta", dtype=torch.bfloat16)})


def test_mixgemm_refuses_cpu_inputs():
    with pytest.raises(RuntimeError, match="cublas_mixgemm_add_activation is only supported on CUDA tensors"):
        ops.cublas_mixgemm_add_activation(fp8(4, 32, device="cpu"), fp8(16, 32, device="cpu"))


# ---------------------------------------------------------------------------
# GPU paths


@pytest.mark.gpu
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_gpu_linear_family_matches_pytorch(dtype):
    dev = "cuda"
    x = r(2, 32, 64, dtype=dtype, device=dev)
    w = r(48, 64, dtype=dtype, device=dev)
    b = r(48, dtype=dtype, device=dev)
    o = r(2, 32, 48, dtype=dtype, device=dev)
    tol = dict(atol=2e-2, rtol=2e-2) if dtype != torch.float32 else dict(atol=1e-3, rtol=1e-3)
    torch.testing.assert_close(ops.cublas_lowp_linear(x, w, b), F.linear(x, w, b), **tol)
    torch.testing.assert_close(ops.cublas_lowp_linear_activation(x, w, None, True), gelu_tanh(F.linear(x, w)), **tol)
    torch.testing.assert_close(ops.cublas_lowp_linear_activation(x, w, b, False), torch.relu(F.linear(x, w, b)), **tol)
    torch.testing.assert_close(ops.cublas_lowp_linear_add(x, w, o, b, 0.5), F.linear(x, w, b) + 0.5 * o, **tol)
    torch.testing.assert_close(ops.cublas_lowp_linear_add(x, w, o, None, 1.0), F.linear(x, w) + o, **tol)
    # An addend that broadcasts over the rows is added after the product.
    torch.testing.assert_close(ops.cublas_lowp_linear_add(x, w, b, b, 2.0), F.linear(x, w, b) + 2 * b, **tol)


@pytest.mark.gpu
def test_gpu_addmm_paths_match_pytorch():
    dev = "cuda"
    a, b = r(16, 32, device=dev), r(32, 24, device=dev)
    for self_, beta in [(r(24, device=dev), 1.0), (r(24, device=dev), 0.5), (r(16, 24, device=dev), 2.0),
                        (r(1, 24, device=dev), 1.0)]:
        torch.testing.assert_close(ops.cublas_lowp_addmm(self_, a, b, beta, 1), torch.addmm(self_, a, b, beta=beta))
    # Column slice of a wider matrix (plain path for half, fused for float).
    wide = r(16, 64, dtype=torch.float16, device=dev)
    bh = r(32, 24, dtype=torch.float16, device=dev)
    s = r(24, dtype=torch.float16, device=dev)
    torch.testing.assert_close(ops.cublas_lowp_addmm(s, wide[:, :32], bh, 1, 1), torch.addmm(s, wide[:, :32], bh),
                               atol=2e-2, rtol=2e-2)
    # Empty reduction: beta 0 gives zeros even with NaN in self.
    nan_self = torch.full((16, 24), float("nan"), device=dev)
    assert torch.equal(ops.cublas_lowp_addmm(nan_self, r(16, 0, device=dev), r(0, 24, device=dev), 0, 1),
                       torch.zeros(16, 24, device=dev))
    # (n,)-shaped other is added out of place after the product.
    o = r(24, device=dev)
    torch.testing.assert_close(ops.cublas_lowp_addmm_add(r(24, device=dev) * 0, a, b, o, 1, 1, 2.0), a @ b + 2 * o)


@pytest.mark.gpu
def test_gpu_batched_ops_match_pytorch_and_check_operands():
    dev = "cuda"
    b1, b2 = r(3, 8, 16, device=dev), r(3, 16, 12, device=dev)
    s = r(3, 8, 12, device=dev)
    torch.testing.assert_close(ops.cublas_lowp_bmm(b1, b2), torch.bmm(b1, b2))
    torch.testing.assert_close(ops.cublas_lowp_baddbmm(s, b1, b2, 0.5, 2.0), torch.baddbmm(s, b1, b2, beta=0.5, alpha=2.0))
    broadcast = r(1, 1, 16, device=dev).expand(3, 8, 16)
    torch.testing.assert_close(ops.cublas_lowp_bmm(broadcast, b2), torch.bmm(broadcast, b2))
    with pytest.raises(RuntimeError, match="batch2"):
        ops.cublas_lowp_bmm(b1, r(3, 15, 12, device=dev))
    with pytest.raises(RuntimeError):
        ops.cublas_lowp_bmm(b1, b2.cpu())


@pytest.mark.gpu
def test_gpu_mixgemm_matches_scaled_mm():
    if torch.cuda.get_device_capability() < (8, 9):
        pytest.skip("fp8 GEMMs need compute capability 8.9 or newer")
    dev = "cuda"
    x = r(2, 16, 64, device=dev).to(F8)
    w = r(32, 64, device=dev).to(F8)
    sa, sb = torch.tensor([0.5], device=dev), torch.tensor([2.0], device=dev)
    bias = r(32, dtype=torch.bfloat16, device=dev)
    other = r(2, 16, 32, dtype=torch.bfloat16, device=dev)
    expected = torch._scaled_mm(x.reshape(-1, 64), w.t(), scale_a=sa, scale_b=sb, bias=bias,
                                out_dtype=torch.bfloat16).reshape(2, 16, 32) + other
    out = ops.cublas_mixgemm_add_activation(x, w, bias, other, None, torch.bfloat16, sa, sb)
    torch.testing.assert_close(out, expected, atol=5e-2, rtol=5e-2)
    with pytest.raises(RuntimeError, match="scale_a"):
        ops.cublas_mixgemm_add_activation(x, w, None, None, None, torch.bfloat16, sa.cpu(), sb)
    with pytest.raises(RuntimeError, match="Unsupported activation: silu"):
        ops.cublas_mixgemm_add_activation(x, w, activation="silu", out_dtype=torch.bfloat16)
    with pytest.raises(RuntimeError, match="cannot be fused"):
        ops.cublas_mixgemm_add_activation(x, w, None, r(32, dtype=torch.bfloat16, device=dev), None, None, sa, sb)


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize("name, call", [
    ("linear_add", lambda x, w, o: ops.cublas_lowp_linear_add(x, w, o, None, 1.0)),
    ("addmm_add", lambda x, w, o: ops.cublas_lowp_addmm_add(w[:, 0], x, w.t(), o, 1, 1, 1)),
])
def test_an_addend_that_does_not_broadcast_is_refused_before_the_product(name, call, device):
    """The product of a 2**21 x 256 expanded input takes seconds: the addend is
    checked first, and named."""
    x = torch.ones(1, 256, device=device).expand(2**21, 256)
    w = r(64, 256, device=device)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=re.escape(
            f"cublas_lowp_{name}: expected other to broadcast with the product of shape [2097152, 64], "
            "got other of shape [3]")):
        call(x, w, r(3, device=device))
    assert time.monotonic() - started < 1.0
