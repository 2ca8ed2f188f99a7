"""The fused operators' operand check: one refusal, in words, on every device.

For every fused operator (``torch.ops.zolvane``) a table of calls made from its
valid sample: its per-column and per-row operands (biases, weight scales, gates,
modulation rows, frequency tables) empty, every operand's last size one too
large and one too small, every operand on the other device of a CPU/meta mix,
and every operand in a dtype no fused kernel computes.  Each row is refused on
the CPU and on meta alike (one error type, one text), in a message that starts
with the operator's name and names the operand.  The calls run in forked
children: a call that crashes the process (as an unchecked bias or table once
did under the interpreter) fails its row instead of killing pytest.

The rows of the operators' schemas are built generically; what the tables need
per operator is which operands hold one value per column or row (``COMPANIONS``),
which an empty tensor must not satisfy.
"""
import re

import pytest
import torch

from support.native_samples import FP8, FUSED_SAMPLES, overload, row_id
from support.op_calls import run_calls_in_child

# Dtypes no fused kernel computes in: integers signed and unsigned, bool,
# complex, the other vendor's float8 and float64 (left to torch).
FOREIGN_DTYPES = (torch.int8, torch.int16, torch.uint16, torch.bool, torch.complex64, torch.float8_e4m3fnuz,
                  torch.float64)

# Operands with one value per output column (or one row per batch item) that
# an empty tensor must not pass for.
COMPANIONS = {
    "fuse_linear_mul_residual": ("b", "s", "r", "lora_states"),
    "fuse_quant_fp8_linear_mul_residual": ("w_s", "b", "s", "r"),
    "act_matmul_and_act": ("b", "lora_states"),
    "quant_fp8_act_matmul_and_act": ("w_s", "b"),
    "skip_layer_norm": ("weight", "bias", "residual", "out", "residual_out"),
    "triton_rms_norm_4d": ("weight", "out"),
    "fuse_layer_norm_broadcast_add_mul_residual": ("weight", "bias", "scale", "residual", "out"),
    "triton_apply_rope": ("freqs_cis",),
    "triton_apply_rotary_emb": ("cos", "sin"),
    "fuse_scale_residual": ("scale", "residual"),
    "triton_flashmix_fwd": ("v",),
    "triton_fp8_flashmix_fwd": ("v",),
}


def _operands(key, args):
    """(index, name) of the tensor operands of a sample's positional arguments."""
    names = [a.name for a in overload(key)._schema.arguments]
    return [(i, names[i]) for i, a in enumerate(args) if isinstance(a, torch.Tensor)]


def _like(t, shape):
    if t.device.type == "meta":
        return t.new_empty(shape)
    return torch.randn(shape, generator=torch.Generator().manual_seed(1)).to(t.dtype)


def _in_dtype(t, dtype):
    if t.device.type == "meta" or dtype.is_complex or dtype == torch.bool:
        return t.to(dtype)
    return t.float().clamp(-100, 100).to(dtype)


def _other_device(t):
    return t.to("meta") if t.device.type == "cpu" else torch.zeros(t.shape, dtype=t.dtype)


def _rows(key):
    """name -> (change of one operand, its name, expected error type)."""
    op = key[1]
    args, _ = FUSED_SAMPLES[key]("meta")
    rows = {}
    for index, name in _operands(key, args):
        def last_size(delta):
            return lambda t: _like(t, (*t.shape[:-1], t.shape[-1] + delta))
        rows[f"{name} one longer"] = (index, name, last_size(1), ValueError)
        rows[f"{name} one shorter"] = (index, name, last_size(-1), ValueError)
        if name in COMPANIONS[op]:
            rows[f"{name} empty"] = (index, name, lambda t: _like(t, (0, *t.shape[1:])), ValueError)
        rows[f"{name} on the other device"] = (index, name, _other_device, RuntimeError)
        for dtype in FOREIGN_DTYPES:
            rows[f"{name} in {dtype}"] = (index, name, lambda t, d=dtype: _in_dtype(t, d), NotImplementedError)
    return rows


