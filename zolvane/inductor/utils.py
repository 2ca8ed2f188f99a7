"""Switches and probes shared by zolvane's Inductor lowerings.

Each answers one question the lowerings ask while Inductor lowers a graph: may
Triton templates or aten extern kernels be offered, is every candidate to be
autotuned, does an IR node have a symbolic shape.
"""
import functools
from typing import Any, Optional

import sympy
import torch


def ceildiv(a, b):
    """The ceiling of ``a / b`` for positive integers (symbolic sizes too)."""
    if isinstance(a, int) and isinstance(b, int):
        return -(-a // b)
    from torch.utils._sympy.functions import CeilDiv

    return CeilDiv(a, b)


def next_power_of_2(n: int) -> int:
    """The smallest power of two not below ``n`` (1 for ``n`` <= 1)."""
    n = int(n)
    return 1 if n <= 1 else 1 << (n - 1).bit_length()


def _inductor_config():
    from torch._inductor import config

    return config


def use_max_autotune() -> bool:
    """Whether every candidate is handed to Inductor's benchmarking selection
    (Inductor's max-autotune switches); otherwise the lowerings pick one."""
    config = _inductor_config()
    return bool(config.max_autotune or config.max_autotune_gemm)


def _backend_allowed(name: str) -> bool:
    backends = _inductor_config().max_autotune_gemm_backends
    return name.upper() in [b.strip() for b in backends.upper().split(",")]


def use_aten_gemm_kernels() -> bool:
    """Whether aten (and other extern) kernels may be offered: always without max
    autotune, with it only when "ATEN" is among Inductor's GEMM backends."""
    return not use_max_autotune() or _backend_allowed("ATEN")


def _current_device() -> Optional[torch.device]:
    """The device of the node Inductor is lowering, when there is one."""
    try:
        from torch._inductor.virtualized import V

        node = V.graph.current_node
    except Exception:  # no graph being lowered
        return None
    val = getattr(node, "meta", {}).get("val") if node is not None else None
    if isinstance(val, (list, tuple)):
        val = next((v for v in val if isinstance(v, torch.Tensor)), None)
    return val.device if isinstance(val, torch.Tensor) else None


def use_triton_template(layout: Any = None) -> bool:
    """Whether Triton templates may be offered for an output on ``layout``'s device
    (without a layout: the device of the node being lowered).  Unlike Inductor's
    own test this needs no max autotune: the lowerings choose their template
    configurations by heuristics.  "TRITON" must be among Inductor's GEMM backends
    and Inductor's backend for the device must render Triton templates."""
    if not _backend_allowed("TRITON"):
        return False
    device = getattr(layout, "device", None) if layout is not None else _current_device()
    if device is None:
        return torch.cuda.is_available()
    try:
        from torch._inductor.codegen.common import BackendFeature, has_backend_feature

        return bool(has_backend_feature(device, BackendFeature.TRITON_TEMPLATES))
    except Exception:  # no backend registered for the device
        return False


@functools.lru_cache(None)
def has_triton_language(name: str) -> bool:
    """Whether ``triton.language`` has the attribute ``name``."""
    try:
        import triton.language as tl
    except ImportError:
        return False
    return hasattr(tl, name)


def _symbolic(values) -> bool:
    return any(isinstance(v, (sympy.Expr, torch.SymInt)) and not getattr(v, "is_number", False) for v in values)


def is_dynamic(*nodes) -> bool:
    """True when any given IR node has a symbolic size or stride; other arguments
    (None, numbers) are ignored."""
    from torch._inductor import ir

    for node in nodes:
        if not isinstance(node, ir.IRNode):
            continue
        size = node.maybe_get_size() or ()
        try:
            stride = node.maybe_get_stride() or ()
        except Exception:  # layouts without a stride yet (flexible)
            stride = ()
        if _symbolic(size) or _symbolic(stride):
            return True
    return False


def size_hint(value) -> int:
    """An integer size as Inductor would run it: a symbolic size by its hint, with
    no guard (for choices that only affect speed)."""
    if isinstance(value, int):
        return value
    from torch._inductor.virtualized import V

    return int(V.graph.sizevars.optimization_hint(value))


def has_op(namespace, name: str) -> bool:
    """Whether the torch op namespace defines ``name``; any failing lookup counts
    as absent."""
    try:
        getattr(namespace, name)
    except Exception:
        return False
    return True
