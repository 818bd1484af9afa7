// Writer and in-place reader throughput against nlohmann-json on the same table: 10,000 rows
// of an ID, three texts needing some escaping and a double, as an expanded JSON array.
// Ends with a summary line per side: MB/s of both libraries and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Set only when the nlohmann header is found; without it only the tarkun benchmarks run, and main
// prints no ratio lines because the nlohmann rates stay 0.
#define HAVE_NLOHMANN 1
#endif

using namespace tarkun;

namespace {

constexpr int kRows = 10000;

// One table row. Its texts are built to need escaping: a has quotes, b has a newline and a tab, c
// has backslashes and the two UTF-8 bytes of é.
struct TRow {
  int64_t ID;
  std::string a, b, c;
  double d;
};

const std::vector<TRow>& Rows() {
  // Built once, on the first call, and shared by both writers. For example, i = 3 gives ID 3, a =
  // Name "3" Smith and d = 3 * 1.25 + 0.5 = 4.25.
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> r;
    r.reserve(kRows);
    for (int i = 1; i <= kRows; i++) {
      r.push_back(TRow{i, "Name \"" + std::to_string(i) + "\" Smith",
                       "line one\nline two\twith tab " + std::to_string(i * 7),
                       "C:\\data\\file_" + std::to_string(i) + ".txt caf\xC3\xA9", i * 1.25 + 0.5});
    }
    return r;
  }();
  return rows;
}

RawUTF8 WriteTarkun() {
  // Each row is written field by field. The name text comes from ColNames after AddColumns, and
  // the value writer is picked by the field's type.
  TJSONWriter w(nullptr, true, true, {}, 65536);
  w.ColNames = {"ID", "a", "b", "c", "d"};
  w.AddColumns(kRows);
  w.Add('[');
  for (const TRow& row : Rows()) {
    w.Add('{');
    w.AddString(w.ColNames[0]);
    w.Add(row.ID);
    w.Add(',');
    w.AddString(w.ColNames[1]);
    w.AddJSONString(row.a);
    w.Add(',');
    w.AddString(w.ColNames[2]);
    w.AddJSONString(row.b);
    w.Add(',');
    w.AddString(w.ColNames[3]);
    w.AddJSONString(row.c);
    w.Add(',');
    w.AddString(w.ColNames[4]);
    w.AddDouble(row.d);
    // Every row ends with '}' and ','. CancelLastComma then drops the last row's comma before the
    // closing ']'.
    w.Add('}', ',');
  }
  w.CancelLastComma();
  w.Add(']');
  RawUTF8 json;
  w.SetText(json);
  return json;
}

const RawUTF8& Json() {
  // Written once and used read-only by both parsers and the start-up check. Its size is the byte
  // count of each parse iteration.
  static const RawUTF8 json = WriteTarkun();
  return json;
}

// Walks the rows with GetJSONPropName / GetJSONField and touches every value.
struct TSums {
  int64_t ids = 0;
  size_t textBytes = 0;
  double doubles = 0;
  int rows = 0;
};

// Returns true only on reaching the closing ']'. Any other character where '[', '{' or a
// name/value pair is expected gives false.
bool ParseTarkun(const RawUTF8& json, TSums& sums) {
  RawUTF8 buffer = json;  // parsing writes into its buffer: a private copy each time
  PUTF8Char p = buffer.data();
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') p++;
  if (*p++ != '[') return false;
  for (;;) {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') p++;
    if (*p == ']') return true;
    if (*p++ != '{') return false;
    // GetJSONField sets this to the character that ends the value: ',' means another field follows
    // and '}' ends the object.
    char endOfObject = 0;
    do {
      int nameLen = 0;
      PUTF8Char name = GetJSONPropName(p, &nameLen);
      if (!name) return false;
      int len = 0;
      bool wasString = false;
      PUTF8Char value = GetJSONField(p, p, &wasString, &endOfObject, &len);
      if (!value || !p) return false;
      // The name decides how the value is read. A two-letter name starting with 'I' is the integer
      // ID, a name starting with 'd' is the double, and any other name is counted as text.
      if (nameLen == 2 && name[0] == 'I')
        sums.ids += GetInt64(value);
      else if (name[0] == 'd')
        sums.doubles += GetExtended(value);
      else
        sums.textBytes += static_cast<size_t>(len) + static_cast<uint8_t>(value[len - 1]);
    } while (endOfObject == ',');
    if (endOfObject != '}') return false;
    sums.rows++;
    // Skips the comma between rows; the next pass then expects ']' or '{'.
    if (*p == ',') p++;
  }
}

