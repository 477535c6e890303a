#!/usr/bin/env bash
# "Exit" during a download from a server that sends a kilobyte a second (nginx's limit_rate; so the
# download would last a quarter of an hour, and no idle time-out ever comes; the window tests cover
# a byte at a time): the real Updater must end by itself, leave the installation as it was and keep its
# partial download for the next start, and never end a client the player starts after Exit.
# Usage: exit_run.sh PATH_TO_UPDATER
set -uo pipefail

updater=${1:?usage: exit_run.sh PATH_TO_UPDATER}
updater=$(readlink -f "$updater")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

client_pid=
stop_client() { [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null; }
e2e_extra_cleanup=stop_client

demo_layout_install "$install"
demo_build_update "$work/www" 1024
demo_write_page "$work/www"
old_version=$(cat "$install/version.txt")
# Only the archive is slowed down (the page arrives at once). nginx paces the response's head too,
# so a slower rate would hold back the start of the download itself.
demo_server_start "$work/www" "$work/state" 1k || fatal "nginx did not start"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"

start_updater "$updater" exit
desk_find_window 60 || fatal "the Updater's window did not appear"
desk_locate_commands || fatal "the title-bar commands were not found"
# The download has begun once its partial file exists (its bytes are written in large pieces). A click that comes before the window takes
# input is lost; clicking again is harmless (a click during a run starts nothing).
partial_begun() { [ -e "$install/.Update.zip.korvanta-partial" ]; }
for _ in 1 2 3 4 5 6; do
  desk_click_update
  wait_for 10 partial_begun && break
done
partial_begun || fatal "the download never began"
desk_click_exit

# A game the player starts right after Exit, from elsewhere.
mkdir -p "$work/player"
cat >"$work/player/Korvanta.exe" <<'CLIENT'
#!/bin/sh
while :; do sleep 0.2; done
CLIENT
chmod 0755 "$work/player/Korvanta.exe"
"$work/player/Korvanta.exe" &
client_pid=$!

wait_updater_end "Exit during the download" 30
kill -0 "$client_pid" 2>/dev/null || fail "the client started after Exit was ended"
[ "$(cat "$install/version.txt")" = "$old_version" ] || fail "version.txt changed"
[ ! -e "$install/Update.zip" ] || fail "an Update.zip was left under its name"
[ -e "$install/.Update.zip.korvanta-partial" ] || fail "the partial download was not kept for the next start"
[ ! -e "$install/.korvanta-install" ] || fail "an installation was begun"

e2e_finish "Exit during a trickling download: the Updater ended, the installation untouched, the partial file kept"
