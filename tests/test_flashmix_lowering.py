"""The fused-attention lowering: registrations, tile heuristics, choice selection
and the compiled result, on the CPU (the template runs through Inductor's Triton
road under the interpreter)."""
import contextlib
import operator
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F
from torch._inductor.utils import run_and_get_code

import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend
from support.inductor_triton import SelectionRecorder, triton_on_cpu
from support.logs import LogRecorder
from zolvane.inductor.kernels import flashmix
from zolvane.utils import checks

ATEN = "zolvane_aten_scaled_dot_product_attention"
CUDNN = "zolvane_cuda_cudnn_scaled_dot_product_attention"
QUANT = "aten_quantized_flashmix"


def compile_and_run(fn, *args, options=None):
    """Runs ``fn`` compiled by the zolvane backend (caches off, so that every
    call lowers afresh); returns the result and the generated code."""
    torch._dynamo.reset()
    with torch.no_grad():
        out, code = run_and_get_code(
            torch.compile(fn, backend="zolvane", options={"graph_cache": False, **(options or {})}), *args)
    return out, "\n".join(code)


def sdpa(q, k, v, **kwargs):
    return F.scaled_dot_product_attention(q, k, v, **kwargs)


def qkv(lq=40, lk=40, d=64, dtype=torch.float16, heads=2, kv_heads=None, seed=0):
    g = torch.Generator().manual_seed(seed)
    kv_heads = kv_heads or heads
    return (torch.randn(1, heads, lq, d, generator=g).to(dtype), torch.randn(1, kv_heads, lk, d, generator=g).to(dtype),
            torch.randn(1, kv_heads, lk, d, generator=g).to(dtype))


# ---- module objects --------------------------------------------------------------------


def test_import_registers_the_three_patterns_and_the_grid():
    from torch._inductor.fx_passes.post_grad import pass_patterns

    handlers = {getattr(entry, "handler", None) for entries in pass_patterns[1].patterns.values() for entry in entries}
    for handler in (flashmix.sdpa_lowering, flashmix.flash_attention_lowering, flashmix.quantized_flashmix_lowering):
        assert handler in handlers
    assert flashmix.flashmix_grid(2, 24, 4096, 64, {"BLOCK_M": 128}) == (32, 48, 1)
    assert flashmix.flashmix_grid(2, 24, 4097, 256, {"BLOCK_M": 128}) == (33, 48, 1)


def _flash_graph(index):
    graph = torch.fx.Graph()
    q, k, v = (graph.placeholder(name) for name in "qkv")
    attention = graph.call_function(torch.ops.aten._scaled_dot_product_flash_attention.default, (q, k, v, 0.0, True))
    graph.output(graph.call_function(operator.getitem, (attention, index)))
    return graph


@pytest.mark.parametrize("index, matches", [(0, True), (1, False)])
def test_flash_pattern_replaces_the_attention_output_only(index, matches):
    from torch._inductor.fx_passes.post_grad import pass_patterns

    pattern = next(entry.pattern for entries in pass_patterns[1].patterns.values() for entry in entries
                   if getattr(entry, "handler", None) is flashmix.flash_attention_lowering)
    getitem = next(node for node in _flash_graph(index).nodes if node.target is operator.getitem)
    assert bool(pattern.match(getitem)) is matches  # item 1 is the logsumexp


@pytest.mark.parametrize("key_batch, applies", [(1, True), (2, False)])
def test_flash_pattern_applies_to_the_calls_the_lowering_takes(key_batch, applies):
    getitem = next(node for node in _flash_graph(0).nodes if node.target is operator.getitem)
    for node, batch in zip(getitem.args[0].args[:3], (1, key_batch, key_batch)):
        node.meta["val"] = torch.empty(batch, 2, 16, 32, device="meta")
    with torch.no_grad():
        assert flashmix.flashmix_lowering_extra_check(SimpleNamespace(output_node=lambda: getitem)) is applies


# ---- heuristic tile configurations ------------------------------------------------------


