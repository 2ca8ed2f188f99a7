"""Launcher calls on representative shapes, run by tests/support/fakegpu.py on a
stand-in sm_80 or sm_90 device: what the JIT compiles for them is what a GPU
compiles.  Flux-sized shapes are the ones a Flux transformer launches (3072
features, 24 heads of 128, 4096 image + 512 text tokens); odd shapes take the
masked and unaligned roads.  Tensors are uninitialised CPU tensors: nothing is
computed, only compiled and "launched".

Every scenario tunes from scratch with the autotuner's real candidate loop; the
faked timing prefers the widest tiles, so a candidate that cannot work for a
launch would be chosen unless the autotuner skips it.
"""
import torch

from zolvane.kernels import blockops, flashcore
from zolvane.kernels.activations import ActivationType
from zolvane.kernels.utils import QuantType

BF16, F16 = torch.bfloat16, torch.float16
FLUX_TOKENS, FLUX_WIDTH, FLUX_HEADS = 4608, 3072, 24
FP8_CAPABILITY = 89


def _prefer_wide_tiles(config):
    kw = config.kwargs
    return 1.0 / (kw["BLOCK_M"] * kw["BLOCK_N"] * kw.get("BLOCK_K", 1) * config.num_warps * config.num_stages)


def _tuning(tuner):
    """The candidates the tuner measured, in its list order, and its choice."""

    def describe(config):
        return {**config.kwargs, "num_warps": config.num_warps, "num_stages": config.num_stages}

    timings = getattr(tuner, "configs_timings", None) or {}
    measured = [
        {**describe(config), "usable": min(timings[config]) != float("inf")} for config in tuner.configs if config in timings
    ]
    return {"measured": measured, "chosen": describe(tuner.best_config)}


def _heads(tokens, heads, head_dim, dtype):
    # (batch, heads, tokens, head size) views of a (batch, tokens, heads * head
    # size) projection, as attention processors hand them over.
    return torch.empty(1, tokens, heads, head_dim, dtype=dtype).transpose(1, 2)


_ATTENTION = {
    None: ("_fuse_attn_kernel", "triton_flashmix_fwd"),
    QuantType.PER_TENSOR: ("_per_tensor_fp8_quant_fuse_attn_kernel", "triton_fp8_flashmix_fwd"),
    QuantType.PER_TOKEN: ("_per_token_fp8_quant_fuse_attn_kernel", "triton_fp8_flashmix_fwd"),
}


def _attention(capability, driver, quant_type, head_dim, tokens=FLUX_TOKENS, heads=FLUX_HEADS, causal=False, dtype=BF16):
    from zolvane.nn import functional as F

    kernel_name, op_name = _ATTENTION[quant_type]
    driver.timing = _prefer_wide_tiles
    q, k, v = (_heads(tokens, heads, head_dim, dtype) for _ in range(3))
    kwargs = {} if quant_type is None else {"quant_type": quant_type}
    if quant_type is not None and capability < FP8_CAPABILITY:
        try:
            getattr(F, op_name)(q, k, v, causal=causal, **kwargs)
        except RuntimeError as e:
            return {"refused": str(e)}
        return {"refused": None}
    getattr(F, op_name)(q, k, v, causal=causal, **kwargs)
    return _tuning(getattr(flashcore, kernel_name))


def _attention_scenario(quant_type, head_dim, **shape):
    def scenario(capability, driver):
        return _attention(capability, driver, quant_type, head_dim, **shape)

    return scenario


for _quant, _label in ((None, "plain"), (QuantType.PER_TENSOR, "per_tensor"), (QuantType.PER_TOKEN, "per_token")):
    for _head in (32, 64, 128):
        globals()[f"attention_{_label}_{_head}"] = _attention_scenario(_quant, _head)
# Odd lengths (no key block fills), causal, float16.
attention_plain_odd = _attention_scenario(None, 64, tokens=333, heads=3, causal=True, dtype=F16)

