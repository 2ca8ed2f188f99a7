"""The model transformation walk: replaces, in place, every sub-module whose class
is registered in the class-proxy registry."""
import torch
from torch import nn

from .classswap import transform_mgr


def modify_sub_module(module, sub_module_name, new_value):
    """Modifies a sub-module of a given module with a new value.

    Args:
        module (object): the module object.
        sub_module_name (str): the name of the sub-module to be modified.
        new_value (object): the new value to be assigned to the sub-module.

    Raises:
        ModuleNotFoundError: if the sub-module is not found.

    Returns:
        None
    """
    parts = sub_module_name.split(".")
    current_module = module
    for i, part in enumerate(parts):
        try:
            # Children of a module are resolved by name: getattr/setattr reach the
            # elements of ModuleList and Sequential too, and a digit key of a
            # ModuleDict or a child named "0" is found where indexing would miss it.
            if i == len(parts) - 1:
                if isinstance(current_module, nn.Module):
                    if part.isdigit() and part not in current_module._modules:
                        # A position past the end of a container: nothing to replace.
                        raise AttributeError(part)
                    setattr(current_module, part, new_value)
                elif part.isdigit():
                    current_module[int(part)] = new_value
                else:
                    setattr(current_module, part, new_value)
            else:
                current_module = _child(current_module, part)
        except (IndexError, AttributeError):
            raise ModuleNotFoundError("Submodule " + part + " not found.")


def _child(parent, part):
    if part.isdigit() and not isinstance(parent, nn.Module):
        return parent[int(part)]
    return getattr(parent, part)


def _is_replacement(module) -> bool:
    from zolvane.nn.modules import ZolvaneModuleWrapper

    return isinstance(module, ZolvaneModuleWrapper)


def reshaper(model: nn.Module):
    from . import proxymaps  # noqa: F401 - fills the registry at the first call

    seen = {}
    for name, sub_model in model.named_modules():
        seen[name] = sub_model
        if name == "":
            # The root has no parent to hold its replacement; its registered
            # sub-modules are still replaced.
            continue
        if _already_replaced(name, sub_model, seen):
            continue
        transformed_sub_model = transform_mgr.transform_module(sub_model)
        if transformed_sub_model is sub_model:
            continue
        modify_sub_module(model, name, transformed_sub_model)
    return model


def _already_replaced(name, sub_model, seen) -> bool:
    """True for what an earlier walk already dealt with, so that walking a
    transformed model again changes nothing (state_dict keys stay stable):
    replacements themselves, the modules they keep, and a kept module's child whose
    replacement the enclosing replacement already holds under the same name."""
    if _is_replacement(sub_model):
        return True
    parts = name.split(".")
    if parts[-1] == _KEPT:
        return True
    if len(parts) >= 2 and parts[-2] == _KEPT:
        holder = seen.get(".".join(parts[:-2]))
        if _is_replacement(holder) and parts[-1] in holder._modules:
            return True
    return False


_KEPT = "zolvane_wrapper_model"


transform = reshaper
