"""Ahead-of-time compilation of Triton kernels for real GPU targets, without a GPU.

The interpreter that the other tests run under accepts code that the compiler
refuses (non-constexpr globals, dtype rules of ``tl.sigmoid``, libdevice calls), so
every kernel variant that the ops launch is also compiled to a cubin for sm_80 and
sm_90.  The interpreter patches ``triton.language`` globally, so the compilation
runs in a fresh subprocess with TRITON_INTERPRET unset; one subprocess compiles a
whole list of variants.

    variants = [
        KernelVariant("zolvane.kernels.blockops:_triton_layer_norm_fwd",
                      signature={"X": ptr(torch.float16), ..., "eps": "fp32"},
                      constexprs={"HAS_WEIGHT": True, ..., "BLOCK_SIZE": 1024},
                      num_warps=4),
    ]
    assert_compiles(variants)

``signature`` names every run-time parameter with its Triton type ("*fp16",
"i32", "fp32", ...); ``constexprs`` names every compile-time parameter and every
pointer passed as None (value None).  Autotuned or heuristics-wrapped kernels are
unwrapped to their JIT function; give their tuned parameters in ``constexprs``.
"""
import dataclasses
import os
import pickle
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, Iterable, List, Sequence

import torch

from .child import run_python

CAPABILITIES = (80, 90)

_TRITON_TYPES = {
    torch.float16: "fp16",
    torch.bfloat16: "bf16",
    torch.float32: "fp32",
    torch.float64: "fp64",
    torch.int8: "i8",
    torch.int32: "i32",
    torch.int64: "i64",
    torch.float8_e4m3fn: "fp8e4nv",
    torch.float8_e5m2: "fp8e5",
}


def ptr(dtype: torch.dtype) -> str:
    """The signature type of a pointer to ``dtype`` elements."""
    return "*" + _TRITON_TYPES[dtype]


@dataclasses.dataclass
class KernelVariant:
    kernel: str  # "package.module:attribute"
    signature: Dict[str, str]
    constexprs: Dict[str, Any]
    num_warps: int = 4
    num_stages: int = 3
    label: str = ""

    def describe(self) -> str:
        flags = ", ".join(f"{k}={v}" for k, v in self.constexprs.items())
        return f"{self.label or self.kernel} [{flags}] num_warps={self.num_warps}"


def variant_of(
    kernel,
    pointers: Dict[str, Any],
    constexprs: Dict[str, Any],
    floats: Iterable[str] = (),
    num_warps: int = 4,
    num_stages: int = 3,
    label: str = "",
) -> KernelVariant:
    """A variant of ``kernel`` (a JIT function, or an autotuner or heuristics
    wrapper, as imported in this process): ``pointers`` maps pointer parameters to
    a torch dtype, or None for a pointer passed as None; parameters named in
    ``floats`` are fp32 scalars; every other run-time parameter is an i32."""
    import inspect

    fn = kernel
    while not inspect.isfunction(fn):
        fn = fn.fn
    compile_time = dict(constexprs)
    signature = {}
    for name, param in inspect.signature(fn).parameters.items():
        if name in compile_time:
            continue
        if "constexpr" in str(param.annotation):
            if param.default is inspect.Parameter.empty:
                raise ValueError(f"{fn.__name__}: no value for the compile-time parameter {name}")
            compile_time[name] = param.default
            continue
        if name in pointers:
            if pointers[name] is None:
                compile_time[name] = None
            else:
                signature[name] = ptr(pointers[name])
        elif name in floats:
            signature[name] = "fp32"
        else:
            signature[name] = "i32"
    return KernelVariant(
        f"{fn.__module__}:{fn.__name__}", signature, compile_time, num_warps, num_stages, label or fn.__name__
    )


