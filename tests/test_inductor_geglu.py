"""The GEGLU lowering: its native extern kernel, the configuration list, the
candidates it offers, the dual-GEMM template (under the interpreter and compiled
ahead of time) and compiled graphs that equal eager mode."""
import types

import pytest
import torch
import torch.nn.functional as F

import zolvane.inductor.kernels.externs as externs
import zolvane.inductor.kernels.geglu as geglu
from support.child import run_python
from support.inductor import SelectionRecorder, fresh_inductor, triton_kernels_on_cpu
from zolvane.fx_compiler import config as fx_config

ops = torch.ops.zolvane_inductor


def reference(x, w, b=None):
    n = w.shape[-1] // 2
    value, gate = x @ w[:, :n], x @ w[:, n:]
    if b is not None:
        value, gate = value + b[:n], gate + b[n:]
    return value * F.gelu(gate, approximate="tanh")


# ---- native extern kernel ----------------------------------------------------------------


class RecordingNamespace:
    """Wraps an op namespace and records the ops called through it."""

    def __init__(self, namespace):
        self._namespace = namespace
        self.calls = []

    def __getattr__(self, name):
        op = getattr(self._namespace, name)

        def call(*args, **kwargs):
            self.calls.append(name)
            return op(*args, **kwargs)

        return call


@pytest.mark.parametrize("with_bias1", [False, True])
@pytest.mark.parametrize("with_bias2", [False, True])
@pytest.mark.parametrize("fuse_gelu", [False, True])
def test_native_kernel_computes_the_tanh_geglu_with_two_gemms(monkeypatch, with_bias1, with_bias2, fuse_gelu):
    x, w = torch.randn(5, 8), torch.randn(8, 12)
    b = torch.randn(12)
    mat2, mat3 = w[:, :6], w[:, 6:]  # strided halves of the packed weight
    bias1 = b[:6] if with_bias1 else None
    bias2 = b[6:] if with_bias2 else None
    saved = [t.clone() for t in (x, w, b)]
    cuda_ops = RecordingNamespace(torch.ops.zolvane_cuda)
    aten_ops = RecordingNamespace(torch.ops.aten)
    monkeypatch.setattr(externs, "zolvane_cuda", cuda_ops)
    monkeypatch.setattr(externs, "aten", aten_ops)

    out = externs.zolvane_cuda_geglu_kernel(x, mat2, mat3, bias1, bias2, fuse_gelu=fuse_gelu)

    expected_value = x @ mat2 + (bias1 if with_bias1 else 0)
    expected = expected_value * F.gelu(x @ mat3 + (bias2 if with_bias2 else 0), approximate="tanh")
    # The exact-erf GELU differs from the tanh form by ~1e-3: this tolerance tells them apart.
    torch.testing.assert_close(out, expected, atol=2e-5, rtol=1e-5)
    assert len(cuda_ops.calls) == 2  # two GEMMs
    fused = with_bias2 and fuse_gelu
    assert ("cublas_lowp_addmm_activation" in cuda_ops.calls) == fused
    assert aten_ops.calls == ([] if fused else ["gelu_"])
    for before, after in zip(saved, (x, w, b)):
        assert torch.equal(before, after)


def test_native_kernel_without_biases_equals_the_explicit_none_call_and_checks_arity():
    x, w = torch.randn(3, 4), torch.randn(4, 6)
    a = externs.zolvane_cuda_geglu_kernel(x, w[:, :3], w[:, 3:], fuse_gelu=True)
    torch.testing.assert_close(a, externs.zolvane_cuda_geglu_kernel(x, w[:, :3], w[:, 3:], None, None, False))
    for args in [(x, w), (x, w, w, None, None, False, 1)]:
        with pytest.raises(TypeError, match="zolvane_cuda_geglu_kernel"):
            externs.zolvane_cuda_geglu_kernel(*args)


# ---- configurations ---------------------------------------------------------------------


