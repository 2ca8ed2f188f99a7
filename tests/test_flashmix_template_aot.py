"""The attention template, rendered by Inductor as the lowering asks for it,
compiles for sm_80 and sm_90: half-precision and 8-bit variants, one and several
head-dimension tiles, causal and not, with and without the fast-math PTX forms.
fp8 dot products need sm_89 or later, so the fp8 variant compiles for sm_90 only."""
import os
import re
import shutil

import pytest
import torch
import torch.nn.functional as F

import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend
from support.aot import assert_compiles, KernelVariant, ptr
from support.inductor_triton import triton_on_cpu
from zolvane.inductor.kernels import flashmix


class _Rendered(Exception):
    pass


def render(fn, inputs, fast_math_arch=None, options=None, dynamic_dims=()):
    """The template choices the lowering generates for ``fn`` (each rendered into
    a kernel module by Inductor, as a GPU process renders it); compilation stops
    right after.  ``dynamic_dims`` of query, key and value are symbolic."""
    for x in inputs[:3]:
        for dim in dynamic_dims:
            torch._dynamo.mark_dynamic(x, dim)
    with pytest.MonkeyPatch.context() as monkeypatch:
        return _render(monkeypatch, fn, inputs, fast_math_arch, options)


def _render(monkeypatch, fn, inputs, fast_math_arch, options):
    rendered = []

    def record(name, choices, *args, **kwargs):
        rendered.extend(c for c in choices if hasattr(c, "bmreq"))
        raise _Rendered

    monkeypatch.setattr(flashmix, "autotune_select_algorithm", record)
    # The source a GPU process renders (the device library's exp2), not the
    # interpreter's.
    template = flashmix.flashmix_template
    monkeypatch.setattr(template, "template", template._template_from_string(
        flashmix.flashmix_template_source(interpreter=False)))
    if fast_math_arch is not None:
        real = flashmix.mm_options

        def fast_math_options(*args, **kwargs):
            return {**real(*args, **kwargs), "HAS_INLINE_ASM": True, "ENABLE_FAST_MATH": True,
                    "CUDA_ARCH": fast_math_arch}

        monkeypatch.setattr(flashmix, "mm_options", fast_math_options)
    torch._dynamo.reset()
    with triton_on_cpu(), torch.no_grad(), pytest.raises(Exception):
        torch.compile(fn, backend="zolvane", options={"graph_cache": False, "inductor.force_triton_sdpa": True,
                                                      **(options or {})})(*inputs)
    assert rendered, "no template choice was generated"
    return rendered


def variants(choices, dtypes, directory, label, expect=(), refuse=()):
    """One ahead-of-time variant per rendered choice (``dtypes``: of the inputs,
    then of the output): its module is copied into
    ``directory`` (on the compile subprocess's path) under a name of its own."""
    out = []
    for i, choice in enumerate(choices):
        module = f"flashmix_{label}_{i}"
        shutil.copy(choice.bmreq.module_path, os.path.join(directory, module + ".py"))
        with open(choice.bmreq.module_path) as f:
            source = f.read()
        assert all(text in source for text in expect) and not any(text in source for text in refuse)
        names = ["arg_Q", "arg_K", "arg_V", "arg_Q_scale", "arg_K_scale"][:len(dtypes) - 1] + ["out_ptr0"]
        signature = dict(zip(names, map(ptr, dtypes)))
        # Symbolic sizes are further integer arguments (ks0, ...).
        header = re.search(rf"def {choice.bmreq.kernel_name}\(([^)]*)\)", source).group(1)
        signature.update((name.strip(), "i32") for name in header.split(",") if name.strip() not in signature)
        out.append(KernelVariant(f"{module}:{choice.bmreq.kernel_name}", signature, {},
                                 num_warps=choice.bmreq.num_warps, num_stages=choice.bmreq.num_stages,
                                 label=f"{label} {choice.description}"))
    return out


def qkv(dtype, lq, lk, d):
    return [torch.randn(1, 2, n, d).to(dtype) for n in (lq, lk, lk)]


@pytest.mark.aot
def test_attention_template_compiles(monkeypatch, tmp_path):
    monkeypatch.setattr(flashmix, "use_max_autotune", lambda: False)
    monkeypatch.setattr(flashmix.checks, "cuda_capability_compare", lambda *a, **k: False)
    f16, bf16, f32 = torch.float16, torch.bfloat16, torch.float32
    causal = lambda q, k, v: F.scaled_dot_product_attention(q, k, v, is_causal=True)  # noqa: E731
    plain = lambda q, k, v: F.scaled_dot_product_attention(q, k, v)  # noqa: E731

    def quantized(q, k, v, qs, ks):
        return torch.ops.zolvane_inductor.quantized_flashmix(q, k, v, qs, ks, is_causal=True)

    def quantized_inputs(dtype):
        q, k, v = (torch.randn(1, 2, 128, 128) for _ in range(3))
        return [q.to(dtype), k.to(dtype), v.half(), torch.rand(1, 2, 128, 1), torch.rand(1, 2, 128, 1)]

    both, sm90 = [], []
    # One tile (BLOCK_DMODEL == BLOCK_K), plain forms.
    both += variants(render(plain, qkv(f16, 256, 256, 64)), [f16] * 4, tmp_path, "f16",
                     expect=["libdevice.exp2("], refuse=["inline_asm", "tl.exp2("])
    # Symbolic sequence lengths: sizes come in as kernel arguments.
    both += variants(render(plain, qkv(f16, 200, 256, 64), dynamic_dims=(2,)), [f16] * 4, tmp_path, "f16_dynamic",
                     expect=["ks0"])
    # Several tiles, causal, float16 accumulation with the sm_80 fast-math forms.
    both += variants(render(causal, qkv(f16, 200, 256, 72), fast_math_arch=800,
                            options={"triton.fuse_attention_allow_fp16_reduction": True}), [f16] * 4, tmp_path,
                     "f16acc_fast80", expect=["max.ftz.f16x2", "fma.rn.ftz.f16"], refuse=["ex2.approx"])
    # bfloat16 with the sm_90 forms (fast exponentials), float32 accumulation.
    sm90 += variants(render(causal, qkv(bf16, 256, 256, 128), fast_math_arch=900), [bf16] * 4,
                     tmp_path, "bf16_fast90", expect=["ex2.approx.ftz.f32", "div.approx.ftz.f32"])
    # 8-bit query and key with per-row scales.
    both += variants(render(quantized, quantized_inputs(torch.int8)),
                     [torch.int8, torch.int8, f16, f32, f32, f16], tmp_path, "int8")
    sm90 += variants(render(quantized, quantized_inputs(torch.float8_e4m3fn)),
                     [torch.float8_e4m3fn, torch.float8_e4m3fn, f16, f32, f32, f16], tmp_path, "e4m3")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    assert_compiles(both, capabilities=(80, 90))
    assert_compiles(sm90, capabilities=(90,))
