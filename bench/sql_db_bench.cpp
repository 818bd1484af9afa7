// Point selects by primary key through the connection layer (per-thread pooled connection,
// statement cache, typed binding, column reads) side by side with the same prepared statement
// run directly on MariaDB Connector/C, with 1 and 8 threads. Needs the private MariaDB:
//   eval "$(scripts/mariadb-test.sh start build/mariadb | sed 's/^/export /')"
//   export VARDEX_TEST_DB_USER=test VARDEX_TEST_DB_PASSWORD=zorp8 VARDEX_TEST_DB_NAME=test
//   build/bench/sql_db_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include <mysql.h>

#include "bench/bench_mariadb.h"
#include "storage/zeos_provider.h"

namespace {

using tarkun::RawUTF8;
using tarkun::bench::DB;

// Row IDs run from 1 to kRows, and each benchmark draws its IDs as random() % kRows + 1, so every
// lookup hits an existing row.
constexpr int kRows = 10000;
// The one query shared by the layer and direct benchmarks, with a single placeholder bound to the
// ID.
const char* const kSelect = "SELECT ID, Name, Amount FROM t_sqldb_bench WHERE ID=?";

// Shared by every benchmark thread, as the server shares its one definition.
tarkun::TSQLDBZEOSConnectionProperties& Props() {
  // Built on the first call only, since static initialisation runs once even across threads, and
  // never deleted, so the reference stays valid for every benchmark thread until the process
  // exits.
  static auto* props = [] {
    auto* p = new tarkun::TSQLDBZEOSConnectionProperties(
        tarkun::TSQLDBZEOSConnectionProperties::URI(tarkun::dMySQL, DB().Host + ":" + DB().Port),
        DB().Name, DB().User, DB().Password);
    p->SetConnectionTimeOutMinutes(5);
    return p;
  }();
  return *props;
}

void CreateTableOnce() {
  static std::once_flag once;
  // The first thread to arrive drops, creates and fills the table, and later threads block until
  // that ends, so no thread ever selects from a half-filled table.
  std::call_once(once, [] {
    auto& p = Props();
    p.Execute("DROP TABLE IF EXISTS t_sqldb_bench", {});
    p.Execute("CREATE TABLE t_sqldb_bench (ID bigint NOT NULL, Name varchar(50), "
              "Amount double, PRIMARY KEY(ID)) ENGINE=InnoDB",
              {});
    // One text vector per column, each with kRows entries; Name values carry their own single
    // quotes while IDs and amounts are bare, so row 7 gives 7, 'name 7' and 7.25.
    std::vector<tarkun::TRawUTF8DynArray> values(3);
    for (int r = 1; r <= kRows; r++) {
      values[0].push_back(std::to_string(r));
      values[1].push_back("'name " + std::to_string(r) + "'");
      values[2].push_back(std::to_string(r) + ".25");
    }
    p.OnBatchInsert()(p, "t_sqldb_bench", {"ID", "Name", "Amount"},
                      {tarkun::ftInt64, tarkun::ftUTF8, tarkun::ftDouble}, kRows, values);
    // Releases the set-up thread's connection so it is not held while the timed threads run.
    p.EndCurrentThread();
  });
}

bool Ready(benchmark::State& state) {
  // An empty port means the private MariaDB was not started, so the run is skipped rather than
  // failing on connect.
  if (DB().Port.empty()) {
    state.SkipWithError("VARDEX_TEST_DB_PORT is not set: start the private MariaDB first");
    return false;
  }
  CreateTableOnce();
  return true;
}

void BM_LayerPointSelect(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& props = Props();
  // Seeded from the thread index plus one, so each thread draws its own sequence and every run
  // repeats the same IDs.
  std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
  int64_t checksum = 0;
  for (auto _ : state) {
    const int64_t id = static_cast<int64_t>(random() % kRows) + 1;
    // The statement is asked for inside the loop, so its lookup in the statement cache is part of
    // each timed call.
    tarkun::ISQLDBStatement stmt = props.NewThreadSafeStatementPrepared(kSelect, true, true);
    stmt->Bind(1, id);
    stmt->ExecutePrepared();
    if (stmt->Step()) {
      checksum += stmt->ColumnInt(0);
      RawUTF8 name = stmt->ColumnUTF8(1);
      // The checksum folds in the ID, the name length and the amount: row 7 adds 7, then 6 + 7.25
      // truncated to 13.
      checksum += static_cast<int64_t>(name.size() + stmt->ColumnDouble(2));
    }
  }
  benchmark::DoNotOptimize(checksum);
  // Runs after the timed loop, releasing this thread's connection before the next benchmark.
  props.EndCurrentThread();
  state.SetItemsProcessed(state.iterations());
}

// The same query with the row written as JSON, as the external storage answers a GET.
void BM_LayerPointSelectJSON(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& props = Props();
  std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
  size_t bytes = 0;
  for (auto _ : state) {
    const int64_t id = static_cast<int64_t>(random() % kRows) + 1;
    tarkun::ISQLDBStatement stmt = props.NewThreadSafeStatementPrepared(kSelect, true, true);
    stmt->Bind(1, id);
    stmt->ExecutePrepared();
    bytes += stmt->FetchAllAsJSON(true).size();
  }
  benchmark::DoNotOptimize(bytes);
  props.EndCurrentThread();
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectPointSelect(benchmark::State& state) {
  if (!Ready(state)) return;
  std::string error;
  // Each thread opens its own connection, outside the layer's pool.
  MYSQL* mysql = tarkun::bench::ConnectDirect(error);
  if (mysql == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  my_bool updateMaxLength = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  // Prepared once before the loop, so only the bind, execute and fetch steps are timed here,
  // unlike the layer benchmarks.
  mysql_stmt_prepare(stmt, kSelect, std::strlen(kSelect));
  std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
  int64_t checksum = 0;
  int64_t param = 0;
  MYSQL_BIND in{};
  in.buffer_type = MYSQL_TYPE_LONGLONG;
  in.buffer = &param;
  int64_t id = 0;
  // The stored names are at most 10 bytes ("name 10000"), well inside this buffer.
  char name[64];
  unsigned long nameLength = 0;
  double amount = 0;
  my_bool nulls[3] = {0, 0, 0};
  MYSQL_BIND out[3] = {};
  out[0].buffer_type = MYSQL_TYPE_LONGLONG;
  out[0].buffer = &id;
  out[0].is_null = &nulls[0];
  out[1].buffer_type = MYSQL_TYPE_STRING;
  out[1].buffer = name;
  out[1].buffer_length = sizeof(name);
  out[1].length = &nameLength;
  out[1].is_null = &nulls[1];
  out[2].buffer_type = MYSQL_TYPE_DOUBLE;
  out[2].buffer = &amount;
  out[2].is_null = &nulls[2];
  for (auto _ : state) {
    param = static_cast<int64_t>(random() % kRows) + 1;
    mysql_stmt_bind_param(stmt, &in);
    // mysql_stmt_store_result buffers the row on the client before the fetch; on any error the
    // thread stops its loop.
    if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
    mysql_stmt_bind_result(stmt, out);
    if (mysql_stmt_fetch(stmt) == 0) {
      checksum += id;
      RawUTF8 text(name, nameLength);
      checksum += static_cast<int64_t>(text.size() + amount);
    }
    // Frees the buffered result so the next execute on the same statement starts clean.
    mysql_stmt_free_result(stmt);
  }
  benchmark::DoNotOptimize(checksum);
  mysql_stmt_close(stmt);
  mysql_close(mysql);
  state.SetItemsProcessed(state.iterations());
}

// Each line registers one run with 1 thread and one with 8; wall-clock time is reported because
// the threads run at the same time.
BENCHMARK(BM_DirectPointSelect)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LayerPointSelect)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LayerPointSelectJSON)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
