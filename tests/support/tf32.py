"""The TF32 settings of the process as both of torch's APIs read them."""
import torch

_PATHS = [
    "backends.fp32_precision", "backends.cuda.matmul.fp32_precision", "backends.cudnn.fp32_precision",
    "backends.cudnn.conv.fp32_precision", "backends.cudnn.rnn.fp32_precision", "backends.mkldnn.fp32_precision",
    "backends.mkldnn.matmul.fp32_precision", "backends.mkldnn.conv.fp32_precision",
    "backends.mkldnn.rnn.fp32_precision", "backends.cuda.matmul.allow_tf32", "backends.cudnn.allow_tf32",
]

# Every (backend, op) precision string, each backend's "all" before its per-op
# strings (writing an "all" string rewrites the per-op ones).
PRECISION_STRINGS = [
    ("generic", "all"), ("cuda", "all"), ("mkldnn", "all"),
    ("cuda", "matmul"), ("cuda", "conv"), ("cuda", "rnn"), ("mkldnn", "matmul"), ("mkldnn", "conv"), ("mkldnn", "rnn"),
]


def tf32_state() -> dict:
    """{setting: value}; a read that torch refuses (legacy and new API mixed) shows
    as the error's type name, so a change in that is seen too."""
    state = {}
    for path in _PATHS:
        value = torch
        try:
            for part in path.split("."):
                value = getattr(value, part)
        except AttributeError:
            continue
        except RuntimeError as e:
            value = type(e).__name__
        state[path] = value
    try:
        state["float32_matmul_precision"] = torch.get_float32_matmul_precision()
    except RuntimeError as e:
        state["float32_matmul_precision"] = type(e).__name__
    return state


def precision_strings() -> list:
    return [torch._C._get_fp32_precision_getter(backend, op) for backend, op in PRECISION_STRINGS]


def set_precision_strings(values) -> None:
    for (backend, op), value in zip(PRECISION_STRINGS, values):
        torch._C._set_fp32_precision_setter(backend, op, value)
