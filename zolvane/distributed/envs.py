"""Environment variables of the distributed runtime, read afresh at every access:
``envs.LOCAL_RANK`` always reflects the current ``os.environ``."""
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional

if TYPE_CHECKING:
    MASTER_ADDR: str = ""
    MASTER_PORT: Optional[int] = None
    LOCAL_RANK: int = 0
    CUDA_VISIBLE_DEVICES: Optional[str] = None
    NVCC_THREADS: Optional[str] = None


environment_variables: Dict[str, Callable[[], Any]] = {
    # threads nvcc may use when building device code
    "NVCC_THREADS": lambda: os.getenv("NVCC_THREADS", None),
    # rendezvous address and port of the default process group
    "MASTER_ADDR": lambda: os.getenv("MASTER_ADDR", ""),
    "MASTER_PORT": lambda: int(os.environ["MASTER_PORT"]) if "MASTER_PORT" in os.environ else None,
    # this process's device index on its node
    "LOCAL_RANK": lambda: int(os.environ.get("LOCAL_RANK", "0")),
    "CUDA_VISIBLE_DEVICES": lambda: os.environ.get("CUDA_VISIBLE_DEVICES", None),
}


def __getattr__(name: str):
    if name in environment_variables:
        return environment_variables[name]()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return list(environment_variables.keys())
