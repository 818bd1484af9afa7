// The SQLite3-backed REST server: statement pipeline, engine operations, batches, blobs,
// transactions and table creation.
#include "storage/rest_server_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/core.h"
#include "storage/external_storage.h"
#include "storage/select_parser.h"
#include "storage/sql_statement.h"
#include "storage/virtual_table.h"

namespace tarkun {

namespace {

// Most parameters of one multi-row INSERT of a batch.
constexpr int kBatchMaxParams = 500;
// Groups smaller than this keep their statement in the cache.
constexpr int kBatchCachedRows = 5;

bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' ' && c != 0; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

// Decides by the leading keyword alone, so any statement that does not start with SELECT after
// trimming takes the write paths: InternalExecute and EngineList flush the JSON cache after it,
// and EngineList runs it without the cache.
bool IsSelectSQL(std::string_view sql) { return IdemPChar(Trimmed(sql), "SELECT"); }

bool IsRowIDName(std::string_view name) {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID");
}

// A strict decimal integer (optional sign).
bool IsIntegerText(std::string_view s) {
  // The sign is removed before the length test, so the 19-character limit counts digits only. A
  // lone "+" or "-" leaves an empty view and is refused.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Integers are accepted first; otherwise a decimal and exponent form is checked. For "1.5e-3":
// digits, then one dot, then 'e' resets digits and skips the '-', and '3' sets digits again, so it
// is accepted. ".5" and "5." pass, while "1e" and "e5" fail.
bool IsNumberText(std::string_view s) {
  if (IsIntegerText(s)) return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digits = false, dot = false, exp = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      digits = false;
      // A sign directly after the exponent letter is skipped, so "2E+8" is read as digits only
      // after the sign.
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
    } else {
      return false;
    }
  }
  // An exponent with no digits after it ends with digits false, so "3e+" is refused.
  return digits;
}

// A value inlined for binding: numbers as they are, anything else as quoted text.
RawUTF8 InlinedValue(std::string_view value) {
  // A number goes into the text in the same :(...): form the engine methods use for IDs, so
  // ExtractInlineParameters can take it out as a parameter. Anything else, including text that
  // merely looks numeric with spaces, goes through InlineSQLText.
  if (IsNumberText(value)) return ":(" + RawUTF8(value) + "):";
  return InlineSQLText(value);
}

// "12 B", "1.5 KB", "3 MB" ...
RawUTF8 KBText(int64_t bytes) {
  static const char* const kUnits[] = {" B", " KB", " MB", " GB", " TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char buf[48];
  // At 100 and above the fraction is dropped by truncation, not rounding, so 199.9 KB prints as
  // "199 KB".
  if (unit == 0 || value >= 100 || value == static_cast<double>(static_cast<int64_t>(value)))
    std::snprintf(buf, sizeof(buf), "%lld%s", static_cast<long long>(value), kUnits[unit]);
  else
    std::snprintf(buf, sizeof(buf), "%.1f%s", value, kUnits[unit]);
  return buf;
}

TQorLogFamily& Log() { return TSQLLog::Family(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement cache

TSQLRestServerDBStatementCache::TEntry* TSQLRestServerDBStatementCache::Acquire(sqlite3* db,
                                                                                const RawUTF8& sql,
                                                                                bool& wasPrepared) {
  // Looks up the statement by its text. If that entry is already checked out further up the call
  // stack, it returns nullptr, and the caller prepares a one-shot copy instead of sharing the
  // running statement.
  wasPrepared = false;
  auto found = fEntries.find(sql);
  if (found != fEntries.end()) {
    TEntry* entry = found->second.get();
    if (entry->InUse) return nullptr;
    entry->InUse = true;
    // Splicing within one list keeps every stored iterator valid, so entry->Lru still points at
    // the moved node, now at the front as the most recently used.
    fLru.splice(fLru.begin(), fLru, entry->Lru);
    return entry;
  }
  auto created = std::make_unique<TEntry>();
  created->Key = sql;
  // The entry is inserted only after preparation succeeds, so a failing prepare leaves both the
  // map and the LRU list untouched.
  created->Statement.Prepare(db, sql);  // raises before anything is cached
  TEntry* entry = created.get();
  entry->InUse = true;
  fLru.push_front(entry);
  entry->Lru = fLru.begin();
  fEntries.emplace(sql, std::move(created));
  wasPrepared = true;
  // The new entry is already marked in use, so Evict can never drop it. While several entries are
  // in use the cache may stay above fMaxCount.
  Evict();
  return entry;
}

// Resetting and clearing the bindings lets the next Acquire bind fresh values. Release does not
// evict, so a cache grown past its limit shrinks only at the next insertion or SetMaxCount.
void TSQLRestServerDBStatementCache::Release(TEntry* entry) {
  if (entry->Statement.Request() != nullptr) {
    sqlite3_reset(entry->Statement.Request());
    sqlite3_clear_bindings(entry->Statement.Request());
  }
  entry->InUse = false;
}

void TSQLRestServerDBStatementCache::Evict() {
  // Oldest first; a statement in use stays whatever its age.
  auto it = fLru.end();
  // Walks from the least recently used end toward the front, skipping entries in use. The iterator
  // returned by erase is decremented again at the top of the loop, so no node is visited twice.
  while (fEntries.size() > fMaxCount && it != fLru.begin()) {
    --it;
    TEntry* entry = *it;
    if (entry->InUse) continue;
    it = fLru.erase(it);
    fEntries.erase(entry->Key);
  }
}

void TSQLRestServerDBStatementCache::SetMaxCount(size_t value) {
  // A limit of zero is raised to one.
  fMaxCount = value == 0 ? 1 : value;
  Evict();
}

// Drops every idle entry whatever the limit, while entries still running stay cached. It is used
// before VACUUM and in the destructor.
void TSQLRestServerDBStatementCache::ReleaseAll() {
  for (auto it = fLru.begin(); it != fLru.end();) {
    TEntry* entry = *it;
    if (entry->InUse) {
      ++it;
      continue;
    }
    it = fLru.erase(it);
    fEntries.erase(entry->Key);
  }
}

// The pointers stay valid only while the cache is unchanged, so SQLite3Statistics calls this while
// holding the database lock.
std::vector<const TSQLRestServerDBStatementCache::TEntry*>
TSQLRestServerDBStatementCache::SortedByTotalTime() const {
  std::vector<const TEntry*> result;
  result.reserve(fEntries.size());
  for (const auto& e : fEntries) result.push_back(e.second.get());
  std::sort(result.begin(), result.end(), [](const TEntry* a, const TEntry* b) {
    return a->Monitor.TotalMicroSec() > b->Monitor.TotalMicroSec();
  });
  return result;
}

// ---------------------------------------------------------------------------------------------
// Table initialisation callbacks

// What a record class's table initialisation may ask of the server that created its table.
class TSQLRestServerDB::TInitializer : public IInitializeTableServer {
 public:
  explicit TInitializer(TSQLRestServerDB& server) : fServer(server) {}
  const TSQLModel& Model() const override { return fServer.Model(); }
  bool HandleAuthentication() const override { return fServer.HandleAuthentication(); }
  const TSQLRecordClass* SQLAuthGroupClass() const override {
    return TableInheriting(TSQLAuthGroup::Class());
  }
  const TSQLRecordClass* SQLAuthUserClass() const override {
    return TableInheriting(TSQLAuthUser::Class());
  }
  // Goes through the base TSQLRest::Add, not through a batch or the engine methods directly.
  TID Add(TSQLRecord& record) override { return fServer.TSQLRest::Add(record, true, false); }
  bool TableHasRows(const TSQLRecordClass& table) override { return fServer.TableHasRows(table); }
  bool CreateSQLIndex(const TSQLRecordClass& table, const RawUTF8& fieldName,
                      bool unique) override {
    return fServer.CreateSQLIndex(table, fieldName, unique);
  }
  const TSQLAuthDefaults& AuthDefaults() const override { return fServer.AuthDefaults; }

 private:
  // Finds the model table that descends from the given authentication class. It returns nullptr
  // when authentication is off or when no model table inherits from it.
  const TSQLRecordClass* TableInheriting(const TSQLRecordClass& ancestor) const {
    if (!fServer.HandleAuthentication()) return nullptr;
    const int index = fServer.Model().GetTableIndexInheritsFrom(&ancestor);
    return index < 0 ? nullptr : fServer.Model().Tables()[static_cast<size_t>(index)];
  }
  TSQLRestServerDB& fServer;
};

// One statement between its preparation and its release.
struct TSQLRestServerDB::TStatementRun {
  // Points either at Static or at the cached entry's statement; GetAndPrepareStatementRelease
  // resets it to nullptr.
  TSQLRequest* Statement = nullptr;
  TSQLRequest Static;  // the one-shot statement
  // Non-null only for a statement taken from the cache; Release then resets it instead of closing
  // it.
  TSQLRestServerDBStatementCache::TEntry* Entry = nullptr;
  RawUTF8 GenericSQL;
  // Written only when SQL or DB logging is enabled; otherwise ElapsedText receives a default time
  // point.
  std::chrono::steady_clock::time_point Start;
  bool Monitored = false;
  // Set only once preparation and the cache lookup have succeeded. Together with RightsSet, it
  // tells error handlers whether GetAndPrepareStatementRelease must run.
  bool Prepared = false;
  // The rights in force before this run, restored on release, so nested runs unwind in order.
  const TSQLAccessRights* PreviousRights = nullptr;
  bool RightsSet = false;
};

// ---------------------------------------------------------------------------------------------
// Construction

TSQLRestServerDB::TSQLRestServerDB(TSQLModel& model, const RawUTF8& dbFileName,
                                   bool handleUserAuthentication, const RawUTF8& password)
    : TSQLRestServer(model, handleUserAuthentication),
      fOwnedDB(std::make_unique<TSQLDataBase>(dbFileName, password, 6, 10000)),
      fDB(fOwnedDB.get()) {
  InitializeEngine();
}

// ":memory:" is SQLite's name for a private in-memory database, so nothing persists once the
// connection closes.
TSQLRestServerDB::TSQLRestServerDB(TSQLModel& model, bool handleUserAuthentication)
    : TSQLRestServerDB(model, ":memory:", handleUserAuthentication) {}

// The database is borrowed: fOwnedDB stays empty, and the caller keeps ownership. Because the
// destructor still locks and uses fDB, the database must outlive this server.
TSQLRestServerDB::TSQLRestServerDB(TSQLModel& model, TSQLDataBase& db,
                                   bool handleUserAuthentication)
    : TSQLRestServer(model, handleUserAuthentication), fDB(&db) {
  InitializeEngine();
}

TSQLRestServerDB::~TSQLRestServerDB() {
  // Running requests end while this object can still serve them.
  Shutdown();
  // Logging and stopping external storages happen before the lock is taken, since their background
  // work may need the server.
  Log().Add()->Log(sllInfo, "%.Destroy %", ClassName(), fDB->FileNameWithoutPath());
  // The storages' background work calls back into this server: stopped while it is whole.
  for (int t = 0; t <= fModel.TablesMax(); ++t)
    if (auto* external = dynamic_cast<TSQLRestStorageExternal*>(GetStaticTableIndex(t)))
      external->StopBackgroundWork();
  // The authorizer and state pointer are removed under the database lock, so no statement being
  // prepared on another thread sees them half torn down.
  TSQLDataBaseLockGuard lock(*fDB);
  if (fDB->DB() != nullptr) sqlite3_set_authorizer(fDB->DB(), nullptr, nullptr);
  // A borrowed database outlives this server: it must not keep pointing at its counter.
  fDB->SetInternalState(nullptr);
  // Idle cached statements of this server are dropped last, while the connection is still locked.
  fStatementCache.ReleaseAll();
}

void TSQLRestServerDB::InitializeEngine() {
  // The JSON answer cache is switched on here; EngineList's select path depends on LockJSON and
  // UnLockJSON.
  fDB->SetUseCache(true);
  // Every flush of the JSON cache tells clients that their copies are stale.
  fInternalState.store(1);
  fDB->SetInternalState(&fInternalState);
  const int userTable = fModel.GetTableIndexInheritsFrom(&TSQLAuthUser::Class());
  // Kept so the Authorizer can recognise the user table by name without searching the model on
  // every column read.
  if (userTable >= 0) fUserTableName = fModel.TableProps(userTable).Props.SQLTableName;
  // Installed once: installing an authorizer expires every prepared statement of the
  // connection. It refuses nothing unless client SQL is being prepared (fAuthorizerRights).
  TSQLDataBaseLockGuard lock(*fDB);
  if (fDB->DB() != nullptr) sqlite3_set_authorizer(fDB->DB(), &TSQLRestServerDB::Authorizer, this);
  // The module of the tables stored in the external database, when the model has some.
  for (int t = 0; t <= fModel.TablesMax(); ++t) {
    // Only the first table whose module is the external virtual-table class triggers attachment.
    // The break means one module is attached for the whole model, however many tables use it.
    if (fModel.VirtualTableModule(t) != &SQLVirtualTableExternalClass()) continue;
    auto module = std::make_unique<TSQLVirtualTableModule>(
        SQLVirtualTableExternalClass(), TSQLVirtualTableExternal::GetTableModuleProperties(),
        [](TSQLVirtualTableModule& m, const RawUTF8& name, const std::vector<RawUTF8>&) {
          return std::make_unique<TSQLVirtualTableExternal>(m, name);
        },
        this);
    module->Attach(*fDB);
    fVirtualTableModules.push_back(std::move(module));
    break;
  }
}


// SQLite calls this for each action while compiling a statement. SQLITE_DENY makes preparation
// fail, SQLITE_IGNORE on a column read makes the column read as NULL, and SQLITE_OK allows the
// action.
int TSQLRestServerDB::Authorizer(void* self, int action, const char* arg1, const char* arg2,
                                 const char* dbName, const char* trigger) {
  auto* server = static_cast<TSQLRestServerDB*>(self);
  const TSQLAccessRights* rights = server->fAuthorizerRights;
  // A null rights pointer means the statement comes from this server's own code, so nothing is
  // filtered.
  if (rights == nullptr) return SQLITE_OK;
  // Triggers and added columns are compiled later, into trusted statements, outside this
  // authorizer: from client SQL they could copy the hash into a readable column.
  if (action == SQLITE_CREATE_TRIGGER || action == SQLITE_CREATE_TEMP_TRIGGER ||
      action == SQLITE_ALTER_TABLE)
    return SQLITE_DENY;
  // Only column reads are checked against the rights; other actions, such as writes or functions,
  // pass here.
  if (action != SQLITE_READ || arg1 == nullptr) return SQLITE_OK;
  const std::string_view table(arg1);
  // Tables not in the model, such as SQLite's own schema tables, get a negative index and are not
  // filtered by the GET bits.
  const int tableIndex = server->fModel.GetTableIndex(table);
  if (tableIndex >= 0 && !rights->GET.test(static_cast<size_t>(tableIndex))) return SQLITE_DENY;
  // The stored hash is the logon secret: client SQL reads it as NULL, whatever the expression.
  if (arg2 != nullptr && !server->fUserTableName.empty() &&
      IdemPropNameU(table, server->fUserTableName) && IdemPropNameU(arg2, "PasswordHashHexa"))
    return SQLITE_IGNORE;
  return SQLITE_OK;
}

// Eviction under the database lock cannot drop an entry while another thread is checking it out.
void TSQLRestServerDB::SetStatementCacheMaxCount(size_t value) {
  TSQLDataBaseLockGuard lock(*fDB);
  fStatementCache.SetMaxCount(value);
}

// ---------------------------------------------------------------------------------------------
// Statement pipeline

void TSQLRestServerDB::GetAndPrepareStatement(TStatementRun& run, const RawUTF8& sql,
                                              bool forceCacheStatement,
                                              const TSQLAccessRights* remoteRights) {
  // Turns :(...): values into positional parameters, picks a statement source, and binds the
  // values. The caller must hold the database lock and must call GetAndPrepareStatementRelease
  // once preparation has begun, on success or failure alike.
  std::vector<TSQLParamType> types;
  TRawUTF8DynArray values;
  int maxParam = 0;
  std::bitset<64> nulls;
  // The cache key and the prepared text are GenericSQL, so statements that differ only in their
  // inlined values share one cached entry. Only the first 64 parameters can be flagged as NULL
  // through the bitset.
  run.GenericSQL = ExtractInlineParameters(sql, types, values, maxParam, nulls);
  // Only the log lines read the start time: no clock read when they are off.
  if (Log().IsLogged(sllSQL) || Log().IsLogged(sllDB)) run.Start = std::chrono::steady_clock::now();
  sqlite3* db = fDB->DB();
  // The rights are set before Prepare, so the Authorizer sees them during compilation. If Prepare
  // or the multi-statement check throws, Prepared is still false, and callers rely on RightsSet to
  // restore the previous rights.
  if (remoteRights != nullptr) {
    // Client SQL is prepared under the authorizer with the client's rights and never shares a
    // cached statement with trusted SQL; the rights stay set while it runs, so that a
    // re-preparation by the engine applies them again.
    run.PreviousRights = fAuthorizerRights;
    run.RightsSet = true;
    fAuthorizerRights = remoteRights;
    run.Static.Prepare(db, run.GenericSQL);
    run.Statement = &run.Static;
    // Only the first statement of a text would be run, so any remaining text after it is an error
    // rather than being silently ignored.
    if (run.Static.HasNextStatement())
      throw ESQLite3Exception("Several statements in one text are refused");
  } else if (maxParam != 0 || forceCacheStatement) {
    bool wasPrepared = false;
    // Statements with parameters, or those forced by the caller, are cached. A nullptr means the
    // same text is already running on this thread.
    run.Entry = fStatementCache.Acquire(db, run.GenericSQL, wasPrepared);
    if (run.Entry != nullptr) {
      run.Statement = &run.Entry->Statement;
      // Timing is recorded only for cached entries and only when mlSQLite3 monitoring is on;
      // Monitored tells the release to close the measurement.
      if (StatLevels.Has(mlSQLite3)) {
        run.Entry->Monitor.ProcessStart();
        run.Monitored = true;
      }
      if (wasPrepared && Log().IsLogged(sllDB))
        Log().Add()->Log(sllDB, "prepared % % %", ElapsedText(run.Start),
                         fDB->FileNameWithoutPath(), SQLTextForLog(run.GenericSQL));
    } else {
      // the same statement is already running further up this thread: use a one-shot copy
      run.Static.Prepare(db, run.GenericSQL);
      run.Statement = &run.Static;
    }
  } else {
    // Text without inlined values and without forcing is prepared once and closed at release, so
    // it never fills the cache.
    run.Static.Prepare(db, run.GenericSQL);
    run.Statement = &run.Static;
  }
  run.Prepared = true;
  // With no inlined values, callers such as the blob methods bind "?" placeholders themselves
  // after this returns.
  if (maxParam == 0) return;
  const int count = run.Statement->ParamCount();
  // Compares the parameters found in the text with those SQLite counts, to catch placeholders
  // written into the SQL as well as inlined ones.
  if (count != maxParam)
    throw EORMException("%.GetAndPrepareStatement(%) recognized % params, and % for SQLite3",
                        ClassName(), run.GenericSQL, maxParam, count);
  for (int i = 0; i < maxParam; ++i) {
    // SQLite parameters are numbered from 1, while the extracted arrays are indexed from 0.
    const int param = i + 1;
    if (i < 64 && nulls.test(static_cast<size_t>(i))) {
      run.Statement->BindNull(param);
      continue;
    }
    const RawUTF8& v = values[static_cast<size_t>(i)];
    // A type not listed here leaves the parameter unbound, which SQLite reads as NULL.
    switch (types[static_cast<size_t>(i)]) {
      case sptInteger:
        run.Statement->Bind(param, static_cast<int64_t>(GetInt64(v.c_str())));
        break;
      case sptFloat:
        run.Statement->Bind(param, GetExtended(v.c_str()));
        break;
      case sptText:
      case sptDateTime:
        run.Statement->Bind(param, std::string_view(v));
        break;
      case sptBlob:
        run.Statement->BindBlob(param, v);
        break;
      default:
        break;
    }
  }
}

// Ends one run: stops monitoring, logs the success or the error, returns or closes the statement,
// and restores the authorizer rights. Passing e marks the run as failed, and msg is appended to
// the success log line.
void TSQLRestServerDB::GetAndPrepareStatementRelease(TStatementRun& run, const std::exception* e,
                                                     std::string_view msg) {
  if (run.Monitored && run.Entry != nullptr) run.Entry->Monitor.ProcessEnd();
  if (e == nullptr) {
    if (Log().IsLogged(sllSQL)) {
      RawUTF8 oneShot;
      const RawUTF8* logged = &oneShot;
      if (run.Entry != nullptr) {
        // The log text of a cached statement is built once and kept on its entry; a one-shot
        // statement builds it every time.
        if (run.Entry->LogSQL.empty()) run.Entry->LogSQL = SQLTextForLog(run.GenericSQL);
        logged = &run.Entry->LogSQL;
      } else {
        oneShot = SQLTextForLog(run.GenericSQL);
      }
      Log().Add()->Log(sllSQL, "% % %", ElapsedText(run.Start), msg, *logged);
    }
  } else {
    const RawUTF8 text = SQLTextForLog(e->what());
    Log().Add()->Log(sllError, "% for %", text, SQLTextForLog(run.GenericSQL));
    // The last error text stays available to callers such as InternalBatchStop, which puts it in
    // its exception.
    fStatementLastException = text;
  }
  if (run.Entry != nullptr) {
    fStatementCache.Release(run.Entry);
    run.Entry = nullptr;
  } else {
    run.Static.Close();
  }
  run.Statement = nullptr;
  if (run.RightsSet) {
    fAuthorizerRights = run.PreviousRights;
    run.RightsSet = false;
  }
}

// Returns false only for a VACUUM while any static storage is attached; InternalExecute then skips
// the statement yet reports success. Any other text passes unchanged.
bool TSQLRestServerDB::PrepareVacuum(const RawUTF8& sql) {
  if (!IdemPChar(Trimmed(sql), "VACUUM")) return true;
  for (int t = 0; t <= fModel.TablesMax(); ++t)
    if (GetStaticTableIndex(t) != nullptr) return false;  // skipped while storages are attached
  fStatementCache.ReleaseAll();
  return true;
}

// The first non-null output chooses the mode: valueInts collects column 0 of every row; with
// neither valueInt nor valueUTF8 the statement runs to completion and may report the row ID and
// change count; otherwise only the first row's column 0 is read. The result is false when no row
// is returned or an error is caught.
bool TSQLRestServerDB::InternalExecute(const RawUTF8& sql, bool forceCacheStatement,
                                       int64_t* valueInt, RawUTF8* valueUTF8,
                                       std::vector<int64_t>* valueInts, int64_t* lastInsertedID,
                                       int64_t* lastChangeCount,
                                       const TSQLAccessRights* remoteRights) {
  const bool isSelect = IsSelectSQL(sql);
  bool result = true;
  TSQLDataBaseLockGuard lock(*fDB);
  try {
    // A skipped VACUUM returns true without running or flushing anything.
    if (!PrepareVacuum(sql)) return true;
    TStatementRun run;
    try {
      GetAndPrepareStatement(run, sql, forceCacheStatement, remoteRights);
      RawUTF8 msg;  // built only when it is logged
      const bool logged = Log().IsLogged(sllSQL);
      TSQLRequest& stmt = *run.Statement;
      if (valueInts != nullptr) {
        valueInts->clear();
        while (stmt.Step() == SQLITE_ROW) valueInts->push_back(stmt.FieldInt(0));
        if (logged) msg = FormatUTF8("returned Int64 len=%", valueInts->size());
      } else if (valueInt == nullptr && valueUTF8 == nullptr) {
        // A text holding only whitespace or comments compiles to no statement, so Request() is
        // null and there is nothing to step.
        while (stmt.Request() != nullptr && stmt.Step() == SQLITE_ROW) {
        }
        if (lastInsertedID != nullptr) {
          *lastInsertedID = fDB->LastInsertRowID();
          if (logged) msg.append(" lastInsertedID=").append(std::to_string(*lastInsertedID));
        }
        if (lastChangeCount != nullptr) {
          *lastChangeCount = fDB->LastChangeCount();
          if (logged) msg.append(" lastChangeCount=").append(std::to_string(*lastChangeCount));
        }
      } else if (stmt.Step() != SQLITE_ROW) {
        result = false;
      } else if (valueInt != nullptr) {
        *valueInt = stmt.FieldInt(0);
        if (logged) msg = FormatUTF8("returned=%", *valueInt);
      } else {
        *valueUTF8 = stmt.FieldUTF8(0);
        // Only the fact that text came back is logged, never the value itself.
        msg = "returned a text";
      }
      GetAndPrepareStatementRelease(run, nullptr, msg);
    } catch (const std::exception& e) {
      // Release runs if preparation got far enough to hold a statement or set rights; otherwise
      // only the error is logged.
      if (run.Prepared || run.RightsSet)
        GetAndPrepareStatementRelease(run, &e, "");
      else
        Log().Add()->Log(sllError, "% for %", SQLTextForLog(e.what()), SQLTextForLog(sql));
      fStatementLastException = SQLTextForLog(e.what());
      result = false;
    }
    // Emptied after the write, so that no answer computed before it can be kept.
    if (!isSelect) fDB->CacheFlush();
  } catch (const ESQLite3Exception& e) {
    Log().Add()->Log(sllError, "% for %", SQLTextForLog(e.what()), SQLTextForLog(sql));
    result = false;
  }
  return result;
}

bool TSQLRestServerDB::EngineExecute(const RawUTF8& sql, const TSQLAccessRights* remoteRights) {
  return InternalExecute(sql, false, nullptr, nullptr, nullptr, nullptr, nullptr, remoteRights);
}

// ---------------------------------------------------------------------------------------------
// Lists

RawUTF8 TSQLRestServerDB::MainEngineListLocked(const RawUTF8& sql, bool expand, int& rows,
                                               const TSQLAccessRights* remoteRights) {
  // The caller holds the database lock: a guard on the write path, or the lock LockJSON keeps on a
  // cache miss. SQLite errors turn into an empty answer with rows set to 0; any other exception is
  // rethrown after release.
  TStatementRun run;
  try {
    GetAndPrepareStatement(run, sql, false, remoteRights);
    TRawByteStringStream stream;
    // fMaxRowsPerAnswer is passed through so the statement can cap the number of rows written to
    // the JSON.
    rows = run.Statement->Execute(nullptr, "", stream, expand, fMaxRowsPerAnswer);
    RawUTF8 result = std::move(stream.DataString());
    RawUTF8 msg;  // built only when it is logged
    if (Log().IsLogged(sllSQL)) {
      // Example log line: "returned 1 row as 42 bytes".
      msg.append("returned ").append(std::to_string(rows)).append(rows > 1 ? " rows" : " row");
      msg.append(" as ").append(std::to_string(result.size()));
      msg.append(result.size() > 1 ? " bytes" : " byte");
    }
    GetAndPrepareStatementRelease(run, nullptr, msg);
    return result;
  } catch (const ESQLite3Exception& e) {
    if (run.Prepared || run.RightsSet)
      GetAndPrepareStatementRelease(run, &e, "");
    else
      Log().Add()->Log(sllError, "% for %", SQLTextForLog(e.what()), SQLTextForLog(sql));
    rows = 0;
    return {};
  } catch (const std::exception& e) {
    if (run.Prepared || run.RightsSet) GetAndPrepareStatementRelease(run, &e, "");
    throw;
  }
}

// An empty sql gives an empty answer and 0 rows. Writes run under a plain lock and flush the cache
// whether they succeed or throw. SELECTs go through the JSON answer cache.
RawUTF8 TSQLRestServerDB::EngineList(const RawUTF8& sql, bool forceAJAX, int* returnedRowCount,
                                     const TSQLAccessRights* remoteRights) {
  RawUTF8 result;
  int rows = 0;
  if (!sql.empty()) {
    const bool expand = forceAJAX || !Options.Has(rsoNoAJAXJSON);
    if (!IsSelectSQL(sql)) {
      // A write sent as a list: run uncached, then empty the JSON cache.
      TSQLDataBaseLockGuard lock(*fDB);
      try {
        result = MainEngineListLocked(sql, expand, rows, remoteRights);
      } catch (...) {
        fDB->CacheFlush();
        throw;
      }
      fDB->CacheFlush();
    } else {
      // Client SQL keeps its own cached answers: the same text gives another answer under
      // other rights than trusted SQL does.
      const RawUTF8 tag = remoteRights != nullptr ? remoteRights->GET.to_string() : RawUTF8();
      // exchange consumes the pending flag, so only one reader performs the flush that
      // FlushInternalDBCache deferred.
      if (fPendingCacheFlush.exchange(false)) fDB->CacheFlush();
      result = fDB->LockJSON(sql, &rows, expand, tag);
      // On a miss LockJSON keeps the database locked, so UnLockJSON must follow on every path. The
      // catch hands it an empty result before rethrowing.
      if (result.empty()) {  // a miss: the database lock is held
        try {
          result = MainEngineListLocked(sql, expand, rows, remoteRights);
        } catch (...) {
          fDB->UnLockJSON(RawUTF8(), 0);
          throw;
        }
        fDB->UnLockJSON(result, rows);
      }
    }
  }
  if (returnedRowCount != nullptr) *returnedRowCount = rows;
  return result;
}

// ---------------------------------------------------------------------------------------------
// One-table operations

RawUTF8 TSQLRestServerDB::EngineRetrieve(int tableModelIndex, TID id) {
  // Returns the row as a single JSON object, or an empty string for an invalid index, a
  // non-positive ID, or no row.
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || id <= 0) return {};
  const TSQLModelRecordProperties& props = fModel.TableProps(tableModelIndex);
  const RawUTF8 sql = FormatUTF8("SELECT % FROM % WHERE RowID=:(%):;",
                                 props.SQL.TableSimpleFields[1][0], props.Props.SQLTableName, id);
  RawUTF8 json = EngineList(sql, true);
  // "[{...}]\n" -> "{...}"; any other answer (the empty compact form) means no row
  if (json.size() > 4 && json[0] == '[' && json[1] == '{') {
    size_t end = json.size();
    while (end > 0 && (json[end - 1] == '\n' || json[end - 1] == '\r')) --end;
    // For "[{"ID":5}]\n", end stops just past ']'. resize(end - 1) drops the ']', and erase drops
    // the '[', leaving {"ID":5}.
    if (end > 2 && json[end - 1] == ']' && json[end - 2] == '}') {
      json.resize(end - 1);
      json.erase(0, 1);
      return json;
    }
  }
  return {};
}

// Outside a batch this inserts at once and returns the new row ID, or 0 on failure. Inside a POST
// batch it only queues the JSON and hands out an ID that InternalBatchStop will write later.
TID TSQLRestServerDB::EngineAdd(int tableModelIndex, const RawUTF8& sentData) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax()) return 0;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  const std::string_view data = Trimmed(sentData);
  if (fBatchMethod != mNone) {
    if (data.empty()) {
      Log().Add()->Log(
          sllError, "BATCH with MainEngineAdd(%,SentData=\"\") -> DEFAULT VALUES not implemented",
          props.SQLTableName);
      return 0;
    }
    // Once a lookup of the current maximum ID has failed, fBatchIDMax stays negative and every
    // later add of this batch is refused.
    if (fBatchMethod != mPOST || fBatchIDMax < 0) return 0;
    // The first queued row fixes the batch table; rows for any other table get 0 until the batch
    // ends.
    if (fBatchTableIndex < 0) fBatchTableIndex = tableModelIndex;
    if (fBatchTableIndex != tableModelIndex) return 0;
    // Decoded now so that a row that cannot be written is refused before anything is.
    TJSONObjectDecoder decoder;
    try {
      decoder.Decode(data, pNonQuoted, 0, true, &props);
    } catch (const EParsingException& e) {
      Log().Add()->Log(sllError, "%.EngineAdd(%): %", ClassName(), props.SQLTableName, e);
      return 0;
    }
    // An ID given in the row only raises the running maximum. A row without one gets max + 1: with
    // a stored maximum of 41 the next rows get 42 and 43, and after a row that gives ID 100 the
    // next one gets 101.
    TID id = decoder.DecodedRowID;
    if (id > 0) {
      if (id > fBatchIDMax) fBatchIDMax = id;
    } else {
      // The stored maximum is read once per batch; an empty local table gives 0, so its first
      // allocated ID is 1.
      if (fBatchIDMax == 0) {
        fBatchIDMax = TableMaxID(*props.Table);
        if (fBatchIDMax < 0) return 0;
      }
      id = ++fBatchIDMax;
    }
    fBatchID.push_back(id);
    fBatchValues.emplace_back(data);
    return id;
  }
  RawUTF8 sql;
  // An empty JSON body inserts a row of default values. This form is refused inside a batch, as
  // the batch branch above shows.
  if (data.empty()) {
    sql = "INSERT INTO " + props.SQLTableName + " DEFAULT VALUES;";
  } else {
    TJSONObjectDecoder decoder;
    try {
      decoder.Decode(data, pInlined, 0, true, &props);
    } catch (const EParsingException& e) {
      Log().Add()->Log(sllError, "%.EngineAdd(%): %", ClassName(), props.SQLTableName, e);
      return 0;
    }
    // An imposed ID must be a valid stored ID (1 .. 2^63-2).
    if (decoder.FindFieldName("ID") >= 0 &&
        (decoder.DecodedRowID <= 0 || decoder.DecodedRowID >= INT64_MAX)) {
      Log().Add()->Log(sllError, "%.EngineAdd(%): invalid ID", ClassName(), props.SQLTableName);
      return 0;
    }
    sql = "INSERT INTO " + props.SQLTableName + decoder.EncodeAsSQL(false) + ";";
  }
  int64_t id = 0;
  // The insert is cached, and the row ID SQLite assigned is read back through lastInsertedID.
  if (!InternalExecute(sql, true, nullptr, nullptr, nullptr, &id)) return 0;
  return id;
}

// Returns true only when the row exists. With a body, the UPDATE must change at least one row;
// with no body, or a body that yields no pairs, a SELECT of the row ID must find it.
bool TSQLRestServerDB::EngineUpdate(int tableModelIndex, TID id, const RawUTF8& sentData) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || id <= 0) return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  RawUTF8 pairs;
  if (!Trimmed(sentData).empty()) {
    TJSONObjectDecoder decoder;
    try {
      decoder.Decode(sentData, pInlined, id, true, &props);
    } catch (const EParsingException& e) {
      Log().Add()->Log(sllError, "%.EngineUpdate(%,%): %", ClassName(), props.SQLTableName, id, e);
      return false;
    }
    pairs = decoder.EncodeAsSQL(true);
  }
  if (pairs.empty()) {
    // nothing to change: true when the row exists
    int64_t found = 0;
    // The single-value mode of InternalExecute returns false when no row comes back, which is what
    // makes this an existence check.
    return InternalExecute(
        FormatUTF8("SELECT RowID FROM % WHERE RowID=:(%):", props.SQLTableName, id), true, &found);
  }
  int64_t changes = 0;
  const RawUTF8 sql =
      FormatUTF8("UPDATE % SET % WHERE RowID=:(%):;", props.SQLTableName, pairs, id);
  // Success requires a change count above zero, so an UPDATE of a missing ID returns false even
  // though the SQL ran.
  return InternalExecute(sql, true, nullptr, nullptr, nullptr, nullptr, &changes) && changes > 0;
}

