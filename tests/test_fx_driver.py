"""The FX compiler driver: modes, options and the Inductor road."""
import pytest
import torch

from zolvane.fx_compiler import apply_mode, apply_options, compile_fx
from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler.fx_compiler import split_options


def test_mode_then_options_override():
    config = {"inductor.dynamic": True}
    apply_mode(config, "O2", model=None)
    apply_options(config, {"overrides.matmul_allow_tf32": False})
    assert config["inductor.dynamic"] is True
    assert config["overrides.matmul_allow_tf32"] is False
    assert config["overrides.conv_benchmark"] is True
    apply_options(config, None)


def test_split_options_routes_and_rejects_unknown_keys():
    driver, inductor = split_options(
        {"inductor.dynamic": True, "inductor.freezing": False, "overrides.conv_benchmark": True, "dump_graph": False}
    )
    assert inductor == {"freezing": False}
    assert driver == {"overrides.conv_benchmark": True, "dump_graph": False}
    for bad in ({"inductor.no_such_setting": 1}, {"overrides.no_such_flag": 1}, {"nonsense": 1}):
        with pytest.raises(ValueError):
            split_options(bad)


def test_config_patch_restores_values_also_on_error():
    before = fx_config.overrides.matmul_allow_tf32
    with pytest.raises(KeyError):
        with fx_config.patch({"overrides.matmul_allow_tf32": True, "no.such.key": 1}):
            pass
    assert fx_config.overrides.matmul_allow_tf32 == before
    with pytest.raises(RuntimeError):
        with fx_config.patch({"overrides.matmul_allow_tf32": True, "gemm_use_fast_accum": True}):
            assert fx_config.overrides.matmul_allow_tf32 is True
            assert fx_config.gemm_use_fast_accum is True
            raise RuntimeError
    assert fx_config.overrides.matmul_allow_tf32 == before
    assert fx_config.gemm_use_fast_accum is None


def test_compile_fx_runs_inductor_code():
    def fn(x, y):
        return torch.relu(x @ y) + 1

    x, y = torch.randn(8, 8), torch.randn(8, 8)
    gm = torch.fx.symbolic_trace(fn)
    compiled = compile_fx(gm, [x, y], mode="O2")
    out = compiled(x, y)
    out = out[0] if isinstance(out, (list, tuple)) else out
    torch.testing.assert_close(out, fn(x, y))


@pytest.fixture
def driver_spies(monkeypatch):
    """Counts the driver's Inductor compiles, records which road each graph took and
    the kind of graph (inference, training forward or backward) Inductor was told
    it compiles."""
    import torch._inductor.compile_fx as inductor_compile

    from zolvane.fx_compiler import fx_compiler as driver
    from zolvane.fx_compiler import graphgrab as gg
    from zolvane.fx_compiler.compile_cache.compiled_graph_entry import ArtifactStore

    torch._dynamo.reset()
    monkeypatch.setattr(ArtifactStore, "_entries", {})
    spies = {"compiles": 0, "roads": [], "kinds": []}
    inner, grab, inductor_inner = driver._inductor_compile_inner, gg.graphgrab, inductor_compile.compile_fx_inner

    def counting_inner(gm, inputs, **kind):
        spies["compiles"] += 1
        return inner(gm, inputs, **kind)

    def kind_recording_inductor(gm, inputs, **kwargs):
        spies["kinds"].append("backward" if kwargs.get("is_backward") else
                              "inference" if kwargs.get("is_inference") else "forward")
        return inductor_inner(gm, inputs, **kwargs)

    def recording_grab(gm, inputs, gm_compiler):
        result = grab(gm, inputs, gm_compiler)
        spies["roads"].append("captured" if result[1] else "aot_autograd")
        return result

    monkeypatch.setattr(driver, "_inductor_compile_inner", counting_inner)
    monkeypatch.setattr(gg, "graphgrab", recording_grab)
    monkeypatch.setattr(inductor_compile, "compile_fx_inner", kind_recording_inductor)
    yield spies
    torch._dynamo.reset()


