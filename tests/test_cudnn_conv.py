"""The fused convolution op: act(conv(x, w, b) + alpha * z).

Off a CUDA device every call takes the composite route (PyTorch's convolution,
then the addition and the activation); on meta tensors that route gives the
shapes.  The cuDNN routes are checked on a device.
"""
import subprocess

import pytest
import torch
import torch.nn.functional as F

import zolvane
from support.child import run_python

conv_op = torch.ops.zolvane_cuda.cudnn_convolution_bias_add_act
reshape_bias = torch.ops.zolvane_cuda.cudnn_convolution_reshape_bias

ACTIVATIONS = {
    None: lambda t: t,
    "identity": lambda t: t,
    "sigmoid": torch.sigmoid,
    "relu": torch.relu,
    "tanh": torch.tanh,
}


def reference(x, w, b, z, alpha, stride, padding, dilation, transposed, output_padding, groups, act):
    dims = x.dim() - 2
    if transposed:
        conv = {1: F.conv_transpose1d, 2: F.conv_transpose2d, 3: F.conv_transpose3d}[dims]
        y = conv(x, w, b, stride, padding, output_padding, groups, dilation)
    else:
        conv = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}[dims]
        y = conv(x, w, b, stride, padding, dilation, groups)
    if z is not None:
        y = y + (1.0 if alpha is None else alpha) * z
    return ACTIVATIONS[act](y)


# (input shape, weight shape, stride, padding, dilation, transposed, output_padding, groups)
GEOMETRIES = {
    "1d": ((2, 4, 11), (6, 4, 3), [1], [1], [1], False, [0], 1),
    "1d-strided-dilated": ((2, 4, 17), (6, 2, 3), [2], [2], [2], False, [0], 2),
    "2d": ((2, 4, 9, 7), (6, 4, 3, 3), [1], [1], [1], False, [0], 1),
    "2d-per-dim-lists": ((1, 6, 10, 9), (6, 2, 3, 1), [2, 1], [1, 0], [2, 1], False, [0], 3),
    "2d-depthwise": ((2, 4, 8, 8), (4, 1, 3, 3), [1], [0], [1], False, [0], 4),
    "3d": ((1, 2, 5, 6, 7), (4, 2, 3, 3, 3), [1], [1], [1], False, [0], 1),
    "3d-strided": ((1, 4, 7, 6, 5), (4, 2, 3, 1, 3), [2, 1, 2], [1, 0, 1], [1], False, [0], 2),
    "2d-transposed": ((2, 4, 5, 5), (4, 3, 3, 3), [2], [1], [1], True, [1], 1),
    "1d-transposed-groups": ((2, 4, 6), (4, 2, 3), [2], [0], [1], True, [1], 2),
    "3d-transposed": ((1, 2, 3, 4, 3), (2, 3, 2, 2, 2), [2], [0], [1], True, [0], 1),
}


def make_case(name, with_bias=True, with_z=True, dtype=torch.float32, seed=0):
    x_shape, w_shape, stride, padding, dilation, transposed, output_padding, groups = GEOMETRIES[name]
    gen = torch.Generator().manual_seed(seed)
    x = torch.randn(x_shape, generator=gen, dtype=dtype)
    w = torch.randn(w_shape, generator=gen, dtype=dtype)
    out_channels = w_shape[1] * groups if transposed else w_shape[0]
    b = torch.randn(out_channels, generator=gen, dtype=dtype) if with_bias else None
    z = None
    if with_z:
        out_shape = reference(x, w, b, None, None, stride, padding, dilation, transposed, output_padding, groups, None).shape
        z = torch.randn(out_shape, generator=gen, dtype=dtype)
    return x, w, b, z, stride, padding, dilation, transposed, output_padding, groups


@pytest.mark.parametrize("name", list(GEOMETRIES))
@pytest.mark.parametrize("act", list(ACTIVATIONS))
def test_composite_route_matches_reference(name, act):
    x, w, b, z, *geometry = make_case(name)
    stride, padding, dilation, transposed, output_padding, groups = geometry
    out = conv_op(x, w, b, z, 0.75, stride, padding, dilation, transposed, output_padding, groups, act)
    expected = reference(x, w, b, z, 0.75, stride, padding, dilation, transposed, output_padding, groups, act)
    torch.testing.assert_close(out, expected)


@pytest.mark.parametrize(
    "with_bias, with_z, alpha",
    [
        (False, False, None),
        (True, False, 3.0),  # no z: nothing is added, whatever alpha says
        (False, True, None),  # alpha absent counts as 1
        (True, True, 0.0),  # alpha 0: z is left out
        (True, True, -2.5),
    ],
)
def test_optional_operands(with_bias, with_z, alpha):
    x, w, b, z, *geometry = make_case("2d", with_bias=with_bias, with_z=with_z)
    out = conv_op(x, w, b, z, alpha, *geometry, "tanh")
    expected_z = None if alpha == 0.0 else z
    torch.testing.assert_close(out, reference(x, w, b, expected_z, alpha, *geometry, "tanh"))


