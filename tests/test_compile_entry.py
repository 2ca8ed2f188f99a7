"""zolvane_compile settings, the "zolvane" backend and one end-to-end compile."""
import collections
import importlib.metadata
import os
import re
import tomllib
from unittest import mock

import pytest
import torch

import zolvane
from zolvane.compilers import entrydrive
from zolvane.dynamo.backends import zolvane as backend_module

from support import child


@pytest.fixture
def clean_env(monkeypatch):
    monkeypatch.delenv("ZOLVANE_COMPILE_DYNAMIC", raising=False)
    monkeypatch.delenv("CUBLASLT_WORKSPACE_SIZE", raising=False)
    return monkeypatch


@pytest.fixture
def fake_compile(monkeypatch):
    """Records what torch.compile receives instead of compiling."""
    calls = []

    def record(model, **kwargs):
        calls.append(kwargs)
        return "compiled"

    monkeypatch.setattr(torch, "compile", record)
    return calls


def _capability(major, minor):
    def compare(op, mj, mn):
        return {"lt": (major, minor) < (mj, mn), "ge": (major, minor) >= (mj, mn)}[op]

    return compare


# Read as every boolean environment variable is (see tests/test_utils.py): an
# empty value leaves dynamic unset.
@pytest.mark.parametrize(
    "env_value, expected",
    [(None, None), ("1", True), ("0", False), ("true", True), ("Off", False), ("", None)],
)
def test_dynamic_is_settled_from_the_environment(clean_env, fake_compile, env_value, expected):
    if env_value is not None:
        clean_env.setenv("ZOLVANE_COMPILE_DYNAMIC", env_value)
    seen = {}
    clean_env.setattr(entrydrive, "apply_mode", lambda config, mode, model=None: seen.update(config=dict(config), mode=mode))
    assert entrydrive.zolvane_compile(torch.nn.Identity()) == "compiled"
    assert fake_compile[0]["dynamic"] is expected
    assert seen["mode"] == "O2"
    assert seen["config"] == ({} if expected is None else {"inductor.dynamic": expected})


def test_explicit_dynamic_wins_over_the_environment(clean_env, fake_compile):
    clean_env.setenv("ZOLVANE_COMPILE_DYNAMIC", "1")
    entrydrive.zolvane_compile(torch.nn.Identity(), dynamic=False)
    assert fake_compile[0]["dynamic"] is False
    assert fake_compile[0]["options"]["inductor.dynamic"] is False


@pytest.mark.parametrize(
    "capability, expected",
    [((8, 6), "4096"), ((7, 5), "4096"), ((9, 0), "32768"), ((10, 0), "32768")],
)
def test_cublaslt_workspace_default_by_capability(clean_env, fake_compile, capability, expected):
    clean_env.setattr("zolvane.utils.checks.cuda_capability_compare", _capability(*capability))
    entrydrive.zolvane_compile(torch.nn.Identity())
    assert os.environ["CUBLASLT_WORKSPACE_SIZE"] == expected


def test_cublaslt_workspace_left_alone(clean_env, fake_compile):
    # No device: both comparisons are false and the variable stays unset.
    clean_env.setattr("zolvane.utils.checks.cuda_capability_compare", lambda *a: False)
    entrydrive.zolvane_compile(torch.nn.Identity())
    assert "CUBLASLT_WORKSPACE_SIZE" not in os.environ
    # A set value, even empty, is never touched.
    clean_env.setenv("CUBLASLT_WORKSPACE_SIZE", "")
    clean_env.setattr("zolvane.utils.checks.cuda_capability_compare", _capability(9, 0))
    entrydrive.zolvane_compile(torch.nn.Identity())
    assert os.environ["CUBLASLT_WORKSPACE_SIZE"] == ""


@pytest.mark.parametrize("backend", ["zolvane", backend_module.zolvane], ids=["by-name", "by-function"])
def test_zolvane_backend_gets_folded_options_and_no_mode(clean_env, fake_compile, backend):
    caller_options = {"overrides.conv_benchmark": False}
    entrydrive.zolvane_compile(torch.nn.Identity(), options=caller_options, fullgraph=True, backend=backend)
    kwargs = fake_compile[0]
    assert kwargs["backend"] is backend_module.zolvane
    assert kwargs["mode"] is None
    assert kwargs["fullgraph"] is True and kwargs["disable"] is False
    # The mode's options, overridden by the caller's; the caller's dict is untouched.
    assert kwargs["options"]["overrides.matmul_allow_tf32"] is True
    assert kwargs["options"]["overrides.conv_benchmark"] is False
    assert kwargs["options"] is not caller_options
    assert caller_options == {"overrides.conv_benchmark": False}