bool TSQLRestServerDB::EngineDelete(int tableModelIndex, TID id) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || id <= 0) return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  int64_t changes = 0;
  const RawUTF8 sql = FormatUTF8("DELETE FROM % WHERE RowID=:(%):;", props.SQLTableName, id);
  // As with updates, deleting an ID that is not stored returns false.
  return InternalExecute(sql, true, nullptr, nullptr, nullptr, nullptr, &changes) && changes > 0;
}

// ids are the rows the caller already selected with sqlWhere; an empty list returns false without
// running anything. When the clause starts with LIMIT or ORDER BY, the deletion targets exactly
// those IDs, for example "RowID IN (3,7,9)". Otherwise the clause itself is used.
bool TSQLRestServerDB::EngineDeleteWhere(int tableModelIndex, const RawUTF8& sqlWhere,
                                         const TIDDynArray& ids) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || sqlWhere.empty() ||
      ids.empty())
    return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  RawUTF8 where;
  if (IdemPChar(sqlWhere, "LIMIT ") || IdemPChar(sqlWhere, "ORDER BY ")) {
    where = "RowID IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) where += ',';
      where += std::to_string(ids[i]);
    }
    where += ')';
  } else {
    where = sqlWhere;
  }
  // Not forced into the cache, so a clause without inlined values runs as a one-shot statement.
  return InternalExecute("DELETE FROM " + props.SQLTableName + " WHERE " + where, false);
}

