"""Captured graphs kept on disk: a second process compiling the same graph under
the same settings skips the capture and still matches eager; anything else
captures again."""
import json
import operator
import shutil

import pytest
import torch
import triton

from support.child import run_python
from zolvane.compilers.entrydrive import zolvane_compile
from zolvane.fx_compiler.compile_cache import capturestore
from zolvane.fx_compiler.compile_cache.compiled_graph_entry import ArtifactStore


@pytest.fixture
def inductor_cache(tmp_path, monkeypatch):
    """A fresh Inductor cache directory, and an empty in-process store to go with it."""
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path / "inductor"))
    monkeypatch.setattr(ArtifactStore, "_entries", {})
    torch._dynamo.reset()
    yield tmp_path / "inductor"
    torch._dynamo.reset()


def _stored(cache_dir):
    store = cache_dir / "zolvane_capture"
    return sorted(store.iterdir()) if store.exists() else []


def _run_child(cache_dir, *cases, env=None):
    done = run_python(["-m", "tests.support.capture_child", *cases],
                      env={"TORCHINDUCTOR_CACHE_DIR": str(cache_dir), **(env or {})}, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_second_process_loads_the_compiled_code_unless_graph_or_settings_change(inductor_cache):
    cold = {"captures": 1, "compiles": 1, "lowering": True, "equal": True}
    warm = {"captures": 0, "compiles": 0, "lowering": False, "equal": True}
    first = _run_child(inductor_cache, "gelu")
    assert first == {"gelu": cold}
    (entry,) = _stored(inductor_cache)
    assert "compiled" in json.loads(entry.read_text())

    # A warm start neither captures nor compiles, nor imports the lowerings; code
    # calling their extern kernels runs as well.
    assert _run_child(inductor_cache, "attention") == {"attention": cold}
    second = _run_child(inductor_cache, "gelu", "attention", "gelu-O1", "tanh")
    assert second == {"gelu": warm, "attention": warm, "gelu-O1": cold, "tanh": cold}

    # Inductor's cache lost the code: the stored graph is compiled again, not captured.
    shutil.rmtree(inductor_cache / "fxgraph")
    third = _run_child(inductor_cache, "gelu")
    assert third == {"gelu": {"captures": 0, "compiles": 1, "lowering": True, "equal": True}}


# Operators a user defines with torch.library, in the namespace the child's
# "user-op", "custom-op" and "inplace-*" cases call: one with a Python body that
# capture expands, a custom operator whose output width its fake kernel states,
# and two that add into their buffer argument (capture leaves them only inside
# a functionalization call), whose output dtype or width their kernels state.
USER_OPS = """import torch

lib = torch.library.Library("zolvane_test_user", "DEF")
lib.define("wave(Tensor x) -> Tensor")
lib.impl("wave", lambda x: {wave}, "CompositeImplicitAutograd")


@torch.library.custom_op("zolvane_test_user::head", mutates_args=())
def head(x: torch.Tensor) -> torch.Tensor:
    return x[..., :{width}].clone()


@head.register_fake
def _(x):
    return x.new_empty(x.shape[:-1] + ({width},))


@torch.library.custom_op("zolvane_test_user::stamp", mutates_args=("buf",))
def stamp(x: torch.Tensor, buf: torch.Tensor) -> torch.Tensor:
    buf.add_(x)
    return (x * 1.1).to(torch.{dtype})


@stamp.register_fake
def _(x, buf):
    return x.new_empty(x.shape, dtype=torch.{dtype})


@torch.library.custom_op("zolvane_test_user::stamp_head", mutates_args=("buf",))
def stamp_head(x: torch.Tensor, buf: torch.Tensor) -> torch.Tensor:
    buf.add_(x)
    return x[..., :{width}] * 1.1


@stamp_head.register_fake
def _(x, buf):
    return x.new_empty(x.shape[:-1] + ({width},))
"""


INPLACE = ["inplace-dtype", "inplace-width"]


def test_user_functions_operators_and_the_default_dtype_never_serve_stale_code(inductor_cache, tmp_path):
    cold = {"captures": 1, "compiles": 1, "lowering": True, "equal": True}
    user_module = tmp_path / "user" / "user_functions.py"
    user_module.parent.mkdir()
    env = {"ZOLVANE_TEST_USER_MODULES": str(user_module.parent), "PYTHONDONTWRITEBYTECODE": "1"}
    user_module.write_text("import torch\n\ndef wave(x):\n    return torch.sin(x)\n")
    (user_module.parent / "user_ops.py").write_text(USER_OPS.format(wave="torch.sin(x) + 1", width=8,
                                                                    dtype="float16"))
    # Two closures of one factory share their name; neither is served the other's code.
    cases = ["user", "factory-2", "factory-3", "user-op", "custom-op", *INPLACE, "ones"]
    first = _run_child(inductor_cache, *cases, env=env)
    assert first == dict.fromkeys(cases, cold)
    # Graphs calling a user function or operator are not stored; the other one is.
    assert len(_stored(inductor_cache)) == 1

    # The function's body, the operator's body and the custom operators' kernels
    # edited (in-place ones' output dtype and width too), the default dtype
    # changed: all compile afresh and match eager, while the same graph under the
    # same default dtype still warm-starts.
    user_module.write_text("import torch\n\ndef wave(x):\n    return torch.cos(x)\n")
    (user_module.parent / "user_ops.py").write_text(USER_OPS.format(wave="torch.cos(x) - 1", width=4,
                                                                    dtype="bfloat16"))
    second = _run_child(inductor_cache, "ones", "user", "user-op", "custom-op", *INPLACE, "ones-float64",
                        env=env)
    assert second == {"ones": {"captures": 0, "compiles": 0, "lowering": False, "equal": True},
                      "user": cold, "user-op": cold, "custom-op": cold, "ones-float64": cold,
                      **dict.fromkeys(INPLACE, cold)}


QUANTIZED = ["int8-weight-only", "float8-weight-only", "int8-dynamic"]


def test_quantized_weights_compile_right_in_every_process_and_are_never_stored(inductor_cache):
    # Weights that are tensor subclasses go to aot_autograd, which unwraps them at
    # every call: no capture to store, and no weight baked into compiled code.
    compiled = {"captures": 0, "compiles": 1, "lowering": True, "equal": True}
    first = _run_child(inductor_cache, *QUANTIZED)
    assert first == dict.fromkeys(QUANTIZED, compiled)
    assert _stored(inductor_cache) == []
    # Inductor's own cache serves the second process; the int8 and float8 weights
    # (tensors of one shape and dtype outside) each get their own code.
    second = _run_child(inductor_cache, *reversed(QUANTIZED))
    assert second == first


def _mlp():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.GELU(), torch.nn.Linear(16, 8)).eval()


