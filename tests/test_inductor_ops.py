"""The zolvane_inductor op library: registration, reference implementations
against torch compositions, meta behaviour and error texts."""
import time
import warnings

import pytest
import torch
import torch.nn.functional as F

ops = torch.ops.zolvane_inductor
FP8 = torch.float8_e4m3fn

SCHEMAS = {
    "mixgemm": "mixgemm(Tensor input, Tensor weight, Tensor? bias=None, ScalarType? out_dtype=None, "
    "Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
    "mixgemm_add_activation": "mixgemm_add_activation(Tensor input, Tensor weight, Tensor? bias=None, "
    "Tensor? other=None, str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, "
    "Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
    "linear_epilogue": "linear_epilogue(Tensor input, Tensor? weight, Tensor? bias, str[] epilogue_ops, "
    "Tensor?[] epilogue_tensor_args, Scalar?[] epilogue_scalar_args) -> Tensor",
    "linear_out_dtype": "linear_out_dtype(Tensor input, Tensor? weight, Tensor? bias=None, "
    "ScalarType? out_dtype=None) -> Tensor",
    "geglu": "geglu(Tensor input, Tensor mat1, Tensor? bias=None) -> Tensor",
    "geglu_split": "geglu_split(Tensor input, Tensor mat1, Tensor mat2, Tensor? bias1=None, "
    "Tensor? bias2=None) -> Tensor",
    "quantized_flashmix": "quantized_flashmix(Tensor query, Tensor key, Tensor value, Tensor query_scale, "
    "Tensor key_scale, Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, "
    "float? scale=None) -> Tensor",
}


