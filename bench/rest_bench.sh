#!/usr/bin/env bash
# The whole server under load, side by side in one run with what a user would write instead (a
# Fastify + mysql2 service on the same table) and with MariaDB's own rates over Connector/C.
# On a fresh Debian 12 as root it installs what is missing, starts a private MariaDB, fills
# People with 10,000 rows, starts the server and the peer on free loopback ports and measures,
# in alternating rounds, with bench/rest_load (2 threads, keep-alive connections):
#   get       signed GET root/People/<random id>      vs  peer GET /People/<id>  vs  db-select
#   post      signed POST root/People (new row)       vs  peer POST /People      vs  db-insert
#   list      signed page of 100 rows, random start
#   search    signed Calculator.SearchPeople, a 3-character stub (vardex3 only)
#   page0/page90000  a signed page of 100 rows at startIndex 0 and 90,000 of 100,000 rows, and
#             the same page asked of MariaDB alone
# first at the default logging (every kind, console echo), then at the production level
# (errors only, no echo); then the cost of a page at startIndex 0 against 90,000 on 100,000 rows.
# For each: requests/s, p50 and p99 latency, non-2xx answers, socket errors, and the CPU time
# each server process spent per request (from /proc/<pid>/stat).
#
# Environment: VARDEX_BENCH_DURATION (seconds per measure, 10), VARDEX_BENCH_ROUNDS (3),
# VARDEX_BENCH_CONNECTIONS (64), VARDEX_BENCH_DB_CONNECTIONS (16), VARDEX_BENCH_SERVER
# (auto, vardex3 or stand-in), VARDEX_BENCH_LEVELS ("default production"), VARDEX_BENCH_BUILD
# (build), VARDEX_PEERS_DIR (the peers folder), VARDEX_BENCH_KEEP (keep the work folder), VARDEX_BENCH_NO_BUILD (use the binaries as built),
# VARDEX_BENCH_TESTS (the measures to run, any of "get post list search paging"; all by default).
# Numbers from a machine shared with other work are indicative only.
set -uo pipefail
source "$(dirname "$0")/load_common.sh"

duration=${VARDEX_BENCH_DURATION:-10}
rounds=${VARDEX_BENCH_ROUNDS:-3}
conns=${VARDEX_BENCH_CONNECTIONS:-64}
db_conns=${VARDEX_BENCH_DB_CONNECTIONS:-16}
levels=${VARDEX_BENCH_LEVELS:-default production}
tests=" ${VARDEX_BENCH_TESTS:-get post list search paging} "
wanted() { [[ $tests == *" $1 "* ]]; }
results="$work/results.tsv"
: > "$results"

install_missing
prepare_peer
start_db
log "MariaDB on port $db_port; fresh tables"
sql "DROP TABLE IF EXISTS People, SQLAuthUser, SQLAuthGroup"

# One measure: prints its line and appends "level test server rps p50 p99 cpu_us non2xx errors".
measure() {  # level test server pid rest_load-arguments...
  local level=$1 test=$2 server=$3 pid=$4; shift 4
  local before after out
  before=$(cpu_us "$pid")
  out=$(load --duration "$duration" "$@" 2>>"$work/load.err")
  after=$(cpu_us "$pid")
  local req rps p50 p99 non2xx statuses errors
  req=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$out")
  rps=$(sed -n 's/.* rps=\([0-9]*\).*/\1/p' <<<"$out")
  p50=$(sed -n 's/.* p50_us=\([0-9]*\).*/\1/p' <<<"$out")
  p99=$(sed -n 's/.* p99_us=\([0-9]*\).*/\1/p' <<<"$out")
  non2xx=$(sed -n 's/.* non2xx=\([0-9]*\).*/\1/p' <<<"$out")
  statuses=$(sed -n 's/.* statuses=\([^ ]*\).*/\1/p' <<<"$out")
  errors=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$out")
  local cpu=0
  ((${req:-0} > 0)) && cpu=$(((after - before) / req))
  printf '%-10s %-12s %-9s %9s %9s %9s %9s %7s %-14s %s\n' "$level" "$test" "$server" \
    "${rps:-0}" "${p50:-0}" "${p99:-0}" "$cpu" "${non2xx:-?}" "${statuses:--}" "${errors:-?}"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$level" "$test" "$server" "${rps:-0}" \
    "${p50:-0}" "${p99:-0}" "$cpu" "${non2xx:-0}" "${errors:-0}" >> "$results"
}

header() {
  printf '%-10s %-12s %-9s %9s %9s %9s %9s %7s %-14s %s\n' level test server "req/s" "p50 µs" \
    "p99 µs" "cpu µs/r" non2xx statuses errors
}

