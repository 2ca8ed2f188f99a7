"""What every op of the two native libraries promises its callers, whatever it
computes: the schema holds (opcheck on CPU and meta), operands are checked before
anything runs (defined, on one device), integer arguments are bounded, and a
result never aliases an input the schema does not name."""
import re

import pytest
import torch
from torch.library import opcheck

import zolvane  # noqa: F401 - loads both op libraries
from support.native_samples import FP8, SAMPLES, all_ops, devices, overload, randint8, randn, row_id

CASES = [(key, device) for key in sorted(SAMPLES) for device in devices(key)]


def test_the_sample_table_covers_every_op():
    assert {key[:2] for key in SAMPLES} == set(all_ops())


@pytest.mark.parametrize("key, device", CASES, ids=[f"{row_id(k)}-{d}" for k, d in CASES])
def test_opcheck(key, device):
    args, kwargs = SAMPLES[key](device)
    test_utils = list(torch.library._OPCHECK_DEFAULT_UTILS)
    if device == "cpu" and any(isinstance(a, torch.Tensor) and a.dtype == FP8 for a in args):
        # The schema checker compares inputs with arithmetic fp8 lacks on the CPU.
        test_utils.remove("test_schema")
    opcheck(overload(key), args, kwargs, test_utils=test_utils)


def _tensor_slots(args, kwargs):
    slots = [("arg", i) for i, a in enumerate(args) if isinstance(a, torch.Tensor)]
    return slots + [("kw", k) for k, v in kwargs.items() if isinstance(v, torch.Tensor)]


def _replace(args, kwargs, slot, value):
    args, kwargs = list(args), dict(kwargs)
    where, index = slot
    if where == "arg":
        args[index] = value
    else:
        kwargs[index] = value
    return args, kwargs


def _get(args, kwargs, slot):
    where, index = slot
    return args[index] if where == "arg" else kwargs[index]


# One operand on meta, the others on the CPU: a meta kernel would answer with a
# result nothing computed.  Every tensor operand of every op is tried.
MIXED = [(key, slot) for key in sorted(SAMPLES) if len(_tensor_slots(*SAMPLES[key]("cpu"))) > 1
         for slot in _tensor_slots(*SAMPLES[key]("cpu"))]


@pytest.mark.parametrize("key, slot", MIXED, ids=[f"{row_id(k)}-{s[1]}" for k, s in MIXED])
def test_cpu_mixed_with_meta_is_refused(key, slot):
    args, kwargs = SAMPLES[key]("cpu")
    args, kwargs = _replace(args, kwargs, slot, _get(args, kwargs, slot).to("meta"))
    with pytest.raises(RuntimeError, match="on one device"):
        overload(key)(*args, **kwargs)


def test_single_value_cpu_scales_still_go_with_any_device():
    # The inductor fp8 linear reads single-value CPU scales on the host.
    args, kwargs = SAMPLES[("zolvane_inductor", "mixgemm")]("meta")
    out = torch.ops.zolvane_inductor.mixgemm(*args, **kwargs, scale_a=torch.tensor([2.0]))
    assert out.device.type == "meta"
    with pytest.raises(RuntimeError, match="CPU scale_a must hold a single value"):
        torch.ops.zolvane_inductor.mixgemm(*args, **kwargs, scale_a=torch.ones(2))


# A required tensor passed as None reaches the kernel as an undefined tensor.
REQUIRED_NONE = [
    (("zolvane_cuda", "cublas_mixgemm_add_activation"), 1, "weight must be a tensor, got None"),
    (("zolvane_cuda", "cublas_lowp_mm"), 1, "mat2 must be a tensor, got None"),
    (("zolvane_cuda", "cudnn_convolution_bias_add_act"), 1, "weight must be a tensor, got None"),
    (("zolvane_cuda", "cudnn_scaled_dot_product_attention"), 2, "value must be a tensor, got None"),
    (("zolvane_inductor", "geglu"), 1, "mat1 must be a tensor, got None"),
]


@pytest.mark.parametrize("key, index, message", REQUIRED_NONE, ids=[k[1] for k, _, _ in REQUIRED_NONE])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_missing_required_operand_is_refused(key, index, message, device):
    if device not in devices(key):
        device = "meta"
    args, kwargs = SAMPLES[key](device)
    args = list(args)
    args[index] = None
    with pytest.raises(RuntimeError, match=message):
        overload(key)(*args, **kwargs)