def _configs(kind, head_dim, nq, nk, causal=False):
    fn = flashmix.flashmix_heuristic_configs if kind == "flash" else flashmix.fused_quantized_attention_heuristic_configs
    configs = fn(head_dim, nq, nk, is_dropout=False, is_causal=causal, layout=SimpleNamespace(device=torch.device("cpu")))
    for c in configs:
        assert list(c.kwargs) == ["BLOCK_M", "BLOCK_N", "BLOCK_K", "BLOCK_DMODEL"]
    return [(*c.kwargs.values(), c.num_warps, c.num_stages) for c in configs]


@pytest.mark.parametrize("kind, sm90, head_dim, nq, nk, causal, autotune, expected", [
    # A repeated row vanishes.
    ("flash", False, 64, 4096, 4096, False, True,
     [(128, 128, 64, 64, 4, 2), (128, 64, 32, 64, 4, 2), (128, 128, 32, 64, 4, 2), (128, 64, 64, 64, 4, 3),
      (128, 128, 32, 64, 8, 2)]),
    ("flash", False, 64, 4096, 4096, False, False, [(128, 128, 64, 64, 4, 2)]),
    # Short key sequences narrow BLOCK_N, and rows that become equal collapse.
    ("flash", False, 64, 4096, 50, False, True,
     [(128, 64, 64, 64, 4, 2), (128, 64, 32, 64, 4, 2), (128, 64, 64, 64, 4, 3), (128, 64, 32, 64, 8, 2)]),
    ("flash", False, 64, 32, 33, False, False, [(32, 64, 64, 64, 4, 2)]),
    ("flash", True, 64, 4096, 4096, False, False, [(64, 64, 64, 64, 4, 1)]),
    ("flash", True, 64, 4096, 4096, True, False, [(64, 64, 32, 64, 4, 2)]),
    ("quant", True, 128, 4096, 4096, False, False, [(128, 128, 64, 128, 4, 2)]),
    # Bounds include their value; the padded head dimension has a floor.
    ("flash", False, 17, 4096, 4096, False, False, [(128, 128, 32, 32, 4, 2)]),
    ("flash", False, 8, 4096, 4096, False, False, [(128, 128, 16, 16, 4, 2)]),
    ("quant", False, 8, 4096, 4096, False, False, [(128, 64, 32, 32, 4, 3)]),
    ("flash", False, 40, 4096, 4096, False, False, [(128, 64, 16, 64, 4, 2)]),
    ("flash", False, 256, 4096, 4096, True, False, [(64, 32, 64, 256, 4, 3)]),
    ("flash", False, 257, 4096, 4096, False, True, []),
    ("quant", True, 257, 4096, 4096, False, False, []),
])
def test_heuristic_configs(monkeypatch, kind, sm90, head_dim, nq, nk, causal, autotune, expected):
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda op, major, minor, device=None: sm90)
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: autotune)
    assert _configs(kind, head_dim, nq, nk, causal) == expected


def test_warp_cap_follows_the_layout_device(monkeypatch):
    # Older tables (the current device), sm_90 output device: 8 warps become 4,
    # and the row that then repeats an earlier one is dropped.
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda op, major, minor, device=None: device is not None)
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: True)
    configs = flashmix.flashmix_heuristic_configs(64, 4096, 4096, layout=SimpleNamespace(device=torch.device("cuda", 0)))
    assert [(c.num_warps, c.kwargs["BLOCK_N"], c.kwargs["BLOCK_K"]) for c in configs] == [
        (4, 128, 64), (4, 64, 32), (4, 128, 32), (4, 64, 64)]


@pytest.mark.parametrize("name", ["_FLASH_SM90_TABLES", "_FLASH_SM80_TABLES", "_QUANT_SM90_TABLES",
                                  "_QUANT_SM80_TABLES"])
