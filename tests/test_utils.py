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
