"""Fused attention forward kernels.

Softmax attention over (batch, head, sequence, head size) tensors addressed
through explicit strides, with a streaming base-2 softmax: one program handles
BLOCK_M query rows of one (batch, head) pair and walks the keys BLOCK_N at a
time, so the score matrix never exists in memory.  Three launchable kernels:
half/single precision (also fp8 queries and keys without scales), fp8 queries
and keys with one scale each, and fp8 queries and keys with one scale per row.

Causal attention aligns queries and keys at their first rows: query row i sees
keys 0..i (and below SEQLEN_K).
"""
import triton
import triton.language as tl

from zolvane.kernels.keepbest import cached_autotune, cached_heuristics
from zolvane.kernels.utils import fills_blocks, matmul_allow_tf32

configs = [
    triton.Config({"BLOCK_M": block_m, "BLOCK_N": block_n}, num_stages=num_stages, num_warps=num_warps)
    for block_m in (64, 128)
    for block_n in (32, 64, 128)
    for num_warps in (2, 4, 8)
    for num_stages in (1, 2, 3, 4)
]


def keep(conf):
    # Eight warps only pay off on the largest tile.
    return not (conf.kwargs["BLOCK_M"] * conf.kwargs["BLOCK_N"] < 16384 and conf.num_warps == 8)


def _keys_fill_blocks(args):
    return fills_blocks(args["SEQLEN_K"], args["BLOCK_N"])


_AUTOTUNE_KEY = ["N_CTX_for_tune", "HEAD_DIM"]
# float32 products follow torch's float32 matmul precision (TF32 only where
# torch allows it), read at every launch.
_HEURISTICS = {"EVEN_K": _keys_fill_blocks, "ALLOW_TF32": lambda args: matmul_allow_tf32()}


