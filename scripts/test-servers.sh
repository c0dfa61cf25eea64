#!/usr/bin/env bash
# Starts and stops the servers the tests talk to, each in a private folder of
# STATE_DIR on a free loopback port, so that several test runs on one machine
# never share a server.
#
#   test-servers.sh start STATE_DIR   starts every server, writes STATE_DIR/env
#   test-servers.sh stop STATE_DIR    stops them; safe to call more than once
#   test-servers.sh redis-start DIR [PORT]
#                                     one more Redis server of its own in DIR
#                                     (on PORT, else a free port), for a test
#                                     that stops and starts its server; writes
#                                     DIR/env with GNSS_TEST_REDIS_HOST/PORT
#                                     (with DIR/requirepass present, the
#                                     server asks for that one-word password)
#   test-servers.sh redis-stop DIR    stops that server; safe to call again
#   test-servers.sh mysql-start DIR   one more MariaDB of its own in DIR, for a
#                                     test of database outages; writes DIR/env
#                                     with the GNSS_TEST_MYSQL_ lines
#   test-servers.sh mysql-stop DIR    stops it; safe to call again
#   test-servers.sh mysql-restart DIR starts it again on its data and port
#
# STATE_DIR/env holds KEY=value lines that the test command exports:
#   GNSS_TEST_MYSQL_HOST, GNSS_TEST_MYSQL_PORT, GNSS_TEST_MYSQL_SOCKET,
#   GNSS_TEST_MYSQL_USER, GNSS_TEST_MYSQL_PASSWORD, GNSS_TEST_MYSQL_DATABASE,
#   GNSS_TEST_REDIS_HOST, GNSS_TEST_REDIS_PORT,
#   GNSS_TEST_SERVERS_SCRIPT (this script, for redis-start and redis-stop),
#   GNSS_TEST_SERVERS_DIR (STATE_DIR: "stop" also stops every Redis server
#   that a test started in a folder of its own there)
#
# Each server has a start_<name> and a stop_<name> function and is named in
# `servers` below. Sourced from another script, this file only defines its
# functions (start_redis_server DIR PORT and stop_redis_server DIR start and
# stop one Redis server in a folder of its own).
set -euo pipefail

servers=(mysql redis)

usage() {
  echo "usage: $0 start|stop STATE_DIR | redis-start DIR [PORT] | redis-stop DIR | mysql-start|mysql-stop|mysql-restart DIR" >&2
  exit 2
}

log() { echo "test-servers: $*" >&2; }

