"""How a fused forward uses a host layer: read its tensors into a fused kernel,
or call it as a module.

A fused forward that reads ``layer.weight`` bypasses whatever the layer does
besides its class's computation: an adapter wrapper adding its low-rank term, a
hook casting its weight or moving it to the device, a parametrization.  So a
layer is read directly only when it is exactly what the fused kernels compute: a
plain ``torch.nn.Linear`` or one of the package's fp8 linears, nothing observing
its calls, its tensors plain tensors of dtypes the fused kernels take (not a
quantization library's tensor subclass).  Every other layer is called as a
module.
"""
import enum
import importlib
import sys
from typing import Optional

import torch
from torch import nn
from torch.nn.utils import parametrize

from zolvane.kernels.activations import ActivationType, _ActivationType2TorchMethod
from zolvane.kernels.utils import FUSED_FLOAT_DTYPES
from zolvane.nn.functional import (
    act_matmul_and_act,
    fuse_linear_mul_residual,
    fuse_quant_fp8_linear_mul_residual,
    quant_fp8_act_matmul_and_act,
)
from zolvane.quantization import lowbits
from zolvane.utils import compat
from zolvane.utils.types import is_fp8_type

__all__ = ["Road", "is_observed", "host_function", "computes_as", "computes_as_host", "host_difference", "resolve_host",
           "linear_road", "linear_act", "linear_gate_residual"]


class Road(enum.Enum):
    PLAIN = "plain"  # the plain fused GEMM reads weight and bias
    FP8 = "fp8"  # the fp8 fused GEMM reads weight, w_scale, bias and the fp8 settings
    MODULE = "module"  # the layer is called


def is_observed(module: nn.Module) -> bool:
    """Whether calling ``module`` does more than its class's ``forward``: forward
    hooks or pre-hooks, a ``forward`` of its own set on the instance (how hook
    registries wrap a layer, diffusers' layerwise casting among them, see
    _set_on_instance), or parametrized tensors."""
    return bool(
        module._forward_hooks
        or module._forward_pre_hooks
        or ("forward" in module.__dict__ and _set_on_instance(module, "forward"))
        or parametrize.is_parametrized(module)
    )


def _set_on_instance(module: nn.Module, name: str) -> bool:
    """Whether the method ``name`` that ``module`` holds in its own ``__dict__`` is
    something else than its class's method bound to it.  Removing a hook that
    wrapped a forward leaves that bound method behind (accelerate and diffusers
    put the method they saved back on the instance): it computes as the class
    does."""
    method = module.__dict__[name]
    return getattr(method, "__self__", None) is not module or getattr(method, "__func__", None) is not getattr(
        type(module), name, None)


def host_function(host: type, name: str):
    """The class ``host``'s own function ``name`` as its source defines it; None
    when the class holds another one (patched before it was first asked)."""
    function = getattr(host, name, None)
    code = getattr(function, "__code__", None)
    source = getattr(sys.modules.get(host.__module__), "__file__", None)
    if code is None or code.co_qualname != f"{host.__qualname__}.{name}" or code.co_filename != source:
        return None
    return function


def computes_as(module: nn.Module, host: type, methods) -> bool:
    """Whether ``module`` computes what ``host`` computes: an instance of it whose
    methods ``methods`` ((name, the host's own function) pairs, see
    ``host_function``) are still the host's own, on its class (looked up now,
    so that a patch made later counts) and not set on the instance (see
    _set_on_instance).  Plain lookups and identity tests, which TorchDynamo
    folds."""
    if not isinstance(module, host):
        return False
    kind = type(module)
    state = module.__dict__
    for name, function in methods:
        if function is None or getattr(kind, name, None) is not function or (
                name in state and _set_on_instance(module, name)):
            return False
    return True


def computes_as_host(replacement: type, module: nn.Module) -> bool:
    """Whether ``module`` computes exactly what ``replacement``'s fused forward
    reproduces (see host_difference)."""
    return host_difference(replacement, module) is None


