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
from .utils import fills_blocks, matmul_allow_tf32


# --- Row norms ----------------------------------------------------------------------
# One program per row, the whole row in one block of BLOCK_SIZE lanes; statistics
# in float32, the normalized value converted to the output type before the affine
# step.  Row offsets are widened to 64 bits so that large tensors address correctly.


@triton.jit
def _load_row_add_residual(
    X, R_old, R_new, row, cols, mask, x_stride_c, r_stride_r, r_stride_c, new_r_stride_r, new_r_stride_c,
    HAS_RESIDUAL: tl.constexpr, RETURN_RESIDUAL: tl.constexpr,
):
    # The float32 input row (X at the row's start), plus the residual row, whose
    # sum is also written to R_new when asked for.
    x = tl.load(X + cols * x_stride_c, mask=mask, other=0.0).to(tl.float32)
    if HAS_RESIDUAL:
        offs = row * r_stride_r + cols * r_stride_c
        r = tl.load(R_old + offs, mask=mask, other=0.0)
        x = x + r
        if RETURN_RESIDUAL:
            new_offs = row * new_r_stride_r + cols * new_r_stride_c
            tl.store(R_new + new_offs, x, mask=mask)
    return x


@triton.jit
def _layer_norm_row(x, mask, N, eps):
    mean = tl.sum(x, axis=0) / N
    _var = tl.where(mask, x - mean, 0.0)
    _var = _var * _var
    var = tl.sum(_var, axis=0) / N
    rstd = 1 / tl.sqrt(var + eps)
    return (x - mean) * rstd


@triton.jit
def _rms_norm_row(x, N, eps):
    var = tl.sum(x * x, axis=0) / N
    rrms = 1 / tl.sqrt(var + eps)
    return x * rrms


@triton.jit
def _affine(normalized, W, B, cols, mask, HAS_WEIGHT: tl.constexpr, HAS_BIAS: tl.constexpr):
    # A bias takes effect only together with a weight.
    if HAS_WEIGHT:
        w = tl.load(W + cols, mask=mask, other=0.0)
        if HAS_BIAS:
            b = tl.load(B + cols, mask=mask, other=0.0)
            y = normalized * w + b
        else:
            y = normalized * w
    else:
        y = normalized
    return y


@triton.jit
def _triton_layer_norm_fwd(
    Y,
    X,
    W,
    B,
    R_old,
    R_new,
    y_stride_r,
    y_stride_c,
    x_stride_r,
    x_stride_c,
    r_stride_r,
    r_stride_c,
    new_r_stride_r,
    new_r_stride_c,
    N,
    eps,
    HAS_WEIGHT: tl.constexpr,
    HAS_BIAS: tl.constexpr,
    HAS_RESIDUAL: tl.constexpr,
    RETURN_RESIDUAL: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
):
    row = tl.program_id(0).to(tl.int64)
    Y += row * y_stride_r
    X += row * x_stride_r
    cols = tl.arange(0, BLOCK_SIZE)
    mask = cols < N
    x = _load_row_add_residual(
        X, R_old, R_new, row, cols, mask, x_stride_c, r_stride_r, r_stride_c, new_r_stride_r, new_r_stride_c,
        HAS_RESIDUAL, RETURN_RESIDUAL,
    )
    normalized = _layer_norm_row(x, mask, N, eps).to(Y.dtype.element_ty)
    y = _affine(normalized, W, B, cols, mask, HAS_WEIGHT, HAS_BIAS)
    tl.store(Y + cols * y_stride_c, y, mask=mask)


@triton.jit
def _triton_rms_norm_fwd(
    Y,
    X,
    W,
    B,
    R_old,
    R_new,
    y_stride_r,
    y_stride_c,
    x_stride_r,
    x_stride_c,
    r_stride_r,
    r_stride_c,
    new_r_stride_r,
    new_r_stride_c,
    N,
    eps,
    HAS_WEIGHT: tl.constexpr,
    HAS_BIAS: tl.constexpr,
    HAS_RESIDUAL: tl.constexpr,
    RETURN_RESIDUAL: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
):
    pid = tl.program_id(0).to(tl.int64)
    Y += pid * y_stride_r
    X += pid * x_stride_r
    cols = tl.arange(0, BLOCK_SIZE)
    mask = cols < N
    x = _load_row_add_residual(
        X, R_old, R_new, pid, cols, mask, x_stride_c, r_stride_r, r_stride_c, new_r_stride_r, new_r_stride_c,
        HAS_RESIDUAL, RETURN_RESIDUAL,
    )
    normalized = _rms_norm_row(x, N, eps).to(Y.dtype.element_ty)
    y = _affine(normalized, W, B, cols, mask, HAS_WEIGHT, HAS_BIAS)
    tl.store(Y + cols * y_stride_c, y, mask=mask)


