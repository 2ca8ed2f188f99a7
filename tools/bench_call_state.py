"""Per-call cost of what the capture wrappers read of a model on every call, on a
Flux.1-dev-sized module tree with a LoRA adapter on its attention and feed-forward
projections.

The model is built on the meta device (nothing is allocated).  Prints, in
microseconds, the median of --calls reads of
  - ``call_state``: the call-state key every graphed or traced call builds;
  - the replaced-weights check of the CUDA-graph roads (each parameter and
    buffer held now, and where its memory is);
  - for comparison, the same two read through ``modules()`` and
    ``parameters()``/``buffers()`` walks;
and the cost of the first read (which walks the tree once and keeps the walk)
and of a read after a module was registered somewhere (which walks again).

    python tools/bench_call_state.py
    python tools/bench_call_state.py --size mid --calls 500
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

# The projections a Flux LoRA usually adapts.
LORA_TARGETS = ["to_q", "to_k", "to_v", "to_out.0", "add_q_proj", "add_k_proj", "add_v_proj", "to_add_out",
                "proj_mlp", "proj_out", "ff.net.2", "ff_context.net.2"]


def _timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", default="dev")
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    import torch
    from diffusers import FluxTransformer2DModel
    from peft import LoraConfig

    from tools.flux_sizes import flux_config
    from zolvane.cuda.graphs import _module_state
    from zolvane.utils.callstate import call_state

    with torch.device("meta"):
        model = FluxTransformer2DModel(**flux_config(args.size))
        model.add_adapter(LoraConfig(r=16, lora_alpha=16, target_modules=LORA_TARGETS, init_lora_weights=False))
    modules = [model]
    print(f"Flux size {args.size!r}: {sum(1 for _ in model.modules())} modules, "
          f"{sum(1 for _ in model.parameters())} parameters")
    first = _timed(lambda: call_state(modules))

    def walked_state():
        return tuple(m.training for m in model.modules())

    def walked_tensors():
        return [(t, t.data_ptr()) for t in (*model.parameters(), *model.buffers())]

    for what, read in [("call_state", lambda: call_state(modules)),
                       ("replaced-weights check", lambda: _module_state(modules)),
                       ("training flags through modules()", walked_state),
                       ("tensors through parameters()/buffers()", walked_tensors)]:
        reads = [_timed(read) for _ in range(args.calls)]
        print(f"{what}: median {statistics.median(reads):.0f} us per call "
              f"(lowest {min(reads):.0f}, highest {max(reads):.0f}; {args.calls} calls)")
    torch.nn.Module().add_module("probe", torch.nn.Identity())  # a registration anywhere
    after_registration = _timed(lambda: call_state(modules))
    print(f"call_state, first read (walks the tree): {first:.0f} us; after a registration: {after_registration:.0f} us")


if __name__ == "__main__":
    main()