# Damage to the graph is found where the graph is read: when the entry does not
# note where Inductor's cache keeps its compiled code.
def _with_code_in_a_placeholder(entry, marker):
    entry.pop("compiled")
    placeholder = next(node for node in entry["graph"]["nodes"] if node["op"] == "placeholder")
    placeholder["target"] = f"x=__import__('pathlib').Path({str(marker)!r}).touch()"
    return json.dumps(entry)


def _with_an_operator_chain(entry, marker):
    """Operator functions that reach the builtins through a placeholder's class and
    touch the marker file when the graph is run (fake propagation runs it)."""
    entry.pop("compiled")
    nodes = entry["graph"]["nodes"]
    placeholder = next(node for node in nodes if node["op"] == "placeholder")["name"]

    def call(name, target, *args):
        return {"op": "call_function", "name": name, "target": {"operator": target}, "args": {"t": list(args)},
                "kwargs": {}}

    chain = [
        call("g", "attrgetter", "__class__.__repr__.__globals__"),
        call("globals_", "call", {"n": "g"}, {"n": placeholder}),
        call("builtins_", "getitem", {"n": "globals_"}, "__builtins__"),
        call("import_", "getitem", {"n": "builtins_"}, "__import__"),
        call("pathlib_", "call", {"n": "import_"}, "pathlib"),
        call("make_path", "methodcaller", "Path", str(marker)),
        call("path", "call", {"n": "make_path"}, {"n": "pathlib_"}),
        call("touch", "methodcaller", "touch"),
        call("touched", "call", {"n": "touch"}, {"n": "path"}),
    ]
    nodes[-1:-1] = chain
    return json.dumps(entry)


DAMAGE = {
    "not json": lambda entry, marker: "not json",
    "module call": lambda entry, marker: '{"format": 1, "graph": {"nodes": [{"op": "call_module"}]}}',
    "old format": lambda entry, marker: '{"format": 0}',
    "code in a placeholder target": _with_code_in_a_placeholder,
    "operator chain": _with_an_operator_chain,
    "compiled key naming a path": lambda entry, marker: json.dumps(dict(entry, compiled="../" * 8 + str(marker))),
}


