#!/usr/bin/env bash
# Content-defined chunks of a large pack, beside the tools a publisher would pick instead.
#   bench/chunks.sh [--size MIB] [--data DIR] [--bin DIR] [--publisher-only | --no-publisher]
# --size: the pack's size (default 1024); --data: where the generated data and the baselines' files
# go (default a temporary folder, removed at the end; a given one is kept and its packs reused);
# --bin: a build's bench folder holding korvanta_chunk_bench and korvanta_window_bench, with
# korvanta-publish in ../tools (default: built Release into build-bench/); --publisher-only: only
# the publisher's rows (below); --no-publisher: all but them.
#
# Data (bench/make_pack.py, fixed seed): a pack of 64 KiB - 4 MiB assets, half incompressible,
# half ~2:1, and four next versions: 1 % overwritten in 50 places; 10 assets removed and 10 new
# ones inserted (the offsets shift); the same assets reordered; the first change with each pack
# deflated in a ZIP. For each: the changed bytes alone under zstd -19; what zsync (control file
# included) and casync (64 KiB chunks, zstd) fetch from nginx on loopback (its access log's bytes);
# the zstd --patch-from and xdelta3 deltas with their apply time and memory; and, for average
# chunk sizes of 8, 16, 32 and 64 KiB, the chunks the old pack lacks, each compressed alone with
# zstd -19, plus the index a client needs (flat, or two-level: see docs/MANIFEST.md).
# The goals are the issue's, for a 1 GiB pack: with a smaller --size the 50 in-place regions
# shrink (13 KB each at 64 MiB) below a chunk, and that row misses them by construction.
# The publisher's rows: real 2 GiB releases made by korvanta-publish (the pack, the deflated old
# pack and random bytes to fill up), first and patch, its chunk preparation and whole run timed
# beside zstd -3 of the release; and the deltas it writes for each change beside zstd --patch-from's.
# Then the component itself, through nginx, for the first three changes: a player on the previous
# release (deltas), and for the first two one whose pack no delta starts from (chunks only).
# Prints figures, tests nothing; never part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size=1024
data=""
bin=""
publisher_only=""
no_publisher=""
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --publisher-only) publisher_only=1; shift ;;
    --no-publisher) no_publisher=1; shift ;;
    *) echo "usage: $0 [--size MIB] [--data DIR] [--bin DIR] [--publisher-only | --no-publisher]" >&2; exit 2 ;;
  esac
done
avgs=(8 16 32 64)
level=19

if [ -z "$bin" ]; then
  ./scripts/setup.sh
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANTA_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench -j2 --target korvanta_chunk_bench korvanta_window_bench korvanta-publish >/dev/null
  bin=$root/build-bench/bench
fi
bin=$(cd "$bin" && pwd)  # the Updater runs inside its installation folder

