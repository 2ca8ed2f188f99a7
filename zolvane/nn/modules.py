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
