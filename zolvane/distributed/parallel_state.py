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
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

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
        # transfers and collectives so far, per (kind, peer)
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
        """Sends ``tensor`` to the group rank ``dst`` (default: the next rank),
        its shape and dtype ahead of its data.  Waits at most the group's
        timeout, then raises ``TimeoutError``."""
        peer = self.next_rank if dst is None else self.ranks[dst]
        tensor = tensor.contiguous()
        header = _header(tensor).to(self.device)
        what = f"{self._name('send', peer)} to rank {peer} ({_tensor_text(tuple(tensor.shape), tensor.dtype)})"
        # Both are posted at once: the receiver needs the header to size its buffer.
        parts = [header, tensor] if tensor.numel() else [header]
        works = [self._post(lambda part=part: dist.isend(part, peer, group=self.device_group), what)
                 for part in parts]
        for work in works:
            self._wait(work, what, peer)

    def recv(self, size: Optional[Sequence[int]] = None, dtype: Optional[torch.dtype] = None,
             src: Optional[int] = None) -> torch.Tensor:
        """Receives the tensor that the group rank ``src`` (default: the previous
        rank) sends.  ``size`` and ``dtype``, when given, are what the caller
        expects: a tensor of another shape or dtype is still received whole
        (the sender completes) and then refused with ``ValueError``.  Waits at
        most the group's timeout, then raises ``TimeoutError``."""
        peer = self.prev_rank if src is None else self.ranks[src]
        expected = None if size is None else tuple(size)
        head = f"{self._name('receive', peer)} from rank {peer}"
        what = f"{head} ({_tensor_text(expected, dtype)})"
        header = torch.empty(_HEADER_WORDS, dtype=torch.int64, device=self.device)
        self._receive_into(header, peer, what)
        shape, sent_dtype = _read_header(header, what, peer)
        tensor = torch.empty(shape, dtype=sent_dtype, device=self.device)
        if tensor.numel():
            self._receive_into(tensor, peer, what)
        if (expected is not None and expected != shape) or (dtype is not None and dtype != sent_dtype):
            raise ValueError(f"{head} expected {_tensor_text(expected, dtype)}, but rank {peer} sent "
                             f"{_tensor_text(shape, sent_dtype)}")
        return tensor

    def _receive_into(self, buffer: torch.Tensor, peer: int, what: str) -> None:
        self._wait(self._post(lambda: dist.irecv(buffer, peer, group=self.device_group), what), what, peer)

    def _name(self, kind: str, peer: int = -1) -> str:
        """Numbers this rank's ``kind`` with ``peer`` (-1: a collective), so an
        error names which one stalled: "rank 0: send #3"."""
        count = self._transfers[(kind, peer)] = self._transfers.get((kind, peer), 0) + 1
        return f"rank {self.rank}: {kind} #{count}"

    @staticmethod
    def _post(post: Callable[[], Any], what: str):
        """``post()``: the backend's request.  Posting fails at once when the
        peer's connection is gone."""
        try:
            return post()
        except Exception as e:
            raise RuntimeError(f"{what} failed: {e}") from e

    def _wait(self, work, what: str, peer: int) -> None:
        self._finish(work, what, f"rank {peer} is silent or gone")

    def _finish(self, work, what: str, silent: str) -> None:
        # A blocking send/recv may wait without end for a peer that is alive but
        # silent (stopped, or stuck elsewhere): wait on the request with the
        # group's timeout instead, so every rank ends by itself.
        started = time.monotonic()
        try:
            if work.wait(self.timeout) is not False:
                return
            error = None
        except Exception as e:  # the backend's own error: a timeout or a lost peer
            error = e
        # The backend's clock and ours differ a little: most of the timeout spent
        # waiting means the peer never answered.
        if error is None or time.monotonic() - started >= 0.9 * self.timeout.total_seconds():
            raise TimeoutError(
                f"{what} did not complete within the group timeout of {self.timeout.total_seconds():g} s: {silent}"
            ) from error
        raise RuntimeError(f"{what} failed: {error}") from error

    def barrier(self) -> None:
        """Waits until every rank of the group is here; at most the group's
        timeout, then raises ``TimeoutError``."""
        what = f"{self._name('barrier')} of ranks {self.ranks}"
        work = self._post(lambda: dist.barrier(group=self.device_group, async_op=True), what)
        self._finish(work, what, "another rank of the group is silent, gone or not at the barrier")

    def all_gather(self, tensor: torch.Tensor) -> List[torch.Tensor]:
        """Every rank's ``tensor`` (one shape and dtype on every rank), in group
        order; waits at most the group's timeout, then raises ``TimeoutError``."""
        what = f"{self._name('all-gather')} over ranks {self.ranks}"
        gathered = [torch.empty_like(tensor) for _ in self.ranks]
        work = self._post(
            lambda: dist.all_gather(gathered, tensor.contiguous(), group=self.device_group, async_op=True), what
        )
        self._finish(work, what, "another rank of the group is silent, gone or elsewhere")
        return gathered


