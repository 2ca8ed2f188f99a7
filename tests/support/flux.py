"""A tiny diffusers Flux transformer with random weights, runnable on the CPU."""
import torch


def tiny_flux_config(**overrides):
    # Two heads of 16 channels; the rotary axes sum to the head size.
    config = dict(
        patch_size=1,
        in_channels=4,
        num_layers=1,
        num_single_layers=1,
        attention_head_dim=16,
        num_attention_heads=2,
        joint_attention_dim=32,
        pooled_projection_dim=32,
        guidance_embeds=False,
        axes_dims_rope=(4, 6, 6),
    )
    config.update(overrides)
    return config


def fused_flux_config():
    """Two blocks of each kind, with heads of 32 channels: the smallest head the
    fused attention kernel takes."""
    return tiny_flux_config(num_layers=2, num_single_layers=2, attention_head_dim=32, axes_dims_rope=(8, 12, 12))


def tiny_flux_model(seed: int = 0, dtype=torch.float32, config=None):
    from diffusers import FluxTransformer2DModel

    torch.manual_seed(seed)
    return FluxTransformer2DModel(**(config or tiny_flux_config())).to(dtype).eval()


def tiny_flux_inputs(batch: int = 1, height: int = 4, width: int = 4, text_tokens: int = 8, seed: int = 1,
                     dtype=torch.float32):
    cfg = tiny_flux_config()
    g = torch.Generator().manual_seed(seed)
    image_tokens = height * width
    img_ids = torch.zeros(image_tokens, 3)
    img_ids[:, 1] = torch.arange(height).repeat_interleave(width)
    img_ids[:, 2] = torch.arange(width).repeat(height)
    return dict(
        hidden_states=torch.randn(batch, image_tokens, cfg["in_channels"], generator=g, dtype=dtype),
        encoder_hidden_states=torch.randn(batch, text_tokens, cfg["joint_attention_dim"], generator=g, dtype=dtype),
        pooled_projections=torch.randn(batch, cfg["pooled_projection_dim"], generator=g, dtype=dtype),
        timestep=torch.full((batch,), 0.5, dtype=dtype),
        img_ids=img_ids.to(dtype),
        txt_ids=torch.zeros(text_tokens, 3, dtype=dtype),
        return_dict=False,
    )