// Sets one column on every row matching one column value. Both names must resolve against the
// table's fields, except that the where name may be ID or RowID. A row-ID condition must be a
// positive integer whose row passes RecordCanBeUpdated; a condition on another column gets no
// per-row check.
bool TSQLRestServerDB::EngineUpdateField(int tableModelIndex, const RawUTF8& setFieldName,
                                         const RawUTF8& setValue, const RawUTF8& whereFieldName,
                                         const RawUTF8& whereValue) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax()) return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  // Names must be columns (the where name may be the row ID); values are bound, never pasted.
  const int setField = props.Fields.IndexByName(setFieldName);
  if (setField < 0) return false;
  RawUTF8 whereColumn;
  RawUTF8 whereInlined;
  if (IsRowIDName(whereFieldName)) {
    if (!IsIntegerText(whereValue)) return false;
    const TID id = GetInt64(whereValue.c_str());
    if (id <= 0) return false;
    if (!RecordCanBeUpdated(*props.Table, id, seUpdate)) return false;
    whereColumn = "RowID";
    whereInlined = FormatUTF8(":(%):", id);
  } else {
    const int whereField = props.Fields.IndexByName(whereFieldName);
    if (whereField < 0) return false;
    whereColumn = props.Fields[whereField].Name;
    // For example setValue "12" becomes ":(12):" and is bound as a number, while "abc" is inlined
    // as quoted text.
    whereInlined = InlinedValue(whereValue);
  }
  const RawUTF8 sql =
      FormatUTF8("UPDATE % SET %=% WHERE %=%", props.SQLTableName, props.Fields[setField].Name,
                 InlinedValue(setValue), whereColumn, whereInlined);
  return InternalExecute(sql, true);
}