def test_other_backends_get_mode_and_options_unchanged(clean_env, fake_compile):
    options = {"some": "option"}
    entrydrive.zolvane_compile(torch.nn.Identity(), backend="inductor", mode="max-autotune", options=options)
    assert fake_compile[0]["backend"] == "inductor"
    assert fake_compile[0]["mode"] == "max-autotune"
    assert fake_compile[0]["options"] is options


def test_default_mode_is_not_passed_to_other_backends(clean_env):
    # torch.compile's own modes do not know "O2"; the zolvane default must not
    # reach another backend.
    compiled = entrydrive.zolvane_compile(torch.nn.Linear(4, 4), backend="eager")
    x = torch.randn(2, 4)
    torch.testing.assert_close(compiled(x), compiled._orig_mod(x))


def test_unknown_mode_is_a_value_error(clean_env, fake_compile):
    with pytest.raises(ValueError, match="Unknown zolvane compile mode 'O9'"):
        entrydrive.zolvane_compile(torch.nn.Identity(), mode="O9")


@pytest.mark.parametrize("options, error, message", [
    # Strings are never read as flags.
    ({"pre_dispatch": "false"}, TypeError, "'pre_dispatch' takes True or False, got 'false'"),
    ({"pre_dispatch": "no"}, TypeError, "'pre_dispatch' takes True or False"),
    ({"pre_dispatch": "0"}, TypeError, "'pre_dispatch' takes True or False"),
    ({"gemm_use_fast_accum": "yes"}, TypeError, "'gemm_use_fast_accum' takes True, False or None, got 'yes'"),
    ({"overrides.conv_benchmark": 1}, TypeError, "'overrides.conv_benchmark' takes True, False or None"),
    ({"inductor.max_autotune_cublaslt_algos": True}, TypeError, "takes an int, got True"),
    ({"inductor.max_autotune_cublaslt_algos": -5}, ValueError,
     r"'inductor.max_autotune_cublaslt_algos' takes an int from 0 to 1024 \(cuBLASLt heuristic results tried per "
     r"scaled linear\), got -5"),
    ({"inductor.max_autotune_cublaslt_algos": 1025}, ValueError, "takes an int from 0 to 1024"),
    ({"inductor.freezing": "true"}, TypeError, "'inductor.freezing' takes True or False"),
    ({"inductor.dynamic": "1"}, TypeError, "'inductor.dynamic' takes True, False or None"),
    ({"pre_dispath": True}, ValueError, r"Unknown zolvane option 'pre_dispath'; zolvane's options are \['dump_graph'"),
    ({"inductor.no_such_setting": 1}, ValueError, "Unknown zolvane option 'inductor.no_such_setting'"),
])
def test_options_are_checked_when_compiling(clean_env, fake_compile, options, error, message):
    with pytest.raises(error, match=message):
        entrydrive.zolvane_compile(torch.nn.Identity(), options=options)
    assert fake_compile == []


BOTH_FORCED = ("zolvane options 'inductor.force_cudnn_sdpa' and 'inductor.force_triton_sdpa' are both True; at most "
               "one kind of attention kernel can be forced")


