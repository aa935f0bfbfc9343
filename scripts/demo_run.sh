#!/usr/bin/env bash
# Runs the demo application against an installed tree on simulated devices.
# Nothing is started by hand: the client library starts the service. The
# simulated devices come from the user's configuration layer
# (~/.vexa_service.config) of a private HOME, so the installed configuration
# stays as shipped; that layer also lets the service end once its last client
# has gone. The demo runs twice: with ION buffers, then with shared-memory
# buffers (the ION stand-in told to be absent). A service that already runs
# is used and left running; only a service the demo started is stopped.
# Usage: scripts/demo_run.sh INSTALL_PREFIX
set -euo pipefail
prefix="$(cd "${1:?usage: $0 INSTALL_PREFIX}" && pwd)"
demo="$prefix/bin/vexa_demo_client"
service="$prefix/bin/vexadaemon"
alive_lock=/var/tmp/vexa_service_alive.mutex
for program in "$demo" "$service"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build and install first" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
# USB ids 0: the service opens the simulated accelerators of the installed
# device-access library (Fake0..Fake2), which compute real result bytes.
cat >"$work/home/.vexa_service.config" <<'JSON'
{
  "device_settings": { "device_vid": "0", "device_pid": "0" },
  "service_settings": { "wait_seconds_before_exit": 0 }
}
JSON
export VEXA_INSTALL_DIR="$prefix"
export HOME="$work/home"

# Probed only when it exists: the lock file is the service's to create.
if [ -e "$alive_lock" ] && ! flock -n "$alive_lock" true 2>/dev/null; then
  echo "demo: a service is already running; the demo will use it" >&2
fi

# The installed service of this tree, found by its program file. Compared
# without a process per entry: on a busy machine that took seconds a scan.
service_pids() {
  local pid
  for pid in /proc/[0-9]*; do
    [ "$pid/exe" -ef "$service" ] && echo "${pid#/proc/}"
  done
  return 0
}

# Services that ran before the demo are not the demo's to stop.
services_before=" $(service_pids | tr '\n' ' ')"
started_pids() {
  local pid
  for pid in $(service_pids); do
    case "$services_before" in *" $pid "*) ;; *) echo "$pid" ;; esac
  done
  return 0
}

# A service the demo started leaves by itself after the last client; give it
# time, then ask.
wait_service_gone() {
  local i pid
  for i in $(seq 200); do
    [ -z "$(started_pids)" ] && return 0
    sleep 0.1
  done
  for pid in $(started_pids); do kill -USR1 "$pid" 2>/dev/null || true; done
  for i in $(seq 100); do
    [ -z "$(started_pids)" ] && return 0
    sleep 0.1
  done
  echo "demo: the service it started did not stop" >&2
  return 1
}

status=0
cd "$work"
echo "== demo with ION buffers"
"$demo" --graph-dir "$work" || status=$?
if [ "$status" = 0 ]; then
  echo "== demo with shared-memory buffers"
  VEXA_ION_STANDIN_FAIL_OPEN=1 "$demo" --graph-dir "$work" || status=$?
fi
wait_service_gone || status=1
echo "demo: finished with status $status"
exit "$status"
