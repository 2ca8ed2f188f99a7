"""The system's own table of module classes to replace, handed to the class-proxy
registry once per process, at the first import."""
import importlib.metadata

import diffusers  # noqa: F401 - the table needs diffusers importable
from packaging import version

diffusers_version = version.parse(importlib.metadata.version("diffusers"))
diffusers_0300_v = version.parse("0.30.0")

torch2zolvane_class_map = {}

from zolvane.quantization.lowbits import Fp8QuantLinear as SrcFp8QuantLinear  # noqa: E402

from ..nn.modules import Fp8QuantLinear  # noqa: E402
from .classswap import transform_mgr  # noqa: E402

torch2zolvane_class_map.update({SrcFp8QuantLinear: Fp8QuantLinear})

if diffusers_version >= diffusers_0300_v:
    from diffusers.models.activations import GELU as SrcGELU
    from diffusers.models.embeddings import Timesteps as SrcTimesteps
    from diffusers.models.normalization import AdaLayerNormZero as SrcAdaLayerNormZero
    from diffusers.models.normalization import AdaLayerNormZeroSingle as SrcAdaLayerNormZeroSingle
    from diffusers.models.normalization import RMSNorm as SrcRMSNorm
    from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock as SrcFluxSingleTransformerBlock
    from diffusers.models.transformers.transformer_flux import FluxTransformerBlock as SrcFluxTransformerBlock
    from torch.nn import LayerNorm as SrcLayerNorm

    from ..nn.modules import (
        AdaLayerNormZero,
        AdaLayerNormZeroSingle,
        FluxSingleTransformerBlock,
        FluxTransformerBlock,
        GELU,
        LayerNorm,
        RMSNorm4D,
        Timesteps,
    )

    torch2zolvane_class_map.update(
        {
            SrcGELU: GELU,
            SrcLayerNorm: LayerNorm,
            SrcRMSNorm: RMSNorm4D,
            SrcTimesteps: Timesteps,
            SrcAdaLayerNormZero: AdaLayerNormZero,
            SrcAdaLayerNormZeroSingle: AdaLayerNormZeroSingle,
            SrcFluxSingleTransformerBlock: FluxSingleTransformerBlock,
            SrcFluxTransformerBlock: FluxTransformerBlock,
        }
    )

transform_mgr.update_class_proxies(torch2zolvane_class_map)
