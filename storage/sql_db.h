// The database-neutral SQL connection layer: connection definitions with their SQL dialect
// tables and builders, connections with their prepared-statement cache and transaction
// counter, and the per-thread connection pool. A properties object is shared by every thread
// (its pool is guarded by fConnectionCS); a connection, its cache and its statements belong to
// one thread. Statements (sql_statement.h) are held through reference-counted handles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/base.h"
#include "core/json_types.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Vocabulary

// The kind of external database; its text form drops the leading "d" ("MySQL").
enum TSQLDBDefinition : uint8_t {
  dUnknown, dDefault, dOracle, dMSSQL, dJet, dMySQL, dSQLite, dFirebird, dNexusDB, dPostgreSQL,
  dDB2, dInformix
};
RawUTF8 SQLDBDefinitionToText(TSQLDBDefinition kind);

// TSQLDBFieldType (core/base.h) is the neutral column/parameter type.
using TSQLDBFieldTypes = TFlagSet<TSQLDBFieldType, uint8_t>;
// "ftInt64" etc.
const char* SQLDBFieldTypeToText(TSQLDBFieldType type);

enum TSQLDBParamInOutType : uint8_t { paramIn, paramOut, paramInOut };

enum TSQLDBStatementCRUD : uint8_t { cCreate, cRead, cUpdate, cDelete };
using TSQLDBStatementCRUDs = TFlagSet<TSQLDBStatementCRUD, uint8_t>;

enum TSQLDBDefinitionLimitPosition : uint8_t { posNone, posWhere, posSelect, posAfter, posOuter };

// Where a descending index puts DESC: after every column, or once before INDEX.
enum TSQLDBIndexDescPosition : uint8_t { posWithColumn, posGlobalBefore };

enum TOnSQLDBProcessEvent : uint8_t {
  speConnected, speDisconnected, speNonActive, speActive, speConnectionLost, speReconnected,
  speStartTransaction, speCommit, speRollback
};

enum TSQLDBConnectionPropertiesThreadSafeThreadingMode : uint8_t {
  tmThreadPool, tmMainConnection, tmBackgroundThread
};

enum TSQLDBSharedTransactionAction : uint8_t {
  transBegin, transCommitWithoutException, transCommitWithException, transRollback
};

using TRawUTF8DynArray = std::vector<RawUTF8>;

// One column of a CREATE/ALTER statement. Width only matters for ftUTF8 (0 = unlimited).
struct TSQLDBColumnCreate {
  TSQLDBFieldType DBType = ftUnknown;
  RawUTF8 Name;
  uint32_t Width = 0;
  bool Unique = false;
  bool NonNullable = false;
  bool PrimaryKey = false;
};
using TSQLDBColumnCreateDynArray = std::vector<TSQLDBColumnCreate>;

// One column as read back from the database.
struct TSQLDBColumnDefine {
  RawUTF8 ColumnName;
  RawUTF8 ColumnTypeNative;
  int64_t ColumnLength = 0;
  int64_t ColumnPrecision = 0;
  int64_t ColumnScale = 0;
  TSQLDBFieldType ColumnType = ftUnknown;
  bool ColumnIndexed = false;
};
using TSQLDBColumnDefineDynArray = std::vector<TSQLDBColumnDefine>;

// One index as read back from the database.
struct TSQLDBIndexDefine {
  RawUTF8 IndexName;
  bool IsUnique = false;
  RawUTF8 KeyColumns;  // comma-separated, in index order
};
using TSQLDBIndexDefineDynArray = std::vector<TSQLDBIndexDefine>;

struct TSQLDBDefinitionLimitClause {
  TSQLDBDefinitionLimitPosition Position = posNone;
  const char* InsertFmt = nullptr;  // one "%" for the row count; nullptr when none
};

using TSQLDBFieldTypeDefinition = std::array<RawUTF8, 8>;

class TSQLDBConnection;
class TSQLDBConnectionProperties;
class TSQLDBStatement;
// Reference-counted statement handles: the last released reference frees the statement. A
// statement kept in its connection's cache has one extra reference held by the cache.
using ISQLDBStatement = std::shared_ptr<TSQLDBStatement>;
using ISQLDBRows = std::shared_ptr<TSQLDBStatement>;

