"""Host-side launchers of the system's Triton kernels.

Each op checks its inputs, flattens them to the layout its kernel expects,
allocates the output and launches one kernel with explicit strides and
compile-time flags.
"""
import math
from typing import List, Optional, Tuple, Union

import torch
import triton
from torch import Tensor

import zolvane  # noqa: F401 - the package root loads the native op libraries
from zolvane.kernels.activations import ActivationType
from zolvane.kernels.blockops import (
    _act_and_matmul_and_act_kernel,
    _fuse_linear_mul_residual_kernel,
    _fuse_quant_fp8_linear_mul_residual_kernel,
    _quant_fp8_act_and_matmul_and_act_kernel,
)
from zolvane.kernels.utils import (
    _ActivationType2TorchMethod,
    acc_type,
    act_and_fp8_quantize,
    enabled_fuse_attention_fp16_reduction,
    enabled_matmul_fp16_reduction,
    force_torch_scaled_mm,
    fp8_dot_supported,
    fp8_quantize,
    QuantType,
)
from zolvane.utils.compat import scaled_mm
from zolvane.utils.types import is_fp8_type

__all__ = [
    "fuse_linear_mul_residual",
    "fuse_scale_residual",
    "fuse_quant_fp8_linear_mul_residual",
    "act_matmul_and_act",
    "quant_fp8_act_matmul_and_act",
    "skip_layer_norm",
    "triton_rms_norm_4d",
    "fuse_layer_norm_broadcast_add_mul_residual",
    "triton_apply_rope",
    "triton_apply_rotary_emb",
    "triton_flashmix_fwd",
    "triton_fp8_flashmix_fwd",
]


def round_up(x, multiple):
    return (x + multiple - 1) // multiple * multiple


def autotune_size_key(v: int) -> int:
    """The value an autotuned kernel's size-only key argument (``M_for_tune``,
    ``N_CTX_for_tune``) gets for the real size ``v``: steps of 32 below 256, of
    256 above, capped at 2048, so each kernel tunes for at most 16 sizes."""
    if v < 256:
        return round_up(v, 32)
    return min(round_up(v, 256), 2048)


def row_launch_params(n: int) -> Tuple[int, int]:
    """``(BLOCK_SIZE, num_warps)`` of a kernel that holds a whole row of ``n``
    elements in one block, one program per row."""
    block_size = triton.next_power_of_2(n)
    if block_size < 2048:
        num_warps = 4
    elif block_size < 4096:
        num_warps = 8
    else:
        num_warps = 16
    return block_size, num_warps


# ---------------------------------------------------------------------------
# GEMM ops.
#
# Weights come in a linear layer's (N, K) layout and reach the kernels with their
# strides swapped, so the kernels read the transpose in place.  Every output is
# freshly allocated, so no output can alias an input that the autotuner's
# benchmark runs read again.
# ---------------------------------------------------------------------------

# Reductions longer than this go to torch._scaled_mm.
_TRITON_FP8_MAX_K = 8192


def _takes_triton_fp8_road(device, K):
    # The switch is consulted only for K <= 8192.  fp8 dot products need compute
    # capability 8.9+; older devices take the scaled-matmul road, which reports
    # unsupported hardware itself.
    return K <= _TRITON_FP8_MAX_K and not force_torch_scaled_mm() and fp8_dot_supported(device)


def _gate_rows(s, items, N, op_name, x_shape):
    """``s`` viewed as ``(rows, N)`` with its row stride: one row for every batch
    item, or a single row (stride 0) that every item shares."""
    if s.numel() == N:
        gate = s.view(1, N)
        return gate, 0, gate.stride(1)
    if s.numel() == items * N:
        gate = s.view(items, N)
        return gate, gate.stride(0), gate.stride(1)
    raise ValueError(
        f"{op_name}: the multiplier s must hold one row of {N} values or one row per batch item "
        f"({items} rows for an input of shape {tuple(x_shape)}), got shape {tuple(s.shape)}"
    )


