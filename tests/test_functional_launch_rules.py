"""Autotune-key bucketing and the row-kernel launch rule shared by the launchers."""
import pytest

from zolvane.nn import functional as F


@pytest.mark.parametrize(
    "x, multiple, expected", [(1, 32, 32), (32, 32, 32), (33, 32, 64), (0, 32, 0), (257, 256, 512)]
)
def test_round_up(x, multiple, expected):
    assert F.round_up(x, multiple) == expected


@pytest.mark.parametrize(
    "size, key",
    [(0, 0), (1, 32), (225, 256), (255, 256), (256, 256), (257, 512), (513, 768), (1793, 2048), (4096, 2048), (100000, 2048)],
)
def test_autotune_size_key_buckets(size, key):
    assert F.autotune_size_key(size) == key


def test_autotune_size_key_takes_sixteen_values():
    assert len({F.autotune_size_key(v) for v in range(0, 5000)}) == 16


@pytest.mark.parametrize(
    "n, block, warps",
    [(1, 1, 4), (1024, 1024, 4), (1025, 2048, 8), (2048, 2048, 8), (2049, 4096, 16), (3072, 4096, 16), (8192, 8192, 16)],
)
def test_row_launch_params(n, block, warps):
    assert F.row_launch_params(n) == (block, warps)


def test_public_list():
    assert F.__all__ == [
        "fuse_linear_mul_residual",
        "fuse_scale_residual",
        "fuse_quant_fp8_linear_mul_residual",
        "act_matmul_and_act",
        "quant_fp8_act_matmul_and_act",
        "skip_layer_norm",
        "triton_rms_norm_4d",
        "fuse_layer_norm_broadcast_add_mul_residual",
        "triton_apply_rope",
        "triton_apply_rotary_emb",
        "triton_flashmix_fwd",
        "triton_fp8_flashmix_fwd",
    ]
