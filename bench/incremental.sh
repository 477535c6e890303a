#!/usr/bin/env bash
# The incremental update's bench row, called by bench/run.sh (its build and its mode):
#   bench/incremental.sh <bin folder> <publisher> [--quick]
# An installation of 2 GiB in 20,000 files (quick: 256 MiB in 2,000); the next version changes
# 1 % of its files, spread over its folders, and version.txt. Both published with the publisher's
# tool; nginx serves them with byte ranges. Measured, in every repetition, on a fresh copy of the
# old installation:
#   - the whole update run with the incremental path (the page names the manifest), the hash
#     cache empty and the page cache dropped (cold), and again with the hash cache of an earlier
#     comparison (warm);
#   - the whole update run with the full download (the same page without the manifest line);
#   - deciding what to fetch: from OnBeforeDownload to the first block, cold and warm, beside
#     sha256sum over the same files from a dropped page cache;
#   - the bytes nginx sent during the incremental run, beside the archive's size; peak memory.
# Prints the rows of section 6 of the bench table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$1
publisher=$2
total_mib=2048
files=20000
runs=3
if [ "${3:-}" = "--quick" ]; then
  total_mib=256
  files=2000
  runs=2
fi

work=$(mktemp -d)
cleanup() {
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp" "$work/results"
export QT_QPA_PLATFORM=offscreen no_proxy=127.0.0.1 XDG_RUNTIME_DIR=$work/tmp

# The page cache can be dropped only by root; without it the cold figures are not measured.
can_drop=0
if [ -w /proc/sys/vm/drop_caches ]; then can_drop=1; fi
drop_caches() { sync; if [ "$can_drop" = 1 ]; then echo 3 > /proc/sys/vm/drop_caches; fi; }

echo "Incremental bench: preparing ${total_mib} MiB in ${files} files in $work ..." >&2
python3 bench/make_data.py "$work/v1" "$total_mib" "$files" > /dev/null
echo "1.0" > "$work/v1/version.txt"
cp -a "$work/v1" "$work/v2"
echo "2.0" > "$work/v2/version.txt"
# 1 % of the files get new content of the same size (the size alone tells nothing) and of the same
# kind (random data stays random, text stays text that deflates alike), one in every hundred of the
# sorted list, so the changes fall in every folder.
python3 - "$work/v2" > "$work/results/changed.txt" <<'PY'
import os, random, sys
root = sys.argv[1]
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f != "version.txt")
rng = random.Random(2027)
changed = paths[::100]
for p in changed:
    with open(p, "rb") as f:
        data = f.read()
    if p.endswith(".txt") and b"\n" in data:
        new = b"\n".join(reversed(data.split(b"\n")))
    else:
        new = rng.randbytes(len(data))
    if new == data:
        new = bytes(reversed(data))
    with open(p, "wb") as out:
        out.write(new)
print("changed_files=%d changed_bytes=%d" % (len(changed), sum(os.path.getsize(p) for p in changed)))
PY

# shellcheck source=SCRIPTDIR/lib.sh
. "$root/bench/lib.sh"
port=$(free_port)
base="http://127.0.0.1:$port"
"$publisher" keygen "$work/secret.key" "$work/public.key" > /dev/null
"$publisher" publish --key "$work/secret.key" --folder "$work/v2" --version 2.0 --url "$base/Update.zip" \
  --out "$work/www" > /dev/null
# shellcheck source=SCRIPTDIR/../scripts/lib/updater-tags.sh
. "$root/scripts/lib/updater-tags.sh"
grep -q "$(updater_tag Manifest)" "$work/www/webupdate.htm" ||
  { echo "FAILED: the published page names no manifest" >&2; exit 1; }
grep -v "$(updater_tag Manifest)" "$work/www/webupdate.htm" > "$work/www/full.htm"

bench_nginx "$work" "$port" "$base/full.htm" "log_format sent '\$status \$body_bytes_sent \$request_uri';
  access_log $work/access.log sent;"

