#!/usr/bin/env bash
# Sets everything up (idempotently) and runs the end-to-end example: a tiny Flux
# transformer with random weights, run eagerly, compiled and with replaced layers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$ZOLVANE_ROOT/tools/setup.sh"
cd "$ZOLVANE_ROOT"
PYTHONPATH="$ZOLVANE_ROOT${PYTHONPATH:+:$PYTHONPATH}" "$ZOLVANE_PY" examples/flux_tiny.py "$@"