@triton.jit
def _triton_rms_norm_4d_kernel(
    Y,
    X,
    W,
    B,
    z,
    h,
    m,
    k,
    y_stride_z,
    y_stride_h,
    y_stride_m,
    y_stride_k,
    x_stride_z,
    x_stride_h,
    x_stride_m,
    x_stride_k,
    eps,
    HAS_WEIGHT: tl.constexpr,
    HAS_BIAS: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
):
    # One flat grid axis over the z*h*m rows: grid axes 1 and 2 stop at 65,535
    # programs, which the token axis of a large image exceeds.
    row = tl.program_id(0)
    off_m = (row % m).to(tl.int64)
    zh = row // m
    off_h = (zh % h).to(tl.int64)
    off_z = (zh // h).to(tl.int64)
    Y += off_z * y_stride_z
    Y += off_h * y_stride_h
    Y += off_m * y_stride_m
    X += off_z * x_stride_z
    X += off_h * x_stride_h
    X += off_m * x_stride_m
    cols = tl.arange(0, BLOCK_SIZE)
    mask = cols < k
    x = tl.load(X + cols * x_stride_k, mask=mask, other=0.0).to(tl.float32)
    normalized = _rms_norm_row(x, k, eps).to(Y.dtype.element_ty)
    y = _affine(normalized, W, B, cols, mask, HAS_WEIGHT, HAS_BIAS)
    tl.store(Y + cols * y_stride_k, y, mask=mask)


@triton.jit
def _fuse_layer_norm_broadcast_add_mul_residual_kernel(
    Y,
    X,
    W,
    B,
    A,
    R,
    shift,
    y_stride_r,
    y_stride_c,
    x_stride_b,
    x_stride_r,
    x_stride_c,
    a_stride_b,
    r_stride_b,
    rows_per_item,
    N,
    eps,
    HAS_WEIGHT: tl.constexpr,
    HAS_BIAS: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
):
    # Output row `row` belongs to batch item row // rows_per_item, whose input
    # rows and modulation rows of A and R lie item * x_stride_b, item *
    # a_stride_b and item * r_stride_b from their starts (a stride of 0
    # broadcasts one item to every item).
    row = tl.program_id(0)
    item = (row // rows_per_item).to(tl.int64)
    row = row.to(tl.int64)
    Y += row * y_stride_r
    X += item * x_stride_b + (row - item * rows_per_item) * x_stride_r
    cols = tl.arange(0, BLOCK_SIZE)
    mask = cols < N
    x = tl.load(X + cols * x_stride_c, mask=mask, other=0.0).to(tl.float32)
    a = tl.load(A + item * a_stride_b + cols, mask=mask, other=0.0)
    r = tl.load(R + item * r_stride_b + cols, mask=mask, other=0.0)
    normalized = _layer_norm_row(x, mask, N, eps).to(Y.dtype.element_ty)
    y = _affine(normalized, W, B, cols, mask, HAS_WEIGHT, HAS_BIAS) * (a + shift) + r
    tl.store(Y + cols * y_stride_c, y, mask=mask)


# --- Rotary embeddings ----------------------------------------------------------------
# Lanes are (position, pair) slots; each program loads its table entries once and
# applies them to every (batch, head) slice of the query and the key.  Slice i is
# (i // H, i % H) of the two leading axes, each with its own stride, and results
# are written through the outputs' own strides.


@triton.jit
def _rotary_lanes(M, N, BLOCK_SIZE: tl.constexpr):
    # The program's lanes as (position, pair) indices, and the mask of those
    # inside the M x N slots.
    pid = tl.program_id(0)
    num_rows = M * N
    row_offset = pid * BLOCK_SIZE + tl.arange(0, BLOCK_SIZE)
    row_m_offset = (row_offset // N).to(tl.int64)
    row_n_offset = (row_offset % N).to(tl.int64)
    mask = row_offset < num_rows
    return row_m_offset, row_n_offset, mask


@triton.jit
def _apply_rope_kernel(
    xq_ptr,
    xk_ptr,
    freqs_cis_ptr,
    xq_out_ptr,
    xk_out_ptr,
    B,
    H,
    M,
    N,
    stride_qa,
    stride_qb,
    stride_qc,
    stride_qd,
    stride_qe,
    stride_qf,
    stride_ka,
    stride_kb,
    stride_kc,
    stride_kd,
    stride_ke,
    stride_kf,
    stride_fa,
    stride_fb,
    stride_fc,
    stride_fd,
    stride_fe,
    stride_ff,
    stride_oqa,
    stride_oqb,
    stride_oqc,
    stride_oqd,
    stride_oqf,
    stride_oka,
    stride_okb,
    stride_okc,
    stride_okd,
    stride_okf,
    BLOCK_SIZE: tl.constexpr,
):
    row_m_offset, row_n_offset, mask = _rotary_lanes(M, N, BLOCK_SIZE)
    q_offsets = row_m_offset * stride_qc + row_n_offset * stride_qd
    k_offsets = row_m_offset * stride_kc + row_n_offset * stride_kd
    oq_offsets = row_m_offset * stride_oqc + row_n_offset * stride_oqd
    ok_offsets = row_m_offset * stride_okc + row_n_offset * stride_okd
    f_ptr = freqs_cis_ptr + row_m_offset * stride_fc + row_n_offset * stride_fd
    f_0_0 = tl.load(f_ptr, mask=mask, other=0.0)
    f_0_1 = tl.load(f_ptr + stride_ff, mask=mask, other=0.0)
    f_1_0 = tl.load(f_ptr + stride_fe, mask=mask, other=0.0)
    f_1_1 = tl.load(f_ptr + stride_fe + stride_ff, mask=mask, other=0.0)
    f_type = freqs_cis_ptr.dtype.element_ty
    for i in range(0, B):
        off_a = (i // H).to(tl.int64)
        off_b = (i % H).to(tl.int64)
        q_ptr = xq_ptr + q_offsets + off_a * stride_qa + off_b * stride_qb
        q_0 = tl.load(q_ptr, mask=mask, other=0.0).to(f_type)
        q_1 = tl.load(q_ptr + stride_qf, mask=mask, other=0.0).to(f_type)
        q_out_0 = (f_0_0 * q_0 + f_0_1 * q_1).to(xq_ptr.dtype.element_ty)
        q_out_1 = (f_1_0 * q_0 + f_1_1 * q_1).to(xq_ptr.dtype.element_ty)
        oq_ptr = xq_out_ptr + oq_offsets + off_a * stride_oqa + off_b * stride_oqb
        tl.store(oq_ptr, q_out_0, mask=mask)
        tl.store(oq_ptr + stride_oqf, q_out_1, mask=mask)
        k_ptr = xk_ptr + k_offsets + off_a * stride_ka + off_b * stride_kb
        k_0 = tl.load(k_ptr, mask=mask, other=0.0).to(f_type)
        k_1 = tl.load(k_ptr + stride_kf, mask=mask, other=0.0).to(f_type)
        k_out_0 = (f_0_0 * k_0 + f_0_1 * k_1).to(xk_ptr.dtype.element_ty)
        k_out_1 = (f_1_0 * k_0 + f_1_1 * k_1).to(xk_ptr.dtype.element_ty)
        ok_ptr = xk_out_ptr + ok_offsets + off_a * stride_oka + off_b * stride_okb
        tl.store(ok_ptr, k_out_0, mask=mask)
        tl.store(ok_ptr + stride_okf, k_out_1, mask=mask)


@triton.jit
def _apply_rotary_emb(
    xq_ptr,
    xk_ptr,
    cos_ptr,
    sin_ptr,
    xq_out_ptr,
    xk_out_ptr,
    B,
    H,
    M,
    N,
    stride_qa,
    stride_qb,
    stride_qc,
    stride_qd,
    stride_qe,
    stride_ka,
    stride_kb,
    stride_kc,
    stride_kd,
    stride_ke,
    stride_ca,
    stride_cb,
    stride_cc,
    stride_cd,
    stride_ce,
    stride_sa,
    stride_sb,
    stride_sc,
    stride_sd,
    stride_se,
    stride_oqa,
    stride_oqb,
    stride_oqc,
    stride_oqd,
    stride_oqe,
    stride_oka,
    stride_okb,
    stride_okc,
    stride_okd,
    stride_oke,
    BLOCK_SIZE: tl.constexpr,
):
    row_m_offset, row_n_offset, mask = _rotary_lanes(M, N, BLOCK_SIZE)
    q_offsets = row_m_offset * stride_qc + row_n_offset * stride_qd
    k_offsets = row_m_offset * stride_kc + row_n_offset * stride_kd
    oq_offsets = row_m_offset * stride_oqc + row_n_offset * stride_oqd
    ok_offsets = row_m_offset * stride_okc + row_n_offset * stride_okd
    c_ptr = cos_ptr + row_m_offset * stride_cc + row_n_offset * stride_cd
    s_ptr = sin_ptr + row_m_offset * stride_sc + row_n_offset * stride_sd
    c_0 = tl.load(c_ptr, mask=mask, other=0.0)
    c_1 = tl.load(c_ptr + stride_ce, mask=mask, other=0.0)
    s_0 = tl.load(s_ptr, mask=mask, other=0.0)
    s_1 = tl.load(s_ptr + stride_se, mask=mask, other=0.0)
    c_type = cos_ptr.dtype.element_ty
    s_type = sin_ptr.dtype.element_ty
    for i in range(0, B):
        off_a = (i // H).to(tl.int64)
        off_b = (i % H).to(tl.int64)
        q_ptr = xq_ptr + q_offsets + off_a * stride_qa + off_b * stride_qb
        q_0 = tl.load(q_ptr, mask=mask, other=0.0).to(c_type)
        q_1 = tl.load(q_ptr + stride_qe, mask=mask, other=0.0).to(s_type)
        q_out_0 = (q_0 * c_0 - q_1 * s_0).to(xq_ptr.dtype.element_ty)
        q_out_1 = (q_1 * c_1 + q_0 * s_1).to(xq_ptr.dtype.element_ty)
        oq_ptr = xq_out_ptr + oq_offsets + off_a * stride_oqa + off_b * stride_oqb
        tl.store(oq_ptr, q_out_0, mask=mask)
        tl.store(oq_ptr + stride_oqe, q_out_1, mask=mask)
        k_ptr = xk_ptr + k_offsets + off_a * stride_ka + off_b * stride_kb
        k_0 = tl.load(k_ptr, mask=mask, other=0.0).to(c_type)
        k_1 = tl.load(k_ptr + stride_ke, mask=mask, other=0.0).to(s_type)
        k_out_0 = (k_0 * c_0 - k_1 * s_0).to(xk_ptr.dtype.element_ty)
        k_out_1 = (k_1 * c_1 + k_0 * s_1).to(xk_ptr.dtype.element_ty)
        ok_ptr = xk_out_ptr + ok_offsets + off_a * stride_oka + off_b * stride_okb
        tl.store(ok_ptr, k_out_0, mask=mask)
        tl.store(ok_ptr + stride_oke, k_out_1, mask=mask)


# --- Fused GEMM kernels -------------------------------------------------------------
# Every GEMM computes one BLOCK_M x BLOCK_N output tile per program, walks the
# tiles in grouped order (GROUP_SIZE_M tile rows per group, so programs running
# together share rows of X and columns of W in cache) and reads operand rows and
# columns modulo M and N, so the K loop needs no M/N masks; only the store is
# masked.  W is addressed as a K x N matrix: launchers pass a linear layer's
# (N, K) weight with its two strides swapped.  Each kernel gets its own,
# freshly built candidate list and heuristics: no two kernels share tuning state.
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
        "EVEN_K": lambda args: fills_blocks(args["K"], args["BLOCK_K"]),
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


@triton.jit
def _gemm_tile_offsets(M, N, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, GROUP_SIZE_M: tl.constexpr):
    # The program's tile, with the operand rows and columns it reads (taken modulo
    # M and N, so that no load needs a row or column mask).
    pid = tl.program_id(axis=0)
    pid_m, pid_n = _grouped_tile(pid, M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)
    offs_am = (pid_m * BLOCK_M + tl.arange(0, BLOCK_M)) % M
    offs_bn = (pid_n * BLOCK_N + tl.arange(0, BLOCK_N)) % N
    return pid_m, pid_n, offs_am, offs_bn


@triton.jit
def _fp8_scales(
    X_S, W_S, pid_z, offs_am, offs_bn, M, N, stride_xsb,
    ACT_PER_TENSOR: tl.constexpr, WEIGHT_PER_TENSOR: tl.constexpr,
):
    # The activation scale as one value or a column over the tile's rows, the
    # weight scale as one value or a row over its columns.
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
    return x_s, w_s


@triton.jit
def _gemm_k_loop(
    accumulator, X, W, K, offs_am, offs_bn, stride_am, stride_ak, stride_bk, stride_bn,
    BLOCK_K: tl.constexpr, EVEN_K: tl.constexpr, PRE_ACTIVATION_METHOD: tl.constexpr, ALLOW_TF32: tl.constexpr,
):
    # accumulator + pre(X rows) @ (W columns) over all of K, in the accumulator's
    # type.  PRE_ACTIVATION_METHOD None leaves the X tiles as loaded; an activation
    # runs on each loaded tile, fill lanes included (the matching rows of the W
    # tile are zero-filled, so they add nothing), and converts it to W's type.
    offs_k = tl.arange(0, BLOCK_K)
    X = X + (offs_am[:, None] * stride_am + offs_k[None, :] * stride_ak)
    W = W + (offs_k[:, None] * stride_bk + offs_bn[None, :] * stride_bn)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(X)
            b = tl.load(W)
        else:
            a = tl.load(X, mask=offs_k[None, :] < k, other=0.0)
            b = tl.load(W, mask=offs_k[:, None] < k, other=0.0)
        if PRE_ACTIVATION_METHOD is not None:
            a = _triton_activation_implementation(PRE_ACTIVATION_METHOD, a).to(b.dtype)
        accumulator = tl.dot(a, b, accumulator, out_dtype=accumulator.dtype, allow_tf32=ALLOW_TF32)
        X += BLOCK_K * stride_ak
        W += BLOCK_K * stride_bk
    return accumulator


@triton.jit
def _output_tile(pid_m, pid_n, M, N, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr):
    # The tile's true output rows and columns, and the mask of those inside (M, N).
    offs_cm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M)
    offs_cn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N)
    c_mask = (offs_cm[:, None] < M) & (offs_cn[None, :] < N)
    return offs_cm, offs_cn, c_mask


@triton.jit
def _tile_pointers(P, offs_cm, offs_cn, stride_m, stride_n):
    return P + stride_m * offs_cm[:, None] + stride_n * offs_cn[None, :]


@triton.jit
def _add_tile(c, P, offs_cm, offs_cn, c_mask, stride_m, stride_n):
    # c plus the output-shaped tile of P (zero outside the mask).
    return c + tl.load(_tile_pointers(P, offs_cm, offs_cn, stride_m, stride_n), mask=c_mask, other=0.0)


@triton.jit
def _add_bias_and_lora(
    c, B, L, offs_bn, offs_cm, offs_cn, c_mask, N, stride_lm, stride_ln, HAS_BIAS: tl.constexpr,
):
    # c + bias row + LoRA tile (L at the tile's batch slice); a None L adds nothing.
    if HAS_BIAS:
        b_ptrs = B + offs_bn
        bias = tl.load(b_ptrs, mask=offs_bn < N)
        c = c + bias[None, :]
    if L is not None:
        c = _add_tile(c, L, offs_cm, offs_cn, c_mask, stride_lm, stride_ln)
    return c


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
    ACC_TYPE: tl.constexpr,
    ALLOW_TF32: tl.constexpr,
):
    # Per batch slice z (grid axis 1):
    # Y[z] = ((X[z] @ W -> Y's type) + bias + L[z]) * S[z] + R[z], where S[z] is
    # one row of N factors (stride_sb 0: one row for every slice).  The gate is
    # loaded as one row and broadcast, never gathered as a tile: a tile gather
    # costs the large tiles their registers and makes them spill.
    if M * N == 0:
        return
    pid_z = tl.program_id(axis=1)
    X = X + pid_z * stride_ab
    Y = Y + pid_z * stride_cb
    if L is not None:
        L += pid_z * stride_lb
    pid_m, pid_n, offs_am, offs_bn = _gemm_tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)
    accumulator = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    accumulator = _gemm_k_loop(
        accumulator, X, W, K, offs_am, offs_bn, stride_am, stride_ak, stride_bk, stride_bn,
        BLOCK_K, EVEN_K, None, ALLOW_TF32,
    )

    offs_cm, offs_cn, c_mask = _output_tile(pid_m, pid_n, M, N, BLOCK_M, BLOCK_N)
    c = accumulator.to(Y.dtype.element_ty)
    c = _add_bias_and_lora(c, B, L, offs_bn, offs_cm, offs_cn, c_mask, N, stride_lm, stride_ln, HAS_BIAS)
    s_ptrs = S + pid_z * stride_sb + offs_bn * stride_sn
    scale = tl.load(s_ptrs, mask=offs_bn < N, other=1.0)
    c = c * scale[None, :]
    c = _add_tile(c, R + pid_z * stride_rb, offs_cm, offs_cn, c_mask, stride_rm, stride_rn)
    tl.store(_tile_pointers(Y, offs_cm, offs_cn, stride_cm, stride_cn), c, mask=c_mask)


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
    pid_z = tl.program_id(axis=1)
    X = X + pid_z * stride_ab
    Y = Y + pid_z * stride_cb
    if L is not None:
        L += pid_z * stride_lb
    pid_m, pid_n, offs_am, offs_bn = _gemm_tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)
    x_s, w_s = _fp8_scales(X_S, W_S, pid_z, offs_am, offs_bn, M, N, stride_xsb, ACT_PER_TENSOR, WEIGHT_PER_TENSOR)
    accumulator = tl.zeros((BLOCK_M, BLOCK_N), dtype=tl.float32)
    accumulator = _gemm_k_loop(
        accumulator, X, W, K, offs_am, offs_bn, stride_am, stride_ak, stride_bk, stride_bn,
        BLOCK_K, EVEN_K, None, ALLOW_TF32,
    )

    offs_cm, offs_cn, c_mask = _output_tile(pid_m, pid_n, M, N, BLOCK_M, BLOCK_N)
    c = ((accumulator * x_s) * w_s).to(Y.dtype.element_ty)
    c = _add_bias_and_lora(c, B, L, offs_bn, offs_cm, offs_cn, c_mask, N, stride_lm, stride_ln, HAS_BIAS)
    s_ptrs = S + pid_z * stride_sb + offs_bn * stride_sn
    scale = tl.load(s_ptrs, mask=offs_bn < N, other=1.0)
    c = c * scale[None, :]
    c = _add_tile(c, R + pid_z * stride_rb, offs_cm, offs_cn, c_mask, stride_rm, stride_rn)
    tl.store(_tile_pointers(Y, offs_cm, offs_cn, stride_cm, stride_cn), c.to(Y.dtype.element_ty), mask=c_mask)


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
    # Y = post((pre(X) @ W -> Y's type) + bias + L).
    if M * N == 0:
        return
    pid_m, pid_n, offs_am, offs_bn = _gemm_tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)
    accumulate = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    accumulate = _gemm_k_loop(
        accumulate, X, W, K, offs_am, offs_bn, stride_am, stride_ak, stride_bk, stride_bn,
        BLOCK_K, EVEN_K, PRE_ACTIVATION_METHOD, ALLOW_TF32,
    )

    offs_cm, offs_cn, c_mask = _output_tile(pid_m, pid_n, M, N, BLOCK_M, BLOCK_N)
    c = accumulate.to(Y.dtype.element_ty)
    c = _add_bias_and_lora(c, B, L, offs_bn, offs_cm, offs_cn, c_mask, N, stride_lm, stride_ln, HAS_BIAS)
    c = _triton_activation_implementation(POST_ACTIVATION_METHOD, c).to(Y.dtype.element_ty)
    tl.store(_tile_pointers(Y, offs_cm, offs_cn, stride_cm, stride_cn), c, mask=c_mask)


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
    pid_z = tl.program_id(axis=1)
    X = X + pid_z * stride_ab
    Y = Y + pid_z * stride_cb
    if L is not None:
        L += pid_z * stride_lb
    pid_m, pid_n, offs_am, offs_bn = _gemm_tile_offsets(M, N, BLOCK_M, BLOCK_N, GROUP_SIZE_M)
    x_s, w_s = _fp8_scales(X_S, W_S, pid_z, offs_am, offs_bn, M, N, stride_xsb, ACT_PER_TENSOR, WEIGHT_PER_TENSOR)
    accumulate = tl.zeros((BLOCK_M, BLOCK_N), dtype=tl.float32)
    accumulate = _gemm_k_loop(
        accumulate, X, W, K, offs_am, offs_bn, stride_am, stride_ak, stride_bk, stride_bn,
        BLOCK_K, EVEN_K, PRE_ACTIVATION_METHOD, ALLOW_TF32,
    )

    offs_cm, offs_cn, c_mask = _output_tile(pid_m, pid_n, M, N, BLOCK_M, BLOCK_N)
    c = ((accumulate * x_s) * w_s).to(Y.dtype.element_ty)
    c = _add_bias_and_lora(c, B, L, offs_bn, offs_cm, offs_cn, c_mask, N, stride_lm, stride_ln, HAS_BIAS)
    c = _triton_activation_implementation(POST_ACTIVATION_METHOD, c).to(Y.dtype.element_ty)
    tl.store(_tile_pointers(Y, offs_cm, offs_cn, stride_cm, stride_cn), c, mask=c_mask)


