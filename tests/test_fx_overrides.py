"""Torch flag overrides around compiled code: apply, restore, and the environment
switch of the fp8 GEMMs."""
import os

import pytest
import torch

from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler import overrides as ov
from zolvane.utils import compat
from tests.support.logs import LogRecorder

ENV = "ZOLVANE_GEMM_USE_FAST_ACCUM"
FLAG_KEYS = list(ov.ZOLVANE_TO_TORCH)


@pytest.fixture
def log(monkeypatch):
    return LogRecorder.installed(monkeypatch, ov)


@pytest.fixture
def flags(monkeypatch):
    """The five torch flags (a TF32 switch as its whole state in both APIs) and the
    variable; restored after the test whatever it did, so that no later test
    meets a TF32 state mixing the two APIs."""
    monkeypatch.delenv(ENV, raising=False)
    before = current(ov.ZOLVANE_TO_TORCH.values())
    yield before
    for path, value in before.items():
        if compat.is_tf32_switch(path):
            compat.tf32_restore(value)
        else:
            ov.recursive_setattr(torch, path, value)


def current(paths):
    return {path: compat.tf32_snapshot(path) if compat.is_tf32_switch(path) else ov.recursive_getattr(torch, path)
            for path in paths}


def all_overrides(value, fast_accum):
    overrides = {key: value for key in FLAG_KEYS}
    overrides["gemm_use_fast_accum"] = fast_accum
    return overrides


def test_table_order():
    assert list(ov.ZOLVANE_TO_TORCH.items()) == [
        ("conv_benchmark", "backends.cudnn.benchmark"),
        ("conv_allow_tf32", "backends.cudnn.allow_tf32"),
        ("matmul_allow_tf32", "backends.cuda.matmul.allow_tf32"),
        ("matmul_allow_fp16_reduction", "backends.cuda.matmul.allow_fp16_reduced_precision_reduction"),
        ("matmul_allow_bf16_reduction", "backends.cuda.matmul.allow_bf16_reduced_precision_reduction"),
    ]


TF32_PATH = "backends.cuda.matmul.allow_tf32"


@pytest.mark.parametrize(
    "user_setting, override, inside_value",
    [
        (None, True, "tf32"),  # untouched: the string reads "none"
        (("allow_tf32", False), True, "tf32"),
        (("allow_tf32", True), False, "ieee"),
        (("fp32_precision", "tf32"), False, "ieee"),  # new API only: legacy reads refused
        (("fp32_precision", "ieee"), True, "tf32"),
    ],
)
def test_override_cycle_applies_and_restores_every_flag(flags, log, user_setting, override, inside_value):
    """The pinned torch keeps TF32 in two APIs with hidden legacy state behind the
    precision strings.  The overrides leave the TF32 state exactly as it was, as
    both APIs read it, and inside the call legacy readers (the native ops) see a
    consistent state unless the caller's own state was mixed already."""
    from tests.support.tf32 import tf32_state

    matmul = torch.backends.cuda.matmul
    if user_setting is None:
        matmul.fp32_precision = "none"
    else:
        setattr(matmul, *user_setting)
    before = tf32_state()
    overrides = all_overrides(True, True)
    overrides["matmul_allow_tf32"] = override
    inside = {}

    @ov.with_override_torch_env(overrides)
    def run(x):
        inside.update(tf32=matmul.fp32_precision, env=os.environ.get(ENV),
                      benchmark=torch.backends.cudnn.benchmark,
                      bf16=matmul.allow_bf16_reduced_precision_reduction,
                      legacy_refused="RuntimeError" in tf32_state().values())
        return x + 1

    assert run(1) == 2
    assert not inside.pop("legacy_refused") or "RuntimeError" in before.values()
    assert inside == dict(tf32=inside_value, env="1", benchmark=True, bf16=True)
    assert tf32_state() == before
    assert torch.backends.cudnn.benchmark is flags["backends.cudnn.benchmark"]
    assert ENV not in os.environ
    assert any(text.startswith(f"torch.{TF32_PATH} is ") for text in log.texts())
    assert f"Setting torch.{TF32_PATH} to {override}" in log.texts()
    assert log.texts()[-1] == "Setting torch.backends.cuda.matmul.allow_bf16_reduced_precision_reduction to " + str(
        flags["backends.cuda.matmul.allow_bf16_reduced_precision_reduction"])
    assert len(log.texts()) == 15  # "is" and "Setting" at entry, "Setting" at exit, per flag


def test_flag_cycle_logs_nothing_when_debug_is_off(flags, monkeypatch):
    """The wrapper runs around every compiled call: with debug logging off it
    builds no log text (values whose str() would fail show it)."""
    import logging

    class NoStr:
        def __str__(self):
            raise AssertionError("log text built with debug logging off")

    monkeypatch.setattr(ov.logger, "level", logging.INFO)
    overrides = all_overrides(None, None)
    overrides["conv_benchmark"] = NoStr()
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", False)
    written = []
    monkeypatch.setattr(type(torch.backends.cudnn), "__setattr__",
                        lambda self, name, value: written.append((name, value)))
    ov.with_override_torch_env(overrides)(lambda: None)()
    assert [name for name, _ in written] == ["benchmark", "benchmark"]


