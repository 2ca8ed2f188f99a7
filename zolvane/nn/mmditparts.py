"""Replacement modules for the blocks of SD3.5 (MMDiT) transformers.

Host code builds each replacement from its own module of the same role
(``Class(org_model)``); nothing here registers a class.  A replacement keeps the
host module, reads its layers and settings afresh at every call, and runs the
work through the fused ops: first projections fused with their activation,
gated residuals as one epilogue (or one fp8 GEMM), layer norms fused with their
modulation, the sinusoidal timestep table as one native op.

Checks that guard inference-only settings raise even when Python runs optimised.
"""

import torch
from torch import nn

import zolvane  # noqa: F401 - the package root loads the native op libraries

zolvane_cuda = torch.ops.zolvane_cuda

from zolvane.kernels.activations import ActivationType  # noqa: E402
from zolvane.nn.attention_processor import opt_scaled_dot_product_attention, split_heads  # noqa: E402
from zolvane.nn.functional import (  # noqa: E402
    fuse_scale_residual,
    skip_layer_norm,
    triton_rms_norm_4d,
)
from zolvane.nn.layers import Road, linear_act, linear_gate_residual, linear_road  # noqa: E402
from zolvane.nn.modules import LastLayer, LayerNorm, ZolvaneModuleWrapper  # noqa: E402,F401
from zolvane.nn.modules import inference_road, norm_modulate, timestep_table  # noqa: E402


def split_qkv(qkv, head_dim):
    """(B, L, 3 * H * head_dim) -> q, k, v, each a (B, L, H, head_dim) view."""
    qkv = qkv.reshape(qkv.shape[0], qkv.shape[1], 3, -1, head_dim).movedim(2, 0)
    return qkv[0], qkv[1], qkv[2]


def modulate(x, shift, scale):
    """``x * (1 + scale) + shift`` with (B, F) rows broadcast over the tokens of
    (B, L, F); a missing shift is zero."""
    if shift is None:
        shift = torch.zeros_like(scale)
    return x * (1 + scale.unsqueeze(1)) + shift.unsqueeze(1)


def _host_layer(module, name, layout):
    """``module.name``, or an error that names the host layout the replacement
    expects (another public layout of these blocks lacks some of the layers)."""
    try:
        return getattr(module, name)
    except AttributeError:
        raise AttributeError(
            f"{type(module).__name__} replacement expects the host layout with {layout}; "
            f"the kept {type(module.zolvane_wrapper_model).__name__} has no {name!r}"
        ) from None


def _check_no_dropout(p, name):
    if not p == 0:
        raise AssertionError(f"probability of self.{name} must be 0 in inference mode, but got {p}")


def _attend(attention, q, k, v):
    """Attention of (B, L, ...) q, k, v with ``attention``'s head layout, the
    heads merged back into (B, L, H * D)."""
    heads, head_dim = attention.num_heads, attention.head_dim
    out = opt_scaled_dot_product_attention(
        split_heads(q, heads, head_dim), split_heads(k, heads, head_dim), split_heads(v, heads, head_dim)
    )
    return out.transpose(1, 2).reshape(q.shape[0], -1, heads * head_dim)


def _attend_and_project(attention, q, k, v):
    """``_attend``, then ``attention``'s output projection."""
    return attention.proj(_attend(attention, q, k, v))


class Mlp(ZolvaneModuleWrapper):
    """Feed-forward ``fc1``, activation, ``norm``, ``fc2``: the first projection
    runs fused with GELU (tanh form)."""

    def __init__(self, org_model):
        super().__init__(org_model)
        self.use_conv = isinstance(org_model.fc1, nn.Conv2d)
        self.act_type = ActivationType.GELU_TANH

    _LAYOUT = "fc1, act, drop1, norm, fc2"

    def forward(self, x):
        _check_no_dropout(_host_layer(self, "drop1", self._LAYOUT).p, "drop1")
        return self.fc2(self._hidden(x))

    def _hidden(self, x):
        """What ``fc2`` takes: ``norm(act(fc1(x)))``, ``fc1`` fused with GELU."""
        if self.use_conv:
            x = self.act(self.fc1(x))
        else:
            x = linear_act(x, self.fc1, post_act=self.act_type)
        return _host_layer(self, "norm", self._LAYOUT)(x)


