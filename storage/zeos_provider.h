// The external-database provider: connection properties parsed from a driver URL, pooled
// connections and prepared statements on the thin MariaDB driver (mysql_client.h), with the
// neutral type mapping, direct row-to-JSON writing and catalogue metadata. The properties
// object is shared and read-only after construction (except its pool); each connection and its
// statements belong to one thread.
#pragma once

#include <memory>
#include <vector>

#include "core/base.h"
#include "storage/mysql_client.h"
#include "storage/sql_db.h"
#include "storage/sql_statement.h"

namespace tarkun {

class ESQLDBZEOS : public ESQLDBException {
 public:
  using ESQLDBException::ESQLDBException;
};

class TSQLDBZEOSConnectionProperties : public TSQLDBConnectionPropertiesThreadSafe {
 public:
  // serverName is a driver URL such as "zdbc:mysql://localhost:3306" or the text of URI();
  // a trailing "[NAME]" names the database kind. The URL's own database, user and password
  // take precedence over the arguments. The calling thread's connection is created (not
  // opened) to ask the driver about array binding.
  TSQLDBZEOSConnectionProperties(const RawUTF8& serverName, const RawUTF8& databaseName,
                                 const RawUTF8& userID, const RawUTF8& passWord);
  ~TSQLDBZEOSConnectionProperties() override;

  std::unique_ptr<TSQLDBConnection> NewConnection() override;
  void GetFields(const RawUTF8& tableName, TSQLDBColumnDefineDynArray& fields) override;
  void GetTableNames(TRawUTF8DynArray& tables) override;
  // Driver column type to neutral type; raises ESQLDBZEOS "%: unexpected TZSQLType \"%\"".
  virtual TSQLDBFieldType TZSQLTypeToTSQLDBFieldType(TDBCSQLType nativeType) const;
  // The calling thread's driver metadata (its connection is opened when needed).
  bool GetDatabaseMetadata(TDBCDatabaseMetadata*& meta);

  // "mysql://localhost:3306" for (dMySQL, "localhost:3306"); "" for a kind without protocol.
  static RawUTF8 URI(TSQLDBDefinition server, const RawUTF8& serverName,
                     const RawUTF8& libraryLocation = RawUTF8(),
                     bool libraryLocationAppendExePath = true);
  static RawUTF8 URI(const RawUTF8& protocol, const RawUTF8& serverName,
                     const RawUTF8& libraryLocation, bool libraryLocationAppendExePath = true);

  const TDBCURL& URL() const { return *fURL; }
  const std::vector<RawUTF8>& StatementParams() const { return fStatementParams; }
  const RawUTF8& DBMSNameOfDriver() const { return fDBMSName; }
  bool SupportsArrayBindings() const { return fSupportsArrayBindings; }

 private:
  struct TParsed {
    std::unique_ptr<TDBCURL> URL;
    RawUTF8 DBMSName;
    TSQLDBDefinition DBMS = dDefault;
  };
  static TParsed Parse(const RawUTF8& serverName, const RawUTF8& databaseName,
                       const RawUTF8& userID, const RawUTF8& passWord);
  TSQLDBZEOSConnectionProperties(TParsed parsed, const RawUTF8& serverName,
                                 const RawUTF8& databaseName, const RawUTF8& userID,
                                 const RawUTF8& passWord);

  std::unique_ptr<TDBCURL> fURL;
  std::vector<RawUTF8> fStatementParams;
  RawUTF8 fDBMSName;
  bool fSupportsArrayBindings = false;
};

// One driver connection, used by its owning thread only.
class TSQLDBZEOSConnection : public TSQLDBConnectionThreadSafe {
 public:
  explicit TSQLDBZEOSConnection(TSQLDBZEOSConnectionProperties& properties);
  ~TSQLDBZEOSConnection() override;

  void Connect() override;
  void Disconnect() override;
  bool IsConnected() const override;
  ISQLDBStatement NewStatement() override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;

  TDBCConnection* Database() const { return fDatabase.get(); }
  TSQLDBZEOSConnectionProperties& ZeosProperties() const {
    return static_cast<TSQLDBZEOSConnectionProperties&>(fProperties);
  }

 private:
  std::unique_ptr<TDBCConnection> fDatabase;
};

// A prepared driver statement; rows are read straight from the driver's buffers.
class TSQLDBZEOSStatement : public TSQLDBStatementWithParamsAndColumns {
 public:
  explicit TSQLDBZEOSStatement(TSQLDBZEOSConnection& connection)
      : TSQLDBStatementWithParamsAndColumns(connection) {}

  void Prepare(const RawUTF8& sql, bool expectResults = false) override;
  void ExecutePrepared() override;
  bool Step(bool seekFirst = false) override;
  void Reset() override;
  int64_t UpdateCount() override;
  using TSQLDBStatementWithParamsAndColumns::ColumnBlob;
  using TSQLDBStatementWithParamsAndColumns::ColumnCurrency;
  using TSQLDBStatementWithParamsAndColumns::ColumnDateTime;
  using TSQLDBStatementWithParamsAndColumns::ColumnDouble;
  using TSQLDBStatementWithParamsAndColumns::ColumnInt;
  using TSQLDBStatementWithParamsAndColumns::ColumnNull;
  using TSQLDBStatementWithParamsAndColumns::ColumnUTF8;
  bool ColumnNull(int col) override;
  int64_t ColumnInt(int col) override;
  double ColumnDouble(int col) override;
  TDateTime ColumnDateTime(int col) override;
  TCurrency64 ColumnCurrency(int col) override;
  RawUTF8 ColumnUTF8(int col) override;
  RawUTF8 ColumnBlob(int col) override;
  void ColumnsToJSON(TJSONWriter& wr) override;

 private:
  TSQLDBZEOSConnection& ZeosConnection() const {
    return static_cast<TSQLDBZEOSConnection&>(fConnection);
  }
  void CheckColumn(int col, const char* accessor);

  std::unique_ptr<TDBCPreparedStatement> fStatement;
  TDBCResultSet* fResultSet = nullptr;                 // owned by fStatement
  const TDBCResultSetMetadata* fResultInfo = nullptr;  // owned by fResultSet
  uint32_t fColumnsVersion = 0;  // metadata version the column list was built from
};

}  // namespace tarkun
