// The external-table storage side by side with Connector/C used directly, on the private
// MariaDB: GET by ID (the row written as JSON) and add, then the cost of a first and of a last
// page of a 100,000-row table (100 rows a page), the last with and without the ID directory.
// Logging is off (no event kind enabled), as a process that does not configure its log. Needs
// the private MariaDB:
//   eval "$(scripts/mariadb-test.sh start build/mariadb | sed 's/^/export /')"
//   export VARDEX_TEST_DB_USER=test VARDEX_TEST_DB_PASSWORD=zorp8 VARDEX_TEST_DB_NAME=test
//   build/bench/external_storage_bench
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "orm/orm.h"
#include "storage/storage.h"
#include "bench/bench_mariadb.h"

namespace {

using namespace tarkun;
using bench::AppendJSONString;
using bench::DB;

constexpr int kRows = 100000;
constexpr int kPage = 100;

class TPeopleBench : public TSQLRecord {
 public:
  RawUTF8 userid;
  RawUTF8 name;
  RawUTF8 email;
  RawUTF8 whoupdated;
  // clang-format off
  TSQL_RECORD(TPeopleBench, TSQLRecord,
              TSQL_FIELD(userid, sftUTF8Text),
              TSQL_FIELD(name, sftUTF8Text),
              TSQL_FIELD(email, sftUTF8Text),
              TSQL_FIELD(whoupdated, sftUTF8Text))
  // clang-format on
};

// One server on an in-memory SQLite3 file with the bench table in MariaDB, filled once.
struct TFixture {
  std::unique_ptr<TSQLDBZEOSConnectionProperties> Props;
  std::unique_ptr<TSQLModel> Model;
  std::unique_ptr<TSQLRestServerDB> Server;
  TSQLRestStorageExternal* Storage = nullptr;
  std::atomic<int64_t> NextRawID{0};

  TFixture() {
    Props = std::make_unique<TSQLDBZEOSConnectionProperties>(
        TSQLDBZEOSConnectionProperties::URI(dMySQL, DB().Host + ":" + DB().Port), DB().Name,
        DB().User, DB().Password);
    Props->Execute("DROP TABLE IF EXISTS PeopleBench", {});
    Props->Execute("DROP TABLE IF EXISTS PeopleBenchRaw", {});
    Model =
        std::make_unique<TSQLModel>(std::vector<const TSQLRecordClass*>{&TPeopleBench::Class()});
    VirtualTableExternalRegister(Model.get(), &TPeopleBench::Class(), Props.get(), "PeopleBench");
    Server = std::make_unique<TSQLRestServerDB>(*Model, false);
    Server->CreateMissingTables();
    Storage = TSQLRestStorageExternal::Instance(TPeopleBench::Class(), *Server);
    // The rows, in batches (multi-row INSERTs).
    constexpr int kBatch = 5000;
    for (int first = 0; first < kRows; first += kBatch) {
      Storage->InternalBatchStart(mPOST, {});
      for (int i = first; i < first + kBatch; ++i)
        Storage->EngineAdd(0, R"({"userid":"user)" + std::to_string(i) + R"(","name":"Name )" +
                                  std::to_string(i) +
                                  R"(","email":"u@example.org","whoupdated":"bench"})");
      Storage->InternalBatchStop();
    }
    Props->Execute(
        "CREATE TABLE PeopleBenchRaw (ID bigint NOT NULL PRIMARY KEY, userid "
        "mediumtext, name mediumtext, email mediumtext, whoupdated mediumtext)",
        {});
    Props->EndCurrentThread();
  }
};

TFixture* Fixture(benchmark::State& state) {
  if (DB().Port.empty()) {
    state.SkipWithError("VARDEX_TEST_DB_PORT is not set: start the private MariaDB first");
    return nullptr;
  }
  static TFixture* fixture = new TFixture();
  return fixture;
}

// ---------------------------------------------------------------------------------------------
// GET by ID

