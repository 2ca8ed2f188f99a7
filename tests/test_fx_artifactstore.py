"""The compiled-graph cache protocol: miss, hit, uncacheable graphs, the key, and
the inference configuration of cached graphs."""
import types
import warnings

import pytest
import torch
from packaging import version
from torch._subclasses import FakeTensorMode

from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler.compile_cache import artifactstore as store_module
from zolvane.fx_compiler.compile_cache.compiled_graph_entry import ArtifactStore, compiled_fx_compiled_graph_hash
from tests.support.logs import LogRecorder

UNCACHEABLE = ("Compiling graph without caching now because fx graph can not be cached for some unknown reason! "
               "Please file an issue for this case!")


class Affine(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.lin = torch.nn.Linear(4, 4)
        self.register_buffer("shift", torch.ones(4))

    def forward(self, x):
        return (self.lin(x) + self.shift,)


@pytest.fixture
def graph():
    module = Affine()
    return module, torch.fx.symbolic_trace(module), [torch.randn(2, 4)]


class Compiler:
    """A stand-in for Inductor's inner compile: records each call and the driver
    state it ran under, and returns a boxed callable."""

    def __init__(self):
        self.calls = []

    def __call__(self, gm, example_inputs):
        self.calls.append(types.SimpleNamespace(
            gm=gm, inputs=example_inputs,
            conv_benchmark=fx_config.overrides.conv_benchmark,
            graph_cache=fx_config.graph_cache,
            unlift_effect_tokens=torch._functorch.config.unlift_effect_tokens,
            tracing_context=torch._guards.TracingContext.try_get(),
        ))

        def run(args):
            return gm(*args)

        run._boxed_call = True
        return run


def boxed_returning(value):
    def run(args):
        return value

    run._boxed_call = True
    return run


@pytest.fixture
def env(monkeypatch):
    """An empty store, a cacheable graph check and a recording logger."""
    monkeypatch.setattr(ArtifactStore, "_entries", {})
    checks = []
    monkeypatch.setattr(store_module, "FxGraphCache", types.SimpleNamespace(_check_can_cache=checks.append))
    log = LogRecorder()
    monkeypatch.setattr(store_module, "logger", log)
    return types.SimpleNamespace(checks=checks, log=log, compiler=Compiler())


def test_miss_compiles_once_then_a_hit_compiles_nothing(graph, env):
    module, gm, inputs = graph
    fn = store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    assert len(env.compiler.calls) == 1
    assert env.compiler.calls[0].gm is gm and env.compiler.calls[0].inputs is inputs
    (key, entry), = ArtifactStore._entries.items()
    assert entry.fx_graph_cache_key == key
    torch.testing.assert_close(fn(list(inputs))[0], module(*inputs)[0])
    assert env.log.records == []

    again = store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    assert len(env.compiler.calls) == 1
    assert env.log.records == [("vinfo1", f"fx graph cache hit for key {key}")]
    torch.testing.assert_close(again(list(inputs))[0], module(*inputs)[0])
    assert env.checks == [gm, gm]


def test_key_covers_patches_and_the_build_runs_under_them(graph, env):
    _, gm, inputs = graph
    store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    patches = {"overrides.conv_benchmark": True}
    store_module.get_or_build_compiled_fn(gm, inputs, patches, env.compiler)
    assert [call.conv_benchmark for call in env.compiler.calls] == [None, True]
    assert fx_config.overrides.conv_benchmark is None
    assert len(ArtifactStore._entries) == 2
    # Same patches again: a hit on the entry that was built with them.
    store_module.get_or_build_compiled_fn(gm, inputs, dict(patches), env.compiler)
    assert len(env.compiler.calls) == 2


def test_key_depends_on_graph_input_shapes_and_patches_not_input_values(graph):
    _, gm, inputs = graph
    key = compiled_fx_compiled_graph_hash(gm, inputs, {})[0]
    assert compiled_fx_compiled_graph_hash(gm, [torch.randn(2, 4)], {})[0] == key
    assert compiled_fx_compiled_graph_hash(gm, [torch.randn(3, 4)], {})[0] != key
    assert compiled_fx_compiled_graph_hash(gm, inputs, {"gemm_use_fast_accum": True})[0] != key
    other = torch.fx.symbolic_trace(Affine())
    other.lin.weight.data.add_(1)
    assert compiled_fx_compiled_graph_hash(other, inputs, {})[0] != key  # weights are constants of the graph


def test_uncacheable_graph_is_compiled_directly(graph, env, monkeypatch):
    _, gm, inputs = graph

    def refuse(gm):
        raise ValueError("cannot cache")

    monkeypatch.setattr(store_module.FxGraphCache, "_check_can_cache", refuse)
    patches = {"dump_graph": False}
    with pytest.warns(UserWarning) as record:
        fn = store_module.get_or_build_compiled_fn(gm, inputs, patches, env.compiler)
    assert [str(w.message) for w in record] == [UNCACHEABLE]
    assert patches == {"dump_graph": False, "graph_cache": False}
    assert env.compiler.calls[0].graph_cache is False and fx_config.graph_cache is True
    assert fn(list(inputs))[0].shape == (2, 4)
    assert ArtifactStore._entries == {}


def test_check_failing_with_a_base_exception_propagates(graph, env, monkeypatch):
    _, gm, inputs = graph

    def interrupt(gm):
        raise KeyboardInterrupt

    monkeypatch.setattr(store_module.FxGraphCache, "_check_can_cache", interrupt)
    with pytest.raises(KeyboardInterrupt):
        store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    assert env.compiler.calls == []


def fake_of(tensor, shape_env):
    from torch.fx.experimental.symbolic_shapes import ShapeEnv

    mode = FakeTensorMode(shape_env=ShapeEnv() if shape_env else None, allow_non_fake_inputs=True)
    return mode.from_tensor(tensor)


@pytest.mark.parametrize(
    "fake_input, fake_param, dynamic",
    [(None, None, False), ("static", None, False), ("dynamic", None, True), ("static", "dynamic", True),
     ("dynamic", "static", False)],
)
def test_entry_without_dynamic_shapes_gets_config_from_the_graph(graph, env, monkeypatch, fake_input, fake_param,
                                                                 dynamic):
    _, gm, inputs = graph
    if fake_input:
        inputs = [fake_of(inputs[0], fake_input == "dynamic")]
    if fake_param:
        gm.shift = fake_of(gm.shift, fake_param == "dynamic")
    configs = []
    monkeypatch.setattr(store_module, "get_inference_aot_config", lambda **kw: configs.append(kw) or "config")
    monkeypatch.setattr(store_module, "compiled_fx_compiled_graph_hash", lambda *a: ("k", []))
    entry = types.SimpleNamespace(wrap_post_compile=lambda inputs, config: (boxed_returning("out"), None))
    ArtifactStore.save("k", entry)
    fn = store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    assert fn([]) == "out"
    (config,) = configs
    assert config["num_params_buffers"] == 3  # lin.weight, lin.bias, shift
    assert config["dynamic_shapes"] is dynamic
    assert config["inference_compiler"] is None


def test_entry_with_dynamic_shapes_supplies_its_own(graph, env, monkeypatch):
    _, gm, inputs = graph
    configs = []
    monkeypatch.setattr(store_module, "get_inference_aot_config", lambda **kw: configs.append(kw) or "config")
    monkeypatch.setattr(store_module, "compiled_fx_compiled_graph_hash", lambda *a: ("k", []))
    seen = []
    entry = types.SimpleNamespace(dynamic_shapes=True, num_params_buffers=7,
                                  wrap_post_compile=lambda i, c: seen.append((i, c)) or (boxed_returning("out"), None))
    ArtifactStore.save("k", entry)
    fn = store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    assert configs[0]["dynamic_shapes"] is True and configs[0]["num_params_buffers"] == 7
    assert seen == [(inputs, "config")]
    assert fn([]) == "out"


@pytest.mark.parametrize("torch_release, package_check, unlift", [("2.3.1", True, False), ("2.4.0", False, True),
                                                                  ("2.10.0", False, True)])
def test_version_gate(graph, env, monkeypatch, torch_release, package_check, unlift):
    _, gm, inputs = graph
    package_checks = []
    monkeypatch.setattr(store_module, "torch_version", version.parse(torch_release))
    monkeypatch.setattr(store_module, "_check_can_cache", package_checks.append, raising=False)
    store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    assert (package_checks, env.checks) == (([gm], []) if package_check else ([], [gm]))
    assert env.compiler.calls[0].unlift_effect_tokens is unlift


def test_miss_reuses_an_active_tracing_context(graph, env):
    _, gm, inputs = graph
    context = torch._guards.TracingContext(FakeTensorMode())
    with torch._guards.tracing(context):
        store_module.get_or_build_compiled_fn(gm, inputs, {}, env.compiler)
    store_module.get_or_build_compiled_fn(gm, [torch.randn(5, 4)], {}, env.compiler)
    first, second = env.compiler.calls
    assert first.tracing_context is context
    assert second.tracing_context is not None and second.tracing_context is not context
    assert second.tracing_context.fake_mode.allow_non_fake_inputs is True


def test_failed_build_stores_nothing_and_restores_settings(graph, env):
    _, gm, inputs = graph

    def broken(gm, inputs):
        raise RuntimeError("lowering failed")

    with pytest.raises(RuntimeError, match="lowering failed"):
        store_module.get_or_build_compiled_fn(gm, inputs, {"overrides.conv_benchmark": True}, broken)
    assert ArtifactStore._entries == {}
    assert fx_config.overrides.conv_benchmark is None
    assert torch._guards.TracingContext.try_get() is None
