// The base TSQLRest: execution settings, transactions and the in-process ORM.
#include "orm/rest.h"

#include <algorithm>
#include <ctime>

#include "core/core.h"
#include "orm/rest_cache.h"
#include "orm/table_json.h"

namespace tarkun {

namespace {

// FormatUTF8 throws EORMException before writing anything when it is given more bounds than this.
constexpr int kMaxInlinedBounds = 256;
// IDs deleted per statement by a where-delete.
constexpr size_t kDeleteChunk = 200;

// OneFieldValues checks the field name against this before it tries to answer from the where
// clause alone, without a query.
bool IsIDName(std::string_view name) {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID");
}

// Appends one bound value inlined as ":(value):".
void AppendInlined(RawUTF8& out, const TFormatArg& arg) {
  // Each value is wrapped in ":(" and "):". For example, kInt 5 gives ":(5):", kBool true gives
  // ":(1):", and the text it's gives ":('it''s'):".
  out += ":(";
  switch (arg.kind) {
    case TFormatArg::kBool:
      out += arg.b ? '1' : '0';
      break;
    case TFormatArg::kInt:
    case TFormatArg::kUInt64:
    case TFormatArg::kDouble:
    case TFormatArg::kCurrency:
      out += FormatUTF8("%", {arg});
      break;
    default:
      out += QuotedStr(FormatUTF8("%", {arg}));
      break;
  }
  out += "):";
}

// Strips spaces and control characters from both ends, and also semicolons from the end only. For
// example, " ID=5; " becomes "ID=5", while ";ID=5" keeps its leading semicolon.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) <= ' ' || s.back() == ';'))
    s.remove_suffix(1);
  return s;
}

// A positive decimal number filling `text` (an optional ":(" ... "):" around it).
bool ParsePositiveID(std::string_view text, int64_t& id) {
  // The text is trimmed once, then the ":(...):" wrapper is removed, then the inside is trimmed
  // again. So ":( 7 ):" parses as 7.
  text = TrimView(text);
  if (text.size() >= 4 && text.substr(0, 2) == ":(" && text.substr(text.size() - 2) == "):")
    text = TrimView(text.substr(2, text.size() - 4));
  // INT64_MAX has 19 digits, so a longer text is refused before any digit is read, even when it is
  // only leading zeros.
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // This checks before multiplying that v*10 plus the digit stays within int64. For
    // "9223372036854775808", the last digit fails this test, so the parse returns false instead of
    // wrapping.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  // "0" and "000" parse to zero and are refused, because only positive IDs are accepted.
  if (v <= 0) return false;
  id = v;
  return true;
}

// "ID=5", "RowID=:(5):", "id in (1,2,3)": the IDs named by a clause on the ID column alone.
bool IDsFromWhere(std::string_view where, std::vector<int64_t>& ids) {
  where = TrimView(where);
  // n is the length of the matched column prefix. It is skipped before looking for "=" or "IN".
  size_t n = 0;
  if (IdemPChar(where, "ROWID"))
    n = 5;
  else if (IdemPChar(where, "ID"))
    n = 2;
  else
    return false;
  std::string_view rest = TrimView(where.substr(n));
  // The "=" form yields exactly one ID, and it replaces whatever `ids` held.
  if (!rest.empty() && rest[0] == '=') {
    int64_t id;
    if (!ParsePositiveID(rest.substr(1), id)) return false;
    ids.assign(1, id);
    return true;
  }
  // Any clause other than "=" or "IN (...)" on the ID column returns false. The caller then falls
  // back to a real query.
  if (!IdemPChar(rest, "IN")) return false;
  rest = TrimView(rest.substr(2));
  // After trimming, the list must be wrapped in one pair of parentheses; "IN 1,2" is refused.
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
  rest = rest.substr(1, rest.size() - 2);
  std::vector<int64_t> found;
  // Splits at each comma, and every element must parse as a positive ID. For "id in (1, 2,x)" the
  // "x" fails the whole clause. For "IN ()" the empty element fails too.
  while (true) {
    const size_t comma = rest.find(',');
    int64_t id;
    if (!ParsePositiveID(rest.substr(0, comma), id)) return false;
    found.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // IDs are gathered in a local vector and moved in only on success, so a refused list leaves
  // `ids` as it was.
  ids = std::move(found);
  return true;
}

// Logs an error with the class name, the operation and kWriteLockWaitMs as the wait.
void LogWriteLockTimeOut(const TSQLRest& rest, std::string_view what) {
  TSQLLog::Add()->Log(sllError, "%.%: write lock not acquired within % ms", rest.ClassName(), what,
                      kWriteLockWaitMs);
}

}  // namespace

// Every quote character inside the value is doubled. The result reserves room for the value plus
// its two outer quotes.
RawUTF8 QuotedStr(std::string_view value, char quote) {
  RawUTF8 r;
  r.reserve(value.size() + 2);
  r += quote;
  for (char c : value) {
    if (c == quote) r += quote;
    r += c;
  }
  r += quote;
  return r;
}

// Used by MainFieldID so that a user-supplied value reaches the SQL only in quoted, inlined form.
RawUTF8 InlineSQLText(std::string_view value) { return ":(" + QuotedStr(value) + "):"; }

// Walks the format once, one character at a time. "%" and "?" consume from two separate lists,
// each with its own cursor.
RawUTF8 FormatUTF8(std::string_view format, std::initializer_list<TFormatArg> args,
                   std::initializer_list<TFormatArg> bounds) {
  // The count is checked before any output is built, so an oversized call produces no partial
  // text.
  if (bounds.size() > kMaxInlinedBounds)
    throw EORMException("Too many parameters for FormatUTF8(): %>%", bounds.size(),
                        kMaxInlinedBounds);
  RawUTF8 result;
  // Reserves about 8 bytes per bound on top of the format length.
  result.reserve(format.size() + bounds.size() * 8);
  auto arg = args.begin();
  auto bound = bounds.begin();
  for (char c : format) {
    // Every "%" and "?" in the format is a placeholder, including one that sits inside a quoted
    // literal of the format text.
    if (c == '%') {
      if (arg != args.end()) result += FormatUTF8("%", {*arg++});
    } else if (c == '?') {
      if (bound != bounds.end()) AppendInlined(result, *bound++);
    } else {
      result += c;
    }
  }
  return result;
}

// The table is indexed by the enum value, so its order must match TSQLURIMethod exactly. Entry 0
// is the empty name of mNone.
std::string_view MethodName(TSQLURIMethod method) {
  static constexpr std::string_view kNames[] = {
      "",      "GET",    "POST",   "PUT",    "DELETE",  "HEAD",       "BEGIN",      "END",
      "ABORT", "LOCK",   "UNLOCK", "STATE",  "OPTIONS", "PROPFIND",   "PROPPATCH",  "TRACE",
      "COPY",  "MKCOL",  "MOVE",   "PURGE",  "REPORT",  "MKACTIVITY", "MKCALENDAR", "CHECKOUT",
      "MERGE", "NOTIFY", "PATCH",  "SEARCH", "CONNECT"};
  // A value beyond mCONNECT yields an empty view rather than reading past the table.
  return method <= mCONNECT ? kNames[method] : std::string_view();
}

// With a time-out of 0 the call blocks until the lock is free and always reports success.
bool TSQLRestAcquireExecution::Enter() {
  if (LockedTimeOut == 0) {
    fLock.lock();
    return true;
  }
  return fLock.try_lock_for(std::chrono::milliseconds(LockedTimeOut));
}

// One execution setting is created per command. Only the ORM write command starts locked with a
// time-out; the others stay amUnlocked with an infinite wait.
TSQLRest::TSQLRest(TSQLModel& model) : fModel(model) {
  for (auto& e : fAcquireExecution) e = std::make_unique<TSQLRestAcquireExecution>();
  fAcquireExecution[execORMWrite]->Mode = amLocked;
  fAcquireExecution[execORMWrite]->LockedTimeOut = kWriteLockWaitMs;
}

TSQLRest::~TSQLRest() = default;

// call_once ensures that concurrent first calls create a single cache. Code that reads fCache
// directly sees nullptr until then.
TSQLRestCache& TSQLRest::Cache() {
  std::call_once(fCacheOnce, [this] { fCache = std::make_unique<TSQLRestCache>(*this); });
  return *fCache;
}

// Fails while any transaction is open, even one already owned by the same session.
bool TSQLRest::TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID) {
  if (fTransactionActiveSession != 0) return false;
  // Published before the drain: a write that enters after this sees the owner and takes the
  // write lock, one that entered before is waited for.
  fTransactionActiveSession = sessionID;
  // If the drain times out, the owner is cleared again, so unlocked writes reopen and no
  // half-begun transaction remains.
  if (!DrainUnlockedWrites()) {
    fTransactionActiveSession = 0;
    TSQLLog::Add()->Log(sllError, "%.TransactionBegin: writes in flight did not end within % ms",
                        ClassName(), AcquireExecution(execORMWrite).LockedTimeOut);
    return false;
  }
  // The table is recorded only once the drain has succeeded.
  fTransactionTable = table;
  return true;
}

