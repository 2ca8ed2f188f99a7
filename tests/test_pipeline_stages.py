"""The split of a transformer into pipeline stages: single-process checks of the
split and the transformer wrapper, then real runs over 2 and 4 processes."""
import inspect
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import torch
import torch.nn as nn
from diffusers.models.attention_processor import Attention
from torch.multiprocessing import ProcessExitedException, ProcessRaisedException

from support.multiproc import end_ranks, run_ranks, start_ranks
from support.parallel import install_runtime_state, pin_pipeline
from support.pipeline_toy import (ToyTransformer, dying_worker, flux_pipeline, pipeline_worker, scenario_worker,
                                  silent_peer_worker)
from zolvane.distributed import get_kvledger
from zolvane.distributed.runtime_state import ParallelConfig, PipelineConfig, RuntimeState
from zolvane.model_executor.layers import ZolFluxAttentionWrapper
from zolvane.model_executor.models import stackshell
from zolvane.model_executor.models.stackshell import ZolTransformerPipeShell, stage_block_ranges


class Stage(ZolTransformerPipeShell):
    def forward(self, *args, **kwargs):
        return None


class TwoLists(nn.Module):
    def __init__(self, first=5, second=7):
        super().__init__()
        self.first = nn.ModuleList(nn.Linear(1, 1) for _ in range(first))
        self.second = nn.ModuleList(nn.Linear(1, 1) for _ in range(second))


@pytest.mark.parametrize("total, world_size, counts, ranges", [
    (12, 4, None, [(0, 3), (3, 6), (6, 9), (9, 12)]),
    (10, 4, None, [(0, 3), (3, 6), (6, 9), (9, 10)]),
    (7, 1, None, [(0, 7)]),
    (12, 3, [2, 3, 7], [(0, 2), (2, 5), (5, 12)]),
])
def test_stage_ranges(total, world_size, counts, ranges):
    assert stage_block_ranges(total, world_size, counts) == ranges


BAD_COUNTS = [
    (12, 3, [2, 3, 6], "Sum of attn_layer_num_for_pp should be equal"),
    (12, 3, [12], "has 1 entries but the pipeline has 3 stages"),
    (12, 2, [2, 3, 7], "has 3 entries but the pipeline has 2 stages"),
    (12, 3, [0, 5, 7], "a positive int per stage"),
    (12, 2, [True, 11], "a positive int per stage"),
    (5, 4, None, "leave a stage of the 4-stage pipeline without blocks"),
    (3, 4, None, "without blocks"),
]


@pytest.mark.parametrize("total, world_size, counts, message", BAD_COUNTS)
def test_bad_stage_counts_are_refused(total, world_size, counts, message):
    with pytest.raises(ValueError, match=message):
        stage_block_ranges(total, world_size, counts)


def test_bad_stage_counts_are_refused_under_python_O():
    # The module compiled as `python -O` compiles it: asserts and `if __debug__`
    # blocks are gone.
    code = compile(inspect.getsource(stackshell), stackshell.__file__, "exec", optimize=1)
    namespace = {"__name__": "stackshell_optimized", "__package__": stackshell.__package__}
    exec(code, namespace)
    for total, world_size, counts, message in BAD_COUNTS:
        with pytest.raises(ValueError, match=message):
            namespace["stage_block_ranges"](total, world_size, counts)


@pytest.mark.parametrize("rank, kept, flags", [
    (0, ([0, 1, 2], []), (False, False)),
    (1, ([3, 4], [0]), (True, False)),
    (2, ([], [1, 2, 3]), (False, False)),
    (3, ([], [4, 5, 6]), (False, True)),
])
def test_split_keeps_the_stage_blocks(monkeypatch, rank, kept, flags):
    pin_pipeline(monkeypatch, stackshell, 4, rank)
    install_runtime_state(monkeypatch, pp_degree=4)
    model = TwoLists()
    blocks = [list(model.first), list(model.second)]
    stage = Stage(model, transformer_blocks_name=["first", "second"])
    assert stage.module is model and stage.blocks_idx == {"first": [0, 5], "second": [5, 12]}
    assert stage.stage_info.after_flags == {"first": flags[0], "second": flags[1]}
    for name, old, keep in zip(("first", "second"), blocks, kept):
        assert list(getattr(model, name)) == [old[i] for i in keep]


