"""Quantized replacements of ``nn.Linear`` for inference: fp8 and int8 weights
with per-tensor or per-output-channel scales, activations quantized per call."""
from typing import Optional, Union

import torch
from torch import nn

from ..utils.compat import scaled_mm
from ..utils.checks import check_exact_type
from .utils import fp8_quantize, int8_quantize, int8_quantize_symm, scaled_fp8_mm, scaled_int8_mm


def _check_dimensions(in_features, out_features) -> None:
    check_exact_type("in_features", in_features, int)
    check_exact_type("out_features", out_features, int)


def _source_name(module: nn.Module, name: Optional[str]) -> str:
    check_exact_type("name", name, str, none_ok=True)
    return module.__class__.__name__ if name is None else name


def _flat_rows(x: torch.Tensor) -> torch.Tensor:
    # A view where the strides allow one, a copy for other strided inputs.
    return x.reshape(-1, x.shape[-1])


def _has_no_rows(x: torch.Tensor) -> bool:
    # An empty batch has no activation range to quantize with: its output is
    # simply empty.
    return x.shape[:-1].numel() == 0


class LowBitsBase(nn.Module):
    """Common base of the quantized linear layers."""

    def __init__(self):
        super().__init__()


class Fp8QuantLinear(LowBitsBase):
    """Linear layer with an fp8 weight and its dequantization scale (one, or one
    per output channel); activations are quantized to the same fp8 dtype."""

    def __init__(self, *, in_features: int, out_features: int, bias: bool = False,
                 fp8_dtype: torch.dtype = torch.float8_e4m3fn, act_per_tensor: bool = True,
                 weight_per_tensor: bool = True, device: Optional[Union[str, torch.device]] = None,
                 dtype: Optional[torch.dtype] = None):
        _check_dimensions(in_features, out_features)
        super().__init__()
        factory_kwargs = {"device": device, "dtype": dtype}
        self.dtype = torch.float32 if dtype is None else dtype
        self.act_per_tensor = act_per_tensor
        self.weight_per_tensor = weight_per_tensor
        self.in_features = in_features
        self.out_features = out_features
        self.fp8_dtype = fp8_dtype
        self.weight = nn.Parameter(torch.empty((out_features, in_features), dtype=fp8_dtype, device=device),
                                   requires_grad=False)
        scale_shape = (1,) if self.weight_per_tensor else (out_features,)
        self.register_buffer("w_scale", torch.empty(scale_shape, **factory_kwargs))
        if bias:
            self.bias = nn.Parameter(torch.empty(out_features, **factory_kwargs), requires_grad=False)
        else:
            self.register_parameter("bias", None)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out_shape = (*x.shape[:-1], self.out_features)
        out_dtype = x.dtype
        x = _flat_rows(x)
        assert out_dtype in (torch.float16, torch.bfloat16)
        if _has_no_rows(x):
            return x.new_empty(out_shape)
        fp8_x, fp8_scale = fp8_quantize(x, self.fp8_dtype, self.act_per_tensor)
        if self.act_per_tensor and self.weight_per_tensor:
            output = scaled_mm(fp8_x, self.weight.t(), bias=self.bias, out_dtype=out_dtype, scale_a=fp8_scale,
                               scale_b=self.w_scale.to(torch.float32))
        else:
            output = scaled_fp8_mm(fp8_x, fp8_scale, self.weight, self.w_scale, self.bias, out_dtype)
        return output.view(out_shape)

    @classmethod
    def from_linear(cls, module: nn.Module, *, name: Optional[str] = None,
                    fp8_dtype: torch.dtype = torch.float8_e4m3fn, act_per_tensor: bool = True,
                    weight_per_tensor: bool = True):
        new_module = cls.from_meta(module, name=name, fp8_dtype=fp8_dtype, act_per_tensor=act_per_tensor,
                                   weight_per_tensor=weight_per_tensor)
        fp8_weight, fp8_scale = fp8_quantize(module.weight, fp8_dtype, per_tensor=weight_per_tensor)
        new_module.weight.data.copy_(fp8_weight)
        new_module.w_scale.data.copy_(fp8_scale.flatten())
        if module.bias is not None:
            new_module.bias.data = module.bias.data
        return new_module

    @classmethod
    def from_meta(cls, module: nn.Module, *, name: Optional[str] = None,
                  fp8_dtype: torch.dtype = torch.float8_e4m3fn, act_per_tensor: bool = True,
                  weight_per_tensor: bool = True):
        name = _source_name(module, name)
        assert isinstance(module, nn.Linear), (
            "input module " + name + " must be Linear object, but got type of " + str(type(module)) + "!")
        return cls(in_features=module.in_features, out_features=module.out_features,
                   bias=module.bias is not None, fp8_dtype=fp8_dtype, act_per_tensor=act_per_tensor,
                   weight_per_tensor=weight_per_tensor, device=module.weight.device, dtype=module.weight.dtype)


