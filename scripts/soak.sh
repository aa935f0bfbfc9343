#!/usr/bin/env bash
# Builds, installs into a temporary prefix and runs the soak: run 1 kills and
# replaces client processes mid-task against one service; run 2 also kills
# the service from time to time and lets the client library start it again.
# Takes minutes; never part of CTest. Exits non-zero when either run failed.
#
#   scripts/soak.sh [--cycles N] [--service-cycles M] [--parallel P]
#
# N: client kills in run 1 (default 10000); M: client kills in run 2 (default
# 2000; the service is killed once per M/20 victims, 10 to 200, and at least
# once, spread over the run). Run as root, each run gets a private /var/tmp (a mount namespace with
# a temporary directory bound there), so the soak can run beside tests or
# another service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"

cycles=10000
service_cycles=2000
parallel=16
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) cycles="$2"; shift 2 ;;
    --service-cycles) service_cycles="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    *) echo "usage: $0 [--cycles N] [--service-cycles M] [--parallel P]" >&2; exit 2 ;;
  esac
done

"$root/scripts/build.sh" >/dev/null
prefix="$(mktemp -d /tmp/vexa_soak_install.XXXXXX)"
work="$(mktemp -d /tmp/vexa_soak_work.XXXXXX)"
cleanup=("$prefix" "$work")

# A service the client library started is no child of ours: find any left
# behind (the soak was interrupted) by its program's path.
kill_leftover_services() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$work"/*/bin/vexadaemon*)
        pid="${exe#/proc/}"; pid="${pid%/exe}"
        kill -KILL "$pid" 2>/dev/null || true ;;
    esac
  done
}
trap 'kill_leftover_services; rm -rf "${cleanup[@]}"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
soak="$build/benchmarks/vexa_soak"

# shellcheck source=scripts/isolated.sh
source "$root/scripts/isolated.sh"

status=0
run_isolated "$soak" --install "$prefix" --run clients --cycles "$cycles" --parallel "$parallel" || status=1
run_isolated "$soak" --install "$prefix" --run service --cycles "$service_cycles" --parallel "$parallel" \
  --work "$work" || status=1
if [ $status -eq 0 ]; then echo "soak: passed"; else echo "soak: FAILED"; fi
exit $status
