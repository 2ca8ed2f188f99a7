"""zolvane: inference acceleration for PyTorch diffusion models on NVIDIA GPUs.

Importing the package loads its two native modules, whose static registrations
define the torch op libraries ``zolvane_inductor`` (``zolvane.opstubs``) and
``zolvane_cuda`` (``zolvane.gpuops``).
"""
import importlib
import os

import torch  # the native modules link against torch's libraries: load them first


def _debug_level_from_env() -> int:
    text = os.environ.get("ZOLVANE_DEBUG_LEVEL", "0").strip() or "0"
    try:
        return int(text)
    except ValueError as e:
        raise ValueError(f"ZOLVANE_DEBUG_LEVEL must be an integer, got {text!r}") from e


# Extra logging (compile times, graph dumps) at 1 or more.
_zolvane_debug_level = _debug_level_from_env()


def _load_native_module(name: str):
    try:
        return importlib.import_module(f"{__name__}.{name}")
    except ModuleNotFoundError as e:
        if e.name != f"{__name__}.{name}":
            raise
        raise ImportError(
            f"zolvane's native module '{__name__}.{name}' is not built. "
            "Build it with `bash tools/setup.sh` (or `pip install --no-build-isolation .`)."
        ) from e


opstubs = _load_native_module("opstubs")
gpuops = _load_native_module("gpuops")

# torch.compile(..., backend="zolvane") finds the backend from here on, and
# importing zolvane still imports neither TorchDynamo nor the backend's module.
from .utils import compat as _compat  # noqa: E402

_compat.name_dynamo_backend("zolvane", "zolvane.dynamo.backends.zolvane:zolvane")


def __getattr__(name):
    # The two entries of the package, imported on first use so that importing
    # zolvane stays cheap and free of import cycles.
    if name == "zolvane_compile":
        from .compilers.entrydrive import zolvane_compile

        return zolvane_compile
    if name in ("reshaper", "transform"):
        from .compilers import reshaper as _reshaper

        return getattr(_reshaper, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