def test_every_table_row_fits_its_head_dimension_bound(name):
    tables = getattr(flashmix, name)
    assert sorted(tables) == list(flashmix._HEAD_DIM_BOUNDS)
    floor = 32 if "QUANT" in name else 16
    warps = {2, 4} if "SM90" in name else {4, 8}
    stages = {1, 2, 3, 4} if "SM90" in name else {2, 3, 4}
    for bound, pair in tables.items():
        padded = max(flashmix.next_power_of_2(bound), floor)
        for table in pair:
            rows = [tuple(int(x) for x in entry.split(".")) for entry in table.split(" ")]
            if "QUANT" in name:
                assert len(rows) == len(set(rows)) == 12
            for m, n, k, w, s in rows:
                assert m in (64, 128) and n in (32, 64, 128) and padded % k == 0 and k >= floor
                assert w in warps and s in stages


# ---- choice selection -------------------------------------------------------------------


@pytest.fixture
def recorder(monkeypatch):
    return SelectionRecorder(flashmix, monkeypatch)


@pytest.fixture
def on_cpu_triton():
    with triton_on_cpu():
        yield


def collapsed(kinds):
    """Kinds in order, a run of template choices as "triton+"."""
    out = []
    for kind in kinds:
        if kind == "triton" and out and out[-1] in ("triton", "triton+"):
            out[-1] = "triton+"
        else:
            out.append(kind)
    return out


@pytest.mark.parametrize("options, autotune, kinds", [
    ({}, True, [ATEN, CUDNN, "triton+"]),
    ({}, False, [ATEN]),
    ({"inductor.enable_cudnn_sdpa": False}, True, [ATEN, "triton+"]),
    ({"inductor.force_cudnn_sdpa": True}, True, [CUDNN]),
    ({"inductor.force_triton_sdpa": True}, True, ["triton+"]),
    ({"inductor.force_triton_sdpa": True}, False, ["triton"]),
])
def test_sdpa_choices_and_force_switches(monkeypatch, recorder, on_cpu_triton, options, autotune, kinds):
    monkeypatch.setattr(flashmix, "use_max_autotune", autotune and (lambda: True) or (lambda: False))
    monkeypatch.setattr(torch.backends.cudnn, "version", lambda: 90100)
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda *a, **k: False)
    q, k, v = qkv(lq=48, lk=48, d=40)
    out, code = compile_and_run(sdpa, q, k, v, options=options)
    (selection,) = recorder.calls
    assert selection.name == "zolvane_flashmix" and collapsed(selection.kinds) == kinds
    torch.testing.assert_close(out, sdpa(q.float(), k.float(), v.float()).half(), atol=2e-3, rtol=2e-3)


def test_template_first_when_faster_than_aten(monkeypatch, recorder, on_cpu_triton):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: False)
    monkeypatch.setattr(checks, "cuda_capability_compare", lambda op, *a, **k: op == "lt")
    monkeypatch.setattr(torch.cuda, "get_device_name", lambda index=None: "NVIDIA GeForce RTX 4090")
    q, k, v = qkv(lq=48, lk=48, d=64)
    compile_and_run(sdpa, q, k, v, options={"triton.fuse_attention_allow_fp16_reduction": True})
    assert recorder.last.kinds == ["triton"]
    assert "tl.float16" in recorder.last.choices[0].description


@pytest.mark.parametrize("version, head_dim, offered", [(8905, 64, True), (8905, 72, False), (8906, 72, True),
                                                         (None, 64, False)])
def test_cudnn_candidate_by_cudnn_version(monkeypatch, recorder, version, head_dim, offered):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: True)
    monkeypatch.setattr(torch.backends.cudnn, "version", lambda: version)
    compile_and_run(sdpa, *qkv(lq=16, lk=16, d=head_dim, dtype=torch.float32))
    assert (CUDNN in recorder.last.kinds) is offered


