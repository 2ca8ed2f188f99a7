"""Fused-attention lowering: scaled-dot-product attention, flash attention and the
quantized attention op become a choice between zolvane's flash-attention Triton
template, the native cuDNN attention op and the aten (or reference) op, which
Inductor's algorithm selection settles.

Importing the module registers the three lowering patterns in Inductor's post-grad
pass.  They are in force only for graphs that zolvane's FX compiler driver
compiles (see ``zolvane.inductor.extensions``).  The op library
``zolvane_inductor`` must be loaded first (importing ``zolvane`` loads it).
"""
import functools
import operator

import torch
from torch._inductor import ir
from torch._inductor.pattern_matcher import CallFunction, CallFunctionVarArgs, Ignored, Match  # noqa: F401
from torch._inductor.select_algorithm import realize_inputs, TritonTemplate
from torch._inductor.virtualized import V

from zolvane.fx_compiler import config as fx_config
from zolvane.utils import checks, compat, types
# Inductor's matmul arguments and selection, through their stable bindings (the
# selection hands back the chosen node alone).
from zolvane.utils.compat import autotune_select_algorithm, mm_args
from zolvane.utils.logging import logger

from ..extensions import keep_whole, register_extension, register_lowering_pattern
from ..sourcedigest import module_digest
from ..utils import (
    ceildiv as cdiv,
    has_triton_language,
    is_dynamic,
    next_power_of_2,
    size_hint,
    use_aten_gemm_kernels,
    use_max_autotune,
    use_triton_template,
)
from .externs import aten_quantized_flashmix, aten_sdpa, zolvane_cuda_cudnn_sdpa
from .mm_common import acc_type, mm_options

aten = torch.ops.aten
zolvane_inductor = torch.ops.zolvane_inductor

def flashmix_grid(b, h, s, d, meta):
    """One program per block of BLOCK_M query rows (axis 0) and per (batch, head)
    pair (axis 1)."""
    return (cdiv(s, meta["BLOCK_M"]), b * h, 1)


# ---- the flash-attention template -------------------------------------------------
#
# A Jinja text of Triton code.  Every template option is a Jinja variable and a
# compile-time constant of the kernel.  Fast math (HAS_INLINE_ASM and
# ENABLE_FAST_MATH) swaps single PTX instructions in for the plain expressions;
# the helpers below write those alternatives.

_FAST_MATH = "HAS_INLINE_ASM and ENABLE_FAST_MATH"


def _asm_call(instruction, letter, operands, dtype, pack):
    constraints = "=" + letter + "".join(", " + letter for _ in operands)
    return (f'tl.inline_asm_elementwise("{instruction}", "{constraints}", [{", ".join(operands)}], '
            f"dtype={dtype}, is_pure=True, pack={pack})")


def _fast_math_form(indent, target, operands, plain, f16x2=None, f16=None, f32=None, extra=""):
    """Jinja text assigning to ``target`` the fast-math form (packed f16 when the
    first operand's element count allows, one-lane f16, or f32, by ACC_TYPE) or,
    without fast math, ``plain``.  Without f16 instructions a float16 accumulator
    keeps the plain form."""
    pad = " " * indent
    condition = _FAST_MATH + (f" and {extra}" if extra else "")
    lines = [f"{{% if {condition} %}}"]
    if f16x2 is not None:
        lines += [
            '{% if ACC_TYPE == "tl.float16" %}',
            f"{pad}if {operands[0]}.numel % (2 * num_threads()) == 0:",
            f"{pad}    {target} = {_asm_call(f16x2, 'r', operands, 'tl.float16', 2)}",
            f"{pad}else:",
            f"{pad}    {target} = {_asm_call(f16, 'h', operands, 'tl.float16', 1)}",
        ]
    else:
        lines += ['{% if ACC_TYPE == "tl.float16" %}', f"{pad}{target} = {plain}"]
    lines += [
        "{% else %}",
        f"{pad}{target} = {_asm_call(f32, 'f', operands, 'tl.float32', 1)}",
        "{% endif %}",
        "{% else %}",
        f"{pad}{target} = {plain}",
        "{% endif %}",
    ]
    return "\n".join(lines) + "\n"


def _binary(indent, target, a, b, op, plain):
    return _fast_math_form(indent, target, [a, b], plain, f"{op}.ftz.f16x2 $0, $1, $2;", f"{op}.ftz.f16 $0, $1, $2;",
                           f"{op}.ftz.f32 $0, $1, $2;")


def _fma(indent, target, a, b, c, plain):
    return _fast_math_form(indent, target, [a, b, c], plain, "fma.rn.ftz.f16x2 $0, $1, $2, $3;",
                           "fma.rn.ftz.f16 $0, $1, $2, $3;", "fma.rn.ftz.f32 $0, $1, $2, $3;")


# Fast exponentials need sm_90 and a float16 or float32 accumulator.
_FAST_EX2 = (_FAST_MATH + ' and CUDA_ARCH >= 900 and ACC_TYPE in ("tl.float16", "tl.float32")')

_TILE_PAIRS = "{% for t in range(TILES) %}acc_{{t}}, q_{{t}}, {% endfor %}"
_TILE_ACCS = "{% for t in range(TILES) %}acc_{{t}}, {% endfor %}"
_Q_SCALE_ARG = "{% if IS_QUANTIZED %}q_scale, {% endif %}"
_K_SCALE_ARG = "{% if IS_QUANTIZED %}K_scale_block_ptr, {% endif %}"


def _inner_call(stage):
    return (
        f"        {_TILE_ACCS}l_i, m_i = _attn_fwd_inner(\n"
        f"            {_TILE_PAIRS}{_Q_SCALE_ARG}l_i, m_i, K_block_ptr, V_block_ptr, {_K_SCALE_ARG}start_m,\n"
        f"            BLOCK_M, BLOCK_DMODEL, BLOCK_N, BLOCK_K, {stage}, N_CTX_Q, N_CTX_K, TILES,\n"
        "            allow_tf32=ALLOW_TF32,\n"
        "        )\n"
    )


_LOAD = 'boundary_check=(0, 1), padding_option="zero"'

