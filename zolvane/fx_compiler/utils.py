"""Graph helpers of the capture road: subclass detection, the joint export of
modules holding tensor subclasses, and unlifting exported parameters back into
module attributes."""
import torch
from torch.utils._python_dispatch import is_traceable_wrapper_subclass


def is_tensor_subclass(value) -> bool:
    """True when ``value`` is a tensor subclass that wraps other tensors (a
    quantized weight, say), as a parameter or not."""
    data = value.data if isinstance(value, torch.nn.Parameter) else value
    return is_traceable_wrapper_subclass(data)


def is_params_and_buffers_contain_subclass(gm: torch.nn.Module) -> bool:
    """True when a parameter or buffer of ``gm`` is a tensor subclass, which the
    plain export cannot lift."""
    return any(is_tensor_subclass(tensor) for tensor in list(gm.parameters()) + list(gm.buffers()))


def aot_export_joint_simple(gm, example_inputs, trace_joint=False, decompositions=None, pre_dispatch=False):
    """Exports ``gm`` without lifting its parameters: they stay constants of the
    returned graph module, which takes exactly the example inputs.  Pre-dispatch
    tracing is set up by the caller's dispatcher modes; torch's simple export has
    no switch of its own for it."""
    from torch._functorch.aot_autograd import aot_export_joint_simple as torch_export

    return torch_export(gm, tuple(example_inputs), trace_joint=trace_joint, decompositions=decompositions)


def unlift_graph(gm, aot_gm, graph_signature):
    """Turns the graph exported from ``gm`` back into a module over ``gm``: lifted
    parameters and buffers are read as attributes again, and input mutations that
    the export returned as extra outputs are written back with ``copy_``.  The
    result holds every attribute its graph names: parameters and buffers of
    ``gm``, and what the export itself attached (subgraphs of higher-order ops
    such as ``cond`` or ``flex_attention``, lifted constants)."""
    sig = graph_signature
    if getattr(sig, "input_tokens", None) or getattr(sig, "output_tokens", None):
        raise RuntimeError("unlift_graph: graphs with side-effect tokens are not supported")
    graph = aot_gm.graph
    placeholders = {n.name: n for n in graph.nodes if n.op == "placeholder"}

    attribute_nodes = {}
    lifted = {**sig.inputs_to_parameters, **sig.inputs_to_buffers}
    for input_name, fqn in lifted.items():
        placeholder = placeholders.pop(input_name)
        with graph.inserting_before(placeholder):
            attr = graph.create_node("get_attr", fqn)
        attr.meta = dict(placeholder.meta)
        placeholder.replace_all_uses_with(attr)
        graph.erase_node(placeholder)
        attribute_nodes[fqn] = attr

    output = graph.output_node()
    outputs = list(output.args[0])
    num_mutations = len(sig.buffers_to_mutate) + len(sig.user_inputs_to_mutate)
    mutated, user_outputs = outputs[:num_mutations], outputs[num_mutations:]
    with graph.inserting_before(output):
        for value in mutated:
            if value.name in sig.buffers_to_mutate:
                fqn = sig.buffers_to_mutate[value.name]
                target = attribute_nodes.get(fqn)
                if target is None:
                    target = graph.create_node("get_attr", fqn)
            else:
                target = placeholders[sig.user_inputs_to_mutate[value.name]]
            graph.call_function(torch.ops.aten.copy_.default, (target, value))
    output.args = (tuple(user_outputs),)
    return torch.fx.GraphModule(_attributes_named_by(graph, aot_gm, gm), graph)


def _attributes_named_by(graph, *owners):
    """{qualified name: value} of every attribute ``graph`` reads, each taken from
    the first owner that has it."""
    attributes = {}
    for node in graph.nodes:
        if node.op != "get_attr" or node.target in attributes:
            continue
        for owner in owners:
            value = _lookup(owner, node.target)
            if value is not _MISSING:
                attributes[node.target] = value
                break
        else:
            raise RuntimeError(f"unlift_graph: the exported graph reads {node.target!r}, which no module holds")
    return attributes


_MISSING = object()


def _lookup(owner, qualified_name):
    value = owner
    for part in qualified_name.split("."):
        value = getattr(value, part, _MISSING)
        if value is _MISSING:
            return _MISSING
    return value


def _symbolic(value) -> bool:
    from torch.fx.experimental.symbolic_shapes import free_symbols

    if isinstance(value, (torch.SymInt, torch.SymFloat, torch.SymBool)):
        return True
    if isinstance(value, torch.Tensor):
        try:
            return bool(free_symbols(value))
        except Exception:  # a tensor kind without sizes to inspect
            return False
    return False


def shapes_are_static(gm, example_inputs, fake_mode=None) -> bool:
    """Whether the graph's inputs have static shapes.  TorchDynamo's fake mode
    keeps a shape environment (so ``static_shapes`` is False) even for
    dynamic=False: the inputs themselves, and the fake values TorchDynamo
    recorded on the placeholders, decide."""
    if getattr(fake_mode, "static_shapes", False):
        return True
    values = list(example_inputs)
    graph = getattr(gm, "graph", None)
    if graph is not None:
        values += [node.meta.get("val") for node in graph.nodes if node.op == "placeholder"]
    return not any(_symbolic(value) for value in values)


def is_dynamo_control_flow(error: BaseException) -> bool:
    """TorchDynamo signals (restart the analysis, skip the frame) travel as
    RuntimeErrors through the backend; they are not capture failures."""
    from torch._dynamo import exc

    return isinstance(error, (exc.RestartAnalysis, exc.SkipFrame))
