#!/usr/bin/env bash
# Measures the service's HTTP stack against nginx on loopback where the
# servers, not the load, are the limit: both servers pinned to the same
# cores (a quarter of the CPUs this script may use, at least one; nginx with
# one worker per core, ours with its event loops sized to the cores it may
# use), the load generator on the other cores. Cases: a JSON route
# ({"code":0,"msg":"成功"}) and a 4 KiB static file, with wrk (HTTP/1.1
# keep-alive, 50 and 500 connections, and a new connection per request) and
# h2load (HTTP/2 over TLS, 10 connections of 10 streams). Prints for each
# case and server the requests per second, latency percentiles, the CPU time
# of the server's processes per request (user and system) and the load
# average at the case's start, then the ratios ours/nginx beside their goals;
# then our server's memory and descriptors with 10,000 idle connections and
# the failures of 1,000 connections for 60 s (GNSS_BENCH_LONG_SECS).
#   bash bench/http_bench.sh [seconds per run, default 10]
# GNSS_BENCH_SERVER_CPUS and GNSS_BENCH_LOAD_CPUS ("8-11", "12,13") choose
# the cores; GNSS_BENCH_STRACE=1 adds the system calls per request of both
# servers for a kept connection and for a new connection per request, each
# counted by strace over a separate short run (GNSS_BENCH_STRACE_SECS, 3 s):
# strace slows a server down, so those runs give counts, not speeds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-10}
long_secs=${GNSS_BENCH_LONG_SECS:-60}
strace_secs=${GNSS_BENCH_STRACE_SECS:-3}
# 10,000 idle connections and 1,000 busy ones need descriptors on both sides.
ulimit -n "$(ulimit -Hn)"

# "0-3,8,10-11" as one CPU number a line.
expand_cpus() {
  tr ',' '\n' <<<"$1" | awk -F- 'NF == 1 && $1 != "" {print $1} NF == 2 {for (c = $1; c <= $2; c++) print c}'
}
# CPU numbers a line as a list for taskset.
join_cpus() { paste -sd, -; }
mapfile -t usable < <(expand_cpus "$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)")
if [ -n "${GNSS_BENCH_SERVER_CPUS:-}" ]; then
  mapfile -t server_cpus < <(expand_cpus "$GNSS_BENCH_SERVER_CPUS")
