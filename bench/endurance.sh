#!/usr/bin/env bash
# Endurance and faults of the whole server, bounded in time, loopback only. Four scenarios on a
# private MariaDB with People filled with 10,000 rows, the server at the production log level
# (errors only, no console echo):
#   mixed     signed reads, writes, lists, logons and logouts at full rate for
#             VARDEX_ENDURANCE_SECONDS (600): resident memory, descriptors, threads and the
#             session count (root/Stat ClientsCurrent) every 10 s; zero errors expected, memory
#             flat after the first sixth, no descriptor or thread growth, sessions bounded
#   restart   MariaDB stopped and started again under signed POST load: statuses while it is
#             away (never a success), time from MariaDB back to the first success (goal 2 s),
#             and every ID answered with success found in the table afterwards
#   idle      2,000 idle keep-alive connections and 50 clients sending one header byte a
#             second held open while the signed GET load runs again: its rate against the run
#             without them (goal: drops by less than a third), nothing fails
#   sigterm   SIGTERM in the middle of a signed GET load: exit code and time to exit (the
#             limit is 30 s), answers and socket errors around the stop
# Environment: VARDEX_ENDURANCE_SECONDS (600, the mixed run; 60 to try it out),
# VARDEX_ENDURANCE_SCENARIOS ("mixed restart idle sigterm"), VARDEX_BENCH_CONNECTIONS (64),
# VARDEX_BENCH_SERVER, VARDEX_BENCH_BUILD, VARDEX_BENCH_KEEP (as bench/rest_bench.sh).
set -uo pipefail
source "$(dirname "$0")/load_common.sh"

seconds=${VARDEX_ENDURANCE_SECONDS:-600}
scenarios=${VARDEX_ENDURANCE_SCENARIOS:-mixed restart idle sigterm}
conns=${VARDEX_BENCH_CONNECTIONS:-64}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

install_missing
start_db
sql "DROP TABLE IF EXISTS People, SQLAuthUser, SQLAuthGroup"
start_server errors off
provision_accounts
fill_people 1 10000
echo "server: $server_name (pid $server_pid, port $server_port, level errors, no echo); MariaDB pid $db_pid"

signed=(--port "$server_port" --connections "$conns" --threads 2 --user loadbench
        --password "$bench_password")
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
status_of() {  # pid: "rss_kb fds threads"
  local rss threads
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
  echo "$rss $(ls "/proc/$1/fd" | wc -l) $threads"
}
sessions() {
  local out
  out=$(load --mode fetch --url "root/Stat" "${signed[@]}" 2>/dev/null)
  sed -n 's/.*"ClientsCurrent":\([0-9]*\).*/\1/p' <<<"$out" | head -1
}
verdict=()

