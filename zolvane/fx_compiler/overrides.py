"""Torch backend flags and the fp8 fast-accumulation switch applied around compiled
code, with the previous values put back after every call."""
import contextlib
import functools
import logging

import torch

from zolvane.utils import compat, states
from zolvane.utils.attributes import recursive_getattr, recursive_setattr
from zolvane.utils.logging import logger

from . import config as fx_config

# Override key -> torch attribute below `torch`, in the order flags are applied and
# restored.  Where torch keeps TF32 in two APIs, the two TF32 switches are saved
# and restored as a whole (see compat.tf32_snapshot).
ZOLVANE_TO_TORCH = {
    "conv_benchmark": "backends.cudnn.benchmark",
    "conv_allow_tf32": "backends.cudnn.allow_tf32",
    "matmul_allow_tf32": "backends.cuda.matmul.allow_tf32",
    "matmul_allow_fp16_reduction": "backends.cuda.matmul.allow_fp16_reduced_precision_reduction",
    "matmul_allow_bf16_reduction": "backends.cuda.matmul.allow_bf16_reduced_precision_reduction",
}

_GEMM_FAST_ACCUM_ENV = "ZOLVANE_GEMM_USE_FAST_ACCUM"


def _debug_enabled() -> bool:
    return logger.isEnabledFor(logging.DEBUG)


def get_torch_variable(name):
    value = recursive_getattr(torch, name)
    if _debug_enabled():
        if value is None:
            logger.debug("torch." + name + " does not exist")
        else:
            logger.debug("torch." + name + " is " + str(value))
    return value


def set_torch_variable(name, value=None):
    if value is None:
        if _debug_enabled():
            logger.debug("Not setting torch." + name)
        return None
    if _debug_enabled():
        logger.debug("Setting torch." + name + " to " + str(value))
    recursive_setattr(torch, name, value)
    return None


def save_overrides():
    """A snapshot of the configured overrides; later configuration changes do not
    reach it."""
    section = fx_config.overrides
    overrides = {key: getattr(section, key) for key in ZOLVANE_TO_TORCH}
    overrides["gemm_use_fast_accum"] = fx_config.gemm_use_fast_accum
    return overrides


@functools.lru_cache(maxsize=None)
def _attribute_owner(path):
    """(object holding the torch attribute ``path``, or None when the path does not
    resolve; the attribute's name).  Looked up once per path: compiled code runs
    under the flags on every call."""
    parent, _, name = path.rpartition(".")
    owner = recursive_getattr(torch, parent)
    if owner is None or not hasattr(owner, name):
        return None, name
    return owner, name


def _read_flag(path):
    owner, name = _attribute_owner(path)
    if owner is None or _debug_enabled():
        return get_torch_variable(path)
    return getattr(owner, name)


def _write_flag(path, value):
    owner, name = _attribute_owner(path)
    if owner is None or value is None or _debug_enabled():
        set_torch_variable(path, value)
    else:
        setattr(owner, name, value)


def _apply_flag(path, value):
    """Writes one override and returns what to write back at exit."""
    if not compat.is_tf32_switch(path):
        old = _read_flag(path)
        _write_flag(path, value)
        return old
    old = compat.tf32_apply(path, value)
    if _debug_enabled():
        logger.debug("torch." + path + " is " + str(old))
        logger.debug("Setting torch." + path + " to " + str(value))
    return old


def _restore_flag(path, old):
    if isinstance(old, compat.Tf32Snapshot):
        if _debug_enabled():
            logger.debug("Setting torch." + path + " to " + str(old))
        compat.tf32_restore(old)
    else:
        _write_flag(path, old)


def _restore(saved_flags, previous_fast_accum, fast_accum_written):
    for path, old_value in saved_flags.items():
        _restore_flag(path, old_value)
    if fast_accum_written:
        states.set_env_var(_GEMM_FAST_ACCUM_ENV, previous_fast_accum)


@contextlib.contextmanager
def override_torch_env(overrides):
    saved_flags = {}
    previous_fast_accum = None
    fast_accum_written = False
    try:
        for key, path in ZOLVANE_TO_TORCH.items():
            value = overrides[key]
            if value is None:
                continue
            saved_flags[path] = _apply_flag(path, value)
        previous_fast_accum = states.get_env_var(_GEMM_FAST_ACCUM_ENV)
        fast_accum = overrides["gemm_use_fast_accum"]
        # None leaves a user's setting alone, as it does for the flags.
        if fast_accum is not None:
            states.set_env_var(_GEMM_FAST_ACCUM_ENV, fast_accum)
            fast_accum_written = True
    except BaseException:
        # Entry failed part-way: put back what was already applied.
        _restore(saved_flags, previous_fast_accum, fast_accum_written)
        raise
    try:
        yield
    finally:
        _restore(saved_flags, previous_fast_accum, fast_accum_written)


def with_override_torch_env(overrides):
    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            with override_torch_env(overrides):
                return func(*args, **kwargs)

        return wrapper

    return decorator
