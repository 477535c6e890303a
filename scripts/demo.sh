#!/usr/bin/env bash
# Shows the Updater bringing a Korvanta installation from 0.2.0.0 to 0.3.0.0: builds it, lays out
# an installation under out/demo/install, serves the update from a loopback nginx and runs the
# real Updater there.
#
# With a reachable display the window opens on it and you click "Check  Update" yourself. Without
# one (or with --headless) the demo runs on a private Xvfb, clicks by itself and takes three
# screenshots into out/demo/screenshots. It ends with the publisher's check of its own server.
# Exits 0 only when the update was installed, the client started again and the check agrees.
#
# --windows: the same with the Windows Updater.exe (cross-built with MinGW-w64) and a Windows
# stand-in client, under Wine in a private prefix whose proxy is the loopback server; the
# installation is out/demo/install-windows, the screenshots go to out/demo/screenshots-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

headless=0 windows=0
for arg in "$@"; do
  case $arg in
    --headless) headless=1 ;;
    --windows) windows=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
  esac
done

step() { printf '\n== %s\n' "$*"; }

step "packages"
./scripts/setup.sh

step "publisher's key pair and build (Release, build-demo)"
# The demo publisher's keys are made once and kept, so later runs need no rebuild of the window.
keys=$root/out/demo-keys
if [ ! -f "$keys/publisher.key" ]; then
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANTA_BUILD_TESTS=OFF >/dev/null
  cmake --build build-demo --target korvanta-publish -j "$(nproc)"
  mkdir -p "$keys"
  # out/ is ignored by git, and the demo's key signs nothing a player gets.
  build-demo/tools/korvanta-publish keygen --allow-git-work-tree "$keys/publisher.key" "$keys/publisher.pub"
fi
# The Updater installs only what this key signed.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANTA_BUILD_TESTS=OFF \
  -DKORVANTA_PUBLIC_KEY="$(cat "$keys/publisher.pub")" >/dev/null
if [ "$windows" -eq 1 ]; then
  cmake --build build-demo --target korvanta-publish -j "$(nproc)"
  step "Windows Updater with that key (Release, build-demo-windows)"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-demo-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKORVANTA_BUILD_TESTS=OFF "${launcher[@]}" \
    -DKORVANTA_PUBLIC_KEY="$(cat "$keys/publisher.pub")" >/dev/null
  cmake --build build-demo-windows --target Updater -j "$(nproc)"
else
  cmake --build build-demo --target Updater korvanta-publish -j "$(nproc)"
fi

. scripts/lib/demo-server.sh
. scripts/lib/demo-desktop.sh
. scripts/lib/demo-wine.sh

out=$root/out/demo
if [ "$windows" -eq 1 ]; then
  # Beside the Linux demo's results, which stay.
  DEMO_CLIENT_WRITER=demo_write_windows_client
  install=$out/install-windows
  work=$out/windows
  shots=$out/screenshots-windows
  updater_program=Updater.exe
  rm -rf "$install" "$work" "$shots"
else
  install=$out/install
  work=$out
  shots=$out/screenshots
  updater_program=Updater
  # Everything of an earlier Linux run; the Windows run's results stay.
  rm -rf "$install" "$out/server" "$shots" "$out/xvfb" "$out/runtime" "$out/updater.log"
fi
www=$work/server/www
state=$work/server/state
mkdir -p "$install" "$www" "$state" "$shots"
# Qt wants a private runtime folder; a bare root shell has none.
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$out/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"

