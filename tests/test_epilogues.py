"""Epilogue kernels (dequantize, bias, added tensor, activation, multiplier,
residual) and the fuse_scale_residual op, against a torch reference."""
import inspect

import pytest
import torch
import triton

from zolvane.kernels import blockops
from zolvane.kernels.activations import ActivationType
from zolvane.kernels.utils import _ActivationType2TorchMethod
from zolvane.nn import functional as F

# Every activation runs in the interpreter (tanh in its sigmoid form there).
ALL_ACTIVATIONS = [
    ActivationType.TANH,
    ActivationType.GELU_TANH,
    ActivationType.IDENTITY,
    ActivationType.SILU,
    ActivationType.GELU,
    ActivationType.RELU,
    ActivationType.SIGMOID,
    ActivationType.GELU_QUICK,
]


def epilogue_reference(x, out_dtype, x_s=None, act_per_tensor=True, w_s=None, weight_per_tensor=True,
                       b=None, a=None, act=ActivationType.IDENTITY, s=None, r=None):
    """y = (act(((x * x_s) * w_s) + b [+ a]) in float32, converted) * s + r in the output type;
    ``x`` is (..., M, N), per-row scales are (..., M)."""
    v = x.float()
    if x_s is not None:
        v = v * (x_s.flatten()[0].float() if act_per_tensor else x_s.float().unsqueeze(-1))
    if w_s is not None:
        v = v * (w_s.flatten()[0].float() if weight_per_tensor else w_s.float())
    if b is not None:
        v = v + b.float()
    if a is not None:
        v = v + a.float()
    v = _ActivationType2TorchMethod[act](v).to(out_dtype)
    if s is not None:
        v = v * s.to(out_dtype)
    if r is not None:
        v = v + r.to(out_dtype)
    return v


def tol(dtype):
    return dict(rtol=1e-2, atol=1e-2) if dtype == torch.float16 else dict(rtol=1e-5, atol=1e-5)


def launch_row_epilogue(x, y, x_s, w_s, b, a, s, r, act_per_tensor, weight_per_tensor, act):
    M, N = x.shape
    block, warps = F.row_launch_params(N)
    strides = dict(
        stride_sn=s.stride(-1) if s is not None else 0,
        stride_xm=x.stride(0), stride_xn=x.stride(1),
        stride_rm=r.stride(0) if r is not None else 0, stride_rn=r.stride(1) if r is not None else 0,
        stride_ym=y.stride(0), stride_yn=y.stride(1),
    )
    common = dict(x_ptr=x, x_s_ptr=x_s, w_s_ptr=w_s, b_ptr=b, s_ptr=s, r_ptr=r, y_ptr=y, N=N, **strides,
                  HAS_BIAS=b is not None, ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor,
                  BLOCK_SIZE=block, ACTIVATION_METHOD=act, num_warps=warps)
    if a is None:
        blockops._fuse_mul_bias_scale_residual[(M,)](**common)
    else:
        blockops._fuse_mul_bias_add_scale_residual[(M,)](
            a_ptr=a, stride_am=a.stride(0), stride_an=a.stride(1), **common
        )


SCALES = {
    "no scales": (False, False, True, True),
    "per tensor": (True, True, True, True),
    "per row and column": (True, True, False, False),
}


