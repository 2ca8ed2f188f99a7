"""The system's Triton kernels: row norms, rotary embeddings, fused epilogues and
the fused GEMMs.  The launchers in ``zolvane.nn.functional`` compute grids, block
sizes and strides; the kernels check nothing beyond their lane masks."""
# Compile-time parameters carry the annotation text "tl.constexpr" (not the
# object); the interpreter re-parses kernels under the same rule.
from __future__ import annotations

import triton
import triton.language as tl

from ..kernels.activations import ActivationType
from .activations import _triton_activation_implementation
from .keepbest import cached_autotune, cached_heuristics
from .utils import matmul_allow_tf32


# ---------------------------------------------------------------------------
# Fused GEMM kernels.
#
# Every GEMM computes one BLOCK_M x BLOCK_N output tile per program, walks the
# tiles in grouped order (GROUP_SIZE_M tile rows per group, so programs running
# together share rows of X and columns of W in cache) and reads operand rows and
# columns modulo M and N, so the K loop needs no M/N masks; only the store is
# masked.  W is addressed as a K x N matrix: launchers pass a linear layer's
# (N, K) weight with its two strides swapped.  Each kernel gets its own,
# freshly built candidate list and heuristics: no two kernels share tuning state.
# ---------------------------------------------------------------------------
def _gemm_config(block_m, block_n, block_k, num_stages, num_warps):
    return triton.Config(
        {"BLOCK_M": block_m, "BLOCK_N": block_n, "BLOCK_K": block_k, "GROUP_SIZE_M": 8},
        num_stages=num_stages,
        num_warps=num_warps,
    )


def _half_precision_gemm_configs():
    return [
        _gemm_config(128, 256, 32, 3, 8),
        _gemm_config(256, 128, 32, 3, 8),
        _gemm_config(256, 64, 32, 3, 8),
        _gemm_config(128, 256, 64, 3, 8),
        _gemm_config(64, 256, 32, 4, 4),
        _gemm_config(128, 128, 32, 4, 4),
        _gemm_config(128, 64, 32, 4, 4),
        _gemm_config(64, 128, 32, 4, 4),
        _gemm_config(128, 32, 32, 4, 4),
        _gemm_config(64, 32, 32, 5, 2),
        _gemm_config(32, 64, 32, 5, 2),
    ]


def _fp8_gemm_configs():
    return [
        _gemm_config(128, 256, 128, 3, 8),
        _gemm_config(256, 128, 128, 3, 8),
        _gemm_config(256, 64, 128, 4, 4),
        _gemm_config(64, 256, 128, 4, 4),
        _gemm_config(128, 128, 128, 4, 4),
        _gemm_config(128, 64, 64, 4, 4),
        _gemm_config(64, 128, 64, 4, 4),
        _gemm_config(128, 32, 64, 4, 4),
        _gemm_config(64, 32, 64, 5, 2),
    ]


def _gemm_heuristics():
    # matmul_allow_tf32 is looked up at every launch, so rebinding it (or what it
    # reads) takes effect without retuning.
    return {
        "EVEN_K": lambda args: args["K"] % args["BLOCK_K"] == 0,
        "ALLOW_TF32": lambda args: matmul_allow_tf32(),
    }


@triton.jit
def _grouped_tile(pid, M, N, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, GROUP_SIZE_M: tl.constexpr):
    # Consecutive programs walk down the tile rows of one group, column by column.
    num_pid_m = tl.cdiv(M, BLOCK_M)
    num_pid_n = tl.cdiv(N, BLOCK_N)
    num_pid_in_group = GROUP_SIZE_M * num_pid_n
    group_id = pid // num_pid_in_group
    first_pid_m = group_id * GROUP_SIZE_M
    group_size_m = min(num_pid_m - first_pid_m, GROUP_SIZE_M)
    pid_m = first_pid_m + ((pid % num_pid_in_group) % group_size_m)
    pid_n = (pid % num_pid_in_group) // group_size_m
    return pid_m, pid_n


