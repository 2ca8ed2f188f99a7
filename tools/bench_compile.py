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

SIZES = {
    # The test suite's tiny transformer: one block of each kind, two heads of 16.
    "tiny": dict(num_layers=1, num_single_layers=1, attention_head_dim=16, num_attention_heads=2,
                 joint_attention_dim=32, pooled_projection_dim=32, axes_dims_rope=(4, 6, 6), in_channels=4,
                 image=(8, 8), text_tokens=16),
    # 2 double and 4 single blocks, hidden size 256.
    "mid": dict(num_layers=2, num_single_layers=4, attention_head_dim=64, num_attention_heads=4,
                joint_attention_dim=256, pooled_projection_dim=256, axes_dims_rope=(16, 24, 24), in_channels=16,
                image=(16, 16), text_tokens=64),
}


def _model_and_inputs(size, device):
    import torch
    from diffusers import FluxTransformer2DModel

    cfg = dict(SIZES[size])
    height, width = cfg.pop("image")
    text_tokens = cfg.pop("text_tokens")
    torch.manual_seed(0)
    model = FluxTransformer2DModel(patch_size=1, guidance_embeds=False, **cfg).eval().to(device)
    g = torch.Generator().manual_seed(1)
    img_ids = torch.zeros(height * width, 3)
    img_ids[:, 1] = torch.arange(height).repeat_interleave(width)
    img_ids[:, 2] = torch.arange(width).repeat(height)
    inputs = dict(
        hidden_states=torch.randn(1, height * width, cfg["in_channels"], generator=g),
        encoder_hidden_states=torch.randn(1, text_tokens, cfg["joint_attention_dim"], generator=g),
        pooled_projections=torch.randn(1, cfg["pooled_projection_dim"], generator=g),
        timestep=torch.full((1,), 0.5),
        img_ids=img_ids,
        txt_ids=torch.zeros(text_tokens, 3),
    )
    inputs = {k: v.to(device) for k, v in inputs.items()}
    inputs["return_dict"] = False
    return model, inputs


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
    parser.add_argument("--sizes", default="tiny,mid", help="comma-separated: " + ", ".join(SIZES))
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