def test_mask_admits_the_aten_kernel_only(monkeypatch, recorder, on_cpu_triton):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: True)
    q, k, v = qkv(lq=24, lk=40)
    mask = torch.randn(1, 1, 24, 40).half()
    out, _ = compile_and_run(lambda q, k, v, m: sdpa(q, k, v, attn_mask=m), q, k, v, mask)
    selection = recorder.last
    assert selection.kinds == [ATEN] and len(selection.input_nodes) == 4
    assert selection.choices[0].kwargs == {"dropout_p": 0.0, "is_causal": False, "scale": None}
    torch.testing.assert_close(out, sdpa(q, k, v, attn_mask=mask))


def test_causal_with_more_queries_than_keys_stays_with_aten(monkeypatch, recorder, on_cpu_triton):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: True)
    q, k, v = qkv(lq=64, lk=32)
    out, _ = compile_and_run(lambda q, k, v: sdpa(q, k, v, is_causal=True), q, k, v)
    assert "triton" not in recorder.last.kinds
    torch.testing.assert_close(out, sdpa(q, k, v, is_causal=True))


def test_both_force_switches_are_refused(recorder):
    with pytest.raises(Exception, match="'inductor.force_cudnn_sdpa' and 'inductor.force_triton_sdpa' are both True"):
        compile_and_run(sdpa, *qkv(dtype=torch.float32),
                        options={"inductor.force_cudnn_sdpa": True, "inductor.force_triton_sdpa": True})
    assert recorder.calls == []


def _without_cudnn_op(monkeypatch):
    monkeypatch.setattr(flashmix, "zolvane_cuda_cudnn_sdpa", None)


def _without_aten_gemms(monkeypatch):
    monkeypatch.setattr(flashmix, "use_aten_gemm_kernels", lambda: False)


# A forced kind that cannot run the call leaves it to the aten kernel, as plain
# Inductor runs it, and says so: (switch, what rules the forced kind out, call
# keywords, the warning, the choice compiled).  The cuDNN op is offered whatever
# the device; on the CPU it runs the aten kernel itself.
FORCED_ELSEWHERE = {
    "cuDNN op missing": ("force_cudnn_sdpa", _without_cudnn_op, {},
                         "force_cudnn_sdpa is set but CUDNN SDPA is not available", ATEN),
    "cuDNN with a mask": ("force_cudnn_sdpa", None, {"attn_mask": True},
                          "force_cudnn_sdpa is set but the cuDNN attention op does not take this call "
                          "(torch.float32 on cpu, with a mask); it runs the aten attention kernel", ATEN),
    "cuDNN op on the CPU": ("force_cudnn_sdpa", None, {},
                            "force_cudnn_sdpa is set but the cuDNN attention op does not take this call "
                            "(torch.float32 on cpu); it runs the aten attention kernel", CUDNN),
    "Triton template on the CPU": ("force_triton_sdpa", None, {},
                                   "force_triton_sdpa is set but the Triton attention template does not take this "
                                   "call (torch.float32 on cpu); it runs the aten attention kernel", ATEN),
    "Triton template, no aten GEMMs": ("force_triton_sdpa", _without_aten_gemms, {}, "force_triton_sdpa is set",
                                       ATEN),
}


@pytest.mark.parametrize("case", list(FORCED_ELSEWHERE))
def test_a_forced_kind_that_cannot_run_the_call_leaves_it_to_aten(monkeypatch, recorder, case):
    switch, rule_out, kwargs, warning, compiled = FORCED_ELSEWHERE[case]
    if rule_out:
        rule_out(monkeypatch)
    monkeypatch.setattr(torch.backends.cudnn, "version", lambda: 90100)
    log = LogRecorder.installed(monkeypatch, flashmix)
    flashmix._warn_once.cache_clear()
    q, k, v = qkv(lq=16, lk=16, d=32, dtype=torch.float32)
    mask = torch.randn(1, 1, 16, 16) if kwargs.get("attn_mask") else None
    out, code = compile_and_run(lambda q, k, v: sdpa(q, k, v, attn_mask=mask), q, k, v,
                                options={f"inductor.{switch}": True})
    assert recorder.last.kinds == [compiled] and f"extern_kernels.{compiled}(" in code
    (text,) = log.texts("warning")
    assert text.startswith(warning)
    torch.testing.assert_close(out, sdpa(q, k, v, attn_mask=mask))


