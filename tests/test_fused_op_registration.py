"""The fused ops as PyTorch operators: each public op runs exactly its own
registered operator, which passes torch.library.opcheck (schema, fake kernel,
autograd registration, AOT dispatch with static and dynamic shapes); graph
capture records the operators instead of breaking on them; bfloat16 is
computed in float32 under the interpreter."""
import pytest
import torch
from torch.fx.experimental.proxy_tensor import make_fx

from zolvane.kernels.activations import ActivationType
from zolvane.kernels.utils import QuantType
from zolvane.nn import functional as F

from support.fp8ref import OperatorCalls

FP8 = torch.float8_e4m3fn


def _randn(*shape, dtype=torch.float32):
    return torch.randn(*shape).to(dtype)


def _gemm_operands(dtype=torch.float32, fp8=False):
    x = _randn(2, 3, 32, dtype=dtype)
    w = _randn(16, 32, dtype=FP8 if fp8 else dtype)
    return x, w, _randn(16, dtype=dtype)


def _skip_layer_norm():
    x, w, b = _randn(2, 3, 8), _randn(8), _randn(8)
    return F.skip_layer_norm(x, [8], w, b, residual=_randn(2, 3, 8), return_residual=True)


def _modulated_layer_norm():
    x, w, b = _randn(2, 3, 8), _randn(8), _randn(8)
    return F.fuse_layer_norm_broadcast_add_mul_residual(x, 8, w, b, shift=1, scale=_randn(2, 1, 8),
                                                        residual=_randn(2, 1, 8))


# Public calls; every one must run its own operator once.
PUBLIC_CALLS = {
    "fuse_linear_mul_residual": lambda: F.fuse_linear_mul_residual(
        *_gemm_operands(), _randn(2, 1, 16), _randn(2, 3, 16), lora_states=_randn(2, 3, 16)),
    "fuse_scale_residual": lambda: F.fuse_scale_residual(_randn(2, 3, 16), _randn(2, 1, 16), _randn(2, 3, 16)),
    "fuse_quant_fp8_linear_mul_residual": lambda: F.fuse_quant_fp8_linear_mul_residual(
        _randn(2, 3, 32, dtype=torch.float16), _randn(16, 32, dtype=FP8), torch.rand(16) + 0.5, None,
        _randn(16, dtype=torch.float16), _randn(2, 3, 16, dtype=torch.float16), weight_per_tensor=False),
    "act_matmul_and_act": lambda: F.act_matmul_and_act(
        *_gemm_operands(), pre_act_method=ActivationType.SILU, post_act_method=ActivationType.GELU_TANH),
    "quant_fp8_act_matmul_and_act": lambda: F.quant_fp8_act_matmul_and_act(
        _randn(2, 3, 32, dtype=torch.float16), _randn(16, 32, dtype=FP8), torch.ones(1), None,
        post_act_method=ActivationType.SILU, act_per_tensor=False),
    "skip_layer_norm": _skip_layer_norm,
    "triton_rms_norm_4d": lambda: F.triton_rms_norm_4d(_randn(1, 3, 2, 32).transpose(1, 2), 32, _randn(32)),
    "fuse_layer_norm_broadcast_add_mul_residual": _modulated_layer_norm,
    "triton_apply_rope": lambda: F.triton_apply_rope(
        _randn(1, 2, 4, 8), _randn(1, 2, 4, 8), _randn(1, 1, 4, 4, 2, 2)),
    "triton_apply_rotary_emb": lambda: F.triton_apply_rotary_emb(
        _randn(1, 2, 4, 8), _randn(1, 2, 4, 8), (_randn(4, 8), _randn(4, 8))),
    "triton_flashmix_fwd": lambda: F.triton_flashmix_fwd(*(_randn(1, 2, 40, 32) for _ in range(3)), causal=True),
    "triton_fp8_flashmix_fwd": lambda: F.triton_fp8_flashmix_fwd(
        *(_randn(1, 2, 40, 32, dtype=torch.float16) for _ in range(3)), quant_type=QuantType.PER_TOKEN),
}


def test_every_public_op_is_covered():
    assert sorted(PUBLIC_CALLS) == sorted(F.__all__)