def _unscaled_product_dtype(dtype):
    # Unscaled fp8 products reach 448**2 per term: float16 would overflow.
    return torch.float32 if dtype == torch.float16 else dtype


def _assert_fp8_weight(w, w_s, weight_per_tensor):
    assert is_fp8_type(w.dtype), f"Only support fp8 quantization now, but got {w.dtype} weight input!"
    if not weight_per_tensor:
        assert w_s.shape[0] == w.shape[0], f"Incompatible dimensions, w_s.shape={w_s.shape!r} vs w.shape={w.shape!r}"


def _quant_type(act_per_tensor):
    return QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN


def _batched_fp8_operand(fp8_x):
    """``(B, M, K, batch stride)`` of a 2-D or 3-D quantized input."""
    if fp8_x.dim() == 3:
        B, M, K = fp8_x.shape
        return B, M, K, fp8_x.stride(0)
    if fp8_x.dim() == 2:
        M, K = fp8_x.shape
        return 1, M, K, 0
    raise NotImplementedError("Only support 2-D or 3-D tensor for now!")


def _as_rows(x):
    """``x`` viewed as (rows, K); explicit sizes, so that K = 0 is accepted."""
    return x.view(math.prod(x.shape[:-1]), x.shape[-1])


def _lora_view(lora_states, shape):
    """``(view, batch stride, row stride, column stride)``; all strides 0 and no
    view when there is no LoRA term.  Strides come from the view the kernel
    reads, never from the caller's tensor."""
    if lora_states is None:
        return None, 0, 0, 0
    view = lora_states.view(shape)
    return view, (view.stride(-3) if view.dim() == 3 else 0), view.stride(-2), view.stride(-1)


def fuse_linear_mul_residual(x, w, b, s, r, *, lora_states=None):
    """``(x @ w.T + b + lora_states) * s + r`` in one kernel.

    ``s`` is one row of ``N`` factors shared by every row, or, for an input of
    three or more dimensions, one row per item of its first dimension (a gate of
    shape ``(B, 1, N)`` or ``(B, N)`` for ``x`` of shape ``(B, T, K)``).
    """
    x_shape = x.shape
    x = _as_rows(x)
    assert x.shape[1] == w.shape[1], f"Incompatible dimensions, x.shape={x.shape!r} vs w.shape={w.shape!r}"
    M, K = x.shape
    M_for_tune = autotune_size_key(M)
    N = w.shape[0]
    r = r.view(M, N)
    items = x_shape[0] if len(x_shape) >= 3 else 1
    s, stride_sb, stride_sn = _gate_rows(s, items, N, "fuse_linear_mul_residual", x_shape)
    # Consecutive rows sharing one gate row; max() keeps the divisor positive for empty inputs.
    rows_per_s = max(M // s.shape[0], 1)
    c = torch.empty((M, N), device=x.device, dtype=x.dtype)
    lora_states, _, stride_lm, stride_ln = _lora_view(lora_states, (M, N))
    if c.numel():

        def grid(META):
            return (triton.cdiv(M, META["BLOCK_M"]) * triton.cdiv(N, META["BLOCK_N"]),)

        _fuse_linear_mul_residual_kernel[grid](
            x, w, b, lora_states, s, r, c,
            M_for_tune, M, N, K, rows_per_s, stride_sb, stride_sn,
            x.stride(0), x.stride(1), w.stride(1), w.stride(0),
            stride_lm, stride_ln, r.stride(0), r.stride(1), c.stride(0), c.stride(1),
            HAS_BIAS=b is not None,
            ACC_TYPE=acc_type(w.dtype, allow_low_precision=enabled_matmul_fp16_reduction()),
        )  # fmt: skip
    return c.view(x_shape[:-1] + (N,))


def fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s, r, *, lora_states=None, act_per_tensor=True, weight_per_tensor=True):
    """``(fp8(x) @ w.T * x_scale * w_s + b + lora_states) * s + r`` for an fp8
    weight, over a 2-D ``(M, K)`` or batched 3-D ``(B, M, K)`` input; ``s`` is one
    row of ``N`` factors per batch item (or one row for all)."""
    _assert_fp8_weight(w, w_s, weight_per_tensor)
    out_shape = x.shape[:-1] + (w.shape[0],)
    N, K = w.shape
    if not _takes_triton_fp8_road(x.device, K):
        out = _quant_fp8_linear_mul_residual(
            x, w, w_s, b, s, r, lora_states=lora_states, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
        )
        return out.view(out_shape).to(x.dtype)

    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=w.dtype, quant_type=_quant_type(act_per_tensor))
    B, M, K, stride_xb = _batched_fp8_operand(fp8_x)
    assert fp8_x.shape[-1] == w.shape[-1], f"Incompatible dimensions, x.shape={x.shape!r} vs w.shape={w.shape!r}"
    M_for_tune = autotune_size_key(M)
    r = r.view(B, M, N)
    s, stride_sb, stride_sn = _gate_rows(s, B, N, "fuse_quant_fp8_linear_mul_residual", x.shape)
    lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, out_shape)
    stride_xsb = 0 if act_per_tensor or fp8_x.dim() != 3 else x_scale.stride(0)
    out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
    stride_yb = out.stride(0) if out.dim() == 3 else 0
    if out.numel():

        def grid(META):
            return (triton.cdiv(M, META["BLOCK_M"]) * triton.cdiv(N, META["BLOCK_N"]), B)

        _fuse_quant_fp8_linear_mul_residual_kernel[grid](
            fp8_x, x_scale, w, w_s, b, lora_states, s, r, out,
            M_for_tune, M, N, K, stride_xsb, stride_sb, stride_sn,
            stride_xb, fp8_x.stride(-2), fp8_x.stride(-1), w.stride(-1), w.stride(-2),
            stride_lb, stride_lm, stride_ln, r.stride(0), r.stride(1), r.stride(2),
            stride_yb, out.stride(-2), out.stride(-1),
            HAS_BIAS=b is not None,
            ACT_PER_TENSOR=act_per_tensor,
            WEIGHT_PER_TENSOR=weight_per_tensor,
        )  # fmt: skip
    return out


