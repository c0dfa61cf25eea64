#!/usr/bin/env bash
# The whole service's resident memory around a burst of connections: starts
# private MariaDB and Redis servers (scripts/test-servers.sh) with the sample
# station network, the service of a Release build on a free loopback port,
# runs bench/burst_rss.py against it with the options given, and stops it
# all again.
#
#   bash bench/service_burst_rss.sh [BUILD_DIR] [burst_rss.py options]
#
# BUILD_DIR (default build/release, as scripts/build.sh makes it) holds
# src/app/gnss-caster. For example, 1,000 connections of session reports
# and a quarter of an hour after:
#
#   bash bench/service_burst_rss.sh build/release --connections 1000 --after 900 --every 60 --smaps
#
# GNSS_BURST_KEEP=1 keeps the state folder (the service's log/) and prints it.
# GNSS_BURST_SERVICE_ENV="NAME=value ..." sets these for the service alone
# (to compare allocator settings, GLIBC_TUNABLES=glibc.malloc.arena_max=2).
# GNSS_BURST_SERVICE_CPUS and GNSS_BURST_LOAD_CPUS ("13", "8-11") pin the
# service and the load to those cores (taskset); unset, they run anywhere.
#
# Mixed routes for a minute, the service on one core and the load on another
# of a shared 15-core machine:
#
#   GNSS_BURST_SERVICE_CPUS=13 GNSS_BURST_LOAD_CPUS=14 bash bench/service_burst_rss.sh build/release \
#     --load routes --connections 1000 --seconds 60 --after 180 --every 60 --smaps
#
# went 23.9 MiB before, 135.8 MiB at its peak, 54.8 MiB one and three
# minutes after with the exchanges kept per event loop and freed once idle;
# 23.8, 267.1, 113.8 and 113.8 MiB while every loop thread kept its own for
# good (docs/operating.md, "Memory").
set -euo pipefail
# Bash reads a script as it runs it: the whole run sits in a function, read
# before it starts, so editing this file meanwhile changes nothing.
main() {
  cd "$(dirname "$0")/.."
  root=$(pwd)
  . scripts/service-config.sh
  build=build/release
  if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
    build=$1
    shift
  fi
  [[ "$build" = /* ]] || build="$root/$build"
  entry="$build/src/app/gnss-caster"
  [ -x "$entry" ] || { echo "service_burst_rss: no $entry (build it first)" >&2; exit 2; }
  # A thousand connections need descriptors on both sides.
  ulimit -n "$(ulimit -Hn)"

  state=$(mktemp -d /tmp/gnss-burst-rss.XXXXXX)
  service_pid=""
  cleanup() {
    if [ -n "$service_pid" ]; then
      kill -TERM "$service_pid" 2>/dev/null || true
      wait "$service_pid" 2>/dev/null || true
    fi
    bash scripts/test-servers.sh stop "$state" || true
    if [ "${GNSS_BURST_KEEP:-0}" = 1 ]; then
      echo "service_burst_rss: state kept in $state" >&2
    else
      rm -rf "$state"
    fi
  }
  trap cleanup EXIT

  bash scripts/test-servers.sh start "$state" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$state/env"
  set +a

  sql() { mariadb --no-defaults -S "$GNSS_TEST_MYSQL_SOCKET" -uroot "$@"; }
  host_db=gnss_host
  # The session tables' database is always this one (data source "data").
  session_db=reze-rad-uzeve-zazi
  sql -e "CREATE DATABASE $host_db CHARACTER SET utf8mb4; CREATE DATABASE \`$session_db\` CHARACTER SET utf8mb4;"
  sql "$host_db" <scripts/users-schema.sql
  sql "$host_db" <scripts/station-schema.sql
  {
    echo "SET @redis_addr = '$GNSS_TEST_REDIS_HOST:$GNSS_TEST_REDIS_PORT', @switch_key = 'burst-switch-key';"
    cat scripts/sample-network.sql
  } | sql "$host_db"

  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  key=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')
  work="$state/work"
  mkdir -p "$work"
  ln -s "$root/webroot" "$work/webroot"
  cp config/app.res "$work/app.res"
  cat >"$work/app.config.json" <<EOF
{
  "http": {"addr": "127.0.0.1:$port", "max-conns-per-address": 1000000, "max-conns-per-network": 1000000},
  "ws-url": "ws://127.0.0.1:$port/ws/mq",
  "token-key": "$key",
  "internal-key": "$key"
}
EOF
  dsn="$GNSS_TEST_MYSQL_USER:$GNSS_TEST_MYSQL_PASSWORD@tcp(127.0.0.1:$GNSS_TEST_MYSQL_PORT)"
  write_datasource_config "$work/datasource.config.json" "$dsn" "$host_db" "$session_db"
  write_log_config "$work/log.xml" INFO

  # shellcheck disable=SC2086
  pin_service=()
  pin_load=()
  [ -z "${GNSS_BURST_SERVICE_CPUS:-}" ] || pin_service=(taskset -c "$GNSS_BURST_SERVICE_CPUS")
  [ -z "${GNSS_BURST_LOAD_CPUS:-}" ] || pin_load=(taskset -c "$GNSS_BURST_LOAD_CPUS")
  (cd "$work" && exec "${pin_service[@]}" env ${GNSS_BURST_SERVICE_ENV:-} "$entry" >"$state/service.out" 2>&1) &
  service_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    kill -0 "$service_pid" 2>/dev/null || { echo "service_burst_rss: the service ended at start" >&2; cat "$state/service.out" >&2; exit 1; }
    sleep 0.1
  done
  # Let the start-up's own work (templates, Redis, the topic clients) settle.
  sleep 5
  "${pin_load[@]}" /usr/bin/python3 bench/burst_rss.py "$service_pid" "127.0.0.1:$port" --key "$key" "$@"
}

main "$@"
