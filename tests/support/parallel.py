"""Single-process stand-ins for the distributed runtime: a real runtime state
installed without process groups, and pinned world sizes."""
from types import SimpleNamespace

from zolvane.distributed import runtime_state
from zolvane.distributed.runtime_state import ParallelConfig, PipelineConfig, RuntimeState


def install_runtime_state(monkeypatch, pp_degree=2, num_pipeline_patch=2, attn_layer_num_for_pp=None, height=4,
                          width=4, backbone_patch_size=1, vae_scale_factor=1):
    """Makes a ready runtime state the process's own for the test."""
    config = ParallelConfig(PipelineConfig(pp_degree, num_pipeline_patch, attn_layer_num_for_pp))
    state = RuntimeState(config, backbone_patch_size=backbone_patch_size, vae_scale_factor=vae_scale_factor)
    state.set_input_parameters(height=height, width=width)
    monkeypatch.setattr(runtime_state, "_RUNTIME", state)
    return state


def pin_world_rank(monkeypatch, rank):
    """The world rank that the model wrapper's log lines name."""
    from zolvane.model_executor.models import modelshell

    monkeypatch.setattr(modelshell, "get_world_group", lambda: SimpleNamespace(rank=rank))


def pin_pipeline(monkeypatch, module, world_size, rank=0):
    """Pins the pipeline world size and rank that ``module`` sees."""
    monkeypatch.setattr(module, "get_pipeline_parallel_world_size", lambda: world_size)
    monkeypatch.setattr(module, "get_pipeline_parallel_rank", lambda: rank)
    pin_world_rank(monkeypatch, rank)