# --- Epilogues --------------------------------------------------------------------
# Finish a product formed without its scales: ((x * x_s) * w_s + b [+ a]) in float32,
# then the activation, converted to the output type, then * s + r in that type.


@triton.jit
def _epilogue_row(
    x_ptr,
    x_s_ptr,
    x_s_offset,
    w_s_ptr,
    b_ptr,
    a_ptr,
    s_ptr,
    r_ptr,
    y_ptr,
    N,
    stride_xn,
    stride_an,
    stride_sn,
    stride_rn,
    stride_yn,
    HAS_BIAS: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
    ACTIVATION_METHOD: tl.constexpr,
):
    # One row; every row pointer is at the row's start, x_s_offset indexes the
    # row's own activation scale.  A None pointer leaves its step out.
    cols = tl.arange(0, BLOCK_SIZE)
    mask = cols < N
    x = tl.load(x_ptr + cols * stride_xn, mask=mask, other=0.0).to(tl.float32)
    if x_s_ptr is not None:
        if ACT_PER_TENSOR:
            x_s = tl.load(x_s_ptr)
        else:
            x_s = tl.load(x_s_ptr + x_s_offset)
        x = x * x_s.to(tl.float32)
    if w_s_ptr is not None:
        if WEIGHT_PER_TENSOR:
            w_s = tl.load(w_s_ptr)
        else:
            w_s = tl.load(w_s_ptr + cols, mask=mask, other=0.0)
        x = x * w_s.to(tl.float32)
    if HAS_BIAS:
        b = tl.load(b_ptr + cols, mask=mask, other=0.0)
        x = x + b.to(x.dtype)
    if a_ptr is not None:
        a = tl.load(a_ptr + cols * stride_an, mask=mask, other=0.0)
        x = x + a.to(tl.float32)
    x = _triton_activation_implementation(ACTIVATION_METHOD, x).to(y_ptr.dtype.element_ty)
    if s_ptr is not None:
        s = tl.load(s_ptr + cols * stride_sn, mask=mask, other=0.0)
        x = x * s.to(x.dtype)
    if r_ptr is not None:
        r = tl.load(r_ptr + cols * stride_rn, mask=mask, other=0.0)
        x = x + r.to(x.dtype)
    tl.store(y_ptr + cols * stride_yn, x.to(y_ptr.dtype.element_ty), mask=mask)


