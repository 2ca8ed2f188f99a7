"""Argument and device checks shared by the package."""
import operator
from typing import Optional, Tuple

import torch

_COMPARISONS = {
    "lt": operator.lt,
    "le": operator.le,
    "eq": operator.eq,
    "ne": operator.ne,
    "ge": operator.ge,
    "gt": operator.gt,
}


def _comparison(op: str):
    """The comparison named ``op``; ValueError for an unknown name."""
    try:
        return _COMPARISONS[op]
    except KeyError:
        raise ValueError(f"unknown comparison {op!r}; expected one of {sorted(_COMPARISONS)}") from None


def cuda_capability_compare(op: str, major: int, minor: int, device=None) -> bool:
    """Compares the compute capability of the current (or given) CUDA device with
    ``major.minor`` by the operator named ``op`` ("lt", "le", "eq", "ne", "ge",
    "gt").  Without a usable CUDA device the answer is False and nothing raises."""
    compare = _comparison(op)
    capability = cuda_capability(device)
    if capability is None:
        return False
    return compare(capability, (major, minor))


def cuda_capability(device=None) -> Optional[Tuple[int, int]]:
    """The compute capability (major, minor) of the current (or given) CUDA
    device; None without a usable CUDA device."""
    try:
        if not torch.cuda.is_available():
            return None
        return tuple(torch.cuda.get_device_capability(device))
    except Exception:  # a broken driver counts as no device
        return None


def torch_cuda_version() -> Optional[Tuple[int, int]]:
    """The CUDA version (major, minor) this torch was built with; None for a
    build without CUDA."""
    text = torch.version.cuda
    if not text:
        return None
    parts = [int(p) for p in text.split(".")[:2]]
    return tuple((parts + [0])[:2])


def check_exact_type(name: str, value, expected: type, *, none_ok: bool = False) -> None:
    """The entry test for parameters annotated with a built-in container or string
    type: the argument's type must be exactly ``expected`` (a subclass is refused);
    None passes only when ``none_ok``."""
    if value is None and none_ok:
        return
    if type(value) is not expected:
        raise TypeError(
            "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
            % (name, expected.__name__, type(value).__name__)
        )


def is_nvidia_cuda() -> bool:
    """True when this torch is a CUDA (not ROCm) build and a CUDA device is usable."""
    if torch.version.cuda is None or torch.version.hip is not None:
        return False
    try:
        return torch.cuda.is_available()
    except Exception:  # a broken driver counts as no device
        return False


def torch_cuda_version_compare(op: str, major: int, minor: int) -> bool:
    """Compares the CUDA version this torch was built with against
    ``major.minor`` (operators as in ``cuda_capability_compare``); False for a
    build without CUDA."""
    compare = _comparison(op)
    version = torch_cuda_version()
    if version is None:
        return False
    return compare(version, (major, minor))


def triton_version_compare(op: str, version: str) -> bool:
    """Compares the installed Triton's version with ``version`` by the operator named
    ``op`` (as ``cuda_capability_compare``); False when Triton is not installed."""
    compare = _comparison(op)
    try:
        import triton
    except ImportError:
        return False
    from packaging.version import Version

    return compare(Version(Version(triton.__version__).base_version), Version(version))
