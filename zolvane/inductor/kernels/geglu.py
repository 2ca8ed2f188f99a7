"""Inductor lowering of ``zolvane_inductor::geglu``: the GEGLU projection
(A @ B + D) * gelu_tanh(A @ C + E) of one packed weight W = [B | C] and bias
[D | E], offered to Inductor's autotuned selection as a dual-GEMM Triton
template, the native cuBLAS GEMMs (gate GELU fused or separate) and the
reference op ``geglu_split``.  Importing the module registers the lowering.
"""
import functools

import torch
from torch._inductor import ir
from torch._inductor.pattern_matcher import CallFunctionVarArgs, Match
from torch._inductor.select_algorithm import TritonTemplate, realize_inputs
from torch._inductor.virtualized import V

from zolvane.fx_compiler import config as fx_config
from zolvane.inductor.extensions import register_extension, register_lowering_pattern
from zolvane.inductor.kernels.externs import aten_geglu, zolvane_cuda_geglu
from zolvane.inductor.kernels.mm_common import early_mm_config_prune, mm_configs, mm_options
from zolvane.inductor.sourcedigest import module_digest
from zolvane.inductor.utils import (has_op, size_hint, use_aten_gemm_kernels, use_max_autotune,
                                    use_triton_template)
from zolvane.utils import compat

zolvane_inductor = torch.ops.zolvane_inductor


