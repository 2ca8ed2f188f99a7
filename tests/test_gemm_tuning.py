"""Autotuning of the GEMM kernels on the CPU, and ahead-of-time compilation of every
kernel variant the GEMM ops launch."""
import textwrap

import pytest
import torch
import triton.language as tl

from support.aot import assert_compiles, variant_of
from support.child import run_python
from zolvane.kernels import blockops
from zolvane.kernels.activations import ActivationType
from zolvane.nn import functional as F


# Sizes that no other test launches, so the kernels hold no result for them yet.
N, K = 28, 44


def _tuning_runs(bench):
    return sum(1 for name, _ in bench.benchmarked if name == "_fuse_linear_mul_residual_kernel")


def test_rows_in_one_bucket_share_one_tuning_result_across_processes(fake_autotune_bench):
    fake_autotune_bench.prefer(lambda config: config.kwargs["BLOCK_M"] == 32)
    candidates = len(blockops._fuse_linear_mul_residual_kernel.configs)

    F.fuse_linear_mul_residual(torch.randn(100, K), torch.randn(N, K), None, torch.ones(N), torch.zeros(100, N))
    assert _tuning_runs(fake_autotune_bench) == candidates
    # 120 rows round to the same bucket (128): no new tuning run.
    F.fuse_linear_mul_residual(torch.randn(120, K), torch.randn(N, K), None, torch.ones(N), torch.zeros(120, N))
    assert _tuning_runs(fake_autotune_bench) == candidates
    # 300 rows are another bucket (512).
    F.fuse_linear_mul_residual(torch.randn(300, K), torch.randn(N, K), None, torch.ones(N), torch.zeros(300, N))
    assert _tuning_runs(fake_autotune_bench) == 2 * candidates

    script = textwrap.dedent(
        f"""
        import os
        os.environ["TRITON_INTERPRET"] = "1"
        import torch
        from triton.runtime.autotuner import Autotuner

        def no_bench(*args, **kwargs):
            raise AssertionError("tuned again in a new process")

        Autotuner._bench = no_bench
        from zolvane.kernels import blockops
        from zolvane.nn import functional as F

        cache = blockops._fuse_linear_mul_residual_kernel.cache
        chosen = [config for key, config in cache.items() if key[:3] == (128, {N}, {K})]
        assert [config.kwargs["BLOCK_M"] for config in chosen] == [32], cache
        for m in (97, 512):
            x, w = torch.randn(m, {K}), torch.randn({N}, {K})
            y = F.fuse_linear_mul_residual(x, w, None, torch.ones({N}), torch.zeros(m, {N}))
            torch.testing.assert_close(y, x @ w.t(), rtol=1e-5, atol=1e-4)
        print("ok")
        """
    )
    proc = run_python(["-c", script])
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-3000:]


def test_tf32_switch_is_read_at_every_launch_without_retuning(fake_autotune_bench, monkeypatch):
    answers = []

    def switch():
        answers.append(len(answers) % 2 == 0)  # true, then false, ...
        return answers[-1]

    monkeypatch.setattr(blockops, "matmul_allow_tf32", switch)
    x, w = torch.randn(5, 12), torch.randn(6, 12)
    torch.testing.assert_close(F.act_matmul_and_act(x, w, None), x @ w.t(), rtol=1e-5, atol=1e-5)
    tuned, asked = len(fake_autotune_bench.benchmarked), len(answers)
    torch.testing.assert_close(F.act_matmul_and_act(x, w, None), x @ w.t(), rtol=1e-5, atol=1e-5)
    assert len(fake_autotune_bench.benchmarked) == tuned
    assert len(answers) == asked + 1


# --- ahead-of-time compilation -----------------------------------------------------------
A = ActivationType
F16, BF16, F32, FP8 = torch.float16, torch.bfloat16, torch.float32, torch.float8_e4m3fn


def _gemm(name, config, pointers, **flags):
    """A variant of a GEMM kernel with candidate ``config`` of its own list."""
    kernel = getattr(blockops, name)
    chosen = kernel.configs[config]
    return variant_of(
        kernel, pointers, {**chosen.kwargs, **flags}, num_warps=chosen.num_warps, num_stages=chosen.num_stages
    )


def _optional(dtype, bias, lora):
    return {"B": dtype if bias else None, "L": dtype if lora else None}


def _half_linear(dtype, config, bias, lora, acc=tl.float32, even_k=True):
    pointers = {"X": dtype, "W": dtype, "S": dtype, "R": dtype, "Y": dtype, **_optional(dtype, bias, lora)}
    return _gemm(
        "_fuse_linear_mul_residual_kernel", config, pointers,
        HAS_BIAS=bias, EVEN_K=even_k, ACC_TYPE=acc, ALLOW_TF32=dtype == F32,
    )  # fmt: skip


