#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" -DVEXA_BUILD_TESTS=ON

# Lock annotations are checked by Clang only: build the libraries and the
# service once more with thread-safety warnings as errors.
if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build-clang" -DCMAKE_BUILD_TYPE=Debug \
    -DVEXA_BUILD_TESTS=OFF -DVEXA_THREAD_SAFETY=ON >/dev/null
  cmake --build "$build-clang" -j "$jobs" --target vexa_utils vexa_protocol vexa_service_core
fi

cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs"