def _quant_fp8_linear_mul_residual(x, w, w_s, b, s, r, *, lora_states=None, act_per_tensor=True, weight_per_tensor=True):
    """The fp8 linear-multiply-residual through ``torch._scaled_mm`` and one row
    epilogue: real scales and bias inside the matmul when both scales are single
    values, else unit scales and every scale applied by the epilogue."""
    out_shape = x.shape[:-1] + (w.shape[0],)
    if len(out_shape) == 3:
        B, M, N = out_shape
    else:
        B = 1
        M, N = out_shape
    K = w.shape[1]
    x = x.contiguous()
    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=w.dtype, quant_type=_quant_type(act_per_tensor))
    assert fp8_x.shape[-1] == K, f"Incompatible dimensions, x.shape={x.shape!r} vs w.shape={w.shape!r}"
    fp8_x = _as_rows(fp8_x)
    if not weight_per_tensor:
        assert w_s.shape[0] == w.shape[0], f"Incompatible dimensions, w_s.shape={w_s.shape!r} vs w.shape={w.shape!r}"
    r = r.view(B, M, N)
    s, stride_sb, stride_sn = _gate_rows(s, B, N, "fuse_quant_fp8_linear_mul_residual", x.shape)
    BLOCK_SIZE, num_warps = row_launch_params(N)
    out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
    stride_out_b = out.stride(0) if len(out_shape) == 3 else 0

    if act_per_tensor and weight_per_tensor:
        mm_out = scaled_mm(fp8_x, w.t(), bias=b, out_dtype=x.dtype, scale_a=x_scale, scale_b=w_s.to(torch.float32))
        mm_out = mm_out.view(out_shape)
        if lora_states is not None:
            mm_out += lora_states.view(out_shape)
        stride_mm_out_b = mm_out.stride(0) if len(out_shape) == 3 else 0
        if out.numel():
            _fuse_mul_bias_scale_residual_2d_or_3d[(M, B)](
                mm_out, None, None, None, s, r, out, N,
                0, stride_sb, stride_sn,
                stride_mm_out_b, mm_out.stride(-2), mm_out.stride(-1),
                r.stride(0), r.stride(1), r.stride(2),
                stride_out_b, out.stride(-2), out.stride(-1),
                HAS_BIAS=False,
                ACT_PER_TENSOR=act_per_tensor,
                WEIGHT_PER_TENSOR=weight_per_tensor,
                BLOCK_SIZE=BLOCK_SIZE,
                num_warps=num_warps,
            )  # fmt: skip
        return out

    fake_scale = torch.ones(1, device=x.device, dtype=torch.float32)
    mm_out = scaled_mm(
        fp8_x, w.t(), bias=None, out_dtype=_unscaled_product_dtype(x.dtype), scale_a=fake_scale, scale_b=fake_scale
    )
    mm_out = mm_out.view(out_shape)
    lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, out_shape)
    stride_xsb = x_scale.stride(0) if len(out_shape) == 3 and not act_per_tensor else 0
    stride_mm_out_b = mm_out.stride(0) if len(out_shape) == 3 else 0
    if out.numel():
        _fuse_mul_bias_add_scale_residual_2d_or_3d[(M, B)](
            mm_out, x_scale, w_s, b, lora_states, s, r, out, N,
            stride_xsb, stride_sb, stride_sn,
            stride_mm_out_b, mm_out.stride(-2), mm_out.stride(-1),
            stride_lb, stride_lm, stride_ln,
            r.stride(0), r.stride(1), r.stride(2),
            stride_out_b, out.stride(-2), out.stride(-1),
            HAS_BIAS=b is not None,
            ACT_PER_TENSOR=act_per_tensor,
            WEIGHT_PER_TENSOR=weight_per_tensor,
            BLOCK_SIZE=BLOCK_SIZE,
            num_warps=num_warps,
        )  # fmt: skip
    return out


