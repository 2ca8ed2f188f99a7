#!/usr/bin/env bash
# Sets up everything zolvane needs on a fresh machine, idempotently:
# system tools, the pinned Python environment (outside the clone, keyed by the
# pins' hash), the cuDNN frontend headers, and the two native modules.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

if ! command -v ccache >/dev/null || ! command -v cmake >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache cmake >/dev/null
fi
if [ ! -e /usr/include/gtest/gtest.h ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

if [ ! -e "$ZOLVANE_ENV/.complete" ]; then
    echo "== creating the Python environment $ZOLVANE_ENV"
    rm -rf "$ZOLVANE_ENV"
    mkdir -p "$ZOLVANE_CACHE"
    python3 -m venv "$ZOLVANE_ENV"
    tmp="$(mktemp -d)"
    python3 "$ZOLVANE_ROOT/tools/pins.py" "$tmp/pins"
    "$ZOLVANE_PY" -m pip install -q --upgrade pip
    "$ZOLVANE_PY" -m pip install -q -r "$tmp/pins.requirements" -c "$tmp/pins.constraints"
    # Header-only wheels: their dependencies are not needed for the headers.
    "$ZOLVANE_PY" -m pip install -q --no-deps -r "$tmp/pins.headers"
    rm -rf "$tmp"
    touch "$ZOLVANE_ENV/.complete"
fi

"$ZOLVANE_ROOT/tools/build-native.sh"
