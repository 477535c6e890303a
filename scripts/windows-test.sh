#!/usr/bin/env bash
# Cross-builds the Windows build with MinGW-w64 into build-windows/ and runs its test programs under
# Wine, each in a fresh private Wine prefix, so no run sees another's state. The verdict is the tests'
# own: nothing here waits on the clock.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/setup.sh

build=${KORVANTA_WINDOWS_BUILD:-$root/build-windows}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKORVANTA_WERROR=$werror "${launcher[@]}" >/dev/null
cmake --build "$build" --target korvanta_core_tests korvanta_windows_tests korvanta_test_child korvanta_install_tests

prefix=$(mktemp -d "${TMPDIR:-/tmp}/korvanta-wine.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine asks for no display for these console programs; without one it must not try to open it.
unset DISPLAY

status=0
for test in korvanta_core_tests korvanta_windows_tests korvanta_install_tests; do
  echo "== $test (Wine)"
  wine "$build/tests/windows/$test.exe" --gtest_color=no || status=1
done
exit $status
