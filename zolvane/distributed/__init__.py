"""Distributed runtime of the parallel model executor: process groups over
``torch.distributed``, the runtime state of the current request, loggers and the
process-wide KV cache ledger."""
from .logger import init_logger
from .parallel_state import (
    GroupCoordinator,
    destroy_distributed_environment,
    destroy_model_parallel,
    get_cfg_group,
    get_classifier_free_guidance_rank,
    get_classifier_free_guidance_world_size,
    get_pipeline_parallel_rank,
    get_pipeline_parallel_world_size,
    get_pp_group,
    get_world_group,
    init_distributed_environment,
    initialize_model_parallel,
    model_parallel_is_initialized,
)
from .runtime_state import (
    InputConfig,
    ParallelConfig,
    PipelineConfig,
    RuntimeState,
    destroy_runtime_state,
    get_runtime_state,
    initialize_runtime_state,
    runtime_state_is_initialized,
)
from .kvledger import get_kvledger  # noqa: E402 - needs the modules above
