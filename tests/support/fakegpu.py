"""The real launchers, Triton's JIT and its autotuner, compiling for sm_80 or sm_90
without a GPU.

A stand-in CUDA driver takes Triton's place: Triton specializes every argument
of every launch exactly as on a GPU (pointer alignment, integers divisible by 16
or equal to 1), compiles the variant for the chosen capability (ptxas included),
checks it against that device's shared-memory and thread limits, and then
"launches" it by recording it.  The autotuner runs its real candidate loop; only
the timing of a candidate is faked.  Each compiled variant is recorded with the
registers and spill bytes that ptxas reports and the number of asynchronous
copies in its PTX.

Triton's interpreter patches ``triton.language`` for the whole process, so the
work runs in fresh subprocesses (``run_scenarios``), several at once, each with
one capability.  Results are kept under ~/.cache/zolvane/fakegpu, keyed by the
kernel and launcher sources, the scenario code and the Triton version: a rerun
with unchanged sources reads them back without compiling.

A scenario is a function ``scenario(capability) -> dict`` in an importable
module, named "module:function"; it calls launchers with CPU tensors of the
shapes it wants checked and returns whatever it wants to report (JSON-able).
"""
import contextlib
import dataclasses
import fcntl
import hashlib
import io
import json
import math
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from .aot import run_worker, worker_main

# Per-block shared memory that a kernel may opt into, and the SM count.
DEVICE_PROPERTIES = {
    80: {"max_shared_mem": 166912, "multiprocessor_count": 108},
    90: {"max_shared_mem": 232448, "multiprocessor_count": 132},
}
_REGISTERS_PER_SM = 65536
_MAX_THREADS = 1024

_ROOT = Path(__file__).resolve().parents[2]
# Sources whose change can change what the scenarios compile: the whole package
# (the launchers import it) and the scenario support.
_SOURCES = (
    "zolvane",
    "tests/support/fakegpu.py",
    "tests/support/jit_scenarios.py",
)


@dataclasses.dataclass
class Variant:
    """One compiled kernel variant, as the JIT built it."""

    kernel: str
    capability: int
    constexprs: Dict[str, str]
    signature: Dict[str, str]
    divisible_by_16: List[str]  # arguments the JIT marked tt.divisibility 16
    num_warps: int
    num_stages: int
    registers: int
    spill_bytes: int  # spill stores + spill loads, as ptxas reports them
    async_copies: int  # cp.async instructions in the PTX
    shared: int


# --- the stand-in driver (runs in the worker process) ----------------------------


def _ptxas_usage(log: str) -> Tuple[int, int]:
    registers = max((int(n) for n in re.findall(r"Used (\d+) registers", log)), default=0)
    spills = sum(int(n) for n in re.findall(r"(\d+) bytes spill (?:stores|loads)", log))
    return registers, spills


def _stage_hook(backend=None, stages=None, options=None, language=None, capability=None):
    """Keeps ptxas's resource report in the kernel's metadata (so that Triton's
    cache keeps it too)."""
    if backend is None:  # asked for its cache key
        return "zolvane-ptxas-usage", hashlib.sha256(b"zolvane-ptxas-usage-1").hexdigest()
    from triton import knobs

    make_cubin = stages["cubin"]

    def cubin(src, metadata):
        log = io.StringIO()
        previous = knobs.nvidia.dump_ptxas_log
        knobs.nvidia.dump_ptxas_log = True
        try:
            with contextlib.redirect_stdout(log):
                binary = make_cubin(src, metadata)
        finally:
            knobs.nvidia.dump_ptxas_log = previous
        metadata["ptxas_registers"], metadata["ptxas_spill_bytes"] = _ptxas_usage(log.getvalue())
        metadata["async_copies"] = len(re.findall(r"\bcp\.async\.(?:ca|cg)\b", src))
        return binary

    stages["cubin"] = cubin


