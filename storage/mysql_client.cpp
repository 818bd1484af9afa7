// MariaDB Connector/C behind the driver objects. Results are always buffered on the client
// (mysql_stmt_store_result), with the exact column widths known before binding
// (STMT_ATTR_UPDATE_MAX_LENGTH), so a row never needs a second read.
#include "storage/mysql_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "core/core.h"

namespace tarkun {

namespace {



// The client library's global state is set up once; mysql_init would do it lazily but not in a
// thread-safe way.
void EnsureLibraryInitialised() {
  // std::call_once runs the library set-up exactly once, even when several threads open their
  // first connection at the same time; the others wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}


// Splits a day count into a MYSQL_TIME: the whole part gives the date and the fraction gives the
// time of day. For example, 1.75 gives day 1 and ms = round(0.75 × 86400000) = 64800000, which is
// 18:00:00.000.
void DateTimeToMySQLTime(double value, MYSQL_TIME& t) {
  // Zeroing first leaves neg and every field not set below at zero.
  std::memset(&t, 0, sizeof(t));
  // floor rather than truncation keeps the fraction in [0, 1) for negative values: -0.25 gives day
  // -1 and fraction 0.75, which is 18:00 of the day before.
  int64_t days = static_cast<int64_t>(std::floor(value));
  int64_t ms = std::llround((value - static_cast<double>(days)) * 86400000.0);
  // Rounding can reach a whole day (a fraction of 0.9999999999 gives 86400000 ms), so the time
  // carries into the next day at 00:00:00.
  if (ms >= 86400000) {
    days++;
    ms -= 86400000;
  }
  int y, m, d, unusedH, unusedMi, unusedS, unusedMs;
  // Only the date parts are taken from the decoder; hours to milliseconds come from the rounded ms
  // count above.
  DecodeDateTime(static_cast<double>(days), y, m, d, unusedH, unusedMi, unusedS, unusedMs);
  t.year = static_cast<unsigned>(y);
  t.month = static_cast<unsigned>(m);
  t.day = static_cast<unsigned>(d);
  t.hour = static_cast<unsigned>(ms / 3600000);
  t.minute = static_cast<unsigned>(ms / 60000 % 60);
  t.second = static_cast<unsigned>(ms / 1000 % 60);
  // second_part holds microseconds, so milliseconds are scaled by 1000.
  t.second_part = static_cast<unsigned long>(ms % 1000) * 1000;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
}

// The inverse of DateTimeToMySQLTime. An all-zero date (as a TIME value carries) contributes day
// 0, so a TIME becomes a bare fraction: 12:30:00 gives 45000000 / 86400000 = 0.520833.
double MySQLTimeToDateTime(const MYSQL_TIME& t) {
  double result = 0;
  if (t.year != 0 || t.month != 0 || t.day != 0)
    result = EncodeDBCDateTime(static_cast<int>(t.year), static_cast<int>(t.month),
                               static_cast<int>(t.day), 0, 0, 0, 0);
  // Integer division of second_part drops any microseconds below a whole millisecond.
  const double time = (t.hour * 3600000.0 + t.minute * 60000.0 + t.second * 1000.0 +
                       static_cast<double>(t.second_part / 1000)) / 86400000.0;
  // A negative TIME (neg set) subtracts its time part instead of adding it.
  return result + (t.neg ? -time : time);
}

// Reads "YYYY-MM-DD[ T]hh:mm:ss[.fff]" (parts may be missing) as a day count.
double TextToDateTime(std::string_view text) {
  // Parts are filled positionally (year, month, day, hour, minute, second, ms), so a time-only
  // text such as "12:30" lands in the year and month slots.
  int v[7] = {0, 0, 0, 0, 0, 0, 0};
  size_t part = 0;
  bool any = false;
  // Digits accumulate into the current part. A non-digit moves to the next part only after some
  // digit was read, so leading separators are skipped and any separator character works.
  for (size_t i = 0; i < text.size() && part < 7; i++) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      v[part] = v[part] * 10 + (c - '0');
      any = true;
    } else if (any) {
      part++;
    }
  }
  // Text with no digit at all reads as day 0.
  if (!any) return 0;
  return EncodeDBCDateTime(v[0], v[1], v[2], v[3], v[4], v[5], v[6] % 1000);
}

// Exact decimal text to 1/10000 units, rounding half away from zero at the fifth decimal.
TCurrency64 DecimalTextToCurrency(std::string_view text) {
  int64_t units = 0;
  int decimals = -1;
  bool negative = false;
  int roundDigit = 0;
  for (char c : text) {
    if (c == '-') {
      negative = true;
    } else if (c == '.') {
      decimals = 0;
    } else if (c >= '0' && c <= '9') {
      // Digits past the fourth decimal are only counted; the first of them is kept to decide the
      // rounding.
      if (decimals >= 4) {
        if (decimals == 4) roundDigit = c - '0';
        decimals++;
        continue;
      }
      units = units * 10 + (c - '0');
      // decimals stays -1 until the point is seen, so only digits after the point are counted.
      if (decimals >= 0) decimals++;
    } else if (c == 'e' || c == 'E') {
      // An exponent form is not exact decimal: go through a double.
      const double d = std::strtod(std::string(text).c_str(), nullptr);
      return TCurrency64{std::llround(d * 10000.0)};
    }
  }
  // Pads to exactly four decimals: an integer text (decimals -1) is multiplied by 10000, "1.5" by
  // 1000.
  for (int i = decimals < 0 ? 0 : decimals; i < 4; i++) units *= 10;
  // The increment is applied to the magnitude before the sign, which makes the rounding half away
  // from zero.
  if (roundDigit >= 5) units++;
  return TCurrency64{negative ? -units : units};
}

RawUTF8 CurrencyToText(TCurrency64 value) {
  const bool negative = value.Value < 0;
  // Negating in unsigned arithmetic gives the magnitude of every int64 value, the most negative
  // one included.
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(value.Value)
                              : static_cast<uint64_t>(value.Value);
  RawUTF8 result = negative ? "-" : "";
  result += std::to_string(v / 10000);
  char frac[8];
  // %04u keeps the leading zeros of the fraction: 5 units become ".0005", and -15000 becomes
  // "-1.5000".
  std::snprintf(frac, sizeof(frac), ".%04u", static_cast<unsigned>(v % 10000));
  result += frac;
  return result;
}

// std::to_chars without a precision writes the shortest text that reads back as the same value; 64
// chars is enough for any float or double.
template <typename T>
RawUTF8 ShortestText(T value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return RawUTF8(buffer, r.ptr);
}

// Maps a result field's metadata to the neutral type. Character set number 63 is taken here as
// binary, which decides between byte and text types.
TDBCSQLType FieldToSQLType(const MYSQL_FIELD& f) {
  const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
  const bool binary = f.charsetnr == 63;
  switch (f.type) {
    // A TINYINT with display length 1 (TINYINT(1)) is read as a boolean; wider TINYINTs are read
    // as integers.
    case MYSQL_TYPE_TINY: return f.length == 1 ? stBoolean : (isUnsigned ? stByte : stShort);
    case MYSQL_TYPE_SHORT: return isUnsigned ? stWord : stSmall;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG: return isUnsigned ? stLongWord : stInteger;
    case MYSQL_TYPE_LONGLONG: return isUnsigned ? stULong : stLong;
    case MYSQL_TYPE_YEAR: return stWord;
    case MYSQL_TYPE_BIT: return stLong;
    case MYSQL_TYPE_FLOAT: return stFloat;
    case MYSQL_TYPE_DOUBLE: return stDouble;
    case MYSQL_TYPE_DECIMAL:
    // A DECIMAL with a scale of 1 to 4 fits the four-decimal currency type; a scale of 0 or above
    // 4 becomes a big decimal.
    case MYSQL_TYPE_NEWDECIMAL: return f.decimals <= 4 && f.decimals > 0 ? stCurrency : stBigDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return stDate;
    case MYSQL_TYPE_TIME: return stTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return stTimestamp;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? stBinaryStream : stAsciiStream;
    case MYSQL_TYPE_GEOMETRY: return stBinaryStream;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING: return binary ? stBytes : stString;
    default: return stString;  // NULL, ENUM, SET, JSON: read as text
  }
}

}  // namespace

