"""A toy two-list transformer built from diffusers' Flux attention layers (a list
of two-stream blocks, then a list of single-stream blocks), a pipeline-stage
wrapper for it, and the workers that run it over several processes."""
import copy
import datetime
import json
import os
import signal
import time

import torch
import torch.nn as nn
from diffusers.models.attention_processor import Attention, FluxAttnProcessor2_0
from diffusers.models.embeddings import FluxPosEmbed

DIM, HEADS, HEAD_DIM = 32, 2, 16
IMG_CHANNELS, TXT_CHANNELS = 4, 8
GRID = 4  # image tokens: GRID x GRID
TXT_TOKENS = 4


def _flux_attention(two_stream: bool) -> Attention:
    extra = dict(added_kv_proj_dim=DIM, context_pre_only=False) if two_stream else dict(pre_only=True)
    return Attention(query_dim=DIM, cross_attention_dim=None, dim_head=HEAD_DIM, heads=HEADS, out_dim=DIM, bias=True,
                     processor=FluxAttnProcessor2_0(), qk_norm="rms_norm", eps=1e-6, **extra)


class JointBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(DIM)
        self.norm_context = nn.LayerNorm(DIM)
        self.attn = _flux_attention(two_stream=True)
        self.ff = nn.Sequential(nn.Linear(DIM, 2 * DIM), nn.GELU(), nn.Linear(2 * DIM, DIM))

    def forward(self, hidden, context, rotary):
        attn_out, context_out = self.attn(hidden_states=self.norm(hidden),
                                          encoder_hidden_states=self.norm_context(context), image_rotary_emb=rotary)
        hidden = hidden + attn_out
        return hidden + self.ff(hidden), context + context_out


class SingleBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(DIM)
        self.attn = _flux_attention(two_stream=False)
        self.proj = nn.Linear(DIM, DIM)

    def forward(self, seq, rotary):
        return seq + self.proj(self.attn(hidden_states=self.norm(seq), image_rotary_emb=rotary))


class ToyTransformer(nn.Module):
    def __init__(self, joint_blocks=3, single_blocks=5):
        super().__init__()
        self.img_in = nn.Linear(IMG_CHANNELS, DIM)
        self.txt_in = nn.Linear(TXT_CHANNELS, DIM)
        self.transformer_blocks = nn.ModuleList(JointBlock() for _ in range(joint_blocks))
        self.single_transformer_blocks = nn.ModuleList(SingleBlock() for _ in range(single_blocks))
        self.proj_out = nn.Linear(DIM, IMG_CHANNELS)

    def run_blocks(self, hidden, context, rotary):
        for block in self.transformer_blocks:
            hidden, context = block(hidden, context, rotary)
        if len(self.single_transformer_blocks):
            seq = torch.cat([context, hidden], dim=1)
            for block in self.single_transformer_blocks:
                seq = block(seq, rotary)
            context, hidden = seq[:, : context.shape[1]], seq[:, context.shape[1]:]
        return hidden, context

    def forward(self, img, txt, rotary):
        hidden, _ = self.run_blocks(self.img_in(img), self.txt_in(txt), rotary)
        return self.proj_out(hidden)


def toy_inputs(batch=2, seed=1):
    g = torch.Generator().manual_seed(seed)
    img = torch.randn(batch, GRID * GRID, IMG_CHANNELS, generator=g)
    txt = torch.randn(batch, TXT_TOKENS, TXT_CHANNELS, generator=g)
    ids = torch.zeros(TXT_TOKENS + GRID * GRID, 3)
    ids[TXT_TOKENS:, 1] = torch.arange(GRID).repeat_interleave(GRID).float()
    ids[TXT_TOKENS:, 2] = torch.arange(GRID).repeat(GRID).float()
    rotary = FluxPosEmbed(theta=10000, axes_dim=[4, 6, 6])(ids)
    return img, txt, rotary


def patch_rotary(rotary, start, end):
    """Rotary rows of the text tokens and of image tokens [start, end)."""
    return tuple(torch.cat([r[:TXT_TOKENS], r[TXT_TOKENS + start:TXT_TOKENS + end]]) for r in rotary)


def make_stage_class():
    # Imported here so that a worker process sets up its environment first.
    from zolvane.distributed import get_pp_group
    from zolvane.model_executor.models.stackshell import ZolTransformerPipeShell

    class ToyStage(ZolTransformerPipeShell):
        """One pipeline stage of the toy: stage 0 embeds, every stage runs its
        blocks, the last projects out; hidden states travel rank to rank."""

        def __init__(self, transformer):
            super().__init__(transformer, submodule_classes_to_wrap=[Attention],
                             transformer_blocks_name=["transformer_blocks", "single_transformer_blocks"])

        def forward(self, img, txt, rotary):
            group = get_pp_group()
            height, width = self._get_patch_height_width()
            if group.is_first_rank:
                hidden, context = self.module.img_in(img), self.module.txt_in(txt)
            else:
                hidden = group.recv((img.shape[0], height * width, DIM), img.dtype)
                context = group.recv((txt.shape[0], TXT_TOKENS, DIM), txt.dtype)
            hidden, context = self.module.run_blocks(hidden, context, rotary)
            if not group.is_last_rank:
                group.send(hidden)
                group.send(context)
                return None
            return self.module.proj_out(hidden)

    return ToyStage


