"""Process groups of the parallel runtime, on top of ``torch.distributed``.

The world is laid out as classifier-free-guidance groups of pipelines: with
guidance degree C and pipeline degree P (world size C * P), global rank
``c * P + p`` is stage ``p`` of pipeline ``c``.  Every pipeline group is a run of
consecutive ranks, in stage order; the guidance group of stage ``p`` holds that
stage of every pipeline.

Before ``initialize_model_parallel`` the process runs alone: both world sizes are
1 and the pipeline rank is 0.
"""
import datetime
import time
from typing import Dict, List, Optional, Sequence, Tuple

import torch
import torch.distributed as dist

from . import envs

_DEFAULT_TIMEOUT = datetime.timedelta(minutes=10)


class GroupCoordinator:
    """One process group and this process's place in it.

    ``ranks`` are global ranks in group order; ``rank`` is this process's global
    rank, ``rank_in_group`` its index in ``ranks``.  Point-to-point transfers go to
    the neighbours in group order, wrapping around at the ends."""

    def __init__(self, ranks: Sequence[int], device_group, device: torch.device,
                 timeout: datetime.timedelta = _DEFAULT_TIMEOUT):
        self.ranks: List[int] = list(ranks)
        self.rank = dist.get_rank()
        self.world_size = len(self.ranks)
        self.rank_in_group = self.ranks.index(self.rank)
        self.device_group = device_group
        self.device = device
        self.timeout = timeout
        # transfers so far, per (direction, peer): an error names which one stalled
        self._transfers: Dict[Tuple[str, int], int] = {}

    @property
    def is_first_rank(self) -> bool:
        return self.rank_in_group == 0

    @property
    def is_last_rank(self) -> bool:
        return self.rank_in_group == self.world_size - 1

    @property
    def next_rank(self) -> int:
        return self.ranks[(self.rank_in_group + 1) % self.world_size]

    @property
    def prev_rank(self) -> int:
        return self.ranks[(self.rank_in_group - 1) % self.world_size]

    def send(self, tensor: torch.Tensor, dst: Optional[int] = None) -> None:
        """Sends ``tensor`` to the group rank ``dst`` (default: the next rank).
        Waits at most the group's timeout, then raises ``TimeoutError``."""
        peer = self.next_rank if dst is None else self.ranks[dst]
        tensor = tensor.contiguous()
        self._wait(dist.isend(tensor, dst=peer, group=self.device_group), "send", "to", peer, tensor)

    def recv(self, size: Sequence[int], dtype: torch.dtype, src: Optional[int] = None) -> torch.Tensor:
        """Receives a tensor of the given size and dtype from the group rank
        ``src`` (default: the previous rank).  Waits at most the group's timeout,
        then raises ``TimeoutError``."""
        peer = self.prev_rank if src is None else self.ranks[src]
        tensor = torch.empty(tuple(size), dtype=dtype, device=self.device)
        self._wait(dist.irecv(tensor, src=peer, group=self.device_group), "receive", "from", peer, tensor)
        return tensor

    def _wait(self, work, direction: str, preposition: str, peer: int, tensor: torch.Tensor) -> None:
        # A blocking send/recv may wait without end for a peer that is alive but
        # silent (stopped, or stuck elsewhere): wait on the request with the
        # group's timeout instead, so every rank ends by itself.
        count = self._transfers[(direction, peer)] = self._transfers.get((direction, peer), 0) + 1
        started = time.monotonic()
        try:
            if work.wait(self.timeout) is not False:
                return
            error = None
        except Exception as e:  # the backend's own error: a timeout or a lost peer
            error = e
        what = (f"rank {self.rank}: {direction} #{count} {preposition} rank {peer} "
                f"(a {tuple(tensor.shape)} {tensor.dtype} tensor)")
        # The backend's clock and ours differ a little: most of the timeout spent
        # waiting means the peer never answered.
        if error is None or time.monotonic() - started >= 0.9 * self.timeout.total_seconds():
            raise TimeoutError(
                f"{what} did not complete within the group timeout of {self.timeout.total_seconds():g} s: "
                f"rank {peer} is silent or gone"
            ) from error
        raise RuntimeError(f"{what} failed: {error}") from error

    def barrier(self) -> None:
        dist.barrier(group=self.device_group)


_WORLD: Optional[GroupCoordinator] = None
_PP: Optional[GroupCoordinator] = None
_CFG: Optional[GroupCoordinator] = None


def _not_initialized(what: str) -> RuntimeError:
    return RuntimeError(f"the {what} is not initialized; call {_INIT_HINT[what]} first")