class TestRowEpilogues:
    @pytest.mark.parametrize("scales", list(SCALES))
    @pytest.mark.parametrize("act", ALL_ACTIVATIONS)
    @pytest.mark.parametrize("with_add", [False, True], ids=["plain", "added"])
    def test_matches_reference(self, scales, act, with_add):
        torch.manual_seed(0)
        M, N = 6, 40
        has_xs, has_ws, act_pt, weight_pt = SCALES[scales]
        x = torch.randn(N, M).t()  # strided product
        x_s = (torch.rand(1 if act_pt else M) + 0.5) if has_xs else None
        w_s = (torch.rand(1 if weight_pt else N) + 0.5).half() if has_ws else None
        b = torch.randn(N).half()
        a = torch.randn(M, N) if with_add else None
        s = torch.randn(N)
        r = torch.randn(M, N)
        y = torch.empty(M, N)
        launch_row_epilogue(x, y, x_s, w_s, b, a, s, r, act_pt, weight_pt, act)
        expected = epilogue_reference(x, torch.float32, x_s, act_pt, w_s, weight_pt, b, a, act, s, r)
        torch.testing.assert_close(y, expected, rtol=1e-5, atol=1e-5)

    def test_half_output_rounds_before_multiplier_and_residual(self):
        M, N = 4, 16
        x, s, r = torch.randn(M, N), torch.randn(N), torch.randn(M, N)
        y = torch.empty(M, N, dtype=torch.float16)
        launch_row_epilogue(x, y, None, None, None, None, s, r, True, True, ActivationType.SILU)
        expected = epilogue_reference(x, torch.float16, act=ActivationType.SILU, s=s, r=r)
        torch.testing.assert_close(y, expected, **tol(torch.float16))

    def test_nothing_optional_converts_only(self):
        x = torch.randn(3, 2048)
        y = torch.empty(3, 2048, dtype=torch.float16)
        launch_row_epilogue(x, y, None, None, None, None, None, None, True, True, ActivationType.IDENTITY)
        assert torch.equal(y, x.half())


class TestBatchedEpilogues:
    @pytest.mark.parametrize("with_add", [False, True], ids=["plain", "added"])
    @pytest.mark.parametrize("act", [ActivationType.IDENTITY, ActivationType.GELU])
    def test_per_row_scales_and_multiplier_per_batch_item(self, with_add, act):
        torch.manual_seed(2)
        Bt, M, N = 2, 3, 24
        x = torch.randn(Bt, M, N)
        x_s = torch.rand(Bt, M) + 0.5
        w_s = torch.rand(N) + 0.5
        b = torch.randn(N)
        a = torch.randn(Bt, M, N) if with_add else None
        s = torch.randn(Bt, N)
        r = torch.randn(Bt, M, N)
        y = torch.empty(Bt, M, N)
        block, warps = F.row_launch_params(N)
        args = dict(
            x_ptr=x, x_s_ptr=x_s, w_s_ptr=w_s, b_ptr=b, s_ptr=s, r_ptr=r, y_ptr=y, N=N,
            stride_xsb=x_s.stride(0), stride_sb=s.stride(0), stride_sn=s.stride(1),
            stride_xb=x.stride(0), stride_xm=x.stride(1), stride_xn=x.stride(2),
            stride_rb=r.stride(0), stride_rm=r.stride(1), stride_rn=r.stride(2),
            stride_yb=y.stride(0), stride_ym=y.stride(1), stride_yn=y.stride(2),
            HAS_BIAS=True, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=block,
            ACTIVATION_METHOD=act, num_warps=warps,
        )
        if with_add:
            blockops._fuse_mul_bias_add_scale_residual_2d_or_3d[(M, Bt)](
                a_ptr=a, stride_ab=a.stride(0), stride_am=a.stride(1), stride_an=a.stride(2), **args
            )
        else:
            blockops._fuse_mul_bias_scale_residual_2d_or_3d[(M, Bt)](**args)
        expected = epilogue_reference(x, torch.float32, x_s, False, w_s, False, b, a, act, s.unsqueeze(1), r)
        torch.testing.assert_close(y, expected, rtol=1e-5, atol=1e-5)


