"""Compares the zolvane backend with plain Inductor on diffusers' Flux transformer.

For each model size it prints zolvane/Inductor ratios of
  - steady-state time per call (no_grad, after warm-up; taken in the cold and the
    warm process alike, since a call of a few milliseconds varies more from one
    process to the next than between the backends),
  - cold first-call time (a new process with empty compile caches),
  - warm first-call time (a new process finding the caches the cold one left).
A first call is timed from the compile call (``torch.compile`` or ``zolvane_compile``)
to its result: ``torch.compile(backend="inductor")`` loads Inductor's compiler when
it is called, the zolvane backend when the first call compiles, so the same work
falls inside the window for both.
Every measurement runs in its own process, the two backends side by side, so
the caches and the process state of one never help the other.  With --rounds N
every measurement is taken N times, the backends interleaved (their order
alternating from round to round) so that a slower spell of a shared machine
falls on both; the table gives each backend's median and its spread (lowest to
highest), the ratio of the medians, and the median and spread of the ratios
taken within each round (the two backends measured minutes apart: a machine whose
speed drifts over a run moves both).  A ratio above 1.0 means zolvane is slower;
a gap smaller than the spreads is noise.

    python tools/bench_compile.py                  # tiny and mid-sized Flux, 4 threads, 3 rounds
    python tools/bench_compile.py --sizes tiny --threads 2 --calls 50 --rounds 5

Runs on the CPU (Inductor's C++ code) or, with --device cuda, on a GPU.
"""
import argparse
import json
import os
import statistics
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
    from zolvane.compilers.entrydrive import zolvane_compile  # imported by both: the same process state

    model, inputs = _model_and_inputs(args.size, args.device)
    start = time.perf_counter()
    if args.backend == "zolvane":
        compiled = zolvane_compile(model)
    else:
        compiled = torch.compile(model, backend="inductor")

    def sync():
        if args.device == "cuda":
            torch.cuda.synchronize()

    result = {}
    with torch.no_grad():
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


BACKENDS = ("inductor", "zolvane")
MEASURES = (("steady", "ms/call"), ("cold", "s first call"), ("warm", "s first call"))


def _rounds(size, args):
    """{backend: {measure: [values]}}: in each round, each backend in a fresh cache
    directory, the cold process then the warm one (each gives a steady-state value),
    the backends taking turns at each step."""
    results = {backend: {measure: [] for measure, _ in MEASURES} for backend in BACKENDS}
    with tempfile.TemporaryDirectory(prefix="zolvane-bench-") as tmp:
        for round_ in range(args.rounds):
            order = BACKENDS if round_ % 2 == 0 else BACKENDS[::-1]
            for backend in order:
                cold = _measure(backend, size, os.path.join(tmp, f"{backend}-{round_}"), args.calls, args)
                results[backend]["steady"].append(cold["per_call_ms"])
                results[backend]["cold"].append(cold["first_call_s"])
            for backend in order:
                warm = _measure(backend, size, os.path.join(tmp, f"{backend}-{round_}"), args.calls, args)
                results[backend]["steady"].append(warm["per_call_ms"])
                results[backend]["warm"].append(warm["first_call_s"])
    return results


def _summary(values, digits=3):
    return f"{statistics.median(values):9.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def _paired_ratios(zolvane, inductor, rounds):
    """zolvane/Inductor within each round (for the steady state, the round's
    processes together)."""
    step = len(zolvane) // rounds
    return [sum(zolvane[k:k + step]) / sum(inductor[k:k + step]) for k in range(0, len(zolvane), step)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="tiny,mid", help="comma-separated: " + ", ".join(FLUX_SIZES))
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--calls", type=int, default=100, help="timed calls for the steady state")
    parser.add_argument("--rounds", type=int, default=3, help="measurements per backend and measure (median)")
    parser.add_argument("--device", default="cpu", choices=["cpu", "cuda"])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--backend", help=argparse.SUPPRESS)
    parser.add_argument("--size", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return _child(args)
    if args.rounds < 1 or args.calls < 1:
        parser.error("--rounds and --calls take a positive number")

    header = (f"{'size':6} {'measure':18} {'zolvane median [spread]':>30} {'inductor median [spread]':>30} "
              f"{'ratio':>6} {'paired ratios: median [spread]':>31}")
    print(f"{args.rounds} rounds, {args.threads} threads, device {args.device}")
    print(header)
    print("-" * len(header))
    worst = 0.0
    for size in args.sizes.split(","):
        results = _rounds(size, args)
        for measure, unit in MEASURES:
            z, i = results["zolvane"][measure], results["inductor"][measure]
            ratio = statistics.median(z) / statistics.median(i)
            worst = max(worst, ratio)
            paired = _summary(_paired_ratios(z, i, args.rounds), digits=2)
            print(f"{size:6} {measure + ' (' + unit + ')':18} {_summary(z):>30} {_summary(i):>30} {ratio:6.2f} "
                  f"{paired:>31}")
    print(f"worst ratio of medians: {worst:.2f}")


if __name__ == "__main__":
    main()
