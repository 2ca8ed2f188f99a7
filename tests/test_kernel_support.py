"""The disk-cached autotuner, cached heuristics and the shared activation function."""
import json
import logging
import os
import textwrap
from collections import OrderedDict
from pathlib import Path

import pytest
import torch
import triton
import triton.language as tl

from zolvane.kernels import keepbest
from zolvane.kernels.activations import _ActivationType2TorchMethod, ActivationType
from zolvane.kernels.keepbest import cached_autotune, cached_heuristics, config_to_dict, KeepBest
from zolvane.utils.compat import jit_cache_key

from support.activation_probe import _activation_probe_kernel
from support.aot import assert_compiles, KernelVariant, ptr
from support.child import run_python



@triton.jit
def _copy_kernel(x_ptr, y_ptr, n, BLOCK: tl.constexpr):
    offs = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK)
    mask = offs < n
    tl.store(y_ptr + offs, tl.load(x_ptr + offs, mask=mask), mask=mask)


@triton.jit
def _copy_kernel_with_flag(x_ptr, y_ptr, n, BLOCK: tl.constexpr, UNUSED: tl.constexpr):
    offs = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK) + UNUSED
    mask = offs < n
    tl.store(y_ptr + offs, tl.load(x_ptr + offs, mask=mask), mask=mask)


CONFIGS = [triton.Config({"BLOCK": b}, num_warps=w) for b, w in ((16, 2), (32, 4), (64, 4))]


def make_tuner(configs=CONFIGS, fn=_copy_kernel):
    return cached_autotune(configs=list(configs), key=["n"])(fn)


def launch(tuner, n):
    x = torch.arange(n, dtype=torch.float32)
    y = torch.zeros_like(x)
    tuner[lambda meta: (triton.cdiv(n, meta["BLOCK"]),)](x, y, n)
    torch.testing.assert_close(y, x)


def read_file(cache_dir, tuner):
    return json.loads((Path(cache_dir) / tuner.cache_key).read_text())


def key_member(n):
    # The tuning key: the key arguments, then the dtype of every tensor argument.
    return json.dumps([n, "torch.float32", "torch.float32"])


class TestCacheNames:
    def test_stacked_decorators_name_the_file_after_the_jit_function(self):
        k = jit_cache_key(_copy_kernel)
        heur = cached_heuristics({"X": lambda args: 1})
        assert make_tuner().cache_key == "zolvane_triton_autotune_" + k
        stacked = make_tuner(fn=heur(_copy_kernel))
        assert stacked.cache_key == "zolvane_triton_autotune_zolvane_triton_heuristics_" + k
        twice = heur(cached_heuristics({"Y": lambda args: 2})(_copy_kernel))
        assert twice.cache_key == "zolvane_triton_heuristics_zolvane_triton_heuristics_" + k
        # The heuristic functions do not enter the name.
        assert cached_heuristics({"Z": lambda args: 3})(_copy_kernel).cache_key == heur(_copy_kernel).cache_key

    def test_object_without_cache_key_is_refused(self):
        class NoKey:
            arg_names = ["n"]
            fn = None

        with pytest.raises(AttributeError):
            cached_heuristics({})(NoKey())

    @pytest.mark.parametrize("prune", [[], OrderedDict(), "top_k"])
    def test_prune_configs_by_must_be_exactly_a_dict(self, prune):
        with pytest.raises(TypeError, match=r"Argument 'prune_configs_by' has incorrect type \(expected dict"):
            cached_autotune(configs=CONFIGS, key=["n"], prune_configs_by=prune)(_copy_kernel)

    def test_defaults_reach_the_base_autotuner(self):
        tuner = make_tuner()
        assert isinstance(tuner, KeepBest)
        assert tuner.reset_to_zero == [] and tuner.restore_value == []
        assert tuner.configs_data == [config_to_dict(c) for c in CONFIGS]
        assert config_to_dict(CONFIGS[1]) == {
            "kwargs": {"BLOCK": 32},
            "num_warps": 4,
            "num_ctas": 1,
            "num_stages": 3,
            "maxnreg": None,
        }
        assert cached_autotune(configs=CONFIGS, key=["n"], prune_configs_by={})(_copy_kernel)