# ---- compiled results --------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [
    {},
    {"is_causal": True, "scale": 0.3},
    {"dropout_p": 0.0, "enable_gqa": True},
])
def test_sdpa_through_the_backend_runs_the_extern_kernel(recorder, kwargs):
    heads = 2 if "enable_gqa" not in kwargs else 4
    q, k, v = qkv(lq=24, lk=24, d=32, dtype=torch.float32, heads=heads, kv_heads=2)
    q = q.transpose(1, 2).contiguous().transpose(1, 2)  # a non-contiguous query
    out, code = compile_and_run(lambda q, k, v: sdpa(q, k, v, **kwargs), q, k, v)
    assert f"extern_kernels.{ATEN}(" in code
    assert recorder.last.name == "zolvane_flashmix"
    torch.testing.assert_close(out, sdpa(q, k, v, **kwargs))


def test_layout_follows_the_calls_own_arguments(recorder):
    # For a (batch, row, head)-ordered query aten's plain kernel keeps that order
    # in its output while with dropout another kernel returns a contiguous one;
    # the compiled code checks the stride it was promised.
    q, k, v = qkv(lq=24, lk=24, d=32, dtype=torch.float32)
    q = q.transpose(1, 2).contiguous().transpose(1, 2)
    out, _ = compile_and_run(lambda q, k, v: sdpa(q, k, v, dropout_p=0.5), q, k, v)
    assert out.shape == q.shape and torch.isfinite(out).all()


def test_disabled_lowering_leaves_sdpa_to_inductor(recorder):
    q, k, v = qkv(dtype=torch.float32)
    for options in ({"inductor.disable": True}, {"inductor.optimize_attention": False}):
        out, code = compile_and_run(sdpa, q, k, v, options=options)
        assert recorder.calls == [] and ATEN not in code
        torch.testing.assert_close(out, sdpa(q, k, v))


@pytest.mark.parametrize("lq, lk, d, causal", [
    (72, 80, 64, True),    # two head-dimension tiles, ragged query and key blocks
    (40, 40, 80, False),   # head dimension below TILES * BLOCK_K
    (17, 33, 16, False),   # one tile (BLOCK_DMODEL == BLOCK_K)
])
def test_template_kernel_matches_sdpa(monkeypatch, recorder, on_cpu_triton, lq, lk, d, causal):
    q, k, v = qkv(lq=lq, lk=lk, d=d)
    out, code = compile_and_run(lambda q, k, v: sdpa(q, k, v, is_causal=causal), q, k, v,
                                options={"inductor.force_triton_sdpa": True})
    assert recorder.last.kinds == ["triton"] and "def _attn_fwd_inner(" in code
    torch.testing.assert_close(out.float(), sdpa(q.float(), k.float(), v.float(), is_causal=causal),
                               atol=2e-3, rtol=2e-3)


# ---- SDPA as models call it: every call plain Inductor compiles ---------------------------


def _inputs(q_shape, kv_shape=None, v_head=None, dtype=torch.float16):
    g = torch.Generator().manual_seed(3)
    kv_shape = kv_shape or q_shape
    v_shape = (*kv_shape[:-1], v_head or kv_shape[-1])
    return [torch.randn(*shape, generator=g).to(dtype) for shape in (q_shape, kv_shape, v_shape)]


def _bool_mask(lq, lk):
    return torch.ones(lq, lk, dtype=torch.bool).tril(diagonal=lk - lq)


