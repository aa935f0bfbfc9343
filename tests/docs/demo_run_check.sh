#!/usr/bin/env bash
# scripts/demo_run.sh beside a service that already runs: the demo uses it,
# passes, and leaves it running.
# Usage: demo_run_check.sh INSTALL_PREFIX DEMO_RUN_SCRIPT
set -euo pipefail
install="${1:?usage: $0 INSTALL_PREFIX DEMO_RUN_SCRIPT}"
demo_run="${2:?usage: $0 INSTALL_PREFIX DEMO_RUN_SCRIPT}"

work="$(mktemp -d)"
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -USR1 "$service_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work/service.log" "$work/demo.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# A copy of its own, so that only this test's services run this program path.
cp -a "$install" "$work/install"
mkdir "$work/home"
echo '{"device_settings": {"device_vid": "0", "device_pid": "0"}}' >"$work/sim.config"
VEXA_INSTALL_DIR="$work/install" HOME="$work/home" \
  "$work/install/bin/vexadaemon" -c "$work/sim.config" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 600); do
  grep -q "SERVICE IS READY" "$work/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || fail "the service ended before it was ready"
  sleep 0.1
done
grep -q "SERVICE IS READY" "$work/service.log" || fail "the service did not get ready"

"$demo_run" "$work/install" >"$work/demo.log" 2>&1 || fail "the demo failed"
grep -q "the demo will use it" "$work/demo.log" || fail "the demo did not see the running service"
kill -0 "$service_pid" 2>/dev/null || fail "the demo stopped the service it used"
echo "the demo used the running service and left it running"
