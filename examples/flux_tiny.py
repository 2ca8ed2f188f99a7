"""End-to-end example: a small diffusers Flux transformer with random weights,
run eagerly, compiled with zolvane_compile, with its layers replaced by
zolvane's (reshaper), and replaced then compiled; each result checked against
eager.

    bash tools/example.sh            # CPU, float32

Without a GPU the replaced layers' Triton kernels run in Triton's interpreter,
which has to be switched on before any kernel is imported: this script does it.
"""
import argparse
import copy
import os
import sys
import time
from pathlib import Path

import torch

# Settled before anything imports Triton kernels.
if not torch.cuda.is_available():
    os.environ.setdefault("TRITON_INTERPRET", "1")
INTERPRETED = os.environ.get("TRITON_INTERPRET") == "1"

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import zolvane  # noqa: E402
from support.flux import fused_flux_config, tiny_flux_inputs, tiny_flux_model  # noqa: E402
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
    # Two blocks of each kind, heads of 32 channels (the fused attention's smallest).
    model = tiny_flux_model(config=fused_flux_config()).to(device)
    inputs = tiny_flux_inputs(batch=2)
    inputs["timestep"] = torch.tensor([0.25, 0.75])  # each batch item its own conditioning
    inputs = {k: (v.to(device) if torch.is_tensor(v) else v) for k, v in inputs.items()}

    with torch.no_grad():
        eager, eager_s = timed(lambda: model(**inputs)[0], args.repeat)

        compiled_model = zolvane_compile(copy.deepcopy(model))
        t0 = time.perf_counter()
        compiled_model(**inputs)
        compile_s = time.perf_counter() - t0
        compiled, compiled_s = timed(lambda: compiled_model(**inputs)[0], args.repeat)

        replaced_model = reshaper(copy.deepcopy(model))
        replaced, replaced_s = timed(lambda: replaced_model(**inputs)[0], args.repeat)

        both_model = zolvane_compile(reshaper(copy.deepcopy(model)))
        both, both_s = timed(lambda: both_model(**inputs)[0], args.repeat)

    from zolvane.nn.modules import ZolvaneModuleWrapper

    replacements = sum(isinstance(m, ZolvaneModuleWrapper) for m in replaced_model.modules())
    print(f"device: {device}, zolvane debug level {zolvane._zolvane_debug_level}")
    if INTERPRETED:
        print("no GPU: Triton kernels of the replaced layers run in Triton's interpreter (TRITON_INTERPRET=1)")
    print(f"reshaper replaced {replacements} layers with fused ones")
    print(f"{'road':<22}{'max |diff| to eager':>22}{'time per call':>16}")
    failed = False
    for road, out, seconds in (("eager", eager, eager_s), ("zolvane_compile", compiled, compiled_s),
                               ("reshaper", replaced, replaced_s), ("reshaper + compile", both, both_s)):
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