ATTENTION_SCENARIOS = [f"attention_{label}_{head}" for label in ("plain", "per_tensor", "per_token") for head in (32, 64, 128)]
ATTENTION_SCENARIOS.append("attention_plain_odd")


# --- GEMMs ------------------------------------------------------------------------


def _tunings(*names):
    return {name: _tuning(getattr(blockops, name)) for name in names}


def gemm_flux(capability, driver):
    """The Flux blocks' projections: attention output and MLP down-projections
    with a gate shared by all rows and one per batch item, the MLP up-projection
    with its activation, and the single-stream block's concatenated input."""
    from zolvane.nn import functional as F

    driver.timing = _prefer_wide_tiles
    x = torch.empty(1, FLUX_TOKENS, FLUX_WIDTH, dtype=BF16)
    w = torch.empty(FLUX_WIDTH, FLUX_WIDTH, dtype=BF16)
    b = torch.empty(FLUX_WIDTH, dtype=BF16)
    F.fuse_linear_mul_residual(x, w, b, torch.empty(1, 1, FLUX_WIDTH, dtype=BF16), torch.empty_like(x))
    x2 = torch.empty(2, FLUX_TOKENS, FLUX_WIDTH, dtype=BF16)
    F.fuse_linear_mul_residual(x2, w, b, torch.empty(2, 1, FLUX_WIDTH, dtype=BF16), torch.empty_like(x2))
    w_up = torch.empty(4 * FLUX_WIDTH, FLUX_WIDTH, dtype=BF16)
    F.act_matmul_and_act(x, w_up, torch.empty(4 * FLUX_WIDTH, dtype=BF16), post_act_method=ActivationType.GELU_TANH)
    x_cat = torch.empty(1, FLUX_TOKENS, 5 * FLUX_WIDTH, dtype=BF16)
    w_out = torch.empty(FLUX_WIDTH, 5 * FLUX_WIDTH, dtype=BF16)
    F.fuse_linear_mul_residual(x_cat, w_out, b, torch.empty(1, 1, FLUX_WIDTH, dtype=BF16), torch.empty_like(x))
    return _tunings("_fuse_linear_mul_residual_kernel", "_act_and_matmul_and_act_kernel")


def gemm_odd(capability, driver):
    """Row, column and reduction counts that fill no tile, float16, a LoRA term,
    a 2-D input and an activation before the product."""
    from zolvane.nn import functional as F

    driver.timing = _prefer_wide_tiles
    x = torch.empty(77, 100, dtype=F16)
    w = torch.empty(120, 100, dtype=F16)
    F.fuse_linear_mul_residual(x, w, None, torch.empty(120, dtype=F16), torch.empty(77, 120, dtype=F16),
                               lora_states=torch.empty(77, 120, dtype=F16))  # fmt: skip
    F.act_matmul_and_act(x, w, None, pre_act_method=ActivationType.SILU)
    return _tunings("_fuse_linear_mul_residual_kernel", "_act_and_matmul_and_act_kernel")


def gemm_fp8_flux(capability, driver):
    """The fp8 linears of a quantized Flux block: per-token activations and
    per-channel weights, and per-tensor both; below sm_89 they take the
    scaled-matmul road and only its epilogues compile."""
    from zolvane.nn import functional as F

    driver.timing = _prefer_wide_tiles
    x = torch.randn(1, FLUX_TOKENS, FLUX_WIDTH, dtype=BF16)
    w = torch.empty(FLUX_WIDTH, FLUX_WIDTH, dtype=torch.float8_e4m3fn)
    w_s = torch.ones(FLUX_WIDTH, dtype=BF16)
    b = torch.empty(FLUX_WIDTH, dtype=BF16)
    gate = torch.empty(1, 1, FLUX_WIDTH, dtype=BF16)
    for per_tensor in (False, True):
        scale = w_s[:1] if per_tensor else w_s
        F.fuse_quant_fp8_linear_mul_residual(x, w, scale, b, gate, torch.empty_like(x),
                                             act_per_tensor=per_tensor, weight_per_tensor=per_tensor)  # fmt: skip
        F.quant_fp8_act_matmul_and_act(x, w, scale, b, post_act_method=ActivationType.GELU_TANH,
                                       act_per_tensor=per_tensor, weight_per_tensor=per_tensor)  # fmt: skip
    if capability < FP8_CAPABILITY:
        return {}
    return _tunings("_fuse_quant_fp8_linear_mul_residual_kernel", "_quant_fp8_act_and_matmul_and_act_kernel")


