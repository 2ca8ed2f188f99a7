"""Replacement modules.

Every replacement derives from ``ZolvaneModuleWrapper``: it is built from the
module it replaces, keeps that module as its sub-module ``zolvane_wrapper_model``,
and falls back to it for every attribute it does not hold itself.  Until a
replacement has a fused forward of its own it runs the kept module.
"""
import torch


class ZolvaneModuleWrapper(torch.nn.Module):
    def __init__(self, org_model):
        super().__init__()
        self.zolvane_wrapper_model = org_model

    def __getattr__(self, name):
        # Ordinary lookup failed: the wrapper's own sub-modules, parameters and
        # buffers come first, then the kept module's attributes.
        modules = self.__dict__["_modules"]
        if name in modules:
            return modules[name]
        parameters = self.__dict__["_parameters"]
        if name in parameters:
            return parameters[name]
        buffers = self.__dict__["_buffers"]
        if name in buffers:
            return buffers[name]
        return getattr(modules["zolvane_wrapper_model"], name)

    def forward(self, *args, **kwargs):
        return self.zolvane_wrapper_model(*args, **kwargs)


class GELU(ZolvaneModuleWrapper):
    pass


class LayerNorm(ZolvaneModuleWrapper):
    pass


class RMSNorm4D(ZolvaneModuleWrapper):
    pass


class Timesteps(ZolvaneModuleWrapper):
    pass


class AdaLayerNormZero(ZolvaneModuleWrapper):
    pass


class AdaLayerNormZeroSingle(ZolvaneModuleWrapper):
    pass


def _install_flux_attention_processor(attn) -> None:
    from .attention_processor import FluxAttnProcessor2_0, FusedFluxAttnProcessor2_0

    if attn.fused_projections:
        attn.set_processor(FusedFluxAttnProcessor2_0())
    else:
        attn.set_processor(FluxAttnProcessor2_0())


