#!/usr/bin/env bash
# The Windows Updater.exe end to end under Wine (a private prefix whose proxy is nginx on loopback)
# and Xvfb, with a Windows stand-in client:
#   whole     an unsigned update installed whole, the client started again, the Updater ended;
#   noversion no "version.txt": the box "File not found." before the window, which then works;
#   tampered  a signed Updater refuses an archive changed after signing: the box's text is read
#             from the box itself, the installation stays as it was; the genuine one then installs;
#   held      a file of the installation held open by another Windows program: refused with
#             "Cannot install <path>: <system text>.", the installation as it was;
#   killed    the Updater killed while it stages a large update: its next start brings the
#             installation back to wholly the old one (or wholly the new one when the kill came in
#             the commit), leaving nothing of its own, and a new run installs the update.
# Every wait is for a signal: a window, a log line, a file, a process ending.
# The whole and the signed runs start with the old client running, which the Updater ends.
# Usage: windows_run.sh UPDATER_EXE SIGNED_UPDATER_EXE PROBE_EXE KORVANTA_PUBLISH SECRET_KEY
set -uo pipefail

usage="usage: windows_run.sh UPDATER_EXE SIGNED_UPDATER_EXE PROBE_EXE KORVANTA_PUBLISH SECRET_KEY"
updater=$(readlink -f "${1:?$usage}")
signed_updater=$(readlink -f "${2:?$usage}")
probe=$(readlink -f "${3:?$usage}")
publish=$(readlink -f "${4:?$usage}")
key=$(readlink -f "${5:?$usage}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-wine.sh
. "$here/../../scripts/lib/demo-wine.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

DEMO_CLIENT_WRITER=demo_write_windows_client
holder_pid= client_pid=
stop_all() {
  [ -n "$holder_pid" ] && kill -KILL "$holder_pid" 2>/dev/null
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
  wine_prefix_stop
}

# The old client running, as a player's would be while the Updater runs: the Updater must end it.
start_old_client() {
  (cd "$install" && exec wine ./Korvanta.exe --stay) >"$work/client.log" 2>&1 &
  client_pid=$!
  wait_for 60 grep -qs "Korvanta client $DEMO_OLD_VERSION started" "$install/client-ran.log" ||
    fatal "$1: the old client did not start"
}
client_ended() { ! kill -0 "$client_pid" 2>/dev/null; }
check_client_ended() {
  if wait_for 30 client_ended; then
    wait "$client_pid" 2>/dev/null
  else
    fail "$1: the running old client was not ended"
    kill -KILL "$client_pid" 2>/dev/null
  fi
  client_pid=
}
e2e_extra_cleanup=stop_all

# The Windows Updater, copied into the installation as a publisher ships it, started there.
start_updater() {
  cp "$1" "$install/Updater.exe"
  updater_log=$work/updater-$2.log
  (cd "$install" && exec env KORVANTA_LOG=1 wine ./Updater.exe) >"$updater_log" 2>&1 &
  updater_pid=$!
}

# The box's text, read from its static control by a program in the same Wine session.
box_text() { wine "$probe" box-text "Korvanta Updater" 2>/dev/null | tr -d '\r'; }
box_shown() { [ -n "$(error_box_id)" ]; }
# answer_box WHAT: presses the box's OK button and waits until it has gone.
answer_box() {
  wine "$probe" box-ok "Korvanta Updater" || { fail "$1: there was no box to answer"; return 1; }
  wait_for 30 error_box_gone || fail "$1: the box stayed after it was answered"
}
# expect_box WHAT PATTERN: a box appears, its text matches PATTERN (extended regex), it is answered.
expect_box() {
  local text
  wait_for 600 box_shown || { fail "$1: no error box appeared"; return 1; }
  wait_for 30 updater_logged "korvanta.ui: error box shown: " || fail "$1: the box was not logged"
  text=$(box_text)
  echo "$1: the box says: $text"
  [[ $text =~ $2 ]] || fail "$1: the box's text '$text' is not /$2/"
  answer_box "$1"
}
# exit_updater WHAT: the Updater stays open after a refusal; "Exit" ends it.
exit_updater() {
  updater_ended && fail "$1: the Updater ended instead of staying open"
  desk_click_exit
  wait_updater_end "$1" 30
}

# The installation's files and their digests, the Updater and the client's log aside.
state() {
  (cd "$install" && find . -mindepth 1 ! -name Updater.exe ! -name client-ran.log ! -name Update.zip -printf '%y %p\n' | sort &&
    find . -type f ! -name Updater.exe ! -name client-ran.log ! -name Update.zip -print0 | sort -z | xargs -0 -r sha256sum)
}
fresh_install() {
  rm -rf "$install"
  mkdir -p "$install"
  demo_layout_install "$install"
}
check_installed() {
  local what=$1 padding_kib=$2
  printf '%s\r\n' "$DEMO_NEW_VERSION" | cmp -s - "$install/version.txt" ||
    fail "$what: version.txt is not the new one: '$(head -n1 "$install/version.txt")'"
  [ "$(cat "$install/maps/harbour.map" 2>/dev/null)" = $'map harbour\nsize 64 64' ] ||
    fail "$what: the new folder's file maps/harbour.map was not installed"
  [ "$(stat -c %s "$install/assets/textures.pak" 2>/dev/null)" = $((padding_kib * 1024)) ] ||
    fail "$what: assets/textures.pak was not installed whole"
  grep -q "Korvanta client $DEMO_NEW_VERSION" "$install/Korvanta.exe" ||
    fail "$what: Korvanta.exe was not replaced by the new client"
  wait_for 30 grep -qx "Korvanta client $DEMO_NEW_VERSION started" "$install/client-ran.log" ||
    fail "$what: the new client was not started (client-ran.log: '$(cat "$install/client-ran.log" 2>/dev/null)')"
  [ ! -e "$install/.korvanta-install" ] || fail "$what: the private folder was left"
}

# --- whole: an unsigned update, installed whole.
fresh_install
demo_build_update "$work/www" 1024
demo_write_page "$work/www"
wine_prefix_start "$work/wineprefix"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"
demo_server_start "$work/www" "$work/state" || fatal "nginx did not start"
wine_set_proxy "127.0.0.1:$DEMO_SERVER_PORT"
start_old_client whole
open_updater "$updater" whole
click_update whole
wait_updater_end whole 600
check_client_ended whole
check_installed whole 1024
echo "whole: $DEMO_OLD_VERSION -> $(head -n1 "$install/version.txt" | tr -d '\r'), client started again"

# --- no version: "version.txt" missing. The box comes before the window, which then opens.
fresh_install
rm "$install/version.txt"
start_updater "$updater" noversion
main_window_shown() { [ -n "$(xdotool search --onlyvisible --name "^${DESK_WINDOW_NAME}\$" 2>/dev/null)" ]; }
wait_for 600 box_shown || fatal "noversion: no error box appeared"
main_window_shown && fail "noversion: the window was shown before the box"
expect_box noversion '^File not found\.$'
desk_find_window 60 || fatal "noversion: the window did not open after the box"
desk_locate_commands || fatal "noversion: the title-bar commands were not found"
exit_updater noversion

# --- held: readme.txt open in another Windows program, which shares reading only.
fresh_install
before=$(state)
rm -f "$work/hold-ready"
(cd "$install" && exec wine "$probe" hold readme.txt ../hold-ready) >"$work/holder.log" 2>&1 &
holder_pid=$!
wait_for 60 test -e "$work/hold-ready" || fatal "held: the holder did not open readme.txt"
open_updater "$updater" held
click_update held
expect_box held '^Cannot install readme\.txt: .*[^.]\.$'
exit_updater held
[ "$(state)" = "$before" ] || fail "held: the installation changed: $(diff <(echo "$before") <(state) | head -n 10)"
grep -qs "Korvanta client $DEMO_NEW_VERSION" "$install/client-ran.log" && fail "held: the new client was started"
kill -KILL "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
holder_pid=

# --- tampered: a signed Updater, the archive changed after signing.
fresh_install
rm -f "$work/www/"*
demo_publish_update "$publish" "$key" "$work/www" 512 >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log" >&2; fatal "korvanta-publish failed"; }
cp "$work/www/Update.zip" "$work/Update.zip.published"
size=$(stat -c %s "$work/www/Update.zip")
python3 - "$work/www/Update.zip" "$((size / 2))" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 1]))
PY
cmp -s "$work/www/Update.zip" "$work/Update.zip.published" && fatal "tampered: the archive was not changed"
before=$(state)
open_updater "$signed_updater" tampered
click_update tampered
expect_box tampered '^File not found\.$'
updater_logged "korvanta.signature: " || fail "tampered: the refused signature was not logged"
exit_updater tampered
[ "$(state)" = "$before" ] || fail "tampered: the installation changed: $(diff <(echo "$before") <(state) | head -n 10)"
cp "$work/Update.zip.published" "$work/www/Update.zip"
# A signed update ends the client only once the archive is verified, right before the install:
# the client's file is replaced just after its process was asked to end.
start_old_client signed
open_updater "$signed_updater" signed
click_update signed
wait_updater_end signed 600
check_client_ended signed
check_installed signed 512