def host_difference(replacement: type, module: nn.Module) -> Optional[str]:
    """What keeps ``module`` from computing exactly what ``replacement``'s fused
    forward reproduces, or None: it must be an instance of the host class whose
    methods the fused forward stands in for are still the host's own, and each
    layer the fused forward computes in its place must be of that layer's host
    class, computing as it does and unhooked (see computes_as: a subclass with a
    method of its own, a patch of the class made at any time, a swapped layer
    all count).  Plain lookups and identity tests, which TorchDynamo folds."""
    if replacement.reproduces is None:
        return None
    if replacement._host is None:  # made without its constructor or unpickling
        resolve_host(replacement)
    host, methods, layers = replacement._host
    if not computes_as(module, host, methods):
        return f"its class {type(module).__name__} computes something else (a method of its own, or patched)"
    for name, layer_host, layer_methods in layers:
        layer = getattr(module, name, None)
        if layer is None or is_observed(layer) or not computes_as(layer, layer_host, layer_methods):
            return (f"its {name} ({type(layer).__name__}) does not compute as the {layer_host.__name__} "
                    "its fused kernels apply in its place (swapped, subclassed, patched or hooked)")
    return None


def resolve_host(replacement: type) -> None:
    """Finds, once per replacement class, the host classes it reproduces (its
    own and those of the layers it computes in their place) and their own
    functions of the methods its fused forward stands in for."""
    if replacement.reproduces is None or "_host" in replacement.__dict__:
        return
    host, methods = _resolve(replacement.reproduces, replacement.reproduced_methods)
    layers = tuple((name, *_resolve(kind, names)) for name, kind, names in replacement.reproduced_layers)
    replacement._host = (host, methods, layers)


def _resolve(kind: str, names):
    """(class, ((name, its own function), ...)) of ``kind`` ("module:Class")."""
    module_name, _, class_name = kind.partition(":")
    host = getattr(importlib.import_module(module_name), class_name)
    return host, tuple((name, host_function(host, name)) for name in names)


# A linear layer computes what the plain fused GEMM does while its class's
# forward is torch's own.
_LINEAR_METHODS = (("forward", host_function(nn.Linear, "forward")),)


def linear_road(layer: nn.Module) -> Road:
    """The one rule every fused forward asks before it reads a layer's tensors.

    ``PLAIN`` for exactly a ``torch.nn.Linear`` whose class's forward is
    torch's own; ``FP8`` for the package's fp8 linear (or its replacement); for
    a LoRA layer (the package's host-LoRA wrapper, or an adapter library's LoRA
    linear adding plain low-rank terms), the road of its base layer, the fused
    GEMM adding the low-rank term; ``MODULE`` for anything else, and for any of
    these with hooks.  The package's int8 linear is called too: no fused GEMM
    takes an int8 weight, and its own forward is the quantized product."""
    return _reading(layer)[0]


def _reading(layer):
    """``(road, layer whose tensors are read, function giving the low-rank term
    of an input or None)``."""
    if is_observed(layer):
        return Road.MODULE, layer, None
    kind = type(layer)
    if kind is nn.Linear:
        weight = layer.weight
        if (
            computes_as(layer, nn.Linear, _LINEAR_METHODS)
            and _plain(weight)
            and weight.dtype in FUSED_FLOAT_DTYPES
            and _plain_or_none(layer.bias)
        ):
            return Road.PLAIN, layer, None
        return Road.MODULE, layer, None
    if kind is lowbits.Fp8QuantLinear:
        weight = layer.weight
        if _plain(weight) and is_fp8_type(weight.dtype) and _plain(layer.w_scale) and _plain_or_none(layer.bias):
            return Road.FP8, layer, None
        return Road.MODULE, layer, None
    base_of = getattr(kind, "fused_base_layer", None)
    if base_of is not None:
        # The package's linear replacements name the layer they compute with.
        base = base_of(layer)
        if base is None or "zolvane_wrapper_model" in base._modules:
            return Road.MODULE, layer, None
        road, source, _ = _reading(base)
        if road is Road.MODULE:
            return Road.MODULE, layer, None
        return road, source, (layer.cal_lora_states if getattr(kind, "adds_lora_term", False) else None)
    adapter = _adapter_lora(layer)
    if adapter is not None:
        base, lora_term = adapter
        road, source, base_term = _reading(base)
        if road is not Road.MODULE and base_term is None:
            return road, source, lora_term
    return Road.MODULE, layer, None


def _plain(t) -> bool:
    """A tensor the fused kernels may read: a plain tensor or parameter, not a
    subclass whose storage means something else (quantized weights)."""
    return type(t) is torch.Tensor or type(t) is nn.Parameter