def test_reshaped_bias_is_a_new_tensor_also_under_compilation():
    def scaled_bias(bias):
        reshaped = torch.ops.zolvane_cuda.cudnn_convolution_reshape_bias(2, bias)
        reshaped.mul_(2)
        return bias * 8

    eager = scaled_bias(torch.ones(4))
    assert eager.tolist() == [8.0] * 4
    for backend in ("aot_eager", "inductor"):
        torch._dynamo.reset()
        assert torch.equal(torch.compile(scaled_bias, backend=backend)(torch.ones(4)), eager), backend


def _conv(x, stride=(1,), padding=(0,), dilation=(1,), transposed=False, weight=None):
    weight = randn(3, 2, 3, 3, device=x.device.type) if weight is None else weight
    return torch.ops.zolvane_cuda.cudnn_convolution_bias_add_act(
        x, weight, None, None, None, list(stride), list(padding), list(dilation), transposed, [0], 1, None)


INTEGER_BOUNDS = [
    ("reshape_bias huge dim", lambda: torch.ops.zolvane_cuda.cudnn_convolution_reshape_bias(50_000_000, randn(4)),
     "dim must be at most 64"),
    ("reshape_bias 2**31", lambda: torch.ops.zolvane_cuda.cudnn_convolution_reshape_bias(2**31, randn(4)),
     "dim must be at most 64"),
    ("to_dtype Undefined", lambda: torch.ops.zolvane_inductor.linear_epilogue(
        randn(2, 4), None, None, ["to_dtype"], [None], [46]), "unknown dtype code 46"),
    ("to_dtype negative", lambda: torch.ops.zolvane_inductor.linear_epilogue(
        randn(2, 4), None, None, ["to_dtype"], [None], [-1]), "unknown dtype code -1"),
    ("geglu bias without two halves", lambda: torch.ops.zolvane_inductor.geglu(
        randn(4, 8), randn(8, 12), randn(12, 1)), "bias needs a last dimension of at least 2"),
    ("geglu weight without two halves", lambda: torch.ops.zolvane_inductor.geglu(
        randn(4, 8), randn(8, 1), None), "mat1 needs a last dimension of at least 2"),
    ("conv huge dilation", lambda: _conv(randn(1, 2, 6, 6), dilation=[1, 2**63 - 1]),
     r"expected every dilation entry to be at most 2147483647, got dilation=\[1, 9223372036854775807\]"),
    ("conv huge dilation on meta", lambda: _conv(randn(1, 2, 6, 6, device="meta"), dilation=[1, 2**63 - 1]),
     "expected every dilation entry to be at most 2147483647"),
    ("conv huge stride", lambda: _conv(randn(1, 2, 6, 6), stride=[2**31]), "every stride entry to be at most"),
    ("conv huge padding", lambda: _conv(randn(1, 2, 6, 6), padding=[2**40, 0]), "every padding entry to be at most"),
    ("conv kernel extent beyond 64 bits", lambda: _conv(randn(1, 2, 6, 6, device="meta"), dilation=[2**31 - 1],
                                                        weight=torch.empty(3, 2, 2**33, 3, device="meta")),
     "spatial dimension 0 to fit in 64 bits"),
    ("transposed conv output beyond 64 bits", lambda: _conv(
        torch.empty(1, 2, 2**40, 6, device="meta"), stride=[2**31 - 1], transposed=True,
        weight=torch.empty(2, 3, 2**33, 3, device="meta")), "spatial dimension 0 to fit in 64 bits"),
    ("conv 1-D weight", lambda: torch.ops.zolvane_cuda.cudnn_convolution_bias_add_act(
        randn(1, 2, 5), randn(3), None, None, None, [1], [0], [1], False, [0], 1, None),
     "weight should have at least three dimensions"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in INTEGER_BOUNDS], ids=[c[0] for c in INTEGER_BOUNDS])
def test_out_of_range_arguments_get_clear_errors(call, message):
    with pytest.raises(RuntimeError, match=message):
        call()


