// TSQLRest: the base of the REST server and of every storage engine. It declares the engine
// operations (list, retrieve, add, update, delete, blobs, fields, execute, transactions, batch)
// that each engine implements, and offers on top of them the in-process ORM that server-side
// code calls directly (Retrieve, MultiFieldValues, Add, Update, Delete ...), the write lock of
// the ORM write command, the data-change counter and the optional per-table JSON cache.
//
// Thread safety: one TSQLRest is shared by every request thread. The engine operations are
// called concurrently and protect themselves (the SQLite3 server through its database lock,
// storages through their own lock). Every in-process add, update and delete holds the write lock
// (AcquireExecution(execORMWrite)) around the engine call only; reads take no lock here. The
// transaction owner (fTransactionActiveSession / fTransactionTable) is written under the write
// lock; the owning session is also read without it (atomic) by the unlocked writes below.
//
// Unlocked writes: a single-row write on an engine that takes such writes in parallel
// (EngineWritesRowsInParallel) may run outside the write lock. It enters with
// UnlockedWriteEnter, which counts it in flight and fails, so that the caller takes the write
// lock instead, while a transaction is open or an exclusive writer (a batch) holds the writes.
// TransactionBegin and ExclusiveWritesBegin, both under the write lock, close that road first
// and wait until the writes in flight have left: a transaction never sees another session's
// unlocked write start after it began, nor runs beside one begun before.
//
// Remote SQL: where SQL text comes wholly or partly from a client, the caller passes the
// client's rights (`remoteRights`) to EngineList / EngineExecute. The SQLite3 engine then runs
// the statement under an authorizer that reads AuthUser.PasswordHashHexa as NULL and refuses the
// tables the caller may not GET, refuses a text holding more than one statement (and triggers or
// added columns, which would run later outside the authorizer), and keeps such statements apart
// from the trusted ones in its caches. In-process calls pass nullptr (trusted).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "core/core.h"
#include "orm/access_rights.h"
#include "orm/model.h"
#include "orm/record.h"

namespace tarkun {

class TSQLTableJSON;  // orm/table_json.h
class TSQLRestCache;  // orm/rest_cache.h

// ---------------------------------------------------------------------------------------------
// Vocabulary shared by the engines and the dispatcher

// HTTP-like verbs of a REST call, in this order (the dispatcher maps the verb text to them).
enum TSQLURIMethod : uint8_t {
  mNone,
  mGET,
  mPOST,
  mPUT,
  mDELETE,
  mHEAD,
  mBEGIN,
  mEND,
  mABORT,
  mLOCK,
  mUNLOCK,
  mSTATE,
  mOPTIONS,
  mPROPFIND,
  mPROPPATCH,
  mTRACE,
  mCOPY,
  mMKCOL,
  mMOVE,
  mPURGE,
  mREPORT,
  mMKACTIVITY,
  mMKCALENDAR,
  mCHECKOUT,
  mMERGE,
  mNOTIFY,
  mPATCH,
  mSEARCH,
  mCONNECT,
};
// "GET", "POST" ... (the name without its "m"); "" for mNone.
std::string_view MethodName(TSQLURIMethod method);

// The four commands a request runs as.
enum TSQLRestServerURIContextCommand : uint8_t {
  execNone,
  execSOAByMethod,
  execSOAByInterface,
  execORMGet,
  execORMWrite,
};
constexpr int kCommandCount = 5;

// How a command acquires the right to run.
enum TSQLRestServerAcquireMode : uint8_t {
  amUnlocked,
  amLocked,
  amBackgroundThread,
  amBackgroundORMSharedThread,
  amMainThread,
};

// Options of a batch (bit values 1, 2, 4, 8 in the batch body's "options" head).
enum TSQLRestBatchOption : uint8_t {
  boInsertOrIgnore,
  boInsertOrReplace,
  boExtendedJSON,
  boPOSTNoSimpleFields,
};
using TSQLRestBatchOptions = TFlagSet<TSQLRestBatchOption, uint8_t>;

// Record IDs as handed between the ORM and the engines.
using TIDDynArray = std::vector<TID>;

// The default ceiling on the rows of one answer (MaxRowsPerAnswer).
constexpr int64_t kDefaultMaxRowsPerAnswer = 1000000;
// The default wait of the ORM write lock, in milliseconds.
constexpr uint32_t kWriteLockWaitMs = 5000;

// ---------------------------------------------------------------------------------------------
// TSQLRestAcquireExecution

// The execution settings of one command: its mode, its lock time-out and its lock. The lock is
// re-entrant (a write handler may call in-process writes on the same thread) and timed.
// Owned by its TSQLRest; Mode and LockedTimeOut are set at start-up, before requests run.
class TSQLRestAcquireExecution {
 public:
  TSQLRestServerAcquireMode Mode = amUnlocked;
  uint32_t LockedTimeOut = 0;  // milliseconds; 0 = wait forever