def _max_threads(registers: int) -> int:
    # Registers are allocated per warp in units of 256.
    per_warp = max(256, math.ceil(registers * 32 / 256) * 256)
    return min(_MAX_THREADS, 32 * (_REGISTERS_PER_SM // per_warp))


class _Launcher:
    def __init__(self, driver, src, metadata):
        self.driver, self.src, self.metadata = driver, src, metadata

    def __call__(self, grid_0, grid_1, grid_2, *args):
        self.driver.launches.append((self.src.fn.__name__, (grid_0, grid_1, grid_2)))


class _Utils:
    def __init__(self, capability):
        self.capability = capability

    def get_device_properties(self, device):
        return dict(DEVICE_PROPERTIES[self.capability], max_num_regs=_REGISTERS_PER_SM, warpSize=32)

    def load_binary(self, name, kernel, shared, device):
        return None, None, 0, 0, _MAX_THREADS


def make_driver(capability: int):
    import torch
    from triton.backends.compiler import GPUTarget
    from triton.backends.driver import DriverBase

    class FakeCudaDriver(DriverBase):
        def __init__(self):
            self.capability = capability
            self.utils = _Utils(capability)
            self.launches: List[Tuple[str, tuple]] = []
            self.timing = lambda config: 1.0
            self._config = None

        @classmethod
        def is_active(cls):
            return True

        def map_python_to_cpp_type(self, ty):
            raise NotImplementedError

        def get_current_target(self):
            return GPUTarget("cuda", capability, 32)

        def get_current_device(self):
            return 0

        def set_current_device(self, device):
            pass

        def get_current_stream(self, device=None):
            return 0

        def get_active_torch_device(self):
            return torch.device("cpu")

        def get_device_capability(self, device=None):
            return divmod(capability, 10)

        def launcher_cls(self, src, metadata):
            return _Launcher(self, src, metadata)

        def get_benchmarker(self):
            def bench(kernel_call, quantiles=None, **kwargs):
                kernel_call()  # compiles (or fails to) and records the launch
                t = float(self.timing(self._config))
                return [t] * len(quantiles) if quantiles else t

            return bench

    return FakeCudaDriver()


def _scaled_mm_shape_only(mat1, mat2, scale_a=None, scale_b=None, bias=None, scale_result=None, out_dtype=None,
                          use_fast_accum=False):
    import torch

    return torch.empty(mat1.shape[0], mat2.shape[1], dtype=out_dtype or mat1.dtype, device=mat1.device)


class _Worker:
    """Installs the stand-in driver and collects every variant the JIT compiles."""

    def __init__(self, capability: int):
        from triton import knobs
        from triton.runtime import driver
        from triton.runtime.autotuner import Autotuner
        from triton.runtime.jit import JITFunction

        self.capability = capability
        self.driver = make_driver(capability)
        driver.set_active(self.driver)
        knobs.runtime.add_stages_inspection_hook = _stage_hook
        self.variants: Dict[str, Variant] = {}
        worker = self

        original_do_compile = JITFunction._do_compile

        def _do_compile(fn, key, signature, device, constexprs, options, attrs, warmup):
            kernel = original_do_compile(fn, key, signature, device, constexprs, options, attrs, warmup)
            worker._record(fn, signature, constexprs, attrs, options, kernel)
            return kernel

        JITFunction._do_compile = _do_compile
        original_bench = Autotuner._bench

        def _bench(tuner, *args, config, **meta):
            worker.driver._config = config
            return original_bench(tuner, *args, config=config, **meta)

        Autotuner._bench = _bench
        # The shared-memory and thread checks of the real driver, with the
        # thread limit that the kernel's register use leaves.
        from triton.compiler import compiler

        original_init = compiler.CompiledKernel._init_handles

        def _init_handles(kernel):
            if kernel.module is not None:
                return
            registers = getattr(kernel.metadata, "ptxas_registers", 0)
            worker.driver.utils.load_binary = lambda *a: (0, 0, registers, 0, _max_threads(registers))
            original_init(kernel)

        compiler.CompiledKernel._init_handles = _init_handles
        # The launchers ask the device's capability (the tensors are on the CPU).
        from zolvane.kernels import utils
        from zolvane.nn import functional

        for module in (utils, functional):
            module.device_capability = lambda device: divmod(capability, 10)
        # The stand-in device runs nothing (launches are recorded), and neither
        # does its scaled matmul: torch's CPU kernel would spend many minutes on
        # the fp8 products of Flux-sized scenarios, whose values none reads.
        import torch

        torch._scaled_mm = _scaled_mm_shape_only

    def _record(self, fn, signature, constexprs, attrs, options, kernel):
        md = kernel.metadata
        names = fn.arg_names
        flags = {names[path[0]]: repr(value) for path, value in constexprs.items() if len(path) == 1}
        variant = Variant(
            kernel=fn.__name__,
            capability=self.capability,
            constexprs=flags,
            signature={k: v for k, v in signature.items() if v != "constexpr"},
            divisible_by_16=[names[path[0]] for path, values in attrs.items()
                             if len(path) == 1 and ["tt.divisibility", 16] in [list(v) for v in values]],  # fmt: skip
            num_warps=options.num_warps,
            num_stages=options.num_stages,
            registers=getattr(md, "ptxas_registers", -1),
            spill_bytes=getattr(md, "ptxas_spill_bytes", -1),
            async_copies=getattr(md, "async_copies", -1),
            shared=md.shared,
        )
        self.variants[kernel.hash] = variant

    def fresh_tuning(self):
        """Forgets every kernel autotuner's choices, in memory and on disk, so
        that each scenario tunes from scratch."""
        import importlib

        from triton.runtime.autotuner import Autotuner

        for module_name in _KERNEL_MODULES:
            for obj in vars(importlib.import_module(module_name)).values():
                if isinstance(obj, Autotuner):
                    obj.cache.clear()
                    if hasattr(obj, "cache_mgr"):
                        obj.cache_mgr = None


_KERNEL_MODULES = ("zolvane.kernels.flashcore", "zolvane.kernels.blockops")


def _scenario_fn(name: str):
    import importlib

    module_name, _, attr = name.partition(":")
    return getattr(importlib.import_module(module_name), attr)


def _work(capability: int, scenarios: Sequence[str]) -> dict:
    import traceback

    worker = _Worker(capability)
    results = {}
    for name in scenarios:
        worker.fresh_tuning()
        worker.variants.clear()
        worker.driver.launches.clear()
        try:
            report = _scenario_fn(name)(capability, worker.driver)
            error = None
        except Exception:
            report, error = None, traceback.format_exc(limit=8)[-6000:]
        results[name] = {
            "report": report,
            "error": error,
            "variants": [dataclasses.asdict(v) for v in worker.variants.values()],
            "launches": list(worker.driver.launches),
        }
    return results


# --- the test side ---------------------------------------------------------------


def tile_of(variant: dict) -> Tuple:
    """(kernel, capability, BLOCK_M, BLOCK_N, BLOCK_K or HEAD_DIM, num_warps):
    the candidate a variant was compiled for, apart from its stage count."""
    flags = variant["constexprs"]
    inner = flags.get("BLOCK_K", flags.get("HEAD_DIM"))
    return (
        variant["kernel"],
        variant["capability"],
        *(int(flags[k]) if k in flags else None for k in ("BLOCK_M", "BLOCK_N")),
        int(inner) if inner is not None else None,
        variant["num_warps"],
    )


def over_spill_budget(variants: Sequence[dict], budget: Dict[Tuple, int]) -> List[str]:
    """Variants that spill more than ``budget`` allows their candidate (by
    ``tile_of``; no entry: nothing), one line each with registers and spills."""
    lines = []
    for v in variants:
        allowed = budget.get(tile_of(v), 0)
        if v["spill_bytes"] > allowed:
            lines.append(
                f"{tile_of(v)} stages={v['num_stages']} flags={v['constexprs']}: {v['registers']} registers, "
                f"{v['spill_bytes']} bytes spilled (budget {allowed})"
            )
    return lines



def _source_digest(scenarios: Sequence[str], capability: int) -> str:
    import triton

    import torch

    digest = hashlib.sha256(
        f"{triton.__version__}|{torch.__version__}|{sys.version_info[:2]}|{capability}|".encode())
    digest.update("\n".join(scenarios).encode())
    for root in _SOURCES:
        path = _ROOT / root
        files = sorted(path.rglob("*.py")) if path.is_dir() else [path]
        for f in files:
            digest.update(str(f.relative_to(_ROOT)).encode())
            digest.update(f.read_bytes())
    return digest.hexdigest()[:32]


def cache_dir() -> Path:
    base = os.environ.get("ZOLVANE_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "zolvane")
    return Path(base) / "fakegpu"


def _read_cached(cached: Path):
    try:
        return json.loads(cached.read_text())
    except (OSError, ValueError):
        return None


def _run_one(capability: int, scenarios: Sequence[str], timeout: float) -> dict:
    key = _source_digest(scenarios, capability)
    cached = cache_dir() / f"{key}.json"
    results = _read_cached(cached)
    if results is not None:
        return results
    cached.parent.mkdir(parents=True, exist_ok=True)
    # Test workers running side by side ask for the same jobs: one computes each,
    # the others wait for its result instead of repeating minutes of compiling.
    with open(cached.with_suffix(".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        results = _read_cached(cached)
        if results is not None:
            return results
        # Triton's compile cache outlives the run too: sources that did not change
        # compile from it.
        env = {"TRITON_CACHE_DIR": str(cache_dir() / "triton"), "ZOLVANE_TRITON_AUTOTUNE_CACHE": "0"}
        results = run_worker("tests.support.fakegpu", (capability, list(scenarios)), timeout, env)
        tmp = cached.with_suffix(f".{os.getpid()}.tmp")
        tmp.write_text(json.dumps(results))
        tmp.replace(cached)
    return results


def run_scenarios(
    jobs: Sequence[Tuple[int, Sequence[str]]], processes: Optional[int] = None, timeout: float = 1800
) -> Dict[Tuple[int, str], dict]:
    """Runs each job ``(capability, scenario names)`` in its own worker process,
    ``processes`` at a time (default: all at once, at most one per CPU); returns the result
    of every scenario by (capability, name): its "report", its "error" (a
    traceback text, or None), the "variants" it compiled and its "launches"."""
    processes = processes or max(1, min(len(jobs), os.cpu_count() or 1))
    with ThreadPoolExecutor(processes) as pool:
        outputs = list(pool.map(lambda job: _run_one(job[0], job[1], timeout), jobs))
    results = {}
    for (capability, _), output in zip(jobs, outputs):
        for name, result in output.items():
            results[(capability, name)] = result
    return results


if __name__ == "__main__":
    worker_main(_work)
