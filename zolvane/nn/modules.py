"""Replacement modules.

Every replacement derives from ``ZolvaneModuleWrapper``: it is built from the
module it replaces, keeps that module as its sub-module ``zolvane_wrapper_model``,
falls back to it for every attribute it does not hold itself (a write of such a
name goes there too), and runs its forward pass through the fused functional
ops.  A projection layer that a replacement fuses is read (its weight and
settings go into a fused kernel) only while it is exactly what that kernel
computes; a hooked, adapted or otherwise changed projection is called as a
module, so its hooks run (see ``zolvane.nn.layers``).  A replacement whose
fused kernels do not compute what the kept module would (autograd, hooks, a
patched class, an input dtype they do not take) runs the kept module as
written.
"""
import collections
import contextlib
import contextvars
import functools
import math
from dataclasses import dataclass
from typing import Optional, Tuple

import torch
from torch import nn, Tensor
from torch.nn import Parameter

import zolvane  # noqa: F401 - the package root loads the native op libraries

zolvane_cuda = torch.ops.zolvane_cuda

from zolvane.kernels.activations import ActivationType  # noqa: E402
from zolvane.kernels.utils import FUSED_FLOAT_DTYPES  # noqa: E402
from zolvane.nn.functional import (  # noqa: E402
    act_matmul_and_act,
    fuse_layer_norm_broadcast_add_mul_residual,
    fuse_linear_mul_residual,
    fuse_quant_fp8_linear_mul_residual,
    quant_fp8_act_matmul_and_act,
    skip_layer_norm,
    triton_apply_rope,
    triton_rms_norm_4d,
)
from zolvane.nn.layers import (  # noqa: E402
    computes_as_host,
    host_difference,
    is_observed,
    linear_act,
    linear_gate_residual,
    resolve_host,
)
from zolvane.utils import compat  # noqa: E402
from zolvane.utils.logging import logger  # noqa: E402
from zolvane.utils.types import is_fp8_type  # noqa: E402
from zolvane.nn.attention_processor import (  # noqa: E402
    FluxAttnProcessor2_0,
    FusedFluxAttnProcessor2_0,
    opt_scaled_dot_product_attention,
)

__all__ = [
    "ZolvaneModuleWrapper",
    "unreplaced_names",
    "GELU",
    "LayerNorm",
    "RMSNorm",
    "RMSNorm4D",
    "Timesteps",
    "AdaLayerNormZero",
    "AdaLayerNormZeroSingle",
    "FluxSingleTransformerBlock",
    "FluxTransformerBlock",
    "RMSNorm4Comfy",
    "RMSNorm4Comfy4D",
    "ModulationOut",
    "Fp8QuantLinear",
]

_KEPT = "zolvane_wrapper_model"
_FLOAT16_MAX = 65504


class ZolvaneModuleWrapper(nn.Module):
    """Base of every replacement: keeps the replaced module, answers every
    attribute it does not hold itself from it and writes such attributes
    there."""

    # Whether the kept module can still run on its own (see inference_road).
    _kept_module_runs = True
    # The host class whose computation the fused forward reproduces
    # ("module:Class"), and the methods of it that the fused forward stands in
    # for: a kept module whose class computes anything else runs itself (see
    # inference_road).  None: host code builds the replacement for layers it
    # knows.
    reproduces: Optional[str] = None
    reproduced_methods: Tuple[str, ...] = ("forward",)
    # Layers of the host that the fused forward computes itself instead of
    # calling them (an activation its GEMM applies as an epilogue):
    # (attribute, "module:Class", methods).  Each must compute as that class
    # does, unhooked, or the kept module runs.
    reproduced_layers: Tuple[Tuple[str, str, Tuple[str, ...]], ...] = ()
    # (host class, ((name, host function), ...), ((attribute, layer class,
    # ((name, function), ...)), ...)), resolved from the three above at the
    # first construction (see resolve_host).
    _host = None

    def __init__(self, org_model):
        super().__init__()
        self.zolvane_wrapper_model = org_model
        resolve_host(type(self))  # here, outside any trace

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # Every replacement's forward is an inference road: see inference_road.
        forward = cls.__dict__.get("forward")
        if forward is not None and not getattr(forward, "_road_decided", False):
            cls.forward = inference_road(forward)

    def __setstate__(self, state):
        super().__setstate__(state)
        # Unpickled, the wrapper was not constructed: here, not at its first
        # call (which a compiler may trace, and cannot trace an import).
        resolve_host(type(self))

    def forward(self, *args, **kwargs):
        return self.zolvane_wrapper_model(*args, **kwargs)

    def _run_kept(self, kept, *args, **kwargs):
        """The kept module's call standing in for this forward's (see
        inference_road)."""
        return kept(*args, **kwargs)

    def __getattr__(self, attr_name):
        # Reached only when the ordinary lookup failed (a missing attribute):
        # the wrapper's own modules, parameters and buffers first, as
        # nn.Module has them, then the kept module.  Plain attribute and
        # mapping reads only, so that TorchDynamo traces the fall-back.
        state = self.__dict__
        for store in ("_modules", "_parameters", "_buffers"):
            entries = state.get(store)
            if entries is not None and attr_name in entries:
                return entries[attr_name]
        modules = state.get("_modules")  # None before __init__ (copy, unpickling)
        kept = None if modules is None else modules.get(_KEPT)
        if kept is None:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr_name}'")
        if attr_name[:1] == "_":  # _is_private, inline: every fall-back read passes here
            return _private_part(self, kept, attr_name)
        return getattr(kept, attr_name)

    # Writes follow the reads: a name the kept module answers is the kept
    # module's, so that a layer, parameter or setting assigned (or deleted) on
    # the replacement is what every road sees - the fused forward, the kept
    # module run as written, state_dict() and a compiled graph.  The
    # replacement's own entries, and names that neither answers, are its own;
    # a name deleted from the kept module through the replacement stays the
    # kept module's (set again, it is where the module's forward reads it).
    # Private names (see _private_part) are the replacement's own unless they
    # name a parameter, buffer or sub-module of the kept module.

    def __setattr__(self, name, value):
        _write(self, name, "__setattr__", value)

    def __delattr__(self, name):
        holder = _holder_of(self, name)
        if holder is None and not _answers_itself(self, name) and not _is_private(name):
            # A name that neither has: the kept module's error.
            holder = self.__dict__.get("_modules", {}).get(_KEPT)
        if holder is None:
            super().__delattr__(name)
        else:
            delattr(holder, name)
            # name -> the module it was deleted from, where a write of it goes
            self.__dict__.setdefault("_deleted_names", {})[name] = holder

    def register_parameter(self, name, param):
        _write(self, name, "register_parameter", param)

    def register_buffer(self, name, tensor, persistent=True):
        _write(self, name, "register_buffer", tensor, persistent)

    def add_module(self, name, module):
        _write(self, name, "add_module", module)

    def _name_holders(self):
        """The modules whose names this replacement answers when it does not
        hold them itself, in the order its reads look (the kept module)."""
        kept = self.__dict__["_modules"].get(_KEPT)
        return () if kept is None else (kept,)

    def named_modules(self, memo=None, prefix="", remove_duplicate=True):
        if _names_unreplaced():
            return _named_as_unreplaced(self, memo, prefix, remove_duplicate)
        return super().named_modules(memo, prefix, remove_duplicate)

    def named_children(self):
        if _names_unreplaced():
            return _children_as_unreplaced(self)
        return super().named_children()

    def children(self):
        # The module tree, whatever the names: what moves, casts or switches
        # every module (to(), train(), apply()) must reach the kept module.
        for _, module in super().named_children():
            yield module

    def state_dict(self, *args, destination=None, prefix="", keep_vars=False):
        if args or not _names_unreplaced():
            return super().state_dict(*args, destination=destination, prefix=prefix, keep_vars=keep_vars)
        return _state_dict_as_unreplaced(self, destination, prefix, keep_vars)

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        # A checkpoint of the model before its layers were replaced names the kept
        # module's entries without the wrapper's own level: route them there.
        own = set(self._modules) | set(self._parameters) | set(self._buffers)
        for key in [k for k in state_dict if k.startswith(prefix)]:
            rest = key[len(prefix):]
            if rest.split(".", 1)[0] not in own:
                routed = prefix + _KEPT + "." + rest
                if routed not in state_dict:
                    state_dict[routed] = state_dict.pop(key)
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                                      error_msgs)

    def __repr__(self):
        kept = self.__dict__["_modules"][_KEPT]
        text = kept.__repr__()
        lines = text.split("\n") if text else []
        result = "ZolvaneWrapper." + kept._get_name() + "("
        if len(lines) == 1:
            result += lines[0]
        elif lines:
            result += "\n  " + "\n  ".join(lines) + "\n"
        return result + ")"


