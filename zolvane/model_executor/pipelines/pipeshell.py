"""Root of the parallel runtime's wrappers: a wrapper stands in for one wrapped
object and answers every attribute it lacks from it."""
from abc import ABCMeta
from functools import wraps
from typing import Any

from zolvane.distributed import (
    get_classifier_free_guidance_world_size,
    get_pipeline_parallel_world_size,
    get_runtime_state,
)

# Copy and pickle look these up on the instance; answered by the wrapped object
# they would copy the wrapped object in place of the wrapper.
_NOT_FORWARDED = frozenset({
    "__deepcopy__", "__copy__", "__getstate__", "__setstate__", "__reduce__", "__reduce_ex__",
    "__getnewargs__", "__getnewargs_ex__",
})


class PipeShell(metaclass=ABCMeta):
    def __init__(self, module: Any):
        self.module = module
        self.module_type = type(module)

    def __getattr__(self, name: str):
        _check_name(name)
        if name in _NOT_FORWARDED:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        # Look `module` up without this hook: before it is stored (a subclass
        # constructor at work, or copying and unpickling) the read fails at once.
        state = object.__getattribute__(self, "__dict__")
        if "module" in state:
            wrapped = state["module"]
        elif "module" in state.get("_modules", ()):
            wrapped = state["_modules"]["module"]
        else:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r} (it wraps nothing yet)"
            )
        try:
            return getattr(wrapped, name)
        except RecursionError:
            raise AttributeError("module " + type(wrapped).__name__ + " has no attribute " + name)

    def __str__(self):
        return str(self.module)

    @staticmethod
    def forward_check_condition(func):
        @wraps(func)
        def check_condition_fn(self, *args, **kwargs):
            if get_pipeline_parallel_world_size() == 1 and get_classifier_free_guidance_world_size() == 1:
                return func(self, *args, **kwargs)
            if not get_runtime_state().is_ready():
                raise ValueError(
                    "Runtime state is not ready, please call RuntimeState.set_input_parameters before calling forward"
                )
            return func(self, *args, **kwargs)

        return check_condition_fn


def read_module_wrapper_attribute(wrapper, name: str):
    """Attribute read of a module wrapper: its own parameters, buffers and
    children first, then the wrapped object."""
    _check_name(name)
    state = wrapper.__dict__
    for registry in ("_parameters", "_buffers", "_modules"):
        table = state.get(registry)
        if table is not None and name in table:
            return table[name]
    return PipeShell.__getattr__(wrapper, name)


def _check_name(name) -> None:
    if type(name) is not str:
        raise TypeError(
            "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % ("name", "str", type(name).__name__)
        )