  // Enters the lock without waiting; true when entered.
  bool TryEnter() { return fLock.try_lock(); }
  // Enters the lock, waiting at most LockedTimeOut (forever when 0); false on time-out.
  bool Enter();
  void Leave() { fLock.unlock(); }

 private:
  std::recursive_timed_mutex fLock;
};

// Holds a command's lock for a scope; Entered() is false when the time-out passed first.
class TSQLRestAcquireExecutionGuard {
 public:
  explicit TSQLRestAcquireExecutionGuard(TSQLRestAcquireExecution& execution)
      : fExecution(execution), fEntered(execution.Enter()) {}
  ~TSQLRestAcquireExecutionGuard() {
    if (fEntered) fExecution.Leave();
  }
  TSQLRestAcquireExecutionGuard(const TSQLRestAcquireExecutionGuard&) = delete;
  TSQLRestAcquireExecutionGuard& operator=(const TSQLRestAcquireExecutionGuard&) = delete;
  bool Entered() const { return fEntered; }

 private:
  TSQLRestAcquireExecution& fExecution;
  bool fEntered;
};

// ---------------------------------------------------------------------------------------------
// The `?` / `%` formatter of where clauses

// Fills `format`: each "%" takes the next of `args`, written as it is; each "?" takes the next of
// `bounds`, inlined as ":(" value "):" — integers, booleans (1/0), floating-point and currency
// values as plain text, every other value (texts, characters, pointers) between single quotes
// with inner quotes doubled. When a list runs out, an unmatched "%" or "?" is dropped and the
// rest of the text kept. More than 256 bounds raise EORMException
// "Too many parameters for FormatUTF8(): %>%".
RawUTF8 FormatUTF8(std::string_view format, std::initializer_list<TFormatArg> args,
                   std::initializer_list<TFormatArg> bounds);
// A text as an inlined SQL value: ":('it''s'):".
RawUTF8 InlineSQLText(std::string_view value);
// A text between single quotes with inner quotes doubled: "'it''s'".
RawUTF8 QuotedStr(std::string_view value, char quote = '\'');

// The result of checking a where clause that a client sent (see CheckRemoteSQLWhere).
struct TSQLRestWhereCheck {
  bool Accepted = false;  // the clause reads as a condition on this table's columns only
  bool HasOrderBy = false;
  bool HasLimit = false;
};

// ---------------------------------------------------------------------------------------------
// TSQLRest

// Base of the server and of each storage engine. Borrows the model (owned by the program's entry
// point, which outlives it). Owns its cache and its execution settings.
class TSQLRest {
 public:
  explicit TSQLRest(TSQLModel& model);
  virtual ~TSQLRest();
  TSQLRest(const TSQLRest&) = delete;
  TSQLRest& operator=(const TSQLRest&) = delete;

  TSQLModel& Model() const { return fModel; }
  // The class name written in messages ("TSQLRestServerDB").
  virtual std::string_view ClassName() const { return "TSQLRest"; }

  // -------------------------------------------------------------------------------------------
  // Engine operations. Each engine answers for the tables it serves; the server routes a table
  // that has a storage engine to it (EngineForTable) and runs the others on its own SQL engine.
  // Failures are reported by the result (empty text, 0, false) with an error-level log line;
  // programming and schema errors raise.