@triton.jit
def _fuse_mul_bias_scale_residual(
    x_ptr,
    x_s_ptr,
    w_s_ptr,
    b_ptr,
    s_ptr,
    r_ptr,
    y_ptr,
    N,
    stride_sn,
    stride_xm,
    stride_xn,
    stride_rm,
    stride_rn,
    stride_ym,
    stride_yn,
    HAS_BIAS: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
    ACTIVATION_METHOD: tl.constexpr = ActivationType.IDENTITY,
):
    pid = tl.program_id(0).to(tl.int64)
    if r_ptr is not None:
        r_ptr += pid * stride_rm
    _epilogue_row(
        x_ptr + pid * stride_xm, x_s_ptr, pid, w_s_ptr, b_ptr, None, s_ptr, r_ptr, y_ptr + pid * stride_ym,
        N, stride_xn, 0, stride_sn, stride_rn, stride_yn,
        HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD,
    )


@triton.jit
def _fuse_mul_bias_scale_residual_2d_or_3d(
    x_ptr,
    x_s_ptr,
    w_s_ptr,
    b_ptr,
    s_ptr,
    r_ptr,
    y_ptr,
    N,
    stride_xsb,
    stride_sb,
    stride_sn,
    stride_xb,
    stride_xm,
    stride_xn,
    stride_rb,
    stride_rm,
    stride_rn,
    stride_yb,
    stride_ym,
    stride_yn,
    HAS_BIAS: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
    ACTIVATION_METHOD: tl.constexpr = ActivationType.IDENTITY,
):
    pid_b = tl.program_id(1).to(tl.int64)
    pid = tl.program_id(0).to(tl.int64)
    if s_ptr is not None:
        s_ptr += pid_b * stride_sb
    if r_ptr is not None:
        r_ptr += pid_b * stride_rb + pid * stride_rm
    _epilogue_row(
        x_ptr + pid_b * stride_xb + pid * stride_xm, x_s_ptr, pid_b * stride_xsb + pid, w_s_ptr, b_ptr, None,
        s_ptr, r_ptr, y_ptr + pid_b * stride_yb + pid * stride_ym,
        N, stride_xn, 0, stride_sn, stride_rn, stride_yn,
        HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD,
    )


