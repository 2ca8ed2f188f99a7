"""Inductor's Triton road on the CPU, and a recorder of Inductor's algorithm
selection.

``triton_on_cpu()`` makes Inductor generate Triton code for CPU tensors
(``cpu_backend="triton"``), which Triton's interpreter then runs; Inductor asks the
Triton driver for a target while it writes kernel metadata, and there is none
without a GPU, so a stand-in driver names sm_80 for the duration.

``SelectionRecorder`` stands in for ``autotune_select_algorithm`` in a lowering
module: it records every call (name, choices, input nodes, layout) and hands
selection one choice, an extern kernel when there is one, so that nothing is
benchmarked.
"""
import contextlib
import dataclasses
from typing import Any, List

import torch


class _StandInDriver:
    def get_current_target(self):
        from triton.backends.compiler import GPUTarget

        return GPUTarget("cuda", 80, 32)

    def get_current_device(self):
        return 0

    def get_current_stream(self, device=None):
        return 0


@contextlib.contextmanager
def triton_on_cpu():
    from triton.runtime.driver import driver

    previous = driver._active
    driver.set_active(_StandInDriver())
    try:
        with torch._inductor.config.patch(cpu_backend="triton", fx_graph_cache=False):
            yield
    finally:
        driver._active = previous


def choice_kind(choice) -> str:
    """The extern kernel's name, or "triton" for a template choice."""
    from torch._inductor.select_algorithm import ExternKernelCaller

    if isinstance(choice, ExternKernelCaller):
        return choice.choice.name
    return "triton"


@dataclasses.dataclass
class Selection:
    name: str
    choices: List[Any]
    input_nodes: List[Any]
    layout: Any

    @property
    def kinds(self) -> List[str]:
        return [choice_kind(c) for c in self.choices]


class SelectionRecorder:
    def __init__(self, module, monkeypatch):
        self.calls: List[Selection] = []
        self._real = module.autotune_select_algorithm
        monkeypatch.setattr(module, "autotune_select_algorithm", self)

    def __call__(self, name, choices, input_nodes, layout, *args, **kwargs):
        from torch._inductor.select_algorithm import ExternKernelCaller

        self.calls.append(Selection(name, list(choices), list(input_nodes), layout))
        externs = [c for c in choices if isinstance(c, ExternKernelCaller)]
        return self._real(name, (externs or list(choices))[:1], input_nodes, layout, *args, **kwargs)

    @property
    def last(self) -> Selection:
        return self.calls[-1]
