"""Flux transformers with random weights that run on the CPU, shared by the
compile benchmark and the tests: their sizes, the model and its inputs."""
import torch

# FluxTransformer2DModel settings per size.  The rotary axes sum to the head size.
FLUX_SIZES = {
    # One block of each kind, two heads of 16.
    "tiny": dict(num_layers=1, num_single_layers=1, attention_head_dim=16, num_attention_heads=2,
                 joint_attention_dim=32, pooled_projection_dim=32, axes_dims_rope=(4, 6, 6), in_channels=4),
    # 2 double and 4 single blocks, hidden size 256.
    "mid": dict(num_layers=2, num_single_layers=4, attention_head_dim=64, num_attention_heads=4,
                joint_attention_dim=256, pooled_projection_dim=256, axes_dims_rope=(16, 24, 24), in_channels=16),
    # The layout of Flux.1-dev (12B parameters): build it on the meta device.
    "dev": dict(num_layers=19, num_single_layers=38, attention_head_dim=128, num_attention_heads=24,
                joint_attention_dim=4096, pooled_projection_dim=768, axes_dims_rope=(16, 56, 56), in_channels=64,
                guidance_embeds=True),
}


def flux_config(size: str = "tiny", **overrides) -> dict:
    config = dict(patch_size=1, guidance_embeds=False)
    config.update(FLUX_SIZES[size], **overrides)
    return config


def flux_model(config: dict, seed: int = 0, dtype=torch.float32, device="cpu"):
    from diffusers import FluxTransformer2DModel

    torch.manual_seed(seed)
    return FluxTransformer2DModel(**config).to(device=device, dtype=dtype).eval()


def flux_inputs(config: dict, batch: int = 1, height: int = 4, width: int = 4, text_tokens: int = 8, seed: int = 1,
                dtype=torch.float32, device="cpu") -> dict:
    """Keyword arguments of one call of a model of ``config``: an image of
    height x width tokens and ``text_tokens`` text tokens."""
    g = torch.Generator().manual_seed(seed)
    image_tokens = height * width
    img_ids = torch.zeros(image_tokens, 3)
    img_ids[:, 1] = torch.arange(height).repeat_interleave(width)
    img_ids[:, 2] = torch.arange(width).repeat(height)
    inputs = dict(
        hidden_states=torch.randn(batch, image_tokens, config["in_channels"], generator=g, dtype=dtype),
        encoder_hidden_states=torch.randn(batch, text_tokens, config["joint_attention_dim"], generator=g, dtype=dtype),
        pooled_projections=torch.randn(batch, config["pooled_projection_dim"], generator=g, dtype=dtype),
        timestep=torch.full((batch,), 0.5, dtype=dtype),
        img_ids=img_ids.to(dtype),
        txt_ids=torch.zeros(text_tokens, 3, dtype=dtype),
    )
    inputs = {name: value.to(device) for name, value in inputs.items()}
    inputs["return_dict"] = False
    return inputs
