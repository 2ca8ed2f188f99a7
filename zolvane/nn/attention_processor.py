"""Attention processors that the Flux block replacements install on diffusers'
Flux attention layers, and the attention entry of the replacement modules.

The processors follow the layout of the pinned diffusers' Flux attention: q/k/v
projections (separate, or one fused ``to_qkv``), per-head RMS norms, the text
stream's projections joined in front of the image stream's, the rotary
embedding, attention, then the output projections.  The rotary embedding runs
as one fused kernel when it comes as diffusers' (cos, sin) tables, and attention
runs through the package's fused attention kernel wherever that kernel takes
the inputs.

Each processor stands in for the diffusers processor class of the same layout
and keeps an instance of it: while that class computes as diffusers wrote it,
the package's processor runs in its place; once the class is patched (before or
after the replacement), the kept diffusers processor runs, as a patched module
class makes its replacement run the module as written.
"""
from typing import Optional

import torch
import torch.nn.functional as F
from torch import Tensor

from zolvane.kernels.utils import FUSED_FLOAT_DTYPES
from zolvane.nn.functional import triton_apply_rotary_emb, triton_flashmix_fwd
from zolvane.nn.layers import computes_as, resolve_host
from zolvane.utils.compat import triton_interpreter_on

# Whether Triton kernels run in the interpreter is settled before kernels are
# imported, so it is read once.
_INTERPRETING = triton_interpreter_on()

__all__ = ["FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0", "opt_scaled_dot_product_attention"]

# Head sizes the fused attention kernel takes.
_FUSED_ATTENTION_HEAD_DIMS = (32, 64, 128, 256)


def fused_attention_accepts(query: Tensor, key: Tensor, value: Tensor) -> bool:
    """Whether the fused attention kernel computes softmax(q k^T / sqrt(d)) v for
    these (batch, heads, tokens, head size) tensors."""
    if query.dim() != 4 or key.dim() != 4 or value.dim() != 4:
        return False
    head_dim = query.shape[-1]
    if head_dim not in _FUSED_ATTENTION_HEAD_DIMS or key.shape[-1] != head_dim or value.shape[-1] != head_dim:
        return False
    if key.shape[:3] != value.shape[:3] or key.shape[:2] != query.shape[:2]:
        return False
    if not (query.dtype == key.dtype == value.dtype) or query.dtype not in FUSED_FLOAT_DTYPES:
        return False
    return query.device.type != "cpu" or _INTERPRETING


def _needs_autograd(*tensors) -> bool:
    # The fused kernels are for inference: they record nothing for backward.
    return torch.is_grad_enabled() and any(t.requires_grad for t in tensors)


def opt_scaled_dot_product_attention(
    query: Tensor,
    key: Tensor,
    value: Tensor,
    attn_mask: Optional[Tensor] = None,
    dropout_p: float = 0.0,
    is_causal: bool = False,
    scale: Optional[float] = None,
) -> Tensor:
    """Scaled dot-product attention of (batch, heads, tokens, head size) tensors,
    with the arguments of ``torch.nn.functional.scaled_dot_product_attention``.
    The fused kernel runs it when there is no mask and no dropout and it takes the
    shapes and dtypes (on the CPU only under Triton's interpreter) and autograd
    does not need the result; PyTorch's attention runs everything else."""
    if (
        attn_mask is None
        and not dropout_p
        and fused_attention_accepts(query, key, value)
        and not _needs_autograd(query, key, value)
    ):
        return triton_flashmix_fwd(query, key, value, causal=is_causal, sm_scale=scale)
    return F.scaled_dot_product_attention(
        query, key, value, attn_mask=attn_mask, dropout_p=dropout_p, is_causal=is_causal, scale=scale
    )


def _apply_rotary(query: Tensor, key: Tensor, image_rotary_emb):
    """The rotary embedding of the query and key.  diffusers' Flux gives it as
    (cos, sin) tables of shape (tokens, head size), which the fused kernel
    applies to both in one launch; any other form, and dtypes the kernel does
    not compute with, go to diffusers' own function, which also serves
    autograd."""
    if isinstance(image_rotary_emb, (tuple, list)) and len(image_rotary_emb) == 2:
        cos, sin = image_rotary_emb
        expected = (query.shape[2], query.shape[3])
        if (
            torch.is_tensor(cos)
            and torch.is_tensor(sin)
            and tuple(cos.shape) == expected
            and tuple(sin.shape) == expected
            and query.shape == key.shape
            and query.shape[3] % 2 == 0
            and query.dtype in FUSED_FLOAT_DTYPES
            and key.dtype in FUSED_FLOAT_DTYPES
            and not _needs_autograd(query, key, cos, sin)
        ):
            return triton_apply_rotary_emb(query, key, (cos, sin))
    from diffusers.models.embeddings import apply_rotary_emb

    return apply_rotary_emb(query, image_rotary_emb), apply_rotary_emb(key, image_rotary_emb)


def split_heads(x: Tensor, heads: int, head_dim: int) -> Tensor:
    """(B, L, H * D) (or (B, L, H, D)) -> a (B, H, L, D) view."""
    return x.view(x.shape[0], -1, heads, head_dim).transpose(1, 2)


