// External-table storage: the SQL each engine operation sends to the external database, ID
// generation, batches, session transactions, the statement rewriting for the external
// database, and the virtual table with its cursor.
#include "storage/external_storage.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <shared_mutex>

#include "core/core.h"
#include "storage/rest_server_db.h"
#include "storage/select_parser.h"

namespace tarkun {

namespace {

// Compared without case; either spelling stands for the row ID, which the mapping names through
// FieldNameByIndex(-1).
bool IsRowIDName(std::string_view name) {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID");
}

// The column holding the logon secret: statements filtering or sorting on it never go to the
// external database, so that client SQL meets the local engine's authorizer, which reads it as
// NULL.
constexpr std::string_view kPasswordHashColumn = "PasswordHashHexa";

// Steady clock: only differences count, as LastUse, LastWriteMs and the retry deadlines are
// compared with later NowMs() values, never with wall time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The neutral type of a new external column for a column kind.
TSQLDBFieldType ExternalTypeOfKind(TSQLFieldType kind) {
  // Used when tables or missing columns are created, and by ExternalType as a fallback.
  // Enumerations and booleans get ftUnknown, which ExternalType turns into ftInt64 for binding;
  // every kind not listed gets a 64-bit integer column.
  switch (kind) {
    case sftAnsiText:
    case sftUTF8Text:
    case sftObject:
    case sftVariant:
    case sftNullable:
    case sftUTF8Custom:
      return ftUTF8;
    case sftEnumerate:
    case sftBoolean:
      return ftUnknown;  // a 32-bit integer column
    case sftFloat:
      return ftDouble;
    case sftCurrency:
      return ftCurrency;
    case sftDateTime:
    case sftDateTimeMS:
      return ftDate;
    case sftBlob:
    case sftBlobDynArray:
    case sftBlobCustom:
      return ftBlob;
    default:
      return ftInt64;
  }
}

// ftUnknown counts as numeric because ExternalTypeOfKind uses it for integer-backed enumerations
// and booleans; the rewriting, the increment and the cursor's ORDER BY decision all use this test.
bool IsNumericType(TSQLDBFieldType t) {
  return t == ftInt64 || t == ftDouble || t == ftCurrency || t == ftUnknown;
}

// A text that is entirely a decimal integer (optional sign).
bool IsIntegerText(std::string_view s) {
  // The sign is optional but not enough on its own: "-" leaves i equal to the size and fails. At
  // most 19 digits may follow, the width of INT64_MAX; "" and "12a" fail too.
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size() || s.size() - i > 19) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A text that is entirely a decimal number (integer or with a fraction / exponent).
bool IsNumberText(std::string_view s) {
  // strtod needs a terminating zero, hence the copy of the view, and must consume all of it:
  // "12abc" stops at 'a' and fails. The letter check refuses forms strtod would take, such as
  // "0x1A", "nan" and "inf"; "1.5e3" passes.
  if (s.empty() || s.size() > 40) return false;
  const RawUTF8 copy(s);
  char* end = nullptr;
  std::strtod(copy.c_str(), &end);
  return end != nullptr && *end == 0 && copy.find_first_of("xXnN") == RawUTF8::npos;
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

// Looks only at the driver's message text, for either marker anywhere in it; ExecuteFromJSON uses
// it to retry a generated ID once.
bool IsDuplicateKeyError(std::string_view message) {
  return message.find("Duplicate entry") != std::string_view::npos ||
         message.find("1062") != std::string_view::npos;
}

// Cursors of the calling thread keep their connection here, so that statements of the same
// thread run on it (never on a replacement the pool made meanwhile, which would free it).
struct TThreadPin {
  // The pool a pin belongs to; one thread can hold pins of several pools.
  TSQLDBConnectionProperties* Props;
  TSQLDBConnection* Connection;
  // Nesting depth: each ThreadPin adds one, each ThreadUnpin removes one, and the entry goes at
  // zero.
  int Count;
};
// One list per thread, so pins are never shared between threads and need no lock.
thread_local std::vector<TThreadPin> tThreadPins;

// AcquireConnection asks this before the pool, so while a cursor or a write scope pins the thread,
// its later statements run on the pinned connection.
TSQLDBConnection* ThreadPinnedConnection(TSQLDBConnectionProperties* props) {
  for (const TThreadPin& p : tThreadPins)
    if (p.Props == props && p.Count > 0) return p.Connection;
  return nullptr;
}

// Pins nest: pinning the same pair again only raises its count, so an inner scope's unpin leaves
// the outer pin in place.
void ThreadPin(TSQLDBConnectionProperties* props, TSQLDBConnection* connection) {
  for (TThreadPin& p : tThreadPins)
    if (p.Props == props && p.Connection == connection) {
      ++p.Count;
      return;
    }
  tThreadPins.push_back({props, connection, 1});
}

// Unpinning a pair that was never pinned does nothing.
void ThreadUnpin(TSQLDBConnectionProperties* props, TSQLDBConnection* connection) {
  for (size_t i = 0; i < tThreadPins.size(); ++i)
    if (tThreadPins[i].Props == props && tThreadPins[i].Connection == connection) {
      if (--tThreadPins[i].Count <= 0)
        tThreadPins.erase(tThreadPins.begin() + static_cast<long>(i));
      return;
    }
}

// Holds the thread pin of a connection for a scope.
class TThreadPinGuard {
 public:
  // Pins in the constructor and unpins in the destructor, so leaving the scope by an exception
  // also releases the pin; copies are deleted since two guards would unpin twice.
  TThreadPinGuard(TSQLDBConnectionProperties* props, TSQLDBConnection* connection)
      : fProps(props), fConnection(connection) {
    ThreadPin(props, connection);
  }
  ~TThreadPinGuard() { ThreadUnpin(fProps, fConnection); }
  TThreadPinGuard(const TThreadPinGuard&) = delete;
  TThreadPinGuard& operator=(const TThreadPinGuard&) = delete;

 private:
  TSQLDBConnectionProperties* fProps;
  TSQLDBConnection* fConnection;
};

// Converts a value the local engine hands over to the type of the external column, as the local
// engine would compare it; false when no such value exists (the constraint is then left to the
// local engine).
bool ConvertForColumn(const TSQLVar& in, TSQLDBFieldType columnType, TSQLVar& out, RawUTF8& temp) {
  // out starts as a copy of in, so paths that return true without change pass the value through.
  // Text column: 42 becomes "42", 0.1 becomes "0.1" through %.15g. Numeric column: "12" becomes
  // 12, "1.5" becomes 1.5, "abc" gives false. temp holds any produced text, and out.VText points
  // into it.
  out = in;
  // A null passes for every column type and is bound as such.
  if (in.VType == ftNull) return true;
  switch (columnType) {
    case ftUTF8:
      switch (in.VType) {
        case ftUTF8:
          return true;
        case ftInt64:
          temp = std::to_string(in.VInt64);
          break;
        case ftDouble: {
          char buf[40];
          std::snprintf(buf, sizeof(buf), "%.15g", in.VDouble);
          temp = buf;
          break;
        }
        default:
          return false;
      }
      out.VType = ftUTF8;
      out.VText = temp.c_str();
      return true;
    case ftInt64:
    case ftUnknown:
    case ftCurrency:
    case ftDouble:
      switch (in.VType) {
        case ftInt64:
        case ftDouble:
          return true;
        case ftUTF8: {
          const std::string_view text(in.VText);
          if (IsIntegerText(text)) {
            out.VType = ftInt64;
            out.VInt64 = std::strtoll(in.VText, nullptr, 10);
            return true;
          }
          if (IsNumberText(text)) {
            out.VType = ftDouble;
            out.VDouble = std::strtod(in.VText, nullptr);
            return true;
          }
          return false;
        }
        default:
          return false;
      }
    // Other column types, such as dates and blobs, take only a value of exactly that type.
    default:
      return in.VType == columnType;
  }
}

// A function-local static is built on first use; EnsureExternalStorage holds it so two threads
// cannot both create a storage for one table.
std::mutex& StorageCreationLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// =============================================================================================
// Registration

const TSQLVirtualTableClass& SQLVirtualTableExternalClass() {
  static const TSQLVirtualTableClass cls{"TSQLVirtualTableExternal", "External"};
  return cls;
}

// Fails when any pointer is null or the class is not in the model; an empty external name falls
// back to the class's SQL table name, which SQLFullTableName then completes.
bool VirtualTableExternalRegister(TSQLModel* aModel, const TSQLRecordClass* aClass,
                                  TSQLDBConnectionProperties* aExternalDB,
                                  const RawUTF8& aExternalTableName) {
  if (aModel == nullptr || aClass == nullptr || aExternalDB == nullptr) return false;
  if (aModel->GetTableIndex(aClass) < 0) return false;
  const RawUTF8 name = aExternalDB->SQLFullTableName(
      aExternalTableName.empty() ? aClass->SQLTableName() : aExternalTableName);
  return aModel->VirtualTableRegister(aClass, &SQLVirtualTableExternalClass(), name, aExternalDB);
}

// Under the creation lock: an existing storage is returned (nullptr when it is of another class),
// a table whose module is not the external one gets nullptr, and otherwise a new storage is
// created and handed to the server, which owns it from then on.
TSQLRestStorageExternal* EnsureExternalStorage(TSQLRestServerDB& server, int tableIndex) {
  std::lock_guard<std::mutex> guard(StorageCreationLock());
  if (TSQLRest* existing = server.GetStaticTableIndex(tableIndex))
    return dynamic_cast<TSQLRestStorageExternal*>(existing);
  if (server.Model().VirtualTableModule(tableIndex) != &SQLVirtualTableExternalClass())
    return nullptr;
  const TSQLRecordClass* table = server.Model().Tables()[static_cast<size_t>(tableIndex)];
  auto storage = std::make_unique<TSQLRestStorageExternal>(table, &server);
  TSQLRestStorageExternal* result = storage.get();
  server.StaticDataAdd(tableIndex, std::move(storage), sVirtualTable);
  return result;
}

// =============================================================================================
// TSQLRestStorage

TSQLRestStorage::TSQLRestStorage(const TSQLRecordClass* aClass, TSQLRestServer* aServer)
    : TSQLRest(aServer != nullptr
                   ? aServer->Model()
                   : throw EORMException("%.Create(aServer=nil)", "TSQLRestStorage")),
      fStoredClass(aClass),
      fOwner(aServer) {
  // aServer is checked inside the initializer list, before the base is built; aClass only here,
  // after fStoredClass was set.
  if (aClass == nullptr) throw EORMException("%.Create(aClass=nil)", "TSQLRestStorage");
  fStoredTableIndex = fModel.GetTableIndexExisting(aClass);
  fStoredClassProps = &fModel.TableProps(fStoredTableIndex);
  fStoredClassRecordProps = &aClass->RecordProps();
  fIsUnique = fStoredClassRecordProps->IsUniqueFieldsBits;
  const RawUTF8& table = fStoredClassRecordProps->SQLTableName;
  // The count and has-rows texts are built once against the class's SQL table name; the has-rows
  // pair covers both the RowID and the ID spelling.
  fBasicSQLCount = "SELECT COUNT(*) FROM " + table;
  fBasicSQLHasRows[0] = "SELECT RowID FROM " + table + " LIMIT 1";
  fBasicSQLHasRows[1] = "SELECT ID FROM " + table + " LIMIT 1";
}

// A destruction while the lock count is non-zero is only logged; nothing is unlocked here.
TSQLRestStorage::~TSQLRestStorage() {
  if (fStorageCriticalSectionCount.load() != 0)
    TSQLLog::Add()->Log(sllError, "%.Destroy with CS=%", ClassName(),
                        fStorageCriticalSectionCount.load());
}

// The counter rises after the lock is taken, so it counts holders; above one the holder took it
// again, which is always traced. Callers that will modify content also bump the owner's internal
// state counter when that option is on.
void TSQLRestStorage::StorageLock(bool willModifyContent, std::string_view msg) {
  fStorageCriticalSection.lock();
  const int32_t count = ++fStorageCriticalSectionCount;
  if (fStorageLockLogTrace || count > 1)
    TSQLLog::Add()->Log(sllTrace, "StorageLock % [%] %", fStoredClass->Name(), msg, count);
  if (willModifyContent && fStorageLockShouldIncreaseOwnerInternalState && fOwner != nullptr)
    fOwner->InternalStateCounter().fetch_add(1);
}

// An unlock without a matching lock throws before touching the mutex; the counter drops before the
// unlock, so it never counts a thread that no longer holds the lock.
void TSQLRestStorage::StorageUnLock() {
  const int32_t count = fStorageCriticalSectionCount.load();
  if (count <= 0) throw EORMException("%.StorageUnLock with CS=%", ClassName(), count);
  --fStorageCriticalSectionCount;
  if (fStorageLockLogTrace)
    TSQLLog::Add()->Log(sllTrace, "StorageUnlock % %", fStoredClass->Name(), count - 1);
  fStorageCriticalSection.unlock();
}

// Accepts only the model's two full-SELECT texts, rewriting the RowID spelling into the ID one;
// any other statement gives false.
bool TSQLRestStorage::AdaptSQLForEngineList(RawUTF8& sql) {
  const TSQLModelRecordPropertiesSQL& s = fStoredClassProps->SQL;
  if (IdemPropNameU(sql, s.SelectAllWithRowID)) {
    sql = s.SelectAllWithID;
    return true;
  }
  return IdemPropNameU(sql, s.SelectAllWithID);
}

// Works on a copy, so a declined statement leaves sql untouched; nullptr means this storage does
// not answer it.
TSQLRest* TSQLRestStorage::InternalAdaptSQL(int tableModelIndex, RawUTF8& sql) {
  if (tableModelIndex != fStoredTableIndex) return nullptr;
  RawUTF8 adapted = sql;
  if (!AdaptSQLForEngineList(adapted)) return nullptr;
  sql = std::move(adapted);
  return this;
}

// =============================================================================================
// TSQLRestStorageExternal: construction

struct TSQLRestStorageExternal::TSessionTransaction {
  uint32_t Session = 0;
  std::thread::id Thread;
  // Owned here; EndTransaction moves it out under Lock and destroys it, so no statement can reach
  // it once the transaction is over.
  std::unique_ptr<TSQLDBConnection> Connection;
  std::recursive_mutex Lock;  // held by the statement (or cursor) using the connection
  // Refreshed each time the session acquires the connection; the watchdog rolls back once it is
  // older than the idle limit.
  std::atomic<int64_t> LastUse{0};
  // Set before the connection is released; AcquireConnection checks it after taking Lock, because
  // the transaction may end between reading fTransaction and locking.
  bool Ended = false;  // guarded by Lock
};

// The sorted IDs of the table and the counters that tell a list whether they describe what
// the database holds. Every write that can change the IDs counts itself in Started before its
// statement runs and in Finished once it committed (or failed), after applying its change here:
// the IDs describe the table exactly while Started == Finished, and a list whose page was read
// while Started did not move read the table they describe.
struct TSQLRestStorageExternal::TIDDirectory {
  static constexpr uint64_t kMinOffset = 1000;  // shallower pages cost little with OFFSET
  // After a load finds more than MaxRows IDs, no new load is tried for a minute.
  static constexpr int64_t kOversizeRetryMs = 60000;
  // After a load that writes made useless, the next waits this long, twice as long after each
  // further one up to the most: under steady writes every load would be thrown away, and each
  // reads the whole ID column (a result that also scatters the server's heap).
  static constexpr int64_t kRacedRetryMs = 1000;
  // With these values the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds; a successful load
  // resets the sequence.
  static constexpr int64_t kRacedRetryMostMs = 60000;
  // A load starts only once the table has had no write for this long: while writes keep
  // coming, a deep page would fall back to OFFSET anyway (it needs no write in flight), and
  // loads racing them would mostly be thrown away.
  static constexpr int64_t kQuietBeforeLoadMs = 1000;

  std::shared_mutex Lock;
  std::vector<TID> IDs;         // ascending; guarded by Lock
  bool Valid = false;           // guarded by Lock
  bool Loading = false;         // guarded by Lock
  int64_t OversizeUntilMs = 0;  // guarded by Lock: no load before then
  int64_t RacedUntilMs = 0;     // guarded by Lock: no load before then
  int64_t RacedWaitMs = 0;      // guarded by Lock: the wait after the next useless load
  // 0 turns the directory off: both EngineListPaged and LoadIDDirectory give up at once.
  std::atomic<size_t> MaxRows{2000000};
  // Started rises before a write's statement, Finished after its change was applied under Lock;
  // their difference is the number of writes in flight, an open session transaction included.
  std::atomic<uint64_t> Started{0};
  std::atomic<uint64_t> Finished{0};  // increased under Lock
  // Written relaxed: it is only compared with QuietMs to time loads, never used to decide whether
  // the IDs are right.
  std::atomic<int64_t> LastWriteMs{0};
  std::atomic<int64_t> QuietMs{kQuietBeforeLoadMs};
  // Pages answered through the directory, reported by IDDirectoryPages.
  std::atomic<int64_t> Pages{0};

  enum TChange : uint8_t { chUnknown, chAdded, chDeleted, chAbsent };

  // The swap with an empty vector also frees the memory, which clear would keep; with up to
  // MaxRows IDs that can be large.
  void Drop() {  // REQUIRES: Lock held exclusively
    Valid = false;
    std::vector<TID>().swap(IDs);
  }
  // Must run before the write's statement: a list that saw Started unchanged across its read then
  // knows that no write slipped in.
  void Begin() {
    Started.fetch_add(1);
    LastWriteMs.store(NowMs(), std::memory_order_relaxed);
  }
  // Applies one finished write. With IDs [3,5,9]: an add of 7 gives [3,5,7,9]; an add of 5 or a
  // delete of 4 drops the directory; an absent 4 keeps it.
  void End(TChange change, TID id) {
    std::unique_lock<std::shared_mutex> lock(Lock);
    if (Valid) {
      // Two writes of one ID may finish in another order than they committed: any change that
      // does not fit (an add of a present ID, a delete of an absent one) drops the directory.
      const auto at = std::lower_bound(IDs.begin(), IDs.end(), id);
      const bool present = at != IDs.end() && *at == id;
      switch (change) {
        case chAdded:
          // Growing past MaxRows drops it, so the directory never holds more IDs than a load would
          // accept.
          if (present || IDs.size() >= MaxRows.load())
            Drop();
          else
            IDs.insert(at, id);
          break;
        case chDeleted:
          if (present)
            IDs.erase(at);
          else
            Drop();
          break;
        case chAbsent:
          if (present) Drop();
          break;
        case chUnknown:
          Drop();
          break;
      }
    }
    // Counted whether or not the directory is valid, so every Begin has its End and the counters
    // balance again.
    Finished.fetch_add(1);
  }
};

// One write of the storage that may change its IDs (see TIDDirectory). Unless told what it
// changed, it drops the directory: an exception or an unforeseen path never leaves it stale.
class TSQLRestStorageExternal::TIDWriteScope {
 public:
  // Begin on construction and End in the destructor, so every write path, exceptions included,
  // balances the counters.
  explicit TIDWriteScope(TSQLRestStorageExternal& storage) : fDirectory(*storage.fIDDirectory) {
    fDirectory.Begin();
  }
  // Without a call to Added, Deleted or Absent the change stays chUnknown and End drops the
  // directory.
  ~TIDWriteScope() { fDirectory.End(fChange, fID); }
  TIDWriteScope(const TIDWriteScope&) = delete;
  TIDWriteScope& operator=(const TIDWriteScope&) = delete;

  void Added(TID id) { Set(TIDDirectory::chAdded, id); }
  void Deleted(TID id) { Set(TIDDirectory::chDeleted, id); }
  // A delete of `id` that found no row.
  void Absent(TID id) { Set(TIDDirectory::chAbsent, id); }

 private:
  void Set(TIDDirectory::TChange change, TID id) {
    fChange = change;
    fID = id;
  }
  TIDDirectory& fDirectory;
  TIDDirectory::TChange fChange = TIDDirectory::chUnknown;
  TID fID = 0;
};

TSQLRestStorageExternal::TSQLRestStorageExternal(const TSQLRecordClass* aClass,
                                                 TSQLRestServer* aServer)
    : TSQLRestStorage(aClass, aServer), fProperties(nullptr) {
  fIDDirectory = std::make_unique<TIDDirectory>();
  auto log = TSQLLog::Enter("Create %", aClass->Name());
  // nullptr when the server is of another class; FlushOwnerCache then does nothing.
  fOwnerDB = dynamic_cast<TSQLRestServerDB*>(aServer);
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  fProperties = mapping.ConnectionProperties;
  fTableName = mapping.TableName;
  if (fProperties == nullptr)
    throw EORMException("%.Create: no external DB defined for %", ClassName(), aClass->Name());
  TSQLLog::Add()->Log(sllInfo, "% % Server=%", aClass->Name(), fProperties->EngineName(),
                      aServer->ClassName());
  const TSQLRecordProperties& props = *fStoredClassRecordProps;
  // A single sftDateTimeMS field makes every prepared statement force dates with milliseconds;
  // field names that are SQL keywords only log a warning.
  for (int i = 0; i < props.Fields.Count(); ++i) {
    const TSQLPropInfo& f = props.Fields[i];
    if (f.SQLFieldType == sftDateTimeMS) fHasDateTimeMS = true;
    if (!COPIABLE_FIELDS.Has(f.SQLFieldType)) continue;
    const RawUTF8& external = mapping.FieldNameByIndex(i);
    if (fProperties->IsSQLKeyword(external)) {
      TSQLLog::Add()->Log(sllWarning, "%.%: Field name \"%\" is not compatible with %",
                          aClass->Name(), f.Name, external, fProperties->DBMSEngineName());
      TSQLLog::Add()->Log(sllWarning, "-> you should better use MapAutoKeywordFields");
    }
  }
  // The stored spelling of the table name: lookups are case-insensitive, statements use it.
  {
    TRawUTF8DynArray tables;
    fProperties->GetTableNames(tables);
    for (const RawUTF8& t : tables)
      if (IdemPropNameU(t, fTableName)) {
        fTableName = t;
        break;
      }
  }
  ReadFields();
  // No columns read back means the table is missing: it is created with the row ID as a 64-bit
  // primary key first, then one column per copiable field. Text columns take the field width,
  // negative widths becoming 0; other types get width 0.
  if (fFieldsExternal.empty() && !mapping.Options.Has(rpmNoCreateMissingTable)) {
    TSQLDBColumnCreateDynArray columns;
    TSQLDBColumnCreate id;
    id.DBType = ftInt64;
    id.Name = mapping.RowIDFieldName;
    id.Unique = true;
    id.NonNullable = true;
    id.PrimaryKey = true;
    columns.push_back(id);
    for (int i = 0; i < props.Fields.Count(); ++i) {
      const TSQLPropInfo& f = props.Fields[i];
      if (!COPIABLE_FIELDS.Has(f.SQLFieldType)) continue;
      TSQLDBColumnCreate c;
      c.DBType = ExternalTypeOfKind(f.SQLFieldTypeStored);
      c.Name = mapping.FieldNameByIndex(i);
      c.Width = c.DBType == ftUTF8 ? static_cast<uint32_t>(std::max(0, f.FieldWidth)) : 0;
      c.Unique = f.Attributes.Has(aIsUnique);
      columns.push_back(c);
    }
    // DDLForEngine adds the MySQL adjustments; after a successful statement the columns are read
    // again, and still none throws.
    const RawUTF8 sql = DDLForEngine(fProperties->SQLCreate(fTableName, columns, false));
    if (ExecuteDDL(sql)) ReadFields();
    if (fFieldsExternal.empty())
      throw EORMException(
          "%.Create: external table creation % failed: GetFields() returned nil - SQL=\"%\"",
          ClassName(), fTableName, sql);
    // A fresh table already has every column, so the missing-field pass below is skipped.
    fTableJustCreated = true;
  }
  FieldsInternalInit();
  // Adds a column for each copiable field the external table lacks, comparing names as
  // rpmMissingFieldNameCaseSensitive says; the first failing statement throws, leaving columns
  // added before it in place.
  if (!fTableJustCreated && !mapping.Options.Has(rpmNoCreateMissingField)) {
    bool added = false;
    for (int i = 0; i < props.Fields.Count(); ++i) {
      const TSQLPropInfo& f = props.Fields[i];
      if (!COPIABLE_FIELDS.Has(f.SQLFieldType)) continue;
      const RawUTF8& external = mapping.FieldNameByIndex(i);
      const bool caseSensitive = mapping.Options.Has(rpmMissingFieldNameCaseSensitive);
      bool found = false;
      for (const TSQLDBColumnDefine& c : fFieldsExternal)
        if (caseSensitive ? c.ColumnName == external : IdemPropNameU(c.ColumnName, external)) {
          found = true;
          break;
        }
      if (found) continue;
      TSQLDBColumnCreate c;
      c.DBType = ExternalTypeOfKind(f.SQLFieldTypeStored);
      c.Name = external;
      c.Width = c.DBType == ftUTF8 ? static_cast<uint32_t>(std::max(0, f.FieldWidth)) : 0;
      c.Unique = f.Attributes.Has(aIsUnique);
      const RawUTF8 sql = DDLForEngine(fProperties->SQLAddColumn(fTableName, c));
      if (!ExecuteDDL(sql))
        throw EORMException("%.Create: %: unable to create external missing field %.% - SQL=\"%\"",
                            ClassName(), aClass->Name(), fTableName, external, sql);
      added = true;
    }
    // The columns and both index maps are refreshed only when something was added.
    if (added) {
      ReadFields();
      FieldsInternalInit();
    }
  }
  // Precomputed statements: the row ID first in the one-row SELECT, last in the full scan.
  const RawUTF8& rowID = mapping.RowIDFieldName;
  RawUTF8 simple = rowID;
  for (const TSQLPropInfo* f : props.SimpleFields)
    simple += "," + mapping.FieldNameByIndex(f->PropertyIndex);
  fSelectOneDirectSQL = "select " + simple + " from " + fTableName + " where " + rowID + "=?";
  // The cursor relies on this order: field columns as InsertSet lists them, then the row ID last,
  // which Column reads for the hidden ID.
  fSelectAllDirectSQL = "select " + mapping.SQL.InsertSet + "," + rowID + " from " + fTableName;
  // Blob names joined with commas, e.g. "Photo,Doc" and "Photo=?,Doc=?".
  for (const TSQLPropInfo* f : props.BlobFields) {
    const RawUTF8& name = mapping.FieldNameByIndex(f->PropertyIndex);
    if (!fRetrieveBlobFieldsSQL.empty()) {
      fRetrieveBlobFieldsSQL += ',';
      fUpdateBlobFieldsSQL += ',';
    }
    fRetrieveBlobFieldsSQL += name;
    fUpdateBlobFieldsSQL += name + "=?";
  }
  // Written against the class's table and passed through the rewriting; when that declines, a
  // direct text on the external table is used.
  fSelectTableHasRowsSQL = "select ID from " + props.SQLTableName + " limit 1";
  if (!AdaptSQLForEngineList(fSelectTableHasRowsSQL))
    fSelectTableHasRowsSQL = "select " + rowID + " from " + fTableName + " limit 1";
}

TSQLRestStorageExternal::~TSQLRestStorageExternal() { StopBackgroundWork(); }

// Order matters: the flag is set under fTransactionLock so the watchdog sees it after its wait,
// and the thread is joined before the transaction is taken, since the watchdog may be rolling it
// back. An open transaction is then rolled back under its own Lock, which waits for a statement
// still using it.
void TSQLRestStorageExternal::StopBackgroundWork() {
  {
    std::lock_guard<std::mutex> lock(fTransactionLock);
    fWatchdogStop = true;
  }
  fWatchdogWake.notify_all();
  if (fWatchdog.joinable()) fWatchdog.join();
  std::shared_ptr<TSessionTransaction> t;
  {
    std::lock_guard<std::mutex> lock(fTransactionLock);
    t = std::move(fTransaction);
    fTransaction.reset();
    fTransactionOpen.store(false, std::memory_order_release);
  }
  if (t) {
    std::lock_guard<std::recursive_mutex> lock(t->Lock);
    try {
      if (t->Connection && t->Connection->InTransaction()) t->Connection->Rollback();
    } catch (const std::exception& e) {
      TSQLLog::Add()->Log(sllError, "%.Destroy rollback: %", ClassName(), e);
    }
    t->Ended = true;
    t->Connection.reset();
    // Balances the Begin that TransactionBegin counted for the open transaction.
    fIDDirectory->End(TIDDirectory::chUnknown, 0);
  }
}

// nullptr when the table has no static storage or one of another class.
TSQLRestStorageExternal* TSQLRestStorageExternal::Instance(const TSQLRecordClass& aClass,
                                                           TSQLRestServer& aServer) {
  const int index = aServer.Model().GetTableIndex(&aClass);
  return dynamic_cast<TSQLRestStorageExternal*>(aServer.GetStaticTableIndex(index));
}

TSQLDBConnectionProperties* TSQLRestStorageExternal::ConnectionProperties(
    const TSQLRecordClass& aClass, TSQLRestServer& aServer) {
  TSQLRestStorageExternal* storage = Instance(aClass, aServer);
  return storage != nullptr ? storage->fProperties : nullptr;
}

void TSQLRestStorageExternal::ReadFields() {
  fFieldsExternal.clear();
  RawUTF8 name = fTableName;
  // Backquotes and double quotes are removed only for GetFields; fTableName keeps them for
  // statements.
  name.erase(std::remove(name.begin(), name.end(), '`'), name.end());
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  fProperties->GetFields(name, fFieldsExternal);
  if (TSQLLog::Family().IsLogged(sllDebug)) {
    RawUTF8 list;
    for (const TSQLDBColumnDefine& c : fFieldsExternal)
      list += (list.empty() ? "" : ",") + c.ColumnName + ":" + c.ColumnTypeNative;
    TSQLLog::Add()->Log(sllDebug, "GetFields % [%]", fTableName, list);
  }
}

// Internal index -1 stands for the row ID and sits at slot 0 of fFieldsInternalToExternal; indexes
// below -1 are columns the class does not map, and they stay -1. Example: external columns ID,
// Name, Age mapped to -1, 0, 1 give internal-to-external [0, 1, 2].
void TSQLRestStorageExternal::FieldsInternalInit() {
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const int count = fStoredClassRecordProps->Fields.Count();
  fFieldsExternalToInternal.assign(fFieldsExternal.size(), -1);
  fFieldsInternalToExternal.assign(static_cast<size_t>(count + 1), -1);
  for (size_t i = 0; i < fFieldsExternal.size(); ++i) {
    const int j = mapping.ExternalToInternalIndex(fFieldsExternal[i].ColumnName);
    if (j < -1) continue;
    fFieldsExternalToInternal[i] = j;
    fFieldsInternalToExternal[static_cast<size_t>(j + 1)] = static_cast<int>(i);
  }
}

// Any field outside the map gives -1, including -2 and below, whose slot wraps to a huge value.
int TSQLRestStorageExternal::InternalToExternalIndex(int field) const {
  const size_t slot = static_cast<size_t>(field + 1);
  return slot < fFieldsInternalToExternal.size() ? fFieldsInternalToExternal[slot] : -1;
}

// Prefers the type the database reports; ftUnknown there, or no external column, falls back to the
// class kind, and both the row ID (-1) and an ftUnknown kind become ftInt64.
TSQLDBFieldType TSQLRestStorageExternal::ExternalType(int field) const {
  const int e = InternalToExternalIndex(field);
  if (e >= 0) {
    const TSQLDBFieldType t = fFieldsExternal[static_cast<size_t>(e)].ColumnType;
    if (t != ftUnknown) return t;
  }
  if (field < 0) return ftInt64;
  return ExternalTypeOfKind(fStoredClassRecordProps->Fields[field].SQLFieldTypeStored) == ftUnknown
             ? ftInt64
             : ExternalTypeOfKind(fStoredClassRecordProps->Fields[field].SQLFieldTypeStored);
}

// On MySQL, for a millisecond field Created, "Created datetime" becomes "Created datetime(3)"; a
// match already followed by "(" is left alone, and so is one inside a longer name such as
// "XCreated datetime".
RawUTF8 TSQLRestStorageExternal::DDLForEngine(RawUTF8 sql) const {
  if (fProperties->DBMS() != dMySQL) return sql;
  // A plain datetime drops the milliseconds: columns that keep them get three decimals.
  const TSQLRecordProperties& props = *fStoredClassRecordProps;
  for (int i = 0; i < props.Fields.Count(); ++i) {
    if (props.Fields[i].SQLFieldTypeStored != sftDateTimeMS) continue;
    const RawUTF8 column = fStoredClassProps->ExternalDB.FieldNameByIndex(i) + " datetime";
    for (size_t p = sql.find(column); p != RawUTF8::npos; p = sql.find(column, p + 1)) {
      const size_t end = p + column.size();
      const bool startsName = p == 0 || sql[p - 1] == ' ' || sql[p - 1] == '(' || sql[p - 1] == ',';
      if (startsName && (end == sql.size() || sql[end] != '(')) sql.insert(end, "(3)");
    }
  }
  // "utf8" is the 3-byte character set on MariaDB: it refuses characters outside the basic
  // plane. New text columns take the 4-byte one.
  static constexpr std::string_view kOld = " character set UTF8";
  static constexpr std::string_view kNew = " character set utf8mb4";
  // The search resumes after the replacement, so the new text is never matched again; the match is
  // case-sensitive.
  for (size_t p = sql.find(kOld); p != RawUTF8::npos; p = sql.find(kOld, p + kNew.size()))
    sql.replace(p, kOld.size(), kNew);
  return sql;
}

// ExecuteWrite gives -1 for any failure; a DDL statement that ran reports 0 or more.
bool TSQLRestStorageExternal::ExecuteDDL(const RawUTF8& sql) {
  TSQLLog::Add()->Log(sllDB, "% %", fTableName, sql);
  return ExecuteWrite(sql, nullptr) >= 0;
}

// =============================================================================================
// Connections and statements

void TSQLRestStorageExternal::AcquireConnection(TConnectionUse& use) {
  // Without a session transaction (the usual case) no lock of this storage is taken here.
  std::shared_ptr<TSessionTransaction> t;
  // The atomic flag spares each statement the fTransactionLock; the shared_ptr keeps the
  // transaction alive even if it ends meanwhile.
  if (fTransactionOpen.load(std::memory_order_acquire)) t = CurrentTransaction();
  if (t) {
    const TSQLRestServerURIContext* ctxt = TSQLRestServerURIContext::CurrentServiceContext();
    const bool sameThread = std::this_thread::get_id() == t->Thread;
    // The session's own requests match by their context; a call on the opening thread matches when
    // it has no context or when the transaction was opened without authentication.
    const bool mine =
        (ctxt != nullptr && ctxt->Session == t->Session) ||
        (sameThread && (ctxt == nullptr || t->Session == CONST_AUTHENTICATION_NOT_USED));
    if (mine) {
      // The lock moves into use and is held until use is destroyed, so EndTransaction waits for
      // the statement; Ended is checked after locking since the transaction may have ended in
      // between.
      std::unique_lock<std::recursive_mutex> lock(t->Lock);
      if (!t->Ended && t->Connection) {
        t->LastUse.store(NowMs());
        use.Connection = t->Connection.get();
        use.Lock = std::move(lock);
        use.Pin = t;
        return;
      }
    }
  }
  // Otherwise a connection pinned on this thread comes first, then the pool's connection for the
  // thread; other sessions run there even while a session transaction is open.
  use.Connection = ThreadPinnedConnection(fProperties);
  if (use.Connection == nullptr) use.Connection = fProperties->ThreadSafeConnection();
  if (use.Connection == nullptr)
    throw ESQLDBException("%: no connection for this thread", ClassName());
}

// Never throws: failures are logged and give nullptr, so callers only test the result. A
// connection is acquired first when use holds none.
ISQLDBStatement TSQLRestStorageExternal::Prepare(TConnectionUse& use, const RawUTF8& sql,
                                                 bool expectResults) {
  try {
    if (use.Connection == nullptr) AcquireConnection(use);
    ISQLDBStatement stmt = use.Connection->NewStatementPrepared(sql, expectResults, true);
    if (stmt && fHasDateTimeMS) stmt->SetForceDateWithMS(true);
    return stmt;
  } catch (const std::exception& e) {
    LogFailure(sql, e);
    return nullptr;
  }
}

// ExtractInlineParameters turns each ":(value):" in sql into a ? and returns the values with their
// types; they are bound 1-based in order. Only the first 64 can be marked null by the bitset, and
// an empty blob is bound as NULL.
ISQLDBStatement TSQLRestStorageExternal::PrepareInlined(TConnectionUse& use, const RawUTF8& sql,
                                                        bool expectResults) {
  std::vector<TSQLParamType> types;
  TRawUTF8DynArray values;
  int maxParam = 0;
  std::bitset<64> nulls;
  const RawUTF8 generic = ExtractInlineParameters(sql, types, values, maxParam, nulls);
  ISQLDBStatement stmt = Prepare(use, generic, expectResults);
  if (!stmt) return nullptr;
  try {
    for (int i = 0; i < maxParam; i++) {
      const size_t k = static_cast<size_t>(i);
      if (i < 64 && nulls.test(k)) {
        stmt->BindNull(i + 1);
        continue;
      }
      switch (types[k]) {
        case sptInteger:
          stmt->Bind(i + 1, static_cast<int64_t>(GetInt64(values[k].c_str())));
          break;
        case sptFloat:
          stmt->Bind(i + 1, GetExtended(values[k].c_str()));
          break;
        case sptText:
          stmt->BindTextU(i + 1, values[k]);
          break;
        case sptBlob:
          if (values[k].empty())
            stmt->BindNull(i + 1);
          else
            stmt->BindBlob(i + 1, values[k]);
          break;
        case sptDateTime:
          stmt->BindDateTime(i + 1, Iso8601ToDateTime(values[k]));
          break;
        default:
          // An unknown type throws here and is caught below, so the statement is dropped and
          // nullptr returned.
          throw ESQLDBException("%.PrepareInlined: unrecognized parameter % in \"%\"", ClassName(),
                                i, generic);
      }
    }
  } catch (const std::exception& e) {
    LogFailure(generic, e);
    return nullptr;
  }
  return stmt;
}

void TSQLRestStorageExternal::LogFailure(std::string_view context, const std::exception& e) {
  TSQLLog::Add()->Log(sllError, "%.% % for %", ClassName(), fTableName, e, SQLTextForLog(context));
}

// Returns the update count, or -1 for any failure, with the message in *error when asked. bind
// runs after prepare and before execute; the connection, and a session transaction's lock if any,
// is held until use leaves scope.
int64_t TSQLRestStorageExternal::ExecuteWrite(const RawUTF8& sql,
                                              const std::function<void(TSQLDBStatement&)>& bind,
                                              RawUTF8* error) {
  TConnectionUse use;
  ISQLDBStatement stmt;
  try {
    AcquireConnection(use);
    stmt = use.Connection->NewStatementPrepared(sql, false, true);
    if (!stmt) throw ESQLDBException("%: nothing to run", ClassName());
    if (bind) bind(*stmt);
    stmt->ExecutePrepared();
    return stmt->UpdateCount();
  } catch (const std::exception& e) {
    if (use.Connection != nullptr) use.Connection->NotifyError(e);
    LogFailure(sql, e);
    if (error != nullptr) *error = e.what();
    return -1;
  }
}

// Writes here bypass the local engine, so its cached results are flushed after them.
void TSQLRestStorageExternal::FlushOwnerCache() {
  if (fOwnerDB != nullptr) fOwnerDB->FlushInternalDBCache();
}

// Copies the shared_ptr under the lock: the caller keeps a live object even if EndTransaction
// resets fTransaction right after.
std::shared_ptr<TSQLRestStorageExternal::TSessionTransaction>
TSQLRestStorageExternal::CurrentTransaction() {
  std::lock_guard<std::mutex> lock(fTransactionLock);
  return fTransaction;
}

// =============================================================================================
// IDs

bool TSQLRestStorageExternal::ReadMaxID() {
  // An empty table, whose max is NULL, sets the counter to 0, so the first generated ID is 1; a
  // failure leaves the counter's known state as it was.
  TConnectionUse use;
  const RawUTF8 sql =
      "select max(" + fStoredClassProps->ExternalDB.RowIDFieldName + ") from " + fTableName;
  ISQLDBStatement stmt = Prepare(use, sql, true);
  if (!stmt) return false;
  try {
    stmt->ExecutePrepared();
    TID max = 0;
    if (stmt->Step() && !stmt->ColumnNull(0)) max = stmt->ColumnInt(0);
    fEngineLockedMaxID = max;
    fEngineMaxIDKnown = true;
    return true;
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure(sql, e);
    return false;
  }
}

TID TSQLRestStorageExternal::EngineLockedNextID() {
  // Never guessed: without a successful max(ID) the counter stays unknown and no ID is given.
  if ((!fEngineMaxIDKnown || fEngineAddUseSelectMaxID) && !ReadMaxID()) return 0;
  // Every caller holds the storage lock. Example: a maximum of 41 hands out 42 and leaves 42 as
  // the counter; at INT64_MAX - 1 no ID is left and 0 comes back, which callers treat as failure.
  if (fEngineLockedMaxID >= INT64_MAX - 1) {
    TSQLLog::Add()->Log(sllError, "%.EngineLockedNextID: % has no ID left", ClassName(),
                        fTableName);
    return 0;
  }
  return ++fEngineLockedMaxID;
}

// =============================================================================================
// Adds and updates

TID TSQLRestStorageExternal::ExecuteFromJSON(const RawUTF8& sentData, TSQLOccasion occasion,
                                             TID updatedID) {
  // Only inserts and updates are taken, and an update needs a positive ID.
  if (occasion != soInsert && occasion != soUpdate)
    throw EORMException("%.ExecuteFromJSON(%,Occasion=%)?", ClassName(), fStoredClass->Name(),
                        static_cast<int>(occasion));
  if (occasion == soUpdate && updatedID <= 0)
    throw EORMException("%.ExecuteFromJSON(%,soUpdate,UpdatedID=%)", ClassName(),
                        fStoredClass->Name(), updatedID);
  TJSONObjectDecoder decoder;
  // A blank body decodes to no fields: an insert then stores only the ID, and an update returns at
  // once below.
  if (!IsBlank(sentData)) {
    try {
      decoder.Decode(sentData, pNonQuoted, 0, true, fStoredClassRecordProps);
    } catch (const EParsingException& e) {
      TSQLLog::Add()->Log(sllError, "%.ExecuteFromJSON(%): %", ClassName(), fTableName, e);
      return 0;
    }
  }
  const TSQLRecordProperties& props = *fStoredClassRecordProps;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const int idField = decoder.FindFieldName("ID");
  // An update body that carries an ID must name the row being updated.
  if (occasion == soUpdate && idField >= 0 && decoder.DecodedRowID != updatedID) {
    TSQLLog::Add()->Log(sllError, "%.ExecuteFromJSON(%): the body names another row", ClassName(),
                        fTableName);
    return 0;
  }
  // The columns to write, without the ID.
  struct TColumn {
    // Name and Value point into the mapping and the decoder, both alive for the whole call.
    const RawUTF8* Name;
    TSQLDBFieldType Type;
    const RawUTF8* Value;
    bool Null;
  };
  std::vector<TColumn> columns;
  // Every decoded field but the ID must map to an external column, or the call throws; Null marks
  // a JSON null.
  for (int f = 0; f < decoder.FieldCount; ++f) {
    if (f == idField) continue;
    const RawUTF8& name = decoder.FieldNames[static_cast<size_t>(f)];
    const int field = props.Fields.IndexByName(name);
    const int external = InternalToExternalIndex(field);
    if (field < 0 || external < 0)
      throw ESQLDBException("%.JSONDecodedPrepareToSQL(%): No column for \"%\" field in table %",
                            ClassName(), fStoredClass->Name(), name, fTableName);
    columns.push_back({&mapping.FieldNameByIndex(field), ExternalType(field),
                       &decoder.FieldValues[static_cast<size_t>(f)],
                       decoder.FieldTypeApproximation[static_cast<size_t>(f)] == ftaNull});
  }
  // Nothing to write, so the update succeeds without a statement; updates of 63 or more columns
  // are refused.
  if (occasion == soUpdate && columns.empty()) return updatedID;
  if (occasion == soUpdate && columns.size() >= 63)
    throw ESQLDBException("Too many fields for %.JSONDecodedPrepareToSQL", ClassName());
  const RawUTF8& rowID = mapping.RowIDFieldName;
  RawUTF8 sql;
  // With fields Name, Age: "insert into T (ID,Name,Age) values (?,?,?)" or "update T set
  // Name=?,Age=? where ID=?"; the binding below follows these orders.
  if (occasion == soInsert) {
    sql = "insert into " + fTableName + " (" + rowID;
    for (const TColumn& c : columns) sql += "," + *c.Name;
    sql += ") values (?";
    for (size_t i = 0; i < columns.size(); ++i) sql += ",?";
    sql += ")";
  } else {
    sql = "update " + fTableName + " set ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + *columns[i].Name + "=?";
    sql += " where " + rowID + "=?";
  }
  // Only the ID is handed out under the storage lock: the statement itself runs on the calling
  // thread's connection, so that adds of several threads commit in parallel. A table whose IDs
  // are read back with max(ID) on every add keeps the lock around the statement, as an ID it
  // hands out is only reserved once its row is stored.
  std::optional<TLockGuard> wholeLock;
  if (fEngineAddUseSelectMaxID) wholeLock.emplace(*this, false, "ExecuteFromJson");
  TID id = updatedID;
  bool generated = false;
  if (occasion == soInsert) {
    // A client-given ID must lie between 1 and INT64_MAX - 1; otherwise the next ID is handed out
    // under the storage lock, which is released before the statement unless wholeLock holds it.
    if (idField >= 0) {
      id = decoder.DecodedRowID;
      if (id <= 0 || id >= INT64_MAX) {
        TSQLLog::Add()->Log(sllError, "%.ExecuteFromJSON(%): invalid ID", ClassName(), fTableName);
        return 0;
      }
    } else {
      TLockGuard lock(*this, false, "ExecuteFromJson");
      id = EngineLockedNextID();
      if (id == 0) return 0;
      generated = true;
    }
  }
  // At most two attempts: a duplicate key on a generated ID retries once, and every other failure
  // returns 0.
  for (int attempt = 0;; ++attempt) {
    RawUTF8 error;
    const int64_t changed = ExecuteWrite(
        sql,
        [&](TSQLDBStatement& stmt) {
          int param = 1;
          if (occasion == soInsert) stmt.Bind(param++, static_cast<int64_t>(id));
          for (const TColumn& c : columns) {
            if (c.Null)
              stmt.BindNull(param++, paramIn, c.Type);
            else
              stmt.Bind(param++, c.Type, *c.Value, true);
          }
          if (occasion == soUpdate) stmt.Bind(param, static_cast<int64_t>(id));
        },
        &error);
    if (changed > 0) break;
    if (changed == 0) return 0;  // an update of a row that does not exist
    // Another writer took the generated ID: read the maximum again and retry once.
    if (generated && attempt == 0 && IsDuplicateKeyError(error)) {
      TLockGuard lock(*this, false, "ExecuteFromJson");
      // IDs handed to adds still in flight are above the stored maximum: never hand them again.
      const TID handedOut = fEngineMaxIDKnown ? fEngineLockedMaxID : 0;
      if (!ReadMaxID()) return 0;
      // Example: with 50 handed out and a re-read maximum of 47, the counter stays 50 and the
      // retry gets 51; a re-read maximum of 60 gives 61.
      if (handedOut > fEngineLockedMaxID) fEngineLockedMaxID = handedOut;
      id = EngineLockedNextID();
      if (id == 0) return 0;
      continue;
    }
    return 0;
  }
  // A client-given ID above the counter moves it up, so later generated IDs stay clear of it; an
  // unknown counter is left for the next max(ID) read.
  if (occasion == soInsert && idField >= 0) {
    TLockGuard lock(*this, false, "ExecuteFromJson");
    if (fEngineMaxIDKnown && id > fEngineLockedMaxID) fEngineLockedMaxID = id;
  }
  return id;
}

TID TSQLRestStorageExternal::EngineAdd(int tableModelIndex, const RawUTF8& sentData) {
  if (tableModelIndex < 0 || tableModelIndex != fStoredTableIndex) return 0;
  TID id = 0;
  {
    // The batch state is read under the storage lock, and a batched row's ID is handed out under
    // it too; a direct add leaves the lock before ExecuteFromJSON runs.
    TLockGuard lock(*this, true, "EngineAdd");
    if (fBatchMethod != mNone) {
      // A batch of another verb refuses adds.
      if (fBatchMethod != mPOST) return 0;
      TJSONObjectDecoder decoder;
      try {
        decoder.Decode(sentData, pNonQuoted, 0, true, fStoredClassRecordProps);
      } catch (const EParsingException& e) {
        TSQLLog::Add()->Log(sllError, "%.EngineAdd(%): %", ClassName(), fTableName, e);
        return 0;
      }
      // The row keeps its decoded names, texts and null marks; its ID is handed out and returned
      // now, though the row reaches the database only in InternalBatchStop.
      TBatchRow row;
      const int idField = decoder.FindFieldName("ID");
      for (int f = 0; f < decoder.FieldCount; ++f) {
        if (f == idField) continue;
        const RawUTF8& name = decoder.FieldNames[static_cast<size_t>(f)];
        const int field = fStoredClassRecordProps->Fields.IndexByName(name);
        if (field < 0 || InternalToExternalIndex(field) < 0) {
          TSQLLog::Add()->Log(sllError, "%.EngineAdd(%): no column for %", ClassName(), fTableName,
                              name);
          return 0;
        }
        row.Names.push_back(name);
        row.Values.push_back(decoder.FieldValues[static_cast<size_t>(f)]);
        row.Nulls.push_back(decoder.FieldTypeApproximation[static_cast<size_t>(f)] == ftaNull);
      }
      if (idField >= 0) {
        id = decoder.DecodedRowID;
        if (id <= 0 || id >= INT64_MAX) return 0;
        if (fEngineMaxIDKnown && id > fEngineLockedMaxID) fEngineLockedMaxID = id;
      } else {
        id = EngineLockedNextID();
        if (id == 0) return 0;
      }
      row.ID = id;
      fBatchRows.push_back(std::move(row));
      return id;
    }
  }
  {
    // The directory learns the ID only on success; a failed add leaves chUnknown and drops it.
    TIDWriteScope ids(*this);
    id = ExecuteFromJSON(sentData, soInsert, 0);
    if (id > 0) ids.Added(id);
  }
  if (id > 0) FlushOwnerCache();
  return id;
}

bool TSQLRestStorageExternal::EngineUpdate(int tableModelIndex, TID id, const RawUTF8& sentData) {
  if (id <= 0 || tableModelIndex < 0 || tableModelIndex != fStoredTableIndex) return false;
  {
    // Only the batch check needs the lock; updates never change IDs, so no directory scope is
    // opened.
    TLockGuard lock(*this, true, "EngineUpdate");
    if (fBatchMethod != mNone) return false;  // only adds are collected
  }
  const bool ok = ExecuteFromJSON(sentData, soUpdate, id) == id;
  if (ok) FlushOwnerCache();
  return ok;
}

bool TSQLRestStorageExternal::EngineDelete(int tableModelIndex, TID id) {
  if (id <= 0 || tableModelIndex < 0 || tableModelIndex != fStoredTableIndex) return false;
  if (fBatchMethod != mNone) return false;
  const RawUTF8 sql =
      "delete from " + fTableName + " where " + fStoredClassProps->ExternalDB.RowIDFieldName + "=?";
  int64_t changed;
  {
    // A delete that removed a row takes its ID out, one that found nothing checks that the
    // directory agrees, and a failure (-1) drops it.
    TIDWriteScope ids(*this);
    changed = ExecuteWrite(sql, [id](TSQLDBStatement& s) { s.Bind(1, static_cast<int64_t>(id)); });
    if (changed > 0)
      ids.Deleted(id);
    else if (changed == 0)
      ids.Absent(id);
  }
  // The cache is flushed even when nothing was deleted or the statement failed.
  FlushOwnerCache();
  return changed > 0;
}

bool TSQLRestStorageExternal::EngineDeleteWhere(int tableModelIndex, const RawUTF8& sqlWhere,
                                                const TIDDynArray& ids) {
  // The rows to delete come from ids; sqlWhere only has to be non-empty.
  if (ids.empty() || sqlWhere.empty() || tableModelIndex != fStoredTableIndex) return false;
  if (fBatchMethod != mNone) return false;
  // Example: 450 IDs go as three statements of 200, 200 and 50 IDs pasted as integers; the first
  // failure stops the loop, and chunks already run stay deleted.
  constexpr size_t kChunk = 200;
  const RawUTF8 head = "delete from " + fTableName + " where " +
                       fStoredClassProps->ExternalDB.RowIDFieldName + " in (";
  bool ok = true;
  // Never told what changed, so the directory is dropped when the call ends.
  TIDWriteScope directory(*this);
  for (size_t first = 0; first < ids.size() && ok; first += kChunk) {
    RawUTF8 sql = head;
    const size_t last = std::min(ids.size(), first + kChunk);
    for (size_t i = first; i < last; ++i) {
      if (i > first) sql += ',';
      sql += std::to_string(ids[i]);
    }
    sql += ')';
    ok = ExecuteWrite(sql, nullptr) >= 0;
  }
  FlushOwnerCache();
  return ok;
}

// =============================================================================================
// Reads

RawUTF8 TSQLRestStorageExternal::EngineRetrieve(int tableModelIndex, TID id) {
  // An empty string means not found or failed.
  if (id <= 0 || tableModelIndex != fStoredTableIndex) return {};
  TConnectionUse use;
  ISQLDBStatement stmt = Prepare(use, fSelectOneDirectSQL, true);
  if (!stmt) return {};
  try {
    stmt->Bind(1, static_cast<int64_t>(id));
    stmt->ExecutePrepared();
    if (!stmt->Step()) return {};
    // The one row goes straight from the driver's buffers into the answer.
    TRawByteStringStream out;
    {
      // The inner scope ends the writer before out's data is moved into the result.
      TJSONWriter wr(&out, true, false);
      const int count = stmt->ColumnCount();
      wr.ColNames.reserve(static_cast<size_t>(count));
      for (int c = 0; c < count; ++c) wr.ColNames.push_back(stmt->ColumnName(c));
      wr.AddColumns();
      stmt->ColumnsToJSON(wr);
      wr.FlushFinal();
    }
    return std::move(out.DataString());
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure(fSelectOneDirectSQL, e);
    return {};
  }
}

// Runs sql after turning its ":(value):" literals into bound parameters; rows receives the row
// count from FetchAllAsJSON.
bool TSQLRestStorageExternal::ListInlined(const RawUTF8& sql, bool expand, RawUTF8& json,
                                          int& rows) {
  TConnectionUse use;
  ISQLDBStatement stmt = PrepareInlined(use, sql, true);
  if (!stmt) return false;
  try {
    stmt->ExecutePrepared();
    json = stmt->FetchAllAsJSON(expand, &rows);
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure(sql, e);
    return false;
  }
  return true;
}

RawUTF8 TSQLRestStorageExternal::EngineList(const RawUTF8& sql, bool forceAJAX,
                                            int* returnedRowCount,
                                            const TSQLAccessRights* /*remoteRights*/) {
  if (returnedRowCount != nullptr) *returnedRowCount = 0;
  // Expanded JSON unless the owner asks for the compact form through rsoNoAJAXJSON and the caller
  // did not force it.
  const bool expand = forceAJAX || fOwner == nullptr || !fOwner->Options.Has(rsoNoAJAXJSON);
  RawUTF8 json;
  int rows = 0;
  // The directory path answers only deep pages; any refusal or failure clears its output and the
  // statement runs as given.
  if (!EngineListPaged(sql, expand, json, rows)) {
    json.clear();
    rows = 0;
    if (!ListInlined(sql, expand, json, rows)) return {};
  }
  const int64_t max = fOwner != nullptr ? fOwner->MaxRowsPerAnswer() : MaxRowsPerAnswer();
  // A limit of 0 or less means none; a larger answer throws instead of being returned.
  if (max > 0 && rows > max) throw EORMException("More than % rows in one answer", max);
  if (returnedRowCount != nullptr) *returnedRowCount = rows;
  return json;
}

// Returns 0 for another class and for any failure.
int64_t TSQLRestStorageExternal::TableRowCount(const TSQLRecordClass& table) {
  if (&table != fStoredClass) return 0;
  TConnectionUse use;
  ISQLDBStatement stmt = Prepare(use, "select count(*) from " + fTableName, true);
  if (!stmt) return 0;
  try {
    stmt->ExecutePrepared();
    return stmt->Step() ? stmt->ColumnInt(0) : 0;
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure("count", e);
    return 0;
  }
}

// Unlike the other reads, a failure here propagates as an exception after the connection is
// notified.
bool TSQLRestStorageExternal::TableHasRows(const TSQLRecordClass& table) {
  if (&table != fStoredClass) return false;
  TConnectionUse use;
  AcquireConnection(use);
  ISQLDBStatement stmt = use.Connection->NewStatementPrepared(fSelectTableHasRowsSQL, true, true);
  try {
    stmt->ExecutePrepared();
    return stmt->Step();
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    throw;
  }
}

bool TSQLRestStorageExternal::SearchField(const RawUTF8& fieldName, const RawUTF8& fieldValue,
                                          TIDDynArray& resultID) {
  resultID.clear();
  const int field = fStoredClassRecordProps->Fields.IndexByName(fieldName);
  // ID or RowID gives field -1, which the mapping names as the row ID column and ExternalType
  // binds as an integer.
  if (field < 0 && !IsRowIDName(fieldName)) return false;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const RawUTF8 sql = "select " + mapping.RowIDFieldName + " from " + fTableName + " where " +
                      mapping.FieldNameByIndex(field) + "=?";
  TConnectionUse use;
  ISQLDBStatement stmt = Prepare(use, sql, true);
  if (!stmt) return false;
  try {
    stmt->Bind(1, ExternalType(field), fieldValue, true);
    stmt->ExecutePrepared();
    while (stmt->Step()) resultID.push_back(stmt->ColumnInt(0));
    return true;
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure(sql, e);
    return false;
  }
}

bool TSQLRestStorageExternal::EngineExecute(const RawUTF8& sql,
                                            const TSQLAccessRights* remoteRights) {
  if (remoteRights != nullptr) return false;  // client SQL runs on the local engine only
  // Arbitrary SQL can change any ID, and the scope is never told what changed, so the directory is
  // dropped.
  TIDWriteScope ids(*this);
  TConnectionUse use;
  ISQLDBStatement stmt = PrepareInlined(use, sql, false);
  if (!stmt) return false;
  try {
    stmt->ExecutePrepared();
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure(sql, e);
    return false;
  }
  FlushOwnerCache();
  return true;
}

// =============================================================================================
// Fields and blobs

bool TSQLRestStorageExternal::EngineUpdateField(int tableModelIndex, const RawUTF8& setFieldName,
                                                const RawUTF8& setValue,
                                                const RawUTF8& whereFieldName,
                                                const RawUTF8& whereValue) {
  if (tableModelIndex != fStoredTableIndex) return false;
  const TSQLRecordProperties& props = *fStoredClassRecordProps;
  const int setField = props.Fields.IndexByName(setFieldName);
  if (setField < 0 || InternalToExternalIndex(setField) < 0) return false;
  // whereField -1 means the row ID, whose value must be integer text such as "12".
  int whereField = -1;
  if (!IsRowIDName(whereFieldName)) {
    whereField = props.Fields.IndexByName(whereFieldName);
    if (whereField < 0 || InternalToExternalIndex(whereField) < 0) return false;
  } else if (!IsIntegerText(whereValue)) {
    return false;
  }
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const RawUTF8 sql = "update " + fTableName + " set " + mapping.FieldNameByIndex(setField) +
                      "=? where " + mapping.FieldNameByIndex(whereField) + "=?";
  const TSQLDBFieldType setType = ExternalType(setField);
  const TSQLDBFieldType whereType = ExternalType(whereField);
  const int64_t changed = ExecuteWrite(sql, [&](TSQLDBStatement& s) {
    s.Bind(1, setType, setValue, true);
    s.Bind(2, whereType, whereValue, true);
  });
  FlushOwnerCache();
  // True when the statement ran, even if no row matched.
  return changed >= 0;
}

bool TSQLRestStorageExternal::EngineUpdateFieldIncrement(int tableModelIndex, TID id,
                                                         const RawUTF8& fieldName,
                                                         int64_t increment) {
  if (id <= 0 || tableModelIndex != fStoredTableIndex) return false;
  const int field = fStoredClassRecordProps->Fields.IndexByName(fieldName);
  // Only numeric columns; the statement reads "update T set Hits=Hits+? where ID=?", so the
  // database adds the increment in one statement.
  if (field < 0 || InternalToExternalIndex(field) < 0 || !IsNumericType(ExternalType(field)))
    return false;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const RawUTF8& name = mapping.FieldNameByIndex(field);
  const RawUTF8 sql = "update " + fTableName + " set " + name + "=" + name + "+? where " +
                      mapping.RowIDFieldName + "=?";
  const int64_t changed = ExecuteWrite(sql, [&](TSQLDBStatement& s) {
    s.Bind(1, increment);
    s.Bind(2, static_cast<int64_t>(id));
  });
  FlushOwnerCache();
  return changed >= 0;
}

bool TSQLRestStorageExternal::EngineRetrieveBlob(int tableModelIndex, TID id,
                                                 const TSQLPropInfo& blobField, RawUTF8& blobData) {
  blobData.clear();
  // Only plain sftBlob fields; blobData is cleared first, so it is empty on every false return.
  if (id <= 0 || tableModelIndex != fStoredTableIndex || blobField.SQLFieldType != sftBlob)
    return false;
  const int field = fStoredClassRecordProps->Fields.IndexByName(blobField.Name);
  if (field < 0 || InternalToExternalIndex(field) < 0) return false;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const RawUTF8 sql = "select " + mapping.FieldNameByIndex(field) + " from " + fTableName +
                      " where " + mapping.RowIDFieldName + "=?";
  TConnectionUse use;
  ISQLDBStatement stmt = Prepare(use, sql, true);
  if (!stmt) return false;
  try {
    stmt->Bind(1, static_cast<int64_t>(id));
    stmt->ExecutePrepared();
    if (!stmt->Step()) return false;
    blobData = stmt->ColumnBlob(0);
    return true;
  } catch (const std::exception& e) {
    use.Connection->NotifyError(e);
    LogFailure(sql, e);
    return false;
  }
}

bool TSQLRestStorageExternal::EngineUpdateBlob(int tableModelIndex, TID id,
                                               const TSQLPropInfo& blobField,
                                               const RawUTF8& blobData) {
  if (id <= 0 || tableModelIndex != fStoredTableIndex || blobField.SQLFieldType != sftBlob)
    return false;
  const int field = fStoredClassRecordProps->Fields.IndexByName(blobField.Name);
  if (field < 0 || InternalToExternalIndex(field) < 0) return false;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const RawUTF8 sql = "update " + fTableName + " set " + mapping.FieldNameByIndex(field) +
                      "=? where " + mapping.RowIDFieldName + "=?";
  const int64_t changed = ExecuteWrite(sql, [&](TSQLDBStatement& s) {
    // An empty blob stores NULL.
    if (blobData.empty())
      s.BindNull(1, paramIn, ftBlob);
    else
      s.BindBlob(1, blobData);
    s.Bind(2, static_cast<int64_t>(id));
  });
  FlushOwnerCache();
  // False when no row has this ID or the statement failed.
  return changed > 0;
}

bool TSQLRestStorageExternal::RetrieveBlobFields(TSQLRecord& value) {
  if (value.ID <= 0 || &value.RecordClass() != fStoredClass) return false;
  // Stops at the first failing field; fields read before it are already assigned.
  for (TSQLPropInfo* field : fStoredClassRecordProps->BlobFields) {
    RawUTF8 data;
    if (!EngineRetrieveBlob(fStoredTableIndex, value.ID, *field, data)) return false;
    *static_cast<RawUTF8*>(field->GetFieldAddr(value)) = std::move(data);
  }
  return true;
}

bool TSQLRestStorageExternal::UpdateBlobFields(TSQLRecord& value) {
  if (value.ID <= 0 || &value.RecordClass() != fStoredClass) return false;
  for (TSQLPropInfo* field : fStoredClassRecordProps->BlobFields)
    if (!EngineUpdateBlob(fStoredTableIndex, value.ID, *field,
                          *static_cast<RawUTF8*>(field->GetFieldAddr(value))))
      return false;
  return true;
}

// =============================================================================================
// Deep pages through the ID directory

namespace {

// Takes `word` (ignoring case) off the front of `s`.
bool TakeWord(std::string_view& s, std::string_view word) {
  // StartsWithAscii compares without case, so " FROM " matches " from ".
  if (!StartsWithAscii(s, word)) return false;
  s.remove_prefix(word.size());
  return true;
}

bool TakeNumber(std::string_view& s, uint64_t& value) {
  size_t n = 0;
  value = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(s[n] - '0');
    // Checked before multiplying: 18446744073709551615 is accepted, anything larger fails. A text
    // with no leading digit fails and leaves s unchanged.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++n;
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

bool TakeIdentifier(std::string_view& s) {
  size_t n = 0;
  // A letter or underscore first, then letters, digits or underscores: "a1" is one identifier,
  // "1a" none.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  while (n < s.size() && (letter(s[n]) || (n > 0 && s[n] >= '0' && s[n] <= '9'))) ++n;
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

// Whether `list` names plain columns only ("a", "b+1", "c as d", "*"): one row of the answer per
// row of the table, so that where the page starts is all that decides its rows.
bool IsPlainColumnList(std::string_view list) {
  // Examples: "ID,Name", "Age+1" and "Name as N" pass; "count(*)", "a b" and "a," fail.
  if (list == "*") return true;
  while (true) {
    if (!TakeIdentifier(list)) return false;
    if (!list.empty() && (list[0] == '+' || list[0] == '-')) {
      list.remove_prefix(1);
      uint64_t n;
      if (!TakeNumber(list, n)) return false;
    }
    if (TakeWord(list, " as ") && !TakeIdentifier(list)) return false;
    if (list.empty()) return true;
    if (list[0] != ',') return false;
    list.remove_prefix(1);
  }
}

// A page of the whole table as the statement rewriting writes it for MySQL:
// "select <plain columns> from <table>[ order by <row ID>[ desc]] limit <n> offset <o>".
struct TDeepPage {
  size_t HeadLength = 0;  // "select <columns> from <table>"
  bool Desc = false;
  std::string_view Limit;  // " limit <n>"
  uint64_t Offset = 0;
};

// Example: "select ID,Name from T order by ID desc limit 20 offset :(5000):" gives HeadLength up
// to "T", Desc true, Limit " limit 20" and Offset 5000. Every part must come in this order and
// shape; a WHERE clause, for one, fails at " limit ".
bool ParseDeepPage(std::string_view sql, std::string_view table, std::string_view rowID,
                   TDeepPage& page) {
  std::string_view s = sql;
  if (!TakeWord(s, "select ")) return false;
  size_t from = 0;
  // The column list ends at the first " from ", found space by space.
  while (true) {
    from = s.find(' ', from);
    if (from == std::string_view::npos) return false;
    if (StartsWithAscii(s.substr(from), " from ")) break;
    ++from;
  }
  if (!IsPlainColumnList(s.substr(0, from))) return false;
  s.remove_prefix(from + 6);
  if (!TakeWord(s, table)) return false;
  page.HeadLength = sql.size() - s.size();
  if (TakeWord(s, " order by ")) {
    if (!TakeWord(s, rowID)) return false;
    page.Desc = TakeWord(s, " desc");
  }
  const std::string_view limit = s;
  uint64_t n;
  if (!TakeWord(s, " limit ") || !TakeNumber(s, n)) return false;
  page.Limit = limit.substr(0, limit.size() - s.size());
  if (!TakeWord(s, " offset ")) return false;
  // The rewriting binds the offset (":(n):"); a pasted number is taken too.
  const bool bound = TakeWord(s, ":(");
  // The whole text must be consumed.
  return TakeNumber(s, page.Offset) && (!bound || TakeWord(s, "):")) && s.empty();
}

}  // namespace

// The retry timers reset so a new limit is tried at once; a directory already larger than the new
// limit is dropped, and 0 turns paging off.
void TSQLRestStorageExternal::SetIDDirectoryMaxRows(size_t rows) {
  fIDDirectory->MaxRows.store(rows);
  std::unique_lock<std::shared_mutex> lock(fIDDirectory->Lock);
  fIDDirectory->OversizeUntilMs = 0;
  fIDDirectory->RacedUntilMs = 0;
  fIDDirectory->RacedWaitMs = 0;
  if (fIDDirectory->IDs.size() > rows) fIDDirectory->Drop();
}

size_t TSQLRestStorageExternal::IDDirectoryMaxRows() const { return fIDDirectory->MaxRows.load(); }

int64_t TSQLRestStorageExternal::IDDirectoryPages() const { return fIDDirectory->Pages.load(); }

// Negative values become 0, which lets a load start right after the last write.
void TSQLRestStorageExternal::SetIDDirectoryQuietMs(int64_t ms) {
  fIDDirectory->QuietMs.store(ms < 0 ? 0 : ms);
}

bool TSQLRestStorageExternal::LoadIDDirectory() {
  TIDDirectory& d = *fIDDirectory;
  uint64_t started = 0;
  size_t max = 0;
  {
    std::unique_lock<std::shared_mutex> lock(d.Lock);
    // A load starts only if none is running, the feature is on, no back-off applies, the table was
    // quiet for QuietMs and no write is in flight; started is snapshotted in that state.
    if (d.Valid) return true;
    max = d.MaxRows.load();
    started = d.Started.load();
    const int64_t now = NowMs();
    if (d.Loading || max == 0 || now < d.OversizeUntilMs || now < d.RacedUntilMs ||
        now - d.LastWriteMs.load(std::memory_order_relaxed) < d.QuietMs.load() ||
        started != d.Finished.load())
      return false;
    d.Loading = true;  // one thread loads; the others page with OFFSET meanwhile
  }
  const RawUTF8& rowID = fStoredClassProps->ExternalDB.RowIDFieldName;
  // Reads one ID beyond the limit: max + 1 rows reveal a table that is too large without reading
  // all of it.
  const RawUTF8 sql = "select " + rowID + " from " + fTableName + " order by " + rowID + " limit " +
                      std::to_string(max + 1);
  std::vector<TID> ids;
  bool read = false;
  try {
    TConnectionUse use;
    if (ISQLDBStatement stmt = Prepare(use, sql, true)) {
      try {
        stmt->ExecutePrepared();
        while (stmt->Step()) ids.push_back(stmt->ColumnInt(0));
        read = true;
      } catch (const std::exception& e) {
        use.Connection->NotifyError(e);
        LogFailure(sql, e);
      }
    }
  } catch (const std::exception& e) {
    LogFailure(sql, e);  // out of memory: the table pages with OFFSET
  }
  // Loading is cleared on every path after the read, so a later call can try again.
  std::unique_lock<std::shared_mutex> lock(d.Lock);
  d.Loading = false;
  if (!read) return false;
  // Example with MaxRows 2000000: 2000001 IDs read means too many, and no load follows for
  // kOversizeRetryMs.
  if (ids.size() > max) {
    d.OversizeUntilMs = NowMs() + TIDDirectory::kOversizeRetryMs;
    TSQLLog::Add()->Log(sllInfo, "%.% has more than % rows: deep pages use OFFSET", ClassName(),
                        fTableName, max);
    return false;
  }
  // A write that began meanwhile may or may not be in what was read.
  if (d.Started.load() != started) {
    d.RacedWaitMs = d.RacedWaitMs == 0 ? TIDDirectory::kRacedRetryMs
                                       : std::min(2 * d.RacedWaitMs, TIDDirectory::kRacedRetryMostMs);
    d.RacedUntilMs = NowMs() + d.RacedWaitMs;
    return false;
  }
  // A good load resets the back-off and publishes the IDs; Started still equal to the snapshot
  // taken with no write in flight means they match the table.
  d.RacedWaitMs = 0;
  d.IDs = std::move(ids);
  d.Valid = true;
  return true;
}

bool TSQLRestStorageExternal::EngineListPaged(const RawUTF8& sql, bool expand, RawUTF8& json,
                                              int& rows) {
  TIDDirectory& d = *fIDDirectory;
  // Only MySQL statements of the rewriting's deep-page shape with an OFFSET of at least kMinOffset
  // take this path; every false return makes EngineList run the statement as given.
  if (d.MaxRows.load() == 0 || fProperties->DBMS() != dMySQL) return false;
  const RawUTF8& rowID = fStoredClassProps->ExternalDB.RowIDFieldName;
  TDeepPage page;
  if (!ParseDeepPage(sql, fTableName, rowID, page) || page.Offset < TIDDirectory::kMinOffset)
    return false;
  TID boundary = 0;
  bool pastEnd = false;
  uint64_t started = 0;
  // Under the shared lock the directory must be valid, non-empty and without a write in flight.
  // With IDs [10,20,30,40]: offset 2 ascending gives boundary 30; offset 1 descending gives 30 as
  // well, IDs[4-1-1]; offset 4 ascending is past the end, with boundary 40.
  auto locate = [&]() {
    std::shared_lock<std::shared_mutex> lock(d.Lock);
    started = d.Started.load();
    if (!d.Valid || started != d.Finished.load() || d.IDs.empty()) return false;
    const size_t count = d.IDs.size();
    pastEnd = page.Offset >= count;
    if (pastEnd)
      boundary = page.Desc ? d.IDs.front() : d.IDs.back();
    else
      boundary = page.Desc ? d.IDs[count - 1 - page.Offset] : d.IDs[page.Offset];
    return true;
  };
  // One load attempt when the directory cannot answer; a refused or failed load falls back to
  // OFFSET.
  if (!locate() && !(LoadIDDirectory() && locate())) return false;
  // Without ORDER BY the rows come in the order of the primary key, which is now explicit.
  RawUTF8 r(sql.data(), page.HeadLength);
  // The page becomes a range on the primary key: boundary 30 ascending gives "select ... from T
  // where ID>=:(30): order by ID limit 20"; past the end, "ID>:(40):" returns no rows.
  r += " where " + rowID;
  if (pastEnd)
    r += page.Desc ? "<" : ">";
  else
    r += page.Desc ? "<=" : ">=";
  r += ":(" + std::to_string(boundary) + "): order by " + rowID;
  if (page.Desc) r += " desc";
  r += page.Limit;
  if (!ListInlined(r, expand, json, rows)) return false;
  // A write that started during the read may have moved rows, so the page is thrown away and read
  // again with OFFSET.
  if (d.Started.load() != started) {
    if (TSQLLog::Family().IsLogged(sllDebug))
      TSQLLog::Add()->Log(sllDebug, "%.% page read during a write: asked again with OFFSET",
                          ClassName(), fTableName);
    return false;
  }
  d.Pages.fetch_add(1);
  return true;
}

// =============================================================================================
// Statement rewriting

bool TSQLRestStorageExternal::AdaptSQLForEngineList(RawUTF8& sql) {
  const TSQLRecordProperties& props = *fStoredClassRecordProps;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  // The parser resolves names through the class's fields; a statement it cannot take comes back
  // with an empty SQLStatement.
  const TQorTableStatement stmt(
      sql, [&props](std::string_view name) { return props.Fields.IndexByName(name); },
      props.SimpleFieldsBits[soSelect]);
  // Every refusal logs at debug level and returns false with sql unchanged, so the local engine's
  // virtual table runs it.
  auto declined = [&](std::string_view why) {
    if (TSQLLog::Family().IsLogged(sllDebug))
      TSQLLog::Add()->Log(sllDebug,
                          "%.AdaptSQLForEngineList: % -> would use SQLite3 virtual engine [%]",
                          ClassName(), why, SQLTextForLog(sql));
    return false;
  };
  if (stmt.SQLStatement().empty() || !IdemPropNameU(stmt.TableName(), props.SQLTableName))
    return declined("statement too complex");
  const TSQLDBDefinition dbms = fProperties->DBMS();
  const TSQLDBDefinitionLimitClause limit = fProperties->SQLLimitClause();
  // LIMIT or OFFSET need a known limit syntax; OFFSET also needs one of the listed databases with
  // the limit placed after the statement.
  if ((stmt.Limit() != 0 || stmt.Offset() != 0) && limit.Position == posNone)
    return declined("unknown LIMIT syntax");
  // Paging runs on the external database: one page costs one page, not the whole table.
  const bool offsetSyntax = dbms == dMySQL || dbms == dSQLite || dbms == dPostgreSQL;
  if (stmt.Offset() != 0 && (!offsetSyntax || limit.Position != posAfter))
    return declined("unsupported OFFSET");
  // Parser columns are 0 for the row ID and field index + 1 otherwise; FieldNameByIndex(-1) names
  // the external row ID.
  auto external = [&](int32_t column) -> const RawUTF8& {
    return mapping.FieldNameByIndex(column - 1);  // 0 = the row ID
  };
  auto internalName = [&](int32_t column) -> RawUTF8 {
    return column == 0 ? RawUTF8("ID") : props.Fields[column - 1].Name;
  };
  // The hash column may not appear in WHERE, GROUP BY or ORDER BY.
  auto isHash = [&](int32_t column) {
    return column > 0 && IdemPropNameU(props.Fields[column - 1].Name, kPasswordHashColumn);
  };
  auto limitText = [&]() { return FormatUTF8(limit.InsertFmt, stmt.Limit()); };
  RawUTF8 r = "select ";
  // For a limit syntax placed right after select the limit text goes here; posAfter and posOuter
  // are handled at the end.
  if (stmt.Limit() != 0 && limit.Position == posSelect) r += limitText() + " ";
  for (size_t i = 0; i < stmt.Select().size(); ++i) {
    const TQorTableStatementSelect& s = stmt.Select()[i];
    if (i) r += ',';
    const bool function = !s.FunctionName.empty();
    if (function) {
      // Only aggregates run remotely: an arbitrary function of the external database (file
      // access, sleeps ...) must never be reachable from client SQL.
      static const char* const kAllowed[] = {"COUNT", "MAX", "MIN", "SUM", "AVG", "DISTINCT"};
      bool allowed = false;
      for (const char* a : kAllowed)
        if (IdemPropNameU(s.FunctionName, a)) allowed = true;
      if (!allowed) return declined("unsupported function");
      r += s.FunctionName + "(";
    }
    // count(*) keeps its star; the parser's ToBeAdded constant follows, e.g. Age+1 or Age-2.
    if (s.FunctionKnown == funcCountStar)
      r += '*';
    else
      r += external(s.Field);
    if (function) r += ')';
    if (s.ToBeAdded > 0)
      r += "+" + std::to_string(s.ToBeAdded);
    else if (s.ToBeAdded < 0)
      r += std::to_string(s.ToBeAdded);
    // Without an alias, a plain column whose external name differs is renamed back: field Name
    // stored as user_name becomes "user_name as Name", so the answer keeps the class's names.
    if (!s.Alias.empty())
      r += " as " + s.Alias;
    else if (!function && s.FunctionKnown != funcCountStar &&
             external(s.Field) != internalName(s.Field))
      r += " as " + internalName(s.Field);
  }
  r += " from " + fTableName;
  const auto& where = stmt.Where();
  if (!where.empty()) {
    if (limit.Position == posWhere) return declined("LIMIT in WHERE");
    r += " where ";
    for (size_t i = 0; i < where.size(); ++i) {
      const TQorTableStatementWhere& w = where[i];
      // Unknown fields, IN, operators after LIKE and the hash column are declined; the comparison
      // operators index kOperators directly, in the order =, <>, <, <=, >, >=.
      if (w.Field < 0 || w.Operator == opIn || w.Operator > opLike || isHash(w.Field))
        return declined("unsupported condition");
      if (i) r += w.JoinedOR ? " or " : " and ";
      if (w.NotClause) r += "not ";
      r += w.ParenthesisBefore;
      r += external(w.Field);
      // w.Field - 1 turns the parser's column into the field index, -1 for the row ID, which
      // ExternalType gives as ftInt64.
      const TSQLDBFieldType type = ExternalType(w.Field - 1);
      static const char* const kOperators[] = {"=", "<>", "<", "<=", ">", ">="};
      switch (w.Operator) {
        case opIsNull:
          r += " is null";
          break;
        case opIsNotNull:
          r += " is not null";
          break;
        default: {
          if (w.Operator == opLike) {
            if (type != ftUTF8) return declined("LIKE on a non-text column");
            r += " like ";
          } else {
            r += kOperators[w.Operator];
          }
          // Values are bound with the column's type, as the local engine compares them:
          // userid=0 on a text column compares texts, never numbers.
          if (std::holds_alternative<std::nullptr_t>(w.ValueVariant)) {
            r += "null";
          } else if (type == ftUTF8) {
            r += InlineSQLText(w.Value);
          } else if (IsNumericType(type)) {
            // Examples: on an integer column "42" becomes :(42): and "1.5" is declined; on a
            // double column "1.5" becomes :(1.5):; a boolean becomes :(1): or :(0):. Text columns
            // take InlineSQLText, and dates or blobs are declined.
            if (IsIntegerText(w.Value) || (type != ftInt64 && IsNumberText(w.Value)))
              r += ":(" + w.Value + "):";
            else if (std::holds_alternative<bool>(w.ValueVariant))
              r += std::get<bool>(w.ValueVariant) ? ":(1):" : ":(0):";
            else
              return declined("value of another type");
          } else {
            return declined("column type");
          }
        }
      }
      r += w.ParenthesisAfter;
    }
  }
  if (!stmt.GroupByField().empty()) {
    r += " group by ";
    for (size_t i = 0; i < stmt.GroupByField().size(); ++i) {
      if (isHash(stmt.GroupByField()[i])) return declined("grouping");
      r += (i ? "," : "") + external(stmt.GroupByField()[i]);
    }
  }
  // Terms use external names; a single desc is appended after the last one.
  if (!stmt.OrderByField().empty()) {
    r += " order by ";
    for (size_t i = 0; i < stmt.OrderByField().size(); ++i) {
      if (isHash(stmt.OrderByField()[i])) return declined("ordering");
      r += (i ? "," : "") + external(stmt.OrderByField()[i]);
    }
    if (stmt.OrderByDesc()) r += " desc";
  }
  // posAfter appends the limit, using the largest row count as "no limit" when only an offset is
  // given; posOuter wraps the whole statement in the limit format.
  if (stmt.Limit() != 0 || stmt.Offset() != 0) {
    if (limit.Position == posAfter) {
      // The offset is bound, not pasted: every page of a list is then one cached statement
      // instead of one prepared statement per offset left on the server. MySQL takes OFFSET
      // only after a LIMIT: "no limit" is the largest row count.
      r += stmt.Limit() != 0 ? limitText() : RawUTF8(" limit 18446744073709551615");
      if (stmt.Offset() != 0) r += " offset :(" + std::to_string(stmt.Offset()) + "):";
    } else if (limit.Position == posOuter) {
      r = FormatUTF8(limit.InsertFmt, r, stmt.Limit());
    }
  }
  // sql changes only once the whole rewrite succeeded.
  sql = std::move(r);
  return true;
}

// =============================================================================================
// Indexes

bool TSQLRestStorageExternal::CreateSQLMultiIndex(const TSQLRecordClass& table,
                                                  const std::vector<RawUTF8>& fieldNames,
                                                  bool unique, const RawUTF8& indexName) {
  if (&table != fStoredClass || fieldNames.empty()) return false;
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  const TSQLDBDefinition dbms = fProperties->DBMS();
  TRawUTF8DynArray names;
  std::vector<int> externalIndexes;
  // ID or RowID map to -1, the row ID; an unknown field fails the whole call.
  for (const RawUTF8& name : fieldNames) {
    int field = -1;
    if (!IsRowIDName(name)) {
      field = fStoredClassRecordProps->Fields.IndexByName(name);
      if (field < 0) return false;
    }
    names.push_back(mapping.FieldNameByIndex(field));
    externalIndexes.push_back(InternalToExternalIndex(field));
  }
  // A lone row ID index is reported done without DDL, except on the listed databases, where one is
  // created.
  if (names.size() == 1 && IsRowIDName(fieldNames[0])) {
    switch (dbms) {
      case dFirebird:
      case dUnknown:
      case dDefault:
      case dJet:
      case dDB2:
      case dInformix:
        break;
      default:
        return true;  // the primary key is indexed already
    }
  }
  // A lone column already marked indexed is reported done without DDL.
  if (names.size() == 1 && externalIndexes[0] >= 0 &&
      fFieldsExternal[static_cast<size_t>(externalIndexes[0])].ColumnIndexed)
    return true;
  // Except on SQLite and PostgreSQL, a text or blob column of unknown length or longer than the
  // bound (SQLCreateFieldMax, else 4000) ends the index there. Example: Name (100), Notes
  // (unbounded), Age gives an index on Name only; an unbounded first column gives false.
  if (dbms != dSQLite && dbms != dPostgreSQL) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (externalIndexes[i] < 0) continue;
      const TSQLDBColumnDefine& c = fFieldsExternal[static_cast<size_t>(externalIndexes[i])];
      // Long texts (MySQL reports mediumtext with a length of millions) are not indexable.
      const int64_t bound =
          fProperties->SQLCreateFieldMax() > 0 ? fProperties->SQLCreateFieldMax() : 4000;
      if ((c.ColumnType == ftUTF8 || c.ColumnType == ftBlob) &&
          (c.ColumnLength <= 0 || c.ColumnLength > bound)) {
        if (i == 0) return false;  // an unbounded text cannot be indexed
        names.resize(i);
        break;
      }
    }
  }
  const RawUTF8 sql = fProperties->SQLAddIndex(
      fTableName, names, unique,
      names.size() == 1 && IsRowIDName(fieldNames[0]) && dbms == dFirebird, indexName);
  if (!ExecuteDDL(sql)) return false;
  // Only the first column is marked; a later single-column request on it then skips DDL, and the
  // virtual table's Prepare costs it as a secondary index.
  if (externalIndexes[0] >= 0)
    fFieldsExternal[static_cast<size_t>(externalIndexes[0])].ColumnIndexed = true;
  return true;
}

// =============================================================================================
// Batches

bool TSQLRestStorageExternal::InternalBatchStart(TSQLURIMethod method,
                                                 TSQLRestBatchOptions batchOptions) {
  // Only adds go in bulk (the multi-row INSERT); other verbs run row by row.
  if (method != mPOST || !fProperties->BatchSendingAbilities().Has(cCreate)) return false;
  // Insert-or-ignore and insert-or-replace batches are refused here, as are verbs other than POST.
  if (batchOptions.Has(boInsertOrIgnore) || batchOptions.Has(boInsertOrReplace)) return false;
  // This lock stays held until InternalBatchStop unlocks it, so the whole batch runs under it.
  StorageLock(true, "InternalBatchStart");
  // A batch already open throws, after releasing the lock just taken so the count stays balanced.
  if (fBatchMethod != mNone) {
    StorageUnLock();
    throw EORMException("Missing previous %.InternalBatchStop(%)", ClassName(),
                        fStoredClass->Name());
  }
  fBatchMethod = method;
  fBatchRows.clear();
  return true;
}

void TSQLRestStorageExternal::WriteBatchRows(TConnectionUse& use,
                                             const std::vector<TBatchRow>& rows) {
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  // Consecutive rows with the same names, compared without case, form a group of at most maxAtOnce
  // rows; a change of names starts a new group with its own column list.
  const int maxAtOnce =
      fProperties->BatchMaxSentAtOnce() > 0 ? fProperties->BatchMaxSentAtOnce() : 4096;
  size_t first = 0;
  while (first < rows.size()) {
    // Consecutive rows naming the same fields share one column list.
    const std::vector<RawUTF8>& names = rows[first].Names;
    size_t last = first + 1;
    while (last < rows.size() && last - first < static_cast<size_t>(maxAtOnce) &&
           rows[last].Names.size() == names.size() &&
           std::equal(names.begin(), names.end(), rows[last].Names.begin(),
                      [](const RawUTF8& a, const RawUTF8& b) { return IdemPropNameU(a, b); }))
      ++last;
    std::vector<TSQLDBFieldType> types;
    RawUTF8 head = "insert into " + fTableName + " (" + mapping.RowIDFieldName;
    for (const RawUTF8& n : names) {
      const int field = fStoredClassRecordProps->Fields.IndexByName(n);
      types.push_back(ExternalType(field));
      head += "," + mapping.FieldNameByIndex(field);
    }
    head += ") values ";
    const size_t perRow = names.size() + 1;
    // About 500 parameters a statement: with 4 fields a row takes 5, so 100 rows per statement,
    // and 250 rows go as 100, 100 and 50. A row needing more than 500 still goes alone.
    const size_t rowsPerStatement = std::max<size_t>(1, 500 / perRow);
    for (size_t s = first; s < last; s += rowsPerStatement) {
      const size_t e = std::min(last, s + rowsPerStatement);
      RawUTF8 sql = head;
      for (size_t r = s; r < e; ++r) {
        sql += r > s ? ",(?" : "(?";
        for (size_t c = 0; c < names.size(); ++c) sql += ",?";
        sql += ')';
      }
      ISQLDBStatement stmt = use.Connection->NewStatementPrepared(sql, false, true);
      int param = 1;
      for (size_t r = s; r < e; ++r) {
        stmt->Bind(param++, static_cast<int64_t>(rows[r].ID));
        for (size_t c = 0; c < names.size(); ++c) {
          if (rows[r].Nulls[c])
            stmt->BindNull(param++, paramIn, types[c]);
          else
            stmt->Bind(param++, types[c], rows[r].Values[c], true);
        }
      }
      stmt->ExecutePrepared();
      const int64_t written = stmt->UpdateCount();
      // Each statement must store exactly its rows; a shortfall throws, so the caller rolls the
      // batch back.
      if (written != static_cast<int64_t>(e - s))
        throw ESQLDBException("%.InternalBatchStop: % rows of % written", ClassName(), written,
                              e - s);
    }
    first = last;
  }
}

void TSQLRestStorageExternal::InternalBatchStop() {
  // Called without InternalBatchStart it throws without unlocking, as no batch lock is held.
  if (fBatchMethod == mNone)
    throw EORMException("%.InternalBatchStop(%).BatchMethod=mNone", ClassName(),
                        fStoredClass->Name());
  // The batch state is cleared before writing, so a failure leaves no half batch for the next
  // start.
  std::vector<TBatchRow> rows = std::move(fBatchRows);
  fBatchRows.clear();
  fBatchMethod = mNone;
  try {
    if (!rows.empty()) {
      // The scope is never told the IDs, so a non-empty batch drops the directory.
      TIDWriteScope ids(*this);
      TConnectionUse use;
      AcquireConnection(use);
      // While pinned, any statement this thread acquires a connection for runs on this one.
      TThreadPinGuard pin(fProperties, use.Connection);
      TSQLDBConnection& connection = *use.Connection;
      // Every chunk in one transaction (unless the caller's transaction holds them): a batch is
      // stored whole or not at all.
      const bool own = !connection.InTransaction();
      try {
        if (own) {
          if (!connection.IsConnected()) connection.Connect();
          connection.StartTransaction();
        }
        WriteBatchRows(use, rows);
        if (own) connection.Commit();
      } catch (const std::exception& e) {
        connection.NotifyError(e);
        if (own && connection.InTransaction()) {
          try {
            connection.Rollback();
          } catch (const std::exception& r) {
            LogFailure("batch rollback", r);
          }
        }
        fEngineMaxIDKnown = false;  // IDs were handed out for rows that are not stored
        LogFailure("batch", e);
        throw;
      }
    }
  } catch (...) {
    // Both paths unlock, pairing with InternalBatchStart's lock, and flush the cache.
    StorageUnLock();
    FlushOwnerCache();
    throw;
  }
  StorageUnLock();
  FlushOwnerCache();
}

void TSQLRestStorageExternal::WriteInOneTransaction(const std::function<void()>& body) {
  // The pin makes body's statements, which get their connection through AcquireConnection, land on
  // this connection and so inside its transaction; within a caller's transaction body simply runs
  // there.
  TIDWriteScope ids(*this);
  TConnectionUse use;
  AcquireConnection(use);
  TThreadPinGuard pin(fProperties, use.Connection);
  TSQLDBConnection& connection = *use.Connection;
  if (connection.InTransaction()) {
    body();
    return;
  }
  if (!connection.IsConnected()) connection.Connect();
  connection.StartTransaction();
  try {
    body();
    connection.Commit();
  } catch (...) {
    try {
      if (connection.InTransaction()) connection.Rollback();
    } catch (const std::exception& e) {
      LogFailure("rollback", e);
    }
    // The counter is re-read from the database next time, since IDs given out in the rolled-back
    // work are not stored.
    TLockGuard lock(*this, false, "WriteInOneTransaction");
    fEngineMaxIDKnown = false;
    throw;
  }
}

// =============================================================================================
// Session transactions

bool TSQLRestStorageExternal::TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID) {
  if (table != fStoredClass) return false;
  // The base records the session's transaction first; a failure afterwards rolls that record back.
  if (!TSQLRest::TransactionBegin(table, sessionID)) return false;
  try {
    auto t = std::make_shared<TSessionTransaction>();
    t->Session = sessionID;
    t->Thread = std::this_thread::get_id();
    // A connection of its own, pinned to the session: later statements of the session run on
    // it from whichever worker serves them.
    t->Connection = fProperties->NewConnection();
    t->Connection->Connect();
    t->Connection->StartTransaction();
    t->LastUse.store(NowMs());
    std::lock_guard<std::mutex> lock(fTransactionLock);
    // The transaction counts as one write in progress until it ends: its rows are nobody
    // else's until then.
    fIDDirectory->Begin();
    fTransaction = std::move(t);
    fTransactionOpen.store(true, std::memory_order_release);
    // The watchdog thread starts with the first transaction and runs until StopBackgroundWork.
    if (!fWatchdog.joinable()) fWatchdog = std::thread([this] { WatchIdleTransactions(); });
    return true;
  } catch (const std::exception& e) {
    LogFailure("TransactionBegin", e);
    TSQLRest::RollBack(sessionID);
    return false;
  }
}

void TSQLRestStorageExternal::EndTransaction(uint32_t sessionID, bool commit, bool raiseException) {
  std::shared_ptr<TSessionTransaction> t;
  {
    std::lock_guard<std::mutex> lock(fTransactionLock);
    // Only the matching session's transaction is taken; the base commit or rollback runs in any
    // case.
    if (fTransaction && fTransaction->Session == sessionID) {
      t = std::move(fTransaction);
      fTransaction.reset();
      fTransactionOpen.store(false, std::memory_order_release);
    }
  }
  if (commit)
    TSQLRest::Commit(sessionID, false);
  else
    TSQLRest::RollBack(sessionID);
  if (!t) return;
  bool failed = false;
  RawUTF8 message;
  {
    std::lock_guard<std::recursive_mutex> lock(t->Lock);  // the session's statements are done
    t->Ended = true;
    std::unique_ptr<TSQLDBConnection> connection = std::move(t->Connection);
    try {
      if (commit)
        connection->Commit();
      else
        connection->Rollback();
    } catch (const std::exception& e) {
      failed = true;
      message = e.what();
      LogFailure(commit ? "Commit" : "Rollback", e);
      // A failed commit is followed by a rollback attempt before the connection is destroyed.
      if (commit) {
        try {
          connection->Rollback();
        } catch (const std::exception& r) {
          LogFailure("Rollback", r);
        }
      }
    }
    // The connection goes with its transaction: nothing of it (autocommit off, a half-done
    // transaction) can reach a later statement.
    connection.reset();
  }
  // Balances the Begin made in TransactionBegin and drops the directory, since the session's
  // writes are not tracked one by one.
  fIDDirectory->End(TIDDirectory::chUnknown, 0);
  {
    TLockGuard storageLock(*this, false, "EndTransaction");
    // After a rollback or a failed commit the counter is re-read on next use, since IDs handed out
    // in the session may not be stored.
    if (!commit || failed) fEngineMaxIDKnown = false;
  }
  FlushOwnerCache();
  // Only a failed commit with raiseException throws; a failed rollback is only logged.
  if (failed && commit && raiseException)
    throw ESQLDBException("%.Commit: %", ClassName(), message);
}

void TSQLRestStorageExternal::Commit(uint32_t sessionID, bool raiseException) {
  EndTransaction(sessionID, true, raiseException);
}

void TSQLRestStorageExternal::RollBack(uint32_t sessionID) {
  EndTransaction(sessionID, false, false);
}

bool TSQLRestStorageExternal::SessionEnded(uint32_t sessionID) {
  {
    std::lock_guard<std::mutex> lock(fTransactionLock);
    // Only the check holds the lock; RollBack takes it again in EndTransaction.
    if (!fTransaction || fTransaction->Session != sessionID) return false;
  }
  RollBack(sessionID);
  return true;
}

void TSQLRestStorageExternal::WatchIdleTransactions() {
  std::unique_lock<std::mutex> lock(fTransactionLock);
  while (!fWatchdogStop) {
    // Wakes every 200 ms or when StopBackgroundWork notifies; a limit of 0 or less disables the
    // check.
    fWatchdogWake.wait_for(lock, std::chrono::milliseconds(200));
    if (fWatchdogStop) break;
    const int64_t limit = fTransactionIdleLimitMs.load();
    if (!fTransaction || limit <= 0) continue;
    if (NowMs() - fTransaction->LastUse.load() < limit) continue;
    const uint32_t session = fTransaction->Session;
    // fTransactionLock is released before rolling back because EndTransaction takes it, and this
    // mutex is not recursive.
    lock.unlock();
    // The server's record of the transaction is guarded by its write lock.
    if (fOwner != nullptr) {
      TSQLRestAcquireExecution& write = fOwner->AcquireExecution(execORMWrite);
      // If the server's write lock is busy this round is skipped, and the transaction is checked
      // again on the next wake.
      if (write.TryEnter()) {
        TSQLLog::Add()->Log(sllWarning, "%.% transaction of session % idle: rolled back",
                            ClassName(), fTableName, session);
        try {
          // The server's record is rolled back only while it still belongs to this session; the
          // storage then rolls back its own.
          if (fOwner->TransactionActiveSession() == session) fOwner->RollBack(session);
          RollBack(session);
        } catch (const std::exception& e) {
          LogFailure("idle rollback", e);
        }
        write.Leave();
      }
    } else {
      RollBack(session);
    }
    lock.lock();
  }
}

void TSQLRestStorageExternal::OnEndCurrentThread() {
  // Only pooled connection properties release the thread's connection; others ignore the call.
  if (auto* pooled = dynamic_cast<TSQLDBConnectionPropertiesThreadSafe*>(fProperties))
    pooled->EndCurrentThread();
}

// =============================================================================================
// Virtual-table writes

bool TSQLRestStorageExternal::VirtualInsert(const std::vector<TSQLVar>& values,
                                            TID& insertedRowID) {
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  RawUTF8 marks;
  // With 3 values the marks are "?,?,?," plus a last "?" for the row ID, matching InsertSet
  // followed by the row ID column.
  for (size_t i = 0; i < values.size(); ++i) marks += "?,";
  const RawUTF8 statement = "insert into " + fTableName + " (" + mapping.SQL.InsertSet + "," +
                            mapping.RowIDFieldName + ") values (" + marks + "?)";
  // The storage lock is held until the function returns, across the statement; an ID of 0 fails
  // the insert.
  TLockGuard lock(*this, false, "Insert");
  const TID id = EngineLockedNextID();  // the row ID the local engine proposes is ignored
  if (id == 0) return false;
  // Opened after the ID is known; a failed statement leaves chUnknown and drops the directory.
  TIDWriteScope ids(*this);
  const int64_t changed = ExecuteWrite(statement, [&](TSQLDBStatement& s) {
    int param = 1;
    for (const TSQLVar& v : values) s.Bind(param++, v);
    s.Bind(param, static_cast<int64_t>(id));
  });
  if (changed <= 0) return false;
  ids.Added(id);
  insertedRowID = id;
  return true;
}

bool TSQLRestStorageExternal::VirtualUpdate(TID id, const std::vector<TSQLVar>& values) {
  const TSQLRecordPropertiesMapping& mapping = fStoredClassProps->ExternalDB;
  // Values bind in UpdateSetAll's order, then the row ID; IDs do not change, so there is no
  // directory scope.
  const RawUTF8 sql = "update " + fTableName + " set " + mapping.SQL.UpdateSetAll + " where " +
                      mapping.RowIDFieldName + "=?";
  const int64_t changed = ExecuteWrite(sql, [&](TSQLDBStatement& s) {
    int param = 1;
    for (const TSQLVar& v : values) s.Bind(param++, v);
    s.Bind(param, static_cast<int64_t>(id));
  });
  return changed > 0;
}

bool TSQLRestStorageExternal::VirtualDelete(TID id) {
  const RawUTF8 sql =
      "delete from " + fTableName + " where " + fStoredClassProps->ExternalDB.RowIDFieldName + "=?";
  TIDWriteScope ids(*this);
  const int64_t changed =
      ExecuteWrite(sql, [id](TSQLDBStatement& s) { s.Bind(1, static_cast<int64_t>(id)); });
  if (changed > 0)
    ids.Deleted(id);
  else if (changed == 0)
    ids.Absent(id);
  // True when the statement ran, also when no row had this ID.
  return changed >= 0;
}

bool TSQLRestStorageExternal::VirtualDrop() {
  // The unknown change drops the directory along with the table.
  TIDWriteScope ids(*this);
  return ExecuteDDL("drop table " + fTableName);
}

// =============================================================================================
// TSQLVirtualTableExternal

TVirtualTableModuleProperties TSQLVirtualTableExternal::GetTableModuleProperties() {
  // Marks the table writable, so writes of the local engine reach Insert, Update and Delete.
  TVirtualTableModuleProperties p;
  p.Features.Include(vtWrite);
  return p;
}

TSQLVirtualTableExternal::TSQLVirtualTableExternal(TSQLVirtualTableModule& module,
                                                   const RawUTF8& tableName)
    : TSQLVirtualTable(&module, tableName), fStorage(nullptr) {
  TSQLRestServerDB* server = module.Server();
  if (server == nullptr)
    throw EModelException("%.Server=nil for %.Create", module.ModuleName(), ClassName());
  // Finds or creates the table's external storage, failing for a table with another storage; the
  // hidden ID column takes the index just past the class's fields.
  const int index = server->Model().GetTableIndex(std::string_view(tableName));
  if (index < 0) throw EModelException("%.Create: unknown table %", ClassName(), tableName);
  fStaticTableIndex = index;
  fStaticTable = server->Model().Tables()[static_cast<size_t>(index)];
  fStorage = EnsureExternalStorage(*server, index);
  if (fStorage == nullptr)
    throw EModelException("%.Create: % has another storage", ClassName(), tableName);
  fHiddenIDColumn = fStaticTable->RecordProps().Fields.Count();
}

RawUTF8 TSQLVirtualTableExternal::Structure() {
  RawUTF8 s = StructureFromClass(*fStaticTable, fTableName);
  // Example: "CREATE TABLE T(Name TEXT);" becomes "CREATE TABLE T(Name TEXT, ID INTEGER HIDDEN);";
  // a text not ending in ");" only gets the suffix appended.
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ");") == 0) s.resize(s.size() - 2);
  s += ", ID INTEGER HIDDEN);";
  return s;
}

