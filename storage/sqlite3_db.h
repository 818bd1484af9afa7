// The SQLite3 engine wrapper: the database object with its lock, transaction flag and JSON
// result cache; the prepared-statement object that binds, steps and writes rows as JSON; a
// cache of prepared statements keyed by SQL text; the collations and SQL functions registered
// in every connection; and the exception that carries the engine's result codes.
// Thread-safety: one TSQLDataBase is shared by the server's threads; every statement, the JSON
// cache and the statement cache are used only under its lock (Lock/UnLock, or the Execute
// forms, which take it themselves).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base.h"
#include "core/json_types.h"
#include "core/streams.h"

namespace tarkun {

class TQorLogFamily;  // core/log.h

struct TSQLVar;  // storage/sql_statement.h

// ---------------------------------------------------------------------------------------------
// Result codes and the exception

enum TSQLDataBaseTransactionBehaviour : uint8_t { tbDeferred, tbImmediate, tbExclusive };
enum TSQLSynchronousMode : uint8_t { smOff, smNormal, smFull };
enum TSQLLockingMode : uint8_t { lmNormal, lmExclusive };

// One value per primary result code of the engine (0 to 26 in order, then 100 and 101).
enum TSQLite3ErrorCode : uint8_t {
  secOK,
  secERROR,
  secINTERNAL,
  secPERM,
  secABORT,
  secBUSY,
  secLOCKED,
  secNOMEM,
  secREADONLY,
  secINTERRUPT,
  secIOERR,
  secCORRUPT,
  secNOTFOUND,
  secFULL,
  secCANTOPEN,
  secPROTOCOL,
  secEMPTY,
  secSCHEMA,
  secTOOBIG,
  secCONSTRAINT,
  secMISMATCH,
  secMISUSE,
  secNOLFS,
  secAUTH,
  secFORMAT,
  secRANGE,
  secNOTADB,
  secROW,
  secDONE,
  secUnknown
};

// Engine codes 0 to 26 map in order, 100 and 101 to secROW and secDONE, anything else to
// secUnknown (extended codes are reduced to their primary code first).
TSQLite3ErrorCode sqlite3_resultToErrorCode(int code);
// "SQLITE_" + the member name without its prefix ("SQLITE_BUSY"), or "unknown SQLITE_*".
RawUTF8 ErrorCodeToText(TSQLite3ErrorCode code);
RawUTF8 sqlite3_resultToErrorText(int code);

// Carries the engine's result code. Message: "Error % (%) [%] using %" (code text, code, SQL,
// engine version), then " - " + the engine's last message and ", extended_errcode=" + the
// extended code when a connection is known, or " with aDB=nil" without one.
class ESQLite3Exception : public EQorException {
 public:
  ESQLite3Exception(sqlite3* db, int errorCode, std::string_view sql);
  // A guard message (no engine code: ErrorCode is SQLITE_ERROR).
  explicit ESQLite3Exception(const std::string& message);

  sqlite3* DB() const { return fDB; }  // not owned; may be closed since
  int ErrorCode() const { return fErrorCode; }
  TSQLite3ErrorCode SQLite3ErrorCode() const { return sqlite3_resultToErrorCode(fErrorCode); }

