"""One valid call of every op of the two native libraries, and of every fused
operator, built for a device.

Shared by the op-contract tests (opcheck on CPU and meta), the fuzz smoke test,
which mutates these calls, and the fused operators' operand tables.  A sample is
``(args, kwargs)``; ``SAMPLES`` (the native libraries) and ``FUSED_SAMPLES``
(``torch.ops.zolvane``) map ``(library, op)`` to a factory taking the device
name, plus ``(library, op, variant)`` for further rows of an op whose operand
layouts or sizes take other paths; ``devices`` names the devices on which an op
computes without a GPU.
"""
import math

import torch

import zolvane.nn.functional  # noqa: F401 - registers the fused operators (torch.ops.zolvane)

FP8 = torch.float8_e4m3fn
LOG_10000 = -math.log(10000)


def randn(*shape, dtype=torch.float32, device="cpu", seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=g).to(dtype=dtype, device=device)


def randint8(*shape, device="cpu", seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(-20, 20, shape, generator=g, dtype=torch.int8).to(device)


SAMPLES = {
    # zolvane_cuda
    ("zolvane_cuda", "cublas_lowp_addmm"): lambda d: ((randn(5, device=d), randn(3, 4, device=d),
                                                       randn(4, 5, device=d, seed=1), 0.5, 2.0), {}),
    ("zolvane_cuda", "cublas_lowp_addmm_add"): lambda d: ((randn(5, device=d), randn(3, 4, device=d),
                                                           randn(4, 5, device=d, seed=1), randn(3, 5, device=d, seed=2),
                                                           1, 1, 3.0), {}),
    # An addend of another dtype is added with type promotion: a float32 result.
    ("zolvane_cuda", "cublas_lowp_addmm_add", "promoted-other"): lambda d: (
        (randn(5, dtype=torch.float16, device=d), randn(3, 4, dtype=torch.float16, device=d),
         randn(4, 5, dtype=torch.float16, device=d, seed=1), randn(3, 5, device=d, seed=2), 1, 1, 3.0), {}),
    ("zolvane_cuda", "cublas_lowp_addmm_activation"): lambda d: ((randn(5, device=d), randn(3, 4, device=d),
                                                                  randn(4, 5, device=d, seed=1), 1, 1, True), {}),
    ("zolvane_cuda", "cublas_lowp_mm"): lambda d: ((randn(3, 4, device=d), randn(4, 5, device=d, seed=1)), {}),
    ("zolvane_cuda", "cublas_lowp_baddbmm"): lambda d: ((randn(2, 3, 5, device=d), randn(2, 3, 4, device=d, seed=1),
                                                         randn(2, 4, 5, device=d, seed=2), 2.0, 0.5), {}),
    ("zolvane_cuda", "cublas_lowp_bmm"): lambda d: ((randn(2, 3, 4, device=d), randn(2, 4, 5, device=d, seed=1)), {}),
    ("zolvane_cuda", "cublas_lowp_matmul"): lambda d: ((randn(2, 3, 4, device=d), randn(4, 5, device=d, seed=1)), {}),
    ("zolvane_cuda", "cublas_lowp_linear"): lambda d: ((randn(2, 3, 4, device=d), randn(6, 4, device=d, seed=1),
                                                        randn(6, device=d, seed=2)), {}),
    ("zolvane_cuda", "cublas_lowp_linear_activation"): lambda d: ((randn(3, 4, device=d),
                                                                   randn(6, 4, device=d, seed=1),
                                                                   randn(6, device=d, seed=2), True), {}),
    ("zolvane_cuda", "cublas_lowp_linear_add"): lambda d: ((randn(2, 3, 4, device=d), randn(6, 4, device=d, seed=1),
                                                            randn(2, 3, 6, device=d, seed=2),
                                                            randn(6, device=d, seed=3), 0.5), {}),
    ("zolvane_cuda", "cublas_lowp_linear_add", "promoted-other"): lambda d: (
        (randn(3, 4, dtype=torch.bfloat16, device=d), randn(6, 4, dtype=torch.bfloat16, device=d, seed=1),
         randn(3, 6, dtype=torch.float16, device=d, seed=2), None, 0.5), {}),
    ("zolvane_cuda", "cublas_mixgemm_add_activation"): lambda d: (
        (randn(2, 3, 32, dtype=FP8, device=d), randn(16, 32, dtype=FP8, device=d, seed=1)),
        {"out_dtype": torch.bfloat16, "other": randn(2, 3, 16, dtype=torch.bfloat16, device=d, seed=2),
         "activation": "relu"}),
    ("zolvane_cuda", "cuda_timestep_embedding"): lambda d: (
        (randn(4, device=d), 4, 8, 0, 8, torch.float32, torch.device(d), False, LOG_10000, 8.0, 1.0, True), {}),
    ("zolvane_cuda", "cudnn_convolution_bias_add_act"): lambda d: (
        (randn(1, 2, 6, 6, device=d), randn(3, 2, 3, 3, device=d, seed=1), randn(3, device=d, seed=2),
         randn(1, 3, 4, 4, device=d, seed=3), 0.5, [1, 1], [0, 0], [1, 1], False, [0, 0], 1, "relu"), {}),
    # Channels-last operands: the result keeps that layout on every device.
    ("zolvane_cuda", "cudnn_convolution_bias_add_act", "channels-last"): lambda d: (
        (randn(1, 2, 6, 6, device=d).to(memory_format=torch.channels_last), randn(3, 2, 3, 3, device=d, seed=1), None,
         randn(1, 3, 4, 4, device=d, seed=3), 1.0, [1, 1], [0, 0], [1, 1], False, [0, 0], 1, None), {}),
    # A z of another dtype takes the composite route, adding it with type promotion.
    ("zolvane_cuda", "cudnn_convolution_bias_add_act", "promoted-z"): lambda d: (
        (randn(1, 2, 6, 6, device=d), randn(3, 2, 3, 3, device=d, seed=1), randn(3, device=d, seed=2),
         randn(1, 3, 4, 4, dtype=torch.float64, device=d, seed=3), 0.5, [1, 1], [0, 0], [1, 1], False, [0, 0], 1,
         "tanh"), {}),
    ("zolvane_cuda", "cudnn_convolution_reshape_bias"): lambda d: ((4, randn(8, device=d)), {}),
    ("zolvane_cuda", "cudnn_scaled_dot_product_attention"): lambda d: (
        (randn(1, 2, 5, 8, device=d), randn(1, 2, 7, 8, device=d, seed=1), randn(1, 2, 7, 8, device=d, seed=2)),
        {"is_causal": False, "scale": 0.3}),
    # Key and value of one length, the value a broadcast view: its rows are one
    # row of memory, so a value length read from the wrong operand leaves it.
    ("zolvane_cuda", "cudnn_scaled_dot_product_attention", "kv-length"): lambda d: (
        (randn(1, 2, 5, 8, device=d), randn(1, 2, 7, 8, device=d, seed=1),
         randn(1, 2, 1, 8, device=d, seed=2).expand(1, 2, 7, 8)), {}),
    # Heads-first views of (batch, length, heads, dim) tensors, as models pass them.
    ("zolvane_cuda", "cudnn_scaled_dot_product_attention", "head-major"): lambda d: (
        tuple(randn(1, n, 2, 8, device=d, seed=i).transpose(1, 2) for i, n in enumerate((5, 7, 7))),
        {"is_causal": True}),
    # zolvane_inductor
    ("zolvane_inductor", "geglu"): lambda d: ((randn(4, 8, device=d), randn(8, 12, device=d, seed=1),
                                               randn(12, device=d, seed=2)), {}),
    ("zolvane_inductor", "geglu_split"): lambda d: ((randn(4, 8, device=d), randn(8, 6, device=d, seed=1),
                                                     randn(8, 6, device=d, seed=2), randn(6, device=d, seed=3), None),
                                                    {}),
    ("zolvane_inductor", "quantized_flashmix"): lambda d: (
        (randint8(1, 2, 5, 8, device=d), randint8(1, 2, 7, 8, device=d, seed=1), randn(1, 2, 7, 8, device=d),
         torch.tensor(0.05, device=d), torch.tensor(0.05, device=d)), {}),
    ("zolvane_inductor", "quantized_flashmix", "head-major"): lambda d: (
        (randint8(1, 5, 2, 8, device=d).transpose(1, 2), randint8(1, 7, 2, 8, device=d, seed=1).transpose(1, 2),
         randn(1, 7, 2, 8, device=d).transpose(1, 2), torch.tensor(0.05, device=d), torch.tensor(0.05, device=d)),
        {}),
    ("zolvane_inductor", "mixgemm"): lambda d: ((randn(2, 3, 16, dtype=FP8, device=d),
                                                 randn(8, 16, dtype=FP8, device=d, seed=1)),
                                                {"out_dtype": torch.bfloat16}),
    # Bias and scales: each with its own check on every device.
    ("zolvane_inductor", "mixgemm", "bias-scales"): lambda d: (
        (randn(2, 3, 16, dtype=FP8, device=d), randn(8, 16, dtype=FP8, device=d, seed=1)),
        {"bias": randn(8, dtype=torch.bfloat16, device=d, seed=2), "out_dtype": torch.bfloat16,
         "scale_a": torch.tensor([0.5], device=d), "scale_b": torch.tensor([2.0], device=d)}),
    ("zolvane_inductor", "mixgemm_add_activation"): lambda d: (
        (randn(4, 16, dtype=FP8, device=d), randn(8, 16, dtype=FP8, device=d, seed=1)),
        {"other": randn(8, device=d), "activation": "relu", "out_dtype": torch.float32}),
    ("zolvane_inductor", "linear_epilogue"): lambda d: (
        (randint8(4, 16, device=d), randint8(8, 16, device=d, seed=1), None, ["mul", "relu"],
         [randn(8, dtype=torch.float16, device=d), None], [None, None]), {}),
    # Steps with tensor operands that land in the product's storage.
    ("zolvane_inductor", "linear_epilogue", "reversed-steps"): lambda d: (
        (randn(4, 8, device=d), randn(6, 8, device=d, seed=1), None, ["rsub", "rclamp_max", "clamp_min", "rdiv"],
         [randn(6, device=d, seed=2), randn(6, device=d, seed=3), randn(6, device=d, seed=4),
          randn(6, device=d, seed=5).abs() + 1], [None] * 4), {}),
    ("zolvane_inductor", "linear_out_dtype"): lambda d: ((randn(4, 8, device=d), randn(6, 8, device=d, seed=1),
                                                          randn(6, device=d, seed=2)), {"out_dtype": torch.float16}),
}



def _norm_call(d, *, shape=[8], width=0, residual=True, out_dtype=torch.float32):
    x, n = randn(2, 3, 8, device=d), width or 8
    return ((x, shape, width, randn(n, device=d, seed=1), randn(n, device=d, seed=2), 1e-5,
             randn(2, 3, 8, device=d, seed=3) if residual else None, False,
             torch.empty(2, 3, 8, dtype=out_dtype, device=d),
             torch.empty(2, 3, 8, device=d) if residual else None), {})


def _modulation_call(d, *, scale_rows=2):
    return ((randn(2, 3, 8, device=d), None, 8, randn(8, device=d, seed=1), randn(8, device=d, seed=2), 1e-6, 1.0,
             randn(scale_rows, 1, 8, device=d, seed=3), randn(scale_rows, 1, 8, device=d, seed=4),
             torch.empty(2, 3, 8, device=d)), {})


def _fp8_linear_call(d, *, per_row=False, dtype=torch.float32):
    w_s = torch.rand(16, generator=torch.Generator().manual_seed(5)).add(0.5).to(d) if per_row else torch.ones(1, device=d)
    return ((randn(2, 3, 32, dtype=dtype, device=d), randn(16, 32, dtype=FP8, device=d, seed=1), w_s,
             randn(16, dtype=dtype, device=d, seed=2), randn(2, 1, 16, dtype=dtype, device=d, seed=3),
             randn(2, 3, 16, dtype=dtype, device=d, seed=4), None, not per_row, not per_row), {})


def _attention(d, dtype=torch.float32):
    return tuple(randn(1, 2, 8, 32, dtype=dtype, device=d, seed=i) for i in range(3))


# One valid call of every fused operator (torch.ops.zolvane), as the operator
# takes it: the public functions' arguments after their conversions, outputs
# the operator writes allocated.  The operators compute on the CPU under
# Triton's interpreter.
FUSED_SAMPLES = {
    ("zolvane", "fuse_linear_mul_residual"): lambda d: (
        (randn(2, 3, 32, device=d), randn(16, 32, device=d, seed=1), randn(16, device=d, seed=2),
         randn(2, 1, 16, device=d, seed=3), randn(2, 3, 16, device=d, seed=4), randn(2, 3, 16, device=d, seed=5)),
        {}),
    ("zolvane", "fuse_quant_fp8_linear_mul_residual"): _fp8_linear_call,
    ("zolvane", "fuse_quant_fp8_linear_mul_residual", "per-row"): lambda d: _fp8_linear_call(
        d, per_row=True, dtype=torch.float16),
    ("zolvane", "act_matmul_and_act"): lambda d: (
        (randn(2, 3, 32, device=d), randn(16, 32, device=d, seed=1), randn(16, device=d, seed=2),
         randn(2, 3, 16, device=d, seed=3), "SILU", "GELU_TANH"), {}),
    ("zolvane", "quant_fp8_act_matmul_and_act"): lambda d: (
        (randn(2, 3, 32, dtype=torch.bfloat16, device=d), randn(16, 32, dtype=FP8, device=d, seed=1),
         torch.rand(16, generator=torch.Generator().manual_seed(5)).add(0.5).to(d),
         randn(16, dtype=torch.bfloat16, device=d, seed=2), None, "IDENTITY", "RELU", False, False), {}),
    ("zolvane", "skip_layer_norm"): _norm_call,
    # A row width of its own (rows regroup) and an output of another dtype.
    ("zolvane", "skip_layer_norm", "row-width"): lambda d: _norm_call(
        d, shape=None, width=4, residual=False, out_dtype=torch.float16),
    ("zolvane", "triton_rms_norm_4d"): lambda d: (
        (randn(1, 3, 2, 16, device=d).transpose(1, 2), [16], 0, randn(16, device=d, seed=1), None, 1e-6,
         torch.empty(1, 2, 3, 16, device=d)), {}),
    ("zolvane", "fuse_layer_norm_broadcast_add_mul_residual"): _modulation_call,
    ("zolvane", "fuse_layer_norm_broadcast_add_mul_residual", "shared-row"): lambda d: _modulation_call(
        d, scale_rows=1),
    ("zolvane", "triton_apply_rope"): lambda d: (
        (randn(1, 2, 4, 8, device=d), randn(1, 2, 4, 8, device=d, seed=1),
         randn(1, 1, 4, 4, 2, 2, device=d, seed=2)), {}),
    ("zolvane", "triton_apply_rotary_emb"): lambda d: (
        (randn(1, 2, 4, 8, dtype=torch.float16, device=d), randn(1, 2, 4, 8, dtype=torch.float16, device=d, seed=1),
         randn(4, 8, device=d, seed=2), randn(4, 8, device=d, seed=3)), {}),
    ("zolvane", "fuse_scale_residual"): lambda d: (
        (randn(2, 3, 16, device=d), randn(2, 1, 16, device=d, seed=1), randn(2, 3, 16, device=d, seed=2)), {}),
    ("zolvane", "triton_flashmix_fwd"): lambda d: (_attention(d) + (True, None), {}),
    ("zolvane", "triton_fp8_flashmix_fwd"): lambda d: (_attention(d, torch.float16) + (False, 0.2, "PER_TOKEN"), {}),
}

# Where an op computes off the GPU: the fp8 scaled linear needs a CUDA device
# for real data, every op answers on meta.
CUDA_ONLY = {("zolvane_cuda", "cublas_mixgemm_add_activation")}


def devices(key):
    return ("meta",) if key[:2] in CUDA_ONLY else ("cpu", "meta")


def overload(key):
    library, name = key[:2]
    return getattr(getattr(torch.ops, library), name).default


def row_id(key):
    return "-".join(key[1:])


def all_ops(prefixes=("zolvane_cuda::", "zolvane_inductor::")):
    """Every op the libraries named by ``prefixes`` register (the two native
    ones by default), as (library, name)."""
    names = torch._C._dispatch_get_all_op_names()
    return sorted(tuple(n.split("::", 1)) for n in names if n.startswith(prefixes))