// For an increment of -3 on field Qty of row 8 the text is "UPDATE T SET Qty=Qty+:(-3): WHERE
// ID=:(8):". The result is InternalExecute's, so a missing row still reports true.
bool TSQLRestServerDB::EngineUpdateFieldIncrement(int tableModelIndex, TID id,
                                                  const RawUTF8& fieldName, int64_t increment) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || id <= 0) return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  const int field = props.Fields.IndexByName(fieldName);
  if (field < 0) return false;
  if (!RecordCanBeUpdated(*props.Table, id, seUpdate)) return false;
  const RawUTF8& name = props.Fields[field].Name;
  return InternalExecute(FormatUTF8("UPDATE % SET %=%+:(%): WHERE ID=:(%):", props.SQLTableName,
                                    name, name, increment, id),
                         true);
}

// ---------------------------------------------------------------------------------------------
// Blobs

bool TSQLRestServerDB::EngineRetrieveBlob(int tableModelIndex, TID id,
                                          const TSQLPropInfo& blobField, RawUTF8& blobData) {
  // The output is cleared first, so any false return leaves it empty. A missing row returns false
  // without an error.
  blobData.clear();
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || id <= 0 ||
      blobField.SQLFieldType != sftBlob)
    return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  const RawUTF8 sql =
      FormatUTF8("SELECT % FROM % WHERE RowID=?", blobField.Name, props.SQLTableName);
  bool result = false;
  TSQLDataBaseLockGuard lock(*fDB);
  TStatementRun run;
  try {
    // The SQL has a plain "?" and no inlined values, so nothing is bound during preparation; the
    // ID is bound right after, on the cached statement.
    GetAndPrepareStatement(run, sql, true, nullptr);
    run.Statement->Bind(1, static_cast<int64_t>(id));
    if (run.Statement->FieldCount() == 1 && run.Statement->Step() == SQLITE_ROW) {
      blobData = run.Statement->FieldBlob(0);
      result = true;
    }
    GetAndPrepareStatementRelease(
        run, nullptr,
        Log().IsLogged(sllSQL) ? FormatUTF8("returned % bytes", blobData.size()) : RawUTF8());
  } catch (const std::exception& e) {
    if (run.Prepared) GetAndPrepareStatementRelease(run, &e, "");
    // SQLite errors become a false result; any other exception propagates after the statement has
    // been released.
    if (dynamic_cast<const ESQLite3Exception*>(&e) == nullptr) throw;
    result = false;
  }
  return result;
}

