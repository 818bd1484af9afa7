#!/usr/bin/env bash
# Load benchmark of the socket engine against nginx, in the same run and on the same machine:
# both serve the same 120-byte JSON answer on a loopback port (the engine from a bare callback,
# nginx with 2 workers and no access log), measured with wrk at 64 and at 256 keep-alive
# connections. Installs wrk and nginx with apt-get when they are missing.
# Usage: bench/http_bench.sh [build dir] [engine workers]   (defaults: build, 32, the pool size
# the server itself uses)
# Environment: VARDEX_BENCH_DURATION (wrk -d, 10s), VARDEX_BENCH_ROUNDS (3; the best and the
# median round of each server are reported, the best evens out other load on the machine),
# VARDEX_BENCH_ENGINE (a prebuilt engine binary instead of building http_engine_bench).
# Goal: engine >= 0.9 x nginx requests/s at 64 connections, no socket errors at 256.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
workers=${2:-32}
duration=${VARDEX_BENCH_DURATION:-10s}
rounds=${VARDEX_BENCH_ROUNDS:-3}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
if ((${#need[@]})); then
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

engine_bin=${VARDEX_BENCH_ENGINE:-$build/bench/http_engine_bench}
if [[ -n ${VARDEX_BENCH_ENGINE:-} ]]; then
  :  # a prebuilt engine given explicitly
elif ! cmake --build "$build" --target http_engine_bench -j2 >"$build/http_bench_build.log" 2>&1; then
  [[ -x $engine_bin ]] || { tail -20 "$build/http_bench_build.log"; exit 1; }
  echo "warning: rebuild failed (see $build/http_bench_build.log); using the existing $engine_bin"
fi

work=$(mktemp -d)
engine_pid=""; nginx_pid=""
cleanup() {
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The engine: it prints its port once listening and stops when its input closes.
mkfifo "$work/engine.in"
"$engine_bin" 127.0.0.1:0 "$workers" < "$work/engine.in" > "$work/engine.out" 2>&1 &
engine_pid=$!
exec 3>"$work/engine.in"
for _ in $(seq 50); do grep -q '^port ' "$work/engine.out" 2>/dev/null && break; sleep 0.1; done
engine_port=$(sed -n 's/^port //p' "$work/engine.out")
[[ -n $engine_port ]] || { echo "engine did not start:"; cat "$work/engine.out"; exit 1; }

# nginx: the same body, with the same content type.
fetch() {  # the body of a plain HTTP/1.0 GET /
  (exec 5<>/dev/tcp/127.0.0.1/"$1"; printf 'GET / HTTP/1.0\r\n\r\n' >&5; sed '1,/^\r$/d' <&5)
}
answer=$(fetch "$engine_port")
[[ ${#answer} -eq 120 ]] || { echo "unexpected engine answer (${#answer} bytes): $answer"; exit 1; }
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
escaped=${answer//\\/\\\\}; escaped=${escaped//\'/\\\'}
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=UTF-8";
      return 200 '$escaped';
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 5<>/dev/tcp/127.0.0.1/"$nginx_port") 2>/dev/null && break; sleep 0.1
done
nginx_answer=$(fetch "$nginx_port")
[[ $nginx_answer == "$answer" ]] || { echo "nginx answers differently: $nginx_answer"; exit 1; }

# wrk output -> "requests/s socket-errors non-2xx"
measure() {
  local port=$1 connections=$2 out
  out=$(wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$port/")
  echo "$out" >> "$work/wrk.log"
  local rps errors non2xx
  rps=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
  errors=$(echo "$out" | sed -n 's/^ *Socket errors: //p')
  non2xx=$(echo "$out" | sed -n 's/^ *Non-2xx or 3xx responses: *//p')
  echo "${rps:-0}|${errors:-none}|${non2xx:-0}"
}

echo "engine: $engine_bin ($workers workers) on port $engine_port; nginx 2 workers on port $nginx_port"
echo "wrk -t2 -d$duration, keep-alive, 120-byte JSON answer; $rounds rounds alternating engine and nginx"
printf '%-6s %-6s %-7s %12s  %s\n' round conns server "requests/s" "socket errors / non-2xx"
declare -A best errors all
for connections in 64 256; do
  for round in $(seq "$rounds"); do
    for server in engine nginx; do
      port=$engine_port; [[ $server == nginx ]] && port=$nginx_port
      IFS='|' read -r r e n < <(measure "$port" "$connections")
      printf '%-6s %-6s %-7s %12s  %s / %s\n' "$round" "$connections" "$server" "$r" "$e" "$n"
      key=$server$connections
      all[$key]="${all[$key]:-} $r"
      if [[ -z ${best[$key]:-} ]] || python3 -c "import sys; sys.exit(0 if $r > ${best[$key]} else 1)"; then
        best[$key]=$r
      fi
      [[ $e == none && $n == 0 ]] || errors[$key]="${errors[$key]:-}[round $round: $e / non-2xx $n] "
    done
  done
done
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" $1; }
echo
echo "best of $rounds (requests/s):"
for connections in 64 256; do
  ratio=$(python3 -c "print(f'{${best[engine$connections]}/${best[nginx$connections]}:.2f}')")
  printf '  %3s connections: engine %10s  nginx %10s  engine/nginx %sx  engine errors: %s\n' \
    "$connections" "${best[engine$connections]}" "${best[nginx$connections]}" "$ratio" \
    "${errors[engine$connections]:-none}"
done
echo "median of $rounds (requests/s):"
for connections in 64 256; do
  e=$(median "${all[engine$connections]}"); n=$(median "${all[nginx$connections]}")
  printf '  %3s connections: engine %10s  nginx %10s  engine/nginx %sx\n' "$connections" "$e" "$n" \
    "$(python3 -c "print(f'{$e/$n:.2f}')")"
done
echo "goal: engine/nginx >= 0.90 at 64 connections, no socket errors at 256"
