#!/usr/bin/env bash
# The real Updater killed with SIGKILL at three moments of installing a large update: early in the
# staging, half-way through it, and once its commit has begun. After each kill the next start of
# the Updater must bring the installation back to the old one or the new one as a whole: every
# file's SHA-256, and nothing else (no staged file, no private folder). The killed stagings
# recover to the old installation, from which the next run is started; the killed commit recovers
# to the new one.
# Usage: kill_extract.sh PATH_TO_UPDATER
set -uo pipefail

updater=${1:?usage: kill_extract.sh PATH_TO_UPDATER}
updater=$(readlink -f "$updater")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

files=300 file_kib=320

# hashes DIR: "<sha256>  <path>" of every file below DIR, sorted by path.
hashes() {
  (cd "$1" && find . -type f ! -name Update.zip ! -name client-ran.log -print0 | sort -z |
    while IFS= read -r -d '' f; do sha256sum "$f"; done)
}

# The old installation with large files, and an update that replaces every one of them. The
# archive lists version.txt last, so an interrupted extraction still leaves the old version.
demo_layout_install "$install"
stage=$work/stage
mkdir -p "$install/assets" "$stage/assets"
for i in $(seq -w 1 "$files"); do
  printf 'old pack %s\n' "$i" >"$install/assets/pack$i.pak"
  head -c "$((file_kib * 1024))" /dev/urandom >"$stage/assets/pack$i.pak"
done
printf '%s\r\n' "$DEMO_NEW_VERSION" >"$stage/version.txt"
demo_write_client "$stage/Korvanta.exe" "$DEMO_NEW_VERSION"
printf 'Korvanta %s\n' "$DEMO_NEW_VERSION" >"$stage/readme.txt"
(cd "$stage" && zip -q -X -r ../www/Update.zip Korvanta.exe readme.txt assets && zip -q -X ../www/Update.zip version.txt)
demo_write_page "$work/www"

old_hashes=$(hashes "$install" | sort -k2)
# The new installation: the old one with the update's files laid over it.
cp -a "$install" "$work/expected-new"
cp -a "$stage/." "$work/expected-new/"
new_hashes=$(hashes "$work/expected-new" | sort -k2)
rm -rf "$work/expected-new"

demo_server_start "$work/www" "$work/state" || fatal "nginx did not start"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"

# staged_packs: how many large files are staged so far (they lie beside their targets).
staged_packs() { find "$install/assets" -name '.pack*.korvanta-*' -size +100k 2>/dev/null | wc -l; }
commit_begun() { grep -qa commit "$install/.korvanta-install/journal" 2>/dev/null; }
# The commit renames in archive order, readme.txt second: it may also be over by the next poll.
commit_seen() { commit_begun || grep -q "$DEMO_NEW_VERSION" "$install/readme.txt"; }

# run_updater NAME: starts the Updater in the installation and clicks "Check  Update".
run_updater() {
  open_updater "$updater" "$1"
  click_update "$1"
}

# check_whole WHAT old|new: the installation is exactly the old or the new one, nothing more.
compared=0
check_whole() {
  local now expected
  now=$(hashes "$install" | sort -k2)
  if [ "$2" = old ]; then expected=$old_hashes; else expected=$new_hashes; fi
  compared=$((compared + $(echo "$now" | wc -l)))
  if [ "$now" != "$expected" ]; then
    fail "$1: the installation is not wholly the $2 one"
    diff <(echo "$expected") <(echo "$now") | head -n 10 >&2
    return 1
  fi
  [ ! -e "$install/.korvanta-install" ] || fail "$1: the private folder was left"
  echo "$1: the installation is wholly the $2 one ($(echo "$now" | wc -l) files)"
}

# kill_when NAME TEST...: clicks "Check  Update" and kills the Updater once TEST holds.
kill_when() {
  local name=$1 deadline=$((SECONDS + 60))
  shift
  run_updater "$name"
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ] || updater_ended; then
      fail "$name: the moment to kill was never seen"
      tail -n 20 "$updater_log" >&2
      return
    fi
    sleep 0.005
  done
  local journal=no
  [ -e "$install/.korvanta-install/journal" ] && journal=yes
  kill -KILL "$updater_pid"
  wait "$updater_pid" 2>/dev/null
  updater_pid=
  echo "$name: killed; an install journal was present: $journal"
}
some_staged() { [ "$(staged_packs)" -ge 1 ]; }
half_staged() { [ "$(staged_packs)" -ge $((files / 2)) ]; }

# next_start NAME old|new: starts the Updater, which recovers before its window shows, checks the
# installation, and closes it.
next_start() {
  start_updater "$updater" "$1"
  desk_find_window 60 || fatal "$1: the Updater's window did not appear"
  check_whole "$1" "$2"
  desk_locate_commands && desk_click_exit
  wait_updater_end "$1" 30
}

kill_when "killed early in the staging" some_staged
next_start "start after the early kill" old
kill_when "killed half-way through the staging" half_staged
next_start "start after the half-way kill" old
kill_when "killed once the commit began" commit_seen
next_start "start after the kill in the commit" new

e2e_finish "killed installation: $compared file hashes compared; each next start recovered a whole installation"