@pytest.mark.parametrize("kwargs, cudnn_forced_before, error, message", [
    (dict(dynamic="yes"), False, TypeError,
     "zolvane_compile argument 'dynamic' takes True, False or None, got 'yes' (str)"),
    (dict(dynamic=1), False, TypeError, "zolvane_compile argument 'dynamic' takes True, False or None, got 1 (int)"),
    (dict(dynamic="yes", backend="inductor"), False, TypeError, "argument 'dynamic' takes True, False or None"),
    # Any truthy value would turn compilation off, or demand a single graph.
    (dict(disable="no"), False, TypeError, "zolvane_compile argument 'disable' takes True or False, got 'no' (str)"),
    (dict(disable=None), False, TypeError, "zolvane_compile argument 'disable' takes True or False, got None"),
    (dict(fullgraph="yes"), False, TypeError,
     "zolvane_compile argument 'fullgraph' takes True or False, got 'yes' (str)"),
    (dict(fullgraph=1, backend="inductor"), False, TypeError, "argument 'fullgraph' takes True or False, got 1"),
    (dict(mode=2), False, TypeError,
     "zolvane compile mode (argument 'mode') takes one of ['O1', 'O2', 'O3'] or None, got 2 (int)"),
    (dict(mode="O9"), False, ValueError,
     "Unknown zolvane compile mode 'O9' (argument 'mode'); expected one of ['O1', 'O2', 'O3'] or None"),
    (dict(options={"inductor.force_cudnn_sdpa": True, "inductor.force_triton_sdpa": True}), False, ValueError,
     BOTH_FORCED + " ('inductor.force_cudnn_sdpa' from the options, 'inductor.force_triton_sdpa' from the options)"),
    # One of the pair set before, in the process.
    (dict(options={"inductor.force_triton_sdpa": True}), True, ValueError,
     BOTH_FORCED + " ('inductor.force_cudnn_sdpa' from the setting fx_config.inductor.force_cudnn_sdpa, "
                   "'inductor.force_triton_sdpa' from the options)"),
    # torch.compile reads the argument, never the option: the two must agree.
    (dict(dynamic=False, options={"inductor.dynamic": True}), False, ValueError,
     "zolvane_compile got dynamic=False and the option 'inductor.dynamic': True, which disagree"),
    (dict(dynamic=True, options={"inductor.dynamic": False}), False, ValueError,
     "zolvane_compile got dynamic=True and the option 'inductor.dynamic': False, which disagree"),
])
def test_arguments_and_options_are_refused_naming_what_they_got(clean_env, fake_compile, kwargs, cudnn_forced_before,
                                                                error, message):
    from zolvane.fx_compiler import config as fx_config

    with fx_config.patch({"inductor.force_cudnn_sdpa": cudnn_forced_before}), pytest.raises(error) as excinfo:
        entrydrive.zolvane_compile(torch.nn.Identity(), **kwargs)
    assert message in str(excinfo.value)
    assert fake_compile == []


# (ZOLVANE_COMPILE_DYNAMIC, dynamic argument, option "inductor.dynamic", what
# torch.compile gets): an option decides where the argument is not given.
DYNAMIC_AND_OPTION = {
    "option alone": (None, None, True, True),
    "option over the environment": ("0", None, True, True),
    "the same value twice": (None, False, False, False),
    "option left to torch.compile": (None, True, None, True),
}


@pytest.mark.parametrize("case", list(DYNAMIC_AND_OPTION))
def test_torch_compile_gets_the_dynamic_the_option_names(clean_env, fake_compile, case):
    env_value, dynamic, option, expected = DYNAMIC_AND_OPTION[case]
    if env_value is not None:
        clean_env.setenv("ZOLVANE_COMPILE_DYNAMIC", env_value)
    entrydrive.zolvane_compile(torch.nn.Identity(), dynamic=dynamic, options={"inductor.dynamic": option})
    assert fake_compile[0]["dynamic"] is expected
    assert fake_compile[0]["options"]["inductor.dynamic"] is expected


def _zolvane_compile(**kwargs):
    return lambda fn: entrydrive.zolvane_compile(fn, **kwargs)


def _torch_compile(**kwargs):
    return lambda fn: torch.compile(fn, backend="zolvane", **kwargs)


def _graphs_for_three_sizes(monkeypatch, compile):
    """How many graphs the backend gets for calls of sizes 3, 5 and 7."""
    graphs = []
    monkeypatch.setattr(backend_module, "compile_fx", lambda gm, inputs, **kwargs: graphs.append(1) or gm.forward)
    torch._dynamo.reset()
    fn = compile(lambda x: x * 2 + 1)
    for n in (3, 5, 7):
        x = torch.randn(n)
        torch.testing.assert_close(fn(x), x * 2 + 1)
    return len(graphs)