def test_z_broadcasts_and_is_left_untouched():
    x, w, b, _, *geometry = make_case("2d", with_z=False)
    z = torch.randn(1, 6, 1, 1)
    z_before = z.clone()
    out = conv_op(x, w, b, z, 2.0, *geometry, "relu")
    torch.testing.assert_close(out, reference(x, w, b, z, 2.0, *geometry, "relu"))
    torch.testing.assert_close(z, z_before)


def test_z_of_another_dtype_promotes_the_result():
    x, w, b, _, *geometry = make_case("2d", with_z=False, dtype=torch.bfloat16)
    z = torch.randn(2, 6, 9, 7, dtype=torch.float32)
    out = conv_op(x, w, b, z, 1.0, *geometry, None)
    assert out.dtype == torch.float32
    expected = F.conv2d(x, w, b, padding=1).float() + z
    torch.testing.assert_close(out, expected)


@pytest.mark.parametrize("act", ["gelu", "ReLU", "silu", ""])
def test_unknown_activation_is_refused(act):
    x, w, b, z, *geometry = make_case("2d")
    with pytest.raises(RuntimeError, match=f"Unsupported activation mode: {act}$"):
        conv_op(x, w, b, z, 1.0, *geometry, act)


def test_alpha_outside_float_range_is_refused():
    x, w, b, z, *geometry = make_case("2d")
    with pytest.raises(RuntimeError, match="value cannot be converted to type float without overflow"):
        conv_op(x, w, b, z, 1e300, *geometry, None)


@pytest.mark.parametrize("name", ["1d", "2d-per-dim-lists", "3d-strided", "2d-transposed"])
def test_meta_tensors_give_the_composite_shape_and_dtype(name):
    x, w, b, z, *geometry = make_case(name, dtype=torch.float16)
    expected = reference(x.float(), w.float(), b.float(), z.float(), 1.0, *geometry, "sigmoid")
    meta = [t.to("meta") for t in (x, w, b)]
    out = conv_op(*meta, z.float().to("meta"), 1.0, *geometry, "sigmoid")
    assert out.device.type == "meta"
    assert out.shape == expected.shape
    assert out.dtype == torch.float32  # float16 conv plus a float32 z


@pytest.mark.parametrize(
    "dim, bias_shape, device, expected",
    [
        (4, (64,), "cpu", (1, 64, 1, 1)),
        (5, (64,), "cpu", (1, 64, 1, 1, 1)),
        (2, (64,), "cpu", (1, 64)),
        (3, (2, 4), "cpu", (1, 8, 1)),
        (4, (64,), "meta", (1, 64, 1, 1)),
    ],
)
def test_reshape_bias_shapes(dim, bias_shape, device, expected):
    bias = torch.arange(float(torch.Size(bias_shape).numel())).reshape(bias_shape).to(device)
    out = reshape_bias(dim, bias)
    assert out.shape == expected and out.device.type == device
    if device == "cpu":
        assert out.flatten().tolist() == bias.flatten().tolist()


@pytest.mark.parametrize("dim", [1, 0, -3])
def test_reshape_bias_refuses_ranks_without_a_channel_dimension(dim):
    with pytest.raises(RuntimeError, match="dim must be at least 2"):
        reshape_bias(dim, torch.zeros(4))


def test_schemas_and_tag():
    for op, schema in [
        (
            conv_op,
            "zolvane_cuda::cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, "
            "Scalar? alpha, int[] stride, int[] padding, int[] dilation, bool transposed, int[] output_padding, "
            "int groups, str? act) -> Tensor",
        ),
        (reshape_bias, "zolvane_cuda::cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor"),
    ]:
        assert str(op.default._schema) == schema
        assert op.default.tags == [torch.Tag.needs_fixed_stride_order]


# --- cuDNN routes -------------------------------------------------------------