bool TSQLRestServerDB::EngineUpdateBlob(int tableModelIndex, TID id, const TSQLPropInfo& blobField,
                                        const RawUTF8& blobData) {
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax() || id <= 0 ||
      blobField.SQLFieldType != sftBlob)
    return false;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  const RawUTF8 sql =
      FormatUTF8("UPDATE % SET %=? WHERE RowID=?;", props.SQLTableName, blobField.Name);
  bool result = false;
  TSQLDataBaseLockGuard lock(*fDB);
  TStatementRun run;
  try {
    GetAndPrepareStatement(run, sql, true, nullptr);
    run.Statement->BindBlob(1, blobData);
    run.Statement->Bind(2, static_cast<int64_t>(id));
    while (run.Statement->Step() == SQLITE_ROW) {
    }
    // Only a change count above zero counts as stored, so a missing row returns false.
    result = fDB->LastChangeCount() > 0;
    GetAndPrepareStatementRelease(run, nullptr, FormatUTF8("% bytes stored", blobData.size()));
  } catch (const std::exception& e) {
    if (run.Prepared) GetAndPrepareStatementRelease(run, &e, "");
    // The cache is flushed on both the failure and the success path, since a failure can follow a
    // partial write.
    fDB->CacheFlush();
    if (dynamic_cast<const ESQLite3Exception*>(&e) == nullptr) throw;
    return false;
  }
  fDB->CacheFlush();
  return result;
}

