"""Per-call cost of what the capture wrappers read of a model on every call, on a
Flux.1-dev-sized module tree with a LoRA adapter on its attention and feed-forward
projections.

The model is built on the meta device (nothing is allocated).  Prints, in
microseconds, the median of --calls reads of
  - ``call_state``: the call-state key every graphed or traced call builds, on
    the model as built; with forward hooks on some blocks and IP-Adapter
    processors (whose ``scale`` is read) on the double blocks; with a buffer
    re-assigned before every read (as models that keep a step counter do); and
    with a module made elsewhere before every read;
  - the replaced-weights check of the capture roads (each parameter and
    buffer held now, and where its memory is; and whether a layer was swapped);
  - the values of the module attributes a capture of one forward read (its
    norms' eps, its activations' approximate...), which every call checks;
  - for comparison, the training flags and tensors read through ``modules()``
    and ``parameters()``/``buffers()`` walks;
and the cost of the first read (which walks the tree once and keeps the walk)
and of a read after a module was registered into the tree (which walks again).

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


def _report(what, read, calls):
    reads = [_timed(read) for _ in range(calls)]
    print(f"{what}: median {statistics.median(reads):.0f} us per call "
          f"(lowest {min(reads):.0f}, highest {max(reads):.0f}; {calls} calls)")


def _with_hooks_and_ip_adapter(model, torch):
    """Forward hooks on every fourth block (a pre-hook with kwargs on the double
    ones), and an IP-Adapter processor on each double block's attention."""
    from diffusers.models.attention_processor import FluxIPAdapterJointAttnProcessor2_0

    for block in (*model.transformer_blocks[::4], *model.single_transformer_blocks[::4]):
        block.register_forward_hook(lambda module, args, output: output)
    for block in model.transformer_blocks[::4]:
        block.register_forward_pre_hook(lambda module, args, kwargs: (args, kwargs), with_kwargs=True)
    config = model.config
    hidden = config.num_attention_heads * config.attention_head_dim
    with torch.device("meta"):
        model.set_attn_processor({
            name: FluxIPAdapterJointAttnProcessor2_0(hidden, config.joint_attention_dim) if name.startswith(
                "transformer_blocks.") else processor for name, processor in model.attn_processors.items()})


def _flux_inputs(config, torch):
    """One image of 16 tokens and a prompt of 8, on the current device."""
    return dict(hidden_states=torch.randn(1, 16, config.in_channels),
                encoder_hidden_states=torch.randn(1, 8, config.joint_attention_dim),
                pooled_projections=torch.randn(1, config.pooled_projection_dim), timestep=torch.ones(1),
                img_ids=torch.zeros(16, 3), txt_ids=torch.zeros(8, 3),
                guidance=torch.ones(1) if config.guidance_embeds else None)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", default="dev")
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    import torch
    from diffusers import FluxTransformer2DModel
    from peft import LoraConfig

    from tools.flux_sizes import flux_config
    from zolvane.capture.attrreads import AttributeReads, Recording
    from zolvane.capture.callstate import call_state, held_state

    with torch.device("meta"):
        model = FluxTransformer2DModel(**flux_config(args.size))
        model.add_adapter(LoraConfig(r=16, lora_alpha=16, target_modules=LORA_TARGETS, init_lora_weights=False))
        model.norm_out.register_buffer("steps", torch.zeros(1))
    modules = [model]
    print(f"Flux size {args.size!r}: {sum(1 for _ in model.modules())} modules, "
          f"{sum(1 for _ in model.parameters())} parameters")
    first = _timed(lambda: call_state(modules))

    def walked_state():
        return tuple(m.training for m in model.modules())

    def walked_tensors():
        return [(t, t.data_ptr()) for t in (*model.parameters(), *model.buffers())]

    def buffer_reassigned():
        model.norm_out.steps = torch.zeros(1, device="meta")
        call_state(modules)

    def module_made_elsewhere():
        torch.nn.Linear(1, 1, device="meta")
        call_state(modules)

    _report("call_state", lambda: call_state(modules), args.calls)
    _report("replaced-weights check", lambda: held_state(modules), args.calls)
    reads = AttributeReads()
    with torch.device("meta"), torch.no_grad():
        inputs = _flux_inputs(model.config, torch)
        with Recording(modules) as recording:
            model(**inputs)
    reads.add(recording)
    _report(f"attribute reads of one captured forward ({reads.count()} places)", reads.values, args.calls)
    _report("training flags through modules()", walked_state, args.calls)
    _report("tensors through parameters()/buffers()", walked_tensors, args.calls)
    _report("call_state, a buffer re-assigned before each call", buffer_reassigned, args.calls)
    _report("call_state, a module made elsewhere before each call", module_made_elsewhere, args.calls)
    _with_hooks_and_ip_adapter(model, torch)
    call_state(modules)
    _report("call_state, with forward hooks and IP-Adapter processors", lambda: call_state(modules), args.calls)
    model.norm_out.add_module("probe", torch.nn.Identity())  # a registration into the tree
    after_registration = _timed(lambda: call_state(modules))
    print(f"call_state, first read (walks the tree): {first:.0f} us; after a registration into the tree: "
          f"{after_registration:.0f} us")


if __name__ == "__main__":
    main()
