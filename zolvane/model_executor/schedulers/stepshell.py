"""Base of the parallel runtime's scheduler wrappers: reads and writes of the
wrapped scheduler's attributes go through the wrapper."""
from abc import ABCMeta, abstractmethod
from functools import wraps

from diffusers.schedulers import SchedulerMixin

from zolvane.distributed import get_pipeline_parallel_world_size

from ..pipelines.pipeshell import PipeShell


class ZolSchedulerPipeShell(PipeShell, metaclass=ABCMeta):
    def __init__(self, module: SchedulerMixin):
        super().__init__(module=module)

    def __setattr__(self, name, value):
        if name != "module" and _scheduler_has(self, name):
            setattr(self.module, name, value)
            # An own attribute of that name, stored while the scheduler lacked
            # it, would shadow the scheduler's value on every later read.
            self.__dict__.pop(name, None)
            return
        super().__setattr__(name, value)

    @abstractmethod
    def step(self, *args, **kwargs):
        pass

    @staticmethod
    def check_to_use_naive_step(func):
        @wraps(func)
        def check_naive_step_fn(self, *args, **kwargs):
            if get_pipeline_parallel_world_size() == 1:
                return self.module.step(*args, **kwargs)
            return func(self, *args, **kwargs)

        return check_naive_step_fn


def _scheduler_has(wrapper, name) -> bool:
    # Any failed read counts as absence: the write then lands on the wrapper.
    try:
        scheduler = wrapper.module
        if scheduler is None:
            return False
        getattr(scheduler, name)
    except Exception:
        return False
    return True
