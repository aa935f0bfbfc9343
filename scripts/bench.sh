#!/usr/bin/env bash
# Builds, installs into a temporary prefix and runs every benchmark: each
# prints its figures beside a baseline measured in the same run, and whether
# each goal was met. Extra arguments go to the request-path benchmark
# (--iterations N, --clients N, --seconds S). Exits 0 when every benchmark
# ran, whether or not its goals were met (machines are shared and noisy);
# non-zero only when one failed.
#
# The service uses fixed paths under /var/tmp. Run as root, this script gives
# the benchmarks a private /var/tmp (a mount namespace with a temporary
# directory bound there), so they can run beside tests or another service.
# Otherwise they refuse to start while another service runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh" >/dev/null
prefix="$(mktemp -d /tmp/vexa_bench_install.XXXXXX)"
cleanup=("$prefix")
trap 'rm -rf "${cleanup[@]}"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
benchmarks="$build/benchmarks"

# shellcheck source=scripts/isolated.sh
source "$root/scripts/isolated.sh"

status=0
run_isolated "$benchmarks/vexa_request_path_bench" --install "$prefix" "$@" || status=1
run_isolated "$benchmarks/vexa_inference_bench" --install "$prefix" || status=1
run_isolated "$benchmarks/vexa_scale_bench" --install "$prefix" || status=1
run_isolated "$benchmarks/vexa_fault_bench" --install "$prefix" || status=1
# In-process: no service needed.
"$benchmarks/vexa_task_path_bench" || status=1
"$benchmarks/vexa_mapper_bench" || status=1
exit $status