const char* TDBCSQLTypeName(TDBCSQLType type) {
  // The names follow the enum order one to one; a new enum value must be added at the same
  // position.
  static const char* const kNames[] = {
      "stUnknown", "stBoolean", "stByte", "stShort", "stWord", "stSmall", "stLongWord",
      "stInteger", "stULong", "stLong", "stFloat", "stDouble", "stCurrency", "stBigDecimal",
      "stDate", "stTime", "stTimestamp", "stGUID", "stString", "stUnicodeString", "stBytes",
      "stAsciiStream", "stUnicodeStream", "stBinaryStream", "stArray", "stDataSet"};
  // Any value past stDataSet maps to "stUnknown" instead of reading past the table.
  return type <= stDataSet ? kNames[type] : "stUnknown";
}

// Maps an INFORMATION_SCHEMA DATA_TYPE name (compared case-insensitively, whole name only) to the
// neutral type. The third column applies to unsigned columns, so "INT" unsigned gives stLongWord.
// Unknown names become stString. Unlike FieldToSQLType, tinyint is never read as a boolean here.
TDBCSQLType MySQLDataTypeToSQLType(std::string_view t, bool unsignedType) {
  struct Entry { const char* name; TDBCSQLType type, unsignedType; };
  static const Entry kTypes[] = {
      {"tinyint", stShort, stByte},       {"smallint", stSmall, stWord},
      {"mediumint", stInteger, stLongWord}, {"int", stInteger, stLongWord},
      {"integer", stInteger, stLongWord}, {"bigint", stLong, stULong},
      {"bit", stLong, stLong},            {"year", stWord, stWord},
      {"float", stFloat, stFloat},        {"double", stDouble, stDouble},
      {"real", stDouble, stDouble},       {"decimal", stBigDecimal, stBigDecimal},
      {"numeric", stBigDecimal, stBigDecimal}, {"date", stDate, stDate},
      {"time", stTime, stTime},           {"datetime", stTimestamp, stTimestamp},
      {"timestamp", stTimestamp, stTimestamp}, {"char", stString, stString},
      {"varchar", stString, stString},    {"tinytext", stAsciiStream, stAsciiStream},
      {"text", stAsciiStream, stAsciiStream}, {"mediumtext", stAsciiStream, stAsciiStream},
      {"longtext", stAsciiStream, stAsciiStream}, {"binary", stBytes, stBytes},
      {"varbinary", stBytes, stBytes},    {"tinyblob", stBinaryStream, stBinaryStream},
      {"blob", stBinaryStream, stBinaryStream}, {"mediumblob", stBinaryStream, stBinaryStream},
      {"longblob", stBinaryStream, stBinaryStream}, {"enum", stString, stString},
      {"set", stString, stString},        {"json", stAsciiStream, stAsciiStream},
  };
  for (const auto& e : kTypes)
    if (SameTextAscii(t, e.name)) return unsignedType ? e.unsignedType : e.type;
  return stString;
}

// An all-zero date contributes day 0, so a pure time is just the day fraction: 6:00:00 gives 0.25.
double EncodeDBCDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  double result = 0;
  if (year != 0 || month != 0 || day != 0)
    result = EncodeDateTime(year, month, day);
  return result + (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + ms) / 86400000.0;
}

