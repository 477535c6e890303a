#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: once as built for use, once under
# AddressSanitizer and UndefinedBehaviorSanitizer (both replay every fuzz target's corpus and past
# crash inputs as tests); then the Windows build, cross-built with MinGW-w64 and its tests run under
# Wine (scripts/windows-test.sh); then a fixed number of fuzz inputs per target from a fixed seed, so
# the verdict is the same on every run. Any failure, sanitizer finding or fuzz crash fails the run.
# Open-ended fuzzing is scripts/fuzz.sh's job.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# CI fails on any compiler warning; a developer's build only shows them.
werror=OFF
[ -n "${CI:-}" ] && werror=ON

echo "== build and test"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_WERROR="$werror"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANTA_SANITIZE=ON -DKORVANTA_WERROR="$werror"

echo "== cross-build for Windows and test under Wine"
./scripts/windows-test.sh

echo "== fuzz each reader of untrusted input: a fixed seed and a fixed number of inputs"
./scripts/fuzz.sh --runs 2000
