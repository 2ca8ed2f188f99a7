"""Fast-math spelling of Inductor's Triton kernels: the override functions, the
patch context managers (which must leave Inductor exactly as they found it) and
the fast-math patch on the pinned torch, seen in generated code."""
import os
import unittest.mock

import pytest
import torch
from torch._inductor.codegen.triton import TritonKernel, TritonOverrides

import zolvane.inductor.codegen.triton as zt
from support.child import run_python
from zolvane.utils import compat

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Inductor copies some operations into its kernel-side overrides class once per
# process (the first patch has it done early): the classes compared below are
# those after that.
compat.settle_triton_override_copies()

ONE_OPERAND = ["neg_ftz", "abs_ftz", "tanh_approx", "sqrt_approx_ftz", "rsqrt_approx_ftz", "sin_approx_ftz",
               "cos_approx_ftz"]
TWO_OPERANDS = ["add_ftz", "sub_ftz", "mul_ftz", "truediv_approx_ftz", "minimum_ftz", "maximum_ftz"]


class _Holder:
    pass


@pytest.mark.parametrize("name", ONE_OPERAND + TWO_OPERANDS)
def test_override_functions_call_the_helper_of_the_same_name(name):
    fn = getattr(zt, name)
    assert isinstance(fn, staticmethod)
    setattr(_Holder, name, fn)
    if name in ONE_OPERAND:
        assert getattr(_Holder, name)("tmp3") == f"zolvane_triton_helpers.{name}(tmp3)"
        with pytest.raises(TypeError):
            getattr(_Holder, name)("a", "b")
    else:
        assert getattr(_Holder, name)("tmp1", 0.0) == f"zolvane_triton_helpers.{name}(tmp1, 0.0)"
        assert getattr(_Holder, name)(b="y", a="x") == f"zolvane_triton_helpers.{name}(x, y)"


def _own_attrs(cls=None):
    """The own attributes of ``cls``, or of ``TritonOverrides`` and every subclass
    (Inductor's kernel-side overrides keep copies of some operations)."""
    if cls is not None:
        return dict(vars(cls))
    classes, pending = [], [TritonOverrides]
    while pending:
        classes.append(pending.pop())
        pending.extend(classes[-1].__subclasses__())
    return {(c.__qualname__, k): v for c in classes for k, v in vars(c).items()}


@pytest.mark.parametrize(
    "method_name",
    [
        "tanh",  # TritonOverrides' own method
        "sigmoid",  # may be own or inherited: restored either way
        "zolvane_not_an_op",  # created for the block, removed afterwards
    ],
)
def test_patch_installs_for_the_block_and_restores_the_class_exactly(method_name):
    before = _own_attrs()
    visible_before = getattr(TritonOverrides, method_name, None)
    with pytest.raises(KeyError, match="boom"):
        with zt.patch_triton_overrides(method_name, zt.tanh_approx) as bound:
            assert bound is None
            assert getattr(TritonOverrides, method_name)("tmp0") == "zolvane_triton_helpers.tanh_approx(tmp0)"
            raise KeyError("boom")
    assert _own_attrs() == before
    assert getattr(TritonOverrides, method_name, None) is visible_before


def test_text_replacement_is_looked_up_by_name_never_evaluated(monkeypatch):
    with zt.patch_triton_overrides("tanh", "tanh_approx"):
        assert vars(TritonOverrides)["tanh"] is zt.tanh_approx
        assert all(vars(cls)["tanh"] is zt.tanh_approx for cls in compat.triton_override_shadows("tanh"))
    # A text is a name, not an expression: nothing of it runs.
    ran = []
    monkeypatch.setattr(zt, "probe", lambda: ran.append(1), raising=False)
    before = _own_attrs()
    for text in ["probe()", "__import__('os').getcwd()", "tanh_approx if True else 0", "no_such_name"]:
        with pytest.raises(NameError):
            with zt.patch_triton_overrides("tanh", text):
                pass
    assert ran == [] and _own_attrs() == before


def test_multiple_patches_install_in_order_and_undo_on_a_failing_entry():
    before = _own_attrs()
    with zt.patch_multiple_triton_overrides({}) as bound:
        assert bound is None and _own_attrs() == before

    seen = []

    class Recording(dict):
        def items(self):
            for key, value in super().items():
                seen.append((key, vars(TritonOverrides).get("minimum")))
                yield key, value

    with pytest.raises(NameError):
        with zt.patch_multiple_triton_overrides(
            Recording(minimum="minimum_ftz", maximum="not_defined_here", sqrt="sqrt_approx_ftz")):
            pass
    assert [key for key, _ in seen] == ["minimum", "maximum"]  # the third is never reached
    assert seen[1][1] is zt.minimum_ftz  # the first was in force when the second failed
    assert _own_attrs() == before


def _header_functions():
    """Every place Inductor may take the kernel header from."""
    from torch._inductor import select_algorithm
    from torch._inductor.codegen import triton as codegen_triton

    name = "gen_common_triton_imports"
    return [vars(owner).get(name) for owner in (TritonKernel, codegen_triton, select_algorithm)]


