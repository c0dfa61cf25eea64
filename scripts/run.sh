#!/usr/bin/env bash
# Installs what is missing, builds the Release build and runs the service on
# 127.0.0.1:8080 against a local MariaDB and Redis. Everything the run needs
# lives in .run/ under the checkout and is kept between runs:
#   .run/mysql/   the database server's files, its socket and the password
#   .run/redis/   the Redis server's files and its configuration
#   .run/work/    the service's working folder: app.config.json,
#                 datasource.config.json and log.xml (written anew on every
#                 run), app.res (the sample config/app.res when missing),
#                 log/, webroot
#   .run/api-key  the sample operator's API key
#   .run/operator-password  the sample operator's password
#   .run/token-key  the key that signs the session tokens
#   .run/switch-key the key of the sample network's station switch
#   .run/internal-key  the key the outside services, the casters and the
#                 topic hub's clients present ("internal-key")
#   .run/redis-password  the password of the sample Redis (requirepass), also
#                 in the sample's Redis address ("redis_addr_conf")
#
#   bash scripts/run.sh        start the servers when they are not running,
#                              then the service in the foreground
#   bash scripts/run.sh stop   stop the service when it runs, then the local
#                              MariaDB and Redis; exits 1 when one of them
#                              could not be stopped
#
# Each server keeps the port it was started with in its folder
# (.run/mysql/port, .run/redis/port), and the service its pid
# (.run/service.pid): "stop" stops those, whatever the port variables say
# then, and a start with other ports while they run is refused.
#
# The database gets the sample station network of scripts/sample-network.sql
# while its tables are empty.
#
# The ports can be changed with GNSS_RUN_HTTP_PORT (8080), GNSS_RUN_MYSQL_PORT
# (13306) and GNSS_RUN_REDIS_PORT (16379).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/service-config.sh
run="$root/.run"
http_port=${GNSS_RUN_HTTP_PORT:-8080}
mysql_port=${GNSS_RUN_MYSQL_PORT:-13306}
redis_port=${GNSS_RUN_REDIS_PORT:-16379}
# They reach SQL texts and configuration files: numbers only.
for port in "$http_port" "$mysql_port" "$redis_port"; do
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
    echo "run: not a port: $port" >&2
    exit 2
  fi
done
listen=127.0.0.1:$http_port
mysql_user=gnss
host_db=gnss_host
# The session tables are made through data source "data", which the service
# always opens on this database, and written through "gnss": both name it.
session_db=reze-rad-uzeve-zazi

log() { echo "run: $*" >&2; }

# The pid in the file when that process still runs with a command line that
# matches the pattern (a stale file or a reused pid is ignored).
live_pid() {
  local pidfile=$1 pattern=$2 pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$pattern" || return 1
  echo "$pid"
}

# Whether the process runs; one that ended but is not reaped yet (MariaDB's
# parent is the service once run.sh has become it) counts as ended.
running() {
  local state
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# A pid file that is there but cannot be read hides a server that may run.
pidfile_readable() {
  [ ! -e "$1" ] || [ -r "$1" ] && return 0
  log "cannot read $1"
  return 1
}

# Ends the process: SIGTERM, then SIGKILL after 60 s; fails when it still
# runs after that.
stop_pid() {
  local pid=$1 name=$2 i
  if ! kill -TERM "$pid" 2>/dev/null; then
    running "$pid" || return 0
    log "$name (pid $pid) cannot be signalled"
    return 1
  fi
  for ((i = 0; i < 600; i++)); do
    running "$pid" || return 0
    sleep 0.1
  done
  log "$name (pid $pid) did not stop within 60 s, killing it"
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    running "$pid" || return 0
    sleep 0.1
  done
  log "$name (pid $pid) still runs"
  return 1
}

# The port a server of .run was started with (its folder's "port"), else the
# one asked for now (a folder of a run before the ports were kept).
started_port() {
  local dir=$1 asked=$2 port
  port=$(cat "$dir/port" 2>/dev/null || true)
  if [[ "$port" =~ ^[0-9]{1,5}$ ]]; then echo "$port"; else echo "$asked"; fi
}

# Whether a server of .run that already runs serves another port than the one
# asked for now (logged): the start is refused then, before anything
# starts, as the service would not reach the server.
other_port() {
  local name=$1 dir=$2 asked=$3 variable=$4 port
  port=$(started_port "$dir" "$asked")
  [ "$port" = "$asked" ] && return 1
  log "$name of .run already runs on 127.0.0.1:$port; stop it first (bash scripts/run.sh stop) or set $variable=$port"
}

secret() { /usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))'; }

