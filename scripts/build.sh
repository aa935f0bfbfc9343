#!/usr/bin/env bash
# Configures and builds into ./build (or $VEXA_BUILD_DIR). Extra args go to cmake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
# A new tree uses Ninja where it is installed: it keeps every core busy across
# targets with less overhead than the Makefiles. A tree configured before
# keeps its generator.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$jobs"
