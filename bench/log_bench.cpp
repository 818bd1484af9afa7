// Cost of a log call with its kind disabled (one bit test) and enabled (a whole line composed
// and echoed nowhere; the family's level is {sllInfo}, no file), from one and several threads,
// and throughput of the checksums that hash every record field and answer.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "core/hashes.h"
#include "core/log.h"

namespace tarkun {
namespace {

TQorLogFamily& BenchFamily() {
  static auto* family = [] {
    auto* f = new TQorLogFamily("TBenchLog", [](TQorLogFamily& fam) {
      return std::make_unique<TQorLog>(fam);
    });
    f->NoFile = true;  // measure composition, not the disk
    f->LevelStackTrace = TQorLogInfos();
    f->SetLevel({sllInfo});
    return f;
  }();
  return *family;
}

void BM_LogDisabledKind(benchmark::State& state) {
  TQorLog* log = BenchFamily().QorLog();
  RawUTF8 sql = "SELECT * FROM People WHERE ID=?";
  for (auto _ : state) log->Log(sllSQL, "% for % (% rows)", sql, "People", 12);
}
BENCHMARK(BM_LogDisabledKind);

void BM_LogEnabledLine(benchmark::State& state) {
  TQorLog* log = BenchFamily().QorLog();
  RawUTF8 sql = "SELECT * FROM People WHERE ID=?";
  for (auto _ : state) log->Log(sllInfo, "% for % (% rows)", sql, "People", 12);
}
// The same line from several threads at once: composing happens outside the log lock, so the
// threads only contend for the short copy of the finished line.
BENCHMARK(BM_LogEnabledLine)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A longer line: more text to compose per line, the same copy under the lock.
void BM_LogLongLine(benchmark::State& state) {
  TQorLog* log = BenchFamily().QorLog();
  RawUTF8 sql(400, 'x');
  for (auto _ : state)
    log->Log(sllInfo, "% for % (% rows, % ms, % bytes)", sql, "People", 12, 3.25, 123456789);
}
BENCHMARK(BM_LogLongLine)->Threads(1)->Threads(4)->UseRealTime();

// The program's start-up setting: every line written to a file (in $TMPDIR) and, for the
// second family, also echoed to a console (here /dev/null, so the terminal is not measured).
TQorLogFamily& FileFamily(bool echo) {
  static auto make = [](bool withEcho) {
    auto* f = new TQorLogFamily(withEcho ? "TBenchEchoLog" : "TBenchFileLog",
                                [](TQorLogFamily& fam) { return std::make_unique<TQorLog>(fam); });
    const char* tmp = std::getenv("TMPDIR");
    f->SetDestinationPath(tmp != nullptr ? tmp : "/tmp");
    f->NoEnvironmentVariable = true;
    f->SetLevel(LOG_VERBOSE);
    if (withEcho) {
      f->ConsoleHandle = open("/dev/null", O_WRONLY | O_CLOEXEC);
      f->SetEchoToConsole(LOG_VERBOSE);
    }
    return f;
  };
  static TQorLogFamily* plain = make(false);
  static TQorLogFamily* echoed = make(true);
  return echo ? *echoed : *plain;
}

void BM_LogLineToFile(benchmark::State& state) {
  TQorLog* log = FileFamily(state.range(0) != 0).QorLog();
  RawUTF8 sql = "SELECT ID,userid,name,email FROM People WHERE RowID=?;";
  for (auto _ : state) log->Log(sllSQL, "% % %", "3us", "returned 1 row as 78 bytes", sql);
}
// Arg 0: file only; 1: file and console echo.
BENCHMARK(BM_LogLineToFile)->Arg(0)->Arg(1);

void BM_EnterLeaveScope(benchmark::State& state) {
  BenchFamily().SetLevel({sllInfo, sllEnter});
  for (auto _ : state) auto scope = BenchFamily().Enter(TQorLogInstance(), "Scope");
  BenchFamily().SetLevel({sllInfo});
}
BENCHMARK(BM_EnterLeaveScope);

void BM_Crc32c(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  bool table = state.range(1) != 0;
  if (!table && !Crc32cHasSSE42()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(table ? crc32cfast(0, data.data(), data.size())
                                   : crc32csse42(0, data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * data.size());
  state.SetLabel(table ? "table" : "sse4.2");
}
BENCHMARK(BM_Crc32c)->Args({64, 0})->Args({64, 1})->Args({65536, 0})->Args({65536, 1});

void BM_Hash32(benchmark::State& state) {
  std::string data(65536, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Hash32(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Hash32);

void BM_SHA256Text(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(SHA256(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_SHA256Text)->Arg(64)->Arg(65536);

void BM_FillRandom16(benchmark::State& state) {
  THash128 block;
  for (auto _ : state) {
    TAESPRNG::Main().FillRandom(block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_FillRandom16);

}  // namespace
}  // namespace tarkun

BENCHMARK_MAIN();
