"""A toy two-list transformer built from diffusers' Flux attention layers (a list
of two-stream blocks, then a list of single-stream blocks), and the workers that
run the Flux pipeline example over several processes."""
import copy
import datetime
import importlib.util
import json
import os
import signal
import time
from pathlib import Path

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


def _load_example(name):
    path = Path(__file__).resolve().parents[2] / "examples" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"examples_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The example users copy; the multi-process tests run its stage and setup.
flux_pipeline = _load_example("flux_pipeline")
IMAGE_SIDE = 64  # pixels: a 4 x 4 grid of Flux tokens


def _join_world(rank, world_size, port, blocks_per_stage=None, timeout=60):
    os.environ["GLOO_SOCKET_IFNAME"] = "lo"  # loopback only
    torch.set_num_threads(1)  # several ranks share few cores
    return flux_pipeline.join_pipeline(rank, world_size, f"tcp://127.0.0.1:{port}", "gloo", IMAGE_SIDE, IMAGE_SIDE,
                                       batch=2, blocks_per_stage=blocks_per_stage, timeout=timeout)


def pipeline_worker(rank, world_size, port, blocks_per_stage, out_dir, autocast=None):
    """Runs the example's tiny Flux split over the pipeline, over the whole
    sequence and then patch by patch (under CPU autocast to ``autocast``, a
    dtype, when given), and records what this rank saw in ``out_dir``."""
    from zolvane import distributed as zd

    state = _join_world(rank, world_size, port, blocks_per_stage)
    model = flux_pipeline.tiny_flux()
    reference = copy.deepcopy(model)
    inputs = flux_pipeline.tiny_inputs(IMAGE_SIDE, IMAGE_SIDE, "cpu")
    with torch.no_grad(), torch.autocast("cpu", dtype=autocast, enabled=autocast is not None):
        stage = flux_pipeline.FluxStage(model)
        whole, patched = flux_pipeline.run(stage, inputs)
        caches = [zd.get_kvledger().cache[("attn", layer)].tensors[0] for layer in stage.wrapped_layers]
        record = dict(
            rank=rank,
            kept=[len(model.transformer_blocks), len(model.single_transformer_blocks)],
            # layers whose cache holds the keys and values of every image token
            cached_layers=sum(c.shape[2] == state.num_image_tokens for c in caches),
        )
        if zd.get_pp_group().is_last_rank:
            expected = reference(**inputs, return_dict=False)[0]
            record["dtypes"] = [str(t.dtype) for t in (whole, patched, expected)]
            record["full_error"] = (whole - expected).abs().max().item()
            record["patch_error"] = (patched - expected).abs().max().item()
    with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
        json.dump(record, f)
    zd.destroy_distributed_environment()


def dying_worker(rank, world_size, port, out_dir):
    """The last rank dies before it sends; the others wait to receive from it."""
    from zolvane import distributed as zd

    _join_world(rank, world_size, port)
    group = zd.get_pp_group()
    if group.is_last_rank:
        os._exit(3)
    group.recv((1,), torch.float32, src=world_size - 1)


def silent_peer_worker(rank, world_size, port, timeout, out_dir):
    """Rank 1 stops itself (SIGSTOP: alive, but silent) once the groups are up.
    Rank 0 then sends it more than the socket buffers hold and rank 2 waits to
    receive from it; each records how its transfer ended and lets the error end
    the process."""
    from zolvane import distributed as zd

    _join_world(rank, world_size, port, timeout=timeout)
    group = zd.get_pp_group()
    group.barrier()
    stopped = os.path.join(out_dir, "stopped")
    if rank == 1:
        with open(stopped + ".part", "w") as f:
            f.write(repr(time.time()))
        os.replace(stopped + ".part", stopped)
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


# -- transfers and misuse: each scenario runs on two ranks, records how each rank's
# part ended ---------------------------------------------------------------------


def _round_trip(rank, zd, timeout):
    """Tensors of every kind the stages hand on: what was sent comes back."""
    zd.initialize_model_parallel(pipeline_parallel_degree=2)
    group = zd.get_pp_group()
    g = torch.Generator().manual_seed(0)
    sent = [torch.tensor(3.5), torch.empty(0, 4), torch.randn(2, 3, 5, generator=g).bfloat16(),
            torch.arange(12).view(3, 4).t()]  # not contiguous
    for tensor in sent:
        if rank == 0:
            group.send(tensor)
        else:
            got = group.recv()
            assert got.dtype == tensor.dtype and torch.equal(got, tensor), (got, tensor)


def _disagreeing_degrees(rank, zd, timeout):
    zd.initialize_model_parallel(classifier_free_guidance_degree=[1, 2][rank], pipeline_parallel_degree=[2, 1][rank])


def _receive_expecting(size, dtype):
    """Rank 0 sends a (4,) float32 tensor, then three ones; rank 1 expects
    ``size`` and ``dtype`` first, then receives the ones (the stream is intact)."""
    def scenario(rank, zd, timeout):
        zd.initialize_model_parallel(pipeline_parallel_degree=2)
        group = zd.get_pp_group()
        if rank == 0:
            group.send(torch.arange(4.0))
            group.send(torch.ones(3))
            return None
        try:
            group.recv(size, dtype)
        finally:
            following = group.recv((3,), torch.float32)
            assert torch.equal(following, torch.ones(3)), following
    return scenario


def _barrier_alone(rank, zd, timeout):
    zd.initialize_model_parallel(pipeline_parallel_degree=2)
    if rank == 0:
        zd.get_pp_group().barrier()
    else:
        time.sleep(timeout + 1)  # alive, but elsewhere


def _send_to_a_gone_peer(rank, zd, timeout):
    zd.initialize_model_parallel(pipeline_parallel_degree=2)
    group = zd.get_pp_group()
    group.barrier()
    if rank == 1:
        os._exit(0)
    time.sleep(0.5)
    for _ in range(3):
        group.send(torch.ones(4))


SCENARIOS = {
    "round trip": _round_trip,
    "degrees": _disagreeing_degrees,
    "larger": _receive_expecting((8,), torch.float32),
    "smaller": _receive_expecting((2,), torch.float32),
    "dtype": _receive_expecting((4,), torch.bfloat16),
    "barrier": _barrier_alone,
    "gone peer": _send_to_a_gone_peer,
}


def scenario_worker(rank, world_size, port, scenario, timeout, out_dir):
    """Runs ``SCENARIOS[scenario]`` with groups that give up after ``timeout``
    seconds and records its outcome in ``out_dir``; the process ends normally."""
    from zolvane import distributed as zd

    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    torch.set_num_threads(1)
    zd.init_distributed_environment(world_size=world_size, rank=rank, init_method=f"tcp://127.0.0.1:{port}",
                                    backend="gloo", timeout=datetime.timedelta(seconds=timeout))
    try:
        SCENARIOS[scenario](rank, zd, timeout)
        outcome = "completed"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
        json.dump(dict(outcome=outcome), f)