work=$(mktemp -d)
cleanup() {
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
[ -n "$data" ] || data=$work/data
mkdir -p "$data" "$work/www" "$work/tmp" "$work/out"
chmod 755 "$data"

if [ ! -f "$data/facts.txt" ] || [ "$(sed -E 's/.*pack_bytes=([0-9]+).*/\1/' "$data/facts.txt")" != $((size * 1024 * 1024)) ]; then
  echo "Generating a ${size} MiB pack and its next versions in $data ..." >&2
  python3 bench/make_pack.py "$data" "$size" > "$data/facts.txt"
fi
for f in "$data"/*.pack "$data"/*.zip; do ln -sf "$f" "$work/www/$(basename "$f")"; done

# shellcheck source=SCRIPTDIR/lib.sh
. "$root/bench/lib.sh"
port=$(free_port)
base="http://127.0.0.1:$port"
bench_nginx "$work" "$port" "$base/old.zip" \
  "log_format bytes '\$bytes_sent'; access_log $work/access.log bytes; disable_symlinks off;"
sent_mark() { wc -l < "$work/access.log"; }
sent_since() { tail -n +"$(($1 + 1))" "$work/access.log" | awk '{s += $1} END {print s + 0}'; }
# timed FILE command...: runs it; FILE gets "wall_s max_rss_kib".
timed() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$out" "$@" > /dev/null 2> "$work/err" || { echo "FAILED: $*" >&2; cat "$work/err" >&2; exit 1; }
}
size_of() { stat -L -c %s "$1"; }

# old new row: every baseline and the chunk figures for one change.
measure_row() {
  local old=$1 new=$2 row=$3 r=$work/out/$3 mark
  : > "$r.txt"
  # zsync: the control file and the blocks the old file lacks, from nginx.
  (cd "$work/www" && zsyncmake -u "$new" -o "$row.zsync" "$new" 2>/dev/null)
  mark=$(sent_mark)
  timed "$r.zsync.time" zsync -q -i "$data/$old" -o "$work/tmp/zsync.out" "$base/$row.zsync"
  cmp -s "$work/tmp/zsync.out" "$data/$new" || { echo "FAILED: zsync's result differs" >&2; exit 1; }
  echo "zsync_bytes=$(sent_since "$mark") zsync_s=$(cut -d' ' -f1 "$r.zsync.time")" >> "$r.txt"
  rm -f "$work/tmp/zsync.out"
  # casync: 64 KiB chunks (16 min, 256 max), zstd-compressed chunk files, the old file as seed.
  casync make --compression=zstd --chunk-size=16384:65536:262144 --store="$work/www/$row.castr" \
    "$work/www/$row.caibx" "$data/$new" > /dev/null
  mark=$(sent_mark)
  timed "$r.casync.time" casync extract --seed="$data/$old" --store="$base/$row.castr" \
    "$base/$row.caibx" "$work/tmp/casync.out"
  cmp -s "$work/tmp/casync.out" "$data/$new" || { echo "FAILED: casync's result differs" >&2; exit 1; }
  echo "casync_bytes=$(sent_since "$mark") casync_s=$(cut -d' ' -f1 "$r.casync.time")" >> "$r.txt"
  rm -rf "$work/tmp/casync.out" "$work/www/$row.castr"
  # zstd --patch-from (default level, a window that spans the whole old file) and xdelta3.
  timed "$r.zstd-make.time" zstd -q -f --long=31 --patch-from="$data/$old" "$data/$new" -o "$work/tmp/delta.zst"
  timed "$r.zstd-apply.time" zstd -q -f -d --long=31 --patch-from="$data/$old" "$work/tmp/delta.zst" -o "$work/tmp/zstd.out"
  cmp -s "$work/tmp/zstd.out" "$data/$new" || { echo "FAILED: zstd's result differs" >&2; exit 1; }
  echo "zstd_bytes=$(size_of "$work/tmp/delta.zst") zstd_make_s=$(cut -d' ' -f1 "$r.zstd-make.time")" \
    "zstd_apply_s=$(cut -d' ' -f1 "$r.zstd-apply.time") zstd_apply_kib=$(cut -d' ' -f2 "$r.zstd-apply.time")" >> "$r.txt"
  rm -f "$work/tmp/delta.zst" "$work/tmp/zstd.out"
  local window=$(( $(size_of "$data/$old") > $(size_of "$data/$new") ? $(size_of "$data/$old") : $(size_of "$data/$new") ))
  timed "$r.xd-make.time" xdelta3 -e -f -B "$window" -s "$data/$old" "$data/$new" "$work/tmp/delta.xd"
  timed "$r.xd-apply.time" xdelta3 -d -f -B "$window" -s "$data/$old" "$work/tmp/delta.xd" "$work/tmp/xd.out"
  cmp -s "$work/tmp/xd.out" "$data/$new" || { echo "FAILED: xdelta3's result differs" >&2; exit 1; }
  echo "xdelta_bytes=$(size_of "$work/tmp/delta.xd") xdelta_make_s=$(cut -d' ' -f1 "$r.xd-make.time")" \
    "xdelta_apply_s=$(cut -d' ' -f1 "$r.xd-apply.time") xdelta_apply_kib=$(cut -d' ' -f2 "$r.xd-apply.time")" >> "$r.txt"
  rm -f "$work/tmp/delta.xd" "$work/tmp/xd.out"
}

# The chunks describe a pack's content: for the deflated row the client compares the inflated
# packs, which are those of the in-place row.
chunk_row() {
  "$bin/korvanta_chunk_bench" fetch "$data/$1" "$data/$2" "$level" "${avgs[@]}" > "$work/out/$3.chunks"
}

rows=(inplace shift reorder zip)
declare -A title=([inplace]="1 % changed in place in 50 places" [shift]="10 assets removed, 10 inserted"
  [reorder]="the same assets in another order" [zip]="1 % changed, whole pack deflated")
mb() { awk -v b="$1" 'BEGIN {printf "%.2f", b / 1e6}'; }
ok() { awk -v v="$1" -v l="$2" 'BEGIN {print (v + 0 <= l + 0) ? "met" : "MISSED"}'; }

# The publisher's rows (see the top): korvanta-publish as a publisher runs it, one run at a time.
publisher_rows() {
  local publish=$bin/../tools/korvanta-publish key=$root/tests/e2e/keys/test-publisher.key pub=$work/pub row
  [ -x "$publish" ] || { echo "FAILED: no korvanta-publish in $bin/../tools" >&2; exit 1; }
  mkdir -p "$pub"
  # release NAME VERSION FILE PACK...: a folder of new files, hard links to the packs (a relative
  # PACK lies in the data folder).
  release() {
    local dir=$pub/in-$1
    mkdir -p "$dir"
    echo "$2" > "$dir/version.txt"
    shift 2
    local source
    while [ $# -gt 0 ]; do
      source=$2
      [ "${source#/}" != "$source" ] || source=$data/$source
      ln -f "$source" "$dir/$1" 2>/dev/null || cp "$source" "$dir/$1"
      shift 2
    done
  }
  # publish_release NAME VERSION [EARLIER]: its report in NAME.log, "wall_s max_rss_kib" in NAME.time.
  publish_release() {
    local previous=()
    [ -z "${3:-}" ] || previous=(--previous "$pub/out-$3")
    /usr/bin/time -f "%e %M" -o "$pub/$1.time" "$publish" publish --key "$key" --folder "$pub/in-$1" \
      --version "$2" --url "$base/pub/Update.zip" --out "$pub/out-$1" "${previous[@]}" > "$pub/$1.log" 2>&1 ||
      { echo "FAILED: korvanta-publish" >&2; cat "$pub/$1.log" >&2; exit 1; }
  }
  # A 2 GiB release of distinct content: the pack, the deflated old pack (as incompressible as a
  # game's compressed assets) and fixed random bytes up to 2 GiB. The patch changes a.pack only.
  local rest=$(( 2 * 1024 * 1024 * 1024 - $(size_of "$data/old.pack") - $(size_of "$data/old.zip") ))
  [ "$rest" -gt 0 ] || rest=1
  python3 -c "import random, sys; sys.stdout.buffer.write(random.Random(2027).randbytes($rest))" > "$pub/c.pack"
  # zstd3 NAME PACK...: zstd -3 -T1 of the release's bytes, "wall_s user_s sys_s" in NAME.zstd3.
  zstd3() {
    local name=$1 files=() f
    shift
    for f in "$@"; do if [ "${f#/}" != "$f" ]; then files+=("$f"); else files+=("$data/$f"); fi; done
    /usr/bin/time -f "%e %U %S" -o "$pub/$name.zstd3" zstd -q -3 -T1 -c "${files[@]}" > /dev/null
  }
  echo "Publishing: the first release (a.pack, b.pack, c.pack) ..." >&2
  release first 1.0 a.pack old.pack b.pack old.zip c.pack "$pub/c.pack"
  publish_release first 1.0
  # Each reference right after the run it is compared with, so both meet the same load.
  zstd3 first old.pack old.zip "$pub/c.pack"
  for row in inplace shift reorder; do
    echo "Publishing: a patch release, a.pack: ${title[$row]} ..." >&2
    release "$row" 1.1 a.pack "$row.pack" b.pack old.zip c.pack "$pub/c.pack"
    publish_release "$row" 1.1 first
    [ "$row" != inplace ] || zstd3 inplace inplace.pack old.zip "$pub/c.pack"
    # zstd's delta of the same change, for the comparison (made only: its apply is timed above).
    zstd -q -f --long=31 --patch-from="$data/old.pack" "$data/$row.pack" -o "$pub/$row.patch-from.zst"
  done

  local gib name z p w r d f ratio goal
  gib=$(awk -v b="$(( $(size_of "$data/old.pack") + $(size_of "$data/old.zip") + $(size_of "$pub/c.pack") ))" \
    'BEGIN {printf "%.2f", b / 2^30}')
  echo
  echo "Publisher: korvanta-publish, releases of a.pack (the pack), b.pack (old.zip), c.pack (random): $gib GiB"
  echo "  preparation: chunking, SHA-256, new chunks at zstd -3, deltas, index, all read back (the tool's"
  echo "  own figures); whole run: also the archive, its read-back install, the manifest and the page."
  echo "  The goal is judged on processor time (user + system), which the machine's other load leaves alone."
  local zw zc pw pc rc rw
  for name in first inplace; do
    zw=$(cut -d' ' -f1 "$pub/$name.zstd3")
    zc=$(awk '{printf "%.2f", $2 + $3}' "$pub/$name.zstd3")
    pw=$(sed -n 's/.*prepared in \([0-9.]*\) s.*/\1/p' "$pub/$name.log")
    pc=$(sed -n 's/.*(processor \([0-9.]*\) s).*/\1/p' "$pub/$name.log")
    w=$(cut -d' ' -f1 "$pub/$name.time")
    rc=$(awk -v p="$pc" -v z="$zc" 'BEGIN {printf "%.2f", p / z}')
    rw=$(awk -v p="$pw" -v z="$zw" 'BEGIN {printf "%.2f", p / z}')
    printf '  %-26s preparation %6.2f s (processor %6.2f s), whole run %7.2f s; zstd -3 -T1 %6.2f s (processor %6.2f s)\n' \
      "$([ "$name" = first ] && echo "first release" || echo "patch release (a.pack 1 %)")" "$pw" "$pc" "$w" "$zw" "$zc"
    printf '  %-26s processor %s x zstd -3 (<= 2: %s); wall %s x\n' "" "$rc" "$(ok "$rc" 2)" "$rw"
  done
  echo
  echo "Deltas of a.pack from the previous release (whole delta file) beside zstd --patch-from (--long=31):"
  for row in inplace shift reorder; do
    d=$(cat "$pub/out-$row"/deltas/*.zst | wc -c)
    f=$(size_of "$pub/$row.patch-from.zst")
    ratio=$(awk -v d="$d" -v f="$f" 'BEGIN {printf "%.2f", d / f}')
    goal="<= 1.05 x: $(ok "$ratio" 1.05)"
    [ "$row" = reorder ] && goal="$goal; <= 1 MB: $(ok "$d" 1000000)"
    printf '  %-34s delta %7s MB (%4s windows), zstd --patch-from %7s MB: %s x (%s)\n' "${title[$row]}" "$(mb "$d")" \
      "$(sed -n 's/.*, \([0-9]*\) windows).*/\1/p' "$pub/$row.log")" "$(mb "$f")" "$ratio" "$goal"
  done
  echo "  (every pack above is deflated in its Update.zip and chunked by its content: the deflated row is the in-place row)"
  rm -rf "$pub"
}
if [ -n "$publisher_only" ]; then
  publisher_rows
  exit 0
fi

for row in "${rows[@]}"; do
  echo "Measuring: ${title[$row]} ..." >&2
  case $row in
    zip) measure_row old.zip inplace.zip zip; chunk_row old.pack inplace.pack zip ;;
    *) measure_row old.pack "$row.pack" "$row"; chunk_row old.pack "$row.pack" "$row" ;;
  esac
