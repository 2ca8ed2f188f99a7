"""Fuzz smoke run of both native op libraries and of the fused operators.

Every row of the sample tables is called with seeded mutations of a valid call
(another dtype, rank or size, one dimension resized, empty or non-contiguous
tensors, a CPU/meta mix, None, negative and huge integers, NaN and infinite
scalars, names that name nothing), every operand of every op with each dtype of a table (one operand at a
time, and all at once), and a table of shapes, scalars and dtypes around each
op's operand check, valid calls beside refused ones; the calls of one op run in a forked child with a memory limit and a time limit per call (a
fresh child after a call that kills one).  A call may succeed or raise a Python
exception; it must not crash the process, hang, fail in a way only an unchecked
argument can (an internal assertion, garbage read as a device, a size list grown
without bound), modify its inputs, or return a result that shares memory with
an input (outputs an op declares it writes aside; a refused call leaves even
those untouched).  A call accepted on the CPU must also be accepted on meta with the
same sizes, strides and dtype (what a compiler traces must be what runs), and
must give the same bytes when its operands sit in storage padded with other
memory (a result that reads past its operands does not); a call refused on the
CPU must be refused on meta with an error of the same type (else a compile
traces a call that fails when it runs).
"""
import collections
import ctypes
import math
import os
import random
import re
import signal
import time

import pytest
import torch

import zolvane  # noqa: F401 - loads both op libraries
from support.native_samples import FP8, FUSED_SAMPLES, SAMPLES, devices, overload, randint8, randn, row_id
from support.op_calls import BAD_OUTCOMES, CALL_SECONDS, map_tensors, run_calls_in_child, run_in_child

SEED = 20261217
MUTATIONS_PER_OP = 14

DTYPES = [torch.float32, torch.float16, torch.bfloat16, torch.float64, torch.int8, torch.int64, torch.bool,
          torch.float8_e4m3fn, torch.float8_e5m2, torch.complex64]
HUGE_INTS = [-1, -(2**31), 2**31, 2**62, 50_000_000]
ODD_FLOATS = [math.nan, math.inf, -math.inf, 1e300]
ODD_NAMES = ["", "BOGUS", "identity"]
# Every sample of every library, by key.
ALL_SAMPLES = {**SAMPLES, **FUSED_SAMPLES}


# ---- mutations ---------------------------------------------------------------

def _tensor_slots(args, kwargs):
    return ([("arg", i) for i, a in enumerate(args) if isinstance(a, torch.Tensor)]
            + [("kw", k) for k, v in kwargs.items() if isinstance(v, torch.Tensor)])


def _scalar_slots(args, kwargs, kind):
    def is_kind(v):
        return type(v) is kind
    return ([("arg", i) for i, a in enumerate(args) if is_kind(a)]
            + [("kw", k) for k, v in kwargs.items() if is_kind(v)])


def _get(call, slot):
    where, index = slot
    return call[0][index] if where == "arg" else call[1][index]


def _set(call, slot, value):
    where, index = slot
    if where == "arg":
        call[0][index] = value
    else:
        call[1][index] = value


def _reshaped(t, rng):
    choice = rng.randrange(4)
    if choice == 0:
        return t.unsqueeze(0)
    if choice == 1 and t.dim() > 1:
        return t.flatten()
    if choice == 2 and t.dim() > 0:
        return t[..., None].expand(*t.shape, 2).flatten(-2)  # last size doubled
    return t.reshape(-1) if t.dim() != 1 else t.unsqueeze(-1)


def _non_contiguous(t):
    if t.dim() >= 2:
        return t.transpose(-1, -2).contiguous().transpose(-1, -2)
    if t.dim() == 1:
        return torch.stack([t, t], -1)[:, 0]
    return t


def _empty(t, rng):
    if t.dim() == 0:
        return t.reshape(1)[:0]
    shape = list(t.shape)
    shape[rng.randrange(t.dim())] = 0
    return t.new_empty(shape) if t.device.type == "meta" else torch.zeros(shape, dtype=t.dtype)


def _resized(t, rng):
    """One dimension of another size; a broadcast dimension stays broadcast,
    possibly far longer than any memory behind it."""
    if t.dim() == 0:
        return t.reshape(1).expand(3)
    dim = rng.randrange(t.dim())
    shape = list(t.shape)
    if t.stride(dim) == 0:
        shape[dim] = rng.choice([1, shape[dim] + 1, 2**20])
        return t.narrow(dim, 0, 1).expand(shape)
    shape[dim] = rng.choice([1, shape[dim] + 1, 2 * shape[dim] + 3])
    if t.device.type == "meta":
        return t.new_empty(shape)
    return torch.randn(shape, generator=torch.Generator().manual_seed(rng.randrange(1 << 16))).to(t.dtype)


def _other_dtype(t, rng):
    dtype = rng.choice([d for d in DTYPES if d != t.dtype])
    if t.device.type == "meta":
        return t.to(dtype)
    return t.float().clamp(-100, 100).to(dtype) if dtype != torch.complex64 else t.float().to(dtype)


MUTATORS = {
    "dtype": lambda t, rng: _other_dtype(t, rng),
    "rank": _reshaped,
    "resize": _resized,
    "empty": _empty,
    "non-contiguous": lambda t, rng: _non_contiguous(t),
    "meta mix": lambda t, rng: t.to("meta") if t.device.type != "meta" else torch.zeros(t.shape, dtype=t.dtype),
    "none": lambda t, rng: None,
}


