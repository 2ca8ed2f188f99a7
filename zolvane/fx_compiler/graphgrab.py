"""Graph capture before compilation: every TorchDynamo graph goes through the
pre-trace pass hook, then either to aot_autograd (training) or to a capture of its
inference graph by ahead-of-time export or make_fx."""
import contextlib
import functools
import inspect
import unittest
import unittest.mock
from typing import Callable, Dict, Tuple  # noqa: F401

import torch._functorch.aot_autograd
from torch._dispatch.python import enable_pre_dispatch, enable_python_dispatcher
from torch._dynamo.backends.common import aot_autograd
from torch._dynamo.utils import detect_fake_mode

from zolvane.inductor.extensions import restore_kept_ops, shield_kept_ops
from zolvane.utils import compat
from zolvane.utils.cost import time_cost
from zolvane.utils.logging import logger

from . import config as fx_config
from . import rewritekit
from .decomps import select_decomp_table
from .utils import is_dynamo_control_flow, is_tensor_subclass, shapes_are_static


@time_cost(debug_level=1)
def graphgrab(gm, example_inputs, gm_compiler) -> "Tuple[Callable, bool]":
    if fx_config.dump_graph:
        print("fx_compile called before tracing FX module:")
        gm.print_readable()

    logger.debug("Applying pre trace fx passes")
    gm = rewritekit.apply_fx_passes(gm, example_inputs)

    if torch.is_grad_enabled() and any(isinstance(x, torch.Tensor) and x.requires_grad for x in example_inputs):
        logger.debug("Grad mode is enabled, using aot_autograd")
        return _by_aot_autograd(gm, example_inputs, gm_compiler)

    if any(is_tensor_subclass(x) for x in example_inputs):
        # Export refuses tensor subclass inputs (quantized weights, say) and make_fx
        # would bake their inner tensors, fake ones, into the graph as constants;
        # aot_autograd unwraps them into plain inputs at every call, as Inductor's
        # own road does.
        logger.debug("Tensor subclass inputs, using aot_autograd")
        return _by_aot_autograd(gm, example_inputs, gm_compiler)

    logger.debug("Grad mode is disabled, using aot_export_module")
    # Ops that zolvane's lowerings match whole must survive the capture's
    # decompositions; the fall-backs to Inductor's own road take the graph as given.
    given = gm
    gm = shield_kept_ops(gm)
    fake_mode = detect_fake_mode(example_inputs)
    if fake_mode is None:
        patch_allow_non_fake_inputs = contextlib.nullcontext()
    else:
        patch_allow_non_fake_inputs = unittest.mock.patch.object(fake_mode, "allow_non_fake_inputs", True)

    use_make_fx = False
    aot_export_function = torch._functorch.aot_autograd.aot_export_module
    pre_dispatch = False
    if fx_config.pre_dispatch:
        use_make_fx = "pre_dispatch" not in inspect.signature(aot_export_function).parameters
        if torch.is_autocast_enabled():
            logger.warning(
                "Autocast is enabled, pre_dispatch may not work correctly. Consider disabling autocast. "
                "If you really want to use autocast and face issues, you can set pre_dispatch=False "
                "(export ZOLVANE_FX_PRE_DISPATCH=0)."
            )
        pre_dispatch = True

    if use_make_fx:
        logger.warning(
            "The version of PyTorch does not support calling aot export with pre_dispatch=True, "
            "use make_fx instead. Consider upgrading to PyTorch 2.3.0 or later."
        )
        gm = trace_by_make_fx(gm, example_inputs, fake_mode, patch_allow_non_fake_inputs, pre_dispatch)
    else:
        try:
            with compat.functorch_layers_restored_on_error():
                gm = trace_by_aot_export(gm, example_inputs, patch_allow_non_fake_inputs, aot_export_function,
                                         pre_dispatch)
        except RuntimeError as e:
            if is_dynamo_control_flow(e):
                raise
            if not shapes_are_static(gm, example_inputs, fake_mode):
                # make_fx captures static shapes only.
                logger.warning("aot_export_module failed, falling back to aot_autograd: " + str(e))
                return _by_aot_autograd(given, example_inputs, gm_compiler)
            logger.warning("aot_export_module failed, falling back to make_fx: " + str(e))
            try:
                with compat.functorch_layers_restored_on_error():
                    gm = trace_by_make_fx(gm, example_inputs, fake_mode, patch_allow_non_fake_inputs, pre_dispatch)
            except Exception as make_fx_error:
                if is_dynamo_control_flow(make_fx_error):
                    raise
                # Nothing captures this graph: Inductor's own road compiles
                # whatever TorchDynamo hands it.
                logger.warning("make_fx failed too, falling back to aot_autograd: "
                               + type(make_fx_error).__name__ + ": " + str(make_fx_error))
                return _by_aot_autograd(given, example_inputs, gm_compiler)
    return restore_kept_ops(gm), True


