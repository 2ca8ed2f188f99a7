"""Runs a function in several fresh processes, one per rank, on this machine."""
import socket
import time

import torch.multiprocessing as mp


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Ranks are forked from a server process that imported these once, so each
# launch costs milliseconds instead of a fresh interpreter's imports per rank.
_PRELOAD = ["torch", "torch.distributed", "zolvane.model_executor.models.stackshell", "support.pipeline_toy"]


def start_ranks(fn, world_size, *args):
    """Starts ``fn(rank, world_size, port, *args)`` in ``world_size`` fresh
    processes and returns the process context without waiting for them."""
    mp.get_context("forkserver").set_forkserver_preload(_PRELOAD)
    return mp.start_processes(fn, args=(world_size, free_loopback_port(), *args), nprocs=world_size,
                              join=False, start_method="forkserver")


def end_ranks(processes) -> None:
    """Kills the processes still running (a stopped one included) and reaps them all."""
    for process in processes:
        if process.is_alive():
            process.kill()
    for process in processes:
        process.join(timeout=10)


def run_ranks(fn, world_size, *args, timeout=120.0, launched=None):
    """Calls ``fn(rank, world_size, port, *args)`` in ``world_size`` fresh
    processes.  Raises the first failure (a rank that raised or died; the others
    are then stopped) or ``TimeoutError`` once ``timeout`` seconds have passed;
    every process has exited when this returns or raises.  The processes are
    appended to ``launched`` when it is given."""
    context = start_ranks(fn, world_size, *args)
    if launched is not None:
        launched.extend(context.processes)
    deadline = time.monotonic() + timeout
    try:
        while not context.join(timeout=0.2):
            if time.monotonic() > deadline:
                raise TimeoutError(f"{world_size} ranks did not finish within {timeout} s")
    finally:
        end_ranks(context.processes)