_TEMPLATE_HEAD = r"""
import triton
import triton.language as tl


@triton.jit
def num_threads():
    return tl.extra.cuda.num_threads()


{% if WITH_BIAS %}
{{def_kernel("A", "B", "C", "D", "E")}}
{% else %}
{{def_kernel("A", "B", "C")}}
{% endif %}
    M = {{size("A", 0)}}
    N = {{size("B", 1)}}
    K = {{size("A", 1)}}
    if M * N == 0:
        # nothing to compute
        return
    stride_am = {{stride("A", 0)}}
    stride_ak = {{stride("A", 1)}}
    stride_bk = {{stride("B", 0)}}
    stride_bn = {{stride("B", 1)}}
    stride_ck = {{stride("C", 0)}}
    stride_cn = {{stride("C", 1)}}

    # tiles in groups of GROUP_M rows, for reuse in the L2 cache
    pid = tl.program_id(0)
    grid_m = (M + BLOCK_M - 1) // BLOCK_M
    grid_n = (N + BLOCK_N - 1) // BLOCK_N
    width = GROUP_M * grid_n
    group_id = pid // width
    group_size = min(grid_m - group_id * GROUP_M, GROUP_M)
    pid_m = group_id * GROUP_M + (pid % group_size)
    pid_n = (pid % width) // group_size

    rm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M)
    rn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N)
    # rows and columns past M and N wrap round: loads stay in bounds, the store masks
    ram = tl.max_contiguous(tl.multiple_of(rm % M, BLOCK_M), BLOCK_M)
    rbn = tl.max_contiguous(tl.multiple_of(rn % N, BLOCK_N), BLOCK_N)
    rk = tl.arange(0, BLOCK_K)
    A = A + (ram[:, None] * stride_am + rk[None, :] * stride_ak)
    B = B + (rk[:, None] * stride_bk + rbn[None, :] * stride_bn)
    C = C + (rk[:, None] * stride_ck + rbn[None, :] * stride_cn)

    acc1 = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    acc2 = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(A)
            b = tl.load(B)
            c = tl.load(C)
        else:
            a = tl.load(A, mask=rk[None, :] < k, other=0.)
            b = tl.load(B, mask=rk[:, None] < k, other=0.)
            c = tl.load(C, mask=rk[:, None] < k, other=0.)
        A += BLOCK_K * stride_ak
        B += BLOCK_K * stride_bk
        C += BLOCK_K * stride_ck
        if B_PROLOGUE_CAST_TYPE is not None:
            b = b.to(B_PROLOGUE_CAST_TYPE)
            c = c.to(B_PROLOGUE_CAST_TYPE)
        # one tile of A feeds both products
{% if USE_FAST_ACCUM %}
{% if MAX_NUM_IMPRECISE_ACC is not none %}
        acc1 = tl.dot(a, b, acc1, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE, max_num_imprecise_acc=MAX_NUM_IMPRECISE_ACC)
        acc2 = tl.dot(a, c, acc2, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE, max_num_imprecise_acc=MAX_NUM_IMPRECISE_ACC)
{% else %}
        acc1 = tl.dot(a, b, acc1, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE)
        acc2 = tl.dot(a, c, acc2, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE)
{% endif %}
{% else %}
{% if MAX_NUM_IMPRECISE_ACC is not none %}
        acc1 += tl.dot(a, b, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE, max_num_imprecise_acc=MAX_NUM_IMPRECISE_ACC)
        acc2 += tl.dot(a, c, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE, max_num_imprecise_acc=MAX_NUM_IMPRECISE_ACC)
{% else %}
        acc1 += tl.dot(a, b, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE)
        acc2 += tl.dot(a, c, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE)
{% endif %}
{% endif %}

    idx_m = rm[:, None]
    idx_n = rn[None, :]
    mask = (idx_m < M) & (idx_n < N)
{% if WITH_BIAS %}
    if D is not None:
        d = tl.load(D + rn, mask=rn < N, other=0.)
        acc1 += d[None, :]
    if E is not None:
        e = tl.load(E + rn, mask=rn < N, other=0.)
        acc2 += e[None, :]
{% endif %}
    tmp = (tl.full([1], 0.79788456, dtype=acc1.dtype) * acc2) * (
        tl.full([1], 1.0, dtype=acc1.dtype) + tl.full([1], 0.044715, dtype=acc1.dtype) * (acc2 * acc2))
{% if HAS_INLINE_ASM and ENABLE_FAST_MATH and (CUDA_ARCH or 0) >= 750 and (CUDA_VERSION or 0) >= 11000 %}
{% if ACC_TYPE == "tl.float16" %}
    if tmp.numel % (2 * num_threads()) == 0:
        tmp = tl.inline_asm_elementwise("tanh.approx.f16x2 $0, $1;", "=r, r", [tmp], dtype=tl.float16, is_pure=True, pack=2)
    else:
        tmp = tl.inline_asm_elementwise("tanh.approx.f16 $0, $1;", "=h, h", [tmp], dtype=tl.float16, is_pure=True, pack=1)
{% else %}
    tmp = tl.inline_asm_elementwise("tanh.approx.f32 $0, $1;", "=f, f", [tmp], dtype=tl.float32, is_pure=True, pack=1)
{% endif %}
{% else %}
    tmp = """

_TEMPLATE_TAIL = r"""
{% endif %}
    acc1 = acc1 * ((tl.full([1], 0.5, dtype=acc1.dtype) * acc2) * (tl.full([1], 1.0, dtype=acc1.dtype) + tmp))

    {{store_output(("idx_m", "idx_n"), "acc1", "mask"STORE_OUTPUT_ARGS)}}
"""

# The tanh written when fast math does not apply: Inductor's own spelling, fixed
# here at import (a later override patch does not reach it).
geglu_template = TritonTemplate(
    name="zolvane_geglu",
    grid=compat.mm_grid(),
    debug=False,
    source=(_TEMPLATE_HEAD + compat.triton_override_text("tanh", "tmp")
            + _TEMPLATE_TAIL.replace("STORE_OUTPUT_ARGS", compat.template_store_output_args(("BLOCK_M", "BLOCK_N")))),
)


@functools.lru_cache(None)
def geglu_configs(dtype=torch.float16):
    import triton

    table = [
        {
            "config": {"BLOCK_M": 128, "BLOCK_N": 128, "BLOCK_K": 32},
            "num_stages": 4 if dtype.itemsize <= 2 else 3,
            "num_warps": 8,
            "cond": True,
        },
    ]
    return [
        triton.Config(entry["config"], num_stages=1 if torch.version.hip else entry["num_stages"],
                      num_warps=entry["num_warps"])
        for entry in table
        if entry["cond"]
    ]