@triton.jit
def _key_range(start_m, SEQLEN_K, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, STAGE: tl.constexpr):
    """Keys [lo, hi) one pass visits; every key is visited by exactly one pass.

    STAGE 1 covers the whole key blocks left of the tile's diagonal, STAGE 2 the
    blocks from there to the tile's last row (causal mask needed), any other
    value all keys.  The diagonal boundary is the tile start rounded down to a
    multiple of BLOCK_N, so a BLOCK_N wider than BLOCK_M never lets the first
    pass cover keys of the second.  hi never exceeds SEQLEN_K: with EVEN_K every
    visited block then lies wholly below SEQLEN_K and unmasked loads are safe.
    """
    if STAGE == 1:
        lo = 0
        hi = tl.minimum((start_m * BLOCK_M) // BLOCK_N * BLOCK_N, SEQLEN_K)
    elif STAGE == 2:
        lo = (start_m * BLOCK_M) // BLOCK_N * BLOCK_N
        if BLOCK_N <= BLOCK_M:
            lo = tl.multiple_of(lo, BLOCK_M)
        else:
            lo = tl.multiple_of(lo, BLOCK_N)
        hi = tl.minimum((start_m + 1) * BLOCK_M, SEQLEN_K)
    else:
        lo = 0
        hi = SEQLEN_K
    return lo, hi


@triton.jit
def _load_key_value_block(K_block_ptrs, V_block_ptrs, start_n, offs_n, SEQLEN_K, EVEN_K: tl.constexpr):
    if EVEN_K:
        k = tl.load(K_block_ptrs)
        v = tl.load(V_block_ptrs)
    else:
        k = tl.load(K_block_ptrs, mask=(start_n + offs_n[None, :]) < SEQLEN_K, other=0.0)
        v = tl.load(V_block_ptrs, mask=(start_n + offs_n[:, None]) < SEQLEN_K, other=0.0)
    return k, v


@triton.jit
def _mask_scores(qk, offs_m, start_n, offs_n, SEQLEN_K, STAGE: tl.constexpr, EVEN_K: tl.constexpr):
    # Excluded keys get -inf: exp2 of it is exactly 0, whatever the real scores are.
    if STAGE == 2:
        keep_key = offs_m[:, None] >= (start_n + offs_n[None, :])
        if not EVEN_K:
            keep_key = keep_key & ((start_n + offs_n[None, :]) < SEQLEN_K)
        qk = tl.where(keep_key, qk, float("-inf"))
    elif not EVEN_K:
        qk = tl.where((start_n + offs_n[None, :]) < SEQLEN_K, qk, float("-inf"))
    return qk


@triton.jit
def _online_softmax_update(acc, l_i, m_i, qk, v, ACC_TYPE: tl.constexpr, ALLOW_TF32: tl.constexpr):
    m_ij = tl.maximum(m_i, tl.max(qk, 1))
    # A row that has met only excluded keys keeps m = -inf; shifting by 0 instead
    # of -inf keeps its p at 0 (not NaN) and its statistics unchanged (alpha 1).
    seen = m_ij > float("-inf")
    m_shift = tl.where(seen, m_ij, 0.0)
    p = tl.math.exp2(qk - m_shift[:, None]).to(ACC_TYPE)
    l_ij = tl.sum(p, 1)
    alpha = tl.where(seen, tl.math.exp2(m_i - m_shift), 1.0).to(ACC_TYPE)
    l_i = l_i * alpha + l_ij
    acc = acc * alpha[:, None]
    p = p.to(v.dtype)
    acc = tl.dot(p, v, acc, out_dtype=ACC_TYPE, allow_tf32=ALLOW_TF32)
    m_i = m_ij.to(ACC_TYPE)
    return acc, l_i, m_i


@triton.jit
def _attn_fwd_inner(acc, l_i, m_i, q, q_scale, K_block_ptr, V_block_ptr, K_scale_block_ptr, start_m, qk_scale,
                    stride_kn, stride_kk, stride_vk, stride_vn,
                    BLOCK_M: tl.constexpr, HEAD_DIM: tl.constexpr, BLOCK_N: tl.constexpr, STAGE: tl.constexpr,
                    offs_m: tl.constexpr, offs_n: tl.constexpr, SEQLEN_K: tl.constexpr,
                    ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr, EVEN_K: tl.constexpr,
                    ALLOW_TF32: tl.constexpr):
    # Scores are q @ k^T * qk_scale, times q_scale * k_scale when the rows carry
    # their own scales (K_scale_block_ptr not None: a row of key scales at key 0).
    lo, hi = _key_range(start_m, SEQLEN_K, BLOCK_M, BLOCK_N, STAGE)
    if K_scale_block_ptr is not None:
        K_scale_block_ptr = tl.advance(K_scale_block_ptr, (0, lo))
    # The key block is read already transposed: [HEAD_DIM, BLOCK_N].
    K_block_ptrs = K_block_ptr + lo * stride_kn + (tl.arange(0, HEAD_DIM)[:, None] * stride_kk +
                                                   offs_n[None, :] * stride_kn)
    V_block_ptrs = V_block_ptr + lo * stride_vk + (offs_n[:, None] * stride_vk +
                                                   tl.arange(0, HEAD_DIM)[None, :] * stride_vn)
    for start_n in range(lo, hi, BLOCK_N):
        start_n = tl.multiple_of(start_n, BLOCK_N)
        k, v = _load_key_value_block(K_block_ptrs, V_block_ptrs, start_n, offs_n, SEQLEN_K, EVEN_K)
        qk = tl.dot(q, k, out_dtype=QK_ACC_TYPE, allow_tf32=ALLOW_TF32)
        if K_scale_block_ptr is None:
            qk = qk * qk_scale
        else:
            # Scales of keys at or past SEQLEN_K read as 0 (and are not read).
            k_scale = tl.load(K_scale_block_ptr, boundary_check=(0, 1), padding_option="zero")
            qk = qk * qk_scale * q_scale * k_scale
            K_scale_block_ptr = tl.advance(K_scale_block_ptr, (0, BLOCK_N))
        qk = _mask_scores(qk, offs_m, start_n, offs_n, SEQLEN_K, STAGE, EVEN_K)
        acc, l_i, m_i = _online_softmax_update(acc, l_i, m_i, qk, v, ACC_TYPE, ALLOW_TF32)
        V_block_ptrs += BLOCK_N * stride_vk
        K_block_ptrs += BLOCK_N * stride_kn
    return acc, l_i, m_i


@triton.jit
def _attn_fwd_tile(Q, K, V, Q_scale, K_scale, qk_scale, Out,
                   stride_qz, stride_qh, stride_qm, stride_qk,
                   stride_kz, stride_kh, stride_kn, stride_kk,
                   stride_vz, stride_vh, stride_vk, stride_vn,
                   stride_oz, stride_oh, stride_om, stride_on,
                   stride_q_scalez, stride_q_scaleh, stride_q_scalem,
                   stride_k_scalez, stride_k_scaleh, stride_k_scalem,
                   H, N_CTX, SEQLEN_K,
                   HEAD_DIM: tl.constexpr, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, STAGE: tl.constexpr,
                   ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr, EVEN_K: tl.constexpr,
                   ALLOW_TF32: tl.constexpr):
    """Body shared by the kernels: scores take the factor qk_scale and, with
    Q_scale and K_scale not None, the scale of their query row and of their key."""
    start_m = tl.program_id(0)
    off_hz = tl.program_id(1)
    off_z = (off_hz // H).to(tl.int64)
    off_h = (off_hz % H).to(tl.int64)
    q_offset = off_z * stride_qz + off_h * stride_qh
    k_offset = off_z * stride_kz + off_h * stride_kh
    v_offset = off_z * stride_vz + off_h * stride_vh
    o_offset = off_z * stride_oz + off_h * stride_oh

    if Q_scale is None:
        q_scale = None
        K_scale_block_ptr = None
    else:
        q_scale_offset = off_z * stride_q_scalez + off_h * stride_q_scaleh
        k_scale_offset = off_z * stride_k_scalez + off_h * stride_k_scaleh
        # Query scales form a column broadcast along the key columns of a score
        # tile, key scales a row broadcast along its query rows.
        Q_scale_block_ptr = tl.make_block_ptr(base=Q_scale + q_scale_offset, shape=(N_CTX, 1),
                                              strides=(stride_q_scalem, 1), offsets=(start_m * BLOCK_M, 0),
                                              block_shape=(BLOCK_M, 1), order=(1, 0))
        K_scale_block_ptr = tl.make_block_ptr(base=K_scale + k_scale_offset, shape=(1, SEQLEN_K),
                                              strides=(1, stride_k_scalem), offsets=(0, 0),
                                              block_shape=(1, BLOCK_N), order=(0, 1))
        q_scale = tl.load(Q_scale_block_ptr, boundary_check=(0, 1), padding_option="zero")
    O_block_ptr = tl.make_block_ptr(base=Out + o_offset, shape=(N_CTX, HEAD_DIM), strides=(stride_om, stride_on),
                                    offsets=(start_m * BLOCK_M, 0), block_shape=(BLOCK_M, HEAD_DIM), order=(1, 0))
    offs_m = start_m * BLOCK_M + tl.arange(0, BLOCK_M)
    offs_n = tl.arange(0, BLOCK_N)
    Q_block_ptrs = Q + q_offset + (offs_m[:, None] * stride_qm + tl.arange(0, HEAD_DIM)[None, :] * stride_qk)
    K_block_ptr = K + k_offset
    V_block_ptr = V + v_offset

    m_i = tl.full([BLOCK_M], -float("inf"), dtype=ACC_TYPE)
    l_i = tl.full([BLOCK_M], 1, dtype=ACC_TYPE)
    acc = tl.zeros([BLOCK_M, HEAD_DIM], dtype=ACC_TYPE)

    q = tl.load(Q_block_ptrs, mask=offs_m[:, None] < N_CTX, other=0.0)
    if STAGE & 1:
        acc, l_i, m_i = _attn_fwd_inner(acc, l_i, m_i, q, q_scale, K_block_ptr, V_block_ptr, K_scale_block_ptr,
                                        start_m, qk_scale, stride_kn, stride_kk, stride_vk, stride_vn,
                                        BLOCK_M, HEAD_DIM, BLOCK_N, 4 - STAGE, offs_m, offs_n, SEQLEN_K,
                                        ACC_TYPE, QK_ACC_TYPE, EVEN_K, ALLOW_TF32)
    if STAGE & 2:
        acc, l_i, m_i = _attn_fwd_inner(acc, l_i, m_i, q, q_scale, K_block_ptr, V_block_ptr, K_scale_block_ptr,
                                        start_m, qk_scale, stride_kn, stride_kk, stride_vk, stride_vn,
                                        BLOCK_M, HEAD_DIM, BLOCK_N, 2, offs_m, offs_n, SEQLEN_K,
                                        ACC_TYPE, QK_ACC_TYPE, EVEN_K, ALLOW_TF32)
    acc = acc / l_i[:, None]
    tl.store(O_block_ptr, acc.to(Out.type.element_ty), boundary_check=(0, 1))


@cached_autotune(list(filter(keep, configs)), key=_AUTOTUNE_KEY)
@cached_heuristics(_HEURISTICS)
@triton.jit
def _fuse_attn_kernel(Q, K, V, sm_scale, Out,
                      stride_qz, stride_qh, stride_qm, stride_qk,
                      stride_kz, stride_kh, stride_kn, stride_kk,
                      stride_vz, stride_vh, stride_vk, stride_vn,
                      stride_oz, stride_oh, stride_om, stride_on,
                      Z, H, N_CTX_for_tune, N_CTX, SEQLEN_K,
                      HEAD_DIM: tl.constexpr, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr, STAGE: tl.constexpr,
                      ACC_TYPE: tl.constexpr, QK_ACC_TYPE: tl.constexpr, EVEN_K: tl.constexpr,
                      ALLOW_TF32: tl.constexpr):
    # Candidate check in the kernel body, where a failure marks the candidate
    # unusable for the autotuner (inside a called function it aborts the tuning).
    tl.static_assert(BLOCK_N <= HEAD_DIM)
    # 1.44269504 = 1 / ln 2: the loop works with exp2.
    qk_scale = sm_scale * 1.44269504
    _attn_fwd_tile(Q, K, V, None, None, qk_scale, Out,
                   stride_qz, stride_qh, stride_qm, stride_qk,
                   stride_kz, stride_kh, stride_kn, stride_kk,
                   stride_vz, stride_vh, stride_vk, stride_vn,
                   stride_oz, stride_oh, stride_om, stride_on,
                   0, 0, 0, 0, 0, 0,
                   H, N_CTX, SEQLEN_K,
                   HEAD_DIM, BLOCK_M, BLOCK_N, STAGE, ACC_TYPE, QK_ACC_TYPE, EVEN_K, ALLOW_TF32)


@cached_autotune(list(filter(keep, configs)), key=_AUTOTUNE_KEY)
@cached_heuristics(_HEURISTICS)
@triton.jit
def _per_tensor_fp8_quant_fuse_attn_kernel(Q, K, V, q_scale, k_scale, sm_scale, Out,
                                           stride_qz, stride_qh, stride_qm, stride_qk,
                                           stride_kz, stride_kh, stride_kn, stride_kk,
                                           stride_vz, stride_vh, stride_vk, stride_vn,
                                           stride_oz, stride_oh, stride_om, stride_on,
                                           Z, H, N_CTX_for_tune, N_CTX, SEQLEN_K,
                                           HEAD_DIM: tl.constexpr, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr,
                                           STAGE: tl.constexpr, ACC_TYPE: tl.constexpr,
                                           QK_ACC_TYPE: tl.constexpr, EVEN_K: tl.constexpr,
                                           ALLOW_TF32: tl.constexpr):
    tl.static_assert(BLOCK_N <= HEAD_DIM)
    # Both dequantization scales fold into the one score factor.
    q_scale_val = tl.load(q_scale)
    k_scale_val = tl.load(k_scale)
    qk_scale = sm_scale * q_scale_val * k_scale_val * 1.44269504
    _attn_fwd_tile(Q, K, V, None, None, qk_scale, Out,
                   stride_qz, stride_qh, stride_qm, stride_qk,
                   stride_kz, stride_kh, stride_kn, stride_kk,
                   stride_vz, stride_vh, stride_vk, stride_vn,
                   stride_oz, stride_oh, stride_om, stride_on,
                   0, 0, 0, 0, 0, 0,
                   H, N_CTX, SEQLEN_K,
                   HEAD_DIM, BLOCK_M, BLOCK_N, STAGE, ACC_TYPE, QK_ACC_TYPE, EVEN_K, ALLOW_TF32)


@cached_autotune(list(filter(keep, configs)), key=_AUTOTUNE_KEY)
@cached_heuristics(_HEURISTICS)
@triton.jit
def _per_token_fp8_quant_fuse_attn_kernel(Q, K, V, Q_scale, K_scale, sm_scale, Out,
                                          stride_qz, stride_qh, stride_qm, stride_qk,
                                          stride_kz, stride_kh, stride_kn, stride_kk,
                                          stride_vz, stride_vh, stride_vk, stride_vn,
                                          stride_oz, stride_oh, stride_om, stride_on,
                                          stride_q_scalez, stride_q_scaleh, stride_q_scalem,
                                          stride_k_scalez, stride_k_scaleh, stride_k_scalem,
                                          Z, H, N_CTX_for_tune, N_CTX, SEQLEN_K,
                                          HEAD_DIM: tl.constexpr, BLOCK_M: tl.constexpr, BLOCK_N: tl.constexpr,
                                          STAGE: tl.constexpr, ACC_TYPE: tl.constexpr,
                                          QK_ACC_TYPE: tl.constexpr, EVEN_K: tl.constexpr,
                                          ALLOW_TF32: tl.constexpr):
    tl.static_assert(BLOCK_N <= HEAD_DIM)
    # The per-row scales differ per score, so only 1 / ln 2 folds into the factor.
    _attn_fwd_tile(Q, K, V, Q_scale, K_scale, sm_scale * 1.44269504, Out,
                   stride_qz, stride_qh, stride_qm, stride_qk,
                   stride_kz, stride_kh, stride_kn, stride_kk,
                   stride_vz, stride_vh, stride_vk, stride_vn,
                   stride_oz, stride_oh, stride_om, stride_on,
                   stride_q_scalez, stride_q_scaleh, stride_q_scalem,
                   stride_k_scalez, stride_k_scaleh, stride_k_scalem,
                   H, N_CTX, SEQLEN_K,
                   HEAD_DIM, BLOCK_M, BLOCK_N, STAGE, ACC_TYPE, QK_ACC_TYPE, EVEN_K, ALLOW_TF32)