# ---------------------------------------------------------------------------------------------
if [[ $scenarios == *mixed* ]]; then
  echo; echo "== mixed signed load for ${seconds}s: reads 60%, writes 25%, lists 15%, a logout and new logon every ~50 requests"
  load --mode mixed --duration "$seconds" "${signed[@]}" > "$work/mixed.out" 2>&1 &
  loader=$!
  printf '%6s %10s %6s %8s %9s\n' "t(s)" "RSS(KB)" fds threads sessions
  t=0; samples=()
  while alive "$loader"; do
    read -r rss fds threads < <(status_of "$server_pid")
    s=$(sessions)
    printf '%6s %10s %6s %8s %9s\n' "$t" "$rss" "$fds" "$threads" "${s:-?}"
    samples+=("$t $rss $fds $threads ${s:-0}")
    sleep 10; t=$((t + 10))
  done
  wait "$loader"
  out=$(cat "$work/mixed.out"); echo "$out"
  printf '%s\n' "${samples[@]}" > "$work/mixed.samples"
  verdict+=("mixed: $(python3 - "$work/mixed.samples" "$(field errors "$out")" "$(field non2xx "$out")" <<'PY'
import sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
errors, non2xx = int(sys.argv[2] or -1), int(sys.argv[3] or -1)
warm = rows[max(1, len(rows) // 6)] if len(rows) > 1 else rows[0]
last = rows[-1]
growth = (last[1] - warm[1]) / warm[1] * 100 if warm[1] else 0
print(f"errors {errors}, non-2xx {non2xx}; RSS {warm[1]} KB after warm-up (t={warm[0]}s) -> {last[1]} KB "
      f"({growth:+.1f}%); fds {rows[0][2]} -> {last[2]}; threads {rows[0][3]} -> {last[3]}; "
      f"sessions max {max(r[4] for r in rows)}")
PY
)")
fi

# ---------------------------------------------------------------------------------------------
if [[ $scenarios == *restart* ]]; then
  echo; echo "== MariaDB restarted under signed POST load"
  : > "$work/acked"
  load --mode post --duration 25 "${signed[@]}" --connections 16 --acked "$work/acked" \
    --timeline "$work/restart.timeline" > "$work/restart.out" 2>&1 &
  loader=$!
  sleep 6
  down_ms=$(date +%s%3N)
  "$root/scripts/mariadb-test.sh" restart "$db_dir" > "$work/restart.db" 2>&1
  back_ms=$(date +%s%3N)
  db_pid=$(cat "$db_dir/mysqld.pid")
  echo "MariaDB stopped at +0 ms, back after $((back_ms - down_ms)) ms"
  wait "$loader"
  out=$(cat "$work/restart.out"); echo "$out"
  sort -n "$work/acked" | uniq -d > "$work/acked.dup"
  counts=$({
    echo "DROP TABLE IF EXISTS LoadAcked; CREATE TABLE LoadAcked (ID bigint PRIMARY KEY);"
    sort -un "$work/acked" | awk 'NR % 1000 == 1 { if (NR > 1) print ";"; printf "INSERT INTO LoadAcked VALUES (%s)", $1; next }
                                  { printf ",(%s)", $1 } END { if (NR) print ";" }'
    echo "SELECT (SELECT COUNT(*) FROM LoadAcked), (SELECT COUNT(*) FROM LoadAcked a JOIN People p ON p.ID = a.ID);"
    echo "DROP TABLE LoadAcked;"
  } | sql)
  read -r acked stored <<<"$counts"
  recovery=$(awk -v back="$back_ms" -v down="$down_ms" '
      $1 >= down && $1 < back { away_ok += $2; away_bad += $3 + $4 + $5 }
      $1 >= back && $2 > 0 && first == "" { first = $1 }
      END { printf "%s %d %d", (first == "" ? "never" : first - back), away_ok, away_bad }' \
      "$work/restart.timeline")
  read -r first_ok away_ok away_bad <<<"$recovery"
  echo "while away: $away_ok successes, $away_bad failures; first success $first_ok ms after MariaDB was back"
  echo "acknowledged IDs: $acked distinct ($(wc -l < "$work/acked.dup") given twice), stored: $stored"
  verdict+=("restart: statuses $(field statuses "$out"), successes while away $away_ok (the first tenth-second may overlap the stop), first success ${first_ok} ms after MariaDB back (goal <= 2000), acknowledged $acked stored $stored (missing $((acked - stored)))")
fi

# ---------------------------------------------------------------------------------------------
if [[ $scenarios == *idle* ]]; then
  echo; echo "== 2,000 idle keep-alive connections and 50 slow clients during the signed GET load"
  base=$(load --mode get --duration 10 "${signed[@]}"); echo "alone:      $base"
  python3 - "$server_port" 2000 50 25 > "$work/idle.out" 2>&1 <<'PY' &
import selectors, socket, sys, time
# Idle clients behave as browsers do: a connection the server closes is opened again (and
# used for one request) at the next second; slow clients start a new request the same way.
port, idle, slow, seconds = map(int, sys.argv[1:5])
req = b"GET /root/TimeStamp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def open_idle():
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(req); s.recv(4096)
    s.setblocking(False); return s
def closed(s):
    try:
        return s.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
idles = [open_idle() for _ in range(idle)]
slows = [[socket.create_connection(("127.0.0.1", port)), 0] for _ in range(slow)]
for s, _ in slows: s.setblocking(False)
print(f"opened {len(idles)} idle (one answered request each) and {len(slows)} slow", flush=True)
reopened_idle = reopened_slow = 0
end = time.time() + seconds
while time.time() < end:
    for i, s in enumerate(idles):
        if closed(s):
            s.close(); idles[i] = open_idle(); reopened_idle += 1
    for entry in slows:
        s, pos = entry
        if pos >= len(req) or closed(s):
            s.close(); entry[0] = socket.create_connection(("127.0.0.1", port))
            entry[0].setblocking(False); entry[1] = 0; reopened_slow += 1
            continue
        try:
            s.send(req[pos:pos + 1]); entry[1] += 1
        except OSError:
            pass
    time.sleep(1)
print(f"after {seconds}s: idle connections the server closed and were opened again {reopened_idle}, "
      f"slow clients closed by the server and started again {reopened_slow}")
PY
  holder=$!
  sleep 8
  read -r rss fds threads < <(status_of "$server_pid")
  held=$(load --mode get --duration 10 "${signed[@]}"); echo "with them:  $held"
  echo "server while held: RSS $rss KB, $fds descriptors, $threads threads"
  wait "$holder"; cat "$work/idle.out"
  ratio=$(python3 -c "print(f'{$(field rps "$held")/$(field rps "$base"):.2f}')")
  verdict+=("idle: signed GET $(field rps "$base") -> $(field rps "$held") req/s with 2,000 idle + 50 slow held (${ratio}x, goal >= 0.67x); errors $(field errors "$held"), non-2xx $(field non2xx "$held"); $(tail -1 "$work/idle.out")")
fi

# ---------------------------------------------------------------------------------------------
if [[ $scenarios == *sigterm* ]]; then
  echo; echo "== SIGTERM under signed GET load"
  load --mode get --duration 8 "${signed[@]}" --timeline "$work/term.timeline" \
    > "$work/term.out" 2>&1 &
  loader=$!
  sleep 4
  term_ms=$(date +%s%3N)
  stop_server
  wait "$loader"
  out=$(cat "$work/term.out"); echo "$out"
  around=$(awk -v t="$term_ms" '$1 >= t - 1000 && $1 < t { b_ok += $2 }
      $1 >= t { a_ok += $2; a_bad += $3; a_lost += $4; a_ref += $5 }
      END { printf "%d answered in the second before SIGTERM; from SIGTERM on: %d answered, %d non-2xx, %d requests lost in flight, %d connections refused", b_ok, a_ok, a_bad, a_lost, a_ref }' \
      "$work/term.timeline")
  echo "$around"
  verdict+=("sigterm: exit $stop_status after ${stop_secs}s (limit 30 s); $around; statuses $(field statuses "$out")")
fi

echo; echo "== summary ($server_name, log level errors, no echo; a machine shared with other work: indicative)"
printf '  %s\n' "${verdict[@]}"
