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
