// The thin database driver under the external-database provider: a URL object, a connection,
// prepared statements with typed parameters, buffered result sets with their metadata, and the
// database metadata queries, all over MariaDB Connector/C. Only what the provider relies on is
// here. Every object is used by one thread at a time (the provider keeps one connection per
// thread); the library itself is initialised once per process, thread-safely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base.h"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_res;

namespace tarkun {

// Error raised by the driver: "SQL Error: <server or client text>". The two connection-loss
// texts are always given in the same words, whatever the client library says:
//   2006            "SQL Error: MySQL server has gone away"
//   2013, 2055,1927 "SQL Error: Lost connection to MySQL server during query"
// ConnectionLost() is true for those codes too, so that callers need not parse the text.
class EDBCException : public EQorException {
 public:
  EDBCException(const std::string& message, unsigned errorCode, bool connectionLost)
      : EQorException(message), fErrorCode(errorCode), fConnectionLost(connectionLost) {}
  unsigned ErrorCode() const { return fErrorCode; }
  bool ConnectionLost() const { return fConnectionLost; }

 private:
  unsigned fErrorCode;
  bool fConnectionLost;
};

// Column types as the driver reports them (the provider maps them onto its neutral types).
enum TDBCSQLType : uint8_t {
  stUnknown, stBoolean, stByte, stShort, stWord, stSmall, stLongWord, stInteger, stULong, stLong,
  stFloat, stDouble, stCurrency, stBigDecimal, stDate, stTime, stTimestamp, stGUID, stString,
  stUnicodeString, stBytes, stAsciiStream, stUnicodeStream, stBinaryStream, stArray, stDataSet
};
// "stLong" etc.
const char* TDBCSQLTypeName(TDBCSQLType type);
// A type name of INFORMATION_SCHEMA.COLUMNS.DATA_TYPE ("bigint", "varchar" …) as a driver type;
// `unsignedType` comes from COLUMN_TYPE.
TDBCSQLType MySQLDataTypeToSQLType(std::string_view dataType, bool unsignedType);

// Date-times cross the driver as a floating day count from 1899-12-30 (the integer part is the
// date, the fraction the time of day), the form the JSON writer renders.
double EncodeDBCDateTime(int year, int month, int day, int hour, int minute, int second, int ms);

// A parsed connection text: zdbc:protocol://host[:port][/database][?name=value[;name=value…]].
// The user name and password may also be set as the properties "username" and "password"; the
// properties are otherwise passed through as driver options. The rendered text (URL()) never
// carries the password.
class TDBCURL {
 public:
  // Raises EDBCException for a text without "zdbc:" or protocol.
  explicit TDBCURL(std::string_view text);

  const RawUTF8& Protocol() const { return fProtocol; }
  const RawUTF8& HostName() const { return fHostName; }
  int Port() const { return fPort; }
  const RawUTF8& Database() const { return fDatabase; }
  void SetDatabase(const RawUTF8& value) { fDatabase = value; }
  const RawUTF8& UserName() const { return fUserName; }
  void SetUserName(const RawUTF8& value) { fUserName = value; }
  const RawUTF8& Password() const { return fPassword; }
  void SetPassword(const RawUTF8& value) { fPassword = value; }
  // Property lookup is case-insensitive; an absent property reads as "".
  RawUTF8 Property(std::string_view name) const;
  void AddProperty(std::string_view nameEqualsValue);
  const std::vector<std::pair<RawUTF8, RawUTF8>>& Properties() const { return fProperties; }
  // The text form, without user name and password.
  RawUTF8 URL() const;

 private:
  RawUTF8 fProtocol;
  RawUTF8 fHostName;
  int fPort = 0;
  RawUTF8 fDatabase;
  RawUTF8 fUserName;
  RawUTF8 fPassword;
  std::vector<std::pair<RawUTF8, RawUTF8>> fProperties;
};

class TDBCPreparedStatement;

// Columns of the current result (1-based, as the driver numbers them).
class TDBCResultSetMetadata {
 public:
  int ColumnCount() const { return static_cast<int>(fColumns.size()); }
  const RawUTF8& ColumnLabel(int column) const { return fColumns[column - 1].Label; }
  const RawUTF8& ColumnName(int column) const { return fColumns[column - 1].Name; }
  TDBCSQLType ColumnType(int column) const { return fColumns[column - 1].Type; }