// ---------------------------------------------------------------------------------------------
// URL

TDBCURL::TDBCURL(std::string_view text) {
  if (!StartsWithAscii(text, "zdbc:"))
    throw EDBCException("SQL Error: invalid connection URL (zdbc: expected)", 0, false);
  std::string_view rest = text.substr(5);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0)
    throw EDBCException("SQL Error: invalid connection URL (no protocol)", 0, false);
  fProtocol = RawUTF8(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Without "//" there is no host part: one leading slash is dropped and the rest is the database
  // name.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The last colon splits off the port. from_chars stops at the first non-digit and leaves fPort
    // unchanged when no digit follows the colon.
    if (const size_t p = host.rfind(':'); p != std::string_view::npos) {
      std::from_chars(host.data() + p + 1, host.data() + host.size(), fPort);
      host = host.substr(0, p);
    }
    fHostName = RawUTF8(host);
  } else if (!rest.empty() && rest[0] == '/') {
    rest.remove_prefix(1);
  }
  fDatabase = RawUTF8(rest);
  while (!query.empty()) {
    // Both ';' and '&' separate properties, so either query style is accepted.
    const size_t sep = query.find_first_of(";&");
    AddProperty(query.substr(0, sep));
    query = sep == std::string_view::npos ? std::string_view() : query.substr(sep + 1);
  }
}

// Case-insensitive lookup. An absent property and one given with an empty value both answer an
// empty string.
RawUTF8 TDBCURL::Property(std::string_view name) const {
  for (const auto& [n, v] : fProperties)
    if (SameTextAscii(n, name)) return v;
  return RawUTF8();
}

// The user name and password aliases go to their own fields and never into the property list. A
// repeated name (compared case-insensitively) replaces the earlier value. A name without '=' gets
// an empty value.
void TDBCURL::AddProperty(std::string_view nameEqualsValue) {
  if (nameEqualsValue.empty()) return;
  const size_t eq = nameEqualsValue.find('=');
  RawUTF8 name(nameEqualsValue.substr(0, eq));
  RawUTF8 value(eq == std::string_view::npos ? std::string_view()
                                             : nameEqualsValue.substr(eq + 1));
  if (SameTextAscii(name, "username") || SameTextAscii(name, "uid")) {
    fUserName = value;
    return;
  }
  if (SameTextAscii(name, "password") || SameTextAscii(name, "pwd")) {
    fPassword = value;
    return;
  }
  for (auto& [n, v] : fProperties)
    if (SameTextAscii(n, name)) {
      v = value;
      return;
    }
  fProperties.emplace_back(std::move(name), std::move(value));
}

