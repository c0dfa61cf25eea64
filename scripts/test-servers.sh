#!/usr/bin/env bash
# Starts and stops the servers the tests talk to, each in a private folder of
# STATE_DIR on a free loopback port, so that several test runs on one machine
# never share a server.
#
#   test-servers.sh start STATE_DIR   starts every server, writes STATE_DIR/env
#   test-servers.sh stop STATE_DIR    stops them; safe to call more than once
#
# STATE_DIR/env holds KEY=value lines that the test command exports:
#   GNSS_TEST_MYSQL_HOST, GNSS_TEST_MYSQL_PORT, GNSS_TEST_MYSQL_SOCKET,
#   GNSS_TEST_MYSQL_USER, GNSS_TEST_MYSQL_PASSWORD, GNSS_TEST_MYSQL_DATABASE
#
# Each server has a start_<name> and a stop_<name> function and is named in
# `servers` below; a further server (Redis) joins the same way.
set -euo pipefail

servers=(mysql)

usage() {
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
state=$2
[ -n "$state" ] || usage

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

# Waits until the process is gone; false after the given number of seconds.
wait_gone() {
  local pid=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Reads a pid file and answers the pid only when that process still runs the
# expected program from this state folder (a stale file or a reused pid is
# ignored).
live_pid() {
  local pidfile=$1 program=$2 pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$program.*$state" || return 1
  echo "$pid"
}

# ---------------------------------------------------------------- MariaDB

mysql_user=gnss_test
mysql_database=gnss_test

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
    mariadbd --no-defaults --user=root \
      --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --socket="$sock" --pid-file="$pidfile" --log-error="$errlog" \
      --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
      --max-connections=500 --innodb-buffer-pool-size=64M \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
      --innodb-use-native-aio=0 --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci \
      >>"$dir/mysqld.out" 2>&1 &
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
GRANT ALL PRIVILEGES ON *.* TO '$mysql_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$mysql_user'@'localhost';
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
  kill -TERM "$pid" 2>/dev/null || return 0
  if ! wait_gone "$pid" 60; then
    log "mariadbd $pid did not stop within 60 s, killing it"
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 10 || true
  fi
  rm -f "$dir/mysqld.pid" "$dir/launch.pid"
}

# ---------------------------------------------------------------- main

case "$action" in
  start)
    mkdir -p "$state"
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
    [ -d "$state" ] || exit 0
    for s in "${servers[@]}"; do "stop_$s" || true; done
    ;;
  *)
    usage
    ;;
esac
