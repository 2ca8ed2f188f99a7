"""Helpers for testing replacement modules against their host modules: fp8
layers in place of linear ones, a float32 reference of them, and counters of
the fused ops a replacement module calls (by the names it calls them through,
or by the package's operators that run)."""
import collections
import copy

from torch import nn
from torch.utils._python_dispatch import TorchDispatchMode

from zolvane.kernels.utils import QuantType, fp8_quantize
from zolvane.nn import layers as LAYERS
from zolvane.nn import modules as MODULES
from zolvane.quantization.lowbits import Fp8QuantLinear


class FakeQuantLinear(nn.Module):
    """Reference of an fp8 layer in float32: the activation quantized and
    dequantized as the fused ops do, times the dequantized weight."""

    def __init__(self, fp8: Fp8QuantLinear):
        super().__init__()
        self.fp8 = fp8

    def forward(self, x):
        per_tensor = self.fp8.act_per_tensor
        q, s = fp8_quantize(x, self.fp8.weight.dtype, QuantType.PER_TENSOR if per_tensor else QuantType.PER_TOKEN)
        x_deq = q.float() * (s if per_tensor else s.unsqueeze(-1))
        w = self.fp8.weight.float() * self.fp8.w_scale.float().view(-1, 1)
        return nn.functional.linear(x_deq, w, self.fp8.bias).to(x.dtype)


def set_layer(root, path, layer):
    parent, _, name = path.rpartition(".")
    setattr(root.get_submodule(parent) if parent else root, name, layer)


def to_fp8(root, paths, act_per_tensor=True, weight_per_tensor=True):
    """Turns the linear layers at ``paths`` into fp8 layers, in place."""
    for path in paths:
        layer = Fp8QuantLinear.from_linear(root.get_submodule(path), act_per_tensor=act_per_tensor,
                                           weight_per_tensor=weight_per_tensor)
        set_layer(root, path, layer)
    return root


def fake_quant_copy(root):
    """A copy of ``root`` whose fp8 layers compute in float32 (FakeQuantLinear)."""
    reference = copy.deepcopy(root)
    for name, module in list(reference.named_modules()):
        if isinstance(module, Fp8QuantLinear):
            set_layer(reference, name, FakeQuantLinear(module))
    return reference


def fp8_tolerance(fp8):
    # A last-bit difference in an activation can flip one fp8 rounding.
    return dict(atol=3e-2, rtol=3e-2) if fp8 else dict(atol=1e-5, rtol=1e-5)


# The fused ops the diffusers-side replacements and their attention processors
# call, each one kernel launcher.
DIFFUSERS_FUSED_OPS = (
    "act_matmul_and_act",
    "quant_fp8_act_matmul_and_act",
    "fuse_linear_mul_residual",
    "fuse_quant_fp8_linear_mul_residual",
    "fuse_layer_norm_broadcast_add_mul_residual",
    "skip_layer_norm",
    "triton_rms_norm_4d",
)
DIFFUSERS_ATTENTION_OPS = ("triton_flashmix_fwd", "triton_apply_rotary_emb")


def count_calls(monkeypatch, module, names, also=(LAYERS, MODULES)):
    """Counts the calls made through the names ``names`` of ``module`` and of the
    modules ``also`` (the helpers every replacement shares), where they bind
    them."""
    calls = collections.Counter()

    def counted(name, fn):
        def wrapper(*args, **kwargs):
            calls[name] += 1
            return fn(*args, **kwargs)

        return wrapper

    for name in names:
        holders = [m for m in (module, *also) if hasattr(m, name)]
        assert holders, f"no module binds {name!r}"
        for holder in dict.fromkeys(holders):
            monkeypatch.setattr(holder, name, counted(name, getattr(holder, name)))
    return calls


class OperatorCalls(TorchDispatchMode):
    """Within the block, records every call of the package's registered fused
    operators (``torch.ops.zolvane``), in order, and lets each one run."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func.namespace == "zolvane":
            self.calls.append((func, args, kwargs))
        return func(*args, **kwargs)

    def counts(self):
        """{operator name: calls}, e.g. {"triton_flashmix_fwd": 4}."""
        return collections.Counter(func._opname for func, _, _ in self.calls)