done
changed() { if [ -f "$data/$1.changed" ]; then zstd -19 -q -c "$data/$1.changed" | wc -c; else echo 0; fi; }
changed_raw() { if [ -f "$data/$1.changed" ]; then size_of "$data/$1.changed"; else echo 0; fi; }


v() { sed -E "s/.*[ ^]$2=([-0-9.]+).*/\1/;t;d" "$work/out/$1" | head -1; }
cv() { grep " avg_kib=$2 " "$work/out/$1.chunks" | sed -E "s/.* $3=([-0-9.]+).*/\1/"; }
key_of() { tr ' ' '\n' < "$work/out/$1.txt" | sed -n "s/^$2=//p"; }

echo
echo "Chunks bench: $(cat "$data/facts.txt")"
echo "($(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "MB = 10^6 bytes; s = wall seconds; chunks: each zstd -$level alone, + index (flat | two-level)"
echo
printf '%-34s %14s %14s %14s %22s %22s\n' "change" "changed (zstd)" "zsync" "casync 64K" "zstd --patch-from" "xdelta3"
for row in "${rows[@]}"; do
  src=$row; [ "$row" = zip ] && src=inplace
  ch="-"; [ "$row" != zip ] && ch="$(mb "$(changed_raw "$src")") ($(mb "$(changed "$src")"))"
  printf '%-34s %14s %14s %14s %22s %22s\n' "${title[$row]}" "$ch" \
    "$(mb "$(key_of "$row" zsync_bytes)"), $(key_of "$row" zsync_s)s" \
    "$(mb "$(key_of "$row" casync_bytes)"), $(key_of "$row" casync_s)s" \
    "$(mb "$(key_of "$row" zstd_bytes)"), apply $(key_of "$row" zstd_apply_s)s" \
    "$(mb "$(key_of "$row" xdelta_bytes)"), apply $(key_of "$row" xdelta_apply_s)s"