// Rebuilds the URL from its parts. The host part is written only when a host or port is set,
// properties are joined with ';', and the user name and password are not written back.
RawUTF8 TDBCURL::URL() const {
  RawUTF8 result = "zdbc:" + fProtocol + ":";
  if (!fHostName.empty() || fPort != 0) {
    result += "//" + fHostName;
    if (fPort != 0) result += ":" + std::to_string(fPort);
    result += "/";
  }
  result += fDatabase;
  char sep = '?';
  for (const auto& [n, v] : fProperties) {
    result += sep;
    result += n + "=" + v;
    sep = ';';
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Result set

struct TDBCResultSet::Binds {
  std::vector<MYSQL_BIND> v;
};

// One column's receive area. The result binds point into these fields, so after fBuffers is
// rebuilt or bytes reallocates, BindBuffers must run again before the next fetch.
struct TDBCResultSet::Buffer {
  enum_field_types bindType = MYSQL_TYPE_STRING;
  bool isUnsigned = false;
  int64_t i = 0;
  double d = 0;
  float f = 0;
  MYSQL_TIME t{};
  std::string bytes;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
  // GetRaw renders numbers and dates here, so its view is valid only until the next GetRaw of the
  // same column.
  mutable std::string text;  // rendering scratch for GetRaw
};

TDBCResultSet::TDBCResultSet(TDBCPreparedStatement& owner)
    : fOwner(owner), fBinds(std::make_unique<Binds>()) {}

TDBCResultSet::~TDBCResultSet() = default;

// Columns are numbered from 1, as in the JDBC-style API.
const TDBCResultSet::Buffer& TDBCResultSet::Col(int column) const {
  if (column < 1 || column > static_cast<int>(fBuffers.size()))
    throw EDBCException("SQL Error: column index out of range", 0, false);
  return fBuffers[column - 1];
}

// Reads the next row of the client-side buffer. The end of the rows marks the set exhausted and
// frees the stored result, which is why First must then re-execute.
bool TDBCResultSet::Fetch() {
  if (fExhausted) return false;
  MYSQL_STMT* stmt = fOwner.fStmt;
  const int r = mysql_stmt_fetch(stmt);
  if (r == 0) return true;
  if (r == MYSQL_NO_DATA) {
    fExhausted = true;
    fOwner.FreeResult();
    return false;
  }
  // Any failure other than a truncation raises; a truncation falls through to the per-column
  // re-read below.
  if (r != MYSQL_DATA_TRUNCATED) fOwner.RaiseError();
  // Widths are known in advance, so this only happens if the server under-reported one.
  for (size_t c = 0; c < fBuffers.size(); c++) {
    Buffer& b = fBuffers[c];
    // Only columns flagged as truncated are re-read. length already holds their full size, so one
    // mysql_stmt_fetch_column into the grown buffer fetches the whole value.
    if (!b.error || b.isNull) continue;
    b.bytes.resize(b.length + 1);
    MYSQL_BIND one{};
    one.buffer_type = b.bindType;
    one.buffer = b.bytes.data();
    one.buffer_length = b.length + 1;
    one.length = &b.length;
    if (mysql_stmt_fetch_column(stmt, &one, static_cast<unsigned>(c), 0) != 0)
      fOwner.RaiseError();
  }
  // The resized byte buffers may have moved, so the binds are pointed at them again.
  BindBuffers();
  return true;
}

// Once exhausted, the stored result is gone, so First re-executes the statement with its current
// parameters (a server round trip). Otherwise it rewinds the client-side buffer.
bool TDBCResultSet::First() {
  if (fExhausted) {
    fOwner.ExecuteQuery();  // sets this result up again
    return Fetch();
  }
  mysql_stmt_data_seek(fOwner.fStmt, 0);
  return Fetch();
}

bool TDBCResultSet::Next() { return Fetch(); }

bool TDBCResultSet::IsNull(int column) const { return Col(column).isNull != 0; }

// NULL reads as 0 and doubles are truncated toward zero. BIT bytes are read most significant
// first: bytes 0x01 0x02 give 258. Text that does not parse leaves 0.
int64_t TDBCResultSet::GetLong(int column) const {
  const Buffer& b = Col(column);
  if (b.isNull) return 0;
  switch (b.bindType) {
    case MYSQL_TYPE_LONGLONG: return b.i;
    case MYSQL_TYPE_DOUBLE: return static_cast<int64_t>(b.d);
    case MYSQL_TYPE_FLOAT: return static_cast<int64_t>(b.f);
    case MYSQL_TYPE_BIT: {
      int64_t v = 0;
      for (unsigned long k = 0; k < b.length; k++)
        v = (v << 8) | static_cast<unsigned char>(b.bytes[k]);
      return v;
    }
    default: {
      int64_t v = 0;
      std::from_chars(b.bytes.data(), b.bytes.data() + b.length, v);
      return v;
    }
  }
}

// An unsigned 64-bit value is converted as unsigned, so the largest one reads as about 1.8e19 and
// not as -1.
double TDBCResultSet::GetDouble(int column) const {
  const Buffer& b = Col(column);
  if (b.isNull) return 0;
  switch (b.bindType) {
    case MYSQL_TYPE_LONGLONG:
      return b.isUnsigned ? static_cast<double>(static_cast<uint64_t>(b.i))
                          : static_cast<double>(b.i);
    case MYSQL_TYPE_DOUBLE: return b.d;
    case MYSQL_TYPE_FLOAT: return b.f;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME: return MySQLTimeToDateTime(b.t);
    case MYSQL_TYPE_BIT: return static_cast<double>(GetLong(column));
    default: return std::strtod(std::string(b.bytes.data(), b.length).c_str(), nullptr);
  }
}

// Integers are scaled by 10000 and doubles are rounded. DECIMAL columns, bound as text, are
// converted exactly: "3.14159" gives 31416.
TCurrency64 TDBCResultSet::GetCurrency(int column) const {
  const Buffer& b = Col(column);
  if (b.isNull) return TCurrency64{};
  switch (b.bindType) {
    case MYSQL_TYPE_LONGLONG: return TCurrency64{b.i * 10000};
    case MYSQL_TYPE_DOUBLE: return TCurrency64{std::llround(b.d * 10000.0)};
    case MYSQL_TYPE_FLOAT: return TCurrency64{std::llround(b.f * 10000.0)};
    default: return DecimalTextToCurrency(std::string_view(b.bytes.data(), b.length));
  }
}

// Date and time columns convert their fields, text columns are parsed by TextToDateTime, and
// numbers are taken as day counts.
double TDBCResultSet::GetTimestamp(int column) const {
  const Buffer& b = Col(column);
  if (b.isNull) return 0;
  switch (b.bindType) {
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME: return MySQLTimeToDateTime(b.t);
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_BLOB: return TextToDateTime(std::string_view(b.bytes.data(), b.length));
    default: return GetDouble(column);
  }
}

// NULL answers an empty view, the same as an empty string; IsNull tells them apart. Date and time
// texts are written without fractional seconds.
std::string_view TDBCResultSet::GetRaw(int column) const {
  const Buffer& b = Col(column);
  if (b.isNull) return std::string_view();
  switch (b.bindType) {
    case MYSQL_TYPE_LONGLONG:
      b.text = b.isUnsigned ? std::to_string(static_cast<uint64_t>(b.i)) : std::to_string(b.i);
      return b.text;
    case MYSQL_TYPE_DOUBLE: b.text = ShortestText(b.d); return b.text;
    case MYSQL_TYPE_FLOAT: b.text = ShortestText(b.f); return b.text;
    case MYSQL_TYPE_BIT: b.text = std::to_string(GetLong(column)); return b.text;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME: {
      char s[40];
      const MYSQL_TIME& t = b.t;
      if (b.bindType == MYSQL_TYPE_TIME)
        std::snprintf(s, sizeof(s), "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour, t.minute,
                      t.second);
      else if (b.bindType == MYSQL_TYPE_DATE)
        std::snprintf(s, sizeof(s), "%04u-%02u-%02u", t.year, t.month, t.day);
      else
        std::snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
      b.text = s;
      return b.text;
    }
    default: return std::string_view(b.bytes.data(), b.length);
  }
}

RawUTF8 TDBCResultSet::GetUTF8String(int column) const { return RawUTF8(GetRaw(column)); }

// String, blob and BIT columns answer their stored bytes unchanged; other types answer their
// GetRaw text.
RawUTF8 TDBCResultSet::GetBlob(int column) const {
  const Buffer& b = Col(column);
  if (b.isNull) return RawUTF8();
  if (b.bindType == MYSQL_TYPE_STRING || b.bindType == MYSQL_TYPE_BLOB ||
      b.bindType == MYSQL_TYPE_BIT)
    return RawUTF8(b.bytes.data(), b.length);
  return RawUTF8(GetRaw(column));
}

// ---------------------------------------------------------------------------------------------
// Prepared statement

struct TDBCPreparedStatement::Param {
  // Execute binds pointers into these fields. fParams is sized once in the constructor and never
  // resized, so the pointers stay valid.
  enum_field_types type = MYSQL_TYPE_NULL;
  bool isSet = false;
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string bytes;
  unsigned long length = 0;
};

TDBCPreparedStatement::TDBCPreparedStatement(TDBCConnection& connection, MYSQL_STMT* stmt)
    : fConnection(connection), fStmt(stmt), fParamBinds(std::make_unique<TDBCResultSet::Binds>()) {
  // The parameter count is fixed when the statement is prepared; At rejects indexes beyond it.
  fParams.resize(mysql_stmt_param_count(stmt));
  fParamBinds->v.resize(fParams.size());
}

TDBCPreparedStatement::~TDBCPreparedStatement() {
  // The result set goes first because it refers back to this statement and its handle.
  fResultSet.reset();
  mysql_stmt_close(fStmt);  // also safe once the connection is closed: the handle is detached
}

void TDBCPreparedStatement::RaiseError() { fConnection.RaiseError(fStmt); }

// Parameters are numbered from 1; any setter marks its parameter as set.
TDBCPreparedStatement::Param& TDBCPreparedStatement::At(int index) {
  if (index < 1 || index > static_cast<int>(fParams.size()))
    throw EDBCException(
        FormatUTF8("SQL Error: parameter index % out of range (statement has % parameters)",
                   index, fParams.size()),
        0, false);
  Param& p = fParams[index - 1];
  p.isSet = true;
  return p;
}

void TDBCPreparedStatement::SetNull(int index) { At(index).type = MYSQL_TYPE_NULL; }

void TDBCPreparedStatement::SetLong(int index, int64_t value) {
  Param& p = At(index);
  p.type = MYSQL_TYPE_LONGLONG;
  p.i = value;
}

void TDBCPreparedStatement::SetDouble(int index, double value) {
  Param& p = At(index);
  p.type = MYSQL_TYPE_DOUBLE;
  p.d = value;
}

void TDBCPreparedStatement::SetCurrency(int index, TCurrency64 value) {
  Param& p = At(index);
  p.type = MYSQL_TYPE_NEWDECIMAL;  // sent as its exact decimal text
  // Sent as four-decimal text, for example 12345 units become "1.2345", so the server receives the
  // exact value.
  p.bytes = CurrencyToText(value);
}

void TDBCPreparedStatement::SetTimestamp(int index, double value) {
  Param& p = At(index);
  p.type = MYSQL_TYPE_DATETIME;
  // The day count is converted to a MYSQL_TIME as in DateTimeToMySQLTime, with millisecond
  // precision.
  DateTimeToMySQLTime(value, p.t);
}

void TDBCPreparedStatement::SetUTF8String(int index, std::string_view value) {
  Param& p = At(index);
  p.type = MYSQL_TYPE_STRING;
  p.bytes.assign(value.data(), value.size());
}

void TDBCPreparedStatement::SetBlob(int index, std::string_view bytes) {
  Param& p = At(index);
  p.type = MYSQL_TYPE_BLOB;
  p.bytes.assign(bytes.data(), bytes.size());
}

void TDBCPreparedStatement::FreeResult() {
  // The flag keeps the library's free call matched to a stored result, so a second call does
  // nothing.
  if (fResultActive) {
    fResultActive = false;
    mysql_stmt_free_result(fStmt);
  }
}

void TDBCPreparedStatement::ClearParameters() {
  FreeResult();
  // Every parameter returns to NULL; old values stay in memory but are not sent, since Execute
  // binds by type.
  for (Param& p : fParams) {
    p.isSet = false;
    p.type = MYSQL_TYPE_NULL;
  }
}

void TDBCPreparedStatement::Execute() {
  // Failing early on a closed or lost connection raises the same code and lost flag as the
  // library's own "gone away" error.
  if (fConnection.IsClosed() || fConnection.IsLost())
    throw EDBCException("SQL Error: MySQL server has gone away", CR_SERVER_GONE_ERROR, true);
  // Any stored result of the previous execution must be freed before the statement runs again.
  FreeResult();
  if (!fParams.empty()) {
    std::vector<MYSQL_BIND>& binds = fParamBinds->v;
    // The binds are rebuilt on each execution because a setter may have changed a parameter's type
    // since the last one.
    for (size_t k = 0; k < fParams.size(); k++) {
      Param& p = fParams[k];
      MYSQL_BIND& b = binds[k];
      b = MYSQL_BIND{};
      b.buffer_type = p.type;  // an unset parameter is sent as NULL
      switch (p.type) {
        case MYSQL_TYPE_LONGLONG: b.buffer = &p.i; break;
        case MYSQL_TYPE_DOUBLE: b.buffer = &p.d; break;
        case MYSQL_TYPE_DATETIME: b.buffer = &p.t; break;
        case MYSQL_TYPE_NULL: break;
        default:
          p.length = static_cast<unsigned long>(p.bytes.size());
          b.buffer = p.bytes.data();
          b.buffer_length = p.length;
          b.length = &p.length;
      }
    }
    if (mysql_stmt_bind_param(fStmt, binds.data()) != 0) RaiseError();
  }
  if (mysql_stmt_execute(fStmt) != 0) RaiseError();
  // With CLIENT_FOUND_ROWS (set in Open), this counts the rows matched, so an UPDATE that rewrites
  // equal values still reports them.
  fUpdateCount = static_cast<int64_t>(mysql_stmt_affected_rows(fStmt));
}

int64_t TDBCPreparedStatement::ExecuteUpdate() {
  Execute();
  // A statement that returns rows has them freed at once, so the connection can run its next
  // statement.
  if (mysql_stmt_field_count(fStmt) != 0) mysql_stmt_free_result(fStmt);
  return fUpdateCount;
}

// Buffers the whole result on the client. Statements without columns answer nullptr. The same
// TDBCResultSet object is reused and set up again, so a pointer from an earlier call now reads the
// new rows.
TDBCResultSet* TDBCPreparedStatement::ExecuteQuery() {
  Execute();
  if (mysql_stmt_field_count(fStmt) == 0) return nullptr;
  if (mysql_stmt_store_result(fStmt) != 0) RaiseError();
  fResultActive = true;
  if (!fResultSet) fResultSet.reset(new TDBCResultSet(*this));
  fResultSet->Setup();
  return fResultSet.get();
}

void TDBCResultSet::Setup() {
  // A new execution starts with rows to read, undoing the exhausted state of the last one.
  fExhausted = false;
  // The statement's own field list (updated by each execution, max_length included): reading
  // it directly spares a copy of the metadata per execution.
  MYSQL_STMT* stmt = fOwner.fStmt;
  const unsigned count = mysql_stmt_field_count(stmt);
  const MYSQL_FIELD* fields = stmt->fields;
  // The buffers are kept when the column count and every column's type and label are unchanged;
  // otherwise they are rebuilt and fVersion is incremented.
  bool same = fBuffers.size() == count;
  for (unsigned c = 0; same && c < count; c++) {
    const MYSQL_FIELD& f = fields[c];
    const auto& col = fMetadata.fColumns[c];
    same = col.Type == FieldToSQLType(f) && col.Label.size() == f.name_length &&
           std::memcmp(col.Label.data(), f.name, f.name_length) == 0;
  }
  if (!same) {
    fVersion++;
    fBuffers.clear();
    fBuffers.resize(count);
    fMetadata.fColumns.assign(count, {});
    for (unsigned c = 0; c < count; c++) {
      const MYSQL_FIELD& f = fields[c];
      auto& col = fMetadata.fColumns[c];
      col.Label.assign(f.name, f.name_length);
      col.Name.assign(f.org_name ? f.org_name : "", f.org_name ? f.org_name_length : 0);
      col.Type = FieldToSQLType(f);
      Buffer& b = fBuffers[c];
      switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          // Every integer kind is received as a 64-bit integer, and the unsigned flag is kept for
          // conversion.
          b.bindType = MYSQL_TYPE_LONGLONG;
          b.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
          break;
        case MYSQL_TYPE_FLOAT: b.bindType = MYSQL_TYPE_FLOAT; break;
        case MYSQL_TYPE_DOUBLE: b.bindType = MYSQL_TYPE_DOUBLE; break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: b.bindType = MYSQL_TYPE_DATE; break;
        case MYSQL_TYPE_TIME: b.bindType = MYSQL_TYPE_TIME; break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP: b.bindType = MYSQL_TYPE_DATETIME; break;
        case MYSQL_TYPE_BIT: b.bindType = MYSQL_TYPE_BIT; break;
        // DECIMAL, text, ENUM, SET and other types are received as text; the binary character set
        // is received as a blob.
        default: b.bindType = f.charsetnr == 63 ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      }
    }
  }
  for (unsigned c = 0; c < count; c++) {
    Buffer& b = fBuffers[c];
    if (b.bindType == MYSQL_TYPE_STRING || b.bindType == MYSQL_TYPE_BLOB ||
        b.bindType == MYSQL_TYPE_BIT) {
      // max_length is filled by the statement attribute set in PrepareStatementWithParams. One
      // byte is added and at least two are kept: max_length 40 gives 41 bytes. Buffers only grow
      // between executions.
      const size_t need = std::max<unsigned long>(fields[c].max_length, 1) + 1;
      if (b.bytes.size() < need) b.bytes.resize(need);
    }
  }
  BindBuffers();
}

// Points the library's result binds at the current buffers; it must run after any buffer moves
// (see Fetch and Setup).
void TDBCResultSet::BindBuffers() {
  std::vector<MYSQL_BIND>& binds = fBinds->v;
  binds.assign(fBuffers.size(), MYSQL_BIND{});
  for (size_t c = 0; c < fBuffers.size(); c++) {
    Buffer& b = fBuffers[c];
    MYSQL_BIND& one = binds[c];
    one.buffer_type = b.bindType;
    one.is_unsigned = b.isUnsigned;
    one.length = &b.length;
    one.is_null = &b.isNull;
    one.error = &b.error;
    switch (b.bindType) {
      case MYSQL_TYPE_LONGLONG: one.buffer = &b.i; break;
      case MYSQL_TYPE_DOUBLE: one.buffer = &b.d; break;
      case MYSQL_TYPE_FLOAT: one.buffer = &b.f; break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME: one.buffer = &b.t; break;
      default:
        one.buffer = b.bytes.data();
        one.buffer_length = b.bytes.size();
    }
  }
  if (mysql_stmt_bind_result(fOwner.fStmt, binds.data()) != 0) fOwner.RaiseError();
}

// ---------------------------------------------------------------------------------------------
// Connection

TDBCConnection::TDBCConnection(const TDBCURL& url) : fURL(url) { EnsureLibraryInitialised(); }

TDBCConnection::~TDBCConnection() { Close(); }

// The statement's error is used first, then the connection's. Lost-connection codes get a fixed
// message and mark the connection lost, which makes later Execute and Prepare calls refuse at
// once. It always throws.
void TDBCConnection::RaiseError(MYSQL_STMT* stmt) {
  unsigned code = 0;
  RawUTF8 text;
  if (stmt != nullptr) {
    code = mysql_stmt_errno(stmt);
    text = mysql_stmt_error(stmt);
  }
  if (code == 0 && fHandle != nullptr) {
    code = mysql_errno(fHandle.get());
    text = mysql_error(fHandle.get());
  }
  bool lost = false;
  switch (code) {
    case CR_SERVER_GONE_ERROR:
      text = "MySQL server has gone away";
      lost = true;
      break;
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
      text = "Lost connection to MySQL server during query";
      lost = true;
      break;
    default:
      if (text.empty()) text = "unknown error";
  }
  if (lost) fLost = true;
  throw EDBCException("SQL Error: " + text, code, lost);
}

void TDBCConnection::RunSQL(const char* sql) {
  if (mysql_query(fHandle.get(), sql) != 0) RaiseError();
}

namespace {

// A whole number of seconds from a URL property: the fallback when the property is absent,
// EDBCException when it is not a number from 1 to 86400 (a typo must not mean "no time-out").
unsigned SecondsProperty(const TDBCURL& url, std::string_view name, unsigned fallback) {
  const RawUTF8 text = url.Property(name);
  if (text.empty()) return fallback;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 86400)
    throw EDBCException(
        FormatUTF8("SQL Error: invalid % property: \"%\" is no number of seconds", name, text),
        0, false);
  return value;
}

}  // namespace

