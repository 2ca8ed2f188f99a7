#!/usr/bin/env bash
# Builds the native modules zolvane.opstubs and zolvane.gpuops (and the C++ unit
# tests) into the package directory.  Incremental; the compiler cache makes a
# build in a fresh clone cheap.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

jobs="${ZOLVANE_JOBS:-$(nproc)}"
torch_cmake="$("$ZOLVANE_PY" -c 'import torch.utils; print(torch.utils.cmake_prefix_path)')"
pybind_cmake="$("$ZOLVANE_PY" -m pybind11 --cmakedir)"
# The frontend wheel puts its headers in site-packages/include (older releases:
# beside the cudnn package); take the directory that holds cudnn_frontend.h.
cfe_include="$("$ZOLVANE_PY" -c '
import os, sysconfig
site = sysconfig.get_paths()["purelib"]
found = [d for d in (os.path.join(site, "include"), os.path.join(site, "cudnn", "include"))
         if os.path.exists(os.path.join(d, "cudnn_frontend.h"))]
print(found[0] if found else "")')"
arches="$(python3 -c 'import tomllib; print(tomllib.load(open("'"$ZOLVANE_ROOT"'/pyproject.toml","rb"))["tool"]["zolvane"]["cuda-architectures"])')"

if [ ! -e "$ZOLVANE_BUILD/CMakeCache.txt" ]; then
    cmake -S "$ZOLVANE_ROOT" -B "$ZOLVANE_BUILD" -G "Unix Makefiles" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$torch_cmake;$pybind_cmake" \
        -DPython_EXECUTABLE="$ZOLVANE_PY" \
        -DCMAKE_CUDA_ARCHITECTURES="$arches" \
        -DZOLVANE_CUDNN_FRONTEND_INCLUDE="$cfe_include" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache >"$ZOLVANE_BUILD-configure.log" 2>&1 \
        || { cat "$ZOLVANE_BUILD-configure.log"; exit 1; }
fi
cmake --build "$ZOLVANE_BUILD" -j "$jobs"