bool TSQLVirtualTableExternal::Prepare(TSQLVirtualTablePrepared& prepared) {
  // Constraints and orders on the hidden ID column become -1, the row ID, before the base Prepare
  // sees them.
  for (int i = 0; i < prepared.WhereCount; ++i)
    if (prepared.Where[i].Column == fHiddenIDColumn) prepared.Where[i].Column = -1;
  for (int i = 0; i < prepared.OrderByCount; ++i)
    if (prepared.OrderBy[i].Column == fHiddenIDColumn) prepared.OrderBy[i].Column = -1;
  TSQLVirtualTable::Prepare(prepared);
  const TSQLRecordProperties& props = fStaticTable->RecordProps();
  prepared.EstimatedCost = costFullScan;
  prepared.EstimatedRows = 1000000;
  // The cost is the worst constraint: an ID constraint gives primary index, an indexed column
  // secondary index, any other column a scan with WHERE, and none leaves a full scan. Column -2
  // and operations above >= are not taken.
  for (int i = 0; i < prepared.WhereCount; ++i) {
    TSQLVirtualTablePreparedConstraint& w = prepared.Where[i];
    if (w.Column == -2 || w.Operation > soGreaterThanOrEqualTo) continue;
    if (w.Column == -1) {
      prepared.EstimatedCost = costPrimaryIndex;
    } else {
      // A column out of range or missing externally fails Prepare.
      if (w.Column >= props.Fields.Count()) return false;
      const int external = fStorage->InternalToExternalIndex(w.Column);
      if (external < 0) return false;  // a column the external table lacks: never a full scan
      const TSQLVirtualTablePreparedCost cost =
          fStorage->FieldsExternal()[static_cast<size_t>(external)].ColumnIndexed
              ? costSecondaryIndex
              : costScanWhere;
      if (cost > prepared.EstimatedCost) prepared.EstimatedCost = cost;
    }
    w.Value.VType = ftNull;  // its value is wanted
    // The local engine checks every row again: the external database may compare otherwise
    // (collations, trailing blanks, conversions), and a constraint it cannot take is skipped.
    w.OmitCheck = false;
  }
  // The order is left to the local engine too, unless every term is numeric (where both
  // databases agree).
  bool numericOrder = prepared.OrderByCount > 0;
  // An out-of-range order column fails; the row ID (-1) counts as numeric.
  for (int i = 0; i < prepared.OrderByCount; ++i) {
    const int column = prepared.OrderBy[i].Column;
    if (column >= props.Fields.Count()) return false;
    if (column >= 0 && !IsNumericType(fStorage->ExternalType(column))) numericOrder = false;
  }
  prepared.OmitOrderBy = numericOrder;
  return true;
}