# Whether the replaced models of this context are named as before their layers
# were replaced (see unreplaced_names).
_UNREPLACED_NAMES = contextvars.ContextVar("zolvane_unreplaced_names", default=False)


@contextlib.contextmanager
def unreplaced_names():
    """Within it, every replaced model names its modules, parameters, buffers
    and state_dict() entries as the model did before its layers were replaced:
    a replacement and the module it keeps stand at the replaced module's path,
    the kept module's entries and sub-modules below it, without the
    ``zolvane_wrapper_model`` level; a replacement's ``named_children()`` are
    the kept module's (and its own others).  For code that matches layer names
    given from outside (adapter loaders: keys named after the original model;
    name patterns of hook helpers).  Outside it, names follow the module tree,
    ``zolvane_wrapper_model`` included; loading a state dict and reaching a
    sub-module by its path (``get_submodule``) take either form at any time."""
    token = _UNREPLACED_NAMES.set(True)
    try:
        yield
    finally:
        _UNREPLACED_NAMES.reset(token)


def _names_unreplaced() -> bool:
    # Never while a compiler traces (a forward walking its parameters): the
    # names are asked for by loaders, outside any trace, and TorchDynamo
    # cannot read a context variable.
    return not torch.compiler.is_compiling() and _UNREPLACED_NAMES.get()


def _named_as_unreplaced(wrapper, memo, prefix, remove_duplicate):
    # torch's named_modules, with the kept module at the replacement's path.
    if memo is None:
        memo = set()
    if wrapper in memo:
        return
    if remove_duplicate:
        memo.add(wrapper)
    yield prefix, wrapper
    for name, module in wrapper._modules.items():
        if module is not None:
            path = prefix if name == _KEPT else prefix + ("." if prefix else "") + name
            yield from module.named_modules(memo, path, remove_duplicate)


def _children_as_unreplaced(wrapper):
    # A walk from child to child by name (diffusers' layerwise casting builds
    # its paths so) reaches the kept module's children at the replaced
    # module's path.
    own = wrapper._modules
    kept = own.get(_KEPT)
    seen = set()
    for name, module in own.items():
        if name != _KEPT and module is not None and module not in seen:
            seen.add(module)
            yield name, module
    if kept is not None:
        for name, module in kept.named_children():
            if name not in own and module not in seen:
                seen.add(module)
                yield name, module


def _state_dict_as_unreplaced(wrapper, destination, prefix, keep_vars):
    """``wrapper``'s state_dict entries (and their metadata) with the kept
    module's at the replacement's own prefix."""
    entries = nn.Module.state_dict(wrapper, prefix=prefix, keep_vars=keep_vars)
    if destination is None:
        destination = collections.OrderedDict()
        destination._metadata = collections.OrderedDict()
    kept = prefix + _KEPT

    def unkept(key):
        if key == kept:
            return prefix[:-1]
        return prefix + key[len(kept) + 1:] if key.startswith(kept + ".") else key

    for key, value in entries.items():
        destination[unkept(key)] = value
    if hasattr(destination, "_metadata"):
        for key, value in getattr(entries, "_metadata", {}).items():
            destination._metadata[unkept(key)] = value
    return destination


def _needs_autograd(wrapper, args, kwargs) -> bool:
    """Grad mode is on and a parameter or a tensor argument requires grad."""
    if not torch.is_grad_enabled():
        return False
    for value in (*args, *kwargs.values()):
        items = value if isinstance(value, (tuple, list)) else (value,)
        if any(isinstance(item, Tensor) and item.requires_grad for item in items):
            return True
    return any(p.requires_grad for p in wrapper.parameters())


