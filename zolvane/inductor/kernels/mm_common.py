"""Template options shared by zolvane's Triton template lowerings."""
from typing import Any, Dict

import sympy
import torch

from zolvane.fx_compiler import config as fx_config
from zolvane.utils import compat

from ..utils import has_triton_language, next_power_of_2


def acc_type(dtype: torch.dtype, allow_fp16_reduction: bool = False) -> str:
    """The accumulator type of a template, as template text: float16 inputs may
    accumulate in float16 when ``allow_fp16_reduction``, everything else (bfloat16,
    float32, 8-bit) accumulates in float32."""
    if dtype == torch.float16 and allow_fp16_reduction:
        return "tl.float16"
    return "tl.float32"


def cuda_arch(device) -> int:
    """The compute capability of a CUDA device as an integer (800 for 8.0); 0 for
    other devices or when no CUDA device is usable."""
    device = torch.device(device) if device is not None else None
    if device is None or device.type != "cuda":
        return 0
    try:
        if not torch.cuda.is_available():
            return 0
        major, minor = torch.cuda.get_device_capability(device)
    except Exception:  # a broken driver counts as no device
        return 0
    return major * 100 + minor * 10


def cuda_version() -> int:
    """The CUDA version torch was built with as an integer (12030 for 12.3); 0 on
    builds without CUDA."""
    text = torch.version.cuda
    if not text:
        return 0
    major, _, minor = text.partition(".")
    return int(major) * 1000 + int(minor.split(".")[0] or 0) * 10


def _statically_true(expr) -> bool:
    try:
        from torch._inductor.virtualized import V

        return bool(V.graph.sizevars.statically_known_true(expr))
    except Exception:  # outside a lowering: plain sympy
        return expr is sympy.true


def _static_int(value):
    try:
        return int(value)
    except TypeError:
        return None


def mm_options(config, m, n, k, layout, optimize_block_size: bool = False) -> Dict[str, Any]:
    """The keyword options of one Triton template choice for a matrix product of
    an ``m`` x ``k`` and a ``k`` x ``n`` operand into ``layout``: the block sizes of
    ``config`` (its kwargs, in order), its warp and stage counts, and the switches
    every zolvane template reads.  With ``optimize_block_size`` BLOCK_M and BLOCK_N
    shrink to the (static) problem size, no smaller than 16."""
    block = dict(config.kwargs)
    if optimize_block_size:
        for name, size in (("BLOCK_M", m), ("BLOCK_N", n)):
            size = _static_int(size)
            if name in block and size is not None:
                block[name] = min(block[name], max(16, next_power_of_2(size)))
    device = getattr(layout, "device", None)
    dtype = getattr(layout, "dtype", torch.float32)
    allow_tf32 = compat.cuda_matmul_allows_tf32() and (
        not _inductor_force_same_precision()
        or _statically_true(sympy.Eq(sympy.Mod(m, 16), 0) & sympy.Eq(sympy.Mod(n, 16), 0)
                            & sympy.Eq(sympy.Mod(k, 8), 0))
    )
    on_cuda = device is not None and torch.device(device).type == "cuda"
    options = dict(
        GROUP_M=block.pop("GROUP_M", 8),
        EVEN_K=_statically_true(sympy.Eq(sympy.Mod(k, block["BLOCK_K"]), 0)) if "BLOCK_K" in block else False,
        ALLOW_TF32=bool(allow_tf32),
        ACC_TYPE=acc_type(dtype),
        B_PROLOGUE_CAST_TYPE=None,
        USE_FAST_ACCUM=False,
        MAX_NUM_IMPRECISE_ACC=None,
        # Inline PTX only where it is compiled for a GPU (never on the CPU or
        # under the interpreter).
        HAS_INLINE_ASM=on_cuda and has_triton_language("inline_asm_elementwise"),
        ENABLE_FAST_MATH=on_cuda and bool(fx_config.triton.enable_fast_math),
        CUDA_ARCH=cuda_arch(device),
        CUDA_VERSION=cuda_version(),
        num_stages=config.num_stages,
        num_warps=config.num_warps,
    )
    # Block sizes first, in the configuration's order.
    return {**block, **options}


def _inductor_force_same_precision() -> bool:
    from torch._inductor import config

    return bool(config.force_same_precision)
