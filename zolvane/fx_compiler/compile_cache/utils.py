"""Helpers of the compiled-graph cache: cacheability, static inputs, the inference
configuration and the calling convention of cached graphs."""
from dataclasses import dataclass
from typing import Any, Callable, List, Optional

import torch


def _check_can_cache(gm: torch.fx.GraphModule) -> None:
    """Raises when a graph cannot be cached (torch before 2.4 has no check of its
    own): higher-order operators and script objects are not hashable by value."""
    for module in gm.modules():
        if not isinstance(module, torch.fx.GraphModule):
            continue
        for node in module.graph.nodes:
            if isinstance(node.target, torch._ops.HigherOrderOperator):
                raise ValueError(f"cannot cache a graph calling {node.target}")
            if node.op == "get_attr" and isinstance(getattr(module, node.target, None), torch._C.ScriptObject):
                raise ValueError("cannot cache a graph holding script objects")


def fake_example_inputs(example_inputs) -> List[Any]:
    """The example inputs with every real tensor replaced by its fake tensor: the
    one TorchDynamo made for it (same sizes, symbolic ones included) when a fake
    mode is active, else a new static one.  Inductor compiles and keys graphs by
    fake inputs only."""
    from torch._guards import detect_fake_mode
    from torch._subclasses import FakeTensor, FakeTensorMode

    fake_mode = detect_fake_mode(example_inputs) or FakeTensorMode(allow_non_fake_inputs=True)
    return [
        fake_mode.from_tensor(x) if isinstance(x, torch.Tensor) and not isinstance(x, FakeTensor) else x
        for x in example_inputs
    ]


def get_static_inputs(gm: torch.fx.GraphModule):
    """(parameters and buffers of the graph, their names)."""
    named = list(gm.named_parameters()) + list(gm.named_buffers())
    return [tensor for _, tensor in named], [name for name, _ in named]


def get_mod_arg_pos_to_source(gm: torch.fx.GraphModule) -> Optional[List[Any]]:
    """TorchDynamo's source of each graph input, by position; None when the graph
    carries none."""
    sources = [node.meta.get("_dynamo_source") for node in gm.graph.nodes if node.op == "placeholder"]
    return sources if any(source is not None for source in sources) else None


@dataclass(frozen=True)
class InferenceAotConfig:
    inference_compiler: Optional[Callable]
    dynamic_shapes: bool
    num_params_buffers: int
    arg_pos_to_source: Optional[List[Any]]


def get_inference_aot_config(inference_compiler=None, dynamic_shapes=False, num_params_buffers=0,
                             arg_pos_to_source=None):
    return InferenceAotConfig(inference_compiler, dynamic_shapes, num_params_buffers, arg_pos_to_source)


def wrap_compiled_fn(compiled_fn: Callable) -> Callable:
    """The compiled graph in Inductor's boxed calling convention (one list of
    inputs), whether ``compiled_fn`` is boxed already or takes positional inputs."""
    if getattr(compiled_fn, "_boxed_call", False):
        return compiled_fn

    def boxed(args):
        return compiled_fn(*args)

    boxed._boxed_call = True
    return boxed
