#!/usr/bin/env bash
# Installs what is needed, builds, installs into ./build/install and runs the
# demo application there on simulated devices (the client library starts the
# service itself). Exit status 0 when every step of the demo succeeded.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" -DVEXA_BUILD_TESTS=OFF
prefix="$build/install"
cmake --install "$build" --prefix "$prefix" >/dev/null
exec "$root/scripts/demo_run.sh" "$prefix"
