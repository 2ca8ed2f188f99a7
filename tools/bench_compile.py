"""Compares the zolvane backend with plain Inductor on diffusers' Flux transformer.

For each model size it prints zolvane/Inductor ratios of
  - steady-state time per call (no_grad, after warm-up),
  - cold first-call time (a new process with empty compile caches),
  - warm first-call time (a new process finding the caches the cold one left).
Every measurement runs in its own process, the two backends side by side, so
the caches and the process state of one never help the other.  A ratio above
1.0 means zolvane is slower.

    python tools/bench_compile.py                  # tiny and mid-sized Flux, 4 threads
    python tools/bench_compile.py --sizes tiny --threads 2 --calls 50

Runs on the CPU (Inductor's C++ code) or, with --device cuda, on a GPU.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

sys.path.insert(0, ROOT)
from tools.flux_sizes import FLUX_SIZES, flux_config, flux_inputs, flux_model  # noqa: E402

# Image and text tokens of the benchmark's inputs, per size.
TOKENS = {"tiny": dict(height=8, width=8, text_tokens=16), "mid": dict(height=16, width=16, text_tokens=64)}


def _model_and_inputs(size, device):
    config = flux_config(size)
    return flux_model(config, device=device), flux_inputs(config, device=device, **TOKENS[size])


def _child(args):
    """One measurement in this process: the first call's time and, when asked,
    the steady-state time per call."""
    import torch

    torch.set_num_threads(args.threads)
    model, inputs = _model_and_inputs(args.size, args.device)
    if args.backend == "zolvane":
        from zolvane.compilers.entrydrive import zolvane_compile

        compiled = zolvane_compile(model)
    else:
        compiled = torch.compile(model, backend="inductor")

    def sync():
        if args.device == "cuda":
            torch.cuda.synchronize()

    result = {}
    with torch.no_grad():
        start = time.perf_counter()
        compiled(**inputs)
        sync()
        result["first_call_s"] = time.perf_counter() - start
        if args.calls:
            for _ in range(5):
                compiled(**inputs)
            times = []
            for _ in range(args.calls):
                sync()
                start = time.perf_counter()
                compiled(**inputs)
                sync()
                times.append(time.perf_counter() - start)
            times.sort()
            result["per_call_ms"] = 1e3 * times[len(times) // 2]
    print("RESULT " + json.dumps(result))


def _measure(backend, size, cache_dir, calls, args):
    env = dict(os.environ, TORCHINDUCTOR_CACHE_DIR=os.path.join(cache_dir, "inductor"),
               TRITON_CACHE_DIR=os.path.join(cache_dir, "triton"), OMP_NUM_THREADS=str(args.threads))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, env.get("PYTHONPATH")]))
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--backend", backend, "--size", size,
           "--threads", str(args.threads), "--calls", str(calls), "--device", args.device]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{backend} on {size} failed:\n{proc.stderr[-4000:]}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="tiny,mid", help="comma-separated: " + ", ".join(FLUX_SIZES))
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--calls", type=int, default=100, help="timed calls for the steady state")
    parser.add_argument("--device", default="cpu", choices=["cpu", "cuda"])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--backend", help=argparse.SUPPRESS)
    parser.add_argument("--size", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return _child(args)

    header = f"{'size':6} {'measure':24} {'zolvane':>10} {'inductor':>10} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    worst = 0.0
    for size in args.sizes.split(","):
        results = {}
        with tempfile.TemporaryDirectory(prefix="zolvane-bench-") as tmp:
            for backend in ("inductor", "zolvane"):
                cache_dir = os.path.join(tmp, backend)
                cold = _measure(backend, size, cache_dir, args.calls, args)
                warm = _measure(backend, size, cache_dir, 0, args)
                results[backend] = dict(steady=cold["per_call_ms"], cold=cold["first_call_s"],
                                        warm=warm["first_call_s"])
        for measure, unit in (("steady", "ms/call"), ("cold", "s first call"), ("warm", "s first call")):
            z, i = results["zolvane"][measure], results["inductor"][measure]
            worst = max(worst, z / i)
            print(f"{size:6} {measure + ' (' + unit + ')':24} {z:10.3f} {i:10.3f} {z / i:7.2f}")
    print(f"worst ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
