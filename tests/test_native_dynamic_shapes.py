"""Every op of the two native libraries under dynamic-shape compilation: the
meta kernels must work on symbolic sizes, strides and storage offsets, and the
compiled call must equal the eager one for several sizes of one graph."""
import math

import pytest
import torch

import zolvane
from support.native_samples import FP8, all_ops, randint8, randn

cuda = torch.ops.zolvane_cuda
inductor = torch.ops.zolvane_inductor
SIZES = (10, 13, 19)  # apart from every fixed size, so no two sizes are taken for one symbol


def _conv(x, w, b, z):
    return cuda.cudnn_convolution_bias_add_act(x, w, b, z, 0.5, [1, 1], [1, 0], [1, 2], False, [0, 0], 1, "relu")


def _timesteps(t):
    return cuda.cuda_timestep_embedding(t, t.shape[0], 8, 0, 8, torch.float32, t.device, False, -math.log(10000),
                                        8.0, 1.0, True)


def _head_major(*shape, seed=0):
    """A (batch, heads, length, dim) view of a (batch, length, heads, dim) tensor."""
    b, h, s, d = shape
    return randn(b, s, h, d, seed=seed).transpose(1, 2)


# op name -> (function of the input tensors, inputs for size n).  Sizes vary in
# every dimension the op lets vary; the rest are fixed by the op's own rules.
CASES = {
    "cublas_lowp_addmm": (lambda s, a, b: cuda.cublas_lowp_addmm(s, a, b, 0.5, 2.0),
                          lambda n: (randn(n + 1), randn(n, 4), randn(4, n + 1, seed=1))),
    "cublas_lowp_addmm_add": (lambda s, a, b, o: cuda.cublas_lowp_addmm_add(s, a, b, o, 1, 1, 3.0),
                              lambda n: (randn(5), randn(n, 4), randn(4, 5, seed=1), randn(n, 5, seed=2))),
    "cublas_lowp_addmm_activation": (lambda s, a, b: cuda.cublas_lowp_addmm_activation(s, a, b, 1, 1, True),
                                     lambda n: (randn(5), randn(n, 4), randn(4, 5, seed=1))),
    "cublas_lowp_mm": (cuda.cublas_lowp_mm, lambda n: (randn(n, 4), randn(4, n + 2, seed=1))),
    "cublas_lowp_baddbmm": (lambda s, a, b: cuda.cublas_lowp_baddbmm(s, a, b, 2.0, 0.5),
                            lambda n: (randn(2, n, 5), randn(2, n, 4, seed=1), randn(2, 4, 5, seed=2))),
    "cublas_lowp_bmm": (cuda.cublas_lowp_bmm, lambda n: (randn(2, n, 4), randn(2, 4, 5, seed=1))),
    "cublas_lowp_matmul": (cuda.cublas_lowp_matmul, lambda n: (randn(2, n, 4), randn(4, 5, seed=1))),
    "cublas_lowp_linear": (cuda.cublas_lowp_linear, lambda n: (randn(2, n, 4), randn(6, 4, seed=1), randn(6))),
    "cublas_lowp_linear_activation": (lambda x, w, b: cuda.cublas_lowp_linear_activation(x, w, b, True),
                                      lambda n: (randn(n, 4), randn(6, 4, seed=1), randn(6, seed=2))),
    "cublas_lowp_linear_add": (lambda x, w, o, b: cuda.cublas_lowp_linear_add(x, w, o, b, 0.5),
                               lambda n: (randn(2, n, 4), randn(6, 4, seed=1), randn(2, n, 6, seed=2),
                                          randn(6, seed=3))),
    "cuda_timestep_embedding": (_timesteps, lambda n: (randn(n) * 100,)),
    "cudnn_convolution_bias_add_act": (_conv, lambda n: (randn(1, 2, n, n + 4), randn(3, 2, 3, 3, seed=1),
                                                         randn(3, seed=2), randn(1, 3, n, n, seed=3))),
    "cudnn_convolution_reshape_bias": (lambda b: cuda.cudnn_convolution_reshape_bias(4, b), lambda n: (randn(n),)),
    "cudnn_scaled_dot_product_attention": (
        lambda q, k, v: cuda.cudnn_scaled_dot_product_attention(q, k, v, scale=0.3),
        lambda n: (randn(1, 2, n, 8), randn(1, 2, n + 3, 8, seed=1), randn(1, 2, n + 3, 8, seed=2))),
    "geglu": (inductor.geglu, lambda n: (randn(n, 8), randn(8, 2 * n, seed=1), randn(2 * n, seed=2))),
    "geglu_split": (lambda x, a, b, c: inductor.geglu_split(x, a, b, c, None),
                    lambda n: (randn(n, 8), randn(8, n, seed=1), randn(8, n, seed=2), randn(n, seed=3))),
    "quantized_flashmix": (inductor.quantized_flashmix,
                           lambda n: (randint8(1, 2, n, 8), randint8(1, 2, n + 3, 8, seed=1),
                                      randn(1, 2, n + 3, 8), torch.tensor(0.05), torch.tensor(0.05))),
    "mixgemm": (lambda x, w: inductor.mixgemm(x, w, out_dtype=torch.bfloat16),
                lambda n: (randn(2, n, 16, dtype=FP8), randn(8, 16, dtype=FP8, seed=1))),
    "mixgemm_add_activation": (
        lambda x, w, o: inductor.mixgemm_add_activation(x, w, other=o, activation="relu", out_dtype=torch.float32),
        lambda n: (randn(n, 16, dtype=FP8), randn(8, 16, dtype=FP8, seed=1), randn(8))),
    "linear_epilogue": (lambda x, w, s: inductor.linear_epilogue(x, w, None, ["mul", "relu"], [s, None], [None, None]),
                        lambda n: (randint8(n, 16), randint8(8, 16, seed=1), randn(8, dtype=torch.float16))),
    "linear_out_dtype": (lambda x, w, b: inductor.linear_out_dtype(x, w, b, out_dtype=torch.float16),
                         lambda n: (randn(n, 8), randn(6, 8, seed=1), randn(6, seed=2))),
}
# Ops whose real kernels need a GPU: traced with symbolic sizes on meta tensors.
META_ONLY = {
    "cublas_mixgemm_add_activation": (
        lambda x, w, o: cuda.cublas_mixgemm_add_activation(x, w, None, o, "relu", torch.bfloat16),
        lambda n: (randn(2, n, 32, dtype=FP8), randn(16, 32, dtype=FP8, seed=1),
                   randn(2, n, 16, dtype=torch.bfloat16, seed=2))),
}
# The attention again with the layout that models hand over: heads-first views
# of (batch, length, heads, dim) tensors.
LAYOUTS = {
    "cudnn_scaled_dot_product_attention-head-major": (
        CASES["cudnn_scaled_dot_product_attention"][0],
        lambda n: (_head_major(1, 2, n, 8), _head_major(1, 2, n + 3, 8, seed=1), _head_major(1, 2, n + 3, 8, seed=2))),
}