def _kept_road_reason(wrapper, args, kwargs) -> Optional[str]:
    kept = wrapper._modules.get(_KEPT)
    if kept is None:
        return None
    if _needs_autograd(wrapper, args, kwargs):
        return "autograd needs it (grad mode is on and a parameter or an input requires grad)"
    # The input a forward computes on: its first argument (keyword arguments
    # come in the order the caller gives them).
    operand = args[0] if args else next(iter(kwargs.values()), None)
    if isinstance(operand, Tensor) and operand.dtype not in FUSED_FLOAT_DTYPES and _host_only_dtype(operand.dtype):
        return f"its input is {operand.dtype}, which its fused kernels do not compute with"
    if is_observed(kept):
        return "it has hooks (they run only when it is called)"
    return host_difference(type(wrapper), kept)


def _host_only_dtype(dtype: torch.dtype) -> bool:
    """A floating dtype that no fused road computes with (float64): the
    replaced module computes it as written.  fp8 inputs are the fp8 road's."""
    return dtype.is_floating_point and not is_fp8_type(dtype)


def inference_road(method):
    """Runs a replacement's fused ``method`` only where the fused kernels compute
    what the kept module would.  They are inference kernels of a few dtypes:
    when autograd needs the computation, when the input is of a floating dtype
    they do not compute with (float64), when the kept module is hooked (a
    hook casting its weights, moving them to the device), and when its class
    is not the host class the replacement reproduces (a subclass with a
    forward of its own, a method patched on the class), the kept module's own
    method runs instead (its forward through the module call, so that its
    hooks run).  The user is told of the switch once (see _tell_kept_road)."""

    @functools.wraps(method)
    def road(self, *args, **kwargs):
        reason = _kept_road_reason(self, args, kwargs)
        if reason is None:
            return method(self, *args, **kwargs)
        kept = self._modules[_KEPT]
        if not self._kept_module_runs:
            raise RuntimeError(
                f"{type(self).__name__} runs for inference only and cannot hand this call to the "
                f"{type(kept).__name__} it replaced, which gave its tensors up to it: {reason}. "
                "Call it under torch.no_grad() or torch.inference_mode(), without hooks on the replaced module."
            )
        _tell_kept_road(self, kept, reason)
        if method.__name__ == "forward":
            return self._run_kept(kept, *args, **kwargs)
        return getattr(kept, method.__name__)(*args, **kwargs)

    road._road_decided = True
    return road


_KEPT_ROAD_MESSAGE = "%s runs the %s it replaced: %s"


def _tell_kept_road(wrapper, kept, reason: str) -> None:
    """Tells the user that ``wrapper`` hands its call to the module it keeps:
    once per module when it runs eagerly, once per process and kind of switch
    when a compiler traces it (see _tell_while_tracing)."""
    names = (type(wrapper).__name__, type(kept).__name__)
    if torch.compiler.is_compiling():
        _tell_while_tracing(*names, reason)
    elif not wrapper.__dict__.get("_kept_road_logged", False):
        wrapper.__dict__["_kept_road_logged"] = True
        logger.info(_KEPT_ROAD_MESSAGE, *names, reason)


_told_while_tracing = set()


@torch.compiler.assume_constant_result
def _tell_while_tracing(replacement: str, kept: str, reason: str) -> bool:
    # TorchDynamo cannot put a logger call in a graph (it would break the graph
    # there); a function so marked it runs itself while tracing and puts its
    # result in the graph as a constant.  So the message is logged at the
    # trace, outside the graph, and the compiled code carries nothing of it.
    told = (replacement, kept, reason)
    if told not in _told_while_tracing:
        _told_while_tracing.add(told)
        logger.info(_KEPT_ROAD_MESSAGE, *told)
    return True


def _runs_no_fused_kernel(method):
    """Marks a replacement's forward that only calls modules: it needs no
    inference road."""
    method._road_decided = True
    return method


def _answers_itself(module: nn.Module, name: str) -> bool:
    """Whether ``module`` holds ``name`` without any fall-back: its own
    attribute, parameter, buffer or sub-module, or its class's."""
    state = module.__dict__
    return (
        name in state
        or any(name in state.get(store, ()) for store in ("_parameters", "_buffers", "_modules"))
        or hasattr(type(module), name)
    )


def _answers(module: nn.Module, name: str) -> bool:
    """Whether reading ``name`` on ``module`` finds it (a replacement also
    through what it keeps), without running a property or a fall-back.  For a
    private name, only the module's parameters, buffers and sub-modules count
    (see _private_part)."""
    if _is_private(name):
        found = _stores_hold(module, name)
    else:
        found = _answers_itself(module, name)
    return found or (isinstance(module, ZolvaneModuleWrapper) and _holder_of(module, name) is not None)


_STORES = ("_parameters", "_buffers", "_modules")


def _stores_hold(module: nn.Module, name: str) -> bool:
    state = module.__dict__
    return any(name in state.get(store, ()) for store in _STORES)


def _is_private(name: str) -> bool:
    return name[:1] == "_"


def _private_part(wrapper, kept, name):
    """A private name (a leading underscore) read on ``wrapper`` that it does not
    hold.  Other libraries keep their bookkeeping of a module in such plain
    attributes of that very object (accelerate's ``_hf_hook`` and
    ``_old_forward``, diffusers' hook registry ``_diffusers_hook``) and find it
    with ``hasattr``: it answers for the module it was set on, never for a
    replacement through what it keeps, so that a hook is removed from the
    module it was added to.  Only the kept module's parameters, buffers and
    sub-modules (the layer's own parts, whatever their names) are read
    through."""
    module = kept
    while module is not None:
        state = module.__dict__
        for store in _STORES:
            entries = state.get(store)
            if entries is not None and name in entries:
                return entries[name]
        module = state["_modules"].get(_KEPT) if isinstance(module, ZolvaneModuleWrapper) else None
    raise AttributeError(f"'{type(wrapper).__name__}' object has no attribute '{name}'")


