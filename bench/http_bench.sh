#!/usr/bin/env bash
# Measures the service's HTTP stack against nginx on loopback: a JSON route
# ({"code":0,"msg":"成功"}) and a 4 KiB static file, with wrk (HTTP/1.1
# keep-alive, 50 and 500 connections, and a new connection per request) and
# h2load (HTTP/2 over TLS, 10 connections of 10 streams). Prints requests per
# second, latency percentiles and the ratios ours/nginx with their targets,
# then our server's memory and descriptors with 10,000 idle connections and
# the failures of 1,000 connections for 60 s (GNSS_BENCH_LONG_SECS).
#   bash bench/http_bench.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-10}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
long_secs=${GNSS_BENCH_LONG_SECS:-60}
# 10,000 idle connections and 1,000 busy ones need descriptors on both sides.
ulimit -n "$(ulimit -Hn)"

bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGNSS_BUILD_TESTS=OFF -DGNSS_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench --target http_bench_server

work=$(mktemp -d /tmp/gnss-http-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    if curl -sk -o /dev/null "$1"; then return 0; fi
    sleep 0.1
  done
  echo "bench: $1 did not come up" >&2
  exit 1
}

mkdir -p "$work/www" "$work/nginx"
# nginx's workers run as another user: the web root must be readable to all.
chmod 755 "$work" "$work/www"
head -c 4096 /dev/urandom | base64 -w 76 | head -c 4096 > "$work/www/file4k.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/www/file4k.txt"

ours_http=$(free_port); ours_https=$(free_port); nginx_http=$(free_port); nginx_https=$(free_port)

"$root/build/bench/bench/http_bench_server" "127.0.0.1:$ours_http" "127.0.0.1:$ours_https" "$work/www" \
  "$work/cert.pem" "$work/key.pem" &
ours_pid=$!
pids+=($ours_pid)

cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include /etc/nginx/mime.types;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_http;
    listen 127.0.0.1:$nginx_https ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    location = /api/bench/json {
      default_type application/json;
      return 200 '{"code":0,"msg":"\\u6210\\u529f"}';
    }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)

wait_port "http://127.0.0.1:$ours_http/file4k.txt"
wait_port "http://127.0.0.1:$nginx_http/file4k.txt"
for port in $ours_http $nginx_http; do
  curl -sf "http://127.0.0.1:$port/api/bench/json" | grep -q '"code":0' || { echo "bench: bad JSON reply on $port" >&2; exit 1; }
  curl -sf "http://127.0.0.1:$port/file4k.txt" | cmp -s - "$work/www/file4k.txt" || { echo "bench: bad file on $port" >&2; exit 1; }
done

results="$work/results.txt"
: > "$results"

# One line per run: name server rps p50 p90 p99 (latencies in ms).
run_wrk() {
  local name=$1 server=$2 conns=$3 url=$4
  shift 4
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url")
  if grep -q "Non-2xx" <<<"$out"; then echo "bench: $server answered non-2xx on $url" >&2; fi
  local rps p50 p90 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$name $server $rps $(to_ms "$p50") $(to_ms "$p90") $(to_ms "$p99")" >> "$results"
}

# wrk writes latencies as 812.00us, 1.20ms or 1.02s.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

run_h2load() {
  local name=$1 server=$2 url=$3
  local out
  out=$(h2load -D "$secs" -c 10 -m 10 -t "$threads" --log-file="$work/h2load.log" "$url" 2>&1)
  local rps
  rps=$(awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) {gsub(",", "", $(i-1)); print $(i-1)}}' <<<"$out")
  if ! grep -Eq "[0-9]+ succeeded, 0 failed" <<<"$out"; then
    echo "bench: h2load reported failures for $server $url:" >&2
    grep -E "^requests:|^status codes:" <<<"$out" >&2
  fi
  # Request times from the per-request log (microseconds in field 3).
  local pct
  pct=$(awk '{print $3}' "$work/h2load.log" | sort -n | awk '
    function at(p) { i = int(NR * p); if (i < 1) i = 1; return a[i] / 1000 }
    {a[NR] = $1}
    END { if (NR == 0) print "- - -"; else printf "%.3f %.3f %.3f", at(0.50), at(0.90), at(0.99) }')
  rm -f "$work/h2load.log"
  echo "$name $server $rps $pct" >> "$results"
}