// Each blob field is read through the engine that owns the table, which may be a static storage.
// The first failure returns false, leaving fields already read assigned.
bool TSQLRestServerDB::RetrieveBlobFields(TSQLRecord& value) {
  if (value.ID <= 0) return false;
  const int tableIndex = fModel.GetTableIndexExisting(&value.RecordClass());
  const TSQLRecordProperties& props = value.RecordProps();
  TSQLRest* engine = EngineForTable(tableIndex);
  for (TSQLPropInfo* field : props.BlobFields) {
    RawUTF8 data;
    if (!engine->EngineRetrieveBlob(tableIndex, value.ID, *field, data)) return false;
    *static_cast<RawUTF8*>(field->GetFieldAddr(value)) = std::move(data);
  }
  return true;
}

bool TSQLRestServerDB::UpdateBlobFields(TSQLRecord& value) {
  if (value.ID <= 0) return false;
  const int tableIndex = fModel.GetTableIndexExisting(&value.RecordClass());
  const TSQLRecordProperties& props = value.RecordProps();
  TSQLRest* engine = EngineForTable(tableIndex);
  // The write execution slot is held across all blob fields. If it cannot be entered, nothing is
  // written.
  TSQLRestAcquireExecutionGuard lock(AcquireExecution(execORMWrite));
  if (!lock.Entered()) return false;
  // There is no transaction here: a failure on one field leaves the earlier fields already
  // updated.
  for (TSQLPropInfo* field : props.BlobFields)
    if (!engine->EngineUpdateBlob(tableIndex, value.ID, *field,
                                  *static_cast<RawUTF8*>(field->GetFieldAddr(value))))
      return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Remote where clauses

TSQLRestWhereCheck TSQLRestServerDB::CheckRemoteSQLWhere(int tableModelIndex,
                                                         const RawUTF8& sqlWhere) const {
  // Wraps the clause into a full SELECT and lets the statement parser judge it. For example "ID>5"
  // becomes "SELECT RowID FROM T WHERE ID>5", and "LIMIT 10" becomes "SELECT RowID FROM T LIMIT
  // 10" with HasLimit set. The default result is not accepted.
  TSQLRestWhereCheck check;
  if (tableModelIndex < 0 || tableModelIndex > fModel.TablesMax()) return check;
  const TSQLRecordProperties& props = fModel.TableProps(tableModelIndex).Props;
  const std::string_view where = Trimmed(sqlWhere);
  RawUTF8 sql = "SELECT RowID FROM " + props.SQLTableName;
  if (!where.empty()) {
    if (IdemPChar(where, "ORDER BY") || IdemPChar(where, "LIMIT") || IdemPChar(where, "OFFSET"))
      sql += " ";
    else
      sql += " WHERE ";
    sql += where;
  }
  const TQorTableStatement parsed(
      sql, [&props](std::string_view name) { return props.Fields.IndexByName(name); },
      props.SimpleFieldsBits[soSelect]);
  // An unparsed statement, or one whose table is not this one, leaves Accepted false.
  if (parsed.SQLStatement().empty() || !IdemPropNameU(parsed.TableName(), props.SQLTableName))
    return check;
  check.Accepted = true;
  check.HasOrderBy = !parsed.OrderByField().empty();
  check.HasLimit = parsed.Limit() != 0;
  return check;
}

// ---------------------------------------------------------------------------------------------
// Transactions

bool TSQLRestServerDB::TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID) {
  // The base class records the session first; a database failure then clears that record again.
  if (!TSQLRestServer::TransactionBegin(table, sessionID)) return false;
  try {
    fDB->TransactionBegin(tbDeferred);
  } catch (const ESQLite3Exception& e) {
    // No database transaction: the server must not stay marked as in one either.
    Log().Add()->Log(sllError, "%.TransactionBegin: %", ClassName(), e);
    fTransactionActiveSession = 0;
    fTransactionTable = nullptr;
    return false;
  }
  return true;
}

void TSQLRestServerDB::Commit(uint32_t sessionID, bool raiseException) {
  // Only the owner's commit reaches the database: another session's would commit work that is
  // not its own.
  const bool owner = fTransactionActiveSession != 0 && fTransactionActiveSession == sessionID;
  TSQLRestServer::Commit(sessionID, raiseException);
  if (!owner) return;
  try {
    fDB->Commit();
  } catch (const std::exception& e) {
    Log().Add()->Log(sllError, "%.Commit: %", ClassName(), e);
    // A failed commit is followed by a rollback whose own errors are dropped; raiseException
    // decides whether the commit error reaches the caller.
    try {
      fDB->Rollback();
    } catch (const std::exception&) {
    }
    if (raiseException) throw;
  }
}

void TSQLRestServerDB::RollBack(uint32_t sessionID) {
  // As in Commit, only the owning session's rollback reaches the database, and only SQLite errors
  // from it are caught.
  const bool owner = fTransactionActiveSession != 0 && fTransactionActiveSession == sessionID;
  TSQLRestServer::RollBack(sessionID);
  if (!owner) return;
  try {
    fDB->Rollback();
  } catch (const ESQLite3Exception& e) {
    Log().Add()->Log(sllError, "%.RollBack: %", ClassName(), e);
  }
}

// ---------------------------------------------------------------------------------------------
// Batches

bool TSQLRestServerDB::InternalBatchStart(TSQLURIMethod method, TSQLRestBatchOptions batchOptions) {
  // Only POST batches are handled here; returning false for any other method leaves the batch to
  // the caller's generic path.
  if (method != mPOST) return false;
  // A batch left open by a previous caller is an error instead of being merged into this one.
  if (fBatchMethod != mNone || !fBatchValues.empty())
    throw EORMException("%.InternalBatchStop should have been called", ClassName());
  fBatchMethod = mPOST;
  fBatchOptions = batchOptions;
  fBatchTableIndex = -1;
  fBatchIDMax = 0;
  return true;
}

// Writes one group of rows that share the same field names as a single multi-row INSERT. The first
// row's placeholders come from EncodeAsSQLPrepared; each further row adds a group with one "?" per
// name, so three names and two rows add ",(?,?,?)" once.
void TSQLRestServerDB::WriteBatchGroup(const std::vector<RawUTF8>& names,
                                       const std::vector<TSQLDBFieldType>& types,
                                       const std::vector<std::vector<RawUTF8>>& values,
                                       const std::vector<TSQLFieldBits>& nulls, bool full,
                                       TSQLRestBatchOptions options, const RawUTF8& tableName) {
  const size_t rowCount = values.size();
  TJSONObjectDecoder shape;
  for (const RawUTF8& n : names) shape.AddFieldValue(n, "", ftaNull);
  RawUTF8 sql = shape.EncodeAsSQLPrepared(tableName, soInsert, "", options);
  RawUTF8 more = "(";
  for (size_t i = 0; i < names.size(); ++i) more += i ? ",?" : "?";
  more += ')';
  for (size_t r = 1; r < rowCount; ++r) {
    sql += ',';
    sql += more;
  }
  // The lock is taken with the cache flushed, and TUnlock flushes again and unlocks on every exit,
  // including exceptions from binding or stepping.
  fDB->LockAndFlushCache();
  struct TUnlock {
    TSQLDataBase& DB;
    ~TUnlock() {
      DB.CacheFlush();
      DB.UnLock();
    }
  } unlock{*fDB};
  if (Log().IsLogged(sllSQL)) Log().Add()->Log(sllSQL, "% multi %", rowCount, sql);
  TStatementRun run;
  try {
    // Small groups, and full groups whose shape is likely to repeat, are cached; other sizes run
    // as one-shot statements.
    GetAndPrepareStatement(run, sql, static_cast<int>(rowCount) < kBatchCachedRows || full,
                           nullptr);
    // Parameters are numbered row by row: with three names, row 1 field 2 is parameter 1*3+2+1 =
    // 6.
    int param = 1;
    for (size_t r = 0; r < rowCount; ++r)
      for (size_t f = 0; f < names.size(); ++f, ++param) {
        if (nulls[r].test(f)) {
          run.Statement->BindNull(param);
          continue;
        }
        const RawUTF8& v = values[r][f];
        switch (types[f]) {
          case ftInt64:
            // A value that is not a strict integer is bound as text rather than being converted.
            if (IsIntegerText(v))
              run.Statement->Bind(param, static_cast<int64_t>(GetInt64(v.c_str())));
            else
              run.Statement->Bind(param, std::string_view(v));
            break;
          case ftDouble:
          case ftCurrency:
            if (IsNumberText(v))
              run.Statement->Bind(param, GetExtended(v.c_str()));
            else
              run.Statement->Bind(param, std::string_view(v));
            break;
          case ftDate:
          case ftUTF8:
            run.Statement->Bind(param, std::string_view(v));
            break;
          case ftBlob:
            run.Statement->BindBlob(param, v);
            break;
          default:
            break;
        }
      }
    while (run.Statement->Step() == SQLITE_ROW) {
    }
    GetAndPrepareStatementRelease(run, nullptr, FormatUTF8("% rows written", rowCount));
  } catch (const std::exception& e) {
    if (run.Prepared) GetAndPrepareStatementRelease(run, &e, "");
    throw;
  }
}