def test_split_by_explicit_counts_keeps_a_whole_list_in_place(monkeypatch):
    pin_pipeline(monkeypatch, stackshell, 2, 1)
    install_runtime_state(monkeypatch, attn_layer_num_for_pp=[5, 7])
    model = TwoLists()
    second = model.second
    stage = Stage(model, transformer_blocks_name=["first", "second"])
    assert model.second is second and len(model.first) == 0
    assert stage.stage_info.after_flags == {"first": False, "second": True}


def test_single_stage_leaves_the_transformer_alone(monkeypatch):
    pin_pipeline(monkeypatch, stackshell, 1)
    model = ToyTransformer()
    layout = [(name, type(m)) for name, m in model.named_modules()]
    stage = Stage(model, submodule_classes_to_wrap=[Attention],
                  transformer_blocks_name=["transformer_blocks", "single_transformer_blocks"])
    assert stage.module is model and stage.stage_info is None and "blocks_idx" not in stage.__dict__
    assert [(name, type(m)) for name, m in model.named_modules()] == layout


def test_stage_wraps_and_registers_its_attention_layers(monkeypatch):
    pin_pipeline(monkeypatch, stackshell, 2, 1)
    install_runtime_state(monkeypatch)
    model = ToyTransformer(joint_blocks=3, single_blocks=5)
    stage = Stage(model, submodule_classes_to_wrap=[Attention],
                  transformer_blocks_name=["transformer_blocks", "single_transformer_blocks"])
    assert (len(model.transformer_blocks), len(model.single_transformer_blocks)) == (0, 4)
    assert [block.attn for block in model.single_transformer_blocks] == stage.wrapped_layers
    assert all(type(w) is ZolFluxAttentionWrapper and ("attn", w) in get_kvledger().cache
               for w in stage.wrapped_layers)


def test_failed_construction_leaves_the_transformer_as_it_was(monkeypatch):
    pin_pipeline(monkeypatch, stackshell, 2, 0)
    install_runtime_state(monkeypatch)
    model = ToyTransformer()
    before = dict(model.named_modules())
    with pytest.raises(TypeError, match="must be a mapping"):
        Stage(model, submodule_name_to_wrap=["attn"], submodule_addition_args={"attn": None},
              transformer_blocks_name=["transformer_blocks", "single_transformer_blocks"])
    assert dict(model.named_modules()) == before


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(transformer_blocks_name=["first", "third"]), AttributeError, "'TwoLists' object has no attribute 'third'."),
    (dict(transformer_blocks_name=["first", "first"]), ValueError, "must be distinct"),
    (dict(transformer_blocks_name=("first",)), TypeError,
     "Argument 'transformer_blocks_name' has incorrect type (expected list, got tuple)"),
    (dict(submodule_addition_args=None), TypeError, "Argument 'submodule_addition_args' has incorrect type"),
])
def test_stage_construction_errors(monkeypatch, kwargs, error, message):
    pin_pipeline(monkeypatch, stackshell, 2, 0)
    install_runtime_state(monkeypatch)
    model = TwoLists()
    with pytest.raises(error) as info:
        Stage(model, **kwargs)
    assert message in str(info.value)
    assert (len(model.first), len(model.second)) == (5, 7)


def test_patch_grid(monkeypatch):
    state = install_runtime_state(monkeypatch, height=1024, width=1024, backbone_patch_size=2, vae_scale_factor=8)
    assert state.pp_patches_height == [64, 64]
    stage = Stage.__new__(Stage)
    assert stage._get_patch_height_width() == (64, 64)
    state.set_patched_mode(True)
    assert stage._get_patch_height_width() == (32, 64)


