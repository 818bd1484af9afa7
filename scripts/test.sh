#!/usr/bin/env bash
# Installs what is missing, builds, starts a private MariaDB on loopback, runs every unit test
# through ctest, then builds the fuzz targets with clang and runs each for a bounded time.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh || exit 1

# Private database for the storage tests; stopped by process id whatever happens.
dbdir="$root/build/mariadb"
export VARDEX_TEST_DB_CTL="$root/scripts/mariadb-test.sh"
export VARDEX_TEST_DB_DIR="$dbdir"
export VARDEX_TEST_DB_USER=test VARDEX_TEST_DB_NAME=test
export VARDEX_TEST_DB_PASSWORD=${VARDEX_DB_PASSWORD:-zorp8}
trap '"$VARDEX_TEST_DB_CTL" stop "$dbdir"' EXIT
env_lines=$("$VARDEX_TEST_DB_CTL" start "$dbdir") || { echo "cannot start MariaDB"; exit 1; }
while read -r line; do export "$line"; done <<< "$env_lines"
echo "MariaDB for tests on 127.0.0.1:$VARDEX_TEST_DB_PORT"

ctest --test-dir build --output-on-failure --timeout 600
unit_rc=$?

# The browser client: its pure parts in Node, then the page in headless Chromium against the
# program (with the MariaDB above) and the stand-in server.
node --test clients/js/test/*.test.mjs
js_rc=$?
VARDEX_BUILD_DIR="$root/build" timeout 600 node --test --test-timeout=240000 clients/js/test/browser.e2e.mjs
browser_rc=$?

# Fuzzing: a separate instrumented clang build.
fuzz_rc=0
fuzz_summary=""
if CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVARDEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null \
   && cmake --build build-fuzz --target fuzz_all -j"$(nproc)"; then
  seconds=${VARDEX_FUZZ_SECONDS:-45}
  for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
    [[ -x "$fuzzer" ]] || continue
    name=$(basename "$fuzzer")
    corpus="build-fuzz/corpus/$name"; mkdir -p "$corpus"
    seeds="tests/fuzz/seeds/$name"; [[ -d "$seeds" ]] || seeds=""
    echo "== $name: ${seconds}s"
    if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
         -artifact_prefix="build-fuzz/$name-" "$corpus" $seeds > "build-fuzz/$name.out" 2>&1; then
      fuzz_summary+="  $name: no finding ($(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/$name.out" | grep -o '[0-9]*$' || echo '?') runs)"$'\n'
    else
      tail -n 60 "build-fuzz/$name.out"
      fuzz_summary+="  $name: FINDING (see build-fuzz/$name.out)"$'\n'
      fuzz_rc=1
    fi
  done
else
  echo "fuzz build failed"; fuzz_rc=1
fi

echo
echo "==== Summary"
[[ $unit_rc -eq 0 ]] && echo "unit tests: passed" || echo "unit tests: FAILED"
[[ $js_rc -eq 0 ]] && echo "client tests: passed" || echo "client tests: FAILED"
[[ $browser_rc -eq 0 ]] && echo "browser tests: passed (screenshots in build/artifacts/js)" || echo "browser tests: FAILED"
echo "fuzzing:"; printf '%s' "$fuzz_summary"
[[ $unit_rc -eq 0 && $js_rc -eq 0 && $browser_rc -eq 0 && $fuzz_rc -eq 0 ]]
