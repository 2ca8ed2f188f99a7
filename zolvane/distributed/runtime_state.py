"""Runtime state of the current request: the parallel layout, the input size and,
under pipeline parallelism, how the latent image is cut into patches.

Geometry.  An image of ``height`` x ``width`` pixels has a latent of
``height // vae_scale_factor`` rows; the backbone turns each
``backbone_patch_size`` x ``backbone_patch_size`` square of the latent into one
token, row by row.  Pipeline patches are bands of whole token rows, cut as evenly
as possible (earlier patches take the spare rows).  ``pp_patches_height`` holds
each band's height in latent rows and ``pp_patches_token_start_idx_local`` the
token index where each band starts, followed by the total number of image
tokens.
"""
from typing import List, Optional, Sequence

from .parallel_state import get_classifier_free_guidance_world_size, get_pipeline_parallel_world_size


class PipelineConfig:
    """``pp_degree`` stages; ``attn_layer_num_for_pp``: None (blocks spread evenly)
    or the number of transformer blocks of each stage, in stage order."""

    def __init__(self, pp_degree: int = 1, num_pipeline_patch: Optional[int] = None,
                 attn_layer_num_for_pp: Optional[Sequence[int]] = None):
        self.pp_degree = pp_degree
        self.num_pipeline_patch = pp_degree if num_pipeline_patch is None else num_pipeline_patch
        self.attn_layer_num_for_pp = None if attn_layer_num_for_pp is None else list(attn_layer_num_for_pp)


class ParallelConfig:
    def __init__(self, pp_config: Optional[PipelineConfig] = None, cfg_degree: int = 1):
        self.pp_config = pp_config or PipelineConfig()
        self.cfg_degree = cfg_degree

    @property
    def world_size(self) -> int:
        return self.pp_config.pp_degree * self.cfg_degree


class InputConfig:
    def __init__(self):
        self.height: Optional[int] = None
        self.width: Optional[int] = None
        self.batch_size: Optional[int] = None


def _positive_int(name: str, value) -> int:
    if type(value) is not int or value < 1:
        raise ValueError(f"{name} must be a positive int, got {value!r}")
    return value


class RuntimeState:
    def __init__(self, parallel_config: ParallelConfig, backbone_patch_size: int = 1, vae_scale_factor: int = 8):
        self.parallel_config = parallel_config
        self.backbone_patch_size = _positive_int("backbone_patch_size", backbone_patch_size)
        self.vae_scale_factor = _positive_int("vae_scale_factor", vae_scale_factor)
        self.num_pipeline_patch = _positive_int("num_pipeline_patch", parallel_config.pp_config.num_pipeline_patch)
        self.input_config = InputConfig()
        self.patch_mode = False
        self.pipeline_patch_idx = 0
        self.pp_patches_height: Optional[List[int]] = None
        self.pp_patches_token_start_idx_local: Optional[List[int]] = None
        self._ready = False

    def is_ready(self) -> bool:
        return self._ready

    def set_input_parameters(self, height: int, width: int, batch_size: int = 1) -> None:
        """Records the request's image size and cuts its latent into the pipeline
        patches; the state is ready from then on."""
        unit = self.vae_scale_factor * self.backbone_patch_size
        for name, value in (("height", height), ("width", width)):
            if _positive_int(name, value) % unit:
                raise ValueError(
                    f"{name} {value} is not a multiple of vae_scale_factor * backbone_patch_size ({unit})"
                )
        _positive_int("batch_size", batch_size)
        token_rows, token_cols = height // unit, width // unit
        if token_rows < self.num_pipeline_patch:
            raise ValueError(
                f"{token_rows} token rows cannot be cut into {self.num_pipeline_patch} pipeline patches"
            )
        base, spare = divmod(token_rows, self.num_pipeline_patch)
        rows = [base + (1 if p < spare else 0) for p in range(self.num_pipeline_patch)]
        self.pp_patches_height = [r * self.backbone_patch_size for r in rows]
        starts = [0]
        for r in rows:
            starts.append(starts[-1] + r * token_cols)
        self.pp_patches_token_start_idx_local = starts
        self.input_config.height = height
        self.input_config.width = width
        self.input_config.batch_size = batch_size
        self.patch_mode = False
        self.pipeline_patch_idx = 0
        self._ready = True

    @property
    def num_image_tokens(self) -> int:
        """Image tokens of the whole latent (ready state only)."""
        self._check_ready()
        return self.pp_patches_token_start_idx_local[-1]

    def set_patched_mode(self, patch_mode: bool) -> None:
        """Switches patch-wise execution on or off; either way the next call
        works on patch 0."""
        self.patch_mode = bool(patch_mode)
        self.pipeline_patch_idx = 0

    def next_patch(self) -> None:
        """Moves to the next patch, back to 0 after the last."""
        self.pipeline_patch_idx = (self.pipeline_patch_idx + 1) % self.num_pipeline_patch

    def _check_ready(self) -> None:
        if not self._ready:
            raise RuntimeError("Runtime state is not ready, please call RuntimeState.set_input_parameters first")


_RUNTIME: Optional[RuntimeState] = None


def initialize_runtime_state(parallel_config: Optional[ParallelConfig] = None, backbone_patch_size: int = 1,
                             vae_scale_factor: int = 8) -> RuntimeState:
    """Makes the process's runtime state.  Without a config the layout is read
    from the process groups; a given config must match them."""
    global _RUNTIME
    pp, cfg = get_pipeline_parallel_world_size(), get_classifier_free_guidance_world_size()
    if parallel_config is None:
        parallel_config = ParallelConfig(PipelineConfig(pp_degree=pp), cfg_degree=cfg)
    elif (parallel_config.pp_config.pp_degree, parallel_config.cfg_degree) != (pp, cfg):
        raise ValueError(
            f"parallel config (pp_degree={parallel_config.pp_config.pp_degree}, "
            f"cfg_degree={parallel_config.cfg_degree}) does not match the process groups "
            f"(pipeline {pp}, guidance {cfg})"
        )
    _RUNTIME = RuntimeState(parallel_config, backbone_patch_size, vae_scale_factor)
    return _RUNTIME


def runtime_state_is_initialized() -> bool:
    return _RUNTIME is not None


def get_runtime_state() -> RuntimeState:
    if _RUNTIME is None:
        raise RuntimeError("the runtime state is not initialized; call initialize_runtime_state() first")
    return _RUNTIME


def destroy_runtime_state() -> None:
    global _RUNTIME
    _RUNTIME = None