def act_matmul_and_act(
    x,
    w,
    b,
    *,
    lora_states=None,
    pre_act_method=ActivationType.IDENTITY,
    post_act_method=ActivationType.IDENTITY,
):
    """``post_act(pre_act(x) @ w.T + b + lora_states)`` in one kernel."""
    out_shape = x.shape[:-1] + (w.shape[0],)
    x = _as_rows(x)
    assert x.shape[1] == w.shape[1], f"Incompatible dimensions, {x.shape} vs {w.shape}"
    M, K = x.shape
    M_for_tune = autotune_size_key(M)
    N = w.shape[0]
    lora_states, _, stride_lm, stride_ln = _lora_view(lora_states, (M, N))
    c = torch.empty((M, N), device=x.device, dtype=x.dtype)
    if c.numel():

        def grid(META):
            return (triton.cdiv(M, META["BLOCK_M"]) * triton.cdiv(N, META["BLOCK_N"]),)

        _act_and_matmul_and_act_kernel[grid](
            x, w, b, lora_states, c,
            M_for_tune, M, N, K,
            x.stride(0), x.stride(1), w.stride(1), w.stride(0),
            stride_lm, stride_ln, c.stride(0), c.stride(1),
            HAS_BIAS=b is not None,
            PRE_ACTIVATION_METHOD=pre_act_method,
            POST_ACTIVATION_METHOD=post_act_method,
            ACC_TYPE=acc_type(w.dtype, allow_low_precision=enabled_matmul_fp16_reduction()),
        )  # fmt: skip
    return c.view(out_shape)