def _write(wrapper, name, method, *args) -> None:
    """``wrapper``'s write ``method`` (a ``torch.nn.Module`` method taking the
    name first) of ``name``, made on the module that holds the name."""
    holder = _holder_of(wrapper, name)
    if holder is None:
        getattr(nn.Module, method)(wrapper, name, *args)
    else:
        getattr(holder, method)(name, *args)


def _holder_of(wrapper, name):
    """The module a write of ``name`` on ``wrapper`` goes to when that is not
    ``wrapper`` itself: the first of the modules it reads through that answers
    the name, unless the wrapper holds the name itself; else the module the
    name was deleted from through ``wrapper``, if any; else None."""
    if _answers_itself(wrapper, name):
        return None
    modules = wrapper.__dict__.get("_modules")
    if modules is None or _KEPT not in modules:  # before the kept module is set
        return None
    for holder in wrapper._name_holders():
        if _answers(holder, name):
            return holder
    return wrapper.__dict__.get("_deleted_names", {}).get(name)


def _clip_float16(x: Tensor) -> Tensor:
    if x.dtype == torch.float16:
        return x.clip(-_FLOAT16_MAX, _FLOAT16_MAX)
    return x


class GELU(ZolvaneModuleWrapper):
    """diffusers' GELU projection as one GEMM with the activation as epilogue."""

    reproduces = "diffusers.models.activations:GELU"
    reproduced_methods = ("forward", "gelu")

    def forward(self, hidden_states):
        return linear_act(hidden_states, self.proj, post_act=_gelu_activation(self.approximate))


def _gelu_activation(approximate: str) -> ActivationType:
    """The fused activation of a GELU of ``approximate`` ("tanh" or "none")."""
    return ActivationType.GELU_TANH if approximate == "tanh" else ActivationType.GELU


class LayerNorm(ZolvaneModuleWrapper):
    """``torch.nn.LayerNorm`` as one fused row kernel, writing into ``out`` when
    one is given (on either road)."""

    reproduces = "torch.nn:LayerNorm"

    def forward(self, input: "Tensor", out: "Optional[Tensor]" = None) -> "Tensor":
        return skip_layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps, out=out)

    def _run_kept(self, kept, input, out=None):
        result = kept(input)
        return result if out is None else out.copy_(result)


# norm_modulate asks about layer norms that no replacement keeps too.
resolve_host(LayerNorm)


def _rms_norm(hidden_states, normalized_shape, weight, bias, eps, dtype, strided_4d=True):
    """The RMS norm of ``hidden_states`` as a tensor of ``dtype`` (the kernels
    round the normalized rows to it before the weight multiplies them).  The 4-D
    kernel reads (batch, heads, tokens, channels) through its strides; other
    ranks (every rank without ``strided_4d``) go to the row kernel, which
    normalizes the trailing dimensions."""
    if hidden_states.shape[-1] != normalized_shape[-1]:
        # As the host's product with the weight would refuse it (a per-head
        # norm given heads of another size: the attention's head count is off).
        raise RuntimeError(f"RMS norm of size {normalized_shape[-1]} given an input whose last dimension is "
                           f"{hidden_states.shape[-1]} (input shape {tuple(hidden_states.shape)})")
    out = None
    if dtype != hidden_states.dtype:
        out = hidden_states.new_empty(hidden_states.shape, dtype=dtype)
    if strided_4d and hidden_states.dim() == 4:
        return triton_rms_norm_4d(hidden_states, normalized_shape, weight, bias, eps, out=out)
    return skip_layer_norm(hidden_states, normalized_shape, weight, bias, eps, rms_norm=True, out=out)


def _diffusers_rms_norm_dtype(hidden_states, weight, bias):
    """What diffusers' RMS norm returns: the input's dtype without a weight; a
    half-precision weight's dtype; else the product of the float32 normalized
    input and the weight (and the bias)."""
    if weight is None:
        return hidden_states.dtype
    if weight.dtype in (torch.float16, torch.bfloat16):
        dtype = weight.dtype
    else:
        dtype = torch.promote_types(torch.promote_types(hidden_states.dtype, torch.float32), weight.dtype)
    return dtype if bias is None else torch.promote_types(dtype, bias.dtype)


class RMSNorm(ZolvaneModuleWrapper):
    """diffusers' RMS norm through the row kernel (any rank)."""

    reproduces = "diffusers.models.normalization:RMSNorm"

    def forward(self, hidden_states):
        weight, bias = self.weight, getattr(self, "bias", None)
        dtype = _diffusers_rms_norm_dtype(hidden_states, weight, bias)
        return _rms_norm(hidden_states, self.dim, weight, bias, self.eps, dtype, strided_4d=False)


class RMSNorm4D(ZolvaneModuleWrapper):
    """diffusers' RMS norm: per-head 4-D inputs through the strided 4-D kernel,
    inputs of other ranks through the row kernel."""

    reproduces = "diffusers.models.normalization:RMSNorm"

    def forward(self, hidden_states):
        weight, bias = self.weight, getattr(self, "bias", None)
        dtype = _diffusers_rms_norm_dtype(hidden_states, weight, bias)
        return _rms_norm(hidden_states, self.dim, weight, bias, self.eps, dtype)


def timestep_table(timesteps, num_channels, downscale_freq_shift=0, scale=1, flip_sin_to_cos=True,
                   max_period=10000):
    """The sinusoidal table of 1-D ``timesteps`` (float32, ``num_channels`` wide)
    as one native op call; an odd width ends with a zero column."""
    half_dim = num_channels // 2
    emb = zolvane_cuda.cuda_timestep_embedding.default(
        timesteps,
        timesteps.shape[0],
        half_dim,
        0,
        half_dim,
        torch.float32,
        timesteps.device,
        False,
        -math.log(max_period),
        half_dim - downscale_freq_shift,
        scale,
        flip_sin_to_cos,
    )
    if num_channels % 2 == 1:
        emb = nn.functional.pad(emb, (0, 1, 0, 0))
    return emb


