"""The attention kernels compile for real GPU targets.

The launchers' own launches on Flux-sized and odd shapes run through the real
autotuner and JIT on stand-in sm_80 and sm_90 devices (tests/support/fakegpu.py):
every candidate of every kernel is compiled as a GPU compiles it, for head sizes
32, 64 and 128.  Besides, one explicitly typed variant per remaining code path
(float32 and float16-accumulating variants, head size 256).  fp8 dot products
need sm_89 or later, so the fp8 kernels compile for sm_90 only.
"""
import pytest
import torch
import triton.language as tl

from zolvane.kernels import flashcore

from zolvane.utils import compat

from support.aot import assert_compiles, dot_precisions, KernelVariant, ptr
from support.fakegpu import DEVICE_PROPERTIES

_F16, _BF16, _F32, _FP8 = torch.float16, torch.bfloat16, torch.float32, torch.float8_e4m3fn
_STRIDES = [
    f"stride_{t}{axis}" for t, axes in (("q", "zhmk"), ("k", "zhnk"), ("v", "zhkn"), ("o", "zhmn")) for axis in axes
]
_SCALE_STRIDES = [f"stride_{t}_scale{axis}" for t in ("q", "k") for axis in "zhm"]


def attention_variant(kernel, qk_dtype, v_dtype, head_dim, tile, stage, even_k, acc=tl.float32, num_warps=4,
                      allow_tf32=False):
    signature = {"Q": ptr(qk_dtype), "K": ptr(qk_dtype), "V": ptr(v_dtype), "Out": ptr(v_dtype), "sm_scale": "fp32"}
    if kernel == "_per_tensor_fp8_quant_fuse_attn_kernel":
        signature.update(q_scale=ptr(_F32), k_scale=ptr(_F32))
    if kernel == "_per_token_fp8_quant_fuse_attn_kernel":
        signature.update(Q_scale=ptr(_F32), K_scale=ptr(_F32))
        signature.update({name: "i32" for name in _SCALE_STRIDES})
    signature.update({name: "i32" for name in _STRIDES + ["Z", "H", "N_CTX_for_tune", "N_CTX", "SEQLEN_K"]})
    qk_acc = tl.float32 if qk_dtype == _FP8 else acc
    constexprs = {
        "HEAD_DIM": head_dim,
        "BLOCK_M": tile[0],
        "BLOCK_N": tile[1],
        "STAGE": stage,
        "ACC_TYPE": acc,
        "QK_ACC_TYPE": qk_acc,
        "EVEN_K": even_k,
        "ALLOW_TF32": allow_tf32,
    }
    return KernelVariant(
        f"zolvane.kernels.flashcore:{kernel}", signature, constexprs, num_warps=num_warps, num_stages=2, label=kernel
    )


@pytest.mark.aot
def test_attention_kernels_compile():
    plain = "_fuse_attn_kernel"
    half_precision = [
        attention_variant(plain, _F16, _F16, 64, (64, 32), 3, False),
        attention_variant(plain, _F16, _F16, 128, (64, 128), 3, True),
        attention_variant(plain, _BF16, _BF16, 256, (128, 128), 1, False, num_warps=8),
        attention_variant(plain, _F16, _F16, 32, (128, 32), 1, True, acc=tl.float16),
        attention_variant(plain, _F32, _F32, 64, (128, 64), 3, False),
    ]
    fp8 = [
        attention_variant(plain, _FP8, _F16, 128, (128, 64), 3, False),  # direct quantization
        attention_variant("_per_tensor_fp8_quant_fuse_attn_kernel", _FP8, _F16, 64, (64, 64), 3, True),
        attention_variant("_per_tensor_fp8_quant_fuse_attn_kernel", _FP8, _BF16, 128, (64, 128), 1, False),
        attention_variant("_per_token_fp8_quant_fuse_attn_kernel", _FP8, _F16, 128, (64, 128), 3, False),
        attention_variant("_per_token_fp8_quant_fuse_attn_kernel", _FP8, _BF16, 32, (128, 32), 1, True),
    ]
    assert_compiles(half_precision, capabilities=(80, 90))
    assert_compiles(fp8, capabilities=(90,))


