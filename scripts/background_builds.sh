#!/usr/bin/env bash
# What scripts/test.sh builds while the tests run: the benchmarks of the
# tree BUILD, which no test runs, then the two sanitizer trees it runs
# tests in, BUILD-asan (AddressSanitizer and UndefinedBehaviorSanitizer) and
# BUILD-tsan (ThreadSanitizer, also checking the lock annotations).
# Usage: background_builds.sh BUILD JOBS
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
jobs="$2"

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

start=$SECONDS
cmake --build "$build" -j "$jobs" --target benchmarks/all -- --quiet
echo "== Benchmarks built in $((SECONDS - start)) s."

# What faces untrusted peers and the inference paths through the client
# library (sync, async, cancel, a client process that goes away mid-task).
asan="$build-asan"
start=$SECONDS
configure_sanitizer_tree "$asan" -DVEXA_SANITIZE=ON
fuzz_targets=fuzz_frame_reader_standalone
asan_targets="$(ninja -C "$asan" -t targets all)"
if grep -q '^fuzz_frame_reader: ' <<<"$asan_targets"; then
  fuzz_targets="$fuzz_targets fuzz_frame_reader"
fi
# shellcheck disable=SC2086
build_targets "$asan" "${programs[@]}" e2e_hostile_peer_test $fuzz_targets \
  api_e2e_infer_sync_test api_e2e_infer_async_test api_e2e_client_exit_test
echo "== AddressSanitizer tree built in $((SECONDS - start)) s."
touch "$asan.built"

# The service's and the client library's unit tests, the inference paths
# through the client library and a stop with snapshot readers connected,
# with the service they start built the same way; of the tests, only the
# executables of tests/service and tests/api and the selected end-to-end
# tests are built. The same build checks the lock annotations (Clang only):
# thread-safety warnings are errors there.
tsan="$build-tsan"
start=$SECONDS
configure_sanitizer_tree "$tsan" -DVEXA_TSAN=ON -DVEXA_THREAD_SAFETY=ON
tsan_targets="service_tests api_tests api_e2e_infer_sync_test api_e2e_infer_async_test api_e2e_client_exit_test
  e2e_status_snapshot_test"
# shellcheck disable=SC2086
build_targets "$tsan" "${programs[@]}" $tsan_targets
echo "== ThreadSanitizer tree built in $((SECONDS - start)) s."
