"""The scaled-linear lowering: argument preparation of its extern kernels, the
thread-local algorithm index, the candidate list and compiled graphs that equal
eager mode; with the thread-local and broadcast-undoing helpers they use."""
import threading

import pytest
import torch

import zolvane.inductor.kernels.externs as externs
import zolvane.inductor.kernels.mixgemm as mixgemm
from support.inductor import SelectionRecorder, fresh_inductor
from zolvane.fx_compiler import config as fx_config
from zolvane.utils import slicing, states

ops = torch.ops.zolvane_inductor
KEY = externs.ALGO_IDX_KEY


# ---- helpers --------------------------------------------------------------------------


def test_slicing_undoes_a_broadcast_without_copying():
    scale = torch.tensor(0.25).expand(4, 6)
    one = slicing.only_keep_last_element(scale)
    assert one.shape == (1,) and one.item() == 0.25 and one.data_ptr() == scale.data_ptr()
    assert slicing.only_keep_last_element(torch.tensor(3.0)).shape == (1,)
    bias = torch.arange(6.0).expand(2, 4, 6)
    row = slicing.only_keep_last_dim(bias)
    assert row.shape == (6,) and torch.equal(row, torch.arange(6.0)) and row.data_ptr() == bias.data_ptr()


def test_thread_local_values_are_per_thread_and_restored():
    key = "zolvane_test_tls_key"
    assert states.get_obj_in_tls(key, "absent") == "absent"
    with states.obj_in_tls(key, 5):
        assert states.get_obj_in_tls(key) == 5
        seen = []
        thread = threading.Thread(target=lambda: seen.append(states.get_obj_in_tls(key, "absent")))
        thread.start()
        thread.join()
        assert seen == ["absent"]
        with pytest.raises(ValueError):
            with states.obj_in_tls(key, 9):
                raise ValueError
        assert states.get_obj_in_tls(key) == 5
    assert states.get_obj_in_tls(key, "absent") == "absent"


# ---- argument preparation ---------------------------------------------------------------


def _tensors():
    return {name: torch.full((1,), float(i + 2)) for i, name in enumerate(
        ("scale_a", "scale_b", "other", "bias", "scale_result"))}


@pytest.mark.parametrize(
    "present, markers",
    [
        ([], {}),
        # keyword order differs from the consumption order
        (["scale_a", "scale_b", "other", "bias", "scale_result"],
         {"scale_result": True, "bias": True, "other": True, "scale_b": True, "scale_a": True}),
        (["other", "scale_result"], {"scale_result": True, "other": True}),
        (["bias"], {"bias": False}),  # False marks a present operand too
    ],
)
def test_prepare_inputs_takes_the_extra_tensors_in_epilogue_order(present, markers):
    mat1, mat2 = torch.randn(3, 4), torch.randn(4, 5)
    tensors = _tensors()
    others = [tensors[name] for name in present] + [torch.zeros(1)]  # a surplus entry is ignored
    kwargs = {name: markers.get(name) for name in ("bias", "other", "scale_a", "scale_b", "scale_result")}
    input, weight, bias, other, scale_a, scale_b, scale_result = externs.prepare_inputs(
        mat1, mat2, others, kwargs["bias"], kwargs["other"], kwargs["scale_a"], kwargs["scale_b"],
        kwargs["scale_result"])
    assert input is mat1
    assert weight.shape == (5, 4) and weight.data_ptr() == mat2.data_ptr()
    got = {"bias": bias, "other": other, "scale_a": scale_a, "scale_b": scale_b, "scale_result": scale_result}
    for name, value in got.items():
        if name in present:
            assert torch.equal(value, tensors[name]), name
        else:
            assert value is None, name
    if "other" in present:
        assert other is tensors["other"]  # passed through unreduced