class Timesteps(ZolvaneModuleWrapper):
    """diffusers' sinusoidal timestep projection as one native op call."""

    reproduces = "diffusers.models.embeddings:Timesteps"

    def forward(self, timesteps):
        if len(timesteps.shape) != 1:
            raise AssertionError(f"Timesteps expects a 1-D tensor of timesteps, got shape {tuple(timesteps.shape)}")
        if torch.jit.is_tracing():
            # TorchScript's tracer cannot record the native op's device
            # argument; the kept projection computes the same table.
            return self.zolvane_wrapper_model(timesteps)
        return timestep_table(timesteps, self.num_channels, self.downscale_freq_shift, self.scale,
                              self.flip_sin_to_cos)


def _is_layer_norm(norm) -> bool:
    """Whether ``norm`` may run as the fused layer-norm kernel: the replacement
    ``LayerNorm`` or a ``torch.nn.LayerNorm``, as long as what it keeps (or
    is) computes the plain layer norm and nothing hooks its calls."""
    if isinstance(norm, LayerNorm):
        if is_observed(norm):
            return False
        norm = norm.zolvane_wrapper_model
    return computes_as_host(LayerNorm, norm) and not is_observed(norm)


def norm_modulate(x, norm, scale, shift=None):
    """``norm(x) * (1 + scale) + shift``, ``scale`` and ``shift`` holding one row
    per batch item ((B, N) or (B, 1, N)) and a missing shift counting as zero: one
    fused op for a layer norm that may be read, the norm called otherwise.
    Batches broadcast as the formula does in torch (text of one item against
    the conditioning of several gives several)."""
    if scale.dim() == x.dim() - 1:
        scale = scale.unsqueeze(1)
    if shift is None:
        shift = torch.zeros_like(scale)
    elif shift.dim() == x.dim() - 1:
        shift = shift.unsqueeze(1)
    if _is_layer_norm(norm):
        # The formula's shape and dtype: what x, scale and shift broadcast and
        # promote to (shapes that do not broadcast raise torch's error).
        shape = compat.broadcast_shapes(x.shape, scale.shape, shift.shape)
        dtype = torch.promote_types(torch.promote_types(x.dtype, scale.dtype), shift.dtype)
        # An input of one item against rows of several: the op reads the
        # expanded batch from that item.
        x = x.expand(shape)
        out = None if dtype == x.dtype else x.new_empty(shape, dtype=dtype)
        return fuse_layer_norm_broadcast_add_mul_residual(
            x, norm.normalized_shape, norm.weight, norm.bias, norm.eps, 1, scale, shift, out=out
        )
    return norm(x) * (1 + scale) + shift


class AdaLayerNormZero(ZolvaneModuleWrapper):
    reproduces = "diffusers.models.normalization:AdaLayerNormZero"

    def forward(
        self,
        x: "torch.Tensor",
        timestep: "Optional[torch.Tensor]" = None,
        class_labels: "Optional[torch.LongTensor]" = None,
        hidden_dtype: "Optional[torch.dtype]" = None,
        emb: "Optional[torch.Tensor]" = None,
    ):
        if self.emb is not None:
            emb = self.emb(timestep, class_labels, hidden_dtype=hidden_dtype)
        emb = self.linear(self.silu(emb))
        shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = emb.chunk(6, dim=1)
        x = norm_modulate(x, self.norm, scale_msa, shift_msa)
        return x, gate_msa, shift_mlp, scale_mlp, gate_mlp


class AdaLayerNormZeroSingle(ZolvaneModuleWrapper):
    reproduces = "diffusers.models.normalization:AdaLayerNormZeroSingle"

    def forward(self, x: "torch.Tensor", emb: "Optional[torch.Tensor]" = None):
        emb = self.linear(self.silu(emb))
        shift_msa, scale_msa, gate_msa = emb.chunk(3, dim=1)
        x = norm_modulate(x, self.norm, scale_msa, shift_msa)
        return x, gate_msa


_PACKAGE_PROCESSORS = (FluxAttnProcessor2_0, FusedFluxAttnProcessor2_0)


def _package_processor_for(processor):
    """The package's processor class standing in for ``processor`` when it is an
    instance of exactly one of diffusers' Flux processor classes and that class
    still computes as diffusers wrote it (the host rule of the replacement
    modules, see computes_as_host: a patch of its ``__call__`` keeps the stock
    processor): the one of the same projections, separate q/k/v or fused
    ``to_qkv``.  The class says which projections it reads, not the layer's
    ``fused_projections``: undoing fused projections sets the unfused processor
    back but leaves the flag (and ``to_qkv``) in place.  None for any other
    processor, a subclass included, which is the host's own choice and
    stays."""
    kind = type(processor)
    for package in _PACKAGE_PROCESSORS:
        resolve_host(package)
        if kind is package._host[0]:
            return package if computes_as_host(package, processor) else None
    return None


def _adopt_flux_attention(attn) -> None:
    """Installs the package's processor on the kept block's attention layer, and
    has every later ``set_processor`` on it (what ``fuse_qkv_projections`` and
    ``set_attn_processor`` call) swap a stock processor the moment it is set."""
    if not isinstance(attn.__dict__.get("set_processor"), _SwapsStockProcessor):
        attn.set_processor = _SwapsStockProcessor(attn)
    _install_flux_attention_processor(attn)


class _SwapsStockProcessor:
    """``set_processor`` of an attention layer that a Flux block replacement
    runs: sets the processor as the layer's class does, then puts the package's
    processor in place of a stock one.  Swapped here, outside any forward, the
    processor is the layer's own attribute by the time a compiler traces the
    block; a processor made and inspected inside a trace cannot be captured.
    A plain object (no bound method) so that copies of the model keep it."""

    def __init__(self, attn):
        self.attn = attn

    def __call__(self, processor) -> None:
        # The class's method as it is now, so that later patches of it run.
        type(self.attn).set_processor(self.attn, processor)
        _install_flux_attention_processor(self.attn)


def _install_flux_attention_processor(attn) -> bool:
    """Keeps the package's processor on the layer exactly while it stands in for
    a stock processor whose class computes as diffusers wrote it: a stock
    processor is swapped for the package's, and the package's puts its stock
    one back once that class is patched, so that the layer calls the patched
    processor itself (its keyword arguments included).  Returns whether the
    block's fused forward may run (see _runs_own_processor)."""
    processor = attn.processor
    if isinstance(processor, _PACKAGE_PROCESSORS):
        if processor.computes_as_stock():
            return True
        if type(processor) in _PACKAGE_PROCESSORS:  # a subclass is the host's own choice
            attn.set_processor(processor.stock)
        return False
    wanted = _package_processor_for(processor)
    if wanted is None:
        return False
    attn.set_processor(wanted(processor))
    return True


