"""A tiny diffusers Flux transformer with random weights, runnable on the CPU (the
benchmark's "tiny" size)."""
import torch

from tools.flux_sizes import flux_config, flux_inputs, flux_model


def tiny_flux_config(**overrides):
    return flux_config("tiny", **overrides)


def fused_flux_config():
    """Two blocks of each kind, with heads of 32 channels: the smallest head the
    fused attention kernel takes."""
    return tiny_flux_config(num_layers=2, num_single_layers=2, attention_head_dim=32, axes_dims_rope=(8, 12, 12))


def tiny_flux_model(seed: int = 0, dtype=torch.float32, config=None):
    return flux_model(config or tiny_flux_config(), seed=seed, dtype=dtype)


def tiny_flux_inputs(batch: int = 1, height: int = 4, width: int = 4, text_tokens: int = 8, seed: int = 1,
                     dtype=torch.float32):
    return flux_inputs(tiny_flux_config(), batch=batch, height=height, width=width, text_tokens=text_tokens,
                       seed=seed, dtype=dtype)
