#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UBSan (build/fuzz, apart from the test build) and runs each for the given
# seconds (default 600), printing one line per target. The seeds of
# fuzz/corpus/<target> are read, never written; what the runs find goes to
# build/fuzz/corpus/<target>, kept between runs, and a failing input to
# build/fuzz/artifacts/<target>/. A target's dictionary of tokens, when it
# has one, is fuzz/<target>.dict. FUZZ_PARALLEL targets run at once (default
# 1). Usage: scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(json_roundtrip request_target file_server dsn sql_literal http1_session)
fi
parallel=${FUZZ_PARALLEL:-1}
build=${GNSS_FUZZ_BUILD_DIR:-build/fuzz}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed" >&2
  exit 1
fi
# The libraries are kept free of the house compiler's warnings; clang's
# further ones do not stop this build (the targets themselves are -Werror).
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DGNSS_SANITIZE=ON -DGNSS_BUILD_TESTS=OFF -DGNSS_BUILD_FUZZ=ON -DGNSS_WERROR=OFF >/dev/null
names=()
for t in "${targets[@]}"; do names+=("${t}_fuzz"); done
cmake --build "$build" --target "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TZ=${TZ:-Asia/Shanghai}

run_one() {
  local t=$1 work="$build/corpus/$1" art="$build/artifacts/$1/" log="$build/logs/$1.log"
  local tmp="$build/tmp/$1"
  mkdir -p "$work" "$art" "$(dirname "$log")" "$tmp"
  local rc=0 dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  TMPDIR=$tmp "$build/fuzz/${t}_fuzz" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  rm -rf "$tmp"
  local runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "$t: clean, ${seconds} s, ${runs:-?} runs, ${cov:-cov: ?} ${ft:-ft: ?}"
  else
    echo "$t: FAILED (exit $rc) after ${runs:-?} runs, ${cov:-cov: ?} ${ft:-ft: ?}; see $log and $art"
  fi
  return "$rc"
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit "$status"