namespace {

// The unlocked writes the calling thread is inside, and on which object: a drain never waits
// for the thread that runs it.
thread_local const TSQLRest* tUnlockedWriteOwner = nullptr;
// Counts the calling thread's nested unlocked writes on tUnlockedWriteOwner. Leave clears the
// owner when this count reaches 0.
thread_local int32_t tUnlockedWriteDepth = 0;

}  // namespace

// The count is raised before the checks, and the refusal path undoes it through
// UnlockedWriteLeave. That path can therefore wake a drainer that was waiting on this entry.
bool TSQLRest::UnlockedWriteEnter() {
  // Sequentially consistent with the drain: either the drain sees this count, or this write
  // sees the owner or the exclusive holder set before the drain.
  fUnlockedWrites.fetch_add(1);
  if (fTransactionActiveSession.load() != 0 || fExclusiveWrites.load() != 0 ||
      (tUnlockedWriteDepth > 0 && tUnlockedWriteOwner != this)) {
    UnlockedWriteLeave();
    return false;
  }
  // The thread-local record lets DrainUnlockedWrites skip this thread's own writes on this object.
  tUnlockedWriteOwner = this;
  tUnlockedWriteDepth++;
  return true;
}

// Depth is only decremented for the object the thread owns, so a Leave on another object leaves
// the record alone.
void TSQLRest::UnlockedWriteLeave() {
  if (tUnlockedWriteDepth > 0 && tUnlockedWriteOwner == this && --tUnlockedWriteDepth == 0)
    tUnlockedWriteOwner = nullptr;
  // Only the last write out wakes the waiters. fetch_sub returns the previous count, so 1 means
  // the count is now 0.
  if (fUnlockedWrites.fetch_sub(1) == 1) {
    // Taking the lock orders this wake-up after a drainer's check of the count.
    { std::lock_guard<std::mutex> lock(fUnlockedWritesLock); }
    fUnlockedWritesLeft.notify_all();
  }
}

