"""The zolvane backend under real TorchDynamo compiles whatever plain Inductor
compiles: dynamic shapes, autocast, higher-order ops, many input shapes, weights
quantized by torchao; and it leaves the process's TF32 state as it found it."""
import pytest
import torch
import torch.nn.functional as F
from torch._inductor.utils import run_and_get_code
from torchao.quantization import (Float8WeightOnlyConfig, Int8DynamicActivationInt8WeightConfig,
                                  Int8WeightOnlyConfig, quantize_)

from zolvane.compilers.entrydrive import zolvane_compile
from zolvane.compilers.reshaper import reshaper
from zolvane.dynamo.backends import zolvane as backend_module
from zolvane.fx_compiler import graphgrab as gg
from tests.support.flux import tiny_flux_inputs, tiny_flux_model
from tests.support.logs import LogRecorder


@pytest.fixture
def dynamo():
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


@pytest.fixture
def backend_calls(monkeypatch):
    """Every graph the zolvane backend compiles, with the shape guards its compile
    left in TorchDynamo's shape environment."""
    calls = []
    compile_fx = backend_module.compile_fx

    def recording(gm, example_inputs, **kwargs):
        compiled = compile_fx(gm, example_inputs, **kwargs)
        shape_env = torch._guards.TracingContext.get().fake_mode.shape_env
        calls.append(sorted(str(guard.expr) for guard in shape_env.guards))
        return compiled

    monkeypatch.setattr(backend_module, "compile_fx", recording)
    return calls


@pytest.fixture
def capture_log(monkeypatch):
    return LogRecorder.installed(monkeypatch, gg)


class _Cond(torch.nn.Module):
    def forward(self, x):
        return torch.cond(x.sum() > 0, lambda x: x.sin(), lambda x: x.cos() * 2, (x,))


class _Flex(torch.nn.Module):
    def forward(self, q, k, v):
        from torch.nn.attention.flex_attention import flex_attention

        return flex_attention(q, k, v, score_mod=lambda score, b, h, q_idx, kv_idx: score + (q_idx - kv_idx) * 0.1)


class _FloatInput(torch.nn.Module):
    def forward(self, x, scale: float):
        return torch.relu(x * scale) + 1


def _flux_case(autocast):
    model = tiny_flux_model()
    inputs = tiny_flux_inputs()
    return model, (), inputs, autocast


def _cond_case():
    x = torch.randn(4, 8)
    return _Cond(), (x,), {}, False


def _flex_case():
    torch.manual_seed(0)
    q, k, v = (torch.randn(1, 2, 16, 8) for _ in range(3))
    return _Flex(), (q, k, v), {}, False


def _float_case():
    return _FloatInput(), (torch.randn(4, 8), 2.5), {}, False


# (case, options of zolvane_compile, tolerance).  Every case failed on the export
# road before: lost metadata under dynamic shapes, a fatal export failure under
# autocast, higher-order ops whose subgraphs were dropped or that pre-dispatch
# export cannot trace.
CASES = [
    ("flux-dynamic", lambda: _flux_case(False), dict(dynamic=True), 1e-4),
    ("flux-autocast-bf16", lambda: _flux_case(True), {}, 2e-2),
    ("float-input-dynamic", _float_case, dict(dynamic=True), 1e-5),
    ("cond-pre-dispatch", _cond_case, dict(options={"pre_dispatch": True}), 1e-5),
    ("cond", _cond_case, dict(options={"pre_dispatch": False}), 1e-5),
    ("flex-attention-pre-dispatch", _flex_case, dict(options={"pre_dispatch": True}), 1e-4),
    ("flex-attention", _flex_case, dict(options={"pre_dispatch": False}), 1e-4),
]