_INIT_HINT = {
    "world group": "init_distributed_environment()",
    "pipeline parallel group": "initialize_model_parallel()",
    "classifier-free guidance group": "initialize_model_parallel()",
}


def init_distributed_environment(
    world_size: int = -1,
    rank: int = -1,
    init_method: str = "env://",
    local_rank: int = -1,
    backend: Optional[str] = None,
    timeout: Optional[datetime.timedelta] = None,
) -> None:
    """Joins (or, when torch's default group exists already, adopts) the default
    process group and records the world group.  The backend defaults to NCCL
    when CUDA is available and gloo otherwise; every blocking call of the groups
    made here, point-to-point transfers included, gives up after ``timeout``
    (default: 10 minutes)."""
    global _WORLD
    if backend is None:
        backend = "nccl" if torch.cuda.is_available() else "gloo"
    if not dist.is_initialized():
        dist.init_process_group(
            backend=backend,
            init_method=init_method,
            world_size=world_size,
            rank=rank,
            timeout=timeout or _DEFAULT_TIMEOUT,
        )
    if local_rank == -1:
        local_rank = envs.LOCAL_RANK
    if dist.get_backend() == "nccl":
        device = torch.device("cuda", local_rank)
        torch.cuda.set_device(device)
    else:
        device = torch.device("cpu")
    _WORLD = GroupCoordinator(range(dist.get_world_size()), dist.group.WORLD, device, timeout or _DEFAULT_TIMEOUT)


def initialize_model_parallel(classifier_free_guidance_degree: int = 1, pipeline_parallel_degree: int = 1) -> None:
    """Forms the pipeline and guidance groups of the layout described at the top
    of the module.  Every process of the world must call it with the same
    degrees: each group is created collectively."""
    global _PP, _CFG
    world = get_world_group()
    for name, degree in (("classifier_free_guidance_degree", classifier_free_guidance_degree),
                         ("pipeline_parallel_degree", pipeline_parallel_degree)):
        if type(degree) is not int or degree < 1:
            raise ValueError(f"{name} must be a positive int, got {degree!r}")
    if classifier_free_guidance_degree * pipeline_parallel_degree != world.world_size:
        raise ValueError(
            f"classifier_free_guidance_degree ({classifier_free_guidance_degree}) * pipeline_parallel_degree "
            f"({pipeline_parallel_degree}) must equal the world size ({world.world_size})"
        )
    if _PP is not None:
        raise RuntimeError("model parallel groups are already initialized; call destroy_model_parallel() first")
    cfg, pp = classifier_free_guidance_degree, pipeline_parallel_degree
    pp_groups = [[c * pp + p for p in range(pp)] for c in range(cfg)]
    cfg_groups = [[c * pp + p for c in range(cfg)] for p in range(pp)]
    _PP = _make_group(pp_groups, world)
    _CFG = _make_group(cfg_groups, world)


def _make_group(all_ranks: List[List[int]], world: GroupCoordinator) -> GroupCoordinator:
    # new_group is collective over the world: every process creates every group,
    # in the same order, and keeps the one it belongs to.
    mine = None
    for ranks in all_ranks:
        group = dist.new_group(ranks, timeout=world.timeout)
        if world.rank in ranks:
            mine = GroupCoordinator(ranks, group, world.device, world.timeout)
    return mine


def get_world_group() -> GroupCoordinator:
    if _WORLD is None:
        raise _not_initialized("world group")
    return _WORLD


def get_pp_group() -> GroupCoordinator:
    if _PP is None:
        raise _not_initialized("pipeline parallel group")
    return _PP


def get_cfg_group() -> GroupCoordinator:
    if _CFG is None:
        raise _not_initialized("classifier-free guidance group")
    return _CFG


def model_parallel_is_initialized() -> bool:
    return _PP is not None and _CFG is not None


def get_pipeline_parallel_world_size() -> int:
    return 1 if _PP is None else _PP.world_size


def get_pipeline_parallel_rank() -> int:
    return 0 if _PP is None else _PP.rank_in_group


def get_classifier_free_guidance_world_size() -> int:
    return 1 if _CFG is None else _CFG.world_size


def get_classifier_free_guidance_rank() -> int:
    return 0 if _CFG is None else _CFG.rank_in_group


def destroy_model_parallel() -> None:
    global _PP, _CFG
    for group in (_PP, _CFG):
        if group is not None and group.device_group is not dist.group.WORLD:
            dist.destroy_process_group(group.device_group)
    _PP = _CFG = None


def destroy_distributed_environment() -> None:
    """Releases the groups made here and the default process group."""
    global _WORLD
    destroy_model_parallel()
    _WORLD = None
    if dist.is_initialized():
        dist.destroy_process_group()