# (inputs, call keywords, dimensions marked dynamic, whether the attention
# lowering takes it, whether the template applies)
SDPA_CALLS = {
    "2-D": (lambda: _inputs((24, 32), dtype=torch.float32), {}, (), False, False),
    "3-D": (lambda: _inputs((2, 24, 32)), {}, (), False, False),
    "4-D": (lambda: _inputs((1, 2, 24, 32)), {}, (), True, True),
    "5-D": (lambda: _inputs((1, 2, 2, 24, 32)), {}, (), False, False),
    "broadcast batch": (lambda: _inputs((2, 2, 24, 32), (1, 2, 24, 32)), {}, (), False, False),
    "GQA": (lambda: _inputs((1, 4, 24, 32), (1, 2, 24, 32)), {"enable_gqa": True}, (), True, False),
    "value head size 64": (lambda: _inputs((1, 2, 24, 32), v_head=64), {}, (), True, False),
    "float mask": (lambda: _inputs((1, 2, 24, 32)) + [torch.randn(1, 1, 24, 24).half()], {}, (), True, False),
    "bool mask": (lambda: _inputs((1, 2, 16, 32), (1, 2, 24, 32)) + [_bool_mask(16, 24)], {}, (), True, False),
    "causal, fewer queries": (lambda: _inputs((1, 2, 16, 32), (1, 2, 24, 32)), {"is_causal": True}, (), True, True),
    "causal, more queries": (lambda: _inputs((1, 2, 24, 32), (1, 2, 16, 32)), {"is_causal": True}, (), True, False),
    "dynamic lengths": (lambda: _inputs((1, 2, 40, 32), (1, 2, 48, 32)), {}, (2,), True, True),
}

# (options, whether on Inductor's Triton road on the CPU, where templates may be
# offered)
SDPA_OPTIONS = {
    "default": ({}, False),
    "pattern matcher off": ({"inductor.pattern_matcher": False}, False),
    "Triton templates allowed": ({}, True),
    "force_triton_sdpa": ({"inductor.force_triton_sdpa": True}, True),
}


def _compiled(fn, inputs, dynamic_dims, backend, options=None, triton=False):
    torch._dynamo.reset()
    inputs = [x.clone() for x in inputs]
    for x in inputs[:3]:
        for dim in dynamic_dims:
            torch._dynamo.mark_dynamic(x, dim)
    kwargs = {"options": {"graph_cache": False, **options}} if backend == "zolvane" else {}
    with triton_on_cpu() if triton else contextlib.nullcontext(), torch.no_grad():
        return torch.compile(fn, backend=backend, **kwargs)(*inputs)


@pytest.mark.parametrize("case", list(SDPA_CALLS))
def test_sdpa_calls_compile_as_in_eager(recorder, case):
    make_inputs, kwargs, dynamic_dims, lowered, template = SDPA_CALLS[case]
    inputs = make_inputs()

    def fn(q, k, v, mask=None):
        return F.scaled_dot_product_attention(query=q, key=k, value=v, attn_mask=mask, **kwargs)

    expected = fn(*(x if x.dtype == torch.bool else x.float() for x in inputs))
    try:
        _compiled(fn, inputs, dynamic_dims, "inductor")
    except Exception:  # nothing to match where plain Inductor fails itself
        pytest.skip("plain Inductor does not compile this call")
    for name, (options, triton) in SDPA_OPTIONS.items():
        # Inductor's own kernels do not run on the CPU's Triton road; a lowered
        # call compiles to the attention kernel alone.
        if triton and not (template if name == "force_triton_sdpa" else lowered):
            continue
        recorder.calls.clear()
        out = _compiled(fn, inputs, dynamic_dims, "zolvane", options, triton)
        torch.testing.assert_close(out.float(), expected, atol=3e-3, rtol=3e-3, msg=f"{case}, {name}")
        assert bool(recorder.calls) is (lowered and name != "pattern matcher off"), name
        if name == "force_triton_sdpa":
            assert recorder.last.kinds == ["triton"]