void TDBCConnection::TMySQLCloser::operator()(st_mysql* handle) const { mysql_close(handle); }

// Does nothing when already open; after Close or a failed Open it connects again. Any protocol
// starting with "mysql" or "mariadb" is accepted.
void TDBCConnection::Open() {
  if (fHandle != nullptr) return;
  if (!StartsWithAscii(fURL.Protocol(), "mysql") && !StartsWithAscii(fURL.Protocol(), "mariadb"))
    throw EDBCException(FormatUTF8("SQL Error: Unsupported database protocol: %",
                                   fURL.Protocol()), 0, false);
  // Properties are read before the handle exists, so that a bad one leaks nothing.
  unsigned connectTimeout = SecondsProperty(fURL, "timeout", 10);
  // Without read and write time-outs a server that stops answering would hold the calling
  // thread (and whatever lock it holds) for as long as the operating system keeps the socket.
  unsigned readTimeout = SecondsProperty(fURL, "readtimeout", kDefaultReadTimeOutSeconds);
  unsigned writeTimeout = SecondsProperty(fURL, "writetimeout", kDefaultWriteTimeOutSeconds);
  // The closer frees the handle on every throw until it is moved into fHandle.
  std::unique_ptr<st_mysql, TMySQLCloser> h(mysql_init(nullptr));
  if (h == nullptr) throw EDBCException("SQL Error: out of memory", CR_OUT_OF_MEMORY, false);
  my_bool reconnect = 0;  // a lost connection must be seen, never silently re-opened
  mysql_optionsv(h.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // utf8mb4 lets four-byte UTF-8 characters pass unchanged.
  mysql_optionsv(h.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(h.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(h.get(), MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(h.get(), MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  RawUTF8 socket = fURL.Property("socket");
  const char* host = fURL.HostName().empty() ? "localhost" : fURL.HostName().c_str();
  // A port without a socket forces TCP, so that a host of "localhost" does not use the local
  // socket and ignore the port.
  if (socket.empty() && fURL.Port() != 0) {
    // "localhost" would otherwise mean the local socket and ignore the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(h.get(), MYSQL_OPT_PROTOCOL, &protocol);
  }
  const unsigned port = fURL.Port() != 0 ? static_cast<unsigned>(fURL.Port()) : 3306;
  if (mysql_real_connect(h.get(), host, fURL.UserName().c_str(), fURL.Password().c_str(),
                         fURL.Database().empty() ? nullptr : fURL.Database().c_str(), port,
                         socket.empty() ? nullptr : socket.c_str(), CLIENT_FOUND_ROWS) ==
      nullptr) {
    const unsigned code = mysql_errno(h.get());
    throw EDBCException("SQL Error: " + RawUTF8(mysql_error(h.get())), code, false);
  }
  // The handle is kept only once the connection has succeeded; fLost is reset for the new
  // connection.
  fHandle = std::move(h);
  fLost = false;
  try {
    // Autocommit starts on, so only a previously requested false must be applied here.
    if (!fAutoCommit && mysql_autocommit(fHandle.get(), 0) != 0) RaiseError();
    // Indexed by fIsolation, so the entries must follow its enum order, with tiNone at index 0.
    static const char* const kIsolation[] = {
        nullptr, "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
        "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED",
        "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
        "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE"};
    if (fIsolation != tiNone) RunSQL(kIsolation[fIsolation]);
    if (fReadOnly) RunSQL("SET SESSION TRANSACTION READ ONLY");
  } catch (...) {
    // Closing on failure leaves no half-configured handle behind, so the next Open starts from
    // scratch.
    Close();
    throw;
  }
}

void TDBCConnection::Close() { fHandle.reset(); }

// While closed, the value is only recorded and applied by Open. It is recorded after the library
// accepted it, since RaiseError throws first.
void TDBCConnection::SetAutoCommit(bool value) {
  if (fHandle != nullptr && value != fAutoCommit && mysql_autocommit(fHandle.get(), value) != 0)
    RaiseError();
  fAutoCommit = value;
}

void TDBCConnection::Commit() {
  // With no handle, this raises the same lost-connection error as a dropped connection.
  if (fHandle == nullptr)
    throw EDBCException("SQL Error: MySQL server has gone away", CR_SERVER_GONE_ERROR, true);
  if (mysql_commit(fHandle.get()) != 0) RaiseError();
}

void TDBCConnection::Rollback() {
  if (fHandle == nullptr)
    throw EDBCException("SQL Error: MySQL server has gone away", CR_SERVER_GONE_ERROR, true);
  if (mysql_rollback(fHandle.get()) != 0) RaiseError();
}

// Answers the client library's version, not the server's.
unsigned long TDBCConnection::GetClientVersion() { return mysql_get_client_version(); }

std::unique_ptr<TDBCPreparedStatement> TDBCConnection::PrepareStatementWithParams(
    const RawUTF8& sql, const std::vector<RawUTF8>& /*options*/) {
  // A connection marked lost by RaiseError refuses new statements until Open reconnects.
  if (fHandle == nullptr || fLost)
    throw EDBCException("SQL Error: MySQL server has gone away", CR_SERVER_GONE_ERROR, true);
  MYSQL_STMT* stmt = mysql_stmt_init(fHandle.get());
  if (stmt == nullptr) RaiseError();
  my_bool updateMaxLength = 1;
  // Makes mysql_stmt_store_result fill each field's max_length, which Setup uses to size its
  // buffers.
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    // The statement handle is closed before the error propagates, because no TDBCPreparedStatement
    // owns it yet.
    try {
      RaiseError(stmt);
    } catch (...) {
      mysql_stmt_close(stmt);
      throw;
    }
  }
  return std::unique_ptr<TDBCPreparedStatement>(new TDBCPreparedStatement(*this, stmt));
}

// ---------------------------------------------------------------------------------------------
// Database metadata

namespace {

// Binds `params` as strings in order and reads every column as text, so NULL becomes an empty
// string. Statements without rows answer no rows.
std::vector<std::vector<RawUTF8>> QueryRows(TDBCConnection& connection, const RawUTF8& sql,
                                            std::initializer_list<RawUTF8> params) {
  auto stmt = connection.PrepareStatementWithParams(sql, {});
  int index = 1;
  for (const RawUTF8& p : params) stmt->SetUTF8String(index++, p);
  std::vector<std::vector<RawUTF8>> rows;
  TDBCResultSet* rs = stmt->ExecuteQuery();
  if (rs == nullptr) return rows;
  const int count = rs->GetMetadata().ColumnCount();
  while (rs->Next()) {
    std::vector<RawUTF8>& row = rows.emplace_back();
    for (int c = 1; c <= count; c++) row.push_back(rs->GetUTF8String(c));
  }
  return rows;
}

}  // namespace

// Only base tables of the connection's current database, sorted by name.
std::vector<RawUTF8> TDBCDatabaseMetadata::GetTables() {
  std::vector<RawUTF8> result;
  for (auto& row : QueryRows(fConnection,
                             "select TABLE_NAME from INFORMATION_SCHEMA.TABLES where "
                             "TABLE_SCHEMA=database() and TABLE_TYPE='BASE TABLE' "
                             "order by TABLE_NAME",
                             {}))
    result.push_back(std::move(row[0]));
  return result;
}

std::vector<TDBCColumnInfo> TDBCDatabaseMetadata::GetColumns(const RawUTF8& schema,
                                                             const RawUTF8& table) {
  std::vector<TDBCColumnInfo> result;
  // An empty schema falls back to the current database through nullif and coalesce.
  for (auto& row : QueryRows(
           fConnection,
           "select COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH, "
           "NUMERIC_PRECISION, NUMERIC_SCALE from INFORMATION_SCHEMA.COLUMNS where "
           "TABLE_SCHEMA=coalesce(nullif(?,''),database()) and TABLE_NAME=? "
           "order by ORDINAL_POSITION",
           {schema, table})) {
    TDBCColumnInfo& info = result.emplace_back();
    info.ColumnName = row[0];
    info.TypeName = row[1];
    // The unsigned flag is found in COLUMN_TYPE: "int(10) unsigned" gives stLongWord, with its
    // size 10 read from NUMERIC_PRECISION since it has no character length.
    info.SQLType = MySQLDataTypeToSQLType(row[1], row[2].find("unsigned") != RawUTF8::npos);
    const RawUTF8& size = !row[3].empty() ? row[3] : row[4];
    std::from_chars(size.data(), size.data() + size.size(), info.ColumnSize);
    // An empty NUMERIC_SCALE (a text column) does not parse and leaves DecimalDigits at its prior
    // value.
    std::from_chars(row[5].data(), row[5].data() + row[5].size(), info.DecimalDigits);
  }
  return result;
}

std::vector<TDBCIndexInfo> TDBCDatabaseMetadata::GetIndexInfo(const RawUTF8& schema,
                                                              const RawUTF8& table) {
  std::vector<TDBCIndexInfo> result;
  // One entry per index column, in index name and column order; the third value is true when
  // NON_UNIQUE is not "0".
  for (auto& row : QueryRows(fConnection,
                             "select INDEX_NAME, COLUMN_NAME, NON_UNIQUE from "
                             "INFORMATION_SCHEMA.STATISTICS where "
                             "TABLE_SCHEMA=coalesce(nullif(?,''),database()) and TABLE_NAME=? "
                             "order by INDEX_NAME, SEQ_IN_INDEX",
                             {schema, table}))
    result.push_back(TDBCIndexInfo{row[0], row[1], row[2] != "0"});
  return result;
}

RawUTF8 TDBCDatabaseMetadata::ConvertIdentifier(const RawUTF8& name) const {
  // Strips one enclosing pair of backticks; any backticks inside are left as they are.
  if (name.size() >= 2 && name.front() == '`' && name.back() == '`')
    return name.substr(1, name.size() - 2);
  return name;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TDBCConnection> TDBCDriverManager::GetConnectionWithParams(const TDBCURL& url) {
  // The connection is answered unopened; Open must be called before any statement.
  return std::make_unique<TDBCConnection>(url);
}

}  // namespace tarkun
