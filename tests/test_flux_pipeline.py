"""A diffusers FluxPipeline user, end to end: a tiny pipeline (random weights,
prompt embeddings given, no text encoders or VAE) generating on every road of
the package equals the eager pipeline, with one and with several images per
prompt and with guidance; LoRA adapters loaded by the pipeline switch between
generations on the README's compiled pipeline as on the eager one.

The graph road runs on the CPU through the fake graph layer of
tests/support/fake_cuda.py; the fused kernels run in Triton's interpreter."""
import copy

import pytest
import torch
from peft import LoraConfig
from peft.utils import get_peft_model_state_dict

from support.fake_cuda import FakeCudaGraphs
from support.flux import tiny_flux_config, tiny_flux_model, tiny_flux_pipeline, tiny_pipeline_kwargs
from zolvane.compilers.entrydrive import zolvane_compile
from zolvane.compilers.reshaper import reshaper
from zolvane.cuda import graphs
from zolvane.jit import jitwrap

# A guidance-distilled transformer: every call passes the guidance expanded over
# the batch, as the pipeline builds it.
CONFIG = tiny_flux_config(guidance_embeds=True)

# Generations in the order each road runs them: one image, then two per prompt
# (the prompt's embeddings are of one item, the latents of two), then another
# guidance with the same shapes.
GENERATIONS = [
    dict(num_images_per_prompt=1),
    dict(num_images_per_prompt=2),
    dict(num_images_per_prompt=2, guidance_scale=5.0),
]
STEPS = 2


@pytest.fixture(scope="module")
def transformer():
    return tiny_flux_model(config=CONFIG)


@pytest.fixture(scope="module")
def expected(transformer):
    pipe = tiny_flux_pipeline(copy.deepcopy(transformer))
    with torch.no_grad():
        return [pipe(**tiny_pipeline_kwargs(CONFIG, steps=STEPS, **call)).images for call in GENERATIONS]


def graphed_forward(model, monkeypatch):
    """The dynamic CUDA-graph road of the transformer's forward, on the fake
    graph layer; returns the layer, which counts captures and replays."""
    monkeypatch.setattr(graphs, "per_device_execution_envs", {})
    layer = FakeCudaGraphs().install(monkeypatch)
    layer.treat_cpu_tensors_as_device(monkeypatch, graphs, 0)
    model.forward = graphs.make_dynamic_graphed_callable(model.forward)
    return layer


def pipeline_on(road, transformer, monkeypatch):
    """``(pipeline, fake graph layer or None)`` of ``road``.  The graph and trace
    roads capture the replaced transformer, where the fused ops run."""
    model = copy.deepcopy(transformer)
    if road != "eager" and road != "zolvane_compile":
        reshaper(model)
    layer = None
    if road == "zolvane_compile":
        pipe = tiny_flux_pipeline(model)
        pipe.transformer = zolvane_compile(pipe.transformer)
        return pipe, None
    if road == "reshaper + compile":
        model.compile(backend="zolvane", mode="O2")  # the README's pipeline recipe: in place
    elif road == "dynamic graph":
        layer = graphed_forward(model, monkeypatch)
    elif road == "lazy_trace":
        model.forward = jitwrap.lazy_trace(model.forward)
    return tiny_flux_pipeline(model), layer


ROADS = ["eager", "zolvane_compile", "reshaper", "reshaper + compile", "dynamic graph", "lazy_trace"]


@pytest.mark.parametrize("road", ROADS)
def test_pipeline_generates_as_the_eager_pipeline_on_every_road(transformer, expected, monkeypatch, road):
    torch._dynamo.reset()
    pipe, layer = pipeline_on(road, transformer, monkeypatch)
    graphed = []  # (graphs kept, replays) after each generation
    try:
        with torch.no_grad():
            for call, want in zip(GENERATIONS, expected):
                got = pipe(**tiny_pipeline_kwargs(CONFIG, steps=STEPS, **call)).images
                assert got.shape == want.shape
                torch.testing.assert_close(got, want, rtol=1e-5, atol=2e-5, msg=f"{road}: {call}")
                if layer is not None:
                    graphed.append((len(pipe.transformer.forward._cached), layer.replays))
    finally:
        torch._dynamo.reset()
    if layer is not None:
        # Every step replays a graph, and none runs eagerly.  The batched
        # generations share one graph: the second replays it with its own
        # guidance, expanded over the batch.  (A one-image step's timestep is a
        # one-element CPU tensor here, which the graphs take as a host value:
        # each of those steps has its own graph.)
        wrapper = pipe.transformer.forward
        assert wrapper.__wrapped__ not in wrapper._cached.values()
        assert graphed == [(STEPS, STEPS), (STEPS + 1, 2 * STEPS), (STEPS + 1, 3 * STEPS)]


# ---------------------------------------------------------------- LoRA switched between generations

LORA_TARGETS = ["to_q", "to_k", "to_v", "proj_mlp", "ff.net.2"]


def save_lora(transformer, directory, seed):
    """A LoRA of ``transformer``'s layers with random weights, saved as users get
    one: through the pipeline's ``save_lora_weights``."""
    from diffusers import FluxPipeline

    model = copy.deepcopy(transformer)
    torch.manual_seed(seed)
    model.add_adapter(LoraConfig(r=4, lora_alpha=4, target_modules=LORA_TARGETS, init_lora_weights=False))
    FluxPipeline.save_lora_weights(directory, transformer_lora_layers=get_peft_model_state_dict(model))
    return directory


# Between generations, what users switch: each step takes the pipeline.
LORA_SWITCHES = [
    ("both adapters", lambda pipe: pipe.set_adapters(["a", "b"], adapter_weights=[1.0, 0.5])),
    ("one adapter, another weight", lambda pipe: pipe.set_adapters(["b"], adapter_weights=[0.75])),
    ("disabled", lambda pipe: pipe.disable_lora()),
    ("enabled and fused", lambda pipe: (pipe.enable_lora(), pipe.fuse_lora(lora_scale=0.5))),
    ("unfused", lambda pipe: pipe.unfuse_lora()),
]


def test_readme_pipeline_recipe_keeps_lora_switches(transformer, tmp_path):
    loras = [save_lora(transformer, tmp_path / name, seed) for name, seed in (("a", 5), ("b", 6))]
    eager, compiled = (tiny_flux_pipeline(copy.deepcopy(transformer)) for _ in range(2))
    for pipe in (eager, compiled):
        for name, path in zip("ab", loras):
            pipe.load_lora_weights(path, adapter_name=name)
    # The README's recipe: replace in place, then compile in place, so that the
    # pipeline still holds its diffusers model and its LoRA methods reach it.
    reshaper(compiled.transformer)
    compiled.transformer.compile(backend="zolvane", mode="O2")
    torch._dynamo.reset()
    generated = []
    try:
        with torch.no_grad():
            for switch, change in LORA_SWITCHES:
                outputs = []
                for pipe in (eager, compiled):
                    change(pipe)
                    outputs.append(pipe(**tiny_pipeline_kwargs(CONFIG, steps=1, num_images_per_prompt=2)).images)
                torch.testing.assert_close(outputs[1], outputs[0], rtol=1e-5, atol=2e-5, msg=switch)
                generated.append(outputs[0])
    finally:
        torch._dynamo.reset()
    # The switches up to fusing each changed what the eager pipeline generates,
    # so a road that missed one would have shown.  (Unfusing keeps the scale the
    # adapters were fused with: the last generation equals the fused one.)
    distinct = generated[:4]
    assert all(not torch.allclose(a, b) for i, a in enumerate(distinct) for b in distinct[i + 1:])
