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
PYTHONPATH="$ZOLVANE_ROOT${PYTHONPATH:+:$PYTHONPATH}" "$ZOLVANE_PY" -m pytest -q -p no:cacheprovider "$@" || status=1
exit $status