def _flux_attention(attn, query, key, value, encoder_qkv, attention_mask, image_rotary_emb, batch_size):
    """The part both processors share, from the projected q/k/v on."""
    head_dim = key.shape[-1] // attn.heads
    query = split_heads(query, attn.heads, head_dim)
    key = split_heads(key, attn.heads, head_dim)
    value = split_heads(value, attn.heads, head_dim)
    if attn.norm_q is not None:
        query = attn.norm_q(query)
    if attn.norm_k is not None:
        key = attn.norm_k(key)

    text_tokens = 0
    if encoder_qkv is not None:
        encoder_query, encoder_key, encoder_value = (split_heads(t, attn.heads, head_dim) for t in encoder_qkv)
        if attn.norm_added_q is not None:
            encoder_query = attn.norm_added_q(encoder_query)
        if attn.norm_added_k is not None:
            encoder_key = attn.norm_added_k(encoder_key)
        text_tokens = encoder_query.shape[2]
        # Text tokens first, as the rotary table's positions are laid out.
        query = torch.cat([encoder_query, query], dim=2)
        key = torch.cat([encoder_key, key], dim=2)
        value = torch.cat([encoder_value, value], dim=2)

    if image_rotary_emb is not None:
        query, key = _apply_rotary(query, key, image_rotary_emb)

    hidden_states = opt_scaled_dot_product_attention(query, key, value, attn_mask=attention_mask)
    hidden_states = hidden_states.transpose(1, 2).reshape(batch_size, -1, attn.heads * head_dim)
    hidden_states = hidden_states.to(query.dtype)

    if encoder_qkv is None:
        return hidden_states
    encoder_hidden_states, hidden_states = hidden_states[:, :text_tokens], hidden_states[:, text_tokens:]
    hidden_states = attn.to_out[0](hidden_states)
    hidden_states = attn.to_out[1](hidden_states)
    encoder_hidden_states = attn.to_add_out(encoder_hidden_states)
    return hidden_states, encoder_hidden_states


class _FluxProcessor:
    """Runs a Flux attention layer: ``_projections`` gives the q/k/v of the
    token stream and, when ``encoder_hidden_states`` is given, those of the text
    stream.  Returns the image-stream output, and the text-stream output after
    it when there is a text stream.

    It stands in for the diffusers processor class ``reproduces`` and keeps an
    instance of it, ``stock`` (the one it replaced, or a new one): the host
    rule of the replacement modules (``zolvane.nn.layers.computes_as``) decides
    whether this processor computes what that class does, or the stock one
    runs."""

    reproduces: Optional[str] = None
    reproduced_methods = ("__call__",)
    reproduced_layers = ()
    _host = None

    def __init__(self, stock=None):
        resolve_host(type(self))  # here, outside any trace
        self.stock = type(self)._host[0]() if stock is None else stock

    def __setstate__(self, state):
        # Unpickled, the processor was not constructed.
        self.__dict__.update(state)
        resolve_host(type(self))

    def computes_as_stock(self) -> bool:
        """Whether the stock processor's class still computes as diffusers wrote
        it: a patch of its ``__call__`` (at any time) makes the stock one run."""
        host, methods, _ = type(self)._host
        return computes_as(self.stock, host, methods)

    def __call__(
        self,
        attn,
        hidden_states: Tensor,
        encoder_hidden_states: Optional[Tensor] = None,
        attention_mask: Optional[Tensor] = None,
        image_rotary_emb=None,
    ):
        if not self.computes_as_stock():
            return self.stock(attn, hidden_states, encoder_hidden_states=encoder_hidden_states,
                              attention_mask=attention_mask, image_rotary_emb=image_rotary_emb)
        batch_size = (hidden_states if encoder_hidden_states is None else encoder_hidden_states).shape[0]
        query, key, value, encoder_qkv = self._projections(attn, hidden_states, encoder_hidden_states)
        return _flux_attention(attn, query, key, value, encoder_qkv, attention_mask, image_rotary_emb, batch_size)


class FluxAttnProcessor2_0(_FluxProcessor):
    """Flux attention with separate q/k/v projections."""

    reproduces = "diffusers.models.attention_processor:FluxAttnProcessor2_0"

    @staticmethod
    def _projections(attn, hidden_states, encoder_hidden_states):
        encoder_qkv = None
        if encoder_hidden_states is not None:
            encoder_qkv = (
                attn.add_q_proj(encoder_hidden_states),
                attn.add_k_proj(encoder_hidden_states),
                attn.add_v_proj(encoder_hidden_states),
            )
        return attn.to_q(hidden_states), attn.to_k(hidden_states), attn.to_v(hidden_states), encoder_qkv


class FusedFluxAttnProcessor2_0(_FluxProcessor):
    """Flux attention whose q/k/v projections have been fused into ``to_qkv``
    (and ``to_added_qkv`` for the text stream)."""

    reproduces = "diffusers.models.attention_processor:FusedFluxAttnProcessor2_0"

    @staticmethod
    def _projections(attn, hidden_states, encoder_hidden_states):
        qkv = attn.to_qkv(hidden_states)
        query, key, value = torch.split(qkv, qkv.shape[-1] // 3, dim=-1)
        encoder_qkv = None
        if encoder_hidden_states is not None:
            encoder_projection = attn.to_added_qkv(encoder_hidden_states)
            encoder_qkv = torch.split(encoder_projection, encoder_projection.shape[-1] // 3, dim=-1)
        return query, key, value, encoder_qkv