class TimestepEmbedder(ZolvaneModuleWrapper):
    """Sinusoidal timestep table (one native op) and the embedding MLP, whose
    first layer runs fused with its SiLU."""

    def __init__(self, org_model):
        super().__init__(org_model)
        self.act_type = ActivationType.SILU

    def forward(self, t, dtype, **kwargs):
        if t.dim() != 1:
            raise AssertionError()
        t_freq = timestep_table(t, self.frequency_embedding_size).to(dtype)
        t_emb = linear_act(t_freq, self.mlp[0], post_act=self.act_type)
        return self.mlp[2](t_emb)


class VectorEmbedder(ZolvaneModuleWrapper):
    """Two-layer embedding MLP whose first layer runs fused with its SiLU."""

    def __init__(self, org_model):
        super().__init__(org_model)
        self.act_type = ActivationType.SILU

    def forward(self, x):
        emb = linear_act(x, self.mlp[0], post_act=self.act_type)
        return self.mlp[2](emb)


class RMSNorm4SD35(ZolvaneModuleWrapper):
    """RMS norm over the last axis (epsilon 1e-6) as one kernel."""

    def forward(self, hidden_states):
        return skip_layer_norm(hidden_states, hidden_states.shape[-1], self.weight, None, 1e-6, rms_norm=True)


class RMSNorm4SD354D(ZolvaneModuleWrapper):
    """RMS norm over the last axis of a 4-D (e.g. per-head) tensor, read through
    its strides, as one kernel."""

    def forward(self, hidden_states):
        return triton_rms_norm_4d(hidden_states, hidden_states.shape[-1], self.weight, None, 1e-6)


class SelfAttention(ZolvaneModuleWrapper):
    """Attention of one stream with per-head q/k norms; also offers the halves
    around a joint attention (``pre_attention``, ``post_attention``)."""

    def __init__(self, org_model):
        super().__init__(org_model)
        if not org_model.pre_only:
            proj_drop = _host_layer(self, "proj_drop", "qkv, ln_q, ln_k, proj, proj_drop")
            _check_no_dropout(proj_drop.p, "proj_drop")

    @inference_road
    def pre_attention(self, x):
        _batch, _tokens, _width = x.shape  # exactly three axes, before any work
        q, k, v = split_qkv(self.qkv(x), self.head_dim)
        q = self.ln_q(q).view(q.shape[0], q.shape[1], -1)
        k = self.ln_k(k).view(q.shape[0], q.shape[1], -1)
        return (q, k, v)

    @inference_road
    def post_attention(self, x):
        if self.pre_only:
            raise AssertionError()
        return self.proj(x)

    def forward(self, x):
        q, k, v = split_qkv(self.qkv(x), self.head_dim)
        return _attend_and_project(self, self.ln_q(q), self.ln_k(k), v)


class SwiGLUFeedForward(ZolvaneModuleWrapper):
    """Gated feed-forward ``w2(act(w1(x)) * w3(x))`` with ``w1`` fused with its
    SiLU."""

    def __init__(self, org_model):
        super().__init__(org_model)
        self.act_type = ActivationType.SILU

    def forward(self, x):
        x1 = linear_act(x, self.w1, post_act=self.act_type)
        return self.w2(x1 * self.w3(x))


class SelfAttentionContext(ZolvaneModuleWrapper):
    """Attention of one stream without q/k norms."""

    def forward(self, x):
        q, k, v = split_qkv(self.qkv(x), self.head_dim)
        return _attend_and_project(self, q, k, v)