@cached_autotune(configs=_half_precision_gemm_configs(), key=["M_for_tune", "N", "K"])
@cached_heuristics(_gemm_heuristics())
@triton.jit
def _fuse_linear_mul_residual_kernel(
    X,
    W,
    B,
    L,
    S,
    R,
    Y,
    M_for_tune,
    M,
    N,
    K,
    rows_per_s,
    stride_sb,
    stride_sn,
    stride_am,
    stride_ak,
    stride_bk,
    stride_bn,
    stride_lm,
    stride_ln,
    stride_rm,
    stride_rn,
    stride_cm,
    stride_cn,
    HAS_BIAS: tl.constexpr,
    BLOCK_M: tl.constexpr,
    BLOCK_N: tl.constexpr,
    BLOCK_K: tl.constexpr,
    GROUP_SIZE_M: tl.constexpr,
    EVEN_K: tl.constexpr,
    ACC_TYPE: tl.constexpr,
    ALLOW_TF32: tl.constexpr,
):
    # Y = ((X @ W -> Y's type) + bias + L) * S + R.  Row m uses the row of S at
    # (m // rows_per_s) * stride_sb: one gate row per batch item of a flattened
    # (items, rows, K) input, or one row for every row when stride_sb is 0.
    if M * N == 0:
        return
    pid = tl.program_id(axis=0)
    pid_m, pid_n = _grouped_tile(pid, M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)

    offs_am = (pid_m * BLOCK_M + tl.arange(0, BLOCK_M)) % M
    offs_bn = (pid_n * BLOCK_N + tl.arange(0, BLOCK_N)) % N
    offs_k = tl.arange(0, BLOCK_K)
    X = X + (offs_am[:, None] * stride_am + offs_k[None, :] * stride_ak)
    W = W + (offs_k[:, None] * stride_bk + offs_bn[None, :] * stride_bn)

    accumulator = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(X)
            b = tl.load(W)
        else:
            a = tl.load(X, mask=offs_k[None, :] < k, other=0.0)
            b = tl.load(W, mask=offs_k[:, None] < k, other=0.0)
        accumulator = tl.dot(a, b, accumulator, out_dtype=ACC_TYPE, allow_tf32=ALLOW_TF32)
        X += BLOCK_K * stride_ak
        W += BLOCK_K * stride_bk

    c = accumulator.to(Y.dtype.element_ty)
    if HAS_BIAS:
        b_ptrs = B + offs_bn
        bias = tl.load(b_ptrs, mask=offs_bn < N)
        c = c + bias[None, :]
    offs_cm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M)
    offs_cn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N)
    c_mask = (offs_cm[:, None] < M) & (offs_cn[None, :] < N)
    if L is not None:
        l_ptrs = L + stride_lm * offs_cm[:, None] + stride_ln * offs_cn[None, :]
        lora = tl.load(l_ptrs, mask=c_mask, other=0.0)
        c = c + lora
    s_ptrs = S + (offs_am // rows_per_s)[:, None] * stride_sb + offs_bn[None, :] * stride_sn
    scale = tl.load(s_ptrs)
    c = c * scale
    r_ptrs = R + stride_rm * offs_cm[:, None] + stride_rn * offs_cn[None, :]
    residual = tl.load(r_ptrs, mask=c_mask, other=0.0)
    c = c + residual
    y_ptrs = Y + stride_cm * offs_cm[:, None] + stride_cn * offs_cn[None, :]
    tl.store(y_ptrs, c, mask=c_mask)


@cached_autotune(configs=_fp8_gemm_configs(), key=["M_for_tune", "N", "K"])
@cached_heuristics(_gemm_heuristics())
@triton.jit
def _fuse_quant_fp8_linear_mul_residual_kernel(
    X,
    X_S,
    W,
    W_S,
    B,
    L,
    S,
    R,
    Y,
    M_for_tune,
    M,
    N,
    K,
    stride_xsb,
    stride_sb,
    stride_sn,
    stride_ab,
    stride_am,
    stride_ak,
    stride_bk,
    stride_bn,
    stride_lb,
    stride_lm,
    stride_ln,
    stride_rb,
    stride_rm,
    stride_rn,
    stride_cb,
    stride_cm,
    stride_cn,
    HAS_BIAS: tl.constexpr,
    BLOCK_M: tl.constexpr,
    BLOCK_N: tl.constexpr,
    BLOCK_K: tl.constexpr,
    GROUP_SIZE_M: tl.constexpr,
    EVEN_K: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    ALLOW_TF32: tl.constexpr,
):
    # Per batch slice z (grid axis 1):
    # Y[z] = ((X[z] @ W) * x_s * w_s -> Y's type + bias + L[z]) * S[z] + R[z].
    if M * N == 0:
        return
    pid = tl.program_id(axis=0)
    pid_z = tl.program_id(axis=1)
    X = X + pid_z * stride_ab
    Y = Y + pid_z * stride_cb

    pid_m, pid_n = _grouped_tile(pid, M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)

    offs_am = (pid_m * BLOCK_M + tl.arange(0, BLOCK_M)) % M
    offs_bn = (pid_n * BLOCK_N + tl.arange(0, BLOCK_N)) % N
    offs_k = tl.arange(0, BLOCK_K)
    X = X + (offs_am[:, None] * stride_am + offs_k[None, :] * stride_ak)
    W = W + (offs_k[:, None] * stride_bk + offs_bn[None, :] * stride_bn)

    if ACT_PER_TENSOR:
        x_s = tl.load(X_S)
    else:
        x_s_ptrs = X_S + pid_z * stride_xsb + offs_am[:, None]
        x_s = tl.load(x_s_ptrs, mask=offs_am[:, None] < M, other=1.0)
    if WEIGHT_PER_TENSOR:
        w_s = tl.load(W_S)
    else:
        w_s_ptrs = W_S + offs_bn
        w_s = tl.load(w_s_ptrs, mask=offs_bn < N, other=1.0)[None, :]

    accumulator = tl.zeros((BLOCK_M, BLOCK_N), dtype=tl.float32)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(X)
            b = tl.load(W)
        else:
            a = tl.load(X, mask=offs_k[None, :] < k, other=0.0)
            b = tl.load(W, mask=offs_k[:, None] < k, other=0.0)
        accumulator = tl.dot(a, b, accumulator, allow_tf32=ALLOW_TF32)
        X += BLOCK_K * stride_ak
        W += BLOCK_K * stride_bk

    c = ((accumulator * x_s) * w_s).to(Y.dtype.element_ty)
    if HAS_BIAS:
        b_ptrs = B + offs_bn
        bias = tl.load(b_ptrs, mask=offs_bn < N)
        c = c + bias[None, :]
    offs_cm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M)
    offs_cn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N)
    c_mask = (offs_cm[:, None] < M) & (offs_cn[None, :] < N)
    if L is not None:
        l_ptrs = L + pid_z * stride_lb + stride_lm * offs_cm[:, None] + stride_ln * offs_cn[None, :]
        lora = tl.load(l_ptrs, mask=c_mask, other=0.0)
        c = c + lora
    s_ptrs = S + pid_z * stride_sb + offs_bn * stride_sn
    scale = tl.load(s_ptrs, mask=offs_bn < N, other=1.0)
    c = c * scale[None, :]
    r_ptrs = R + pid_z * stride_rb + stride_rm * offs_cm[:, None] + stride_rn * offs_cn[None, :]
    residual = tl.load(r_ptrs, mask=c_mask, other=0.0)
    c = c + residual
    y_ptrs = Y + stride_cm * offs_cm[:, None] + stride_cn * offs_cn[None, :]
    tl.store(y_ptrs, c.to(Y.dtype.element_ty), mask=c_mask)