else
  # The last quarter (rounded, at least one): the first cores are where
  # interrupts and the rest of the machine's work go first.
  quarter=$(( (${#usable[@]} + 2) / 4 ))
  [ "$quarter" -ge 1 ] || quarter=1
  server_cpus=("${usable[@]: -$quarter}")
fi
if [ -n "${GNSS_BENCH_LOAD_CPUS:-}" ]; then
  mapfile -t load_cpus < <(expand_cpus "$GNSS_BENCH_LOAD_CPUS")
else
  mapfile -t load_cpus < <(printf '%s\n' "${usable[@]}" | grep -vxF -f <(printf '%s\n' "${server_cpus[@]}") || true)
fi
if [ "${#server_cpus[@]}" -eq 0 ]; then echo "bench: no server cores" >&2; exit 2; fi
if [ "${#load_cpus[@]}" -eq 0 ]; then
  echo "bench: no core left for the load; it shares the servers' cores, so the figures measure both" >&2
  load_cpus=("${server_cpus[@]}")
fi
server_list=$(printf '%s\n' "${server_cpus[@]}" | join_cpus)
load_list=$(printf '%s\n' "${load_cpus[@]}" | join_cpus)
server_n=${#server_cpus[@]}
load_n=${#load_cpus[@]}
# wrk needs a connection per thread, h2load a connection per thread too.
h2_threads=$(( load_n < 10 ? load_n : 10 ))
clk_tck=$(getconf CLK_TCK)
echo "servers on CPUs $server_list ($server_n), load on CPUs $load_list ($load_n wrk and $h2_threads h2load threads)"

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

# Under taskset the server's loops follow its mask: one per server core.
taskset -c "$server_list" "$root/build/bench/bench/http_bench_server" "127.0.0.1:$ours_http" "127.0.0.1:$ours_https" "$work/www" \
  "$work/cert.pem" "$work/key.pem" &
ours_pid=$!
pids+=($ours_pid)

# Room for the 10,000 idle connections in one worker, as in ours.
worker_conns=$(( $(ulimit -n) < 16384 ? $(ulimit -n) : 16384 ))
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes $server_n;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $worker_conns; }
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
taskset -c "$server_list" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)

wait_port "http://127.0.0.1:$ours_http/file4k.txt"
wait_port "http://127.0.0.1:$nginx_http/file4k.txt"
for port in $ours_http $nginx_http; do
  curl -sf "http://127.0.0.1:$port/api/bench/json" | grep -q '"code":0' || { echo "bench: bad JSON reply on $port" >&2; exit 1; }
  curl -sf "http://127.0.0.1:$port/file4k.txt" | cmp -s - "$work/www/file4k.txt" || { echo "bench: bad file on $port" >&2; exit 1; }
done

# Every process of each server, whose CPU time is counted: ours is one,
# nginx a master and its workers.
nginx_master=$(cat "$work/nginx/nginx.pid")
ours_pids=("$ours_pid")
mapfile -t nginx_pids < <(echo "$nginx_master"; pgrep -P "$nginx_master")
if [ "${#nginx_pids[@]}" -ne $(( server_n + 1 )) ]; then
  echo "bench: nginx runs ${#nginx_pids[@]} processes, not a master and $server_n workers" >&2
fi
server_pids() { if [ "$1" = ours ]; then echo "${ours_pids[@]}"; else echo "${nginx_pids[@]}"; fi; }
# User and system clock ticks of the processes so far (fields 14 and 15 of
# /proc/<pid>/stat, after the name in parentheses; a process's ticks hold
# those of its threads, ended ones included).
cpu_ticks() {
  local total=0 p line fields
  for p in "$@"; do
    line=$(cat "/proc/$p/stat")
    read -r -a fields <<<"${line##*) }"
    total=$(( total + fields[11] + fields[12] ))
  done
  echo "$total"
}
# CPU microseconds per request from the ticks spent and the requests served.
cpu_us() { awk -v t="$1" -v n="$2" -v hz="$clk_tck" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }'; }
load_now() { cut -d' ' -f1 /proc/loadavg; }

results="$work/results.txt"
: > "$results"

# One line per run: name server rps p50 p90 p99 (latencies in ms), CPU us
# per request, the load average at its start.
run_wrk() {
  local name=$1 server=$2 conns=$3 url=$4
  shift 4
  local out load before after threads=$(( load_n < conns ? load_n : conns ))
  load=$(load_now)
  # shellcheck disable=SC2046
  before=$(cpu_ticks $(server_pids "$server"))
  out=$(taskset -c "$load_list" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url")
  # shellcheck disable=SC2046
  after=$(cpu_ticks $(server_pids "$server"))
  if grep -q "Non-2xx" <<<"$out"; then echo "bench: $server answered non-2xx on $url" >&2; fi
  local rps p50 p90 p99 total
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$name $server $rps $(to_ms "$p50") $(to_ms "$p90") $(to_ms "$p99") $(cpu_us $(( after - before )) "$total") $load" >> "$results"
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
  local out load before after
  load=$(load_now)
  # shellcheck disable=SC2046
  before=$(cpu_ticks $(server_pids "$server"))
  out=$(taskset -c "$load_list" h2load -D "$secs" -c 10 -m 10 -t "$h2_threads" --log-file="$work/h2load.log" "$url" 2>&1)
  # shellcheck disable=SC2046
  after=$(cpu_ticks $(server_pids "$server"))
  local rps total
  rps=$(awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) {gsub(",", "", $(i-1)); print $(i-1)}}' <<<"$out")
  total=$(awk '/^requests:/ {print $8}' <<<"$out")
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
  echo "$name $server $rps $pct $(cpu_us $(( after - before )) "${total:-0}") $load" >> "$results"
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
printf "%-16s %-6s %12s %9s %9s %9s %9s %6s\n" case server req/s p50-ms p90-ms p99-ms cpu-us/req load
awk '{printf "%-16s %-6s %12s %9s %9s %9s %9s %6s\n", $1, $2, $3, $4, $5, $6, $7, $8}' "$results"
echo
# The goals: over HTTP/1.1 kept connections at least nginx's rate for at
# most its CPU per request, a new connection per request at least its rate,
# HTTP/2 well ahead of it, and a tail at 500 connections within a fifth.
printf "%-16s %12s %9s %12s %9s\n" "ours/nginx" req/s "at least" cpu-us/req "at most"
awk '{rps[$1" "$2]=$3; cpu[$1" "$2]=$7; cases[$1]=1} END {
  for (c in cases) if ((c" nginx") in rps && rps[c" nginx"] > 0) {
    target = (c ~ /h2/) ? "1.3" : "1.0"
    cpu_goal = (c ~ /h1-c[0-9]/) ? "1.0" : "-"
    cpu_ratio = (cpu[c" nginx"] > 0 && cpu[c" ours"] != "-") ? sprintf("%.2f", cpu[c" ours"] / cpu[c" nginx"]) : "-"
    printf "%-16s %12.2f %9s %12s %9s\n", c, rps[c" ours"] / rps[c" nginx"], target, cpu_ratio, cpu_goal
  }
}' "$results" | sort
printf "%-16s %12s %9s\n" "ours/nginx" p99 "at most"
awk '{p99[$1" "$2]=$6; cases[$1]=1} END {
  for (c in cases) if (c ~ /c500/ && p99[c" nginx"] > 0)
    printf "%-16s %12.2f %9s\n", c, p99[c" ours"] / p99[c" nginx"], "1.2"
}' "$results" | sort

# System calls per request (GNSS_BENCH_STRACE=1): strace follows every
# thread and process of one server while wrk runs a short while, and the
# calls it counted are divided by the requests wrk saw answered meanwhile.
strace_case() {
  local name=$1 server=$2 url=$3
  shift 3
  local out total calls traced
  # shellcheck disable=SC2046
  traced=$(server_pids "$server" | tr ' ' ',')
  strace -c -f -o "$work/strace.$server" -p "$traced" 2> "$work/strace.err" &
  local strace_pid=$!
  pids+=("$strace_pid")
  # Attached once it has said so for every process given.
  for _ in $(seq 1 100); do
    [ "$(grep -c attached "$work/strace.err" 2>/dev/null)" -ge "$(tr ',' '\n' <<<"$traced" | wc -l)" ] && break
    sleep 0.1
  done
  out=$(taskset -c "$load_list" wrk -t"$(( load_n < 50 ? load_n : 50 ))" -c50 -d"${strace_secs}s" "$@" "$url")
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  calls=$(awk '$NF == "total" {print $4}' "$work/strace.$server")
  # The six most frequent calls, each per request.
  local top
  top=$(awk -v n="$total" '$1 ~ /^[0-9.]+$/ && $NF != "total" {print $4, $NF}' "$work/strace.$server" | sort -rn | head -6 |
    awk -v n="$total" '{printf "%s%s %.2f", (NR > 1 ? ", " : ""), $2, $1 / n}')
  local per
  per=$(awk -v c="${calls:-0}" -v n="${total:-0}" 'BEGIN { printf "%.2f", (n > 0 ? c / n : 0) }')
  echo "$name $server $per" >> "$work/syscalls.txt"
  printf "%-16s %-6s %6s calls/req over %s requests: %s\n" "$name" "$server" "$per" "$total" "$top"
}
if [ "${GNSS_BENCH_STRACE:-0}" = 1 ]; then
  echo
  echo "system calls per request (strace -c -f, ${strace_secs} s of wrk at 50 connections; goal: within nginx's plus a half)"
  strace_case json-h1-c50 ours "http://127.0.0.1:$ours_http/api/bench/json"
  strace_case json-h1-c50 nginx "http://127.0.0.1:$nginx_http/api/bench/json"
  strace_case json-h1-close ours "http://127.0.0.1:$ours_http/api/bench/json" -H "Connection: close"
  strace_case json-h1-close nginx "http://127.0.0.1:$nginx_http/api/bench/json" -H "Connection: close"
  awk '{n[$1" "$2]=$3; cases[$1]=1} END {
    for (c in cases) if (n[c" nginx"] > 0)
      printf "%-16s ours/nginx %.2f, at most 1.5 (ours %s, nginx %s)\n", c, n[c" ours"] / n[c" nginx"], n[c" ours"], n[c" nginx"]
  }' "$work/syscalls.txt" | sort
fi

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
taskset -c "$load_list" /usr/bin/python3 "$work/idle.py" ours "$ours_http" 10000 "${ours_pids[@]}"
taskset -c "$load_list" /usr/bin/python3 "$work/idle.py" nginx "$nginx_http" 10000 "${nginx_pids[@]}"
echo "idle connection: goal for ours at most 2 KB each"

# Many busy connections for a long while: every request must succeed.
out=$(taskset -c "$load_list" wrk -t"$load_n" -c1000 -d"${long_secs}s" "http://127.0.0.1:$ours_http/api/bench/json")
errors=$(awk '/Socket errors/ {print}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
total=$(awk '/requests in/ {print $1}' <<<"$out")
echo "1000 connections for ${long_secs} s: $total requests, ${errors:-no socket errors}, ${non2xx:-0} non-2xx"
