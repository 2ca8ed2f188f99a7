"""Host-side launchers of the system's Triton kernels.

Each op checks its inputs, flattens them to the layout its kernel expects,
allocates the output and launches one kernel with explicit strides and
compile-time flags.  The work is done by a registered operator
(``torch.ops.zolvane.<name>``, see ``zolvane.nn.oplib``); the public function
keeps the op's Python signature and turns what a schema cannot carry (enum
members, an integer-or-list shape, an optional ``out``, a result that is an
input) into the operator's arguments.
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
    _apply_rope_kernel,
    _apply_rotary_emb,
    _fuse_layer_norm_broadcast_add_mul_residual_kernel,
    _fuse_linear_mul_residual_kernel,
    _fuse_mul_bias_add_scale_residual,
    _fuse_mul_bias_add_scale_residual_2d_or_3d,
    _fuse_mul_bias_scale_residual,
    _fuse_mul_bias_scale_residual_2d_or_3d,
    _fuse_quant_fp8_linear_mul_residual_kernel,
    _quant_fp8_act_and_matmul_and_act_kernel,
    _triton_layer_norm_fwd,
    _triton_rms_norm_4d_kernel,
    _triton_rms_norm_fwd,
)
from zolvane.kernels.utils import (
    _ActivationType2TorchMethod,
    acc_type,
    act_and_fp8_quantize,
    device_capability,
    enabled_fuse_attention_fp16_reduction,
    enabled_matmul_fp16_reduction,
    force_torch_scaled_mm,
    FP8_DOT_MIN_CAPABILITY,
    fp8_dot_supported,
    fp8_quantize,
    QuantType,
)
from zolvane.kernels.flashcore import (
    _fuse_attn_kernel,
    _per_tensor_fp8_quant_fuse_attn_kernel,
    _per_token_fp8_quant_fuse_attn_kernel,
)
from zolvane.nn import oplib
from zolvane.nn import operands as rule
from zolvane.nn.operands import FLOAT, FP8_WEIGHT, OperandCheck
from zolvane.nn.oplib import fused_op, launch
from zolvane.utils.compat import scaled_mm
from zolvane.utils.types import is_fp8_type  # noqa: F401 - part of the module's namespace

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
    small, large = round_up(v, 32), round_up(v, 256)
    if isinstance(v, int):
        return small if v < 256 else min(large, 2048)
    # A symbolic size (an op traced under dynamic shapes) gets a symbolic key:
    # choosing a branch would guard the graph on the size's range.
    return torch.sym_ite(v < 256, small, torch.sym_min(large, 2048))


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


# --- GEMM ops -----------------------------------------------------------------------
# Weights come in a linear layer's (N, K) layout and reach the kernels with their
# strides swapped, so the kernels read the transpose in place.  Every output is
# freshly allocated, so no output can alias an input that the autotuner's
# benchmark runs read again.


# Reductions longer than this go to torch._scaled_mm.
_TRITON_FP8_MAX_K = 8192


def _takes_triton_fp8_road(device, K):
    # The switch is consulted only for K <= 8192.  fp8 dot products need compute
    # capability 8.9+; older devices take the scaled-matmul road, which reports
    # unsupported hardware itself.
    return K <= _TRITON_FP8_MAX_K and not force_torch_scaled_mm() and fp8_dot_supported(device)


def _gate_rows(s, items, N):
    """``s`` (checked by ``rule.rows``) viewed as ``(rows, N)`` with its row
    stride: one row for every batch item, or a single row (stride 0) that every
    item shares."""
    if s.numel() == N:
        gate = s.reshape(1, N)
        return gate, 0, gate.stride(1)
    gate = s.reshape(items, N)
    return gate, gate.stride(0), gate.stride(1)


def _unscaled_product_dtype(dtype):
    # Unscaled fp8 products reach 448**2 per term: float16 would overflow.
    return torch.float32 if dtype == torch.float16 else dtype


def _unscaled_fp8_product(fp8_x, w, dtype):
    """fp8_x @ w.T through torch._scaled_mm with unit scales, for an epilogue that
    applies the real scales."""
    fake_scale = torch.ones(1, device=fp8_x.device, dtype=torch.float32)
    return scaled_mm(
        fp8_x, w.t(), bias=None, out_dtype=_unscaled_product_dtype(dtype), scale_a=fake_scale, scale_b=fake_scale
    )


def _quant_type(act_per_tensor):
    return QuantType.PER_TENSOR if act_per_tensor else QuantType.PER_TOKEN


def _batched_fp8_operand(fp8_x):
    """``(B, M, K, batch stride)`` of a 2-D or 3-D quantized input."""
    if fp8_x.dim() == 3:
        B, M, K = fp8_x.shape
        return B, M, K, fp8_x.stride(0)
    M, K = fp8_x.shape
    return 1, M, K, 0


def _gemm_grid(M, N, batch=None):
    """The launch grid of a fused GEMM: one program per output tile on axis 0,
    and one per batch slice on axis 1 when ``batch`` is given."""

    def grid(META):
        tiles = triton.cdiv(M, META["BLOCK_M"]) * triton.cdiv(N, META["BLOCK_N"])
        return (tiles,) if batch is None else (tiles, batch)

    return grid


def _check_int32_offsets(*tensors):
    # The GEMM kernels compute element offsets in 32-bit integers.
    for t in tensors:
        if t is not None and t.numel() and sum((n - 1) * st for n, st in zip(t.shape, t.stride())) >= 2**31:
            raise ValueError(
                f"tensor of shape {tuple(t.shape)} and strides {t.stride()} is too large for the fused GEMM "
                "kernels (element offsets must stay below 2**31)"
            )


def _as_rows(x):
    """``x`` as (rows, K), a view where the strides allow it; explicit sizes, so
    that K = 0 is accepted."""
    return x.reshape(math.prod(x.shape[:-1]), x.shape[-1])


def _lora_view(lora_states, shape):
    """``(view, batch stride, row stride, column stride)``; all strides 0 and no
    view when there is no LoRA term.  Strides come from the view the kernel
    reads, never from the caller's tensor."""
    if lora_states is None:
        return None, 0, 0, 0
    view = lora_states.reshape(shape)
    return view, (view.stride(-3) if view.dim() == 3 else 0), view.stride(-2), view.stride(-1)