// Writes every queued row of the batch. TReset clears the batch state on every exit, including
// exceptions, so a failed batch cannot leak into the next InternalBatchStart.
void TSQLRestServerDB::InternalBatchStop() {
  struct TReset {
    TSQLRestServerDB& S;
    ~TReset() {
      S.fBatchMethod = mNone;
      S.fBatchID.clear();
      S.fBatchValues.clear();
      S.fBatchTableIndex = -1;
      S.fBatchIDMax = 0;
    }
  } reset{*this};
  if (fBatchMethod != mPOST)
    throw EORMException("%.InternalBatchStop: BatchMethod=%", ClassName(),
                        MethodName(fBatchMethod));
  // A batch that queued nothing ends here without any write.
  if (fBatchValues.empty() || fBatchTableIndex < 0) return;
  if (fBatchID.size() != fBatchValues.size())
    throw EORMException("%.InternalBatchStop(*Count?)", ClassName());
  const TSQLRecordProperties& props = fModel.TableProps(fBatchTableIndex).Props;
  const RawUTF8& tableName = props.SQLTableName;
  // A single row is inserted as its own statement. Its ID was already handed to the caller, so
  // failure throws with the last statement error instead of returning quietly.
  if (fBatchValues.size() == 1) {
    TJSONObjectDecoder decoder;
    decoder.Decode(fBatchValues[0], pInlined, fBatchID[0], true, &props);
    const RawUTF8 sql = "INSERT INTO " + tableName + decoder.EncodeAsSQL(false) + ";";
    // A row that was given an ID but could not be stored must not be reported as stored.
    if (!InternalExecute(sql, true))
      throw EORMException("%.InternalBatchStop: % could not be written (%)", ClassName(), tableName,
                          fStatementLastException);
    return;
  }
  std::vector<RawUTF8> names;
  std::vector<TSQLDBFieldType> types;
  std::vector<std::vector<RawUTF8>> values;
  std::vector<TSQLFieldBits> nulls;
  size_t written = 0;
  // Writes the rows gathered so far as one group, counts them, and starts a new group; full marks
  // a group that stopped at the parameter limit.
  auto flush = [&](bool full) {
    if (values.empty()) return;
    WriteBatchGroup(names, types, values, nulls, full, fBatchOptions, tableName);
    written += values.size();
    values.clear();
    nulls.clear();
  };
  for (size_t row = 0; row < fBatchValues.size(); ++row) {
    if (fBatchValues[row].empty())
      throw EORMException("%.InternalBatchStop: fBatchValues[%]=\"\"", ClassName(), row);
    TJSONObjectDecoder decoder;
    decoder.Decode(fBatchValues[row], pNonQuoted, fBatchID[row], true, &props);
    const bool sameShape = !values.empty() && decoder.SameFieldNames(names);
    // With kBatchMaxParams at 500 and 10 fields, a group holds 50 rows. The 51st row of the same
    // shape flushes those 50 as a full group and starts a new one.
    const bool fits = static_cast<int>((values.size() + 1) * names.size()) <= kBatchMaxParams;
    if (!values.empty() && !(sameShape && fits)) flush(sameShape && !fits);
    // Types are taken from the first row of each group and apply to every later row with the same
    // names. Row-ID fields are bound as integers.
    if (values.empty()) {
      decoder.AssignFieldNamesTo(names);
      types.clear();
      for (const RawUTF8& name : names) {
        if (IsRowIDName(name)) {
          types.push_back(ftInt64);
          continue;
        }
        const int f = props.Fields.IndexByName(name);
        if (f < 0) throw EORMException("%.InternalBatchStop: unknown %", ClassName(), name);
        types.push_back(props.Fields[f].SQLDBFieldType);
      }
    }
    std::vector<RawUTF8> rowValues(decoder.FieldValues.begin(),
                                   decoder.FieldValues.begin() + decoder.FieldCount);
    // Bit f marks field f of this row as JSON null, which WriteBatchGroup binds as NULL.
    TSQLFieldBits rowNulls;
    for (int f = 0; f < decoder.FieldCount; ++f)
      if (decoder.FieldTypeApproximation[static_cast<size_t>(f)] == ftaNull)
        rowNulls.set(static_cast<size_t>(f));
    values.push_back(std::move(rowValues));
    nulls.push_back(rowNulls);
  }
  // The last group is flushed as not full, so it is cached only if it has fewer than
  // kBatchCachedRows rows.
  flush(false);
  if (written != fBatchValues.size())
    throw EORMException("%.InternalBatchStop(valuesFirstRow)", ClassName());
}

// ---------------------------------------------------------------------------------------------
// Tables

TID TSQLRestServerDB::TableMaxID(const TSQLRecordClass& table) {
  // A static storage answers through its own list, and the result is -1 when it returns no row. A
  // local table answers through the last row ID, and the result is 0 when the table is empty or
  // the query fails.
  const int tableIndex = fModel.GetTableIndexExisting(&table);
  const RawUTF8& name = table.SQLTableName();
  if (TSQLRest* storage = GetStaticTableIndex(tableIndex)) {
    const std::unique_ptr<TSQLTableJSON> result =
        std::make_unique<TSQLTableJSON>(storage->EngineList("SELECT max(RowID) FROM " + name));
    if (result->RowCount() < 1) return -1;
    return result->GetAsInt64(1, 0);
  }
  int64_t id = 0;
  if (!InternalExecute("select rowid from " + name + " order by rowid desc limit 1", true, &id))
    return 0;
  return id;
}

// For other tables a one-row SELECT goes through the engine owning the table. An answer that fails
// to parse counts as having no rows.
bool TSQLRestServerDB::TableHasRows(const TSQLRecordClass& table) {
  const int tableIndex = fModel.GetTableIndexExisting(&table);
  // An external table answers for itself, raising when it cannot tell.
  if (auto* external = dynamic_cast<TSQLRestStorageExternal*>(GetStaticTableIndex(tableIndex)))
    return external->TableHasRows(table);
  const RawUTF8 json = EngineForTable(tableIndex)
                           ->EngineList("SELECT RowID FROM " + table.SQLTableName() + " LIMIT 1");
  TSQLTableJSON result;
  return result.ParseAndConvert(json) && result.RowCount() > 0;
}

