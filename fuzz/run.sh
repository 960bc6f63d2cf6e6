#!/usr/bin/env bash
# Builds the fuzzers with clang (ASan+UBSan) and runs each for a bounded time
# on a scratch copy of its seed corpus, both at once. Fails when a build
# fails or a fuzzer finds a crash, a leak, a time-out or an invariant broken;
# the failing input is kept in <build>/artifacts and printed in base64.
#   fuzz/run.sh [seconds]    (default 60; FUZZ_BUILD_DIR overrides build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"
targets=(fuzz_load_config fuzz_request_log)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTAVRIX_FUZZ=ON
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# fuzz_load_config writes every input to a file: memory-backed is 3x faster.
fuzz_tmp="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then fuzz_tmp=/dev/shm; fi

pids=()
for t in "${targets[@]}"; do
  rm -rf "$build/artifacts/$t"
  mkdir -p "$scratch/$t" "$build/artifacts/$t"
  cp fuzz/corpus/"$t"/* "$scratch/$t/"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$t/")
  if [ -f "fuzz/$t.dict" ]; then args+=(-dict="fuzz/$t.dict"); fi
  TMPDIR="$fuzz_tmp" "$build/fuzz/$t" "${args[@]}" "$scratch/$t" >"$scratch/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  # A crashed fuzz_load_config cannot remove its file.
  rm -f "$fuzz_tmp/$t.${pids[$i]}.json"
  echo "=== $t (exit $status) ==="
  if [ "$status" -eq 0 ]; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::|Done )' "$scratch/$t.log" || true
  else
    failed=1
    cat "$scratch/$t.log"
    for f in "$build/artifacts/$t"/*; do
      [ -f "$f" ] || continue
      echo "--- $f (base64) ---"
      base64 -w0 "$f"
      echo
    done
  fi
done
exit "$failed"