// The drain is done once the in-flight count is no more than the caller's own nested writes. For
// example, a thread inside one unlocked write that begins a transaction sees count 1 and own 1,
// and returns at once.
bool TSQLRest::DrainUnlockedWrites() {
  const int32_t own = tUnlockedWriteOwner == this ? tUnlockedWriteDepth : 0;
  auto left = [&] { return fUnlockedWrites.load() <= own; };
  if (left()) return true;
  // The wait shares the write lock's time-out, so a drain takes no longer than the lock
  // acquisition would.
  const uint32_t timeOut = AcquireExecution(execORMWrite).LockedTimeOut;
  std::unique_lock<std::mutex> lock(fUnlockedWritesLock);
  // A time-out of 0 means waiting until the writes leave, however long that takes.
  if (timeOut == 0) {
    fUnlockedWritesLeft.wait(lock, left);
    return true;
  }
  return fUnlockedWritesLeft.wait_for(lock, std::chrono::milliseconds(timeOut), left);
}

// The exclusive count is raised before the drain, so any UnlockedWriteEnter that comes after it is
// refused. This count is what lets batch callers nest: each Begin adds one.
bool TSQLRest::ExclusiveWritesBegin() {
  fExclusiveWrites.fetch_add(1);
  if (DrainUnlockedWrites()) return true;
  // If the drain fails, the count goes back down so that unlocked writes are allowed again.
  fExclusiveWrites.fetch_sub(1);
  TSQLLog::Add()->Log(sllError, "%: writes in flight did not end within % ms", ClassName(),
                      AcquireExecution(execORMWrite).LockedTimeOut);
  return false;
}

// Must pair with each ExclusiveWritesBegin that returned true. A failed Begin has already undone
// its own increment.
void TSQLRest::ExclusiveWritesEnd() { fExclusiveWrites.fetch_sub(1); }

void TSQLRest::Commit(uint32_t sessionID, bool raiseException) {
  // A Commit from a session that does not own the transaction, or with none open, changes nothing.
  if (fTransactionActiveSession == 0 || fTransactionActiveSession != sessionID) return;
  fTransactionActiveSession = 0;
  fTransactionTable = nullptr;
}

void TSQLRest::RollBack(uint32_t sessionID) {
  // Not through Commit: a derived engine's Commit would commit its database transaction.
  if (fTransactionActiveSession == 0 || fTransactionActiveSession != sessionID) return;
  // Clears the same owner fields as Commit does.
  fTransactionActiveSession = 0;
  fTransactionTable = nullptr;
}

// Takes the current system time in whole seconds and converts it to TTimeLog through a date-time.
TTimeLog TSQLRest::GetServerTimestamp() const {
  return TimeLogFromDateTime(UnixTimeToDateTime(static_cast<TUnixTime>(std::time(nullptr))));
}

int TSQLRest::TableIndexExisting(const TSQLRecordClass& table) const {
  return fModel.GetTableIndexExisting(&table);
}

