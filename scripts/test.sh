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
  phases+=("$(printf '%-26s %5d s' "$1" "$took")")
  echo "== $1 took $took s with $jobs jobs."
  phase_start=$SECONDS
}
status=0
report_phases() {
  echo "== Phases:"
  printf '   %s\n' "${phases[@]}"
  printf '   %-26s %5d s\n' "total" "$SECONDS"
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
# information costs a third of the build.
"$root/scripts/build.sh" -DVEXA_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase_done "build"
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs") || status=1
phase_done "tests"

# A sanitizer tree builds only the programs of the install tree and the
# tests it runs: the programs by building every source directory but tests/
# and benchmarks/ (their <dir>/all targets, listed in $programs), so that
# whatever the install tree gains later is built too. The selected end-to-end
# tests pull in the fixture that installs this tree for them. Clang builds
# them: it compiles instrumented code about twice as fast as GCC here, and its
# libFuzzer makes the fuzz target a real one. Unoptimised code with line
# tables builds in half the time and hides no report. Ninja builds all the
# targets a phase asks for in one parallel run, where the Makefiles build
# them one after another.
programs=()
configure_sanitizer_tree() {
  local tree="$1"
  shift
  # A tree an earlier run made with another generator cannot be reconfigured.
  if [ -f "$tree/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$tree/CMakeCache.txt"; then
    rm -rf "$tree"
  fi
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" \
    -DVEXA_BUILD_TESTS=ON "$@" >/dev/null
  local dir
  programs=()
  for dir in $(cd "$tree" && find . -mindepth 2 -maxdepth 3 -name cmake_install.cmake \
                 -not -path './tests/*' -not -path './benchmarks/*' \
                 -not -path '*/CMakeFiles/*' | sort); do
    dir="$(dirname "$dir")"
    programs+=("${dir#./}/all")
  done
}
# Builds targets of a sanitizer tree, showing only the compilers' messages.
build_targets() {
  local tree="$1"
  shift
  cmake --build "$tree" -j "$jobs" --target "$@" -- --quiet
}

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
# cancel, a client process that goes away mid-task). Leaks found at the
# service's SIGUSR1 stop count too.
asan="$build-asan"
configure_sanitizer_tree "$asan" -DVEXA_SANITIZE=ON
fuzz_targets=fuzz_frame_reader_standalone
asan_targets="$(ninja -C "$asan" -t targets all)"
if grep -q '^fuzz_frame_reader: ' <<<"$asan_targets"; then
  fuzz_targets="$fuzz_targets fuzz_frame_reader"
fi
# shellcheck disable=SC2086
build_targets "$asan" "${programs[@]}" e2e_hostile_peer_test $fuzz_targets \
  api_e2e_infer_sync_test api_e2e_infer_async_test api_e2e_client_exit_test
phase_done "AddressSanitizer build"
reports="$asan/sanitizer-reports"
fresh_report_dir "$reports"
(cd "$asan" &&
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/report" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report" \
  ctest --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(HostilePeerTest\.|fuzz_frame_reader|InferSyncTest\.|InferAsyncTest\.|ClientExitTest\.)') || status=1
show_reports "$reports" "Sanitizer"
phase_done "AddressSanitizer tests"

# ThreadSanitizer run of the service's and the client library's unit tests,
# of the inference paths through the client library and of a stop with
# snapshot readers connected, with the service they start built the same
# way; of the tests, only the executables of tests/service and tests/api and
# the selected end-to-end tests are built.
# The same build checks the lock annotations (Clang only): thread-safety
# warnings are errors there.
tsan="$build-tsan"
configure_sanitizer_tree "$tsan" -DVEXA_TSAN=ON -DVEXA_THREAD_SAFETY=ON
tsan_targets="api_e2e_infer_sync_test api_e2e_infer_async_test api_e2e_client_exit_test e2e_status_snapshot_test"
for source in "$root"/tests/service/*_test.cpp "$root"/tests/api/*_test.cpp; do
  dir="$(basename "$(dirname "$source")")"
  tsan_targets="$tsan_targets ${dir}_$(basename "$source" .cpp)"
done
# shellcheck disable=SC2086
build_targets "$tsan" "${programs[@]}" $tsan_targets
phase_done "ThreadSanitizer build"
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
