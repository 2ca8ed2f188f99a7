"""The TorchDynamo backend "zolvane": hands every captured graph to zolvane's FX
compiler driver.

The package root binds the name "zolvane" in TorchDynamo's backend registry to
this function, as an installed entry point is bound (the package declares one in
the "torch_dynamo_backends" group): the first lookup of the name registers it.
So this module registers nothing itself, which would make that lookup fail when
it is the lookup that imports the module."""
from typing import Any, Dict, List, Optional

import torch

import zolvane as _zolvane_root
from zolvane.fx_compiler import compile_fx
from zolvane.fx_compiler.fx_compiler import check_dynamic_option
from zolvane.utils import compat
from zolvane.utils.checks import check_exact_type
from zolvane.utils.logging import logger


def zolvane(
    gm: torch.fx.GraphModule,
    example_inputs: List[torch.Tensor],
    mode: Optional[str] = None,
    options: Optional[Dict[str, Any]] = None,
):
    """Compiles a graph captured by TorchDynamo with zolvane's FX compiler.

    Args:
        gm (torch.fx.GraphModule): the captured graph.
        example_inputs (List[torch.Tensor]): example inputs of the graph.
        mode (Optional[str]): name of a compile mode; defaults to None.
        options (Dict[str, Any]): dictionary of single options; defaults to None.
            torch.compile reads only its own ``dynamic``: an option
            "inductor.dynamic" (True or False) must agree with it.

    Returns:
        Callable: the compiled function.

    Raises:
        ValueError: an option "inductor.dynamic" that the dynamic-shape setting
            the graph was traced under contradicts.
    """
    check_exact_type("example_inputs", example_inputs, list)
    check_exact_type("mode", mode, str, none_ok=True)
    check_exact_type("options", options, dict, none_ok=True)
    if options is not None:
        # torch.compile gives a backend its options, never its `dynamic`: the
        # option must agree with the setting the graph was traced under.
        check_dynamic_option("torch.compile", compat.dynamo_dynamic_setting(), options.get("inductor.dynamic"),
                             option_read=False)
    out = compile_fx(gm, example_inputs, mode=mode, options=options)
    if _zolvane_root._zolvane_debug_level >= 1:
        logger.vinfo1(torch._dynamo.utils.compile_times(repr="str", aggregate=False))
    return out
