#!/usr/bin/env bash
# Installs what is needed, builds, installs into ./build/install and runs the
# service on simulated devices with a small demo client.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" -DVEXA_BUILD_TESTS=OFF
prefix="$build/install"
cmake --install "$build" --prefix "$prefix" >/dev/null
export VEXA_INSTALL_DIR="$prefix"
exec "$root/scripts/demo_run.sh" "$prefix"