_FLASHMIX_SOURCE_HEAD = (
    """
import triton
import triton.language as tl


@triton.jit
def num_threads():
    return tl.extra.cuda.num_threads()


@triton.jit
def maximum(a, b):
"""
    + _fast_math_form(4, "res", ["a", "b"], "tl.where(a > b, a, b)", "max.ftz.f16x2 $0, $1, $2;",
                      "max.ftz.f16 $0, $1, $2;", "max.ftz.f32 $0, $1, $2;", extra="CUDA_ARCH >= 800")
    + """    return res


@triton.jit
def maximum_(a, b):
"""
    + _fast_math_form(4, "res", ["a", "b"], "tl.maximum(a, b)", "max.ftz.f16x2 $0, $1, $2;",
                      "max.ftz.f16 $0, $1, $2;", "max.ftz.f32 $0, $1, $2;", extra="CUDA_ARCH >= 800")
    + """    return res


@triton.jit
def add(a, b):
"""
    + _binary(4, "res", "a", "b", "add", "a + b")
    + """    return res


@triton.jit
def _qk_dot(q, k, allow_tf32: tl.constexpr):
    # 8-bit integers multiply exactly into int32.
    if q.dtype.is_int8():
        return tl.dot(q, k, out_dtype=tl.int32).to({{ACC_TYPE}})
    else:
        return tl.dot(q, k, out_dtype={{ACC_TYPE}}, allow_tf32=allow_tf32)


@triton.jit
def _attn_fwd_inner(
    """
    + _TILE_PAIRS + _Q_SCALE_ARG + "l_i, m_i, K_block_ptr, V_block_ptr, " + _K_SCALE_ARG + """start_m,
    BLOCK_M: tl.constexpr, BLOCK_DMODEL: tl.constexpr, BLOCK_N: tl.constexpr, BLOCK_K: tl.constexpr,
    STAGE: tl.constexpr, N_CTX_Q: tl.constexpr, N_CTX_K: tl.constexpr, TILES: tl.constexpr,
    allow_tf32: tl.constexpr,
):
    # log2(e) is folded into the score scale: the softmax runs in base 2.
    qk_scale = tl.full([1], {{sm_scale * 1.44269504}}, dtype={{ACC_TYPE}})
    if STAGE == 1:  # the key blocks before the diagonal
        if BLOCK_N <= BLOCK_M:
            lo, hi = 0, start_m * BLOCK_M
        else:
            lo, hi = 0, (start_m // (BLOCK_N // BLOCK_M)) * BLOCK_N
    elif STAGE == 2:  # the diagonal block
        if BLOCK_N <= BLOCK_M:
            lo, hi = start_m * BLOCK_M, (start_m + 1) * BLOCK_M
            lo = tl.multiple_of(lo, BLOCK_M)
        else:
            lo, hi = (start_m // (BLOCK_N // BLOCK_M)) * BLOCK_N, (start_m + 1) * BLOCK_M
            lo = tl.multiple_of(lo, BLOCK_N)
    else:  # every key
        lo, hi = 0, N_CTX_K
    K_block_ptr = tl.advance(K_block_ptr, (0, lo))
{% if IS_QUANTIZED %}
    K_scale_block_ptr = tl.advance(K_scale_block_ptr, (0, lo))
{% endif %}
    V_block_ptr = tl.advance(V_block_ptr, (lo, 0))
    for start_n in range(lo, hi, BLOCK_N):
        start_n = tl.multiple_of(start_n, BLOCK_N)
{% if IS_QUANTIZED %}
        k_scale = tl.load(K_scale_block_ptr, """ + _LOAD + """)
{% endif %}
{% if BLOCK_DMODEL == BLOCK_K %}
        k = tl.load(K_block_ptr, """ + _LOAD + """)
        K_block_ptr = tl.advance(K_block_ptr, (0, BLOCK_N))
        qk = _qk_dot(q_0, k, allow_tf32)
{% else %}
{% for t in range(TILES) %}
        k = tl.load(K_block_ptr, """ + _LOAD + """)
        K_block_ptr = tl.advance(K_block_ptr, (BLOCK_K, 0))
{% if t == 0 %}
        qk = _qk_dot(q_0, k, allow_tf32)
{% else %}
        qk += _qk_dot(q_{{t}}, k, allow_tf32)
{% endif %}
{% endfor %}
{% endif %}
{% for t in range(TILES) %}
        v_{{t}} = tl.load(V_block_ptr, """ + _LOAD + """)
        V_block_ptr = tl.advance(V_block_ptr, (0, BLOCK_K))
{% endfor %}
{% if NUM_STAGES > 1 %}
        tl.debug_barrier()
{% endif %}
{% if BLOCK_DMODEL != BLOCK_K %}
        K_block_ptr = tl.advance(K_block_ptr, (-TILES * BLOCK_K, BLOCK_N))
{% endif %}
        V_block_ptr = tl.advance(V_block_ptr, (BLOCK_N, -TILES * BLOCK_K))
{% if IS_QUANTIZED %}
        K_scale_block_ptr = tl.advance(K_scale_block_ptr, (0, BLOCK_N))
        # score (r, c) times the scales of query row r and key row c
        qk = (qk * (q_scale * k_scale)).to({{ACC_TYPE}})
{% endif %}
        if N_CTX_K % BLOCK_N == 0:
            if STAGE == 2:
                offs_m = start_m * BLOCK_M + tl.arange(0, BLOCK_M)
                offs_n = start_n + tl.arange(0, BLOCK_N)
                mask = tl.where(offs_m[:, None] >= offs_n[None, :], 0.0, float("-inf")).to(qk.dtype)
"""
    + _fma(16, "qk", "qk", "qk_scale", "mask", "qk * qk_scale + mask")
    + """            else:
"""
    + _binary(16, "qk", "qk", "qk_scale", "mul", "qk * qk_scale")
    + """        else:
            offs_n = start_n + tl.arange(0, BLOCK_N)
            keep = offs_n[None, :] < N_CTX_K
            if STAGE == 2:
                offs_m = start_m * BLOCK_M + tl.arange(0, BLOCK_M)
                keep = keep & (offs_m[:, None] >= offs_n[None, :])
            mask = tl.where(keep, 0.0, float("-inf")).to(qk.dtype)
"""
    + _fma(12, "qk", "qk", "qk_scale", "mask", "qk * qk_scale + mask")
    + """        m_ij = maximum_(m_i, tl.reduce(qk, 1, maximum))
"""
    + _binary(8, "qk", "qk", "m_ij[:, None]", "sub", "qk - m_ij[:, None]")
    + "{% if " + _FAST_EX2 + """ %}
{% if ACC_TYPE == "tl.float16" %}
        if m_i.numel % (2 * num_threads()) == 0:
            alpha = """ + _asm_call("sub.ftz.f16x2 $0, $1, $2; ex2.approx.f16x2 $0, $0;", "r", ["m_i", "m_ij"],
                                    "tl.float16", 2) + """
        else:
            alpha = """ + _asm_call("sub.ftz.f16 $0, $1, $2; ex2.approx.f16 $0, $0;", "h", ["m_i", "m_ij"],
                                    "tl.float16", 1) + """
{% else %}
        alpha = """ + _asm_call("sub.ftz.f32 $0, $1, $2; ex2.approx.ftz.f32 $0, $0;", "f", ["m_i", "m_ij"],
                                "tl.float32", 1) + """
{% endif %}
{% else %}
"""
    + _binary(8, "m_i_m_ij", "m_i", "m_ij", "sub", "m_i - m_ij")
    + """        alpha = """
)

_FLASHMIX_SOURCE_MIDDLE = (
    """.to(acc_0.dtype)
{% endif %}
{% for t in range(TILES) %}
"""
    + _binary(8, "acc_{{t}}", "acc_{{t}}", "alpha[:, None]", "mul", "acc_{{t}} * alpha[:, None]")
    + """{% endfor %}
{% if """ + _FAST_EX2 + """ %}
{% if ACC_TYPE == "tl.float16" %}
        if qk.numel % (2 * num_threads()) == 0:
            p = """ + _asm_call("ex2.approx.f16x2 $0, $1;", "r", ["qk"], "tl.float16", 2) + """
        else:
            p = """ + _asm_call("ex2.approx.f16 $0, $1;", "h", ["qk"], "tl.float16", 1) + """
{% else %}
        p = """ + _asm_call("ex2.approx.ftz.f32 $0, $1;", "f", ["qk"], "tl.float32", 1) + """
{% endif %}
{% else %}
        p = """
)

