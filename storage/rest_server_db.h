// TSQLRestServerDB: the REST server whose own SQL engine is one SQLite3 database. It runs the
// engine operations of the tables stored in that file (and any SELECT no storage accepts),
// keeps a bounded cache of prepared statements keyed on the SQL with its inlined values taken
// out, answers SELECTs from the database's JSON cache, creates the missing tables and columns
// of its model, and runs client SQL under an authorizer.
//
// Thread safety: every statement runs under the database lock (TSQLDataBase::Lock), which also
// guards the statement cache, the batch state and the authorizer's current rights. Writes are
// further serialised by the server's write lock (execORMWrite), held by the callers.
//
// Log lines never carry inlined values or quoted literals: SQL is logged in its generic form
// ("... WHERE ID=?"), and a result holding password hashes is logged by its size only.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "orm/orm.h"
#include "storage/sqlite3_db.h"

namespace tarkun {

class TSQLVirtualTableModule;  // storage/virtual_table.h

// Prepared statements kept per SQL text, least recently used first out, never evicting one in
// use. A statement is reset and its bindings cleared when it is handed back. Used under the
// database lock.
class TSQLRestServerDBStatementCache {
 public:
  struct TEntry {
    RawUTF8 Key;
    TSQLRequest Statement;
    TSQLStatementMonitor Monitor;
    RawUTF8 LogSQL;  // the text as SQL log lines show it, screened on its first line
    bool InUse = false;
    std::list<TEntry*>::iterator Lru;
  };

  explicit TSQLRestServerDBStatementCache(size_t maxCount) : fMaxCount(maxCount) {}
  // The cached statement for `sql` (prepared now when absent: wasPrepared true), marked in use;
  // nullptr when the statement for that text is already in use (a nested run of the same SQL:
  // the caller prepares a one-shot statement). Raises ESQLite3Exception when preparing fails.
  TEntry* Acquire(sqlite3* db, const RawUTF8& sql, bool& wasPrepared);
  // Resets the statement, clears its bindings and makes it available again.
  void Release(TEntry* entry);
  // Finalizes every statement that is not in use.
  void ReleaseAll();
  size_t Count() const { return fEntries.size(); }
  size_t MaxCount() const { return fMaxCount; }
  void SetMaxCount(size_t value);
  // Entries, the slowest (total time) first.
  std::vector<const TEntry*> SortedByTotalTime() const;

 private:
  void Evict();

  size_t fMaxCount;
  std::unordered_map<RawUTF8, std::unique_ptr<TEntry>> fEntries;
  std::list<TEntry*> fLru;  // most recently used first
};

// The SQLite3-backed REST server. Borrows its model; owns its database when it opened it (or
// was handed it as a unique_ptr).
class TSQLRestServerDB : public TSQLRestServer {
 public:
  // Opens (or creates) the file with the engine's default cache of 10000 pages.
  TSQLRestServerDB(TSQLModel& model, const RawUTF8& dbFileName, bool handleUserAuthentication,
                   const RawUTF8& password = "");
  // An in-memory database (":memory:").
  TSQLRestServerDB(TSQLModel& model, bool handleUserAuthentication);
  // A database owned by the caller, which must outlive the server.
  TSQLRestServerDB(TSQLModel& model, TSQLDataBase& db, bool handleUserAuthentication);
  ~TSQLRestServerDB() override;
  std::string_view ClassName() const override { return "TSQLRestServerDB"; }

  TSQLDataBase& DB() const { return *fDB; }

  // -- engine operations on the tables of the SQLite3 file
  RawUTF8 EngineList(const RawUTF8& sql, bool forceAJAX = false, int* returnedRowCount = nullptr,
                     const TSQLAccessRights* remoteRights = nullptr) override;
  RawUTF8 EngineRetrieve(int tableModelIndex, TID id) override;
  TID EngineAdd(int tableModelIndex, const RawUTF8& sentData) override;
  bool EngineUpdate(int tableModelIndex, TID id, const RawUTF8& sentData) override;
  bool EngineDelete(int tableModelIndex, TID id) override;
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
  bool EngineExecute(const RawUTF8& sql, const TSQLAccessRights* remoteRights = nullptr) override;
  // Collects the rows of consecutive POSTs and writes them as multi-row INSERTs at
  // InternalBatchStop (other verbs: false). Raises EORMException
  // "%.InternalBatchStop should have been called" when a batch is still open.
  bool InternalBatchStart(TSQLURIMethod method, TSQLRestBatchOptions batchOptions) override;
  // Writes the collected rows; always leaves the batch closed. Raises when a row cannot be
  // written (the IDs handed out for the batch are then not valid).
  void InternalBatchStop() override;
  TSQLRestWhereCheck CheckRemoteSQLWhere(int tableModelIndex,
                                         const RawUTF8& sqlWhere) const override;

  // -- transactions: the server's decision, then the database's transaction
  bool TransactionBegin(const TSQLRecordClass* table, uint32_t sessionID = 1) override;
  void Commit(uint32_t sessionID = 1, bool raiseException = false) override;
  void RollBack(uint32_t sessionID = 1) override;

