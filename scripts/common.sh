# Shared by the scripts in this folder: where things are, how to log.
# shellcheck shell=bash
TAVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAVIX_BUILD_DIR=${TAVIX_BUILD_DIR:-$TAVIX_ROOT/build}

# Compiler cache shared by every clone on the machine (CI's fresh clones included):
# paths are taken relative to the clone, so one clone's objects serve another's. CMake
# picks the launcher up from the environment at configure time.
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tavix/ccache}
    export CCACHE_BASEDIR=$TAVIX_ROOT
    export CCACHE_NOHASHDIR=1
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi

say() { printf '[tavix] %s\n' "$*" >&2; }
die() { printf '[tavix] error: %s\n' "$*" >&2; exit 1; }

# The interpreter we build the module for and test with: CPython 3.13 from pyenv,
# else the newest python3.x on the machine (said loudly, since it is not the target).
tavix_python() {
    if [ -n "${TAVIX_PYTHON:-}" ]; then echo "$TAVIX_PYTHON"; return; fi
    local prefix
    if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix 3.13.0 2>/dev/null); then
        echo "$prefix/bin/python3.13"; return
    fi
    for p in "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
        [ -x "$p" ] && { echo "$p"; return; }
    done
    local best
    best=$(ls -1 /usr/bin/python3.* /usr/local/bin/python3.* 2>/dev/null | grep -E 'python3\.[0-9]+$' | sort -V | tail -n 1)
    [ -n "$best" ] || die "no CPython found"
    say "warning: CPython 3.13 not found, using $best"
    echo "$best"
}