  // The rows of a SELECT as JSON, expanded ("[{...},...]\n") when forceAJAX or when the engine
  // writes that form, else non-expanded; empty text on failure. `returnedRowCount` receives the
  // row count. `remoteRights`: the client's rights when the SQL text came from a client (see the
  // file comment), nullptr for trusted SQL. Raises EORMException "More than % rows in one answer"
  // past MaxRowsPerAnswer rows: an answer is never cut short silently.
  virtual RawUTF8 EngineList(const RawUTF8& sql, bool forceAJAX = false,
                             int* returnedRowCount = nullptr,
                             const TSQLAccessRights* remoteRights = nullptr) = 0;
  // One record object ({"ID":..,...} without brackets), or empty text when absent.
  virtual RawUTF8 EngineRetrieve(int tableModelIndex, TID id) = 0;
  // The new record's ID, 0 on failure. `sentData` is a JSON object; an "ID"/"RowID" member
  // imposes the ID.
  virtual TID EngineAdd(int tableModelIndex, const RawUTF8& sentData) = 0;
  // True when a row with that ID was updated (an empty `sentData` answers true).
  virtual bool EngineUpdate(int tableModelIndex, TID id, const RawUTF8& sentData) = 0;
  // True when a row with that ID was deleted.
  virtual bool EngineDelete(int tableModelIndex, TID id) = 0;
  // Deletes the rows `ids` that the caller found with `sqlWhere`; true when the statement ran.
  virtual bool EngineDeleteWhere(int tableModelIndex, const RawUTF8& sqlWhere,
                                 const TIDDynArray& ids) = 0;
  // The raw bytes of a blob column; false when the row is absent or the column no blob.
  virtual bool EngineRetrieveBlob(int tableModelIndex, TID id, const TSQLPropInfo& blobField,
                                  RawUTF8& blobData) = 0;
  virtual bool EngineUpdateBlob(int tableModelIndex, TID id, const TSQLPropInfo& blobField,
                                const RawUTF8& blobData) = 0;
  // UPDATE table SET setFieldName=setValue WHERE whereFieldName=whereValue. Both names must be
  // columns (or the row ID for the where name); the values are bound, never pasted into the SQL.
  // True when the statement ran.
  virtual bool EngineUpdateField(int tableModelIndex, const RawUTF8& setFieldName,
                                 const RawUTF8& setValue, const RawUTF8& whereFieldName,
                                 const RawUTF8& whereValue) = 0;
  // Adds `increment` to a numeric column of one row; true when the statement ran.
  virtual bool EngineUpdateFieldIncrement(int tableModelIndex, TID id, const RawUTF8& fieldName,
                                          int64_t increment) = 0;
  // Runs a statement; true when it ran. With `remoteRights` see the file comment.
  virtual bool EngineExecute(const RawUTF8& sql,
                             const TSQLAccessRights* remoteRights = nullptr) = 0;

  // Asks the engine to collect the following operations of `method` into bulk statements until
  // InternalBatchStop; false (the default) when it does not collect them.
  virtual bool InternalBatchStart(TSQLURIMethod method, TSQLRestBatchOptions batchOptions) {
    return false;
  }
  // Writes what was collected. Raises when the collected rows cannot all be written: IDs handed
  // out by the collecting EngineAdd calls are then not valid.
  virtual void InternalBatchStop() {}

  // The engine that serves a table: a registered storage engine, or this object (the default).
  virtual TSQLRest* EngineForTable(int tableModelIndex) { return this; }
  // The storage engine that can run `sql` itself (it may rewrite it), or nullptr when this
  // engine runs it. The default accepts nothing.
  virtual TSQLRest* InternalAdaptSQL(int tableModelIndex, RawUTF8& sql) { return nullptr; }
  // Whether a where clause sent by a client is a plain condition on this table's columns (an
  // engine with an SQL parser overrides it); the default accepts nothing.
  virtual TSQLRestWhereCheck CheckRemoteSQLWhere(int tableModelIndex,
                                                 const RawUTF8& sqlWhere) const {
    return {};
  }