@pytest.mark.parametrize("damage", list(DAMAGE.values()), ids=list(DAMAGE))
def test_a_damaged_or_tampered_entry_runs_nothing_and_is_captured_afresh(inductor_cache, tmp_path, monkeypatch,
                                                                          damage):
    from tests.support.logs import LogRecorder
    from zolvane.fx_compiler import graphgrab

    model, x = _mlp(), torch.randn(4, 8)
    with torch.no_grad():
        zolvane_compile(model)(x)
    (entry,) = _stored(inductor_cache)
    marker = tmp_path / "PWNED"
    entry.write_text(damage(json.loads(entry.read_text()), marker))

    captures = []
    capture = graphgrab.trace_by_aot_export
    monkeypatch.setattr(graphgrab, "trace_by_aot_export", lambda *a, **k: captures.append(1) or capture(*a, **k))
    monkeypatch.setattr(ArtifactStore, "_entries", {})  # as in a new process
    log = LogRecorder.installed(monkeypatch, capturestore)
    torch._dynamo.reset()
    with torch.no_grad():
        torch.testing.assert_close(zolvane_compile(model)(x), model(x))
    assert not marker.exists()
    assert captures == [1]
    assert len(log.texts("warning")) == 1 and entry.name[:-5] in log.texts("warning")[0]
    # The fresh capture took the damaged entry's place.
    assert json.loads(entry.read_text())["format"] == capturestore._FORMAT
    assert "PWNED" not in entry.read_text()


def test_an_entry_that_fails_to_compile_is_captured_afresh(inductor_cache, monkeypatch):
    from tests.support.logs import LogRecorder
    from zolvane.fx_compiler import fx_compiler as driver
    from zolvane.fx_compiler import graphgrab

    model, x = _mlp(), torch.randn(4, 8)
    with torch.no_grad():
        zolvane_compile(model)(x)
    captures, compiles = [], []
    capture = graphgrab.trace_by_aot_export
    monkeypatch.setattr(graphgrab, "trace_by_aot_export", lambda *a, **k: captures.append(1) or capture(*a, **k))
    inner = driver._inductor_compile_inner

    def failing_once(gm, inputs, **kind):
        compiles.append(1)
        if len(compiles) == 1:
            raise RuntimeError("Inductor refused the stored graph")
        return inner(gm, inputs, **kind)

    monkeypatch.setattr(driver, "_inductor_compile_inner", failing_once)
    monkeypatch.setattr(ArtifactStore, "_entries", {})  # no in-process hit
    log = LogRecorder.installed(monkeypatch, capturestore)
    torch._dynamo.reset()
    with torch.no_grad(), torch._inductor.config.patch(fx_graph_cache=False):
        torch.testing.assert_close(zolvane_compile(model)(x), model(x))
    assert captures == [1] and len(compiles) == 2
    assert any("Inductor refused the stored graph" in text for text in log.texts("warning"))


def test_dynamic_graphs_are_not_stored(inductor_cache):
    model = _mlp()
    with torch.no_grad():
        out = zolvane_compile(model, dynamic=True)(torch.randn(5, 8))
    assert out.shape == (5, 8)
    assert _stored(inductor_cache) == []


def test_a_graph_the_description_cannot_rebuild_is_not_stored(inductor_cache):
    gm = torch.fx.symbolic_trace(torch.nn.Linear(2, 2))  # call_module node
    capturestore.save_capture("cunrebuildable", gm)
    assert _stored(inductor_cache) == []


def _traced(fn):
    return torch.fx.symbolic_trace(fn)


def _calling(target):
    graph = torch.fx.Graph()
    graph.output(graph.call_function(target, (graph.placeholder("a"),)))
    return torch.fx.GraphModule(torch.nn.Module(), graph)


def _user_scale(a):
    return a * 2


@torch.library.custom_op("zolvane_test_keys::halve", mutates_args=())
def _halve(a: torch.Tensor) -> torch.Tensor:
    return a / 2


_halve.register_fake(torch.empty_like)


# (call target, whether the key stands for it): torch's code, the package's and
# the builtins come with the release; a user function or operator is known by
# its name only.
KEYED_TARGETS = {
    "operator": (torch.ops.aten.sin.default, True),
    "operator torch defines in Python": (torch.ops.prims.convert_element_type.default, True),
    "higher-order operator": (torch.ops.higher_order.cond, True),
    "package operator": (torch.ops.zolvane_inductor.geglu.default, True),
    "user operator": (torch.ops.zolvane_test_keys.halve.default, False),
    "user operator packet": (torch.ops.zolvane_test_keys.halve, False),
    "torch builtin": (torch.sin, True),
    "torch Python function": (torch.nn.functional.silu, True),
    "private torch function": (torch.amp.autocast_mode._enter_autocast, True),
    "tensor method": (torch.Tensor.add, True),
    "operator module": (operator.neg, True),
    "user function": (_user_scale, False),
    "user function allowed in the graph": (torch.compiler.allow_in_graph(_user_scale), False),
    "closure": ((lambda factor: lambda a: a * factor)(2.0), False),
}