def mutated_calls(seed, samples=SAMPLES):
    """(row key, mutation name, args, kwargs) for every row of a sample
    table, reproducibly: the row itself where it computes on the CPU (so that
    its meta and CPU layouts are always compared), then its mutations."""
    rng = random.Random(seed)
    calls = []
    for key in sorted(samples):
        device = "cpu" if "cpu" in devices(key) else "meta"
        if device == "cpu":
            args, kwargs = samples[key]("cpu")
            calls.append((key, "no mutation", list(args), dict(kwargs)))
        for _ in range(MUTATIONS_PER_OP):
            args, kwargs = samples[key](rng.choice([device, "meta"]))
            call = (list(args), dict(kwargs))
            tensors = _tensor_slots(*call)
            scalars = {"huge int": (_scalar_slots(*call, int), HUGE_INTS),
                       "odd float": (_scalar_slots(*call, float), ODD_FLOATS),
                       "odd name": (_scalar_slots(*call, str), ODD_NAMES)}
            kinds = list(MUTATORS) + [kind for kind, (slots, _) in scalars.items() if slots]
            kind = rng.choice(kinds)
            if kind in scalars:
                slots, values = scalars[kind]
                slot = rng.choice(slots)
                _set(call, slot, rng.choice(values))
            else:
                slot = rng.choice(tensors)
                _set(call, slot, MUTATORS[kind](_get(call, slot), rng))
            calls.append((key, f"{kind} of {slot[1]}", call[0], call[1]))
    return calls


# ---- the run -----------------------------------------------------------------

def _read_past_the_end(x):
    # Two float32 elements beyond the operand's own, as an unchecked length would read.
    raw = ctypes.string_at(x.data_ptr(), x.numel() * x.element_size() + 8)
    return torch.frombuffer(bytearray(raw), dtype=x.dtype).clone()


def test_harness_reports_each_kind_of_fault():
    """The child harness itself tells a crash, a hang, a mutation, an alias, a
    meta kernel that disagrees (with a result or by accepting or refusing
    otherwise), a read past an operand and a refused call that changed its
    output apart from a refusal and sound ops, one of them writing the output
    it declares (through ops registered for this test only)."""
    lib = torch.library.Library("zolvane_fuzz_probe", "FRAGMENT")  # noqa: TOR901
    sound_meta = lambda x: x.new_empty(x.shape)  # noqa: E731

    def refuse(kind):
        def kernel(x):
            raise kind("no")
        return kernel

    def write(x, out):
        out.copy_(x * 2)

    def write_then_refuse(x, out):
        out.fill_(1)
        raise ValueError("no")
    # name -> (CPU kernel, Meta kernel, expected outcome)
    behaviours = {
        "crash": (lambda x: os.kill(os.getpid(), signal.SIGSEGV), sound_meta, "crash"),
        "hang": (lambda x: time.sleep(60), sound_meta, "hang"),
        "mutate": (lambda x: x.add_(1).clone(), sound_meta, "input mutated"),
        "alias": (lambda x: x.view(-1), sound_meta, "undeclared alias"),
        "refuse": (refuse(ValueError), refuse(ValueError), "error"),
        "no_meta": (lambda x: x.clone(), None, "meta disagrees"),
        "meta_accepts": (refuse(ValueError), sound_meta, "meta disagrees"),
        "meta_refuses_otherwise": (refuse(ValueError), refuse(RuntimeError), "meta disagrees"),
        "meta_layout": (lambda x: x.t().contiguous().t(), sound_meta, "meta disagrees"),
        "past_the_end": (_read_past_the_end, lambda x: x.new_empty(x.numel() + 2), "reads foreign memory"),
        "sound": (lambda x: x * 2, sound_meta, "ok"),
        # Ops with an output argument: (x, out) -> ()
        "writes_out": (write, lambda x, out: None, "ok"),
        "refuses_after_writing": (write_then_refuse, lambda x, out: None, "input mutated"),
    }
    for name, (cpu, meta, _) in behaviours.items():
        writes = name in ("writes_out", "refuses_after_writing")
        lib.define(f"{name}(Tensor x, Tensor(a!) out) -> ()" if writes else f"{name}(Tensor x) -> Tensor")
        lib.impl(name, cpu, "CPU")
        if meta is not None:
            lib.impl(name, meta, "Meta")
    try:
        for name, (_, _, outcome) in behaviours.items():
            key = ("zolvane_fuzz_probe", name)
            seconds = 2.0 if name == "hang" else CALL_SECONDS
            args = [torch.ones(3, 2)] + ([torch.zeros(3, 2)] if name in ("writes_out", "refuses_after_writing") else [])
            assert run_in_child(key, args, {}, seconds=seconds)[0] == outcome, name
    finally:
        lib._destroy()


@pytest.mark.parametrize("library", ["native", "fused"])
def test_fuzz_smoke_run(capsys, library):
    calls = mutated_calls(SEED, SAMPLES if library == "native" else FUSED_SAMPLES)
    by_key = collections.defaultdict(list)
    for key, mutation, args, kwargs in calls:
        by_key[key].append((mutation, args, kwargs))
    outcomes = collections.Counter()
    bad = []
    for key, mutations in by_key.items():
        answers = run_calls_in_child(key, [(args, kwargs) for _, args, kwargs in mutations])
        for (mutation, _, _), (outcome, detail) in zip(mutations, answers):
            outcomes[outcome] += 1
            if outcome in BAD_OUTCOMES:
                bad.append(f"{key[0]}::{row_id(key)} with {mutation}: {outcome} {detail}")
    with capsys.disabled():
        summary = ", ".join(f"{n} {o}" for o, n in sorted(outcomes.items()))
        print(f"\n{library} op fuzz (seed {SEED}): {len(calls)} calls: {summary}")
    assert len(calls) >= 200
    assert not bad, "\n".join(bad)


# ---- calls the CPU refuses: meta refuses them alike --------------------------

def _mixgemm_call(input_shape, weight_shape, input_dtype=FP8, **kwargs):
    """(args, kwargs) of the float8 linear ops for a device; kwargs may hold
    tensor factories of the device."""
    def make(device):
        made = {k: v(device) if callable(v) else v for k, v in kwargs.items()}
        made.setdefault("out_dtype", torch.bfloat16)
        return (randn(*input_shape, dtype=input_dtype, device=device),
                randn(*weight_shape, dtype=FP8, device=device, seed=1)), made
    return make


def _epilogue_call(steps, tensor_args, scalar_args):
    def make(device):
        tensors = [t if t is None else t(device) for t in tensor_args]
        return (randn(4, 8, device=device), None, None, steps, tensors, scalar_args), {}
    return make