class TestDiskCache:
    def test_results_are_written_after_tuning_and_reloaded_without_benchmarking(
        self, autotune_cache_dir, fake_autotune_bench
    ):
        fake_autotune_bench.prefer(lambda c: c.kwargs["BLOCK"] == 32)
        tuner = make_tuner()
        assert tuner._cache_size == 0
        launch(tuner, 40)
        assert len(fake_autotune_bench.benchmarked) == 3
        path = Path(autotune_cache_dir) / tuner.cache_key
        text = path.read_text()
        assert text == json.dumps({"configs_data": tuner.configs_data, key_member(40): config_to_dict(CONFIGS[1])})
        assert text.startswith('{"configs_data": [{"kwargs": {"BLOCK": 16}, "num_warps": 2')

        # A known key neither benchmarks nor writes.
        path.write_text(text + " ")
        launch(tuner, 40)
        assert len(fake_autotune_bench.benchmarked) == 3 and path.read_text().endswith(" ")

        fake_autotune_bench.prefer(lambda c: c.kwargs["BLOCK"] == 64)
        launch(tuner, 100)
        assert list(read_file(autotune_cache_dir, tuner)) == ["configs_data", key_member(40), key_member(100)]

        # A fresh tuner (as in a new process) maps stored results to its own configs.
        fresh = make_tuner()
        assert fresh.cache == {(40, "torch.float32", "torch.float32"): CONFIGS[1], (100, "torch.float32", "torch.float32"): CONFIGS[2]}
        assert fresh.cache[(40, "torch.float32", "torch.float32")] is CONFIGS[1]
        assert fresh._cache_size == 2
        benchmarked = len(fake_autotune_bench.benchmarked)
        launch(fresh, 100)
        assert len(fake_autotune_bench.benchmarked) == benchmarked

    def test_tuning_through_the_heuristics_stack(self, autotune_cache_dir, fake_autotune_bench):
        seen = []

        def record_n(args):
            seen.append(args["n"])
            return 0

        tuner = make_tuner(fn=cached_heuristics({"UNUSED": record_n})(_copy_kernel_with_flag))
        fake_autotune_bench.prefer(lambda c: c.kwargs["BLOCK"] == 16)
        launch(tuner, 33)
        assert seen == [33] * 4  # three candidates benchmarked, then the launch
        stored = read_file(autotune_cache_dir, tuner)
        assert tuner.cache_key.startswith("zolvane_triton_autotune_zolvane_triton_heuristics_")
        assert stored[key_member(33)] == config_to_dict(CONFIGS[0])

    def test_a_new_process_finds_the_stored_configuration(self, autotune_cache_dir, fake_autotune_bench):
        fake_autotune_bench.prefer(lambda c: c.kwargs["BLOCK"] == 64)
        launch(make_tuner(), 50)
        script = textwrap.dedent(
            """
            import os
            os.environ["TRITON_INTERPRET"] = "1"
            import torch, triton
            from triton.runtime.autotuner import Autotuner
            def no_bench(*a, **k):
                raise AssertionError("benchmarked in the second process")
            Autotuner._bench = no_bench
            import test_kernel_support as t
            tuner = t.make_tuner()
            assert tuner.cache[(50, "torch.float32", "torch.float32")] is t.CONFIGS[2], tuner.cache
            t.launch(tuner, 50)
            print("ok")
            """
        )
        proc = run_python(["-c", script])
        assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-3000:]

    def test_processes_tuning_at_once_keep_every_result(self, autotune_cache_dir, fake_autotune_bench):
        """One process per GPU: 8 processes tune 8 different keys against one cache
        directory at the same moment; every result lands in the file, and a
        following process benchmarks nothing.  Forked children reuse this
        process's imports and its fake benchmark."""
        import multiprocessing

        context = multiprocessing.get_context("fork")
        sizes = [16 * (i + 1) for i in range(8)]
        start = context.Barrier(len(sizes))

        def tune(n):
            tuner = make_tuner()
            start.wait(timeout=60)
            launch(tuner, n)

        def follow():
            tuner = make_tuner()

            def no_bench(*args, **kwargs):
                raise AssertionError("benchmarked after the others had tuned")

            triton.runtime.autotuner.Autotuner._bench = no_bench
            for n in sizes:
                launch(tuner, n)

        def run(target, *args):
            proc = context.Process(target=target, args=args)
            proc.start()
            return proc

        tuners = [run(tune, n) for n in sizes]
        for proc in tuners:
            proc.join(timeout=120)
        assert [proc.exitcode for proc in tuners] == [0] * len(sizes)
        stored = read_file(autotune_cache_dir, make_tuner())
        assert sorted(stored) == sorted(["configs_data"] + [key_member(n) for n in sizes])
        follower = run(follow)
        follower.join(timeout=120)
        assert follower.exitcode == 0
        assert sorted(os.listdir(autotune_cache_dir)) == [make_tuner().cache_key]  # no lock or temporary files

    @pytest.mark.parametrize(
        "change",
        [
            lambda cs: cs[:2],
            lambda cs: [cs[1], cs[0], cs[2]],
            lambda cs: cs[:2] + [triton.Config({"BLOCK": 64}, num_warps=8)],
        ],
        ids=["fewer", "reordered", "one value"],
    )
    def test_a_changed_candidate_list_ignores_the_file_until_replaced(
        self, autotune_cache_dir, fake_autotune_bench, change
    ):
        launch(make_tuner(), 40)
        tuner = make_tuner(change(list(CONFIGS)))
        assert tuner.cache == {} and tuner._cache_size == 0
        launch(tuner, 70)
        stored = read_file(autotune_cache_dir, tuner)
        assert list(stored) == ["configs_data", key_member(70)]
        assert stored["configs_data"] == tuner.configs_data

    @pytest.mark.parametrize("content", ["{not json", "[1, 2]"], ids=["invalid JSON", "not an object"])
    def test_an_unusable_file_is_reported_and_replaced(self, autotune_cache_dir, caplog, content):
        tuner = make_tuner()
        path = Path(autotune_cache_dir) / tuner.cache_key
        path.write_text(content)
        with caplog.at_level(logging.WARNING, logger="zolvane"):
            fresh = make_tuner()
        assert fresh.cache == {} and fresh._cache_size == 0
        assert "unusable autotune cache file" in caplog.text
        assert json.loads(path.read_text()) == {"configs_data": fresh.configs_data}

    def test_an_unusable_entry_is_dropped_and_the_others_kept(self, autotune_cache_dir, fake_autotune_bench,
                                                               caplog):
        tuner = make_tuner()
        path = Path(autotune_cache_dir) / tuner.cache_key
        bad = {
            "[40, 1]": {"kwargs": {"BLOCK": 128}},  # not a candidate
            "7": tuner.configs_data[0],  # not a key tuple
            "[[1], 2]": tuner.configs_data[0],  # not hashable
            "{not json": tuner.configs_data[0],
        }
        path.write_text(json.dumps({"configs_data": tuner.configs_data, key_member(50): tuner.configs_data[2],
                                    **bad}))
        with caplog.at_level(logging.WARNING, logger="zolvane"):
            fresh = make_tuner()
        assert fresh.cache == {(50, "torch.float32", "torch.float32"): CONFIGS[2]}
        assert "Ignoring 4 unusable entries" in caplog.text
        launch(fresh, 50)
        assert fake_autotune_bench.benchmarked == []
        launch(fresh, 60)  # the next write keeps the good entry and drops the rest
        assert list(read_file(autotune_cache_dir, fresh)) == ["configs_data", key_member(50), key_member(60)]

    def test_files_are_kept_per_gpu_target_and_triton_release(self, autotune_cache_dir, fake_autotune_bench,
                                                               monkeypatch):
        launch(make_tuner(), 40)
        assert make_tuner().cache  # same target and release: found
        monkeypatch.setattr(keepbest, "triton_target", lambda: "cuda:80:32")
        assert make_tuner().cache == {}
        monkeypatch.undo()  # (drops TRITON_CACHE_DIR too)
        monkeypatch.setenv("TRITON_CACHE_DIR", str(Path(autotune_cache_dir).parents[1]))
        monkeypatch.setattr(triton, "__version__", "0.0.0")
        assert make_tuner().cache == {}
        monkeypatch.undo()

    def test_on_a_gpu_the_target_is_asked_at_the_first_launch(self, autotune_cache_dir, fake_autotune_bench,
                                                              monkeypatch):
        launch(make_tuner(), 40)
        fake_autotune_bench.benchmarked.clear()
        asked = []
        monkeypatch.setattr(keepbest, "triton_interpreter_on", lambda: False)
        monkeypatch.setattr(keepbest, "triton_target", lambda: asked.append(1) or "interpreter")
        tuner = make_tuner()
        assert asked == [] and tuner.cache == {}
        launch(tuner, 40)
        launch(tuner, 40)
        assert asked == [1] and fake_autotune_bench.benchmarked == []

    def test_a_failing_write_never_fails_the_launch(self, autotune_cache_dir, fake_autotune_bench, caplog):
        tuner = make_tuner()
        attempts = []

        def refuse(text, name):
            attempts.append(name)
            raise PermissionError("read-only cache")

        tuner.cache_mgr.put = refuse
        with caplog.at_level(logging.WARNING, logger="zolvane"):
            launch(tuner, 40)
            launch(tuner, 40)  # nothing new: no second attempt
            launch(tuner, 90)  # a new result tries again
        assert attempts == [tuner.cache_key] * 2
        assert "Could not write autotune cache file" in caplog.text


