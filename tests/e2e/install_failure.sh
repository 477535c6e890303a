#!/usr/bin/env bash
# Install failures end to end, as a player meets them: the real signed Updater, run as an
# unprivileged user, over an installation with one folder it may not write to and over an
# installation on a disk too small for the install, each with an incremental update (the page
# names a manifest) and with the whole archive. Each time the error box must be on screen, above
# the window, with the text that says what is wrong, read from the box's own X window (its icon
# name, which the Updater sets to the box's text); the reason must be in the korvanta.install
# log, the box's window and its exposure in the korvanta.ui log, Update.zip gone and the
# installation unchanged. Closing the box must leave the window
# usable: a second "Check  Update" runs again, and "Exit" ends the Updater.
# Needs root (to run the Updater as "nobody" and to mount a small tmpfs); otherwise skipped.
# Screenshots of each box go to $KORVANTA_E2E_SHOTS when it is set.
# Usage: install_failure.sh PATH_TO_SIGNED_UPDATER PATH_TO_KORVANTA_PUBLISH SECRET_KEY_FILE
set -uo pipefail

updater=$(readlink -f "${1:?usage: install_failure.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
publish=$(readlink -f "${2:?usage: install_failure.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
key=$(readlink -f "${3:?usage: install_failure.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
here=$(cd "$(dirname "$0")" && pwd)
readonly kSkipped=77
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "skipped: needs root and the user nobody"
  exit "$kSkipped"
fi
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

# The Updater's user must reach the installation; it gets a runtime folder of its own.
chmod 0755 "$work"
runtime=$work/runtime-nobody
mkdir -p "$runtime" && chown nobody "$runtime" && chmod 0700 "$runtime"
mounted=
unmount() { [ -n "$mounted" ] && umount "$mounted" 2>/dev/null; mounted=; }
e2e_extra_cleanup=unmount

# The unprivileged Updater, with the install diagnostics on.
start_updater_as_nobody() {
  updater_log=$work/updater-$1.log
  (cd "$install" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env XDG_RUNTIME_DIR="$runtime" QT_LOGGING_RULES="korvanta.install=true;korvanta.ui=true" \
    http_proxy="$DEMO_PROXY" no_proxy= NO_PROXY= "$updater") >"$updater_log" 2>&1 &
  updater_pid=$!
}

stage=$work/stage
www_whole=$work/www-whole
# The published version: a 4 MiB file that the installation holds in another form, and a new map.
demo_stage_update "$stage" 4096
"$publish" publish --key "$key" --folder "$stage" --version "$DEMO_NEW_VERSION" \
  --url "http://$DEMO_HOST/Update.zip" --out "$work/www" --author "The Korvanta Team" \
  --email "New map: the harbour" >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log" >&2; fatal "korvanta-publish failed"; }
# The whole-archive release: the same, its page without the manifest (which the signature does
# not cover).
mkdir -p "$www_whole"
cp "$work/www/Update.zip" "$www_whole/"
grep -v 'NAME="mxManifest"' "$work/www/webupdate.htm" >"$www_whole/webupdate.htm"
grep -q 'NAME="mxManifest"' "$work/www/webupdate.htm" || fatal "the page names no manifest"
archive_size=$(stat -c %s "$work/www/Update.zip")

# layout_install: the published tree with the old version, another textures.pak and no map.
layout_install() {
  cp -a "$stage/." "$install/"
  printf '%s\r\n' "$DEMO_OLD_VERSION" >"$install/version.txt"
  head -c $((4096 * 1024)) /dev/zero >"$install/assets/textures.pak"
  rm "$install/maps/harbour.map"
  chown -R nobody:nogroup "$install"
}
tree_state() {
  # The private folder (the hash cache of the installed files) aside.
  (cd "$install" && find . -mindepth 1 ! -path './.korvanta-install*' -printf '%y %m %u %p\n' | sort &&
    find . -type f ! -path './.korvanta-install*' -print0 | sort -z | xargs -0 -r sha256sum)
}

box_id=
box_said=
# A mapped "Korvanta Updater" window other than the main one: the error box.
find_box() {
  box_id=$(xdotool search --onlyvisible --name '^Korvanta Updater$' 2>/dev/null | head -n1)
  [ -n "$box_id" ]
}
box_text() {
  xprop -id "$1" _NET_WM_ICON_NAME 2>/dev/null | sed -n 's/^_NET_WM_ICON_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'
}
# The box is on screen when it is viewable, inside the screen and stacked above the main window
# (the root's children are listed topmost first).
box_on_top() {
  local order
  xwininfo -id "$box_id" | grep -q 'Map State: IsViewable' || return 1
  order=$(xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+' | tr -d ' ')
  local box_hex main_hex
  box_hex=$(printf '0x%x' "$box_id")
  main_hex=$(printf '0x%x' "$DESK_WINDOW_ID")
  [ "$(echo "$order" | grep -nx -e "$box_hex" -e "$main_hex" | head -n1 | cut -d: -f2)" = "$box_hex" ]
}
# box_logged WINDOW TEXT: the player's log names this very window with its text, and after that
# says the window system put a box on screen.
box_logged() {
  awk -v shown="korvanta.ui: error box shown (window $1): $2" \
    '$0 == shown { seen = 1; next } seen && $0 == "korvanta.ui: error box on screen" { found = 1 } END { exit !found }' \
    "$updater_log"
}
page_requests() { grep -c 'GET [^ ]*/webupdate.htm HTTP' "$work/state/access.log" 2>/dev/null; }

# expect_box NAME PATTERN: waits for the box, checks what it says and shows, photographs it.
expect_box() {
  local name=$1 pattern=$2 text
  if ! wait_for 30 find_box; then
    fail "$name: no error box within 30 s"
    return 1
  fi
  text=$(box_text "$box_id")
  box_said=$text
  [[ $text =~ $pattern ]] || fail "$name: the box says \"$text\", expected /$pattern/"
  box_on_top || fail "$name: the box is not viewable above the window"
  wait_for 10 box_logged "$(printf '0x%x' "$box_id")" "$text" ||
    fail "$name: the korvanta.ui log does not show this box, with its text, shown and then on screen"
  if [ -n "${KORVANTA_E2E_SHOTS:-}" ]; then
    mkdir -p "$KORVANTA_E2E_SHOTS"
    import -window root "$KORVANTA_E2E_SHOTS/$name.png"
  fi
  echo "$name: the box says \"$text\""
}

close_box() { answer_box "$1"; }

# run_case NAME WWW FAULT PATTERN: one installation with FAULT (unwritable or full), the release in WWW.
run_case() {
  local name=$1 www=$2 fault=$3 pattern=$4 before pages
  rm -rf "$work/www-served" && cp -a "$www" "$work/www-served"
  if [ "$fault" = full ]; then
    # Room for the installation and the downloaded archive, not for the install beside them.
    mount -t tmpfs -o size=$((4096 + archive_size / 1024 + 4096))k tmpfs "$install" || fatal "cannot mount a tmpfs"
    mounted=$install
  fi
  layout_install
  if [ "$fault" = unwritable ]; then
    chown root:root "$install/maps" && chmod 0755 "$install/maps"
  fi
  before=$(tree_state)
  local log_lines ranged
  log_lines=$(wc -l <"$work/state/access.log")
  start_updater_as_nobody "$name"
  desk_find_window 60 || fatal "$name: the Updater's window did not appear"
  desk_locate_commands || fatal "$name: the title-bar commands were not found in the window"
  desk_click_update
  expect_box "$name" "$pattern"
  grep -qF "korvanta.install: not installed: ${box_said%.}" "$updater_log" ||
    fail "$name: the reason is not in the korvanta.install log"
  [ -e "$install/Update.zip" ] && fail "$name: Update.zip stayed behind"
  [ "$(tree_state)" = "$before" ] || fail "$name: the installation changed: $(diff <(echo "$before") <(tree_state))"
  close_box "$name"
  # The path taken: byte ranges of the archive when the page names a manifest, never otherwise.
  ranged=$(tail -n +$((log_lines + 1)) "$work/state/access.log" | grep -E '"GET [^ ]*/Update\.zip HTTP' | awk '$9 == 206' | wc -l)
  if [ "$www" = "$work/www" ]; then
    [ "$ranged" -ge 1 ] || fail "$name: the update was not fetched incrementally"
  else
    [ "$ranged" -eq 0 ] || fail "$name: the whole-archive release was fetched in ranges"
  fi

  # Usable again: a second run starts (the page is fetched again) and ends the same way.
  pages=$(page_requests)
  desk_click_update
  wait_for 20 eval '[ "$(page_requests)" -gt "$pages" ]' || fail "$name: a second click ran no new run"
  expect_box "$name-again" "$pattern" && close_box "$name-again"
  updater_ended && fail "$name: the Updater ended instead of staying open"
  desk_click_exit
  wait_updater_end "$name" 15
  [ "$(tree_state)" = "$before" ] || fail "$name: the installation changed after the second run"
  unmount
  rm -rf "${install:?}"/* "$install"/.korvanta-install
}

cp -a "$work/www" "$work/www-served"
demo_server_start "$work/www-served" "$work/state" || fatal "nginx did not start"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"

readonly unwritable='^Cannot install maps/harbour\.map: Permission denied\.$'
readonly full='^Not enough disk space: [0-9]+ MB more needed \([0-9]+\.[0-9] MB needed, [0-9]+\.[0-9] MB free\)\.$'
run_case incremental-unwritable "$work/www" unwritable "$unwritable"
run_case whole-unwritable "$www_whole" unwritable "$unwritable"
run_case incremental-full "$work/www" full "$full"
run_case whole-full "$www_whole" full "$full"

e2e_finish "install failures: 4 boxes read from X with their reasons, logged, the archive removed, the window usable again"
