#!/usr/bin/env bash
# Shows that the suite's verdict does not depend on load: builds once (build/, RelWithDebInfo),
# then runs the whole ctest suite N times (default 20) while, beside it, a second copy of the
# suite loops on the same binaries from a copy of the build folder's test files and a CPU burner
# keeps every core busy. Prints each repetition's verdict and a final
# "N passed, M failed" line; exits non-zero when any repetition failed.
# The copy beside leaves out the end-to-end tests: the Updater they run ends every "Korvanta.exe"
# on the machine, which would reach the measured suite's own child processes.
# SOAK_EXCLUDE, a ctest regular expression, leaves tests out of both copies: for example
# SOAK_EXCLUDE='^Big' skips the two multi-gigabyte transfers, which measure nothing of timing and
# take most of a repetition.
# Usage: [SOAK_EXCLUDE=REGEX] scripts/soak-tests.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

reps=${1:-20}
jobs=$(nproc)
main=build beside=build-soak-beside
logs=$root/build-soak-logs
cmake -S . -B "$main" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$main" -j "$jobs" >/dev/null
# The copy's test files name the same binaries; its own Testing/ folder keeps the two ctest runs apart.
rm -rf "$beside" "$logs"
cp -a "$main" "$beside"
mkdir -p "$logs"

# Each helper leads its own process group, so stopping it also stops the tests it started.
helpers=()
stop_helpers() {
  for pid in "${helpers[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_helpers EXIT

# The second copy: the suite again and again, its verdicts not counted.
beside_exclude='^EndToEnd[.]'
[ -n "${SOAK_EXCLUDE:-}" ] && beside_exclude="$beside_exclude|$SOAK_EXCLUDE"
setsid bash -c "cd '$beside' && while :; do ctest -j $jobs --timeout 600 -E '$beside_exclude' >/dev/null 2>&1; done" &
helpers+=($!)
# The burner: one busy loop per core, at normal priority.
for _ in $(seq "$jobs"); do
  setsid bash -c 'while :; do :; done' &
  helpers+=($!)
done

passed=0 failed=0
for rep in $(seq "$reps"); do
  log=$logs/rep-$rep.log
  if (cd "$main" && ctest -j "$jobs" --timeout 600 --output-on-failure ${SOAK_EXCLUDE:+-E "$SOAK_EXCLUDE"}) \
      >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "repetition $rep: passed"
  else
    failed=$((failed + 1))
    echo "repetition $rep: FAILED ($log)"
    sed -n '/The following tests FAILED/,$p' "$log"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