bool TSQLVirtualTableExternal::Drop() { return fStorage->VirtualDrop(); }

bool TSQLVirtualTableExternal::Delete(TID rowID) {
  return rowID > 0 && fStorage->VirtualDelete(rowID);
}

bool TSQLVirtualTableExternal::Insert(TID /*rowID*/, const std::vector<TSQLVar>& values,
                                      TID& insertedRowID) {
  // The hidden ID column's value is ignored like the proposed row ID: the storage gives IDs.
  if (values.size() != static_cast<size_t>(fHiddenIDColumn) + 1) return false;
  // values must hold every field plus the hidden ID column, which is cut off before the insert.
  return fStorage->VirtualInsert(
      std::vector<TSQLVar>(values.begin(), values.begin() + fHiddenIDColumn), insertedRowID);
}

bool TSQLVirtualTableExternal::Update(TID oldRowID, TID newRowID,
                                      const std::vector<TSQLVar>& values) {
  // A change of row ID is refused; the ID column is cut off before the update.
  if (oldRowID != newRowID || oldRowID <= 0) return false;
  if (values.size() != static_cast<size_t>(fHiddenIDColumn) + 1) return false;
  // A changed ID column would move the row: refused like a changed row ID.
  const TSQLVar& id = values[static_cast<size_t>(fHiddenIDColumn)];
  if (id.VType == ftInt64 && id.VInt64 != oldRowID) return false;
  return fStorage->VirtualUpdate(
      oldRowID, std::vector<TSQLVar>(values.begin(), values.begin() + fHiddenIDColumn));
}