def test_a_marker_without_its_tensor_is_a_value_error_not_stop_iteration():
    calls = []

    def run():
        for _ in range(3):
            calls.append(externs.aten_mixgemm_add_activation_kernel(torch.randn(2, 4), torch.randn(4, 3),
                                                                    torch.ones(1), scale_a=True, bias=True))

    with pytest.raises(ValueError, match="bias"):
        run()
    assert calls == []


# ---- the cuBLASLt kernel's algorithm index ------------------------------------------------------


class FakeCudaOps:
    """Records the thread-local algorithm index each call of the op sees."""

    def __init__(self, fail=False):
        self.seen = []
        self.fail = fail

    def cublas_mixgemm_add_activation(self, input, weight, *args):
        self.seen.append(states.get_obj_in_tls(KEY, "absent"))
        if self.fail:
            raise RuntimeError("op failed")
        return input @ weight.t()


@pytest.mark.parametrize("before", ["absent", 7])
@pytest.mark.parametrize("algo_idx", [0, 3, -1])
@pytest.mark.parametrize("fail", [False, True])
def test_algorithm_index_holds_for_one_call_and_the_previous_value_returns(monkeypatch, before, algo_idx, fail):
    fake = FakeCudaOps(fail)
    monkeypatch.setattr(externs, "zolvane_cuda", fake)
    context = states.obj_in_tls(KEY, before) if before != "absent" else None
    if context:
        context.__enter__()
    try:
        call = lambda: externs.zolvane_cuda_mixgemm_add_activation_kernel(  # noqa: E731
            torch.randn(2, 4), torch.randn(4, 3), algo_idx=algo_idx)
        if fail:
            with pytest.raises(RuntimeError, match="op failed"):
                call()
        else:
            call()
        assert fake.seen == [algo_idx if algo_idx != 0 else before]
        assert states.get_obj_in_tls(KEY, "absent") == before
    finally:
        if context:
            context.__exit__(None, None, None)
    assert states.get_obj_in_tls(KEY, "absent") == "absent"


# ---- the lowering ---------------------------------------------------------------------------


def _fp8(*shape):
    return (torch.randn(*shape) * 2).to(torch.float8_e4m3fn)


def _case(with_epilogue):
    x, w = _fp8(6, 16), _fp8(10, 16)
    if not with_epilogue:
        return (x, w), {}
    return (x, w), dict(bias=torch.randn(10, dtype=torch.bfloat16), other=torch.randn(6, 10, dtype=torch.bfloat16),
                        activation="gelu", out_dtype=torch.bfloat16, scale_a=torch.tensor(0.5),
                        scale_b=torch.tensor(1.5), scale_result=torch.tensor(2.0))


def _graph(names):
    def fn(x, w, *tensors):
        kwargs = dict(zip(names, tensors))
        return ops.mixgemm_add_activation(x, w, kwargs.get("bias"), kwargs.get("other"), ACTIVATION[0],
                                          OUT_DTYPE[0], kwargs.get("scale_a"), kwargs.get("scale_b"),
                                          kwargs.get("scale_result"), USE_FAST_ACCUM[0]).float() + 1

    return fn


ACTIVATION, OUT_DTYPE, USE_FAST_ACCUM = [None], [None], [False]


def _compile(args, kwargs, use_fast_accum=False):
    from torch._inductor.utils import run_and_get_code

    names = [n for n in ("bias", "other", "scale_a", "scale_b", "scale_result") if n in kwargs]
    ACTIVATION[0], OUT_DTYPE[0], USE_FAST_ACCUM[0] = kwargs.get("activation"), kwargs.get("out_dtype"), use_fast_accum
    fn = _graph(names)
    tensors = [kwargs[n] for n in names]
    with torch.no_grad():
        out, code = run_and_get_code(torch.compile(fn, backend="zolvane"), *args, *tensors)
    return out, fn(*args, *tensors), "\n".join(code)