def test_switched_off_cache_uses_tritons_own_decorators():
    script = (
        "import triton.runtime as r; from zolvane.kernels import keepbest as k;"
        "assert k.cached_autotune is r.autotune and k.cached_heuristics is r.heuristics;"
        "assert not hasattr(k, 'KeepBest') and not hasattr(k, 'CachedHeuristics') and not hasattr(k, 'config_to_dict')"
    )
    proc = run_python(["-c", script], env={"ZOLVANE_TRITON_AUTOTUNE_CACHE": "0"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert keepbest.KeepBest  # this process has it switched on


# --- activations ------------------------------------------------------------------


def test_activation_enumeration_and_torch_table():
    assert [m.name for m in ActivationType] == [
        "GELU", "GELU_TANH", "SILU", "RELU", "TANH", "SIGMOID", "GELU_QUICK", "IDENTITY"
    ]
    assert ActivationType(1) is ActivationType.GELU and ActivationType(8) is ActivationType.IDENTITY
    x = torch.tensor([-1.0, 0.0, 1.0])
    torch.testing.assert_close(_ActivationType2TorchMethod[ActivationType.GELU](x), torch.tensor([-0.1586553, 0.0, 0.8413447]))
    torch.testing.assert_close(_ActivationType2TorchMethod[ActivationType.GELU_TANH](x), torch.tensor([-0.1588080, 0.0, 0.8411920]))
    assert _ActivationType2TorchMethod[ActivationType.IDENTITY] is _ActivationType2TorchMethod[ActivationType.IDENTITY]
    assert ActivationType.GELU_QUICK not in _ActivationType2TorchMethod


def _reference(method, x):
    x = x.float()
    if method is ActivationType.GELU_QUICK:
        return x * torch.sigmoid(1.702 * x)
    return _ActivationType2TorchMethod[method](x)


# Under the interpreter TANH and GELU_TANH take tanh from sigmoid; the compiled
# libdevice form is covered by the compile checks below.
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("method", list(ActivationType))
def test_device_activation_matches_torch(method, dtype):
    x = torch.linspace(-4, 4, 37).to(dtype)
    y = torch.empty_like(x)
    _activation_probe_kernel[(1,)](x, y, x.numel(), method, 64)
    expected = _reference(method, x).to(dtype)
    torch.testing.assert_close(y, expected, rtol=1e-3 if dtype == torch.float16 else 1e-5, atol=1e-3)
    assert y.dtype == dtype


def test_device_activation_at_known_points():
    x = torch.tensor([0.0, 1.0, -1.0])
    expected = {
        ActivationType.GELU: [0.0, 0.8413447, -0.1586553],
        ActivationType.GELU_QUICK: [0.0, 0.8457958, -0.1542042],
        ActivationType.SILU: [0.0, 0.7310586, -0.2689414],
        ActivationType.SIGMOID: [0.5, 0.7310586, 0.2689414],
        ActivationType.RELU: [0.0, 1.0, 0.0],
        ActivationType.TANH: [0.0, 0.7615942, -0.7615942],
        ActivationType.GELU_TANH: [0.0, 0.8411920, -0.1588080],
    }
    for method, values in expected.items():
        y = torch.empty_like(x)
        _activation_probe_kernel[(1,)](x, y, 3, method, 4)
        torch.testing.assert_close(y, torch.tensor(values), msg=str(method))


@pytest.mark.parametrize("method", [8, "IDENTITY"])
def test_a_non_member_fails_compilation(method):
    x = torch.zeros(4)
    with pytest.raises(Exception, match=f"Activation method not implemented: {method}"):
        _activation_probe_kernel[(1,)](x, torch.empty_like(x), 4, method, 4)


@pytest.mark.aot
def test_every_activation_compiles_for_16_bit_tiles():
    assert_compiles(
        [
            KernelVariant(
                "support.activation_probe:_activation_probe_kernel",
                {"x_ptr": ptr(dtype), "y_ptr": ptr(dtype), "n": "i32"},
                {"METHOD": method, "BLOCK": 128},
            )
            for method in ActivationType
            for dtype in (torch.float16, torch.bfloat16, torch.float32)
        ]
        # The interpreter's tanh form must stay compilable as well.
        + [
            KernelVariant(
                "support.activation_probe:_tanh_from_sigmoid_probe_kernel",
                {"x_ptr": ptr(torch.float32), "y_ptr": ptr(torch.float32), "n": "i32"},
                {"BLOCK": 128},
            )
        ]
    )


def test_interpreter_tanh_form_is_accurate_at_the_extremes():
    from support.activation_probe import _tanh_from_sigmoid_probe_kernel

    x = torch.tensor([-100.0, -20.0, -1e-4, 0.0, 1e-4, 0.5, 20.0, 100.0])
    y = torch.empty_like(x)
    _tanh_from_sigmoid_probe_kernel[(1,)](x, y, x.numel(), 8)
    torch.testing.assert_close(y, torch.tanh(x), rtol=0, atol=1e-6)
    assert not torch.isnan(y).any()


# --- kernel utilities ---------------------------------------------------------------


def test_kernel_utility_switches(monkeypatch):
    from zolvane.kernels import utils

    monkeypatch.delenv("ZOLVANE_MATMUL_FP16_REDUCTION", raising=False)
    assert utils.enabled_matmul_fp16_reduction() is False
    monkeypatch.setenv("ZOLVANE_MATMUL_FP16_REDUCTION", "1")
    assert utils.enabled_matmul_fp16_reduction() is True
    monkeypatch.setenv("ZOLVANE_MATMUL_FP16_REDUCTION", "off")
    assert utils.enabled_matmul_fp16_reduction() is False
    assert utils.acc_type(torch.float16, allow_low_precision=True) == tl.float16
    assert utils.acc_type(torch.float16, allow_low_precision=False) == tl.float32
    assert utils.acc_type(torch.bfloat16, allow_low_precision=True) == tl.float32
    assert [m.name for m in utils.QuantType] == ["PER_TENSOR", "PER_TOKEN", "DIRECT_QUANT"]
    x = torch.tensor([-1.0, 1.0])
    torch.testing.assert_close(utils._ActivationType2TorchMethod[ActivationType.GELU_QUICK](x), torch.tensor([-0.1542042, 0.8457958]))


def test_tf32_switch_follows_torch():
    from zolvane.kernels import utils

    previous = torch.get_float32_matmul_precision()
    try:
        torch.set_float32_matmul_precision("high")
        assert utils.matmul_allow_tf32() is True
        torch.set_float32_matmul_precision("highest")
        assert utils.matmul_allow_tf32() is False
    finally:
        torch.set_float32_matmul_precision(previous)


@pytest.mark.aot
def test_compile_check_reports_what_the_interpreter_lets_through():
    from support.activation_probe import _reads_enum_global_kernel
    from support.aot import compile_variants, variant_of

    x = torch.zeros(1)
    _reads_enum_global_kernel[(1,)](x, ActivationType.IDENTITY)
    assert x.item() == 1.0
    failures = compile_variants(
        [variant_of(_reads_enum_global_kernel, {"x_ptr": torch.float32}, {"METHOD": ActivationType.IDENTITY})]
    )
    assert len(failures) == 2  # sm_80 and sm_90
    assert "_reads_enum_global_kernel" in failures[0] and "sm_80" in failures[0]
    assert "global" in failures[0].lower()


def test_autotuner_bindings_of_the_pinned_triton():
    import hashlib
    import inspect
    import warnings

    from zolvane.utils.compat import autotuner_timing_args

    assert autotuner_timing_args(25, 100, False) == (None, None, False)
    assert autotuner_timing_args(10, 100, False) == (10, 100, False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the legacy defaults must not warn
        make_tuner()
    source = inspect.getsource(_copy_kernel.fn)
    assert jit_cache_key(_copy_kernel) == hashlib.sha256(source.encode()).hexdigest()
