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


# The fused-op launches of one forward of the replaced tiny model (its heads of
# 16 the fused attention kernel does not take), eager or in one compiled graph:
# the double block's two GELU projections and the single block's MLP
# projection, the single block's gated output projection, the modulated layer
# norms (two per stream of the double block, one in the single block), the
# output norm, the q/k RMS norms and one rotary launch per block.
TINY_FUSED = {
    "act_matmul_and_act": 2 + 1,
    "fuse_linear_mul_residual": 1,
    "fuse_layer_norm_broadcast_add_mul_residual": 4 + 1,
    "skip_layer_norm": 1,
    "triton_rms_norm_4d": 4 + 2,
    "triton_apply_rotary_emb": 2,
}


def tiny_fused_but(**kept):
    """TINY_FUSED less the given numbers of launches."""
    return {k: v - kept.get(k, 0) for k, v in TINY_FUSED.items() if v - kept.get(k, 0)}


def tiny_flux_model(seed: int = 0, dtype=torch.float32, config=None):
    return flux_model(config or tiny_flux_config(), seed=seed, dtype=dtype)


def tiny_flux_inputs(batch: int = 1, height: int = 4, width: int = 4, text_tokens: int = 8, seed: int = 1,
                     dtype=torch.float32):
    return flux_inputs(tiny_flux_config(), batch=batch, height=height, width=width, text_tokens=text_tokens,
                       seed=seed, dtype=dtype)


def tiny_flux_pipeline(transformer):
    """diffusers' FluxPipeline around ``transformer``, with no text encoders,
    tokenizers or VAE: calls give prompt embeddings (``tiny_pipeline_kwargs``)
    and take the denoised latents."""
    from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline

    pipe = FluxPipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=None, text_encoder=None, tokenizer=None,
                        text_encoder_2=None, tokenizer_2=None, transformer=transformer)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def tiny_pipeline_kwargs(config, *, num_images_per_prompt=1, guidance_scale=3.5, steps=2, seed=0, text_tokens=8):
    """Keyword arguments of one generation of a tiny pipeline of a transformer
    of ``config``: the embeddings of one prompt, a 64 x 64 image (16 latent
    tokens without a VAE), ``steps`` denoising steps from seeded latents."""
    g = torch.Generator().manual_seed(seed)
    return dict(
        prompt_embeds=torch.randn(1, text_tokens, config["joint_attention_dim"], generator=g),
        pooled_prompt_embeds=torch.randn(1, config["pooled_projection_dim"], generator=g),
        num_images_per_prompt=num_images_per_prompt,
        guidance_scale=guidance_scale,
        height=64,
        width=64,
        num_inference_steps=steps,
        generator=torch.Generator().manual_seed(seed + 1),
        output_type="latent",
    )


def tiny_pipeline_call(pipe, steps: int = 2, seed: int = 3):
    """Latents of one generation of ``pipe`` (see tiny_pipeline_kwargs)."""
    return pipe(**tiny_pipeline_kwargs(pipe.transformer.config, steps=steps, seed=seed)).images