def _runs_own_processor(attn) -> bool:
    """The replacement's forward relies on the package's processors (subclasses
    included) computing what the stock processor they stand in for does; with
    any other processor the kept block runs as written."""
    processor = attn.processor
    return isinstance(processor, _PACKAGE_PROCESSORS) and processor.computes_as_stock()


def _runs_fused_attention(attn) -> bool:
    """Whether the block's fused forward may run.  A stock processor assigned
    to the layer directly (not through ``set_processor``), or a patch of its
    class, is taken into account at the next eager call; traced, the block
    runs as written whenever the package's processor does not compute as the
    stock one (which then runs in its place)."""
    if torch.compiler.is_compiling():
        return _runs_own_processor(attn)
    return _install_flux_attention_processor(attn)


class FluxSingleTransformerBlock(ZolvaneModuleWrapper):
    reproduces = "diffusers.models.transformers.transformer_flux:FluxSingleTransformerBlock"
    # The MLP projection's GEMM applies the activation as its epilogue.
    reproduced_layers = (("act_mlp", "torch.nn:GELU", ("forward",)),)

    def __init__(self, org_model):
        super().__init__(org_model)
        _adopt_flux_attention(self.attn)

    def forward(
        self,
        hidden_states: "torch.FloatTensor",
        temb: "torch.FloatTensor",
        image_rotary_emb=None,
        joint_attention_kwargs=None,
    ):
        if not _runs_fused_attention(self.attn):
            # A processor of the host's own: the block runs as it was written.
            return self.zolvane_wrapper_model(hidden_states, temb, image_rotary_emb, joint_attention_kwargs)
        residual = hidden_states
        norm_hidden_states, gate = self.norm(hidden_states, emb=temb)
        mlp_hidden_states = linear_act(
            norm_hidden_states, self.proj_mlp, post_act=_gelu_activation(self.act_mlp.approximate)
        )
        joint_attention_kwargs = joint_attention_kwargs or {}
        attn_output = self.attn(
            hidden_states=norm_hidden_states, image_rotary_emb=image_rotary_emb, **joint_attention_kwargs
        )
        hidden_states = torch.cat([attn_output, mlp_hidden_states], dim=2)
        hidden_states = linear_gate_residual(hidden_states, self.proj_out, gate, residual)
        return _clip_float16(hidden_states)


class FluxTransformerBlock(ZolvaneModuleWrapper):
    reproduces = "diffusers.models.transformers.transformer_flux:FluxTransformerBlock"

    def __init__(self, org_model):
        super().__init__(org_model)
        _adopt_flux_attention(self.attn)

    def forward(
        self,
        hidden_states: "torch.FloatTensor",
        encoder_hidden_states: "torch.FloatTensor",
        temb: "torch.FloatTensor",
        image_rotary_emb=None,
        joint_attention_kwargs=None,
    ):
        if not _runs_fused_attention(self.attn):
            # A processor of the host's own: the block runs as it was written.
            return self.zolvane_wrapper_model(
                hidden_states, encoder_hidden_states, temb, image_rotary_emb, joint_attention_kwargs
            )
        norm_hidden_states, gate_msa, shift_mlp, scale_mlp, gate_mlp = self.norm1(hidden_states, emb=temb)
        norm_encoder_hidden_states, c_gate_msa, c_shift_mlp, c_scale_mlp, c_gate_mlp = self.norm1_context(
            encoder_hidden_states, emb=temb
        )
        joint_attention_kwargs = joint_attention_kwargs or {}
        attention_outputs = self.attn(
            hidden_states=norm_hidden_states,
            encoder_hidden_states=norm_encoder_hidden_states,
            image_rotary_emb=image_rotary_emb,
            **joint_attention_kwargs,
        )
        # A third value (image-prompt attention) joins the image stream at the end.
        if len(attention_outputs) == 3:
            attn_output, context_attn_output, ip_attn_output = attention_outputs
        else:
            attn_output, context_attn_output = attention_outputs
            ip_attn_output = None

        hidden_states = hidden_states + gate_msa.unsqueeze(1) * attn_output
        norm_hidden_states = norm_modulate(hidden_states, self.norm2, scale_mlp, shift_mlp)
        hidden_states = hidden_states + gate_mlp.unsqueeze(1) * self.ff(norm_hidden_states)
        if ip_attn_output is not None:
            hidden_states = hidden_states + ip_attn_output

        encoder_hidden_states = encoder_hidden_states + c_gate_msa.unsqueeze(1) * context_attn_output
        norm_encoder_hidden_states = norm_modulate(
            encoder_hidden_states, self.norm2_context, c_scale_mlp, c_shift_mlp
        )
        context_ff_output = self.ff_context(norm_encoder_hidden_states)
        encoder_hidden_states = encoder_hidden_states + c_gate_mlp.unsqueeze(1) * context_ff_output
        return _clip_float16(encoder_hidden_states), hidden_states


class RMSNorm4Comfy(ZolvaneModuleWrapper):
    """ComfyUI's Flux RMS norm (parameter ``scale``, epsilon 1e-6) through the
    row kernel (any rank)."""

    def forward(self, hidden_states):
        scale = self.scale
        # The host computes (x * rrms).to(x.dtype) * scale: the promoted dtype.
        dtype = torch.promote_types(hidden_states.dtype, scale.dtype)
        return _rms_norm(hidden_states, scale.shape, scale, None, 1e-6, dtype, strided_4d=False)


class RMSNorm4Comfy4D(ZolvaneModuleWrapper):
    """ComfyUI's Flux RMS norm: 4-D inputs through the strided 4-D kernel,
    other ranks through the row kernel."""

    def forward(self, hidden_states):
        scale = self.scale
        dtype = torch.promote_types(hidden_states.dtype, scale.dtype)
        return _rms_norm(hidden_states, scale.shape, scale, None, 1e-6, dtype)


