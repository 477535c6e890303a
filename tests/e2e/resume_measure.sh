#!/usr/bin/env bash
# Measures resumable downloads with the real Updater (not part of ctest: it moves gigabytes and
# takes minutes). nginx on loopback serves a 256 MiB update; the Updater reaches it through
# fault_proxy.py, which resets the connection at chosen offsets of the archive.
#   1. 20 cuts at random offsets of one download: the run must complete, the archive arrive
#      SHA-256-identical and nginx send at most 1.01 x the archive's size.
#   2. The Updater killed with SIGKILL at 3 random points, started again each time: the last run
#      must fetch only the rest (at most 1 % more) and install.
#   3. The archive replaced on the server between two attempts: the next attempt starts over and
#      installs the new archive whole.
# Usage: resume_measure.sh PATH_TO_UPDATER [SEED]
set -uo pipefail

updater=${1:?usage: resume_measure.sh PATH_TO_UPDATER [SEED]}
updater=$(readlink -f "$updater")
seed=${2:-$RANDOM}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-server.sh
. "$here/../../scripts/lib/demo-server.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/demo-desktop.sh
. "$here/../../scripts/lib/demo-desktop.sh"
# shellcheck source=SCRIPTDIR/e2e-lib.sh
. "$here/e2e-lib.sh"

