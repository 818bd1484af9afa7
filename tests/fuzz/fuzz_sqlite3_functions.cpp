// The SQL functions registered in every connection take whatever a statement hands them: blobs
// and texts of any shape must give a result or an error, never a crash or a read past the value.
// The first byte picks the function and how the arguments are bound; the rest is split into the
// arguments at the first 0xFF byte.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/sqlite3_db.h"

using namespace tarkun;

namespace {

struct TCall {
  const char* sql;
  int argCount;
};

const TCall kCalls[] = {
    {"SELECT RANK(?)", 1},
    {"SELECT RANK(?, 1.0, 2.0)", 1},
    {"SELECT BYTEDYNARRAYCONTAINS(?, ?)", 2},
    {"SELECT WORDDYNARRAYCONTAINS(?, ?)", 2},
    {"SELECT INTEGERDYNARRAYCONTAINS(?, ?)", 2},
    {"SELECT CARDINALDYNARRAYCONTAINS(?, ?)", 2},
    {"SELECT INT64DYNARRAYCONTAINS(?, ?)", 2},
    {"SELECT CURRENCYDYNARRAYCONTAINS(?, ?)", 2},
    {"SELECT RAWUTF8DYNARRAYCONTAINSCASE(?, ?)", 2},
    {"SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(?, ?)", 2},
    {"SELECT JSONGET(?, ?)", 2},
    {"SELECT JSONHAS(?, ?)", 2},
    {"SELECT JSONSET(?, ?, '1')", 2},
    {"SELECT SOUNDEX(?)", 1},
    {"SELECT SOUNDEXFR(?)", 1},
    {"SELECT SOUNDEXES(?)", 1},
    {"SELECT TIMELOG(?)", 1},
    {"SELECT CONCAT(value, ?) FROM (SELECT ? AS value UNION ALL SELECT 'x')", 2},
    {"SELECT ? COLLATE SYSTEMNOCASE < ?", 2},
    {"SELECT ? COLLATE ISO8601 < ?", 2},
    {"SELECT ? COLLATE WIN32NOCASE < ?", 2},
};
constexpr size_t kCallCount = sizeof kCalls / sizeof kCalls[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSQLDataBase db(":memory:");
  if (size == 0) return 0;
  const TCall& call = kCalls[data[0] % kCallCount];
  const bool asBlob = (data[0] / kCallCount) % 2 == 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find('\xFF');
  const std::string_view args[2] = {
      rest.substr(0, split),
      split == std::string_view::npos ? std::string_view() : rest.substr(split + 1)};
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.DB(), call.sql, -1, &statement, nullptr) != SQLITE_OK) abort();
  for (int i = 0; i < call.argCount; i++) {
    const std::string_view arg = args[i];
    // The first argument is bound the way the first byte asks; the second always as text, so
    // that numbers compared against arrays are also converted by the engine.
    if (i == 0 && asBlob)
      sqlite3_bind_blob64(statement, i + 1, arg.data(), arg.size(), SQLITE_TRANSIENT);
    else
      sqlite3_bind_text64(statement, i + 1, arg.data(), arg.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
  }
  sqlite3_finalize(statement);
  return 0;
}