 private:
  sqlite3* fDB = nullptr;
  int fErrorCode = SQLITE_ERROR;
};

// Answers `result` when `db` is set and the result is not an error (any code outside 1..99);
// otherwise raises ESQLite3Exception(db, result, sql).
int sqlite3_check(sqlite3* db, int result, std::string_view sql = {});

// For engine callbacks (virtual tables): stores the exception's message as the engine's error
// text in *errorMessage (allocated with sqlite3_mprintf, freed by the engine) and answers the
// code to return: the exception's engine code for an ESQLite3Exception, SQLITE_ERROR otherwise.
int ExceptionToSqlite3Err(const std::exception& e, char** errorMessage);

// ---------------------------------------------------------------------------------------------
// Conversions between engine values and typed variables (storage/sqlite3_values.cpp)

// The engine value as a typed variable: NULL -> ftNull, integer -> ftInt64, float -> ftDouble,
// text -> ftUTF8, blob -> ftBlob. Texts and bytes point into the engine's value: valid until
// the value changes or the callback returns.
void SQlite3ValueToSQLVar(sqlite3_value* value, TSQLVar& result);
// The typed variable as the function's or column's result (currency as a float, dates as ISO
// 8601 text); false, with a NULL result, for ftUnknown.
bool SQLVarToSQlite3Context(const TSQLVar& value, sqlite3_context* context);
// A text result; an empty text is NULL when `voidTextAsNull`.
void RawUTF8ToSQlite3Context(std::string_view text, sqlite3_context* context, bool voidTextAsNull);
// A JSON value as the result: null -> NULL, numbers -> integer or float, true/false -> 1/0,
// strings -> their text (a Base64 blob behind the magic -> the bytes), objects and arrays ->
// their JSON text.
void JSONToSQlite3Context(std::string_view json, sqlite3_context* context);

// ---------------------------------------------------------------------------------------------
// The engine library

// The linked engine, started once per process on first use (sqlite3_initialize) and shut down
// at exit. On Linux the engine keeps its own allocator (see ForceToUseSharedMemoryManager).
class TSQLite3Library {
 public:
  static TSQLite3Library& Instance();

  const RawUTF8& VersionText() const { return fVersionText; }
  // major * 1e9 + minor * 1e6 + release * 1e3 + patch.
  uint64_t VersionNumber() const { return fVersionNumber; }
  bool UseInternalMM() const { return fUseInternalMM; }
  // "% with %ternal MM": the version text, "in" or "ex".
  RawUTF8 GetVersion() const;
  // The program has no allocator of its own to offer: the engine's default (the C library's
  // malloc) is kept and false is answered.
  bool ForceToUseSharedMemoryManager();

 private:
  TSQLite3Library();
  ~TSQLite3Library();
  RawUTF8 fVersionText;
  uint64_t fVersionNumber = 0;
  bool fUseInternalMM = false;
};

// The engine revision the framework was written against.
inline constexpr std::string_view SQLITE3_EXPECTED_VERSION = "3.17.0";
// "3.40.1" -> 3040001000; missing parts count as 0.
uint64_t SQLite3VersionNumber(std::string_view versionText);
// The start-up warning for an engine older than the expected revision, naming the program
// `exeName`; empty for the expected revision or a newer one.
RawUTF8 SQLite3VersionWarning(std::string_view versionText, std::string_view exeName);

// Elapsed time as the SQL log lines show it: "85us", "1.25ms", "2.50s". Callers test that the
// kind is logged first, so that no text is built for a line that is not written.
RawUTF8 ElapsedText(std::chrono::steady_clock::time_point start);

// The SQL as it may be logged: every inlined value ":(...):" and every quoted literal '...'
// shown as "?", so that values (passwords, hashes, personal data) never reach a log line.
RawUTF8 SQLTextForLog(std::string_view sql);

// ---------------------------------------------------------------------------------------------
// Statements

// A prepared statement on one connection. Parameters are numbered from 1, columns from 0.
// Move-only; the destructor finalizes the statement. Used by one thread at a time, under the
// database's lock.
class TSQLRequest {
 public:
  TSQLRequest() = default;
  ~TSQLRequest() { Close(); }
  TSQLRequest(TSQLRequest&& other) noexcept;
  TSQLRequest& operator=(TSQLRequest&& other) noexcept;
  TSQLRequest(const TSQLRequest&) = delete;
  TSQLRequest& operator=(const TSQLRequest&) = delete;