done
echo
printf '%-34s %7s %9s %7s %9s %12s %12s %8s\n' "chunks: change" "avg KiB" "mean B" "new" "ranges" "chunks MB" "index MB" "fetch MB"
for row in "${rows[@]}"; do
  for a in "${avgs[@]}"; do
    tree=$(( $(cv "$row" "$a" index_top) + $(cv "$row" "$a" index_leaves) ))
    printf '%-34s %7s %9s %7s %9s %12s %12s %8s\n' "${title[$row]}" "$a" "$(cv "$row" "$a" mean_chunk)" \
      "$(cv "$row" "$a" missing_chunks)" "$(cv "$row" "$a" ranges)" "$(mb "$(cv "$row" "$a" missing_stored)")" \
      "$(mb "$(cv "$row" "$a" index_flat)") | $(mb "$tree")" "$(mb "$(cv "$row" "$a" fetch_tree)")"
  done
done

echo
echo "Goals for a player on an older release (or a damaged pack), rows 1 and 2, chunks with the two-level index:"
declare -A worst_of
for a in "${avgs[@]}"; do
  worst=0
  for row in inplace shift; do
    f=$(cv "$row" "$a" fetch_tree); z=$(key_of "$row" zsync_bytes); c=$(changed "$row")
    rz=$(awk -v f="$f" -v z="$z" 'BEGIN {printf "%.2f", f / z}')
    rc=$(awk -v f="$f" -v c="$c" 'BEGIN {printf "%.2f", f / c}')
    printf '  avg %2s KiB, %-34s %6s MB: %5s x zsync (<= 0.8: %s), %5s x changed zstd -19 (<= 1.3: %s)\n' \
      "$a" "${title[$row]}" "$(mb "$f")" "$rz" "$(ok "$rz" 0.8)" "$rc" "$(ok "$rc" 1.3)"
    worst=$(awk -v w="$worst" -v r="$rc" -v q="$rz" 'BEGIN {r = r / 1.3; q = q / 0.8; m = (r > q) ? r : q; printf "%.2f", (m > w) ? m : w}')
  done
  worst_of[$a]=$worst
