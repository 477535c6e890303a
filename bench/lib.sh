# Shared by bench/run.sh and bench/incremental.sh: a free port, the loopback nginx each starts in
# its work folder, and the figures of the table (each script sets $work, holding results/).
# shellcheck shell=bash

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# bench_nginx WORK PORT PROBE_URL [ACCESS_LOG_LINES]: serves WORK/www on 127.0.0.1:PORT until the
# script ends (its cleanup kills WORK/nginx.pid); waits until PROBE_URL answers.
bench_nginx() {
  local dir=$1 port=$2 probe=$3 logging=${4:-"access_log off;"}
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  $logging
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  sendfile on;
  server { listen 127.0.0.1:$port; root $dir/www; }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir"
  for _ in $(seq 50); do curl -s -o /dev/null "$probe" && break; sleep 0.1; done
}

# Figures: column N of results/NAME (1 wall, 2 CPU, 3 peak RSS KiB), or key K of results/NAME.out.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { cut -d' ' -f"$2" "$work/results/$1" | median; }
maxcol() { cut -d' ' -f"$2" "$work/results/$1" | sort -n | tail -1; }
key() { sed -E "s/.* $2=([-0-9.]+).*/\1/" "$work/results/$1.out" | median; }
keymax() { sed -E "s/.* $2=([-0-9.]+).*/\1/" "$work/results/$1.out" | sort -n | tail -1; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", 100 * a / b; else print "-"}'; }
ns_per() { awk -v s="$1" -v n="$2" 'BEGIN {if (n > 0) printf "%.0f", s * 1e9 / n; else print "-"}'; }
row() { printf '%-40s %9s %9s %9s %-28s %s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}"; }
# goal VALUE LIMIT UNIT: "<= LIMIT UNIT: met" (or "MISSED") for a figure that must not exceed it.
goal() {
  awk -v v="$1" -v l="$2" -v t="$3" 'BEGIN {
    if (v == "" || v == "-") { printf "<= %s %s: no figure", l, t; exit }
    printf "<= %s %s: %s", l, t, (v + 0 <= l + 0) ? "met" : "MISSED" }'
}