// The clause is trimmed and then matched by prefix. "ORDER BY Name" gives " ORDER BY Name",
// "Name='a'" gives " WHERE Name='a'", and "  " gives "".
RawUTF8 TSQLRest::SQLFromWhere(std::string_view sqlWhere) {
  const std::string_view where = TrimView(sqlWhere);
  if (where.empty()) return {};
  static constexpr std::string_view kClauses[] = {"ORDER BY", "GROUP BY", "LIMIT", "OFFSET", "LEFT",
                                                  "RIGHT",    "INNER",    "OUTER", "JOIN"};
  for (std::string_view clause : kClauses)
    if (IdemPChar(where, clause)) return " " + RawUTF8(where);
  return " WHERE " + RawUTF8(where);
}

// With no fields and no ID, "{}" is returned without calling GetJSONValues.
RawUTF8 TSQLRest::RecordToJSON(const TSQLRecord& value, const TSQLFieldBits& fields, bool withID) {
  if (fields.none() && !withID) return "{}";
  return value.GetJSONValues(true, withID, fields);
}

// ---------------------------------------------------------------------------------------------
// Reads

std::unique_ptr<TSQLTableJSON> TSQLRest::ExecuteList(
    const std::vector<const TSQLRecordClass*>& tables, const RawUTF8& sql) {
  // The routing decision looks only at the first table. A class that is not in the model (index
  // below 0) runs here.
  TSQLRest* engine = this;
  RawUTF8 adapted = sql;
  if (!tables.empty() && tables[0]) {
    const int tableIndex = fModel.GetTableIndex(tables[0]);
    if (tableIndex >= 0)
      if (TSQLRest* storage = InternalAdaptSQL(tableIndex, adapted)) engine = storage;
  }
  // Only a storage engine receives the SQL that InternalAdaptSQL rewrote; this engine always runs
  // the original text.
  const RawUTF8 json = engine->EngineList(engine == this ? sql : adapted);
  // An empty answer means failure, so no table is built.
  if (json.empty()) return nullptr;
  return std::make_unique<TSQLTableJSON>(json);
}

std::unique_ptr<TSQLTableJSON> TSQLRest::MultiFieldValues(const TSQLRecordClass& table,
                                                          const RawUTF8& fieldNames,
                                                          const RawUTF8& whereClause) {
  // This throws for a class that is not in the model, before any SQL is built.
  const int tableIndex = TableIndexExisting(table);
  const TSQLRecordProperties& props = table.RecordProps();
  const TSQLModelRecordProperties& modelProps = fModel.TableProps(tableIndex);
  RawUTF8 sql = "SELECT ";
  // An empty name list uses the model's prepared field list for this table.
  if (fieldNames.empty()) {
    sql += modelProps.SQL.TableSimpleFields[1][0];
  } else if (fieldNames == "*") {
    sql += props.SQLTableRetrieveAllFields;
  } else if (fieldNames.find_first_of(",(") != RawUTF8::npos || props.IsFieldName(fieldNames)) {
    sql += fieldNames;
  } else {
    // An unknown single name returns nullptr without running any query.
    return nullptr;
  }
  sql += " FROM ";
  sql += props.SQLTableName;
  sql += SQLFromWhere(whereClause);
  return ExecuteList({&table}, sql);
}

std::unique_ptr<TSQLTableJSON> TSQLRest::MultiFieldValues(
    const TSQLRecordClass& table, const RawUTF8& fieldNames, std::string_view whereFormat,
    std::initializer_list<TFormatArg> bounds) {
  return MultiFieldValues(table, fieldNames, FormatUTF8(whereFormat, {}, bounds));
}

bool TSQLRest::MultiFieldValue(const TSQLRecordClass& table, const std::vector<RawUTF8>& fieldNames,
                               std::vector<RawUTF8>& fieldValues, const RawUTF8& whereClause) {
  // The output is cleared first, so every false return leaves it empty.
  fieldValues.clear();
  if (fieldNames.empty()) return false;
  const TSQLRecordProperties& props = table.RecordProps();
  RawUTF8 sql;
  // COUNT(*) gets no LIMIT, because an aggregate already yields a single row.
  if (fieldNames.size() == 1 && IdemPChar(fieldNames[0], "COUNT(*)")) {
    sql = "SELECT COUNT(*) FROM " + props.SQLTableName + SQLFromWhere(whereClause);
  } else {
    sql = "SELECT ";
    for (size_t i = 0; i < fieldNames.size(); ++i) {
      // The first name that is neither a field nor a function stops the call before any SQL is
      // run.
      if (!props.IsFieldNameOrFunction(fieldNames[i])) return false;
      if (i) sql += ',';
      sql += fieldNames[i];
    }
    // LIMIT 1 is added because only the first row is read below.
    sql += " FROM " + props.SQLTableName + SQLFromWhere(whereClause) + " LIMIT 1";
  }
  const std::unique_ptr<TSQLTableJSON> result = ExecuteList({&table}, sql);
  // Fails when the column count differs from the number of names asked for, or when no row came
  // back.
  if (!result || result->FieldCount() != static_cast<int>(fieldNames.size()) ||
      result->RowCount() < 1)
    return false;
  // Rows are indexed from 1 here, so row 1 is the first data row.
  for (int f = 0; f < result->FieldCount(); ++f) fieldValues.push_back(result->GetU(1, f));
  return true;
}