def test_sdpa_with_dropout_runs_the_aten_kernel(recorder):
    # Dropout draws random numbers: the compiled call drops about the right share.
    q, k, v = _inputs((1, 2, 64, 32), dtype=torch.float32)
    out = _compiled(lambda q, k, v: sdpa(q, k, v, dropout_p=0.5), [q, k, v], (), "zolvane", {})
    assert recorder.last.kinds == [ATEN]
    # Each output row is the kept share of weights summing to 1, times 2.
    assert out.shape == q.shape and 0.5 < _compiled(lambda q, k, v: sdpa(q, k, torch.ones_like(v), dropout_p=0.5),
                                                    [q, k, v], (), "zolvane", {}).mean().item() < 1.5


# ---- quantized attention -------------------------------------------------------------------


def quantized(q, k, v, q_scale, k_scale, **kwargs):
    return torch.ops.zolvane_inductor.quantized_flashmix(q, k, v, q_scale, k_scale, **kwargs)


def quantized_inputs(dtype=torch.int8, key_dtype=None, lq=40, lk=48, d=64, scale_shape="row"):
    g = torch.Generator().manual_seed(1)
    key_dtype = key_dtype or dtype

    def quantize(x, dt):
        if dt == torch.int8:
            return x.mul(20).round().clamp(-127, 127).to(dt)
        return x.to(dt)

    q = quantize(torch.randn(1, 2, lq, d, generator=g), dtype)
    k = quantize(torch.randn(1, 2, lk, d, generator=g), key_dtype)
    v = torch.randn(1, 2, lk, d, generator=g).half()
    if scale_shape == "row":
        q_scale = torch.rand(1, 2, lq, 1, generator=g) * 0.05 + 0.01
        k_scale = torch.rand(1, 2, lk, 1, generator=g) * 0.05 + 0.01
    else:  # one scale for the whole tensor
        q_scale, k_scale = torch.tensor([0.03]), torch.tensor([0.02])
    return q, k, v, q_scale, k_scale


def test_quantized_attention_through_the_backend_runs_the_reference_op(recorder):
    inputs = quantized_inputs()
    out, code = compile_and_run(lambda *a: quantized(*a, is_causal=True), *inputs)
    assert recorder.last.name == "zolvane_quantized_flashmix" and recorder.last.kinds == [QUANT]
    assert f"extern_kernels.{QUANT}(" in code
    torch.testing.assert_close(out, quantized(*inputs, is_causal=True))


@pytest.mark.parametrize("inputs, kwargs", [
    (dict(dtype=torch.float16), {}),                                  # not 8-bit
    (dict(dtype=torch.float8_e4m3fn, key_dtype=torch.float16), {}),   # key of another dtype
    (dict(scale_shape="tensor"), {}),                                 # per-tensor scales
    (dict(d=72 + 4), {}),                                             # head dimension not a multiple of 8
    (dict(lq=64, lk=32), {"is_causal": True}),                        # more queries than keys, causal
    (dict(), {"dropout_p": 0.1}),
])
def test_quantized_template_only_where_it_reads_its_inputs_right(monkeypatch, recorder, on_cpu_triton, inputs,
                                                                  kwargs):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: True)
    args = quantized_inputs(**inputs)
    out, _ = compile_and_run(lambda *a: quantized(*a, **kwargs), *args)
    assert recorder.last.kinds == [QUANT]
    if not kwargs.get("dropout_p"):
        torch.testing.assert_close(out, quantized(*args, **kwargs))


def test_quantized_mask_travels_as_the_last_input(monkeypatch, recorder):
    q, k, v, qs, ks = quantized_inputs()
    mask = torch.randn(1, 1, 40, 48).half()
    out, _ = compile_and_run(lambda *a: quantized(*a[:5], attn_mask=a[5]), q, k, v, qs, ks, mask)
    assert recorder.last.kinds == [QUANT] and len(recorder.last.input_nodes) == 6
    torch.testing.assert_close(out, quantized(q, k, v, qs, ks, attn_mask=mask))


