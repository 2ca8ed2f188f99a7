"""Every variant of the row kernels that the ops launch compiles for sm_80 and
sm_90 (the interpreter does not check constexpr globals, dtype rules or libdevice
calls)."""
import itertools

import pytest
import torch

from zolvane.kernels import blockops
from zolvane.kernels.activations import ActivationType

from support.aot import assert_compiles, variant_of

f16, bf16, f32 = torch.float16, torch.bfloat16, torch.float32
DTYPES = (f16, bf16, f32)


def row_norm_variants():
    flag_sets = [  # HAS_WEIGHT, HAS_BIAS, HAS_RESIDUAL, RETURN_RESIDUAL
        (False, False, False, False),
        (True, False, False, False),
        (True, True, False, False),
        (True, True, True, True),
        (False, False, True, False),
    ]
    for kernel, dtype, (w, b, r, rr) in itertools.product(
        (blockops._triton_layer_norm_fwd, blockops._triton_rms_norm_fwd), DTYPES, flag_sets
    ):
        block, warps = (4096, 16) if w and b else (1024, 4)
        yield variant_of(
            kernel,
            dict(Y=dtype, X=dtype, W=dtype if w else None, B=dtype if b else None,
                 R_old=dtype if r else None, R_new=dtype if r and rr else None),
            dict(HAS_WEIGHT=w, HAS_BIAS=b, HAS_RESIDUAL=r, RETURN_RESIDUAL=rr, BLOCK_SIZE=block),
            floats=("eps",),
            num_warps=warps,
        )
    for dtype, (w, b) in itertools.product(DTYPES, [(False, False), (True, False), (True, True)]):
        yield variant_of(
            blockops._triton_rms_norm_4d_kernel,
            dict(Y=dtype, X=dtype, W=dtype if w else None, B=dtype if b else None),
            dict(HAS_WEIGHT=w, HAS_BIAS=b, BLOCK_SIZE=128),
            floats=("eps",),
        )
        yield variant_of(
            blockops._fuse_layer_norm_broadcast_add_mul_residual_kernel,
            dict(Y=dtype, X=dtype, W=dtype if w else None, B=dtype if b else None, A=dtype, R=dtype),
            dict(HAS_WEIGHT=w, HAS_BIAS=b, BLOCK_SIZE=2048),
            floats=("eps", "shift"),
            num_warps=8,
        )


def rotary_variants():
    for dtype, table in itertools.product(DTYPES, (f32, bf16)):
        io = dict(xq_ptr=dtype, xk_ptr=dtype, xq_out_ptr=dtype, xk_out_ptr=dtype)
        yield variant_of(blockops._apply_rope_kernel, dict(freqs_cis_ptr=table, **io), dict(BLOCK_SIZE=512))
        yield variant_of(blockops._apply_rotary_emb, dict(cos_ptr=table, sin_ptr=table, **io), dict(BLOCK_SIZE=512))


def epilogue_variants():
    activations = (ActivationType.IDENTITY, ActivationType.GELU, ActivationType.GELU_TANH, ActivationType.SILU)
    # The fp8 roads: a float32 or bfloat16 product, scales, a bias, maybe LoRA states.
    for (product, out), act, (act_pt, weight_pt) in itertools.product(
        [(f32, f16), (bf16, bf16), (f16, f16)], activations, [(True, True), (False, False)]
    ):
        scales = dict(x_ptr=product, x_s_ptr=f32, w_s_ptr=out, b_ptr=out, y_ptr=out, s_ptr=None, r_ptr=None)
        flags = dict(HAS_BIAS=True, ACT_PER_TENSOR=act_pt, WEIGHT_PER_TENSOR=weight_pt, BLOCK_SIZE=4096,
                     ACTIVATION_METHOD=act)
        yield variant_of(blockops._fuse_mul_bias_scale_residual, scales, flags, num_warps=16)
        yield variant_of(blockops._fuse_mul_bias_add_scale_residual, dict(a_ptr=out, **scales), flags, num_warps=16)
    # The batched forms: fuse_scale_residual and the scaled-matmul fallback.
    for dtype in DTYPES:
        yield variant_of(
            blockops._fuse_mul_bias_scale_residual_2d_or_3d,
            dict(x_ptr=dtype, x_s_ptr=None, w_s_ptr=None, b_ptr=None, s_ptr=dtype, r_ptr=dtype, y_ptr=dtype),
            dict(HAS_BIAS=False, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=2048),
            num_warps=8,
        )
    for (product, out), (act_pt, weight_pt), lora in itertools.product(
        [(f32, f16), (bf16, bf16)], [(True, False), (False, True), (False, False)], (True, False)
    ):
        yield variant_of(
            blockops._fuse_mul_bias_add_scale_residual_2d_or_3d,
            dict(x_ptr=product, x_s_ptr=f32, w_s_ptr=out, b_ptr=out, a_ptr=out if lora else None,
                 s_ptr=out, r_ptr=out, y_ptr=out),
            dict(HAS_BIAS=True, ACT_PER_TENSOR=act_pt, WEIGHT_PER_TENSOR=weight_pt, BLOCK_SIZE=1024),
        )


@pytest.mark.aot
def test_row_kernel_variants_compile():
    assert_compiles([*row_norm_variants(), *rotary_variants(), *epilogue_variants()])


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
@pytest.mark.parametrize(
    "scenario, kernels",
    [
        ("rows_flux", {"_triton_layer_norm_fwd", "_triton_rms_norm_fwd", "_fuse_layer_norm_broadcast_add_mul_residual_kernel",
                       "_triton_rms_norm_4d_kernel", "_apply_rope_kernel", "_apply_rotary_emb",
                       "_fuse_mul_bias_scale_residual_2d_or_3d"}),
        ("rows_odd", {"_triton_layer_norm_fwd", "_triton_rms_norm_4d_kernel", "_fuse_mul_bias_scale_residual_2d_or_3d"}),
    ],
)  # fmt: skip
def test_row_ops_compile_as_they_launch(jit_variants, capability, scenario, kernels):
    # The launchers' own launches, specialized by the JIT as on a GPU
    # (tests/support/jit_scenarios.py), compile and spill nothing.
    result = jit_variants(capability, scenario)
    assert result["error"] is None, result["error"]
    assert {v["kernel"] for v in result["variants"]} == kernels
    assert [v for v in result["variants"] if v["spill_bytes"]] == []