@pytest.mark.parametrize("dtype, stages", [(torch.float32, 3), (torch.float16, 4), (torch.bfloat16, 4)])
def test_geglu_configs_by_dtype(monkeypatch, dtype, stages):
    configs = geglu.geglu_configs(dtype=dtype)
    assert [(c.kwargs, c.num_stages, c.num_warps) for c in configs] == [
        ({"BLOCK_M": 128, "BLOCK_N": 128, "BLOCK_K": 32}, stages, 8)]
    assert geglu.geglu_configs(dtype=dtype) is configs
    geglu.geglu_configs.cache_clear()
    monkeypatch.setattr(torch.version, "hip", "6.0")
    assert [c.num_stages for c in geglu.geglu_configs(dtype=dtype)] == [1]
    geglu.geglu_configs.cache_clear()


# ---- the lowering through the zolvane backend -------------------------------------------------


def _geglu_graph(x, w, b=None):
    return ops.geglu(x, w, b) * 2


def _compile_and_run(fn, *args):
    from torch._inductor.utils import run_and_get_code

    with torch.no_grad():
        out, code = run_and_get_code(torch.compile(fn, backend="zolvane"), *args)
    return out, "\n".join(code)


@pytest.mark.parametrize("with_bias", [False, True])
@pytest.mark.parametrize(
    "settings, kernel",
    [
        ({}, "zolvane_cuda_geglu"),
        ({"cuda.disable": True, "cuda.optimize_lowp_gemm": True}, "zolvane_aten_geglu"),
        ({"cuda.optimize_lowp_gemm": False}, "zolvane_aten_geglu"),
    ],
)
def test_compiled_geglu_runs_the_chosen_extern_kernel_and_equals_eager(settings, kernel, with_bias):
    x, w, b = torch.randn(6, 16), torch.randn(16, 10), torch.randn(10)
    args = (x, w, b) if with_bias else (x, w)
    with fresh_inductor(), fx_config.patch(settings):
        out, code = _compile_and_run(_geglu_graph, *args)
    assert f"extern_kernels.{kernel}(" in code
    assert "fuse_gelu=True" in code if kernel == "zolvane_cuda_geglu" else "fuse_gelu" not in code
    torch.testing.assert_close(out, _geglu_graph(*args), atol=1e-5, rtol=1e-5)
    torch.testing.assert_close(out, reference(*args) * 2, atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize(
    "max_autotune, settings, expected",
    [
        (True, {}, [("zolvane_cuda_geglu", {"fuse_gelu": True}), ("zolvane_cuda_geglu", {"fuse_gelu": False}),
                    ("zolvane_aten_geglu", {})]),
        (True, {"cuda.disable": True}, [("zolvane_aten_geglu", {})]),
        (False, {}, [("zolvane_cuda_geglu", {"fuse_gelu": True})]),
    ],
)
def test_candidate_lists_and_their_order(monkeypatch, max_autotune, settings, expected):
    recorder = SelectionRecorder().install(monkeypatch)
    monkeypatch.setattr(geglu, "use_max_autotune", lambda: max_autotune)
    x, w, b = torch.randn(4, 8), torch.randn(8, 6), torch.randn(6)
    with fresh_inductor(), fx_config.patch(settings):
        out, _ = _compile_and_run(_geglu_graph, x, w, b)
    assert recorder.calls == [("zolvane_geglu", expected, 5)]
    torch.testing.assert_close(out, _geglu_graph(x, w, b), atol=1e-5, rtol=1e-5)


def test_without_aten_gemm_kernels_or_with_cpp_wrapper_no_extern_candidate(monkeypatch):
    recorder = SelectionRecorder(keep=lambda choices: choices).install(monkeypatch)
    monkeypatch.setattr(geglu, "use_aten_gemm_kernels", lambda: False)
    monkeypatch.setattr(geglu, "use_triton_template", lambda layout: False)
    with fresh_inductor(), pytest.raises(Exception, match="[Nn]o choices"):
        _compile_and_run(_geglu_graph, torch.randn(4, 8), torch.randn(8, 6))
    assert recorder.calls == [("zolvane_geglu", [], 3)]


@pytest.mark.parametrize(
    "width, bias_width",
    [
        (3, None),  # halves of 2 and 1 columns: the gate broadcasts in eager mode
        (12, 2),  # a bias of two single values broadcast over both halves
    ],
)
def test_packings_the_lowering_cannot_split_are_left_to_the_op(monkeypatch, width, bias_width):
    recorder = SelectionRecorder().install(monkeypatch)
    x, w = torch.randn(4, 8), torch.randn(8, width)
    args = (x, w) if bias_width is None else (x, w, torch.randn(bias_width))
    with triton_kernels_on_cpu():  # template candidates would be offered too
        out, code = _compile_and_run(_geglu_graph, *args)
    assert recorder.calls == [] and "geglu_lowering" not in code
    torch.testing.assert_close(out, _geglu_graph(*args))


def test_compiled_geglu_outside_the_zolvane_backend_is_not_lowered():
    from torch._inductor.utils import run_and_get_code

    x, w = torch.randn(4, 8), torch.randn(8, 6)
    with fresh_inductor(), torch.no_grad():
        _, code = run_and_get_code(torch.compile(_geglu_graph, backend="inductor"), x, w)
    assert "zolvane_cuda_geglu" not in "\n".join(code)


# ---- the dual-GEMM template -----------------------------------------------------------------


@pytest.mark.parametrize(
    "m, k, n, with_bias",
    [
        (40, 33, 12, True),  # K not a multiple of BLOCK_K: masked loads
        (130, 64, 20, False),  # several row tiles, EVEN_K
    ],
)
def test_template_kernel_matches_the_reference_under_the_interpreter(monkeypatch, m, k, n, with_bias):
    recorder = SelectionRecorder().install(monkeypatch)
    x, w, b = torch.randn(m, k), torch.randn(k, 2 * n), torch.randn(2 * n)
    args = (x, w, b) if with_bias else (x, w)
    with triton_kernels_on_cpu():
        out, code = _compile_and_run(_geglu_graph, *args)
    assert recorder.calls[0][1][0][0].startswith("template:")
    assert "def triton_tem_" in code
    torch.testing.assert_close(out, reference(*args) * 2, atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("k, templates", [(32, 0), (33, 1)])
def test_block_k_must_stay_below_k(monkeypatch, k, templates):
    recorder = SelectionRecorder().install(monkeypatch)
    monkeypatch.setattr(geglu, "mm_configs", lambda m, n, k: [])
    with triton_kernels_on_cpu():
        _compile_and_run(_geglu_graph, torch.randn(8, k), torch.randn(k, 8))
    names = [name for name, _ in recorder.calls[0][1]]
    assert sum(name.startswith("template:") for name in names) == templates


def test_symbolic_k_does_not_break_the_block_size_test(monkeypatch):
    recorder = SelectionRecorder().install(monkeypatch)
    monkeypatch.setattr(geglu, "mm_configs", lambda m, n, k: [])

    def fn(x, w):
        return ops.geglu(x, w)

    x, w = torch.randn(8, 40), torch.randn(40, 8)
    torch._dynamo.mark_dynamic(x, 1)
    torch._dynamo.mark_dynamic(w, 0)
    with triton_kernels_on_cpu():
        out, _ = _compile_and_run(fn, x, w)
    assert recorder.calls[0][1][0][0].startswith("template:")
    torch.testing.assert_close(out, reference(x, w), atol=1e-4, rtol=1e-4)


# ---- ahead-of-time compile of rendered template variants --------------------------------------


def _fast_math_options(acc_type):
    real = geglu.mm_options

    def options(c, m, n, k, layout):
        result = dict(real(c, m, n, k, layout))
        result.update(HAS_INLINE_ASM=True, ENABLE_FAST_MATH=True, CUDA_ARCH=800, CUDA_VERSION=12000,
                      ACC_TYPE=acc_type)
        return result

    return options


def _rendered_template_module(monkeypatch, tmp_path, name, dtype, with_bias, options=None):
    """Renders the GEGLU template through Inductor (CPU Triton backend, not run)
    and writes the kernel's module to ``tmp_path``; returns (module:kernel, args)."""
    import re
    import unittest.mock

    from torch._inductor.graph import GraphLowering

    if options is not None:
        monkeypatch.setattr(geglu, "mm_options", options)
    x, w, b = torch.randn(256, 64, dtype=dtype), torch.randn(64, 256, dtype=dtype), torch.randn(256, dtype=dtype)
    args = (x, w, b) if with_bias else (x, w)
    codes = []

    def codegen_only(graph):  # render, record, never compile or run
        wrapper_code, _ = graph.codegen()
        codes.append(wrapper_code.value)
        raise RuntimeError("rendered")

    with triton_kernels_on_cpu(), torch.no_grad(), \
            unittest.mock.patch.object(GraphLowering, "compile_to_module", codegen_only), \
            pytest.raises(Exception, match="rendered"):
        torch.compile(_geglu_graph, backend="zolvane")(*args)
    code = "\n".join(codes)
    match = re.search(r"async_compile\.triton\('(triton_tem_\w+)', '''(.*?)''', device_str", code, re.DOTALL)
    assert match, code[:3000]
    kernel, source = match.groups()
    (tmp_path / f"{name}.py").write_text(source)
    params = re.search(rf"def {kernel}\((.*?)\):", source).group(1)
    return f"{name}:{kernel}", [p.strip() for p in params.split(",")], source


def test_rendered_template_compiles_ahead_of_time(monkeypatch, tmp_path):
    from support.aot import KernelVariant, assert_compiles, ptr

    cases = [
        ("geglu_plain_f16", torch.float16, True, None, None),
        ("geglu_fast_f16x2", torch.float16, True, _fast_math_options("tl.float16"), "tanh.approx.f16x2"),
        ("geglu_fast_f32", torch.bfloat16, False, _fast_math_options("tl.float32"), "tanh.approx.f32"),
    ]
    variants = []
    for name, dtype, with_bias, options, asm in cases:
        kernel, params, source = _rendered_template_module(monkeypatch, tmp_path, name, dtype, with_bias, options)
        assert (asm in source) if asm else ("inline_asm" not in source and "libdevice.tanh" in source)
        variants.append(KernelVariant(kernel, {p: ptr(dtype) for p in params}, {}, num_warps=8, num_stages=3,
                                      label=name))
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    assert_compiles(variants)


def test_the_driver_loads_the_gemm_lowerings_itself():
    script = """
import torch, zolvane
import zolvane.dynamo.backends.zolvane
from torch._inductor.utils import run_and_get_code
ops = torch.ops.zolvane_inductor
x, w = torch.randn(4, 8), torch.randn(8, 6)
xf, wf = torch.randn(4, 8).to(torch.float8_e4m3fn), torch.randn(6, 8).to(torch.float8_e4m3fn)
fn = lambda x, w, xf, wf: (ops.geglu(x, w), ops.mixgemm_add_activation(xf, wf, out_dtype=torch.float32))
with torch.no_grad():
    out, code = run_and_get_code(torch.compile(fn, backend="zolvane", options={"graph_cache": False}), x, w, xf, wf)
assert "extern_kernels.zolvane_cuda_geglu(" in code[0], code[0]
assert "extern_kernels.zolvane_aten_mixgemm_add_activation(" in code[0], code[0]
for a, b in zip(out, fn(x, w, xf, wf)):
    torch.testing.assert_close(a, b)
"""
    proc = run_python(["-c", script])
    assert proc.returncode == 0, proc.stderr[-3000:]