first=1
# The peer and MariaDB write rows with IDs of their own, far above the server's, each measure in
# a range of its own.
peer_base=$((1 << 50)); db_base=$((1 << 51)); writes=0
for level in $levels; do
  case $level in
    default) log_level=all; log_echo=on ;;
    production) log_level=errors; log_echo=off ;;
    *) log "unknown level $level (default or production)"; exit 2 ;;
  esac
  start_server "$log_level" "$log_echo"
  if ((first)); then
    # The tables exist once the server has started: fill them for every server alike.
    provision_accounts
    fill_people 1 10000
    start_peer
    echo "server: $server_name (pid $server_pid, port $server_port); peer: Fastify (pid $peer_pid, port $peer_port);" \
         "MariaDB pid $db_pid; $conns connections x 2 threads, ${duration}s a measure, $rounds rounds"
    header
    first=0
  fi
  signed=(--port "$server_port" --connections "$conns" --threads 2 --user loadbench
          --password "$bench_password")
  for round in $(seq "$rounds"); do
    # Reads: the server, the peer, then MariaDB alone.
    if wanted get; then
      measure "$level" get "$server_name" "$server_pid" --mode get "${signed[@]}"
      measure "$level" get peer "$peer_pid" --mode peer-get --port "$peer_port" --connections "$conns"
      measure "$level" get mariadb "$db_pid" --mode db-select --port "$db_port" \
        --connections "$db_conns" --db-password "$VARDEX_TEST_DB_PASSWORD"
    fi
    # Writes: the server picks its IDs after the highest it read at its first add.
    if wanted post; then
      measure "$level" post "$server_name" "$server_pid" --mode post "${signed[@]}"
      measure "$level" post peer "$peer_pid" --mode peer-post --port "$peer_port" \
        --connections "$conns" --id-base $((peer_base + writes * 1000000000))
      measure "$level" post mariadb "$db_pid" --mode db-insert --port "$db_port" \
        --connections "$db_conns" --db-password "$VARDEX_TEST_DB_PASSWORD" \
        --id-base $((db_base + writes * 1000000000))
      writes=$((writes + 1))
    fi
    wanted list && measure "$level" list "$server_name" "$server_pid" --mode list "${signed[@]}"
    if wanted search && [[ $server_name == vardex3 ]]; then
      measure "$level" search "$server_name" "$server_pid" --mode search \
        --port "$server_port" --connections "$conns" --threads 2 --user loadsearch \
        --password "$bench_password"
    fi
  done
  stop_server
  echo "# $server_name at level $level stopped by SIGTERM: exit $stop_status in ${stop_secs}s"
done

# Paging on 100,000 rows: the first page against the page at 90,000 (production level).
if wanted paging; then
  log "paging: 100,000 rows"
  sql "DELETE FROM People WHERE ID > 10000"
  fill_people 10001 100000
  start_server errors off
  signed=(--port "$server_port" --connections "$conns" --threads 2 --user loadbench
          --password "$bench_password")
  for round in $(seq "$rounds"); do
    measure production page0 "$server_name" "$server_pid" --mode list --start-index 0 "${signed[@]}"
    measure production page90000 "$server_name" "$server_pid" --mode list --start-index 90000 "${signed[@]}"
    for start in 0 90000; do
      measure production "page$start" mariadb "$db_pid" --mode db-list --start-index "$start" \
        --port "$db_port" --connections "$db_conns" --db-password "$VARDEX_TEST_DB_PASSWORD"
    done
  done
  stop_server
fi

echo
python3 - "$results" "$server_name" "$duration" "$rounds" <<'PY'
import collections, statistics, sys
path, server, duration, rounds = sys.argv[1:5]
rows = collections.defaultdict(list)
for line in open(path):
    level, test, who, rps, p50, p99, cpu, non2xx, errors = line.rstrip('\n').split('\t')
    rows[(level, test, who)].append(dict(rps=float(rps), p50=int(p50), p99=int(p99),
                                         cpu=int(cpu), non2xx=int(non2xx), errors=int(errors)))
def med(level, test, who, key):
    r = rows.get((level, test, who))
    return statistics.median(x[key] for x in r) if r else None
print(f"Medians of {rounds} rounds of {duration}s (2 cores shared by load generator, servers and database):")
print(f"{'level':10} {'test':10} {'server':9} {'req/s':>9} {'p50 µs':>8} {'p99 µs':>8} {'cpu µs/r':>9} {'non2xx':>7} {'errors':>7}")
for (level, test, who) in rows:
    r = rows[(level, test, who)]
    print(f"{level:10} {test:10} {who:9} {med(level,test,who,'rps'):9.0f} {med(level,test,who,'p50'):8.0f} "
          f"{med(level,test,who,'p99'):8.0f} {med(level,test,who,'cpu'):9.0f} {sum(x['non2xx'] for x in r):7} "
          f"{sum(x['errors'] for x in r):7}")
def ratio(a, b):
    return a / b if a and b else float('nan')
print()
print("Goals (medians):")
for level in ('default', 'production'):
    g, pg, dg = (med(level, 'get', w, 'rps') for w in (server, 'peer', 'mariadb'))
    p, pp, dp = (med(level, 'post', w, 'rps') for w in (server, 'peer', 'mariadb'))
    if g is None and p is None:
        continue
    log = 'every kind, console echo' if level == 'default' else 'errors only, no echo'
    def line(name, value, goal):
        mark = 'met' if value >= goal else 'MISSED'
        print(f"  [{level}: {log}] {name:34} {value:5.2f}x  (goal >= {goal}x) {mark}")
    if g is not None:
        line('signed GET / peer GET', ratio(g, pg), 2.0)
        line('signed GET / MariaDB point select', ratio(g, dg), 0.5)
    if p is not None:
        line('signed POST / peer POST', ratio(p, pp), 1.5)
        line('signed POST / MariaDB insert', ratio(p, dp), 0.6)
for who in (server, 'mariadb'):
    a, b = med('production', 'page0', who, 'rps'), med('production', 'page90000', who, 'rps')
    if a and b:
        cost = a / b
        goal = ('; goal <= 1.5x ' + ('met' if cost <= 1.5 else 'MISSED')) if who == server else ' (MariaDB alone, LIMIT 100 OFFSET n)'
        print(f"  [production] {who}: a page at 90,000 costs {cost:.2f}x the first page (req/s {a:.0f} vs {b:.0f}){goal}")
PY