def gemm_fp8_odd(capability, driver):
    from zolvane.nn import functional as F

    driver.timing = _prefer_wide_tiles
    x = torch.randn(2, 77, 100, dtype=F16)
    w = torch.empty(120, 100, dtype=torch.float8_e4m3fn)
    w_s = torch.ones(120, dtype=F16)
    F.fuse_quant_fp8_linear_mul_residual(x, w, w_s, None, torch.empty(2, 1, 120, dtype=F16),
                                         torch.empty(2, 77, 120, dtype=F16), lora_states=torch.empty(2, 77, 120, dtype=F16),
                                         act_per_tensor=False, weight_per_tensor=False)  # fmt: skip
    F.quant_fp8_act_matmul_and_act(x, w, w_s, None, act_per_tensor=False, weight_per_tensor=False)
    if capability < FP8_CAPABILITY:
        return {}
    return _tunings("_fuse_quant_fp8_linear_mul_residual_kernel", "_quant_fp8_act_and_matmul_and_act_kernel")


GEMM_SCENARIOS = ["gemm_flux", "gemm_odd", "gemm_fp8_flux", "gemm_fp8_odd"]


# --- row kernels ------------------------------------------------------------------


def rows_flux(capability, driver):
    """Norms, modulation, rotary embeddings and the scale-residual epilogue of a
    Flux block."""
    from zolvane.nn import functional as F

    x = torch.empty(1, FLUX_TOKENS, FLUX_WIDTH, dtype=BF16)
    F.skip_layer_norm(x, FLUX_WIDTH, eps=1e-6)
    F.skip_layer_norm(x, [FLUX_WIDTH], torch.empty(FLUX_WIDTH, dtype=BF16), torch.empty(FLUX_WIDTH, dtype=BF16),
                      residual=torch.empty_like(x), return_residual=True, rms_norm=True)  # fmt: skip
    row = torch.empty(1, FLUX_WIDTH, dtype=BF16)
    F.fuse_layer_norm_broadcast_add_mul_residual(x, FLUX_WIDTH, eps=1e-6, shift=1.0, scale=row, residual=row)
    q = _heads(FLUX_TOKENS, FLUX_HEADS, 128, BF16)
    F.triton_rms_norm_4d(q, 128, torch.empty(128, dtype=BF16), eps=1e-6)
    F.triton_apply_rope(q, q, torch.empty(1, 1, FLUX_TOKENS, 64, 2, 2, dtype=torch.float32))
    table = torch.empty(FLUX_TOKENS, 128, dtype=torch.float32)
    F.triton_apply_rotary_emb(q, q, (table, table))
    F.fuse_scale_residual(x, torch.empty(1, 1, FLUX_WIDTH, dtype=BF16), torch.empty_like(x))
    return {}


def rows_odd(capability, driver):
    """Odd widths and an unaligned, strided input."""
    from zolvane.nn import functional as F

    x = torch.empty(3, 7, 101, dtype=F16)[:, :, 1:]
    F.skip_layer_norm(x, 100, residual=torch.empty(3, 7, 100, dtype=F16), return_residual=True)
    F.triton_rms_norm_4d(torch.empty(2, 3, 5, 40, dtype=torch.float32), 40)
    F.fuse_scale_residual(torch.empty(2, 5, 100, dtype=F16), torch.empty(2, 1, 100, dtype=F16),
                          torch.empty(2, 5, 100, dtype=F16))  # fmt: skip
    return {}


ROW_SCENARIOS = ["rows_flux", "rows_odd"]