def _call(key, index, change, device):
    args, kwargs = FUSED_SAMPLES[key](device)
    args = list(args)
    args[index] = change(args[index])
    return args, kwargs


def _refusal(key, args, kwargs):
    try:
        overload(key)(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the refusal is what is compared
        return type(error).__name__, str(error)
    return "accepted", ""


KEYS = sorted(FUSED_SAMPLES)


@pytest.mark.parametrize("key", KEYS, ids=[row_id(k) for k in KEYS])
def test_every_operand_is_refused_alike_on_the_cpu_and_on_meta(key):
    op = key[1]
    rows = _rows(key)
    calls = [_call(key, index, change, device) for index, _, change, _ in rows.values() for device in ("cpu", "meta")]
    answers = run_calls_in_child(key, calls, answer=_refusal)
    wrong = []
    for (row, (_, name, _, error)), cpu, meta in zip(rows.items(), answers[0::2], answers[1::2]):
        for device, (kind, text) in (("cpu", cpu), ("meta", meta)):
            if kind != error.__name__ or not text.startswith(f"{op}: ") or not re.search(rf"\b{name}\b", text):
                wrong.append(f"{row} on {device}: {kind} {text[:200]}")
        # A device mix names the two devices the other way round on meta.
        if "device" not in row and cpu != meta:
            wrong.append(f"{row}: the CPU says {cpu[1][:150]!r}, meta {meta[1][:150]!r}")
    assert not wrong, "\n".join(wrong)


def test_tables_cover_every_fused_operator_and_its_companion_operands():
    from support.native_samples import all_ops

    assert {key[:2] for key in FUSED_SAMPLES} == set(all_ops(("zolvane::",)))
    for key in FUSED_SAMPLES:
        assert set(COMPANIONS[key[1]]) <= {a.name for a in overload(key)._schema.arguments}, key


# The defects as first reported, each once more by its own call: the process
# survives every one, and each is refused the same on meta.
def _randn(*shape, dtype=torch.float32):
    return torch.randn(*shape).to(dtype)


REPORTED = {
    "0-element bias of a GEMM": (
        ("zolvane", "act_matmul_and_act"),
        lambda: ((_randn(4, 8), _randn(1, 8), _randn(0), None, "IDENTITY", "IDENTITY"), {}),
        "b must be one row of 1 values"),
    "0-element bias of the gated GEMM": (
        ("zolvane", "fuse_linear_mul_residual"),
        lambda: ((_randn(4, 8), _randn(6, 8), _randn(0), _randn(6), _randn(4, 6), None), {}),
        "b must be one row of 6 values"),
    "0-element weight scale": (
        ("zolvane", "fuse_quant_fp8_linear_mul_residual"),
        lambda: ((_randn(4, 32), _randn(16, 32, dtype=FP8), _randn(0), None, _randn(16), _randn(4, 16), None, True,
                  True), {}),
        "w_s must have 1 elements"),
    "0-entry frequency table": (
        ("zolvane", "triton_apply_rope"),
        lambda: ((_randn(1, 2, 3, 4), _randn(1, 2, 3, 4), _randn(0, 1, 3, 2, 2, 2)), {}),
        "freqs_cis must have the shape (*, *, 3, 2, 2, 2) with at least one entry"),
    "bias shorter than N": (
        ("zolvane", "act_matmul_and_act"),
        lambda: ((_randn(4, 8), _randn(64, 8), _randn(2), None, "IDENTITY", "IDENTITY"), {}),
        "b must be one row of 64 values"),
    "int8 input of a float32 GEMM": (
        ("zolvane", "act_matmul_and_act"),
        lambda: ((torch.randint(-5, 5, (4, 8), dtype=torch.int8), _randn(6, 8), None, None, "IDENTITY", "IDENTITY"),
                 {}),
        "expected x of dtype float16, bfloat16, float32, got torch.int8"),
    "uint16 key of a rotary embedding": (
        ("zolvane", "triton_apply_rotary_emb"),
        lambda: ((_randn(1, 2, 4, 8), _randn(1, 2, 4, 8).abs().to(torch.uint16), _randn(4, 8), _randn(4, 8)), {}),
        "expected xk of dtype float16, bfloat16, float32, got torch.uint16"),
}


@pytest.mark.parametrize("case", sorted(REPORTED))
def test_reported_operands_are_refused_without_a_crash(case):
    key, make, text = REPORTED[case]
    args, kwargs = make()
    meta_args = [a.to("meta") if isinstance(a, torch.Tensor) else a for a in args]
    cpu, meta = run_calls_in_child(key, [(args, kwargs), (meta_args, kwargs)], answer=_refusal)
    assert cpu == meta and text in cpu[1], (cpu, meta)


def test_an_operand_on_meta_is_refused_as_torch_refuses_a_device_mix():
    import zolvane.nn.functional as F

    x, r = torch.full((2, 3, 4), 2.0), torch.ones(2, 3, 4)
    with pytest.raises(RuntimeError, match="^fuse_scale_residual: expected all tensor operands on one device, "
                                           "but x is on cpu and scale is on meta$"):
        F.fuse_scale_residual(x, torch.ones(2, 1, 4, device="meta"), r)
    q = torch.randn(1, 2, 4, 8)
    with pytest.raises(RuntimeError, match="freqs_cis is on meta"):
        F.triton_apply_rope(q, q, torch.randn(1, 1, 4, 4, 2, 2, device="meta"))


def test_checks_traced_with_a_symbolic_batch_fix_no_size():
    """Compiled with dynamic shapes, every fused operator's check runs on a
    symbolic batch (and token count): one graph serves every batch, so no check
    compared a batch with a constant."""
    import zolvane.nn.functional as F
    from zolvane.kernels.utils import QuantType

    graphs = []

    def backend(gm, example_inputs):
        graphs.append(gm)
        return gm.forward

    def forward(x, r, gate, mod, q):
        w, b = torch.ones(16, 32) / 32, torch.zeros(16)
        w8 = w.to(FP8)
        y = F.act_matmul_and_act(x, w, b) + F.fuse_linear_mul_residual(x, w, b, gate, r)
        y = y + F.fuse_quant_fp8_linear_mul_residual(x, w8, torch.ones(1), b, gate, r)
        y = y + F.quant_fp8_act_matmul_and_act(x, w8, torch.ones(16), None, act_per_tensor=False,
                                                weight_per_tensor=False)
        y = F.fuse_scale_residual(y, gate, r)
        y = F.skip_layer_norm(y, [16], torch.ones(16), None, residual=r)
        y = F.fuse_layer_norm_broadcast_add_mul_residual(y, [16], shift=1.0, scale=mod, residual=mod)
        tables = torch.ones(q.shape[2], 32)
        qr, kr = F.triton_apply_rotary_emb(F.triton_rms_norm_4d(q, [32]), q, (tables, tables))
        qr, kr = F.triton_apply_rope(qr, kr, torch.ones(1, 1, q.shape[2], 16, 2, 2))
        o = F.triton_flashmix_fwd(qr, kr, q) + F.triton_fp8_flashmix_fwd(q, q, q, quant_type=QuantType.PER_TENSOR)
        return y.sum() + o.sum()

    compiled = torch.compile(forward, backend=backend, dynamic=True, fullgraph=True)
    # Sizes that never coincide: equal sizes share a symbol in a trace.
    for batch, tokens in ((3, 7), (4, 9), (5, 11)):
        compiled(torch.randn(batch, tokens, 32), torch.randn(batch, tokens, 16), torch.randn(batch, 1, 16),
                 torch.randn(batch, 1, 16), torch.randn(batch, 2, tokens, 32))
    assert len(graphs) == 1