RawUTF8 TSQLRest::OneFieldValue(const TSQLRecordClass& table, const RawUTF8& fieldName,
                                const RawUTF8& whereClause) {
  std::vector<RawUTF8> values;
  // False becomes the empty text, which cannot be told apart from an empty stored value.
  if (!MultiFieldValue(table, {fieldName}, values, whereClause)) return {};
  return values[0];
}

RawUTF8 TSQLRest::OneFieldValue(const TSQLRecordClass& table, const RawUTF8& fieldName,
                                std::string_view whereFormat,
                                std::initializer_list<TFormatArg> bounds) {
  return OneFieldValue(table, fieldName, FormatUTF8(whereFormat, {}, bounds));
}

bool TSQLRest::OneFieldValues(const TSQLRecordClass& table, const RawUTF8& fieldName,
                              const RawUTF8& whereClause, std::vector<int64_t>& values) {
  values.clear();
  // The shortcut returns the IDs exactly as written in the clause, whether or not such rows exist.
  if (IsIDName(fieldName) && IDsFromWhere(whereClause, values)) return true;
  values.clear();
  const std::unique_ptr<TSQLTableJSON> result = MultiFieldValues(table, fieldName, whereClause);
  // A query that matches nothing counts as failure here.
  if (!result || result->FieldCount() != 1 || result->RowCount() < 1) return false;
  values.reserve(static_cast<size_t>(result->RowCount()));
  // Each row's single column is read as int64, from row 1 through RowCount.
  for (int row = 1; row <= result->RowCount(); ++row) values.push_back(result->GetAsInt64(row, 0));
  return true;
}

TID TSQLRest::MainFieldID(const TSQLRecordClass& table, const RawUTF8& value) {
  // The false argument is passed to MainFieldName unchanged. A table without such a field returns
  // 0 with no query.
  const RawUTF8 mainField = table.RecordProps().MainFieldName(false);
  if (mainField.empty()) return 0;
  const RawUTF8 id = OneFieldValue(table, "RowID", mainField + "=" + InlineSQLText(value));
  // An empty answer, meaning no match or failure, becomes ID 0.
  return id.empty() ? 0 : GetInt64(id.c_str());
}

bool TSQLRest::MainFieldIDs(const TSQLRecordClass& table, const std::vector<RawUTF8>& values,
                            TIDDynArray& ids) {
  ids.clear();
  if (values.empty()) return false;
  // A single value goes through MainFieldID with its "=" query. More values build one "IN" query
  // instead.
  if (values.size() == 1) {
    const TID id = MainFieldID(table, values[0]);
    if (id != 0) ids.push_back(id);
    return !ids.empty();
  }
  const RawUTF8 mainField = table.RecordProps().MainFieldName(false);
  if (mainField.empty()) return false;
  // The IN list uses QuotedStr, so for example values a and it's give "Name in ('a','it''s')".
  RawUTF8 where = mainField + " in (";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) where += ',';
    where += QuotedStr(values[i]);
  }
  where += ')';
  std::vector<int64_t> found;
  // The clause starts with the main field, not the ID, so OneFieldValues runs a real query here.
  if (!OneFieldValues(table, "RowID", where, found)) return false;
  ids.assign(found.begin(), found.end());
  return !ids.empty();
}

bool TSQLRest::Retrieve(const RawUTF8& sqlWhere, TSQLRecord& value,
                        const RawUTF8& customFieldsCSV) {
  // The CSV becomes MultiFieldValues' field names: empty selects the simple fields and "*" selects
  // all fields.
  const std::unique_ptr<TSQLTableJSON> result =
      MultiFieldValues(value.RecordClass(), customFieldsCSV, sqlWhere);
  if (!result || result->RowCount() < 1) {
    // The ID is reset to 0 so that a caller testing value.ID sees the miss.
    value.ID = 0;
    return false;
  }
  // Only the first row is used, even when the clause matches several.
  value.FillFrom(*result, 1);
  return true;
}

