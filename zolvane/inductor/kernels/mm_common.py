"""Template options shared by zolvane's Triton template lowerings."""
from typing import Any, Dict

import sympy
import torch

from zolvane.fx_compiler import config as fx_config
from zolvane.utils import checks, compat

from ..utils import has_triton_language, next_power_of_2, size_hint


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
    capability = checks.cuda_capability(device)
    return 0 if capability is None else capability[0] * 100 + capability[1] * 10


def cuda_version() -> int:
    """The CUDA version torch was built with as an integer (12030 for 12.3); 0 on
    builds without CUDA."""
    version = checks.torch_cuda_version()
    return 0 if version is None else version[0] * 1000 + version[1] * 10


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


# ---- configurations -----------------------------------------------------------------

# (BLOCK_M, BLOCK_N, BLOCK_K, num_stages, num_warps): tiles for the tuned GEMM
# templates, small first; blocks far beyond the problem are dropped.
_MM_CONFIG_TABLE = (
    (32, 32, 32, 2, 4),
    (64, 64, 32, 3, 4),
    (64, 128, 32, 3, 4),
    (128, 64, 32, 3, 4),
    (128, 128, 32, 3, 8),
    (128, 128, 64, 3, 8),
    (64, 256, 32, 3, 8),
)


def mm_configs(m, n, k):
    """Candidate ``triton.Config``s (block sizes in ``kwargs``) for an ``m`` x ``k``
    by ``k`` x ``n`` product; symbolic sizes are judged by their hints."""
    import triton

    m, n, k = (max(16, next_power_of_2(size_hint(s))) for s in (m, n, k))
    seen, configs = set(), []
    for block_m, block_n, block_k, num_stages, num_warps in _MM_CONFIG_TABLE:
        key = (min(block_m, m), min(block_n, n), min(block_k, k), num_stages, num_warps)
        if key in seen:
            continue
        seen.add(key)
        configs.append(triton.Config({"BLOCK_M": key[0], "BLOCK_N": key[1], "BLOCK_K": key[2]},
                                     num_stages=num_stages, num_warps=num_warps))
    return configs


def _shared_memory_limit(device) -> int:
    """Bytes of shared memory one block may use on ``device``; 0 when unknown."""
    try:
        if device is None or torch.device(device).type != "cuda" or not torch.cuda.is_available():
            return 0
        props = torch.cuda.get_device_properties(device)
    except Exception:  # a broken driver counts as no device
        return 0
    return int(getattr(props, "shared_memory_per_block_optin", 0) or 0)


def early_mm_config_prune(configs, mat1, mat2, mat2_num: int = 1):
    """The configurations whose pipelined tiles (one of ``mat1`` and ``mat2_num``
    of ``mat2`` per stage) fit the device's shared memory, duplicates dropped, in
    order.  Without a known limit (no GPU) every distinct configuration stays."""
    limit = _shared_memory_limit(mat1.get_device())
    size_a = mat1.get_dtype().itemsize
    size_b = mat2.get_dtype().itemsize
    seen = set()
    for config in configs:
        kw = config.kwargs
        key = (tuple(sorted(kw.items())), config.num_stages, config.num_warps)
        if key in seen:
            continue
        seen.add(key)
        if limit:
            per_stage = kw["BLOCK_M"] * kw["BLOCK_K"] * size_a + mat2_num * kw["BLOCK_K"] * kw["BLOCK_N"] * size_b
            if per_stage * max(1, config.num_stages) > limit:
                continue
        yield config


# ---- linear layers ------------------------------------------------------------------


def linear_args(input, weight_t, *others, out_dtype=torch.float32):
    """``m, n, k, mm_layout, mat1, mat2, *others`` for ``input`` (..., K) times
    ``weight_t`` (K, N): ``m`` is the product of the leading sizes, ``mm_layout``
    the (m, n) layout of the product in ``out_dtype``, ``mat1``/``mat2`` the
    realized operands (``input`` keeps its shape) and every extra operand realized
    and broadcast to the output's shape (..., N)."""
    import functools
    import operator

    from torch._inductor import ir
    from torch._inductor.lowering import expand
    from torch._inductor.select_algorithm import realize_inputs
    from torch._inductor.virtualized import V

    mat1, mat2 = realize_inputs(input, weight_t)
    *leading, k1 = mat1.get_size()
    k2, n = mat2.get_size()
    k = V.graph.sizevars.check_equals_and_simplify(k1, k2)
    m = functools.reduce(operator.mul, leading, sympy.Integer(1))
    mm_layout = ir.FixedLayout(mat1.get_device(), out_dtype, [m, n])
    out_size = [*leading, n]
    others = [realize_inputs(expand(x, out_size)) for x in others]
    return [m, n, k, mm_layout, mat1, mat2, *others]


def _linear_epilogue(epilogue_ops):
    """An Inductor template epilogue applying the steps to the accumulator; each
    step with a tensor operand takes the next extra input."""
    from torch._inductor.virtualized import V

    def constant(value):
        return V.ops.constant(value, torch.float32)

    def gelu_tanh(x):
        inner = V.ops.mul(constant(0.7978845608028654),
                          V.ops.add(x, V.ops.mul(constant(0.044715), V.ops.mul(x, V.ops.mul(x, x)))))
        return V.ops.mul(V.ops.mul(constant(0.5), x), V.ops.add(constant(1.0), V.ops.tanh(inner)))

    def epilogue(acc, *extras):
        extras = iter(extras)
        for op in epilogue_ops:
            if op == "mul":
                acc = V.ops.mul(acc, V.ops.to_dtype(next(extras), torch.float32))
            elif op == "add":
                acc = V.ops.add(acc, V.ops.to_dtype(next(extras), torch.float32))
            elif op == "relu":
                acc = V.ops.relu(acc)
            elif op == "gelu":
                acc = gelu_tanh(acc)
            else:
                raise ValueError(f"Unsupported activation: {op}")
        return acc

    return epilogue


def extend_triton_template_linear_choices(choices, args, layout, mm_layout, m, n, k, *, epilogue_ops=(),
                                          epilogue_tensor_args=(), epilogue_scalar_args=()):
    """Appends Inductor's Triton matmul template, one choice per configuration,
    with the epilogue steps fused behind the product, for a 2-D input on a device
    that renders Triton templates.  ``args`` is ``mat1, mat2`` and one extra input
    per step with a tensor operand, in step order."""
    from torch._inductor.kernel.mm import mm_template

    from ..utils import use_triton_template

    mat1, mat2 = args[0], args[1]
    if len(mat1.get_size()) != 2 or not use_triton_template(layout):
        return choices
    if any(s is not None for s in epilogue_scalar_args):
        raise ValueError("the Triton linear template takes no scalar epilogue operands")
    extras = len(args) - 2
    if extras != sum(t is not None for t in epilogue_tensor_args):
        raise ValueError("one extra input is needed per epilogue step with a tensor operand")
    epilogue_fn = _linear_epilogue(list(epilogue_ops))
    for config in early_mm_config_prune(mm_configs(m, n, k), mat1, mat2):
        options = mm_options(config, m, n, k, mm_layout)
        mm_template.maybe_append_choice(
            choices, input_nodes=list(args), layout=layout, suffix_args=extras, epilogue_fn=epilogue_fn,
            epilogue_fn_hash=repr(("zolvane_linear_epilogue", list(epilogue_ops))), **options)
    return choices
