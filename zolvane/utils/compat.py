"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""


# ---------------------------------------------------------------------------
# TF32 switches.  Recent torch keeps them as per-backend `fp32_precision` strings
# ("tf32", "ieee", "none"); the legacy booleans still work as long as only they
# are used, but once the precision strings were set, reading a legacy boolean
# raises RuntimeError ("mix of the legacy and new APIs").  A switch is therefore
# read and written through whichever of the two the process uses at the time.
# ---------------------------------------------------------------------------
import torch as _torch

_LEGACY_TF32_TO_PRECISION = {
    "backends.cudnn.allow_tf32": "backends.cudnn.conv.fp32_precision",
    "backends.cuda.matmul.allow_tf32": "backends.cuda.matmul.fp32_precision",
}


def _read(path: str):
    value = _torch
    for part in path.split("."):
        value = getattr(value, part)
    return value


def torch_flag_path(path: str) -> str:
    """The dotted torch attribute through which the switch ``path`` is read and
    written now: the precision string for a legacy TF32 boolean whose legacy
    read is refused, else ``path`` itself."""
    precision_path = _LEGACY_TF32_TO_PRECISION.get(path)
    if precision_path is None:
        return path
    try:
        _read(precision_path)
    except AttributeError:  # torch without precision strings
        return path
    try:
        _read(path)
    except RuntimeError:
        return precision_path
    return path


def torch_flag_value(path: str, value):
    """``value`` in the form that the torch attribute ``path`` (as returned by
    ``torch_flag_path``) takes: a boolean written to a precision string becomes
    "tf32" or "ieee"; anything else is unchanged."""
    if path.endswith(".fp32_precision") and isinstance(value, bool):
        return "tf32" if value else "ieee"
    return value


# ---------------------------------------------------------------------------
# Inductor's FX graph key: `compiled_fx_graph_hash(gm, example_inputs, fx_kwargs,
# inputs_to_check)` since 2.5 (earlier without `inputs_to_check`).
# ---------------------------------------------------------------------------
def compiled_fx_graph_hash(gm, example_inputs, fx_kwargs):
    import inspect

    from torch._inductor import codecache

    fn = codecache.compiled_fx_graph_hash
    if "inputs_to_check" in inspect.signature(fn).parameters:
        return fn(gm, example_inputs, fx_kwargs, ())
    return fn(gm, example_inputs, fx_kwargs)


# The keyword arguments that `compile_fx_inner` fills in by default; part of
# Inductor's graph key.
def default_compile_fx_kwargs():
    return dict(
        cudagraphs=None,
        static_input_idxs=(),
        is_backward=False,
        graph_id=None,
        cpp_wrapper=False,
        fx_wrapper=False,
        is_inference=False,
        boxed_forward_device_index=None,
        layout_opt=None,
        extern_node_serializer=None,
    )


# ---------------------------------------------------------------------------
# Compiled autograd's off switch: `torch._dynamo.compiled_autograd.disable()`
# became the private `_disable()`.
# ---------------------------------------------------------------------------
def compiled_autograd_disable():
    """A context manager that turns compiled autograd off for its block."""
    from torch._dynamo import compiled_autograd

    switch = getattr(compiled_autograd, "disable", None) or getattr(compiled_autograd, "_disable")
    return switch()
