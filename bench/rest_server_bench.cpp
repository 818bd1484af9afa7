// In-process REST calls on the SQLite3 server: URI() GET of one record by ID and POST of a new
// record on a 10,000-row table, side by side with raw sqlite3 prepared statements that read or
// write the same rows and write the same JSON. Both sides use an in-memory database.
//
// The log settings are read from the environment of the run:
//   BENCH_LOG=none     no log kind (the default of this benchmark)
//   BENCH_LOG=verbose  every kind, written to a file in $TMPDIR (the program's start-up setting)
//   BENCH_LOG_ECHO=1   with BENCH_LOG=verbose, echo to the console as well (redirect stdout and
//                      keep the figures with --benchmark_out=<file>)
//   build/bench/rest_server_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "core/core.h"
#include "orm/orm.h"
#include "storage/storage.h"

namespace {

using namespace tarkun;

constexpr int kRows = 10000;

class TBenchPeople : public TSQLRecord {
 public:
  RawUTF8 userid;
  RawUTF8 name;
  RawUTF8 email;
  // clang-format off
  TSQL_RECORD(TBenchPeople, TSQLRecord,
              TSQL_FIELD(userid, sftUTF8Text),
              TSQL_FIELD(name, sftUTF8Text),
              TSQL_FIELD(email, sftUTF8Text))
  // clang-format on
};

void SetUpLog() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* level = std::getenv("BENCH_LOG");
  TQorLogFamily& family = TSQLLog::Family();
  if (level != nullptr && RawUTF8(level) == "verbose") {
    const char* tmp = std::getenv("TMPDIR");
    family.SetDestinationPath(tmp != nullptr ? tmp : "/tmp");
    family.SetLevel(LOG_VERBOSE);
    const char* echo = std::getenv("BENCH_LOG_ECHO");
    if (echo != nullptr && RawUTF8(echo) == "1") family.SetEchoToConsole(LOG_VERBOSE);
  } else {
    family.SetLevel(TQorLogInfos());
  }
}

RawUTF8 PersonJSON(int i) {
  const RawUTF8 n = std::to_string(i);
  return "{\"userid\":\"u" + n + "\",\"name\":\"Name " + n + "\",\"email\":\"p" + n +
         "@example.org\"}";
}

// The server with its 10,000 rows, built once for all the server benchmarks.
struct TServerSide {
  TSQLModel Model{{&TBenchPeople::Class()}, "root"};
  TSQLRestServerDB Server{Model, false};
  TServerSide() {
    Server.CreateMissingTables();
    Server.TransactionBegin(nullptr, 1);
    for (int i = 1; i <= kRows; ++i) Server.EngineAdd(0, PersonJSON(i));
    Server.Commit(1, true);
  }
};

TServerSide& Server() {
  static auto* side = new TServerSide;  // kept to the end of the run
  return *side;
}