done
# Fewer chunks cost less everywhere else (index, per-chunk work, the client's memory): the largest
# average within 10 % of the best one's worst share of its goals.
least=$(for a in "${avgs[@]}"; do echo "${worst_of[$a]}"; done | sort -g | head -1)
best=${avgs[0]}
for a in "${avgs[@]}"; do
  awk -v w="${worst_of[$a]}" -v l="$least" 'BEGIN {exit !(w <= 1.1 * l)}' && best=$a
done
echo "  recommended average: $best KiB (the largest whose worst share of a goal, ${worst_of[$best]}, is within 10 % of the best, $least)"

# Speed at the recommended average: the chunker alone, with SHA-256, and the publisher's whole
# chunk preparation at zstd -3 per chunk, beside zstd -3 of the whole pack (one thread each).
"$bin/korvanta_chunk_bench" speed "$data/old.pack" "$best" 3 > "$work/out/speed"
timed "$work/out/zstd3.time" zstd -q -3 -T1 -f "$data/old.pack" -o "$work/tmp/old.zst"
rm -f "$work/tmp/old.zst"
echo
echo "Speed over the old pack (one thread, $best KiB average):"
zs=$(cut -d' ' -f1 "$work/out/zstd3.time")
pb=$(v speed bytes)
echo "  chunking alone $(v speed chunk_mbps) MB/s; chunking + SHA-256 $(v speed chunk_sha_mbps) MB/s;" \
  "chunking + SHA-256 + zstd -3 per chunk $(v speed publish_mbps) MB/s"
