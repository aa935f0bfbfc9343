#!/usr/bin/env bash
# Runs the installed service on simulated devices, then the demo client (when
# it was built), then stops the service with SIGUSR1.
# Usage: scripts/demo_run.sh INSTALL_PREFIX
set -euo pipefail
prefix="$(cd "${1:?usage: $0 INSTALL_PREFIX}" && pwd)"
export VEXA_INSTALL_DIR="$prefix"

work="$(mktemp -d)"
service_pid=""
tail_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -USR1 "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$tail_pid" ]; then kill "$tail_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/simulated.config" <<'JSON'
{
  "fake_device_settings": { "enable_fake_device": true, "fake_device_number": 3 },
  "debug_settings": { "debug_service": true }
}
JSON

log="$work/service.log"
: >"$log"
# The service writes thread.info into its working directory.
(cd "$work" && exec "$prefix/bin/vexadaemon" -c "$work/simulated.config") >"$log" 2>&1 &
service_pid=$!
tail -n +1 -f "$log" &
tail_pid=$!

ready=0
for _ in $(seq 300); do
  if grep -q "SERVICE IS READY \.\.\." "$log"; then ready=1; break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "demo: the service did not become ready" >&2
  exit 1
fi

status=0
if [ -x "$prefix/bin/vexa_demo_client" ]; then
  (cd "$work" && "$prefix/bin/vexa_demo_client") || status=$?
else
  echo "demo: no demo client in $prefix/bin; the service ran on simulated devices"
fi

kill -USR1 "$service_pid"
service_status=0
wait "$service_pid" || service_status=$?
service_pid=""
sleep 0.2
echo "demo: service exited with status $service_status, demo client with $status"
[ "$service_status" = 0 ] || exit "$service_status"
exit "$status"