_FLASHMIX_SOURCE_TAIL = (
    """.to(acc_0.dtype)
{% endif %}
        l_ij = tl.reduce(p, 1, add)
"""
    + _fma(8, "l_i", "l_i", "alpha", "l_ij", "l_i * alpha + l_ij")
    + """        m_i = m_ij
        p = p.to(v_0.dtype)
{% for t in range(TILES) %}
        acc_{{t}} += tl.dot(p, v_{{t}}, out_dtype=acc_{{t}}.dtype, allow_tf32=allow_tf32)
{% endfor %}
    return """ + _TILE_ACCS + """l_i, m_i


{% if IS_QUANTIZED %}
{{def_kernel("Q", "K", "V", "Q_scale", "K_scale")}}
{% else %}
{{def_kernel("Q", "K", "V")}}
{% endif %}
    Z = {{size("Q", 0)}}
    H = {{size("Q", 1)}}
    N_CTX_Q = {{size("Q", 2)}}
    D = {{size("Q", 3)}}
    N_CTX_K = {{size("K", 2)}}
    stride_qz = {{stride("Q", 0)}}
    stride_qh = {{stride("Q", 1)}}
    stride_qm = {{stride("Q", 2)}}
    stride_qk = {{stride("Q", 3)}}
    stride_kz = {{stride("K", 0)}}
    stride_kh = {{stride("K", 1)}}
    stride_kn = {{stride("K", 2)}}
    stride_kk = {{stride("K", 3)}}
    stride_vz = {{stride("V", 0)}}
    stride_vh = {{stride("V", 1)}}
    stride_vk = {{stride("V", 2)}}
    stride_vn = {{stride("V", 3)}}
{% if IS_QUANTIZED %}
    stride_q_scalez = {{stride("Q_scale", 0)}}
    stride_q_scaleh = {{stride("Q_scale", 1)}}
    stride_q_scalem = {{stride("Q_scale", 2)}}
    stride_k_scalez = {{stride("K_scale", 0)}}
    stride_k_scaleh = {{stride("K_scale", 1)}}
    stride_k_scalem = {{stride("K_scale", 2)}}
{% endif %}

    start_m = tl.program_id(0)
    off_hz = tl.program_id(1)
    off_z = off_hz // H
    off_h = off_hz % H
    q_offset = off_z * stride_qz + off_h * stride_qh
    k_offset = off_z * stride_kz + off_h * stride_kh
    v_offset = off_z * stride_vz + off_h * stride_vh
{% if IS_QUANTIZED %}
    q_scale_offset = off_z * stride_q_scalez + off_h * stride_q_scaleh
    k_scale_offset = off_z * stride_k_scalez + off_h * stride_k_scaleh
{% endif %}

    Q_block_ptr = tl.make_block_ptr(base=Q + q_offset, shape=(N_CTX_Q, D), strides=(stride_qm, stride_qk),
                                    offsets=(start_m * BLOCK_M, 0), block_shape=(BLOCK_M, BLOCK_K), order=(1, 0))
    V_block_ptr = tl.make_block_ptr(base=V + v_offset, shape=(N_CTX_K, D), strides=(stride_vk, stride_vn),
                                    offsets=(0, 0), block_shape=(BLOCK_N, BLOCK_K), order=(1, 0))
    K_block_ptr = tl.make_block_ptr(base=K + k_offset, shape=(D, N_CTX_K), strides=(stride_kk, stride_kn),
                                    offsets=(0, 0), block_shape=(BLOCK_K, BLOCK_N), order=(0, 1))
{% if IS_QUANTIZED %}
    Q_scale_block_ptr = tl.make_block_ptr(base=Q_scale + q_scale_offset, shape=(N_CTX_Q, 1),
                                          strides=(stride_q_scalem, 1), offsets=(start_m * BLOCK_M, 0),
                                          block_shape=(BLOCK_M, 1), order=(1, 0))
    K_scale_block_ptr = tl.make_block_ptr(base=K_scale + k_scale_offset, shape=(1, N_CTX_K),
                                          strides=(1, stride_k_scalem), offsets=(0, 0),
                                          block_shape=(1, BLOCK_N), order=(0, 1))
    q_scale = tl.load(Q_scale_block_ptr, """ + _LOAD + """)
{% endif %}

{% if BLOCK_DMODEL == BLOCK_K %}
    q_0 = tl.load(Q_block_ptr, """ + _LOAD + """)
{% else %}
{% for t in range(TILES) %}
    q_{{t}} = tl.load(Q_block_ptr, """ + _LOAD + """)
{% if not loop.last %}
    Q_block_ptr = tl.advance(Q_block_ptr, (0, BLOCK_K))
{% endif %}
{% endfor %}
{% endif %}

{% for t in range(TILES) %}
    acc_{{t}} = tl.zeros([BLOCK_M, BLOCK_K], dtype=ACC_TYPE)
{% endfor %}
    m_i = tl.zeros([BLOCK_M], dtype=ACC_TYPE) - float("inf")
    l_i = tl.zeros([BLOCK_M], dtype=ACC_TYPE) + 1.0

    if STAGE & 1:
""" + _inner_call("4 - STAGE") + """    if STAGE & 2:
        tl.debug_barrier()
""" + _inner_call("2") + """
    offs_m = start_m * BLOCK_M + tl.arange(0, BLOCK_M)
    off_z = off_hz // H
    off_h = off_hz % H
    # The store indexes (batch, head, query row, head-dimension column) as
    # [BLOCK_M, BLOCK_K] blocks, the shape of the accumulators.
    idx_m = offs_m[:, None]
    idx_z = tl.full([1, 1], off_z, dtype=idx_m.dtype)
    idx_h = tl.full([1, 1], off_h, dtype=idx_m.dtype)
{% set out = namespace(store=None) %}
{% for t in range(TILES) %}
"""
    + _fast_math_form(4, "acc_{{t}}", ["acc_{{t}}", "l_i[:, None]"], "acc_{{t}} / l_i[:, None]",
                      f32="div.approx.ftz.f32 $0, $1, $2;")
    + """    idx_d = {{t}} * BLOCK_K + tl.arange(0, BLOCK_K)[None, :]
    mask = (idx_z < Z) & (idx_h < H) & (idx_m < N_CTX_Q) & (idx_d < D)
    acc = acc_{{t}}
{% if out.store is none %}
{% set out.store = store_output(("idx_z", "idx_h", "idx_m", "idx_d"), "acc", "mask", val_shape=("BLOCK_M", "BLOCK_K")) %}
{% endif %}
    {{out.store}}
{% endfor %}
"""
)

def flashmix_template_source(interpreter=None) -> str:
    """The template's source with Inductor's exp2 text (its spelling moves between
    releases), for Triton's interpreter or for the GPU (``interpreter``; None:
    for what this process runs)."""
    return (_FLASHMIX_SOURCE_HEAD
            + compat.triton_exp2_text("m_i_m_ij.to(tl.float32)", interpreter)
            + _FLASHMIX_SOURCE_MIDDLE
            + compat.triton_exp2_text("qk.to(tl.float32)", interpreter)
            + _FLASHMIX_SOURCE_TAIL)


# The exp2 text is taken once, from the running Inductor.
flashmix_template = TritonTemplate(
    name="zolvane_flashmix",
    grid=compat.symbolic_grid_fn(flashmix_grid),
    source=flashmix_template_source(),
)


# ---- heuristic tile configurations ---------------------------------------------------
#
# Tuned tables by device generation (compute capability 9.0 or newer, older),
# head-dimension bound and causality: (non-causal, causal) per bound.  Entries are
# BLOCK_M.BLOCK_N.BLOCK_K.num_warps.num_stages.

_HEAD_DIM_BOUNDS = (16, 32, 48, 64, 80, 96, 128, 160, 192, 224, 256)