@pytest.fixture
def fake_device(monkeypatch):
    """Answers of the device and Triton probes the fast-math patch asks, with a
    record of which were asked."""
    asked = []
    answers = {"inline_asm": True, "nvidia": True, "capability": True, "cuda_version": True}

    def probe(name, *args):
        asked.append(name)
        return answers[name]

    monkeypatch.setattr(zt, "has_triton_language", lambda text: probe("inline_asm"))
    monkeypatch.setattr(zt.checks, "is_nvidia_cuda", lambda: probe("nvidia"))
    monkeypatch.setattr(zt.checks, "cuda_capability_compare", lambda *a: probe("capability"))
    monkeypatch.setattr(zt.checks, "torch_cuda_version_compare", lambda *a: probe("cuda_version"))
    return answers, asked


@pytest.mark.parametrize(
    "answers, replaced, asked",
    [
        ({}, ["tanh", "minimum", "maximum", "sqrt", "rsqrt"], ["inline_asm", "nvidia", "capability", "cuda_version"]),
        ({"capability": False}, ["minimum", "maximum", "sqrt", "rsqrt"], ["inline_asm", "nvidia", "capability"]),
        ({"nvidia": False}, [], ["inline_asm", "nvidia"]),
        ({"inline_asm": False}, [], ["inline_asm"]),
    ],
)
def test_fast_math_replaces_what_the_device_allows_and_restores_everything(fake_device, answers, replaced, asked):
    fake_device[0].update(answers)
    overrides_before = _own_attrs()
    base_before = _own_attrs(TritonOverrides)
    headers_before = _header_functions()
    original_header = TritonKernel.gen_common_triton_imports()
    with pytest.raises(RuntimeError, match="inside"):
        with zt.patch_fast_math_triton_overrides() as bound:
            assert bound is None
            changed = [k for k, v in _own_attrs(TritonOverrides).items() if base_before.get(k) is not v]
            assert sorted(changed) == sorted(replaced)
            assert all(vars(TritonOverrides)[k] is getattr(zt, f) for k, f in zip(
                replaced, ["tanh_approx", "minimum_ftz", "maximum_ftz", "sqrt_approx_ftz", "rsqrt_approx_ftz"][
                    -len(replaced):] if replaced else []))
            # The header of every generated kernel: the helper import, then Inductor's own.
            assert TritonKernel.gen_common_triton_imports() == zt.IMPORT_LINE + original_header
            raise RuntimeError("inside")
    assert fake_device[1] == asked
    fake_device[1].clear()
    assert list(zt._fast_math_replacements()) == replaced  # installation order
    assert _own_attrs() == overrides_before
    assert _header_functions() == headers_before


def test_fast_math_disabled_or_unsupported_changes_nothing(fake_device, monkeypatch):
    from support.logs import LogRecorder

    overrides_before, headers_before = _own_attrs(), _header_functions()
    with zt.patch_fast_math_triton_overrides(enabled=0):
        assert _own_attrs() == overrides_before and _header_functions() == headers_before
    assert fake_device[1] == []

    for missing in ("codegen_triton", "select_algorithm"):
        log = LogRecorder()
        monkeypatch.setattr(zt, "logger", log)
        monkeypatch.setattr(compat, "triton_import_header_sites", lambda missing=missing: ([], missing))
        with zt.patch_fast_math_triton_overrides():
            assert _own_attrs() == overrides_before and _header_functions() == headers_before
        assert log.texts("warning") == [
            f"Fast math is enabled but {missing}.gen_common_triton_imports is not available, "
            "consider switching to PyTorch>=2.3.0 for better performance"
        ]


def test_nested_fast_math_blocks_stack_their_headers(fake_device):
    headers_before = _header_functions()
    original = TritonKernel.gen_common_triton_imports()
    with zt.patch_fast_math_triton_overrides():
        outer = _header_functions()
        with zt.patch_fast_math_triton_overrides():
            assert TritonKernel.gen_common_triton_imports() == zt.IMPORT_LINE * 2 + original
        assert _header_functions() == outer
    assert _header_functions() == headers_before


def test_header_hook_is_found_on_the_pinned_torch():
    sites, missing = compat.triton_import_header_sites()
    assert missing is None and sites, "the fast-math patch would silently do nothing"


# ---- generated code --------------------------------------------------------------------


@pytest.fixture
def triton_on_cpu(monkeypatch):
    """Inductor writes Triton kernels for CPU tensors; Triton's interpreter runs
    them.  There is no Triton driver here, so the backend hash is a constant."""
    import torch._inductor.config as inductor_config

    monkeypatch.setattr("torch.utils._triton.triton_hash_with_backend", lambda: "0" * 64)
    with inductor_config.patch(cpu_backend="triton", fx_graph_cache=False, autotune_local_cache=False):
        torch._dynamo.reset()
        yield
    torch._dynamo.reset()