using TOnSQLDBProcess = std::function<void(TSQLDBConnection& sender, TOnSQLDBProcessEvent event)>;
using TOnSQLDBInfo = std::function<void(TSQLDBStatement& sender, int rowCount)>;
// Bulk insert routine: fieldValues[field][row] are SQL-quoted texts ("null" for NULL).
using TOnBatchInsert = std::function<void(
    TSQLDBConnectionProperties& props, const RawUTF8& tableName,
    const TRawUTF8DynArray& fieldNames, const std::vector<TSQLDBFieldType>& fieldTypes,
    int rowCount, const std::vector<TRawUTF8DynArray>& fieldValues)>;

// Errors of this layer. The message is a `%` template; messages about a statement are built by
// RaiseStatementError (sql_statement.h), which can append the statement's SQL.
class ESQLDBException : public EQorException {
 public:
  using EQorException::EQorException;
};

// An argument of Execute / Bind(array of const): boolean and integers bind as Int64, floating
// values as double, currency as currency, texts as text (a text starting with the Base64 or
// date magic binds as a blob or a date-time), nullptr as NULL.
struct TSQLDBConst {
  enum Kind : uint8_t { kNull, kInt64, kDouble, kCurrency, kText, kUnsupported };
  Kind VKind = kNull;
  int64_t VInt64 = 0;
  double VDouble = 0;
  std::string_view VText;  // borrowed: valid for the call

  TSQLDBConst(std::nullptr_t) {}
  TSQLDBConst(bool v) : VKind(kInt64), VInt64(v ? 1 : 0) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>,
                                         int> = 0>
  TSQLDBConst(T v) : VKind(kInt64), VInt64(static_cast<int64_t>(v)) {}
  TSQLDBConst(double v) : VKind(kDouble), VDouble(v) {}
  TSQLDBConst(TCurrency64 v) : VKind(kCurrency), VInt64(v.Value) {}
  TSQLDBConst(const char* v) : VKind(v ? kText : kNull), VText(v ? v : "") {}
  TSQLDBConst(std::string_view v) : VKind(kText), VText(v) {}
  TSQLDBConst(const std::string& v) : VKind(kText), VText(v) {}
  TSQLDBConst(const void* v) : VKind(v ? kUnsupported : kNull) {}
};

// The 64-bit millisecond tick counter of the idle time-out (a monotonic clock).
int64_t SQLDBTickCount64();

// ---------------------------------------------------------------------------------------------
// TSQLDBConnectionProperties: the definition of one external database, its dialect and the
// factory of its connections. Owns its main connection.

class TSQLDBConnectionProperties {
 public:
  virtual ~TSQLDBConnectionProperties();
  TSQLDBConnectionProperties(const TSQLDBConnectionProperties&) = delete;
  TSQLDBConnectionProperties& operator=(const TSQLDBConnectionProperties&) = delete;

  // -- definition
  const RawUTF8& ServerName() const { return fServerName; }
  const RawUTF8& DatabaseName() const { return fDatabaseName; }
  // The database name with every occurrence of the password replaced by "***": the only form
  // of it that may be logged.
  virtual RawUTF8 GetDatabaseNameSafe() const;
  RawUTF8 DatabaseNameSafe() const { return GetDatabaseNameSafe(); }
  const RawUTF8& UserID() const { return fUserID; }
  const RawUTF8& PassWord() const { return fPassWord; }
  // fDBMS, or dDefault when unknown.
  virtual TSQLDBDefinition GetDBMS() const { return fDBMS == dUnknown ? dDefault : fDBMS; }
  TSQLDBDefinition DBMS() const { return GetDBMS(); }
  virtual RawUTF8 GetDBMSName() const { return SQLDBDefinitionToText(GetDBMS()); }
  RawUTF8 DBMSEngineName() const { return GetDBMSName(); }
  // The class name without "TSQLDB" (or "T") and without a long "ConnectionProperties"
  // suffix: "ZEOS" for TSQLDBZEOSConnectionProperties.
  RawUTF8 EngineName() const;
  RawUTF8 Engine() const { return EngineName(); }
  static RawUTF8 EngineNameFromClassName(std::string_view className);

