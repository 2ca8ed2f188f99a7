"""Helpers for tests that compile graphs with Inductor through the zolvane backend."""
import contextlib
import unittest.mock

import torch
import triton
import triton.language as tl

import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the "zolvane" backend


@contextlib.contextmanager
def fresh_inductor(**config):
    """Inductor with its caches off and the given config, and Dynamo reset around."""
    import torch._inductor.config as inductor_config

    from zolvane.fx_compiler import config as fx_config

    torch._dynamo.reset()
    try:
        with inductor_config.patch(fx_graph_cache=False, autotune_local_cache=False, **config), \
                fx_config.patch(graph_cache=False):
            yield
    finally:
        torch._dynamo.reset()


@triton.jit
def _tanh_from_sigmoid(x):
    return 2 * tl.sigmoid(2 * x.to(tl.float32)) - 1


@contextlib.contextmanager
def triton_kernels_on_cpu():
    """Inductor writes Triton kernels (and templates) for CPU tensors, which
    Triton's interpreter runs.  Without a Triton driver the backend hash is a
    constant, and the device-library tanh (which the interpreter cannot call) is
    computed from the sigmoid."""
    from triton.language.extra import libdevice

    with fresh_inductor(cpu_backend="triton"), \
            unittest.mock.patch("torch.utils._triton.triton_hash_with_backend", lambda: "0" * 64), \
            unittest.mock.patch.object(libdevice, "tanh", _tanh_from_sigmoid):
        yield


class SelectionRecorder:
    """Stands in for ``compat.autotune_select_algorithm``: records every candidate
    list (name, bound keywords) and hands the real selection the candidates that
    ``keep`` picks (default: the first), so that nothing is benchmarked."""

    def __init__(self, keep=None):
        self.calls = []
        self.keep = keep or (lambda choices: choices[:1])

    def install(self, monkeypatch):
        from zolvane.utils import compat

        real = compat.autotune_select_algorithm

        def select(name, choices, input_nodes, layout, **kwargs):
            self.calls.append((name, [describe(c) for c in choices], len(input_nodes)))
            return real(name, self.keep(choices), input_nodes, layout, **kwargs)

        monkeypatch.setattr(compat, "autotune_select_algorithm", select)
        return self


def describe(choice):
    """(candidate name, bound keywords) of a selection candidate."""
    inner = getattr(choice, "choice", None)  # extern kernels
    if inner is not None:
        return inner.name, dict(choice.kwargs)
    return "template:" + choice.name.split("_")[0], {}
