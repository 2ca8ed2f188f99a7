"""The replaced tiny diffusers Flux transformer as users capture and run it: one
TorchDynamo graph without breaks that holds the fused operators, a TorchScript
trace that reruns them, and float16 / bfloat16 runs equal to eager in the same
dtype (bfloat16 computed in float32 under Triton's interpreter)."""
import collections
import copy
import warnings

import pytest
import torch

from zolvane.compilers.reshaper import reshaper
from zolvane.jit import jitwrap

from support.flux import fused_flux_config, tiny_flux_inputs, tiny_flux_model
from support.fp8ref import OperatorCalls

# Fused operators one forward of the two-block-each tiny Flux runs.
FUSED_PER_FORWARD = {
    "triton_flashmix_fwd": 4,
    "triton_apply_rotary_emb": 4,
    "fuse_linear_mul_residual": 2,
    "fuse_layer_norm_broadcast_add_mul_residual": 10,
    "triton_rms_norm_4d": 12,
}


@pytest.fixture(scope="module")
def flux():
    return tiny_flux_model(config=fused_flux_config())


def _replaced(model):
    return reshaper(copy.deepcopy(model))


def _subset(counts):
    return {name: counts[name] for name in FUSED_PER_FORWARD}


def test_replaced_flux_is_one_graph_of_fused_operators(flux):
    torch._dynamo.reset()
    inputs = tiny_flux_inputs(batch=2)
    with torch.no_grad():
        explained = torch._dynamo.explain(_replaced(flux))(**inputs)
    assert (explained.graph_count, explained.graph_break_count) == (1, 0), explained.break_reasons
    nodes = collections.Counter(
        node.target._opname
        for graph in explained.graphs
        for node in graph.graph.nodes
        if node.op == "call_function" and getattr(node.target, "namespace", None) == "zolvane"
    )
    assert _subset(nodes) == FUSED_PER_FORWARD


def test_traced_replaced_flux_records_the_fused_operators(flux):
    model = _replaced(flux)
    traced = jitwrap.lazy_trace(model)
    with torch.no_grad(), warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        for seed in (1, 2):  # the second call replays the first one's trace
            inputs = tiny_flux_inputs(batch=2, seed=seed)
            torch.testing.assert_close(traced(**inputs)[0], flux(**inputs)[0], rtol=1e-4, atol=1e-4)
    # The package's own size checks are read on the host on purpose: the tracer's notes on them are not shown.
    assert [str(w.message) for w in shown if w.category is torch.jit.TracerWarning] == []
    (wrapper,) = traced._cached.values()
    nodes = collections.Counter(node.kind() for node in wrapper.module.inlined_graph.nodes())
    assert {name: nodes["zolvane::" + name] for name in FUSED_PER_FORWARD} == FUSED_PER_FORWARD


@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("dtype, tolerance", [(torch.float16, 3e-3), (torch.bfloat16, 2e-2)],
                         ids=["float16", "bfloat16"])
def test_reduced_precision_replaced_flux_matches_eager(flux, dtype, tolerance, batch):
    model = copy.deepcopy(flux).to(dtype)
    inputs = tiny_flux_inputs(batch=batch, dtype=dtype)
    with torch.no_grad():
        expected = model(**inputs)[0]
        reshaper(model)
        with OperatorCalls() as ops:
            got = model(**inputs)[0]
    assert got.dtype == dtype
    torch.testing.assert_close(got.float(), expected.float(), rtol=tolerance, atol=tolerance)
    assert _subset(ops.counts()) == FUSED_PER_FORWARD