# A loopback TCP port that nothing listens on right now. Another process may
# take it before the server binds it, so starters retry with a new port.
free_port() {
  /usr/bin/python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

# Waits until the process is gone (or has ended and only waits to be reaped);
# false after the given number of seconds.
wait_gone() {
  local pid=$1 seconds=$2 i
  for ((i = 0; i < seconds * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Ends a server: TERM, and KILL when it is still there after the given
# number of seconds.
stop_process() {
  local pid=$1 program=$2 seconds=$3
  kill -TERM "$pid" 2>/dev/null || return 0
  if ! wait_gone "$pid" "$seconds"; then
    log "$program $pid did not stop within $seconds s, killing it"
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 10 || true
  fi
}

# Reads a pid file and answers the pid only when that process still runs the
# expected program from this state folder (or the folder given third; a stale
# file or a reused pid is ignored).
live_pid() {
  local pidfile=$1 program=$2 folder=${3:-$state} pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$program.*$folder" || return 1
  echo "$pid"
}

# ---------------------------------------------------------------- MariaDB

mysql_user=gnss_test
mysql_database=gnss_test

# Starts mariadbd in the background on the folder's data and the port.
launch_mysqld() {
  local dir=$1 port=$2
  mariadbd --no-defaults --user=root \
    --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/mysqld.err" \
    --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
    --max-connections=500 --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
    --innodb-use-native-aio=0 --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci \
    >>"$dir/mysqld.out" 2>&1 &
}

start_mysql() {
  local dir="$state/mysql"
  local sock="$dir/mysqld.sock" pidfile="$dir/mysqld.pid" errlog="$dir/mysqld.err"
  local password port pid attempt i
  mkdir -p "$dir/data" "$dir/tmp"
  password=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(12))')

  if ! mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1; then
    log "mariadb-install-db failed:"
    cat "$dir/install.log" >&2
    return 1
  fi

  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$(free_port)
    rm -f "$pidfile" "$sock"
    : >"$errlog"
    launch_mysqld "$dir" "$port"
    pid=$!
    echo "$pid" >"$dir/launch.pid"
    # Wait until it answers on its socket, or has died (port taken, ...).
    for ((i = 0; i < 600; i++)); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if mariadb --no-defaults -S "$sock" -uroot -e "select 1" >/dev/null 2>&1; then
        break
      fi
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && mariadb --no-defaults -S "$sock" -uroot -e "select 1" >/dev/null 2>&1; then
      break
    fi
    if kill -0 "$pid" 2>/dev/null; then
      log "mariadbd did not answer within 60 s:"
      tail -n 30 "$errlog" >&2
      kill -TERM "$pid" 2>/dev/null || true
      wait_gone "$pid" 30 || kill -KILL "$pid" 2>/dev/null || true
      return 1
    fi
    if grep -q -i "address already in use\|Can't start server: Bind" "$errlog"; then
      log "port $port was taken, trying another"
      continue
    fi
    log "mariadbd ended at start:"
    tail -n 30 "$errlog" >&2
    return 1
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    log "mariadbd found no free port"
    return 1
  fi

  mariadb --no-defaults -S "$sock" -uroot <<EOF
CREATE USER '$mysql_user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$mysql_user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$mysql_user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$mysql_user'@'localhost' WITH GRANT OPTION;
CREATE DATABASE $mysql_database CHARACTER SET utf8mb4;
FLUSH PRIVILEGES;
EOF

  cat >>"$state/env" <<EOF
GNSS_TEST_MYSQL_HOST=127.0.0.1
GNSS_TEST_MYSQL_PORT=$port
GNSS_TEST_MYSQL_SOCKET=$sock
GNSS_TEST_MYSQL_USER=$mysql_user
GNSS_TEST_MYSQL_PASSWORD=$password
GNSS_TEST_MYSQL_DATABASE=$mysql_database
EOF
  log "MariaDB on 127.0.0.1:$port (socket $sock)"
}

stop_mysql() {
  local dir="$state/mysql" pid
  [ -d "$dir" ] || return 0
  pid=$(live_pid "$dir/mysqld.pid" mariadbd) || pid=$(live_pid "$dir/launch.pid" mariadbd) || return 0
  stop_process "$pid" mariadbd 60
  rm -f "$dir/mysqld.pid" "$dir/launch.pid"
}

# Starts the stopped MariaDB of the state folder again on its data and port.
restart_mysql() {
  local dir="$state/mysql" port pid i
  [ -d "$dir/data" ] || return 1
  stop_mysql
  port=$(sed -n 's/^GNSS_TEST_MYSQL_PORT=//p' "$state/env")
  rm -f "$dir/mysqld.sock"
  launch_mysqld "$dir" "$port"
  pid=$!
  echo "$pid" >"$dir/launch.pid"
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    if mariadb --no-defaults -S "$dir/mysqld.sock" -uroot -e "select 1" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  log "mariadbd did not start again:"
  tail -n 30 "$dir/mysqld.err" >&2
  return 1
}

# ---------------------------------------------------------------- Redis

# PING of the Redis server on 127.0.0.1:PORT, with the password PASS when
# one is given (through the environment, so it shows on no command line).
redis_ping() {
  local port=$1 pass=${2:-}
  if [ -n "$pass" ]; then
    REDISCLI_AUTH=$pass redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null
  else
    redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null
  fi
}

# Starts redis-server in DIR (made when missing) on 127.0.0.1:PORT, or on a
# free port when PORT is empty; sets redis_port. Nothing is saved to disk.
# With DIR/requirepass present, the server requires its one-word password.
start_redis_server() {
  local dir=$1 want_port=${2:-} conf pidfile logfile port pid attempt i pass="" auth_line=""
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  conf="$dir/redis.conf" pidfile="$dir/redis.pid" logfile="$dir/redis.log"
  if [ -f "$dir/requirepass" ]; then
    pass=$(cat "$dir/requirepass")
    auth_line="requirepass $pass"
  fi
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=${want_port:-$(free_port)}
    rm -f "$pidfile"
    : >"$logfile"
    # The folder stays in the command line (no process title), so that
    # live_pid can tell this server from any other.
    cat >"$conf" <<EOF
bind 127.0.0.1
port $port
protected-mode yes
dir $dir
pidfile $pidfile
logfile $logfile
daemonize no
set-proc-title no
save ""
appendonly no
databases 1
$auth_line
EOF
    redis-server "$conf" >>"$dir/redis.out" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/launch.pid"
    for ((i = 0; i < 600; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      [ "$(redis_ping "$port" "$pass")" = PONG ] && break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null && [ "$(redis_ping "$port" "$pass")" = PONG ]; then
      redis_port=$port
      log "Redis on 127.0.0.1:$port ($dir)"
      return 0
    fi
    if kill -0 "$pid" 2>/dev/null; then
      log "redis-server did not answer within 30 s:"
      tail -n 20 "$logfile" >&2
      kill -TERM "$pid" 2>/dev/null || true
      wait_gone "$pid" 10 || kill -KILL "$pid" 2>/dev/null || true
      return 1
    fi
    if [ -z "$want_port" ] && grep -q -i "address already in use" "$logfile"; then
      log "port $port was taken, trying another"
      continue
    fi
    log "redis-server ended at start:"
    tail -n 20 "$logfile" >&2
    return 1
  done
  log "redis-server found no free port"
  return 1
}

# Stops the redis-server of DIR; safe when none runs.
stop_redis_server() {
  local dir=$1 pid
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  pid=$(live_pid "$dir/redis.pid" redis-server "$dir") || pid=$(live_pid "$dir/launch.pid" redis-server "$dir") || return 0
  stop_process "$pid" redis-server 30
  rm -f "$dir/redis.pid" "$dir/launch.pid"
}

start_redis() {
  start_redis_server "$state/redis" "" || return 1
  cat >>"$state/env" <<EOF
GNSS_TEST_REDIS_HOST=127.0.0.1
GNSS_TEST_REDIS_PORT=$redis_port
GNSS_TEST_SERVERS_SCRIPT=$script_path
GNSS_TEST_SERVERS_DIR=$state
EOF
}

stop_redis() {
  local d
  stop_redis_server "$state/redis"
  for d in "$state"/*/; do
    [ -f "$d/redis.conf" ] && stop_redis_server "$d"
  done
  return 0
}

# ---------------------------------------------------------------- main

# Sourced: only the functions.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

script_path=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
action=${1:-}
state=${2:-}
[ -n "$state" ] || usage

case "$action" in
  start)
    [ $# -eq 2 ] || usage
    mkdir -p "$state"
    state=$(cd "$state" && pwd)
    : >"$state/env"
    for s in "${servers[@]}"; do
      if ! "start_$s"; then
        log "starting $s failed; stopping what was started"
        for t in "${servers[@]}"; do "stop_$t" || true; done
        exit 1
      fi
    done
    ;;
  stop)
    [ $# -eq 2 ] || usage
    [ -d "$state" ] || exit 0
    state=$(cd "$state" && pwd)
    for s in "${servers[@]}"; do "stop_$s" || true; done
    ;;
  redis-start)
    [ $# -ge 2 ] && [ $# -le 3 ] || usage
    start_redis_server "$state" "${3:-}"
    cat >"$(cd "$state" && pwd)/env" <<EOF
GNSS_TEST_REDIS_HOST=127.0.0.1
GNSS_TEST_REDIS_PORT=$redis_port
EOF
    ;;
  redis-stop)
    [ $# -eq 2 ] || usage
    stop_redis_server "$state"
    ;;
  mysql-start | mysql-stop | mysql-restart)
    [ $# -eq 2 ] || usage
    mkdir -p "$state"
    state=$(cd "$state" && pwd)
    case "$action" in
      mysql-start) : >"$state/env"; start_mysql ;;
      mysql-stop) stop_mysql ;;
      mysql-restart) restart_mysql ;;
    esac
    ;;
  *)
    usage
    ;;
esac