def test_torch_gives_the_same_rank_message_for_a_1d_weight():
    with pytest.raises(RuntimeError, match="weight should have at least three dimensions"):
        torch.convolution(randn(1, 2, 5), randn(3), None, [1], [0], [1], False, [0], 1)


# A dtype an op does not compute is refused as NotImplementedError, on the CPU
# and on meta alike, in words that name the operand and do not repeat the
# error's kind (as "RuntimeError:  Unsupported ..." once did).
def _fp8_linear(op, device, **kwargs):
    x, w = randn(4, 32, device=device).to(FP8), randn(16, 32, device=device, seed=1).to(FP8)
    return lambda: op(x, w, **kwargs)


DTYPE_REFUSALS = {
    "timestep float64": (
        lambda d: lambda: torch.ops.zolvane_cuda.cuda_timestep_embedding(
            randn(4, dtype=torch.float64, device=d), 4, 8, 0, 8, torch.float32, torch.device(d), False, -9.2, 8.0,
            1.0, True),
        "cuda_timestep_embedding: expected timesteps of dtype float32, float16, bfloat16, int32 or int64, got Double"),
    "timestep float16 embedding": (
        lambda d: lambda: torch.ops.zolvane_cuda.cuda_timestep_embedding(
            randn(4, device=d), 4, 8, 0, 8, torch.float16, torch.device(d), False, -9.2, 8.0, 1.0, True),
        "cuda_timestep_embedding: expected dtype float32 for the embedding, got Half"),
    "mixgemm float32 input": (
        lambda d: lambda: torch.ops.zolvane_inductor.mixgemm(randn(4, 32, device=d), randn(16, 32, device=d).to(FP8)),
        "mixgemm: expected Float8_e4m3fn or Float8_e5m2 input and weight, got Float and Float8_e4m3fn"),
    "mixgemm float64 out_dtype": (
        lambda d: _fp8_linear(torch.ops.zolvane_inductor.mixgemm, d, out_dtype=torch.float64),
        "mixgemm: expected out_dtype Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got Double"),
    "mixgemm_add_activation float64 bias": (
        lambda d: _fp8_linear(torch.ops.zolvane_inductor.mixgemm_add_activation, d,
                              bias=randn(16, dtype=torch.float64, device=d), out_dtype=torch.float32),
        "mixgemm_add_activation: expected a bias of dtype Float, BFloat16 or Half, got Double"),
    "mixgemm_add_activation float8 product and float32 other": (
        lambda d: _fp8_linear(torch.ops.zolvane_inductor.mixgemm_add_activation, d, other=randn(16, device=d)),
        "mixgemm_add_activation: cannot add other of dtype Float to a product of dtype Float8_e4m3fn"),
    "quantized_flashmix float8 scale": (
        lambda d: lambda: torch.ops.zolvane_inductor.quantized_flashmix(
            randint8(1, 2, 5, 8, device=d), randint8(1, 2, 7, 8, device=d, seed=1), randn(1, 2, 7, 8, device=d),
            torch.tensor(0.05, device=d).to(FP8), torch.tensor(0.05, device=d)),
        "quantized_flashmix: expected a query_scale of a dtype that arithmetic takes, such as Float, got "
        "Float8_e4m3fn"),
    "linear_epilogue cast to bits8": (
        lambda d: lambda: torch.ops.zolvane_inductor.linear_epilogue(
            randn(2, 4, device=d), None, None, ["to_dtype"], [None], [21]),
        "to_dtype got dtype code 21 (Bits8), which no cast produces"),
}
# The GPU's fp8 linear runs on meta off the GPU.
META_DTYPE_REFUSALS = {
    "cublas_mixgemm_add_activation float32 other": (
        _fp8_linear(torch.ops.zolvane_cuda.cublas_mixgemm_add_activation, "meta",
                    other=randn(4, 16, device="meta"), out_dtype=torch.bfloat16),
        "other must have the same dtype as out (BFloat16) or be Float16/BFloat16 when out_dtype is Float8, got Float"),
    "cublas_mixgemm_add_activation two e5m2 operands": (
        lambda: torch.ops.zolvane_cuda.cublas_mixgemm_add_activation(
            randn(4, 32, device="meta").to(torch.float8_e5m2), randn(16, 32, device="meta").to(torch.float8_e5m2),
            out_dtype=torch.bfloat16),
        "Multiplication of two Float8_e5m2 matrices is not supported"),
    "cublas_mixgemm_add_activation float16 scale": (
        _fp8_linear(torch.ops.zolvane_cuda.cublas_mixgemm_add_activation, "meta", out_dtype=torch.bfloat16,
                    scale_a=torch.ones(1, dtype=torch.float16, device="meta")),
        "scale_a must be a float scalar, got Half"),
}
KIND_CASES = ([(name, device) for name in DTYPE_REFUSALS for device in ("cpu", "meta")]
              + [(name, "meta") for name in META_DTYPE_REFUSALS])


