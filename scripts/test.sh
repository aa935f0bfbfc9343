#!/usr/bin/env bash
# Installs what is needed, builds and runs every test, then runs the
# hostile-peer test, the frame fuzz target and the client library's
# inference paths once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the unit tests of the service and the
# client library and its inference paths under ThreadSanitizer, whose Clang
# build also checks the lock annotations. Prints the time of each phase. Safe
# to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"

phases=()
phase_start=$SECONDS
# Ends the phase that began at the previous call and prints its time.
phase_done() {
  local took=$((SECONDS - phase_start))
  phases+=("$(printf '%-30s %5d s' "$1" "$took")")
  echo "== $1 took $took s with $jobs jobs."
  phase_start=$SECONDS
}
status=0
report_phases() {
  echo "== Phases:"
  printf '   %s\n' "${phases[@]}"
  printf '   %-30s %5d s\n' "total" "$SECONDS"
}
trap report_phases EXIT

"$root/scripts/install_deps.sh"
phase_done "packages"

# Every C and C++ file of the repository keeps the layout of .clang-format.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  unformatted="$(cd "$root" && git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' |
    { xargs -0 -P "$jobs" -n 40 clang-format --dry-run --Werror 2>&1 >/dev/null || true; } |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)"
  if [ -n "$unformatted" ]; then
    echo "Not formatted as .clang-format says (run clang-format -i on them):"
    echo "$unformatted" | sed 's/^/  /'
    status=1
  fi
else
  echo "Not a git checkout: the format check is skipped."
fi
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is missing: the format check could not run."
  status=1
fi
phase_done "format"
# Line tables are enough for a failing test's backtrace, and full debug
# information costs a third of the build. The benchmarks, which no test runs,
# are built while the tests run (below).
VEXA_BUILD_SKIP=benchmarks "$root/scripts/build.sh" -DVEXA_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase_done "build"

# The benchmarks and the sanitizer trees build meanwhile, in the background
# and at idle priority (SCHED_IDLE): they take only the processor time the
# tests leave, which is much while the tests wait on the service's clocks, and
# a test's process that wakes takes the processor from them at once. Without
# that priority they are stopped while tests that must run alone run.
asan="$build-asan"
tsan="$build-tsan"
background_log="$build/background-builds.log"
rm -f "$asan.built"
idle=()
if chrt --idle 0 true >/dev/null 2>&1; then
  idle=(chrt --idle 0)
