#!/usr/bin/env bash
# Runs the test suites: the C++ unit tests (CTest) and the Python tests (pytest).
# Expects tools/setup.sh to have run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ZOLVANE_ROOT"

status=0
echo "== C++ unit tests"
ctest --test-dir "$ZOLVANE_BUILD" --output-on-failure -j "${ZOLVANE_JOBS:-$(nproc)}" || status=1

echo "== Python tests"
# Tests import the package from the clone; Triton kernels run in its interpreter
# (tests/conftest.py sets TRITON_INTERPRET before any kernel module is imported).
# Spread over the cores (one worker per core, each with caches of its own); tests
# marked serial run afterwards, alone.  Extra arguments go to both runs.
export PYTHONPATH="$ZOLVANE_ROOT${PYTHONPATH:+:$PYTHONPATH}"
pytest=("$ZOLVANE_PY" -m pytest -q -p no:cacheprovider)
workers="${ZOLVANE_TEST_WORKERS:-auto}"
# Each worker's torch would otherwise start a thread per core: with a worker per
# core that oversubscribes the machine many times over (tiny matmuls then take
# tens of milliseconds).  The cores are shared out instead, unless set already.
cores="$(nproc)"
case "$workers" in
    auto) threads=1 ;;
    *[!0-9]*|"") threads=1 ;;
    *) threads=$(( workers > 0 && cores / workers > 1 ? cores / workers : 1 )) ;;
esac
OMP_NUM_THREADS="${OMP_NUM_THREADS:-$threads}" "${pytest[@]}" -n "$workers" -m "not serial" "$@" || status=1
# Exit 5: nothing selected (e.g. arguments that name no serial test).
"${pytest[@]}" -m serial "$@" || { rc=$?; [ $rc -eq 5 ] || status=1; }
exit $status
