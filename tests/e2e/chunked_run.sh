#!/usr/bin/env bash
# Chunked updates end to end: korvanta-publish makes three releases of a game whose pack file is
# chunked (a small threshold keeps it quick), each from the one before; nginx serves the newest
# with its chunk files. The real signed Updater updates an installation of the previous release,
# of the one before it, and of the previous release with a damaged pack: each must fetch far fewer
# bytes (archive, index, packs and deltas together, from nginx's access log) than the pack's
# record, and leave the installation byte for byte the newest release. The releases' deltas serve
# the previous release (from the latest one only); the older and the damaged ones take chunks.
# Usage: chunked_run.sh PATH_TO_SIGNED_UPDATER PATH_TO_KORVANTA_PUBLISH SECRET_KEY_FILE
set -uo pipefail

updater=$(readlink -f "${1:?usage: chunked_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
publish=$(readlink -f "${2:?usage: chunked_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
key=$(readlink -f "${3:?usage: chunked_run.sh UPDATER KORVANTA_PUBLISH SECRET_KEY}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

tree_state() {
  (cd "$1" && find . -mindepth 1 ! -path './.korvanta-install*' ! -name Update.zip ! -name client-ran.log \
    -printf '%y %m %p\n' | sort &&
    find . -type f ! -path './.korvanta-install*' ! -name Update.zip ! -name client-ran.log -print0 |
    sort -z | xargs -0 -r sha256sum)
}

# stage VERSION EDIT: the release's tree in $work/stage-VERSION. The pack (8 MiB, seeded, so the
# run is the same every time) is the one before edited by EDIT: "none", "inplace" (bytes changed
# in 40 places) or "inserts" (assets inserted in and removed from the middle).
stage() {
  local version=$1 edit=$2 dir=$work/stage-$1
  mkdir -p "$dir/assets"
  printf '%s\r\n' "$version" >"$dir/version.txt"
  demo_write_client "$dir/Korvanta.exe" "$version"
  printf 'Korvanta %s\n' "$version" >"$dir/readme.txt"
  python3 - "$edit" "$dir/assets/game.pak" "${previous_pak:-}" <<'EOF'
import random, sys
edit, out, before = sys.argv[1], sys.argv[2], sys.argv[3]
if edit == "none":
    data = bytearray(random.Random(7).randbytes(8 << 20))
else:
    data = bytearray(open(before, "rb").read())
    rng = random.Random(len(edit))
    if edit == "inplace":
        for i in range(40):
            at = rng.randrange(0, len(data) - 2000)
            data[at:at + 2000] = rng.randbytes(2000)
    else:
        for i in range(5):
            at = rng.randrange(0, len(data) - 50000)
            data[at:at] = rng.randbytes(30000)
            gone = rng.randrange(0, len(data) - 50000)
            del data[gone:gone + 20000]
open(out, "wb").write(data)
EOF
  previous_pak=$dir/assets/game.pak
}

release() {  # release VERSION PREVIOUS_OUTPUTS... (deltas from the latest one only)
  local version=$1
  shift
  local previous=(--deltas 1)
  for p in "$@"; do previous+=(--previous "$p"); done
  "$publish" publish --key "$key" --folder "$work/stage-$version" --version "$version" \
    --url "http://$DEMO_HOST/Update.zip" --out "$work/out-$version" --author "The Korvanta Team" \
    --chunk-threshold 1MiB "${previous[@]}" >"$work/publish-$version.log" 2>&1 ||
    { cat "$work/publish-$version.log" >&2; fatal "korvanta-publish failed for $version"; }
}

stage 0.1.0.0 none
stage 0.2.0.0 inplace
stage 0.3.0.0 inserts
release 0.1.0.0
release 0.2.0.0 "$work/out-0.1.0.0"
release 0.3.0.0 "$work/out-0.1.0.0" "$work/out-0.2.0.0"
www=$work/out-0.3.0.0
[ -s "$www/Update.zip.chunks" ] || fatal "the publisher wrote no chunk descriptor"
# The pack's record in the archive: what the entry-level path fetches for it.
record=$(awk '$1 == "entry" && $9 == "assets/game.pak" { print $3 }' "$www/Update.zip.manifest")
[ -n "$record" ] || fatal "the manifest names no assets/game.pak"

demo_server_start "$www" "$work/state" || fatal "nginx did not start"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"

# update_from NAME TREE DELTAS [DAMAGE]: installs TREE, lets the Updater update it, checks the
# result and what nginx sent; DELTAS (yes or no): whether the release's delta from TREE is used.
update_from() {
  local name=$1 tree=$2 deltas=$3 damage=${4:-}
  rm -rf "$install" && mkdir -p "$install" && cp -a "$tree/." "$install/"
  if [ -n "$damage" ]; then
    printf 'damaged' | dd of="$install/assets/game.pak" bs=1 seek=3000000 conv=notrunc status=none
  fi
  local before
  before=$(wc -l <"$work/state/access.log" 2>/dev/null || echo 0)
  open_updater "$updater" "$name"
  click_update "$name"
  wait_updater_end "$name" 60
  [ "$(tree_state "$install")" = "$(tree_state "$work/stage-0.3.0.0")" ] ||
    fail "$name: the installation differs from 0.3.0.0: $(diff <(tree_state "$work/stage-0.3.0.0") <(tree_state "$install") | head)"
  local lines sent whole
  lines=$(tail -n +"$((before + 1))" "$work/state/access.log" |
    grep -E '"GET [^ ]*/(Update\.zip|Update\.chunks|chunks/[0-9a-f]+\.pack|deltas/[0-9a-f]+\.zst) HTTP')
  sent=$(echo "$lines" | awk '{ s += $10 } END { print s + 0 }')
  whole=$(echo "$lines" | awk '$9 == 200' | wc -l)
  [ "$whole" -eq 0 ] || fail "$name: a file was fetched whole: $(echo "$lines" | awk '$9 == 200')"
  [ "$sent" -lt $((record / 4)) ] || fail "$name: $sent bytes sent, not well below the pack's record of $record"
  grep -q 'korvanta.chunks: "assets/game.pak": ' "$updater_log" || fail "$name: the chunk path was not taken"
  local used=no
  echo "$lines" | grep -q '/deltas/' && used=yes
  [ "$used" = "$deltas" ] || fail "$name: deltas used: $used, expected $deltas"
  echo "$name: $sent bytes fetched ($(echo "$lines" | wc -l) requests); the pack's record is $record bytes"
}

update_from "from the previous release" "$work/stage-0.2.0.0" yes
update_from "from an older release" "$work/stage-0.1.0.0" no
update_from "from a damaged previous release" "$work/stage-0.2.0.0" no damage

# The publisher's check reports what a player on the oldest release fetches, by the component's
# own run, and leaves that folder as it was.
before_check=$(tree_state "$work/stage-0.1.0.0")
report=$(http_proxy="$DEMO_PROXY" no_proxy= "$publish" check "http://$DEMO_HOST/webupdate.htm" --key "${key%.key}.pub" \
  --installed-folder "$work/stage-0.1.0.0" 2>&1)
echo "$report" | grep -q '\[korvanta.chunks\] "assets/game.pak": ' || fail "the check did not take the chunk path: $report"
fetched=$(echo "$report" | sed -nE 's/.*installed version 0\.1\.0\.0: ([0-9]+) requests and ([0-9]+) bytes \(manifest.*/\2/p')
[ -n "$fetched" ] && [ "$fetched" -lt $((record / 4)) ] || fail "the check reported no small incremental fetch: $report"
[ "$(tree_state "$work/stage-0.1.0.0")" = "$before_check" ] || fail "the check changed the player's folder"
[ ! -e "$work/stage-0.1.0.0/.korvanta-install" ] || fail "the check wrote into the player's folder"
echo "check: a player on 0.1.0.0 fetches $fetched bytes"

e2e_finish "chunked updates installed from three starting points"