  // Prepares the first real statement of `sql` (empty statements and comments are skipped);
  // the rest of the text is kept for PrepareNext. Raises ESQLite3Exception on an engine error
  // or a null connection ("cannot open").
  int Prepare(sqlite3* db, const RawUTF8& sql);
  // Closes the current statement and prepares the next one of the text; SQLITE_OK with no
  // statement (Request() null) at the end of the text.
  int PrepareNext();
  // SQLITE_ROW or SQLITE_DONE; raises on an engine error, "misuse" without a statement.
  int Step();
  // Rewinds the statement (bound values stay).
  int Reset();
  void Close();
  // Steps to the end, then closes (also on error).
  void Execute();
  void Execute(sqlite3* db, const RawUTF8& sql);
  void Execute(sqlite3* db, const RawUTF8& sql, int64_t& id);
  void Execute(sqlite3* db, const RawUTF8& sql, RawUTF8& value);
  int Execute(sqlite3* db, const RawUTF8& sql, std::vector<RawUTF8>& values);
  // All rows as JSON into `json` (the result envelope shared with the external statements);
  // answers the row count. With a null `db` the statement already prepared (and bound) is run
  // and stays open; otherwise `sql` is prepared and the statement closed at the end.
  // maxRows > 0: raises EORMException "More than % rows in one answer" at row maxRows + 1.
  int Execute(sqlite3* db, const RawUTF8& sql, TStream& json, bool expand = false,
              int64_t maxRows = 0);
  RawUTF8 ExecuteJSON(sqlite3* db, const RawUTF8& sql, bool expand = false,
                      int* resultCount = nullptr);

  void BindReset();
  void BindNull(int param);
  void Bind(int param, int64_t value);
  void Bind(int param, double value);
  // The engine takes its own copy of the text or bytes, so temporaries may be bound.
  void Bind(int param, std::string_view value);
  void Bind(int param, const char* value) { Bind(param, std::string_view(value)); }
  void Bind(int param, const void* data, int size);
  void BindBlob(int param, std::string_view data);
  void BindZero(int param, int size);

  int FieldCount() const { return fFieldCount; }
  RawUTF8 FieldName(int col) const;
  // -1 when no column has this name (ASCII case-insensitive).
  int FieldIndex(std::string_view name) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int FieldType(int col) const;
  bool FieldNull(int col) const;
  // Column accessors raise ESQLite3Exception "range" for a column index out of range.
  int64_t FieldInt(int col) const;
  double FieldDouble(int col) const;
  RawUTF8 FieldUTF8(int col) const;
  RawUTF8 FieldBlob(int col) const;
  sqlite3_value* FieldValue(int col) const;
  RawUTF8 FieldDeclaredType(int col) const;
  // One row into `writer`: an object in the expanded layout (ColNames prepared by AddColumns),
  // values only otherwise.
  void FieldsToJSON(TJSONWriter& writer, bool doNotFetchBlobs = false) const;
  // The same with the expanded-layout prefixes ("name": per column) given by the caller.
  void FieldsToJSON(TJSONWriter& writer, const std::vector<RawUTF8>& prefixes,
                    bool doNotFetchBlobs) const;
  int ParamCount() const;
  bool IsReadOnly() const;

  sqlite3* DB() const { return fDB; }
  sqlite3_stmt* Request() const { return fRequest; }
  // Whether the text after the prepared statement holds another statement (anything but
  // blanks and semicolons).
  bool HasNextStatement() const;

 private:
  void CheckColumn(int col, const char* accessor) const;
  // The column names, read from the engine once per run and rebuilt only when they differ
  // from the previous run's (a re-preparation after a schema change can rename them).
  void RefreshColumnNames();

  sqlite3* fDB = nullptr;            // not owned
  sqlite3_stmt* fRequest = nullptr;  // owned; null when closed
  RawUTF8 fNextSQL;                  // the text after the prepared statement
  int fFieldCount = 0;
  // Kept between the runs of a cached statement: a run then writes its JSON without
  // building the names and their quoted "name": prefixes again.
  std::vector<RawUTF8> fColumnNames;
  std::vector<RawUTF8> fColumnPrefixes;
};

// Execution statistics of one cached statement.
class TSQLStatementMonitor {
 public:
  void ProcessStart() { fStart = std::chrono::steady_clock::now(); }
  void ProcessEnd();
  uint64_t ProcessCount() const { return fProcessCount; }
  uint64_t TotalMicroSec() const { return fTotalMicroSec; }

