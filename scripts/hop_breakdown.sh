#!/bin/bash
# The per-hop breakdown of a sync inference: a lone shared-memory sync client
# of the inference benchmark (--trace-sync) against a private service on one
# simulated device, run twice: under a system-wide scheduler trace (times),
# then under a per-process trace of system calls and counting probes (mutex
# locks, allocations, condition-variable signals in the C library; pool
# pushes and log statements in the service and the client library); and the
# benchmark's hop chain with the acceptance (--trace-chain) under the
# scheduler trace, each hop's plain hand-off. Then the table of
# scripts/hop_breakdown.py.
#
# usage: scripts/hop_breakdown.sh [--build DIR] [--inferences N] [--keep DIR] [--ion]
# Needs root (perf, probes) and a build with the benchmarks. --keep leaves
# the traces in DIR. --ion gives the traced client ION blobs instead of shared
# memory (the chain stays as it is).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
inferences=3000
ion=()
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --inferences) inferences="$2"; shift 2 ;;
    --ion) ion=(--trace-ion); shift ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--inferences N] [--keep DIR] [--ion]" >&2; exit 2 ;;
  esac
done

cleanup=()
probes_added=0
perf_pids=()
bench_pid=""
finish() {
  for pid in "${perf_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  if [ -n "$bench_pid" ]; then kill "$bench_pid" 2>/dev/null || true; fi
  if [ "$probes_added" -eq 1 ]; then perf probe -q -d 'hopbd:*' >/dev/null 2>&1 || true; fi
  if [ ${#cleanup[@]} -gt 0 ]; then rm -rf "${cleanup[@]}"; fi
}
trap finish EXIT
source "$root/scripts/isolated.sh"

prefix="$(mktemp -d /tmp/vexa_hops_install.XXXXXX)"
cleanup+=("$prefix")
cmake --install "$build" --prefix "$prefix" >/dev/null
work="${keep:-$(mktemp -d /tmp/vexa_hops.XXXXXX)}"
mkdir -p "$work"
[ -n "$keep" ] || cleanup+=("$work")

# One traced run into directory $1, as $2 says: "times", the lone sync
# client under a system-wide scheduler trace; "counts", the same client with
# the system calls and probes of the service and the client; "chain", the
# plain-thread chain with the acceptance under the scheduler trace.
traced_run() {
  local dir="$1" what="$2" service client mode=--trace-sync memory=("${ion[@]}")
  [ "$what" = chain ] && mode=--trace-chain && memory=()
  rm -rf "$dir"
  mkdir -p "$dir"
  mkfifo "$dir/go"
  run_isolated "$build/benchmarks/vexa_inference_bench" --install "$prefix" "$mode" "$inferences" "${memory[@]}" \
    <"$dir/go" >"$dir/bench.out" 2>"$dir/bench.err" &
  bench_pid=$!
  exec 3>"$dir/go"
  for _ in $(seq 1200); do
    grep -q '^trace: [a-z]* [0-9]* client' "$dir/bench.err" 2>/dev/null && break
    kill -0 "$bench_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^trace: [a-z]* [0-9]* client' "$dir/bench.err"; then
    echo "$0: the benchmark never got ready" >&2
    cat "$dir/bench.err" >&2
    exit 1
  fi
  read -r _ _ service _ client < <(grep '^trace: [a-z]* [0-9]* client' "$dir/bench.err")
  echo "$service $client" >"$dir/pids"
  for tid in /proc/"$service"/task/*; do echo "${tid##*/} $(cat "$tid/comm")"; done >"$dir/service_threads"
  for tid in /proc/"$client"/task/*; do echo "${tid##*/} $(cat "$tid/comm")"; done >"$dir/client_threads"
  if [ "$what" != counts ]; then
    perf record -q -a -e sched:sched_switch,sched:sched_waking -o "$dir/trace.data" >/dev/null 2>&1 &
  else
    # Counting probes: the C library's; the service's and the client
    # library's pool pushes and log statements (checked, written).
    local libc exe api
    libc="$(awk '/\/libc\.so/ {print $6; exit}' /proc/"$service"/maps)"
    exe="$(readlink /proc/"$service"/exe)"
    api="$(awk '/\/libvexaapi\.so/ {print $6; exit}' /proc/"$client"/maps)"
    probes_added=1
    perf probe -q -x "$libc" -a 'hopbd:malloc=malloc' -a 'hopbd:mutexlock=pthread_mutex_lock' \
      -a 'hopbd:condsignal=pthread_cond_signal' -a 'hopbd:condbroadcast=pthread_cond_broadcast'
    local check=_ZNK4vexa3Log9isWrittenEbNS_8LogLevelE
    local line=_ZN4vexa3Log9writeLineENS_8LogLevelEPKcS3_lS3_RKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    perf probe -q -x "$exe" --no-demangle -a "hopbd:poolpush=_ZN4vexa10ThreadPool4pushENS0_4TaskEbb" \
      -a "hopbd:logcheck=$check" -a "hopbd:logline=$line"
    perf probe -q -x "$api" --no-demangle -a "hopbd:logcheck_1=$check" -a "hopbd:logline_1=$line"
    perf record -q -e raw_syscalls:sys_enter -e 'hopbd:*' -p "$service,$client" -o "$dir/trace.data" \
      >/dev/null 2>&1 &
  fi
  perf_pids=($!)
  sleep 2
  echo go >&3
  exec 3>&-
  wait "$bench_pid" || { cat "$dir/bench.err" >&2; exit 1; }
  bench_pid=""
  kill -INT "${perf_pids[0]}" 2>/dev/null || true
  wait "${perf_pids[0]}" 2>/dev/null || true
  perf_pids=()
  if [ "$probes_added" -eq 1 ]; then
    perf probe -q -d 'hopbd:*' >/dev/null 2>&1 || true
    probes_added=0
  fi
  local text=sched.txt
  [ "$what" != counts ] || text=calls.txt
  perf script -i "$dir/trace.data" -F pid,tid,time,event,trace >"$dir/$text" 2>/dev/null
  rm -f "$dir/trace.data"
}

traced_run "$work/times" times
traced_run "$work/counts" counts
traced_run "$work/chain" chain
grep -h '^trace:' "$work/times/bench.out" "$work/chain/bench.out"
python3 "$root/scripts/hop_breakdown.py" --times "$work/times" --counts "$work/counts" --chain "$work/chain" \
  --inferences "$inferences"
