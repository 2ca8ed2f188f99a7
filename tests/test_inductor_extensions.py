"""zolvane's Inductor extensions are in force only under its driver, and Inductor's
caches keep code compiled with them apart from code compiled without."""
import os
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F
import triton
from torch._inductor.utils import run_and_get_code

import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend
from zolvane.fx_compiler import config as fx_config
from zolvane.inductor import extensions
from zolvane.inductor.kernels import flashmix
from zolvane.inductor.kernels.mm_common import acc_type, mm_options
from support.child import run_python
from zolvane.utils import compat


def attention(q, k, v):
    return F.scaled_dot_product_attention(q, k, v) * 2


def test_plain_inductor_compile_is_unchanged(monkeypatch):
    calls = []
    real = flashmix.tuned_flashmix
    monkeypatch.setattr(flashmix, "tuned_flashmix", lambda *a, **k: calls.append(1) or real(*a, **k))
    q = torch.randn(1, 2, 16, 32)
    torch._dynamo.reset()
    with torch.no_grad():
        out, code = run_and_get_code(torch.compile(attention, backend="inductor"), q, q, q)
    assert calls == [] and "zolvane" not in "\n".join(code)
    torch.testing.assert_close(out, attention(q, q, q))
    # ... while the same call through zolvane's driver is lowered.
    torch._dynamo.reset()
    with torch.no_grad():
        torch.compile(attention, backend="zolvane", options={"graph_cache": False})(q, q, q)
    assert calls == [1]


def test_fx_graph_cache_key_depends_on_the_extensions_and_their_settings():
    gm = torch.fx.symbolic_trace(lambda x: (torch.relu(x) + 1,))
    inputs = [torch.randn(4, 4)]

    def key():
        return compat.compiled_fx_graph_hash(gm, inputs, compat.default_compile_fx_kwargs())[0]

    plain = key()
    with extensions.zolvane_inductor_extensions():
        active = key()
        assert key() == active  # stable
    with fx_config.patch({"inductor.optimize_attention": False}), extensions.zolvane_inductor_extensions():
        other_settings = key()
    assert len({plain, active, other_settings}) == 3
    assert key() == plain and not extensions.extensions_active()


def test_registered_extension_context_is_entered_around_the_compile_only():
    entered = []

    class Patch:
        def __enter__(self):
            entered.append("in")

        def __exit__(self, *exc):
            entered.append("out")

    extensions.register_extension("test-patch", key="1", context=Patch)
    try:
        with extensions.zolvane_inductor_extensions():
            assert entered == ["in"] and extensions.extensions_active()
            with extensions.zolvane_inductor_extensions():  # nested: entered once
                pass
            assert entered == ["in"]
        assert entered == ["in", "out"]
    finally:
        extensions._extensions.pop("test-patch")


def test_source_key_is_the_same_before_and_after_the_lowering_modules_load():
    """A warm start keys its graph before it imports the lowering modules, a cold
    one after: both must find the same entries."""
    from support.child import run_python

    code = ("from zolvane.inductor import extensions as e\n"
            "before = e.extensions_source_key()\n"
            "e.load_lowering_modules()\n"
            "print(before == e.extensions_source_key(), bool(e.registered_extensions()))\n")
    done = run_python(["-c", code])
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split()[-2:] == ["True", "True"]

    # What is registered elsewhere counts, as do the settings the lowerings read.
    key = extensions.extensions_source_key()
    extensions.register_extension("test-patch", key="1")
    try:
        assert extensions.extensions_source_key() != key
    finally:
        extensions._extensions.pop("test-patch")
    assert extensions.extensions_source_key() == key
    with fx_config.patch({"inductor.disable": True}):
        assert extensions.extensions_source_key() != key


def test_keys_follow_another_build_of_the_package_operators(tmp_path, monkeypatch):
    """Compiled code calls the package's native operators by name and was
    planned from their meta kernels: code compiled against another build of
    them is found under neither key."""
    import pathlib

    import zolvane

    source_key, cache_key = extensions.extensions_source_key(), extensions.extensions_cache_key()
    rebuilt = tmp_path / "gpuops.so"
    rebuilt.write_bytes(pathlib.Path(zolvane.gpuops.__file__).read_bytes() + b"\0")
    monkeypatch.setattr(zolvane.gpuops, "__file__", str(rebuilt))
    extensions.package_ops_digest.cache_clear()
    try:
        assert extensions.extensions_source_key() != source_key
        assert extensions.extensions_cache_key() != cache_key
    finally:
        monkeypatch.undo()
        extensions.package_ops_digest.cache_clear()
    assert extensions.extensions_source_key() == source_key


def test_sdpa_is_kept_whole_through_capture_only_when_lowered():
    from zolvane.fx_compiler.graphgrab import graphgrab

    from torch.fx.passes.fake_tensor_prop import FakeTensorProp

    gm = torch.fx.symbolic_trace(lambda q, k, v: (F.scaled_dot_product_attention(q, k, v, is_causal=True),))
    q = torch.randn(1, 2, 8, 16)
    FakeTensorProp(gm).propagate(q, q, q)  # the values TorchDynamo's graphs carry

    def captured_targets(options):
        with torch.no_grad(), fx_config.patch(options), extensions.zolvane_inductor_extensions():
            captured, _ = graphgrab(gm, [q, q, q], None)
        return {str(n.target) for n in captured.graph.nodes if n.op == "call_function"}

    assert "aten.scaled_dot_product_attention.default" in captured_targets({})
    assert "aten.scaled_dot_product_attention.default" not in captured_targets({"inductor.disable": True})


