"""The pre-trace pass hook every captured graph goes through before capture."""
from typing import List

import torch

from . import config as fx_config
from zolvane.utils.checks import check_exact_type
from zolvane.utils.logging import logger


def apply_fx_passes(gm: "torch.fx.GraphModule", example_inputs: "List[torch.Tensor]") -> "torch.fx.GraphModule":
    check_exact_type("example_inputs", example_inputs, list)
    pre_aot_config = fx_config.pre_aot
    if pre_aot_config.disable:
        logger.debug("Skipping all graphgrab passes because it is disabled")
        return gm
    # No pre-trace pass is registered yet.
    return gm