# measure NAME command...: as in run.sh, "wall cpu maxrss_kib" to results/NAME, the bench
# program's key=value line to results/NAME.out, and the bytes nginx sent to results/NAME.sent.
measure() {
  local name=$1
  shift
  : > "$work/access.log"
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
    echo "FAILED: $*" >&2
    cat "$work/err" "$work/out" >&2
    exit 1
  }
  local stop=$EPOCHREALTIME
  awk -v a="$start" -v b="$stop" '{printf "%.3f %.2f %d\n", b - a, $1 + $2, $3}' "$work/time" >> "$work/results/$name"
  grep -h '^ok ' "$work/out" >> "$work/results/$name.out" || true
  awk '{s += $2} END {print s + 0}' "$work/access.log" >> "$work/results/$name.sent"
}
# A new copy of the old installation, made the working folder (the old one's folder is gone). The
# hash cache never keeps a file changed in the seconds before a comparison (its stamp could still
# hide a rewrite), so the copy is given those seconds, as any real installation has had.
fresh_installation() {
  cd "$work"
  rm -rf "$work/inst"
  cp -a "$work/v1" "$work/inst"
  cd "$work/inst"
  sync
  sleep 4
}
installed_is_new() {
  diff -r -q -x version.txt -x Update.zip -x .korvanta-install "$work/v2" "$work/inst" > /dev/null &&
    [ "$(head -n1 "$work/inst/version.txt")" = "2.0" ] ||
    { echo "FAILED: the installation differs from the new version after $1" >&2; exit 1; }
}

for rep in $(seq "$runs"); do
  echo "Incremental repetition $rep of $runs ..." >&2
  # Incremental, cold: no hash cache, nothing of the installation in memory.
  fresh_installation
  drop_caches
  measure inc-cold "$bin/korvanta_window_bench" run "$base/webupdate.htm" "$port"
  installed_is_new "the incremental run"
  # Deciding alone, cold then warm: the download mode stops before the installation, so the
  # second comparison meets the files and the hash cache the first one left.
  fresh_installation
  drop_caches
  measure decide-cold "$bin/korvanta_window_bench" download "$base/webupdate.htm" "$port"
  measure decide-warm "$bin/korvanta_window_bench" download "$base/webupdate.htm" "$port"
  rm -f Update.zip
  # Incremental, warm: the hash cache of the comparisons above.
  measure inc-warm "$bin/korvanta_window_bench" run "$base/webupdate.htm" "$port"
  installed_is_new "the incremental run with the hash cache"
  # The same run with the full download.
  fresh_installation
  drop_caches
  measure full "$bin/korvanta_window_bench" run "$base/full.htm" "$port"
  installed_is_new "the full run"
  # sha256sum over the same files, cold.
  cd "$work/v1"
  drop_caches
  measure sha256sum bash -c "find . -type f -print0 | xargs -0 sha256sum > /dev/null"
done

sent() { median < "$work/results/$1.sent"; }

archive=$(stat -c %s "$work/www/Update.zip")
fetched=$(sent inc-cold)
full=$(col full 1); cold=$(col inc-cold 1); warm=$(col inc-warm 1)
hash_cold=$(key decide-cold decide); hash_warm=$(key decide-warm decide); sums=$(col sha256sum 1)
cold_note=""
[ "$can_drop" = 1 ] || cold_note=" (page cache not dropped: not root)"
echo "6. incremental update: ${total_mib} MiB in ${files} files, $(cat "$work/results/changed.txt") and version.txt; medians of $runs runs$cold_note"
row "   bytes fetched (nginx)" "" "" "" "$fetched of $archive = $(pct "$fetched" "$archive") %" \
  "$(goal "$(pct "$fetched" "$archive")" 1.5 "% of the archive")"
row "   deciding what to fetch, cold" "$hash_cold" "" "" "$(ratio "$hash_cold" "$sums") x sha256sum" \
  "$(goal "$(ratio "$hash_cold" "$sums")" 1.2 "x sha256sum")"
row "   deciding what to fetch, hash cache" "$hash_warm" "" "" "" "$(goal "$hash_warm" 0.2 "s")"
row "   sha256sum over the files, cold" "$sums" "$(col sha256sum 2)" "" ""
row "   whole run, incremental, cold" "$cold" "$(col inc-cold 2)" "$(mib "$(maxcol inc-cold 3)")" \
  "$(ratio "$cold" "$full") x full" "$(goal "$(ratio "$cold" "$full")" 0.2 "x full")"
row "   whole run, incremental, hash cache" "$warm" "$(col inc-warm 2)" "$(mib "$(maxcol inc-warm 3)")" \
  "$(ratio "$warm" "$full") x full" "$(goal "$(ratio "$warm" "$full")" 0.2 "x full")"
row "   whole run, full download" "$full" "$(col full 2)" "$(mib "$(maxcol full 3)")" ""
peak=$(mib "$(maxcol inc-cold 3)")
row "   peak memory of the incremental runs" "" "" "$peak" "whole process, window included" "$(goal "$peak" 64 "MiB")"