 private:
  std::chrono::steady_clock::time_point fStart;
  uint64_t fProcessCount = 0;
  uint64_t fTotalMicroSec = 0;
};

// Prepared statements kept per exact SQL text (case-sensitive) and only reset between uses.
// Used under the database's lock.
class TSQLStatementCached {
 public:
  struct TEntry {
    RawUTF8 StatementSQL;
    TSQLRequest Statement;
    std::unique_ptr<TSQLStatementMonitor> Timer;
  };

  void Init(sqlite3* db);
  // The statement for `genericSQL`: prepared now (wasPrepared true) or reset for reuse. With
  // `executionMonitor` the entry's monitor is started and handed out. The pointer stays valid
  // until ReleaseAllDBStatements.
  TSQLRequest* Prepare(const RawUTF8& genericSQL, bool* wasPrepared = nullptr,
                       TSQLStatementMonitor** executionMonitor = nullptr);
  void ReleaseAllDBStatements();
  // Entry indexes, the slowest (total time) first.
  void SortCacheByTotalTime(std::vector<int>& index) const;
  int Count() const { return static_cast<int>(fCache.size()); }
  const TEntry& Entry(int index) const { return *fCache[static_cast<size_t>(index)]; }
  sqlite3* DB() const { return fDB; }

 private:
  std::vector<std::unique_ptr<TEntry>> fCache;  // stable addresses for handed-out pointers
  std::unordered_map<RawUTF8, size_t> fCaches;  // StatementSQL -> index in fCache
  sqlite3* fDB = nullptr;                       // not owned
};

// ---------------------------------------------------------------------------------------------
// Custom SQL functions

using TSQLFunctionFunc = void (*)(sqlite3_context* context, int argc, sqlite3_value** argv);

// A scalar function registered at every open of the database that owns it.
class TSQLDataBaseSQLFunction {
 public:
  TSQLDataBaseSQLFunction(TSQLFunctionFunc function, int argCount, RawUTF8 name)
      : fInternalFunction(function),
        fFunctionParametersCount(argCount),
        fSQLName(std::move(name)) {}
  virtual ~TSQLDataBaseSQLFunction() = default;
  // Registers the function on `db` (this object as user data); false when the engine refuses.
  virtual bool CreateFunction(sqlite3* db);
  const RawUTF8& FunctionName() const { return fSQLName; }
  int FunctionParametersCount() const { return fFunctionParametersCount; }

 protected:
  TSQLFunctionFunc fInternalFunction;
  int fFunctionParametersCount;
  RawUTF8 fSQLName;
};

// ---------------------------------------------------------------------------------------------
// The database

// One SQLite3 connection. Owned by the REST server (or the caller that created it). fLock
// serialises every use of the connection; fCache, fCacheLastSQL and the transaction flag are
// guarded by it.
class TSQLDataBase {
 public:
  // Opens the file (":memory:" for an in-memory database); raises ESQLite3Exception when the
  // name is blank or the open fails. `openV2Flags` 0 means read-write and create (6).
  // A non-empty password is refused: the linked engine has no page encryption.
  explicit TSQLDataBase(const RawUTF8& fileName, const RawUTF8& password = "", int openV2Flags = 0,
                        int defaultCacheSize = 10000);
  virtual ~TSQLDataBase();
  TSQLDataBase(const TSQLDataBase&) = delete;
  TSQLDataBase& operator=(const TSQLDataBase&) = delete;

  // Opens the connection and registers collations and functions; answers the engine code.
  virtual int DBOpen();
  void DBClose();