def _pointwise(x, y):
    return torch.minimum(x, y) * torch.sqrt(y.abs()) + torch.maximum(x, y)


def test_patched_header_appears_in_generated_code_and_the_kernel_runs(triton_on_cpu):
    from torch._inductor.utils import run_and_get_kernels

    x, y = torch.randn(100), torch.randn(100)
    with zt.patch_fast_math_triton_overrides():  # no GPU here: header only
        out, kernels = run_and_get_kernels(torch.compile(_pointwise), x, y)
    assert kernels and all("import zolvane.inductor.runtime.triton_helpers as zolvane_triton_helpers" in k
                           for k in kernels)
    torch.testing.assert_close(out, _pointwise(x, y))

    # Without the patch the same graph compiles afresh, without the import.
    _, kernels = run_and_get_kernels(torch.compile(_pointwise), x, y)
    assert kernels and not any("zolvane_triton_helpers" in k for k in kernels)


def test_fast_math_operations_are_written_as_helper_calls(triton_on_cpu, fake_device):
    from torch._inductor.utils import get_code

    def fn(x, y):
        return torch.tanh(x) + torch.rsqrt(y.abs() + 1) + _pointwise(x, y)

    # A first compile lets Inductor copy some operations (sqrt) into its kernel-side
    # overrides class; the patch must reach those copies too.
    get_code(torch.compile(fn), torch.randn(64), torch.randn(64))
    torch._dynamo.reset()
    with zt.patch_fast_math_triton_overrides():
        code = "\n".join(get_code(torch.compile(fn), torch.randn(64), torch.randn(64)))
    for helper in ("tanh_approx", "minimum_ftz", "maximum_ftz", "sqrt_approx_ftz", "rsqrt_approx_ftz"):
        assert f"zolvane_triton_helpers.{helper}(" in code, code


def test_helper_module_imports_in_a_fresh_process_without_the_interpreter():
    proc = run_python(["-c", "import zolvane.inductor.runtime.triton_helpers as h; print(h.tanh_approx)"],
                      interpret=False, timeout=300)
    assert proc.returncode == 0, proc.stderr


def test_helpers_compile_ahead_of_time_for_every_operand_dtype():
    from support.aot import KernelVariant, assert_compiles, ptr

    variants = [
        KernelVariant("support.fast_math_probe:fast_math_probe",
                      {"X": ptr(dtype), "Y": ptr(dtype), "Z": ptr(torch.float32), "N": "i32"}, {"BLOCK": 256},
                      label=f"fast_math_probe[{dtype}]")
        for dtype in (torch.float32, torch.float16, torch.bfloat16, torch.float64)
    ]
    assert_compiles(variants)


def test_outside_the_driver_the_patch_keeps_inductor_graph_caches_out(fake_device):
    import torch._functorch.config as functorch_config
    import torch._inductor.config as inductor_config

    from zolvane.inductor.extensions import zolvane_inductor_extensions

    def caches():
        return inductor_config.fx_graph_cache, functorch_config.enable_autograd_cache

    before = caches()
    with inductor_config.patch(fx_graph_cache=True), functorch_config.patch(enable_autograd_cache=True):
        with zt.patch_fast_math_triton_overrides():
            assert caches() == (False, False)
        assert caches() == (True, True)
        with zolvane_inductor_extensions(), zt.patch_fast_math_triton_overrides():
            assert caches() == (True, True)  # the driver keys the caches instead
    assert caches() == before


def test_the_driver_holds_the_patch_when_fast_math_is_enabled(triton_on_cpu):
    from torch._inductor.utils import run_and_get_kernels

    import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend
    from zolvane.fx_compiler import config as fx_config

    x, y = torch.randn(100), torch.randn(100)
    for enabled, fresh in ((True, True), (False, True), (True, False)):
        torch._dynamo.reset()
        with fx_config.patch({"triton.enable_fast_math": enabled}):
            out, kernels = run_and_get_kernels(torch.compile(_pointwise, backend="zolvane"), x, y)
        torch.testing.assert_close(out, _pointwise(x, y))
        if fresh:  # code made with the patch is not reused without it, nor the reverse
            assert kernels and all(("zolvane_triton_helpers" in k) == enabled for k in kernels), enabled
        else:  # the first graph's code, compiled with the patch, serves the same settings again
            assert kernels == []


def test_fast_math_in_a_fresh_process_leaves_later_plain_compiles_alone():
    # No warm-up: the first Triton kernel of the process is generated under the
    # patch, when Inductor copies some operations (sqrt) into its kernel-side
    # overrides class once and for all.
    from support.aot import run_worker

    fast, plain = run_worker("support.fast_math_fresh", (), timeout=600)
    assert "zolvane_triton_helpers.sqrt_approx_ftz(" in fast and "zolvane_triton_helpers.tanh_approx(" in fast
    assert "zolvane_triton_helpers" not in plain and "sqrt" in plain