@dataclass
class ModulationOut:
    shift: "Tensor"
    scale: "Tensor"
    gate: "Tensor"


class Fp8QuantLinear(ZolvaneModuleWrapper):
    """The fp8 quantized linear layer as one fused op: the fused fp8 GEMM for
    layers up to 8192 input features, the scaled matmul (and a row epilogue for
    per-token or per-channel scales) above that or when it is forced."""

    reproduces = "zolvane.quantization.lowbits:Fp8QuantLinear"

    def fused_base_layer(self):
        # Fused forwards of enclosing blocks read the kept quantized layer.
        return self._modules.get("zolvane_wrapper_model")

    def forward(self, x: "torch.Tensor") -> "torch.Tensor":
        weight = self.weight
        if x.dtype == weight.dtype:
            x = x.to(self.dtype)
        if x.dtype not in (torch.float16, torch.bfloat16):
            raise AssertionError(f"Fp8QuantLinear computes in float16 or bfloat16, got input of {x.dtype}")
        return quant_fp8_act_matmul_and_act(
            x,
            weight,
            self.w_scale.to(torch.float32),
            self.bias,
            act_per_tensor=self.act_per_tensor,
            weight_per_tensor=self.weight_per_tensor,
        )


# ComfyUI-side replacements
#
# Host code builds these around layers of its own Flux model; nothing registers
# them.  Each reads the kept layer's weights and settings on every call and runs
# the fused ops, each projection on the road the layer rule of zolvane.nn.layers
# gives it.


class LoraLinear(ZolvaneModuleWrapper):
    """A host LoRA linear layer (base layer ``linear`` plus ``cal_lora_states``).

    Attributes resolve to the base layer first, so fusing modules read the GEMM
    operands (``weight``, ``bias``, fp8 settings) from here, and the LoRA delta
    through ``cal_lora_states``."""

    # The fused forwards read the base layer and add ``cal_lora_states``.
    adds_lora_term = True

    def fused_base_layer(self):
        return getattr(self._modules.get("zolvane_wrapper_model"), "linear", None)

    def __getattr__(self, attr_name):
        try:
            base = self.__dict__["_modules"]["zolvane_wrapper_model"].linear
        except (KeyError, AttributeError):
            base = None
        if base is not None:
            try:
                return _private_part(self, base, attr_name) if _is_private(attr_name) else getattr(base, attr_name)
            except AttributeError:
                # Only a missing name falls through: a property of the base
                # layer that fails for another reason reports its own error.
                pass
        # ``linear`` itself, ``cal_lora_states`` and the wrapper's own entries.
        return super().__getattr__(attr_name)

    def _name_holders(self):
        # Writes go where reads look: the base layer first, then the LoRA module.
        kept = self.__dict__["_modules"].get(_KEPT)
        base = None if kept is None else getattr(kept, "linear", None)
        return tuple(module for module in (base, kept) if isinstance(module, nn.Module))

    @_runs_no_fused_kernel
    def forward(self, input: torch.Tensor, *args, **kwargs) -> torch.Tensor:
        out = self.linear(input, *args, **kwargs)
        lora_states = self.cal_lora_states(input)
        if lora_states is not None:
            out += lora_states
        return out


def _nan_to_num_float16(x):
    # Keep float16 activations finite: the next block would turn inf into NaN.
    if x.dtype == torch.float16:
        return torch.nan_to_num(x, nan=0.0, posinf=65504, neginf=-65504)
    return x


def _split_heads(qkv, num_heads):
    """(B, L, 3 * H * D) -> three (B, H, L, D) views: q for all heads, then k,
    then v, each head-major."""
    q, k, v = qkv.view(qkv.shape[0], qkv.shape[1], 3, num_heads, -1).permute(2, 0, 3, 1, 4)
    return q, k, v


class Modulation(ZolvaneModuleWrapper):
    """SiLU, modulation linear and LoRA delta as one fused GEMM, cut into one or
    two ``ModulationOut`` records of (B, 1, D) views."""

    def forward(self, vec: Tensor) -> tuple:
        out = linear_act(vec, self.lin, pre_act=ActivationType.SILU)
        chunks = out[:, None, :].chunk(self.multiplier, dim=-1)
        return (
            ModulationOut(*chunks[:3]),
            ModulationOut(*chunks[3:]) if self.is_double else None,
        )


def optimize_attention_for_comfy(q: Tensor, k: Tensor, v: Tensor, pe: Tensor) -> Tensor:
    """Rotary embedding of ``q`` and ``k`` (B, H, L, D) by ``pe``, attention, and
    the heads merged into (B, L, H * D)."""
    q, k = triton_apply_rope(q, k, pe)
    heads = q.shape[1]
    b, _, _, dim_head = q.shape
    out = opt_scaled_dot_product_attention(q, k, v)
    return out.transpose(1, 2).reshape(b, -1, heads * dim_head)


class DoubleStreamBlock(ZolvaneModuleWrapper):
    """ComfyUI's double-stream Flux block: per stream a fused norm-modulation, a
    joint rotary attention (text tokens first), a fused gated output projection
    and a fused GELU (tanh) first MLP layer."""

    def _stream_qkv(self, x, norm, mod, attn):
        modulated = norm_modulate(x, norm, mod.scale, mod.shift)
        q, k, v = _split_heads(attn.qkv(modulated), self.num_heads)
        q, k = attn.norm(q, k, v)
        return q, k, v

    def _stream_out(self, x, attn_out, proj, mod1, norm2, mod2, mlp):
        x = linear_gate_residual(attn_out, proj, mod1.gate, x)
        modulated = norm_modulate(x, norm2, mod2.scale, mod2.shift)
        states = linear_act(modulated, mlp[0], post_act=ActivationType.GELU_TANH)
        gate = mod2.gate
        return x + gate * mlp[2](states)

    def forward(self, img: Tensor, txt: Tensor, vec: Tensor, pe: Tensor):
        img_mod1, img_mod2 = self.img_mod(vec)
        txt_mod1, txt_mod2 = self.txt_mod(vec)

        img_q, img_k, img_v = self._stream_qkv(img, self.img_norm1, img_mod1, self.img_attn)
        txt_q, txt_k, txt_v = self._stream_qkv(txt, self.txt_norm1, txt_mod1, self.txt_attn)

        q = torch.cat((txt_q, img_q), dim=2)
        k = torch.cat((txt_k, img_k), dim=2)
        v = torch.cat((txt_v, img_v), dim=2)
        attn = optimize_attention_for_comfy(q, k, v, pe=pe)
        txt_len = txt.shape[1]
        txt_attn, img_attn = attn[:, :txt_len], attn[:, txt_len:]

        img = self._stream_out(img, img_attn, self.img_attn.proj, img_mod1, self.img_norm2, img_mod2, self.img_mlp)
        txt = self._stream_out(txt, txt_attn, self.txt_attn.proj, txt_mod1, self.txt_norm2, txt_mod2, self.txt_mlp)
        return img, _nan_to_num_float16(txt)