  // Statement execution, each under the lock (a write flushes the JSON cache).
  void Execute(const RawUTF8& sql);
  // The first column of the first row (0 / empty without a row).
  void Execute(const RawUTF8& sql, int64_t& id, bool noLog = false);
  void Execute(const RawUTF8& sql, RawUTF8& id, bool noLog = false);
  // The first column of every row; answers the row count.
  int Execute(const RawUTF8& sql, std::vector<RawUTF8>& values);
  // Several statements in one text.
  void ExecuteAll(const RawUTF8& sql);
  // false instead of raising, and false when not open.
  bool ExecuteNoException(const RawUTF8& sql);
  int64_t ExecuteNoExceptionInt64(const RawUTF8& sql);
  RawUTF8 ExecuteNoExceptionUTF8(const RawUTF8& sql);
  // The rows as JSON, answered from the result cache when possible.
  RawUTF8 ExecuteJSON(const RawUTF8& sql, bool expand = false, int* resultCount = nullptr);

  // Begins a transaction, rolling back one still active first.
  void TransactionBegin(TSQLDataBaseTransactionBehaviour behavior = tbDeferred);
  void Commit();
  void Rollback();
  bool TransactionActive() const { return fTransactionActive; }

  // Enters the lock; any SQL but a SELECT (or an empty text) also flushes the JSON cache.
  void Lock(const RawUTF8& sql);
  void Lock() { fLock.lock(); }
  void UnLock() { fLock.unlock(); }
  void LockAndFlushCache();
  // Enters the lock. A SELECT found in the cache answers its JSON (and row count) and leaves
  // the lock again; a miss answers empty and keeps the lock, to be left by UnLockJSON once the
  // result is computed. Other statements flush the cache and keep the lock. The expanded and the
  // compact layout of one SELECT are cached apart, so a caller never gets the other layout.
  // keyTag keeps apart the results of one SQL text computed under different conditions (the
  // rights a client statement ran with).
  RawUTF8 LockJSON(const RawUTF8& sql, int* resultCount, bool expanded = false,
                   std::string_view keyTag = {});
  // Stores the computed result under the SQL of the last miss and leaves the lock.
  void UnLockJSON(const RawUTF8& jsonResult, int resultCount);
  // Empties the JSON cache and increments the owner's state counter. A result being computed
  // at that moment (between LockJSON and UnLockJSON) is then not stored.
  void CacheFlush();
  bool UseCache() const { return fCache != nullptr; }
  void SetUseCache(bool value);
  // The owner's state counter, incremented at every cache flush (not owned; may be null).
  void SetInternalState(std::atomic<uint32_t>* state) { fInternalState = state; }

  int64_t LastInsertRowID();
  int LastChangeCount();
  int TotalChangeCount();
  void GetTableNames(std::vector<RawUTF8>& names);
  void GetFieldNames(std::vector<RawUTF8>& names, const RawUTF8& tableName);

  // Pragmas (reads answer 0 on error, writes are ignored on error).
  int UserVersion();
  void SetUserVersion(int value);
  int CacheSize();
  void SetCacheSize(int value);
  int PageSize();
  void SetPageSize(int value);
  int PageCount();
  int64_t FileSize();
  TSQLSynchronousMode Synchronous();
  void SetSynchronous(TSQLSynchronousMode value);
  TSQLLockingMode LockingMode();
  void SetLockingMode(TSQLLockingMode value);
  bool WALMode();
  void SetWALMode(bool value);
  int MemoryMappedMB();
  void SetMemoryMappedMB(int value);
  int BusyTimeout() const { return fBusyTimeout; }
  void SetBusyTimeout(int milliseconds);
  int Limit(int category);
  void SetLimit(int category, int value);

  // Adds a function registered at every open (now too when open). A function with the same
  // name and argument count already listed is not added again (false).
  bool RegisterSQLFunction(std::unique_ptr<TSQLDataBaseSQLFunction> function);
  // Copies the whole database into `destFileName` (online backup); false on failure.
  bool Backup(const RawUTF8& destFileName);