std::unique_ptr<TSQLVirtualTableCursor> TSQLVirtualTableExternal::NewCursor() {
  return std::make_unique<TSQLVirtualTableCursorExternal>(*this);
}

// =============================================================================================
// TSQLVirtualTableCursorExternal

TSQLVirtualTableCursorExternal::TSQLVirtualTableCursorExternal(TSQLVirtualTableExternal& table)
    : TSQLVirtualTableCursor(table),
      fStorage(table.Storage()),
      fHiddenIDColumn(table.HiddenIDColumn()) {}

TSQLVirtualTableCursorExternal::~TSQLVirtualTableCursorExternal() { Close(); }

// The statement goes before the pin and before fUse, whose reset also releases a session
// transaction's lock held since Search.
void TSQLVirtualTableCursorExternal::Close() {
  fStatement.reset();
  fHasData = false;
  if (fPinnedThread) {
    ThreadUnpin(&fStorage.Properties(), fUse.Connection);
    fPinnedThread = false;
  }
  fUse = TSQLRestStorageExternal::TConnectionUse();
}

bool TSQLVirtualTableCursorExternal::Search(const TSQLVirtualTablePrepared& prepared) {
  // A new search first closes any previous one, releasing its statement and pin.
  Close();
  fLastError.clear();
  try {
    // Indexed by the constraint's operation, which is at most soGreaterThanOrEqualTo here.
    static const char* const kOperators[] = {"=?", "<>?", "<?", "<=?", ">?", ">=?"};
    const TSQLRecordPropertiesMapping& mapping =
        fTable.StaticTable() != nullptr
            ? fTable.Module()->Server()->Model().TableProps(fTable.StaticTableIndex()).ExternalDB
            : throw EORMException(RawUTF8("no table"));
    const int fieldCount = fTable.StaticTable()->RecordProps().Fields.Count();
    fSQL = fStorage.SelectAllDirectSQL();
    std::vector<TSQLVar> values;
    // One text per constraint, sized once and never resized, since a converted text value points
    // into its slot.
    std::vector<RawUTF8> temps(static_cast<size_t>(prepared.WhereCount));
    values.reserve(static_cast<size_t>(prepared.WhereCount));
    bool first = true;
    for (int i = 0; i < prepared.WhereCount; ++i) {
      const TSQLVirtualTablePreparedConstraint& w = prepared.Where[i];
      // The first unsupported operation or column stops adding constraints, later ones included; a
      // value that cannot be converted skips only its own. The local engine checks every row
      // anyway, so a skipped constraint only widens the read.
      if (w.Operation > soGreaterThanOrEqualTo) break;
      if (w.Column < -1 || w.Column >= fieldCount) break;
      TSQLVar typed;
      if (!ConvertForColumn(w.Value, fStorage.ExternalType(w.Column), typed,
                            temps[static_cast<size_t>(i)]))
        continue;  // left to the local engine, which checks every row
      fSQL += first ? " where " : " and ";
      first = false;
      // Example: Name = 'x' and Age > 3 append " where Name=? and Age>?", with the converted
      // values bound in that order; column -1 names the row ID.
      fSQL += mapping.FieldNameByIndex(w.Column);
      fSQL += kOperators[w.Operation];
      values.push_back(typed);
    }
    for (int i = 0; i < prepared.OrderByCount; ++i) {
      fSQL += i == 0 ? " order by " : ", ";
      fSQL += mapping.FieldNameByIndex(prepared.OrderBy[i].Column);  // -1: the row ID
      if (prepared.OrderBy[i].Desc) fSQL += " desc";
    }
    fStorage.AcquireConnection(fUse);
    // Without a session transaction the connection is pinned to this thread while the cursor is
    // open; Close unpins it.
    if (!fUse.Pin) {
      // This thread's later statements stay on this connection while the cursor is open.
      ThreadPin(&fStorage.Properties(), fUse.Connection);
      fPinnedThread = true;
    }
    fStatement = fUse.Connection->NewStatementPrepared(fSQL, true, true);
    for (size_t i = 0; i < values.size(); ++i) fStatement->Bind(static_cast<int>(i + 1), values[i]);
    fStatement->ExecutePrepared();
    // Positions on the first row; an empty result is a success with no data.
    return Next();
  } catch (const std::exception& e) {
    if (fUse.Connection != nullptr) fUse.Connection->NotifyError(e);
    fLastError = e.what();
    TSQLLog::Add()->Log(sllError, "%.Search % for %", "TSQLVirtualTableCursorExternal", e,
                        SQLTextForLog(fSQL));
    // Close releases the pin and the connection, so a failed search holds nothing.
    Close();
    return false;
  }
}

bool TSQLVirtualTableCursorExternal::Next() {
  // No statement means end of data, not an error.
  if (!fStatement) {
    fHasData = false;
    return true;
  }
  try {
    fHasData = fStatement->Step();
    return true;
  } catch (const std::exception& e) {
    // A failure in the middle of the rows is an error, never a shorter result.
    if (fUse.Connection != nullptr) fUse.Connection->NotifyError(e);
    fLastError = e.what();
    fHasData = false;
    return false;
  }
}

bool TSQLVirtualTableCursorExternal::Column(int aColumn, TSQLVar& result) {
  if (!fStatement || !fHasData) return false;
  const int count = fStatement->ColumnCount();
  int col;
  // -1 and the hidden ID column read the last statement column, the row ID; fields map by position
  // and cannot reach that last column. An ftUnknown result counts as failure.
  if (aColumn == -1 || aColumn == fHiddenIDColumn)
    col = count - 1;
  else if (aColumn >= 0 && aColumn < count - 1)
    col = aColumn;
  else
    return false;
  try {
    fStatement->ColumnToSQLVar(col, result, fTemp);
    return result.VType != ftUnknown;
  } catch (const std::exception& e) {
    fLastError = e.what();
    return false;
  }
}

}  // namespace tarkun