def _growing(device):
    return randn(2, 4, 8, device=device, seed=3).abs() + 1


# What CPU mixgemm refuses, through both float8 linear ops of the inductor library.
SCALED_LINEAR_REFUSALS = {
    "inner sizes 16 and 15": _mixgemm_call((2, 3, 16), (8, 15)),
    "3-D weight": _mixgemm_call((2, 3, 16), (2, 8, 16)),
    "no in features": _mixgemm_call((2, 3, 0), (8, 0)),
    "1-D weight": _mixgemm_call((2, 3, 16), (16,)),
    "float32 input": _mixgemm_call((4, 16), (8, 16), input_dtype=torch.float32),
    "float64 out_dtype": _mixgemm_call((4, 16), (8, 16), out_dtype=torch.float64),
    "bias of 7 for 8 features": _mixgemm_call((4, 16), (8, 16),
                                              bias=lambda d: randn(7, dtype=torch.bfloat16, device=d)),
    "scale_result of two values": _mixgemm_call((4, 16), (8, 16), scale_result=lambda d: torch.ones(2, device=d)),
    "bias of 8 down its first dimension": _mixgemm_call(
        (4, 16), (8, 16), bias=lambda d: randn(8, 1, dtype=torch.bfloat16, device=d)),
}
REFUSED_ALIKE = {
    **{f"mixgemm {name}": (("zolvane_inductor", "mixgemm"), make) for name, make in SCALED_LINEAR_REFUSALS.items()},
    **{f"mixgemm_add_activation {name}": (("zolvane_inductor", "mixgemm_add_activation"), make)
       for name, make in SCALED_LINEAR_REFUSALS.items()},
    "mixgemm_add_activation silu": (("zolvane_inductor", "mixgemm_add_activation"),
                                    _mixgemm_call((4, 16), (8, 16), activation="silu")),
    # Steps that land in the result's storage take no operand that grows it.
    **{f"linear_epilogue {step} with a growing operand": (
        ("zolvane_inductor", "linear_epilogue"), _epilogue_call([step], [_growing], [None]))
       for step in ("rsub", "rdiv", "rpow", "rclamp_min", "rclamp_max", "pow", "clamp_min", "clamp_max")},
    # Dtypes that no cast produces: bits, sub-byte integers, packed float4, quantized.
    **{f"linear_epilogue to_dtype {dtype}": (
        ("zolvane_inductor", "linear_epilogue"), _epilogue_call(["to_dtype"], [None], [code]))
       for dtype, code in [(str(torch.bits8), 21), (str(torch.uint1), 30), (str(torch.uint7), 36),
                           (str(torch.int1), 37), (str(torch.int7), 43), (str(torch.float4_e2m1fn_x2), 45),
                           (str(torch.qint8), 12)]},
    "linear_out_dtype bits16": (("zolvane_inductor", "linear_out_dtype"),
                                lambda d: ((randn(4, 8, device=d), randn(6, 8, device=d, seed=1)),
                                           {"out_dtype": torch.bits16})),
    # PyTorch's meta kernels of the products below check less than its CPU ones.
    "mixgemm_add_activation float8 product plus float32": (
        ("zolvane_inductor", "mixgemm_add_activation"),
        _mixgemm_call((4, 16), (8, 16), out_dtype=None, other=lambda d: randn(8, device=d))),
    "linear_out_dtype float16 input, float32 weight": (
        ("zolvane_inductor", "linear_out_dtype"),
        lambda d: ((randn(4, 8, dtype=torch.float16, device=d), randn(6, 8, device=d)), {})),
    "linear_out_dtype bias that does not broadcast": (
        ("zolvane_inductor", "linear_out_dtype"),
        lambda d: ((randn(4, 8, device=d), randn(1, 8, device=d), randn(6, device=d)), {})),
    "linear_epilogue Bool product": (
        ("zolvane_inductor", "linear_epilogue"),
        lambda d: ((randint8(4, 16, device=d), torch.ones(8, 16, dtype=torch.bool, device=d), None, [], [], []), {})),
    "geglu_split gate wider than the value": (
        ("zolvane_inductor", "geglu_split"),
        lambda d: ((randn(4, 8, device=d), randn(8, 1, device=d), randn(8, 6, device=d, seed=1)), {})),
    "geglu_split bias that does not broadcast": (
        ("zolvane_inductor", "geglu_split"),
        lambda d: ((randn(4, 8, device=d), randn(8, 1, device=d), randn(8, 1, device=d, seed=1), randn(6, device=d)),
                   {})),
    "quantized_flashmix float8 scale": (
        ("zolvane_inductor", "quantized_flashmix"),
        lambda d: ((randint8(1, 2, 5, 8, device=d), randint8(1, 2, 7, 8, device=d, seed=1),
                    randn(1, 2, 7, 8, device=d), torch.tensor(0.05, device=d).to(FP8), torch.tensor(0.05, device=d)),
                   {})),
    "quantized_flashmix complex value": (
        ("zolvane_inductor", "quantized_flashmix"),
        lambda d: ((randint8(1, 2, 5, 8, device=d), randint8(1, 2, 7, 8, device=d, seed=1),
                    randn(1, 2, 7, 8, device=d).to(torch.complex64), torch.tensor(0.05, device=d),
                    torch.tensor(0.05, device=d)), {})),
}


def _refusal(key, make, device):
    args, kwargs = make(device)
    with pytest.raises(Exception) as refused:  # noqa: PT011 - the type is what is compared
        overload(key)(*args, **kwargs)
    return type(refused.value), str(refused.value).splitlines()[0]


@pytest.mark.parametrize("case", sorted(REFUSED_ALIKE))
def test_meta_refuses_what_the_cpu_refuses(case):
    key, make = REFUSED_ALIKE[case]
    assert _refusal(key, make, "meta") == _refusal(key, make, "cpu")


