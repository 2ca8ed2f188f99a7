"""Package utility layers."""
import logging
import os

import pytest
import torch

from zolvane.utils import attributes, checks, states
from zolvane.utils.logging import VINFO1, logger


@pytest.mark.parametrize("initial", [None, "", "0", "1", "yes"])
def test_env_var_round_trip(monkeypatch, initial):
    name = "ZOLVANE_TEST_ROUND_TRIP"
    if initial is None:
        monkeypatch.delenv(name, raising=False)
    else:
        monkeypatch.setenv(name, initial)
    saved = states.get_env_var(name)
    states.set_env_var(name, True)
    assert os.environ[name] == "1"
    states.set_env_var(name, False)
    assert os.environ[name] == "0"
    states.set_env_var(name, saved)
    assert os.environ.get(name) == initial


# Texts of a boolean environment variable and what they give: True, False,
# None (the reader's default) or ValueError.
SWITCH_TEXTS = {
    "1": True, "true": True, "TRUE": True, "Yes": True, "on": True, "ON": True, " on\n": True,
    "0": False, "false": False, "False": False, "NO": False, "off": False, "Off": False, "\t0 ": False,
    "": None, "  ": None,
    "maybe": ValueError, "0ff": ValueError, "11": ValueError, "2": ValueError, "y": ValueError,
    "enabled": ValueError, "tru e": ValueError, "\u00a0on": ValueError,  # blanks are ASCII ones
}


def _zolvane_compile_dynamic():
    from unittest import mock

    from zolvane.compilers import entrydrive

    with mock.patch.object(torch, "compile", lambda model, **kwargs: kwargs["dynamic"]):
        return entrydrive.zolvane_compile(torch.nn.Identity())


def _native_fast_accum():
    """The native scaled GEMM reads its switch on every call; on the CPU only
    whether it accepts the text shows."""
    x = torch.ones(2, 16, dtype=torch.float8_e4m3fn)
    one = torch.ones(1)
    torch.ops.zolvane_inductor.mixgemm(x, x, None, torch.float32, one, one, None)
    return "accepted"


def _fx_flag(name, default):
    from zolvane.fx_compiler import config

    return lambda: config._env_flag(name, default).value


def _kernel_switch(function_name):
    from zolvane.kernels import utils

    return getattr(utils, function_name)


# (variable, how its reader reads it now, the reader's default): Python's
# readers, read at import or at each use, and the native modules'.
SWITCH_READERS = {
    "ZOLVANE_COMPILE_DYNAMIC": (_zolvane_compile_dynamic, None),
    "ZOLVANE_FX_GRAPH_CACHE": (_fx_flag("ZOLVANE_FX_GRAPH_CACHE", True), True),
    "ZOLVANE_INDUCTOR_DISABLE": (_fx_flag("ZOLVANE_INDUCTOR_DISABLE", False), False),
    "ZOLVANE_TRITON_AUTOTUNE_CACHE": (_kernel_switch("enabled_triton_autotune_cache"), True),
    "ZOLVANE_MATMUL_FP16_REDUCTION": (_kernel_switch("enabled_matmul_fp16_reduction"), False),
    "ZOLVANE_GEMM_USE_FAST_ACCUM": (_native_fast_accum, "native"),
}


@pytest.mark.parametrize("name", list(SWITCH_READERS))
def test_every_boolean_environment_variable_follows_one_rule(monkeypatch, name):
    monkeypatch.delenv("CUBLASLT_WORKSPACE_SIZE", raising=False)
    read, default = SWITCH_READERS[name]
    for text in [None, *SWITCH_TEXTS]:
        if text is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, text)
        expected = default if text is None else SWITCH_TEXTS[text]
        if expected is ValueError:
            with pytest.raises(ValueError) as excinfo:
                read()
            assert str(excinfo.value).startswith(
                f'environment variable {name} is set to "{text}", which is not a switch: 1, true, yes or on turn '
                f'it on, 0, false, no or off turn it off (in any case), empty or unset leaves the default'), text
        elif default == "native":
            assert read() == "accepted", text
        else:
            assert read() is (default if expected is None else expected), text


def test_recursive_attributes():
    class Node:
        pass

    root = Node()
    root.child = Node()
    attributes.recursive_setattr(root, "child.value", 3)
    assert attributes.recursive_getattr(root, "child.value") == 3
    assert attributes.recursive_getattr(root, "child.missing.deeper") is None
    with pytest.raises(AttributeError):
        attributes.recursive_setattr(root, "missing.value", 1)


def test_capability_compare_without_a_device(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert checks.cuda_capability_compare("lt", 9, 0) is False
    assert checks.cuda_capability_compare("ge", 9, 0) is False
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device=None: (8, 6))
    assert checks.cuda_capability_compare("lt", 9, 0) is True
    assert checks.cuda_capability_compare("ge", 9, 0) is False

    def broken(device=None):
        raise RuntimeError("driver")

    monkeypatch.setattr(torch.cuda, "get_device_capability", broken)
    assert checks.cuda_capability_compare("ge", 9, 0) is False


def test_logger_has_the_verbose_level(caplog):
    logger.setLevel(VINFO1)
    logger.propagate = True
    try:
        with caplog.at_level(VINFO1, logger="zolvane"):
            logger.vinfo1("compile times")
        assert any(r.levelno == VINFO1 and r.getMessage() == "compile times" for r in caplog.records)
    finally:
        logger.propagate = False
        logger.setLevel(logging.INFO)