  // -- settings
  uint32_t ConnectionTimeOutMinutes() const {
    return static_cast<uint32_t>(fConnectionTimeOutTicks / 60000);
  }
  void SetConnectionTimeOutMinutes(uint32_t minutes) {
    fConnectionTimeOutTicks = static_cast<int64_t>(minutes) * 60000;
  }
  // The idle time-out in milliseconds (0 = never).
  int64_t ConnectionTimeOutTicks() const { return fConnectionTimeOutTicks; }
  void SetConnectionTimeOutTicks(int64_t ms) { fConnectionTimeOutTicks = ms; }
  const RawUTF8& ForcedSchemaName() const { return fForcedSchemaName; }
  void SetForcedSchemaName(const RawUTF8& value) { fForcedSchemaName = value; }
  bool UseCache() const { return fUseCache; }
  void SetUseCache(bool value) { fUseCache = value; }
  // Most statements a connection keeps prepared (least recently used ones are closed first):
  // SELECTs without WHERE are cachable with their literals, so a paged list would otherwise
  // prepare one statement per page and exhaust the database's prepared-statement limit.
  size_t StatementCacheCapacity() const { return fStatementCacheCapacity; }
  void SetStatementCacheCapacity(size_t value) { fStatementCacheCapacity = value < 1 ? 1 : value; }
  bool RollbackOnDisconnect() const { return fRollbackOnDisconnect; }
  void SetRollbackOnDisconnect(bool value) { fRollbackOnDisconnect = value; }
  bool StoreVoidStringAsNull() const { return fStoreVoidStringAsNull; }
  void SetStoreVoidStringAsNull(bool value) { fStoreVoidStringAsNull = value; }
  TSQLDBStatementCRUDs BatchSendingAbilities() const { return fBatchSendingAbilities; }
  int BatchMaxSentAtOnce() const { return fBatchMaxSentAtOnce; }
  void SetBatchMaxSentAtOnce(int value) { fBatchMaxSentAtOnce = value; }
  const TOnBatchInsert& OnBatchInsert() const { return fOnBatchInsert; }
  void SetOnBatchInsert(TOnBatchInsert value) { fOnBatchInsert = std::move(value); }
  const TOnSQLDBProcess& OnProcess() const { return fOnProcess; }
  void SetOnProcess(TOnSQLDBProcess value) { fOnProcess = std::move(value); }
  const TOnSQLDBInfo& OnStatementInfo() const { return fOnStatementInfo; }
  void SetOnStatementInfo(TOnSQLDBInfo value) { fOnStatementInfo = std::move(value); }
  bool LogSQLStatementOnException() const { return fLogSQLStatementOnException; }
  void SetLogSQLStatementOnException(bool value) { fLogSQLStatementOnException = value; }
  const TSQLDBFieldTypeDefinition& SQLCreateField() const { return fSQLCreateField; }
  uint32_t SQLCreateFieldMax() const { return fSQLCreateFieldMax; }
  const RawUTF8& SQLGetServerTimeStamp() const { return fSQLGetServerTimeStamp; }

  // -- connections
  // The single connection of the non-pooled mode: replaced when outdated, created on demand.
  virtual TSQLDBConnection* GetMainConnection();
  TSQLDBConnection* MainConnection() { return GetMainConnection(); }
  // A new, not yet connected connection. Raises ESQLDBException "%.NewConnection" in the base.
  virtual std::unique_ptr<TSQLDBConnection> NewConnection();
  // The connection to use on the calling thread.
  virtual TSQLDBConnection* ThreadSafeConnection() { return MainConnection(); }
  // Frees the main connection (the pooled class marks every connection outdated instead).
  virtual void ClearConnectionPool();
  ISQLDBStatement NewThreadSafeStatement();
  // A statement prepared on the calling thread's connection (from its cache when possible);
  // nullptr on failure unless raiseExceptionOnError.
  ISQLDBStatement NewThreadSafeStatementPrepared(const RawUTF8& sql, bool expectResults,
                                                 bool raiseExceptionOnError = false);
  // Formats the SQL with the `%` formatter, then as above without raising. Values should be
  // bound, never formatted into SQL: keep this for identifiers and numbers of this layer.
  ISQLDBStatement NewThreadSafeStatementPrepared(std::string_view sqlFormat,
                                                 std::initializer_list<TFormatArg> args,
                                                 bool expectResults);
  // Prepares (raising on error), binds params by position, executes; answers the rows.
  ISQLDBRows Execute(const RawUTF8& sql, std::initializer_list<TSQLDBConst> params,
                     bool forceBlobAsNull = false);
  // Takes the ":(value):" inlined values out as bound parameters, then prepares and binds.
  ISQLDBStatement PrepareInlined(const RawUTF8& sql, bool expectResults);
  // Shared REST-session transactions; see the algorithm in sql_db.cpp.
  virtual TSQLDBConnection* SharedTransaction(uint32_t sessionID,
                                              TSQLDBSharedTransactionAction action);
  // Whether an error message reports a lost connection (the class is not consulted).
  virtual bool ExceptionIsAboutConnection(const std::type_info* errorClass,
                                          std::string_view message) const;