@pytest.mark.parametrize("case", sorted(SCALED_LINEAR_REFUSALS) + ["silu"])
def test_cuda_scaled_linear_refuses_on_meta_what_mixgemm_refuses_on_the_cpu(case):
    """The GPU-only float8 linear traces on meta: it must refuse there what
    mixgemm_add_activation (of the same arguments) refuses on the CPU."""
    make = (_mixgemm_call((4, 16), (8, 16), activation="silu") if case == "silu"
            else SCALED_LINEAR_REFUSALS[case])
    cpu_type, cpu_text = _refusal(("zolvane_inductor", "mixgemm_add_activation"), make, "cpu")
    meta_type, meta_text = _refusal(("zolvane_cuda", "cublas_mixgemm_add_activation"), make, "meta")
    # The messages differ only in the op they name.
    assert (meta_type, meta_text.split(": ", 1)[1]) == (cpu_type, cpu_text.split(": ", 1)[1])


# ---- operand shapes, scalars and dtypes: one check on every device -----------

def _conv_call(x=(1, 2, 6, 6), w=(3, 2, 3, 3), stride=(1, 1), padding=(0, 0), dilation=(1, 1), transposed=False,
               output_padding=(0, 0), groups=1, bias=None):
    return lambda: ((randn(*x), randn(*w, seed=1), None if bias is None else randn(*bias, seed=2), None, None,
                     list(stride), list(padding), list(dilation), transposed, list(output_padding), groups, None), {})


def _attention_call(mask=None, dropout_p=0.0, dtype=torch.float32):
    return lambda: ((randn(1, 2, 5, 8, dtype=dtype), randn(1, 2, 7, 8, dtype=dtype, seed=1),
                     randn(1, 2, 7, 8, dtype=dtype, seed=2), mask, dropout_p), {})


def _quantized_attention_call(mask=None, dropout_p=0.0):
    return lambda: ((randint8(1, 2, 5, 8), randint8(1, 2, 7, 8, seed=1), randn(1, 2, 7, 8), torch.tensor(0.05),
                     torch.tensor(0.05), mask, dropout_p), {})


def _geglu_split_call(dtype, bias=None):
    return lambda: ((randn(4, 8, dtype=dtype), randn(8, 6, dtype=dtype, seed=1), randn(8, 6, dtype=dtype, seed=2),
                     None if bias is None else randn(*bias, dtype=dtype, seed=3), None), {})


def _t(*shape, seed=0):
    return randn(*shape, seed=seed) if shape else randn(1, seed=seed).reshape(())


def _addmm_call(op, self_shape, *, beta=1, alpha=1, gamma=1):
    def make():
        self, mat1, mat2 = _t(*self_shape), randn(3, 4, seed=1), randn(4, 5, seed=2)
        if op == "addmm":
            return (self, mat1, mat2, beta, alpha), {}
        if op == "addmm_activation":
            return (self, mat1, mat2, beta, alpha, True), {}
        return (self, mat1, mat2, randn(3, 5, seed=3), beta, alpha, gamma), {}
    return make


def _linear_call(op, weight_shape, bias_shape, input_shape=(3, 4), alpha=1):
    def make():
        x, w = randn(*input_shape), randn(*weight_shape, seed=1)
        b = None if bias_shape is None else _t(*bias_shape, seed=2)
        out_shape = (*input_shape[:-1], weight_shape[0])
        if op == "linear":
            return (x, w, b), {}
        if op == "linear_activation":
            return (x, w, b, False), {}
        return (x, w, randn(*out_shape, seed=3), b, alpha), {}
    return make


def _epilogue_product(x, w, *, steps=(), codes=(), bias=None):
    return lambda: ((x(), w(), bias, list(steps), [None] * len(steps), list(codes)), {})


def _int(*shape, dtype, seed=0):
    return lambda: randn(*shape, seed=seed).mul(5).to(dtype)


def _scale_call(**scales):
    return lambda: ((randn(4, 16, dtype=FP8), randn(8, 16, dtype=FP8, seed=1)),
                    {"out_dtype": torch.bfloat16, **{k: torch.ones(v) for k, v in scales.items()}})


