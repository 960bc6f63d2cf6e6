#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test three times: a
# plain build, one under AddressSanitizer with UndefinedBehaviorSanitizer, and
# one under ThreadSanitizer; then runs the fuzzers for a bounded time. Fails
# when any build, test or fuzzer fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite build/test
run_suite build/asan -DTAVRIX_SANITIZE=address,undefined
run_suite build/tsan -DTAVRIX_SANITIZE=thread

echo "=== fuzz ==="
fuzz/run.sh 60
