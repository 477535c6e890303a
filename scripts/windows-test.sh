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
cmake --build "$build" --target korvanta_core_tests korvanta_windows_tests korvanta_test_child korvanta_install_tests \
  korvanta_windows_dialog_tests Updater korvanta_signed_updater korvanta_win_probe

# The end-to-end runs sign their updates with the publisher's tool, a Linux program: built in the
# Linux build (KORVANTA_LINUX_BUILD, by default build/) unless it is there.
linux_build=${KORVANTA_LINUX_BUILD:-$root/build}
if [ ! -x "$linux_build/tools/korvanta-publish" ]; then
  [ -f "$linux_build/CMakeCache.txt" ] ||
    cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build "$linux_build" --target korvanta-publish
fi

# shellcheck source=SCRIPTDIR/lib/demo-desktop.sh
. scripts/lib/demo-desktop.sh

prefix=$(mktemp -d "${TMPDIR:-/tmp}/korvanta-wine.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  desk_xvfb_stop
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

# The programs with windows, on a private X display. Wine's desktop process started above without
# one: the prefix's server is ended first, so that the next program starts it again on this display.
wineserver -k 2>/dev/null || true
wineserver -w
desk_xvfb_start "$prefix/xvfb"
echo "== korvanta_windows_dialog_tests (Wine, Xvfb $DISPLAY)"
wine "$build/tests/windows/korvanta_windows_dialog_tests.exe" --gtest_color=no || status=1
wineserver -k 2>/dev/null || true
desk_xvfb_stop

# Updater.exe end to end: nginx on loopback, a prefix and a display of its own.
echo "== tests/e2e/windows_run.sh (Wine, Xvfb, nginx)"
bash tests/e2e/windows_run.sh "$build/app/win32/Updater.exe" "$build/tests/windows/korvanta_signed_updater.exe" \
  "$build/tests/windows/korvanta_win_probe.exe" "$linux_build/tools/korvanta-publish" \
  tests/e2e/keys/test-publisher.key || status=1
exit $status
