// Tables stored in an external SQL database: the storage base owned by a REST server
// (TSQLRestStorage), the storage of one table in the external database
// (TSQLRestStorageExternal: every engine operation as SQL on that database, ID generation,
// batches as multi-row INSERTs, session transactions), and the virtual table through which the
// local SQLite3 engine reads and writes the same rows (TSQLVirtualTableExternal).
//
// Ownership and lifetime: a storage is created once per table and server (the first time the
// engine creates or connects the table's virtual table, or by EnsureExternalStorage before the
// server serves) and registered with the server, which owns it until it is destroyed. A
// virtual-table disconnect frees the table object only. The connection properties are
// borrowed and outlive the server.
//
// Locks, always taken in this order: the server's write lock -> the storage lock -> the SQLite3
// database lock. The storage lock (re-entrant, counted) is held while an add takes its ID (the
// INSERT itself runs outside it, on the calling thread's connection, unless IDs are read with
// max(ID) on every add), during virtual-table inserts and a whole batch, so that generated IDs
// are unique. The storage never waits for the
// SQLite3 lock while holding its own: the JSON cache of the server is flushed without waiting.
// A virtual-table insert takes the storage lock inside the SQLite3 lock; it only runs under the
// write lock, which every holder of the storage lock that touches SQLite3 also holds.
//
// Connections: every statement runs on the calling thread's pooled connection, except the
// statements of a session that opened a transaction, which run on a connection pinned to that
// session (from whichever worker serves it). While a cursor of the calling thread is open on a
// connection, later statements of that thread reuse it, so the pool never frees a connection
// whose statements are alive.
//
// Deep pages: a list of the whole table that skips many rows (LIMIT n OFFSET o, o >= 1,000),
// ordered by ID or not ordered, would make the external database read every skipped row. The
// storage keeps an ID directory instead (the sorted IDs of the table, loaded the first time such
// a list arrives, at most IDDirectoryMaxRows of them) and asks for `ID >= ids[o] ORDER BY ID
// LIMIT n`. It assumes this server is the table's only writer, as the generated IDs do: its own
// adds and deletes by ID keep the directory current, every other write (a delete by a WHERE
// clause, a batch, a transaction, SQL run on the table, a failed write) drops it. A list never
// uses it while a write or a session transaction is in progress, and re-runs the OFFSET statement
// when a write began while its page was read. Lists use it under a shared lock taken only to
// read one ID, never across a round trip.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base.h"
#include "orm/orm.h"
#include "storage/sql_db.h"
#include "storage/sql_statement.h"
#include "storage/virtual_table.h"

namespace tarkun {

class TSQLRestServerDB;

// The implementation names of external virtual tables ("TSQLVirtualTableExternal", module
// External).
const TSQLVirtualTableClass& SQLVirtualTableExternalClass();

// Maps a table of the model onto an external table (aExternalTableName, or the class's table
// name) before the REST server exists. False for a null model, class or connection definition,
// or a class that is not in the model.
bool VirtualTableExternalRegister(TSQLModel* aModel, const TSQLRecordClass* aClass,
                                  TSQLDBConnectionProperties* aExternalDB,
                                  const RawUTF8& aExternalTableName = "");

// ---------------------------------------------------------------------------------------------
// TSQLRestStorage

// Base of every storage owned by a REST server.
class TSQLRestStorage : public TSQLRest {
 public:
  // Raises EORMException "%.Create(aClass=nil)" for a null class, and when the class is not in
  // the server's model.
  TSQLRestStorage(const TSQLRecordClass* aClass, TSQLRestServer* aServer);
  // Raises (logged, never thrown out of the destructor) when the lock is still held.
  ~TSQLRestStorage() override;
  std::string_view ClassName() const override { return "TSQLRestStorage"; }