# ---------------------------------------------------------------- MariaDB

mysql_dir="$run/mysql"
mysql_sock="$mysql_dir/mysqld.sock"

root_sql() { mariadb --no-defaults -S "$mysql_sock" -uroot "$@"; }

start_mysql() {
  local pid i
  mkdir -p "$mysql_dir/tmp"
  if live_pid "$mysql_dir/mysqld.pid" "mariadbd.*$mysql_dir" >/dev/null; then
    log "MariaDB already runs on 127.0.0.1:$mysql_port"
    return 0
  fi
  if [ ! -d "$mysql_dir/data/mysql" ]; then
    rm -rf "$mysql_dir/data"
    mariadb-install-db --no-defaults --user=root --datadir="$mysql_dir/data" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      >"$mysql_dir/install.log" 2>&1 || { cat "$mysql_dir/install.log" >&2; return 1; }
  fi
  # Its own session: a Ctrl-C on the service does not reach it.
  setsid mariadbd --no-defaults --user=root \
    --datadir="$mysql_dir/data" --tmpdir="$mysql_dir/tmp" \
    --socket="$mysql_sock" --pid-file="$mysql_dir/mysqld.pid" --log-error="$mysql_dir/mysqld.err" \
    --bind-address=127.0.0.1 --port="$mysql_port" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    </dev/null >>"$mysql_dir/mysqld.out" 2>&1 &
  pid=$!
  for ((i = 0; i < 600; i++)); do
    root_sql -e "select 1" >/dev/null 2>&1 && break
    if ! kill -0 "$pid" 2>/dev/null; then
      log "MariaDB ended at start (port $mysql_port taken? set GNSS_RUN_MYSQL_PORT):"
      tail -n 20 "$mysql_dir/mysqld.err" >&2
      return 1
    fi
    sleep 0.1
  done
  root_sql -e "select 1" >/dev/null || { log "MariaDB did not answer within 60 s"; return 1; }
  echo "$mysql_port" >"$mysql_dir/port"
  log "MariaDB on 127.0.0.1:$mysql_port"
}