_FLASH_SM90_TABLES = {
    16: (
        "64.128.16.2.2 128.128.16.2.4 128.128.16.4.1 128.64.16.2.4 128.64.16.2.2 128.32.16.4.4 128.32.16.2.3 128.64.16.2.1",
        "64.128.16.2.3 64.32.16.4.2 64.32.16.4.3 64.32.16.2.3 128.32.16.2.2 128.32.16.2.1 64.128.16.2.4",
    ),
    32: (
        "64.128.32.4.1 128.32.32.4.3 64.64.32.2.3 128.64.16.4.4 128.32.16.4.3",
        "64.128.32.4.3 128.32.32.4.1 64.32.16.2.3 64.64.16.2.1 128.64.16.2.2 64.64.32.4.1 64.32.32.2.3 64.128.16.4.4",
    ),
    48: (
        "64.64.16.2.3 128.128.64.2.1 64.64.32.2.4 64.32.32.2.4 64.64.64.4.1 64.128.32.4.3 64.64.16.2.1 128.32.64.4.3",
        "64.64.16.2.3 128.32.64.2.2 128.32.64.4.1 128.128.16.4.1 64.128.32.4.3",
    ),
    64: (
        "64.64.64.4.1 128.128.64.4.3 64.64.64.4.2 64.64.32.4.1 128.32.64.4.1 64.64.32.4.2 128.64.32.4.3",
        "64.64.32.4.2 128.64.32.2.1 64.64.32.4.3 128.32.16.4.4 64.128.32.4.2 128.128.64.2.1 128.128.32.4.4",
    ),
    80: (
        "128.64.16.2.2 128.128.16.2.3 128.32.32.4.2 128.128.16.4.2 128.64.32.2.4 64.64.64.4.1 128.64.32.2.3",
        "64.64.16.2.3 128.64.16.2.2 128.128.32.4.2 64.32.128.4.1 64.128.128.2.1 64.64.64.2.1",
    ),
    96: (
        "64.64.32.2.2 64.64.128.4.2 128.128.32.4.4 128.128.128.4.3 64.128.128.2.1 64.128.32.2.1 64.64.32.4.3",
        "64.64.32.4.2 64.128.32.4.2 128.32.32.4.1 128.64.16.2.2 128.64.16.4.1",
    ),
    128: (
        "128.128.64.4.1 128.64.64.4.3 128.32.16.2.4 64.128.128.4.3 128.64.16.4.1 128.32.128.4.3",
        "128.64.64.4.2 128.32.16.2.3 128.32.32.4.4 64.32.16.4.4 128.32.64.2.4 128.64.64.4.4",
    ),
    160: (
        "64.32.32.2.2 64.64.16.4.4 64.32.16.4.4 64.32.64.2.3 64.128.32.2.2 64.128.64.2.2 128.64.16.2.3",
        "64.32.32.2.2 128.64.16.2.2 64.64.32.2.1 64.128.128.4.4 128.64.128.2.4",
    ),
    192: (
        "128.128.64.4.1 64.32.16.4.2 64.32.64.2.4 128.64.16.2.1 128.32.32.4.1 64.128.128.2.2",
        "64.32.64.4.2 128.64.16.4.4 128.32.32.2.2 128.128.32.4.3 128.32.128.4.2",
    ),
    224: (
        "128.128.32.4.1 64.32.64.2.4 128.64.16.4.1 128.128.128.4.3 128.128.128.4.1 128.128.16.4.1",
        "64.32.32.4.3 128.128.16.2.1 64.32.128.4.3 128.64.128.4.1 64.128.128.2.2",
    ),
    256: (
        "128.64.128.4.1 128.64.16.4.1 128.128.32.2.3 64.64.16.2.4 64.128.128.2.2",
        "64.128.64.4.1 64.128.64.2.1 128.32.128.4.2 128.128.16.2.1 64.128.128.4.3",
    ),
}
_FLASH_SM80_TABLES = {
    16: (
        "128.128.16.4.2 128.128.16.4.2 128.32.16.4.4 64.128.16.4.3 128.128.16.4.2 64.32.16.4.4",
        "64.128.16.4.2 128.32.16.8.4 64.64.16.4.4 64.64.16.4.2",
    ),
    32: (
        "128.128.32.4.2 64.128.16.8.3 128.32.32.4.2 64.128.16.4.4 128.32.32.8.3 128.128.32.4.3",
        "128.128.16.4.3 128.128.32.8.3 64.32.16.4.4 64.64.32.8.2",
    ),
    48: (
        "128.64.16.4.2 64.128.16.8.2 64.128.16.8.4 128.128.16.4.2 64.32.32.8.4 64.128.32.8.4 64.128.64.4.3 128.64.16.8.2 64.32.16.4.3",
        "128.128.16.4.2 128.64.16.4.4 64.128.32.4.4 64.32.32.8.4",
    ),
    64: (
        "128.128.64.4.2 128.64.32.4.2 128.64.32.4.2 128.128.32.4.2 128.64.64.4.3 128.128.32.8.2",
        "128.64.32.4.3 64.128.16.4.4 64.32.16.4.2 64.128.16.8.4 64.128.16.8.3",
    ),
    80: (
        "128.64.16.4.2 128.64.32.4.3 64.32.128.8.3 64.128.32.8.4 128.128.16.4.4 64.64.16.4.4 128.32.128.4.2 64.64.16.4.4 128.64.16.4.4",
        "128.64.16.4.2 128.128.16.4.4 128.128.16.8.2 128.64.64.8.3 128.32.32.4.2",
    ),
    96: (
        "128.64.32.4.2 64.64.128.4.2 64.64.64.4.4 128.128.64.8.4 128.128.32.4.4 64.64.16.4.3 64.128.64.8.3",
        "128.64.32.4.2 64.64.64.4.3 128.128.128.8.2 128.128.16.4.3 128.32.64.8.3 64.32.32.8.3",
    ),
    128: (
        "128.64.128.4.3 128.64.128.4.4 128.64.128.4.2 64.64.64.8.3 128.32.32.8.4 128.64.128.8.4",
        "128.64.32.8.3 64.32.128.4.3 64.32.64.8.2 128.128.16.8.3 64.64.64.8.2 128.32.64.4.3",
    ),
    160: (
        "128.32.32.4.3 128.64.32.8.3 64.128.128.8.4 128.128.32.8.4 64.64.16.4.4 128.32.32.4.4 64.32.128.4.4",
        "128.32.32.4.3 64.32.64.8.2 128.32.16.4.2 64.32.128.4.2 64.32.64.4.3 64.32.64.4.4 64.32.32.4.3",
    ),
    192: (
        "128.32.32.4.3 64.64.32.4.2 128.32.64.8.2 64.128.64.8.4 64.128.128.8.4 64.128.128.8.4",
        "128.32.64.8.3 64.128.64.8.3 128.32.32.4.4 128.32.64.4.3 128.32.128.8.2 64.128.64.4.2",
    ),
    224: (
        "64.32.32.4.3 64.128.16.8.2 64.64.16.8.2 128.32.128.8.3 128.128.16.4.3 64.32.64.8.4",
        "64.32.32.4.3 64.32.64.4.2 64.128.32.4.2 128.128.64.8.4 64.128.128.4.2",
    ),
    256: (
        "128.32.128.8.2 64.32.16.4.4 64.128.16.4.2 64.32.64.8.2 128.64.16.4.3 64.32.128.4.3",
        "64.32.64.4.3 64.128.64.4.4 64.64.16.4.2 64.64.16.8.4 128.64.128.8.2",
    ),
}
_QUANT_SM90_TABLES = {
    16: (
        "64.64.32.4.1 64.128.32.2.2 64.128.32.2.1 128.64.32.4.1 128.64.32.4.4 64.32.32.4.4 64.32.32.2.3 64.64.32.2.4 64.128.32.2.3 128.128.32.2.4 128.128.32.4.2 64.32.32.4.3",
        "64.64.32.4.1 128.64.32.2.3 128.32.32.2.3 64.32.32.2.1 128.64.32.2.1 128.128.32.2.3 128.32.32.4.2 64.128.32.2.1 128.64.32.4.1 64.32.32.2.3 128.32.32.2.2 128.64.32.4.2",
    ),
    32: (
        "64.64.32.4.1 128.128.32.4.1 128.128.32.4.3 64.32.32.4.3 128.32.32.4.2 64.32.32.4.1 128.64.32.4.4 64.64.32.2.1 128.64.32.2.4 64.64.32.2.2 128.128.32.2.2 64.32.32.2.2",
        "128.128.32.4.3 128.128.32.2.2 64.64.32.4.2 64.128.32.4.3 128.64.32.4.3 64.128.32.4.2 128.128.32.4.4 128.64.32.2.1 128.64.32.4.1 64.32.32.4.3 64.64.32.2.2 64.64.32.2.4",
    ),
    48: (
        "64.64.32.4.1 128.128.64.2.3 128.128.64.4.4 64.32.32.2.1 64.128.64.2.2 64.64.32.4.2 64.32.64.2.1 64.64.64.2.2 64.32.64.4.4 128.32.32.2.2 128.128.64.4.2 128.64.32.4.2",
        "64.64.64.4.1 128.32.64.4.4 128.32.32.4.2 64.128.64.4.3 128.128.32.2.2 128.64.64.4.1 64.64.32.2.1 128.128.32.2.3 64.64.64.4.3 64.128.64.4.2 64.32.32.2.1 64.128.64.2.3",
    ),
    64: (
        "64.64.64.4.3 64.64.64.4.4 128.128.64.4.1 64.32.64.2.2 64.64.32.2.2 128.64.64.2.3 128.128.64.4.3 128.128.64.4.4 64.128.32.2.2 64.64.32.2.3 64.32.64.4.3 128.64.64.2.2",
        "64.64.64.4.4 128.128.32.4.2 64.64.64.4.1 64.64.32.4.3 64.32.32.4.1 128.64.32.4.4 64.128.32.2.3 64.64.64.2.1 128.128.32.4.1 64.32.32.2.2 64.32.32.2.1 128.128.32.2.3",
    ),
    80: (
        "128.128.32.4.1 128.32.32.2.2 128.32.64.4.1 128.128.128.4.3 64.64.32.4.4 128.64.32.2.4 64.32.32.2.4 128.64.128.4.4 64.128.128.2.2 64.32.128.2.1 64.32.64.2.4 128.32.64.2.1",
        "128.128.128.4.2 64.64.64.4.3 128.64.32.4.4 64.64.128.2.1 128.128.64.4.1 128.32.128.2.3 64.64.128.2.4 128.128.128.2.4 128.32.128.2.1 128.128.128.2.3 64.32.128.4.4 64.32.64.4.3",
    ),
    96: (
        "128.128.32.4.2 128.32.64.4.4 64.64.64.4.1 64.128.128.2.1 64.128.64.2.3 128.128.128.2.1 128.32.32.4.4 64.32.128.2.1 64.64.128.2.4 128.64.128.2.2 64.64.32.2.3 128.128.32.4.4",
        "64.64.32.2.3 64.32.64.4.1 64.128.128.2.3 128.32.64.2.4 128.128.64.2.2 64.32.128.4.2 128.64.128.4.3 128.128.64.2.1 128.64.32.4.4 64.64.64.4.1 128.128.128.2.1 128.64.64.4.1",
    ),
    128: (
        "128.128.64.4.2 64.128.64.4.2 128.64.128.4.1 64.64.64.4.1 64.128.128.4.2 128.64.64.4.3 128.64.64.4.4 64.64.128.4.2 128.64.64.4.2 128.32.128.4.1 128.128.128.4.2 64.64.128.4.1",
        "128.128.128.4.2 64.64.32.2.4 128.128.32.2.3 64.32.32.4.3 64.32.128.2.3 64.64.64.4.4 64.128.128.2.1 128.64.64.2.4 128.128.32.4.3 128.64.32.2.2 64.64.128.4.2 128.64.32.4.1",
    ),
    160: (
        "128.64.64.4.1 128.64.128.2.3 128.64.128.4.2 64.64.128.2.4 128.128.128.2.1 128.128.128.4.3 64.128.64.4.2 128.32.128.2.4 64.64.32.2.1 128.32.64.4.4 128.64.32.4.4 64.128.32.2.3",
        "64.64.32.2.2 64.128.64.4.1 64.128.128.4.1 128.128.64.4.3 128.64.128.2.2 64.128.32.2.2 128.32.128.2.2 128.64.128.4.2 64.128.32.4.4 64.128.128.2.4 64.32.128.2.3 128.64.128.4.4",
    ),
    192: (
        "64.32.64.2.3 64.32.64.2.1 64.128.32.4.3 128.128.64.2.1 64.32.128.2.4 64.32.32.2.2 128.128.64.4.4 64.64.128.2.2 64.128.32.2.4 128.32.64.4.2 64.128.128.2.2 64.64.32.2.1",
        "128.64.64.4.2 128.128.128.2.4 64.32.128.4.4 64.32.32.2.2 64.128.64.2.2 64.64.128.4.2 128.32.128.4.1 128.128.128.2.1 128.64.128.4.4 64.32.128.4.1 64.32.64.4.2 64.128.32.4.1",
    ),
    224: (
        "128.64.128.4.1 128.32.128.2.1 128.32.128.2.4 128.32.128.4.4 128.128.32.2.4 64.128.32.4.2 128.128.64.4.1 64.32.64.4.4 128.128.32.2.1 128.64.32.4.1 64.128.128.4.3 128.32.128.4.3",
        "64.64.128.4.2 128.32.128.2.1 64.64.64.4.3 128.64.32.4.2 64.64.128.2.1 128.64.64.2.3 64.32.128.4.1 128.32.64.2.3 128.128.128.2.1 64.128.128.2.3 64.128.32.2.4 128.64.64.2.4",
    ),
    256: (
        "128.64.128.4.1 128.128.128.2.3 128.128.32.2.3 64.32.128.4.1 64.128.64.2.2 128.64.64.2.4 128.128.128.2.2 64.32.32.4.4 64.32.32.2.2 128.32.32.4.3 128.32.32.2.4 64.32.128.2.3",
        "128.32.128.4.1 128.32.64.2.3 128.32.32.2.2 64.32.64.4.4 64.128.64.2.3 128.64.64.4.2 128.64.64.2.4 128.128.128.4.3 64.64.32.2.3 64.32.64.2.1 128.64.32.2.1 64.32.128.4.2",
    ),
}
_QUANT_SM80_TABLES = {
    16: (
        "128.64.32.4.3 64.64.32.8.4 128.128.32.8.4 128.64.32.8.4 64.32.32.8.2 128.32.32.4.3 128.32.32.4.2 128.32.32.8.2 128.128.32.8.3 128.64.32.4.4 128.64.32.4.2 64.128.32.8.2",
        "64.128.32.4.3 64.32.32.4.3 64.32.32.8.4 64.32.32.4.4 64.128.32.8.4 128.32.32.8.3 128.64.32.4.4 128.64.32.4.3 128.128.32.4.3 128.32.32.8.4 128.32.32.4.4 128.32.32.8.2",
    ),
    32: (
        "128.64.32.4.3 64.128.32.4.3 128.32.32.4.3 64.128.32.8.4 128.64.32.8.2 128.128.32.4.4 64.32.32.4.2 64.32.32.8.2 128.64.32.4.4 64.128.32.8.3 64.32.32.8.3 128.32.32.8.3",
        "64.128.32.4.3 64.64.32.8.4 64.32.32.4.3 64.32.32.8.2 64.32.32.8.4 128.128.32.4.4 128.32.32.4.3 128.64.32.8.3 128.128.32.4.3 64.64.32.8.2 64.32.32.8.3 64.128.32.8.4",
    ),
    48: (
        "128.32.32.4.3 64.32.64.8.3 128.32.64.8.4 128.64.32.8.4 128.32.32.8.4 64.32.64.8.2 128.128.32.8.2 128.64.64.8.2 64.128.64.8.4 64.128.32.4.4 128.128.32.8.3 64.128.32.4.3",
        "64.128.64.4.2 64.128.32.8.4 64.128.32.4.2 64.128.64.8.3 128.64.32.4.3 128.32.64.8.2 128.32.32.8.3 64.128.64.8.4 128.32.32.4.2 64.32.32.8.4 128.128.32.4.4 64.32.32.8.3",
    ),
    64: (
        "128.32.64.4.3 128.64.32.8.4 64.128.32.4.4 128.128.32.8.3 64.64.64.8.2 64.32.64.4.4 64.64.64.8.4 128.32.32.8.4 64.32.64.8.2 64.64.32.8.4 64.32.64.8.3 64.64.64.8.3",
        "64.128.64.4.2 128.128.32.4.2 64.32.64.8.4 64.32.64.4.2 64.64.64.8.3 64.128.32.4.3 128.128.32.4.3 128.32.32.8.2 128.32.64.4.3 128.32.32.4.3 128.32.64.8.3 64.32.32.8.4",
    ),
    80: (
        "128.32.32.4.3 128.32.32.8.3 64.64.32.4.4 64.128.32.8.3 64.64.32.4.3 64.64.64.4.4 128.64.64.4.2 64.32.32.4.3 64.128.64.4.2 64.128.64.8.2 128.128.32.4.3 64.64.64.8.3",
        "128.32.32.4.3 64.32.128.4.3 128.32.64.8.4 128.128.128.4.2 64.64.128.4.2 64.32.64.4.3 128.64.32.4.3 128.32.32.4.4 64.128.128.8.4 64.128.128.4.3 128.32.128.8.4 128.32.32.8.3",
    ),
    96: (
        "128.32.32.4.3 128.128.32.8.4 64.32.128.4.3 128.128.128.8.3 128.64.128.4.3 128.32.64.8.3 64.64.32.8.2 64.64.64.8.2 128.128.64.8.4 64.64.128.8.3 64.64.64.4.2 128.64.32.4.2",
        "128.64.32.4.3 128.128.32.8.4 64.64.64.4.2 128.64.64.8.4 128.64.128.8.3 128.64.128.4.2 64.64.128.4.3 64.32.128.4.3 128.64.128.8.4 128.64.64.8.3 128.128.128.8.3 128.32.64.8.2",
    ),
    128: (
        "128.32.64.4.3 64.128.64.4.4 128.64.32.4.3 128.128.32.8.4 64.64.128.8.3 64.64.128.4.3 128.64.64.8.4 64.32.128.4.3 64.32.32.8.4 128.128.64.4.4 64.128.64.4.2 128.32.32.4.4",
        "128.32.128.4.3 64.128.32.4.2 128.32.32.8.4 64.128.64.4.2 64.128.64.4.3 64.128.64.8.3 128.64.32.8.2 64.128.64.4.4 64.32.64.8.4 128.64.128.8.2 128.64.32.8.3 128.128.128.4.3",
    ),
    160: (
        "128.32.32.4.2 128.128.128.4.2 128.32.128.8.3 128.128.64.8.2 128.32.32.4.3 128.32.128.8.2 64.64.64.4.4 64.32.128.8.3 128.64.32.8.2 64.64.64.8.4 64.128.128.8.2 128.32.32.8.2",
        "128.64.32.8.3 128.128.32.4.4 64.128.64.4.3 64.128.32.8.4 128.128.64.4.2 128.128.32.4.2 64.128.64.4.4 128.128.64.8.2 64.128.64.8.4 64.32.64.8.4 64.128.32.4.2 128.32.32.4.4",
    ),
    192: (
        "128.32.32.4.2 128.32.128.8.3 128.128.64.8.4 64.128.64.8.4 64.32.64.8.4 64.128.64.4.4 64.64.32.4.2 128.32.32.8.4 128.32.64.8.3 64.64.64.4.3 64.128.64.4.2 64.32.32.4.3",
        "128.32.32.4.2 128.64.64.8.2 64.32.32.8.2 64.64.128.8.3 128.64.128.4.2 128.128.64.4.4 64.64.128.4.2 64.64.128.8.4 64.32.128.8.4 128.64.32.4.2 128.64.32.8.3 64.32.64.4.4",
    ),
    224: (
        "128.64.32.8.2 128.64.128.4.4 128.64.64.4.4 128.32.64.8.3 128.128.128.8.2 64.64.64.4.4 64.128.32.4.3 128.64.128.4.2 128.32.32.8.4 128.128.64.8.2 128.64.128.8.4 128.128.32.8.3",
        "64.32.32.4.2 64.64.128.4.3 64.128.64.4.3 128.32.32.8.3 128.128.64.4.4 64.64.32.4.3 64.128.128.8.3 64.32.128.4.4 64.32.32.4.3 64.128.32.8.2 64.64.64.4.3 128.32.128.8.2",
    ),
    256: (
        "128.64.32.8.2 128.64.64.8.2 64.32.128.8.2 64.128.128.8.2 64.64.128.8.2 128.64.128.4.3 128.128.32.4.2 64.32.64.4.4 128.32.128.4.4 64.128.64.8.4 128.128.128.8.2 128.128.128.4.4",
        "128.32.128.8.3 64.64.64.4.4 128.128.128.8.3 128.64.64.4.4 128.128.64.4.3 128.32.32.8.3 128.64.128.8.4 128.64.64.4.2 64.64.32.4.2 128.128.32.8.2 64.64.128.4.4 128.32.64.8.4",
    ),
}