class LastLayer(ZolvaneModuleWrapper):
    """ComfyUI's (or SD3.5's) final layer: SiLU and modulation linear as one fused
    GEMM, the modulated final norm as one fused op, then the host's ``linear``."""

    def forward(self, x: Tensor, vec: Tensor) -> Tensor:
        out = linear_act(vec, self.adaLN_modulation[1], pre_act=ActivationType.SILU)
        shift, scale = out.chunk(2, dim=1)
        x = norm_modulate(x, self.norm_final, scale, shift)
        return self.linear(x)


class SingleStreamBlock(ZolvaneModuleWrapper):
    """ComfyUI's single-stream Flux block.  The input projection ``linear1`` is
    taken apart once, at construction, into its attention (qkv) and MLP rows, held
    here as slices of the original tensors; every call runs the modulated
    pre-norm, both projections, the rotary attention and the gated output
    projection through the fused ops."""

    _kept_module_runs = False  # its input projection's tensors live here now

    def __init__(self, org_model):
        super().__init__(org_model)
        split = 3 * self.hidden_size
        linear1 = self.linear1
        source = linear1.linear if hasattr(linear1, "linear") else linear1
        # A layer the registry already replaced keeps the tensors in the layer it
        # wraps.
        while isinstance(source, ZolvaneModuleWrapper) and "weight" not in source._parameters:
            source = source.zolvane_wrapper_model

        # Everything that can fail is checked and built before the source layer
        # gives anything up, so a failed construction leaves the host intact.
        weight = source._parameters.get("weight")
        if weight is None:
            raise AssertionError()
        bias = source._parameters.get("bias")
        scale = source._buffers.get("w_scale")
        qkv_w, mlp_w = Parameter(weight[0:split]), Parameter(weight[split:])
        if scale is not None:
            if source.weight_per_tensor:
                qkv_w_s = mlp_w_s = scale
            else:
                qkv_w_s, mlp_w_s = scale[0:split], scale[split:]
        qkv_b = mlp_b = None
        if bias is not None:
            qkv_b, mlp_b = Parameter(bias[0:split]), Parameter(bias[split:])

        # The source layer keeps no copy: its weight, bias and scale now live here.
        source._parameters.pop("weight", None)
        source._parameters.pop("bias", None)
        source._buffers.pop("w_scale", None)
        source._non_persistent_buffers_set.discard("w_scale")

        self.qkv_w = qkv_w
        self.mlp_w = mlp_w
        if scale is not None:
            self.register_buffer("qkv_w_s", qkv_w_s)
            self.register_buffer("mlp_w_s", mlp_w_s)
        self.register_parameter("qkv_b", qkv_b)
        self.register_parameter("mlp_b", mlp_b)

    def forward(self, x: Tensor, vec: Tensor, pe: Tensor) -> Tensor:
        mod, _ = self.modulation(vec)
        x_mod = norm_modulate(x, self.pre_norm, mod.scale, mod.shift)

        linear1 = self.linear1
        split = self.qkv_w.shape[0]
        qkv_lora_states = mlp_lora_states = None
        lora_states = linear1.cal_lora_states(x_mod) if isinstance(linear1, LoraLinear) else None
        if lora_states is not None:
            qkv_lora_states, mlp_lora_states = lora_states[..., 0:split], lora_states[..., split:]

        if "qkv_w_s" not in self._buffers:  # the weight was a plain linear's
            if qkv_lora_states is None:
                qkv = nn.functional.linear(x_mod, self.qkv_w, self.qkv_b)
            else:
                qkv = act_matmul_and_act(x_mod, self.qkv_w, self.qkv_b, lora_states=qkv_lora_states)
            mlp = act_matmul_and_act(x_mod, self.mlp_w, self.mlp_b, lora_states=mlp_lora_states,
                                     post_act_method=ActivationType.GELU_TANH)
        else:
            fp8_flags = dict(act_per_tensor=linear1.act_per_tensor, weight_per_tensor=linear1.weight_per_tensor)
            qkv = quant_fp8_act_matmul_and_act(x_mod, self.qkv_w, self.qkv_w_s, self.qkv_b,
                                               lora_states=qkv_lora_states, **fp8_flags)
            mlp = quant_fp8_act_matmul_and_act(x_mod, self.mlp_w, self.mlp_w_s, self.mlp_b,
                                               lora_states=mlp_lora_states,
                                               post_act_method=ActivationType.GELU_TANH, **fp8_flags)

        q, k, v = _split_heads(qkv, self.num_heads)
        q, k = self.norm(q, k, v)
        attn = optimize_attention_for_comfy(q, k, v, pe=pe)

        hidden_states = torch.cat((attn, mlp), 2)
        x = linear_gate_residual(hidden_states, self.linear2, mod.gate, x)
        return _nan_to_num_float16(x)


class MLPEmbedder(ZolvaneModuleWrapper):
    """ComfyUI's MLP embedder: input layer, LoRA delta and SiLU as one fused GEMM,
    then the host's ``out_layer``."""

    def forward(self, x: Tensor) -> Tensor:
        h = linear_act(x, self.in_layer, post_act=ActivationType.SILU)
        return self.out_layer(h)


__all__ += [
    "LoraLinear",
    "Modulation",
    "optimize_attention_for_comfy",
    "DoubleStreamBlock",
    "LastLayer",
    "SingleStreamBlock",
    "MLPEmbedder",
]