bool TSQLRest::Retrieve(std::string_view formatSQLWhere, std::initializer_list<TFormatArg> bounds,
                        TSQLRecord& value, const RawUTF8& customFieldsCSV) {
  return Retrieve(FormatUTF8(formatSQLWhere, {}, bounds), value, customFieldsCSV);
}

bool TSQLRest::Retrieve(TID id, TSQLRecord& value, bool forUpdate) {
  // The ID is reset first, so every failure path leaves value.ID at 0.
  value.ID = 0;
  if (id <= 0) return false;
  const int tableIndex = TableIndexExisting(value.RecordClass());
  // The row lock is taken before the cache or engine is read. A failed lock returns without
  // reading.
  if (forUpdate && !fModel.Lock(tableIndex, id)) return false;
  // Uses fCache directly rather than Cache(), so a read never creates the cache.
  TSQLRestCache* cache = fCache.get();
  RawUTF8 json;
  if (cache) json = cache->Retrieve(id, tableIndex);
  if (json.empty()) {
    // The generation is taken before the engine read and handed to Notify along with that read's
    // JSON.
    const uint64_t generation = cache ? cache->Generation(tableIndex) : 0;
    json = EngineForTable(tableIndex)->EngineRetrieve(tableIndex, id);
    if (cache) {
      // When the engine finds no row, any cached copy of that ID is dropped.
      if (json.empty())
        cache->NotifyDeletion(tableIndex, id);
      else
        cache->Notify(tableIndex, id, json, soSelect, generation);
    }
  }
  // A read for update that finds nothing keeps no lock behind.
  if (json.empty() || !value.FillFrom(json)) {
    // This releases the lock taken above for this ID.
    if (forUpdate) fModel.UnLock(tableIndex, id);
    value.ID = 0;
    return false;
  }
  value.ID = id;
  return true;
}