def _heuristic_configs(tables_sm90, tables_older, dmodel_floor, head_dim, N_CTX_Q, N_CTX_K, is_causal, layout):
    import triton

    tables = tables_sm90 if checks.cuda_capability_compare("ge", 9, 0) else tables_older
    bound = next((b for b in _HEAD_DIM_BOUNDS if head_dim <= b), None)
    table = "" if bound is None else tables[bound][1 if is_causal else 0]
    # Symbolic lengths pick their tiles by their hints (tiles only affect speed).
    N_CTX_Q, N_CTX_K = size_hint(N_CTX_Q), size_hint(N_CTX_K)
    rows = []
    for entry in table.split():
        block_m, block_n, block_k, num_warps, num_stages = (int(part) for part in entry.split("."))
        rows.append((block_m, block_n, block_k, num_warps, num_stages))
    block_dmodel = max(next_power_of_2(head_dim), dmodel_floor)
    max_num_warps = 1024
    if layout.device.type == "cuda" and checks.cuda_capability_compare("ge", 9, 0, device=layout.device):
        max_num_warps = 4
    configs, picked_confs = [], set()
    for block_m, block_n, block_k, num_warps, num_stages in rows:
        # Short sequences: no wider blocks than needed.
        if N_CTX_Q <= 32:
            block_m = min(block_m, 32)
        elif N_CTX_Q <= 64:
            block_m = min(block_m, 64)
        if N_CTX_K <= 32:
            block_n = min(block_n, 32)
        elif N_CTX_K <= 64:
            block_n = min(block_n, 64)
        while block_dmodel % block_k != 0:
            block_k //= 2
        num_warps = min(num_warps, max_num_warps)
        key = (block_m, block_n, block_k, num_warps, num_stages)
        if key in picked_confs:
            continue
        picked_confs.add(key)
        configs.append(triton.Config(
            {"BLOCK_M": block_m, "BLOCK_N": block_n, "BLOCK_K": block_k, "BLOCK_DMODEL": block_dmodel},
            num_warps=num_warps, num_stages=num_stages,
        ))
    if not use_max_autotune():
        configs = configs[:1]
    return configs