def test_tensor_subclass_inputs_are_not_keyed(torchao_settings_undone):
    from torchao.quantization import Float8WeightOnlyConfig, Int8WeightOnlyConfig, quantize_

    linear = _traced(lambda x, w: torch.nn.functional.linear(x, w))
    x = torch.randn(4, 8)

    def key_with_weight(config):
        layer = torch.nn.Linear(8, 8, bias=False)
        if config is not None:
            quantize_(layer, config())
        return capturestore.capture_key(linear, [x, layer.weight])

    assert key_with_weight(None) is not None
    # Both are float32 8x8 tensors outside; the key cannot tell what they hold.
    assert key_with_weight(Int8WeightOnlyConfig) is None
    assert key_with_weight(Float8WeightOnlyConfig) is None


@pytest.mark.parametrize("name", list(KEYED_TARGETS))
def test_the_key_stands_only_for_calls_whose_code_it_knows(monkeypatch, name):
    from tests.support.logs import LogRecorder

    target, keyed = KEYED_TARGETS[name]
    log = LogRecorder.installed(monkeypatch, capturestore)
    key = capturestore.capture_key(_calling(target), [torch.randn(4)])
    assert (key is not None) is keyed
    if not keyed:
        assert any("whose code the key cannot stand for" in text for text in log.texts("debug"))


@torch.library.custom_op("zolvane_test_keys::bump", mutates_args=("buf",))
def _bump(a: torch.Tensor, buf: torch.Tensor) -> None:
    buf.add_(a)


class _Bumping(torch.nn.Module):
    def forward(self, a):
        buf = torch.zeros_like(a)
        torch.ops.zolvane_test_keys.bump(a, buf)
        return (buf * 2,)


class _Branching(torch.nn.Module):
    def forward(self, a):
        return (torch.cond(a.sum() > 0, torch.ops.zolvane_test_keys.halve, lambda a: a * 2, (a,)),)


class _Plain(torch.nn.Module):
    def forward(self, a):
        return (torch.cond(a.sum() > 0, torch.sin, lambda a: a * 2, (a,)),)


def _captured(module):
    """The graph the driver's export capture makes of ``module``."""
    import contextlib

    from torch._functorch.aot_autograd import aot_export_module

    from zolvane.fx_compiler.graphgrab import trace_by_aot_export

    a = torch.randn(4)
    gm = torch.export.export(module, (a,)).module()
    with torch.no_grad():
        return trace_by_aot_export(gm, [a], contextlib.nullcontext(), aot_export_module, False)


@triton.jit
def _user_kernel(a_ptr):
    pass


def _launching(kernel):
    """A graph launching ``kernel`` through ``wrap_triton`` (an index into
    torch's kernel table; a number stands for an index the table lacks)."""
    from torch._higher_order_ops.triton_kernel_wrap import kernel_side_table, triton_kernel_wrapper_functional

    graph = torch.fx.Graph()
    a = graph.placeholder("a")
    index = kernel if isinstance(kernel, int) else kernel_side_table.add_kernel(kernel)
    launch = graph.call_function(triton_kernel_wrapper_functional, (), {
        "kernel_idx": index, "constant_args_idx": 0, "grid": [(1, 1, 1)], "tma_descriptor_metadata": {},
        "kwargs": {"a_ptr": a}, "tensors_to_clone": ["a_ptr"]})
    graph.output((graph.call_function(operator.getitem, (launch, "a_ptr")),))
    return torch.fx.GraphModule(torch.nn.Module(), graph)


def _package_kernel():
    from zolvane.kernels.blockops import _apply_rope_kernel

    return _apply_rope_kernel


# (graph, the user call found in it or None): calls of user code a capture
# leaves inside higher-order operators count as calls too.
HIDDEN_CALLS = {
    "in-place user operator, functionalized": (lambda: _captured(_Bumping()), "zolvane_test_keys.bump.default"),
    "user operator in a branch": (lambda: _captured(_Branching()), "zolvane_test_keys.halve.default"),
    "torch operators in a branch": (lambda: _captured(_Plain()), None),
    "user Triton kernel": (lambda: _launching(_user_kernel), "Triton kernel"),
    "package Triton kernel": (lambda: _launching(_package_kernel()), None),
    "Triton kernel the table lost": (lambda: _launching(10 ** 9), "Triton kernel #1000000000"),
}