class DismantledBlock(ZolvaneModuleWrapper):
    """One stream's transformer block, cut at the joint attention: the halves
    before it (``pre_attention``, ``pre_attention_x``) and after it
    (``post_attention``, ``post_attention_x``) run fused; calling the replacement
    runs the kept block's own forward."""

    @inference_road
    def pre_attention(self, x, c):
        pre_only, scale_mod_only = self.pre_only, self.scale_mod_only
        modulation = self.adaLN_modulation(c)
        shift_msa = shift_mlp = gate_msa = scale_mlp = gate_mlp = None
        if not pre_only and not scale_mod_only:
            shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp = modulation.chunk(6, dim=1)
        elif not pre_only:
            scale_msa, gate_msa, scale_mlp, gate_mlp = modulation.chunk(4, dim=1)
        elif not scale_mod_only:
            shift_msa, scale_msa = modulation.chunk(2, dim=1)
        else:
            scale_msa = modulation
        qkv = self.attn.pre_attention(norm_modulate(x, self.norm1, scale_msa, shift_msa))
        if pre_only:
            return qkv, None
        return qkv, (x, gate_msa, shift_mlp, scale_mlp, gate_mlp)

    @inference_road
    def pre_attention_x(self, x, c):
        if not self.x_block_self_attn:
            raise AssertionError()
        (shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp,
         shift_msa2, scale_msa2, gate_msa2) = self.adaLN_modulation(c).chunk(9, dim=1)
        # Both attentions see the bare normalized input, each with its own
        # modulation.
        norm1 = self.norm1
        qkv = self.attn.pre_attention(norm_modulate(x, norm1, scale_msa, shift_msa))
        qkv2 = self.attn2.pre_attention(norm_modulate(x, norm1, scale_msa2, shift_msa2))
        return qkv, qkv2, (x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2)

    @inference_road
    def post_attention(self, attn, x, gate_msa, shift_mlp, scale_mlp, gate_mlp):
        if self.pre_only:
            raise AssertionError()
        proj = self.attn.proj
        if linear_road(proj) is Road.FP8:
            x = linear_gate_residual(attn, proj, gate_msa.unsqueeze(1), x)
        else:
            x = fuse_scale_residual(proj(attn), gate_msa.unsqueeze(1), x)
        hidden_states = norm_modulate(x, self.norm2, scale_mlp, shift_mlp)

        mlp = self.mlp
        if not (isinstance(mlp, Mlp) and linear_road(mlp.fc2) is Road.FP8):
            return fuse_scale_residual(mlp(hidden_states), gate_mlp.unsqueeze(1), x)
        # An fp8 second layer runs fused with the gate and the residual.
        return linear_gate_residual(mlp._hidden(hidden_states), mlp.fc2, gate_mlp.unsqueeze(1), x)

    @inference_road
    def post_attention_x(self, attn, attn2, x, gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2):
        if self.pre_only:
            raise AssertionError()
        attn1 = self.attn.post_attention(attn)
        attn2 = self.attn2.post_attention(attn2)
        x = fuse_scale_residual(attn1, gate_msa.unsqueeze(1), x)
        x = fuse_scale_residual(attn2, gate_msa2.unsqueeze(1), x)
        hidden_states = norm_modulate(x, self.norm2, scale_mlp, shift_mlp)
        return fuse_scale_residual(self.mlp(hidden_states), gate_mlp.unsqueeze(1), x)


class JointBlock(ZolvaneModuleWrapper):
    """Joint block of the context and x streams: both pre-attention halves, one
    attention over the joined tokens (context first), both post-attention halves,
    and the x stream's second attention where its block has one."""

    def forward(self, *args, **kwargs):
        context, x = args
        c = kwargs.get("c")
        # Inference has no recomputation path: a caller that asks for one is
        # refused, one that says nothing gets none.
        if kwargs.get("use_checkpoint", False):
            raise AssertionError()
        context_block, x_block = self.context_block, self.x_block

        context_qkv, context_intermediates = context_block.pre_attention(context, c)
        if x_block.x_block_self_attn:
            x_qkv, x_qkv2, x_intermediates = x_block.pre_attention_x(x, c)
        else:
            x_qkv, x_intermediates = x_block.pre_attention(x, c)

        q, k, v = (torch.cat((context_qkv[i], x_qkv[i]), dim=1) for i in range(3))
        attn = _attend(x_block.attn, q, k, v)
        context_len = context_qkv[0].shape[1]
        context_attn, x_attn = attn[:, :context_len], attn[:, context_len:]

        context = None if context_block.pre_only else context_block.post_attention(context_attn,
                                                                                   *context_intermediates)
        if x_block.x_block_self_attn:
            attn2 = _attend(x_block.attn2, *x_qkv2)
            x = x_block.post_attention_x(x_attn, attn2, *x_intermediates)
        else:
            x = x_block.post_attention(x_attn, *x_intermediates)
        return context, x