def flashmix_heuristic_configs(head_dim, N_CTX_Q, N_CTX_K, is_dropout=False, is_causal=False, layout=None):
    """Tile configurations of the template for half-precision attention: every one
    with max autotune, else the first (an empty list above head dimension 256)."""
    return _heuristic_configs(_FLASH_SM90_TABLES, _FLASH_SM80_TABLES, 16, head_dim, N_CTX_Q, N_CTX_K, is_causal,
                              layout)


def fused_quantized_attention_heuristic_configs(head_dim, N_CTX_Q, N_CTX_K, is_dropout=False, is_causal=False,
                                                layout=None):
    """Tile configurations of the template for 8-bit query and key."""
    return _heuristic_configs(_QUANT_SM90_TABLES, _QUANT_SM80_TABLES, 32, head_dim, N_CTX_Q, N_CTX_K, is_causal,
                              layout)


# ---- output layout ----------------------------------------------------------------


def get_flashmix_layout(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None,
                        enable_gqa=False):
    """The output layout of an attention call: the strides that aten attention
    gives for these inputs and this call's own arguments, found by running it on
    fake tensors; the value's dtype (8-bit query and key are taken in the value's
    dtype)."""
    same_dtype = query.get_dtype() == value.get_dtype()
    with V.graph.fake_mode:
        if same_dtype:
            q, k, v = (compat.ir_node_to_tensor(x, guard_shape=True) for x in (query, key, value))
        else:
            q, k, v = (compat.ir_node_to_tensor(x).to(value.get_dtype()) for x in (query, key, value))
        mask = None if attn_mask is None else compat.ir_node_to_tensor(attn_mask, guard_shape=True)
        extra = {"enable_gqa": True} if enable_gqa else {}
        out = aten.scaled_dot_product_attention(q, k, v, mask, dropout_p, is_causal, scale=scale, **extra)
    # The size is the query's, with the value's head dimension (they differ when
    # the value's head dimension is not the query's).
    size = [*query.get_size()[:-1], value.get_size()[-1]]
    return ir.FixedLayout(query.get_device(), value.get_dtype(), size, ir.convert_shape_to_inductor(out.stride()))


# ---- template choices ---------------------------------------------------------------


def generate_flashmix_template_choices(choices, query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, *,
                                       scale=None, query_scale=None, key_scale=None, layout2=None,
                                       enable_max_autotune=False):
    """Appends one template choice per tile configuration to ``choices``; returns
    whether those choices are to be preferred over the aten kernel."""
    is_quantized = types.is_8bit_type(query.get_dtype()) or types.is_8bit_type(key.get_dtype())
    if is_quantized:
        assert query_scale is not None
        assert key_scale is not None
    query_size = ir.convert_shape_to_symint(query.get_size())
    key_size = ir.convert_shape_to_symint(key.get_size())
    value_size = ir.convert_shape_to_symint(value.get_size())
    Lq, Lk, Lv = query_size[-1], key_size[-1], value_size[-1]
    N_CTX_Q, N_CTX_K = query_size[2], key_size[2]
    assert Lq == Lk == Lv
    assert Lk <= 256 and Lk % 8 == 0
    scale = float(1.0 / Lq ** 0.5) if scale is None else scale
    key_t = ir.PermuteView.create(key, [0, 1, 3, 2])
    m1, n1, k1, layout1, mat1, mat2 = mm_args(query, key_t)
    stage = 3 if is_causal else 1
    heuristic_configs = (fused_quantized_attention_heuristic_configs if is_quantized else flashmix_heuristic_configs)(
        Lq, N_CTX_Q, N_CTX_K, is_dropout=dropout_p > 0.0, is_causal=is_causal, layout=layout2
    )
    fa_configs = []
    fa_configs.extend(heuristic_configs)
    faster_than_aten = False
    for fa_config in fa_configs:
        mm_options_ = mm_options(fa_config, m1, n1, k1, layout1, optimize_block_size=False)
        if is_quantized:
            mm_options_["ACC_TYPE"] = acc_type(value.get_dtype())
            input_nodes = (query, key, value, query_scale, key_scale)
            faster_than_aten = True
        else:
            input_nodes = (query, key, value)
            mm_options_["ACC_TYPE"] = acc_type(value.get_dtype(), fx_config.triton.fuse_attention_allow_fp16_reduction)
            if (mm_options_.get("ACC_TYPE") == "tl.float16" and checks.cuda_capability_compare("lt", 9, 0)
                    and "NVIDIA GeForce RTX" in torch.cuda.get_device_name(0)):
                faster_than_aten = True
        if attn_mask is not None:
            input_nodes = input_nodes + (attn_mask,)
        flashmix_template.maybe_append_choice(
            choices,
            input_nodes=input_nodes,
            layout=layout2,
            sm_scale=scale,
            STAGE=stage,
            TILES=cdiv(Lk, mm_options_["BLOCK_K"]),
            **mm_options_,
            NUM_STAGES=fa_config.num_stages,
            IS_QUANTIZED=is_quantized,
        )
    return faster_than_aten