def test_restores_when_the_compiled_function_raises(flags, log, monkeypatch):
    monkeypatch.setenv(ENV, "0")
    before = current(flags)
    assert all(value is not None for value in before.values())

    @ov.with_override_torch_env(all_overrides(True, True))
    def boom():
        assert os.environ[ENV] == "1"
        raise RuntimeError("kernel failed")

    with pytest.raises(RuntimeError, match="kernel failed"):
        boom()
    assert current(flags) == before
    assert os.environ[ENV] == "0"


@pytest.mark.parametrize("user_value", [None, "1", "0"])
def test_fast_accum_none_leaves_the_user_variable_alone(flags, log, monkeypatch, user_value):
    if user_value is not None:
        monkeypatch.setenv(ENV, user_value)
    with ov.override_torch_env(all_overrides(None, None)) as bound:
        assert bound is None
        assert os.environ.get(ENV) == user_value
    assert os.environ.get(ENV) == user_value
    assert log.records == []  # all flags None: nothing read, nothing written


@pytest.mark.parametrize("fault", ["missing_key", "bad_path"])
def test_failed_entry_puts_applied_flags_back(flags, log, monkeypatch, fault):
    before = current(flags)
    overrides = all_overrides(True, True)
    if fault == "missing_key":
        del overrides["gemm_use_fast_accum"]
        expected = KeyError
    else:
        table = dict(ov.ZOLVANE_TO_TORCH)
        table["matmul_allow_fp16_reduction"] = "backends.no_such_backend.flag"
        monkeypatch.setattr(ov, "ZOLVANE_TO_TORCH", table)
        expected = AttributeError
    with pytest.raises(expected):
        with ov.override_torch_env(overrides):
            pytest.fail("block must not run")
    assert current(flags) == before
    assert ENV not in os.environ
    if fault == "bad_path":
        assert "torch.backends.no_such_backend.flag does not exist" in log.texts()


def test_snapshot_is_taken_at_save_time_and_the_dict_is_read_per_call(flags, log):
    with fx_config.patch({"overrides.conv_benchmark": True, "gemm_use_fast_accum": False}):
        snapshot = ov.save_overrides()
    assert list(snapshot) == FLAG_KEYS + ["gemm_use_fast_accum"]
    assert snapshot["conv_benchmark"] is True and snapshot["gemm_use_fast_accum"] is False
    assert fx_config.overrides.conv_benchmark is None

    seen = []
    run = ov.with_override_torch_env(snapshot)(lambda: seen.append((torch.backends.cudnn.benchmark, os.environ[ENV])))
    run()
    snapshot["conv_benchmark"] = False
    snapshot["gemm_use_fast_accum"] = True
    run()
    assert seen == [(True, "0"), (False, "1")]
    assert ENV not in os.environ


def test_nested_contexts_restore_in_turn(flags, log):
    outer = all_overrides(None, True)
    outer["conv_benchmark"] = True
    inner = all_overrides(None, False)
    inner["conv_benchmark"] = False
    with ov.override_torch_env(outer):
        with ov.override_torch_env(inner):
            assert torch.backends.cudnn.benchmark is False and os.environ[ENV] == "0"
        assert torch.backends.cudnn.benchmark is True and os.environ[ENV] == "1"
    assert torch.backends.cudnn.benchmark is flags["backends.cudnn.benchmark"]
    assert ENV not in os.environ


def _tf32_starting_states():
    """Each precision string of every backend at each value, and the legacy
    setters' states."""
    from tests.support.tf32 import PRECISION_STRINGS

    states = [(f"{backend}.{op}={value}", lambda b=backend, o=op, v=value: torch._C._set_fp32_precision_setter(b, o, v))
              for backend, op in PRECISION_STRINGS for value in ("none", "ieee", "tf32")]
    states += [(f"float32_matmul_precision={value}", lambda v=value: torch.set_float32_matmul_precision(v))
               for value in ("highest", "high", "medium")]
    states += [(f"cudnn.allow_tf32={value}", lambda v=value: setattr(torch.backends.cudnn, "allow_tf32", v))
               for value in (False, True)]
    return states


TF32_STARTS = _tf32_starting_states()


@pytest.fixture
def precision_strings(flags):
    """Every backend's precision strings put back after the test."""
    from tests.support.tf32 import precision_strings, set_precision_strings

    saved = precision_strings()
    yield
    set_precision_strings(saved)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("start", [s[1] for s in TF32_STARTS], ids=[s[0] for s in TF32_STARTS])
def test_tf32_overrides_leave_every_backend_as_they_found_it(precision_strings, start, enabled):
    from tests.support.tf32 import tf32_state

    start()
    before = tf32_state()

    @ov.with_override_torch_env(all_overrides(enabled, None))
    def run():
        return torch.backends.cuda.matmul.fp32_precision

    assert run() == ("tf32" if enabled else "ieee")
    assert tf32_state() == before