def test_an_op_autocast_casts_is_kept_only_with_its_rule():
    """Capture under autocast records the casts autocast makes; a stand-in
    without them would be traced with the inputs uncast."""
    kept = list(extensions._kept_ops)
    with pytest.raises(ValueError, match="aten.mm.default has an autocast rule"):
        extensions.keep_whole(torch.ops.aten.mm.default)
    assert extensions._kept_ops == kept and not hasattr(torch.ops.zolvane_kept, "mm_default")


def test_template_options():
    config = triton.Config({"BLOCK_M": 64, "BLOCK_N": 32, "BLOCK_K": 16, "BLOCK_DMODEL": 16}, num_warps=4, num_stages=2)
    options = mm_options(config, 64, 48, 40, SimpleNamespace(device=torch.device("cpu"), dtype=torch.float16))
    assert list(options)[:4] == ["BLOCK_M", "BLOCK_N", "BLOCK_K", "BLOCK_DMODEL"]
    assert options["num_warps"] == 4 and options["num_stages"] == 2 and options["ACC_TYPE"] == "tl.float32"
    assert options["EVEN_K"] is False and options["HAS_INLINE_ASM"] is False and options["CUDA_ARCH"] == 0
    assert not {"input_nodes", "layout", "sm_scale", "STAGE", "TILES", "NUM_STAGES", "IS_QUANTIZED"} & set(options)
    shrunk = mm_options(config, 20, 8, 32, SimpleNamespace(device=torch.device("cpu"), dtype=torch.float16),
                        optimize_block_size=True)
    assert (shrunk["BLOCK_M"], shrunk["BLOCK_N"]) == (32, 16)


@pytest.mark.parametrize("dtype, allow, expected", [
    (torch.float16, True, "tl.float16"), (torch.float16, False, "tl.float32"), (torch.bfloat16, True, "tl.float32"),
    (torch.float32, True, "tl.float32"), (torch.float8_e4m3fn, False, "tl.float32"),
])
def test_acc_type(dtype, allow, expected):
    assert acc_type(dtype, allow) == expected


def test_backend_loads_the_lowerings_itself():
    script = """
import torch, torch.nn.functional as F, zolvane
import sys
import zolvane.dynamo.backends.zolvane  # registers the backend
assert "zolvane.inductor.kernels.flashmix" not in sys.modules
from torch._inductor.utils import run_and_get_code
q = torch.randn(1, 2, 8, 16)
fn = lambda q, k, v: F.scaled_dot_product_attention(q, k, v)
with torch.no_grad():
    out, code = run_and_get_code(torch.compile(fn, backend="zolvane", options={"graph_cache": False}), q, q, q)
assert "extern_kernels.zolvane_aten_scaled_dot_product_attention(" in code[0]
torch.testing.assert_close(out, fn(q, q, q))
"""
    proc = run_python(["-c", script], timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]


def test_lowering_keys_cover_the_package_modules_they_import():
    from zolvane.inductor.sourcedigest import module_digest, package_modules

    root = os.path.dirname(os.path.dirname(os.path.abspath(flashmix.__file__)))
    files = {os.path.relpath(path, root) for path in package_modules("zolvane.inductor.kernels.flashmix")}
    # its own source, the shared helpers it imports by name, relative or not,
    # and what those import in turn
    assert {"kernels/flashmix.py", "kernels/mm_common.py", "utils.py", "extensions.py", "../utils/compat.py",
            "../utils/checks.py", "../fx_compiler/config.py"} <= files
    assert "kernels/geglu.py" not in files and "__init__.py" not in files
    assert module_digest("zolvane.inductor.kernels.flashmix") != module_digest("zolvane.inductor.kernels.geglu")


_KEY_AND_READS = """
import json
import zolvane.inductor.sourcedigest as digest
reads = []
read_imports = digest._read_imports
digest._read_imports = lambda path, name: reads.append(path) or read_imports(path, name)
from zolvane.inductor import extensions
print(json.dumps([extensions.extensions_source_key(), sorted(reads)]))
"""


def test_package_sources_are_parsed_once_per_installed_tree(tmp_path):
    """The source key's import walk is kept on disk: a second process reads no
    import list, and a changed source is read again and changes the key."""
    import json
    import shutil
    import subprocess
    import sys

    import zolvane
    from support.child import child_env

    tree = tmp_path / "tree"
    package = os.path.dirname(zolvane.__file__)
    shutil.copytree(package, tree / "zolvane", ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    for native in (zolvane.opstubs, zolvane.gpuops):
        os.symlink(native.__file__, tree / "zolvane" / os.path.basename(native.__file__))
    env = {"PYTHONPATH": str(tree), "TORCHINDUCTOR_CACHE_DIR": str(tmp_path / "cache")}

    def key_and_reads():
        # From the copy: the clone's own directory would put its package first.
        done = subprocess.run([sys.executable, "-c", _KEY_AND_READS], env=child_env(env), cwd=tmp_path,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        return json.loads(done.stdout.splitlines()[-1])

    first_key, first_reads = key_and_reads()
    assert len(first_reads) > 20 and all(path.startswith(str(tree)) for path in first_reads)
    assert key_and_reads() == [first_key, []]
    changed = tree / "zolvane" / "nn" / "functional.py"
    changed.write_text(changed.read_text() + "\n# changed\n")
    key, reads = key_and_reads()
    assert key != first_key and reads == [str(changed)]
