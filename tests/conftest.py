"""Test-session setup shared by every test module.

Triton kernels run in Triton's interpreter on the CPU; the interpreter must be
switched on before any kernel module is imported, so it is set here, first.
"""
import os

os.environ.setdefault("TRITON_INTERPRET", "1")
# Keep autotune results and Triton's own caches of a test run out of the user's
# cache directory.
if "TRITON_CACHE_DIR" not in os.environ:
    import tempfile

    os.environ["TRITON_CACHE_DIR"] = tempfile.mkdtemp(prefix="zolvane-triton-cache-")

import pytest  # noqa: E402
import torch  # noqa: E402

import zolvane  # noqa: E402,F401 - loads the native op libraries


def pytest_collection_modifyitems(config, items):
    if torch.cuda.is_available():
        return
    skip_gpu = pytest.mark.skip(reason="needs a CUDA device; none on this machine")
    for item in items:
        if "gpu" in item.keywords:
            item.add_marker(skip_gpu)
