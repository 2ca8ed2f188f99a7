"""Attention processors that the Flux block replacements install on diffusers'
attention layers.  They compute attention with PyTorch's scaled-dot-product
attention, as diffusers' own Flux processors do."""
from diffusers.models.attention_processor import FluxAttnProcessor2_0 as _DiffusersFluxAttnProcessor2_0
from diffusers.models.attention_processor import FusedFluxAttnProcessor2_0 as _DiffusersFusedFluxAttnProcessor2_0


class FluxAttnProcessor2_0(_DiffusersFluxAttnProcessor2_0):
    """Attention of a Flux block with separate q/k/v projections."""


class FusedFluxAttnProcessor2_0(_DiffusersFusedFluxAttnProcessor2_0):
    """Attention of a Flux block whose q/k/v projections have been fused."""