  // Creates an index on the columns of a table ("ID" alone is already indexed: true); false for
  // a name that is not a column, or an engine that cannot (the default).
  virtual bool CreateSQLMultiIndex(const TSQLRecordClass& table,
                                   const std::vector<RawUTF8>& fieldNames, bool unique,
                                   const RawUTF8& indexName = "") {
    return false;
  }
  bool CreateSQLIndex(const TSQLRecordClass& table, const RawUTF8& fieldName, bool unique,
                      const RawUTF8& indexName = "") {
    return CreateSQLMultiIndex(table, {fieldName}, unique, indexName);
  }

  // -------------------------------------------------------------------------------------------
  // Transactions: one at a time per engine, recorded as the owning session and table.

  // True and records the owner when no transaction is open; false when one is open, whatever
  // its session, or when unlocked writes in flight did not leave within the write lock's
  // time-out. Derived engines begin their database transaction after this decision.
  // REQUIRES: the write lock (AcquireExecution(execORMWrite)) held by the caller.
  virtual bool TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID = 1);
  // Closes the transaction when it belongs to sessionID; otherwise nothing. Derived engines then
  // commit (an error raising only with raiseException) or roll back.
  virtual void Commit(uint32_t sessionID = 1, bool raiseException = false);
  virtual void RollBack(uint32_t sessionID = 1);
  // The session owning the open transaction (0 = none) and its table.
  uint32_t TransactionActiveSession() const { return fTransactionActiveSession.load(); }

  // -------------------------------------------------------------------------------------------
  // Unlocked single-row writes (see the header comment)

  // Whether EngineAdd, EngineUpdate and EngineDelete of one row may run on several threads at
  // once without the write lock, no two adds ever sharing an ID; false here.
  virtual bool EngineWritesRowsInParallel() const { return false; }
  // True when the caller may write without the write lock; it then calls UnlockedWriteLeave.
  // False while a transaction is open or exclusive writes are held.
  bool UnlockedWriteEnter();
  void UnlockedWriteLeave();
  // REQUIRES: the write lock. Closes the unlocked road (counted: every successful call is ended
  // by one ExclusiveWritesEnd) and waits for the unlocked writes in flight, at most the write
  // lock's time-out; false (the road reopened) when they did not all leave in time.
  bool ExclusiveWritesBegin();
  void ExclusiveWritesEnd();
  const TSQLRecordClass* TransactionTable() const { return fTransactionTable; }

  // -------------------------------------------------------------------------------------------
  // Veto and coherency hooks of writes

  // Whether the row may be written; true here. `errorMsg` receives the reason of a refusal.
  virtual bool RecordCanBeUpdated(const TSQLRecordClass& table, TID id, TSQLEvent action,
                                  RawUTF8* errorMsg = nullptr) {
    return true;
  }
  // Called after each successful single-row delete made through this object; the server
  // clears or cascades the references to the deleted row. True here.
  virtual bool AfterDeleteForceCoherency(int tableModelIndex, TID id) { return true; }

  // -------------------------------------------------------------------------------------------
  // In-process reads

  // Fills `value` from the first row of "SELECT <customFieldsCSV or the simple fields> FROM
  // <table> WHERE <sqlWhere>"; false (and value.ID = 0) when no row matches or the SQL fails.
  bool Retrieve(const RawUTF8& sqlWhere, TSQLRecord& value, const RawUTF8& customFieldsCSV = "");
  // The same with a where clause built by FormatUTF8(formatSQLWhere, {}, bounds).
  bool Retrieve(std::string_view formatSQLWhere, std::initializer_list<TFormatArg> bounds,
                TSQLRecord& value, const RawUTF8& customFieldsCSV = "");
  // Reads one row by ID (from the cache when it holds it); false for ID 0, an absent row, or,
  // with forUpdate, a row already locked. On success value.ID = id.
  bool Retrieve(TID id, TSQLRecord& value, bool forUpdate = false);

