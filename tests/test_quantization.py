"""Quantized linear layers, their quantizers and scaled products, and the layer
filters a quantization driver applies."""
import re

import pytest
import torch
from torch import nn

from zolvane.quantization import fqnrules, lowbits
from zolvane.quantization import utils as qutils
from zolvane.utils import compat

FP8 = torch.float8_e4m3fn
TYPE_MESSAGE = "Argument '{}' has incorrect type (expected {}, got {})"


def make_linear(in_features=64, out_features=32, bias=True, dtype=torch.float32, seed=0):
    torch.manual_seed(seed)
    return nn.Linear(in_features, out_features, bias=bias).to(dtype)


def make_input(*shape, dtype=torch.float16, seed=1):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


# ---- scaled_mm binding ------------------------------------------------------

def test_scaled_mm_binding_takes_optional_scales_of_any_float_dtype():
    a = make_input(8, 32, dtype=FP8)
    b = make_input(16, 32, dtype=FP8, seed=2)
    raw = a.float() @ b.float().t()
    plain = compat.scaled_mm(a, b.t(), out_dtype=torch.float32)
    assert isinstance(plain, torch.Tensor)
    torch.testing.assert_close(plain, raw)
    scaled = compat.scaled_mm(a, b.t(), scale_a=torch.tensor([2.0], dtype=torch.bfloat16),
                              scale_b=torch.tensor(0.25, dtype=torch.float64), bias=torch.ones(16),
                              out_dtype=torch.float32)
    torch.testing.assert_close(scaled, raw * 0.5 + 1)


# ---- quantizers and products ------------------------------------------------

def dequantize(quantized, scale, zero_point=None):
    q = quantized.float()
    return scale * (q if zero_point is None else q - zero_point)


QUANTIZERS = {
    "fp8": lambda x, per_tensor: qutils.fp8_quantize(x, FP8, per_tensor),
    "int8_symm": lambda x, per_tensor: qutils.int8_quantize_symm(x, per_tensor),
    "int8_asym": lambda x, per_tensor: qutils.int8_quantize(x, per_tensor),
}


@pytest.mark.parametrize("per_tensor", [True, False])
@pytest.mark.parametrize("kind", sorted(QUANTIZERS))
def test_quantizers_round_trip_within_their_step(kind, per_tensor):
    x = make_input(6, 40, dtype=torch.bfloat16) * torch.logspace(-2, 1, 6).view(6, 1)
    x[2] = 0.0  # an all-zero row must not divide by zero
    quantized, scale, *zero_point = QUANTIZERS[kind](x, per_tensor)
    assert quantized.dtype == (FP8 if kind == "fp8" else torch.int8) and quantized.shape == x.shape
    assert scale.dtype == torch.float32 and scale.shape == ((1,) if per_tensor else (6, 1))
    restored = dequantize(quantized, scale, *zero_point)
    assert torch.isfinite(restored).all()
    # fp8 keeps 3 mantissa bits (relative error 2^-4) down to its subnormal
    # step of 2^-9; int8: half a step.
    bound = x.float().abs() / 16 + scale * 2**-9 if kind == "fp8" else scale / 2 + 1e-6
    assert ((restored - x.float()).abs() <= bound).all()
    assert (restored[2] == 0).all()


@pytest.mark.parametrize("per_row", [False, True])
@pytest.mark.parametrize("kind", ["fp8", "int8"])
def test_scaled_products_equal_the_dequantized_product(kind, per_row):
    x, w, bias = make_input(5, 48), make_input(24, 48, seed=2), make_input(24, seed=3)
    quantize = QUANTIZERS["fp8" if kind == "fp8" else "int8_symm"]
    product = qutils.scaled_fp8_mm if kind == "fp8" else qutils.scaled_int8_mm
    qx, x_scale = quantize(x, not per_row)
    qw, w_scale = quantize(w, not per_row)
    w_scale = w_scale.flatten().to(torch.float16)  # stored as the layers store it
    out = product(qx, x_scale, qw, w_scale, bias, torch.bfloat16)
    expected = dequantize(qx, x_scale) @ dequantize(qw, w_scale.float().view(-1, 1)).t() + bias.float()
    assert out.dtype == torch.bfloat16 and out.shape == (5, 24)
    torch.testing.assert_close(out, expected.to(torch.bfloat16))