@pytest.mark.parametrize("name, device", KIND_CASES, ids=[f"{n}-{d}" for n, d in KIND_CASES])
def test_dtype_refusals_are_not_implemented_errors_in_plain_words(name, device):
    if name in DTYPE_REFUSALS:
        make, words = DTYPE_REFUSALS[name]
        call = make(device)
    else:
        call, words = META_DTYPE_REFUSALS[name]
    with pytest.raises(NotImplementedError) as refused:
        call()
    first_line = str(refused.value).splitlines()[0]
    assert words in first_line
    assert not re.search(r"\b\w*Error:", first_line), first_line


# ---- on a GPU: operands on another device never reach cuBLASLt or cuDNN -------

def _cuda_mismatch_cases():
    def fp8(*shape):
        return randn(*shape).to(FP8)

    def cuda_ops_call(name, *args, **kwargs):
        return lambda: getattr(torch.ops.zolvane_cuda, name)(*args, **kwargs)

    c = "cuda"
    half = torch.float16
    return [
        ("linear_add other on cpu", cuda_ops_call(
            "cublas_lowp_linear_add", randn(3, 16, dtype=half, device=c), randn(8, 16, dtype=half, device=c),
            randn(3, 8, dtype=half), None, 1.0)),
        ("addmm_add other on cpu", cuda_ops_call(
            "cublas_lowp_addmm_add", randn(8, dtype=half, device=c), randn(3, 16, dtype=half, device=c),
            randn(16, 8, dtype=half, device=c), randn(3, 8, dtype=half), 1, 1, 1)),
        ("mixgemm mat3 on cpu", cuda_ops_call(
            "cublas_mixgemm_add_activation", fp8(4, 32).to(c), fp8(16, 32).to(c), None, randn(4, 16, dtype=half),
            None, half)),
        ("mixgemm scale on cpu", cuda_ops_call(
            "cublas_mixgemm_add_activation", fp8(4, 32).to(c), fp8(16, 32).to(c), None, None, None, half,
            torch.ones(1))),
        ("sdpa key on cpu", cuda_ops_call(
            "cudnn_scaled_dot_product_attention", randn(1, 2, 64, 64, dtype=half, device=c),
            randn(1, 2, 64, 64, dtype=half), randn(1, 2, 64, 64, dtype=half, device=c))),
        ("sdpa value on cpu", cuda_ops_call(
            "cudnn_scaled_dot_product_attention", randn(1, 2, 64, 64, dtype=half, device=c),
            randn(1, 2, 64, 64, dtype=half, device=c), randn(1, 2, 64, 64, dtype=half))),
        ("conv z on cpu", cuda_ops_call(
            "cudnn_convolution_bias_add_act", randn(1, 2, 6, 6, device=c), randn(3, 2, 3, 3, device=c), None,
            randn(1, 3, 4, 4), 1.0, [1, 1], [0, 0], [1, 1], False, [0, 0], 1, None)),
    ]


@pytest.mark.gpu
def test_operands_on_another_device_are_refused_on_the_gpu():
    for name, call in _cuda_mismatch_cases():
        with pytest.raises(RuntimeError, match="on one device"):
            call()
            pytest.fail(name)


@pytest.mark.gpu
def test_cudnn_attention_with_disagreeing_batches_reports_through_the_standard_attention():
    q = randn(2, 2, 64, 64, dtype=torch.float16, device="cuda")
    kv = randn(1, 2, 64, 64, dtype=torch.float16, device="cuda")
    out = torch.ops.zolvane_cuda.cudnn_scaled_dot_product_attention(q, kv, kv)
    torch.testing.assert_close(out, torch.nn.functional.scaled_dot_product_attention(q, kv, kv))
