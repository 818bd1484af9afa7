# Shared by bench/rest_bench.sh and bench/endurance.sh (sourced, not run): installing what is
# missing, the private MariaDB, the server under test and the peer, the bench accounts, and
# reading a process's CPU time. Every server is started on a free loopback port and stopped by
# its own process id.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VARDEX_BENCH_BUILD:-$root/build}
work=$(mktemp -d /tmp/vardex-load.XXXXXX)
server_pid=""; peer_pid=""; db_dir="$build/bench-mariadb"
db_started=""

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  [[ -n $db_started ]] && "$root/scripts/mariadb-test.sh" stop "$db_dir" >/dev/null 2>&1
  if [[ -n ${VARDEX_BENCH_KEEP:-} ]]; then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# The servers' standard input: a pipe this script holds open and never writes to, so that the
# console wait for a line never ends by itself.
mkfifo "$work/stdin"
exec 7<>"$work/stdin"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The banner comes once start-up is over: the HTTP port listens earlier, before the tables and
# accounts exist.
wait_banner() {  # console file [seconds]
  local i
  for ((i = 0; i < ${2:-60} * 10; i++)); do
    grep -q 'Background server is running' "$1" 2>/dev/null && return 0
    alive "$server_pid" || return 1
    sleep 0.1
  done
  return 1
}

