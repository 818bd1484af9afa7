#!/usr/bin/env bash
# A private MariaDB server for the tests: its own data folder, loopback only, a free port.
# Never touches the system's instance.
#   mariadb-test.sh start DIR   initialise DIR (once), start the server, create database `test`
#                               and account `test`; prints the environment for the tests
#   mariadb-test.sh stop DIR    stop the server started from DIR (by its process id)
#   mariadb-test.sh restart DIR stop and start again on the same port (used by reconnect tests)
set -euo pipefail
cmd=${1:?start|stop|restart}
dir=$(mkdir -p "${2:?data folder}" && cd "$2" && pwd)
password=${VARDEX_TEST_DB_PASSWORD:-${VARDEX_DB_PASSWORD:-zorp8}}
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"

server_bin() { command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd; }

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "$port"; return; fi
  done
  echo "no free port found" >&2; return 1
}

wait_ready() {
  for _ in $(seq 1 120); do
    mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "MariaDB did not start; see $dir/error.log" >&2; tail -n 30 "$dir/error.log" >&2 || true
  return 1
}

launch() {
  local port=$1
  "$(server_bin)" --no-defaults --datadir="$dir/data" --socket="$sock" --pid-file="$pidfile" \
    --port="$port" --bind-address=127.0.0.1 --user="$(id -un)" --skip-log-bin \
    --log-error="$dir/error.log" --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=64M \
    --max-connections=500 >/dev/null 2>&1 &
  echo "$port" > "$dir/port"
  wait_ready
}

stop() {
  [[ -f "$pidfile" ]] || return 0
  local pid; pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

case "$cmd" in
  start)
    if [[ ! -d "$dir/data/mysql" ]]; then
      mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
        --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
        || { cat "$dir/install.log" >&2; exit 1; }
    fi
    stop
    launch "$(free_port)"
    mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS test CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'test'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'test'@'localhost' IDENTIFIED BY '$password';
ALTER USER 'test'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'test'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON test.* TO 'test'@'127.0.0.1';
GRANT ALL ON test.* TO 'test'@'localhost';
FLUSH PRIVILEGES;
SQL
    echo "VARDEX_TEST_DB_HOST=127.0.0.1"
    echo "VARDEX_TEST_DB_PORT=$(cat "$dir/port")"
    echo "VARDEX_TEST_DB_SOCKET=$sock"
    ;;
  stop) stop ;;
  restart)
    port=$(cat "$dir/port")
    stop
    launch "$port"
    ;;
  *) echo "usage: $0 start|stop|restart DIR" >&2; exit 2 ;;
esac