  const TSQLRecordClass& StoredClass() const { return *fStoredClass; }
  const TSQLRecordProperties& StoredClassRecordProps() const { return *fStoredClassRecordProps; }
  int StoredTableIndex() const { return fStoredTableIndex; }
  TSQLRestServer* Owner() const { return fOwner; }

  // The storage's re-entrant lock. StorageUnLock raises EORMException "%.StorageUnLock with
  // CS=%" when not held.
  void StorageLock(bool willModifyContent, std::string_view msg);
  void StorageUnLock();

  // Rewrites a SELECT for this engine; false when the engine cannot run it (the SQLite3 engine
  // then runs it over the virtual table). The base accepts only the table's full SELECT.
  virtual bool AdaptSQLForEngineList(RawUTF8& sql);
  // This storage when AdaptSQLForEngineList accepts the statement, else nullptr.
  TSQLRest* InternalAdaptSQL(int tableModelIndex, RawUTF8& sql) override;

 protected:
  // Holds the storage lock for a scope.
  class TLockGuard {
   public:
    TLockGuard(TSQLRestStorage& storage, bool willModify, std::string_view msg)
        : fStorage(storage) {
      fStorage.StorageLock(willModify, msg);
    }
    ~TLockGuard() { fStorage.StorageUnLock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

   private:
    TSQLRestStorage& fStorage;
  };

  const TSQLRecordClass* fStoredClass;
  TSQLModelRecordProperties* fStoredClassProps;
  TSQLRecordProperties* fStoredClassRecordProps;
  int fStoredTableIndex;
  bool fStorageLockShouldIncreaseOwnerInternalState = true;
  bool fStorageLockLogTrace = false;
  TSQLRestServer* fOwner;  // not owned
  std::recursive_mutex fStorageCriticalSection;
  std::atomic<int32_t> fStorageCriticalSectionCount{0};
  RawUTF8 fBasicSQLCount;
  RawUTF8 fBasicSQLHasRows[2];  // [false]: "RowID", [true]: "ID"
  TSQLFieldBits fIsUnique;
};

// ---------------------------------------------------------------------------------------------
// TSQLRestStorageExternal

// One table of the model stored in the external database.
class TSQLRestStorageExternal : public TSQLRestStorage {
 public:
  // Connects, checks or creates the external table and its missing columns and reads its
  // columns. Raises EORMException with the creation messages (no connection definition, the
  // table or a column could not be created) and whatever the connection raises.
  TSQLRestStorageExternal(const TSQLRecordClass* aClass, TSQLRestServer* aServer);
  ~TSQLRestStorageExternal() override;
  std::string_view ClassName() const override { return "TSQLRestStorageExternal"; }

  // The storage of a class in a server (nullptr when the class has none of this kind).
  static TSQLRestStorageExternal* Instance(const TSQLRecordClass& aClass, TSQLRestServer& aServer);
  static TSQLDBConnectionProperties* ConnectionProperties(const TSQLRecordClass& aClass,
                                                          TSQLRestServer& aServer);

  // -- engine operations (failures answer empty / 0 / false with an error log line; schema
  // errors raise)
  RawUTF8 EngineList(const RawUTF8& sql, bool forceAJAX = false, int* returnedRowCount = nullptr,
                     const TSQLAccessRights* remoteRights = nullptr) override;
  RawUTF8 EngineRetrieve(int tableModelIndex, TID id) override;
  TID EngineAdd(int tableModelIndex, const RawUTF8& sentData) override;
  bool EngineUpdate(int tableModelIndex, TID id, const RawUTF8& sentData) override;
  bool EngineDelete(int tableModelIndex, TID id) override;
  // Adds, updates and deletes of one row run on the calling thread's own connection; an add
  // takes its ID under the storage lock, so they may run on several threads at once.
  bool EngineWritesRowsInParallel() const override { return true; }
  // Deletes exactly `ids` (never by re-running the where clause, which the external database
  // may read differently), in chunks of 200.
  bool EngineDeleteWhere(int tableModelIndex, const RawUTF8& sqlWhere,
                         const TIDDynArray& ids) override;
  bool EngineRetrieveBlob(int tableModelIndex, TID id, const TSQLPropInfo& blobField,
                          RawUTF8& blobData) override;
  bool EngineUpdateBlob(int tableModelIndex, TID id, const TSQLPropInfo& blobField,
                        const RawUTF8& blobData) override;
  bool EngineUpdateField(int tableModelIndex, const RawUTF8& setFieldName, const RawUTF8& setValue,
                         const RawUTF8& whereFieldName, const RawUTF8& whereValue) override;
  bool EngineUpdateFieldIncrement(int tableModelIndex, TID id, const RawUTF8& fieldName,
                                  int64_t increment) override;
  // Runs SQL (with inlined values) on the external database; never client SQL.
  bool EngineExecute(const RawUTF8& sql, const TSQLAccessRights* remoteRights = nullptr) override;

