"""Quantized linear layers."""
import torch


class LowBitsBase(torch.nn.Module):
    """Base of the low-precision linear layers."""


class Fp8QuantLinear(LowBitsBase):
    """Linear layer with an fp8 weight and a weight scale."""