void BM_ServerGetByID(benchmark::State& state) {
  SetUpLog();
  TServerSide& side = Server();
  std::mt19937 random(42);
  std::uniform_int_distribution<int> ids(1, kRows);
  TSQLRestURIParams call;
  call.Method = "GET";
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  for (auto _ : state) {
    call.Url = "root/BenchPeople/" + std::to_string(ids(random));
    call.OutBody.clear();
    call.OutHead.clear();
    side.Server.URI(call);
    if (call.OutStatus != 200) state.SkipWithError("GET did not answer 200");
    benchmark::DoNotOptimize(call.OutBody.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerGetByID);

// The same with the JSON result cache emptied before each call, as after any write: the
// statement path (cached prepared statement, bound ID, JSON writer) is measured. Only the
// URI() call is timed: emptying the cache (and its log line) is the cost of the write. The
// cache is emptied at once here; the server's own flush after a write is left to its next
// reader, which would put it back into the timed call.
void BM_ServerGetByIDUncached(benchmark::State& state) {
  SetUpLog();
  TServerSide& side = Server();
  std::mt19937 random(42);
  std::uniform_int_distribution<int> ids(1, kRows);
  TSQLRestURIParams call;
  call.Method = "GET";
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  for (auto _ : state) {
    side.Server.DB().CacheFlush();
    call.Url = "root/BenchPeople/" + std::to_string(ids(random));
    call.OutBody.clear();
    call.OutHead.clear();
    const auto start = std::chrono::steady_clock::now();
    side.Server.URI(call);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (call.OutStatus != 200) state.SkipWithError("GET did not answer 200");
    benchmark::DoNotOptimize(call.OutBody.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerGetByIDUncached)->UseManualTime();

void BM_ServerPost(benchmark::State& state) {
  SetUpLog();
  TServerSide& side = Server();
  TSQLRestURIParams call;
  call.Method = "POST";
  call.Url = "root/BenchPeople";
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  int next = kRows * 10;
  for (auto _ : state) {
    call.InBody = PersonJSON(++next);
    call.OutBody.clear();
    call.OutHead.clear();
    side.Server.URI(call);
    if (call.OutStatus != 201) state.SkipWithError("POST did not answer 201");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerPost);

// ---------------------------------------------------------------------------------------------
// The raw side: the same table, sqlite3 prepared statements, the same JSON written by hand.

struct TRawSide {
  sqlite3* DB = nullptr;
  sqlite3_stmt* Select = nullptr;
  sqlite3_stmt* Insert = nullptr;
  TRawSide() {
    sqlite3_open(":memory:", &DB);
    sqlite3_exec(DB,
                 "CREATE TABLE BenchPeople (ID INTEGER PRIMARY KEY AUTOINCREMENT, userid TEXT, "
                 "name TEXT, email TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(DB, "SELECT ID,userid,name,email FROM BenchPeople WHERE RowID=?", -1,
                       &Select, nullptr);
    sqlite3_prepare_v2(DB, "INSERT INTO BenchPeople (userid,name,email) VALUES (?,?,?)", -1,
                       &Insert, nullptr);
    sqlite3_exec(DB, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 1; i <= kRows; ++i) InsertRow(i);
    sqlite3_exec(DB, "COMMIT", nullptr, nullptr, nullptr);
  }
  int64_t InsertRow(int i) {
    const RawUTF8 n = std::to_string(i);
    const RawUTF8 userid = "u" + n, name = "Name " + n, email = "p" + n + "@example.org";
    sqlite3_bind_text(Insert, 1, userid.data(), static_cast<int>(userid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 3, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    sqlite3_step(Insert);
    sqlite3_reset(Insert);
    return sqlite3_last_insert_rowid(DB);
  }
};

TRawSide& Raw() {
  static auto* side = new TRawSide;
  return *side;
}

void AppendJSONText(RawUTF8& out, const unsigned char* text, int len) {
  out += '"';
  for (int i = 0; i < len; ++i) {
    const char c = static_cast<char>(text[i]);
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void BM_RawGetByID(benchmark::State& state) {
  TRawSide& raw = Raw();
  std::mt19937 random(42);
  std::uniform_int_distribution<int> ids(1, kRows);
  RawUTF8 json;
  for (auto _ : state) {
    sqlite3_bind_int64(raw.Select, 1, ids(random));
    json.clear();
    if (sqlite3_step(raw.Select) == SQLITE_ROW) {
      json += "{\"ID\":";
      json += std::to_string(sqlite3_column_int64(raw.Select, 0));
      static const char* const kNames[] = {",\"userid\":", ",\"name\":", ",\"email\":"};
      for (int c = 1; c <= 3; ++c) {
        json += kNames[c - 1];
        AppendJSONText(json, sqlite3_column_text(raw.Select, c),
                       sqlite3_column_bytes(raw.Select, c));
      }
      json += '}';
    }
    sqlite3_reset(raw.Select);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawGetByID);

void BM_RawPost(benchmark::State& state) {
  TRawSide& raw = Raw();
  int next = kRows * 10;
  for (auto _ : state) {
    const RawUTF8 body = PersonJSON(++next);  // built as the server side builds its body
    benchmark::DoNotOptimize(body.data());
    benchmark::DoNotOptimize(raw.InsertRow(next));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPost);

}  // namespace

BENCHMARK_MAIN();