C = "zolvane_cuda"
I = "zolvane_inductor"
# op -> {row: (CPU call, None when every device takes it, else a text of the
# refusal, which names the operand)}.  Each row is run on the CPU and on meta;
# both must refuse it with an error of one type, or both compute a result of one
# shape, strides and dtype.
OPERAND_ROWS = {
    (I, "geglu"): {
        **{f"{dtype} operands": (lambda dtype=dtype: ((randn(4, 8, dtype=dtype), randn(8, 12, dtype=dtype, seed=1)),
                                                      {}), "got input of dtype")
           for dtype in (torch.int8, torch.uint8, torch.int32, torch.bool, torch.complex64, FP8)},
        **{f"{dtype} operands": (lambda dtype=dtype: ((randn(4, 8, dtype=dtype), randn(8, 12, dtype=dtype, seed=1),
                                                       randn(12, dtype=dtype, seed=2)), {}), None)
           for dtype in (torch.float16, torch.bfloat16, torch.float64)},
        "3-D mat1": (lambda: ((randn(4, 8), randn(2, 8, 12, seed=1)), {}), "expected a 2-D mat1"),
    },
    (I, "geglu_split"): {
        **{f"{dtype} operands": (_geglu_split_call(dtype), "got input of dtype")
           for dtype in (torch.int8, torch.uint8, torch.int32, torch.bool, torch.complex64, FP8)},
        "3-D input": (lambda: ((randn(2, 4, 8), randn(8, 6, seed=1), randn(8, 6, seed=2)), {}),
                      "expected a 2-D input"),
        "inner sizes": (lambda: ((randn(4, 8), randn(7, 6, seed=1), randn(8, 6, seed=2)), {}),
                        "input and mat1 shapes cannot be multiplied"),
        "bias of the product's shape": (_geglu_split_call(torch.float32, bias=(4, 6)), None),
        "bias of a row": (_geglu_split_call(torch.bfloat16, bias=(1, 6)), None),
    },
    (C, "cudnn_scaled_dot_product_attention"): {
        "complex64 operands": (_attention_call(dtype=torch.complex64), "got query of dtype ComplexFloat"),
        "float8 operands": (_attention_call(dtype=FP8), "got query of dtype Float8_e4m3fn"),
        "float64 operands": (_attention_call(dtype=torch.float64), None),
        "0-D attn_mask": (_attention_call(mask=torch.tensor(True)), "expected an attn_mask of at least 2 dimensions"),
        "1-D attn_mask": (_attention_call(mask=torch.ones(7, dtype=torch.bool)),
                          "expected an attn_mask of at least 2 dimensions"),
        "2-D attn_mask": (_attention_call(mask=torch.ones(5, 7, dtype=torch.bool)), None),
        "4-D float attn_mask": (_attention_call(mask=torch.zeros(1, 1, 5, 7)), None),
        "dropout_p -1": (_attention_call(dropout_p=-1.0), "expected dropout_p between 0 and 1, got -1"),
        "dropout_p NaN": (_attention_call(dropout_p=math.nan), "expected dropout_p between 0 and 1, got nan"),
        "dropout_p 1.5": (_attention_call(dropout_p=1.5), "expected dropout_p between 0 and 1, got 1.5"),
    },
    (I, "quantized_flashmix"): {
        "0-D attn_mask": (_quantized_attention_call(mask=torch.tensor(True)),
                          "expected an attn_mask of at least 2 dimensions"),
        "1-D attn_mask": (_quantized_attention_call(mask=torch.ones(7, dtype=torch.bool)),
                          "expected an attn_mask of at least 2 dimensions"),
        "3-D attn_mask": (_quantized_attention_call(mask=torch.ones(2, 5, 7, dtype=torch.bool)), None),
        "dropout_p -1": (_quantized_attention_call(dropout_p=-1.0), "expected dropout_p between 0 and 1"),
        "dropout_p NaN": (_quantized_attention_call(dropout_p=math.nan), "expected dropout_p between 0 and 1"),
    },
    (I, "linear_epilogue"): {
        **{f"{a} input, {b} weight": (_epilogue_product(_int(4, 8, dtype=a), _int(6, 8, dtype=b, seed=1)),
                                      "cannot compute a product in")
           for a, b in [(torch.uint32, torch.uint32), (torch.int8, torch.uint32),
                        (FP8, torch.uint16), (torch.uint64, torch.int8), (torch.bool, torch.bool)]},
        **{f"{a} input, {b} weight": (_epilogue_product(_int(4, 8, dtype=a), _int(6, 8, dtype=b, seed=1)), None)
           for a, b in [(torch.uint8, torch.uint8), (torch.int8, torch.int16), (torch.int8, torch.float16),
                        (torch.int64, torch.int64)]},
        "int8 product cast to bool": (_epilogue_product(_int(4, 8, dtype=torch.int8), _int(6, 8, dtype=torch.int8),
                                                        steps=["to_dtype"], codes=[11]), None),
        "int8 product in bool by a 1-D weight": (
            _epilogue_product(_int(4, 8, dtype=torch.int8), _int(8, dtype=torch.int8), steps=["to_dtype"],
                              codes=[11]), "cannot compute a product in Bool"),
        "inner sizes": (_epilogue_product(_int(4, 8, dtype=torch.int8), _int(6, 7, dtype=torch.int8)),
                        "expected the input's last size to equal the weight's in features"),
        "3-D weight": (_epilogue_product(lambda: randn(4, 8), lambda: randn(2, 6, 8)),
                       "expected an input of at least one dimension and a 2-D weight"),
        "1-D weight with a bias": (_epilogue_product(lambda: randn(4, 8), lambda: randn(8), bias=randn(1)),
                                   "or a 1-D one without a bias"),
        "bias of 3 dimensions": (_epilogue_product(lambda: randn(2, 3, 8), lambda: randn(6, 8),
                                                   bias=randn(2, 3, 6)), "expected bias to broadcast to the product"),
    },
    (C, "cublas_lowp_addmm"): {
        "self [0, 1, 5]": (_addmm_call("addmm", (0, 1, 5)), "expected self to broadcast to the product of shape"),
        "self [2, 3, 5]": (_addmm_call("addmm", (2, 3, 5)), "expected self to broadcast"),
        "self [4]": (_addmm_call("addmm", (4,)), "expected self to broadcast"),
        **{f"self {list(shape)}": (_addmm_call("addmm", shape), None) for shape in [(), (5,), (3, 1), (3, 5)]},
        "bool alpha and beta": (_addmm_call("addmm", (5,), beta=True, alpha=True), None),
    },
    (C, "cublas_lowp_addmm_activation"): {
        "self [0, 1, 5]": (_addmm_call("addmm_activation", (0, 1, 5)), "expected self to broadcast"),
        "self [1, 5]": (_addmm_call("addmm_activation", (1, 5)), None),
    },
    (C, "cublas_lowp_addmm_add"): {
        "self [0, 1, 5]": (_addmm_call("addmm_add", (0, 1, 5)), "expected self to broadcast"),
        "bool gamma": (_addmm_call("addmm_add", (5,), gamma=True), "the scale of other is a bool"),
        "self [3, 5], gamma 0.5": (_addmm_call("addmm_add", (3, 5), gamma=0.5), None),
    },
    (C, "cublas_lowp_baddbmm"): {
        "self [2, 2, 3, 5]": (lambda: ((randn(2, 2, 3, 5), randn(2, 3, 4), randn(2, 4, 5), 1, 1), {}),
                              "expected self to broadcast"),
        "self [3, 5]": (lambda: ((randn(3, 5), randn(2, 3, 4), randn(2, 4, 5), 1, 1), {}), None),
    },
    (C, "cublas_lowp_linear"): {
        "weight [1, 4], bias [6]": (_linear_call("linear", (1, 4), (6,)), "expected bias to broadcast to the product"),
        "bias [2, 3, 6]": (_linear_call("linear", (6, 4), (2, 3, 6), input_shape=(2, 3, 4)),
                           "expected bias to broadcast"),
        "1-D input, bias [1, 6]": (_linear_call("linear", (6, 4), (1, 6), input_shape=(4,)),
                                   "expected bias to broadcast"),
        **{f"input {list(x)}, bias {list(b)}": (_linear_call("linear", (6, 4), b, input_shape=x), None)
           for x, b in [((3, 4), (6,)), ((3, 4), (3, 6)), ((3, 4), (1, 6)), ((4,), (6,)), ((2, 3, 4), (6,)),
                        ((2, 3, 4), (1, 6)), ((3, 4), ())]},
    },
    (C, "cublas_lowp_linear_activation"): {
        "weight [1, 4], bias [6]": (_linear_call("linear_activation", (1, 4), (6,)), "expected bias to broadcast"),
        "bias [3, 6]": (_linear_call("linear_activation", (6, 4), (3, 6)), None),
    },
    (C, "cublas_lowp_linear_add"): {
        "weight [1, 4], bias [6]": (_linear_call("linear_add", (1, 4), (6,)), "expected bias to broadcast"),
        "bool alpha": (_linear_call("linear_add", (6, 4), (6,), alpha=True), "the scale of other is a bool"),
        "alpha 0.5": (_linear_call("linear_add", (6, 4), None, alpha=0.5), None),
    },
    (C, "cudnn_convolution_bias_add_act"): {
        **{f"{name} of 3 entries": (_conv_call(**{name: (1, 1, 1)}),
                                    f"expected {name} to be a single integer value or a list of 2 values")
           for name in ("stride", "padding", "dilation", "output_padding")},
        "empty stride": (_conv_call(stride=()), "expected stride to be a single integer value"),
        "transposed, 2 channels for a weight of 3": (_conv_call(w=(3, 2, 3, 3), transposed=True),
                                                      "expected x of 3 channels"),
        "3 channels for a weight of 2": (_conv_call(x=(1, 3, 6, 6)), "expected x of 2 channels"),
        "weight not divisible by groups": (_conv_call(w=(3, 1, 3, 3), groups=2),
                                           "expected the weight's first size to be divisible by groups=2"),
        "dilation 0": (_conv_call(dilation=(0, 0)), "expected every dilation entry to be positive"),
        "stride 0": (_conv_call(stride=(0,)), "expected every stride entry to be positive"),
        "padding -1": (_conv_call(padding=(-1, 0)), "expected every padding entry to be non-negative"),
        "output_padding -1": (_conv_call(output_padding=(-1,)), "expected every output_padding entry to be non-neg"),
        "transposed, output_padding 1 with stride 1, dilation 1": (
            _conv_call(w=(2, 3, 3, 3), transposed=True, output_padding=(1, 1)),
            "expected every output_padding entry to be smaller than its stride or its dilation"),
        "transposed, output_padding 2 with stride 2, dilation 2": (
            _conv_call(w=(2, 3, 3, 3), transposed=True, stride=(2,), dilation=(2,), output_padding=(2,)),
            "expected every output_padding entry to be smaller than its stride or its dilation"),
        "kernel beyond the padded input": (_conv_call(x=(1, 2, 2, 6)), "expected x's size 2 in spatial dimension 0"),
        **{f"kernel size 0{', transposed' if transposed else ''}{', empty batch' if batch == 0 else ''}": (
            _conv_call(x=(batch, 2, 6, 6), w=(2, 2, 0, 3), transposed=transposed),
            "expected a kernel size of at least 1 in spatial dimension 0")
           for transposed, batch in [(False, 1), (True, 1), (False, 0)]},
        "no output channels": (_conv_call(w=(0, 2, 3, 3)), "expected the weight's first size to be at least groups=1"),
        "transposed, no input channels": (_conv_call(x=(1, 0, 6, 6), w=(0, 3, 3, 3), transposed=True),
                                          "expected the weight's first size to be at least groups=1"),
        "transposed, no output channels": (_conv_call(w=(2, 0, 3, 3), transposed=True),
                                           "expected a transposed weight of at least one output channel per group"),
        "no input channels": (_conv_call(x=(1, 0, 6, 6), w=(3, 0, 3, 3)), None),
        "transposed, empty result": (_conv_call(x=(1, 2, 2, 2), w=(2, 3, 3, 3), transposed=True, padding=(5,)),
                                     "expected a result of at least one element in spatial dimension 0"),
        "transposed, output_padding 1 with stride 1, dilation 2": (
            _conv_call(w=(2, 3, 3, 3), transposed=True, dilation=(2,), output_padding=(1,)), None),
        "transposed, stride 2, output_padding 1, groups 2, bias": (
            _conv_call(x=(1, 2, 5, 5), w=(2, 2, 3, 3), transposed=True, stride=(2,), output_padding=(1, 0),
                       groups=2, bias=(4,)), None),
        "single-entry lists": (_conv_call(stride=(2,), padding=(1,), dilation=(2,), output_padding=(0,)), None),
        "kernel as large as the padded input": (_conv_call(x=(1, 2, 1, 3), padding=(1,)), None),
    },
    (I, "mixgemm"): {
        **{f"{name} {list(shape)}": (_scale_call(**{name: shape}), f"expected a {name} of at most 2 dimensions")
           for name in ("scale_a", "scale_b", "scale_result") for shape in [(1, 1, 1), (1, 1, 1, 1)]},
        **{f"{name} {list(shape)}": (_scale_call(**{name: shape}), None)
           for name in ("scale_a", "scale_b", "scale_result") for shape in [(), (1,), (1, 1)]},
        "row-wise scales": (_scale_call(scale_a=(4, 1), scale_b=(1, 8)), None),
    },
}