  // Batches of adds (the only kind MySQL sends in bulk): the storage lock is held from start to
  // stop; InternalBatchStop writes every row in one transaction or none (raising).
  bool InternalBatchStart(TSQLURIMethod method, TSQLRestBatchOptions batchOptions) override;
  void InternalBatchStop() override;

  // Session transactions on a connection pinned to the session.
  bool TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID = 1) override;
  void Commit(uint32_t sessionID = 1, bool raiseException = false) override;
  void RollBack(uint32_t sessionID = 1) override;
  // Stops the idle-transaction watchdog and rolls back an open transaction; the owning server
  // calls it while it is still whole, before it frees its storages.
  void StopBackgroundWork();
  // Rolls back the transaction of a session that ended; false when it held none.
  bool SessionEnded(uint32_t sessionID);
  // The idle time after which a session transaction is rolled back (default 60 s; 0 = never).
  void SetTransactionIdleLimitMs(int64_t ms) { fTransactionIdleLimitMs.store(ms); }
  int64_t TransactionIdleLimitMs() const { return fTransactionIdleLimitMs.load(); }

  // The most IDs the ID directory holds (8 bytes each; default 2,000,000); a larger table pages
  // with OFFSET. 0 turns the directory off. Takes effect at the next load, which it lets start
  // at once (any wait after useless loads is lifted).
  void SetIDDirectoryMaxRows(size_t rows);
  size_t IDDirectoryMaxRows() const;
  // The pages answered through the ID directory so far.
  int64_t IDDirectoryPages() const;
  // How long the table must have had no write before the directory is loaded (default 1 s).
  void SetIDDirectoryQuietMs(int64_t ms);

  bool AdaptSQLForEngineList(RawUTF8& sql) override;
  bool CreateSQLMultiIndex(const TSQLRecordClass& table, const std::vector<RawUTF8>& fieldNames,
                           bool unique, const RawUTF8& indexName = "") override;
  // Frees the calling thread's pooled connection.
  void OnEndCurrentThread() override;

  // -- table helpers
  int64_t TableRowCount(const TSQLRecordClass& table);
  // Raises ESQLDBException when the query fails: "no row" must never be guessed.
  bool TableHasRows(const TSQLRecordClass& table);
  bool SearchField(const RawUTF8& fieldName, const RawUTF8& fieldValue, TIDDynArray& resultID);
  bool RetrieveBlobFields(TSQLRecord& value);
  bool UpdateBlobFields(TSQLRecord& value);
  // The next generated ID. REQUIRES: the storage lock. 0 when it cannot be known (the max query
  // failed, or the IDs are exhausted).
  virtual TID EngineLockedNextID();
  // Runs the writes of `body` in one transaction of the calling thread's connection (the
  // default rows of a new table); rolls back and raises when it raises.
  void WriteInOneTransaction(const std::function<void()>& body);