def _join_world(rank, world_size, port, attn_layer_num_for_pp=None, num_pipeline_patch=2, timeout=60):
    os.environ["GLOO_SOCKET_IFNAME"] = "lo"  # loopback only
    torch.set_num_threads(1)  # several ranks share few cores
    from zolvane import distributed as zd

    zd.init_distributed_environment(world_size=world_size, rank=rank, init_method=f"tcp://127.0.0.1:{port}",
                                    backend="gloo", timeout=datetime.timedelta(seconds=timeout))
    zd.initialize_model_parallel(pipeline_parallel_degree=world_size)
    config = zd.ParallelConfig(zd.PipelineConfig(pp_degree=world_size, num_pipeline_patch=num_pipeline_patch,
                                                 attn_layer_num_for_pp=attn_layer_num_for_pp))
    state = zd.initialize_runtime_state(config, backbone_patch_size=1, vae_scale_factor=1)
    state.set_input_parameters(height=GRID, width=GRID, batch_size=2)
    return zd, state


def pipeline_worker(rank, world_size, port, attn_layer_num_for_pp, out_dir):
    """Runs the toy split over the pipeline, first over the whole sequence, then
    patch by patch, and records what this rank saw in ``out_dir``."""
    zd, state = _join_world(rank, world_size, port, attn_layer_num_for_pp)
    torch.manual_seed(0)
    model = ToyTransformer().eval()
    reference = copy.deepcopy(model)
    img, txt, rotary = toy_inputs()
    ledger = zd.get_kvledger()
    with torch.no_grad():
        expected = reference(img, txt, rotary)
        stage = make_stage_class()(model)
        full = stage(img, txt, rotary)
        caches = [ledger.cache[("attn", layer)].tensors[0] for layer in stage.wrapped_layers]
        after_full = [c.clone() for c in caches]

        state.set_patched_mode(True)
        patches = []
        for p in range(state.num_pipeline_patch):
            start, end = state.pp_patches_token_start_idx_local[p:p + 2]
            patches.append(stage(img[:, start:end], txt, patch_rotary(rotary, start, end)))
            state.next_patch()
        state.set_patched_mode(False)

        after_patches = [ledger.cache[("attn", layer)].tensors[0] for layer in stage.wrapped_layers]
    record = dict(
        rank=rank,
        kept=[len(model.transformer_blocks), len(model.single_transformer_blocks)],
        after_flags=stage.stage_info.after_flags,
        cached_layers=len(caches),
        cache_in_place=all(a is b for a, b in zip(caches, after_patches)),
        cache_refilled=all(torch.allclose(a, b, atol=1e-5) for a, b in zip(after_full, after_patches)),
    )
    if zd.get_pp_group().is_last_rank:
        record["full_error"] = (full - expected).abs().max().item()
        record["patch_error"] = (torch.cat(patches, dim=1) - expected).abs().max().item()
    with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
        json.dump(record, f)
    zd.destroy_distributed_environment()


def dying_worker(rank, world_size, port, out_dir):
    """The last rank dies before it sends; the others wait to receive from it."""
    zd, _ = _join_world(rank, world_size, port)
    group = zd.get_pp_group()
    if group.is_last_rank:
        os._exit(3)
    group.recv((1,), torch.float32, src=world_size - 1)


def silent_peer_worker(rank, world_size, port, timeout, out_dir):
    """Rank 1 stops itself (SIGSTOP: alive, but silent) once the groups are up.
    Rank 0 then sends it more than the socket buffers hold and rank 2 waits to
    receive from it; each records how its transfer ended and lets the error end
    the process."""
    zd, _ = _join_world(rank, world_size, port, timeout=timeout)
    group = zd.get_pp_group()
    group.barrier()
    stopped = os.path.join(out_dir, "stopped")
    if rank == 1:
        with open(stopped, "w") as f:
            f.write(repr(time.time()))
        os.kill(os.getpid(), signal.SIGSTOP)
        return
    while not os.path.exists(stopped):
        time.sleep(0.05)
    try:
        if rank == 0:
            group.send(torch.zeros(16 << 20), dst=1)  # 64 MiB
        else:
            group.recv((4,), torch.float32, src=1)
        outcome = "completed"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
        raise
    finally:
        with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
            json.dump(dict(outcome=outcome, ended=time.time()), f)
