"""Graph capture before compilation: the three roads on a real module, the
fallbacks of a failed export, and the pre-trace pass hook."""
import contextlib
import types
import unittest.mock

import pytest
import torch
from functorch.compile import make_boxed_func

from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler import graphgrab as gg
from zolvane.fx_compiler import rewritekit
from tests.support.logs import LogRecorder

PASSES = "Applying pre trace fx passes"
GRAD_OFF = "Grad mode is disabled, using aot_export_module"
GRAD_ON = "Grad mode is enabled, using aot_autograd"


class Small(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.lin = torch.nn.Linear(8, 8)
        self.register_buffer("scale", torch.full((8,), 0.5))

    def forward(self, x, y):
        return (torch.relu(self.lin(x)) * self.scale + y, x.sum())


class InPlace(torch.nn.Module):
    """Mutates its input: the export returns the new value as an extra output,
    which the unlifted graph has to write back."""

    def forward(self, x):
        x.mul_(2)
        return (x + 1,)


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(gg, "logger", recorder)
    monkeypatch.setattr(rewritekit, "logger", recorder)
    return recorder


@pytest.fixture
def small():
    module = Small()
    inputs = [torch.randn(4, 8), torch.randn(4, 8)]
    return module, torch.fx.symbolic_trace(module), inputs


def assert_outputs_close(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        torch.testing.assert_close(g, e)


def test_export_road_under_no_grad_matches_eager(small, log):
    module, gm, inputs = small
    inputs[0].requires_grad_(True)  # not asked with grad mode off
    with torch.no_grad(), fx_config.patch({"pre_dispatch": False}):
        captured, is_graph = gg.graphgrab(gm, inputs, gm_compiler=None)
        assert is_graph is True
        assert isinstance(captured, torch.fx.GraphModule)
        assert_outputs_close(captured(*inputs), module(*inputs))
    # Parameters are module attributes again: only the user inputs are placeholders.
    ops = [n.op for n in captured.graph.nodes]
    assert ops.count("placeholder") == 2 and ops.count("get_attr") == 3
    assert log.texts() == [PASSES, GRAD_OFF]


def test_export_writes_input_mutations_back():
    gm = torch.fx.symbolic_trace(InPlace())
    with torch.no_grad():
        captured = gg.trace_by_aot_export(gm, [torch.ones(3)], None, torch._functorch.aot_autograd.aot_export_module,
                                          False)
        x = torch.ones(3)
        assert_outputs_close(captured(x), (torch.full((3,), 3.0),))
    torch.testing.assert_close(x, torch.full((3,), 2.0))


@pytest.mark.parametrize("pre_dispatch", [False, True])
def test_make_fx_road_matches_eager(small, pre_dispatch):
    module, gm, inputs = small
    with torch.no_grad():
        captured = gg.trace_by_make_fx(gm, inputs, None, None, pre_dispatch)
        assert_outputs_close(captured(*inputs), module(*inputs))


def test_aot_autograd_road_with_grad(small, log):
    module, gm, inputs = small
    x = inputs[0].clone().requires_grad_(True)
    compiled_graphs = []

    def gm_compiler(fw_gm, fw_inputs, **kind):
        compiled_graphs.append(kind)
        return make_boxed_func(fw_gm)

    with unittest.mock.patch.object(gg, "detect_fake_mode", side_effect=AssertionError("capture road taken")):
        compiled, is_graph = gg.graphgrab(gm, [x, inputs[1]], gm_compiler)
    assert is_graph is False and compiled_graphs == [{}]  # a training forward
    out = compiled(x, inputs[1])
    x_ref = inputs[0].clone().requires_grad_(True)
    ref = module(x_ref, inputs[1])
    assert_outputs_close(out, ref)
    out[0].sum().backward()
    ref[0].sum().backward()
    torch.testing.assert_close(x.grad, x_ref.grad)
    assert compiled_graphs == [{}, {"is_backward": True}]
    assert log.texts() == [PASSES, GRAD_ON]


def test_grad_mode_on_without_inputs_requiring_grad_captures(small, log):
    module, gm, inputs = small
    with fx_config.patch({"pre_dispatch": False}):
        captured, is_graph = gg.graphgrab(gm, inputs, None)
    assert is_graph is True
    assert log.texts() == [PASSES, GRAD_OFF]


def graph_compiler(gm, inputs, **kind):
    raise AssertionError("not called here")


@pytest.fixture
def roads(monkeypatch, log):
    """Replaces the captures and aot_autograd with recorders."""
    calls = types.SimpleNamespace(export=[], make_fx=[], aot=[], export_error=None, make_fx_error=None)

    def export(gm, inputs, patch, fn, pre_dispatch):
        calls.export.append((patch, fn, pre_dispatch))
        if calls.export_error is not None:
            raise calls.export_error
        return "exported"

    def make_fx(gm, inputs, fake_mode, patch, pre_dispatch):
        calls.make_fx.append((fake_mode, patch, pre_dispatch))
        if calls.make_fx_error is not None:
            raise calls.make_fx_error
        return "made"

    def aot_autograd(fw_compiler, decompositions, **other_compilers):
        calls.aot.append(fw_compiler)
        return lambda gm, inputs: "aot-compiled"

    monkeypatch.setattr(gg, "trace_by_aot_export", export)
    monkeypatch.setattr(gg, "trace_by_make_fx", make_fx)
    monkeypatch.setattr(gg, "aot_autograd", aot_autograd)
    monkeypatch.setattr(gg, "select_decomp_table", lambda: {})
    return calls


def fake_mode_with(monkeypatch, static_shapes):
    mode = None if static_shapes is None else types.SimpleNamespace(static_shapes=static_shapes,
                                                                       allow_non_fake_inputs=False)
    monkeypatch.setattr(gg, "detect_fake_mode", lambda inputs: mode)
    return mode


def symbolic_size():
    from torch.fx.experimental.symbolic_shapes import ShapeEnv

    return ShapeEnv().create_unbacked_symint()


MAKE_FX_WARN = "aot_export_module failed, falling back to make_fx: boom"
AOT_WARN = "aot_export_module failed, falling back to aot_autograd: boom"
MAKE_FX_FAILED = "make_fx failed too, falling back to aot_autograd: AssertionError: bust"


# TorchDynamo's fake mode keeps a shape environment, so its static_shapes is
# False even for dynamic=False: the inputs decide whether make_fx can capture.
@pytest.mark.parametrize(
    "error, shapes, pre_dispatch, make_fx_error, result, messages",
    [
        (None, "static", False, None, ("exported", True), []),
        (RuntimeError("boom"), "static", False, None, ("made", True), [("warning", MAKE_FX_WARN)]),
        (NotImplementedError("boom"), "static", True, None, ("made", True), [("warning", MAKE_FX_WARN)]),
        (RuntimeError("boom"), "no fake mode", False, None, ("made", True), [("warning", MAKE_FX_WARN)]),
        (RuntimeError("boom"), "static", True, AssertionError("bust"), ("aot-compiled", False),
         [("warning", MAKE_FX_WARN), ("warning", MAKE_FX_FAILED)]),
        (RuntimeError("boom"), "symbolic", False, None, ("aot-compiled", False), [("warning", AOT_WARN)]),
        (RuntimeError("boom"), "symbolic", True, None, ("aot-compiled", False), [("warning", AOT_WARN)]),
        (TypeError("boom"), "static", False, None, TypeError, []),
    ],
)
def test_export_outcomes_and_fallbacks(monkeypatch, roads, log, error, shapes, pre_dispatch, make_fx_error, result,
                                       messages):
    mode = fake_mode_with(monkeypatch, None if shapes == "no fake mode" else False)
    inputs = [symbolic_size()] if shapes == "symbolic" else [3]
    roads.export_error = error
    roads.make_fx_error = make_fx_error
    with torch.no_grad(), fx_config.patch({"pre_dispatch": pre_dispatch}):
        if isinstance(result, type):
            with pytest.raises(result) as excinfo:
                gg.graphgrab("gm", inputs, graph_compiler)
            assert excinfo.value is error
        else:
            assert gg.graphgrab("gm", inputs, graph_compiler) == result
    assert log.records[:2] == [("debug", PASSES), ("debug", GRAD_OFF)]
    assert log.records[2:] == messages
    patch, fn, seen_pre_dispatch = roads.export[0]
    assert fn is torch._functorch.aot_autograd.aot_export_module and seen_pre_dispatch is pre_dispatch
    assert isinstance(patch, contextlib.nullcontext) == (mode is None)
    if roads.make_fx:
        # The same values as the failed export had.
        assert roads.make_fx == [(mode, patch, pre_dispatch)]
    assert roads.aot == ([graph_compiler] if result == ("aot-compiled", False) else [])


def test_dynamo_restart_signals_pass_through_the_fallbacks(monkeypatch, roads, log):
    from torch._dynamo.exc import TensorifyScalarRestartAnalysis

    fake_mode_with(monkeypatch, True)
    roads.export_error = TensorifyScalarRestartAnalysis()
    with torch.no_grad(), pytest.raises(TensorifyScalarRestartAnalysis):
        gg.graphgrab("gm", [], graph_compiler)
    assert roads.make_fx == [] and roads.aot == []


def test_pre_dispatch_without_export_support_uses_make_fx(monkeypatch, roads, log):
    fake_mode_with(monkeypatch, True)
    monkeypatch.setattr(torch._functorch.aot_autograd, "aot_export_module", lambda mod, args, *, trace_joint: None)
    monkeypatch.setattr(torch, "is_autocast_enabled", lambda *a: True)
    with torch.no_grad(), fx_config.patch({"pre_dispatch": 1}):
        assert gg.graphgrab("gm", [], None) == ("made", True)
    assert roads.export == [] and roads.make_fx[0][2] is True
    assert [t for _, t in log.records[2:]] == [
        "Autocast is enabled, pre_dispatch may not work correctly. Consider disabling autocast. If you really want "
        "to use autocast and face issues, you can set pre_dispatch=False (export ZOLVANE_FX_PRE_DISPATCH=0).",
        "The version of PyTorch does not support calling aot export with pre_dispatch=True, use make_fx instead. "
        "Consider upgrading to PyTorch 2.3.0 or later.",
    ]


def test_dump_graph_prints_before_the_pass_hook(small, roads, capsys, monkeypatch):
    _, gm, inputs = small
    fake_mode_with(monkeypatch, None)
    with torch.no_grad(), fx_config.patch({"dump_graph": True}):
        with pytest.raises(TypeError):
            gg.graphgrab(gm, tuple(inputs), None)
    out = capsys.readouterr().out
    assert out.startswith("fx_compile called before tracing FX module:\n")
    assert "def forward(self, x, y)" in out
    assert roads.export == []


@pytest.mark.parametrize(
    "value, type_name",
    [((), "tuple"), (None, "NoneType"), (type("MyList", (list,), {})(), "MyList")],
)
def test_pass_hook_accepts_exactly_a_list(value, type_name, monkeypatch):
    monkeypatch.setattr(rewritekit, "fx_config", None)  # must not be read
    with pytest.raises(TypeError) as excinfo:
        rewritekit.apply_fx_passes("gm", value)
    assert str(excinfo.value) == f"Argument 'example_inputs' has incorrect type (expected list, got {type_name})"


@pytest.mark.parametrize("disable, expected", [(False, []), (True, ["Skipping all graphgrab passes because it is disabled"])])
def test_pass_hook_returns_the_graph_itself(log, disable, expected):
    gm = object()
    with fx_config.patch({"pre_aot.disable": disable}):
        assert rewritekit.apply_fx_passes(gm, []) is gm
    assert log.texts() == expected


def test_make_fx_refuses_dynamic_shapes_and_holds_static_shapes(small, monkeypatch):
    _, gm, inputs = small
    mode = types.SimpleNamespace(static_shapes=False)
    with pytest.raises(AssertionError, match="static_shapes must be True for make_fx. If you are compiling a model, "
                                             r"please set dynamic=False\."):
        gg.trace_by_make_fx(gm, inputs + [symbolic_size()], mode)
    # Static inputs under a mode with a shape environment (as under TorchDynamo)
    # are traced, with static_shapes held at exactly True.
    seen = []
    monkeypatch.setattr(gg, "select_decomp_table", lambda: seen.append(mode.static_shapes) or {})
    with torch.no_grad():
        gg.trace_by_make_fx(gm, inputs, mode)
    mode.static_shapes = 1
    with torch.no_grad():
        gg.trace_by_make_fx(gm, inputs, mode)
    assert seen == [True, True] and mode.static_shapes == 1


def test_export_with_subclass_parameters_takes_the_joint_road(small, monkeypatch):
    _, gm, inputs = small
    import zolvane.fx_compiler.utils as fx_utils

    joint = []
    monkeypatch.setattr(fx_utils, "is_params_and_buffers_contain_subclass", lambda gm: True)
    monkeypatch.setattr(fx_utils, "aot_export_joint_simple", lambda *a, **k: joint.append(k) or "joint")
    assert gg.trace_by_aot_export(gm, inputs, None, None, 1) == "joint"
    assert joint[0]["pre_dispatch"] == 1 and joint[0]["trace_joint"] is False


def test_failed_export_restores_the_fake_mode_patch(small):
    _, gm, inputs = small
    mode = types.SimpleNamespace(allow_non_fake_inputs=False)
    patch = unittest.mock.patch.object(mode, "allow_non_fake_inputs", True)
    seen = []

    def failing_export(*args, **kwargs):
        seen.append(mode.allow_non_fake_inputs)
        raise RuntimeError("export failed")

    with pytest.raises(RuntimeError, match="export failed"):
        gg.trace_by_aot_export(gm, inputs, patch, failing_export, True)
    assert seen == [True] and mode.allow_non_fake_inputs is False
    assert not torch._C._dispatch_tls_local_include_set().has(torch._C.DispatchKey.PreDispatch)
