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


@pytest.fixture
def fake_autotune_bench(monkeypatch):
    """Autotuning on the CPU: candidates run in the interpreter, their timings come
    from the returned ``FakeBenchmark`` (see tests/support/autotune.py)."""
    from support.autotune import FakeBenchmark

    return FakeBenchmark().install(monkeypatch)


@pytest.fixture
def autotune_cache_dir(tmp_path, monkeypatch):
    """A private Triton cache directory, so autotune files start empty; returns
    the directory in which ``KeepBest`` keeps its files."""
    import hashlib

    from triton.runtime.cache import get_cache_manager

    monkeypatch.setenv("TRITON_CACHE_DIR", str(tmp_path / "triton-cache"))
    return get_cache_manager(hashlib.sha256(b"zolvane_triton_autotune").hexdigest()).cache_dir