 private:
  friend class TDBCPreparedStatement;
  friend class TDBCResultSet;
  struct Column {
    RawUTF8 Label;
    RawUTF8 Name;
    TDBCSQLType Type = stUnknown;
  };
  std::vector<Column> fColumns;
};

// The rows of one execution, buffered on the client (so that other statements may run on the
// connection while rows are read, and so that First can rewind). Owned by its statement and
// valid until the statement's next execution, ClearParameters or destruction. The buffered rows
// are freed as soon as the last one has been read: a statement kept in a connection's cache
// would otherwise hold its last result (a whole table, for a scan) until its next use. First
// after that runs the execution again with the same parameters.
class TDBCResultSet {
 public:
  ~TDBCResultSet();
  TDBCResultSet(const TDBCResultSet&) = delete;
  TDBCResultSet& operator=(const TDBCResultSet&) = delete;
  bool First();
  bool Next();
  // Column accessors, 1-based; a NULL value reads as 0 or empty.
  bool IsNull(int column) const;
  int64_t GetLong(int column) const;
  double GetDouble(int column) const;
  TCurrency64 GetCurrency(int column) const;
  double GetTimestamp(int column) const;
  RawUTF8 GetUTF8String(int column) const;
  RawUTF8 GetBlob(int column) const;
  // The value as the driver renders it: numbers as their decimal text (a double in its
  // shortest exact form), texts and blobs as their bytes. Valid until the next row.
  std::string_view GetRaw(int column) const;
  const TDBCResultSetMetadata& GetMetadata() const { return fMetadata; }
  // Changes whenever an execution brought columns other than the previous one's, so that
  // callers may keep what they derived from the metadata.
  uint32_t MetadataVersion() const { return fVersion; }

 private:
  friend class TDBCPreparedStatement;
  struct Buffer;
  struct Binds;
  explicit TDBCResultSet(TDBCPreparedStatement& owner);
  // After each execution: rebuilds the columns when they changed, sizes the buffers to the
  // widest value of the buffered rows and binds them.
  void Setup();
  void BindBuffers();
  bool Fetch();
  const Buffer& Col(int column) const;

  TDBCPreparedStatement& fOwner;  // not owned
  bool fExhausted = false;        // every row read: the buffered rows are freed
  TDBCResultSetMetadata fMetadata;
  std::vector<Buffer> fBuffers;
  std::unique_ptr<Binds> fBinds;
  uint32_t fVersion = 0;
};

// One server-side prepared statement. Parameters are 1-based and kept until ClearParameters.
class TDBCPreparedStatement {
 public:
  ~TDBCPreparedStatement();
  TDBCPreparedStatement(const TDBCPreparedStatement&) = delete;
  TDBCPreparedStatement& operator=(const TDBCPreparedStatement&) = delete;

  void SetNull(int index);
  void SetLong(int index, int64_t value);
  void SetDouble(int index, double value);
  void SetCurrency(int index, TCurrency64 value);
  void SetTimestamp(int index, double value);
  void SetUTF8String(int index, std::string_view value);
  void SetBlob(int index, std::string_view bytes);
  // Forgets the parameters and the buffered rows (no server round trip).
  void ClearParameters();
  // Executes and buffers the rows; nullptr when the statement returns no result set.
  TDBCResultSet* ExecuteQuery();
  // Executes a statement without result; answers the changed row count.
  int64_t ExecuteUpdate();
  int64_t UpdateCount() const { return fUpdateCount; }

 private:
  friend class TDBCConnection;
  friend class TDBCResultSet;
  struct Param;
  TDBCPreparedStatement(class TDBCConnection& connection, st_mysql_stmt* stmt);
  Param& At(int index);
  void Execute();
  void FreeResult();
  [[noreturn]] void RaiseError();