for conns in 50 500; do
  run_wrk "json-h1-c$conns" ours "$conns" "http://127.0.0.1:$ours_http/api/bench/json"
  run_wrk "json-h1-c$conns" nginx "$conns" "http://127.0.0.1:$nginx_http/api/bench/json"
  run_wrk "file-h1-c$conns" ours "$conns" "http://127.0.0.1:$ours_http/file4k.txt"
  run_wrk "file-h1-c$conns" nginx "$conns" "http://127.0.0.1:$nginx_http/file4k.txt"
done
run_wrk "json-h1-close" ours 50 "http://127.0.0.1:$ours_http/api/bench/json" -H "Connection: close"
run_wrk "json-h1-close" nginx 50 "http://127.0.0.1:$nginx_http/api/bench/json" -H "Connection: close"
run_h2load "json-h2-c10m10" ours "https://127.0.0.1:$ours_https/api/bench/json"
run_h2load "json-h2-c10m10" nginx "https://127.0.0.1:$nginx_https/api/bench/json"
run_h2load "file-h2-c10m10" ours "https://127.0.0.1:$ours_https/file4k.txt"
run_h2load "file-h2-c10m10" nginx "https://127.0.0.1:$nginx_https/file4k.txt"

echo
printf "%-16s %-6s %12s %9s %9s %9s\n" case server req/s p50-ms p90-ms p99-ms
awk '{printf "%-16s %-6s %12s %9s %9s %9s\n", $1, $2, $3, $4, $5, $6}' "$results"
echo
printf "%-16s %10s %9s\n" case ours/nginx "at least"
# The goals: HTTP/1.1 at nginx's rate, HTTP/2 well ahead of it, and a tail at
# 500 connections within a fifth of nginx's.
awk '{rps[$1" "$2]=$3; p99[$1" "$2]=$6; cases[$1]=1} END {
  for (c in cases) if ((c" nginx") in rps && rps[c" nginx"] > 0) {
    target = (c ~ /h2/) ? 1.3 : 1.0
    printf "%-16s %10.2f %9.1f\n", c, rps[c" ours"] / rps[c" nginx"], target
  }
  for (c in cases) if (c ~ /c500/ && p99[c" nginx"] > 0)
    printf "%-16s %10.2f %9s\n", "p99-" c, p99[c" ours"] / p99[c" nginx"], "<=1.2"
}' "$results" | sort

# Idle connections: what each server holds for one (resident memory of all
# its processes, before and after; the goal for ours is at most 2 KB).
cat > "$work/idle.py" <<'EOF'
import os, socket, sys, time
name, port, n, pids = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
def fds():
    return sum(len(os.listdir("/proc/%s/fd" % p)) for p in pids)
def rss_kb():
    total = 0
    for p in pids:
        for line in open("/proc/%s/status" % p):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
before, rss_before = fds(), rss_kb()
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
deadline = time.time() + 30
while fds() - before < n and time.time() < deadline:
    time.sleep(0.2)
time.sleep(1)
rss_after = rss_kb()
print("%-6s %d idle connections: %.0f MB resident, +%.2f KB and %.2f descriptors each" %
      (name, n, rss_after / 1024, (rss_after - rss_before) / n, (fds() - before) / n))
EOF
echo
/usr/bin/python3 "$work/idle.py" ours "$ours_http" 10000 "$ours_pid"
nginx_master=$(cat "$work/nginx/nginx.pid")
/usr/bin/python3 "$work/idle.py" nginx "$nginx_http" 10000 "$nginx_master" $(pgrep -P "$nginx_master")
echo "idle connection: goal for ours at most 2 KB each"

# Many busy connections for a long while: every request must succeed.
out=$(wrk -t"$threads" -c1000 -d"${long_secs}s" "http://127.0.0.1:$ours_http/api/bench/json")
errors=$(awk '/Socket errors/ {print}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
total=$(awk '/requests in/ {print $1}' <<<"$out")
echo "1000 connections for ${long_secs} s: $total requests, ${errors:-no socket errors}, ${non2xx:-0} non-2xx"