@pytest.mark.gpu
def test_int8_product_on_cuda_pads_shapes_the_kernel_refuses():
    # 3 rows, K=40 and N=20: _int_mm on CUDA wants more than 16 rows and K, N
    # multiples of 8.
    x, w = make_input(3, 40).cuda(), make_input(20, 40, seed=2).cuda()
    qx, x_scale = qutils.int8_quantize_symm(x, False)
    qw, w_scale = qutils.int8_quantize_symm(w, False)
    out = qutils.scaled_int8_mm(qx, x_scale, qw, w_scale.flatten(), None, torch.float32)
    expected = dequantize(qx, x_scale) @ dequantize(qw, w_scale).t()
    torch.testing.assert_close(out, expected)


# ---- layers -----------------------------------------------------------------

LAYER_VARIANTS = [
    (lowbits.Fp8QuantLinear, {}),
    (lowbits.Fp8QuantLinear, {"weight_per_tensor": False}),
    (lowbits.Fp8QuantLinear, {"act_per_tensor": False}),
    (lowbits.Fp8QuantLinear, {"act_per_tensor": False, "weight_per_tensor": False}),
    (lowbits.Int8QuantLinear, {}),
    (lowbits.Int8QuantLinear, {"weight_per_tensor": False, "act_per_tensor": False}),
    (lowbits.Int8QuantLinear, {"symm_quant_act": False}),
    (lowbits.Int8QuantLinear, {"symm_quant_act": False, "act_per_tensor": False, "weight_per_tensor": False}),
]