def _poison_allocator(nbytes):
    # A freed block full of NaNs is what the next allocation of that size gets
    # from the caching allocator: placeholders must not pick it up.
    block = torch.full((nbytes // 4 + 1024,), float("nan"), device="cuda")
    del block


@pytest.mark.gpu
@pytest.mark.parametrize("name", ["1d", "2d", "2d-per-dim-lists", "3d"])
@pytest.mark.parametrize("act", ["relu", "identity", "sigmoid"])
def test_fused_route_matches_reference(name, act):
    x, w, b, z, *geometry = (t.cuda() if isinstance(t, torch.Tensor) else t for t in make_case(name))
    x, w, b, z = (t.half() for t in (x, w, b, z))
    out = conv_op(x, w, b, z, 0.5, *geometry, act)
    expected = reference(x.float(), w.float(), b.float(), z.float(), 0.5, *geometry, act)
    torch.testing.assert_close(out.float(), expected, atol=2e-2, rtol=2e-2)


@pytest.mark.gpu
@pytest.mark.parametrize("act", ["relu", None])
def test_fused_route_without_bias_or_z_ignores_stale_memory(act):
    # Missing bias and missing z enter cuDNN with factor 0; their stand-ins
    # must hold zeros, not whatever the allocator handed out.
    x, w, _, _, *geometry = make_case("2d", with_bias=False, with_z=False)
    x, w = x.cuda().half(), w.cuda().half()
    for with_bias in (False, True):
        b = torch.randn(6, device="cuda", dtype=torch.half) if with_bias else None
        _poison_allocator(2 * 9 * 7 * 6 * 2)
        out = conv_op(x, w, b, None, 3.0, *geometry, act)
        expected = reference(x.float(), w.float(), None if b is None else b.float(), None, None, *geometry, act)
        assert torch.isfinite(out).all()
        torch.testing.assert_close(out.float(), expected, atol=2e-2, rtol=2e-2)


@pytest.mark.gpu
def test_fused_route_checks_bias_shape_and_keeps_channels_last():
    x, w, b, z, *geometry = make_case("2d")
    x = x.cuda().half().to(memory_format=torch.channels_last)
    w = w.cuda().half().to(memory_format=torch.channels_last)
    out = conv_op(x, w, b.cuda().half(), z.cuda().half(), 1.0, *geometry, "relu")
    assert out.is_contiguous(memory_format=torch.channels_last)
    with pytest.raises(RuntimeError, match=r"bias should have shape \[6\]"):
        conv_op(x, w, torch.zeros(5, device="cuda", dtype=torch.half), None, 1.0, *geometry, None)


def test_cudnn_paths_are_compiled_into_gpuops():
    library = zolvane.gpuops.__file__
    needed = subprocess.run(["readelf", "-d", library], capture_output=True, text=True, check=True).stdout
    assert "libcudnn.so" in needed
    symbols = subprocess.run(["nm", "-D", "--undefined-only", library], capture_output=True, text=True, check=True).stdout
    # Graph API (plan execution) and legacy API (fused call, measurement).
    for name in ("cudnnBackendExecute", "cudnnConvolutionBiasActivationForward", "cudnnFindConvolutionForwardAlgorithmEx"):
        assert name in symbols


@pytest.mark.gpu
@pytest.mark.parametrize(
    "stride, weight_shape, message",
    [
        ([1, 2, 3], (6, 4, 3, 3), r"expected stride to be a single integer value or a list of 2 values to match the "
         r"convolution dimensions, but got stride=\[1, 2, 3\]"),
        ([1], (6, 4, 3, 3), None),
    ],
)
def test_fused_route_parameter_lists(stride, weight_shape, message):
    x = torch.randn(2, 4, 9, 7, device="cuda", dtype=torch.half)
    w = torch.randn(weight_shape, device="cuda", dtype=torch.half)
    if message is None:
        out = conv_op(x, w, None, None, None, stride, [1], [1], False, [0], 1, "relu")
        assert out.shape == (2, 6, 9, 7)
        return
    with pytest.raises(RuntimeError, match=message):
        conv_op(x, w, None, None, None, stride, [1], [1], False, [0], 1, "relu")


@pytest.mark.gpu
@pytest.mark.parametrize("benchmark", ["0", "1"])
def test_legacy_path_matches_reference(benchmark):
    # The graph-API switch is read once per process: run in a fresh one.
    script = f"""
import torch, zolvane
torch.backends.cudnn.benchmark = bool({benchmark})
op = torch.ops.zolvane_cuda.cudnn_convolution_bias_add_act
x = torch.randn(2, 4, 9, 7, device="cuda", dtype=torch.half)
w = torch.randn(6, 4, 3, 3, device="cuda", dtype=torch.half)
b = torch.randn(6, device="cuda", dtype=torch.half)
z = torch.randn(2, 6, 9, 7, device="cuda", dtype=torch.half)
for act, fn in [("relu", torch.relu), (None, lambda t: t), ("tanh", torch.tanh)]:
    for bias, addend in [(b, z), (None, None), (b, None), (None, z)]:
        out = op(x, w, bias, addend, 0.5, [1], [1], [1], False, [0], 1, act)
        ref = torch.nn.functional.conv2d(x.float(), w.float(), None if bias is None else bias.float(), padding=1)
        if addend is not None:
            ref = ref + 0.5 * addend.float()
        torch.testing.assert_close(out.float(), fn(ref), atol=2e-2, rtol=2e-2)
print("ok")
"""
    result = run_python(["-c", script], env={"TORCH_CUDNN_V8_API_DISABLED": "1"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