def _plain_or_none(t) -> bool:
    return t is None or _plain(t)


def _adapter_lora(layer):
    """For an adapter library's LoRA linear whose output is its base layer's
    plus plain low-rank terms: ``(base layer, term function or None)``; None for
    anything else (other layers, weight variants, merged weights to restore)."""
    adapter_layers = sys.modules.get("peft.tuners.lora.layer")  # no adapter can exist before it is imported
    if adapter_layers is None or type(layer) is not adapter_layers.Linear or layer.fan_in_fan_out:
        return None
    base = layer.base_layer
    if layer.disable_adapters:
        # Disabled after merging, its forward first takes the merged terms out.
        return None if layer.merged else (base, None)
    if layer.merged:
        return base, None
    adapters = [name for name in layer.active_adapters if name in layer.lora_A]
    if any(name in layer.lora_variant for name in adapters):
        return None
    if not adapters:
        return base, None

    def lora_term(x):
        total = None
        for name in adapters:
            lora_a = layer.lora_A[name]
            x_a = layer._cast_input_dtype(x, lora_a.weight.dtype)
            term = layer.lora_B[name](lora_a(layer.lora_dropout[name](x_a))) * layer.scaling[name]
            total = term if total is None else total + term
        return total

    return base, lora_term


def activation(kind: ActivationType):
    """The torch function of a fused activation."""
    return _ActivationType2TorchMethod[kind]


def linear_act(x, layer, *, pre_act=ActivationType.IDENTITY, post_act=ActivationType.IDENTITY):
    """``post_act(layer(pre_act(x)))``: one fused GEMM with both activations and
    the layer's LoRA term when the layer may be read, the layer called
    otherwise."""
    road, layer, lora_term = _reading(layer)
    if road is Road.MODULE:
        return activation(post_act)(layer(activation(pre_act)(x)))
    lora_states = None
    if lora_term is not None:
        # The low-rank term is a function of the activated input: activate first.
        x = activation(pre_act)(x)
        pre_act = ActivationType.IDENTITY
        lora_states = lora_term(x)
    if road is Road.FP8:
        return quant_fp8_act_matmul_and_act(
            x, layer.weight, layer.w_scale, layer.bias, lora_states=lora_states,
            pre_act_method=pre_act, post_act_method=post_act,
            act_per_tensor=layer.act_per_tensor, weight_per_tensor=layer.weight_per_tensor,
        )
    return act_matmul_and_act(x, layer.weight, layer.bias, lora_states=lora_states,
                              pre_act_method=pre_act, post_act_method=post_act)


def linear_gate_residual(x, layer, gate, residual):
    """``residual + gate * layer(x)``, each batch item scaled by its own gate row
    (``gate`` of shape (B, N) or (B, 1, N)): one fused GEMM with the layer's LoRA
    term when the layer may be read, the layer called otherwise."""
    road, layer, lora_term = _reading(layer)
    if road is Road.MODULE:
        out = layer(x)
        if gate.dim() == out.dim() - 1:
            gate = gate.unsqueeze(1)
        return residual + gate * out
    # The fused ops take the input and the residual with every batch item; one
    # of a single item broadcasts against the others' as torch broadcasts it
    # (shapes that do not broadcast raise torch's error).
    gate_rows = gate.unsqueeze(1) if gate.dim() == x.dim() - 1 else gate
    shape = compat.broadcast_shapes((*x.shape[:-1], layer.weight.shape[0]), gate_rows.shape, residual.shape)
    x, residual = x.expand(*shape[:-1], x.shape[-1]), residual.expand(shape)
    lora_states = None if lora_term is None else lora_term(x)
    if road is Road.FP8:
        # The fp8 op reads its input through the strides: a token range of a
        # batch needs no copy.
        return fuse_quant_fp8_linear_mul_residual(
            x, layer.weight, layer.w_scale, layer.bias, gate, residual, lora_states=lora_states,
            act_per_tensor=layer.act_per_tensor, weight_per_tensor=layer.weight_per_tensor,
        )
    # The plain op reads its input as rows of one stride; a token range of a
    # batch of several items is not one, so it gets a contiguous copy.
    return fuse_linear_mul_residual(x.contiguous(), layer.weight, layer.bias, gate, residual,
                                    lora_states=lora_states)