def _half_act(x_dtype, w_dtype, config, pre, post, acc=tl.float32):
    pointers = {"X": x_dtype, "W": w_dtype, "B": x_dtype, "L": x_dtype, "Y": x_dtype}
    return _gemm(
        "_act_and_matmul_and_act_kernel", config, pointers,
        HAS_BIAS=True, EVEN_K=False, PRE_ACTIVATION_METHOD=pre, POST_ACTIVATION_METHOD=post,
        ACC_TYPE=acc, ALLOW_TF32=False,
    )  # fmt: skip


def _fp8_pointers(out_dtype, bias, lora):
    return {"X": FP8, "X_S": F32, "W": FP8, "W_S": F32, "Y": out_dtype, **_optional(out_dtype, bias, lora)}


def _fp8_linear(out_dtype, config, bias, lora, act_per_tensor, weight_per_tensor):
    pointers = {**_fp8_pointers(out_dtype, bias, lora), "S": out_dtype, "R": out_dtype}
    return _gemm(
        "_fuse_quant_fp8_linear_mul_residual_kernel", config, pointers,
        HAS_BIAS=bias, EVEN_K=False, ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor,
        ALLOW_TF32=False,
    )  # fmt: skip


def _fp8_act(out_dtype, config, bias, lora, post, act_per_tensor, weight_per_tensor):
    return _gemm(
        "_quant_fp8_act_and_matmul_and_act_kernel", config, _fp8_pointers(out_dtype, bias, lora),
        HAS_BIAS=bias, EVEN_K=True, PRE_ACTIVATION_METHOD=A.IDENTITY, POST_ACTIVATION_METHOD=post,
        ACT_PER_TENSOR=act_per_tensor, WEIGHT_PER_TENSOR=weight_per_tensor, ALLOW_TF32=False,
    )  # fmt: skip


def _epilogue(name, pointers, **flags):
    # The row epilogues that finish the scaled-matmul roads of the fp8 ops.
    return variant_of(getattr(blockops, name), pointers, flags, num_warps=8)


@pytest.mark.aot
def test_every_gemm_variant_compiles():
    # Every flag value, output dtype, activation (before and after the product) and
    # the largest and smallest tiles of each list, in few compilations; with the
    # epilogues of the scaled-matmul roads.
    half = [
        _half_linear(F16, 0, bias=True, lora=True, even_k=False),
        _half_linear(BF16, 10, bias=False, lora=False),
        _half_linear(F32, 5, bias=True, lora=False),
        _half_linear(F16, 3, bias=False, lora=True, acc=tl.float16),
        _half_act(F16, F16, 1, A.GELU, A.GELU_TANH),
        _half_act(BF16, BF16, 10, A.SILU, A.TANH),
        _half_act(F32, F32, 6, A.SIGMOID, A.GELU_QUICK),
        _half_act(F16, F16, 9, A.RELU, A.SILU, acc=tl.float16),
        _half_act(BF16, BF16, 4, A.GELU_TANH, A.GELU),
        _half_act(F16, F16, 7, A.TANH, A.SIGMOID),
        _half_act(F32, F32, 8, A.GELU_QUICK, A.RELU),
        _half_act(F32, F16, 2, A.IDENTITY, A.IDENTITY),  # float32 input, float16 weight
        _epilogue(
            "_fuse_mul_bias_scale_residual_2d_or_3d",
            {"x_ptr": BF16, "x_s_ptr": None, "w_s_ptr": None, "b_ptr": None, "s_ptr": BF16, "r_ptr": BF16, "y_ptr": BF16},
            HAS_BIAS=False, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=True, BLOCK_SIZE=2048,
        ),
        _epilogue(
            "_fuse_mul_bias_add_scale_residual_2d_or_3d",
            {"x_ptr": F32, "x_s_ptr": F32, "w_s_ptr": F32, **dict.fromkeys(("b_ptr", "a_ptr", "s_ptr", "r_ptr", "y_ptr"), F16)},
            HAS_BIAS=True, ACT_PER_TENSOR=False, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=1024,
        ),
        _epilogue(
            "_fuse_mul_bias_add_scale_residual",
            {"x_ptr": F32, "x_s_ptr": F32, "w_s_ptr": F32, "b_ptr": BF16, "a_ptr": BF16, "s_ptr": None, "r_ptr": None, "y_ptr": BF16},
            HAS_BIAS=True, ACT_PER_TENSOR=True, WEIGHT_PER_TENSOR=False, BLOCK_SIZE=4096, ACTIVATION_METHOD=A.GELU_TANH,
        ),
    ]
    fp8 = [
        _fp8_linear(F16, 0, bias=True, lora=True, act_per_tensor=True, weight_per_tensor=True),
        _fp8_linear(BF16, 8, bias=False, lora=False, act_per_tensor=False, weight_per_tensor=False),
        _fp8_linear(F32, 5, bias=True, lora=False, act_per_tensor=True, weight_per_tensor=False),
        _fp8_act(BF16, 1, bias=True, lora=True, post=A.GELU_TANH, act_per_tensor=False, weight_per_tensor=True),
        _fp8_act(F16, 6, bias=False, lora=False, post=A.SILU, act_per_tensor=True, weight_per_tensor=False),
        _fp8_act(F32, 3, bias=True, lora=False, post=A.IDENTITY, act_per_tensor=False, weight_per_tensor=False),
    ]
    # fp8 tensor-core products need sm_89 or newer.
    assert_compiles(half, capabilities=(80, 90))
    assert_compiles(fp8, capabilities=(90,))