def _block_k_fits(block_k: int, k) -> bool:
    """Whether a configuration's BLOCK_K is below K.  A symbolic K is judged by
    its size hint: the choice only affects speed (loads are masked), so it must
    not add a guard or fail on the comparison."""
    return block_k < size_hint(k)


def tuned_geglu(input, mat1, bias=None, *, layout=None):
    mat1_size = mat1.get_size()
    width = mat1_size[-1]
    # The split of the op itself (``chunk(2)``): the value half is the larger
    # one; the lowering is only registered for even widths (see the check below).
    half = (width + 1) // 2
    mat1_ = ir.SliceView.create(mat1, -1, 0, half)
    mat2_ = ir.SliceView.create(mat1, -1, half, width)

    m1, n1, k1, layout1, mat1, mat2 = compat.mm_args(input, mat1_, layout=layout)
    _, n2, _, _, _, mat3 = compat.mm_args(input, mat2_, layout=layout)

    if bias is not None:
        bias = realize_inputs(bias)
        b1 = ir.SliceView.create(bias, 0, 0, n1)
        b2 = ir.SliceView.create(bias, 0, n1, n1 + n2)
        for b in (b1, b2):
            b.realize()
            b.freeze_layout()
            compat.evaluate_static_shapes(b.get_size())
        args = [mat1, mat2, mat3, b1, b2]
    else:
        args = [mat1, mat2, mat3]

    choices = []
    if use_triton_template(layout1):
        configs = list(geglu_configs(dtype=layout1.dtype))
        configs.extend(mm_configs(m1, n1, k1))
        for c in early_mm_config_prune(configs, mat1, mat2, mat2_num=2):
            if not _block_k_fits(c.kwargs["BLOCK_K"], k1):
                continue
            geglu_template.maybe_append_choice(
                choices, input_nodes=args, layout=layout1, WITH_BIAS=bias is not None,
                **mm_options(c, m1, n1, k1, layout1),
            )

    if use_aten_gemm_kernels() and not V.graph.cpp_wrapper:
        if zolvane_cuda_geglu is not None and not fx_config.cuda.disable and fx_config.cuda.optimize_lowp_gemm:
            choices.append(zolvane_cuda_geglu.bind(args, layout1, fuse_gelu=True))
            choices.append(zolvane_cuda_geglu.bind(args, layout1, fuse_gelu=False))
        if aten_geglu is not None:
            choices.append(aten_geglu.bind(args, layout1))

    if not use_max_autotune():
        choices = choices[:1]
    return compat.autotune_select_algorithm("zolvane_geglu", choices, args, layout1)


def _splits_evenly(match: Match) -> bool:
    """The op halves the weight (and bias) with ``chunk(2)``: an odd width gives
    halves of different widths, which the op itself rejects.  Such calls (and a
    bias of another width) are left to the op, so that they fail as in eager
    mode instead of computing a GEGLU of the wrong columns."""
    from torch.fx.experimental.symbolic_shapes import statically_known_true

    node = match.output_node()
    bias = node.args[2] if len(node.args) > 2 else node.kwargs.get("bias")
    width = node.args[1].meta["val"].shape[-1]
    if not statically_known_true(width % 2 == 0):
        return False
    return bias is None or statically_known_true(bias.meta["val"].shape[-1] == width)


if has_op(zolvane_inductor, "geglu") and has_op(zolvane_inductor, "geglu_split"):

    @register_lowering_pattern(CallFunctionVarArgs(zolvane_inductor.geglu.default), extra_check=_splits_evenly)
    def geglu_lowering(match: Match, input, mat1, bias=None):
        return tuned_geglu(input, mat1, bias)


# Code compiled with this lowering is keyed by its source and all it imports.
register_extension("geglu", key=module_digest(__name__))