  // -- SQL builders
  virtual RawUTF8 SQLFieldCreate(const TSQLDBColumnCreate& field, RawUTF8& addPrimaryKey) const;
  virtual RawUTF8 SQLCreate(const RawUTF8& tableName, const TSQLDBColumnCreateDynArray& fields,
                            bool addID) const;
  virtual RawUTF8 SQLAddColumn(const RawUTF8& tableName, const TSQLDBColumnCreate& field) const;
  virtual RawUTF8 SQLAddIndex(const RawUTF8& tableName, const TRawUTF8DynArray& fieldNames,
                              bool unique, bool descending = false,
                              const RawUTF8& indexName = RawUTF8()) const;
  virtual RawUTF8 SQLSelectAll(const RawUTF8& tableName, const TSQLDBColumnDefineDynArray& fields,
                               TSQLDBFieldTypes excludeTypes) const;
  virtual RawUTF8 SQLIso8601ToDate(const RawUTF8& iso8601) const;
  virtual void SQLSplitTableName(const RawUTF8& tableName, RawUTF8& owner, RawUTF8& table) const;
  virtual RawUTF8 SQLFullTableName(const RawUTF8& tableName) const;
  virtual RawUTF8 SQLTableName(const RawUTF8& tableName) const;
  virtual TSQLDBDefinitionLimitClause SQLLimitClause() const;
  virtual RawUTF8 SetSchemaNameToOwner() const;
  // The generic column query of the catalogue (empty when the kind has none).
  virtual RawUTF8 SQLGetField(const RawUTF8& tableName) const;
  virtual RawUTF8 SQLGetTableNames() const;
  // Whether a statement text may be kept in a connection's statement cache.
  virtual bool IsCachable(const char* p) const;
  virtual bool IsSQLKeyword(std::string_view word) const { return IsSQLKeyword(DBMS(), word); }
  static bool IsSQLKeyword(TSQLDBDefinition kind, std::string_view word);
  // Native type name (compared as a case-insensitive prefix) to neutral type.
  virtual TSQLDBFieldType ColumnTypeNativeToDB(const RawUTF8& nativeType, int scale) const;

  // -- metadata (generic catalogue queries; providers answer from the driver's metadata)
  virtual void GetFields(const RawUTF8& tableName, TSQLDBColumnDefineDynArray& fields);
  virtual void GetIndexes(const RawUTF8& tableName, TSQLDBIndexDefineDynArray& indexes);
  virtual void GetTableNames(TRawUTF8DynArray& tables);
  virtual void GetForeignKeys() {}

  // The default bulk insert: multi-row INSERT statements of up to 500 parameters (MySQL),
  // values always bound. Raises ESQLDBException on inconsistent arguments.
  static void MultipleValuesInsert(TSQLDBConnectionProperties& props, const RawUTF8& tableName,
                                   const TRawUTF8DynArray& fieldNames,
                                   const std::vector<TSQLDBFieldType>& fieldTypes, int rowCount,
                                   const std::vector<TRawUTF8DynArray>& fieldValues);

 protected:
  // A provider computes its kind first and passes it here (the dialect defaults depend on it).
  TSQLDBConnectionProperties(TSQLDBDefinition dbms, const RawUTF8& serverName,
                             const RawUTF8& databaseName, const RawUTF8& userID,
                             const RawUTF8& passWord);
  // Frees the main connection; providers call it first in their destructor so that
  // connections go before the driver objects they use.
  void FreeConnections();