@pytest.mark.parametrize("name", list(PUBLIC_CALLS))
def test_public_op_runs_its_operator_which_passes_opcheck(name):
    torch.manual_seed(0)
    eager = PUBLIC_CALLS[name]()
    torch.manual_seed(0)
    with OperatorCalls() as recorded:
        watched = PUBLIC_CALLS[name]()
    # Seen by a mode, the public op is one call of its operator, with the
    # result of the direct eager road.
    assert [func for func, _, _ in recorded.calls] == [getattr(torch.ops.zolvane, name).default]
    for got, want in zip(torch.utils._pytree.tree_leaves(watched), torch.utils._pytree.tree_leaves(eager)):
        torch.testing.assert_close(got, want)
    func, args, kwargs = recorded.calls[0]
    if any(isinstance(a, torch.Tensor) and a.dtype == FP8 for a in args):
        # opcheck's mutation check compares tensors with arithmetic that fp8 lacks
        # on the CPU: compare the inputs' bits instead.
        def bits():
            return [a.contiguous().view(torch.uint8).clone() for a in args if isinstance(a, torch.Tensor)]

        before = bits()
        func(*args, **kwargs)
        assert all(torch.equal(x, y) for x, y in zip(before, bits()))
        utils = ("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
        torch.library.opcheck(func, args, kwargs, test_utils=utils)
    else:
        torch.library.opcheck(func, args, kwargs)


def test_graph_capture_records_the_operators_without_running_kernels(monkeypatch):
    class NoLaunch:
        def __getitem__(self, grid):
            raise AssertionError("a kernel was launched while tracing with fake tensors")

    for kernel in ("_act_and_matmul_and_act_kernel", "_triton_rms_norm_fwd"):
        monkeypatch.setattr(F, kernel, NoLaunch())

    def f(x, w, b):
        y = F.act_matmul_and_act(x, w, b, post_act_method=ActivationType.GELU)
        return F.skip_layer_norm(y, 16, rms_norm=True)

    graph = make_fx(f, tracing_mode="fake")(*_gemm_operands())
    targets = [str(n.target) for n in graph.graph.nodes if n.op == "call_function"]
    assert "zolvane.act_matmul_and_act.default" in targets and "zolvane.skip_layer_norm.default" in targets


def test_backward_through_an_operator_names_it():
    x, w, b = _gemm_operands()
    w.requires_grad_(True)
    y = F.act_matmul_and_act(x, w, b)
    with pytest.raises(RuntimeError, match="zolvane.act_matmul_and_act"):
        y.sum().backward()


# bfloat16 under the interpreter: computed in float32 and rounded once.
BF16_CASES = {
    "gemm": lambda t: F.act_matmul_and_act(t(2, 5, 32), t(16, 32), t(16), post_act_method=ActivationType.GELU_TANH),
    "gated residual": lambda t: F.fuse_linear_mul_residual(t(2, 5, 32), t(16, 32), t(16), t(2, 1, 16), t(2, 5, 16)),
    "norm": lambda t: F.skip_layer_norm(t(4, 64), 64, t(64), t(64), residual=t(4, 64)),
    "attention": lambda t: F.triton_flashmix_fwd(t(1, 2, 40, 32), t(1, 2, 40, 32), t(1, 2, 40, 32)),
    "rotary": lambda t: F.triton_apply_rotary_emb(t(1, 2, 4, 8), t(1, 2, 4, 8), (t(4, 8), t(4, 8)))[0],
}


@pytest.mark.parametrize("case", list(BF16_CASES))
def test_bfloat16_is_computed_in_float32_under_the_interpreter(case):
    def operands(dtype):
        g = torch.Generator().manual_seed(0)
        return lambda *shape: torch.randn(*shape, generator=g).to(torch.bfloat16).to(dtype)

    got = BF16_CASES[case](operands(torch.bfloat16))
    want = BF16_CASES[case](operands(torch.float32))
    assert got.dtype == torch.bfloat16
    # One rounding of the float32 result (the kernels' own bfloat16 steps aside).
    torch.testing.assert_close(got.float(), want, rtol=2e-2, atol=2e-2)


@pytest.mark.aot
def test_traced_for_a_gpu_the_operators_become_their_triton_kernels():
    # Without the interpreter (the real JIT on a stand-in sm_80) the operators are
    # Triton operators: torch.compile's ahead-of-time trace replaces each by the
    # kernels it launches, autotuned and heuristics-wrapped ones included.
    from support import fakegpu

    name = "support.jit_scenarios:traced_operators"
    result = fakegpu.run_scenarios([(80, [name])])[(80, name)]
    assert result["error"] is None, result["error"]
    assert result["report"] == {
        "kernels": ["_fuse_linear_mul_residual_kernel", "_act_and_matmul_and_act_kernel", "_triton_rms_norm_fwd",
                    "_apply_rotary_emb", "_fuse_attn_kernel", "_fuse_mul_bias_scale_residual_2d_or_3d"],
        "operators": [],
        # The compile caches key these operators by the sources of all their kernels.
        "recorded": {
            "fuse_scale_residual": ["_fuse_mul_bias_scale_residual_2d_or_3d"],
            "triton_fp8_flashmix_fwd": ["_per_tensor_fp8_quant_fuse_attn_kernel",
                                        "_per_token_fp8_quant_fuse_attn_kernel", "_fuse_attn_kernel"],
            "fuse_quant_fp8_linear_mul_residual": ["_fuse_mul_bias_scale_residual_2d_or_3d",
                                                   "_fuse_mul_bias_add_scale_residual_2d_or_3d",
                                                   "_fuse_quant_fp8_linear_mul_residual_kernel"],
        },
    }


@pytest.mark.aot
def test_traced_for_a_gpu_with_dynamic_shapes_one_graph_serves_every_size():
    # Symbolic sizes reach the Triton operators' kernels: no guard on a token
    # range (autotune key steps), no heuristic settled for one size only (key
    # blocks filled), so three sizes run one graph and launch every kernel.
    from support import fakegpu

    name = "support.jit_scenarios:traced_operators_dynamic"
    result = fakegpu.run_scenarios([(80, [name])])[(80, name)]
    assert result["error"] is None, result["error"]
    kernels = ["_act_and_matmul_and_act_kernel", "_apply_rotary_emb", "_fuse_attn_kernel",
               "_fuse_linear_mul_residual_kernel", "_triton_rms_norm_fwd"]
    assert result["report"] == {"graphs": 1, "launched": [[tokens, kernels] for tokens in (40, 300, 3000)]}