class Int8QuantLinear(LowBitsBase):
    """Linear layer with a symmetric int8 weight and its scale (one, or one per
    output feature); activations are quantized to int8 per call, symmetrically or
    with a zero point."""

    def __init__(self, *, in_features: int, out_features: int, bias: bool = False, symm_quant_act: bool = True,
                 act_per_tensor: bool = True, weight_per_tensor: bool = True,
                 device: Optional[Union[str, torch.device]] = None, dtype: Optional[torch.dtype] = None):
        _check_dimensions(in_features, out_features)
        super().__init__()
        factory_kwargs = {"device": device, "dtype": dtype}
        self.symm_quant_act = symm_quant_act
        self.act_per_tensor = act_per_tensor
        self.weight_per_tensor = weight_per_tensor
        self.in_features = in_features
        self.out_features = out_features
        self.weight = nn.Parameter(torch.empty((out_features, in_features), dtype=torch.int8, device=device),
                                   requires_grad=False)
        scale_shape = (1,) if weight_per_tensor else (out_features,)
        self.register_buffer("w_scale", torch.empty(scale_shape, **factory_kwargs))
        if not symm_quant_act:
            # Per output feature, the sum over the inputs of the dequantized
            # weight: what an activation zero point adds to that output.
            self.register_buffer("w_acc", torch.empty(out_features, **factory_kwargs))
        if bias:
            self.bias = nn.Parameter(torch.empty(out_features, **factory_kwargs), requires_grad=False)
        else:
            self.register_parameter("bias", None)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out_shape = (*x.shape[:-1], self.out_features)
        out_dtype = x.dtype
        assert out_dtype in (torch.float16, torch.bfloat16)
        if _has_no_rows(x):
            return x.new_empty(out_shape)
        x = _flat_rows(x)
        if self.symm_quant_act:
            quant_x, x_scale = int8_quantize_symm(x, self.act_per_tensor)
        else:
            quant_x, x_scale, x_zero_point = int8_quantize(x, self.act_per_tensor)
        output = scaled_int8_mm(quant_x, x_scale, self.weight, self.w_scale, self.bias, out_dtype)
        if not self.symm_quant_act:
            output = output - (x_scale * x_zero_point * self.w_acc).to(out_dtype)
        return output.view(out_shape)

    @classmethod
    def from_linear(cls, module: nn.Module, *, name: Optional[str] = None, symm_quant_act: bool = True,
                    act_per_tensor: bool = True, weight_per_tensor: bool = True):
        module_output = cls.from_meta(module, name=name, symm_quant_act=symm_quant_act,
                                      act_per_tensor=act_per_tensor, weight_per_tensor=weight_per_tensor)
        q_weight, w_scale = int8_quantize_symm(module.weight, per_tensor=weight_per_tensor)
        module_output.weight.data.copy_(q_weight)
        module_output.w_scale.data.copy_(w_scale.flatten())
        if not symm_quant_act:
            # Sums of the weight the product actually uses (quantized, then
            # scaled), so that the zero-point correction cancels exactly.
            stored_scale = module_output.w_scale.to(torch.float32).reshape(-1, 1)
            dequantized = q_weight.to(torch.float32) * stored_scale
            module_output.w_acc.data.copy_(dequantized.sum(dim=-1).flatten())
        if module.bias is not None:
            module_output.bias.data = module.bias.data
        return module_output

    @classmethod
    def from_meta(cls, module: nn.Module, *, name: Optional[str] = None, symm_quant_act: bool = True,
                  act_per_tensor: bool = True, weight_per_tensor: bool = True):
        name = _source_name(module, name)
        assert isinstance(module, nn.Linear), f"input module {name} must be Linear object"
        return cls(in_features=module.in_features, out_features=module.out_features,
                   bias=module.bias is not None, symm_quant_act=symm_quant_act, act_per_tensor=act_per_tensor,
                   weight_per_tensor=weight_per_tensor, device=module.weight.device, dtype=module.weight.dtype)
