"""Test-session setup shared by every test module.

Triton kernels run in Triton's interpreter on the CPU; the interpreter must be
switched on before any kernel module is imported, so it is set here, first.
"""
import os

os.environ.setdefault("TRITON_INTERPRET", "1")
# Keep autotune results and Triton's own caches of a test run out of the user's
# cache directory.
# Inductor's on-disk caches too: compiled code of earlier runs (or of another
# run at the same time) must not decide what a test sees.
import tempfile  # noqa: E402

# Each test process gets its own: the workers of a parallel run inherit the
# directories their controller made, which they must not share.
_CACHES_MADE_BY = "ZOLVANE_TEST_CACHES_MADE_BY"
_inherited = os.environ.get(_CACHES_MADE_BY, str(os.getpid())) != str(os.getpid())
for variable, prefix in (("TRITON_CACHE_DIR", "zolvane-triton-cache-"),
                         ("TORCHINDUCTOR_CACHE_DIR", "zolvane-inductor-cache-")):
    if variable not in os.environ or _inherited:
        os.environ[variable] = tempfile.mkdtemp(prefix=prefix)
        os.environ[_CACHES_MADE_BY] = str(os.getpid())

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
def torchao_settings_undone():
    """torchao's ``quantize_`` applies its recommended settings by default:
    process-wide Inductor settings and a float32 matmul precision.  The test sees
    them, as a user would; the tests after it do not."""
    from support.tf32 import precision_strings, set_precision_strings

    inductor, precision, strings = (torch._inductor.config.save_config(), torch.get_float32_matmul_precision(),
                                    precision_strings())
    yield
    torch._inductor.config.load_config(inductor)
    torch.set_float32_matmul_precision(precision)
    set_precision_strings(strings)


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
    from triton.runtime.cache import get_cache_manager

    from zolvane.kernels.keepbest import cache_directory_key
    from zolvane.utils.compat import triton_target

    monkeypatch.setenv("TRITON_CACHE_DIR", str(tmp_path / "triton-cache"))
    return get_cache_manager(cache_directory_key(triton_target())).cache_dir


@pytest.fixture(scope="session")
def jit_variants():
    """Every scenario of tests/support/jit_scenarios.py run through the real
    launchers, autotuners and JIT on stand-in sm_80 and sm_90 devices (see
    tests/support/fakegpu.py); ``jit_variants(capability, name)`` is one
    scenario's result.  Runs in worker processes, cached across runs."""
    from support import fakegpu, jit_scenarios

    def names(scenarios):
        return ["support.jit_scenarios:" + name for name in scenarios]

    attention = jit_scenarios.ATTENTION_SCENARIOS
    fp8_attention = [name for name in attention if "per_" in name]
    plain_attention = [name for name in attention if name not in fp8_attention]
    rest = jit_scenarios.GEMM_SCENARIOS + jit_scenarios.ROW_SCENARIOS
    # Heaviest first, so that two workers finish close together.
    jobs = [(90, names(fp8_attention)), (90, names(plain_attention)), (80, names(plain_attention)),
            (90, names(rest)), (80, names(rest + fp8_attention))]  # fmt: skip
    results = fakegpu.run_scenarios(jobs)

    def get(capability, name):
        return results[(capability, "support.jit_scenarios:" + name)]

    return get