@pytest.mark.parametrize("autotune", [True, False])
def test_quantized_template_kernel_matches_the_reference(monkeypatch, recorder, on_cpu_triton, autotune):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: autotune)
    inputs = quantized_inputs(lq=40, lk=48, d=64)
    out, code = compile_and_run(lambda *a: quantized(*a, is_causal=True), *inputs)
    kinds = recorder.last.kinds
    assert set(kinds) == {"triton"} and (len(kinds) > 1) is autotune
    assert all(len(c.input_nodes) == 5 for c in recorder.last.choices)
    torch.testing.assert_close(out, quantized(*inputs, is_causal=True), atol=2e-3, rtol=2e-3)


def test_e4m3_template_needs_compute_capability_8_9(monkeypatch):
    from torch._inductor.virtualized import V

    def node(dtype, size):
        return SimpleNamespace(get_dtype=lambda: dtype, get_size=lambda: size)

    q, k = node(torch.float8_e4m3fn, [1, 2, 40, 64]), node(torch.float8_e4m3fn, [1, 2, 48, 64])
    qs, ks = node(torch.float32, [1, 2, 40, 1]), node(torch.float32, [1, 2, 48, 1])
    sizevars = SimpleNamespace(statically_known_list_equals=lambda a, b: list(a) == list(b))
    on_cuda = SimpleNamespace(device=torch.device("cuda", 0))
    with V.set_graph_handler(SimpleNamespace(sizevars=sizevars)):
        for capability, ok in (((8, 0), False), ((8, 9), True), ((9, 0), True)):
            monkeypatch.setattr(checks, "cuda_capability_compare",
                                lambda op, major, minor, device=None: capability >= (major, minor))
            assert flashmix._quantized_template_ok(q, k, qs, ks, on_cuda) is ok


@pytest.mark.gpu
@pytest.mark.parametrize("dtype, causal", [(torch.float16, True), (torch.bfloat16, False)])
def test_template_on_the_gpu_matches_sdpa(recorder, dtype, causal):
    q, k, v = (x.cuda() for x in qkv(lq=300, lk=300, d=128, dtype=dtype))
    out, _ = compile_and_run(lambda q, k, v: sdpa(q, k, v, is_causal=causal), q, k, v,
                             options={"inductor.force_triton_sdpa": True})
    assert recorder.last.kinds == ["triton"]
    torch.testing.assert_close(out, sdpa(q, k, v, is_causal=causal), atol=2e-2, rtol=2e-2)


def test_inputs_computed_in_the_graph_keep_the_strides_the_layout_assumed(recorder):
    # Query and key are fresh pointwise results over transposed views: Inductor
    # picks their strides late unless the lowering fixes them.
    def fn(x, y, v):
        q = x.view(1, 24, 2, 32).transpose(1, 2) * 2 + 1
        k = torch.sin(y.view(1, 24, 2, 32).transpose(1, 2))
        return sdpa(q, k, v.view(1, 24, 2, 32).permute(0, 2, 1, 3))

    x, y, v = (torch.randn(1, 24, 64) for _ in range(3))
    out, _ = compile_and_run(fn, x, y, v)
    torch.testing.assert_close(out, fn(x, y, v))


@pytest.mark.parametrize("newer_triton, descriptor_store, template", [(False, False, False), (True, False, True),
                                                                     (False, True, True)])
def test_dynamic_shapes_exclude_the_template_only_on_old_triton(monkeypatch, recorder, on_cpu_triton, newer_triton,
                                                                descriptor_store, template):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: True)
    monkeypatch.setattr(flashmix, "is_dynamic", lambda *nodes: True)
    monkeypatch.setattr(checks, "triton_version_compare", lambda op, version: newer_triton)
    monkeypatch.setattr(flashmix, "has_triton_language", lambda name: descriptor_store)
    compile_and_run(sdpa, *qkv(lq=32, lk=32, d=64))
    assert ("triton" in recorder.last.kinds) is template
    compile_and_run(quantized, *quantized_inputs())  # the quantized template never takes dynamic shapes
    assert recorder.last.kinds == [QUANT]
