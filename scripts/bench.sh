#!/usr/bin/env bash
# Builds, installs into a temporary prefix and runs the request-path
# benchmark against the installed service (extra args go to it: --iterations
# N, --clients N, --seconds S), then the in-process task-path and graph-mapper
# benchmarks.
#
# The service uses fixed paths under /var/tmp. Run as root, this script gives
# the benchmark a private /var/tmp (a mount namespace with a temporary
# directory bound there), so it can run beside tests or another service.
# Otherwise the benchmark refuses to start while another service runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh" >/dev/null
prefix="$(mktemp -d /tmp/vexa_bench_install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bench="$build/benchmarks/vexa_request_path_bench"

if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  private_tmp="$(mktemp -d /tmp/vexa_bench_vartmp.XXXXXX)"
  trap 'rm -rf "$prefix" "$private_tmp"' EXIT
  echo "bench: running in a private /var/tmp ($private_tmp bound over /var/tmp)"
  unshare -m sh -c 'mount --bind "$1" /var/tmp && shift && exec "$@"' \
    sh "$private_tmp" "$bench" --install "$prefix" "$@"
else
  echo "bench: not root, using the shared /var/tmp (no other service may run)"
  "$bench" --install "$prefix" "$@"
fi

# The task path needs no service: it runs in-process.
"$build/benchmarks/vexa_task_path_bench"

# The graph mapper's planning pass: plain computation, in-process.
"$build/benchmarks/vexa_mapper_bench"