fi
# In a process group of its own (setsid), so that it can be stopped as one.
setsid "${idle[@]}" nice -n 19 "$root/scripts/background_builds.sh" "$build" "$jobs" >"$background_log" 2>&1 &
background_builds=$!
pause_background_builds() {
  [ ${#idle[@]} -gt 0 ] || kill -STOP -- "-$background_builds" 2>/dev/null || true
}
resume_background_builds() {
  [ ${#idle[@]} -gt 0 ] || kill -CONT -- "-$background_builds" 2>/dev/null || true
}
# Whatever ends this script ends the builds too.
end_background_builds() {
  kill -CONT -- "-$background_builds" 2>/dev/null || true
  kill -- "-$background_builds" 2>/dev/null || true
}
trap 'end_background_builds; report_phases' EXIT
background_failed() {
  cat "$background_log"
  echo "The benchmarks or the sanitizer trees could not be built."
  exit 1
}
# Waits until the background builds have made FILE or ended (a child that
# ended stays a zombie until waited for).
background_built() {
  while [ ! -e "$1" ] && ps -o stat= -p "$background_builds" | grep -qv '^Z'; do
    sleep 1
  done
  [ -e "$1" ] || background_failed
}

# Three groups of tests. End-to-end tests with a /var/tmp of their own
# (label side_by_side) mostly wait on the service's clocks, not on the
# processors: they run four to a processor, beside the rest, which run one
# to a processor. Last, the tests that compare timings or time the kindler
# (label alone; all end-to-end tests where they cannot have a /var/tmp of
# their own) run one at a time with no other test beside them. The fixture
# that installs the tree for the end-to-end tests runs first, once.
tests_in() {
  (cd "$build" && ctest --output-on-failure "$@") || status=1
}
tests_in --no-tests=error -R '^e2e_install_tree$'
side_by_side_log="$build/side-by-side-tests.log"
(cd "$build" && ctest --output-on-failure -j "$((jobs * 4))" -L '^side_by_side$' -FS vexa_install \
  >"$side_by_side_log" 2>&1) &
side_by_side=$!
tests_in --no-tests=error -j "$jobs" -LE '^(side_by_side|alone)$' -E '^e2e_install_tree$' -FS vexa_install
wait "$side_by_side" || status=1
echo "== Tests side by side:"
cat "$side_by_side_log"
pause_background_builds
tests_in -j "$jobs" -L '^alone$' -FS vexa_install
resume_background_builds
phase_done "tests"
background_built "$asan.built"
phase_done "AddressSanitizer build (rest)"

# Every process writes its reports to files of its own: the service started
# in the background by the client library has no exit status to look at, and
# its standard error may go anywhere. Any report fails the run.
fresh_report_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}
show_reports() {
  local dir="$1" what="$2" report
  if [ -n "$(ls -A "$dir")" ]; then
    for report in "$dir"/*; do
      echo "== $report"
      cat "$report"
    done
    echo "$what reports above."
    status=1
  fi
}

# AddressSanitizer and UndefinedBehaviorSanitizer run of what faces untrusted
# peers and of the inference paths through the client library (sync, async,
# cancel, a client process that goes away mid-task), as
# scripts/background_builds.sh built them. Leaks found at the service's
# SIGUSR1 stop count too. The ThreadSanitizer tree builds meanwhile.
reports="$asan/sanitizer-reports"
fresh_report_dir "$reports"
pause_background_builds
(cd "$asan" &&
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/report" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report" \
  ctest --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(HostilePeerTest\.|fuzz_frame_reader|InferSyncTest\.|InferAsyncTest\.|ClientExitTest\.)') || status=1
resume_background_builds
show_reports "$reports" "Sanitizer"
phase_done "AddressSanitizer tests"
wait "$background_builds" || background_failed
cat "$background_log"
phase_done "ThreadSanitizer build (rest)"

# ThreadSanitizer run of the service's and the client library's unit tests,
# of the inference paths through the client library and of a stop with
# snapshot readers connected, with the service they start built the same way.
# Kernels with many random mmap bits leave no room for the sanitizer's fixed
# memory layout; without address randomisation it always fits.
no_aslr=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
tsan_reports="$tsan/sanitizer-reports"
fresh_report_dir "$tsan_reports"
tsan_options="log_path=$tsan_reports/report:second_deadlock_stack=1"
# These compare round trips against a bound that the sanitizer's slowdown
# can pass; they run in the plain run above.
timed='^DispatcherTest\.(AClientThatStopsReadingAndLeavesDelaysNoOneElse|'
timed="${timed}APeerThatDoesNotReadHoldsNoAnswerToOtherPeersWithoutClient|"
timed="${timed}AFullClientQueueDropsThatClientAndBlocksNoOne)\$"
(cd "$tsan" && TSAN_OPTIONS="$tsan_options" "${no_aslr[@]}" \
  ctest --output-on-failure --no-tests=error -j "$jobs" -L '^(service|api)$' -E "$timed") || status=1
(cd "$tsan" && TSAN_OPTIONS="$tsan_options" "${no_aslr[@]}" \
  ctest --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(InferSyncTest\.|InferAsyncTest\.|ClientExitTest\.|StatusSnapshotE2eTest\.AStopWithReadersConnected)') || status=1
show_reports "$tsan_reports" "ThreadSanitizer"
phase_done "ThreadSanitizer tests"

exit $status