# The service's user, its two databases, the tables and the sample rows; safe
# to run again.
prepare_mysql() {
  local password key operator_password
  if [ ! -s "$mysql_dir/password" ]; then
    (umask 077 && secret >"$mysql_dir/password")
  fi
  password=$(cat "$mysql_dir/password")
  if [ ! -s "$run/operator-password" ]; then
    (umask 077 && secret >"$run/operator-password")
  fi
  if [ ! -s "$run/api-key" ]; then
    (umask 077 && secret >"$run/api-key")
  fi
  if [ ! -s "$run/switch-key" ]; then
    (umask 077 && secret >"$run/switch-key")
  fi
  key=$(cat "$run/api-key")
  operator_password=$(cat "$run/operator-password")
  root_sql <<EOF
CREATE DATABASE IF NOT EXISTS $host_db CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS \`$session_db\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$mysql_user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$mysql_user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $host_db.* TO '$mysql_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON $host_db.* TO '$mysql_user'@'localhost';
GRANT ALL PRIVILEGES ON \`$session_db\`.* TO '$mysql_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$session_db\`.* TO '$mysql_user'@'localhost';
FLUSH PRIVILEGES;
EOF
  root_sql "$host_db" <scripts/users-schema.sql
  root_sql "$host_db" <scripts/station-schema.sql
  root_sql "$host_db" <scripts/queue-schema.sql
  root_sql "$session_db" <scripts/queue-schema.sql
  # The sample operator (level 9 sees every owner's rows) and its API key.
  root_sql "$host_db" <<EOF
INSERT INTO sys_users (FID, FPass, FLevel) VALUES ('operator', '$operator_password', '9')
  ON DUPLICATE KEY UPDATE FPass = VALUES(FPass), FLevel = VALUES(FLevel);
INSERT INTO users_key (fkey, fuser, fendtime) VALUES ('$key', 'operator', NOW() + INTERVAL 10 YEAR)
  ON DUPLICATE KEY UPDATE fuser = VALUES(fuser), fendtime = VALUES(fendtime);
EOF
  # The sample station network, while its tables are empty. The values are
  # our own: hexadecimal digits and a checked port.
  {
    echo "SET @redis_addr = '127.0.0.1:$redis_port', @switch_key = '$(cat "$run/switch-key")',"
    echo "  @redis_password = '$(redis_password)';"
    cat scripts/sample-network.sql
  } | root_sql "$host_db"
}

stop_mysql() {
  local pid
  pidfile_readable "$mysql_dir/mysqld.pid" || return 1
  pid=$(live_pid "$mysql_dir/mysqld.pid" "mariadbd.*$mysql_dir") || return 0
  stop_pid "$pid" MariaDB || return 1
  log "MariaDB stopped (127.0.0.1:$(started_port "$mysql_dir" "$mysql_port"))"
}

# ---------------------------------------------------------------- Redis

redis_dir="$run/redis"

# The sample Redis's password, drawn at the first run: any local process
# could otherwise publish a baseline that customers then read.
redis_password() {
  if [ ! -s "$run/redis-password" ]; then
    (umask 077 && secret >"$run/redis-password")
  fi
  cat "$run/redis-password"
}

# Redis shows its address, not its command line, as its process title.
redis_pattern() { printf 'redis-server 127.0.0.1:%s\\b' "$1"; }

# PING with the password, through the environment: it shows on no command
# line.
redis_ping() { REDISCLI_AUTH=$(redis_password) redis-cli --no-auth-warning -h 127.0.0.1 -p "$1" ping 2>/dev/null; }

# Whether the Redis on the port answers with the password and refuses
# without it (redis-cli goes on to PING when its AUTH is refused).
redis_guarded() {
  redis_ping "$1" | grep -q PONG && ! redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null | grep -q PONG
}

redis_up() {
  live_pid "$redis_dir/redis.pid" "$(redis_pattern "$redis_port")" >/dev/null && redis_guarded "$redis_port"
}

start_redis() {
  local i port
  mkdir -p "$redis_dir"
  port=$(started_port "$redis_dir" "$redis_port")
  if live_pid "$redis_dir/redis.pid" "$(redis_pattern "$port")" >/dev/null; then
    if redis_guarded "$port"; then
      log "Redis already runs on 127.0.0.1:$redis_port"
      return 0
    fi
    # One of an older .run/, started without the password: a restart gives
    # it the password (its data stays in its folder).
    log "Redis on 127.0.0.1:$port does not take .run/redis-password: restarting it with the password"
    stop_redis || return 1
  fi
  rm -f "$redis_dir/redis.pid"
  # The password in a file only its owner reads, not on the command line.
  (umask 077 && printf 'requirepass %s\n' "$(redis_password)" >"$redis_dir/redis.conf")
  setsid redis-server "$redis_dir/redis.conf" --bind 127.0.0.1 --port "$redis_port" --dir "$redis_dir" \
    --pidfile "$redis_dir/redis.pid" --logfile "$redis_dir/redis.log" --daemonize yes \
    </dev/null >/dev/null 2>&1
  for ((i = 0; i < 300; i++)); do
    redis_up && break
    sleep 0.1
  done
  if ! redis_up; then
    log "Redis did not start (port $redis_port taken? set GNSS_RUN_REDIS_PORT):"
    tail -n 20 "$redis_dir/redis.log" >&2 || true
    return 1
  fi
  echo "$redis_port" >"$redis_dir/port"
  log "Redis on 127.0.0.1:$redis_port"
}

stop_redis() {
  local pid port
  pidfile_readable "$redis_dir/redis.pid" || return 1
  port=$(started_port "$redis_dir" "$redis_port")
  pid=$(live_pid "$redis_dir/redis.pid" "$(redis_pattern "$port")") || return 0
  stop_pid "$pid" Redis || return 1
  log "Redis stopped (127.0.0.1:$port)"
}

# ---------------------------------------------------------------- the service

# The sample configuration files, written anew on every run.
write_configs() {
  local work="$run/work" password token_key internal_key
  password=$(cat "$mysql_dir/password")
  if [ ! -s "$run/token-key" ]; then
    (umask 077 && secret >"$run/token-key")
  fi
  token_key=$(cat "$run/token-key")
  # The sample starts in the safe form: the internal routes and the hub
  # take only callers that present this key, and the customers' openings
  # and renewals pay the prices of "package-fees" (index 0 "1天" to 8
  # "5年", one account each).
  if [ ! -s "$run/internal-key" ]; then
    (umask 077 && secret >"$run/internal-key")
  fi
  internal_key=$(cat "$run/internal-key")
  mkdir -p "$work"
  [ -e "$work/webroot" ] || ln -s "$root/webroot" "$work/webroot"
  # The resource file of the DB-resource API, kept once there (it may also
  # have been fetched from a resource server since).
  [ -e "$work/app.res" ] || cp config/app.res "$work/app.res"
  (umask 077 && cat >"$work/app.config.json" <<EOF
{
  "http": {"addr": "$listen"},
  "ws-url": "ws://$listen/ws/mq",
  "token-key": "$token_key",
  "internal-key": "$internal_key",
  "package-fees": {"0": "2", "1": "10", "2": "30", "3": "85", "4": "165", "5": "360", "6": "680", "7": "980", "8": "1500"}
}
EOF
  )
  local dsn="$mysql_user:$password@tcp(127.0.0.1:$mysql_port)"
  write_datasource_config "$work/datasource.config.json" "$dsn" "$host_db" "$session_db"
  write_log_config "$work/log.xml" DEBUG console
}

entry="$root/build/release/src/app/gnss-caster"
service_pidfile="$run/service.pid"

# The service first: its stop writes what its queues hold into MariaDB.
stop_service() {
  local pid
  pidfile_readable "$service_pidfile" || return 1
  pid=$(live_pid "$service_pidfile" "$entry") || return 0
  stop_pid "$pid" "the service" || return 1
  log "the service stopped"
}

case "${1:-}" in
  stop)
    status=0
    stop_service || status=1
    stop_redis || status=1
    stop_mysql || status=1
    exit "$status"
    ;;
  "") ;;
  *)
    echo "usage: $0 [stop]" >&2
    exit 2
    ;;
esac

bash scripts/build.sh
mkdir -p "$run"
if pid=$(live_pid "$service_pidfile" "$entry"); then
  log "the service already runs (pid $pid); stop it first (Ctrl-C there, or bash scripts/run.sh stop)"
  exit 1
fi
if live_pid "$mysql_dir/mysqld.pid" "mariadbd.*$mysql_dir" >/dev/null &&
  other_port MariaDB "$mysql_dir" "$mysql_port" GNSS_RUN_MYSQL_PORT; then
  exit 1
fi
if live_pid "$redis_dir/redis.pid" "$(redis_pattern "$(started_port "$redis_dir" "$redis_port")")" >/dev/null &&
  other_port Redis "$redis_dir" "$redis_port" GNSS_RUN_REDIS_PORT; then
  exit 1
fi
start_mysql
prepare_mysql
start_redis
write_configs
log "service on http://$listen (working folder .run/work, logs in .run/work/log)"
log "sample operator's API key: .run/api-key, password: .run/operator-password"
cd "$run/work"
# exec keeps this pid: the service's own.
echo "$$" >"$service_pidfile"
exec "$entry"
