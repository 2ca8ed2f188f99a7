"""The TF32 settings of the process as both of torch's APIs read them."""
import torch

_PATHS = [
    "backends.fp32_precision", "backends.cuda.matmul.fp32_precision", "backends.cudnn.fp32_precision",
    "backends.cudnn.conv.fp32_precision", "backends.cudnn.rnn.fp32_precision", "backends.mkldnn.fp32_precision",
    "backends.cuda.matmul.allow_tf32", "backends.cudnn.allow_tf32",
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
