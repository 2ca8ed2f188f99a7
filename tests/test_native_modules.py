"""The two native modules load with the package and carry their CUDA code."""
import subprocess
import sys

import zolvane


def test_package_loads_both_native_modules():
    assert zolvane.opstubs.__name__ == "zolvane.opstubs"
    assert zolvane.gpuops.__name__ == "zolvane.gpuops"
    assert sys.modules["zolvane.gpuops"] is zolvane.gpuops


def test_gpuops_links_device_code_and_torch_cuda():
    library = zolvane.gpuops.__file__
    needed = subprocess.run(["readelf", "-d", library], capture_output=True, text=True, check=True).stdout
    assert "libtorch_cuda.so" in needed and "libcudart.so" in needed
    sections = subprocess.run(["readelf", "-S", library], capture_output=True, text=True, check=True).stdout
    assert ".nv_fatbin" in sections  # the device code of the CUDA translation units


def test_modules_refuse_other_interpreters():
    # The check compares against the interpreter the module was built for.
    for module in (zolvane.opstubs, zolvane.gpuops):
        data = open(module.__file__, "rb").read()
        assert b"Python version mismatch: module was compiled for Python %s, but the interpreter version is incompatible: %s." in data
        assert f"{sys.version_info.major}.{sys.version_info.minor}".encode() in data


def test_missing_native_module_names_the_build_command(tmp_path):
    # A checkout whose native modules were not built fails at `import zolvane`
    # with the build command, not deep inside a later import.
    import shutil

    pkg = tmp_path / "zolvane"
    shutil.copytree(zolvane.__path__[0], pkg, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    result = subprocess.run([sys.executable, "-c", "import zolvane"], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode != 0
    assert "zolvane.opstubs' is not built" in result.stderr
    assert "bash tools/setup.sh" in result.stderr