# --- killed: a large update whose staging takes a while; killed once a third of it is staged.
fresh_install
rm -f "$work/www/"*
stage=$work/stage
rm -rf "$stage"
mkdir -p "$install/assets" "$stage/assets"
files=90
for i in $(seq -w 1 $files); do
  printf 'old pack %s\n' "$i" >"$install/assets/pack$i.pak"
  head -c $((128 * 1024)) /dev/urandom >"$stage/assets/pack$i.pak"
done
printf '%s\r\n' "$DEMO_NEW_VERSION" >"$stage/version.txt"
demo_write_windows_client "$stage/Korvanta.exe" "$DEMO_NEW_VERSION"
# version.txt last: an interrupted extraction still leaves the old version.
(cd "$stage" && zip -q -X -r ../www/Update.zip Korvanta.exe assets && zip -q -X ../www/Update.zip version.txt)
demo_write_page "$work/www"
old_state=$(state)
cp -a "$install" "$work/expected-new"
cp -a "$stage/." "$work/expected-new/"
new_state=$(cd "$work" && install=$work/expected-new state)
rm -rf "$work/expected-new"
staged_packs() { find "$install/assets" -name '.pack*.korvanta-*' 2>/dev/null | wc -l; }
third_staged() { [ "$(staged_packs)" -ge $((files / 3)) ]; }
downloaded() { [ -e "$install/Update.zip" ]; }
open_updater "$updater" killed
click_update killed
# The download first (its length follows the machine's load), then the staging.
wait_for 600 downloaded || fatal "killed: the update was never downloaded"
wait_for 300 third_staged || fatal "killed: the staging was never seen"
kill -KILL "$updater_pid"
wait "$updater_pid" 2>/dev/null
updater_pid=
echo "killed: the Updater was killed with $(staged_packs) of $files packs staged"
# The next start recovers before it reads the installed version.
start_updater "$updater" recovered
desk_find_window 60 || fatal "recovered: the Updater's window did not appear"
now=$(state)
if [ "$now" = "$old_state" ]; then
  echo "killed: recovered to wholly the old installation"
elif [ "$now" = "$new_state" ]; then
  echo "killed: recovered to wholly the new installation (the kill came in the commit)"
else
  fail "killed: the installation is neither wholly the old one nor wholly the new one"
  diff <(echo "$old_state") <(echo "$now") | head -n 10 >&2
fi
[ ! -e "$install/.korvanta-install" ] || fail "killed: the private folder was left after the recovery"
desk_locate_commands || fatal "recovered: the title-bar commands were not found"
click_update recovered
if [ "$now" = "$old_state" ]; then
  wait_updater_end recovered 600
  [ "$(state)" = "$new_state" ] || fail "recovered: the update was not installed after the recovery"
else
  wait_for 60 updater_logged "korvanta.info: information page 1: " || true
  desk_click_exit
  wait_updater_end recovered 60
fi

e2e_finish "Windows Updater: whole update; missing version file boxed first; file held open refused; tampered archive refused, signed one installed; killed install recovered"