def _template_shape_ok(query, key, value, is_causal) -> bool:
    """Shapes the template handles exactly: one head size for query, key and
    value (the template has one head dimension D), no more query rows than keys
    when causal (stored rows would count zero-padded keys), and fewer than 2**31
    elements per input (its offsets are 32-bit).  Symbolic sizes are judged by
    their hints, with a guard, so that other sizes compile again."""
    import sympy
    from torch._inductor.utils import sympy_product

    sizevars = V.graph.sizevars
    head_sizes = [node.get_size()[-1] for node in (query, key, value)]
    if not all(sizevars.statically_known_equals(size, head_sizes[0]) for size in head_sizes):
        return False
    if is_causal and not sizevars.guard_or_false(sympy.Le(query.get_size()[2], key.get_size()[2])):
        return False
    return all(sizevars.guard_or_false(sympy.Lt(sympy_product(node.get_size()), 2 ** 31))
               for node in (query, key, value))


def _template_head_size_ok(k1) -> bool:
    """A head size the template takes: known at compile time, at most 256, a
    multiple of 8."""
    import sympy

    if not isinstance(k1, (int, sympy.Integer)):
        return False
    return k1 <= 256 and k1 % 8 == 0


def _cudnn_attention_version_ok(k1) -> bool:
    # Builds without cuDNN report no version: no cuDNN attention then.
    version = torch.backends.cudnn.version()
    if version is None:
        return False
    return version >= 8906 or k1 % 64 == 0


def _cudnn_attention_runs(query) -> bool:
    """Whether the cuDNN attention op can run cuDNN for this query at all: on a
    CUDA device, in half precision; elsewhere it falls back to the aten kernel
    at run time."""
    return query.get_device().type == "cuda" and query.get_dtype() in (torch.float16, torch.bfloat16)


def _gqa_head_mismatch(query, key, enable_gqa) -> bool:
    if not enable_gqa:
        return False
    return not V.graph.sizevars.statically_known_equals(query.get_size()[1], key.get_size()[1])


def _freeze_layouts(*nodes):
    """Fixes the strides of the inputs now: the output layout (aten's output
    strides follow its inputs') and the template's literal strides are computed
    from them, and Inductor may otherwise still choose other strides later."""
    for node in nodes:
        if node is not None:
            node.freeze_layout()


# ---- choice selection ------------------------------------------------------------------


def tuned_flashmix(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, *, scale=None, layout=None,
                   enable_gqa=False):
    """Lowers one attention call to the node that Inductor's selection picks among
    the aten, cuDNN and template candidates (see the force switches in
    ``fx_config.inductor``).  Grouped-query attention with fewer key than query
    heads runs the aten kernel."""
    query, key, value = realize_inputs(query, key, value)
    if attn_mask is not None:
        attn_mask = realize_inputs(attn_mask)
    _freeze_layouts(query, key, value, attn_mask)
    if _gqa_head_mismatch(query, key, enable_gqa):
        return _tuned_gqa(query, key, value, attn_mask, dropout_p, is_causal, scale, layout)
    key_t = ir.PermuteView.create(key, [0, 1, 3, 2])
    m1, n1, k1, layout1, mat1, mat2 = mm_args(query, key_t)
    if layout is None:
        layout = get_flashmix_layout(query, key, value, attn_mask, dropout_p, is_causal, scale)
    kwargs, ordered_kwargs_for_cpp_kernel, args = _extern_call(dict(dropout_p=dropout_p, is_causal=is_causal,
                                                                    scale=scale), [query, key, value], attn_mask)

    aten_choices, cudnn_choices, triton_choices = [], [], []
    if use_aten_gemm_kernels():
        aten_choices.append(aten_sdpa.bind(args, layout, ordered_kwargs_for_cpp_kernel, **kwargs))
    if (zolvane_cuda_cudnn_sdpa is not None and attn_mask is None and fx_config.inductor.enable_cudnn_sdpa
            and not V.graph.cpp_wrapper and _cudnn_attention_version_ok(k1)):
        cudnn_choices.append(zolvane_cuda_cudnn_sdpa.bind(args, layout, **kwargs))
    faster_than_aten = False
    if (use_triton_template() and query.get_dtype() in (torch.float16, torch.bfloat16) and attn_mask is None
            and dropout_p == 0.0 and _template_head_size_ok(k1)
            and (checks.triton_version_compare("gt", "3.0.0") or has_triton_language("_experimental_descriptor_store")
                 or not is_dynamic(*args))
            and _template_shape_ok(query, key, value, is_causal)):
        faster_than_aten = generate_flashmix_template_choices(
            triton_choices, *args, layout2=layout, enable_max_autotune=use_max_autotune(), **kwargs
        )

    # A forced kind that cannot run this call (no such op, another device, a
    # mask, a dtype the template does not take) leaves the call to the aten
    # kernel, as plain Inductor runs it.
    if fx_config.inductor.force_cudnn_sdpa:
        if zolvane_cuda_cudnn_sdpa is None:
            logger.warning("force_cudnn_sdpa is set but CUDNN SDPA is not available")
        elif not cudnn_choices or not _cudnn_attention_runs(query):
            # Offered whatever the device and dtype, the op runs the aten
            # kernel itself where cuDNN does not take the call.
            _warn_once(f"force_cudnn_sdpa is set but the cuDNN attention op does not take this call "
                       f"({_call_text(query, attn_mask)}); it runs the aten attention kernel")
        if cudnn_choices:
            aten_choices, triton_choices = [], []
        else:
            triton_choices = []
    if fx_config.inductor.force_triton_sdpa:
        if fx_config.inductor.force_cudnn_sdpa:  # option validation refuses the pair first
            raise RuntimeError("only one of force_cudnn_sdpa and force_triton_sdpa can be set, but are all set")
        if triton_choices:
            aten_choices, cudnn_choices = [], []
        else:
            _warn_once(f"force_triton_sdpa is set but the Triton attention template does not take this call "
                       f"({_call_text(query, attn_mask)}); it runs the aten attention kernel")
            cudnn_choices = []
    if (fx_config.inductor.force_cudnn_sdpa or fx_config.inductor.force_triton_sdpa) and not (
            aten_choices or cudnn_choices or triton_choices):
        # Plain Inductor runs the aten kernel whatever its GEMM backends.
        aten_choices = [aten_sdpa.bind(args, layout, ordered_kwargs_for_cpp_kernel, **kwargs)]

    if use_max_autotune():
        choices = aten_choices + cudnn_choices + triton_choices
    elif faster_than_aten:
        choices = (triton_choices + aten_choices + cudnn_choices)[:1]
    else:
        choices = (aten_choices + cudnn_choices + triton_choices)[:1]
    return autotune_select_algorithm("zolvane_flashmix", choices, args, layout)


@functools.lru_cache(maxsize=None)
def _warn_once(text: str) -> None:
    # Once per kind of call: a model runs the same attention in every layer.
    logger.warning(text)


def _call_text(query, attn_mask) -> str:
    mask = ", with a mask" if attn_mask is not None else ""
    return f"{query.get_dtype()} on {query.get_device().type}{mask}"


def _extern_call(kwargs, inputs, attn_mask):
    """(keyword arguments, their names in schema order, input nodes) of an extern
    attention call: the mask is an input node when given, else a keyword None."""
    ordered = list(kwargs)
    if attn_mask is None:
        kwargs["attn_mask"] = None
        ordered.insert(0, "attn_mask")
        return kwargs, ordered, list(inputs)
    return kwargs, ordered, list(inputs) + [attn_mask]


