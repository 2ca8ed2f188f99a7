"""Inductor lowering of ``zolvane_inductor::mixgemm_add_activation``, the scaled
low-precision linear layer (fp8 GEMM with per-tensor scales, bias, an added
tensor, an activation and an output scale).  The candidates are the cuBLASLt
scaled GEMM once per heuristic algorithm index, the placeholder op itself and
Triton linear templates; Inductor's selection picks one.  Importing the module
registers the lowering; the extern kernels and their argument convention are in
``externs``.
"""
import torch
from torch._inductor import ir
from torch._inductor.pattern_matcher import CallFunctionVarArgs, Match
from torch._inductor.virtualized import V

from zolvane.fx_compiler import config as fx_config
from zolvane.inductor.extensions import register_extension, register_lowering_pattern
from zolvane.inductor.kernels.externs import (aten_mixgemm_add_activation, aten_mixgemm_add_activation_kernel,
                                              zolvane_cuda_mixgemm_add_activation)
from zolvane.inductor.kernels.mm_common import extend_triton_template_linear_choices, linear_args
from zolvane.inductor.sourcedigest import module_digest
from zolvane.inductor.utils import has_op, use_aten_gemm_kernels, use_max_autotune
from zolvane.utils import compat

zolvane_inductor = torch.ops.zolvane_inductor

_FP8_DTYPES = (torch.float8_e4m3fn, torch.float8_e5m2, torch.float8_e4m3fnuz, torch.float8_e5m2fnuz)


def _on_cuda(layout) -> bool:
    return layout.device.type == "cuda"


def epilogue_description(bias, other, activation, scale_a, scale_b, scale_result):
    """The steps after the product as (ops, tensor args, scalar args, flags); the
    flags are the extern kernels' presence markers."""
    epilogue_ops, epilogue_tensor_args, epilogue_scalar_args, flags = [], [], [], {}
    for name, op, tensor in (("scale_a", "mul", scale_a), ("scale_b", "mul", scale_b), ("other", "add", other),
                             ("bias", "add", bias)):
        if tensor is not None:
            epilogue_ops.append(op)
            epilogue_tensor_args.append(tensor)
            epilogue_scalar_args.append(None)
            flags[name] = True
    if activation is not None:
        epilogue_ops.append(activation)
        epilogue_tensor_args.append(None)
        epilogue_scalar_args.append(None)
    if scale_result is not None:
        epilogue_ops.append("mul")
        epilogue_tensor_args.append(scale_result)
        epilogue_scalar_args.append(None)
        flags["scale_result"] = True
    return epilogue_ops, epilogue_tensor_args, epilogue_scalar_args, flags


if has_op(zolvane_inductor, "mixgemm_add_activation"):

    def tuned_mixgemm_add_activation(input, weight, bias=None, other=None, activation=None, out_dtype=None,
                                     scale_a=None, scale_b=None, scale_result=None, use_fast_accum=False, *,
                                     layout=None):
        epilogue_ops, epilogue_tensor_args, epilogue_scalar_args, flags = epilogue_description(
            bias, other, activation, scale_a, scale_b, scale_result)
        others = [t for t in epilogue_tensor_args if t is not None]

        weight_t = compat.permute_view(weight, [1, 0])
        m, n, k, mm_layout, mat1, mat2, *others_expanded = linear_args(
            input, weight_t, *others, out_dtype=torch.float32)
        args = [mat1, mat2, *others_expanded]

        kwargs = {
            "activation": activation,
            "out_dtype": out_dtype,
            # The op's argument can switch fast accumulation on, never off.  The
            # setting may be None ("leave alone"), which the op's bool refuses.
            "use_fast_accum": use_fast_accum if use_fast_accum else bool(fx_config.gemm_use_fast_accum),
        }
        for name in ("bias", "other", "scale_a", "scale_b", "scale_result"):
            if name in flags:
                kwargs[name] = True
        fake_epilogue_tensor_args = [None if t is None else True for t in epilogue_tensor_args]

        if layout is None:
            with V.graph.fake_mode:
                fake_args = [compat.ir_node_to_tensor(x) for x in args]
                out_t = aten_mixgemm_add_activation_kernel(*fake_args, **dict(kwargs))
            layout = ir.FixedLayout(out_t.device, out_t.dtype, ir.convert_shape_to_inductor(out_t.shape),
                                    ir.convert_shape_to_inductor(out_t.stride()))

        choices = []
        if use_aten_gemm_kernels() and not V.graph.cpp_wrapper:
            # The cuBLASLt op runs CUDA tensors only: a graph on another device
            # would otherwise select a candidate that can never run.
            if (zolvane_cuda_mixgemm_add_activation is not None and _on_cuda(layout)
                    and not fx_config.cuda.disable and fx_config.cuda.optimize_scaled_gemm):
                for algo_idx in range(fx_config.inductor.max_autotune_cublaslt_algos):
                    choices.append(zolvane_cuda_mixgemm_add_activation.bind(args, layout, algo_idx=algo_idx,
                                                                            **kwargs))
            choices.append(aten_mixgemm_add_activation.bind(args, layout, **kwargs))

        # The op applies scale_result only to an fp8 result (it is the output's
        # quantization scale); the template epilogue would apply it to any.
        scale_result_agrees = scale_result is None or layout.dtype in _FP8_DTYPES
        if fx_config.inductor.fp8_linear_use_triton_template and scale_result_agrees:
            extend_triton_template_linear_choices(
                choices, args, layout, mm_layout, m, n, k, epilogue_ops=epilogue_ops,
                epilogue_tensor_args=fake_epilogue_tensor_args, epilogue_scalar_args=epilogue_scalar_args)

        if not use_max_autotune():
            choices = choices[:1]
        return compat.autotune_select_algorithm("zolvane_mixgemm_add_activation", choices, args, layout)

    @register_lowering_pattern(CallFunctionVarArgs(zolvane_inductor.mixgemm_add_activation.default))
    def mixgemm_add_activation_lowering(match: Match, input, weight, bias=None, other=None, activation=None,
                                        out_dtype=None, scale_a=None, scale_b=None, scale_result=None,
                                        use_fast_accum=False):
        return tuned_mixgemm_add_activation(input, weight, bias, other, activation, out_dtype, scale_a, scale_b,
                                            scale_result, use_fast_accum)


# Code compiled with this lowering is keyed by its source and all it imports.
register_extension("mixgemm", key=module_digest(__name__))
