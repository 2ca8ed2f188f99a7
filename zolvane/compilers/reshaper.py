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


def _kept_by(module):
    return module._modules.get(_KEPT)


def reshaper(model: nn.Module):
    from . import proxymaps  # noqa: F401 - fills the registry at the first call

    # What an earlier walk already dealt with (replacements and the modules they
    # keep, at any depth) stays as it is, so that walking a transformed model
    # again changes nothing and its state_dict keys stay stable.
    kept = {id(_kept_by(m)) for m in model.modules() if _is_replacement(m)}
    for name, sub_model in model.named_modules():
        if name == "":
            # The root has no parent to hold its replacement; its registered
            # sub-modules are still replaced.
            continue
        if _is_replacement(sub_model) or id(sub_model) in kept:
            continue
        transformed_sub_model = transform_mgr.transform_module(sub_model)
        if transformed_sub_model is sub_model:
            continue
        kept.add(id(sub_model))
        _replace_in_place(model, name, transformed_sub_model)
    _name_processors_by_either_path(model)
    return model


def _replace_in_place(model, name, new_value):
    """Puts ``new_value`` where the module at ``name`` lives.  A module whose
    parent was itself replaced lives in the module that the parent's replacement
    keeps: the replacement goes there, so every module has exactly one place (and
    one set of state_dict keys) in the transformed model."""
    parent_name, _, last = name.rpartition(".")
    parent = model
    for part in parent_name.split(".") if parent_name else ():
        parent = _child(parent, part)
    while _is_replacement(parent) and last not in parent._modules:
        parent = _kept_by(parent)
    modify_sub_module(parent, last, new_value)


def _name_processors_by_either_path(model) -> None:
    """A diffusers model names each attention layer's processor by the layer's
    path (``attn_processors``, ``set_attn_processor`` with a dict); below a
    replacement that path runs through its ``zolvane_wrapper_model``.  Every
    such model holding replacements takes the paths from before the
    replacement as well: the user's, and those ``fuse_qkv_projections`` saved
    before the walk for ``unfuse_qkv_projections``."""
    for module in model.modules():
        kind = type(module)
        if (
            not callable(getattr(kind, "set_attn_processor", None))
            or not hasattr(kind, "attn_processors")
            or isinstance(module.__dict__.get("set_attn_processor"), _SetsProcessorsByEitherPath)
            or not any(_is_replacement(m) for m in module.modules())
        ):
            continue
        module.set_attn_processor = _SetsProcessorsByEitherPath(module)


class _SetsProcessorsByEitherPath:
    """``set_attn_processor`` of a diffusers model holding replacements: a dict
    of processors may name a layer by its path now or by its path before the
    replacement (the same path without ``zolvane_wrapper_model``).  A plain
    object (no bound method) so that copies of the model keep it."""

    def __init__(self, model):
        self.model = model

    def __call__(self, processor, *args, **kwargs):
        if isinstance(processor, dict):
            processor = _by_current_paths(self.model.attn_processors, processor)
        # The class's method as it is now, so that later patches of it run.
        return type(self.model).set_attn_processor(self.model, processor, *args, **kwargs)


def _by_current_paths(current, processors: dict) -> dict:
    """``processors`` keyed by the paths of ``current`` (the model's processors
    now): a key that is no path now is taken as a path before the walk."""
    now_of = {_path_before_walk(path): path for path in current}
    return {key if key in current else now_of.get(key, key): value for key, value in processors.items()}


def _path_before_walk(path: str) -> str:
    return ".".join(part for part in path.split(".") if part != _KEPT)


_KEPT = "zolvane_wrapper_model"


transform = reshaper
