#!/usr/bin/env bash
# Builds the Debug build under ThreadSanitizer (build/tsan), starts the test
# servers on loopback and runs every test through CTest. A test whose process
# reported a data race (or any other ThreadSanitizer finding) fails; the run
# ends with the number of reports. What is the tool's own limit, not ours, is
# in scripts/tsan.supp with the reason for each entry.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

build=${GNSS_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGNSS_TSAN=ON -DGNSS_BUILD_TESTS=ON
# GNSS_TSAN_BUILD_JOBS caps the compile jobs on a shared machine (default:
# Ninja's own, one per core and two more).
cmake --build "$build" ${GNSS_TSAN_BUILD_JOBS:+-j "$GNSS_TSAN_BUILD_JOBS"}

# A process with a report exits with 66, which fails its test, and writes its
# reports into a file of its own (report.<pid>) in one folder: the files are
# counted, as CTest shows only a failing test's output, and a forked child
# that ends by a signal, or whose status its parent does not read, fails no
# test. die_after_fork=0: the tool does not follow threads started in the
# child of a process that had threads, and by default ends such a child; the
# tests of a forked child's workers need them to run.
log=$(mktemp /tmp/gnss-tsan-run.XXXXXX)
reports_dir=$(mktemp -d /tmp/gnss-tsan-reports.XXXXXX)
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:history_size=4:report_signal_unsafe=1:die_after_fork=0}
export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$root/scripts/tsan.supp:log_path=$reports_dir/report"

. scripts/test-env.sh
start_test_servers "$root"

# The tool's shadow memory needs the kernel's default address layout; with
# more randomisation than it knows it stops at start, so the run goes without.
run=()
if command -v setarch > /dev/null 2>&1 && setarch "$(uname -m)" -R true 2> /dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

set +e
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "${GNSS_TSAN_JOBS:-4}" --timeout 900 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
for f in "$reports_dir"/report.*; do
  [ -e "$f" ] || continue
  echo "==> $f"
  cat "$f"
done 2>&1 | tee -a "$log"
reports=$(grep -c "WARNING: ThreadSanitizer:" "$log" || true)
echo "ThreadSanitizer reports: $reports (output in $log, each process's in $reports_dir)"
if [ "$reports" != "0" ]; then exit 1; fi
exit "$status"