# --- the fused operators traced for compilation ----------------------------------


def traced_operators(capability, driver):
    """The fused ops traced as torch.compile's ahead-of-time step traces them
    (functionalized, fake tensors): each op decomposes into its Triton kernels.
    Reports the kernels of the graph's kernel nodes and the package operators
    left in it."""
    from torch._functorch.aot_autograd import aot_function
    from torch._higher_order_ops.triton_kernel_wrap import kernel_side_table

    from zolvane.nn import functional as F

    def f(x, w, b, gate, q, table):
        y = F.fuse_linear_mul_residual(x, w, b, gate, x)
        y = F.act_matmul_and_act(y, w, b, post_act_method=ActivationType.GELU_TANH)
        y = F.skip_layer_norm(y, 64, rms_norm=True)
        q, k = F.triton_apply_rotary_emb(q, q, (table, table))
        return y, F.triton_flashmix_fwd(q, k, q), F.fuse_scale_residual(y, gate, y)

    graphs = []

    def keep(gm, example_inputs):
        graphs.append(gm)
        return gm

    args = (torch.randn(2, 8, 64, dtype=BF16), torch.randn(64, 64, dtype=BF16), torch.randn(64, dtype=BF16),
            torch.randn(2, 1, 64, dtype=BF16), torch.randn(1, 2, 40, 32, dtype=BF16), torch.randn(40, 32))
    with torch.no_grad():
        aot_function(f, fw_compiler=keep)(*args)

    def name(kernel):
        while not hasattr(kernel, "__name__"):
            kernel = kernel.fn
        return kernel.__name__

    kernels, operators = [], []
    for node in graphs[0].graph.nodes:
        if node.op != "call_function":
            continue
        if "triton_kernel_wrapper" in str(node.target):
            kernels.append(name(kernel_side_table.get_kernel(node.kwargs["kernel_idx"])))
        elif getattr(node.target, "namespace", None) == "zolvane":
            operators.append(str(node.target))
    # What the compile caches key these operators by.
    recorded = {op: [k.__name__ for k in torch._library.triton.get_triton_kernels_for_op("zolvane::" + op)]
                for op in ("fuse_scale_residual", "triton_fp8_flashmix_fwd", "fuse_quant_fp8_linear_mul_residual")}
    return {"kernels": kernels, "operators": operators, "recorded": recorded}


def traced_operators_dynamic(capability, driver):
    """The fused ops compiled with dynamic shapes (fake tensors on symbolic
    sizes, functionalized) and run at token counts on both sides of the
    autotune key's steps (256, 2048) and of the key blocks' width.  Reports the
    graphs compiled and the token counts at which the kernels launched."""
    from torch._dynamo.utils import counters

    from zolvane.nn import functional as F

    def f(x, w, b, gate, q, table):
        y = F.fuse_linear_mul_residual(x, w, b, gate, x)
        y = F.act_matmul_and_act(y, w, b, post_act_method=ActivationType.GELU_TANH)
        y = F.skip_layer_norm(y, 64, eps=1e-6, rms_norm=True)
        q, k = F.triton_apply_rotary_emb(q, q, (table, table))
        return y, F.triton_flashmix_fwd(q, k, q)

    torch._dynamo.reset()
    counters.clear()
    compiled = torch.compile(f, backend="aot_eager", dynamic=True, fullgraph=True)
    launched = []
    with torch.no_grad():
        for tokens in (40, 300, 3000):
            driver.launches.clear()
            compiled(torch.empty(2, tokens, 64, dtype=BF16), torch.empty(64, 64, dtype=BF16),
                     torch.empty(64, dtype=BF16), torch.empty(2, 1, 64, dtype=BF16),
                     torch.empty(1, 2, tokens, 32, dtype=BF16), torch.empty(tokens, 32))
            launched.append([tokens, sorted({name for name, _ in driver.launches})])
    graphs = counters["stats"]["unique_graphs"]
    torch._dynamo.reset()
    return {"graphs": graphs, "launched": launched}
