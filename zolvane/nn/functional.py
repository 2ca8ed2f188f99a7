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
from zolvane.kernels.utils import (
    _ActivationType2TorchMethod,
    acc_type,
    enabled_fuse_attention_fp16_reduction,
    enabled_matmul_fp16_reduction,
    force_torch_scaled_mm,
    QuantType,
)
from zolvane.kernels.flashcore import (
    _fuse_attn_kernel,
    _per_tensor_fp8_quant_fuse_attn_kernel,
    _per_token_fp8_quant_fuse_attn_kernel,
)
from zolvane.kernels.utils import fp8_quantize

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
# Fused attention
# ---------------------------------------------------------------------------

# Head sizes the launch check admits; 16 is refused after it, since every
# candidate key block (32 rows or more) is wider than such a head.
_FLASHMIX_HEAD_DIMS = (16, 32, 64, 128, 256)


def _check_flashmix_inputs(q: Tensor, k: Tensor, v: Tensor) -> int:
    """Checks the (batch, heads, sequence, head size) inputs of an attention
    launch; returns the head size."""
    HEAD_DIM_Q, HEAD_DIM_K, HEAD_DIM_V = q.shape[-1], k.shape[-1], v.shape[-1]
    assert HEAD_DIM_Q == HEAD_DIM_K and HEAD_DIM_K == HEAD_DIM_V
    assert HEAD_DIM_K in _FLASHMIX_HEAD_DIMS
    if HEAD_DIM_K == 16:
        raise NotImplementedError(
            "Fused attention does not support head size 16 (its key blocks are at least 32 wide); "
            "supported head sizes are 32, 64, 128 and 256"
        )
    if q.dim() != 4 or k.dim() != 4 or v.dim() != 4:
        raise ValueError(
            "Fused attention expects 4-D (batch, heads, sequence, head size) tensors, "
            f"got q.shape={tuple(q.shape)}, k.shape={tuple(k.shape)}, v.shape={tuple(v.shape)}"
        )
    # The kernels take batch and head counts from q and address k and v with them.
    if k.shape[:2] != q.shape[:2] or v.shape[:2] != q.shape[:2] or v.shape[2] < k.shape[2]:
        raise ValueError(
            "Fused attention needs k and v with the batch and head counts of q and v with at least "
            f"the rows of k, got q.shape={tuple(q.shape)}, k.shape={tuple(k.shape)}, v.shape={tuple(v.shape)}"
        )
    return HEAD_DIM_K


def _flashmix_grid(q: Tensor):
    def grid(args):
        return (triton.cdiv(q.shape[2], args["BLOCK_M"]), q.shape[0] * q.shape[1], 1)

    return grid


def triton_flashmix_fwd(q: Tensor, k: Tensor, v: Tensor, causal=False, sm_scale=None) -> Tensor:
    """softmax(sm_scale * q @ k^T) @ v for (batch, heads, sequence, head size)
    tensors of any layout; ``causal`` lets query row i see keys 0..i."""
    HEAD_DIM_K = _check_flashmix_inputs(q, k, v)
    o = torch.empty_like(q)
    stage = 3 if causal else 1
    if sm_scale is None:
        sm_scale = 1.0 / (q.shape[-1] ** 0.5)
    N_CTX, SEQLEN_K = q.shape[2], k.shape[2]
    _fuse_attn_kernel[_flashmix_grid(q)](
        q, k, v, sm_scale, o,
        *q.stride(), *k.stride(), *v.stride(), *o.stride(),
        q.shape[0], q.shape[1], autotune_size_key(N_CTX), N_CTX, SEQLEN_K,
        HEAD_DIM=HEAD_DIM_K,
        STAGE=stage,
        ACC_TYPE=acc_type(q.dtype, allow_low_precision=enabled_fuse_attention_fp16_reduction()),
        QK_ACC_TYPE=acc_type(q.dtype, allow_low_precision=enabled_fuse_attention_fp16_reduction()),
    )  # fmt: skip
    return o


def triton_fp8_flashmix_fwd(
    q: Tensor, k: Tensor, v: Tensor, causal=False, sm_scale=None, quant_type: "QuantType" = QuantType.PER_TENSOR
) -> Tensor:
    """``triton_flashmix_fwd`` with q and k quantized to float8_e4m3fn (one scale
    per tensor, one per (batch, head, row), or none); v and the output keep their
    dtypes."""
    HEAD_DIM_K = _check_flashmix_inputs(q, k, v)
    o = torch.empty_like(q)
    stage = 3 if causal else 1
    fp8_q, q_scale = fp8_quantize(q, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)
    fp8_k, k_scale = fp8_quantize(k, fp8_dtype=torch.float8_e4m3fn, quant_type=quant_type)
    if sm_scale is None:
        sm_scale = 1.0 / (q.shape[-1] ** 0.5)
    N_CTX, SEQLEN_K = q.shape[2], k.shape[2]
    if quant_type == QuantType.PER_TENSOR:
        kernel, scales, scale_strides = _per_tensor_fp8_quant_fuse_attn_kernel, (q_scale, k_scale), ()
    elif quant_type == QuantType.PER_TOKEN:
        kernel, scales = _per_token_fp8_quant_fuse_attn_kernel, (q_scale, k_scale)
        scale_strides = (q_scale.stride(0), q_scale.stride(1), q_scale.stride(2),
                         k_scale.stride(0), k_scale.stride(1), k_scale.stride(2))  # fmt: skip
    elif quant_type == QuantType.DIRECT_QUANT:
        kernel, scales, scale_strides = _fuse_attn_kernel, (), ()
    else:
        raise ValueError("quant_type=" + repr(quant_type) + " is invaild value!")
    # The quantized copies need not share the layout of q and k: pass their own strides.
    kernel[_flashmix_grid(q)](
        fp8_q, fp8_k, v, *scales, sm_scale, o,
        *fp8_q.stride(), *fp8_k.stride(), *v.stride(), *o.stride(), *scale_strides,
        q.shape[0], q.shape[1], autotune_size_key(N_CTX), N_CTX, SEQLEN_K,
        HEAD_DIM=HEAD_DIM_K,
        STAGE=stage,
        ACC_TYPE=acc_type(q.dtype, allow_low_precision=enabled_fuse_attention_fp16_reduction()),
        QK_ACC_TYPE=acc_type(fp8_q.dtype, allow_low_precision=enabled_fuse_attention_fp16_reduction()),
    )  # fmt: skip
    return o
