"""The model transformation walk: replaces, in place, every sub-module whose class
is registered in the class-proxy registry."""
import contextlib
import inspect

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
    if not isinstance(model, nn.Module):
        raise TypeError(_not_a_module(model))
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
    _take_paths_from_before_the_walk(model)
    return model


def _not_a_module(model) -> str:
    text = f"reshaper replaces the layers of a torch.nn.Module in place; got a {type(model).__name__}"
    if isinstance(getattr(model, "transformer", None), nn.Module):
        # A pipeline: its model is what holds the layers.
        text += ", whose transformer is one: reshaper(pipe.transformer)"
    return text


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


def _take_paths_from_before_the_walk(model) -> None:
    """A model holding replacements takes the paths of its layers as it had
    them before the walk wherever it takes paths from outside: diffusers'
    processor setting by path (``set_attn_processor`` with a dict) and its
    adapter methods, whose keys and target names come from checkpoints and
    configs of the original model.  Installed on each such module of the model
    (the model itself, or a diffusers model inside it)."""
    for module in model.modules():
        kind = type(module)
        methods = [name for name in _TAKING_PATHS if callable(getattr(kind, name, None))]
        if "set_attn_processor" in methods and not hasattr(kind, "attn_processors"):
            methods.remove("set_attn_processor")
        if not methods or not any(_is_replacement(m) for m in module.modules()):
            continue
        for name in methods:
            adapter = _TAKING_PATHS[name]
            if not isinstance(module.__dict__.get(name), adapter):
                setattr(module, name, adapter(module, name))


def _unreplaced_names():
    from zolvane.nn.modules import unreplaced_names

    return unreplaced_names()


@contextlib.contextmanager
def _as_before_the_walk(model):
    """``model`` as it was before the walk, for the length of a call of one of
    its methods: the place of every replacement holds the module it keeps, so
    that the method (and everything it calls: name patterns, class tests,
    offload hooks it adds again after loading adapters) sees the original
    model, its names and its classes, and hooks what the original holds.  The
    replacements go back afterwards, around the same modules; a replacement
    holding tensors or layers of its own, or one whose kept module cannot run
    alone, stays, named as before the walk (unreplaced_names)."""
    swapped = []
    for parent in list(model.modules()):
        for name, child in list(parent._modules.items()):
            if _is_replacement(child) and _stands_aside(child):
                parent._modules[name] = _kept_by(child)
                swapped.append((parent, name, child))
    try:
        with _unreplaced_names():
            yield
    finally:
        for parent, name, replacement in swapped:
            # Unless the method itself put another module there.
            if parent._modules.get(name) is _kept_by(replacement):
                parent._modules[name] = replacement


def _stands_aside(replacement) -> bool:
    return (replacement._kept_module_runs and not replacement._parameters and not replacement._buffers
            and list(replacement._modules) == [_KEPT])


class _ModelMethod:
    """A method of a model, looked up on its class at each call (so that later
    patches of the class run), set on the instance in its place.  A plain
    object (no bound method) so that copies of the model keep it."""

    def __init__(self, model, name):
        self.model = model
        self.name = name

    def call(self, *args, **kwargs):
        return getattr(type(self.model), self.name)(self.model, *args, **kwargs)


class _SetsProcessorsByEitherPath(_ModelMethod):
    """``set_attn_processor`` of a diffusers model holding replacements: a dict
    of processors may name a layer by its path now or by its path before the
    replacement (the same path without ``zolvane_wrapper_model``), as the
    user's dict or the one ``fuse_qkv_projections`` saved before the walk for
    ``unfuse_qkv_projections`` does."""

    def __call__(self, processor, *args, **kwargs):
        if isinstance(processor, dict):
            processor = _by_current_paths(self.model.attn_processors, processor)
        return self.call(processor, *args, **kwargs)


class _AsBeforeTheWalk(_ModelMethod):
    """A method run on the model as it was before the walk: target names, name
    patterns and saved keys are the original model's."""

    def __call__(self, *args, **kwargs):
        with _as_before_the_walk(self.model):
            return self.call(*args, **kwargs)


class _LoadsAdapters(_ModelMethod):
    """``load_lora_adapter`` run on the model as it was before the walk.  Keys naming a layer below a replacement by its path now (a state
    dict the model gave) are taken in the original form too.  Keys that no
    layer takes, and layers' keys the adapter lacks, are named in the original
    form too, in what the load returns and diffusers warns about: what fits
    loads, the rest is warned about, as on the original model."""

    def __call__(self, *args, **kwargs):
        # The adapter (a state dict, or where to load it from) is the method's
        # first argument, given by position or by name.
        method = getattr(type(self.model), self.name)
        call = inspect.signature(method).bind(self.model, *args, **kwargs)
        source, extra = list(call.signature.parameters)[1], call.arguments.get("kwargs", {})
        call.arguments[source] = _keys_before_walk(call.arguments[source])
        if "network_alphas" in extra:
            extra["network_alphas"] = _keys_before_walk(extra["network_alphas"])
        handle = self.model.register_load_state_dict_post_hook(_name_keys_before_walk)
        try:
            with _as_before_the_walk(self.model):
                return method(*call.args, **call.kwargs)
        finally:
            handle.remove()


def _keys_before_walk(entries):
    if not isinstance(entries, dict):
        return entries
    return {_path_before_walk(key): value for key, value in entries.items()}


def _name_keys_before_walk(model, incompatible_keys) -> None:
    # In place: the lists are what load_state_dict returns.
    for keys in (incompatible_keys.missing_keys, incompatible_keys.unexpected_keys):
        keys[:] = [_path_before_walk(key) for key in keys]


# The methods of a diffusers model that take layer paths from outside (or give
# them: saved adapters), and what runs in their place on a model holding
# replacements.  Layerwise casting's skip patterns and the cache configs'
# block identifiers are regular expressions over the original model's paths.
_TAKING_PATHS = {
    "set_attn_processor": _SetsProcessorsByEitherPath,
    "add_adapter": _AsBeforeTheWalk,
    "load_lora_adapter": _LoadsAdapters,
    "save_lora_adapter": _AsBeforeTheWalk,
    "set_adapters": _AsBeforeTheWalk,
    "enable_layerwise_casting": _AsBeforeTheWalk,
    "enable_cache": _AsBeforeTheWalk,
}


def _by_current_paths(current, processors: dict) -> dict:
    """``processors`` keyed by the paths of ``current`` (the model's processors
    now): a key that is no path now is taken as a path before the walk."""
    now_of = {_path_before_walk(path): path for path in current}
    return {key if key in current else now_of.get(key, key): value for key, value in processors.items()}


def _path_before_walk(path: str) -> str:
    return ".".join(part for part in path.split(".") if part != _KEPT)


_KEPT = "zolvane_wrapper_model"


transform = reshaper