  // The rows of "SELECT <fieldNames> FROM <table> [WHERE ...]" (empty names: the ID and simple
  // fields; "*": all fields); nullptr when the names are not valid or the query fails. The
  // table belongs to the caller.
  std::unique_ptr<TSQLTableJSON> MultiFieldValues(const TSQLRecordClass& table,
                                                  const RawUTF8& fieldNames,
                                                  const RawUTF8& whereClause = "");
  std::unique_ptr<TSQLTableJSON> MultiFieldValues(const TSQLRecordClass& table,
                                                  const RawUTF8& fieldNames,
                                                  std::string_view whereFormat,
                                                  std::initializer_list<TFormatArg> bounds);
  // The values of the first row for `fieldNames` (columns, function calls or one "COUNT(*)");
  // false when a name is not valid, the query fails or finds nothing.
  bool MultiFieldValue(const TSQLRecordClass& table, const std::vector<RawUTF8>& fieldNames,
                       std::vector<RawUTF8>& fieldValues, const RawUTF8& whereClause = "");
  // One value of the first row; empty when the query fails or finds nothing.
  RawUTF8 OneFieldValue(const TSQLRecordClass& table, const RawUTF8& fieldName,
                        const RawUTF8& whereClause);
  RawUTF8 OneFieldValue(const TSQLRecordClass& table, const RawUTF8& fieldName,
                        std::string_view whereFormat, std::initializer_list<TFormatArg> bounds);
  // The 64-bit values of one column for every matching row; "ID=n" and "ID IN (...)" clauses on
  // the ID column are answered without a query. True when at least one value was read.
  bool OneFieldValues(const TSQLRecordClass& table, const RawUTF8& fieldName,
                      const RawUTF8& whereClause, std::vector<int64_t>& values);
  // The ID of the row whose main field (first unique text column) equals `value`; 0 when none.
  TID MainFieldID(const TSQLRecordClass& table, const RawUTF8& value);
  // The IDs of the rows whose main field is one of `values`; true when at least one was found.
  bool MainFieldIDs(const TSQLRecordClass& table, const std::vector<RawUTF8>& values,
                    TIDDynArray& ids);
  // EngineList(sql) on the engine of the first table; nullptr when the answer is empty. The
  // table belongs to the caller.
  std::unique_ptr<TSQLTableJSON> ExecuteList(const std::vector<const TSQLRecordClass*>& tables,
                                             const RawUTF8& sql);

  // A fill loop over "SELECT <customFieldsCSV> FROM <table> WHERE <where>": the record owns the
  // result until FillClose (see TSQLRecord::FillOne). False when the query fails (the loop is
  // then empty: the first FillOne answers false).
  bool FillPrepare(TSQLRecord& value, std::string_view whereFormat,
                   std::initializer_list<TFormatArg> bounds, const RawUTF8& customFieldsCSV = "");

  // -------------------------------------------------------------------------------------------
  // In-process writes: each holds the write lock around the engine call (false / 0 when the lock
  // cannot be had within its time-out, after an error-level log line).

  // Adds the record: its simple fields (or customCSVFields; "*" = simple fields), with its ID
  // when forceID and value.ID is set; computes the automatic fields first unless
  // doNotAutoComputeFields. The new ID (also stored in value.ID), 0 on failure.
  TID Add(TSQLRecord& value, bool sendData = true, bool forceID = false,
          bool doNotAutoComputeFields = false);
  TID Add(TSQLRecord& value, const RawUTF8& customCSVFields, bool forceID = false,
          bool doNotAutoComputeFields = false);
  TID Add(TSQLRecord& value, const TSQLFieldBits& customFields, bool forceID = false,
          bool doNotAutoComputeFields = false);
  // Updates the row value.ID with the simple fields (or the fields of a running fill loop, or
  // customFields plus the modification-time fields); false for ID 0 or a vetoed or failed write.
  bool Update(TSQLRecord& value, const TSQLFieldBits& customFields = {},
              bool doNotAutoComputeFields = false);
  bool Update(TSQLRecord& value, const RawUTF8& customCSVFields,
              bool doNotAutoComputeFields = false);
  // Inserts when forceID or value.ID is 0, else updates; the ID, or 0 on failure.
  TID AddOrUpdate(TSQLRecord& value, bool forceID = false);
  // Deletes one row; true when it was deleted (then AfterDeleteForceCoherency runs).
  bool Delete(const TSQLRecordClass& table, TID id);
  // Deletes the rows of "SELECT RowID FROM <table> WHERE <sqlWhere>", exactly the IDs found, in
  // chunks of 200 inside one transaction when none is open. True when nothing matches.
  bool Delete(const TSQLRecordClass& table, const RawUTF8& sqlWhere);
  bool Delete(const TSQLRecordClass& table, std::string_view whereFormat,
              std::initializer_list<TFormatArg> bounds);
  // Updates one column of one row (the value given as text, bound as a parameter).
  bool UpdateField(const TSQLRecordClass& table, TID id, const RawUTF8& fieldName,
                   const RawUTF8& value);

