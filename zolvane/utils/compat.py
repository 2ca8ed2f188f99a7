"""Bindings to PyTorch and Triton internals that moved between releases.

Everything that depends on where the pinned torch/Triton keep an internal API is
bound here, once, so that the rest of the package calls one stable name.  Each
section names the internal it binds.
"""


# ---------------------------------------------------------------------------
# TF32 switches.  Recent torch keeps them as per-backend `fp32_precision` strings
# ("tf32", "ieee", "none"); the legacy booleans still exist, but reading them after
# anyone used the new setting raises RuntimeError ("mix of the legacy and new
# APIs").  Flag overrides therefore read and write the precision strings when
# torch has them, which also restores "none" (inherit) exactly.
# ---------------------------------------------------------------------------
import torch as _torch

_LEGACY_TF32_TO_PRECISION = {
    "backends.cudnn.allow_tf32": ("backends.cudnn.conv", "fp32_precision"),
    "backends.cuda.matmul.allow_tf32": ("backends.cuda.matmul", "fp32_precision"),
}


def _has_fp32_precision(owner_path: str) -> bool:
    owner = _torch
    for part in owner_path.split("."):
        owner = getattr(owner, part, None)
        if owner is None:
            return False
    try:
        return isinstance(getattr(owner, "fp32_precision"), str)
    except (AttributeError, RuntimeError):
        return False


def torch_flag_path(path: str) -> str:
    """The dotted torch attribute that holds the switch named by ``path`` in the
    pinned torch (the precision string for the legacy TF32 booleans)."""
    moved = _LEGACY_TF32_TO_PRECISION.get(path)
    if moved is not None and _has_fp32_precision(moved[0]):
        return f"{moved[0]}.{moved[1]}"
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