@pytest.mark.parametrize("key", sorted(OPERAND_ROWS), ids=[row_id(k) for k in sorted(OPERAND_ROWS)])
def test_cpu_and_meta_agree_on_operand_shapes_scalars_and_dtypes(key):
    rows = OPERAND_ROWS[key]
    answers = run_calls_in_child(key, [make() for make, _ in rows.values()])
    wrong = []
    for (name, (_, refusal)), (outcome, detail) in zip(rows.items(), answers):
        expected = "ok" if refusal is None else "error"
        if outcome != expected or (refusal is not None and refusal not in detail):
            wrong.append(f"{name}: {outcome} {detail}")
    assert not wrong, "\n".join(wrong)


def _refusal_only(key, args, kwargs):
    """The outcome of one call without copies of its operands."""
    try:
        overload(key)(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the refusal is what is reported
        return "error", f"{type(error).__name__}: {str(error).splitlines()[0]}"
    return "ok", ""


def test_linear_epilogue_refuses_inner_sizes_before_any_conversion():
    """A mismatched weight is refused before a 4 x 2**31 expanded input is
    converted, copied or multiplied: at once, within the child's memory."""
    weight = {torch.int8: randint8(8, 16), FP8: randn(8, 16, dtype=FP8), torch.float16: randn(8, 16).half()}
    calls = [((torch.ones(1, dtype=x_dtype).expand(4, 2**31), weight[w_dtype], None, [], [], []), {})
             for x_dtype, w_dtype in [(torch.int8, torch.int8), (FP8, FP8), (torch.int8, torch.float16)]]
    started = time.monotonic()
    answers = run_calls_in_child(("zolvane_inductor", "linear_epilogue"), calls, seconds=10.0, answer=_refusal_only)
    assert all(outcome == "error" and "expected the input's last size to equal the weight's in features" in detail
               for outcome, detail in answers), answers
    assert time.monotonic() - started < 10.0


# ---- mixed dtypes: every operand of every op, compared in both directions -----

# Each tensor operand of each op's sample in turn takes each of these dtypes (the
# others keep theirs): 16-bit floats of both kinds, a wider float, float8, an
# integer, bool and complex, each a category of its own in type promotion.
MIXED_DTYPES = (torch.float32, torch.float16, torch.bfloat16, torch.float64, torch.float8_e5m2, torch.int64,
                torch.bool, torch.complex64)


def _as_dtype(t, dtype):
    if dtype.is_complex or dtype == torch.bool:
        return t.to(dtype)
    return t.float().clamp(-100, 100).to(dtype)


def _reproduced_mixes(key):
    """Calls of `key` whose CPU and meta kernels disagreed on dtypes: empty
    operands (the CPU checks nothing then), a bias of another dtype, and the
    attention's causal flag given with a mask."""
    bf, f16, f64 = torch.bfloat16, torch.float16, torch.float64
    rows = {
        ("zolvane_cuda", "cublas_lowp_mm"): {
            "empty bfloat16 by float16": ((randn(0, 4, dtype=bf), randn(4, 5, dtype=f16)), {})},
        ("zolvane_cuda", "cublas_lowp_matmul"): {
            "empty float64 by bfloat16 batch": ((randn(0, 3, 4, dtype=f64), randn(0, 4, 5, dtype=bf)), {}),
            "float64 by bfloat16 vectors": ((randn(4, dtype=f64), randn(4, dtype=bf)), {})},
        ("zolvane_cuda", "cublas_lowp_baddbmm"): {
            "empty float32 self, float16 batches": ((randn(0, 3, 5), randn(0, 3, 4, dtype=f16),
                                                     randn(0, 4, 5, dtype=f16), 1.0, 1.0), {}),
            "empty float32/float16 batches, beta 0": ((randn(0, 3, 5), randn(0, 3, 4), randn(0, 4, 5, dtype=f16),
                                                       0.0, 1.0), {}),
            "float8 batch": ((randn(2, 3, 5, dtype=FP8), randn(2, 3, 4, dtype=FP8), randn(2, 4, 5, dtype=FP8),
                              1.0, 1.0), {})},
        ("zolvane_cuda", "cublas_lowp_linear_activation"): {
            "float16 operands, bfloat16 bias": ((randn(3, 4, dtype=f16), randn(6, 4, dtype=f16),
                                                  randn(6, dtype=bf), True), {}),
            "float16 4-D input, bfloat16 bias": ((randn(1, 2, 3, 4, dtype=f16), randn(6, 4, dtype=f16),
                                                   randn(6, dtype=bf), False), {})},
        ("zolvane_cuda", "cudnn_convolution_bias_add_act"): {
            "3-D input for a 4-D weight": ((randn(1, 2, 6), randn(3, 2, 3, 3), None, None, None, [1], [0], [1], False,
                                            [0], 1, None), {}),
            "float16 weight": ((randn(1, 2, 6, 6), randn(3, 2, 3, 3, dtype=f16), None, None, None, [1], [0], [1],
                                False, [0], 1, None), {})},
        ("zolvane_cuda", "cudnn_scaled_dot_product_attention"): {
            "causal with a mask": ((randn(1, 2, 5, 8), randn(1, 2, 7, 8), randn(1, 2, 7, 8),
                                    torch.ones(5, 7, dtype=torch.bool)), {"is_causal": True})},
        ("zolvane_inductor", "quantized_flashmix"): {
            "causal with a mask": ((randint8(1, 2, 5, 8), randint8(1, 2, 7, 8, seed=1),
                                    randn(1, 2, 7, 8), torch.tensor(0.05), torch.tensor(0.05),
                                    torch.ones(5, 7, dtype=torch.bool)), {"is_causal": True})},
    }
    return rows.get(key, {})


def _operand_slots(args, kwargs):
    """Where a call's tensor operands sit, tensors in list arguments included:
    (where, index, list item or None)."""
    slots = []
    for where, values in (("arg", dict(enumerate(args))), ("kw", kwargs)):
        for index, value in values.items():
            if isinstance(value, torch.Tensor):
                slots.append((where, index, None))
            elif isinstance(value, list):
                slots += [(where, index, item) for item, t in enumerate(value) if isinstance(t, torch.Tensor)]
    return slots


def _with_operand(args, kwargs, slot, change):
    """A copy of the call with the operand at `slot` changed by `change`."""
    call = {"arg": list(args), "kw": dict(kwargs)}
    where, index, item = slot
    operands = call[where]
    if item is None:
        operands[index] = change(operands[index])
    else:
        operands[index] = [change(t) if i == item else t for i, t in enumerate(operands[index])]
    return call["arg"], call["kw"]


# Every tensor operand of a sample in one dtype at once: the dtypes above and the
# 8-bit and wider integers, unsigned ones included, and float8 of the other kind.
WHOLE_CALL_DTYPES = MIXED_DTYPES + (torch.int8, torch.uint8, torch.int32, torch.uint32, torch.float8_e4m3fn)


def mixed_dtype_calls(key):
    """(description, args, kwargs) for `key`: each tensor operand of its CPU
    sample in turn in each dtype of MIXED_DTYPES, every operand in each dtype of
    WHOLE_CALL_DTYPES, then the reproduced mixes."""
    args, kwargs = ALL_SAMPLES[key]("cpu")
    calls = [(f"every operand in {dtype}", *map_tensors(args, kwargs, lambda t, d=dtype: _as_dtype(t, d)))
             for dtype in WHOLE_CALL_DTYPES]
    for slot in _operand_slots(args, kwargs):
        where, index, item = slot
        operand = (args if where == "arg" else kwargs)[index]
        operand = operand if item is None else operand[item]
        name = index if item is None else f"{index}[{item}]"
        calls += [(f"{name} in {dtype}", *_with_operand(args, kwargs, slot, lambda t, d=dtype: _as_dtype(t, d)))
                  for dtype in MIXED_DTYPES if dtype != operand.dtype]
    return calls + [(name, list(a), dict(k)) for name, (a, k) in _reproduced_mixes(key).items()]


MIXED_KEYS = sorted(key for key in ALL_SAMPLES if "cpu" in devices(key))


@pytest.mark.parametrize("key", MIXED_KEYS, ids=[row_id(k) for k in MIXED_KEYS])
def test_cpu_and_meta_agree_on_mixed_dtypes(key):
    """A mix the CPU refuses is refused on meta with an error of the same type,
    a mix meta refuses is refused on the CPU, and a mix both accept gives one
    shape, strides and dtype: what a compiler plans is what runs."""
    calls = mixed_dtype_calls(key)
    answers = run_calls_in_child(key, [(args, kwargs) for _, args, kwargs in calls])
    disagreements = [f"{description}: {outcome} {detail}"
                     for (description, _, _), (outcome, detail) in zip(calls, answers) if outcome in BAD_OUTCOMES]
    assert not disagreements, "\n".join(disagreements)


def _scaled_linear_on_meta(**changes):
    """The GPU-only float8 linear's sample on meta, with keyword changes; an
    input_dtype or weight_dtype change converts that operand."""
    args, kwargs = SAMPLES[("zolvane_cuda", "cublas_mixgemm_add_activation")]("meta")
    x, w = args
    x = x.to(changes.pop("input_dtype", x.dtype))
    w = w.to(changes.pop("weight_dtype", w.dtype))
    return lambda: torch.ops.zolvane_cuda.cublas_mixgemm_add_activation(x, w, **{**kwargs, **changes})


def _meta_of(dtype, *shape):
    return torch.empty(*shape, dtype=dtype, device="meta")


E5M2 = torch.float8_e5m2
# The GPU-only float8 linear has no CPU path to compare with: on meta it takes
# the dtype mixes its GPU product takes, in the dtype the GPU gives, and refuses
# the others with the GPU's messages.  (sample: (2, 3, 32) @ (16, 32).t() in
# float8 e4m3fn, bfloat16 out_dtype and addend)
CUDA_SCALED_LINEAR_DTYPES = {
    "bfloat16 bias for a float32 output": (
        _scaled_linear_on_meta(bias=_meta_of(torch.bfloat16, 16), out_dtype=torch.float32,
                               other=_meta_of(torch.float32, 2, 3, 16)), torch.float32),
    "e4m3fn by e5m2": (_scaled_linear_on_meta(weight_dtype=E5M2), torch.bfloat16),
    "float16 addend for a float8 output": (
        _scaled_linear_on_meta(out_dtype=None, other=_meta_of(torch.float16, 2, 3, 16)), FP8),
    "float16 bias for a bfloat16 output": (
        _scaled_linear_on_meta(bias=_meta_of(torch.float16, 16)),
        "Bias must be BFloat16 to compute BFloat16 output, but got Half"),
    "bfloat16 bias for a float16 output": (
        _scaled_linear_on_meta(bias=_meta_of(torch.bfloat16, 16), out_dtype=torch.float16,
                               other=_meta_of(torch.float16, 2, 3, 16)),
        "Bias must be Float16 to compute Half output, but got BFloat16"),
    "float32 bias": (_scaled_linear_on_meta(bias=_meta_of(torch.float32, 16)),
                     "Bias must be either Half or BFloat16, but got Float"),
    "two e5m2 operands": (_scaled_linear_on_meta(input_dtype=E5M2, weight_dtype=E5M2),
                          "Multiplication of two Float8_e5m2 matrices is not supported"),
    "float32 addend for a bfloat16 output": (
        _scaled_linear_on_meta(other=_meta_of(torch.float32, 2, 3, 16)),
        "other must have the same dtype as out (BFloat16) or be Float16/BFloat16 when out_dtype is Float8, got Float"),
    "float16 scale": (_scaled_linear_on_meta(scale_a=_meta_of(torch.float16, 1)),
                      "scale_a must be a float scalar, got Half"),
}


@pytest.mark.parametrize("case", sorted(CUDA_SCALED_LINEAR_DTYPES))
def test_cuda_scaled_linear_takes_on_meta_the_dtypes_its_gpu_product_takes(case):
    call, expected = CUDA_SCALED_LINEAR_DTYPES[case]
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match=re.escape(expected)):
            call()
    else:
        out = call()
        assert (tuple(out.shape), out.dtype) == ((2, 3, 16), expected)
