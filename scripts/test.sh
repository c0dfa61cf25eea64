#!/usr/bin/env bash
# Installs what is missing, builds the Debug build under AddressSanitizer and
# UBSan (the benchmarks too, built and not run, so they cannot rot unseen)
# and the Release build, starts the test servers on loopback and runs every
# test of both through CTest; then fuzzes the HTTP/1.1 session for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

# The sources stay as clang-format leaves them (scripts/check-format.sh --fix
# formats them); a source that is not fails the run before the build.
bash scripts/check-format.sh

build=${GNSS_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGNSS_SANITIZE=ON -DGNSS_BUILD_TESTS=ON \
  -DGNSS_BUILD_BENCHMARKS=ON
cmake --build "$build"

# The Release tree too: the optimiser warns where the Debug build does not,
# and timing-dependent code runs at its real speed there. GNSS_TEST_RELEASE=0
# leaves it out (a quicker turn while working on one thing).
release=${GNSS_TEST_RELEASE_DIR:-build/test-rel}
if [ "${GNSS_TEST_RELEASE:-1}" != 0 ]; then
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGNSS_BUILD_TESTS=ON
  cmake --build "$release"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

. scripts/test-env.sh
start_test_servers "$root"

# Four entries at a time: they mostly wait on the servers and on each other,
# so a two-core machine keeps busy, and a shared one is not swamped.
ctest --test-dir "$build" --output-on-failure -j 4 --timeout 300
if [ "${GNSS_TEST_RELEASE:-1}" != 0 ]; then
  ctest --test-dir "$release" --output-on-failure -j 4 --timeout 300
fi

# A minute of the HTTP/1.1 session's fuzz target, from its seeds (a clang
# build of its own in build/fuzz). GNSS_TEST_FUZZ=0 leaves it out;
# GNSS_TEST_FUZZ_SECONDS sets its time.
if [ "${GNSS_TEST_FUZZ:-1}" != 0 ]; then
  bash scripts/fuzz.sh "${GNSS_TEST_FUZZ_SECONDS:-60}" http1_session
fi
