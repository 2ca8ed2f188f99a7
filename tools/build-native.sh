#!/usr/bin/env bash
# Builds the native modules zolvane.opstubs and zolvane.gpuops (and the C++ unit
# tests) into the package directory.  Incremental; the compiler cache makes a
# build in a fresh clone cheap.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

jobs="${ZOLVANE_JOBS:-$(nproc)}"
# CI holds the project's own sources to a warning-free build.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

if [ ! -e "$ZOLVANE_BUILD/CMakeCache.txt" ]; then
    cmake -S "$ZOLVANE_ROOT" -B "$ZOLVANE_BUILD" -G "Unix Makefiles" \
        -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$ZOLVANE_PY" \
        -DZOLVANE_WARNINGS_AS_ERRORS="$werror" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache >"$ZOLVANE_BUILD-configure.log" 2>&1 \
        || { cat "$ZOLVANE_BUILD-configure.log"; exit 1; }
fi
cmake --build "$ZOLVANE_BUILD" -j "$jobs"
