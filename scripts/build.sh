#!/usr/bin/env bash
# Configures and builds into ./build (or $VEXA_BUILD_DIR). Extra args go to cmake.
# With VEXA_BUILD_SKIP set to directories of the tree (e.g. "benchmarks"),
# everything but those is built.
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
# <dir>/all targets are Ninja's.
if [ -z "${VEXA_BUILD_SKIP:-}" ] || ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  cmake --build "$build" -j "$jobs"
  exit
fi
# Every directory's <dir>/all target but those skipped and what lies in them.
targets=()
for dir in $(cd "$build" && find . -mindepth 2 -maxdepth 3 -name cmake_install.cmake \
               -not -path '*/CMakeFiles/*' | sort); do
  dir="$(dirname "${dir#./}")"
  for skip in $VEXA_BUILD_SKIP; do
    case "$dir/" in "$skip"/*) continue 2 ;; esac
  done
  targets+=("$dir/all")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