  sqlite3* DB() const { return fDB; }
  const RawUTF8& FileName() const { return fFileName; }
  const RawUTF8& FileNameWithoutPath() const { return fFileNameWithoutPath; }
  bool IsMemory() const { return fIsMemory; }
  uint32_t LogResultMaximumSize() const { return fLogResultMaximumSize; }
  TQorLogFamily& Log() const { return fLog; }

  // The size limit of the JSON cache, in bytes of stored results.
  static constexpr size_t kCacheMaxBytes = 16777216;

 private:
  // The two first-value forms of Execute share this body.
  template <typename TValue>
  void ExecuteFirstValue(const RawUTF8& sql, TValue& value, bool noLog);

  struct TCacheEntry {
    RawUTF8 JSON;
    int RowCount = 0;
  };
  void LogResult(std::string_view json);

  sqlite3* fDB = nullptr;  // owned; closed by DBClose
  RawUTF8 fFileName;
  RawUTF8 fFileNameWithoutPath;
  int fFileDefaultCacheSize;
  bool fIsMemory = false;
  RawUTF8 fPassword;
  std::atomic<bool> fTransactionActive{false};  // written under fLock; read without it
  std::recursive_mutex fLock;
  std::unique_ptr<std::unordered_map<RawUTF8, TCacheEntry>> fCache;  // guarded by fLock
  size_t fCacheBytes = 0;                                            // guarded by fLock
  RawUTF8 fCacheLastSQL;                                             // SQL of the last miss; fLock
  std::atomic<uint32_t>* fInternalState = nullptr;                   // not owned
  int fBusyTimeout = 0;
  int fOpenV2Flags;
  uint32_t fLogResultMaximumSize = 512;
  TQorLogFamily& fLog;  // process-wide family
  std::vector<std::unique_ptr<TSQLDataBaseSQLFunction>> fSQLFunctions;
};

// Holds the database lock for a scope: Lock(sql) now, UnLock at the end of the scope.
class TSQLDataBaseLockGuard {
 public:
  TSQLDataBaseLockGuard(TSQLDataBase& db, const RawUTF8& sql) : fDB(db) { fDB.Lock(sql); }
  explicit TSQLDataBaseLockGuard(TSQLDataBase& db) : fDB(db) { fDB.Lock(); }
  ~TSQLDataBaseLockGuard() { fDB.UnLock(); }
  TSQLDataBaseLockGuard(const TSQLDataBaseLockGuard&) = delete;
  TSQLDataBaseLockGuard& operator=(const TSQLDataBaseLockGuard&) = delete;

 private:
  TSQLDataBase& fDB;
};

// ---------------------------------------------------------------------------------------------
// Collations and SQL functions registered at every open (storage/sqlite3_functions.cpp)

// Registers SYSTEMNOCASE, ISO8601, WIN32CASE and WIN32NOCASE; WIN32* compare with the ICU
// collator of the process's default locale (root collation for the C/POSIX locale).
void RegisterSQLite3Collations(sqlite3* db);
// Registers MOD, TIMELOG, SOUNDEX*, RANK, CONCAT, *DYNARRAYCONTAINS, JSONGET, JSONHAS, JSONSET.
void RegisterSQLite3Functions(sqlite3* db);

// SYSTEMNOCASE: code points compared after Unicode simple case folding (invalid UTF-8 bytes
// compare after every character); <0, 0 or >0.
int Utf8ILComp(std::string_view a, std::string_view b);

enum TSoundExLanguage : uint8_t { sndxEnglish, sndxFrench, sndxSpanish };
// The four-character phonetic code (first letter, three digits) of the first word of `text`;
// Latin-1 accented letters count as their base letter; empty when there is no letter.
RawUTF8 SoundExUTF8(std::string_view text, TSoundExLanguage language);

}  // namespace tarkun