def quant_fp8_act_matmul_and_act(
    x,
    w,
    w_s,
    b,
    *,
    lora_states=None,
    pre_act_method: "ActivationType" = ActivationType.IDENTITY,
    post_act_method: "ActivationType" = ActivationType.IDENTITY,
    act_per_tensor=True,
    weight_per_tensor=True,
):
    """``post_act(fp8(pre_act(x)) @ w.T * x_scale * w_s + b + lora_states)`` for an
    fp8 weight.  The pre-activation is applied while quantizing."""
    assert is_fp8_type(w.dtype), f"Only support fp8 quantization now, but got {w.dtype} weight input!"
    out_shape = x.shape[:-1] + (w.shape[0],)
    assert x.shape[-1] == w.shape[1], f"Incompatible dimensions, {x.shape} vs {w.shape}"
    N, K = w.shape
    fp8_x, x_scale = act_and_fp8_quantize(
        x, fp8_dtype=w.dtype, quant_type=_quant_type(act_per_tensor), act_method=pre_act_method
    )
    _assert_fp8_weight(w, w_s, weight_per_tensor)

    if _takes_triton_fp8_road(x.device, K):
        B, M, K, stride_xb = _batched_fp8_operand(fp8_x)
        M_for_tune = autotune_size_key(M)
        lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, out_shape)
        stride_sb = 0 if act_per_tensor else x_scale.stride(0)
        out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
        stride_yb = out.stride(0) if out.dim() == 3 else 0
        if out.numel():

            def grid(META):
                return (triton.cdiv(M, META["BLOCK_M"]) * triton.cdiv(N, META["BLOCK_N"]), B)

            _quant_fp8_act_and_matmul_and_act_kernel[grid](
                fp8_x, x_scale, w, w_s, b, lora_states, out,
                M_for_tune, M, N, K, stride_sb,
                stride_xb, fp8_x.stride(-2), fp8_x.stride(-1), w.stride(-1), w.stride(-2),
                stride_lb, stride_lm, stride_ln,
                stride_yb, out.stride(-2), out.stride(-1),
                HAS_BIAS=b is not None,
                PRE_ACTIVATION_METHOD=ActivationType.IDENTITY,
                POST_ACTIVATION_METHOD=post_act_method,
                ACT_PER_TENSOR=act_per_tensor,
                WEIGHT_PER_TENSOR=weight_per_tensor,
            )  # fmt: skip
        return out.view(out_shape)

    fp8_x = _as_rows(fp8_x)
    if not act_per_tensor:
        x_scale = x_scale.view(-1, 1)
    if act_per_tensor and weight_per_tensor:
        out = scaled_mm(fp8_x, w.t(), bias=b, out_dtype=x.dtype, scale_a=x_scale, scale_b=w_s.to(torch.float32))
        if lora_states is not None:
            out += lora_states.view(out.shape)
        out = _ActivationType2TorchMethod[post_act_method](out)
        return out.view(out_shape)

    fake_scale = torch.ones(1, device=x.device, dtype=torch.float32)
    mm_out = scaled_mm(
        fp8_x, w.t(), bias=None, out_dtype=_unscaled_product_dtype(x.dtype), scale_a=fake_scale, scale_b=fake_scale
    )
    M, N = mm_out.shape
    BLOCK_SIZE, num_warps = row_launch_params(N)
    out = torch.empty((M, N), device=x.device, dtype=x.dtype)
    lora_states, _, stride_lm, stride_ln = _lora_view(lora_states, (M, N))
    if out.numel():
        _fuse_mul_bias_add_scale_residual[(M,)](
            mm_out, x_scale, w_s, b, lora_states, None, None, out, N,
            0, mm_out.stride(0), mm_out.stride(1), stride_lm, stride_ln,
            0, 0, out.stride(0), out.stride(1),
            HAS_BIAS=b is not None,
            ACT_PER_TENSOR=act_per_tensor,
            WEIGHT_PER_TENSOR=weight_per_tensor,
            BLOCK_SIZE=BLOCK_SIZE,
            ACTIVATION_METHOD=post_act_method,
            num_warps=num_warps,
        )  # fmt: skip
    return out.view(out_shape)


# --- end of the GEMM ops ---------------------------------------------------------