@cached_autotune(configs=_half_precision_gemm_configs(), key=["M_for_tune", "N", "K"])
@cached_heuristics(_gemm_heuristics())
@triton.jit
def _act_and_matmul_and_act_kernel(
    X,
    W,
    B,
    L,
    Y,
    M_for_tune,
    M,
    N,
    K,
    stride_am,
    stride_ak,
    stride_bk,
    stride_bn,
    stride_lm,
    stride_ln,
    stride_cm,
    stride_cn,
    HAS_BIAS: tl.constexpr,
    BLOCK_M: tl.constexpr,
    BLOCK_N: tl.constexpr,
    BLOCK_K: tl.constexpr,
    GROUP_SIZE_M: tl.constexpr,
    EVEN_K: tl.constexpr,
    PRE_ACTIVATION_METHOD: tl.constexpr,
    POST_ACTIVATION_METHOD: tl.constexpr,
    ACC_TYPE: tl.constexpr,
    ALLOW_TF32: tl.constexpr,
):
    # Y = post((pre(X) @ W -> Y's type) + bias + L).  The pre-activation runs on
    # each loaded tile, fill lanes included: the matching rows of the W tile are
    # zero-filled, so they add nothing.
    if M * N == 0:
        return
    pid = tl.program_id(axis=0)
    pid_m, pid_n = _grouped_tile(pid, M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)

    offs_am = (pid_m * BLOCK_M + tl.arange(0, BLOCK_M)) % M
    offs_bn = (pid_n * BLOCK_N + tl.arange(0, BLOCK_N)) % N
    offs_k = tl.arange(0, BLOCK_K)
    X = X + (offs_am[:, None] * stride_am + offs_k[None, :] * stride_ak)
    W = W + (offs_k[:, None] * stride_bk + offs_bn[None, :] * stride_bn)

    accumulate = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(X)
            b = tl.load(W)
        else:
            a = tl.load(X, mask=offs_k[None, :] < k, other=0.0)
            b = tl.load(W, mask=offs_k[:, None] < k, other=0.0)
        a = _triton_activation_implementation(PRE_ACTIVATION_METHOD, a).to(b.dtype)
        accumulate = tl.dot(a, b, accumulate, out_dtype=ACC_TYPE, allow_tf32=ALLOW_TF32)
        X += BLOCK_K * stride_ak
        W += BLOCK_K * stride_bk

    c = accumulate.to(Y.dtype.element_ty)
    if HAS_BIAS:
        b_ptrs = B + offs_bn
        bias = tl.load(b_ptrs, mask=offs_bn < N)
        c = c + bias[None, :]
    offs_cm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M)
    offs_cn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N)
    c_mask = (offs_cm[:, None] < M) & (offs_cn[None, :] < N)
    if L is not None:
        l_ptrs = L + stride_lm * offs_cm[:, None] + stride_ln * offs_cn[None, :]
        lora = tl.load(l_ptrs, mask=c_mask, other=0.0)
        c = c + lora
    c = _triton_activation_implementation(POST_ACTIVATION_METHOD, c).to(Y.dtype.element_ty)
    y_ptrs = Y + stride_cm * offs_cm[:, None] + stride_cn * offs_cn[None, :]
    tl.store(y_ptrs, c, mask=c_mask)


