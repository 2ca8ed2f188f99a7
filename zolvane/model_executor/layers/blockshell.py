"""Base of the parallel runtime's layer wrappers: modules that take the place of
a layer inside a model and keep the replaced layer as their child ``module``."""
from abc import ABCMeta, abstractmethod

import torch.nn as nn

from ..pipelines.pipeshell import PipeShell, read_module_wrapper_attribute


class ZolLayerPipeShell(nn.Module, PipeShell, metaclass=ABCMeta):
    def __init__(self, module: nn.Module):
        super().__init__()
        super(nn.Module, self).__init__(module=module)
        self.activation_cache = None

    def __getattr__(self, name: str):
        return read_module_wrapper_attribute(self, name)

    @abstractmethod
    def forward(self, *args, **kwargs):
        pass

