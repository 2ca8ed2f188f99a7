"""Pipeline execution of a Flux transformer over several processes: each process
holds a contiguous range of the transformer's blocks and hands the hidden states
on to the next.  A tiny FluxTransformer2DModel with random weights runs over the
whole sequence, then patch by patch (every attention layer keeps the other
patches' keys and values in the KV ledger), and is checked against the same
model in one process.

    PYTHONPATH=. python examples/flux_pipeline.py                 # 2 processes
    PYTHONPATH=. python examples/flux_pipeline.py --world-size 4

With a GPU per process the stages talk over NCCL, otherwise over gloo on the CPU
(loopback).  For a real model, load the checkpoint in every process
(``FluxTransformer2DModel.from_pretrained``) where ``tiny_flux`` builds one.
"""
import argparse
import copy
import datetime
import os
import socket

import torch
import torch.multiprocessing as mp
from diffusers import FluxTransformer2DModel
from diffusers.models.attention_processor import Attention

from zolvane import distributed as zd
from zolvane.model_executor.models.stackshell import ZolTransformerPipeShell

VAE_SCALE_FACTOR, PACKING = 8, 2  # latent pixels per image pixel; latent pixels per token side
TEXT_TOKENS = 8


class FluxStage(ZolTransformerPipeShell):
    """This process's stage of a FluxTransformer2DModel: the first stage embeds
    the inputs, every stage runs its share of the blocks, the last one projects
    out.  Stages exchange the image and the text hidden states."""

    def __init__(self, transformer: FluxTransformer2DModel):
        super().__init__(transformer, submodule_classes_to_wrap=[Attention],
                         transformer_blocks_name=["transformer_blocks", "single_transformer_blocks"])

    def forward(self, hidden_states, encoder_hidden_states, pooled_projections, timestep, img_ids, txt_ids,
                guidance=None):
        flux, group = self.module, zd.get_pp_group()
        if group.is_first_rank:
            image, text = flux.x_embedder(hidden_states), flux.context_embedder(encoder_hidden_states)
            embedded = image.dtype
        else:
            # Stages receive what was sent (under autocast, not the weights' dtype).
            batch = hidden_states.shape[0]
            image = group.recv((batch, hidden_states.shape[1], flux.inner_dim))
            text = group.recv((batch, encoder_hidden_states.shape[1], flux.inner_dim))
            # the dtype the first stage's embedding gives, which the model casts
            # the timestep to: an embedding of no tokens tells it
            embedded = flux.x_embedder(hidden_states[:, :0]).dtype
        # Each stage derives the conditioning and the rotary embedding itself:
        # cheaper than receiving them.
        timestep = timestep.to(embedded) * 1000
        if guidance is None:
            temb = flux.time_text_embed(timestep, pooled_projections)
        else:
            temb = flux.time_text_embed(timestep, guidance.to(embedded) * 1000, pooled_projections)
        rotary = flux.pos_embed(torch.cat((txt_ids, img_ids), dim=0))

        for block in flux.transformer_blocks:
            text, image = block(hidden_states=image, encoder_hidden_states=text, temb=temb, image_rotary_emb=rotary)
        if len(flux.single_transformer_blocks):
            joint = torch.cat([text, image], dim=1)
            for block in flux.single_transformer_blocks:
                joint = block(hidden_states=joint, temb=temb, image_rotary_emb=rotary)
            text, image = joint[:, : text.shape[1]], joint[:, text.shape[1]:]

        if not group.is_last_rank:
            group.send(image)
            group.send(text)
            return None
        return flux.proj_out(flux.norm_out(image, temb))


def join_pipeline(rank, world_size, init_method, backend, height, width, batch, blocks_per_stage=None,
                  timeout=60.0):
    """The setup every process makes: join the world, form the pipeline group,
    make the runtime state and give it the image size (which cuts the latent into
    one patch per stage).  ``blocks_per_stage``: None spreads the blocks evenly."""
    zd.init_distributed_environment(world_size=world_size, rank=rank, init_method=init_method, local_rank=rank,
                                    backend=backend, timeout=datetime.timedelta(seconds=timeout))
    zd.initialize_model_parallel(pipeline_parallel_degree=world_size)
    config = zd.ParallelConfig(zd.PipelineConfig(world_size, attn_layer_num_for_pp=blocks_per_stage))
    state = zd.initialize_runtime_state(config, backbone_patch_size=PACKING, vae_scale_factor=VAE_SCALE_FACTOR)
    state.set_input_parameters(height=height, width=width, batch_size=batch)
    return state