# (entry, graphs for three sizes): the option "inductor.dynamic" takes effect
# through both entries; torch.compile reads only its argument, which must agree.
DYNAMIC_OPTION_GRAPHS = {
    "zolvane_compile, option True": (_zolvane_compile(options={"inductor.dynamic": True}), 1),
    "zolvane_compile, option False": (_zolvane_compile(options={"inductor.dynamic": False}), 3),
    "torch.compile, dynamic=True and option True": (_torch_compile(dynamic=True, options={"inductor.dynamic": True}), 1),
    "torch.compile, dynamic=False and option False": (
        _torch_compile(dynamic=False, options={"inductor.dynamic": False}), 3),
    "torch.compile, option None": (_torch_compile(options={"inductor.dynamic": None}), 2),
}


@pytest.mark.parametrize("case", list(DYNAMIC_OPTION_GRAPHS))
def test_the_dynamic_option_takes_effect_through_both_entries(clean_env, monkeypatch, case):
    compile, graphs = DYNAMIC_OPTION_GRAPHS[case]
    assert _graphs_for_three_sizes(monkeypatch, compile) == graphs


def _disagreement(entry, argument, option):
    return (f"{entry} got dynamic={argument} and the option 'inductor.dynamic': {option}, which disagree; pass "
            f"dynamic= alone, or the same value to both")


def _unread(option):
    return (f"torch.compile got dynamic=None and the option 'inductor.dynamic': {option}, which it does not read (it "
            f"settles dynamic shapes before its backend sees a graph); pass dynamic={option} to torch.compile, or "
            f"compile with zolvane_compile, which reads the option")


# (entry, message): a conflict is named alike by both entries; torch.compile
# would leave the option alone unapplied.
DYNAMIC_OPTION_REFUSED = {
    "zolvane_compile, dynamic=True and option False": (
        _zolvane_compile(dynamic=True, options={"inductor.dynamic": False}), _disagreement("zolvane_compile", True, False)),
    "torch.compile, dynamic=True and option False": (
        _torch_compile(dynamic=True, options={"inductor.dynamic": False}), _disagreement("torch.compile", True, False)),
    "torch.compile, dynamic=False and option True": (
        _torch_compile(dynamic=False, options={"inductor.dynamic": True}), _disagreement("torch.compile", False, True)),
    "torch.compile, option True alone": (_torch_compile(options={"inductor.dynamic": True}), _unread(True)),
    "torch.compile, option False alone": (_torch_compile(options={"inductor.dynamic": False}), _unread(False)),
}


@pytest.mark.parametrize("case", list(DYNAMIC_OPTION_REFUSED))
def test_a_dynamic_option_that_would_not_take_effect_is_refused(clean_env, monkeypatch, case):
    compile, message = DYNAMIC_OPTION_REFUSED[case]
    with pytest.raises(Exception) as excinfo:
        _graphs_for_three_sizes(monkeypatch, compile)
    # torch.compile raises the backend's error at the first call, wrapped.
    error = getattr(excinfo.value, "inner_exception", excinfo.value)
    assert type(error) is ValueError and str(error) == message