void BM_Write_Tarkun(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    RawUTF8 json = WriteTarkun();
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  // Counts the bytes actually written, so the reported rate is the output size divided by the
  // time.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Write_Tarkun)->Unit(benchmark::kMillisecond);

void BM_Parse_Tarkun(benchmark::State& state) {
  const RawUTF8& json = Json();
  for (auto _ : state) {
    TSums sums;
    // A failed parse or a wrong row count marks the run as an error instead of timing a broken
    // read.
    if (!ParseTarkun(json, sums) || sums.rows != kRows) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size() * state.iterations()));
}
BENCHMARK(BM_Parse_Tarkun)->Unit(benchmark::kMillisecond);

#ifdef HAVE_NLOHMANN
void BM_Write_Nlohmann(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json rows = nlohmann::json::array();
    for (const TRow& row : Rows())
      rows.push_back({{"ID", row.ID}, {"a", row.a}, {"b", row.b}, {"c", row.c}, {"d", row.d}});
    std::string json = rows.dump();
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Parse_Nlohmann(benchmark::State& state) {
  const RawUTF8& json = Json();
  for (auto _ : state) {
    TSums sums;
    // Parses the same text as ParseTarkun and touches the same values, so the two rates compare
    // the same work.
    const nlohmann::json rows = nlohmann::json::parse(json);
    for (const auto& row : rows) {
      sums.ids += row["ID"].get<int64_t>();
      for (const char* key : {"a", "b", "c"}) {
        const std::string& s = row[key].get_ref<const std::string&>();
        sums.textBytes += s.size() + static_cast<uint8_t>(s.back());
      }
      sums.doubles += row["d"].get<double>();
      sums.rows++;
    }
    if (sums.rows != kRows) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size() * state.iterations()));
}
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
#endif

// Keeps the throughput of each run to print the comparison after the table.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit TSummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  // Keyed by benchmark name, for example "BM_Parse_Tarkun". The table is printed first, and main
  // reads these rates after all runs.
  std::map<std::string, double> fBytesPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) fBytesPerSecond[run.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Same content on both sides: our reader must accept exactly what we wrote.
  TSums check;
  // Checked before any timing: the reader must accept exactly what the writer produced.
  if (!ParseTarkun(Json(), check) || check.rows != kRows) {
    std::fprintf(stderr, "the written JSON does not read back\n");
    return 1;
  }
  // Tabular output is used when stdout is not a terminal.
  TSummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nJSON of %d rows: %zu bytes\n", kRows, Json().size());
  for (const char* side : {"Write", "Parse"}) {
    // A benchmark that did not run has no entry, so operator[] gives 0 and its line is skipped.
    // For example, 300 MB/s against 100 MB/s prints a ratio of 3.00x.
    const double ours = reporter.fBytesPerSecond["BM_" + std::string(side) + "_Tarkun"];
    const double theirs = reporter.fBytesPerSecond["BM_" + std::string(side) + "_Nlohmann"];
    if (ours > 0 && theirs > 0)
      std::printf("%s: tarkun %.1f MB/s, nlohmann %.1f MB/s, ratio %.2fx (goal 3x)\n", side,
                  ours / 1e6, theirs / 1e6, ours / theirs);
  }
  return 0;
}