// The result is handed to the record even when it is null.
bool TSQLRest::FillPrepare(TSQLRecord& value, std::string_view whereFormat,
                           std::initializer_list<TFormatArg> bounds,
                           const RawUTF8& customFieldsCSV) {
  std::unique_ptr<TSQLTableJSON> result =
      MultiFieldValues(value.RecordClass(), customFieldsCSV, FormatUTF8(whereFormat, {}, bounds));
  const bool ok = result != nullptr;
  value.FillPrepare(std::move(result));
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Writes

TID TSQLRest::InternalAdd(TSQLRecord& value, bool sendData, const TSQLFieldBits* customFields,
                          bool forceID, bool doNotAutoComputeFields) {
  const int tableIndex = TableIndexExisting(value.RecordClass());
  const TSQLRecordProperties& props = value.RecordProps();
  RawUTF8 json;
  // With sendData false the JSON stays empty and the engine adds a row from nothing.
  if (sendData) {
    // Automatic fields are computed before serialising, so the JSON carries their new values.
    if (!doNotAutoComputeFields) value.ComputeFieldsBeforeWrite(GetServerTimestamp(), 0, seAdd);
    const TSQLFieldBits fields = customFields ? *customFields : props.SimpleFieldsBits[soInsert];
    // The ID is sent only when forceID is set and value.ID is nonzero; otherwise the engine picks
    // the ID.
    json = RecordToJSON(value, fields, forceID && value.ID != 0);
  }
  TID id;
  {
    // Only the engine call is locked. Computing fields and building the JSON happen before the
    // lock is taken.
    TSQLRestAcquireExecutionGuard lock(AcquireExecution(execORMWrite));
    if (!lock.Entered()) {
      LogWriteLockTimeOut(*this, "Add");
      // On lock time-out, value.ID is set to 0 just as for an engine failure.
      value.ID = 0;
      return 0;
    }
    id = EngineForTable(tableIndex)->EngineAdd(tableIndex, json);
  }
  value.ID = id;
  // The cache is told only about rows whose data was actually sent and which got an ID.
  if (sendData && id != 0 && fCache) fCache->Notify(value, soInsert);
  return id;
}

TID TSQLRest::Add(TSQLRecord& value, bool sendData, bool forceID, bool doNotAutoComputeFields) {
  return InternalAdd(value, sendData, nullptr, forceID, doNotAutoComputeFields);
}

TID TSQLRest::Add(TSQLRecord& value, const RawUTF8& customCSVFields, bool forceID,
                  bool doNotAutoComputeFields) {
  // "*" gives the default insert fields, exactly as the sendData overload does.
  if (customCSVFields == "*")
    return InternalAdd(value, true, nullptr, forceID, doNotAutoComputeFields);
  TSQLFieldBits fields;
  // An unknown name logs an error and returns 0 without touching value.ID.
  if (!value.RecordProps().FieldBitsFromCSV(customCSVFields, fields)) {
    TSQLLog::Add()->Log(sllError, "%.Add: unknown field in %", ClassName(), customCSVFields);
    return 0;
  }
  return InternalAdd(value, true, &fields, forceID, doNotAutoComputeFields);
}

TID TSQLRest::Add(TSQLRecord& value, const TSQLFieldBits& customFields, bool forceID,
                  bool doNotAutoComputeFields) {
  return InternalAdd(value, true, &customFields, forceID, doNotAutoComputeFields);
}

bool TSQLRest::Update(TSQLRecord& value, const TSQLFieldBits& customFields,
                      bool doNotAutoComputeFields) {
  // ID 0 is refused before the veto hook runs.
  if (value.ID == 0) return false;
  const TSQLRecordClass& table = value.RecordClass();
  // The veto runs before automatic fields are computed, so a refused update leaves the record
  // unchanged.
  if (!RecordCanBeUpdated(table, value.ID, seUpdate)) return false;
  const int tableIndex = TableIndexExisting(table);
  const TSQLRecordProperties& props = value.RecordProps();
  if (!doNotAutoComputeFields) value.ComputeFieldsBeforeWrite(GetServerTimestamp(), 0, seUpdate);
  TSQLFieldBits fields;
  // Empty bits select the fields of a running fill loop plus the computed-before-update fields, or
  // else the default update fields.
  if (customFields.none()) {
    if (const TSQLFieldBits* mapped = value.FillMappedFields())
      fields = *mapped | props.ComputeBeforeUpdateFieldsBits;
    else
      fields = props.SimpleFieldsBits[soUpdate];
  } else {
    fields = customFields;
    // Explicit fields still get the computed-before-update fields unless doNotAutoComputeFields is
    // set.
    if (!doNotAutoComputeFields) fields |= props.ComputeBeforeUpdateFieldsBits;
  }
  // The ID is not part of the JSON; it goes to EngineUpdate as its own argument.
  const RawUTF8 json = RecordToJSON(value, fields, false);
  bool ok;
  {
    TSQLRestAcquireExecutionGuard lock(AcquireExecution(execORMWrite));
    if (!lock.Entered()) {
      LogWriteLockTimeOut(*this, "Update");
      return false;
    }
    ok = EngineForTable(tableIndex)->EngineUpdate(tableIndex, value.ID, json);
  }
  // Dropped after the write, so that no reader can cache the old row once it changed.
  if (fCache) fCache->NotifyDeletion(tableIndex, value.ID);
  return ok;
}

bool TSQLRest::Update(TSQLRecord& value, const RawUTF8& customCSVFields,
                      bool doNotAutoComputeFields) {
  TSQLFieldBits fields;
  // An empty CSV gives no bits and is refused here. Empty bits passed to the other overload
  // instead mean the default fields.
  if (customCSVFields == "*") {
    fields = value.RecordProps().SimpleFieldsBits[soUpdate];
  } else if (!value.RecordProps().FieldBitsFromCSV(customCSVFields, fields) || fields.none()) {
    TSQLLog::Add()->Log(sllError, "%.Update: unknown field in %", ClassName(), customCSVFields);
    return false;
  }
  return Update(value, fields, doNotAutoComputeFields);
}

TID TSQLRest::AddOrUpdate(TSQLRecord& value, bool forceID) {
  // With forceID the record is added with its current ID, even when that ID is already set.
  if (forceID || value.ID == 0) return Add(value, true, forceID);
  // A failed update becomes ID 0.
  return Update(value) ? value.ID : 0;
}

bool TSQLRest::Delete(const TSQLRecordClass& table, TID id) {
  // IDs of 0 or below are refused before the table lookup and the veto.
  if (id <= 0) return false;
  const int tableIndex = TableIndexExisting(table);
  if (!RecordCanBeUpdated(table, id, seDelete)) return false;
  bool ok;
  {
    TSQLRestAcquireExecutionGuard lock(AcquireExecution(execORMWrite));
    if (!lock.Entered()) {
      LogWriteLockTimeOut(*this, "Delete");
      return false;
    }
    ok = EngineForTable(tableIndex)->EngineDelete(tableIndex, id);
  }
  // The cached row is dropped even when the engine delete failed.
  if (fCache) fCache->NotifyDeletion(tableIndex, id);
  // The coherency hook runs outside the write lock, and only after a delete that succeeded.
  if (ok) AfterDeleteForceCoherency(tableIndex, id);
  return ok;
}

bool TSQLRest::Delete(const TSQLRecordClass& table, const RawUTF8& sqlWhere) {
  // The write lock is held for the whole call, covering the ID query, the transaction and every
  // chunk.
  const int tableIndex = TableIndexExisting(table);
  const TSQLRecordProperties& props = table.RecordProps();
  TSQLRestAcquireExecutionGuard lock(AcquireExecution(execORMWrite));
  if (!lock.Entered()) {
    LogWriteLockTimeOut(*this, "Delete");
    return false;
  }
  // The IDs are read under the write lock and exactly those rows are deleted: a where clause
  // evaluated twice could match other rows the second time.
  const RawUTF8 json =
      EngineList("SELECT RowID FROM " + props.SQLTableName + SQLFromWhere(sqlWhere));
  if (json.empty()) return false;  // the query failed: not "nothing to delete"
  TSQLTableJSON result;
  // JSON that cannot be parsed returns false before any deletion.
  if (!result.ParseAndConvert(json)) return false;
  TIDDynArray ids;
  ids.reserve(static_cast<size_t>(result.RowCount()));
  for (int row = 1; row <= result.RowCount(); ++row) ids.push_back(result.GetAsInt64(row, 0));
  // Nothing matched: true, with no transaction, cache change or hook call.
  if (ids.empty()) return true;
  // Every ID is checked before anything is deleted, so one veto refuses the whole delete.
  for (TID id : ids)
    if (!RecordCanBeUpdated(table, id, seDelete)) return false;
  // Cached entries for all the IDs are dropped before the engine deletes them.
  if (fCache) fCache->NotifyDeletions(tableIndex, ids);
  TSQLRest* storage = EngineForTable(tableIndex);
  // The write lock held above satisfies TransactionBegin's requirement. If a transaction is
  // already open this returns false, and the deletes run inside that transaction without being
  // committed here.
  const bool ownTransaction = TransactionBegin(&table, 1);
  // A separate storage engine begins its own transaction only when this object's transaction
  // began.
  if (ownTransaction && storage != this) storage->TransactionBegin(&table, 1);
  bool ok = true;
  try {
    // The loop stops at the first failed chunk. For example, 450 IDs run as [0,200), [200,400) and
    // [400,450).
    for (size_t first = 0; first < ids.size() && ok; first += kDeleteChunk) {
      const size_t last = std::min(ids.size(), first + kDeleteChunk);
      const TIDDynArray chunk(ids.begin() + static_cast<std::ptrdiff_t>(first),
                              ids.begin() + static_cast<std::ptrdiff_t>(last));
      // The IDs are integers, so they are written into the clause directly without quoting.
      RawUTF8 where = "RowID IN (";
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (i) where += ',';
        where += std::to_string(chunk[i]);
      }
      where += ')';
      ok = storage->EngineDeleteWhere(tableIndex, where, chunk);
    }
  } catch (...) {
    // The storage engine is rolled back before this object, and then the exception is rethrown
    // unchanged.
    if (ownTransaction) {
      if (storage != this) storage->RollBack(1);
      RollBack(1);
    }
    throw;
  }
  if (ownTransaction) {
    if (ok) {
      // The storage engine commits first, then this object's owner record is closed.
      if (storage != this) storage->Commit(1, false);
      Commit(1, false);
    } else {
      if (storage != this) storage->RollBack(1);
      RollBack(1);
    }
  }
  if (!ok) return false;
  // Coherency runs for every ID only after the transaction has ended, and only when all chunks
  // succeeded.
  for (TID id : ids) AfterDeleteForceCoherency(tableIndex, id);
  return true;
}

bool TSQLRest::Delete(const TSQLRecordClass& table, std::string_view whereFormat,
                      std::initializer_list<TFormatArg> bounds) {
  return Delete(table, FormatUTF8(whereFormat, {}, bounds));
}

bool TSQLRest::UpdateField(const TSQLRecordClass& table, TID id, const RawUTF8& fieldName,
                           const RawUTF8& value) {
  // IDs of 0 or below are refused before the table lookup and the veto.
  if (id <= 0) return false;
  const int tableIndex = TableIndexExisting(table);
  if (!RecordCanBeUpdated(table, id, seUpdate)) return false;
  bool ok;
  {
    TSQLRestAcquireExecutionGuard lock(AcquireExecution(execORMWrite));
    if (!lock.Entered()) {
      LogWriteLockTimeOut(*this, "UpdateField");
      return false;
    }
    // The where field is "RowID", with the ID as decimal text, so the engine binds it just like
    // the value.
    ok = EngineForTable(tableIndex)
             ->EngineUpdateField(tableIndex, fieldName, value, "RowID", std::to_string(id));
  }
  // The cached row is dropped whatever the engine reported.
  if (fCache) fCache->NotifyDeletion(tableIndex, id);
  return ok;
}

}  // namespace tarkun