def test_both_forced_attention_kinds_name_their_environment_variables():
    from support.child import run_python

    code = ("import torch\n"
            "from zolvane.compilers.entrydrive import zolvane_compile\n"
            "for options in (None, {'inductor.force_cudnn_sdpa': False}):\n"
            "    try:\n"
            "        zolvane_compile(torch.nn.Identity(), options=options)\n"
            "        print('accepted')\n"
            "    except ValueError as e:\n"
            "        print(e)\n")
    done = run_python(["-c", code], env={"ZOLVANE_INDUCTOR_FORCE_CUDNN_SDPA": "1",
                                         "ZOLVANE_INDUCTOR_FORCE_TRITON_SDPA": "yes"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-2:] == [
        BOTH_FORCED + " ('inductor.force_cudnn_sdpa' from the environment variable "
                      "ZOLVANE_INDUCTOR_FORCE_CUDNN_SDPA=1, 'inductor.force_triton_sdpa' from the environment variable "
                      "ZOLVANE_INDUCTOR_FORCE_TRITON_SDPA=yes)",
        # An option turning one of them off settles it.
        "accepted",
    ]


def test_one_forced_attention_kind_is_accepted(clean_env, fake_compile):
    for key in ("inductor.force_cudnn_sdpa", "inductor.force_triton_sdpa"):
        entrydrive.zolvane_compile(torch.nn.Identity(), options={key: True})
    assert len(fake_compile) == 2


def test_triton_attention_forced_on_the_cpu_runs_the_aten_kernel(monkeypatch):
    from support.logs import LogRecorder
    from zolvane.inductor.kernels import flashmix

    log = LogRecorder.installed(monkeypatch, flashmix)
    flashmix._warn_once.cache_clear()
    q = torch.randn(1, 2, 16, 32)
    torch._dynamo.reset()
    with torch.no_grad():
        out = entrydrive.zolvane_compile(lambda q: torch.nn.functional.scaled_dot_product_attention(q, q, q),
                                         options={"inductor.force_triton_sdpa": True, "graph_cache": False})(q)
    torch.testing.assert_close(out, torch.nn.functional.scaled_dot_product_attention(q, q, q))
    assert log.texts("warning") == ["force_triton_sdpa is set but the Triton attention template does not take this "
                                    "call (torch.float32 on cpu); it runs the aten attention kernel"]


@pytest.mark.parametrize("frozen_by_dynamo", [True, False], ids=["freezing-while-traced", "freezing-option-only"])
def test_freezing_runs_inductors_freezing_on_inference_graphs(monkeypatch, frozen_by_dynamo):
    """As in Inductor's own backend: with freezing on while TorchDynamo traces,
    parameters reach the graph as attributes and are folded into the code (which
    then takes the input alone); set for the compile alone, they stay inputs."""
    from torch._inductor import freezing
    from torch._inductor.utils import run_and_get_code

    frozen = []
    freeze = freezing.freeze
    monkeypatch.setattr(freezing, "freeze", lambda *args: frozen.append(1) or freeze(*args))
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.GELU(), torch.nn.Linear(16, 4)).eval()
    x = torch.randn(4, 8)
    torch._dynamo.reset()
    with torch.no_grad(), torch._inductor.config.patch(freezing=frozen_by_dynamo, force_disable_caches=True):
        compiled = entrydrive.zolvane_compile(model, options={"inductor.freezing": True})
        out, (code,) = run_and_get_code(compiled, x)
    torch.testing.assert_close(out, model(x))
    assert frozen == [1]
    (unpacked,) = re.findall(r"^ *(.*) = args$", code, re.MULTILINE)
    inputs = [name for name in unpacked.split(",") if name.strip()]
    assert len(inputs) == (1 if frozen_by_dynamo else 5)  # the input, and the 4 parameters unless frozen


def test_options_of_the_right_types_pass(clean_env, fake_compile):
    options = {"pre_dispatch": False, "gemm_use_fast_accum": None, "overrides.conv_benchmark": True,
               "inductor.max_autotune_cublaslt_algos": 4, "inductor.freezing": True, "inductor.dynamic": None,
               "inductor.triton.cudagraphs": False}
    entrydrive.zolvane_compile(torch.nn.Identity(), options=options)
    assert fake_compile[0]["options"].items() >= options.items()


def test_only_one_positional_argument(clean_env, fake_compile):
    with pytest.raises(TypeError):
        entrydrive.zolvane_compile(torch.nn.Identity(), False)
    entrydrive.zolvane_compile(model=torch.nn.Identity())
    assert len(fake_compile) == 1


def test_backend_is_registered_by_name():
    from torch._dynamo.backends.registry import list_backends, lookup_backend

    assert "zolvane" in list_backends(exclude_tags=())
    assert lookup_backend("zolvane") is backend_module.zolvane


def _declared_backend_entry_point():
    """The entry point pyproject.toml declares in the group torch searches."""
    with open(os.path.join(child.ROOT, "pyproject.toml"), "rb") as f:
        declared = tomllib.load(f)["project"]["entry-points"]["torch_dynamo_backends"]
    return declared


def test_declared_entry_point_names_the_backend_function():
    assert _declared_backend_entry_point() == {"zolvane": "zolvane.dynamo.backends.zolvane:zolvane"}
    entry = importlib.metadata.EntryPoint(name="zolvane", value=_declared_backend_entry_point()["zolvane"],
                                          group="torch_dynamo_backends")
    assert entry.load() is backend_module.zolvane