proxy_pid=
stop_proxy() { [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null; }
e2e_extra_cleanup=stop_proxy

padding_kib=262144  # random, so the archive is as large as this
rate=64m            # per connection, so the kills can land where they are aimed
# nginx counts as sent what it wrote into its socket's send buffer; on loopback that buffer grows
# to megabytes, which a cut connection throws away whoever the client is. Bounded here (and the
# proxy's receive window too), so the count measures what the Updater asked for.
sndbuf=32k
partial=$install/.Update.zip.korvanta-partial
echo "seed $seed"

# random_offsets COUNT LOW HIGH: COUNT distinct sorted offsets in [LOW, HIGH).
random_offsets() {
  python3 -c "import random, sys; r = random.Random($seed + $1 + $2); print('\n'.join(map(str, sorted(r.sample(range($2, $3), $1)))))"
}
# relayed: the archive's body bytes the proxy has passed on to the Updater so far.
relayed() { python3 -c "import json; print(sum(json.loads(l)['relayed'] for l in open('$work/proxy.log') if 'Update.zip' in l))" 2>/dev/null || echo 0; }
# nginx_sent: the body bytes nginx has sent for the archive so far, all connections.
nginx_sent() { awk '/Update\.zip/ { sum += $10 } END { print sum + 0 }' "$work/state/access.log"; }
archive_size() { stat -c %s "$work/www/Update.zip"; }
fresh_install() {
  rm -rf "$install"
  mkdir -p "$install"
  demo_layout_install "$install"
}
# installed_whole WHAT: the archive in the installation and its large file are the server's.
installed_whole() {
  local want got
  want=$(sha256sum <"$work/www/Update.zip" | cut -d' ' -f1)
  got=$(sha256sum <"$install/Update.zip" 2>/dev/null | cut -d' ' -f1)
  [ "$want" = "$got" ] || { fail "$1: the downloaded archive differs from the server's"; return; }
  want=$(unzip -p "$work/www/Update.zip" assets/textures.pak | sha256sum | cut -d' ' -f1)
  got=$(sha256sum <"$install/assets/textures.pak" | cut -d' ' -f1)
  [ "$want" = "$got" ] || fail "$1: assets/textures.pak is not the server's"
  echo "$1: archive SHA-256 $want identical; installed"
}
run_updater() {
  open_updater "$updater" "$1"
  click_update "$1"
}
# kill_at NAME BYTES: kills the Updater once its partial file holds BYTES.
kill_at() {
  run_updater "$1"
  until [ "$(stat -c %s "$partial" 2>/dev/null || echo 0)" -ge "$2" ]; do
    updater_ended && { fail "$1: the Updater ended before the kill point"; return; }
    sleep 0.002
  done
  kill -KILL "$updater_pid"
  wait "$updater_pid" 2>/dev/null
  updater_pid=
  [ ! -e "$install/Update.zip" ] || fail "$1: a partial file sits under the final name"
  echo "$1: killed at $(stat -c %s "$partial") bytes (aimed at $2)"
}

demo_layout_install "$install"
demo_build_update "$work/www" "$padding_kib"
demo_write_page "$work/www"
demo_server_start "$work/www" "$work/state" "$rate" "$sndbuf" || fatal "nginx did not start"
proxy_port=$(demo_free_port)
python3 "$here/fault_proxy.py" "$proxy_port" "$DEMO_SERVER_PORT" "$work/cuts" "$work/proxy.log" &
proxy_pid=$!
wait_for 10 python3 -c "import socket; socket.create_connection(('127.0.0.1', $proxy_port))" 2>/dev/null ||
  fatal "the fault proxy did not start"
DEMO_PROXY="http://127.0.0.1:$proxy_port"
desk_xvfb_start "$work/xvfb" || fatal "Xvfb did not start"
size=$(archive_size)
echo "archive: $size bytes"

# --- 1. 20 cuts in one run
random_offsets 20 1 "$size" >"$work/cuts"
before=$(nginx_sent)
started=$SECONDS
run_updater "20 cuts"
wait_updater_end "20 cuts" 600
sent=$(($(nginx_sent) - before))
cuts=$(grep -c '"cut": true' "$work/proxy.log")
echo "20 cuts: $cuts connections cut, run took $((SECONDS - started)) s; nginx sent $sent bytes for a $size-byte" \
  "archive ($(python3 -c "print(f'{$sent / $size:.4f}')") x); $(relayed) bytes reached the Updater"
[ "$cuts" -eq 20 ] || fail "20 cuts: $cuts cuts happened"
[ "$sent" -le $((size + size / 100)) ] || fail "20 cuts: the server sent more than 1.01 x the archive"
installed_whole "20 cuts"

# --- 2. three kills, then a run to the end
fresh_install
: >"$work/cuts"
mapfile -t points < <(random_offsets 3 $((size / 10)) $((size * 9 / 10)))
for i in 0 1 2; do kill_at "kill $((i + 1))" "${points[$i]}"; done
kept=$(stat -c %s "$partial")
before=$(nginx_sent)
run_updater "after the kills"
wait_updater_end "after the kills" 300
sent=$(($(nginx_sent) - before))
rest=$((size - kept))
echo "after the kills: $kept bytes were kept; the last run got $sent bytes from nginx for the $rest left" \
  "($(python3 -c "print(f'{($sent - $rest) / $rest * 100:.3f}')") % extra)"
[ "$sent" -le $((rest + rest / 100)) ] || fail "after the kills: more than the rest + 1 % was fetched"
installed_whole "after the kills"

# --- 3. the archive replaced between two attempts
fresh_install
kill_at "before the replacement" $((size * 2 / 5))
replaced_mtime=$(stat -c %Y "$work/www/Update.zip")
demo_build_update "$work/next" "$padding_kib"
mv "$work/next/Update.zip" "$work/www/Update.zip"
# Another second than the old file's, so nginx's validators change whenever the build ran.
touch -d "@$((replaced_mtime + 1))" "$work/www/Update.zip"
size=$(archive_size)
before=$(nginx_sent)
run_updater "after the replacement"
wait_updater_end "after the replacement" 300
sent=$(($(nginx_sent) - before))
echo "after the replacement: nginx sent $sent bytes for the new $size-byte archive (started over)"
[ "$sent" -ge "$size" ] || fail "after the replacement: the new archive was not fetched whole"
installed_whole "after the replacement"

e2e_finish "resumption measured (seed $seed)"