def _by_aot_autograd(gm, example_inputs, gm_compiler):
    # gm_compiler is told which kind of graph it gets, as Inductor is.
    compilers = dict(fw_compiler=gm_compiler, bw_compiler=functools.partial(gm_compiler, is_backward=True),
                     inference_compiler=functools.partial(gm_compiler, is_inference=True))
    return aot_autograd(**compilers, decompositions=select_decomp_table())(gm, example_inputs), False


def trace_by_make_fx(gm, example_inputs, fake_mode=None, patch_allow_non_fake_inputs=None, pre_dispatch=False):
    # TorchDynamo's fake mode keeps a shape environment (static_shapes False)
    # even for dynamic=False; what matters is whether these inputs are symbolic.
    assert shapes_are_static(gm, example_inputs, fake_mode), (
        "static_shapes must be True for make_fx. If you are compiling a model, please set dynamic=False."
    )
    if fake_mode is not None and hasattr(fake_mode, "static_shapes"):
        patch_static_shapes = unittest.mock.patch.object(fake_mode, "static_shapes", True)
    else:
        patch_static_shapes = contextlib.nullcontext()
    if patch_allow_non_fake_inputs is None:
        patch_allow_non_fake_inputs = contextlib.nullcontext()

    from torch.fx.experimental.proxy_tensor import make_fx

    def runnable_gm(*args):
        return torch.fx.Interpreter(gm).run(*args)

    with patch_allow_non_fake_inputs, patch_static_shapes:
        traced = make_fx(
            runnable_gm,
            decomposition_table=select_decomp_table(),
            tracing_mode="fake",
            _allow_non_fake_inputs=True,
            pre_dispatch=pre_dispatch,
        )
        return traced(*tuple(example_inputs))


def trace_by_aot_export(gm, example_inputs, patch_allow_non_fake_inputs=None, aot_export_function=None,
                        pre_dispatch=False):
    python_dispatcher_mode = contextlib.nullcontext()
    pre_dispatch_mode = contextlib.nullcontext()
    if pre_dispatch:
        python_dispatcher_mode = enable_python_dispatcher()
        pre_dispatch_mode = enable_pre_dispatch()
    if patch_allow_non_fake_inputs is None:
        patch_allow_non_fake_inputs = contextlib.nullcontext()
    if aot_export_function is None:
        aot_export_function = torch._functorch.aot_autograd.aot_export_module

    with patch_allow_non_fake_inputs, python_dispatcher_mode, pre_dispatch_mode:
        from .utils import aot_export_joint_simple, is_params_and_buffers_contain_subclass, unlift_graph

        if is_params_and_buffers_contain_subclass(gm):
            return aot_export_joint_simple(
                gm, example_inputs, trace_joint=False, decompositions=select_decomp_table(), pre_dispatch=pre_dispatch
            )
        aot_gm, graph_signature = aot_export_function(
            gm, example_inputs, trace_joint=False, pre_dispatch=pre_dispatch, decompositions=select_decomp_table()
        )
        # What Inductor's own inference road does to a captured graph before
        # compiling it: Python float inputs become tensor arithmetic (Inductor
        # cannot lower a bare `.item()` of a float input).
        compat.tensorify_python_scalars(aot_gm)
        remove_export_metadata_checks(aot_gm)
        unlifted_gm = unlift_graph(gm, aot_gm, graph_signature)
        new_graph = torch.fx.Graph()
        env = {}
        for node in unlifted_gm.graph.nodes:
            env[node] = new_graph.node_copy(node, lambda used: env[used])
        return torch.fx.GraphModule(unlifted_gm, new_graph)


def lower_to_post_dispatch(gm, example_inputs):
    """The post-dispatch ATen graph of a pre-dispatch capture, which is what
    Inductor compiles: a pre-dispatch graph keeps ops that dispatch removes
    (``aten.to``, ``_assert_tensor_metadata``, composite ops such as
    ``flatten``), and Inductor would run each of them as a per-call fallback.
    Captured again by export without pre-dispatch; on failure the pre-dispatch
    graph is kept (it is correct, only slower)."""
    fake_mode = detect_fake_mode(example_inputs)
    patch = (contextlib.nullcontext() if fake_mode is None
             else unittest.mock.patch.object(fake_mode, "allow_non_fake_inputs", True))
    try:
        with compat.functorch_layers_restored_on_error():
            # The kept ops stay whole through this capture too.
            lowered = trace_by_aot_export(shield_kept_ops(gm), example_inputs, patch,
                                          torch._functorch.aot_autograd.aot_export_module, False)
            return restore_kept_ops(lowered)
    except RuntimeError as e:
        if is_dynamo_control_flow(e):
            raise
        logger.warning("Could not lower the pre-dispatch graph to post-dispatch ATen; compiling it as it is: "
                       + str(e))
        return gm


def remove_export_metadata_checks(gm):
    """Export records a check of dtype and device at every ``.to`` of the traced
    code; they restate what the trace established (TorchDynamo guards the
    inputs), and Inductor's own road never sees them."""
    check = torch.ops.aten._assert_tensor_metadata.default
    for node in list(gm.graph.nodes):
        if node.op == "call_function" and node.target is check and not node.users:
            gm.graph.erase_node(node)