updater_pid=
cleanup() {
  if [ -n "$updater_pid" ]; then kill "$updater_pid" 2>/dev/null || true; fi
  if [ -n "${old_client_pid:-}" ]; then kill "$old_client_pid" 2>/dev/null || true; fi
  [ "$windows" -eq 1 ] && wine_prefix_stop
  demo_server_stop
  desk_xvfb_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "installation and update server"
demo_layout_install "$install"
if [ "$windows" -eq 1 ]; then
  cp build-demo-windows/app/win32/Updater.exe "$install/Updater.exe"
else
  cp build-demo/app/Updater "$install/Updater"
fi
# 3 MiB at 1 MiB/s: the download lasts long enough to be watched.
demo_publish_update build-demo/tools/korvanta-publish "$keys/publisher.key" "$www" 3072
demo_server_start "$www" "$state" 1m
archive_size=$(stat -c %s "$www/Update.zip")
echo "installation:  $install"
echo "update server: nginx on $DEMO_PROXY answering for http://$DEMO_HOST/ (Update.zip: $archive_size bytes, signed)"
if [ "$windows" -eq 1 ]; then
  wine_prefix_start "$work/wineprefix"
  wine_set_proxy "127.0.0.1:$DEMO_SERVER_PORT"
  echo "Wine prefix:   $WINEPREFIX (proxy 127.0.0.1:$DEMO_SERVER_PORT)"
fi

version_before=$(head -n1 "$install/version.txt" | tr -d '\r')

# On Windows the old client runs while the Updater works, as a player's would: the Updater ends it
# before it replaces its file.
# Started on the display the Updater will use, right before it.
old_client_pid=
old_client_ended() { [ -z "$old_client_pid" ] || ! kill -0 "$old_client_pid" 2>/dev/null; }
start_old_client() {
  [ "$windows" -eq 1 ] || return 0
  (cd "$install" && exec wine ./Korvanta.exe --stay) >"$out/client-windows.log" 2>&1 &
  old_client_pid=$!
  wait_for 60 grep -qs "Korvanta client $DEMO_OLD_VERSION started" "$install/client-ran.log" ||
    { echo "demo: the old client did not start" >&2; exit 1; }
  echo "old client:    Korvanta.exe $DEMO_OLD_VERSION running (pid $old_client_pid)"
}

# Started the way a user starts it: from the installation folder; the server stands in as proxy.
start_updater() {
  start_old_client
  if [ "$windows" -eq 1 ]; then
    (cd "$install" && exec env KORVANTA_LOG=1 wine "./$updater_program") >"$out/updater-windows.log" 2>&1 &
  else
    (cd "$install" && exec env http_proxy="$DEMO_PROXY" no_proxy= NO_PROXY= ./Updater) \
      >"$out/updater.log" 2>&1 &
  fi
  updater_pid=$!
}

# The file grows under a name of its own until it is complete and verified: the partial file of a
# resumable download, or the temporary file of a signed or incremental one.
download_under_way() {
  local file size
  for file in "$install/Update.zip" "$install/.Update.zip.korvanta-partial" "$install"/.Update.zip.korvanta-download-*; do
    size=$(stat -c %s "$file" 2>/dev/null || echo 0)
    [ "$size" -ge $((archive_size * 2 / 5)) ] && return 0
  done
  return 1
}
client_restarted() { grep -qs "Korvanta client $DEMO_NEW_VERSION started" "$install/client-ran.log"; }
updater_ended() { ! kill -0 "$updater_pid" 2>/dev/null; }

if [ "$headless" -eq 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  step "Updater on $DISPLAY"
  echo "Click \"Check  Update\" in the window's title bar; it installs the update and closes itself."
  start_updater
  wait "$updater_pid" || true
  updater_pid=
  shot_note="none (run with --headless for them)"
else
  step "Updater on a private display"
  desk_xvfb_start "$work/xvfb"
  echo "Xvfb on $DISPLAY"
  start_updater
  desk_find_window 60 || { echo "demo: the Updater's window did not appear; see $out/updater*.log" >&2; exit 1; }
  sleep 0.5  # first paint
  desk_screenshot "$shots/1-before.png"
  desk_locate_commands || { echo "demo: title-bar commands not found in the window" >&2; exit 1; }
  echo "clicking \"Check  Update\" at $DESK_UPDATE_X,$DESK_ITEM_Y"
  click_time=$SECONDS
  desk_click_update
  if wait_for 20 download_under_way; then
    desk_screenshot "$shots/2-downloading.png"
    echo "downloading after $((SECONDS - click_time)) s"
  else
    echo "demo: no download under way 20 s after the click" >&2
  fi
  # The client starts right after the status line reads "Update done, ..."; the Updater then
  # pauses 4 seconds before it ends, time enough for the picture.
  if wait_for 30 client_restarted; then
    sleep 0.3
    desk_screenshot "$shots/3-after.png"
    echo "installed and client started after $((SECONDS - click_time)) s"
  fi
  wait_for 20 updater_ended || echo "demo: the Updater did not end by itself" >&2
  echo "Updater ended $((SECONDS - click_time)) s after the click"
  shot_note=$shots
fi
if updater_ended; then updater_pid=; fi
if [ "$windows" -eq 1 ]; then
  wait_for 30 old_client_ended || true
  old_client_ended && wait "$old_client_pid" 2>/dev/null
fi

version_after=$(head -n1 "$install/version.txt" | tr -d '\r')
step "outcome"
echo "installed version before: $version_before"
echo "installed version after:  $version_after"
if client_restarted; then
  echo "client restarted:         yes, client-ran.log: $(tail -n1 "$install/client-ran.log")"
else
  echo "client restarted:         no"
fi
if [ "$windows" -eq 1 ]; then
  if old_client_ended; then echo "old client ended:         yes"; else echo "old client ended:         no"; fi
fi
echo "screenshots:              $shot_note"
echo "files in the installation:"
(cd "$install" && find . -type f -printf '  %M %9s  %P\n' | sort -k3)

step "publisher's check of the demo server"
checked=0
demo_check_update build-demo/tools/korvanta-publish "$keys/publisher.pub" "$version_before" && checked=1

if [ "$version_after" = "$DEMO_NEW_VERSION" ] && client_restarted && old_client_ended && [ "$checked" -eq 1 ]; then
  echo "demo: update installed and client started; the publisher's check agrees"
else
  echo "demo: FAILED (Updater output in $out/updater*.log)" >&2
  exit 1
fi
