"""Turning a freshly compiled graph into a cache entry."""
from dataclasses import dataclass
from typing import Any, Callable


@dataclass
class CompiledGraphEntry:
    """One compiled graph.  ``compiled_fn`` takes the graph's inputs as one list
    (Inductor's calling convention) and can be called any number of times."""

    compiled_fn: Callable
    fx_graph_cache_key: str
    num_inputs: int

    def wrap_post_compile(self, example_inputs, aot_config):
        """(callable for this call site, the configuration it was prepared with)."""
        if len(example_inputs) != self.num_inputs:
            raise ValueError(
                f"compiled graph {self.fx_graph_cache_key} takes {self.num_inputs} inputs, got {len(example_inputs)}"
            )
        return self.compiled_fn, aot_config


def convert_gm_to_compiled_graph(compiled_gm, example_inputs, fx_graph_cache_key):
    return CompiledGraphEntry(compiled_gm, fx_graph_cache_key, len(example_inputs))
