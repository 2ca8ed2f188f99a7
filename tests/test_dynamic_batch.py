"""Under ``dynamic=True`` the replaced layers keep the batch symbolic: a replaced
tiny Flux over batch sizes 1-4, and a whole tiny FluxPipeline over
``num_images_per_prompt`` 1-5, compile no more graphs than the unreplaced model
(a batch of one is its own graph, as torch specializes sizes of 1).

Run as a script, this prints the graph counts and compile times of both models on
both roads:  ``PYTHONPATH=.:tests python tests/test_dynamic_batch.py [backend]``.
"""
import os
import sys
import time

os.environ.setdefault("TRITON_INTERPRET", "1")  # run as a script: before any kernel is imported

import pytest
import torch

from support.flux import tiny_flux_config, tiny_flux_inputs, tiny_flux_model, tiny_flux_pipeline, tiny_pipeline_kwargs
from zolvane.compilers.reshaper import reshaper

BATCHES = (1, 2, 3, 4)
IMAGES_PER_PROMPT = (1, 2, 3, 4, 5)


def _graphs_of(model) -> int:
    """The graphs TorchDynamo keeps for the model's forward: one per guard set
    it compiled."""
    code = type(model).forward.__code__
    return len(torch._dynamo.eval_frame._debug_get_cache_entry_list(code))


def model_graphs(replaced: bool, backend: str = "zolvane"):
    """(graphs, seconds) of a dynamic compile of the tiny Flux called with every
    batch size of BATCHES."""
    torch._dynamo.reset()
    model = tiny_flux_model()
    if replaced:
        reshaper(model)
    model.compile(backend=backend, dynamic=True)
    started = time.monotonic()
    with torch.no_grad():
        for batch in BATCHES:
            model(**tiny_flux_inputs(batch=batch))
    return _graphs_of(model), time.monotonic() - started


def pipeline_graphs(replaced: bool, backend: str = "zolvane"):
    """(graphs, seconds) of a tiny FluxPipeline whose transformer is compiled in
    place with dynamic shapes, generating with every count of IMAGES_PER_PROMPT."""
    torch._dynamo.reset()
    model = tiny_flux_model()
    if replaced:
        reshaper(model)
    pipe = tiny_flux_pipeline(model)
    pipe.transformer.compile(backend=backend, dynamic=True)
    started = time.monotonic()
    for images in IMAGES_PER_PROMPT:
        pipe(**tiny_pipeline_kwargs(tiny_flux_config(), num_images_per_prompt=images, steps=1))
    return _graphs_of(pipe.transformer), time.monotonic() - started


@pytest.mark.parametrize("count", [model_graphs, pipeline_graphs], ids=["model", "pipeline"])
def test_batch_sizes_compile_no_more_graphs_than_the_unreplaced_model(count):
    # What the unreplaced model's guards allow is TorchDynamo's own doing: its
    # count is taken without a compiler behind it, which saves minutes.
    unreplaced, _ = count(replaced=False, backend="eager")
    replaced, _ = count(replaced=True)
    # A size of one specializes; every other size shares one graph.
    assert unreplaced == 2
    assert replaced <= unreplaced


if __name__ == "__main__":
    chosen = sys.argv[1] if len(sys.argv) > 1 else "zolvane"
    for name, count in (("model, batch sizes 1-4", model_graphs), ("pipeline, images per prompt 1-5", pipeline_graphs)):
        for replaced in (False, True):
            graphs, seconds = count(replaced, chosen)
            print(f"{name:34s} {'replaced' if replaced else 'unreplaced':10s} graphs={graphs} "
                  f"compile+run={seconds:.1f}s", flush=True)