def _unit_vector(t, n):
    """A per-column operand (bias, per-row weight scale) as the kernels read
    it: ``n`` elements at unit stride from the first."""
    if t is None:
        return None
    t = t.reshape(n)
    return t if t.stride(0) == 1 else t.contiguous()


# --- Operand checks of the GEMM ops (see zolvane.nn.operands) -----------------------


def _linear_operands(op, x, w, batched_only=False):
    """``x`` (..., K) against a linear layer's weight ``w`` (N, K);
    ``batched_only`` for a road that takes inputs of 2 or 3 dimensions only."""
    rule.rank(op, "w", w, (2,))
    if batched_only:
        _batched_input(op, x)
    rule.at_least_rank(op, "x", x, 1)
    rule.inner_sizes(op, x, w)


def _batched_input(op, x):
    if x.dim() not in (2, 3):
        raise NotImplementedError(f"{op}: Only support 2-D or 3-D tensor for now! Got x of shape {tuple(x.shape)}")


def _output_operands(op, x, w, b, named_outputs):
    """The bias row and the operands with a value per output element."""
    N = w.shape[0]
    rule.row(op, "b", b, N, "output feature")
    for name, t in named_outputs:
        rule.like_output(op, name, t, x, N)


def _weight_scale(op, w_s, N, weight_per_tensor):
    if weight_per_tensor:
        rule.values(op, "w_s", w_s, 1, "one per tensor, weight_per_tensor=True")
    else:
        rule.values(op, "w_s", w_s, N, "one per output feature, weight_per_tensor=False")


def _activations(op, pre_act_method, post_act_method):
    for name, method in (("pre_act_method", pre_act_method), ("post_act_method", post_act_method)):
        if method not in ActivationType.__members__:
            rule.refuse(op, f"{name} must name an ActivationType member, got {method!r}")


def _gate_items(shape):
    """Batch items of an input of ``shape``, each scaled by its own gate row:
    the first dimension of an input of three or more, else one."""
    return shape[0] if len(shape) >= 3 else 1


def _fuse_linear_mul_residual_sizes(op, x, w, b, s, r, lora_states):
    _linear_operands(op, x, w)
    rule.rows(op, "s", s, w.shape[0], _gate_items(x.shape), "factors", flat=True)
    _output_operands(op, x, w, b, (("r", r), ("lora_states", lora_states)))


def _fuse_quant_fp8_linear_mul_residual_sizes(op, x, w, w_s, b, s, r, lora_states, act_per_tensor, weight_per_tensor):
    _linear_operands(op, x, w, batched_only=True)
    _weight_scale(op, w_s, w.shape[0], weight_per_tensor)
    rule.rows(op, "s", s, w.shape[0], _gate_items(x.shape), "factors", flat=True)
    _output_operands(op, x, w, b, (("r", r), ("lora_states", lora_states)))


def _act_matmul_and_act_sizes(op, x, w, b, lora_states, pre_act_method, post_act_method):
    _linear_operands(op, x, w)
    _output_operands(op, x, w, b, (("lora_states", lora_states),))
    _activations(op, pre_act_method, post_act_method)


def _quant_fp8_act_matmul_and_act_sizes(
    op, x, w, w_s, b, lora_states, pre_act_method, post_act_method, act_per_tensor, weight_per_tensor
):
    # The rank the Triton road takes (any on the scaled-matmul road) is checked
    # where the road is chosen, first thing in the operator.
    _linear_operands(op, x, w)
    _weight_scale(op, w_s, w.shape[0], weight_per_tensor)
    _output_operands(op, x, w, b, (("lora_states", lora_states),))
    _activations(op, pre_act_method, post_act_method)


# Operand dtypes: what the kernels compute (zolvane.kernels.utils.FUSED_FLOAT_DTYPES),
# fp8 weights for the fp8 ops; the two operands of a product share one dtype.
_COMPANIONS = {"b": FLOAT, "s": FLOAT, "r": FLOAT, "lora_states": FLOAT}


def fuse_linear_mul_residual(x, w, b, s, r, *, lora_states=None):
    """``(x @ w.T + b + lora_states) * s + r`` in one kernel.

    ``s`` is one row of ``N`` factors shared by every row, or, for an input of
    three or more dimensions, one row per item of its first dimension (a gate of
    shape ``(B, 1, N)`` or ``(B, N)`` for ``x`` of shape ``(B, T, K)``).  Every
    operand may have any strides.
    """
    return _fuse_linear_mul_residual(x, w, b, s, r, lora_states)


@fused_op(
    "fuse_linear_mul_residual",
    check=OperandCheck({"x": FLOAT, "w": "x", **_COMPANIONS}, _fuse_linear_mul_residual_sizes),
)
def _fuse_linear_mul_residual(
    x: Tensor, w: Tensor, b: Optional[Tensor], s: Tensor, r: Tensor, lora_states: Optional[Tensor]
) -> Tensor:
    x_shape = x.shape
    x = _as_rows(x)
    M, K = x.shape
    N = w.shape[0]
    r = r.reshape(M, N)
    b = _unit_vector(b, N)
    s, stride_sb, stride_sn = _gate_rows(s, _gate_items(x_shape), N)
    # One gate row per item: one batch slice per item on grid axis 1, each
    # reading its own row; one shared row: a single slice of all rows.
    batch = s.shape[0] if stride_sb else 1
    rows = M // batch if batch else 0
    c = torch.empty((M, N), device=x.device, dtype=x.dtype)
    # Splitting the row axis is a view whatever the strides.
    x3, r3, c3 = x.view(batch, rows, K), r.view(batch, rows, N), c.view(batch, rows, N)
    lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, (batch, rows, N))
    if c.numel():
        _check_int32_offsets(x, w, lora_states, s, r, c)
        launch(
            _fuse_linear_mul_residual_kernel, _gemm_grid(rows, N, batch),
            x3, w, b, lora_states, s, r3, c3,
            autotune_size_key(rows), rows, N, K, stride_sb, stride_sn,
            x3.stride(0), x3.stride(1), x3.stride(2), w.stride(1), w.stride(0),
            stride_lb, stride_lm, stride_ln, r3.stride(0), r3.stride(1), r3.stride(2),
            c3.stride(0), c3.stride(1), c3.stride(2),
            HAS_BIAS=b is not None,
            ACC_TYPE=acc_type(w.dtype, allow_low_precision=enabled_matmul_fp16_reduction()),
        )  # fmt: skip
    return c.view(x_shape[:-1] + (N,))


