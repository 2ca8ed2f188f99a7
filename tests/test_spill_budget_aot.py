"""Registers and spills of every kernel variant that the ops compile for a Flux
transformer's shapes on sm_80 and sm_90 (the launchers' own launches through the
real autotuner and JIT, tests/support/jit_scenarios.py; ptxas reports the use).

Spilling costs local-memory traffic in the innermost loops.  The wide candidates
of the tuning lists spill where their fused epilogues, or two-warp attention tiles,
need more than 255 registers a thread; the autotuner measures them and they lose
to candidates that fit.  The budget below holds those, with the spill bytes they
have now as a ceiling: any other variant that spills, or a listed one that spills
more, fails the test.  Keys: (kernel, capability, BLOCK_M, BLOCK_N, BLOCK_K or
HEAD_DIM, num_warps); the largest spill over the stage counts.
"""
import pytest

from support.fakegpu import over_spill_budget

FLUX_SCENARIOS = [
    "attention_plain_128", "attention_per_tensor_128", "attention_per_token_128", "gemm_flux", "gemm_fp8_flux", "rows_flux",
]  # fmt: skip

KNOWN_SPILLS = {
    ('_act_and_matmul_and_act_kernel', 80, 64, 256, 32, 4): 408,
    ('_act_and_matmul_and_act_kernel', 80, 128, 128, 32, 4): 348,
    ('_act_and_matmul_and_act_kernel', 80, 128, 256, 32, 8): 372,
    ('_act_and_matmul_and_act_kernel', 80, 128, 256, 64, 8): 372,
    ('_act_and_matmul_and_act_kernel', 80, 256, 128, 32, 8): 328,
    ('_act_and_matmul_and_act_kernel', 90, 32, 64, 32, 2): 8,
    ('_act_and_matmul_and_act_kernel', 90, 64, 256, 32, 4): 444,
    ('_act_and_matmul_and_act_kernel', 90, 128, 128, 32, 4): 516,
    ('_act_and_matmul_and_act_kernel', 90, 128, 256, 32, 8): 456,
    ('_act_and_matmul_and_act_kernel', 90, 128, 256, 64, 8): 456,
    ('_act_and_matmul_and_act_kernel', 90, 256, 128, 32, 8): 352,
    ('_fuse_attn_kernel', 80, 64, 32, 128, 2): 20,
    ('_fuse_attn_kernel', 80, 64, 64, 128, 2): 764,
    ('_fuse_attn_kernel', 80, 64, 128, 128, 2): 3164,
    ('_fuse_attn_kernel', 80, 64, 128, 128, 4): 60,
    ('_fuse_attn_kernel', 80, 128, 32, 128, 2): 33792,
    ('_fuse_attn_kernel', 80, 128, 32, 128, 4): 12,
    ('_fuse_attn_kernel', 80, 128, 64, 128, 2): 54248,
    ('_fuse_attn_kernel', 80, 128, 64, 128, 4): 468,
    ('_fuse_attn_kernel', 80, 128, 128, 128, 2): 98120,
    ('_fuse_attn_kernel', 80, 128, 128, 128, 4): 44916,
    ('_fuse_attn_kernel', 80, 128, 128, 128, 8): 88,
    ('_fuse_attn_kernel', 90, 64, 32, 128, 2): 36,
    ('_fuse_attn_kernel', 90, 64, 64, 128, 2): 628,
    ('_fuse_attn_kernel', 90, 64, 128, 128, 2): 2732,
    ('_fuse_attn_kernel', 90, 128, 32, 128, 2): 33648,
    ('_fuse_attn_kernel', 90, 128, 64, 128, 2): 53420,
    ('_fuse_attn_kernel', 90, 128, 64, 128, 4): 304,
    ('_fuse_attn_kernel', 90, 128, 128, 128, 2): 96948,
    ('_fuse_attn_kernel', 90, 128, 128, 128, 4): 2360,
    ('_fuse_linear_mul_residual_kernel', 80, 64, 256, 32, 4): 96,
    ('_fuse_linear_mul_residual_kernel', 80, 128, 128, 32, 4): 64,
    ('_fuse_linear_mul_residual_kernel', 90, 128, 256, 32, 8): 332,
    ('_fuse_linear_mul_residual_kernel', 90, 128, 256, 64, 8): 332,
    ('_fuse_quant_fp8_linear_mul_residual_kernel', 90, 64, 256, 128, 4): 128,
    ('_fuse_quant_fp8_linear_mul_residual_kernel', 90, 128, 256, 128, 8): 632,
    ('_fuse_quant_fp8_linear_mul_residual_kernel', 90, 256, 64, 128, 4): 24,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 64, 32, 128, 2): 16,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 64, 64, 128, 2): 1472,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 64, 128, 128, 2): 2760,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 128, 32, 128, 2): 5008,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 128, 64, 128, 2): 51068,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 128, 64, 128, 4): 48,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 128, 128, 128, 2): 86380,
    ('_per_tensor_fp8_quant_fuse_attn_kernel', 90, 128, 128, 128, 4): 2016,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 64, 32, 128, 2): 128,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 64, 64, 128, 2): 5272,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 64, 128, 128, 2): 7608,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 64, 128, 128, 4): 3200,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 128, 32, 128, 2): 29800,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 128, 64, 128, 2): 75652,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 128, 64, 128, 4): 120,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 128, 128, 128, 2): 120284,
    ('_per_token_fp8_quant_fuse_attn_kernel', 90, 128, 128, 128, 4): 12568,
    ('_quant_fp8_act_and_matmul_and_act_kernel', 90, 64, 256, 128, 4): 448,
    ('_quant_fp8_act_and_matmul_and_act_kernel', 90, 128, 128, 128, 4): 528,
    ('_quant_fp8_act_and_matmul_and_act_kernel', 90, 128, 256, 128, 8): 528,
    ('_quant_fp8_act_and_matmul_and_act_kernel', 90, 256, 64, 128, 4): 368,
    ('_quant_fp8_act_and_matmul_and_act_kernel', 90, 256, 128, 128, 8): 352,
}


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
@pytest.mark.parametrize("scenario", FLUX_SCENARIOS)
def test_flux_variants_stay_within_the_spill_budget(jit_variants, capability, scenario):
    result = jit_variants(capability, scenario)
    assert result["error"] is None, result["error"]
    assert all(v["registers"] > 0 for v in result["variants"])  # ptxas reported every variant
    over = over_spill_budget(result["variants"], KNOWN_SPILLS)
    assert not over, "variants spill beyond their budget:\n" + "\n".join(over)