def run(stage: FluxStage, inputs: dict):
    """One call over the whole sequence (it fills every attention layer's KV
    cache), then one call per patch.  Returns both outputs on the last stage,
    None elsewhere.  In a denoising loop the first step runs whole and later
    steps patch by patch, a patch attending over the other patches' keys and
    values of the step before."""
    state = zd.get_runtime_state()
    whole = stage(**inputs)
    state.set_patched_mode(True)
    patches = []
    for p in range(state.num_pipeline_patch):
        start, end = state.pp_patches_token_start_idx_local[p:p + 2]
        patch = dict(inputs, hidden_states=inputs["hidden_states"][:, start:end], img_ids=inputs["img_ids"][start:end])
        patches.append(stage(**patch))
        state.next_patch()
    state.set_patched_mode(False)
    return whole, None if whole is None else torch.cat(patches, dim=1)


def tiny_flux(seed: int = 0) -> FluxTransformer2DModel:
    torch.manual_seed(seed)  # every process builds the same weights
    return FluxTransformer2DModel(patch_size=1, in_channels=4, num_layers=3, num_single_layers=5,
                                  attention_head_dim=16, num_attention_heads=2, joint_attention_dim=32,
                                  pooled_projection_dim=32, axes_dims_rope=(4, 6, 6)).eval()


def tiny_inputs(height: int, width: int, device, batch: int = 2, seed: int = 1) -> dict:
    rows, cols = height // (VAE_SCALE_FACTOR * PACKING), width // (VAE_SCALE_FACTOR * PACKING)
    g = torch.Generator().manual_seed(seed)
    img_ids = torch.zeros(rows * cols, 3)
    img_ids[:, 1] = torch.arange(rows).repeat_interleave(cols)
    img_ids[:, 2] = torch.arange(cols).repeat(rows)
    inputs = dict(hidden_states=torch.randn(batch, rows * cols, 4, generator=g),
                  encoder_hidden_states=torch.randn(batch, TEXT_TOKENS, 32, generator=g),
                  pooled_projections=torch.randn(batch, 32, generator=g),
                  timestep=torch.linspace(0.25, 0.75, batch),
                  img_ids=img_ids, txt_ids=torch.zeros(TEXT_TOKENS, 3))
    return {name: t.to(device) for name, t in inputs.items()}


def worker(rank, world_size, init_method, backend, blocks_per_stage, height, width, tolerance, timeout):
    if backend == "gloo":
        torch.set_num_threads(max(1, os.cpu_count() // world_size))  # the stages share the cores
    join_pipeline(rank, world_size, init_method, backend, height, width, batch=2, blocks_per_stage=blocks_per_stage,
                  timeout=timeout)
    device = zd.get_world_group().device
    model = tiny_flux().to(device)
    last = zd.get_pp_group().is_last_rank
    reference = copy.deepcopy(model) if last else None  # the single-process model, for the check
    stage = FluxStage(model)
    print(f"stage {rank}: {len(model.transformer_blocks)} two-stream and {len(model.single_transformer_blocks)} "
          f"single-stream blocks", flush=True)
    inputs = tiny_inputs(height, width, device)
    with torch.no_grad():
        whole, patched = run(stage, inputs)
        if last:
            expected = reference(**inputs, return_dict=False)[0]
            errors = {road: (out - expected).abs().max().item()
                      for road, out in (("whole sequence", whole), ("patch by patch", patched))}
            for road, error in errors.items():
                print(f"{road}: max |diff| to one process {error:.3e}", flush=True)
            if max(errors.values()) > tolerance:
                raise RuntimeError(f"the pipeline differs from the single-process model by more than {tolerance}")
            print(f"OK: the {world_size}-stage pipeline over {backend} matches the single-process model", flush=True)
    zd.destroy_distributed_environment()


def positive(convert):
    """An argparse type: ``convert``'s value, refused unless finite and above 0."""
    def parse(text):
        value = convert(text)
        if not 0 < value < float("inf"):
            raise argparse.ArgumentTypeError(f"must be a finite number above 0, got {text}")
        return value
    parse.__name__ = convert.__name__  # argparse names the type in its messages
    return parse


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--world-size", type=positive(int), default=2, help="pipeline stages, one process each")
    parser.add_argument("--blocks-per-stage", type=int, nargs="+", help="blocks of each stage (default: even)")
    parser.add_argument("--height", type=int, default=64, help="image height in pixels")
    parser.add_argument("--width", type=int, default=64, help="image width in pixels")
    parser.add_argument("--tolerance", type=float, default=1e-5)
    parser.add_argument("--timeout", type=positive(float), default=60.0,
                        help="seconds a process waits for another before it gives up")
    args = parser.parse_args()

    backend = "nccl" if torch.cuda.device_count() >= args.world_size else "gloo"
    # All processes run on this machine: rendezvous and talk over loopback.
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        init_method = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    mp.spawn(worker, nprocs=args.world_size, args=(args.world_size, init_method, backend, args.blocks_per_stage,
                                                   args.height, args.width, args.tolerance, args.timeout))


if __name__ == "__main__":
    main()