@triton.jit
def _fuse_mul_bias_add_scale_residual(
    x_ptr,
    x_s_ptr,
    w_s_ptr,
    b_ptr,
    a_ptr,
    s_ptr,
    r_ptr,
    y_ptr,
    N,
    stride_sn,
    stride_xm,
    stride_xn,
    stride_am,
    stride_an,
    stride_rm,
    stride_rn,
    stride_ym,
    stride_yn,
    HAS_BIAS: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
    ACTIVATION_METHOD: tl.constexpr = ActivationType.IDENTITY,
):
    pid = tl.program_id(0).to(tl.int64)
    if a_ptr is not None:
        a_ptr += pid * stride_am
    if r_ptr is not None:
        r_ptr += pid * stride_rm
    _epilogue_row(
        x_ptr + pid * stride_xm, x_s_ptr, pid, w_s_ptr, b_ptr, a_ptr, s_ptr, r_ptr, y_ptr + pid * stride_ym,
        N, stride_xn, stride_an, stride_sn, stride_rn, stride_yn,
        HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD,
    )


@triton.jit
def _fuse_mul_bias_add_scale_residual_2d_or_3d(
    x_ptr,
    x_s_ptr,
    w_s_ptr,
    b_ptr,
    a_ptr,
    s_ptr,
    r_ptr,
    y_ptr,
    N,
    stride_xsb,
    stride_sb,
    stride_sn,
    stride_xb,
    stride_xm,
    stride_xn,
    stride_ab,
    stride_am,
    stride_an,
    stride_rb,
    stride_rm,
    stride_rn,
    stride_yb,
    stride_ym,
    stride_yn,
    HAS_BIAS: tl.constexpr,
    ACT_PER_TENSOR: tl.constexpr,
    WEIGHT_PER_TENSOR: tl.constexpr,
    BLOCK_SIZE: tl.constexpr,
    ACTIVATION_METHOD: tl.constexpr = ActivationType.IDENTITY,
):
    pid = tl.program_id(0).to(tl.int64)
    pid_z = tl.program_id(1).to(tl.int64)
    if a_ptr is not None:
        a_ptr += pid_z * stride_ab + pid * stride_am
    if s_ptr is not None:
        s_ptr += pid_z * stride_sb
    if r_ptr is not None:
        r_ptr += pid_z * stride_rb + pid * stride_rm
    _epilogue_row(
        x_ptr + pid_z * stride_xb + pid * stride_xm, x_s_ptr, pid_z * stride_xsb + pid, w_s_ptr, b_ptr, a_ptr,
        s_ptr, r_ptr, y_ptr + pid_z * stride_yb + pid * stride_ym,
        N, stride_xn, stride_an, stride_sn, stride_rn, stride_yn,
        HAS_BIAS, ACT_PER_TENSOR, WEIGHT_PER_TENSOR, BLOCK_SIZE, ACTIVATION_METHOD,
    )