@pytest.mark.parametrize("height, patches, heights, starts", [
    (40, 2, [3, 2], [0, 9, 15]),  # five token rows of three tokens: the spare row goes first
    (48, 3, [2, 2, 2], [0, 6, 12, 18]),
])
def test_runtime_state_cuts_the_latent_into_patches(height, patches, heights, starts):
    state = RuntimeState(ParallelConfig(PipelineConfig(2, patches)), backbone_patch_size=1, vae_scale_factor=8)
    assert not state.is_ready()
    state.set_input_parameters(height=height, width=24)
    assert state.is_ready() and (state.pp_patches_height, state.pp_patches_token_start_idx_local) == (heights, starts)
    with pytest.raises(ValueError, match="not a multiple"):
        state.set_input_parameters(height=height + 1, width=24)
    with pytest.raises(ValueError, match="cannot be cut into"):
        state.set_input_parameters(height=8 * (patches - 1), width=24)


# -- several processes ----------------------------------------------------------------


@pytest.mark.serial
def test_pipeline_over_four_processes_matches_a_single_process(tmp_path):
    world_size, kept = 4, [[2, 0], [1, 1], [0, 2], [0, 2]]
    run_ranks(pipeline_worker, world_size, None, str(tmp_path), timeout=180)
    records = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in range(world_size)]
    assert [r["kept"] for r in records] == kept
    assert [r["cached_layers"] for r in records] == [sum(k) for k in kept]
    # the pipeline's output equals the single-process model's, over the whole
    # sequence and patch by patch through the KV cache
    assert records[-1]["full_error"] < 1e-5 and records[-1]["patch_error"] < 1e-5


@pytest.mark.serial
def test_pipeline_under_autocast_matches_a_single_process_under_autocast(tmp_path):
    # Keys leave the norms in float32 beside bfloat16 values, stages hand on
    # bfloat16 hidden states and the timestep is cast to the embedding's dtype:
    # each step as the single-process model takes it.
    run_ranks(pipeline_worker, 2, None, str(tmp_path), torch.bfloat16, timeout=120)
    last = json.loads((tmp_path / "rank1.json").read_text())
    assert last["dtypes"] == ["torch.bfloat16"] * 3 and last["cached_layers"] == 4
    assert last["full_error"] == 0 and last["patch_error"] < 1e-2


@pytest.mark.serial
@pytest.mark.parametrize("scenario, outcomes", [
    ("round trip", ["completed", "completed"]),  # scalars, empty and strided tensors, bfloat16
    ("degrees", ["ValueError: the ranks disagree on the parallel degrees: classifier_free_guidance_degree 1 on ranks "
                 "[0], 2 on ranks [1]; pipeline_parallel_degree 2 on ranks [0], 1 on ranks [1]"] * 2),
    # A receive of another shape or dtype gets what was sent whole, then is refused.
    ("larger", ["completed", "ValueError: rank 1: receive #1 from rank 0 expected a (8,) torch.float32 tensor, "
                "but rank 0 sent a (4,) torch.float32 tensor"]),
    ("smaller", ["completed", "ValueError: rank 1: receive #1 from rank 0 expected a (2,) torch.float32 tensor, "
                 "but rank 0 sent a (4,) torch.float32 tensor"]),
    ("dtype", ["completed", "ValueError: rank 1: receive #1 from rank 0 expected a (4,) torch.bfloat16 tensor, "
               "but rank 0 sent a (4,) torch.float32 tensor"]),
    ("barrier", ["TimeoutError: rank 0: barrier #1 of ranks [0, 1] did not complete within the group timeout of "
                 "2 s: another rank of the group is silent, gone or not at the barrier", "completed"]),
    ("gone peer", ["RuntimeError: rank 0: send #1 to rank 1 (a (4,) torch.float32 tensor) failed: ", None]),
])
def test_two_rank_scenarios_end_as_expected_with_errors_naming_the_ranks(tmp_path, scenario, outcomes):
    launched = []
    run_ranks(scenario_worker, 2, scenario, 2, str(tmp_path), timeout=60, launched=launched)
    assert [p.exitcode for p in launched] == [0, 0]  # nothing aborted
    for rank, outcome in enumerate(outcomes):
        if outcome is not None:
            assert json.loads((tmp_path / f"rank{rank}.json").read_text())["outcome"].startswith(outcome)