# Each runs in a fresh process: what torch.compile finds by name depends on what
# the process imported before.  "installed" stands in for the package installed
# with its entry point (the tests import zolvane from the clone): torch's
# registry discovers it as it discovers an installed distribution's.
_AS_INSTALLED = """
import importlib.metadata as metadata
declared = metadata.EntryPoint(name="zolvane", value={value!r}, group="torch_dynamo_backends")
everything = metadata.entry_points
metadata.entry_points = lambda **kw: (metadata.EntryPoints([declared]) if kw.get("group") == declared.group
                                      else everything(**kw))
"""
_COMPILE_BY_NAME = """
import torch
{imports}
out = torch.compile(torch.nn.Linear(2, 2), backend="zolvane")(torch.randn(1, 2))
from torch._dynamo.backends.registry import lookup_backend
from zolvane.dynamo.backends import zolvane as backend_module
assert lookup_backend("zolvane") is backend_module.zolvane
print("compiled", tuple(out.shape))
"""


@pytest.mark.parametrize("installed, imports", [
    (False, "import zolvane"),  # the README's second way to compile
    (True, ""),  # found through the entry point alone
    (True, "import zolvane"),
    (True, "import zolvane.compilers.entrydrive"),
], ids=["imported", "installed", "installed-and-imported", "installed-entry-imported"])
def test_backend_found_by_name_in_a_fresh_process(installed, imports):
    script = (_AS_INSTALLED.format(value=_declared_backend_entry_point()["zolvane"]) if installed else "")
    script += _COMPILE_BY_NAME.format(imports=imports)
    result = child.run_python(["-c", script])
    assert result.returncode == 0, result.stderr[-3000:]
    assert "compiled (1, 2)" in result.stdout


def test_importing_the_package_leaves_torchdynamo_unimported():
    # TorchDynamo takes seconds to import: the backend's name waits for it.
    result = child.run_python(["-c", "import sys, torch, zolvane; print('torch._dynamo' in sys.modules)"])
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["False"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(example_inputs=(torch.ones(1),)), "Argument 'example_inputs' has incorrect type (expected list, got tuple)"),
        (dict(example_inputs=None), "Argument 'example_inputs' has incorrect type (expected list, got NoneType)"),
        (dict(mode=2), "Argument 'mode' has incorrect type (expected str, got int)"),
        (dict(options=collections.OrderedDict()), "Argument 'options' has incorrect type (expected dict, got OrderedDict)"),
    ],
)
def test_backend_type_errors(monkeypatch, kwargs, message):
    called = []
    monkeypatch.setattr(backend_module, "compile_fx", lambda *a, **k: called.append(1))
    args = dict(gm=None, example_inputs=[], mode=None, options=None)
    args.update(kwargs)
    with pytest.raises(TypeError) as excinfo:
        backend_module.zolvane(**args)
    assert str(excinfo.value) == message
    assert not called


@pytest.mark.parametrize("level, logged", [(0, 0), (1, 1), (2, 1)])
def test_backend_logs_compile_times_at_debug_level(monkeypatch, level, logged):
    sentinel = object()
    monkeypatch.setattr(backend_module, "compile_fx", lambda gm, inputs, mode=None, options=None: sentinel)
    monkeypatch.setattr(zolvane, "_zolvane_debug_level", level)
    logs = []
    monkeypatch.setattr(backend_module.logger, "vinfo1", logs.append)
    assert backend_module.zolvane(None, [], None, {}) is sentinel
    assert len(logs) == logged


def test_torch_compile_with_zolvane_backend_matches_eager():
    torch._dynamo.reset()
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(16, 32), torch.nn.GELU(), torch.nn.LayerNorm(32), torch.nn.Linear(32, 8))
    x = torch.randn(4, 16)
    compiled = torch.compile(model, backend="zolvane")
    with mock.patch("zolvane.fx_compiler.fx_compiler.compile_fx", wraps=zolvane.fx_compiler.fx_compiler.compile_fx) as spy, \
            mock.patch.object(backend_module, "compile_fx", wraps=backend_module.compile_fx) as backend_spy:
        with torch.no_grad():
            out = compiled(x)
    assert backend_spy.call_count >= 1
    torch.testing.assert_close(out, model(x), rtol=1e-5, atol=1e-5)
    del spy