@pytest.mark.parametrize("make_case, compile_kwargs, tol", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_compiles_what_inductor_compiles_and_matches_eager(dynamo, backend_calls, capture_log, make_case,
                                                           compile_kwargs, tol):
    model, args, kwargs, autocast = make_case()
    amp = torch.autocast("cpu", torch.bfloat16) if autocast else torch.autocast("cpu", enabled=False)
    with torch.no_grad(), amp:
        expected = model(*args, **kwargs)
        out = zolvane_compile(model, **compile_kwargs)(*args, **kwargs)
    expected, out = (expected[0], out[0]) if isinstance(expected, tuple) else (expected, out)
    torch.testing.assert_close(out, expected, rtol=tol, atol=tol)
    assert backend_calls, "nothing was compiled"
    # A fallback is never silent.
    fallbacks = [text for text in capture_log.texts("warning") if "falling back" in text]
    roads = {text.split(":")[0] for text in fallbacks}
    assert roads <= {"aot_export_module failed, falling back to make_fx",
                     "make_fx failed too, falling back to aot_autograd",
                     "aot_export_module failed, falling back to aot_autograd"}
    if autocast:  # a supported setup: its capture needs no fallback
        assert not capture_log.texts("warning")


class _MixedDtypeAttention(torch.nn.Module):
    """Query and key in float32 (as norms computed in float32 leave them), the
    value from a linear layer, which autocast runs in bfloat16: attention under
    autocast casts all three."""

    def __init__(self):
        super().__init__()
        self.to_v = torch.nn.Linear(32, 32)

    def forward(self, x):
        return F.scaled_dot_product_attention(x, x, self.to_v(x))


def test_autocast_attention_is_captured_whole_and_cast_as_eager(dynamo, capture_log):
    torch.manual_seed(0)
    model, x = _MixedDtypeAttention().eval(), torch.randn(1, 2, 16, 32)
    with torch.no_grad(), torch.autocast("cpu", torch.bfloat16):
        expected = model(x)
        out, (code,) = run_and_get_code(zolvane_compile(model, options={"graph_cache": False}), x)
    assert out.dtype == expected.dtype == torch.bfloat16
    torch.testing.assert_close(out, expected, rtol=2e-2, atol=2e-2)
    # The export road took it, and the attention reached zolvane's lowering whole.
    assert not capture_log.texts("warning")
    assert "extern_kernels.zolvane_aten_scaled_dot_product_attention(" in code


TORCHAO_CONFIGS = {
    "int8-weight-only": Int8WeightOnlyConfig,
    "float8-weight-only": Float8WeightOnlyConfig,
    "int8-dynamic": Int8DynamicActivationInt8WeightConfig,
}


def _linear_case():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(64, 64)).eval(), (torch.randn(4, 64),), {}


def _quantized_flux_case():
    return tiny_flux_model(), (), tiny_flux_inputs()


# model name: (make (model, args, kwargs), replace its modules after quantizing)
TORCHAO_MODELS = {
    "linear": (_linear_case, False),
    "flux": (_quantized_flux_case, False),
    # The replacement road runs the quantized linear layers as modules.
    "flux-reshaper": (_quantized_flux_case, True),
}


@pytest.mark.parametrize("model_name", list(TORCHAO_MODELS))
@pytest.mark.parametrize("config_name", list(TORCHAO_CONFIGS))
def test_torchao_quantized_models_compile_equal_to_eager(dynamo, backend_calls, capture_log, torchao_settings_undone,
                                                         config_name, model_name):
    make_case, replace = TORCHAO_MODELS[model_name]
    model, args, kwargs = make_case()
    quantize_(model, TORCHAO_CONFIGS[config_name]())
    with torch.no_grad():
        expected = model(*args, **kwargs)
        if replace:
            reshaper(model)
        # One graph either way; the second compile gets Inductor's code from its cache.
        for fullgraph in (True, False):
            torch._dynamo.reset()
            out = zolvane_compile(model, fullgraph=fullgraph)(*args, **kwargs)
            torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4, msg=f"fullgraph={fullgraph}")
    assert len(backend_calls) == 2
    # Quantized weights are tensor subclasses: aot_autograd's road, as in plain
    # Inductor, and an expected one.
    assert not capture_log.texts("warning")


def test_tf32_state_is_the_same_after_a_compiled_call_in_both_apis(dynamo):
    from tests.support.tf32 import tf32_state

    matmul = torch.backends.cuda.matmul
    saved = matmul.fp32_precision
    try:
        for user_state in ("none", "ieee", "tf32"):
            matmul.fp32_precision = user_state
            before = tf32_state()
            model = torch.nn.Linear(8, 8)
            with torch.no_grad():
                zolvane_compile(model)(torch.randn(2, 8))  # the default mode turns TF32 on around calls
            assert tf32_state() == before, user_state
    finally:
        matmul.fp32_precision = saved