def test_flux_transformer_through_the_driver_matches_eager(driver_spies):
    """No grad: inference graphs are captured, compiled as inference graphs (Inductor
    reorders their nodes for locality before it fuses: compiled as training
    forwards, a mid-sized Flux model had 3 more kernels than Inductor's own) and
    go through the compiled-graph cache.  Grad on: parameters need grad, so the
    graph takes aot_autograd, a training forward, then its backward."""
    from zolvane.compilers.entrydrive import zolvane_compile
    from tests.support.flux import tiny_flux_inputs, tiny_flux_model

    model = tiny_flux_model()
    inputs = tiny_flux_inputs()
    expected = model(**inputs)[0]
    from tests.support.tf32 import tf32_state as matmul_tf32

    tf32_before = matmul_tf32()
    compiled = zolvane_compile(model)

    with torch.no_grad():
        out = compiled(**inputs)[0]
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
    assert driver_spies["roads"] == ["captured"]
    assert driver_spies["kinds"] == ["inference"]
    compiles = driver_spies["compiles"]
    assert compiles >= 1
    # The O2 mode's TF32 override holds only during the call.
    assert matmul_tf32() == tf32_before

    with torch.no_grad():
        torch.testing.assert_close(compiled(**inputs)[0], expected, rtol=1e-4, atol=1e-4)
    assert driver_spies["compiles"] == compiles

    # A fresh TorchDynamo compile of the same graph finds its capture on disk (no
    # second capture) and the compiled graph in the compiled-graph cache.
    torch._dynamo.reset()
    with torch.no_grad():
        torch.testing.assert_close(zolvane_compile(model)(**inputs)[0], expected, rtol=1e-4, atol=1e-4)
    assert driver_spies["compiles"] == compiles

    out = compiled(**inputs)[0]
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
    assert out.requires_grad
    assert driver_spies["roads"] == ["captured", "aot_autograd"]
    out.sum().backward()
    assert driver_spies["kinds"] == ["inference", "forward", "backward"]


@pytest.mark.parametrize("graph_cache, compiles", [(True, 1), (False, 2)])
def test_graph_cache_setting_controls_reuse_across_dynamo_compiles(driver_spies, graph_cache, compiles):
    from zolvane.compilers.entrydrive import zolvane_compile

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(8, 8), torch.nn.GELU())
    x = torch.randn(2, 8)
    for _ in range(2):
        torch._dynamo.reset()
        with torch.no_grad():
            torch.testing.assert_close(zolvane_compile(model, options={"graph_cache": graph_cache})(x), model(x))
    assert driver_spies["compiles"] == compiles


def test_compat_bindings_of_moved_internals():
    from zolvane.utils import compat

    with compat.compiled_autograd_disable():
        pass
    gm = torch.fx.symbolic_trace(lambda x: (x + 1,))
    key, lines = compat.compiled_fx_graph_hash(gm, [torch.empty(2)], compat.default_compile_fx_kwargs())
    assert isinstance(key, str) and isinstance(lines, list)
    # The cacheability check the compiled-graph cache calls is still a static
    # method of one graph module.
    import inspect

    from torch._inductor.codecache import FxGraphCache

    assert list(inspect.signature(FxGraphCache._check_can_cache).parameters) == ["gm"]


def test_backward_graph_is_compiled_under_the_graphs_settings(driver_spies, monkeypatch):
    from zolvane.compilers.entrydrive import zolvane_compile
    from zolvane.fx_compiler import fx_compiler as driver

    seen = []
    counting_inner = driver._inductor_compile_inner

    def recording_inner(gm, inputs, **kind):
        seen.append(driver.get_inductor_config()[0].get("freezing"))
        return counting_inner(gm, inputs, **kind)

    monkeypatch.setattr(driver, "_inductor_compile_inner", recording_inner)
    torch.manual_seed(0)
    model = torch.nn.Linear(4, 4)
    x = torch.randn(3, 4)
    compiled = zolvane_compile(model, options={"inductor.freezing": False})
    out = compiled(x)
    assert len(seen) == 1  # forward only; backward compiles lazily
    out.sum().backward()
    assert seen == [False, False]
    expected = torch.nn.Linear(4, 4)
    expected.load_state_dict(model.state_dict())
    expected(x).sum().backward()
    torch.testing.assert_close(model.weight.grad, expected.weight.grad)


