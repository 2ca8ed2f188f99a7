# Sourced by the other scripts: names the shared environment and the caches,
# all of which live outside the clone so that every clone reuses them.
ZOLVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZOLVANE_CACHE="${ZOLVANE_CACHE:-$HOME/.cache/zolvane}"
ZOLVANE_ENV="$ZOLVANE_CACHE/env-$(python3 "$ZOLVANE_ROOT/tools/pins.py" key)"
ZOLVANE_PY="$ZOLVANE_ENV/bin/python"
ZOLVANE_BUILD="${ZOLVANE_BUILD:-$ZOLVANE_ROOT/build}"
export CCACHE_DIR="${CCACHE_DIR:-$ZOLVANE_CACHE/ccache}"
# Paths below the clone are hashed relative to it, so a fresh clone elsewhere
# still hits the cache.
export CCACHE_BASEDIR="$ZOLVANE_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export PATH="$ZOLVANE_ENV/bin:$PATH"