  TDBCConnection& fConnection;  // not owned
  st_mysql_stmt* fStmt;         // owned
  std::vector<Param> fParams;
  std::unique_ptr<TDBCResultSet::Binds> fParamBinds;
  std::unique_ptr<TDBCResultSet> fResultSet;  // kept between executions
  bool fResultActive = false;                 // rows are buffered in the client library
  int64_t fUpdateCount = 0;
};

enum TDBCTransactIsolationLevel : uint8_t {
  tiNone, tiReadUncommitted, tiReadCommitted, tiRepeatableRead, tiSerializable
};

struct TDBCColumnInfo {
  RawUTF8 ColumnName;
  TDBCSQLType SQLType = stUnknown;
  RawUTF8 TypeName;
  int64_t ColumnSize = 0;
  int64_t DecimalDigits = 0;
};

struct TDBCIndexInfo {
  RawUTF8 IndexName;
  RawUTF8 ColumnName;
  bool NonUnique = true;
};

// Catalogue queries over INFORMATION_SCHEMA; names are always bound as parameters.
class TDBCDatabaseMetadata {
 public:
  explicit TDBCDatabaseMetadata(TDBCConnection& connection) : fConnection(connection) {}
  // Nothing is cached: every call asks the server.
  void ClearCache() {}
  bool SupportsArrayBindings() const { return false; }
  // Base tables of the connection's database, sorted by name.
  std::vector<RawUTF8> GetTables();
  // Columns in their table order; an empty schema means the connection's database.
  std::vector<TDBCColumnInfo> GetColumns(const RawUTF8& schema, const RawUTF8& table);
  std::vector<TDBCIndexInfo> GetIndexInfo(const RawUTF8& schema, const RawUTF8& table);
  // Identifiers are compared as stored: backquotes around a name are removed.
  RawUTF8 ConvertIdentifier(const RawUTF8& name) const;

 private:
  TDBCConnection& fConnection;  // not owned
};

// One client connection. Created closed; Open connects with the URL's host, port, database and
// account, in UTF-8 (utf8mb4). URL properties "timeout" (connect), "readtimeout" and
// "writetimeout" give time-outs in whole seconds (1 to 86400); Open refuses any other text for
// them. The client library never reconnects by itself: a lost connection stays lost (IsLost)
// until the owner replaces it.
class TDBCConnection {
 public:
  explicit TDBCConnection(const TDBCURL& url);
  ~TDBCConnection();
  TDBCConnection(const TDBCConnection&) = delete;
  TDBCConnection& operator=(const TDBCConnection&) = delete;

  void SetReadOnly(bool value) { fReadOnly = value; }
  void SetAutoCommit(bool value);
  void SetTransactionIsolation(TDBCTransactIsolationLevel level) { fIsolation = level; }
  // Raises EDBCException when the server cannot be reached or refuses the account.
  void Open();
  void Close();
  bool IsClosed() const { return fHandle == nullptr; }
  bool IsLost() const { return fLost; }
  void Commit();
  void Rollback();
  // Client library version as a number (major*10000 + minor*100 + patch).
  static unsigned long GetClientVersion();
  bool UseMetadata() const { return true; }
  TDBCDatabaseMetadata& GetMetadata() { return fMetadata; }
  // Prepares on the server. Options: "chunk_size" is accepted (rows are always buffered whole).
  std::unique_ptr<TDBCPreparedStatement> PrepareStatementWithParams(
      const RawUTF8& sql, const std::vector<RawUTF8>& options);
  const TDBCURL& URL() const { return fURL; }

  // Raises the error of the connection handle (or of `stmt` when given) as EDBCException and
  // records a connection loss.
  [[noreturn]] void RaiseError(st_mysql_stmt* stmt = nullptr);
  st_mysql* Handle() const { return fHandle.get(); }

  // Used when the URL has no "readtimeout" / "writetimeout" property (seconds).
  static constexpr unsigned kDefaultReadTimeOutSeconds = 60;
  static constexpr unsigned kDefaultWriteTimeOutSeconds = 60;

 private:
  struct TMySQLCloser {
    void operator()(st_mysql* handle) const;
  };
  void RunSQL(const char* sql);

  TDBCURL fURL;
  std::unique_ptr<st_mysql, TMySQLCloser> fHandle;
  bool fReadOnly = false;
  bool fAutoCommit = true;
  bool fLost = false;
  TDBCTransactIsolationLevel fIsolation = tiNone;
  TDBCDatabaseMetadata fMetadata{*this};
};

// Gives closed connections for parsed connection texts. Only the "mysql" (and "mariadb")
// protocols can be opened: Open raises "SQL Error: Unsupported database protocol: %" for others.
// The URL object is passed rather than its text so that the password never travels as text.
class TDBCDriverManager {
 public:
  static std::unique_ptr<TDBCConnection> GetConnectionWithParams(const TDBCURL& url);
};

}  // namespace tarkun