pr=$(awk -v p="$(v speed publish_s)" -v z="$zs" 'BEGIN {printf "%.2f", p / z}')
echo "  zstd -3 -T1 of the pack: $(awk -v b="$pb" -v s="$zs" 'BEGIN {printf "%.0f", b / 1e6 / s}') MB/s ($zs s);" \
  "chunk preparation $pr x zstd -3 (<= 2: $(ok "$pr" 2))"
[ -n "$no_publisher" ] || publisher_rows

# The component itself: the release of the old pack published, then each change published from it
# (--previous), and the Updater's window (korvanta_window_bench run: page, download, extraction)
# updating an installation of the old pack through nginx. Its bytes are nginx's (headers included,
# as for zsync and casync), its time and peak memory /usr/bin/time's, beside zstd's apply.
publisher=$bin/../tools/korvanta-publish
"$publisher" keygen "$work/secret.key" "$work/public.key" > /dev/null
# component_release NAME PACK VERSION [PREVIOUS]: the pack as assets/game.pak, published into www/NAME.
component_release() {
  local src=$work/src-$1
  mkdir -p "$src/assets"
  echo "$3" > "$src/version.txt"
  ln "$data/$2" "$src/assets/game.pak" 2>/dev/null || cp "$data/$2" "$src/assets/game.pak"
  /usr/bin/time -f "%e %M" -o "$work/out/publish-$1.time" "$publisher" publish --key "$work/secret.key" \
    --folder "$src" --version "$3" --url "$base/$1/Update.zip" --out "$work/www/$1" ${4:+--previous "$work/www/$4"} \
    > "$work/out/publish-$1.log" 2>&1 || { echo "FAILED: publishing $1" >&2; cat "$work/out/publish-$1.log" >&2; exit 1; }
  rm -rf "$src"
}
echo "Component: publishing the old pack's release ..." >&2
component_release rel-old old.pack 1.0
# client ROW CASE: the Updater's whole run over a copy of the old pack in inst/ (prepared by the
# caller), figures into out/ROW.txt under keys CASE_*; the installed pack must come out identical.
client() {
  local row=$1 case=$2 mark
  sync
  mark=$(sent_mark)
  (cd "$work/inst" && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/tmp no_proxy=127.0.0.1 \
    /usr/bin/time -f "%e %M" -o "$work/out/client-$row-$case.time" \
    "$bin/korvanta_window_bench" run "$base/rel-$row/webupdate.htm" "$port" > "$work/out/client-$row-$case.out" 2>&1) ||
    { echo "FAILED: the component's update for $row ($case)" >&2; cat "$work/out/client-$row-$case.out" >&2; exit 1; }
  cmp -s "$work/inst/assets/game.pak" "$data/$row.pack" || { echo "FAILED: the installed pack differs ($row, $case)" >&2; exit 1; }
  local ok_line
  ok_line=$(grep '^ok ' "$work/out/client-$row-$case.out")
  echo "${case}_bytes=$(sent_since "$mark") ${case}_requests=$(( $(sent_mark) - mark ))" \
    "${case}_s=$(cut -d' ' -f1 "$work/out/client-$row-$case.time") ${case}_kib=$(cut -d' ' -f2 "$work/out/client-$row-$case.time")" \
    "${case}_wall_s=$(sed -E 's/.* wall=([0-9.]+).*/\1/' <<< "$ok_line")" \
    "${case}_started_s=$(sed -E 's/.* started=([0-9.]+).*/\1/' <<< "$ok_line")" \
    "${case}_download_s=$(sed -E 's/.* download=([0-9.]+).*/\1/' <<< "$ok_line")" \
    "${case}_decide_s=$(sed -E 's/.* decide=([0-9.]+).*/\1/' <<< "$ok_line")" \
    "${case}_extract_s=$(sed -E 's/.* extract=([0-9.]+).*/\1/' <<< "$ok_line")" >> "$work/out/$row.txt"
}
fresh_install() {
  rm -rf "$work/inst" && mkdir -p "$work/inst/assets"
  echo "1.0" > "$work/inst/version.txt"
  cp "$data/old.pack" "$work/inst/assets/game.pak"
}
# zstd's apply of the same change, beside the component: alone (its output left in the page
# cache) and followed by an fsync of its output, the durability the component's install gives.
zstd_apply() {
  local row=$1
  zstd -q -f --long=31 --patch-from="$data/old.pack" "$data/$row.pack" -o "$work/tmp/delta.zst"
  sync
  timed "$work/out/apply-$row.time" zstd -q -f -d --long=31 --patch-from="$data/old.pack" "$work/tmp/delta.zst" -o "$work/tmp/apply.out"
  rm -f "$work/tmp/apply.out"
  sync
  timed "$work/out/apply-sync-$row.time" sh -c "zstd -q -f -d --long=31 --patch-from='$data/old.pack' '$work/tmp/delta.zst' -o '$work/tmp/apply.out' && sync '$work/tmp/apply.out'"
  echo "apply_s=$(cut -d' ' -f1 "$work/out/apply-$row.time") apply_sync_s=$(cut -d' ' -f1 "$work/out/apply-sync-$row.time")" >> "$work/out/$row.txt"
  rm -f "$work/tmp/apply.out" "$work/tmp/delta.zst"
}
component_rows=(inplace shift reorder)
for row in "${component_rows[@]}"; do
  echo "Component: ${title[$row]} ..." >&2
  component_release "rel-$row" "$row.pack" 2.0 rel-old
  # A player on the previous release: an exact copy of the old pack, no cache yet.
  fresh_install
  client "$row" prev
  # Each reference right after the run it is compared with, so both meet the same load.
  zstd_apply "$row"
  if [ "$row" != reorder ]; then
    # A player whose pack no delta starts from (an older release, or a damaged copy): the old
    # pack with a byte changed at a tenth, four and nine tenths of it, so only chunks can serve.
    fresh_install
    for tenth in 1 4 9; do
      printf '\xa5' | dd of="$work/inst/assets/game.pak" bs=1 seek=$(( $(size_of "$data/old.pack") * tenth / 10 )) \
        conv=notrunc status=none
    done
    client "$row" older
  fi
  rm -rf "$work/inst" "$work/www/rel-$row"