@pytest.mark.parametrize("in_dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("cls, options", LAYER_VARIANTS, ids=[f"{c.__name__}-{o}" for c, o in LAYER_VARIANTS])
def test_from_linear_follows_the_float_layer(cls, options, in_dtype):
    linear = make_linear()
    layer = cls.from_linear(linear, **options)
    x = make_input(2, 3, 64, dtype=in_dtype)
    out = layer(x)
    expected = linear(x.float())
    assert out.shape == (2, 3, 32) and out.dtype == in_dtype
    tolerance = 0.08 if cls is lowbits.Fp8QuantLinear else 0.02  # of the largest output
    assert (out.float() - expected).abs().max() <= tolerance * expected.abs().max()
    assert layer(x[0, 0]).shape == (32,)
    assert not any(t.requires_grad for t in layer.parameters())
    weight_per_tensor = options.get("weight_per_tensor", True)
    assert layer.w_scale.shape == ((1,) if weight_per_tensor else (32,))


@pytest.mark.parametrize("cls, options", LAYER_VARIANTS, ids=[f"{c.__name__}-{o}" for c, o in LAYER_VARIANTS])
@pytest.mark.parametrize("shape", [(0, 64), (2, 0, 64)])
def test_empty_batch_gives_an_empty_output(cls, options, shape):
    layer = cls.from_linear(make_linear(), **options)
    out = layer(make_input(*shape, dtype=torch.bfloat16))
    assert out.shape == (*shape[:-1], 32) and out.dtype == torch.bfloat16


@pytest.mark.gpu
@pytest.mark.parametrize("cls, options", LAYER_VARIANTS, ids=[f"{c.__name__}-{o}" for c, o in LAYER_VARIANTS])
def test_from_linear_follows_the_float_layer_on_cuda(cls, options):
    linear = make_linear(dtype=torch.bfloat16).cuda()
    x = make_input(2, 3, 64, dtype=torch.bfloat16).cuda()
    expected = linear(x).float()
    out = cls.from_linear(linear, **options)(x)
    assert (out.float() - expected).abs().max() <= 0.08 * expected.abs().max()


@pytest.mark.parametrize("options, route", [
    ({}, "scaled_mm"),
    ({"weight_per_tensor": False}, "scaled_fp8_mm"),
    ({"act_per_tensor": False}, "scaled_fp8_mm"),
])
def test_fp8_layer_runs_one_scaled_mm_only_when_both_scales_are_per_tensor(monkeypatch, options, route):
    calls = []
    for name in ("scaled_mm", "scaled_fp8_mm"):
        real = getattr(lowbits, name)
        monkeypatch.setattr(lowbits, name, lambda *a, _n=name, _f=real, **k: calls.append(_n) or _f(*a, **k))
    lowbits.Fp8QuantLinear.from_linear(make_linear(bias=False), **options)(make_input(4, 64))
    assert calls == [route]


@pytest.mark.parametrize("cls", [lowbits.Fp8QuantLinear, lowbits.Int8QuantLinear])
def test_layers_flatten_non_contiguous_inputs_by_copy(cls):
    # Any strided input nn.Linear accepts.
    layer = cls.from_linear(make_linear())
    x = make_input(2, 64, 3).transpose(1, 2)
    torch.testing.assert_close(layer(x), layer(x.contiguous()))


@pytest.mark.parametrize("cls", [lowbits.Fp8QuantLinear, lowbits.Int8QuantLinear])
def test_layers_accept_only_half_precision_inputs(cls):
    with pytest.raises(AssertionError):
        cls.from_linear(make_linear())(make_input(4, 64, dtype=torch.float32))


def test_asymmetric_int8_correction_cancels_the_zero_point_exactly():
    # All-positive activations give a zero point near -128; an outlier weight
    # makes the weight's quantization error large, so sums of the unquantized
    # weight would leave x_scale * zero_point * (error sum) in the output.
    linear = make_linear(bias=False)
    with torch.no_grad():
        linear.weight[0, 0] = 4.0
    layer = lowbits.Int8QuantLinear.from_linear(linear, symm_quant_act=False)
    x = make_input(8, 64).abs() + 1.0
    quant_x, x_scale, zero_point = qutils.int8_quantize(x, True)
    dequantized_weight = layer.weight.float() * layer.w_scale.float().view(-1, 1)
    expected = dequantize(quant_x, x_scale, zero_point) @ dequantized_weight.t()
    assert zero_point.item() < -100
    torch.testing.assert_close(layer(x).float(), expected, atol=2e-3, rtol=1e-3)
    torch.testing.assert_close(layer.w_acc, dequantized_weight.sum(-1))


def test_layers_share_the_source_bias():
    linear = make_linear(dtype=torch.bfloat16)
    for layer in (lowbits.Fp8QuantLinear.from_linear(linear), lowbits.Int8QuantLinear.from_linear(linear)):
        assert layer.bias.data_ptr() == linear.bias.data_ptr()
        before = layer(make_input(2, 64, dtype=torch.bfloat16))
        with torch.no_grad():
            linear.bias.add_(1.0)
        torch.testing.assert_close(layer(make_input(2, 64, dtype=torch.bfloat16)), before + 1.0, atol=2e-2, rtol=0)


@pytest.mark.parametrize("cls, options, keys", [
    (lowbits.Fp8QuantLinear, {}, {"weight", "w_scale"}),
    (lowbits.Fp8QuantLinear, {"bias": True}, {"weight", "w_scale", "bias"}),
    (lowbits.Int8QuantLinear, {}, {"weight", "w_scale"}),
    (lowbits.Int8QuantLinear, {"symm_quant_act": False, "bias": True}, {"weight", "w_scale", "w_acc", "bias"}),
])
def test_constructed_state(cls, options, keys):
    layer = cls(in_features=8, out_features=4, **options)
    assert set(layer.state_dict()) == keys
    assert layer.w_scale.dtype == torch.get_default_dtype()
    assert layer.weight.dtype == (FP8 if cls is lowbits.Fp8QuantLinear else torch.int8)
    if cls is lowbits.Fp8QuantLinear:
        assert layer.dtype == torch.float32
    assert hasattr(layer, "w_acc") == ("w_acc" in keys)


@pytest.mark.parametrize("cls", [lowbits.Fp8QuantLinear, lowbits.Int8QuantLinear])
@pytest.mark.parametrize("argument, value, expected", [
    ("in_features", True, "int"), ("in_features", None, "int"), ("in_features", 4.0, "int"),
    ("out_features", torch.tensor(4), "int"),
])
def test_constructor_dimensions_must_be_plain_ints(cls, argument, value, expected):
    kwargs = {"in_features": 8, "out_features": 4, argument: value}
    with pytest.raises(TypeError, match=re.escape(
            TYPE_MESSAGE.format(argument, expected, type(value).__name__))):
        cls(**kwargs)


@pytest.mark.parametrize("cls", [lowbits.Fp8QuantLinear, lowbits.Int8QuantLinear])
def test_constructor_and_conversions_take_keywords_only(cls):
    with pytest.raises(TypeError):
        cls(8, 4)
    with pytest.raises(TypeError):
        cls.from_linear(make_linear(), "name")
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        cls.from_meta(make_linear(), name=3)


@pytest.mark.parametrize("cls, message", [
    (lowbits.Fp8QuantLinear, "input module {} must be Linear object, but got type of "
                             "<class 'torch.nn.modules.conv.Conv2d'>!"),
    (lowbits.Int8QuantLinear, "input module {} must be Linear object"),
])
@pytest.mark.parametrize("method", ["from_linear", "from_meta"])
@pytest.mark.parametrize("name, shown", [(None, "Conv2d"), ("blocks.0.conv", "blocks.0.conv")])
def test_conversions_refuse_other_modules(cls, message, method, name, shown):
    with pytest.raises(AssertionError) as info:
        getattr(cls, method)(nn.Conv2d(2, 2, 1), name=name)
    assert str(info.value) == message.format(shown)


@pytest.mark.parametrize("cls", [lowbits.Fp8QuantLinear, lowbits.Int8QuantLinear])
def test_from_meta_builds_on_meta_and_subclasses_keep_their_class(cls):
    class Sub(cls):
        pass

    with torch.device("meta"):
        linear = nn.Linear(64, 32, dtype=torch.bfloat16)
    layer = Sub.from_meta(linear, weight_per_tensor=False)
    assert type(layer) is Sub
    assert layer.weight.is_meta and layer.weight.shape == (32, 64)
    assert layer.w_scale.is_meta and layer.w_scale.shape == (32,) and layer.w_scale.dtype == torch.bfloat16
    assert layer.bias.is_meta and layer.bias.shape == (32,)


# ---- filters ----------------------------------------------------------------

class LinearSubclass(nn.Linear):
    pass


@pytest.mark.parametrize("module, linear, wide", [
    (nn.Linear(16, 4), True, False),
    (nn.Linear(17, 4), True, True),
    (LinearSubclass(32, 4), True, True),
    (nn.LayerNorm(32), False, False),
    (nn.Conv2d(32, 4, 1), False, False),
    ("not a module", False, False),
])
def test_module_filters(module, linear, wide):
    assert fqnrules.is_linear(module, "some.name") is linear
    assert fqnrules.in_features_greater_than_16(module, "some.name") is wide


@pytest.mark.parametrize("kwargs, args, allowed", [
    ({}, (), {"a", "a.b", "c"}),
    ({"allowed_fqns": {"a.b"}}, (), {"a.b"}),
    ({"allowed_fqns": []}, (), set()),
    ({}, (["c"],), {"c"}),  # the allow-list given positionally still applies
])
def test_is_allowed_fqn(kwargs, args, allowed):
    for name in ("a", "a.b", "c"):
        assert fqnrules.is_allowed_fqn(None, name, *args, **kwargs) is (name in allowed)


def test_is_allowed_fqn_refuses_two_allow_lists():
    with pytest.raises(TypeError):
        fqnrules.is_allowed_fqn(None, "a", ["a"], allowed_fqns=["b"])


def test_filters_pick_layers_of_a_diffusers_transformer():
    from tests.support.flux import tiny_flux_model

    model = tiny_flux_model()
    names = dict(model.named_modules())
    allowed = {"transformer_blocks.0.attn.to_q", "single_transformer_blocks.0.proj_out", "norm_out"}
    picked = {name for name, module in names.items()
              if fqnrules.is_linear(module, name) and fqnrules.in_features_greater_than_16(module, name)
              and fqnrules.is_allowed_fqn(module, name, allowed_fqns=allowed)}
    assert picked == {"transformer_blocks.0.attn.to_q", "single_transformer_blocks.0.proj_out"}
    wide_linears = {name for name, module in names.items()
                    if fqnrules.is_linear(module) and fqnrules.in_features_greater_than_16(module)}
    assert "x_embedder" not in wide_linears  # 4 input channels
    assert wide_linears == {name for name, m in names.items() if isinstance(m, nn.Linear) and m.in_features > 16}
    # Converted in place, the model still runs close to the float model.
    from tests.support.flux import tiny_flux_inputs

    model_bf16 = tiny_flux_model(dtype=torch.bfloat16)
    inputs = tiny_flux_inputs(dtype=torch.bfloat16)
    expected = model_bf16(**inputs)[0]
    for name in wide_linears:
        parent, _, child = name.rpartition(".")
        owner = model_bf16.get_submodule(parent) if parent else model_bf16
        setattr(owner, child, lowbits.Int8QuantLinear.from_linear(getattr(owner, child), name=name))
    out = model_bf16(**inputs)[0]
    assert (out.float() - expected.float()).abs().max() <= 0.05 * expected.float().abs().max()