@pytest.mark.parametrize("with_epilogue", [False, True])
def test_compiled_scaled_linear_runs_the_reference_kernel_and_equals_eager(with_epilogue):
    args, kwargs = _case(with_epilogue)
    with fresh_inductor():
        out, expected, code = _compile(args, kwargs)
    assert "extern_kernels.zolvane_aten_mixgemm_add_activation(" in code
    torch.testing.assert_close(out, expected)


MARKERS = {"bias": True, "other": True, "scale_a": True, "scale_b": True, "scale_result": True}


@pytest.mark.parametrize(
    "max_autotune, settings, expected_names",
    [
        (True, {"inductor.max_autotune_cublaslt_algos": 3},
         [("cuda", 0), ("cuda", 1), ("cuda", 2), ("aten", None)]),
        (True, {"inductor.max_autotune_cublaslt_algos": 0}, [("aten", None)]),
        (True, {"cuda.disable": True}, [("aten", None)]),
        (True, {"cuda.optimize_scaled_gemm": False}, [("aten", None)]),
        (False, {"inductor.max_autotune_cublaslt_algos": 3}, [("cuda", 0)]),
    ],
)
def test_candidate_list_order_and_keywords(monkeypatch, max_autotune, settings, expected_names):
    def keep_reference(choices):
        return [c for c in choices if c.choice.name == "zolvane_aten_mixgemm_add_activation"] or choices[:1]

    recorder = SelectionRecorder(keep=keep_reference).install(monkeypatch)
    monkeypatch.setattr(mixgemm, "use_max_autotune", lambda: max_autotune)
    monkeypatch.setattr(mixgemm, "_on_cuda", lambda layout: True)  # as on a GPU
    args, kwargs = _case(with_epilogue=True)
    with fresh_inductor(), fx_config.patch(settings):
        if expected_names == [("cuda", 0)]:  # the cuBLASLt op refuses CPU tensors
            with pytest.raises(Exception, match="only supported on CUDA tensors"):
                _compile(args, kwargs)
        else:
            out, expected, _ = _compile(args, kwargs)
            torch.testing.assert_close(out, expected)
    (name, candidates, inputs), = recorder.calls
    assert name == "zolvane_mixgemm_add_activation" and inputs == 7
    common = {"activation": "gelu", "out_dtype": torch.bfloat16, "use_fast_accum": False, **MARKERS}
    want = [("zolvane_cuda_mixgemm_add_activation", {"algo_idx": i, **common}) if kind == "cuda"
            else ("zolvane_aten_mixgemm_add_activation", common) for kind, i in expected_names]
    assert candidates == want
    assert all(list(kw) == list(w[1]) for (_, kw), w in zip(candidates, want))  # keyword order too


@pytest.mark.parametrize("op_flag, setting, expected", [(True, False, True), (False, True, True),
                                                        (False, None, False)])
def test_fast_accumulation_can_be_switched_on_by_the_op_or_the_setting(monkeypatch, op_flag, setting, expected):
    recorder = SelectionRecorder().install(monkeypatch)
    args, _ = _case(with_epilogue=False)
    with fresh_inductor(), fx_config.patch(gemm_use_fast_accum=setting):
        _compile(args, {}, use_fast_accum=op_flag)
    (_, [(_, kwargs)], _), = recorder.calls
    assert kwargs == {"activation": None, "out_dtype": None, "use_fast_accum": expected}


def test_cublaslt_candidates_are_not_offered_for_cpu_graphs(monkeypatch):
    recorder = SelectionRecorder().install(monkeypatch)
    monkeypatch.setattr(mixgemm, "use_max_autotune", lambda: True)
    args, kwargs = _case(with_epilogue=False)
    with fresh_inductor():
        out, expected, _ = _compile(args, kwargs)
    assert [name for name, _ in recorder.calls[0][1]] == ["zolvane_aten_mixgemm_add_activation"]
    torch.testing.assert_close(out, expected)