wait_port() {  # port [seconds]
  local i
  for ((i = 0; i < ${2:-30} * 10; i++)); do
    (exec 5<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Debian packages: the project's own list (build and MariaDB), then node for the peer.
install_missing() {
  local need=() p
  command -v node >/dev/null || need+=(nodejs)
  command -v npm >/dev/null || need+=(npm)
  command -v python3 >/dev/null || need+=(python3)
  command -v mariadb >/dev/null || need+=(mariadb-client)
  command -v perf >/dev/null || need+=(linux-perf)  # for profiling a run by hand
  command -v mariadbd >/dev/null || [[ -x /usr/sbin/mariadbd ]] || need+=(mariadb-server)
  if ((${#need[@]})); then
    log "installing ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  if [[ ! -f $build/CMakeCache.txt ]]; then
    log "first build (scripts/setup.sh)"
    "$root/scripts/setup.sh" >"$work/setup.log" 2>&1 || { tail -30 "$work/setup.log"; exit 1; }
  fi
  [[ -n ${VARDEX_BENCH_NO_BUILD:-} ]] && return 0
  log "building vardex3, rest_load, rest_people_server"
  cmake --build "$build" -j2 --target vardex3 rest_load rest_people_server >"$work/build.log" 2>&1 \
    || { tail -30 "$work/build.log"; exit 1; }
}

# The peer: a copy of the shared folder with its locked dependencies, kept under build/.
peer_dir=""
prepare_peer() {
  local src=${VARDEX_PEERS_DIR:-}
  if [[ -z $src ]]; then
    for d in "$root/../shared/peers" "$root/../../shared/peers"; do
      [[ -f $d/server-fastify.js ]] && { src=$(cd "$d" && pwd); break; }
    done
  fi
  [[ -n $src ]] || { log "peer folder not found (set VARDEX_PEERS_DIR)"; exit 1; }
  peer_dir="$build/bench-peer"
  if [[ ! -d $peer_dir/node_modules ]] || ! cmp -s "$src/package-lock.json" "$peer_dir/package-lock.json"; then
    log "npm ci for the peer"
    rm -rf "$peer_dir"; mkdir -p "$peer_dir"
    cp "$src"/*.js "$src"/package.json "$src"/package-lock.json "$peer_dir"/
    (cd "$peer_dir" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1 \
      || { tail -20 "$work/npm.log"; exit 1; }
  fi
}

# The private MariaDB with a password drawn for this run.
db_port=""; db_pid=""
start_db() {
  export VARDEX_TEST_DB_PASSWORD
  VARDEX_TEST_DB_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  local line
  while read -r line; do
    case $line in VARDEX_TEST_DB_PORT=*) db_port=${line#*=} ;; esac
  done < <("$root/scripts/mariadb-test.sh" start "$db_dir")
  [[ -n $db_port ]] || { log "MariaDB did not start"; exit 1; }
  db_started=1
  db_pid=$(cat "$db_dir/mysqld.pid")
}

sql() {  # runs SQL from its arguments (or standard input) on database test as root
  if (($#)); then
    mariadb --no-defaults --socket="$db_dir/mysqld.sock" -uroot test -N -B -e "$*"
  else
    mariadb --no-defaults --socket="$db_dir/mysqld.sock" -uroot test -N -B
  fi
}

# The server under test: vardex3 when it serves People, else the stand-in built from the same
# framework (same model, same storage, no application services). Run from its own folder so
# that its log files and local database land there.
server_kind=${VARDEX_BENCH_SERVER:-auto}
server_port=""; server_name=""
start_server() {  # log level, console echo (on/off)
  local level=$1 echo=$2 dir="$work/server"
  mkdir -p "$dir"
  server_port=$(free_port)
  local env=(VARDEX_PORT="$server_port" VARDEX_DB_SERVER="127.0.0.1:$db_port"
             VARDEX_DB_PASSWORD="$VARDEX_TEST_DB_PASSWORD" VARDEX_LOG_LEVEL="$level"
             VARDEX_LOG_CONSOLE="$echo" VARDEX_DEFAULT_ACCOUNT_PASSWORD="$bench_password")
  if [[ $server_kind != stand-in ]]; then
    cp "$build/vardex3" "$dir/vardex3"
    printf '[server]\ndomain=LOADBENCH\n' > "$dir/tarkun.ini"
    (cd "$dir" && exec env "${env[@]}" ${VARDEX_BENCH_WRAPPER:-} ./vardex3 <&7 > "$dir/console.out" 2>&1) &
    server_pid=$!
    if wait_port "$server_port" 20 && wait_banner "$dir/console.out"; then
      server_name=vardex3; return 0
    fi
    kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""
    [[ $server_kind == vardex3 ]] && { log "vardex3 did not listen; see $dir/console.out"; exit 1; }
    log "vardex3 does not serve yet: using the stand-in server (same framework, no services)"
    server_kind=stand-in
  fi
  cp "$build/bench/rest_people_server" "$dir/rest_people_server"
  (cd "$dir" && exec env "${env[@]}" ./rest_people_server "$dir/local.db3" <&7 \
     > "$dir/console.out" 2>&1) &
  server_pid=$!
  { wait_port "$server_port" 20 && wait_banner "$dir/console.out"; } \
    || { log "stand-in did not start"; tail "$dir/console.out"; exit 1; }
  server_name=stand-in
}

alive() {  # pid: running (a zombie counts as ended)
  [[ -r /proc/$1/stat ]] && [[ $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) != Z ]]
}

# SIGTERM to the server; sets stop_status (its exit code, or "killed" after 30 s) and
# stop_secs (how long it took to end).
stop_status=""; stop_secs=""
stop_server() {
  local t0=$EPOCHREALTIME i
  kill -TERM "$server_pid" 2>/dev/null
  for ((i = 0; i < 3000; i++)); do alive "$server_pid" || break; sleep 0.01; done
  stop_secs=$(python3 -c "print(f'{$EPOCHREALTIME - $t0:.2f}')")
  if alive "$server_pid"; then kill -9 "$server_pid"; wait "$server_pid" 2>/dev/null; stop_status=killed
  else wait "$server_pid"; stop_status=$?; fi
  server_pid=""
}

start_peer() {
  local port; port=$(free_port)
  (cd "$peer_dir" && exec env PORT="$port" DB_HOST=127.0.0.1 DB_PORT="$db_port" DB_USER=test \
     DB_PASS="$VARDEX_TEST_DB_PASSWORD" DB_NAME=test node server-fastify.js) > "$work/peer.out" 2>&1 &
  peer_pid=$!
  wait_port "$port" 30 || { log "peer did not start"; cat "$work/peer.out"; exit 1; }
  peer_port=$port
}

# The bench accounts, written straight into the tables the server created: "loadbench" in a
# group with every verb on People (the program's own groups have no People rights), and
# "loadsearch" in the group "User" (the only group allowed to call Calculator). The password is
# drawn for this run; only its hash is stored.
bench_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
provision_accounts() {
  local hash
  hash=$(printf '%s' "quib$bench_password" | sha256sum | cut -c1-64)
  sql <<SQL
DELETE FROM SQLAuthUser WHERE LogonName IN ('loadbench', 'loadsearch');
DELETE FROM SQLAuthGroup WHERE Ident = 'LoadBench';
INSERT INTO SQLAuthGroup (ID, Ident, SessionTimeout, AccessRights)
  SELECT COALESCE(MAX(ID), 0) + 1000, 'LoadBench', 60, '2,3,0,3,0,3,0,3,0' FROM SQLAuthGroup;
INSERT INTO SQLAuthUser (ID, LogonName, DisplayName, PasswordHashHexa, GroupRights)
  SELECT COALESCE(MAX(ID), 0) + 1000, 'loadbench', 'Load bench', '$hash',
         (SELECT ID FROM SQLAuthGroup WHERE Ident = 'LoadBench') FROM SQLAuthUser;
INSERT INTO SQLAuthUser (ID, LogonName, DisplayName, PasswordHashHexa, GroupRights)
  SELECT MAX(ID) + 1, 'loadsearch', 'Load search', '$hash',
         (SELECT ID FROM SQLAuthGroup WHERE Ident = 'User') FROM SQLAuthUser;
SQL
}

# People rows 1..N with 8-hex-digit user identifiers (a 3-digit stub matches a few rows).
fill_people() {  # first last
  sql "INSERT INTO People (ID, userid, name, email, whoupdated)
       SELECT seq, LEFT(MD5(seq), 8), CONCAT('Name ', seq), CONCAT('p', seq, '@example.org'), 'bench'
       FROM seq_$1_to_$2"
}

# User plus system time of a process in microseconds.
cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000000 / hz) }' "/proc/$1/stat" 2>/dev/null || echo 0
}

load() {  # rest_load arguments...
  "$build/bench/rest_load" "$@"
}