done
echo
echo "The component (korvanta_window_bench run: page, download, install) updating the old pack through nginx:"
echo "(bytes: nginx's, headers included; peak memory: /usr/bin/time of the whole run; time: from the"
echo " program's start to the client's start on the new, durable files, the whole run beside it; the"
echo " install is durable, so its time is also set beside zstd's apply followed by an fsync of its output)"
for row in "${component_rows[@]}"; do
  z=$(key_of "$row" zsync_bytes); c=$(changed "$row"); d=$(key_of "$row" zstd_bytes)
  echo "  ${title[$row]}: zsync $(mb "$z"), casync $(mb "$(key_of "$row" casync_bytes)"), zstd --patch-from $(mb "$d")," \
    "changed bytes zstd -19 $(mb "$c") MB"
  for case in prev older; do
    [ -n "$(key_of "$row" "${case}_bytes")" ] || continue
    f=$(key_of "$row" "${case}_bytes")
    if [ "$case" = prev ]; then
      rd=$(awk -v f="$f" -v d="$d" 'BEGIN {printf "%.2f", f / d}')
      # A reordered pack's goal is absolute: its delta is a few bytes of addresses.
      goal_text="<= 1.05: $(ok "$rd" 1.05)"
      [ "$row" = reorder ] && goal_text="the goal for a reordered pack is <= 1 MB: $(ok "$f" 1000000)"
      echo "    previous release: $(mb "$f") MB in $(key_of "$row" prev_requests) requests, $rd x zstd --patch-from ($goal_text)"
    else
      rz=$(awk -v f="$f" -v z="$z" 'BEGIN {printf "%.2f", f / z}')
      rc=$(awk -v f="$f" -v c="$c" 'BEGIN {printf "%.2f", f / c}')
      echo "    no delta (damaged copy): $(mb "$f") MB in $(key_of "$row" older_requests) requests, $rz x zsync (<= 0.8: $(ok "$rz" 0.8))," \
        "$rc x changed zstd -19 (<= 1.3: $(ok "$rc" 1.3))"
    fi
    whole=$(key_of "$row" "${case}_s"); a=$(key_of "$row" apply_s); as=$(key_of "$row" apply_sync_s); m=$(key_of "$row" "${case}_kib")
    # The player's wait: the program's start to the client's start on the new files; what the run
    # does after it (the old pack's copy removed, the window closed) is not waited for.
    t=$(awk -v w="$whole" -v r="$(key_of "$row" "${case}_wall_s")" -v s="$(key_of "$row" "${case}_started_s")" \
      'BEGIN {printf "%.2f", w - (r - s)}')
    rt=$(awk -v t="$t" -v a="$a" 'BEGIN {printf "%.2f", t / a}')
    rs=$(awk -v t="$t" -v a="$as" 'BEGIN {printf "%.2f", t / a}')
    echo "      time to the client's start ${t} s, the whole run ${whole} s (before the first byte of the download, the installed pack cut" \
      "and the index read: $(key_of "$row" "${case}_decide_s") s; download and assembly $(key_of "$row" "${case}_download_s") s in all;" \
      "install, the old copy's removal included, $(key_of "$row" "${case}_extract_s") s)"
    echo "      beside zstd -d --patch-from ${a} s: $rt x (<= 1.5: $(ok "$rt" 1.5)); beside it with an fsync of its output ${as} s:" \
      "$rs x (<= 1.5: $(ok "$rs" 1.5))"
    echo "      peak memory $(mib "$m") MiB (zstd's apply $(mib "$(key_of "$row" zstd_apply_kib)") MiB; <= 256: $(ok "$m" 262144))"
  done
done
echo "  publishing the old release $(cut -d' ' -f1 "$work/out/publish-rel-old.time") s, peak $(mib "$(cut -d' ' -f2 "$work/out/publish-rel-old.time")") MiB"
