"""The C++ half of the test command (CTest over the GoogleTest executables)
passes however slowly the executables start, as on a machine whose page cache is
cold, and each executable links only what it tests."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ZOLVANE_BUILD", ROOT / "build"))
START_SECONDS = 7

# Preloaded into every process CTest starts: an executable of the build directory
# sleeps before it runs and says so in the log; anything else (CTest, CMake, a
# shell) starts as usual.
SLOW_START_SOURCE = r"""
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void slow_start(void) {
  const char* dir = getenv("SLOW_START_DIR");
  const char* log = getenv("SLOW_START_LOG");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (dir == NULL || log == NULL || n <= 0) return;
  exe[n] = '\0';
  size_t len = strlen(dir);
  if (strncmp(exe, dir, len) != 0 || exe[len] != '/') return;
  struct timespec left = {SECONDS, 0};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {}
  FILE* f = fopen(log, "a");
  if (f != NULL) {
    fprintf(f, "%s\n", exe + len + 1);
    fclose(f);
  }
}
"""

needs_build = pytest.mark.skipif(not (BUILD / "CTestTestfile.cmake").exists() or shutil.which("ctest") is None,
                                 reason="the C++ tests are not built here (tools/setup.sh builds them)")


def _ctest_executables():
    listing = subprocess.run(["ctest", "--test-dir", str(BUILD), "--show-only=json-v1"], capture_output=True,
                             text=True, check=True).stdout
    return sorted(pathlib.Path(test["command"][0]).name for test in json.loads(listing)["tests"])


def _needed(executable):
    dynamic = subprocess.run(["readelf", "-d", str(BUILD / executable)], capture_output=True, text=True,
                             check=True).stdout
    return {line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line}


@needs_build
@pytest.mark.serial
def test_ctest_passes_when_every_test_executable_starts_slowly(tmp_path):
    library = tmp_path / "slow_start.so"
    (tmp_path / "slow_start.c").write_text(SLOW_START_SOURCE)
    subprocess.run(["cc", "-shared", "-fPIC", f"-DSECONDS={START_SECONDS}", "-o", str(library),
                    str(tmp_path / "slow_start.c")], check=True)
    log = tmp_path / "slowed.log"
    env = {**os.environ, "LD_PRELOAD": str(library), "SLOW_START_DIR": str(BUILD.resolve()),
           "SLOW_START_LOG": str(log)}
    jobs = os.environ.get("ZOLVANE_JOBS", "3")
    result = subprocess.run(["ctest", "--test-dir", str(BUILD), "-j", jobs, "--output-on-failure"],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    # Every executable took the slow start, once: nothing ran it before its test.
    executables = _ctest_executables()
    assert len(executables) >= 10
    assert sorted(log.read_text().split()) == executables


# What each kind of test links (see CMakeLists.txt): logic in headers nothing of
# torch's, ATen on the CPU no CUDA library.
HEAVY = ("libtorch_cuda.so", "libcudnn.so.9", "libcublas.so.13", "libcublasLt.so.13")
LINKS = {
    "test_cudnn_engine_filter": ("libc10.so", "libtorch_cpu.so") + HEAVY,
    "test_cuda_timestep_grid": ("libc10.so", "libtorch_cpu.so") + HEAVY,
    "test_epilogue": HEAVY + ("libtorch_python.so",),
    "test_operand_dtypes": HEAVY + ("libtorch_python.so",),
    "test_result_layout": HEAVY + ("libtorch_python.so",),
}


@needs_build
@pytest.mark.parametrize("executable", sorted(LINKS))
def test_cpp_tests_of_logic_do_not_link_the_cuda_libraries(executable):
    assert not _needed(executable) & set(LINKS[executable])