class FluxSingleTransformerBlock(ZolvaneModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        _install_flux_attention_processor(self.attn)


class FluxTransformerBlock(ZolvaneModuleWrapper):
    def __init__(self, org_model):
        super().__init__(org_model)
        _install_flux_attention_processor(self.attn)


class Fp8QuantLinear(ZolvaneModuleWrapper):
    pass


# ComfyUI-side replacements
#
# Host code builds these around layers of its own Flux model; nothing registers
# them.  Each reads the kept layer's weights and settings on every call and runs
# the fused ops, choosing the fp8 op of a projection whenever the layer's weight
# dtype differs from its input's.
from torch import Tensor, nn
from torch.nn import Parameter

from zolvane.kernels.activations import ActivationType
from zolvane.nn.functional import (
    act_matmul_and_act,
    fuse_layer_norm_broadcast_add_mul_residual,
    fuse_linear_mul_residual,
    fuse_quant_fp8_linear_mul_residual,
    quant_fp8_act_matmul_and_act,
    triton_apply_rope,
)

# TEMPORARY until the shared top level lands
import dataclasses as _dc
if "ModulationOut" not in globals():
    @_dc.dataclass
    class ModulationOut:
        shift: Tensor
        scale: Tensor
        gate: Tensor
if "opt_scaled_dot_product_attention" not in globals():
    def opt_scaled_dot_product_attention(q, k, v):
        return torch.nn.functional.scaled_dot_product_attention(q, k, v)


class LoraLinear(ZolvaneModuleWrapper):
    """A host LoRA linear layer (base layer ``linear`` plus ``cal_lora_states``).

    Attributes resolve to the base layer first, so fusing modules read the GEMM
    operands (``weight``, ``bias``, fp8 settings) from here, and the LoRA delta
    through ``cal_lora_states``."""

    def __getattr__(self, attr_name):
        try:
            base = self.__dict__["_modules"]["zolvane_wrapper_model"].linear
        except (KeyError, AttributeError):
            base = None
        if base is not None:
            try:
                return getattr(base, attr_name)
            except AttributeError:
                # Only a missing name falls through: a property of the base
                # layer that fails for another reason reports its own error.
                pass
        # ``linear`` itself, ``cal_lora_states`` and the wrapper's own entries.
        return super().__getattr__(attr_name)

    def forward(self, input: torch.Tensor, *args, **kwargs) -> torch.Tensor:
        out = self.linear(input, *args, **kwargs)
        lora_states = self.cal_lora_states(input)
        if lora_states is not None:
            out += lora_states
        return out


def _lora_states_of(layer, x):
    return layer.cal_lora_states(x) if isinstance(layer, LoraLinear) else None


def _linear_act(x, layer, *, lora_states=None, pre_act_method=ActivationType.IDENTITY,
                post_act_method=ActivationType.IDENTITY):
    """``post_act(pre_act(x) @ layer.weight.T + bias + lora_states)`` as one fused
    GEMM: the fp8 op when the layer's weight dtype differs from ``x``'s."""
    if x.dtype != layer.weight.dtype:
        return quant_fp8_act_matmul_and_act(
            x, layer.weight, layer.w_scale, layer.bias, lora_states=lora_states,
            pre_act_method=pre_act_method, post_act_method=post_act_method,
            act_per_tensor=layer.act_per_tensor, weight_per_tensor=layer.weight_per_tensor,
        )
    return act_matmul_and_act(x, layer.weight, layer.bias, lora_states=lora_states,
                              pre_act_method=pre_act_method, post_act_method=post_act_method)


def _gated_linear(x, layer, gate, residual, *, lora_states=None):
    """``(x @ layer.weight.T + bias + lora_states) * gate + residual``, each batch
    item scaled by its own row of ``gate`` (B, 1, N), as one fused GEMM."""
    if x.dtype != layer.weight.dtype:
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


def _is_layer_norm(norm) -> bool:
    return isinstance(norm, LayerNorm) or isinstance(norm, nn.LayerNorm)


def _layer_norm_modulate(x, norm, scale, shift):
    """``layer_norm(x) * (1 + scale) + shift`` with ``norm``'s settings, as one
    fused op; ``scale`` and ``shift`` hold one (1, N) row per batch item."""
    return fuse_layer_norm_broadcast_add_mul_residual(
        x, norm.normalized_shape, norm.weight, norm.bias, norm.eps, 1, scale, shift
    )


def _norm_modulate(x, norm, scale, shift):
    """The fused form for a layer norm; any other norm runs as the module."""
    if _is_layer_norm(norm):
        return _layer_norm_modulate(x, norm, scale, shift)
    return (1 + scale) * norm(x) + shift


def _clamp_float16(x):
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
        lin = self.lin
        lora_states = None
        pre_act_method = ActivationType.SILU
        if isinstance(lin, LoraLinear):
            # The delta is a function of the activated vector: activate first.
            vec = nn.functional.silu(vec)
            lora_states = lin.cal_lora_states(vec)
            pre_act_method = ActivationType.IDENTITY
        out = _linear_act(vec, lin, lora_states=lora_states, pre_act_method=pre_act_method)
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
        modulated = _layer_norm_modulate(x, norm, mod.scale, mod.shift)
        q, k, v = _split_heads(attn.qkv(modulated), self.num_heads)
        q, k = attn.norm(q, k, v)
        return q, k, v

    def _stream_out(self, x, attn_out, proj, mod1, norm2, mod2, mlp):
        x = _gated_linear(attn_out, proj, mod1.gate, x, lora_states=_lora_states_of(proj, attn_out))
        modulated = _layer_norm_modulate(x, norm2, mod2.scale, mod2.shift)
        first = mlp[0]
        states = _linear_act(modulated, first, lora_states=_lora_states_of(first, modulated),
                             post_act_method=ActivationType.GELU_TANH)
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
        return img, _clamp_float16(txt)


class LastLayer(ZolvaneModuleWrapper):
    """ComfyUI's (or SD3.5's) final layer: SiLU and modulation linear as one fused
    GEMM, the modulated final norm as one fused op, then the host's ``linear``."""

    def forward(self, x: Tensor, vec: Tensor) -> Tensor:
        modulation = self.adaLN_modulation
        lin = modulation[1]
        lora_states = None
        pre_act_method = ActivationType.SILU
        if isinstance(lin, LoraLinear):
            vec = modulation[0](vec)
            lora_states = lin.cal_lora_states(vec)
            pre_act_method = ActivationType.IDENTITY
        out = _linear_act(vec, lin, lora_states=lora_states, pre_act_method=pre_act_method)
        shift, scale = out.chunk(2, dim=1)
        x = _norm_modulate(x, self.norm_final, scale[:, None, :], shift[:, None, :])
        return self.linear(x)


class SingleStreamBlock(ZolvaneModuleWrapper):
    """ComfyUI's single-stream Flux block.  The input projection ``linear1`` is
    taken apart once, at construction, into its attention (qkv) and MLP rows, held
    here as slices of the original tensors; every call runs the modulated
    pre-norm, both projections, the rotary attention and the gated output
    projection through the fused ops."""

    def __init__(self, org_model):
        super().__init__(org_model)
        split = 3 * self.hidden_size
        linear1 = self.linear1
        source = linear1.linear if hasattr(linear1, "linear") else linear1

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
        x_mod = _norm_modulate(x, self.pre_norm, mod.scale, mod.shift)

        linear1 = self.linear1
        split = self.qkv_w.shape[0]
        qkv_lora_states = mlp_lora_states = None
        lora_states = _lora_states_of(linear1, x_mod)
        if lora_states is not None:
            qkv_lora_states, mlp_lora_states = lora_states[..., 0:split], lora_states[..., split:]

        if x_mod.dtype == self.qkv_w.dtype:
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
        linear2 = self.linear2
        x = _gated_linear(hidden_states, linear2, mod.gate, x,
                          lora_states=_lora_states_of(linear2, hidden_states))
        return _clamp_float16(x)


class MLPEmbedder(ZolvaneModuleWrapper):
    """ComfyUI's MLP embedder: input layer, LoRA delta and SiLU as one fused GEMM,
    then the host's ``out_layer``."""

    def forward(self, x: Tensor) -> Tensor:
        in_layer = self.in_layer
        h = _linear_act(x, in_layer, lora_states=_lora_states_of(in_layer, x), post_act_method=ActivationType.SILU)
        return self.out_layer(h)