// Delegates to a static storage when one owns the table. A single row-ID field needs no index.
// Every other name must be a field of the table, or creation returns false.
bool TSQLRestServerDB::CreateSQLMultiIndex(const TSQLRecordClass& table,
                                           const std::vector<RawUTF8>& fieldNames, bool unique,
                                           const RawUTF8& wantedIndexName) {
  RawUTF8 indexName = wantedIndexName;
  if (fieldNames.empty()) return false;
  const int tableIndex = fModel.GetTableIndexExisting(&table);
  if (TSQLRest* storage = GetStaticTableIndex(tableIndex))
    return storage->CreateSQLMultiIndex(table, fieldNames, unique, indexName);
  if (fieldNames.size() == 1 && IsRowIDName(fieldNames[0])) return true;  // already indexed
  const TSQLRecordProperties& props = table.RecordProps();
  RawUTF8 names;
  RawUTF8 joined;
  for (const RawUTF8& name : fieldNames) {
    if (!IsRowIDName(name) && props.Fields.IndexByName(name) < 0) return false;
    names += name;
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  const RawUTF8& tableName = props.SQLTableName;
  // Without a wanted name, the field names are concatenated: table Orders with fields Customer and
  // Date gives "CREATE INDEX IF NOT EXISTS IndexOrdersCustomerDate ON Orders(Customer,Date);".
  // When the table and field names together exceed 64 characters, the name is replaced by two
  // crc32c values in hexadecimal.
  if (indexName.empty()) {
    indexName = names;
    if (tableName.size() + indexName.size() > 64) {
      char buf[24];
      std::snprintf(buf, sizeof(buf), "%08x%08x", crc32c(0, tableName), crc32c(0, names));
      indexName = buf;
    }
  }
  return EngineExecute(FormatUTF8("CREATE %INDEX IF NOT EXISTS Index%% ON %(%);",
                                  unique ? "UNIQUE " : "", tableName, indexName, tableName,
                                  joined));
}

// Creates missing tables and columns, then fills new tables with their default rows, all in one
// deferred transaction that starts only when something must change. Any exception rolls it back
// and propagates. If nothing changes, it returns without setting the user version.
void TSQLRestServerDB::CreateMissingTables(uint32_t userVersion,
                                           TSQLInitializeTableOptions options) {
  if (fDB->TransactionActive()) throw EBusinessLayerException("CreateMissingTables in transaction");
  std::vector<RawUTF8> existing;
  fDB->GetTableNames(existing);
  // The names are sorted with the same case-insensitive comparison that exists then uses in
  // binary_search; any other ordering would make lookups miss.
  std::sort(existing.begin(), existing.end(),
            [](const RawUTF8& a, const RawUTF8& b) { return StrIComp(a, b) < 0; });
  Log().Add()->Log(sllDB, "CreateMissingTables on %", fDB->FileNameWithoutPath());
  RawUTF8 list;
  for (const RawUTF8& n : existing) list += (list.empty() ? "" : ",") + n;
  Log().Add()->Log(sllDB, "GetTables %", list);
  auto exists = [](const std::vector<RawUTF8>& sorted, std::string_view name) {
    return std::binary_search(
        sorted.begin(), sorted.end(), RawUTF8(name),
        [](const RawUTF8& a, const RawUTF8& b) { return StrIComp(a, b) < 0; });
  };
  // The storages of the external tables exist before any statement can touch them, and before
  // the server serves: they create or complete their tables in the external database.
  std::vector<bool> created(static_cast<size_t>(fModel.TablesMax() + 1), false);
  std::vector<bool> externalCreated(created.size(), false);
  for (int t = 0; t <= fModel.TablesMax(); ++t)
    if (TSQLRestStorageExternal* external = EnsureExternalStorage(*this, t))
      externalCreated[static_cast<size_t>(t)] = external->TableJustCreated();
  TInitializer initializer(*this);
  bool started = false;
  auto begin = [&] {
    if (!started) {
      fDB->TransactionBegin(tbDeferred);
      started = true;
    }
  };
  try {
    for (int t = 0; t <= fModel.TablesMax(); ++t) {
      TSQLRestServerKind kind = sNone;
      // Tables served by a static data storage are skipped, as are tables the model marks as not
      // to be created.
      if (GetStaticTableIndex(t, &kind) != nullptr && kind == sStaticDataTable) continue;
      const TSQLModelRecordProperties& modelProps = fModel.TableProps(t);
      if (modelProps.NoCreateMissingTable) continue;
      const TSQLRecordClass& table = *fModel.Tables()[static_cast<size_t>(t)];
      const RawUTF8& name = modelProps.Props.SQLTableName;
      if (!exists(existing, name)) {
        begin();
        fDB->Execute(fModel.GetSQLCreate(t));
        created[static_cast<size_t>(t)] = true;
      } else if (!options.Has(itoNoCreateMissingField)) {
        std::vector<RawUTF8> fields;
        fDB->GetFieldNames(fields, name);
        std::sort(fields.begin(), fields.end(),
                  [](const RawUTF8& a, const RawUTF8& b) { return StrIComp(a, b) < 0; });
        const TSQLRecordProperties& props = modelProps.Props;
        for (int f = 0; f < props.Fields.Count(); ++f) {
          const TSQLPropInfo& field = props.Fields[f];
          // Only copiable field types are considered. InitializeTable runs for each missing field,
          // even when the model returns no ADD statement for it.
          if (!COPIABLE_FIELDS.Has(field.SQLFieldType) || exists(fields, field.Name)) continue;
          const RawUTF8 add = fModel.GetSQLAddField(t, f);
          if (!add.empty()) {
            begin();
            fDB->Execute(add);
          }
          table.InitializeTable(&initializer, field.Name, options);
        }
      }
    }
    // An external table created now (its local declaration was kept) gets its default rows too.
    for (size_t t = 0; t < created.size(); ++t)
      if (externalCreated[t] && !created[t]) {
        begin();
        created[t] = true;
      }
    if (!started) return;
    if (userVersion != 0) fDB->SetUserVersion(static_cast<int>(userVersion));
    for (int t = 0; t <= fModel.TablesMax(); ++t) {
      if (!created[static_cast<size_t>(t)]) continue;
      const TSQLRecordClass& table = *fModel.Tables()[static_cast<size_t>(t)];
      const TSQLRecordVirtualKind kind = fModel.TableProps(t).Kind;
      if (auto* external = dynamic_cast<TSQLRestStorageExternal*>(GetStaticTableIndex(t))) {
        // The default rows of an external table: written once, all or none.
        if (!external->TableHasRows(table))
          external->WriteInOneTransaction(
              [&] { table.InitializeTable(&initializer, "", options); });
      } else if ((kind != rCustomForcedID && kind != rCustomAutoID) || !TableHasRows(table)) {
        table.InitializeTable(&initializer, "", options);
      }
    }
    fDB->Commit();
  } catch (...) {
    if (started) {
      try {
        fDB->Rollback();
      } catch (const std::exception& e) {
        Log().Add()->Log(sllError, "CreateMissingTables rollback: %", e);
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Cache and information

void TSQLRestServerDB::FlushInternalDBCache() {
  // Answers computed from now on are stale already: clients learn it by the state counter, and
  // the next reader flushes before it reads the cache.
  fInternalState.fetch_add(1);
  fPendingCacheFlush.store(true);
}

void TSQLRestServerDB::SetNoAJAXJSON(bool value) {
  // Setting the current value does nothing and keeps the cache.
  if (Options.Has(rsoNoAJAXJSON) == value) return;
  if (value)
    Options.Include(rsoNoAJAXJSON);
  else
    Options.Exclude(rsoNoAJAXJSON);
  fDB->CacheFlush();  // cached answers were written in the other form
}

RawUTF8 TSQLRestServerDB::DBInfo() const {
  // The file name, a space, then its size through KBText, for example "... 3 MB".
  return fDB->FileNameWithoutPath() + " " + KBText(fDB->FileSize());
}

void TSQLRestServerDB::InternalInfo(TTextWriter& info) {
  TSQLRestServer::InternalInfo(info);
  info.AddShort(",\"db\":");
  info.AddJSONString(DBInfo());
}

void TSQLRestServerDB::InternalStat(TSQLRestServerURIContext& ctxt, TTextWriter& w) {
  TSQLRestServer::InternalStat(ctxt, w);
  // The per-statement statistics are added only when the request asks for withall or withsqlite3.
  if (ctxt.GetInputExists("withall") || ctxt.GetInputExists("withsqlite3")) {
    w.AddShort(",\"sqlite3\":");
    w.AddString(SQLite3Statistics());
  }
}

// Builds a JSON array with one single-key object per cached statement, keyed by its text, slowest
// total first. Counts and times grow only while mlSQLite3 monitoring is on.
RawUTF8 TSQLRestServerDB::SQLite3Statistics() {
  auto w = TTextWriter::CreateOwnedStream();
  w->Add('[');
  {
    // The lock keeps the cache from evicting entries while their pointers are being read.
    TSQLDataBaseLockGuard lock(*fDB);
    bool first = true;
    for (const TSQLRestServerDBStatementCache::TEntry* e : fStatementCache.SortedByTotalTime()) {
      if (!first) w->Add(',');
      first = false;
      w->AddShort("{\"");
      w->AddJSONEscapeString(e->Key);
      w->AddShort("\":{\"count\":");
      w->Add(static_cast<int64_t>(e->Monitor.ProcessCount()));
      w->AddShort(",\"totalMicroSec\":");
      w->Add(static_cast<int64_t>(e->Monitor.TotalMicroSec()));
      w->AddShort("}}");
    }
  }
  w->Add(']');
  return w->Text();
}

}  // namespace tarkun