@pytest.mark.aot
def test_float32_attention_products_follow_torchs_matmul_precision():
    # Each launch reads torch's float32 matmul setting ...
    kernels = (flashcore._fuse_attn_kernel, flashcore._per_tensor_fp8_quant_fuse_attn_kernel,
               flashcore._per_token_fp8_quant_fuse_attn_kernel)
    path = "backends.cuda.matmul.allow_tf32"
    flags = {}
    for allowed in (False, True):
        saved = compat.tf32_apply(path, allowed)
        try:
            flags[allowed] = {kernel.fn.values["ALLOW_TF32"]({}) for kernel in kernels}
        finally:
            compat.tf32_restore(saved)
    assert flags == {False: {False}, True: {True}}
    # ... and the compiled kernel multiplies at that precision: full float32
    # unless TF32 is allowed.
    variants = [attention_variant("_fuse_attn_kernel", _F32, _F32, 64, (64, 32), 1, False, allow_tf32=allowed)
                for allowed in (False, True)]
    assert dot_precisions(variants) == [["ieee", "ieee"], ["tf32", "tf32"]]


# --- the launchers' own launches, as a GPU compiles them --------------------------

_KEPT = [(c.kwargs["BLOCK_M"], c.kwargs["BLOCK_N"], c.num_warps, c.num_stages) for c in filter(flashcore.keep, flashcore.configs)]


def _tile(entry):
    return entry["BLOCK_M"], entry["BLOCK_N"], entry["num_warps"], entry["num_stages"]


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
@pytest.mark.parametrize("kernel", ["plain", "per_tensor", "per_token"])
@pytest.mark.parametrize("head_dim", [32, 64, 128])
def test_tuning_measures_every_candidate_and_skips_those_wider_than_the_head(jit_variants, capability, kernel, head_dim):
    result = jit_variants(capability, f"attention_{kernel}_{head_dim}")
    assert result["error"] is None, result["error"]
    report = result["report"]
    if kernel != "plain" and capability < 89:
        # No fp8 dot products before sm_89: refused up front, nothing compiled.
        assert "compute capability 8.9 or newer" in report["refused"] and "8.0" in report["refused"]
        assert not result["variants"]
        return
    measured = [_tile(entry) for entry in report["measured"]]
    assert measured == _KEPT
    # Candidates wider than the head fail their compile-time check; the others
    # compile, and are usable unless they need more shared memory than the device has.
    shared = {(int(v["constexprs"]["BLOCK_M"]), int(v["constexprs"]["BLOCK_N"]), v["num_warps"], v["num_stages"]):
              v["shared"] for v in result["variants"]}  # fmt: skip
    assert set(shared) == {tile for tile in _KEPT if tile[1] <= head_dim}
    limit = DEVICE_PROPERTIES[capability]["max_shared_mem"]
    usable = [_tile(entry) for entry in report["measured"] if entry["usable"]]
    assert usable == [tile for tile in _KEPT if tile[1] <= head_dim and shared[tile] <= limit]
    # The faked timing prefers the widest tiles: the choice is the widest usable one.
    assert _tile(report["chosen"]) == max(usable, key=lambda t: (t[0] * t[1] * t[2] * t[3], -_KEPT.index(t)))


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
def test_odd_causal_attention_compiles_every_usable_candidate(jit_variants, capability):
    result = jit_variants(capability, "attention_plain_odd")
    assert result["error"] is None, result["error"]
    variants = result["variants"]
    assert {v["constexprs"]["STAGE"] for v in variants} == {"3"}
    assert {v["constexprs"]["EVEN_K"] for v in variants} == {"False"}  # 333 keys fill no block
    assert len(variants) == sum(1 for tile in _KEPT if tile[1] <= 64)


@pytest.mark.aot
@pytest.mark.parametrize("capability", [80, 90])
def test_flux_attention_is_specialized_as_on_a_gpu(jit_variants, capability):
    # Head-vector strides of 1 become constants and the others carry divisibility:
    # the variants are the vectorized, pipelined code that a GPU runs.
    for variant in jit_variants(capability, "attention_plain_128")["variants"]:
        for name in ("stride_qk", "stride_kk", "stride_vn", "stride_on"):
            assert variant["constexprs"][name] == "1", (name, variant)
        assert variant["signature"]["stride_qm"] == "i32" and variant["signature"]["Q"] == "*bf16"
        if variant["num_stages"] > 1:
            assert variant["async_copies"] > 0, variant