@cached_autotune(configs=_fp8_gemm_configs(), key=["M_for_tune", "N", "K"])
@cached_heuristics(_gemm_heuristics())
@triton.jit
def _quant_fp8_act_and_matmul_and_act_kernel(
    X,
    X_S,
    W,
    W_S,
    B,
    L,
    Y,
    M_for_tune,
    M,
    N,
    K,
    stride_xsb,
    stride_ab,
    stride_am,
    stride_ak,
    stride_bk,
    stride_bn,
    stride_lb,
    stride_lm,
    stride_ln,
    stride_cb,
    stride_cm,
    stride_cn,
    HAS_BIAS: tl.constexpr,
    BLOCK_M: tl.constexpr,
    BLOCK_N: tl.constexpr,
    BLOCK_K: tl.constexpr,
    GROUP_SIZE_M: tl.constexpr,
    EVEN_K: tl.constexpr,
    PRE_ACTIVATION_METHOD: tl.constexpr,
    POST_ACTIVATION_METHOD: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    ALLOW_TF32: tl.constexpr,
):
    # Per batch slice z (grid axis 1):
    # Y[z] = post((pre(X[z]) @ W) * x_s * w_s -> Y's type + bias + L[z]).
    if M * N == 0:
        return
    pid = tl.program_id(axis=0)
    pid_z = tl.program_id(axis=1)
    X = X + pid_z * stride_ab
    Y = Y + pid_z * stride_cb

    pid_m, pid_n = _grouped_tile(pid, M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)

    offs_am = (pid_m * BLOCK_M + tl.arange(0, BLOCK_M)) % M
    offs_bn = (pid_n * BLOCK_N + tl.arange(0, BLOCK_N)) % N
    offs_k = tl.arange(0, BLOCK_K)
    X = X + (offs_am[:, None] * stride_am + offs_k[None, :] * stride_ak)
    W = W + (offs_k[:, None] * stride_bk + offs_bn[None, :] * stride_bn)

    if ACT_PER_TENSOR:
        x_s = tl.load(X_S)
    else:
        x_s_ptrs = X_S + pid_z * stride_xsb + offs_am[:, None]
        x_s = tl.load(x_s_ptrs, mask=offs_am[:, None] < M, other=1.0)
    if WEIGHT_PER_TENSOR:
        w_s = tl.load(W_S)
    else:
        w_s_ptrs = W_S + offs_bn
        w_s = tl.load(w_s_ptrs, mask=offs_bn < N, other=1.0)[None, :]

    accumulate = tl.zeros((BLOCK_M, BLOCK_N), dtype=tl.float32)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(X)
            b = tl.load(W)
        else:
            a = tl.load(X, mask=offs_k[None, :] < k, other=0.0)
            b = tl.load(W, mask=offs_k[:, None] < k, other=0.0)
        a = _triton_activation_implementation(PRE_ACTIVATION_METHOD, a).to(b.dtype)
        accumulate = tl.dot(a, b, accumulate, allow_tf32=ALLOW_TF32)
        X += BLOCK_K * stride_ak
        W += BLOCK_K * stride_bk

    c = ((accumulate * x_s) * w_s).to(Y.dtype.element_ty)
    if HAS_BIAS:
        b_ptrs = B + offs_bn
        bias = tl.load(b_ptrs, mask=offs_bn < N)
        c = c + bias[None, :]
    offs_cm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M)
    offs_cn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N)
    c_mask = (offs_cm[:, None] < M) & (offs_cn[None, :] < N)
    if L is not None:
        l_ptrs = L + pid_z * stride_lb + stride_lm * offs_cm[:, None] + stride_ln * offs_cn[None, :]
        lora = tl.load(l_ptrs, mask=c_mask, other=0.0)
        c = c + lora
    c = _triton_activation_implementation(POST_ACTIVATION_METHOD, c).to(Y.dtype.element_ty)
    y_ptrs = Y + stride_cm * offs_cm[:, None] + stride_cn * offs_cn[None, :]
    tl.store(y_ptrs, c, mask=c_mask)


# --- end of the fused GEMM kernels -------------------------------------------