# A transfer's header: a mark, the dtype's index in _DTYPES, the number of
# dimensions, then the sizes.
_HEADER_WORDS = 16
_HEADER_MARK = 0x7A6C7648  # tells a header from data a peer sent some other way
_MAX_DIMS = _HEADER_WORDS - 3
_DTYPES = tuple(getattr(torch, name) for name in (
    "float32", "float64", "float16", "bfloat16", "complex64", "complex128", "uint8", "int8", "int16", "int32",
    "int64", "bool", "float8_e4m3fn", "float8_e5m2", "float8_e4m3fnuz", "float8_e5m2fnuz", "uint16", "uint32",
    "uint64",
))


def _header(tensor: torch.Tensor) -> torch.Tensor:
    if tensor.dtype not in _DTYPES:
        raise ValueError(f"a {tensor.dtype} tensor cannot be sent: the group sends {', '.join(map(str, _DTYPES))}")
    if tensor.dim() > _MAX_DIMS:
        raise ValueError(f"a tensor of {tensor.dim()} dimensions cannot be sent: the group sends at most {_MAX_DIMS}")
    words = [_HEADER_MARK, _DTYPES.index(tensor.dtype), tensor.dim(), *tensor.shape]
    return torch.tensor(words + [0] * (_HEADER_WORDS - len(words)), dtype=torch.int64)


def _read_header(header: torch.Tensor, what: str, peer: int) -> Tuple[Tuple[int, ...], torch.dtype]:
    mark, dtype_index, ndim, *sizes = header.tolist()
    if mark != _HEADER_MARK or not 0 <= dtype_index < len(_DTYPES) or not 0 <= ndim <= _MAX_DIMS \
            or min(sizes[:ndim], default=0) < 0:
        raise RuntimeError(f"{what} got no tensor header: rank {peer} sent by other means than the group's send")
    return tuple(sizes[:ndim]), _DTYPES[dtype_index]


def _tensor_text(shape, dtype) -> str:
    return " ".join(["a"] + [str(part) for part in (shape, dtype) if part is not None] + ["tensor"])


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
    if _PP is not None:
        raise RuntimeError("model parallel groups are already initialized; call destroy_model_parallel() first")
    degrees = {"classifier_free_guidance_degree": classifier_free_guidance_degree,
               "pipeline_parallel_degree": pipeline_parallel_degree}
    # Ranks that disagree would wait for different groups until the store
    # times out: every rank first learns every rank's degrees (0: not valid).
    valid = {name: degree if type(degree) is int and degree >= 1 else 0 for name, degree in degrees.items()}
    mine = torch.tensor(list(valid.values()), dtype=torch.int64, device=world.device)
    everyone = [t.tolist() for t in world.all_gather(mine)]
    for name, degree in degrees.items():
        if not valid[name]:
            raise ValueError(f"{name} must be a positive int, got {degree!r}")
    disagreeing = [_degree_votes(name, [ranks[i] for ranks in everyone], world.ranks)
                   for i, name in enumerate(degrees) if len({ranks[i] for ranks in everyone}) > 1]
    if disagreeing:
        raise ValueError("the ranks disagree on the parallel degrees: " + "; ".join(disagreeing))
    if classifier_free_guidance_degree * pipeline_parallel_degree != world.world_size:
        raise ValueError(
            f"classifier_free_guidance_degree ({classifier_free_guidance_degree}) * pipeline_parallel_degree "
            f"({pipeline_parallel_degree}) must equal the world size ({world.world_size})"
        )
    cfg, pp = classifier_free_guidance_degree, pipeline_parallel_degree
    pp_groups = [[c * pp + p for p in range(pp)] for c in range(cfg)]
    cfg_groups = [[c * pp + p for c in range(cfg)] for p in range(pp)]
    _PP = _make_group(pp_groups, world)
    _CFG = _make_group(cfg_groups, world)


def _degree_votes(name: str, values: List[int], ranks: List[int]) -> str:
    """``name`` 2 on ranks [0, 1], 4 on ranks [2]: each value with its ranks."""
    by_value: Dict[int, List[int]] = {}
    for rank, value in zip(ranks, values):
        by_value.setdefault(value, []).append(rank)
    return f"{name} " + ", ".join(f"{value or 'not a positive int'} on ranks {on}" for value, on in by_value.items())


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
