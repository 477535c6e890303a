#!/usr/bin/env bash
# Signed updates end to end: an Updater built with the test publisher's key, nginx serving what
# korvanta-publish made. The published page with one signed fact changed, as an attacker on the
# plain-HTTP path would serve it (with a garbage body and with the genuine signed archive), is
# refused and leaves every installation file, and a folder the installation links to, as it was.
# The page as published still installs.
# Usage: signed_run.sh PATH_TO_SIGNED_UPDATER PATH_TO_KORVANTA_PUBLISH SECRET_KEY_FILE
set -uo pipefail

updater=$(readlink -f "${1:?usage: signed_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
publish=$(readlink -f "${2:?usage: signed_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
key=$(readlink -f "${3:?usage: signed_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

outside=$work/outside

# Every entry of a folder (links not followed) with its kind and link target, then every file's
# hash; the Updater itself aside.
folder_state() {
  (cd "$1" && find . -mindepth 1 ! -name "$(basename "$updater")" -printf '%y %p -> %l\n' | sort &&
    find . -type f ! -name "$(basename "$updater")" -print0 | sort -z | xargs -0 -r sha256sum)
}
state() { folder_state "$install"; echo "--- outside"; folder_state "$outside"; }

demo_layout_install "$install"
# A folder the player keeps elsewhere, linked into the installation.
mkdir -p "$outside"
printf 'the player profile\n' >"$outside/profile.dat"
ln -s "$outside" "$install/saves"
demo_publish_update "$publish" "$key" "$work/www" 512 >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log" >&2; fatal "korvanta-publish failed"; }
grep -q '<META NAME="mxSignature" CONTENT="' "$work/www/webupdate.htm" || fatal "the published page carries no signature"
cp "$work/www/webupdate.htm" "$work/page.published"
cp "$work/www/Update.zip" "$work/Update.zip.published"
head -c 200000 /dev/urandom >"$work/garbage"
# The published archive with one byte in the middle changed (inside the random padding): it
# still opens, its digest differs.
cp "$work/Update.zip.published" "$work/tampered"
size=$(stat -c %s "$work/tampered")
python3 - "$work/tampered" "$((size / 2))" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 1]))
PY
cmp -s "$work/tampered" "$work/Update.zip.published" && fatal "the archive was not changed"
demo_server_start "$work/www" "$work/state" || fatal "nginx did not start"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"

# serve_page TAG VALUE: the published page with the one fact TAG set to VALUE; as published when
# TAG is empty.
serve_page() {
  [ -z "$1" ] && { cp "$work/page.published" "$work/www/webupdate.htm"; return; }
  sed "s|<META NAME=\"$1\" CONTENT=\"[^\"]*\">|<META NAME=\"$1\" CONTENT=\"$2\">|" "$work/page.published" \
    >"$work/www/webupdate.htm"
  cmp -s "$work/www/webupdate.htm" "$work/page.published" && fatal "the page was not changed by $1=$2"
}
page_requests() { grep -c 'GET [^ ]*/webupdate.htm HTTP' "$work/state/access.log" 2>/dev/null; }
archive_requests() { grep -c 'GET [^ ]*/Update.zip HTTP' "$work/state/access.log" 2>/dev/null; }
page_requested_again() { [ "$(page_requests)" -gt "$pages_before" ]; }
box_shown() { [ -n "$(error_box_id)" ]; }

# attack NAME TAG VALUE BODY TRANSFER: one run against the changed page; TRANSFER says whether
# the archive is fetched before the refusal (a link on the path is refused before it).
attack() {
  local name=$1 tag=$2 value=$3 body=$4 transfer=$5 archives
  serve_page "$tag" "$value"
  cp "$body" "$work/www/Update.zip"
  pages_before=$(page_requests)
  archives=$(archive_requests)
  open_updater "$updater" "$name"
  click_update "$name"
  if [ "$transfer" = yes ]; then
    # The refused download is gone before the window's handler, whose extraction then reports
    # the missing archive in a message box that stays until answered.
    if wait_for 20 box_shown; then
      answer_box "$name"
    else
      fail "$name: no report of the refused download within 20 s"
    fi
    [ "$(archive_requests)" -gt "$archives" ] || fail "$name: the archive was never requested"
  else
    wait_for 20 page_requested_again || fail "$name: the page was never requested"
    # The run has reached the refusal; a message box would come from its handlers, before the
    # window takes the Exit click below (a box would hold that click, and the Updater open).
    wait_for 20 updater_logged "korvanta.download: refused: " ||
      fail "$name: the refusal of the client-side path was never logged"
    [ "$(archive_requests)" -eq "$archives" ] || fail "$name: the archive was requested"
    box_shown && fail "$name: a message box appeared"
  fi
  updater_ended && fail "$name: the Updater ended instead of staying open"
  desk_click_exit
  wait_updater_end "$name" 15
  # Checked once the Updater has ended, so nothing it did afterwards can hide.
  [ "$(state)" = "$before" ] || fail "$name: the installation changed: $(diff <(echo "$before") <(state))"
}

before=$(state)
outside_before=$(folder_state "$outside")
attack "tampered-archive" "" "" "$work/tampered" yes
for body in garbage genuine; do
  file=$work/garbage
  [ "$body" = genuine ] && file=$work/Update.zip.published
  attack "client-executable-$body" mxClientSideName Korvanta.exe "$file" yes
  attack "version-file-$body" mxClientSideName version.txt "$file" yes
  attack "subfolder-file-$body" mxClientSideName data/config.ini "$file" yes
  attack "linked-folder-$body" mxClientSideName saves/profile.dat "$file" no
  attack "run-parameters-$body" mxRunParameters "--wipe-saves" "$file" yes
  attack "version-$body" mxVersion 0.4.0.0 "$file" yes
done
echo "tampered archive and changed pages: 13 runs refused, $(echo "$before" | grep -c '^[0-9a-f]\{64\} ') files unchanged each time"

# --- the page and archive as published: installed
cp "$work/page.published" "$work/www/webupdate.htm"
cp "$work/Update.zip.published" "$work/www/Update.zip"
open_updater "$updater" signed
click_update signed
wait_updater_end "signed" 20
check_new_version_installed 512
[ "$(folder_state "$outside")" = "$outside_before" ] || fail "the folder outside the installation changed"

e2e_finish "signed update installed; a tampered archive and 6 changed pages, each with a garbage body and the genuine archive, refused with the installation unchanged"
