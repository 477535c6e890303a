#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and fuzzes each,
# starting from its seed corpus in fuzz/corpus/ and its past crash inputs in fuzz/crashes/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   open-ended: each target for SECONDS (default 300) from
#                                           a random seed; new inputs collect in build-fuzz/corpus/
#   scripts/fuzz.sh --runs N [TARGET...]    repeatable: each target for exactly N inputs from seed 1,
#                                           starting from the committed files only (the test command)
# Crashes land in build-fuzz/crashes/ and fail the run. Once the fault is fixed, add the crashing
# input to fuzz/crashes/<target>/: the test suite replays every file there as a test.
# Targets: tags versions url lines zip manifest journal hashcache chunks chunkcache.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=
if [ "${1:-}" = "--runs" ]; then
  runs=${2:?--runs needs a number}
  shift 2
  seconds=
else
  seconds=${1:-300}
  shift || true
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tags versions url lines zip manifest journal hashcache chunks chunkcache)

mkdir -p build-fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" >build-fuzz/build.log 2>&1 || { cat build-fuzz/build.log >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in "${targets[@]}"; do
  crashes=build-fuzz/crashes/$target log=build-fuzz/fuzz_$target.log
  mkdir -p "$crashes"
  if [ -n "$runs" ]; then
    # A fresh folder for what libFuzzer adds: the inputs it starts from are the committed ones,
    # so the same build makes the same inputs every time. The per-input limit only catches hangs.
    work=build-fuzz/repeatable/$target
    rm -rf "$work"
    mkdir -p "$work"
    limits=(-seed=1 -runs="$runs" -timeout=120)
    what="$runs inputs from seed 1"
  else
    work=build-fuzz/corpus/$target
    mkdir -p "$work"
    limits=(-max_total_time="$seconds" -timeout=10)
    what="${seconds} s"
  fi
  if build-fuzz/fuzz/"fuzz_$target" "${limits[@]}" -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$work" "fuzz/corpus/$target" "fuzz/crashes/$target" >"$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: ${executed:-?} executions ($what), no crash"
  else
    echo "fuzz_$target: FAILED; see $log and $crashes/" >&2
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" >&2 || tail -n 20 "$log" >&2
    status=1
  fi
done
exit "$status"