def _tuned_gqa(query, key, value, attn_mask, dropout_p, is_causal, scale, layout):
    if layout is None:
        layout = get_flashmix_layout(query, key, value, attn_mask, dropout_p, is_causal, scale, enable_gqa=True)
    kwargs, ordered, args = _extern_call(dict(dropout_p=dropout_p, is_causal=is_causal, scale=scale),
                                         [query, key, value], attn_mask)
    kwargs["enable_gqa"] = True
    ordered.append("enable_gqa")
    choices = [aten_sdpa.bind(args, layout, ordered, **kwargs)]
    return autotune_select_algorithm("zolvane_flashmix", choices, args, layout)


# ---- SDPA and flash-attention lowerings ------------------------------------------------


def _attention_lowering_on() -> bool:
    if fx_config.inductor.disable:
        return False
    return bool(fx_config.inductor.optimize_attention)


_SDPA_PARAMETERS = ("query", "key", "value", "attn_mask", "dropout_p", "is_causal", "scale", "enable_gqa")


def _node_value(arg):
    """The (fake) value of a graph node argument: ``val`` after capture,
    ``example_value`` in a graph as TorchDynamo hands it over."""
    if isinstance(arg, torch.fx.Node):
        return arg.meta.get("val", arg.meta.get("example_value"))
    return arg


def _attention_call(node):
    """(query, key, value, enable_gqa) of a scaled-dot-product or flash attention
    call node, as values."""
    if node.target is operator.getitem:  # the flash-attention pattern's output
        node = node.args[0]
    # Both ops name their first three parameters alike; only SDPA has enable_gqa.
    flash = node.target is aten._scaled_dot_product_flash_attention.default
    bound = {**dict(zip(_SDPA_PARAMETERS[:3] if flash else _SDPA_PARAMETERS, node.args)), **node.kwargs}
    return tuple(_node_value(bound.get(name)) for name in ("query", "key", "value")) + (
        _node_value(bound.get("enable_gqa", False)),)


def lowerable_attention(query, key, value, enable_gqa=False) -> bool:
    """Whether the attention lowering takes a call with these (fake) inputs: 4-D
    query, key and value of one batch size, key and value of one head count and
    length, query and key of one head size, and as many query heads as key heads
    (a multiple of them with ``enable_gqa``).  Everything else (other ranks, a
    broadcast batch) stays with aten, as in plain Inductor.  Symbolic sizes are
    compared by their hints, with a guard: the answer holds for every call the
    compiled code runs, and the capture and the lowering give the same one."""
    from torch.fx.experimental.symbolic_shapes import guard_or_false

    if not all(isinstance(t, torch.Tensor) and t.dim() == 4 for t in (query, key, value)):
        return False
    (zq, hq, _, eq), (zk, hk, lk, ek), (zv, hv, lv, _) = query.shape, key.shape, value.shape
    if not all(guard_or_false(a == b) for a, b in ((zq, zk), (zk, zv), (hk, hv), (lk, lv), (eq, ek))):
        return False
    if enable_gqa is True:
        return guard_or_false(hq % hk == 0)
    return enable_gqa is False and guard_or_false(hq == hk)


def flashmix_lowering_extra_check(match: Match):
    """Whether the attention lowering applies: it is switched on and the matched
    call is one it takes (``lowerable_attention``); without a match, the
    settings alone."""
    if not _attention_lowering_on():
        return False
    return match is None or lowerable_attention(*_attention_call(match.output_node()))


# Code compiled with these lowerings is keyed by their source and all it imports.
register_extension("flashmix", key=module_digest(__name__))

# The capture would decompose scaled-dot-product attention before the post-grad
# pass sees it: keep it whole exactly where the lowering will take it (Inductor
# cannot compile the whole op otherwise).
keep_whole(
    aten.scaled_dot_product_attention.default,
    (torch.nn.functional.scaled_dot_product_attention,),
    when=_attention_lowering_on,
    accepts=lambda node: lowerable_attention(*_attention_call(node)),
    autocast_lower_precision=True,
)


@register_lowering_pattern(CallFunctionVarArgs(aten.scaled_dot_product_attention.default),
                           extra_check=flashmix_lowering_extra_check)
def sdpa_lowering(match: Match, query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, *, scale=None,
                  enable_gqa=False):
    return tuned_flashmix(query, key, value, attn_mask=attn_mask, dropout_p=dropout_p, is_causal=is_causal,
                          scale=scale, enable_gqa=enable_gqa)


# Only item 0 (the attention output) is replaced; the other items (logsumexp and
# the rest) keep the op's own values.
@register_lowering_pattern(
    CallFunction(operator.getitem, CallFunctionVarArgs(aten._scaled_dot_product_flash_attention.default), 0),
    extra_check=flashmix_lowering_extra_check,
)
def flash_attention_lowering(match: Match, query, key, value, dropout_p=0.0, is_causal=False, return_debug_mask=False,
                             *, scale=None):
    return tuned_flashmix(query, key, value, dropout_p=dropout_p, is_causal=is_causal, scale=scale)


# ---- quantized attention ----------------------------------------------------------------


def _quantized_template_ok(query, key, query_scale, key_scale, layout) -> bool:
    """Inputs the quantized template reads correctly: key of the query's 8-bit
    dtype, one floating scale per query and per key row, shaped (Z, H, rows, 1)
    like the op's per-row scales, and fp8 e4m3 only where the GPU multiplies it
    (compute capability 8.9 and later)."""
    if key.get_dtype() != query.get_dtype():
        return False
    if query.get_dtype() == torch.float8_e4m3fn and layout.device.type == "cuda" and not checks.cuda_capability_compare(
            "ge", 8, 9, device=layout.device):
        return False
    sizevars = V.graph.sizevars
    for scale_node, node in ((query_scale, query), (key_scale, key)):
        if not scale_node.get_dtype().is_floating_point:
            return False
        scale_size, size = scale_node.get_size(), node.get_size()
        if len(scale_size) != 4 or not sizevars.statically_known_list_equals(
                list(scale_size), [size[0], size[1], size[2], 1]):
            return False
    return True


def tuned_quantized_flashmix(query, key, value, query_scale, key_scale, attn_mask=None, dropout_p=0.0,
                             is_causal=False, *, scale=None, layout=None):
    """Lowers one ``quantized_flashmix`` call: the quantized template where it
    applies, else the op itself as an extern kernel."""
    query, key, value, query_scale, key_scale = realize_inputs(query, key, value, query_scale, key_scale)
    if attn_mask is not None:
        attn_mask = realize_inputs(attn_mask)
    _freeze_layouts(query, key, value, query_scale, key_scale, attn_mask)
    key_t = ir.PermuteView.create(key, [0, 1, 3, 2])
    m1, n1, k1, layout1, mat1, mat2 = mm_args(query, key_t)
    layout2 = layout if layout is not None else get_flashmix_layout(query, key, value, attn_mask, dropout_p,
                                                                     is_causal, scale)
    kwargs, ordered_kwargs_for_cpp_kernel, args = _extern_call(
        dict(dropout_p=dropout_p, is_causal=is_causal, scale=scale), [query, key, value, query_scale, key_scale],
        attn_mask)
    choices = []
    query_dtype = query.get_dtype()
    if (use_triton_template() and query_dtype in (torch.float8_e4m3fn, torch.float8_e5m2, torch.int8)
            and attn_mask is None and dropout_p == 0.0 and _template_head_size_ok(k1) and not is_dynamic(*args)
            and _quantized_template_ok(query, key, query_scale, key_scale, layout2)
            and _template_shape_ok(query, key, value, is_causal)):
        generate_flashmix_template_choices(choices, query, key, value, query_scale=query_scale, key_scale=key_scale,
                                           layout2=layout2, enable_max_autotune=use_max_autotune(), **kwargs)
    if not (use_triton_template() and k1 % 8 == 0 and choices):
        choices.append(aten_quantized_flashmix.bind(args, layout2, ordered_kwargs_for_cpp_kernel, **kwargs))
    if not use_max_autotune():
        choices = choices[-1:]
    return autotune_select_algorithm("zolvane_quantized_flashmix", choices, args, layout2)


@register_lowering_pattern(CallFunctionVarArgs(zolvane_inductor.quantized_flashmix.default))
def quantized_flashmix_lowering(match: Match, query, key, value, query_scale, key_scale, attn_mask=None,
                                dropout_p=0.0, is_causal=False, scale=None):
    return tuned_quantized_flashmix(query, key, value, query_scale, key_scale, attn_mask=attn_mask,
                                    dropout_p=dropout_p, is_causal=is_causal, scale=scale)