  // -- records and tables
  // The highest ID of a table, 0 when empty or on failure.
  TID TableMaxID(const TSQLRecordClass& table);
  bool TableHasRows(const TSQLRecordClass& table);
  // Reads / writes every blob column of a record; false for ID 0 or a missing row.
  bool RetrieveBlobFields(TSQLRecord& value);
  bool UpdateBlobFields(TSQLRecord& value);
  // Creates the missing tables and columns of the model and initialises the new tables (their
  // indexes and default rows), all in one transaction. Raises EBusinessLayerException
  // "CreateMissingTables in transaction" inside a transaction; any failure rolls back and raises.
  void CreateMissingTables(uint32_t userVersion = 0, TSQLInitializeTableOptions options = {});
  // "CREATE [UNIQUE ]INDEX IF NOT EXISTS Index<names> ON <table>(<names>)"; false for a name
  // that is not a column.
  // The base's CreateSQLIndex reaches this override.
  bool CreateSQLMultiIndex(const TSQLRecordClass& table, const std::vector<RawUTF8>& fieldNames,
                           bool unique, const RawUTF8& indexName = "") override;

  // Empties the database's JSON cache (storages call it after writing around SQLite3). Never
  // waits for a running statement: the flush is then done by the next statement to take the
  // database lock, before it reads the cache.
  void FlushInternalDBCache();
  // Chooses the non-expanded list form for every client (the JSON cache is emptied on change).
  void SetNoAJAXJSON(bool value);
  // The "db" member of the server information: "file.db3 12.5 KB".
  RawUTF8 DBInfo() const;
  // TimeStamp/info: the inherited members, then "db" (DBInfo).
  void InternalInfo(TTextWriter& info) override;
  // Stat: the inherited members, then with "withall" or "withsqlite3" the statement statistics
  // as "sqlite3" (SQLite3Statistics).
  void InternalStat(TSQLRestServerURIContext& ctxt, TTextWriter& w) override;
  // The "sqlite3" statistics: [{"<generic SQL>":{"count":n,"totalMicroSec":t}},...], the
  // slowest statement first.
  RawUTF8 SQLite3Statistics();

  // The settings used when the default groups and users are created.
  TSQLAuthDefaults AuthDefaults;
  // Most statements kept prepared (default 512).
  void SetStatementCacheMaxCount(size_t value);
  size_t StatementCacheCount() const { return fStatementCache.Count(); }
  // The text of the last statement failure.
  const RawUTF8& StatementLastException() const { return fStatementLastException; }

  // Runs one statement (see EngineExecute). With the outputs: the first column of the first row
  // (valueInt / valueUTF8: false without a row), the first column of every row (valueInts), the
  // last inserted row ID and change count. False when the statement fails (logged).
  bool InternalExecute(const RawUTF8& sql, bool forceCacheStatement, int64_t* valueInt = nullptr,
                       RawUTF8* valueUTF8 = nullptr, std::vector<int64_t>* valueInts = nullptr,
                       int64_t* lastInsertedID = nullptr, int64_t* lastChangeCount = nullptr,
                       const TSQLAccessRights* remoteRights = nullptr);

 private:
  class TInitializer;
  struct TStatementRun;

  void InitializeEngine();
  // Prepares `sql` (its inlined values taken out and bound) into `run`.
  // REQUIRES: the database lock.
  void GetAndPrepareStatement(TStatementRun& run, const RawUTF8& sql, bool forceCacheStatement,
                              const TSQLAccessRights* remoteRights);
  // Logs the run and hands its statement back. REQUIRES: the database lock.
  void GetAndPrepareStatementRelease(TStatementRun& run, const std::exception* e,
                                     std::string_view msg);
  bool PrepareVacuum(const RawUTF8& sql);
  RawUTF8 MainEngineListLocked(const RawUTF8& sql, bool expand, int& rows,
                               const TSQLAccessRights* remoteRights);
  void WriteBatchGroup(const std::vector<RawUTF8>& names, const std::vector<TSQLDBFieldType>& types,
                       const std::vector<std::vector<RawUTF8>>& values,
                       const std::vector<TSQLFieldBits>& nulls, bool full,
                       TSQLRestBatchOptions options, const RawUTF8& tableName);
  static int Authorizer(void* self, int action, const char* arg1, const char* arg2,
                        const char* dbName, const char* trigger);
  const RawUTF8& UserTableName() const { return fUserTableName; }

  // Virtual-table modules registered with the database; declared first so that they outlive
  // the database connection, which the engine may still call them through while closing.
  std::vector<std::unique_ptr<TSQLVirtualTableModule>> fVirtualTableModules;
  std::unique_ptr<TSQLDataBase> fOwnedDB;               // set when the server opened the database
  TSQLDataBase* fDB;                                    // not owned when fOwnedDB is null
  TSQLRestServerDBStatementCache fStatementCache{512};  // guarded by the database lock
  RawUTF8 fStatementLastException;                      // guarded by the database lock
  RawUTF8 fUserTableName;  // the SQL name of the model's user table ("" when none)
  // The rights of the client SQL being prepared or run; nullptr for trusted SQL. Guarded by the
  // database lock.
  const TSQLAccessRights* fAuthorizerRights = nullptr;
  // The batch being collected (guarded by the write lock held around the batch).
  TSQLURIMethod fBatchMethod = mNone;
  TSQLRestBatchOptions fBatchOptions;
  int fBatchTableIndex = -1;
  TIDDynArray fBatchID;
  TID fBatchIDMax = 0;  // 0 = not yet read, negative = unknown
  std::vector<RawUTF8> fBatchValues;
  // A JSON-cache flush that could not take the database lock at once.
  std::atomic<bool> fPendingCacheFlush{false};
};

}  // namespace tarkun
