"""The attention kernel variants the launchers use compile for real GPU targets.

One variant per code path rather than the full product (each compile takes
seconds): every kernel, tile shape (BLOCK_N below, equal to and above BLOCK_M),
head size, pass selection (STAGE), EVEN_K both ways and every operand dtype.
fp8 dot products need sm_89 or later, so the fp8 variants compile for sm_90 only.
"""
import pytest
import torch
import triton.language as tl

from support.aot import assert_compiles, KernelVariant, ptr

_F16, _BF16, _F32, _FP8 = torch.float16, torch.bfloat16, torch.float32, torch.float8_e4m3fn
_STRIDES = [
    f"stride_{t}{axis}" for t, axes in (("q", "zhmk"), ("k", "zhnk"), ("v", "zhkn"), ("o", "zhmn")) for axis in axes
]
_SCALE_STRIDES = [f"stride_{t}_scale{axis}" for t in ("q", "k") for axis in "zhm"]


def attention_variant(kernel, qk_dtype, v_dtype, head_dim, tile, stage, even_k, acc=tl.float32, num_warps=4):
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
