"""End-to-end example: a small diffusers Flux transformer with random weights,
run eagerly, compiled with zolvane_compile, and with its layers replaced by
zolvane's, each result checked against eager.

    bash tools/example.sh            # CPU, float32
"""
import argparse
import copy
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import zolvane  # noqa: E402
from support.flux import tiny_flux_inputs, tiny_flux_model  # noqa: E402
from zolvane.compilers.entrydrive import zolvane_compile  # noqa: E402
from zolvane.compilers.reshaper import reshaper  # noqa: E402


def timed(fn, repeat):
    fn()  # warm-up (compiles on the first call)
    start = time.perf_counter()
    for _ in range(repeat):
        out = fn()
    return out, (time.perf_counter() - start) / repeat


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tolerance", type=float, default=1e-4)
    args = parser.parse_args()

    device = "cuda" if torch.cuda.is_available() else "cpu"
    model = tiny_flux_model().to(device)
    inputs = {k: (v.to(device) if torch.is_tensor(v) else v) for k, v in tiny_flux_inputs(batch=2).items()}

    with torch.no_grad():
        eager, eager_s = timed(lambda: model(**inputs)[0], args.repeat)

        compiled_model = zolvane_compile(copy.deepcopy(model))
        t0 = time.perf_counter()
        compiled_model(**inputs)
        compile_s = time.perf_counter() - t0
        compiled, compiled_s = timed(lambda: compiled_model(**inputs)[0], args.repeat)

        replaced_model = reshaper(copy.deepcopy(model))
        replaced, replaced_s = timed(lambda: replaced_model(**inputs)[0], args.repeat)

    print(f"device: {device}, zolvane debug level {zolvane._zolvane_debug_level}")
    print(f"{'road':<22}{'max |diff| to eager':>22}{'time per call':>16}")
    failed = False
    for road, out, seconds in (("eager", eager, eager_s), ("zolvane_compile", compiled, compiled_s),
                               ("reshaper", replaced, replaced_s)):
        diff = (out - eager).abs().max().item()
        failed |= diff > args.tolerance
        print(f"{road:<22}{diff:>22.3e}{seconds * 1e3:>13.2f} ms")
    print(f"first compiled call (compilation included): {compile_s:.1f} s")
    if failed:
        print(f"FAILED: a result differs from eager by more than {args.tolerance}")
        return 1
    print("OK: every road matches eager")
    return 0


if __name__ == "__main__":
    sys.exit(main())
