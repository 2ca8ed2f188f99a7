"""The zolvane_cuda op library: its fifteen schemas, their tag and kernels."""
import pytest
import torch

import zolvane  # noqa: F401 - loads the op library

SCHEMAS = [
    "cublas_lowp_addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha) -> Tensor",
    "cublas_lowp_addmm_add(Tensor self, Tensor mat1, Tensor mat2, Tensor other, Scalar beta, Scalar alpha, Scalar gamma) -> Tensor",
    "cublas_lowp_addmm_activation(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha, bool use_gelu) -> Tensor",
    "cublas_lowp_mm(Tensor input, Tensor mat2) -> Tensor",
    "cublas_lowp_baddbmm(Tensor self, Tensor batch1, Tensor batch2, Scalar beta, Scalar alpha) -> Tensor",
    "cublas_lowp_bmm(Tensor input, Tensor mat2) -> Tensor",
    "cublas_lowp_matmul(Tensor input, Tensor other) -> Tensor",
    "cublas_lowp_linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor",
    "cublas_lowp_linear_activation(Tensor input, Tensor weight, Tensor? bias, bool use_gelu) -> Tensor",
    "cublas_lowp_linear_add(Tensor input, Tensor weight, Tensor other, Tensor? bias, Scalar alpha) -> Tensor",
    "cublas_mixgemm_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
    "cuda_timestep_embedding(Tensor timesteps, SymInt n, int dim, int start, int end, ScalarType dtype, Device device, bool pin_memory, float mul_scalar, float div_scalar, float scale, bool flip_sin_to_cos) -> Tensor",
    "cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, Scalar? alpha, int[] stride, int[] padding, int[] dilation, bool transposed, int[] output_padding, int groups, str? act) -> Tensor",
    "cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor",
    "cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor",
]


def op_name(schema: str) -> str:
    return schema.split("(", 1)[0]


def registered_schemas():
    return {
        s.name.split("::", 1)[1]: s for s in torch._C._jit_get_all_schemas() if s.name.startswith("zolvane_cuda::")
    }


def test_library_has_exactly_the_fifteen_ops():
    registered = registered_schemas()
    assert sorted(registered) == sorted(op_name(s) for s in SCHEMAS)


@pytest.mark.parametrize("schema", SCHEMAS, ids=op_name)
def test_schema_tag_and_kernels(schema):
    name = op_name(schema)
    registered = registered_schemas()
    assert registered[name] == torch._C.parse_schema(f"zolvane_cuda::{schema}")
    overload = getattr(torch.ops.zolvane_cuda, name).default
    # The tag is named, not numbered: enumerator values move between releases.
    assert overload.tags == [torch.Tag.needs_fixed_stride_order]
    for key in ("CompositeExplicitAutograd", "Meta"):
        assert torch._C._dispatch_has_kernel_for_dispatch_key(f"zolvane_cuda::{name}", key), key


def test_native_choices_visible_to_lowerings():
    for name in ("cublas_lowp_mm", "cublas_lowp_addmm", "cublas_lowp_addmm_activation",
                 "cublas_mixgemm_add_activation", "cudnn_scaled_dot_product_attention"):
        assert hasattr(torch.ops.zolvane_cuda, name)
    assert not hasattr(torch.ops.zolvane_cuda, "cublas_lowp_conv")