@pytest.mark.parametrize("argv, message", [
    (["--world-size", "0"], "argument --world-size: must be a finite number above 0, got 0"),
    (["--timeout", "-1"], "argument --timeout: must be a finite number above 0, got -1"),
    (["--timeout", "inf"], "argument --timeout: must be a finite number above 0, got inf"),
])
def test_the_pipeline_example_refuses_bad_arguments(monkeypatch, capsys, argv, message):
    monkeypatch.setattr(sys, "argv", ["flux_pipeline.py", *argv])
    with pytest.raises(SystemExit) as info:
        flux_pipeline.main()
    assert info.value.code == 2 and message in capsys.readouterr().err


@pytest.mark.serial
def test_the_pipeline_example_runs_as_a_user_runs_it():
    root = Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root))
    command = [sys.executable, str(root / "examples" / "flux_pipeline.py"), "--world-size", "2",
               "--blocks-per-stage", "5", "3", "--timeout", "30"]
    done = subprocess.run(command, env=env, cwd=root, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert sorted(line for line in lines if line.startswith("stage ")) == [
        "stage 0: 3 two-stream and 2 single-stream blocks",
        "stage 1: 0 two-stream and 3 single-stream blocks",
    ]
    assert "OK: the 2-stage pipeline over gloo matches the single-process model" in lines


@pytest.mark.serial
def test_a_dying_rank_fails_the_run_and_every_process_exits():
    launched = []
    # Whichever rank is noticed first: the dead one, or the waiting one if its
    # receive fails before it is stopped.
    with pytest.raises((ProcessExitedException, ProcessRaisedException)):
        run_ranks(dying_worker, 2, None, timeout=60, launched=launched)
    assert len(launched) == 2 and not any(p.is_alive() for p in launched)
    assert launched[1].exitcode == 3 and launched[0].exitcode != 0


@pytest.mark.serial
def test_a_silent_peer_ends_every_waiting_rank_within_the_timeout(tmp_path):
    timeout = 5
    processes = start_ranks(silent_peer_worker, 3, timeout, str(tmp_path)).processes
    try:
        stopped = tmp_path / "stopped"
        startup_deadline = time.monotonic() + 120
        while not stopped.exists():
            assert time.monotonic() < startup_deadline and all(p.is_alive() for p in processes), "ranks never set up"
            time.sleep(0.05)
        time.sleep(0.2)  # the stop file is in place just before the signal
        stopped_at = float(stopped.read_text())
        # Nothing here ends the survivors: they must end by themselves.
        for rank in (0, 2):
            processes[rank].join(timeout=max(0.0, stopped_at + timeout + 10 - time.time()))
        assert [processes[r].is_alive() for r in (0, 1, 2)] == [False, True, False]
        assert processes[0].exitcode != 0 and processes[2].exitcode != 0
    finally:
        if processes[1].is_alive():
            os.kill(processes[1].pid, signal.SIGCONT)
        end_ranks(processes)
    records = {r: json.loads((tmp_path / f"rank{r}.json").read_text()) for r in (0, 2)}
    assert records[0]["outcome"].startswith("TimeoutError: rank 0: send #1 to rank 1 (a (16777216,) torch.float32")
    assert records[2]["outcome"].startswith("TimeoutError: rank 2: receive #1 from rank 1 (a (4,) torch.float32")
    for record in records.values():
        assert "within the group timeout of 5 s" in record["outcome"]
        assert timeout - 1 <= record["ended"] - stopped_at <= timeout + 10