  RawUTF8 fServerName;
  RawUTF8 fDatabaseName;
  RawUTF8 fPassWord;
  RawUTF8 fUserID;
  RawUTF8 fForcedSchemaName;
  std::unique_ptr<TSQLDBConnection> fMainConnection;
  TSQLDBStatementCRUDs fBatchSendingAbilities;
  int fBatchMaxSentAtOnce = 0;
  int fLoggedSQLMaxSize = 0;
  bool fLogSQLStatementOnException = false;
  TOnBatchInsert fOnBatchInsert;
  bool fVariantWideString = false;
  bool fUseCache = true;
  size_t fStatementCacheCapacity = 128;
  bool fRollbackOnDisconnect = true;
  bool fStoreVoidStringAsNull = false;
  TSQLDBFieldTypeDefinition fSQLCreateField;
  uint32_t fSQLCreateFieldMax = 0;
  RawUTF8 fSQLGetServerTimeStamp;
  TSQLDBDefinition fDBMS = dUnknown;
  TOnSQLDBProcess fOnProcess;
  TOnSQLDBInfo fOnStatementInfo;
  int64_t fConnectionTimeOutTicks = 0;
  struct TSharedTransaction {
    uint32_t SessionID;
    std::atomic<int32_t> RefCount;
    TSQLDBConnection* Connection;  // not owned
  };
  // Serialised by the caller (the REST server's transaction lock).
  std::vector<std::unique_ptr<TSharedTransaction>> fSharedTransactions;
};

// ---------------------------------------------------------------------------------------------
// TSQLDBConnection: one physical connection, its transaction counter and its cache of
// prepared statements. Used by one thread only.

class TSQLDBConnection {
 public:
  explicit TSQLDBConnection(TSQLDBConnectionProperties& properties);
  // Providers disconnect in their own destructor; errors there are logged, never raised.
  virtual ~TSQLDBConnection();
  TSQLDBConnection(const TSQLDBConnection&) = delete;
  TSQLDBConnection& operator=(const TSQLDBConnection&) = delete;

  // Bookkeeping after a provider opened its link: counts, signals, server time.
  virtual void Connect();
  // Frees the statement cache and rolls back a pending transaction (when configured).
  virtual void Disconnect();
  virtual bool IsConnected() const = 0;
  bool Connected() const { return IsConnected(); }
  virtual ISQLDBStatement NewStatement() = 0;
  // From the cache when possible; nullptr for a text of 4 characters or less, and on failure
  // unless raiseExceptionOnError (the error is then kept in LastErrorMessage).
  virtual ISQLDBStatement NewStatementPrepared(const RawUTF8& sql, bool expectResults,
                                               bool raiseExceptionOnError = false);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual bool GetInTransaction() const { return fTransactionCount > 0; }
  bool InTransaction() const { return GetInTransaction(); }
  int TransactionCount() const { return fTransactionCount; }
  // Current UTC date-time of the server (asked once, then by offset).
  virtual TDateTime GetServerDateTime();
  TDateTime ServerDateTime() { return GetServerDateTime(); }
  TTimeLog ServerTimeStamp() { return TimeLogFromDateTime(GetServerDateTime()); }
  TDateTime ServerTimeStampAtConnection() const { return fServerTimeStampAtConnection; }

  // True when the idle time-out elapsed (or the connection was marked outdated or lost);
  // otherwise refreshes the last-access time.
  bool IsOutdated();
  // Raises "TSQLDBConnection not created" / "% on %/% should be connected".
  static void CheckConnection(const TSQLDBConnection* connection);
  void CheckConnection() const { CheckConnection(this); }
  void InternalProcess(TOnSQLDBProcessEvent event);

  const RawUTF8& LastErrorMessage() const { return fErrorMessage; }
  const std::type_info* LastErrorException() const { return fErrorException; }
  bool LastErrorWasAboutConnection() const;
  int TotalConnectionCount() const { return fTotalConnectionCount; }
  TSQLDBConnectionProperties& Properties() const { return fProperties; }
  const TOnSQLDBProcess& OnProcess() const { return fOnProcess; }
  void SetOnProcess(TOnSQLDBProcess value) { fOnProcess = std::move(value); }

