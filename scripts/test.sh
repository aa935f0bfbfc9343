#!/usr/bin/env bash
# Installs what is needed, builds and runs every test, then runs the
# hostile-peer test and the frame fuzz target once more under
# AddressSanitizer and UndefinedBehaviorSanitizer. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXA_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" -DVEXA_BUILD_TESTS=ON

# Lock annotations are checked by Clang only: build the libraries, the
# service, the device-access stand-in and the client library once more with
# thread-safety warnings as errors.
if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build-clang" -DCMAKE_BUILD_TYPE=Debug \
    -DVEXA_BUILD_TESTS=OFF -DVEXA_THREAD_SAFETY=ON >/dev/null
  cmake --build "$build-clang" -j "$jobs" --target vexa_utils vexa_protocol vexa_service_core rudo vexaapi
fi

status=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs") || status=1

# Sanitizer run of what faces untrusted peers. Only the programs of the
# install tree, the hostile-peer test and the fuzz targets are built: the
# programs by building every source directory but tests/, so that whatever
# the install tree gains later is built too.
asan="$build-asan"
cmake -S "$root" -B "$asan" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXA_BUILD_TESTS=ON -DVEXA_SANITIZE=ON >/dev/null
asan_start=$SECONDS
for makefile in $(cd "$asan" && find . -mindepth 2 -maxdepth 3 -name Makefile \
                    -not -path './tests/*' -not -path '*/CMakeFiles/*' | sort); do
  make -C "$asan/$(dirname "$makefile")" -j "$jobs" --no-print-directory >/dev/null
done
fuzz_targets=fuzz_frame_reader_standalone
asan_targets="$(make -C "$asan" help)"
if grep -q '\.\.\. fuzz_frame_reader$' <<<"$asan_targets"; then
  fuzz_targets="$fuzz_targets fuzz_frame_reader"
fi
cmake --build "$asan" -j "$jobs" --target e2e_hostile_peer_test $fuzz_targets >/dev/null
echo "Sanitizer build took $((SECONDS - asan_start)) s with $jobs jobs."
(cd "$asan" &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -R '^(HostilePeerTest\.|fuzz_frame_reader)') || status=1

exit $status