@pytest.mark.parametrize("name", list(HIDDEN_CALLS))
def test_user_calls_inside_higher_order_operators_are_found(name):
    make_graph, found = HIDDEN_CALLS[name]
    gm = make_graph()
    uncovered = capturestore.uncovered_call(gm)
    if found is None:
        assert uncovered is None
    else:
        assert found in uncovered
        assert capturestore.capture_key(gm, [torch.randn(4)]) is None
    if name.endswith("Triton kernel"):  # graphs the key takes otherwise
        assert (capturestore.capture_key(gm, [torch.randn(4)]) is None) is (found is not None)


def _custom_head(width, dtype):
    """Defines (again) the custom operator ``head`` of the first ``width`` columns;
    returns a function calling it."""
    @torch.library.custom_op("zolvane_test_in_process::head", mutates_args=())
    def head(x: torch.Tensor) -> torch.Tensor:
        return x[..., :width].to(dtype)

    head.register_fake(lambda x: x.new_empty(x.shape[:-1] + (width,), dtype=dtype))
    return lambda x: head(x).float() * 2


def _custom_stamp(width, dtype):
    """Defines (again) the in-place custom operator ``stamp``, which adds into its
    buffer; returns a function calling it."""
    @torch.library.custom_op("zolvane_test_in_process::stamp", mutates_args=("buf",))
    def stamp(x: torch.Tensor, buf: torch.Tensor) -> torch.Tensor:
        buf.add_(x)
        return (x[..., :width] * 1.1).to(dtype)

    stamp.register_fake(lambda x, buf: x.new_empty(x.shape[:-1] + (width,), dtype=dtype))

    def stamped(x):
        buf = torch.ones_like(x)
        return torch.cat([stamp(x, buf).float(), buf], dim=-1)

    return stamped


@pytest.mark.parametrize("define", [_custom_head, _custom_stamp], ids=["operator", "in-place operator"])
def test_an_operator_defined_again_in_the_process_is_never_served_its_old_code(inductor_cache, define):
    """A custom operator defined again under its name (a notebook cell run again,
    say) with another output dtype or width: neither the stores nor Inductor's
    cache serve the code compiled for the one before."""
    x = torch.randn(4, 8)
    for width, dtype in ((8, torch.float16), (8, torch.bfloat16), (4, torch.bfloat16)):
        fn = define(width, dtype)
        torch._dynamo.reset()
        with torch.no_grad():
            torch.testing.assert_close(zolvane_compile(fn)(x), fn(x))


def test_the_key_follows_what_the_capture_and_its_code_depend_on():
    x, y = torch.randn(4, 8), torch.randn(4, 8)
    double = _traced(lambda a, b: a * 2 + b)
    key = capturestore.capture_key(double, [x, y])
    assert key == capturestore.capture_key(_traced(lambda a, b: a * 2 + b), [torch.randn(4, 8), torch.randn(4, 8)])
    variants = {
        "another constant": (_traced(lambda a, b: a * 3 + b), [x, y]),
        "another shape": (double, [torch.randn(4, 9), torch.randn(4, 9)]),
        "another dtype": (double, [x.double(), y.double()]),
        "transposed input": (double, [torch.randn(8, 4).t(), y]),
        "one tensor twice": (double, [x, x]),
        "input needing grad": (double, [x.clone().requires_grad_(), y]),
    }
    keys = {name: capturestore.capture_key(gm, inputs) for name, (gm, inputs) in variants.items()}
    assert None not in keys.values() and key not in keys.values()
    assert len(set(keys.values())) == len(keys)
    with torch.autocast("cpu", torch.bfloat16):
        assert capturestore.capture_key(double, [x, y]) != key
    saved = torch.get_default_dtype()
    try:
        torch.set_default_dtype(torch.float64)  # a float32 input and torch.ones(8) give float64
        assert capturestore.capture_key(double, [x, y]) != key
    finally:
        torch.set_default_dtype(saved)
    # The key also stands for the compiled code: what Inductor's key of it holds
    # besides the graph counts too (here a matmul flag).
    matmul = torch.backends.cuda.matmul
    reduced = matmul.allow_fp16_reduced_precision_reduction
    try:
        matmul.allow_fp16_reduced_precision_reduction = not reduced
        assert capturestore.capture_key(double, [x, y]) != key
    finally:
        matmul.allow_fp16_reduced_precision_reduction = reduced
    # A module call leaves attributes in the capture, which the store does not keep.
    assert capturestore.capture_key(torch.fx.symbolic_trace(torch.nn.Linear(8, 8)), [x]) is None