class _DropoutPlusOne(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.drop = torch.nn.Dropout(0.0)

    def forward(self, x):
        return self.drop(x) + 1


@pytest.mark.parametrize("pre_dispatch", [True, False])
def test_inference_dropout_leaves_its_input_alone(driver_spies, pre_dispatch):
    # A pre-dispatch capture keeps aten.dropout; run as an op of its own, its
    # inference form returns its input, and Inductor then writes the sum into
    # that (the caller's) tensor.  The capture decomposes it first.
    from zolvane.compilers.entrydrive import zolvane_compile

    model = _DropoutPlusOne().eval()
    x = torch.zeros(4, 8)
    with torch.no_grad():
        out = zolvane_compile(model, options={"pre_dispatch": pre_dispatch})(x)
    torch.testing.assert_close(out, torch.ones(4, 8))
    torch.testing.assert_close(x, torch.zeros(4, 8))
    assert driver_spies["roads"] == ["captured"]


class _Draw(torch.nn.Module):
    def __init__(self, draw):
        super().__init__()
        self.draw = draw

    def forward(self, x):
        return self.draw(x)


def _dropped_half_doubled_rest(out):
    assert 0.4 < (out == 0).float().mean() < 0.6
    assert torch.all((out == 0) | (out == 2))


def _uniform(out):
    assert 0 <= out.min() and out.max() < 1
    assert abs(out.mean() - 0.5) < 0.05


def _standard_normal(out):
    assert abs(out.mean()) < 0.1 and abs(out.std() - 1) < 0.1


# Applied to ones: what each draw's values must look like.
RANDOM_DRAWS = {
    "dropout": (lambda x: torch.nn.functional.dropout(x, p=0.5, training=True), _dropped_half_doubled_rest),
    "rand": (lambda x: x * torch.rand(x.shape, dtype=torch.float64), _uniform),
    "randn": (lambda x: x * torch.randn(x.shape), _standard_normal),
    "rand_like": (lambda x: x * torch.rand_like(x), _uniform),
}


@pytest.mark.parametrize("pre_dispatch", [True, False])
@pytest.mark.parametrize("draw", sorted(RANDOM_DRAWS))
def test_random_ops_compile_through_the_backend(driver_spies, draw, pre_dispatch):
    import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend

    fn, check = RANDOM_DRAWS[draw]
    model = _Draw(fn)
    x = torch.ones(64, 64)
    torch.manual_seed(0)
    compiled = torch.compile(model, backend="zolvane", options={"pre_dispatch": pre_dispatch})
    with torch.no_grad():
        first, second = compiled(x), compiled(x)
    expected = model(x)
    assert (first.shape, first.dtype) == (expected.shape, expected.dtype)
    check(first)
    assert not torch.equal(first, second)  # fresh numbers at every call
    assert driver_spies["roads"] == ["captured"]


def test_dropout_compiles_on_the_training_road(driver_spies):
    import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend

    x = torch.ones(64, 64, requires_grad=True)
    out = torch.compile(_Draw(RANDOM_DRAWS["dropout"][0]), backend="zolvane")(x)
    _dropped_half_doubled_rest(out.detach())
    out.sum().backward()
    # The backward keeps exactly the elements the forward kept, scaled alike.
    torch.testing.assert_close(x.grad, out.detach())
    assert driver_spies["roads"] == ["aot_autograd"]


def _package_imports(package_dir, package):
    """{module: modules of ``package`` it imports, at module level or inside a
    function}; a package's own __init__ is left out (it runs first in any case)."""
    import ast
    from pathlib import Path

    modules = {}
    for path in Path(package_dir).rglob("*.py"):
        parts = list(path.relative_to(package_dir).with_suffix("").parts)
        is_init = parts[-1] == "__init__"
        name = ".".join([package] + (parts[:-1] if is_init else parts))
        modules[name] = (path, is_init)
    graph = {}
    for name, (path, is_init) in modules.items():
        here = name if is_init else name.rpartition(".")[0]
        targets = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = here.rsplit(".", node.level - 1)[0] if node.level > 1 else here
                    base = anchor + ("." + base if base else "")
                for alias in node.names:
                    submodule = base + "." + alias.name
                    targets.add(submodule if submodule in modules else base)
        graph[name] = {t for t in targets if t in modules and t != name}
    return graph


def _assert_no_circle(graph):
    visiting, done = [], set()

    def visit(module):
        if module in visiting:
            raise AssertionError("import circle: " + " -> ".join(visiting[visiting.index(module):] + [module]))
        if module not in done:
            visiting.append(module)
            for target in sorted(graph[module]):
                visit(target)
            visiting.pop()
            done.add(module)

    for module in sorted(graph):
        visit(module)


def test_driver_and_compile_caches_import_no_circle():
    import os

    import zolvane.fx_compiler

    graph = _package_imports(os.path.dirname(zolvane.fx_compiler.__file__), "zolvane.fx_compiler")
    # The imports inside functions count too.
    assert "zolvane.fx_compiler.compile_cache.capturestore" in graph["zolvane.fx_compiler.fx_compiler"]
    _assert_no_circle(graph)


def test_package_modules_import_no_circle():
    import os

    import zolvane

    graph = _package_imports(os.path.dirname(zolvane.__file__), "zolvane")
    # A module may import the packages above it: they have run before it.
    _assert_no_circle({m: {t for t in targets if not m.startswith(t + ".")} for m, targets in graph.items()})