def randn(*shape, dtype=torch.float32, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


def randint8(*shape, seed=0):
    return torch.randint(-20, 20, shape, generator=torch.Generator().manual_seed(seed), dtype=torch.int8)


def gelu_tanh(x):
    return F.gelu(x, approximate="tanh")


def test_library_holds_exactly_the_seven_ops_with_their_schemas_and_tag():
    names = {n.split("::", 1)[1] for n in torch._C._dispatch_get_all_op_names()
             if n.startswith("zolvane_inductor::")}
    assert names == set(SCHEMAS)
    for name, schema in SCHEMAS.items():
        op = getattr(ops, name).default
        assert op._schema == torch._C.parse_schema("zolvane_inductor::" + schema)
        assert op.tags == [torch.Tag.needs_fixed_stride_order]


OPCHECK_CASES = {
    "geglu": lambda: (ops.geglu.default, (randn(4, 8), randn(8, 12), randn(12))),
    "geglu_split": lambda: (ops.geglu_split.default, (randn(4, 8), randn(8, 6), randn(8, 6, seed=1), randn(6), None)),
    "quantized_flashmix": lambda: (ops.quantized_flashmix.default,
                                   (randint8(1, 2, 5, 8), randint8(1, 2, 7, 8, seed=1), randn(1, 2, 7, 8),
                                    torch.tensor(0.05), torch.tensor(0.05))),
    "mixgemm": lambda: (ops.mixgemm.default, (randn(2, 3, 16, dtype=FP8), randn(8, 16, dtype=FP8)),
                        {"out_dtype": torch.bfloat16}),
    "mixgemm_add_activation": lambda: (ops.mixgemm_add_activation.default,
                                       (randn(4, 16, dtype=FP8), randn(8, 16, dtype=FP8)),
                                       {"other": randn(8), "activation": "relu", "out_dtype": torch.float32}),
    "linear_epilogue": lambda: (ops.linear_epilogue.default,
                                (randint8(4, 16), randint8(8, 16, seed=1), None, ["mul", "relu"],
                                 [randn(8, dtype=torch.float16), None], [None, None])),
    "linear_epilogue_no_weight": lambda: (ops.linear_epilogue.default,
                                          (randn(4, 8), None, None, ["relu", "add"], [None, None], [None, 1.0])),
    "linear_out_dtype": lambda: (ops.linear_out_dtype.default, (randn(4, 8), randn(6, 8), randn(6)),
                                 {"out_dtype": torch.float16}),
}


@pytest.mark.parametrize("case", sorted(OPCHECK_CASES))
def test_opcheck(case):
    op, args, *kwargs = OPCHECK_CASES[case]()
    test_utils = list(torch.library._OPCHECK_DEFAULT_UTILS)
    if any(isinstance(a, torch.Tensor) and a.dtype == FP8 for a in args):
        # The schema checker compares inputs with arithmetic that fp8 lacks on the CPU.
        test_utils.remove("test_schema")
    torch.library.opcheck(op, args, kwargs[0] if kwargs else {}, test_utils=test_utils)


# ---- GEGLU and quantized attention ------------------------------------------

@pytest.mark.parametrize("with_bias", [False, True])
def test_geglu_split_gates_the_first_product_with_the_second(with_bias):
    x, a, b = randn(5, 8), randn(8, 6, seed=1), randn(8, 6, seed=2)
    ba, bb = (randn(6, seed=3), randn(6, seed=4)) if with_bias else (None, None)
    expected = (x @ a + (0 if ba is None else ba)) * gelu_tanh(x @ b + (0 if bb is None else bb))
    torch.testing.assert_close(ops.geglu_split(x, a, b, ba, bb), expected)
    # One weight with both halves side by side: the value first, the gate second.
    whole = ops.geglu(x, torch.cat([a, b], 1), None if ba is None else torch.cat([ba, bb]))
    torch.testing.assert_close(whole, expected)
    swapped = ops.geglu(x, torch.cat([b, a], 1), None if ba is None else torch.cat([bb, ba]))
    assert not torch.allclose(swapped, expected)


@pytest.mark.parametrize("qdtype", [torch.int8, FP8])
@pytest.mark.parametrize("per_row", [False, True])
def test_quantized_flashmix_is_attention_on_dequantized_query_and_key(qdtype, per_row):
    q, k, v = randn(2, 2, 6, 8) * 20, randn(2, 2, 7, 8, seed=1) * 20, randn(2, 2, 7, 8, seed=2)
    q, k = q.clamp(-100, 100).to(qdtype), k.clamp(-100, 100).to(qdtype)
    q_scale = (torch.rand(2, 2, 6, 1) + 0.01) * 0.05 if per_row else torch.tensor(0.03)
    k_scale = torch.tensor(0.02)
    v = v.to(torch.bfloat16)
    out = ops.quantized_flashmix(q, k, v, q_scale, k_scale, is_causal=True)
    expected = F.scaled_dot_product_attention((q.float() * q_scale).to(v.dtype), (k.float() * k_scale).to(v.dtype),
                                              v, is_causal=True)
    assert out.dtype == torch.bfloat16
    torch.testing.assert_close(out, expected)


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_quantized_flashmix_checks_its_operands_before_the_attention(device):
    # PyTorch's CPU attention reads the value with the key's length.
    q, k = randint8(1, 2, 5, 8).to(device), randint8(1, 2, 64, 8).to(device)
    v, scale = randn(1, 2, 8, 8).to(device), torch.tensor(0.05, device=device)
    with pytest.raises(RuntimeError, match="quantized_flashmix: expected key and value of one length"):
        ops.quantized_flashmix(q, k, v, scale, scale)


def test_quantized_flashmix_passes_the_scale_through():
    q, k, v = randint8(1, 4, 8), randint8(1, 5, 8, seed=1), randn(1, 5, 3)
    one = torch.tensor(1.0)
    out = ops.quantized_flashmix(q, k, v, one, one, scale=0.01)
    torch.testing.assert_close(out, F.scaled_dot_product_attention(q.float(), k.float(), v, scale=0.01))


# ---- scaled linear ----------------------------------------------------------

def scaled_reference(x, w, out_dtype, scale_a=1.0, scale_b=1.0, bias=None):
    out = (x.float() @ w.float().t()) * scale_a * scale_b
    return (out if bias is None else out + bias.float()).to(out_dtype)


def test_mixgemm_is_a_scaled_fp8_linear():
    x, w = randn(2, 3, 64, dtype=FP8), randn(128, 64, seed=1, dtype=FP8)
    out = ops.mixgemm(x, w, out_dtype=torch.bfloat16)
    assert out.shape == (2, 3, 128) and out.dtype == torch.bfloat16
    torch.testing.assert_close(out, scaled_reference(x, w, torch.bfloat16))
    # CPU scales of any float dtype, given as values, scale the product.
    scaled = ops.mixgemm(x, w, bias=randn(128, dtype=torch.bfloat16), out_dtype=torch.float32,
                         scale_a=torch.tensor([2.0], dtype=torch.float64), scale_b=torch.tensor(0.5))
    torch.testing.assert_close(scaled, scaled_reference(x, w, torch.float32, 2.0, 0.5,
                                                        randn(128, dtype=torch.bfloat16)))


def test_mixgemm_scales_rows_and_columns():
    x, w = randn(2, 3, 16, dtype=FP8), randn(8, 16, seed=1, dtype=FP8)
    row_scale, column_scale = torch.rand(6, 1) + 0.5, torch.rand(1, 8) + 0.5
    out = ops.mixgemm(x, w, out_dtype=torch.float32, scale_a=row_scale, scale_b=column_scale)
    expected = (scaled_reference(x, w, torch.float32).reshape(6, 8) * row_scale * column_scale).reshape(2, 3, 8)
    torch.testing.assert_close(out, expected)


@pytest.fixture
def scaled_mm_calls():
    """Records the use_fast_accum argument of every CPU aten::_scaled_mm call."""
    calls = []
    real = torch.ops.aten._scaled_mm.default

    def spy(a, b, scale_a, scale_b, bias=None, scale_result=None, out_dtype=None, use_fast_accum=False):
        calls.append(use_fast_accum)
        return torch.zeros(a.shape[0], b.shape[1], dtype=out_dtype or a.dtype)

    lib = torch.library.Library("aten", "IMPL")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # overriding an aten kernel warns
        lib.impl("_scaled_mm", spy, "CPU")
    yield calls
    lib._destroy()
    assert torch.ops.aten._scaled_mm.default is real


# The variable is read by the package's one rule for boolean environment
# variables (tests/test_utils.py has the whole table of texts).
@pytest.mark.parametrize("use_fast_accum, env, expected", [
    (False, None, False), (False, "1", True), (False, "0", False), (False, "", False), (False, "true", True),
    (False, " On", True), (False, "OFF", False), (False, "0ff", ValueError),
    (True, None, True), (True, "0", True),
])
def test_mixgemm_fast_accumulation(scaled_mm_calls, monkeypatch, use_fast_accum, env, expected):
    if env is None:
        monkeypatch.delenv("ZOLVANE_GEMM_USE_FAST_ACCUM", raising=False)
    else:
        monkeypatch.setenv("ZOLVANE_GEMM_USE_FAST_ACCUM", env)

    def run():
        ops.mixgemm(randn(4, 16, dtype=FP8), randn(8, 16, dtype=FP8), out_dtype=torch.float32,
                    use_fast_accum=use_fast_accum)

    if expected is ValueError:
        with pytest.raises(ValueError, match='environment variable ZOLVANE_GEMM_USE_FAST_ACCUM is set to "0ff"'):
            run()
        assert scaled_mm_calls == []
    else:
        run()
        assert scaled_mm_calls == [expected]


@pytest.mark.parametrize("other_shape, other_dtype, activation, expected_tail", [
    ((4, 8), torch.float32, None, lambda p, o: p + o),
    ((8,), torch.float32, "relu", lambda p, o: torch.relu(p + o)),
    ((4, 8), torch.float64, "gelu", lambda p, o: gelu_tanh(p + o)),
    (None, None, "gelu", lambda p, o: gelu_tanh(p)),
])
def test_mixgemm_add_activation_adds_then_activates(other_shape, other_dtype, activation, expected_tail):
    x, w = randn(4, 16, dtype=FP8), randn(8, 16, seed=1, dtype=FP8)
    other = None if other_shape is None else randn(*other_shape, seed=2, dtype=other_dtype)
    out = ops.mixgemm_add_activation(x, w, other=other, activation=activation, out_dtype=torch.float32)
    expected = expected_tail(scaled_reference(x, w, torch.float32), other)
    assert out.dtype == expected.dtype
    torch.testing.assert_close(out, expected)


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_mixgemm_refuses_a_zero_dimensional_input(device):
    with pytest.raises(RuntimeError, match="linear operands need at least one dimension"):
        ops.mixgemm(torch.tensor(1.0).to(FP8).to(device), randn(8, 16, dtype=FP8).to(device))


def test_mixgemm_add_activation_rejects_unknown_activations():
    with pytest.raises(RuntimeError, match="Unsupported activation: silu"):
        ops.mixgemm_add_activation(randn(4, 16, dtype=FP8), randn(8, 16, dtype=FP8), activation="silu",
                                   out_dtype=torch.float32)


# ---- linear with epilogue ---------------------------------------------------

def epilogue(x, weight, steps, bias=None):
    names = [s[0] for s in steps]
    return ops.linear_epilogue(x, weight, bias, names, [s[1] for s in steps], [s[2] for s in steps])


T = randn(4, 8, seed=7).abs() + 0.5  # operand tensor, same dtype as the float32 product

EPILOGUE_STEPS = [
    ("relu", None, None, torch.relu),
    ("sigmoid", None, None, torch.sigmoid),
    ("silu", None, None, F.silu),
    ("tanh", None, None, torch.tanh),
    ("gelu", None, None, gelu_tanh),
    ("neg", None, None, torch.neg),
    ("abs", None, None, torch.abs),
    ("log", None, None, torch.log),
    ("add", T, None, lambda x: x + T),
    ("add", None, 2.5, lambda x: x + 2.5),
    ("sub", T, None, lambda x: x - T),
    ("sub", None, 2.5, lambda x: x - 2.5),
    ("rsub", T, None, lambda x: T - x),
    ("rsub", None, 1.0, lambda x: 1.0 - x),
    ("mul", T, None, lambda x: x * T),
    ("mul", None, 3.0, lambda x: x * 3.0),
    ("div", T, None, lambda x: x / T),
    ("div", None, 4.0, lambda x: x / 4.0),
    ("rdiv", T, None, lambda x: T / x),
    ("rdiv", None, 1.0, lambda x: 1.0 / x),
    ("clamp_min", T, None, lambda x: torch.clamp_min(x, T)),
    ("clamp_min", None, 0.1, lambda x: torch.clamp_min(x, 0.1)),
    ("rclamp_min", T, None, lambda x: torch.clamp_min(T, x)),
    ("rclamp_min", None, 0.1, lambda x: torch.clamp_min(x, 0.1)),
    ("clamp_max", T, None, lambda x: torch.clamp_max(x, T)),
    ("clamp_max", None, 0.1, lambda x: torch.clamp_max(x, 0.1)),
    ("rclamp_max", T, None, lambda x: torch.clamp_max(T, x)),
    ("rclamp_max", None, 0.1, lambda x: torch.clamp_max(x, 0.1)),
    ("maximum", T, None, lambda x: torch.maximum(x, T)),
    ("minimum", T, None, lambda x: torch.minimum(x, T)),
    ("pow", T, None, lambda x: x ** T),
    ("pow", None, 2.0, lambda x: x ** 2.0),
    ("rpow", T, None, lambda x: T ** x),
    ("rpow", None, 2.0, lambda x: 2.0 ** x),
]


@pytest.mark.parametrize("name, tensor, scalar, reference", EPILOGUE_STEPS,
                         ids=[f"{s[0]}-{'tensor' if s[1] is not None else 'scalar' if s[2] is not None else 'unary'}"
                              for s in EPILOGUE_STEPS])
def test_epilogue_step_matches_torch(name, tensor, scalar, reference):
    x, w = randn(4, 6), randn(8, 6, seed=1)
    product = F.linear(x, w)
    steps = [(name, tensor, scalar)]
    if name in ("log", "pow"):
        # A positive base keeps the results real.
        steps, product = [("abs", None, None)] + steps, product.abs()
    torch.testing.assert_close(epilogue(x, w, steps), reference(product))


def test_epilogue_operand_of_another_dtype_promotes():
    x, w = randn(4, 6, dtype=torch.float16), randn(8, 6, seed=1, dtype=torch.float16)
    out = epilogue(x, w, [("add", T, None), ("mul", None, 2.0)])
    assert out.dtype == torch.float32
    torch.testing.assert_close(out, (F.linear(x, w).float() + T) * 2.0, atol=1e-2, rtol=1e-3)


def test_linear_epilogue_without_weight_leaves_its_input_alone():
    x = randn(4, 8)
    before = x.clone()
    for steps in ([], [("relu", None, None), ("add", None, 1.0)]):
        out = epilogue(x, None, steps)
        assert out.data_ptr() != x.data_ptr()
        torch.testing.assert_close(x, before)
    torch.testing.assert_close(out, torch.relu(before) + 1.0)


LONG, BOOL, BITS8 = 4, 11, 21  # dtype codes of int64, bool and bits8
# Steps of an epilogue that the op refuses, each with the words naming the step
# and its operand (the product is (rows, 64) float32): a refusal comes before
# the product, however large the input.
REFUSED_STEPS = {
    "unknown name": ([("relu", None, None), ("bogus", None, None)], RuntimeError,
                     "linear_epilogue: step 1: Unsupported operation: bogus"),
    "name in another case": ([("ReLU", None, None)], RuntimeError, "Unsupported operation: ReLU"),
    "in-place operand that does not broadcast": (
        [("mul", torch.ones(3), None)], RuntimeError,
        "step 0 (mul): its operand of shape [3] does not broadcast to the result of shape"),
    "promoting operand that does not broadcast": (
        [("add", torch.ones(3, dtype=torch.float64), None)], RuntimeError,
        "step 0 (add): its operand of shape [3] does not broadcast with the result of shape"),
    "in-place operand that grows the result": (
        [("rsub", torch.ones(2, 1, 64), None)], RuntimeError, "step 0 (rsub): its operand of shape [2, 1, 64]"),
    "operand on another device": ([("add", torch.ones(64, device="meta"), None)], RuntimeError,
                                  "step 0 (add): expected its operand on cpu, the device of the result, got meta"),
    "maximum of a scalar": ([("maximum", None, 1.0)], RuntimeError, "step 0 (maximum) needs a tensor operand"),
    "no operand": ([("sub", None, None)], RuntimeError, "step 0 (sub) needs a tensor or scalar operand"),
    "cast without a code": ([("to_dtype", None, None)], RuntimeError, "step 0 (to_dtype): needs the dtype code"),
    "unknown dtype code": ([("to_dtype", None, 999)], RuntimeError, "to_dtype got an unknown dtype code 999"),
    "cast to bits": ([("to_dtype", None, BITS8)], NotImplementedError, "which no cast produces"),
    "in-place float scale of an integer result": (
        [("to_dtype", None, LONG), ("mul", None, 0.5)], RuntimeError,
        "step 1 (mul): its result of dtype Float does not cast to the result of dtype Long"),
    "in-place division of an integer result": (
        [("to_dtype", None, LONG), ("div", None, 2)], RuntimeError,
        "step 1 (div): its result of dtype Float does not cast to the result of dtype Long"),
    "negative integer power": ([("to_dtype", None, LONG), ("pow", None, -1)], RuntimeError,
                               "step 1 (pow): integers to negative integer powers are not allowed"),
    "activation of bools": ([("to_dtype", None, BOOL), ("relu", None, None)], NotImplementedError,
                            "step 1 (relu): relu is not computed in place in Bool"),
}


@pytest.mark.parametrize("case", list(REFUSED_STEPS))
@pytest.mark.parametrize("with_weight", [True, False], ids=["product", "no-weight"])
def test_linear_epilogue_checks_every_step_before_the_product(case, with_weight):
    """Refused at once: the product of a 2**21 x 256 expanded input (seconds of
    work) and the copy that a call without weight makes (2 GiB) come after the
    check.  Meta refuses alike."""
    steps, error, words = REFUSED_STEPS[case]
    x = torch.ones(1, 256).expand(2**21, 256)
    w = randn(64, 256) if with_weight else None
    if not with_weight:
        x = x[:, :64]
    started = time.monotonic()
    with pytest.raises(error) as refused:
        epilogue(x, w, steps)
    assert time.monotonic() - started < 1.0
    assert words in str(refused.value) and type(refused.value) is error
    if case == "operand on another device":
        return
    with pytest.raises(error) as on_meta:
        epilogue(x.to("meta"), None if w is None else w.to("meta"),
                 [(n, t if t is None else t.to("meta"), s) for n, t, s in steps])
    assert str(on_meta.value).splitlines()[0] == str(refused.value).splitlines()[0]


def test_linear_epilogue_steps_on_an_integer_product_run_as_checked():
    x, w = randint8(4, 16), randint8(8, 16, seed=1)
    product = torch._int_mm(x, w.t())
    steps = [("to_dtype", None, LONG), ("mul", None, 3), ("pow", None, 2), ("add", torch.ones(8), None)]
    torch.testing.assert_close(epilogue(x, w, steps), (product.long() * 3) ** 2 + torch.ones(8))


def dtype_code(dtype):
    # Position in c10::ScalarType, e.g. 5 float16, 6 float32, 15 bfloat16.
    return {torch.float16: 5, torch.float32: 6, torch.bfloat16: 15}[dtype]


def test_linear_epilogue_dense_route_is_linear():
    x, w, b = randn(2, 3, 8, dtype=torch.float16), randn(6, 8, seed=1, dtype=torch.float16), randn(6, dtype=torch.float16)
    torch.testing.assert_close(epilogue(x, w, [], bias=b), F.linear(x, w, b))


def test_linear_epilogue_int8_route_is_int_mm():
    x, w = randint8(32, 64), randint8(128, 64, seed=1)
    exact = torch._int_mm(x, w.t())
    out = epilogue(x, w, [])
    assert out.dtype == torch.float32 and torch.equal(out, exact.float())
    # A tensor step decides the dtype the product is delivered in.
    scale = randn(128, dtype=torch.float16)
    out = epilogue(x, w, [("mul", scale, None)])
    assert out.dtype == torch.float16
    torch.testing.assert_close(out, exact.to(torch.float16) * scale)
    # Leading dimensions are kept.
    assert epilogue(x.view(4, 8, 64), w, []).shape == (4, 8, 128)


@pytest.mark.parametrize("x_dtype, w_dtype, steps, expected_dtype", [
    (torch.int8, torch.float16, [], torch.float16),
    (torch.bfloat16, FP8, [], torch.bfloat16),
    (FP8, FP8, [("to_dtype", None, 15)], torch.bfloat16),
    (torch.float8_e5m2, FP8, [("to_dtype", None, 6)], torch.float32),
    (torch.int8, FP8, [], torch.float32),
])
def test_linear_epilogue_dense_fallback_in_the_compute_type(x_dtype, w_dtype, steps, expected_dtype):
    x, w = randn(4, 16).mul(4).to(x_dtype), randn(8, 16, seed=1).mul(4).to(w_dtype)
    out = epilogue(x, w, steps)
    assert out.dtype == expected_dtype
    torch.testing.assert_close(out, F.linear(x.to(expected_dtype), w.to(expected_dtype)))


@pytest.mark.parametrize("op_call", [
    lambda x, w, b: epilogue(x, w, [], bias=b),
    lambda x, w, b: ops.linear_out_dtype(x, w, b, torch.float16),
])
@pytest.mark.parametrize("x_dtype, w_dtype", [(torch.int8, torch.int8), (FP8, FP8), (torch.float16, torch.int8)])
def test_bias_with_8bit_operands_is_refused(op_call, x_dtype, w_dtype):
    x, w, b = randn(4, 16).to(x_dtype), randn(8, 16).to(w_dtype), randn(8, dtype=torch.float16)
    with pytest.raises(RuntimeError, match="bias is not supported for int8 and float8 types"):
        op_call(x, w, b)


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize("out_dtype", [None, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("x_dtype", [torch.float32, torch.int8])
def test_linear_out_dtype_delivers_the_requested_dtype(device, out_dtype, x_dtype):
    x, w = randn(2, 3, 16).to(x_dtype).to(device), randn(8, 16, seed=1).to(x_dtype).to(device)
    out = ops.linear_out_dtype(x, w, out_dtype=out_dtype)
    assert out.device.type == device and out.shape == (2, 3, 8)
    assert out.dtype == (out_dtype or torch.float32)


def meta(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype, device="meta")


@pytest.mark.parametrize("call, shape, dtype", [
    (lambda: ops.mixgemm(meta(2, 3, 64, dtype=FP8), meta(128, 64, dtype=FP8)), (2, 3, 128), FP8),
    (lambda: ops.mixgemm(meta(5, 64, dtype=FP8), meta(32, 64, dtype=FP8), out_dtype=torch.float16), (5, 32),
     torch.float16),
    (lambda: ops.mixgemm_add_activation(meta(5, 64, dtype=FP8), meta(32, 64, dtype=FP8), other=meta(3, 1, 32),
                                        out_dtype=torch.float16), (3, 5, 32), torch.float32),
    (lambda: ops.linear_epilogue(meta(5, 64, dtype=torch.int8), meta(32, 64, dtype=torch.int8), None,
                                 ["mul"], [meta(32, dtype=torch.bfloat16)], [None]), (5, 32), torch.bfloat16),
    (lambda: ops.linear_epilogue(meta(5, 64), None, None, ["to_dtype"], [None], [5]), (5, 64), torch.float16),
    (lambda: ops.geglu(meta(5, 16), meta(16, 12)), (5, 6), torch.float32),
    (lambda: ops.geglu_split(meta(5, 16), meta(16, 7), meta(16, 7)), (5, 7), torch.float32),
    (lambda: ops.quantized_flashmix(meta(2, 4, 9, 16, dtype=FP8), meta(2, 4, 11, 16, dtype=FP8),
                                    meta(2, 4, 11, 8, dtype=torch.bfloat16), meta(1), meta(1)),
     (2, 4, 9, 8), torch.bfloat16),
])
def test_meta_shapes_and_dtypes(call, shape, dtype):
    out = call()
    assert out.is_meta and out.shape == shape and out.dtype == dtype


@pytest.mark.gpu
@pytest.mark.parametrize("x_dtype", [FP8, torch.float8_e5m2])
def test_linear_epilogue_fp8_route_on_cuda(x_dtype):
    x = randn(32, 64).to(x_dtype).cuda()
    w = randn(128, 64, seed=1).to(FP8).cuda()
    out = epilogue(x, w, [("to_dtype", None, 15)])
    assert out.dtype == torch.bfloat16
    torch.testing.assert_close(out, F.linear(x.to(torch.bfloat16), w.to(torch.bfloat16)), atol=0.5, rtol=2e-2)
    # A K that _scaled_mm refuses (not a multiple of 16) falls back to the dense product.
    x, w = randn(32, 24).to(FP8).cuda(), randn(16, 24).to(FP8).cuda()
    torch.testing.assert_close(epilogue(x, w, []), F.linear(x.float(), w.float()))


@pytest.mark.gpu
def test_linear_epilogue_fp8_route_refuses_a_fast_accumulation_switch_of_no_valid_value(monkeypatch):
    # Refused, not taken for a route that does not apply (the dense fallback).
    monkeypatch.setenv("ZOLVANE_GEMM_USE_FAST_ACCUM", "0ff")
    x, w = randn(32, 64).to(FP8).cuda(), randn(128, 64, seed=1).to(FP8).cuda()
    with pytest.raises(ValueError, match='environment variable ZOLVANE_GEMM_USE_FAST_ACCUM is set to "0ff"'):
        epilogue(x, w, [("to_dtype", None, 15)])