  // Last statement execution or retrieval, in SQLDBTickCount64 milliseconds; -1 marks the
  // connection outdated.
  // Atomic: ClearConnectionPool marks connections of other threads.
  int64_t LastAccessTicks() const { return fLastAccessTicks.load(); }
  void SetLastAccessTicks(int64_t ticks) { fLastAccessTicks.store(ticks); }
  // Records a use at `ticks` unless the connection was marked outdated meanwhile.
  void TouchLastAccessTicks(int64_t ticks) {
    int64_t last = fLastAccessTicks.load();
    while (last >= 0 && !fLastAccessTicks.compare_exchange_weak(last, ticks)) {
    }
  }
  // Called when an execution or preparation failed: when the error reports a lost connection
  // (by its text, or by the driver's own flag) the connection is marked lost, so that the
  // pool replaces it at its next retrieval instead of failing forever. Answers whether it was.
  bool NotifyError(const std::exception& error, bool driverReportsLost = false);
  bool ConnectionLost() const { return fConnectionLost; }

 protected:
  TSQLDBConnectionProperties& fProperties;  // not owned: owns this connection
  const std::type_info* fErrorException = nullptr;
  RawUTF8 fErrorMessage;
  int fTransactionCount = 0;
  TDateTime fServerTimeStampOffset = 0;
  TDateTime fServerTimeStampAtConnection = 0;
  // Prepared statements by SQL text (plus #1..#8 alternates for simultaneous uses), each with
  // the tick of its last hand-out, bounded by the properties' StatementCacheCapacity.
  struct TCachedStatement {
    ISQLDBStatement Statement;
    uint64_t LastUse = 0;
  };
  std::unique_ptr<std::unordered_map<RawUTF8, TCachedStatement>> fCache;
  uint64_t fCacheTick = 0;
  // Makes room for one more statement; false when every cached statement is in use.
  bool EvictLeastRecentlyUsedStatement();
  TOnSQLDBProcess fOnProcess;
  int fTotalConnectionCount = 0;
  std::atomic<int32_t> fInternalProcessActive{0};
  bool fRollbackOnDisconnect = true;
  std::atomic<int64_t> fLastAccessTicks{0};
  bool fConnectionLost = false;
};

// Base of pooled connections: remembers its owning thread.
class TSQLDBConnectionThreadSafe : public TSQLDBConnection {
 public:
  using TSQLDBConnection::TSQLDBConnection;
  std::thread::id ThreadID() const { return fThreadID; }
  void SetThreadID(std::thread::id id) { fThreadID = id; }

 protected:
  std::thread::id fThreadID;
};

// ---------------------------------------------------------------------------------------------
// TSQLDBConnectionPropertiesThreadSafe: one connection per calling thread, replaced after the
// idle time-out (or after its server connection was lost). fConnectionCS guards the pool.

class TSQLDBConnectionPropertiesThreadSafe : public TSQLDBConnectionProperties {
 public:
  ~TSQLDBConnectionPropertiesThreadSafe() override;

  TSQLDBConnection* GetMainConnection() override;
  TSQLDBConnection* ThreadSafeConnection() override;
  void ClearConnectionPool() override;
  // Frees the calling thread's pooled connection.
  virtual void EndCurrentThread();
  // Index of the calling thread's connection in the pool, or -1. REQUIRES: fConnectionCS held.
  int CurrentThreadConnectionIndex();
  TSQLDBConnectionPropertiesThreadSafeThreadingMode ThreadingMode() const {
    return fThreadingMode;
  }
  void SetThreadingMode(TSQLDBConnectionPropertiesThreadSafeThreadingMode mode) {
    fThreadingMode = mode;
  }
  // Number of pooled connections (for monitoring).
  int PoolCount();

 protected:
  using TSQLDBConnectionProperties::TSQLDBConnectionProperties;
  // Frees the main and pooled connections (providers call it first in their destructor).
  void FreeConnections();

  std::vector<std::unique_ptr<TSQLDBConnection>> fConnectionPool;  // guarded by fConnectionCS
  int fLatestConnectionRetrievedInPool = -1;                         // guarded by fConnectionCS
  std::recursive_mutex fConnectionCS;
  TSQLDBConnectionPropertiesThreadSafeThreadingMode fThreadingMode = tmThreadPool;
};

}  // namespace tarkun
