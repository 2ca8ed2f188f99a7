"""Rotary embeddings: triton_apply_rope (2x2 matrices) and triton_apply_rotary_emb
(cosine and sine tables), on contiguous and strided query/key layouts."""
import pytest
import torch

from zolvane.nn import functional as F

B, H, L, D = 2, 3, 5, 8


def make_qk(layout, dtype=torch.float32):
    """A query and a key of shape (B, H, L, D) in the given memory layout."""
    torch.manual_seed(0)
    if layout == "contiguous":
        make = lambda: torch.randn(B, H, L, D)
    elif layout == "transposed":  # stored (B, L, H, D): batch and heads do not merge
        make = lambda: torch.randn(B, L, H, D).transpose(1, 2)
    elif layout == "gapped":  # a slice of a fused projection: gaps between rows
        make = lambda: torch.randn(B, H, L, 3 * D)[..., D : 2 * D]
    q, k = make(), make()
    return q.to(dtype), k.to(dtype)


def rope_table(angles, dtype=torch.float32, batch=1):
    c, s = torch.cos(angles), torch.sin(angles)
    matrices = torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2)  # (L, N, 2, 2)
    return matrices.expand(batch, 1, *matrices.shape).contiguous().to(dtype)


def rope_reference(x, table):
    pairs = x.reshape(*x.shape[:-1], -1, 1, 2).to(table.dtype)
    return (table[:1, :1] * pairs).sum(-1).flatten(3).to(x.dtype)


def rotary_tables(angles, dtype=torch.float32):
    c = torch.cos(angles).repeat_interleave(2, -1).to(dtype)
    s = torch.sin(angles).repeat_interleave(2, -1).to(dtype)
    return c, s


def rotary_reference(x, cos, sin):
    x0, x1 = x[..., 0::2].to(cos.dtype), x[..., 1::2].to(sin.dtype)
    out = torch.empty_like(x)
    out[..., 0::2] = (x0 * cos[..., 0::2] - x1 * sin[..., 0::2]).to(x.dtype)
    out[..., 1::2] = (x1 * cos[..., 1::2] + x0 * sin[..., 1::2]).to(x.dtype)
    return out


OPS = {
    "rope": (F.triton_apply_rope, rope_table, rope_reference),
    "rotary_emb": (F.triton_apply_rotary_emb, lambda a, dtype=torch.float32: rotary_tables(a, dtype), lambda x, t: rotary_reference(x, *t)),
}


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "gapped"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_rotation_matches_reference(op, layout, dtype):
    apply, make_table, reference = OPS[op]
    q, k = make_qk(layout, dtype)
    table = make_table(torch.randn(L, D // 2))
    q_before, k_before = q.clone(), k.clone()
    q_out, k_out = apply(q, k, table)
    torch.testing.assert_close(q_out, reference(q, table), rtol=1e-3, atol=1e-3)
    torch.testing.assert_close(k_out, reference(k, table), rtol=1e-3, atol=1e-3)
    assert q_out.dtype == dtype and k_out.dtype == dtype
    assert torch.equal(q, q_before) and torch.equal(k, k_before)
    if layout == "transposed":
        assert q_out.stride() == q.stride()  # dense inputs keep their layout


@pytest.mark.parametrize("op", list(OPS))
def test_more_slots_than_one_program(op):
    apply, make_table, reference = OPS[op]
    q, k = torch.randn(1, 2, 150, 8), torch.randn(1, 2, 150, 8)  # 600 slots: two programs
    table = make_table(torch.randn(150, 4))
    q_out, k_out = apply(q, k, table)
    torch.testing.assert_close(q_out, reference(q, table))
    torch.testing.assert_close(k_out, reference(k, table))


def test_rope_matrix_rows_and_columns():
    table = torch.tensor([[1.0, 2.0], [3.0, 4.0]]).expand(1, 1, 1, 1, 2, 2)
    q = torch.tensor([1.0, 0.0]).view(1, 1, 1, 2)
    k = torch.tensor([0.0, 1.0]).view(1, 1, 1, 2)
    q_out, k_out = F.triton_apply_rope(q, k, table)
    assert q_out.flatten().tolist() == [1.0, 3.0] and k_out.flatten().tolist() == [2.0, 4.0]


def test_rope_uses_first_table_entry_and_mixed_dtypes():
    q = torch.randn(2, 2, 3, 4, dtype=torch.bfloat16)
    k = torch.randn(2, 2, 3, 4, dtype=torch.float16)
    table = rope_table(torch.randn(3, 2), batch=2)
    table[1] = 0.0  # only batch entry 0 of the table is read
    q_out, k_out = F.triton_apply_rope(q, k, table)
    assert q_out.dtype == torch.bfloat16 and k_out.dtype == torch.float16
    torch.testing.assert_close(k_out, rope_reference(k, table), rtol=1e-3, atol=1e-3)


def test_rotary_emb_pairs_use_their_own_entries():
    cos = torch.tensor([[1.0, 2.0]])
    sin = torch.tensor([[10.0, 20.0]])
    q = torch.tensor([3.0, 5.0]).view(1, 1, 1, 2)
    q_out, _ = F.triton_apply_rotary_emb(q, q.clone(), [cos, sin])
    assert q_out.flatten().tolist() == [3.0 * 1.0 - 5.0 * 10.0, 5.0 * 2.0 + 3.0 * 20.0]


@pytest.mark.parametrize(
    "op, q_shape, k_shape, table, match",
    [
        ("rope", (1, 2, 5, 8), (1, 2, 5, 8), torch.zeros(1, 1, 4, 5, 2, 2), r"freqs_cis must have the shape \(\*, \*, 5, 4, 2, 2\)"),
        ("rope", (1, 2, 5, 8), (1, 2, 5, 8), torch.zeros(1, 1, 5, 5, 2, 2), "freqs_cis must have the shape"),
        ("rope", (1, 2, 5, 8), (1, 1, 5, 8), torch.zeros(1, 1, 5, 4, 2, 2), "xk must have the shape of xq"),
        ("rope", (1, 2, 5, 7), (1, 2, 5, 7), torch.zeros(1, 1, 5, 3, 2, 2), "must be even"),
        ("rope", (2, 5, 8), (2, 5, 8), torch.zeros(1, 1, 5, 4, 2, 2), "xq must have 4 dimensions"),
        ("rotary_emb", (1, 2, 5, 8), (1, 2, 5, 8), (torch.zeros(4, 10), torch.zeros(4, 10)), r"cos table must have the shape \(5, 8\)"),
        ("rotary_emb", (1, 2, 5, 8), (1, 2, 5, 8), (torch.zeros(5, 8), torch.zeros(5, 6)), "sin table must have the shape"),
    ],
)
def test_shapes_are_checked_before_launch(op, q_shape, k_shape, table, match):
    with pytest.raises(ValueError, match=match):
        OPS[op][0](torch.zeros(q_shape), torch.zeros(k_shape), table)


@pytest.mark.parametrize("op", list(OPS))
def test_empty_inputs(op):
    apply, make_table, _ = OPS[op]
    q_out, k_out = apply(torch.zeros(0, 2, 5, 8), torch.zeros(0, 2, 5, 8), make_table(torch.zeros(5, 4)))
    assert q_out.shape == (0, 2, 5, 8) and k_out.shape == (0, 2, 5, 8)
