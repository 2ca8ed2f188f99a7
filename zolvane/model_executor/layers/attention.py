"""Attention-layer wrappers whose keys and values live in the process-wide KV
ledger, so that patch-wise execution attends over the whole token sequence.

The cache of an attention layer holds the keys and values of the image tokens
only, laid out (batch, heads, tokens, head_dim) with keys and values joined along
the last dimension; text tokens (the prefix of a joint sequence) are recomputed
at every call.
"""
import torch
import torch.nn.functional as F
from diffusers.models.attention_processor import Attention, FluxAttnProcessor2_0, FusedFluxAttnProcessor2_0
from diffusers.models.embeddings import apply_rotary_emb

from zolvane.distributed import get_kvledger, get_runtime_state, init_logger, runtime_state_is_initialized

from .blockshell import ZolLayerPipeShell
from .register import ZolLayerWrappersRegister

logger = init_logger(__name__)

# Keyword arguments that the Flux processors ignore without a word.
_QUIET_KWARGS = frozenset({"ip_adapter_masks", "ip_hidden_states"})
_TOKEN_DIM = 2


class ZolAttentionWrapper(ZolLayerPipeShell):
    """Base of the attention wrappers that take part in KV caching: the model
    wrapper registers every instance with the KV ledger."""

    def update_and_get_kv(self, key: torch.Tensor, value: torch.Tensor, token_dim: int):
        """Stores this call's keys and values (whole, or into the current patch)
        and returns the keys and values of the whole sequence."""
        return get_kvledger().update_and_get_kv_cache([key, value], self, slice_dim=token_dim, layer_type="attn")


@ZolLayerWrappersRegister.register(Attention)
class ZolFluxAttentionWrapper(ZolAttentionWrapper):
    """Stands in for a Flux attention layer (two-stream with ``encoder_hidden_states``,
    or single-stream over text and image tokens joined) and computes what its Flux
    processor computes, with the image tokens' keys and values read from the
    ledger."""

    def __init__(self, module: Attention, latte_temporal_attention: bool = False):
        if latte_temporal_attention:
            raise ValueError("the Flux attention wrapper does not support temporal attention")
        _check_flux_processor(module)
        super().__init__(module)

    def forward(self, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None,
                **kwargs):
        attn = self.module
        fused = _check_flux_processor(attn)
        unused = sorted(set(kwargs) - _QUIET_KWARGS)
        if unused:
            logger.warning(f"cross_attention_kwargs {unused} are not expected by the Flux attention and are ignored")
        batch = (hidden_states if encoder_hidden_states is None else encoder_hidden_states).shape[0]

        query, key, value = _project(hidden_states, attn.to_qkv if fused else (attn.to_q, attn.to_k, attn.to_v))
        head_dim = key.shape[-1] // attn.heads
        query, key, value = (_heads(t, batch, attn.heads, head_dim) for t in (query, key, value))
        if attn.norm_q is not None:
            query = attn.norm_q(query)
        if attn.norm_k is not None:
            key = attn.norm_k(key)

        text_tokens = None
        if encoder_hidden_states is not None:
            projections = attn.to_added_qkv if fused else (attn.add_q_proj, attn.add_k_proj, attn.add_v_proj)
            ctx_query, ctx_key, ctx_value = (
                _heads(t, batch, attn.heads, head_dim) for t in _project(encoder_hidden_states, projections)
            )
            if attn.norm_added_q is not None:
                ctx_query = attn.norm_added_q(ctx_query)
            if attn.norm_added_k is not None:
                ctx_key = attn.norm_added_k(ctx_key)
            query = torch.cat([ctx_query, query], dim=_TOKEN_DIM)
            key = torch.cat([ctx_key, key], dim=_TOKEN_DIM)
            value = torch.cat([ctx_value, value], dim=_TOKEN_DIM)
            text_tokens = encoder_hidden_states.shape[1]

        if image_rotary_emb is not None:
            query = apply_rotary_emb(query, image_rotary_emb)
            key = apply_rotary_emb(key, image_rotary_emb)

        # The ledger keeps the keys and values attention computes with: under
        # autocast that is autocast's dtype, whatever the projections and norms
        # left (keys out of a norm in float32 beside values out of a Linear).
        key, value = key.to(_attention_dtype(key)), value.to(_attention_dtype(value))
        text_tokens = key.shape[_TOKEN_DIM] - self._image_tokens(key.shape[_TOKEN_DIM], text_tokens)
        image_key, image_value = self.update_and_get_kv(
            key[:, :, text_tokens:], value[:, :, text_tokens:], token_dim=_TOKEN_DIM
        )
        key = torch.cat([key[:, :, :text_tokens], image_key], dim=_TOKEN_DIM)
        value = torch.cat([value[:, :, :text_tokens], image_value], dim=_TOKEN_DIM)

        out = F.scaled_dot_product_attention(query, key, value, attn_mask=attention_mask, dropout_p=0.0,
                                             is_causal=False)
        out = out.transpose(1, 2).reshape(batch, -1, attn.heads * head_dim).to(query.dtype)
        if encoder_hidden_states is None:
            return out
        encoder_out, out = out[:, : encoder_hidden_states.shape[1]], out[:, encoder_hidden_states.shape[1]:]
        out = attn.to_out[1](attn.to_out[0](out))
        return out, attn.to_add_out(encoder_out)

    def _image_tokens(self, seq_len: int, text_tokens):
        """How many of the call's ``seq_len`` tokens are image tokens (the cached
        tail).  A two-stream call knows its text tokens; a single-stream call
        counts the image tokens of the current patch, or of the whole image."""
        patch = get_kvledger().current_patch_range()
        if patch is not None:
            image_tokens = patch[1] - patch[0]
        elif text_tokens is not None:
            image_tokens = seq_len - text_tokens
        elif runtime_state_is_initialized() and get_runtime_state().is_ready():
            image_tokens = get_runtime_state().num_image_tokens
        else:
            image_tokens = seq_len  # no layout known: cache the whole sequence
        if not 0 < image_tokens <= seq_len or (text_tokens is not None and image_tokens != seq_len - text_tokens):
            raise ValueError(
                f"attention over {seq_len} tokens"
                + ("" if text_tokens is None else f" ({text_tokens} of them text)")
                + f" does not hold the {image_tokens} image tokens of the current "
                + ("patch" if patch is not None else "image")
            )
        return image_tokens


def _check_flux_processor(attn) -> bool:
    """Refuses an attention layer without a Flux processor; True when its
    projections are fused."""
    processor = getattr(attn, "processor", None)
    if isinstance(processor, FusedFluxAttnProcessor2_0):
        return True
    if isinstance(processor, FluxAttnProcessor2_0):
        return False
    raise TypeError(
        f"the Flux attention wrapper needs an attention layer with a Flux processor, got "
        f"{type(attn).__name__} with {type(processor).__name__}"
    )


def _attention_dtype(t: torch.Tensor) -> torch.dtype:
    """The dtype scaled_dot_product_attention takes ``t`` in: autocast casts every
    floating input but a float64 one to its own dtype."""
    device_type = t.device.type
    if torch.is_autocast_enabled(device_type) and t.is_floating_point() and t.dtype != torch.float64:
        return torch.get_autocast_dtype(device_type)
    return t.dtype


def _project(states, projections):
    if isinstance(projections, tuple):
        return tuple(proj(states) for proj in projections)
    qkv = projections(states)
    return torch.split(qkv, qkv.shape[-1] // 3, dim=-1)


def _heads(t, batch, heads, head_dim):
    return t.view(batch, -1, heads, head_dim).transpose(1, 2)