def test_triton_linear_templates_follow_the_extern_candidates(monkeypatch):
    seen = []

    def extend(choices, args, layout, mm_layout, m, n, k, **epilogue):
        seen.append((len(choices), len(args), [int(s) for s in mm_layout.size], (int(m), int(n), int(k)),
                     epilogue))

    monkeypatch.setattr(mixgemm, "extend_triton_template_linear_choices", extend)
    args, kwargs = _case(with_epilogue=True)
    del kwargs["scale_result"]  # (applied by the op to fp8 results only)
    with fresh_inductor(), fx_config.patch({"inductor.fp8_linear_use_triton_template": True}):
        out, expected, _ = _compile(args, kwargs)
    torch.testing.assert_close(out, expected)
    assert seen == [(1, 6, [6, 10], (6, 10, 16), {
        "epilogue_ops": ["mul", "mul", "add", "add", "gelu"],
        "epilogue_tensor_args": [True, True, True, True, None],
        "epilogue_scalar_args": [None] * 5,
    })]


@pytest.mark.parametrize(
    "steps, templates",
    [
        (dict(bias=True, other=True, scale_a=True, scale_b=True, activation="gelu"), True),
        (dict(scale_result=True, activation="relu"), False),  # the op ignores it for a float32 result
    ],
)
def test_triton_linear_template_fuses_the_epilogue_under_the_interpreter(monkeypatch, steps, templates):
    from support.inductor import triton_kernels_on_cpu

    def keep_template(choices):
        return [c for c in choices if not hasattr(c, "choice")][:1] or choices[:1]

    recorder = SelectionRecorder(keep=keep_template).install(monkeypatch)
    monkeypatch.setattr(mixgemm, "use_max_autotune", lambda: True)
    args, full = _case(with_epilogue=True)
    kwargs = {name: full[name] for name in steps if name != "activation"}
    kwargs.update(activation=steps["activation"], out_dtype=torch.float32)
    kwargs = {k: (v.float() if isinstance(v, torch.Tensor) and v.dtype == torch.bfloat16 else v)
              for k, v in kwargs.items()}
    with triton_kernels_on_cpu(), fx_config.patch({"inductor.fp8_linear_use_triton_template": True}):
        out, expected, code = _compile(args, kwargs)
    names = [name for name, _ in recorder.calls[0][1]]
    assert any(n.startswith("template:") for n in names) == templates
    assert ("def triton_tem_" in code) == templates
    torch.testing.assert_close(out, expected, atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("through", ["options", "settings"])
def test_code_compiled_with_fast_accumulation_is_not_reused_without_it(monkeypatch, tmp_path, through):
    # O3 turns fast accumulation on, the default leaves it off: the same captured
    # graph, compiled into one Inductor cache directory (and one process).
    from torch._dynamo.utils import counters
    from torch._inductor.utils import fresh_cache, run_and_get_code

    from zolvane.fx_compiler.compile_cache.compiled_graph_entry import ArtifactStore

    monkeypatch.setattr(ArtifactStore, "_entries", {})  # the in-process store, empty

    (x, w), _ = _case(False)
    fn = _graph([])
    ACTIVATION[0], OUT_DTYPE[0], USE_FAST_ACCUM[0] = None, None, False
    seen = []
    with fresh_cache(dir=str(tmp_path)):
        for options in ({"gemm_use_fast_accum": True}, {}):
            torch._dynamo.reset()
            counters.clear()
            compile_options, settings = (options, {}) if through == "options" else ({}, options)
            with fx_config.patch(settings), torch.no_grad():
                _, code = run_and_get_code(torch.compile(fn, backend="zolvane", options=compile_options), x, w)
            code = "\n".join(code)
            seen.append((counters["inductor"]["fxgraph_cache_hit"], "use_fast_accum=True" in code,
                         "use_fast_accum=False" in code))
    assert seen == [(0, True, False), (0, False, True)]