# --- the GEMM ops' own launches, as a GPU compiles them ---------------------------
# (tests/support/jit_scenarios.py: Flux-sized and odd shapes through the real
# autotuner and JIT on stand-in sm_80 and sm_90 devices.)

_LISTS = {
    "_fuse_linear_mul_residual_kernel": blockops._fuse_linear_mul_residual_kernel,
    "_act_and_matmul_and_act_kernel": blockops._act_and_matmul_and_act_kernel,
    "_fuse_quant_fp8_linear_mul_residual_kernel": blockops._fuse_quant_fp8_linear_mul_residual_kernel,
    "_quant_fp8_act_and_matmul_and_act_kernel": blockops._quant_fp8_act_and_matmul_and_act_kernel,
}


def _candidate(c):
    return c.kwargs["BLOCK_M"], c.kwargs["BLOCK_N"], c.kwargs["BLOCK_K"], c.num_warps, c.num_stages


def _compiled_candidates(variants, kernel):
    return {
        tuple(int(v["constexprs"][k]) for k in ("BLOCK_M", "BLOCK_N", "BLOCK_K")) + (v["num_warps"], v["num_stages"])
        for v in variants
        if v["kernel"] == kernel
    }


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
@pytest.mark.parametrize("scenario", ["gemm_flux", "gemm_odd", "gemm_fp8_flux", "gemm_fp8_odd"])
def test_gemm_ops_compile_every_candidate_of_their_lists(jit_variants, capability, scenario):
    result = jit_variants(capability, scenario)
    assert result["error"] is None, result["error"]
    fp8 = "fp8" in scenario
    kernels = [name for name in _LISTS if ("fp8" in name) == fp8]
    for name in kernels:
        compiled = _compiled_candidates(result["variants"], name)
        if fp8 and capability < 89:
            assert not compiled  # no fp8 dot products: the scaled-matmul road
            continue
        assert compiled == {_candidate(c) for c in _LISTS[name].configs}, name
    if fp8 and capability < 89:
        assert {v["kernel"] for v in result["variants"]} <= {
            "_fuse_mul_bias_scale_residual_2d_or_3d", "_fuse_mul_bias_add_scale_residual_2d_or_3d",
            "_fuse_mul_bias_add_scale_residual",
        }  # fmt: skip
        assert result["variants"]
    else:
        even_k = {v["constexprs"]["EVEN_K"] for v in result["variants"] if v["kernel"] in kernels}
        assert even_k == ({"False"} if "odd" in scenario else {"True"})


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
def test_flux_gemms_are_specialized_and_pipelined_as_on_a_gpu(jit_variants, capability):
    # Unit strides are constants, the rest divisible by 16: the K loop's loads
    # are vectorized and, with more than one stage, asynchronous copies.  An
    # unspecialized compile (every stride a plain i32) has none.
    for variant in jit_variants(capability, "gemm_flux")["variants"]:
        assert variant["constexprs"]["stride_ak"] == "1" and variant["constexprs"]["stride_bk"] == "1", variant
        assert {"X", "W", "Y", "stride_am", "stride_bn", "K"} <= set(variant["divisible_by_16"]), variant
        assert variant["async_copies"] > 0, variant


@pytest.mark.aot
def test_gate_of_the_fused_linear_is_loaded_as_one_row(jit_variants):
    # The shared gate row and one row per batch item compile to one variant per
    # candidate; on sm_90 the 128x128x32 tile with 4 warps spills nothing
    # (gathering the gate as a tile spilled 200 bytes there).
    result = jit_variants(90, "gemm_flux")
    launches = [grid for name, grid in result["launches"] if name == "_fuse_linear_mul_residual_kernel"]
    assert {grid[1] for grid in launches} == {1, 2}  # one slice, and one per batch item
    tile = [v for v in result["variants"] if v["kernel"] == "_fuse_linear_mul_residual_kernel"
            and (v["constexprs"]["BLOCK_M"], v["constexprs"]["BLOCK_N"], v["constexprs"]["BLOCK_K"], v["num_warps"])
            == ("128", "128", "32", 4)]  # fmt: skip
    assert tile and all(v["spill_bytes"] == 0 for v in tile), tile
