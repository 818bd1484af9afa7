// The SQLite3 engine wrapper: library start, exception texts, statements, the statement cache
// and the database object (collations and SQL functions are in sqlite3_functions.cpp).
#include "storage/sqlite3_db.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include "core/core.h"

namespace tarkun {

namespace {

// Each index of this table is the TSQLite3ErrorCode value whose name it gives. The 27 primary
// codes 0..26 come first, then ROW and DONE, so the order must follow the enum for ErrorCodeToText
// to name codes correctly.
const char* const kErrorCodeNames[] = {
    "OK",       "ERROR",     "INTERNAL", "PERM",       "ABORT",    "BUSY",   "LOCKED",   "NOMEM",
    "READONLY", "INTERRUPT", "IOERR",    "CORRUPT",    "NOTFOUND", "FULL",   "CANTOPEN", "PROTOCOL",
    "EMPTY",    "SCHEMA",    "TOOBIG",   "CONSTRAINT", "MISMATCH", "MISUSE", "NOLFS",    "AUTH",
    "FORMAT",   "RANGE",     "NOTADB",   "ROW",        "DONE"};

// Counts every control byte from 1 to 32 (tab, newline, carriage return, space and the rest) as
// blank; a zero byte is not blank.
bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// A SELECT reads only: it leaves the JSON cache valid. Anything else (including texts that
// start with a comment) is treated as a possible write.
bool IsSelect(std::string_view sql) {
  // Skips leading blanks only; a text that starts with a comment or a parenthesis fails the test
  // and is handled as a possible write.
  size_t i = 0;
  while (i < sql.size() && IsBlank(sql[i])) i++;
  // The comparison ignores ASCII case, so "  select * from t" passes; it needs 6 characters left,
  // so "  SEL" fails without reading past the end.
  return sql.size() - i >= 6 && SameTextAscii(sql.substr(i, 6), "SELECT");
}

// Gives the bare file name of the running program, used only in the engine-version warning text.
RawUTF8 ExecutableName() {
  const RawUTF8 path = ExecutableFileName();
  if (path.empty()) return "this program";
  // With no slash, rfind answers npos and npos + 1 wraps to 0, so the whole path is kept as the
  // name.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result codes and the exception

TSQLite3ErrorCode sqlite3_resultToErrorCode(int code) {
  // For example, an extended code of 5 | (2 << 8) = 517 masks to 5 and is named like its primary
  // code.
  if (code > 255) code &= 0xFF;  // an extended code carries its primary code in the low byte
  // Codes 0..26 map straight onto the enum; negative codes and 27..99 are none of these and end as
  // secUnknown.
  if (code >= 0 && code <= 26) return static_cast<TSQLite3ErrorCode>(code);
  if (code == SQLITE_ROW) return secROW;
  if (code == SQLITE_DONE) return secDONE;
  return secUnknown;
}

RawUTF8 ErrorCodeToText(TSQLite3ErrorCode code) {
  // Guards the table index: secUnknown and anything past it has no entry in kErrorCodeNames.
  if (code >= secUnknown) return "unknown SQLITE_*";
  return RawUTF8("SQLITE_") + kErrorCodeNames[code];
}

RawUTF8 sqlite3_resultToErrorText(int code) {
  return ErrorCodeToText(sqlite3_resultToErrorCode(code));
}

// Builds the whole message before the base class is built, so the base receives the finished text.
ESQLite3Exception::ESQLite3Exception(sqlite3* db, int errorCode, std::string_view sql)
    : EQorException([&] {
        // The message joins the symbolic name, the numeric code, the SQL or accessor name passed
        // in, and the engine version text.
        RawUTF8 message =
            FormatUTF8("Error % (%) [%] using %", sqlite3_resultToErrorText(errorCode), errorCode,
                       sql, TSQLite3Library::Instance().VersionText());
        // Only an open handle can give the engine's own last message and extended code; without
        // one, the text records that no database was given.
        if (db != nullptr)
          message += " - " + FormatUTF8("%, extended_errcode=%", sqlite3_errmsg(db),
                                        sqlite3_extended_errcode(db));
        else
          message += " with aDB=nil";
        return message;
      }()),
      fDB(db),
      fErrorCode(errorCode) {}

ESQLite3Exception::ESQLite3Exception(const std::string& message) : EQorException(message) {}

// Converts an engine result into an exception, or passes it through to the caller.
int sqlite3_check(sqlite3* db, int result, std::string_view sql) {
  const int primary = result & 0xFF;
  // Primary codes 1..99 are errors and raise; 0, ROW (100) and DONE (101) pass through. A null
  // handle raises whatever the result, so callers can test Step() against SQLITE_ROW without a
  // separate error check.
  if (db == nullptr || (primary >= 1 && primary <= 99)) throw ESQLite3Exception(db, result, sql);
  return result;
}

// Turns an exception caught inside an engine callback back into a result code, and replaces any
// message the engine already holds with the exception's text.
int ExceptionToSqlite3Err(const std::exception& e, char** errorMessage) {
  if (errorMessage != nullptr) {
    // The previous message is freed first so that it does not leak. The new text is allocated with
    // the engine's own allocator, because the engine frees it later.
    sqlite3_free(*errorMessage);
    *errorMessage = sqlite3_mprintf("%s", e.what());
  }
  // Only an engine exception carrying a real error (primary 1..99) keeps its code; every other
  // exception, or a stored 0, 100 or 101, becomes SQLITE_ERROR.
  if (const auto* engine = dynamic_cast<const ESQLite3Exception*>(&e)) {
    const int primary = engine->ErrorCode() & 0xFF;
    if (primary >= 1 && primary <= 99) return engine->ErrorCode();
  }
  return SQLITE_ERROR;
}

// ---------------------------------------------------------------------------------------------
// The engine library

uint64_t SQLite3VersionNumber(std::string_view versionText) {
  // Folds up to four dotted parts into one comparable number. For example, "3.45.1" gives 3*10^9 +
  // 45*10^6 + 1*10^3 + 0 = 3045001000.
  uint64_t parts[4] = {0, 0, 0, 0};
  size_t part = 0;
  for (char c : versionText) {
    if (c == '.') {
      // A fifth part is ignored, so "1.2.3.4.5" reads as 1.2.3.4.
      if (++part == 4) break;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<uint64_t>(c - '0');
    } else {
      // Parsing stops at the first character that is neither a digit nor a dot; a suffix such as
      // "-beta" is dropped and missing parts stay 0.
      break;
    }
  }
  return parts[0] * 1000000000ull + parts[1] * 1000000ull + parts[2] * 1000ull + parts[3];
}

RawUTF8 SQLite3VersionWarning(std::string_view versionText, std::string_view exeName) {
  // An empty answer means the linked engine is at least the expected version, and the caller then
  // logs nothing.
  if (SQLite3VersionNumber(versionText) >= SQLite3VersionNumber(SQLITE3_EXPECTED_VERSION))
    return {};
  return FormatUTF8(
             "Static sqlite3.obj as included within % is outdated!\rLinked version is % whereas "
             "the current/expected is 3.17.0.",
             exeName, versionText) +
         "\r\rPlease install the SQLite3 library 3.17.0 or later "
         "(https://www.sqlite.org/download.html).";
}

// The function-local static is created once even when several threads call this at the same time,
// so sqlite3_initialize runs a single time.
TSQLite3Library& TSQLite3Library::Instance() {
  // Process-wide: the engine is started once. Deliberately leaked, so that the engine is never
  // shut down under a connection that another static object still holds during exit.
  static auto* library = new TSQLite3Library;
  return *library;
}

// Order matters here: the memory-manager choice is made before sqlite3_initialize, and the version
// is read only after the engine has started.
TSQLite3Library::TSQLite3Library() {
  ForceToUseSharedMemoryManager();
  sqlite3_initialize();
  fVersionText = sqlite3_libversion();
  fVersionNumber = SQLite3VersionNumber(fVersionText);
  // Reads the version through the engine itself, so the warning reflects the library actually
  // linked, not the headers used to build.
  const RawUTF8 warning = SQLite3VersionWarning(fVersionText, ExecutableName());
  if (!warning.empty()) {
    // No message box on a server: the log file and the console both get the warning, and
    // the program goes on with the engine it has.
    TSQLLog::Family().DebuggerNotify(sllWarning, "WARNING: deprecated SQLite3 engine - %", warning);
  }
}

TSQLite3Library::~TSQLite3Library() = default;

// Only records the choice; nothing is handed to the engine, and the answer is always false.
bool TSQLite3Library::ForceToUseSharedMemoryManager() {
  // The engine's allocator is the C library's malloc, which is also what the program uses:
  // handing the engine a wrapper around the same allocator would gain nothing.
  fUseInternalMM = false;
  return false;
}

RawUTF8 TSQLite3Library::GetVersion() const {
  // Prints "internal MM" or "external MM" by splicing "in" or "ex" before "ternal".
  return FormatUTF8("% with %ternal MM", fVersionText, fUseInternalMM ? "in" : "ex");
}

// ---------------------------------------------------------------------------------------------
// TSQLRequest

TSQLRequest::TSQLRequest(TSQLRequest&& other) noexcept
    : fDB(other.fDB),
      fRequest(other.fRequest),
      fNextSQL(std::move(other.fNextSQL)),
      fFieldCount(other.fFieldCount),
      fColumnNames(std::move(other.fColumnNames)),
      fColumnPrefixes(std::move(other.fColumnPrefixes)) {
  // The source keeps its handle pointer (fDB) but loses the statement, so its later Close or
  // destruction never finalizes the moved statement.
  other.fRequest = nullptr;
  other.fFieldCount = 0;
}

TSQLRequest& TSQLRequest::operator=(TSQLRequest&& other) noexcept {
  if (this != &other) {
    // Our own statement is finalized first; overwriting fRequest without this would leak it.
    Close();
    fDB = other.fDB;
    fRequest = other.fRequest;
    fNextSQL = std::move(other.fNextSQL);
    fFieldCount = other.fFieldCount;
    fColumnNames = std::move(other.fColumnNames);
    fColumnPrefixes = std::move(other.fColumnPrefixes);
    other.fRequest = nullptr;
    other.fFieldCount = 0;
  }
  return *this;
}

// Prepares only the first non-empty statement of `sql` and keeps the rest in fNextSQL for
// PrepareNext; any statement already held is finalized first.
int TSQLRequest::Prepare(sqlite3* db, const RawUTF8& sql) {
  Close();
  fDB = db;
  fNextSQL.clear();
  // A null handle raises CANTOPEN at once, with fRequest already null after Close.
  if (db == nullptr) throw ESQLite3Exception(db, SQLITE_CANTOPEN, sql);
  const char* tail = nullptr;
  // The length includes the terminating zero, capped at INT_MAX because the engine takes an int.
  // Passing the terminator lets the engine skip copying the text.
  int result = sqlite3_prepare_v2(db, sql.c_str(),
                                  static_cast<int>(std::min<size_t>(sql.size() + 1, INT_MAX)),
                                  &fRequest, &tail);
  // An empty statement or a comment prepares to nothing: go on with the next statement.
  while (result == SQLITE_OK && fRequest == nullptr && tail != nullptr && *tail != 0)
    result = sqlite3_prepare_v2(db, tail, -1, &fRequest, &tail);
  // For example, "; SELECT 1; SELECT 2" first prepares to nothing; the loop then prepares "SELECT
  // 1" and keeps " SELECT 2" here.
  if (tail != nullptr && *tail != 0) fNextSQL = tail;
  // The column count is read before the check, so fFieldCount is already 0 when a failed prepare
  // raises.
  fFieldCount = fRequest != nullptr ? sqlite3_column_count(fRequest) : 0;
  return sqlite3_check(db, result, sql);
}

RawUTF8 ElapsedText(std::chrono::steady_clock::time_point start) {
  // Formats the time since `start` for the SQL log lines of TSQLDataBase.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // 999 microseconds gives "999us"; 1500 gives "1.50ms"; 2500000 gives "2.50s".
  if (us < 1000) return std::to_string(us) + "us";  // the usual case, without printf
  char buf[32];
  if (us < 1000000)
    snprintf(buf, sizeof buf, "%.2fms", us / 1000.0);
  else
    snprintf(buf, sizeof buf, "%.2fs", us / 1000000.0);
  return buf;
}

// Rewrites SQL for the log so that no value appears: every quoted literal becomes '?' and every
// inlined ":(value):" becomes ?. For example, "WHERE a=:('x):y'): AND b='z'" logs as "WHERE a=?
// AND b='?'".
RawUTF8 SQLTextForLog(std::string_view sql) {
  RawUTF8 r;
  r.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // A doubled quote ('') is skipped as part of the literal, so "'it''s'" is replaced as a single
    // literal.
    if (c == '\'') {
      // a quoted literal, inner quotes doubled; an unterminated one runs to the end
      ++i;
      while (i < sql.size()) {
        if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      r += "'?'";
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == '(') {
      // The first "):" found may lie inside a quoted value, so it is used only when the value is
      // not a quoted literal.
      const size_t close = sql.find("):", i + 2);
      // the value may itself be a quoted literal holding "):"
      size_t j = i + 2;
      while (j < sql.size() && static_cast<unsigned char>(sql[j]) <= ' ') ++j;
      // For an unquoted value, for example ":(42):", the end is simply the first "):".
      size_t end = close;
      // A quoted value is scanned to its closing quote (doubled quotes skipped), and the "):" is
      // searched only after that point.
      if (j < sql.size() && sql[j] == '\'') {
        ++j;
        while (j < sql.size()) {
          if (sql[j] == '\'') {
            if (j + 1 < sql.size() && sql[j + 1] == '\'') {
              j += 2;
              continue;
            }
            break;
          }
          ++j;
        }
        end = sql.find("):", j);
      }
      r += '?';
      // An unterminated ":(" hides the rest of the text: everything after it is dropped rather
      // than logged.
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      // plain text up to the next quote or colon, copied in one piece
      size_t next = i + 1;
      while (next < sql.size() && sql[next] != '\'' && sql[next] != ':') ++next;
      // A colon that does not open ":(" starts this plain run, and the run always advances at
      // least one character, so the outer loop always ends.
      r.append(sql.substr(i, next - i));
      i = next;
    }
  }
  return r;
}

// Only blanks and semicolons can remain after the last statement; any other character counts as
// one more statement to run.
bool TSQLRequest::HasNextStatement() const {
  for (char c : fNextSQL)
    if (static_cast<unsigned char>(c) > ' ' && c != ';') return true;
  return false;
}

// Prepares the text left over by the previous Prepare, finalizing the current statement first.
int TSQLRequest::PrepareNext() {
  Close();
  // With nothing left, the answer is OK and fRequest stays null; ExecuteAll relies on this to end
  // its loop.
  if (fNextSQL.empty()) return SQLITE_OK;
  // The text is moved out first because Prepare clears fNextSQL before it reads its argument.
  const RawUTF8 next = std::move(fNextSQL);
  return Prepare(fDB, next);
}

int TSQLRequest::Step() {
  // ROW and DONE come back as values; every error result raises through sqlite3_check.
  if (fRequest == nullptr) throw ESQLite3Exception(fDB, SQLITE_MISUSE, "Step");
  return sqlite3_check(fDB, sqlite3_step(fRequest), "Step");
}

// Rewinds the statement so it can run again. The engine keeps the bound values, and the reset
// result is returned unchecked.
int TSQLRequest::Reset() {
  if (fRequest == nullptr)
    throw ESQLite3Exception("TSQLRequest.Reset called with no previous Request");
  return sqlite3_reset(fRequest);
}

// Can be called any number of times: the second call finds fRequest null and only zeroes the field
// count.
void TSQLRequest::Close() {
  if (fRequest != nullptr) {
    sqlite3_finalize(fRequest);
    fRequest = nullptr;
  }
  fFieldCount = 0;
}

// Runs the prepared statement to its end, discarding any rows, then finalizes it. The object
// cannot be stepped again until the next Prepare.
void TSQLRequest::Execute() {
  if (fRequest == nullptr) throw ESQLite3Exception(fDB, SQLITE_CANTOPEN, "Execute");
  try {
    while (Step() == SQLITE_ROW) {
    }
  } catch (...) {
    // The statement is finalized on failure as well, so an exception never leaves an engine
    // statement open.
    Close();
    throw;
  }
  Close();
}

void TSQLRequest::Execute(sqlite3* db, const RawUTF8& sql) {
  Prepare(db, sql);
  Execute();
}

// Answers the first column of the first row as an integer, or 0 when the statement has no column
// or returns no row.
void TSQLRequest::Execute(sqlite3* db, const RawUTF8& sql, int64_t& id) {
  Prepare(db, sql);
  try {
    // Only one row is stepped; later rows are dropped when the statement is finalized.
    id = (fFieldCount > 0 && Step() == SQLITE_ROW) ? sqlite3_column_int64(fRequest, 0) : 0;
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

// Same as the integer form, with the first column read as text; it is empty when there is no row,
// no column or a NULL value.
void TSQLRequest::Execute(sqlite3* db, const RawUTF8& sql, RawUTF8& value) {
  Prepare(db, sql);
  try {
    value = (fFieldCount > 0 && Step() == SQLITE_ROW) ? FieldUTF8(0) : RawUTF8();
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

// Collects the first column of every row; the vector is cleared first, so on an exception it holds
// the rows read so far.
int TSQLRequest::Execute(sqlite3* db, const RawUTF8& sql, std::vector<RawUTF8>& values) {
  values.clear();
  Prepare(db, sql);
  try {
    // A statement with no columns (such as an UPDATE) is not stepped at all here, only finalized.
    if (fFieldCount > 0)
      while (Step() == SQLITE_ROW) values.push_back(FieldUTF8(0));
  } catch (...) {
    Close();
    throw;
  }
  Close();
  return static_cast<int>(values.size());
}

// Writes the result as JSON to `json` and answers the row count. Expanded: [{"a":1},{"a":2}].
// Compact: the writer's column header, the values, then ],"rowCount":2}. A final newline follows
// either layout.
int TSQLRequest::Execute(sqlite3* db, const RawUTF8& sql, TStream& json, bool expand,
                         int64_t maxRows) {
  // Without a connection the statement already prepared (and bound) by the caller is run and
  // left open for its owner (a cached statement is reset on its next use).
  const bool ownStatement = db != nullptr;
  // With a handle the statement is prepared and finalized here. With a null handle the caller's
  // statement runs and stays open, and a missing statement raises MISUSE.
  if (ownStatement)
    Prepare(db, sql);
  else if (fRequest == nullptr)
    throw ESQLite3Exception(fDB, SQLITE_MISUSE, "Execute");
  // `rows` counts only rows written as JSON; a statement without columns answers 0.
  int rows = 0;
  try {
    TJSONWriter writer(&json, expand, false);
    // A statement without columns is run to the end, and CancelAllVoid takes back whatever was
    // written, so nothing describing rows is produced.
    if (fFieldCount == 0) {
      while (fRequest != nullptr && Step() == SQLITE_ROW) {
      }
      // CancelAllVoid discards everything written so far for a statement that produces no rows.
      writer.CancelAllVoid();
    } else {
      // Done before writing, so the names and "name": prefixes match this statement even when a
      // cached request is reused for other SQL.
      RefreshColumnNames();
      const std::vector<RawUTF8>& names = fColumnNames;
      if (expand) {
        writer.Add('[');
      } else {
        // In the compact form the header lists the names once, and each row then gives only the
        // values.
        writer.ColNames = names;
        writer.AddColumns();
      }
      // With maxRows 2, the third row raises: rows is already 2 when it arrives. A maxRows of 0 or
      // below means no ceiling.
      while (Step() == SQLITE_ROW) {
        // Past the ceiling the answer is refused, never cut short.
        if (maxRows > 0 && rows >= maxRows)
          throw EORMException("More than % rows in one answer", maxRows);
        // Passes the cached prefixes explicitly, because writer.ColNames holds bare names (compact
        // form) or nothing (expanded form).
        FieldsToJSON(writer, fColumnPrefixes, false);
        writer.Add(',');
        rows++;
      }
      // Without this branch an empty expanded answer would read "[]" and lose the column names.
      if (rows == 0 && expand) {
        // An empty expanded result is answered in the compact form, which keeps the names.
        writer.CancelAll();
        writer.AddString("{\"fieldCount\":");
        writer.Add(static_cast<int32_t>(names.size()));
        writer.AddString(",\"values\":[");
        for (const auto& name : names) {
          writer.AddJSONString(name);
          writer.Add(',');
        }
        writer.CancelLastComma();
        writer.AddString("],\"rowCount\":0}");
      } else {
        // Takes back the comma written after the last row; with no row in the compact form, this
        // removes the header's trailing comma instead.
        writer.CancelLastComma();
        writer.Add(']');
        if (!expand) {
          writer.AddString(",\"rowCount\":");
          writer.Add(static_cast<int32_t>(rows));
          writer.Add('}');
        }
      }
      // The newline ends both layouts, including the empty expanded one written in the compact
      // form.
      writer.Add('\n');
    }
    writer.FlushFinal();
  } catch (...) {
    // A statement given by the caller (null handle) is left open even on failure; its owner resets
    // or closes it.
    if (ownStatement) Close();
    throw;
  }
  if (ownStatement) Close();
  return rows;
}

RawUTF8 TSQLRequest::ExecuteJSON(sqlite3* db, const RawUTF8& sql, bool expand, int* resultCount) {
  TRawByteStringStream stream;
  const int rows = Execute(db, sql, stream, expand);
  if (resultCount != nullptr) *resultCount = rows;
  // The stream's buffer is moved out instead of copied, since the stream dies at the end of this
  // function.
  return std::move(stream.DataString());
}

// Sets every parameter back to NULL; a null statement is ignored rather than raising.
void TSQLRequest::BindReset() {
  if (fRequest != nullptr) sqlite3_clear_bindings(fRequest);
}

// Every bind method raises through sqlite3_check. A parameter index outside 1..ParamCount() gives
// SQLITE_RANGE, and binding with no statement gives an error result.
void TSQLRequest::BindNull(int param) {
  sqlite3_check(fDB, sqlite3_bind_null(fRequest, param), "bind_null");
}

void TSQLRequest::Bind(int param, int64_t value) {
  sqlite3_check(fDB, sqlite3_bind_int64(fRequest, param, value), "bind_int64");
}

void TSQLRequest::Bind(int param, double value) {
  sqlite3_check(fDB, sqlite3_bind_double(fRequest, param, value), "bind_double");
}

// An empty view may carry a null data pointer, which the engine would bind as NULL; the static ""
// with length 0 keeps it an empty text. A non-empty text is copied (SQLITE_TRANSIENT), so the
// caller's buffer may go away right after the call.
void TSQLRequest::Bind(int param, std::string_view value) {
  // The engine copies the text: a caller's temporary may not outlive the statement.
  if (value.empty())
    sqlite3_check(fDB, sqlite3_bind_text(fRequest, param, "", 0, SQLITE_STATIC), "bind_text");
  else
    sqlite3_check(fDB,
                  sqlite3_bind_text64(fRequest, param, value.data(), value.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8),
                  "bind_text");
}

// The bytes are copied by the engine; the int size limits this form to blobs below 2 GiB, while
// the string_view form below takes a 64-bit size.
void TSQLRequest::Bind(int param, const void* data, int size) {
  sqlite3_check(fDB, sqlite3_bind_blob(fRequest, param, data, size, SQLITE_TRANSIENT), "bind_blob");
}

void TSQLRequest::BindBlob(int param, std::string_view data) {
  sqlite3_check(fDB,
                sqlite3_bind_blob64(fRequest, param, data.data(), data.size(), SQLITE_TRANSIENT),
                "bind_blob");
}

// Binds `size` zero bytes without any buffer on our side; such a blob is usually filled later
// through incremental blob I/O.
void TSQLRequest::BindZero(int param, int size) {
  sqlite3_check(fDB, sqlite3_bind_zeroblob(fRequest, param, size), "bind_zeroblob");
}

// Shared by every Field* accessor. A missing statement or a column outside 0..fFieldCount-1 raises
// RANGE, with the accessor's name in the place of the SQL text.
void TSQLRequest::CheckColumn(int col, const char* accessor) const {
  if (fRequest == nullptr || col < 0 || col >= fFieldCount)
    throw ESQLite3Exception(fDB, SQLITE_RANGE, accessor);
}

RawUTF8 TSQLRequest::FieldName(int col) const {
  CheckColumn(col, "FieldName");
  const char* name = sqlite3_column_name(fRequest, col);
  return name != nullptr ? name : "";
}

// Matches names ignoring ASCII case and answers the first match; unlike the other accessors it
// answers -1 rather than raising when there is no statement.
int TSQLRequest::FieldIndex(std::string_view name) const {
  if (fRequest == nullptr) return -1;
  for (int i = 0; i < fFieldCount; i++) {
    const char* n = sqlite3_column_name(fRequest, i);
    if (n != nullptr && SameTextAscii(n, name)) return i;
  }
  return -1;
}

int TSQLRequest::FieldType(int col) const {
  CheckColumn(col, "FieldType");
  return sqlite3_column_type(fRequest, col);
}

bool TSQLRequest::FieldNull(int col) const {
  CheckColumn(col, "FieldNull");
  return sqlite3_column_type(fRequest, col) == SQLITE_NULL;
}

int64_t TSQLRequest::FieldInt(int col) const {
  CheckColumn(col, "FieldInt");
  return sqlite3_column_int64(fRequest, col);
}

double TSQLRequest::FieldDouble(int col) const {
  CheckColumn(col, "FieldDouble");
  return sqlite3_column_double(fRequest, col);
}

// Reads the current row. The text is fetched before its byte count, as the engine requires, so the
// length matches the UTF-8 form.
RawUTF8 TSQLRequest::FieldUTF8(int col) const {
  CheckColumn(col, "FieldUTF8");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(fRequest, col));
  if (text == nullptr) return {};
  // The length comes from the engine, not from the terminating zero, so a text holding zero bytes
  // is kept whole.
  return RawUTF8(text, static_cast<size_t>(sqlite3_column_bytes(fRequest, col)));
}

RawUTF8 TSQLRequest::FieldBlob(int col) const {
  CheckColumn(col, "FieldBlob");
  const auto* data = static_cast<const char*>(sqlite3_column_blob(fRequest, col));
  if (data == nullptr) return {};
  return RawUTF8(data, static_cast<size_t>(sqlite3_column_bytes(fRequest, col)));
}

sqlite3_value* TSQLRequest::FieldValue(int col) const {
  CheckColumn(col, "FieldValue");
  return sqlite3_column_value(fRequest, col);
}

RawUTF8 TSQLRequest::FieldDeclaredType(int col) const {
  CheckColumn(col, "FieldDeclaredType");
  const char* type = sqlite3_column_decltype(fRequest, col);
  return type != nullptr ? type : "";
}

// Rebuilds the cached names and JSON prefixes only when the statement's names differ from those
// cached, so a statement run again does not allocate them anew.
void TSQLRequest::RefreshColumnNames() {
  // The count is compared first; for example, going from 3 columns to 2 rebuilds without comparing
  // any name.
  bool same = fColumnNames.size() == static_cast<size_t>(fFieldCount);
  for (int i = 0; same && i < fFieldCount; i++) {
    const char* name = sqlite3_column_name(fRequest, i);
    same = fColumnNames[static_cast<size_t>(i)] == (name != nullptr ? name : "");
  }
  // The check compares names only, so fColumnPrefixes is assumed to be kept in step with
  // fColumnNames.
  if (same) return;
  fColumnNames.clear();
  fColumnPrefixes.clear();
  for (int i = 0; i < fFieldCount; i++) {
    fColumnNames.push_back(FieldName(i));
    // the expanded layout's member prefix, as TJSONWriter::AddColumns writes it
    fColumnPrefixes.push_back(QuotedStrJSON(fColumnNames.back()) + ':');
  }
}

// Uses writer.ColNames as the member prefixes, so in the expanded form they must already hold
// "\"name\":" texts, not bare names.
void TSQLRequest::FieldsToJSON(TJSONWriter& writer, bool doNotFetchBlobs) const {
  FieldsToJSON(writer, writer.ColNames, doNotFetchBlobs);
}

// Writes one row as a JSON object (expanded) or as comma-separated values (compact); each member
// comes from the value's stored type in this row, not from the declared column type.
void TSQLRequest::FieldsToJSON(TJSONWriter& writer, const std::vector<RawUTF8>& prefixes,
                               bool doNotFetchBlobs) const {
  if (fRequest == nullptr) throw ESQLite3Exception(fDB, SQLITE_MISUSE, "FieldsToJSON");
  const bool expand = writer.Expand();
  // Every column needs its own prefix in the expanded form; fewer prefixes than columns raise
  // MISUSE rather than read past the vector.
  if (expand && prefixes.size() < static_cast<size_t>(fFieldCount))
    throw ESQLite3Exception(fDB, SQLITE_MISUSE, "FieldsToJSON");
  if (expand) writer.Add('{');
  for (int i = 0; i < fFieldCount; i++) {
    if (expand) writer.AddString(prefixes[static_cast<size_t>(i)]);
    switch (sqlite3_column_type(fRequest, i)) {
      case SQLITE_INTEGER:
        writer.Add(static_cast<int64_t>(sqlite3_column_int64(fRequest, i)));
        break;
      case SQLITE_FLOAT:
        writer.AddDouble(sqlite3_column_double(fRequest, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(fRequest, i));
        const int len = sqlite3_column_bytes(fRequest, i);
        writer.Add('"');
        if (len > 0) writer.AddJSONEscape(text, static_cast<size_t>(len));
        writer.Add('"');
        break;
      }
      case SQLITE_BLOB:
        // With doNotFetchBlobs the blob is written as null and its bytes are not read at all.
        if (doNotFetchBlobs) {
          writer.AddNull();
        } else {
          const auto* data = static_cast<const char*>(sqlite3_column_blob(fRequest, i));
          writer.WrBase64(data, static_cast<size_t>(sqlite3_column_bytes(fRequest, i)), true);
        }
        break;
      default:
        writer.AddNull();
    }
    // A comma follows every value, and the last one is taken back below, which also works for a
    // statement with no columns.
    writer.Add(',');
  }
  writer.CancelLastComma();
  if (expand) writer.Add('}');
}

int TSQLRequest::ParamCount() const {
  return fRequest != nullptr ? sqlite3_bind_parameter_count(fRequest) : 0;
}

// False also when there is no statement, so the caller cannot tell "no statement" from "writes".
bool TSQLRequest::IsReadOnly() const {
  return fRequest != nullptr && sqlite3_stmt_readonly(fRequest) != 0;
}

// ---------------------------------------------------------------------------------------------
// TSQLStatementCached

void TSQLStatementMonitor::ProcessEnd() {
  // Pairs with ProcessStart, which sets fStart. Each call adds one run and the microseconds since
  // that start, so calling it without a ProcessStart adds the wrong time.
  fProcessCount++;
  fTotalMicroSec += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - fStart)
                                              .count());
}

// Every cached statement is finalized before the handle changes, because statements prepared on
// the old handle cannot run on the new one.
void TSQLStatementCached::Init(sqlite3* db) {
  ReleaseAllDBStatements();
  fDB = db;
}

// Answers a statement for `genericSQL`, preparing it only the first time that text is seen. The
// pointer stays valid until ReleaseAllDBStatements, because the entries are held through
// unique_ptr and do not move as fCache grows.
TSQLRequest* TSQLStatementCached::Prepare(const RawUTF8& genericSQL, bool* wasPrepared,
                                          TSQLStatementMonitor** executionMonitor) {
  TEntry* entry;
  // fCaches maps the SQL text to a position in fCache; the two are filled together and cleared
  // together.
  const auto found = fCaches.find(genericSQL);
  if (found == fCaches.end()) {
    auto created = std::make_unique<TEntry>();
    created->StatementSQL = genericSQL;
    // A prepare that raises leaves both containers untouched, so a failed SQL is tried again on
    // its next call.
    created->Statement.Prepare(fDB, genericSQL);  // raises before anything is cached
    created->Timer = std::make_unique<TSQLStatementMonitor>();
    entry = created.get();
    // The index is taken before push_back, so it is the position of the entry being added.
    fCaches.emplace(genericSQL, fCache.size());
    fCache.push_back(std::move(created));
    if (wasPrepared != nullptr) *wasPrepared = true;
  } else {
    entry = fCache[found->second].get();
    // Reset rewinds the statement but keeps its earlier bindings; the caller binds again or relies
    // on those values.
    if (entry->Statement.Request() != nullptr) entry->Statement.Reset();
    if (wasPrepared != nullptr) *wasPrepared = false;
  }
  // The timer starts only when the caller asks for the monitor, and it is then the caller's task
  // to call ProcessEnd.
  if (executionMonitor != nullptr) {
    entry->Timer->ProcessStart();
    *executionMonitor = entry->Timer.get();
  }
  return &entry->Statement;
}

void TSQLStatementCached::ReleaseAllDBStatements() {
  fCaches.clear();
  fCache.clear();
}

// Fills `index` with cache positions, the costliest statement first by total time; stable_sort
// keeps equal times in insertion order.
void TSQLStatementCached::SortCacheByTotalTime(std::vector<int>& index) const {
  index.resize(fCache.size());
  for (size_t i = 0; i < index.size(); i++) index[i] = static_cast<int>(i);
  std::stable_sort(index.begin(), index.end(), [this](int a, int b) {
    return fCache[static_cast<size_t>(a)]->Timer->TotalMicroSec() >
           fCache[static_cast<size_t>(b)]->Timer->TotalMicroSec();
  });
}

// ---------------------------------------------------------------------------------------------
// Custom functions

bool TSQLDataBaseSQLFunction::CreateFunction(sqlite3* db) {
  // `this` is passed as the function's user data, so the object must outlive its registration on
  // `db`. A null handle or any engine failure answers false.
  return db != nullptr && sqlite3_create_function_v2(db, fSQLName.c_str(), fFunctionParametersCount,
                                                     SQLITE_UTF8, this, fInternalFunction, nullptr,
                                                     nullptr, nullptr) == SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// TSQLDataBase

TSQLDataBase::TSQLDataBase(const RawUTF8& fileName, const RawUTF8& password, int openV2Flags,
                           int defaultCacheSize)
    : fFileDefaultCacheSize(defaultCacheSize),
      fOpenV2Flags(openV2Flags != 0 ? openV2Flags : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
      fLog(TSQLLog::Family()) {
  // The engine is started before any handle is opened.
  TSQLite3Library::Instance();  // starts the engine (and warns about an old one) once
  // all_of is true for an empty range, so an empty name is rejected as well as one made only of
  // blanks.
  if (std::all_of(fileName.begin(), fileName.end(), [](char c) { return IsBlank(c); }))
    throw ESQLite3Exception(FormatUTF8("%.Create('')", "TSQLDataBase"));
  fFileName = fileName;
  // ":memory:" opens a private in-memory database, for which the page and cache sizes below are
  // not set.
  fIsMemory = fileName == ":memory:";
  const size_t slash = fileName.rfind('/');
  // Without a slash the whole name is kept; this short form is what the log lines show.
  fFileNameWithoutPath = slash == RawUTF8::npos ? fileName : fileName.substr(slash + 1);
  fPassword = password;
  // A failed open raises from the constructor, so an object that exists always has an open handle
  // at that point.
  const int result = DBOpen();
  if (result != SQLITE_OK) throw ESQLite3Exception(fDB, result, "DBOpen");
}

// Errors are swallowed here because a destructor must not throw; the rollback is tried before the
// close.
TSQLDataBase::~TSQLDataBase() {
  auto log = fLog.Enter(this, "Destroy %", fFileNameWithoutPath);
  if (fDB != nullptr) {
    try {
      // Rollback does nothing unless this object began a transaction.
      Rollback();
    } catch (const std::exception&) {
      // closing matters more than a failed rollback: the engine discards it anyway
    }
    try {
      DBClose();
    } catch (const std::exception&) {
    }
  }
}

int TSQLDataBase::DBOpen() {
  auto log = fLog.Enter(this, "DBOpen %", fFileNameWithoutPath);
  // Opening twice would leak the first handle, so it raises instead.
  if (fDB != nullptr) throw ESQLite3Exception("DBOpen called twice");
  if (!fPassword.empty()) {
    // The linked engine has no page encryption: opening anyway would store the pages in clear
    // while the caller believes them encrypted.
    fLog.Add()->Log(sllError, "DBOpen(%): page encryption is not available with SQLite3 %",
                    fFileName, TSQLite3Library::Instance().VersionText());
    return SQLITE_MISUSE;
  }
  // The default flags (read-write, create) use the plain open, which takes the same flags; any
  // other set goes through open_v2.
  const int result = fOpenV2Flags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                         ? sqlite3_open(fFileName.c_str(), &fDB)
                         : sqlite3_open_v2(fFileName.c_str(), &fDB, fOpenV2Flags, nullptr);
  if (result != SQLITE_OK) {
    fLog.Add()->Log(sllError, "sqlite3_open (\"%\") failed with error % (%): %", fFileName,
                    sqlite3_resultToErrorText(result), result,
                    fDB != nullptr ? sqlite3_errmsg(fDB) : "");
    // A failed open can still give a handle, which must be closed; closing a null handle does
    // nothing.
    sqlite3_close(fDB);
    fDB = nullptr;
    return result;
  }
  // The page size is set before anything is written to the file, and the cache size is set each
  // time a database is opened.
  if (!fIsMemory) {
    SetPageSize(4096);  // effective only for a new file
    SetCacheSize(fFileDefaultCacheSize);
  }
  // Collations and functions are registered on the handle, so they are added again each time a
  // database is opened.
  RegisterSQLite3Collations(fDB);
  RegisterSQLite3Functions(fDB);
  // Functions given through RegisterSQLFunction before or after an earlier open are restored on
  // this handle.
  for (const auto& function : fSQLFunctions) function->CreateFunction(fDB);
  fLog.Add()->Log(sllDB, "\"%\" database file opened with PageSize=% and CacheSize=%", fFileName,
                  PageSize(), CacheSize());
  return SQLITE_OK;
}

// The lock makes the close wait for any statement running on another thread.
void TSQLDataBase::DBClose() {
  if (fDB == nullptr) return;
  auto log = fLog.Enter(this, "DBClose %", fFileNameWithoutPath);
  // fLock is recursive, so a thread already holding it through Execute or a transaction can close
  // without deadlocking.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  fLog.Add()->Log(sllDB, "closing \"%\"", fFileName);
  // close_v2: statements still held by their owners are finalized later without failing the
  // close (the connection goes away with the last of them).
  sqlite3_close_v2(fDB);
  fDB = nullptr;
}

// Runs one statement with no result. Its time is measured from before the lock is taken, so it
// includes any wait for the lock.
void TSQLDataBase::Execute(const RawUTF8& sql) {
  const auto start = std::chrono::steady_clock::now();
  {
    // The guard's scope ends before logging, so the log write is not done under the database lock.
    TSQLDataBaseLockGuard lock(*this, sql);
    TSQLRequest().Execute(fDB, sql);
  }
  // The SQL is logged through SQLTextForLog, so no literal or inlined value reaches the log.
  if (fLog.IsLogged(sllSQL))
    fLog.Add()->Log(sllSQL, "% % %", ElapsedText(start), fFileNameWithoutPath, SQLTextForLog(sql));
}

template <typename TValue>
void TSQLDataBase::ExecuteFirstValue(const RawUTF8& sql, TValue& value, bool noLog) {
  const auto start = std::chrono::steady_clock::now();
  {
    TSQLDataBaseLockGuard lock(*this, sql);
    TSQLRequest().Execute(fDB, sql, value);
  }
  // Nothing is logged when the statement raises, because the exception leaves before this line.
  if (noLog || !fLog.IsLogged(sllSQL)) return;
  // a text value may be a secret (a password hash): only numbers are shown
  if constexpr (std::is_same_v<TValue, int64_t>)
    fLog.Add()->Log(sllSQL, "% % returned % for %", ElapsedText(start), fFileNameWithoutPath, value,
                    SQLTextForLog(sql));
  else
    fLog.Add()->Log(sllSQL, "% % returned % bytes for %", ElapsedText(start), fFileNameWithoutPath,
                    value.size(), SQLTextForLog(sql));
}

void TSQLDataBase::Execute(const RawUTF8& sql, int64_t& id, bool noLog) {
  ExecuteFirstValue(sql, id, noLog);
}

void TSQLDataBase::Execute(const RawUTF8& sql, RawUTF8& id, bool noLog) {
  ExecuteFirstValue(sql, id, noLog);
}

// Answers the number of rows, each giving its first column as text in `values`.
int TSQLDataBase::Execute(const RawUTF8& sql, std::vector<RawUTF8>& values) {
  const auto start = std::chrono::steady_clock::now();
  int rows;
  {
    TSQLDataBaseLockGuard lock(*this, sql);
    rows = TSQLRequest().Execute(fDB, sql, values);
  }
  if (fLog.IsLogged(sllSQL))
    fLog.Add()->Log(sllSQL, "% % returned % rows %", ElapsedText(start), fFileNameWithoutPath, rows,
                    SQLTextForLog(sql));
  return rows;
}

// Runs each statement of a script in order, and a failing statement raises with the earlier ones
// already applied. For example, "CREATE TABLE a(x); INSERT INTO a VALUES(1);" runs the CREATE,
// then prepares and runs the INSERT, then stops.
void TSQLDataBase::ExecuteAll(const RawUTF8& sql) {
  const auto start = std::chrono::steady_clock::now();
  {
    TSQLDataBaseLockGuard lock(*this, sql);
    TSQLRequest request;
    request.Prepare(fDB, sql);
    // Execute finalizes the statement, and PrepareNext then prepares the rest of the text; the
    // loop ends when PrepareNext leaves no statement.
    while (request.Request() != nullptr) {
      request.Execute();
      // Errors in the rest of the script raise from PrepareNext, just as they do from the first
      // Prepare.
      request.PrepareNext();
    }
  }
  if (fLog.IsLogged(sllSQL))
    fLog.Add()->Log(sllSQL, "% % %", ElapsedText(start), fFileNameWithoutPath, SQLTextForLog(sql));
}

// Answers false instead of raising. A failure is also not logged at the SQL level, because Execute
// logs only after it succeeds.
bool TSQLDataBase::ExecuteNoException(const RawUTF8& sql) {
  if (fDB == nullptr) return false;
  try {
    Execute(sql);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int64_t TSQLDataBase::ExecuteNoExceptionInt64(const RawUTF8& sql) {
  if (fDB == nullptr) return 0;
  try {
    int64_t value;
    // The value stays uninitialised only if Execute raises, and that path answers 0 without
    // reading it; a real value of 0 cannot be told from a failure.
    Execute(sql, value, true);
    return value;
  } catch (const std::exception&) {
    return 0;
  }
}

RawUTF8 TSQLDataBase::ExecuteNoExceptionUTF8(const RawUTF8& sql) {
  if (fDB == nullptr) return {};
  try {
    RawUTF8 value;
    Execute(sql, value, true);
    return value;
  } catch (const std::exception&) {
    return {};
  }
}

// Answers the JSON of a statement, from the result cache when possible. A hit returns from
// LockJSON with the lock released; a miss returns empty with the lock still held until UnLockJSON.
RawUTF8 TSQLDataBase::ExecuteJSON(const RawUTF8& sql, bool expand, int* resultCount) {
  int rows = 0;
  // A cached result is never empty, because UnLockJSON stores only non-empty texts; an empty
  // answer therefore always means a miss.
  RawUTF8 json = LockJSON(sql, &rows, expand);
  // The query runs under the lock taken by LockJSON, so no write can slip in between the run and
  // the storing of its result.
  if (json.empty()) {  // a miss: the lock is still held
    const auto start = std::chrono::steady_clock::now();
    try {
      json = TSQLRequest().ExecuteJSON(fDB, sql, expand, &rows);
    } catch (...) {
      // Releases the lock without storing anything: the empty text is never cached.
      UnLockJSON({}, 0);
      throw;
    }
    // Stores the result (only for a cacheable SELECT) and releases the lock taken by LockJSON.
    UnLockJSON(json, rows);
    if (fLog.IsLogged(sllSQL))
      fLog.Add()->Log(sllSQL, "% % %", ElapsedText(start), fFileNameWithoutPath,
                      SQLTextForLog(sql));
  }
  // On a hit, `rows` was filled from the cached row count by LockJSON.
  if (resultCount != nullptr) *resultCount = rows;
  return json;
}

// Begins a transaction and rolls back one left open; the behaviour enum indexes kBehaviours, so
// its order must follow that table.
void TSQLDataBase::TransactionBegin(TSQLDataBaseTransactionBehaviour behavior) {
  // The default behaviour gives "BEGIN TRANSACTION;", the others "BEGIN IMMEDIATE TRANSACTION;"
  // and "BEGIN EXCLUSIVE TRANSACTION;".
  static const char* const kBehaviours[] = {"", "IMMEDIATE ", "EXCLUSIVE "};
  // The flag and the statement change together: another thread must not see the flag between
  // its test and the BEGIN.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // A transaction left open by this object is rolled back so that the BEGIN cannot fail on a
  // nested transaction.
  if (fTransactionActive) {
    fTransactionActive = false;  // cleared even when the rollback fails
    Execute("ROLLBACK TRANSACTION;");
  }
  Execute(RawUTF8("BEGIN ") + kBehaviours[behavior] + "TRANSACTION;");
  fTransactionActive = true;
}

// Does nothing without a transaction begun here. When COMMIT raises, the flag already reads false.
void TSQLDataBase::Commit() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!fTransactionActive) return;
  fTransactionActive = false;  // cleared even when the commit fails
  Execute("COMMIT TRANSACTION;");
}

void TSQLDataBase::Rollback() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!fTransactionActive) return;
  fTransactionActive = false;
  Execute("ROLLBACK TRANSACTION;");
}

// Takes the database lock for `sql`. A write also empties the JSON cache, since any change may
// make a cached SELECT result wrong.
void TSQLDataBase::Lock(const RawUTF8& sql) {
  // An empty SQL text only locks, like a SELECT, and keeps the cache.
  if (sql.empty() || IsSelect(sql))
    fLock.lock();
  else
    LockAndFlushCache();
}

// The caller owns the lock afterwards and must release it; on failure it is released here before
// the exception leaves.
void TSQLDataBase::LockAndFlushCache() {
  fLock.lock();
  // CacheFlush locks fLock again, which is allowed because the mutex is recursive.
  try {
    CacheFlush();
  } catch (...) {
    fLock.unlock();
    throw;
  }
}

// Tries the result cache while holding the lock. A hit unlocks and answers the JSON. Every empty
// answer keeps the lock, which the caller must release through UnLockJSON.
RawUTF8 TSQLDataBase::LockJSON(const RawUTF8& sql, int* resultCount, bool expanded,
                               std::string_view keyTag) {
  fLock.lock();
  try {
    // Cleared first so that a key left by an earlier miss is never used to store this call's
    // result.
    fCacheLastSQL.clear();
    // A write, or a text starting with a comment, empties the cache and leaves fCacheLastSQL
    // empty, so its result will not be stored.
    if (!IsSelect(sql)) {
      CacheFlush();  // any write invalidates every cached result
      return {};
    }
    // With the cache off, fCacheLastSQL stays empty too, so nothing is stored later.
    if (fCache == nullptr) return {};
    // SQL text never holds a zero byte, so this suffix cannot make two statements collide.
    RawUTF8 key = sql;
    // The layout changes the JSON, so it joins the key. For example, "SELECT 1" expanded with tag
    // "t" gives the key "SELECT 1", a zero byte, "expanded", a zero byte, "tag:t".
    if (expanded) key.append("\0expanded", 9);
    if (!keyTag.empty()) {
      key.append("\0tag:", 5);
      key.append(keyTag);
    }
    // Only an exact key hits: two SQL texts that differ by a single blank are cached separately.
    const auto found = fCache->find(key);
    if (found == fCache->end()) {
      // The key is kept so that UnLockJSON can store this miss under the same key once the query
      // has run.
      fCacheLastSQL = std::move(key);
      return {};
    }
    if (fLog.IsLogged(sllSQL))
      fLog.Add()->Log(sllSQL, "from cache % %", fFileNameWithoutPath, SQLTextForLog(sql));
    // A hit is logged like a fresh result, with the same masking of password hashes.
    LogResult(found->second.JSON);
    if (resultCount != nullptr) *resultCount = found->second.RowCount;
    RawUTF8 json = found->second.JSON;
    // The JSON is copied before unlocking, because after this another thread may change or clear
    // the cache entry.
    fLock.unlock();
    return json;
  } catch (...) {
    fLock.unlock();
    throw;
  }
}

// Stores the result of the miss recorded by LockJSON, if any, and always releases the lock, even
// when logging or storing raises.
void TSQLDataBase::UnLockJSON(const RawUTF8& jsonResult, int resultCount) {
  try {
    LogResult(jsonResult);
    // Nothing is stored without a key (a write, a disabled cache, or a flush in between) or for an
    // empty result.
    if (fCache != nullptr && !fCacheLastSQL.empty() && !jsonResult.empty()) {
      // The cache is bounded by bytes, not by entries: once the total passes kCacheMaxBytes, every
      // entry is dropped before the new one goes in.
      if (fCacheBytes > kCacheMaxBytes) {
        fCache->clear();
        fCacheBytes = 0;
      }
      // The key is moved into the map; when the same key is already present, its entry is
      // overwritten rather than duplicated.
      TCacheEntry& entry = (*fCache)[std::move(fCacheLastSQL)];
      // The old size is subtracted before the new one is added. For example, replacing a 100-byte
      // entry with a 40-byte one when the total is 500 gives 440. A new entry has an empty JSON,
      // so it subtracts 0.
      fCacheBytes = fCacheBytes - entry.JSON.size() + jsonResult.size();
      entry.JSON = jsonResult;
      entry.RowCount = resultCount;
    }
  } catch (...) {
    fCacheLastSQL.clear();
    fLock.unlock();
    throw;
  }
  // Both the key and the lock are released on every path, so a second UnLockJSON would unlock a
  // mutex not held.
  fCacheLastSQL.clear();
  fLock.unlock();
}

// Empties the JSON cache and signals the change. It may be called under LockJSON or
// LockAndFlushCache, since the recursive lock is taken again here.
void TSQLDataBase::CacheFlush() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // The counter moves on every flush, even with the cache off, so its holder can tell that the
  // database may have changed.
  if (fInternalState != nullptr) fInternalState->fetch_add(1);
  fCacheLastSQL.clear();  // a result computed before this flush is stale: never store it
  if (fCache != nullptr && !fCache->empty()) {
    // clear() zeroes every bucket, and a map keeps the buckets of its largest size: after a
    // busy read period every write would pay for them. A map holding few entries for its
    // buckets is replaced, buckets and all.
    if (fCache->bucket_count() > 1024 && fCache->size() < fCache->bucket_count() / 8)
      std::unordered_map<RawUTF8, TCacheEntry>().swap(*fCache);
    else
      fCache->clear();
    fCacheBytes = 0;
    fLog.Add()->Log(sllCache, "% cache flushed", fFileNameWithoutPath);
  }
}

// Turning the cache on starts empty; turning it off frees every entry. Asking for the current
// state changes nothing.
void TSQLDataBase::SetUseCache(bool value) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (value == (fCache != nullptr)) return;
  if (value)
    fCache = std::make_unique<std::unordered_map<RawUTF8, TCacheEntry>>();
  else
    fCache.reset();
  fCacheBytes = 0;
}

// Logs a JSON result at the result level, truncated to fLogResultMaximumSize, or only its size
// when it names the password-hash column.
void TSQLDataBase::LogResult(std::string_view json) {
  if (!fLog.IsLogged(sllResult)) return;
  // A password hash is the logon secret: a result holding that column is logged by its size.
  static constexpr std::string_view kHashColumn = "PasswordHashHexa";
  // Every result is scanned at this level: look for the first letter, then compare the rest.
  bool found = false;
  // The loop stops early once found, and it never reads past the end: i + 16 <= size leaves room
  // for the whole name.
  for (size_t i = 0; !found && i + kHashColumn.size() <= json.size(); ++i) {
    // OR-ing 0x20 folds 'P' (0x50) onto 'p' (0x70), so both cases pass this cheap first test.
    if ((json[i] | 0x20) != 'p') continue;
    size_t k = 1;
    while (k < kHashColumn.size() && UpCaseAscii(json[i + k]) == UpCaseAscii(kHashColumn[k])) k++;
    found = k == kHashColumn.size();
  }
  // The match ignores case and may sit anywhere, in a column name or inside a value; either way,
  // nothing but the size is logged.
  if (found) {
    fLog.Add()->Log(sllResult, "% bytes (password hashes not shown)", json.size());
    return;
  }
  fLog.Add()->LogText(sllResult, json, {}, fLogResultMaximumSize);
}

int64_t TSQLDataBase::LastInsertRowID() {
  return fDB != nullptr ? sqlite3_last_insert_rowid(fDB) : 0;
}

int TSQLDataBase::LastChangeCount() { return fDB != nullptr ? sqlite3_changes(fDB) : 0; }

int TSQLDataBase::TotalChangeCount() { return fDB != nullptr ? sqlite3_total_changes(fDB) : 0; }

// Tables whose names begin with sqlite_ are the engine's own and are left out.
void TSQLDataBase::GetTableNames(std::vector<RawUTF8>& names) {
  Execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';", names);
}

void TSQLDataBase::GetFieldNames(std::vector<RawUTF8>& names, const RawUTF8& tableName) {
  names.clear();
  const RawUTF8 sql = "PRAGMA table_info(" + tableName + ");";
  TSQLDataBaseLockGuard lock(*this, sql);
  TSQLRequest request;
  request.Prepare(fDB, sql);
  // Checking FieldCount() first avoids a RANGE exception from FieldUTF8(1) on a statement with
  // fewer columns.
  while (request.FieldCount() > 1 && request.Step() == SQLITE_ROW)
    names.push_back(request.FieldUTF8(1));
}

int TSQLDataBase::UserVersion() {
  return static_cast<int>(ExecuteNoExceptionInt64("PRAGMA user_version"));
}
void TSQLDataBase::SetUserVersion(int value) {
  ExecuteNoException(FormatUTF8("PRAGMA user_version=%", value));
}
int TSQLDataBase::CacheSize() {
  return static_cast<int>(ExecuteNoExceptionInt64("PRAGMA cache_size"));
}
void TSQLDataBase::SetCacheSize(int value) {
  ExecuteNoException(FormatUTF8("PRAGMA cache_size=%", value));
}
int TSQLDataBase::PageSize() {
  return static_cast<int>(ExecuteNoExceptionInt64("PRAGMA page_size"));
}
void TSQLDataBase::SetPageSize(int value) {
  ExecuteNoException(FormatUTF8("PRAGMA page_size=%", value));
}
int TSQLDataBase::PageCount() {
  return static_cast<int>(ExecuteNoExceptionInt64("PRAGMA page_count"));
}
int64_t TSQLDataBase::FileSize() { return static_cast<int64_t>(PageCount()) * PageSize(); }
TSQLSynchronousMode TSQLDataBase::Synchronous() {
  const int64_t mode = ExecuteNoExceptionInt64("PRAGMA synchronous");
  // 0 or below maps to smOff and 1 to smNormal; 2 and any higher value map to smFull.
  return mode <= 0 ? smOff : mode == 1 ? smNormal : smFull;
}
void TSQLDataBase::SetSynchronous(TSQLSynchronousMode value) {
  ExecuteNoException(FormatUTF8("PRAGMA synchronous=%", static_cast<int>(value)));
}
TSQLLockingMode TSQLDataBase::LockingMode() {
  return SameTextAscii(ExecuteNoExceptionUTF8("PRAGMA locking_mode"), "EXCLUSIVE") ? lmExclusive
                                                                                   : lmNormal;
}
void TSQLDataBase::SetLockingMode(TSQLLockingMode value) {
  ExecuteNoException(value == lmExclusive ? "PRAGMA locking_mode=EXCLUSIVE"
                                          : "PRAGMA locking_mode=NORMAL");
}
bool TSQLDataBase::WALMode() {
  return SameTextAscii(ExecuteNoExceptionUTF8("PRAGMA journal_mode"), "wal");
}
void TSQLDataBase::SetWALMode(bool value) {
  ExecuteNoException(RawUTF8("PRAGMA journal_mode=") + (value ? "WAL;" : "DELETE;"));
}
int TSQLDataBase::MemoryMappedMB() {
  return static_cast<int>(ExecuteNoExceptionInt64("PRAGMA mmap_size") / 1048576);
}
void TSQLDataBase::SetMemoryMappedMB(int value) {
  // The product is taken in 64 bits: 4096 MB times 1048576 is above the 32-bit range.
  ExecuteNoException(FormatUTF8("PRAGMA mmap_size=%", static_cast<int64_t>(value) * 1048576));
}
// Sets how long the engine waits on a locked database before it answers BUSY. Without an open
// handle nothing is set and fBusyTimeout keeps its old value.
void TSQLDataBase::SetBusyTimeout(int milliseconds) {
  if (fDB == nullptr) return;
  sqlite3_busy_timeout(fDB, milliseconds);
  fBusyTimeout = milliseconds;
}
int TSQLDataBase::Limit(int category) {
  // A new value of -1 only reads the current limit without changing it.
  return fDB != nullptr ? sqlite3_limit(fDB, category, -1) : 0;
}
void TSQLDataBase::SetLimit(int category, int value) {
  if (fDB != nullptr) sqlite3_limit(fDB, category, value);
}

// Keeps the function for the lifetime of this object, so it can be created again on every DBOpen.
bool TSQLDataBase::RegisterSQLFunction(std::unique_ptr<TSQLDataBaseSQLFunction> function) {
  if (function == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // A function with the same name (ignoring ASCII case) and the same number of arguments is
  // refused; the same name with another count is accepted.
  for (const auto& existing : fSQLFunctions)
    if (SameTextAscii(existing->FunctionName(), function->FunctionName()) &&
        existing->FunctionParametersCount() == function->FunctionParametersCount())
      return false;
  // The result of CreateFunction is not checked: the function is kept even when the engine refused
  // it.
  if (fDB != nullptr) function->CreateFunction(fDB);
  fSQLFunctions.push_back(std::move(function));
  return true;
}

// Copies the whole database into `destFileName`, creating or overwriting it, while holding the
// lock so that no statement of this object runs during the copy.
bool TSQLDataBase::Backup(const RawUTF8& destFileName) {
  if (fDB == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3* dest = nullptr;
  int result = sqlite3_open(destFileName.c_str(), &dest);
  if (result == SQLITE_OK) {
    // "main" on both sides copies the main database only, not any attached one.
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", fDB, "main");
    if (backup != nullptr) {
      // A step of -1 copies every page in one pass; finish then releases the backup object.
      sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
    }
    // The result is read from the destination handle, where backup_finish leaves its error code.
    result = sqlite3_errcode(dest);
  }
  if (result != SQLITE_OK)
    fLog.Add()->Log(sllError, "Backup(%) failed with %", destFileName,
                    sqlite3_resultToErrorText(result));
  // The destination is closed on every path; closing a null handle does nothing.
  sqlite3_close(dest);
  return result == SQLITE_OK;
}

}  // namespace tarkun