class TestFuseScaleResidual:
    @pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
    @pytest.mark.parametrize(
        "x_shape, scale_shape",
        [((5, 24), (24,)), ((5, 24), (1, 24)), ((3, 5, 24), (3, 1, 24)), ((3, 5, 24), (3, 24)), ((1, 5, 24), (24,))],
    )
    def test_matches_reference(self, dtype, x_shape, scale_shape):
        torch.manual_seed(3)
        x = torch.randn(x_shape).to(dtype)
        scale = torch.randn(scale_shape).to(dtype)
        residual = torch.randn(x_shape).to(dtype)
        out = F.fuse_scale_residual(x, scale, residual)
        s = scale.view(x_shape[0] if len(x_shape) == 3 else 1, -1, x_shape[-1])
        expected = epilogue_reference(x, dtype, s=s if len(x_shape) == 3 else s[0], r=residual)
        torch.testing.assert_close(out, expected, **tol(dtype))
        assert out.is_contiguous() and out.dtype == dtype

    def test_strided_operands(self):
        Bt, M, N = 2, 4, 16
        x = torch.randn(Bt, N, M).transpose(1, 2)
        gate = torch.randn(Bt, 1, 6 * N)[..., 2 * N : 3 * N]  # a chunk of a modulation projection
        residual = torch.randn(Bt, M, N)
        out = F.fuse_scale_residual(x, gate, residual)
        torch.testing.assert_close(out, x * gate + residual)

    def test_float32_scale_acts_in_the_input_dtype(self):
        x = torch.randn(4, 8, dtype=torch.float16)
        scale, residual = torch.randn(8), torch.randn(4, 8, dtype=torch.float16)
        out = F.fuse_scale_residual(x, scale, residual)
        torch.testing.assert_close(out, x * scale.half() + residual)

    @pytest.mark.parametrize(
        "x_shape, scale_shape, error, match",
        [
            ((3, 5, 8), (3, 5, 8), ValueError, r"scale must hold one row of 8 factors per batch item \(3 rows\) of x of shape \(3, 5, 8\), got shape"),
            ((5, 8), (5, 8), ValueError, r"per batch item \(1 rows\) of x of shape \(5, 8\), got shape \(5, 8\)"),
            ((8,), (8,), NotImplementedError, "^fuse_scale_residual: Only support 2-D or 3-D tensor for now!"),
            ((1, 2, 3, 8), (8,), NotImplementedError, "Only support 2-D or 3-D tensor for now!"),
            ((3, 5, 8), (8,), ValueError, r"per batch item \(3 rows\) of x of shape \(3, 5, 8\), got shape \(8,\)"),
        ],
    )
    def test_bad_shapes(self, x_shape, scale_shape, error, match):
        with pytest.raises(error, match=match):
            F.fuse_scale_residual(torch.randn(x_shape), torch.randn(scale_shape), torch.randn(x_shape))

    @pytest.mark.parametrize(
        "x_shape, scale_shape", [((2, 0, 8), (2, 1, 8)), ((2, 3, 0), (2, 1, 0)), ((3, 0), (0,)), ((0, 3, 8), (0, 1, 8))]
    )
    def test_empty_input(self, monkeypatch, x_shape, scale_shape):
        monkeypatch.setattr(F, "_fuse_mul_bias_scale_residual_2d_or_3d", None)  # a launch would fail
        out = F.fuse_scale_residual(torch.randn(x_shape), torch.randn(scale_shape), torch.randn(x_shape))
        assert out.shape == x_shape


def test_kernel_module_top_level():
    names = [
        "_triton_layer_norm_fwd", "_triton_rms_norm_fwd", "_triton_rms_norm_4d_kernel",
        "_fuse_layer_norm_broadcast_add_mul_residual_kernel", "_apply_rope_kernel", "_apply_rotary_emb",
        "_fuse_mul_bias_scale_residual", "_fuse_mul_bias_scale_residual_2d_or_3d",
        "_fuse_mul_bias_add_scale_residual", "_fuse_mul_bias_add_scale_residual_2d_or_3d",
    ]
    epilogues = names[6:]
    for name in names:
        kernel = getattr(blockops, name)
        params = inspect.signature(kernel.fn).parameters.values()
        defaults = {p.name: p.default for p in params if p.default is not inspect.Parameter.empty}
        if name in epilogues:
            assert list(defaults) == ["ACTIVATION_METHOD"] and defaults["ACTIVATION_METHOD"] is ActivationType.IDENTITY
        else:
            assert defaults == {}
    for name in ("triton", "tl", "ActivationType", "_triton_activation_implementation", "cached_autotune",
                 "cached_heuristics", "matmul_allow_tf32"):
        assert hasattr(blockops, name)
    assert blockops.triton is triton