def compile_variants(
    variants: Sequence[KernelVariant], capabilities: Iterable[int] = CAPABILITIES, timeout: float = 1200
) -> List[str]:
    """Compiles every variant for every capability, in a few subprocesses side by
    side (a long list is the slowest step of a test run otherwise); returns the
    failures, one text per (variant, capability) with the compiler's message."""
    variants, capabilities = list(variants), list(capabilities)
    shards = max(1, min(len(variants) // 8, os.cpu_count() or 1, 4))
    jobs = [variants[i::shards] for i in range(shards)]
    with ThreadPoolExecutor(shards) as pool:
        results = pool.map(lambda job: run_worker("tests.support.aot", (job, capabilities), timeout), jobs)
        return [failure for failures in results for failure in failures]


def run_worker(module: str, args: tuple, timeout: float, env: Dict[str, str] = None):
    """``python -m module`` in a fresh process without the interpreter switch,
    with ``args`` pickled on its stdin; returns what it pickles to its stdout
    (see ``worker_main``).  ``env`` adds to the environment."""
    proc = run_python(["-m", module], env=env, interpret=False, timeout=timeout, input=pickle.dumps(args), text=False)
    if proc.returncode != 0:
        raise RuntimeError(
            f"{module} worker failed (exit {proc.returncode}):\n" + proc.stderr.decode(errors="replace")[-8000:]
        )
    return pickle.loads(proc.stdout)


def worker_main(work) -> None:
    """The worker side of ``run_worker``: ``work(*args)`` pickled to stdout."""
    assert "TRITON_INTERPRET" not in os.environ
    args = pickle.loads(sys.stdin.buffer.read())
    sys.stdout.buffer.write(pickle.dumps(work(*args)))


def assert_compiles(variants: Sequence[KernelVariant], capabilities: Iterable[int] = CAPABILITIES) -> None:
    failures = compile_variants(variants, capabilities)
    if failures:
        raise AssertionError(
            f"{len(failures)} kernel variant(s) failed to compile:\n\n" + "\n\n".join(failures)
        )


def _resolve(path: str):
    import importlib

    from triton.runtime.jit import JITFunction

    module_name, _, attr = path.partition(":")
    obj = getattr(importlib.import_module(module_name), attr)
    while not isinstance(obj, JITFunction):  # autotuner / heuristics wrappers
        obj = obj.fn
    return obj


def _error_chain(error: BaseException) -> str:
    """The error and its causes: Triton reports a failure inside a called JIT
    function as a location, with the real message in the cause."""
    lines = []
    while error is not None and len(lines) < 6:
        message = str(error).strip()
        lines.append(f"{type(error).__name__}: {message[-3000:]}")
        error = error.__cause__ or error.__context__
    return "\ncaused by ".join(lines)


def dot_precisions(variants: Sequence[KernelVariant], capability: int = 80, timeout: float = 600) -> List[List[str]]:
    """The input precision of every ``tt.dot`` in each variant's TTIR, compiled
    for ``capability`` ("ieee" where the IR names none: its default)."""
    return run_worker("tests.support.aot", (list(variants), [capability], "dot_precisions"), timeout)


def _dot_precisions(ttir: str) -> List[str]:
    import re

    found = []
    for line in ttir.splitlines():
        if " tt.dot " in line:
            match = re.search(r"inputPrecision = (\w+)", line)
            found.append(match.group(1) if match else "ieee")
    return found


def _compile_all(variants: List[KernelVariant], capabilities: List[int], report: str = "failures") -> List:
    """Compiles every variant for every capability; returns the failures, or with
    ``report="dot_precisions"`` each variant's dot precisions (and raises on a
    failure)."""
    import traceback

    import triton
    from triton.backends.compiler import GPUTarget
    from triton.compiler import ASTSource

    failures = []
    precisions = []
    for variant in variants:
        try:
            fn = _resolve(variant.kernel)
            signature = dict(variant.signature)
            for name in variant.constexprs:
                signature[name] = "constexpr"
            missing = [n for n in fn.arg_names if n not in signature]
            if missing:
                raise ValueError(f"variant does not name parameters {missing}")
            ordered = {n: signature[n] for n in fn.arg_names}
        except Exception:
            failures.append(f"{variant.describe()}:\n{traceback.format_exc(limit=3)}")
            continue
        for capability in capabilities:
            try:
                src = ASTSource(fn, ordered, dict(variant.constexprs))
                compiled = triton.compile(
                    src,
                    target=GPUTarget("cuda", capability, 32),
                    options={"num_warps": variant.num_warps, "num_stages": variant.num_stages},
                )
                if not compiled.asm.get("cubin"):
                    raise RuntimeError("no cubin produced")
                precisions.append(_dot_precisions(compiled.asm["ttir"]))
            except Exception as e:
                failures.append(f"{variant.describe()} on sm_{capability}:\n{_error_chain(e)}")
    if report == "dot_precisions":
        if failures:
            raise RuntimeError("\n\n".join(failures))
        return precisions
    return failures


if __name__ == "__main__":
    worker_main(_compile_all)