def test_the_table_covers_every_op():
    assert {name for _, name in all_ops()} == set(CASES) | set(META_ONLY)


def _compiler(name):
    if name == "zolvane":
        return lambda fn: zolvane.zolvane_compile(fn, dynamic=True)
    return lambda fn: torch.compile(fn, backend=name, dynamic=True)


COMPILED = sorted({**CASES, **LAYOUTS})


@pytest.mark.parametrize("backend", ["inductor", "zolvane"])
@pytest.mark.parametrize("case", COMPILED)
def test_dynamic_compilation_equals_eager(case, backend):
    fn, inputs = {**CASES, **LAYOUTS}[case]
    torch._dynamo.reset()
    torch._dynamo.utils.counters.clear()
    compiled = _compiler(backend)(fn)
    for n in SIZES:
        args = inputs(n)
        expected = fn(*args)
        actual = compiled(*args)
        assert actual.shape == expected.shape, n
        torch.testing.assert_close(actual.float(), expected.float(), rtol=1e-5, atol=1e-5, msg=f"n={n}")
    # One graph served every size: the sizes were symbols, not specialisations.
    graphs = torch._dynamo.utils.counters["stats"]["unique_graphs"]
    assert graphs == 1


@pytest.mark.parametrize("case", sorted(META_ONLY))
def test_meta_kernel_keeps_sizes_symbolic(case):
    from torch.fx.experimental.proxy_tensor import make_fx

    fn, inputs = META_ONLY[case]
    traced = make_fx(fn, tracing_mode="symbolic")(*(t.to("meta") for t in inputs(SIZES[0])))
    for n in SIZES:
        args = [t.to("meta") for t in inputs(n)]
        assert traced(*args).shape == fn(*args).shape
