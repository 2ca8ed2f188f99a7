"""Base of the parallel runtime's model wrappers: holds a model as its child
``module``, puts layer wrappers in place of chosen sub-layers and registers the
attention wrappers with the KV ledger."""
from abc import ABCMeta
from typing import Dict, List

import torch.nn as nn

from zolvane.distributed import get_kvledger, get_world_group, init_logger
from zolvane.utils.checks import check_exact_type

from ..layers import ZolAttentionWrapper, ZolLayerPipeShell, ZolLayerWrappersRegister
from ..pipelines.pipeshell import PipeShell, read_module_wrapper_attribute

logger = init_logger(__name__)


class ZolModelPipeShell(nn.Module, PipeShell, metaclass=ABCMeta):
    wrapped_layers: List[ZolLayerPipeShell]

    def __init__(self, module: nn.Module):
        super().__init__()
        super(nn.Module, self).__init__(module=module)

    def __getattr__(self, name: str):
        return read_module_wrapper_attribute(self, name)

    def reset_activation_cache(self):
        for layer in self.wrapped_layers:
            try:
                layer.activation_cache
            except Exception:
                logger.info("layer " + str(type(layer)) + " has no attribute activation_cache, do not need to reset")
                continue
            layer.activation_cache = None

    def _wrap_layers(self, model: nn.Module = None, submodule_classes_to_wrap: List = [],
                     submodule_name_to_wrap: List = [], submodule_addition_args: Dict = {}):
        """Puts a registered layer wrapper in place of every selected child below
        ``model`` (default: the wrapped model): children named in
        ``submodule_name_to_wrap`` or of a class in ``submodule_classes_to_wrap``.
        Children that are wrappers already are left alone, and stay listed in
        ``wrapped_layers`` after the wrappers this call adds.  On failure every
        child replaced so far is put back and the error passes on."""
        check_wrap_arguments(submodule_classes_to_wrap, submodule_name_to_wrap, submodule_addition_args)
        walks_wrapped_model = model is None
        if walks_wrapped_model:
            model = self.module
        classes = tuple(submodule_classes_to_wrap)
        wrapped_layers = []
        replaced = []  # (parent, name, original child), to undo on failure
        try:
            # named_modules() descends into a module's children only after the
            # loop body has handled it, so it reaches each new wrapper and, below
            # it, the layer it wraps.
            for name, module in model.named_modules():
                if isinstance(module, ZolLayerPipeShell):
                    continue
                for subname, submodule in list(module.named_children()):
                    if isinstance(submodule, ZolLayerPipeShell):
                        continue
                    if subname not in submodule_name_to_wrap and not isinstance(submodule, classes):
                        continue
                    wrapper = ZolLayerWrappersRegister.get_wrapper(submodule)
                    additional_args = submodule_addition_args.get(subname, {})
                    logger.info(
                        "[RANK " + str(get_world_group().rank) + "] Wrapping " + str(name) + "." + str(subname)
                        + " in model class " + str(model.__class__.__name__) + " with " + str(wrapper.__name__)
                    )
                    if "temporal_transformer_blocks" in name and subname == "attn1":
                        replacement = wrapper(submodule, latte_temporal_attention=True)
                    else:
                        replacement = wrapper(submodule, **additional_args)
                    setattr(module, subname, replacement)
                    replaced.append((module, subname, submodule))
                    wrapped_layers.append(getattr(module, subname))
        except BaseException:
            for parent, subname, original in reversed(replaced):
                setattr(parent, subname, original)
            raise
        # Read from the instance itself: before the first call the name would be
        # forwarded to the wrapped model.
        self.wrapped_layers = self.__dict__.get("wrapped_layers", []) + wrapped_layers
        if walks_wrapped_model:
            self.module = model
            return None
        return model

    def _register_cache(self):
        for layer in self.wrapped_layers:
            if isinstance(layer, ZolAttentionWrapper):
                get_kvledger().register_cache_entry(layer, layer_type="attn", cache_type="naive_cache")


def check_wrap_arguments(submodule_classes_to_wrap, submodule_name_to_wrap, submodule_addition_args) -> None:
    """The selection arguments of ``_wrap_layers`` are exactly a list, a list and a dict."""
    check_exact_type("submodule_classes_to_wrap", submodule_classes_to_wrap, list)
    check_exact_type("submodule_name_to_wrap", submodule_name_to_wrap, list)
    check_exact_type("submodule_addition_args", submodule_addition_args, dict)
