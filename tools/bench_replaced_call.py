"""Per-call cost of a replaced Flux transformer's Python road, without kernels.

The model is built on the meta device and replaced; every fused op then runs its
fake kernel (a pass-through dispatch mode routes the calls through the
dispatcher), so a forward measures what the replacement modules do around their
kernels: attribute reads through the kept modules, the road decision, the op
calls.  Prints, per size and autograd mode, the Python function calls one
forward makes (exact, the same on any machine) and the median and lowest time
of --calls forwards.

    python tools/bench_replaced_call.py
    python tools/bench_replaced_call.py --sizes tiny dev --calls 20
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
os.environ.setdefault("TRITON_INTERPRET", "1")  # no launch happens; the kernels import without a GPU


def _python_calls(fn) -> int:
    calls = 0

    def count(frame, event, arg):
        nonlocal calls
        if event == "call":
            calls += 1

    sys.setprofile(count)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", default=["tiny", "dev"])
    parser.add_argument("--calls", type=int, default=10)
    args = parser.parse_args()

    import torch
    from diffusers import FluxTransformer2DModel
    from torch.utils._python_dispatch import TorchDispatchMode

    from tools.flux_sizes import flux_config, flux_inputs
    from zolvane.compilers.reshaper import reshaper
    from zolvane.utils.logging import logger

    logger.setLevel("WARNING")  # the kept road's one-line notice

    class PassThrough(TorchDispatchMode):
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            return func(*args, **(kwargs or {}))

    for size in args.sizes:
        config = flux_config(size)
        with torch.device("meta"):
            model = reshaper(FluxTransformer2DModel(**config).eval())
        inputs = flux_inputs(config, height=16, width=16, text_tokens=32, device="meta")
        if config.get("guidance_embeds"):
            inputs["guidance"] = torch.full((1,), 3.5, device="meta")
        for mode, grad in (("no_grad (fused road)", False), ("grad mode (kept road)", True)):
            with torch.set_grad_enabled(grad), PassThrough():
                model(**inputs)
                calls = _python_calls(lambda: model(**inputs))
                times = []
                for _ in range(args.calls):
                    start = time.perf_counter()
                    model(**inputs)
                    times.append((time.perf_counter() - start) * 1e3)
            print(f"{size:>5} {mode}: {calls} Python calls per forward; median {statistics.median(times):.1f} ms, "
                  f"lowest {min(times):.1f} ms ({args.calls} forwards)")


if __name__ == "__main__":
    main()