  // -------------------------------------------------------------------------------------------
  // Settings and state

  // The execution settings of a command (execORMWrite: amLocked, kWriteLockWaitMs by default).
  TSQLRestAcquireExecution& AcquireExecution(TSQLRestServerURIContextCommand command) {
    return *fAcquireExecution[command];
  }
  // The ceiling on the rows of one list answer (default kDefaultMaxRowsPerAnswer); set at
  // start-up.
  int64_t MaxRowsPerAnswer() const { return fMaxRowsPerAnswer; }
  void SetMaxRowsPerAnswer(int64_t value) { fMaxRowsPerAnswer = value; }

  // The data-change counter sent with every answer; engines increment it when cached data goes
  // stale. Shared with the SQLite3 database, which increments it at each JSON cache flush.
  uint32_t InternalState() const { return fInternalState.load(std::memory_order_relaxed); }
  std::atomic<uint32_t>& InternalStateCounter() { return fInternalState; }

  // The per-table JSON cache, created on first use.
  TSQLRestCache& Cache();
  // The cache when it was created, else nullptr (no cost on the request path).
  TSQLRestCache* CacheOrNil() const { return fCache.get(); }

  // The time stamp written into the automatic time fields of a write.
  virtual TTimeLog GetServerTimestamp() const;

  // A transport worker thread starts or ends on the calling thread; the server forwards it to
  // its storages, which open or release per-thread connections. Nothing here.
  virtual void OnBeginCurrentThread() {}
  virtual void OnEndCurrentThread() {}

 protected:
  // Raises EORMException when the class is not in the model.
  int TableIndexExisting(const TSQLRecordClass& table) const;
  // The where part of a generated SELECT: "", " <clause>" for a clause starting with ORDER BY,
  // GROUP BY, LIMIT, OFFSET, LEFT, RIGHT, INNER, OUTER or JOIN, else " WHERE <clause>".
  static RawUTF8 SQLFromWhere(std::string_view sqlWhere);
  // The JSON object sent by Add for the given fields (the ID first when withID).
  static RawUTF8 RecordToJSON(const TSQLRecord& value, const TSQLFieldBits& fields, bool withID);
  TID InternalAdd(TSQLRecord& value, bool sendData, const TSQLFieldBits* customFields, bool forceID,
                  bool doNotAutoComputeFields);

  TSQLModel& fModel;  // not owned; outlives this object
  std::atomic<uint32_t> fInternalState{0};
  int64_t fMaxRowsPerAnswer = kDefaultMaxRowsPerAnswer;
  std::atomic<uint32_t> fTransactionActiveSession{0};  // written under the write lock
  const TSQLRecordClass* fTransactionTable = nullptr;  // guarded by the write lock

 private:
  std::unique_ptr<TSQLRestAcquireExecution> fAcquireExecution[kCommandCount];
  std::once_flag fCacheOnce;
  std::unique_ptr<TSQLRestCache> fCache;  // created once by Cache()
  // Waits until the unlocked writes in flight (other than the calling thread's own) have left.
  bool DrainUnlockedWrites();
  std::atomic<int32_t> fUnlockedWrites{0};  // in flight
  std::atomic<int32_t> fExclusiveWrites{0};  // holders of ExclusiveWritesBegin
  std::mutex fUnlockedWritesLock;
  std::condition_variable fUnlockedWritesLeft;
};

}  // namespace tarkun