def test_many_input_shapes_never_drop_to_eager(dynamo, backend_calls):
    """TorchDynamo's recompile limit (8) makes a frame run eagerly from then on;
    a zolvane_compile'd model keeps compiling, and other compiled code keeps the
    global limit."""
    limit = torch._dynamo.config.recompile_limit

    def f(x):
        return torch.sin(x) * 2

    compiled = zolvane_compile(f, dynamic=False)
    with torch.no_grad():
        for n in range(1, 13):
            x = torch.randn(n)
            torch.testing.assert_close(compiled(x), f(x))
    assert len(backend_calls) == 12
    assert torch._dynamo.config.recompile_limit == limit

    other_calls = []

    def g(x):
        return torch.cos(x) + 1

    other = torch.compile(g, backend=lambda gm, inputs: other_calls.append(1) or gm.forward, dynamic=False)
    for n in range(1, 13):
        other(torch.randn(n))
    assert len(other_calls) == limit


def test_store_hit_keeps_the_shape_guards_of_a_fresh_compile(dynamo, backend_calls):
    """Inductor adds a guard (the unfolded size at least 6) while it compiles
    this graph; a compile after a TorchDynamo reset must end with the same
    guards, whether or not the compiled graph is reused."""

    def f(x):
        return x.unfold(1, 4, 2).sum(-1)

    x = torch.randn(3, 10)
    with torch.no_grad():
        for _ in range(2):
            torch._dynamo.reset()
            torch.testing.assert_close(zolvane_compile(f, dynamic=True)(x), f(x))
    fresh, after_reset = backend_calls
    # Inductor may store a guard simplified ("s >= 6" for "Max(1, s//2 - 1) > 1"):
    # the two sets must admit exactly the same sizes.
    assert _sizes_admitted(after_reset) == _sizes_admitted(fresh)
    assert _sizes_admitted(fresh) != _sizes_admitted([])


def _sizes_admitted(guards, sizes=range(1, 13)):
    """The size assignments (for every symbol the guards name) that pass them all."""
    import itertools
    import re

    import sympy

    symbols = sorted({name for guard in guards for name in re.findall(r"\bs\d+\b", guard)})
    exprs = [sympy.sympify(guard) for guard in guards]
    admitted = set()
    for values in itertools.product(sizes, repeat=len(symbols)):
        assignment = {sympy.Symbol(name): value for name, value in zip(symbols, values)}
        if all(bool(expr.subs(assignment)) for expr in exprs):
            admitted.add(values)
    return frozenset(admitted)


PRE_DISPATCH_ONLY = {"aten.to.dtype", "aten._assert_tensor_metadata.default", "aten.flatten.using_ints"}


def _aten_ops(gm):
    return [str(node.target) for node in gm.graph.nodes if node.op == "call_function"]


@pytest.mark.parametrize("pre_dispatch", [False, True])
def test_inductor_gets_the_post_dispatch_graph(dynamo, monkeypatch, pre_dispatch):
    """Inductor compiles post-dispatch ATen; ops only a pre-dispatch capture
    keeps would run as per-call fallbacks in its generated code.  The graph the
    driver hands Inductor is no larger than the one Inductor's own road
    (aot_autograd with Inductor's decompositions) compiles."""
    from functorch.compile import make_boxed_func
    from torch._dynamo.backends.common import aot_autograd

    from zolvane.fx_compiler import fx_compiler as driver
    from zolvane.fx_compiler.decomps import select_decomp_table

    graphs = {"zolvane": [], "inductor": []}

    def recording_compiler(name):
        def compile_graph(gm, inputs, **kind):
            graphs[name].append(_aten_ops(gm))
            return make_boxed_func(gm.forward)

        return compile_graph

    monkeypatch.setattr(driver, "_inductor_compile_inner", recording_compiler("zolvane"))
    model, inputs = tiny_flux_model(), tiny_flux_inputs()
    with torch.no_grad():
        expected = model(**inputs)[0]
        out = zolvane_compile(model, options={"pre_dispatch": pre_dispatch, "graph_cache": False})(**inputs)[0]
        torch._dynamo.reset()
        inductor_road = aot_autograd(fw_compiler=recording_compiler("inductor"), decompositions=select_decomp_table())
        torch.compile(model, backend=inductor_road)(**inputs)
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
    (ours,), (theirs,) = graphs["zolvane"], graphs["inductor"]
    assert not PRE_DISPATCH_ONLY & set(ours)
    assert len(ours) <= len(theirs)