void BM_StorageRetrieve(benchmark::State& state) {
  TFixture* f = Fixture(state);
  if (f == nullptr) return;
  std::mt19937 random(1);
  size_t bytes = 0;
  for (auto _ : state) {
    const TID id = static_cast<TID>(random() % kRows) + 1;
    bytes += f->Storage->EngineRetrieve(0, id).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

MYSQL* Connect(benchmark::State& state) {
  std::string error;
  MYSQL* mysql = bench::ConnectDirect(error);
  if (mysql == nullptr) state.SkipWithError(error.c_str());
  return mysql;
}

void BM_RawRetrieveJSON(benchmark::State& state) {
  if (Fixture(state) == nullptr) return;
  MYSQL* mysql = Connect(state);
  if (mysql == nullptr) return;
  static const char* const kSelect =
      "select ID,userid,name,email,whoupdated from PeopleBench where ID=?";
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  my_bool updateMaxLength = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  mysql_stmt_prepare(stmt, kSelect, std::strlen(kSelect));
  int64_t param = 0;
  MYSQL_BIND in{};
  in.buffer_type = MYSQL_TYPE_LONGLONG;
  in.buffer = &param;
  int64_t id = 0;
  char text[4][256];
  unsigned long lengths[4] = {0, 0, 0, 0};
  my_bool nulls[5] = {0, 0, 0, 0, 0};
  MYSQL_BIND out[5] = {};
  out[0].buffer_type = MYSQL_TYPE_LONGLONG;
  out[0].buffer = &id;
  out[0].is_null = &nulls[0];
  for (int c = 0; c < 4; ++c) {
    out[c + 1].buffer_type = MYSQL_TYPE_STRING;
    out[c + 1].buffer = text[c];
    out[c + 1].buffer_length = sizeof(text[c]);
    out[c + 1].length = &lengths[c];
    out[c + 1].is_null = &nulls[c + 1];
  }
  static const char* const kNames[] = {
      ",\"userid\":", ",\"name\":", ",\"email\":", ",\"whoupdated\":"};
  std::mt19937 random(1);
  size_t bytes = 0;
  for (auto _ : state) {
    param = static_cast<int64_t>(random() % kRows) + 1;
    mysql_stmt_bind_param(stmt, &in);
    if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
    mysql_stmt_bind_result(stmt, out);
    std::string json;
    if (mysql_stmt_fetch(stmt) == 0) {
      json.reserve(160);
      json += "{\"ID\":";
      json += std::to_string(id);
      for (int c = 0; c < 4; ++c) {
        json += kNames[c];
        if (nulls[c + 1])
          json += "null";
        else
          AppendJSONString(json, text[c], lengths[c]);
      }
      json += '}';
    }
    mysql_stmt_free_result(stmt);
    bytes += json.size();
  }
  benchmark::DoNotOptimize(bytes);
  mysql_stmt_close(stmt);
  mysql_close(mysql);
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// Add

void BM_StorageAdd(benchmark::State& state) {
  TFixture* f = Fixture(state);
  if (f == nullptr) return;
  int64_t n = 0;
  for (auto _ : state) {
    const TID id = f->Storage->EngineAdd(
        0, R"({"userid":"added)" + std::to_string(++n) +
               R"(","name":"Added","email":"a@example.org","whoupdated":"bench"})");
    if (id == 0) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawInsert(benchmark::State& state) {
  TFixture* f = Fixture(state);
  if (f == nullptr) return;
  MYSQL* mysql = Connect(state);
  if (mysql == nullptr) return;
  static const char* const kInsert =
      "insert into PeopleBenchRaw (ID,userid,name,email,whoupdated) values (?,?,?,?,?)";
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  mysql_stmt_prepare(stmt, kInsert, std::strlen(kInsert));
  int64_t id = 0;
  std::string values[4];
  unsigned long lengths[4];
  MYSQL_BIND in[5] = {};
  in[0].buffer_type = MYSQL_TYPE_LONGLONG;
  in[0].buffer = &id;
  for (auto _ : state) {
    id = ++f->NextRawID;
    values[0] = "added" + std::to_string(id);
    values[1] = "Added";
    values[2] = "a@example.org";
    values[3] = "bench";
    for (int c = 0; c < 4; ++c) {
      lengths[c] = values[c].size();
      in[c + 1].buffer_type = MYSQL_TYPE_STRING;
      in[c + 1].buffer = values[c].data();
      in[c + 1].buffer_length = lengths[c];
      in[c + 1].length = &lengths[c];
    }
    mysql_stmt_bind_param(stmt, in);
    if (mysql_stmt_execute(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(mysql);
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// Paging: the list a client asks for with results=100&startIndex=... The second argument: 1 =
// deep pages through the storage's ID directory (the default), 0 = directory off (the external
// database skips the rows of OFFSET itself). The directory's one-time load falls in the first
// iterations of the deep page.

void BM_Page(benchmark::State& state) {
  TFixture* f = Fixture(state);
  if (f == nullptr) return;
  const int64_t startIndex = state.range(0);
  f->Storage->SetIDDirectoryMaxRows(state.range(1) != 0 ? 2000000 : 0);
  size_t bytes = 0;
  for (auto _ : state) {
    RawUTF8 sql = FormatUTF8(
        "SELECT RowID,userid,name,email,whoupdated FROM PeopleBench "
        "LIMIT % OFFSET %",
        kPage, startIndex);
    TSQLRest* engine = f->Server->InternalAdaptSQL(0, sql);
    if (engine == nullptr) engine = f->Server.get();
    const RawUTF8 json = engine->EngineList(sql);
    if (json.empty()) {
      state.SkipWithError("list failed");
      break;
    }
    bytes += json.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

// The same page run by the local engine over the virtual table, as before the paging went to
// MariaDB: every row of the table crosses the connection.
void BM_PageThroughLocalEngine(benchmark::State& state) {
  TFixture* f = Fixture(state);
  if (f == nullptr) return;
  const int64_t startIndex = state.range(0);
  size_t bytes = 0;
  for (auto _ : state) {
    f->Server->FlushInternalDBCache();  // a fresh answer each time, as after any write
    const RawUTF8 json = f->Server->EngineList(
        FormatUTF8("SELECT RowID,userid,name,email,whoupdated FROM PeopleBench "
                   "LIMIT % OFFSET %",
                   kPage, startIndex));
    if (json.empty()) {
      state.SkipWithError("list failed");
      break;
    }
    bytes += json.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawRetrieveJSON)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StorageRetrieve)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawInsert)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StorageAdd)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Page)
    ->Args({0, 1})
    ->Args({(kRows / kPage - 1) * kPage, 1})
    ->Args({(kRows / kPage - 1) * kPage, 0})
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_PageThroughLocalEngine)->Arg((kRows / kPage - 1) * kPage)->UseRealTime()->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