def fuse_quant_fp8_linear_mul_residual(x, w, w_s, b, s, r, *, lora_states=None, act_per_tensor=True, weight_per_tensor=True):
    """``(fp8(x) @ w.T * x_scale * w_s + b + lora_states) * s + r`` for an fp8
    weight, over a 2-D ``(M, K)`` or batched 3-D ``(B, M, K)`` input; ``s`` is one
    row of ``N`` factors per batch item (or one row for all)."""
    return _fuse_quant_fp8_linear_mul_residual(
        x, w, w_s, b, s, r, lora_states, bool(act_per_tensor), bool(weight_per_tensor)
    )


_FP8_GEMM_DTYPES = {"x": FLOAT, "w": FP8_WEIGHT, "w_s": FLOAT}


@fused_op(
    "fuse_quant_fp8_linear_mul_residual",
    check=OperandCheck({**_FP8_GEMM_DTYPES, **_COMPANIONS}, _fuse_quant_fp8_linear_mul_residual_sizes),
)
def _fuse_quant_fp8_linear_mul_residual(
    x: Tensor, w: Tensor, w_s: Tensor, b: Optional[Tensor], s: Tensor, r: Tensor, lora_states: Optional[Tensor],
    act_per_tensor: bool, weight_per_tensor: bool,
) -> Tensor:
    out_shape = x.shape[:-1] + (w.shape[0],)
    N, K = w.shape
    if not _takes_triton_fp8_road(x.device, K):
        out = _quant_fp8_linear_mul_residual(
            x, w, w_s, b, s, r, lora_states=lora_states, act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor
        )
        return out.view(out_shape).to(x.dtype)

    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=w.dtype, quant_type=_quant_type(act_per_tensor))
    B, M, K, stride_xb = _batched_fp8_operand(fp8_x)
    M_for_tune = autotune_size_key(M)
    r = r.reshape(B, M, N)
    b = _unit_vector(b, N)
    w_s = _unit_vector(w_s, w_s.numel())
    s, stride_sb, stride_sn = _gate_rows(s, B, N)
    lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, out_shape)
    stride_xsb = 0 if act_per_tensor or fp8_x.dim() != 3 else x_scale.stride(0)
    out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
    stride_yb = out.stride(0) if out.dim() == 3 else 0
    if out.numel():
        _check_int32_offsets(fp8_x, x_scale, w, w_s, lora_states, s, r, out)
        launch(
            _fuse_quant_fp8_linear_mul_residual_kernel, _gemm_grid(M, N, B),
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
    values, else unit scales and every scale applied by the epilogue.  Called
    by name too: it checks its operands as the operator does."""
    _fuse_quant_fp8_linear_mul_residual.check(x, w, w_s, b, s, r, lora_states, act_per_tensor, weight_per_tensor)
    out_shape = x.shape[:-1] + (w.shape[0],)
    if len(out_shape) == 3:
        B, M, N = out_shape
    else:
        B = 1
        M, N = out_shape
    x = x.contiguous()
    fp8_x, x_scale = fp8_quantize(x, fp8_dtype=w.dtype, quant_type=_quant_type(act_per_tensor))
    fp8_x = _as_rows(fp8_x)
    r = r.reshape(B, M, N)
    b = _unit_vector(b, N)
    w_s = _unit_vector(w_s, w_s.numel())
    s, stride_sb, stride_sn = _gate_rows(s, B, N)
    BLOCK_SIZE, num_warps = row_launch_params(N)
    out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
    stride_out_b = out.stride(0) if len(out_shape) == 3 else 0

    if act_per_tensor and weight_per_tensor:
        mm_out = scaled_mm(fp8_x, w.t(), bias=b, out_dtype=x.dtype, scale_a=x_scale, scale_b=w_s.to(torch.float32))
        mm_out = mm_out.view(out_shape)
        if lora_states is not None:
            mm_out += lora_states.reshape(out_shape)
        stride_mm_out_b = mm_out.stride(0) if len(out_shape) == 3 else 0
        if out.numel():
            launch(
                _fuse_mul_bias_scale_residual_2d_or_3d, (M, B),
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

    mm_out = _unscaled_fp8_product(fp8_x, w, x.dtype)
    mm_out = mm_out.view(out_shape)
    lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, out_shape)
    stride_xsb = x_scale.stride(0) if len(out_shape) == 3 and not act_per_tensor else 0
    stride_mm_out_b = mm_out.stride(0) if len(out_shape) == 3 else 0
    if out.numel():
        launch(
            _fuse_mul_bias_add_scale_residual_2d_or_3d, (M, B),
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
    return _act_matmul_and_act(x, w, b, lora_states, pre_act_method.name, post_act_method.name)


@fused_op(
    "act_matmul_and_act",
    # The input is converted to the weight's dtype as it is loaded.
    check=OperandCheck({"x": FLOAT, "w": FLOAT, "b": FLOAT, "lora_states": FLOAT}, _act_matmul_and_act_sizes),
)
def _act_matmul_and_act(
    x: Tensor, w: Tensor, b: Optional[Tensor], lora_states: Optional[Tensor], pre_act_method: str,
    post_act_method: str,
) -> Tensor:
    pre_act_method, post_act_method = ActivationType[pre_act_method], ActivationType[post_act_method]
    out_shape = x.shape[:-1] + (w.shape[0],)
    x = _as_rows(x)
    M, K = x.shape
    M_for_tune = autotune_size_key(M)
    N = w.shape[0]
    b = _unit_vector(b, N)
    lora_states, _, stride_lm, stride_ln = _lora_view(lora_states, (M, N))
    c = torch.empty((M, N), device=x.device, dtype=x.dtype)
    if c.numel():
        _check_int32_offsets(x, w, lora_states, c)
        launch(
            _act_and_matmul_and_act_kernel, _gemm_grid(M, N),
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
    return _quant_fp8_act_matmul_and_act(
        x, w, w_s, b, lora_states, pre_act_method.name, post_act_method.name, bool(act_per_tensor),
        bool(weight_per_tensor),
    )


@fused_op(
    "quant_fp8_act_matmul_and_act",
    check=OperandCheck(
        {**_FP8_GEMM_DTYPES, "b": FLOAT, "lora_states": FLOAT}, _quant_fp8_act_matmul_and_act_sizes
    ),
)
def _quant_fp8_act_matmul_and_act(
    x: Tensor, w: Tensor, w_s: Tensor, b: Optional[Tensor], lora_states: Optional[Tensor], pre_act_method: str,
    post_act_method: str, act_per_tensor: bool, weight_per_tensor: bool,
) -> Tensor:
    N, K = w.shape
    triton_road = _takes_triton_fp8_road(x.device, K)
    if triton_road:
        _batched_input("quant_fp8_act_matmul_and_act", x)
    pre_act_method, post_act_method = ActivationType[pre_act_method], ActivationType[post_act_method]
    out_shape = x.shape[:-1] + (w.shape[0],)
    b = _unit_vector(b, N)
    w_s = _unit_vector(w_s, w_s.numel())
    fp8_x, x_scale = act_and_fp8_quantize(
        x, fp8_dtype=w.dtype, quant_type=_quant_type(act_per_tensor), act_method=pre_act_method
    )

    if triton_road:
        B, M, K, stride_xb = _batched_fp8_operand(fp8_x)
        M_for_tune = autotune_size_key(M)
        lora_states, stride_lb, stride_lm, stride_ln = _lora_view(lora_states, out_shape)
        stride_sb = 0 if act_per_tensor else x_scale.stride(0)
        out = torch.empty(out_shape, device=x.device, dtype=x.dtype)
        stride_yb = out.stride(0) if out.dim() == 3 else 0
        if out.numel():
            _check_int32_offsets(fp8_x, x_scale, w, w_s, lora_states, out)
            launch(
                _quant_fp8_act_and_matmul_and_act_kernel, _gemm_grid(M, N, B),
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
            out += lora_states.reshape(out.shape)
        out = _ActivationType2TorchMethod[post_act_method](out)
        return out.view(out_shape)

    mm_out = _unscaled_fp8_product(fp8_x, w, x.dtype)
    M, N = mm_out.shape
    BLOCK_SIZE, num_warps = row_launch_params(N)
    out = torch.empty((M, N), device=x.device, dtype=x.dtype)
    lora_states, _, stride_lm, stride_ln = _lora_view(lora_states, (M, N))
    if out.numel():
        launch(
            _fuse_mul_bias_add_scale_residual, (M,),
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


# --- Argument checks shared by the row launchers -------------------------------------


def _as_double(name: str, value) -> float:
    # A symbolic number (a float attribute read under dynamic shapes, which
    # passes for a float where TorchDynamo traces) reaches the operator as it
    # is: converting it would break the graph there.
    if isinstance(value, (float, torch.SymFloat)):
        return value if type(value) in (float, torch.SymFloat) else float(value)
    if isinstance(value, (int, torch.SymInt)):
        return torch.sym_float(value)
    if isinstance(value, (str, bytes)) or not hasattr(value, "__float__"):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    return float(value)


def _row_width(input: Tensor, normalized_shape) -> int:
    """N of a norm over the trailing dimensions named by ``normalized_shape``."""
    if isinstance(normalized_shape, (list, tuple)):  # torch.Size is a tuple
        return math.prod(normalized_shape)
    return normalized_shape


def _row_count(input: Tensor, normalized_shape, n: int) -> int:
    """M of a norm over rows of ``n`` elements; explicit, so that rows of no
    elements (an empty last axis) are counted too."""
    if n:
        return input.numel() // n
    trailing = len(normalized_shape) if isinstance(normalized_shape, (list, tuple)) else 1
    return math.prod(input.shape[: input.dim() - trailing])


def _normalized_shape_args(normalized_shape) -> Tuple[Optional[List[int]], int]:
    """``normalized_shape`` as the norm operators take it: a sequence as a list
    (and width 0), a single integer as the row width (and no list); the two
    differ when the integer is not the last dimension (rows regroup)."""
    if isinstance(normalized_shape, (list, tuple)):
        return list(normalized_shape), 0
    return None, normalized_shape


def _normalized_shape(shape: Optional[List[int]], width: int):
    return width if shape is None else shape


def _new_output(input: Tensor) -> Tensor:
    return torch.empty(input.shape, device=input.device, dtype=input.dtype)


def _norm_rows(input: Tensor, normalized_shape, weight, bias, out):
    """``(x, y, weight, bias)`` of a norm over the trailing dimensions named by
    ``normalized_shape``: input and output as (M, N) rows, and the per-column
    operands as the kernels read them."""
    normalized_dim = _row_width(input, normalized_shape)
    x = input.reshape(_row_count(input, normalized_shape, normalized_dim), normalized_dim)
    y = out.view(x.shape)
    N = x.shape[1]
    return x, y, _unit_vector(weight, N), _unit_vector(bias, N)


def _norm_operands(op, input, normalized_shape, row_width, weight, bias, out, input_name="input") -> int:
    """Checks a norm's row width against its input, and its per-column
    operands and output (None: allocated like the input) against the width;
    returns the width."""
    if normalized_shape is not None:
        leading = input.dim() - len(normalized_shape)
        if leading < 0 or input.shape[leading:] != tuple(normalized_shape):
            rule.refuse(op, f"normalized_shape {list(normalized_shape)} must be the trailing sizes of {input_name} "
                            f"of shape {tuple(input.shape)}")
        n = math.prod(normalized_shape)
    else:
        n = row_width
        if n < 0 or (input.numel() % n != 0 if n else input.numel() != 0):
            rule.refuse(op, f"a row width of {n} does not divide {input_name} of shape {tuple(input.shape)} into "
                            "rows")
    rule.values(op, "weight", weight, n, "one per normalized column")
    rule.values(op, "bias", bias, n, "one per normalized column")
    if out is not None and out.numel() != input.numel():
        rule.refuse(op, f"out must have {input.numel()} elements like the input, got {out.numel()}")
    return n


def _skip_layer_norm_sizes(op, input, normalized_shape, row_width, weight, bias, eps, residual, rms_norm, out,
                           residual_out):
    _norm_operands(op, input, normalized_shape, row_width, weight, bias, out)
    rule.same_shape(op, "residual", residual, "input", input)
    if residual is not None and residual_out is not None and residual_out.numel() != input.numel():
        rule.refuse(op, f"residual_out must have {input.numel()} elements like the input, got {residual_out.numel()}")


def _triton_rms_norm_4d_sizes(op, x, normalized_shape, row_width, weight, bias, eps, out):
    rule.rank(op, "x", x, (4,))
    n = _norm_operands(op, x, normalized_shape, row_width, weight, bias, None, input_name="x")
    if n != x.shape[-1]:
        rule.refuse(op, f"the normalized width {n} must be the last size of x of shape {tuple(x.shape)}")
    rule.same_shape(op, "out", out, "x", x)


def _modulation_batch(input: Tensor, rows) -> int:
    """The batch items of a modulated norm's input: its first dimension, when
    its ``rows`` split evenly into its items; else one."""
    return input.shape[0] if input.dim() >= 2 and rows % max(input.shape[0], 1) == 0 else 1


def _modulation_sizes(op, input, normalized_shape, row_width, weight, bias, eps, shift, scale, residual, out):
    n = _norm_operands(op, input, normalized_shape, row_width, weight, bias, out)
    batch = _modulation_batch(input, _row_count(input, _normalized_shape(normalized_shape, row_width), n))
    rule.rows(op, "scale", scale, n, batch)
    rule.rows(op, "residual", residual, n, batch)


# A norm's operands may each be of any dtype the kernels compute in: rows are
# normalized in float32 and stored in the output's dtype.
_NORM_DTYPES = {"input": FLOAT, "weight": FLOAT, "bias": FLOAT, "residual": FLOAT, "out": FLOAT}


# --- Row normalization ------------------------------------------------------------


def skip_layer_norm(
    input: Tensor,
    normalized_shape: "Union[List[int], int]",
    weight: "Optional[Tensor]" = None,
    bias: "Optional[Tensor]" = None,
    eps: float = 1e-5,
    residual: "Optional[Tensor]" = None,
    return_residual: bool = False,
    rms_norm: bool = False,
    out: "Optional[Tensor]" = None,
) -> "Union[Tensor, Tuple[Tensor, Tensor]]":
    """Layer norm (or RMS norm) of ``input`` (+ ``residual``) over its trailing
    dimensions; with ``return_residual`` also the sum that was normalized."""
    eps = _as_double("eps", eps)
    shape, width = _normalized_shape_args(normalized_shape)
    rms_norm = bool(rms_norm)
    _skip_layer_norm.precheck(input, shape, width, weight, bias, eps, residual, rms_norm, out, None)
    y = _new_output(input) if out is None else out
    new_residual = None
    if return_residual and residual is not None:
        new_residual = torch.empty(residual.shape, device=residual.device, dtype=residual.dtype)
    _skip_layer_norm.checked(input, shape, width, weight, bias, eps, residual, rms_norm, y, new_residual)
    input_shape = input.shape
    if new_residual is not None:
        return y.view(input_shape), new_residual.view(input_shape)
    if return_residual:
        return y.view(input_shape), input
    return y.view(input_shape)


@fused_op(
    "skip_layer_norm",
    check=OperandCheck({**_NORM_DTYPES, "residual_out": FLOAT}, _skip_layer_norm_sizes),
    mutates_args=("out", "residual_out"),
)
def _skip_layer_norm(
    input: Tensor, normalized_shape: Optional[List[int]], row_width: int, weight: Optional[Tensor],
    bias: Optional[Tensor], eps: float, residual: Optional[Tensor], rms_norm: bool, out: Tensor,
    residual_out: Optional[Tensor],
) -> None:
    """Writes the norm into ``out`` and, given ``residual_out``, the sum of
    ``input`` and ``residual`` that was normalized."""
    x, y, weight, bias = _norm_rows(input, _normalized_shape(normalized_shape, row_width), weight, bias, out)
    M, N = x.shape
    BLOCK_SIZE, num_warps = row_launch_params(N)
    has_residual = residual is not None
    old_residual = new_residual = None
    if has_residual:
        old_residual = residual.reshape(M, N)
        if residual_out is not None:
            new_residual = residual_out.view(M, N)
    return_residual = new_residual is not None
    kernel = _triton_rms_norm_fwd if rms_norm else _triton_layer_norm_fwd
    if M > 0 and N > 0:
        launch(
            kernel, (M,),
            y,
            x,
            weight,
            bias,
            old_residual,
            new_residual,
            y.stride(0),
            y.stride(1),
            x.stride(0),
            x.stride(1),
            old_residual.stride(0) if has_residual else 0,
            old_residual.stride(1) if has_residual else 0,
            new_residual.stride(0) if new_residual is not None else 0,
            new_residual.stride(1) if new_residual is not None else 0,
            N,
            eps,
            HAS_WEIGHT=weight is not None,
            HAS_BIAS=bias is not None,
            HAS_RESIDUAL=has_residual,
            RETURN_RESIDUAL=return_residual,
            BLOCK_SIZE=BLOCK_SIZE,
            num_warps=num_warps,
        )


def triton_rms_norm_4d(
    x: Tensor,
    normalized_shape: "Union[List[int], int]",
    weight: "Optional[Tensor]" = None,
    bias: "Optional[Tensor]" = None,
    eps: float = 1e-5,
    out: "Optional[Tensor]" = None,
) -> "Union[Tensor, Tuple[Tensor, Tensor]]":
    """RMS norm over the last axis of a 4-D tensor, read and written through
    its strides (a transposed query or key needs no copy)."""
    eps = _as_double("eps", eps)
    shape, width = _normalized_shape_args(normalized_shape)
    _triton_rms_norm_4d.precheck(x, shape, width, weight, bias, eps, out)
    y = _new_output(x) if out is None else out
    _triton_rms_norm_4d.checked(x, shape, width, weight, bias, eps, y)
    return y


@fused_op(
    "triton_rms_norm_4d",
    check=OperandCheck({"x": FLOAT, "weight": FLOAT, "bias": FLOAT, "out": FLOAT}, _triton_rms_norm_4d_sizes),
    mutates_args=("out",),
)
def _triton_rms_norm_4d(
    x: Tensor, normalized_shape: Optional[List[int]], row_width: int, weight: Optional[Tensor],
    bias: Optional[Tensor], eps: float, out: Tensor,
) -> None:
    Z, H, M, N = x.shape
    y = out
    weight = _unit_vector(weight, N)
    bias = _unit_vector(bias, N)
    BLOCK_SIZE, num_warps = row_launch_params(N)
    rows = Z * H * M
    if rows > 0 and N > 0:
        launch(
            _triton_rms_norm_4d_kernel, (rows,),
            y,
            x,
            weight,
            bias,
            Z,
            H,
            M,
            N,
            y.stride(0),
            y.stride(1),
            y.stride(2),
            y.stride(3),
            x.stride(0),
            x.stride(1),
            x.stride(2),
            x.stride(3),
            eps,
            HAS_WEIGHT=weight is not None,
            HAS_BIAS=bias is not None,
            BLOCK_SIZE=BLOCK_SIZE,
            num_warps=num_warps,
        )


def _modulation_rows(t: Tensor, n: int) -> Tuple[Tensor, int]:
    """A modulation operand (checked by ``rule.rows``) as ``(rows, row
    stride)``: one row of ``n`` values for every batch item (stride between
    items) or one for all (stride 0)."""
    rows = t.reshape(math.prod(t.shape[:-1]), n)
    if rows.stride(1) != 1:
        rows = rows.contiguous()
    if rows.shape[0] == 1:
        return rows, 0
    return rows, rows.stride(0)


def fuse_layer_norm_broadcast_add_mul_residual(
    input: Tensor,
    normalized_shape: "Union[List[int], int]",
    weight: "Optional[Tensor]" = None,
    bias: "Optional[Tensor]" = None,
    eps: float = 1e-5,
    shift: float = 0.0,
    scale: "Optional[Tensor]" = None,
    residual: "Optional[Tensor]" = None,
    out: "Optional[Tensor]" = None,
) -> "Union[Tensor, Tuple[Tensor, Tensor]]":
    """layer_norm(input) * (scale + shift) + residual, where ``scale`` and
    ``residual`` hold one row for every batch item (dimension 0 of ``input``) or one
    row for all of them; adaptive modulation passes shift=1.  An input whose
    batch is expanded from one item (``x.expand(B, ...)``, as a broadcast
    against the modulation leaves it) is read from that item without a copy."""
    eps = _as_double("eps", eps)
    shift = _as_double("shift", shift)
    if scale is None or residual is None:
        raise ValueError("fuse_layer_norm_broadcast_add_mul_residual needs both scale and residual")
    shape, width = _normalized_shape_args(normalized_shape)
    _fuse_layer_norm_broadcast_add_mul_residual.precheck(input, shape, width, weight, bias, eps, shift, scale,
                                                         residual, out)
    y = _new_output(input) if out is None else out
    _fuse_layer_norm_broadcast_add_mul_residual.checked(input, shape, width, weight, bias, eps, shift, scale,
                                                        residual, y)
    return y.view(input.shape)


@fused_op(
    "fuse_layer_norm_broadcast_add_mul_residual",
    check=OperandCheck({**_NORM_DTYPES, "scale": FLOAT}, _modulation_sizes),
    mutates_args=("out",),
)
def _fuse_layer_norm_broadcast_add_mul_residual(
    input: Tensor, normalized_shape: Optional[List[int]], row_width: int, weight: Optional[Tensor],
    bias: Optional[Tensor], eps: float, shift: float, scale: Tensor, residual: Tensor, out: Tensor,
) -> None:
    normalized_shape = _normalized_shape(normalized_shape, row_width)
    N = _row_width(input, normalized_shape)
    M = _row_count(input, normalized_shape, N)
    batch = _modulation_batch(input, M)
    rows_per_item = M // batch if batch else 0
    # Rows of an expanded batch are the first item's rows, for every item.
    expanded = batch > 1 and input.stride(0) == 0
    x = (input[:1] if expanded else input).reshape(rows_per_item if expanded else M, N)
    y = out.view(M, N)
    weight, bias = _unit_vector(weight, N), _unit_vector(bias, N)
    BLOCK_SIZE, num_warps = row_launch_params(N)
    scale_rows, a_stride_b = _modulation_rows(scale, N)
    residual_rows, r_stride_b = _modulation_rows(residual, N)
    if M > 0 and N > 0:
        launch(
            _fuse_layer_norm_broadcast_add_mul_residual_kernel, (M,),
            y,
            x,
            weight,
            bias,
            scale_rows,
            residual_rows,
            shift,
            y.stride(0),
            y.stride(1),
            0 if expanded else rows_per_item * x.stride(0),
            x.stride(0),
            x.stride(1),
            a_stride_b,
            r_stride_b,
            rows_per_item,
            N,
            eps,
            HAS_WEIGHT=weight is not None,
            HAS_BIAS=bias is not None,
            BLOCK_SIZE=BLOCK_SIZE,
            num_warps=num_warps,
        )


# --- Rotary embeddings ----------------------------------------------------------------

_ROTARY_BLOCK_SIZE = 512
_ROTARY_NUM_WARPS = 4


def _rotary_inputs(op, xq: Tensor, xk: Tensor) -> Tuple[int, int, int, int]:
    """Checks a query and key (B, C, M, 2N); returns (B, C, M, N)."""
    if xq.dim() != 4:
        rule.refuse(op, f"xq must have 4 dimensions (batch, heads, positions, head dim), got shape {tuple(xq.shape)}")
    rule.same_shape(op, "xk", xk, "xq", xq)
    B, C, M, D = xq.shape
    if D % 2:
        rule.refuse(op, f"the last dimension of xq and xk holds pairs and must be even, got {D}")
    return B, C, M, D // 2


def _rope_sizes(op, xq, xk, freqs_cis):
    _, _, M, N = _rotary_inputs(op, xq, xk)
    # The kernel reads the matrices of entry [0, 0]: both leading sizes hold one.
    if freqs_cis.dim() != 6 or tuple(freqs_cis.shape[2:]) != (M, N, 2, 2) or 0 in freqs_cis.shape[:2]:
        rule.refuse(op, f"freqs_cis must have the shape (*, *, {M}, {N}, 2, 2) with at least one entry in each of "
                        f"its first two dimensions, got {tuple(freqs_cis.shape)}")


def _rotary_emb_sizes(op, xq, xk, cos, sin):
    _, _, M, N = _rotary_inputs(op, xq, xk)
    for name, table in (("cos", cos), ("sin", sin)):
        if tuple(table.shape) != (M, 2 * N):
            rule.refuse(op, f"the {name} table must have the shape ({M}, {2 * N}), got {tuple(table.shape)}")


def _launch_rotary(kernel, xq, xk, tables, pairs, out_axes):
    """Launches a rotary kernel on the query and key viewed as ``pairs`` (B, C, M,
    N, ...), with the per-position ``tables`` and the outputs' strides along
    ``out_axes`` of that view; returns the two outputs."""
    B, C, M, N = pairs[:4]
    xq_out = torch.empty_like(xq)
    xk_out = torch.empty_like(xk)
    # Inputs whose head axis cannot be split into pairs in place are copied.
    xq_ref, xk_ref = xq.reshape(pairs), xk.reshape(pairs)
    xq_out_ref, xk_out_ref = xq_out.view(pairs), xk_out.view(pairs)

    def grid(META):
        return (triton.cdiv(M * N, META["BLOCK_SIZE"]),)

    if M * N > 0 and B * C > 0:
        launch(
            kernel, grid,
            xq_ref,
            xk_ref,
            *tables,
            xq_out,
            xk_out,
            B * C,
            C,
            M,
            N,
            *xq_ref.stride(),
            *xk_ref.stride(),
            *(stride for table in tables for stride in table.stride()),
            *(xq_out_ref.stride(i) for i in out_axes),
            *(xk_out_ref.stride(i) for i in out_axes),
            BLOCK_SIZE=_ROTARY_BLOCK_SIZE,
            num_warps=_ROTARY_NUM_WARPS,
        )
    return xq_out, xk_out


@fused_op(
    "triton_apply_rope", check=OperandCheck({"xq": FLOAT, "xk": FLOAT, "freqs_cis": FLOAT}, _rope_sizes)
)
def triton_apply_rope(xq: Tensor, xk: Tensor, freqs_cis: Tensor) -> Tuple[Tensor, Tensor]:
    """Multiplies every pair (x[2n], x[2n+1]) at position m of the query and the
    key by the 2x2 matrix ``freqs_cis[0, 0, m, n]``."""
    B, C, M, N = xq.shape[0], xq.shape[1], xq.shape[2], xq.shape[3] // 2
    # The outputs skip the unit axis 4 of the pair view.
    return _launch_rotary(_apply_rope_kernel, xq, xk, (freqs_cis,), (B, C, M, N, 1, 2), (0, 1, 2, 3, 5))


def triton_apply_rotary_emb(xq, xk, freqs_cis):
    """Rotates every pair of the query and the key with the cosine and sine tables
    ``freqs_cis = (cos, sin)``, each (positions, head dim):
    out[2n] = x[2n] cos[m, 2n] - x[2n+1] sin[m, 2n],
    out[2n+1] = x[2n+1] cos[m, 2n+1] + x[2n] sin[m, 2n+1]."""
    cos, sin = freqs_cis
    return _triton_apply_rotary_emb(xq, xk, cos, sin)


@fused_op(
    "triton_apply_rotary_emb",
    check=OperandCheck({"xq": FLOAT, "xk": FLOAT, "cos": FLOAT, "sin": FLOAT}, _rotary_emb_sizes),
)
def _triton_apply_rotary_emb(xq: Tensor, xk: Tensor, cos: Tensor, sin: Tensor) -> Tuple[Tensor, Tensor]:
    B, C, M, N = xq.shape[0], xq.shape[1], xq.shape[2], xq.shape[3] // 2
    tables = (cos.reshape(M, N, 2)[None, None], sin.reshape(M, N, 2)[None, None])
    return _launch_rotary(_apply_rotary_emb, xq, xk, tables, (B, C, M, N, 2), range(5))


# --- Epilogues ------------------------------------------------------------------


def _fuse_scale_residual_sizes(op, x, scale, residual):
    if x.dim() not in (2, 3):
        raise NotImplementedError(f"{op}: Only support 2-D or 3-D tensor for now! Got x of shape {tuple(x.shape)}")
    N = x.shape[-1]
    items = x.shape[0] if x.dim() == 3 else 1
    if scale.dim() == 0 or scale.shape[-1] != N or scale.numel() != items * N:
        rule.refuse(op, f"scale must hold one row of {N} factors per batch item ({items} rows) of x of shape "
                        f"{tuple(x.shape)}, got shape {tuple(scale.shape)}")
    rule.like_output(op, "residual", residual, x, N)


@fused_op(
    "fuse_scale_residual",
    check=OperandCheck({"x": FLOAT, "scale": FLOAT, "residual": FLOAT}, _fuse_scale_residual_sizes),
)
def fuse_scale_residual(x: Tensor, scale: Tensor, residual: Tensor) -> Tensor:
    """x * scale + residual for a 2-D (M, N) or 3-D (B, M, N) ``x``, where
    ``scale`` holds one row of N factors per batch item (shapes (N,) or (1, N) for
    2-D ``x``, (B, 1, N) or (B, N) for 3-D) applied to every row of that item."""
    out = torch.empty(x.size(), device=x.device, dtype=x.dtype)
    dims = x.dim()
    if dims == 3:
        B, M, N = x.shape
    else:
        B = 1
        M, N = x.shape
    if B * N == 0:  # nothing to scale; a view with -1 cannot size an empty axis
        return out
    s = scale.reshape(B, -1, N)
    r = residual.reshape(B, M, N)
    if out.numel() == 0:
        return out
    batched = dims == 3
    BLOCK_SIZE, num_warps = row_launch_params(N)
    launch(
        _fuse_mul_bias_scale_residual_2d_or_3d, (M, B),
        x,
        None,
        None,
        None,
        s,
        r,
        out,
        N,
        0,
        s.stride(0) if batched else 0,
        s.stride(-1),
        x.stride(0) if batched else 0,
        x.stride(-2),
        x.stride(-1),
        r.stride(0) if batched else 0,
        r.stride(-2),
        r.stride(-1),
        out.stride(0) if batched else 0,
        out.stride(-2),
        out.stride(-1),
        HAS_BIAS=False,
        ACT_PER_TENSOR=False,
        WEIGHT_PER_TENSOR=False,
        BLOCK_SIZE=BLOCK_SIZE,
        num_warps=num_warps,
    )
    return out


# ---------------------------------------------------------------------------
# Fused attention
# ---------------------------------------------------------------------------

# Head sizes the kernels compute; 16 is not among them, since every candidate
# key block (32 rows or more) is wider than such a head.
_FLASHMIX_HEAD_DIMS = (32, 64, 128, 256)


def _flashmix_sizes(op, q, k, v, *_):
    """The (batch, heads, sequence, head size) inputs of an attention launch."""
    shapes = f"q.shape={tuple(q.shape)}, k.shape={tuple(k.shape)}, v.shape={tuple(v.shape)}"
    if q.dim() != 4 or k.dim() != 4 or v.dim() != 4:
        rule.refuse(op, f"Fused attention expects 4-D (batch, heads, sequence, head size) tensors, got {shapes}")
    head_dim = q.shape[3]
    if k.shape[3] != head_dim or v.shape[3] != head_dim:
        rule.refuse(op, f"q, k and v must have one head size, got {shapes}")
    if head_dim not in _FLASHMIX_HEAD_DIMS:
        why = " (its key blocks are at least 32 wide)" if head_dim == 16 else ""
        raise NotImplementedError(
            f"{op}: Fused attention does not support head size {head_dim}{why}; "
            "supported head sizes are 32, 64, 128 and 256"
        )
    # The kernels take batch and head counts from q and address k and v with them.
    if k.shape[:2] != q.shape[:2] or v.shape[:2] != q.shape[:2] or v.shape[2] < k.shape[2]:
        rule.refuse(op, "Fused attention needs k and v with the batch and head counts of q and v with at least "
                        f"the rows of k, got {shapes}")


def _fp8_flashmix_sizes(op, q, k, v, causal, sm_scale, quant_type):
    if quant_type not in QuantType.__members__:
        # The public function names a value that is no QuantType member by its repr.
        raise ValueError(f"{op}: quant_type={quant_type} is invaild value!")
    _flashmix_sizes(op, q, k, v)
    if not fp8_dot_supported(q.device):
        # Triton would only fail deep in its compiler for such a device.
        need, has = FP8_DOT_MIN_CAPABILITY, device_capability(q.device)
        raise RuntimeError(
            f"{op}: fp8 attention needs a GPU of compute capability {need[0]}.{need[1]} or newer; "
            f"{q.device} has compute capability {has[0]}.{has[1]}"
        )


# Queries, keys and values of one dtype, as torch's attention takes them.
_FLASHMIX_DTYPES = {"q": FLOAT, "k": "q", "v": "q"}


def _flashmix_grid(q: Tensor):
    def grid(args):
        return (triton.cdiv(q.shape[2], args["BLOCK_M"]), q.shape[0] * q.shape[1], 1)

    return grid


def _launch_flashmix(kernel, q, q_in, k_in, v, scales, scale_strides, causal, sm_scale) -> Tensor:
    """Launches the attention ``kernel`` on the queries and keys ``q_in`` and
    ``k_in`` (``q`` and its keys, or quantized copies with their own strides) and
    ``v``, with the kernel's ``scales`` and their strides.  The output, the
    default ``sm_scale`` and the accumulator type follow ``q``."""
    o = torch.empty_like(q)
    if sm_scale is None:
        sm_scale = 1.0 / (q.shape[-1] ** 0.5)
    N_CTX, SEQLEN_K = q.shape[2], k_in.shape[2]
    low_precision = enabled_fuse_attention_fp16_reduction()
    launch(
        kernel, _flashmix_grid(q),
        q_in, k_in, v, *scales, sm_scale, o,
        *q_in.stride(), *k_in.stride(), *v.stride(), *o.stride(), *scale_strides,
        q.shape[0], q.shape[1], autotune_size_key(N_CTX), N_CTX, SEQLEN_K,
        HEAD_DIM=q.shape[-1],
        STAGE=3 if causal else 1,
        ACC_TYPE=acc_type(q.dtype, allow_low_precision=low_precision),
        QK_ACC_TYPE=acc_type(q_in.dtype, allow_low_precision=low_precision),
    )  # fmt: skip
    return o


def triton_flashmix_fwd(q: Tensor, k: Tensor, v: Tensor, causal=False, sm_scale=None) -> Tensor:
    """softmax(sm_scale * q @ k^T) @ v for (batch, heads, sequence, head size)
    tensors of any layout; ``causal`` lets query row i see keys 0..i."""
    return _triton_flashmix_fwd(q, k, v, bool(causal), _optional_float(sm_scale))


def _optional_float(value) -> Optional[float]:
    return None if value is None else _as_double("sm_scale", value)


@fused_op("triton_flashmix_fwd", check=OperandCheck(_FLASHMIX_DTYPES, _flashmix_sizes))
def _triton_flashmix_fwd(q: Tensor, k: Tensor, v: Tensor, causal: bool, sm_scale: Optional[float]) -> Tensor:
    return _launch_flashmix(_fuse_attn_kernel, q, q, k, v, (), (), causal, sm_scale)


def triton_fp8_flashmix_fwd(
    q: Tensor, k: Tensor, v: Tensor, causal=False, sm_scale=None, quant_type: "QuantType" = QuantType.PER_TENSOR
) -> Tensor:
    """``triton_flashmix_fwd`` with q and k quantized to float8_e4m3fn (one scale
    per tensor, one per (batch, head, row), or none); v and the output keep their
    dtypes."""
    name = quant_type.name if isinstance(quant_type, QuantType) else repr(quant_type)
    return _triton_fp8_flashmix_fwd(q, k, v, bool(causal), _optional_float(sm_scale), name)


@fused_op("triton_fp8_flashmix_fwd", check=OperandCheck(_FLASHMIX_DTYPES, _fp8_flashmix_sizes))
def _triton_fp8_flashmix_fwd(
    q: Tensor, k: Tensor, v: Tensor, causal: bool, sm_scale: Optional[float], quant_type: str
) -> Tensor:
    quant_type = QuantType[quant_type]
    fp8_q, q_scale = fp8_quantize(q, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)
    fp8_k, k_scale = fp8_quantize(k, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)
    if quant_type == QuantType.PER_TENSOR:
        kernel, scales, scale_strides = _per_tensor_fp8_quant_fuse_attn_kernel, (q_scale, k_scale), ()
    elif quant_type == QuantType.PER_TOKEN:
        kernel, scales = _per_token_fp8_quant_fuse_attn_kernel, (q_scale, k_scale)
        scale_strides = (q_scale.stride(0), q_scale.stride(1), q_scale.stride(2),
                         k_scale.stride(0), k_scale.stride(1), k_scale.stride(2))  # fmt: skip
    else:
        kernel, scales, scale_strides = _fuse_attn_kernel, (), ()
    # The quantized copies need not share the layout of q and k: pass their own strides.
    return _launch_flashmix(kernel, q, fp8_q, fp8_k, v, scales, scale_strides, causal, sm_scale)


oplib.record_kernels()
