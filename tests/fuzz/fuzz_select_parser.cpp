// Any text given to the SELECT parser must be either parsed or refused: no crash, no read past
// the text, and an accepted statement must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/select_parser.h"

using namespace tarkun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TQorGetFieldIndex fields =
      QorFieldIndexFromNames({"userid", "name", "email", "whoupdated"});
  const RawUTF8 sql(reinterpret_cast<const char*>(data), size);
  TQorTableStatement s(sql, fields, TQorFieldBits(0b1111));
  if (s.SQLStatement().empty()) return 0;
  // Accepted: the text is kept, something is selected from a named table, and every column
  // index is the row ID or one of the four columns.
  if (s.SQLStatement() != sql || s.Select().empty() || s.TableName().empty()) abort();
  for (const auto& item : s.Select())
    if (item.Field < 0 || item.Field > 4) abort();
  for (const auto& w : s.Where())
    if (w.Field < -1 || w.Field > 4 || (w.Field < 0 && w.FunctionName.empty())) abort();
  for (int32_t f : s.OrderByField())
    if (f < 0 || f > 4) abort();
  TQorFieldBits bits;
  bool withID;
  s.SelectFieldBits(bits, withID);
  return 0;
}
