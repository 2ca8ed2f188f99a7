"""The extern kernels of zolvane's lowerings: the functions that compiled code
calls by name (``extern_kernels.<name>``) and their choices for Inductor's
algorithm selection.  Importing the module registers them with Inductor.

Kept apart from the lowerings so that code loaded from Inductor's cache can run
without them: besides two small package helpers, this module imports only
Inductor's selection module, which that code imports itself.

Linear extern-kernel argument convention: ``mat1`` (the input), ``mat2`` (the
weight transposed to (K, N)), then the epilogue tensors that are present, always in
the order ``scale_a``, ``scale_b``, ``other``, ``bias``, ``scale_result``; keyword
markers (True) say which of them are present.
"""
import torch
from torch._inductor.select_algorithm import ExternKernelChoice

from zolvane.inductor.utils import has_op
from zolvane.utils import slicing, states

aten = torch.ops.aten
zolvane_inductor = torch.ops.zolvane_inductor
zolvane_cuda = torch.ops.zolvane_cuda

# ---- attention ---------------------------------------------------------------------

aten_sdpa = ExternKernelChoice(
    aten.scaled_dot_product_attention,
    "at::scaled_dot_product_attention",
    name="zolvane_aten_scaled_dot_product_attention",
    has_out_variant=False,
)

try:
    zolvane_cuda_cudnn_sdpa = ExternKernelChoice(
        zolvane_cuda.cudnn_scaled_dot_product_attention,
        "zolvane_cuda::cudnn_scaled_dot_product_attention",
        name="zolvane_cuda_cudnn_scaled_dot_product_attention",
        has_out_variant=False,
    )
except Exception:  # the native CUDA op library lacks the op: no cuDNN choice
    zolvane_cuda_cudnn_sdpa = None

aten_quantized_flashmix = ExternKernelChoice(
    zolvane_inductor.quantized_flashmix,
    "zolvane_inductor::quantized_flashmix",
    name="aten_quantized_flashmix",
    has_out_variant=False,
)


# ---- GEGLU --------------------------------------------------------------------------

def zolvane_cuda_geglu_kernel(mat1, mat2, mat3, bias1=None, bias2=None, fuse_gelu=False):
    """(mat1 @ mat2 [+ bias1]) * gelu_tanh(mat1 @ mat3 [+ bias2]) through the
    low-precision cuBLAS ops; only the two fresh GEMM results are written."""
    if bias1 is None:
        mm_out_1 = zolvane_cuda.cublas_lowp_mm(mat1, mat2)
    else:
        mm_out_1 = zolvane_cuda.cublas_lowp_addmm(bias1, mat1, mat2, 1.0, 1.0)
    if bias2 is None:
        mm_out_2 = aten.gelu_(zolvane_cuda.cublas_lowp_mm(mat1, mat3), approximate="tanh")
    elif fuse_gelu:
        mm_out_2 = zolvane_cuda.cublas_lowp_addmm_activation(bias2, mat1, mat3, 1.0, 1.0, True)
    else:
        mm_out_2 = aten.gelu_(zolvane_cuda.cublas_lowp_addmm(bias2, mat1, mat3, 1.0, 1.0), approximate="tanh")
    return mm_out_1.mul_(mm_out_2)


if all(has_op(zolvane_cuda, op) for op in ("cublas_lowp_mm", "cublas_lowp_addmm", "cublas_lowp_addmm_activation")):
    zolvane_cuda_geglu = ExternKernelChoice(zolvane_cuda_geglu_kernel, name="zolvane_cuda_geglu", has_out_variant=False)
else:
    zolvane_cuda_geglu = None

if has_op(zolvane_inductor, "geglu_split"):
    aten_geglu = ExternKernelChoice(
        zolvane_inductor.geglu_split, "zolvane_inductor::geglu_split", name="zolvane_aten_geglu", has_out_variant=False
    )
else:
    aten_geglu = None


# ---- scaled low-precision linear (mixgemm) --------------------------------------------

ALGO_IDX_KEY = "zolvane_cublaslt_matmul_algo_idx"

def _take(others_iter, name):
    try:
        return next(others_iter)
    except StopIteration:
        # A StopIteration escaping here could silently end a caller's loop.
        raise ValueError(f"the epilogue tensor {name!r} is marked present but was not passed") from None


def prepare_inputs(mat1, mat2, others, bias, other, scale_a, scale_b, scale_result):
    """The op's (input, weight, bias, other, scale_a, scale_b, scale_result) from
    the extern-kernel convention: the weight back to (N, K) as a view, scales as
    one element, the bias as one row."""
    input = mat1
    weight = mat2.t()
    others_iter = iter(others)
    if scale_a is not None:
        scale_a = slicing.only_keep_last_element(_take(others_iter, "scale_a"))
    if scale_b is not None:
        scale_b = slicing.only_keep_last_element(_take(others_iter, "scale_b"))
    if other is not None:
        other = _take(others_iter, "other")
    if bias is not None:
        bias = slicing.only_keep_last_dim(_take(others_iter, "bias"))
    if scale_result is not None:
        scale_result = slicing.only_keep_last_element(_take(others_iter, "scale_result"))
    return input, weight, bias, other, scale_a, scale_b, scale_result


def aten_mixgemm_add_activation_kernel(mat1, mat2, *others, bias=None, other=None, scale_a=None, scale_b=None,
                                       scale_result=None, activation=None, out_dtype=None, use_fast_accum=False):
    input, weight, bias, other, scale_a, scale_b, scale_result = prepare_inputs(
        mat1, mat2, others, bias, other, scale_a, scale_b, scale_result)
    return zolvane_inductor.mixgemm_add_activation(input, weight, bias, other, activation, out_dtype, scale_a,
                                                   scale_b, scale_result, use_fast_accum)


if has_op(zolvane_inductor, "mixgemm_add_activation"):
    aten_mixgemm_add_activation = ExternKernelChoice(
        aten_mixgemm_add_activation_kernel, name="zolvane_aten_mixgemm_add_activation", has_out_variant=False)
else:
    aten_mixgemm_add_activation = None


def zolvane_cuda_mixgemm_add_activation_kernel(mat1, mat2, *others, bias=None, other=None, scale_a=None,
                                               scale_b=None, scale_result=None, activation=None, out_dtype=None,
                                               use_fast_accum=False, algo_idx=0):
    input, weight, bias, other, scale_a, scale_b, scale_result = prepare_inputs(
        mat1, mat2, others, bias, other, scale_a, scale_b, scale_result)

    def run():
        return zolvane_cuda.cublas_mixgemm_add_activation(input, weight, bias, other, activation, out_dtype,
                                                          scale_a, scale_b, scale_result, use_fast_accum)

    if algo_idx == 0:  # the default algorithm: the thread-local store is not touched
        return run()
    # The index holds for this call only; whatever the thread held before (set
    # by someone else, or nothing) is back afterwards.
    with states.obj_in_tls(ALGO_IDX_KEY, algo_idx):
        return run()


if has_op(zolvane_cuda, "cublas_mixgemm_add_activation"):
    zolvane_cuda_mixgemm_add_activation = ExternKernelChoice(
        zolvane_cuda_mixgemm_add_activation_kernel, name="zolvane_cuda_mixgemm_add_activation",
        has_out_variant=False)
else:
    zolvane_cuda_mixgemm_add_activation = None