  // -- used by the virtual table
  bool VirtualInsert(const std::vector<TSQLVar>& values, TID& insertedRowID);
  bool VirtualUpdate(TID id, const std::vector<TSQLVar>& values);
  bool VirtualDelete(TID id);
  bool VirtualDrop();

  const RawUTF8& TableName() const { return fTableName; }
  TSQLDBConnectionProperties& Properties() const { return *fProperties; }
  const TSQLDBColumnDefineDynArray& FieldsExternal() const { return fFieldsExternal; }
  // The external column index of internal column `field` (-1 = the row ID), or -1 when absent.
  int InternalToExternalIndex(int field) const;
  // The neutral type of internal column `field` (-1 = the row ID) as the external table has it.
  TSQLDBFieldType ExternalType(int field) const;
  const RawUTF8& SelectAllDirectSQL() const { return fSelectAllDirectSQL; }
  bool TableJustCreated() const { return fTableJustCreated; }

  // The connection a statement of the calling thread runs on; see the file comment. `Lock`
  // holds a pinned connection for the use.
  struct TConnectionUse {
    TSQLDBConnection* Connection = nullptr;
    std::unique_lock<std::recursive_mutex> Lock;
    std::shared_ptr<void> Pin;  // keeps a session's pinned connection alive
  };
  void AcquireConnection(TConnectionUse& use);
  // Prepares `sql` on the calling thread's connection; nullptr (logged) on failure.
  ISQLDBStatement Prepare(TConnectionUse& use, const RawUTF8& sql, bool expectResults);
  // The same with ":(value):" inlined values taken out and bound.
  ISQLDBStatement PrepareInlined(TConnectionUse& use, const RawUTF8& sql, bool expectResults);

 private:
  struct TSessionTransaction;
  struct TBatchRow {
    TID ID = 0;
    std::vector<RawUTF8> Names;
    std::vector<RawUTF8> Values;
    std::vector<bool> Nulls;
  };

  // An add or update from a JSON object (see the file comment on locks).
  TID ExecuteFromJSON(const RawUTF8& sentData, TSQLOccasion occasion, TID updatedID);
  void ReadFields();
  void FieldsInternalInit();
  bool ExecuteDDL(const RawUTF8& sql);
  RawUTF8 DDLForEngine(RawUTF8 sql) const;
  // Runs a statement without rows; the changed row count, or -1 on failure (logged).
  int64_t ExecuteWrite(const RawUTF8& sql, const std::function<void(TSQLDBStatement&)>& bind,
                       RawUTF8* error = nullptr);
  void FlushOwnerCache();
  void LogFailure(std::string_view context, const std::exception& e);
  bool ReadMaxID();
  // Writes the collected adds; raises on failure.
  void WriteBatchRows(TConnectionUse& use, const std::vector<TBatchRow>& rows);
  std::shared_ptr<TSessionTransaction> CurrentTransaction();
  // Runs `sql` (its inlined values bound) and writes its rows as JSON; false (logged) when it
  // cannot be prepared or run.
  bool ListInlined(const RawUTF8& sql, bool expand, RawUTF8& json, int& rows);
  // The page of a deep list through the ID directory; false when the directory cannot answer
  // it exactly (the caller then runs `sql` as it stands).
  bool EngineListPaged(const RawUTF8& sql, bool expand, RawUTF8& json, int& rows);
  bool LoadIDDirectory();
  void EndTransaction(uint32_t sessionID, bool commit, bool raiseException);
  void WatchIdleTransactions();

