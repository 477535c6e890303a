#!/usr/bin/env bash
# Incremental updates end to end: the real signed Updater over an installation that differs from
# the published version in version.txt, one changed file and one missing file. nginx serves what
# korvanta-publish made (Update.zip, its signed manifest, the page naming both); the Updater must
# fetch only the changed entries with range requests and leave the installation equal to the
# published tree.
# Usage: incremental_run.sh PATH_TO_SIGNED_UPDATER PATH_TO_KORVANTA_PUBLISH SECRET_KEY_FILE
set -uo pipefail

updater=$(readlink -f "${1:?usage: incremental_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
publish=$(readlink -f "${2:?usage: incremental_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
key=$(readlink -f "${3:?usage: incremental_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

stage=$work/stage
# Every file and folder of a tree with its hash; what the Updater leaves beside the installed
# files (the archive, the client's log, its private folder) aside.
tree_state() {
  (cd "$1" && find . -mindepth 1 ! -path './.korvanta-install*' ! -name Update.zip ! -name client-ran.log \
    -printf '%y %m %p\n' | sort &&
    find . -type f ! -path './.korvanta-install*' ! -name Update.zip ! -name client-ran.log -print0 |
    sort -z | xargs -0 -r sha256sum)
}

# The published version: 4 MiB of random padding that stays the same, so a whole download is large.
demo_stage_update "$stage" 4096
"$publish" publish --key "$key" --folder "$stage" --version "$DEMO_NEW_VERSION" \
  --url "http://$DEMO_HOST/Update.zip" --out "$work/www" --author "The Korvanta Team" \
  --email "New map: the harbour" >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log" >&2; fatal "korvanta-publish failed"; }
[ -s "$work/www/Update.zip.manifest" ] || fatal "the publisher wrote no manifest"
grep -q '<META NAME="mxManifest" CONTENT="' "$work/www/webupdate.htm" || fatal "the page names no manifest"
archive_size=$(stat -c %s "$work/www/Update.zip")

# The installation: the published tree with the old version.txt, another readme and no map.
cp -a "$stage/." "$install/"
printf '%s\r\n' "$DEMO_OLD_VERSION" >"$install/version.txt"
printf 'Korvanta %s\n' "$DEMO_OLD_VERSION" >"$install/readme.txt"
rm "$install/maps/harbour.map"
demo_write_client "$install/Korvanta.exe" "$DEMO_NEW_VERSION"  # the same client, freshly written

demo_server_start "$work/www" "$work/state" || fatal "nginx did not start"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"

open_updater "$updater" incremental
click_update incremental
wait_updater_end "incremental" 30

[ "$(tree_state "$install")" = "$(tree_state "$stage")" ] ||
  fail "the installation differs from the published tree: $(diff <(tree_state "$stage") <(tree_state "$install"))"
wait_for 5 grep -qx "Korvanta client $DEMO_NEW_VERSION started" "$install/client-ran.log" ||
  fail "the new client was not started"

# What nginx sent for the archive: only 206 answers, far fewer bytes than the archive.
archive_lines=$(grep -E '"GET [^ ]*/Update\.zip HTTP' "$work/state/access.log")
ranged=$(echo "$archive_lines" | awk '$9 == 206' | wc -l)
whole=$(echo "$archive_lines" | awk '$9 != 206' | wc -l)
sent=$(echo "$archive_lines" | awk '{ s += $10 } END { print s + 0 }')
[ "$ranged" -ge 1 ] || fail "no range request for the archive: $archive_lines"
[ "$whole" -eq 0 ] || fail "the archive was also fetched otherwise: $archive_lines"
[ "$sent" -lt $((archive_size / 20)) ] || fail "$sent bytes of the archive sent, of $archive_size"
grep -qE '"GET [^ ]*/Update\.zip\.manifest HTTP[^"]*" 200' "$work/state/access.log" ||
  fail "the manifest was not fetched"

e2e_finish "incremental update installed: $ranged range requests, $sent of $archive_size bytes of the archive"