  RawUTF8 fTableName;
  TSQLDBConnectionProperties* fProperties;  // not owned
  TSQLRestServerDB* fOwnerDB = nullptr;     // the owner as SQLite3 server, or null
  RawUTF8 fSelectOneDirectSQL;
  RawUTF8 fSelectAllDirectSQL;
  RawUTF8 fSelectTableHasRowsSQL;
  RawUTF8 fRetrieveBlobFieldsSQL;
  RawUTF8 fUpdateBlobFieldsSQL;
  bool fEngineAddUseSelectMaxID = false;
  bool fTableJustCreated = false;
  bool fHasDateTimeMS = false;
  // The last ID given out, valid only when fEngineMaxIDKnown (guarded by the storage lock).
  TID fEngineLockedMaxID = 0;
  bool fEngineMaxIDKnown = false;
  TSQLDBColumnDefineDynArray fFieldsExternal;
  std::vector<int> fFieldsExternalToInternal;
  std::vector<int> fFieldsInternalToExternal;  // [field + 1]; entry 0 = the row ID
  // The batch in progress (guarded by the storage lock held from start to stop).
  TSQLURIMethod fBatchMethod = mNone;
  std::vector<TBatchRow> fBatchRows;
  // The session transaction in progress (at most one, as the server allows).
  std::mutex fTransactionLock;
  std::shared_ptr<TSessionTransaction> fTransaction;  // guarded by fTransactionLock
  std::atomic<bool> fTransactionOpen{false};          // fTransaction is set
  std::atomic<int64_t> fTransactionIdleLimitMs{60000};
  std::thread fWatchdog;
  std::condition_variable fWatchdogWake;
  bool fWatchdogStop = false;  // guarded by fTransactionLock
  // The ID directory (see the file comment).
  struct TIDDirectory;
  class TIDWriteScope;
  std::unique_ptr<TIDDirectory> fIDDirectory;
};

// Creates the table's storage on the server when it has none yet (a table registered with
// VirtualTableExternalRegister); answers it, or nullptr for a table that is not external.
TSQLRestStorageExternal* EnsureExternalStorage(TSQLRestServerDB& server, int tableIndex);

// ---------------------------------------------------------------------------------------------
// The virtual table and its cursor

class TSQLVirtualTableExternal : public TSQLVirtualTable {
 public:
  // Finds (or creates) the table's storage on the module's server.
  TSQLVirtualTableExternal(TSQLVirtualTableModule& module, const RawUTF8& tableName);
  std::string_view ClassName() const override { return "TSQLVirtualTableExternal"; }
  static TVirtualTableModuleProperties GetTableModuleProperties();

  // The class's columns, then a hidden "ID" column standing for the row ID, so that statements
  // naming ID (as the ORM writes them) run on the local engine too.
  RawUTF8 Structure() override;
  bool Prepare(TSQLVirtualTablePrepared& prepared) override;
  bool Drop() override;
  bool Delete(TID rowID) override;
  bool Insert(TID rowID, const std::vector<TSQLVar>& values, TID& insertedRowID) override;
  bool Update(TID oldRowID, TID newRowID, const std::vector<TSQLVar>& values) override;
  std::unique_ptr<TSQLVirtualTableCursor> NewCursor() override;

  TSQLRestStorageExternal& Storage() const { return *fStorage; }
  // The index of the hidden ID column (the number of class columns).
  int HiddenIDColumn() const { return fHiddenIDColumn; }

 private:
  TSQLRestStorageExternal* fStorage;  // owned by the server
  int fHiddenIDColumn = 0;
};

class TSQLVirtualTableCursorExternal : public TSQLVirtualTableCursor {
 public:
  explicit TSQLVirtualTableCursorExternal(TSQLVirtualTableExternal& table);
  ~TSQLVirtualTableCursorExternal() override;

  bool Search(const TSQLVirtualTablePrepared& prepared) override;
  bool HasData() override { return fHasData; }
  bool Column(int aColumn, TSQLVar& result) override;
  bool Next() override;

 private:
  void Close();

  TSQLRestStorageExternal& fStorage;
  int fHiddenIDColumn;
  TSQLRestStorageExternal::TConnectionUse fUse;
  ISQLDBStatement fStatement;
  RawUTF8 fSQL;
  bool fHasData = false;
  bool fPinnedThread = false;
  RawUTF8 fTemp;
};

}  // namespace tarkun
