// The external-database provider on the thin MariaDB driver. Driver errors are EDBCException
// ("SQL Error: ..."); they pass through unchanged, after the connection has been told about
// them so that a lost server link gets the thread a fresh connection at its next use.
#include "storage/zeos_provider.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>

#include "core/core.h"

namespace tarkun {

namespace {



TQorLogFamily& DBFamily() { return QorDBLog(); }

}  // namespace

// =============================================================================================
// Properties

TSQLDBZEOSConnectionProperties::TParsed TSQLDBZEOSConnectionProperties::Parse(
    const RawUTF8& serverName, const RawUTF8& databaseName, const RawUTF8& userID,
    const RawUTF8& passWord) {
  TParsed parsed;
  RawUTF8 server = serverName;
  const size_t bracket = serverName.find('[');
  const size_t len = serverName.size();
  if (bracket != RawUTF8::npos && len >= 2 &&
      (serverName[len - 1] == ']' || serverName[len - 2] == ']')) {
    server = serverName.substr(0, bracket);
    const size_t close = serverName.find(']', bracket);
    parsed.DBMSName = serverName.substr(bracket + 1, close - bracket - 1);
  }
  // A server text without a colon gets one appended, so that a bare name still reads as a protocol
  // for the URL parser.
  if (!server.empty() && server.find(':') == RawUTF8::npos) server += ":";
  // The test is on the original serverName, not on the trimmed server text; when it fails, "zdbc:"
  // is put in front of the server text before the URL is built.
  if (!StartsWithAscii(serverName, "ZDBC:")) server = "zdbc:" + server;
  parsed.URL = std::make_unique<TDBCURL>(server);
  // Database, user and password from the URL win; each argument fills its part only when the URL
  // left that part empty.
  if (parsed.URL->Database().empty()) parsed.URL->SetDatabase(databaseName);
  if (parsed.URL->UserName().empty()) parsed.URL->SetUserName(userID);
  if (parsed.URL->Password().empty()) parsed.URL->SetPassword(passWord);
  if (parsed.DBMSName.empty()) parsed.DBMSName = parsed.URL->Protocol();
  static const struct {
    const char* prefix;
    TSQLDBDefinition kind;
  } kKinds[] = {{"ORACLE", dOracle},       {"FREETDS_MSSQL", dMSSQL}, {"MSSQL", dMSSQL},
                {"INTERBASE", dFirebird},  {"FIREBIRD", dFirebird},   {"MYSQL", dMySQL},
                {"SQLITE", dSQLite},       {"POSTGRESQL", dPostgreSQL}, {"JET", dJet}};
  parsed.DBMS = dDefault;
  // The first table entry whose prefix starts DBMSName decides the kind, so "FREETDS_MSSQL" is
  // listed before "MSSQL"; a name that matches no prefix stays dDefault.
  for (const auto& k : kKinds)
    if (StartsWithAscii(parsed.DBMSName, k.prefix)) {
      parsed.DBMS = k.kind;
      break;
    }
  return parsed;
}

TSQLDBZEOSConnectionProperties::TSQLDBZEOSConnectionProperties(const RawUTF8& serverName,
                                                               const RawUTF8& databaseName,
                                                               const RawUTF8& userID,
                                                               const RawUTF8& passWord)
    : TSQLDBZEOSConnectionProperties(Parse(serverName, databaseName, userID, passWord),
                                     serverName, databaseName, userID, passWord) {}

// Parse runs in the delegating constructor above, before this base initializer, because the base
// needs the kind (parsed.DBMS) that only parsing yields.
TSQLDBZEOSConnectionProperties::TSQLDBZEOSConnectionProperties(TParsed parsed,
                                                               const RawUTF8& serverName,
                                                               const RawUTF8& databaseName,
                                                               const RawUTF8& userID,
                                                               const RawUTF8& passWord)
    : TSQLDBConnectionPropertiesThreadSafe(parsed.DBMS, serverName, databaseName, userID,
                                           passWord),
      fURL(std::move(parsed.URL)),
      fDBMSName(std::move(parsed.DBMSName)) {
  const RawUTF8 single = fURL->Property("qordb_singleconnection");
  // The URL property "qordb_singleconnection" set to "true" (compared with SameTextAscii) or "1"
  // switches the pool to the single main connection.
  if (SameTextAscii(single, "true") || single == "1") fThreadingMode = tmMainConnection;
  fURL->AddProperty("controls_cp=CP_UTF8");
  fUseCache = false;
  switch (fDBMS) {
    case dOracle:
    case dMySQL:
    case dPostgreSQL:
      fURL->AddProperty("codepage=UTF8");
      fUseCache = true;
      break;
    case dSQLite:
      fUseCache = true;
      break;
    case dFirebird:
      fURL->AddProperty("codepage=UTF8");
      fUseCache = true;
      // For Firebird, a batch-insert handler, when one is set, is removed together with every
      // declared batch ability, leaving batches to the plain per-statement path.
      if (fOnBatchInsert) {
        fOnBatchInsert = nullptr;
        fBatchSendingAbilities = {};
      }
      break;
    default:
      break;
  }
  // Ask the driver whether it binds arrays (the MariaDB driver does not: bulk inserts stay
  // multi-row INSERT statements).
  if (auto* connection = dynamic_cast<TSQLDBZEOSConnection*>(MainConnection());
      connection != nullptr && connection->Database() != nullptr &&
      connection->Database()->UseMetadata() &&
      connection->Database()->GetMetadata().SupportsArrayBindings()) {
    // Only when the driver reports array binding are all three batch kinds declared and the
    // multi-row insert handler dropped; this replaces whatever the switch above set.
    fBatchSendingAbilities = {cCreate, cUpdate, cDelete};
    fOnBatchInsert = nullptr;
    fSupportsArrayBindings = true;
  }
  // MSSQL turns the cache on here, outside the switch, where its case falls to default.
  if (fDBMS == dMSSQL) {
    fUseCache = true;
    fURL->AddProperty("enhanced_column_info=false");
  }
  if (fDBMS == dPostgreSQL) fURL->AddProperty("NoTableInfoCache=true");
  // These texts are not URL properties: they are handed to the driver with every statement it
  // prepares.
  if (fDBMS == dOracle || fDBMS == dMySQL || fDBMS == dPostgreSQL)
    fStatementParams.push_back("chunk_size=1048576");
  if (fDBMS == dFirebird || fDBMS == dPostgreSQL) fStatementParams.push_back("cachedlob=false");
}

TSQLDBZEOSConnectionProperties::~TSQLDBZEOSConnectionProperties() {
  // Connections go first: they use the URL and the driver.
  FreeConnections();
}

std::unique_ptr<TSQLDBConnection> TSQLDBZEOSConnectionProperties::NewConnection() {
  return std::make_unique<TSQLDBZEOSConnection>(*this);
}

// Maps a kind to its driver protocol and defers to the text overload. A kind with no protocol
// keeps "", which that overload trims to empty and returns at once, so the result is "".
RawUTF8 TSQLDBZEOSConnectionProperties::URI(TSQLDBDefinition server, const RawUTF8& serverName,
                                            const RawUTF8& libraryLocation,
                                            bool libraryLocationAppendExePath) {
  const char* protocol = "";
  switch (server) {
    case dOracle: protocol = "oracle:"; break;
    case dMSSQL: protocol = "mssql:"; break;
    case dMySQL: protocol = "mysql:"; break;
    case dSQLite: protocol = "sqlite:"; break;
    case dFirebird: protocol = "firebird-2.5:"; break;
    case dPostgreSQL: protocol = "postgresql-9:"; break;
    default: break;
  }
  return URI(protocol, serverName, libraryLocation, libraryLocationAppendExePath);
}

RawUTF8 TSQLDBZEOSConnectionProperties::URI(const RawUTF8& protocol, const RawUTF8& serverName,
                                            const RawUTF8& libraryLocation,
                                            bool libraryLocationAppendExePath) {
  // Bytes of value 32 or below are trimmed from both ends, e.g. " mysql: " becomes "mysql:".
  size_t b = 0, e = protocol.size();
  while (b < e && static_cast<unsigned char>(protocol[b]) <= 32) b++;
  while (e > b && static_cast<unsigned char>(protocol[e - 1]) <= 32) e--;
  RawUTF8 result = protocol.substr(b, e - b);
  if (result.empty()) return result;
  if (!serverName.empty()) result += "//" + serverName;
  if (!libraryLocation.empty()) {
    result += "?LibLocation=";
    if (libraryLocationAppendExePath) result += ExecutableFolder();
    result += libraryLocation;
  }
  return result;
}

TSQLDBFieldType TSQLDBZEOSConnectionProperties::TZSQLTypeToTSQLDBFieldType(
    TDBCSQLType nativeType) const {
  // Every integer width, booleans included, maps to ftInt64; both the stream types and the plain
  // string types map to ftUTF8.
  switch (nativeType) {
    case stBoolean:
    case stByte:
    case stShort:
    case stWord:
    case stSmall:
    case stLongWord:
    case stInteger:
    case stULong:
    case stLong:
      return ftInt64;
    case stFloat:
    case stDouble:
      return ftDouble;
    case stCurrency:
    case stBigDecimal:
      return ftCurrency;
    case stString:
    case stUnicodeString:
    case stAsciiStream:
    case stUnicodeStream:
      return ftUTF8;
    case stBytes:
    case stBinaryStream:
      return ftBlob;
    case stDate:
    case stTime:
    case stTimestamp:
      return ftDate;
    default:
      // Any other driver type is an error rather than a guess, so an unmapped column fails the
      // query or the catalogue read.
      throw ESQLDBZEOS("%: unexpected TZSQLType \"%\"",
                       TFormatArg::ClassName(ClassNameOf(typeid(*this))),
                       TDBCSQLTypeName(nativeType));
  }
}

bool TSQLDBZEOSConnectionProperties::GetDatabaseMetadata(TDBCDatabaseMetadata*& meta) {
  // Cleared first so that every false return leaves meta null.
  meta = nullptr;
  auto* connection = dynamic_cast<TSQLDBZEOSConnection*>(ThreadSafeConnection());
  if (connection == nullptr || connection->Database() == nullptr ||
      !connection->Database()->UseMetadata())
    return false;
  // The connection is opened on demand, so asking for metadata can open the calling thread's link.
  if (!connection->IsConnected()) connection->Connect();
  meta = &connection->Database()->GetMetadata();
  // The driver cache is cleared on each call so the catalogue reflects tables changed since the
  // last read.
  meta->ClearCache();
  return true;
}

void TSQLDBZEOSConnectionProperties::GetTableNames(TRawUTF8DynArray& tables) {
  TDBCDatabaseMetadata* meta = nullptr;
  if (!GetDatabaseMetadata(meta)) {
    // Without driver metadata the base implementation answers instead.
    TSQLDBConnectionProperties::GetTableNames(tables);
    return;
  }
  try {
    tables = meta->GetTables();
  } catch (const EDBCException& e) {
    ThreadSafeConnection()->NotifyError(e, e.ConnectionLost());
    throw;
  }
  // Names are sorted after the driver call; a driver error skips the sort because it rethrows.
  std::sort(tables.begin(), tables.end());
}

void TSQLDBZEOSConnectionProperties::GetFields(const RawUTF8& tableName,
                                               TSQLDBColumnDefineDynArray& fields) {
  fields.clear();
  TDBCDatabaseMetadata* meta = nullptr;
  if (!GetDatabaseMetadata(meta)) {
    TSQLDBConnectionProperties::GetFields(tableName, fields);
    return;
  }
  RawUTF8 schema, table;
  // Only the table part goes through ConvertIdentifier; the schema part is passed as split.
  SQLSplitTableName(tableName, schema, table);
  table = meta->ConvertIdentifier(table);
  try {
    for (const TDBCColumnInfo& info : meta->GetColumns(schema, table)) {
      TSQLDBColumnDefine& f = fields.emplace_back();
      f.ColumnName = info.ColumnName;
      f.ColumnTypeNative = info.TypeName;
      f.ColumnType = TZSQLTypeToTSQLDBFieldType(info.SQLType);
      f.ColumnLength = info.ColumnSize;
      f.ColumnPrecision = info.DecimalDigits;
    }
    // A driver answer with no columns falls back to the base implementation instead of reporting
    // an empty table.
    if (fields.empty()) {
      TSQLDBConnectionProperties::GetFields(tableName, fields);
      return;
    }
    // A column is marked indexed when any index entry names it by SameTextAscii, whichever index
    // that is.
    for (const TDBCIndexInfo& index : meta->GetIndexInfo(schema, table))
      for (TSQLDBColumnDefine& f : fields)
        if (SameTextAscii(f.ColumnName, index.ColumnName)) f.ColumnIndexed = true;
  } catch (const EDBCException& e) {
    ThreadSafeConnection()->NotifyError(e, e.ConnectionLost());
    throw;
  }
}

// =============================================================================================
// Connection

TSQLDBZEOSConnection::TSQLDBZEOSConnection(TSQLDBZEOSConnectionProperties& properties)
    : TSQLDBConnectionThreadSafe(properties) {
  // The driver connection is made from the shared URL but not opened; Connect opens it. It starts
  // writable, in autocommit mode, at read-committed isolation.
  fDatabase = TDBCDriverManager::GetConnectionWithParams(properties.URL());
  fDatabase->SetReadOnly(false);
  fDatabase->SetAutoCommit(true);
  fDatabase->SetTransactionIsolation(tiReadCommitted);
}

TSQLDBZEOSConnection::~TSQLDBZEOSConnection() {
  // A destructor must not throw, so a failing disconnect is logged and swallowed.
  try {
    Disconnect();
  } catch (const std::exception& e) {
    DBFamily().Add()->Log(sllError, "%.Destroy: %",
                          TFormatArg::ClassName(ClassNameOf(typeid(*this))), e);
  }
}

void TSQLDBZEOSConnection::Connect() {
  // A null driver connection is reported with the server name rather than dereferenced.
  if (!fDatabase)
    throw ESQLDBZEOS("%.Connect() on % failed: Database=nil",
                     TFormatArg::ClassName(ClassNameOf(typeid(*this))), fProperties.ServerName());
  const TDBCURL& url = ZeosProperties().URL();
  auto log = DBFamily().Enter("Connect to % % for % at %:%", url.Protocol(), url.Database(),
                              url.HostName(), url.Port());
  try {
    fDatabase->Open();
    if (fProperties.DBMS() == dMySQL) {
      // A backslash is a plain character in this system's SQL texts (as in SQLite3), and a value
      // that does not fit its column is an error rather than silently cut or zeroed.
      fDatabase
          ->PrepareStatementWithParams("SET SESSION sql_mode=CONCAT(@@sql_mode,"
                                       "',NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES')",
                                       {})
          ->ExecuteUpdate();
    }
    DBFamily().Add()->Log(sllDB, "Connected to % using % %", fProperties.ServerName(),
                          fProperties.DatabaseNameSafe(),
                          static_cast<int64_t>(TDBCConnection::GetClientVersion()));
    // The base Connect runs only after the driver link is open and, for MySQL, the session mode is
    // set.
    TSQLDBConnectionThreadSafe::Connect();
  } catch (const std::exception& e) {
    DBFamily().Add()->Log(sllError, e);
    // Cleanup after a failed open; its own error is dropped so the caller sees the original
    // exception.
    try {
      Disconnect();
    } catch (...) {
      // the first error is the one worth reporting
    }
    throw;
  }
}

void TSQLDBZEOSConnection::Disconnect() {
  try {
    // The driver link is closed whether or not the base Disconnect throws; on a throw it is closed
    // before rethrowing.
    TSQLDBConnectionThreadSafe::Disconnect();
  } catch (...) {
    if (fDatabase && !fDatabase->IsClosed()) fDatabase->Close();
    throw;
  }
  if (fDatabase && !fDatabase->IsClosed()) fDatabase->Close();
}

// Connected means a driver connection exists and is not closed; a constructed but never opened
// connection counts as not connected.
bool TSQLDBZEOSConnection::IsConnected() const { return fDatabase && !fDatabase->IsClosed(); }

ISQLDBStatement TSQLDBZEOSConnection::NewStatement() {
  return std::make_shared<TSQLDBZEOSStatement>(*this);
}

void TSQLDBZEOSConnection::StartTransaction() {
  // The base call runs first; if the driver then refuses to leave autocommit, the transaction
  // count is lowered again so the failed start is not counted.
  TSQLDBConnectionThreadSafe::StartTransaction();
  try {
    fDatabase->SetAutoCommit(false);
  } catch (const EDBCException& e) {
    fTransactionCount--;
    NotifyError(e, e.ConnectionLost());
    throw;
  }
}

void TSQLDBZEOSConnection::Commit() {
  // The base call runs first; on a driver failure the count is raised back and autocommit stays
  // off, so a later Rollback still has a transaction to end.
  TSQLDBConnectionThreadSafe::Commit();
  try {
    fDatabase->Commit();
  } catch (const EDBCException& e) {
    fTransactionCount++;  // still pending: the caller may roll back
    NotifyError(e, e.ConnectionLost());
    throw;
  }
  // Autocommit is restored only after a successful driver commit.
  fDatabase->SetAutoCommit(true);
}

void TSQLDBZEOSConnection::Rollback() {
  TSQLDBConnectionThreadSafe::Rollback();
  try {
    fDatabase->Rollback();
    // Autocommit is restored only when the driver rollback succeeds.
    fDatabase->SetAutoCommit(true);
  } catch (const EDBCException& e) {
    NotifyError(e, e.ConnectionLost());
    throw;
  }
}

// =============================================================================================
// Statement

void TSQLDBZEOSStatement::Prepare(const RawUTF8& sql, bool expectResults) {
  auto log = DBFamily().Enter(this, "Prepare");
  // A statement object prepares one SQL text only; a second call, even after Reset, finds
  // fStatement still set and throws.
  if (fStatement || fResultSet)
    throw ESQLDBZEOS("%.Prepare() shall be called once", TFormatArg::ClassName(ClassName()));
  // The base call stores the SQL text and the results flag that the driver prepare and
  // ExecutePrepared use.
  TSQLDBStatementWithParamsAndColumns::Prepare(sql, expectResults);
  TSQLDBZEOSConnection& connection = ZeosConnection();
  try {
    fStatement = connection.Database()->PrepareStatementWithParams(
        fSQL, connection.ZeosProperties().StatementParams());
  } catch (const EDBCException& e) {
    connection.NotifyError(e, e.ConnectionLost());
    throw;
  }
}

void TSQLDBZEOSStatement::ExecutePrepared() {
  auto log = DBFamily().Enter(this, "ExecutePrepared");
  TSQLDBStatementWithParamsAndColumns::ExecutePrepared();
  // The logged text has its parameters inlined and is bounded by 2048 in the log call.
  if (DBFamily().IsLogged(sllSQL))
    DBFamily().Add()->LogText(sllSQL, GetSQLWithInlinedParams(), this, 2048);
  if (!fStatement)
    throw ESQLDBZEOS("%.ExecutePrepared() invalid call", TFormatArg::ClassName(ClassName()));
  TSQLDBZEOSConnection& connection = ZeosConnection();
  // Any array-bound parameter fails here, before any value is sent to the driver.
  if (fParamsArrayCount > 0) {
    // The MariaDB driver never reports array-binding support.
    throw ESQLDBZEOS("%.BindArray() not supported by % provider",
                     TFormatArg::ClassName(ClassName()),
                     connection.ZeosProperties().DBMSNameOfDriver());
  }
  // Driver parameters are numbered from 1 while fParams is 0-based, so parameter i reads fParams[i
  // - 1]; the error message reports the 0-based index.
  for (int i = 1; i <= fParamCount; i++) {
    const TSQLDBParam& p = fParams[i - 1];
    switch (p.VType) {
      case ftNull: fStatement->SetNull(i); break;
      case ftInt64: fStatement->SetLong(i, p.VInt64); break;
      // Doubles and dates travel as the bit pattern of a double in VInt64; bit_cast recovers the
      // value without conversion.
      case ftDouble: fStatement->SetDouble(i, std::bit_cast<double>(p.VInt64)); break;
      case ftCurrency: fStatement->SetCurrency(i, TCurrency64{p.VInt64}); break;
      case ftDate: fStatement->SetTimestamp(i, std::bit_cast<double>(p.VInt64)); break;
      case ftUTF8: fStatement->SetUTF8String(i, p.VData); break;
      case ftBlob: fStatement->SetBlob(i, p.VData); break;
      default:
        throw ESQLDBZEOS("%.ExecutePrepared: Invalid type parameter #%",
                         TFormatArg::ClassName(ClassName()), i - 1);
    }
  }
  try {
    if (fExpectResults) {
      // Row position -1 means no row has been read yet; Step turns it into 1 on the first
      // successful Next.
      fCurrentRow = -1;
      fResultInfo = nullptr;
      fResultSet = fStatement->ExecuteQuery();
      if (fResultSet != nullptr) {
        fResultInfo = &fResultSet->GetMetadata();
        // A re-executed statement usually brings the same columns: keep the list then.
        if (fResultSet->MetadataVersion() != fColumnsVersion) {
          ClearColumns();
          // Zeroed before the rebuild, so a throw while adding columns leaves version 0 and forces
          // a full rebuild on the next execution.
          fColumnsVersion = 0;
          const auto& props = connection.ZeosProperties();
          for (int c = 1; c <= fResultInfo->ColumnCount(); c++) {
            const RawUTF8& label = fResultInfo->ColumnLabel(c);
            // A column's label (its alias) is preferred, with the column name when the label is
            // empty.
            AddColumn(label.empty() ? fResultInfo->ColumnName(c) : label).ColumnType =
                props.TZSQLTypeToTSQLDBFieldType(fResultInfo->ColumnType(c));
          }
          fColumnsVersion = fResultSet->MetadataVersion();
        }
      } else {
        // A query that yields no result set leaves no columns, which makes Step answer false at
        // once.
        ClearColumns();
        fColumnsVersion = 0;
        DBFamily().Add()->Log(sllWarning, "TSQLDBZEOSStatement.ExecutePrepared(%s) returned nil",
                              GetSQLWithInlinedParams());
      }
    } else {
      // A statement prepared without expecting results is run as an update; its row count is read
      // later through UpdateCount.
      fStatement->ExecuteUpdate();
    }
  } catch (const EDBCException& e) {
    connection.NotifyError(e, e.ConnectionLost());
    throw;
  }
}

bool TSQLDBZEOSStatement::Step(bool seekFirst) {
  // With no columns there is nothing to read, so Step answers false instead of touching the result
  // set.
  if (fColumnCount == 0) return false;
  if (fResultSet == nullptr)
    throw ESQLDBZEOS("%.Step() invalid self", TFormatArg::ClassName(ClassName()));
  bool available;
  if (seekFirst) {
    // seekFirst rewinds: position becomes 1 when a first row exists, else 0.
    available = fResultSet->First();
    fCurrentRow = available ? 1 : 0;
  } else {
    available = fResultSet->Next();
    // Example: from -1 a successful Next gives 1, then 2, 3 and so on; a failed Next leaves the
    // position as it was.
    if (available) fCurrentRow = fCurrentRow < 0 ? 1 : fCurrentRow + 1;
  }
  if (available) fTotalRowsRetrieved++;
  return available;
}

void TSQLDBZEOSStatement::Reset() {
  // The result set and its metadata are owned by the driver statement, so only the pointers are
  // dropped here.
  if (fResultSet != nullptr) fResultInfo = nullptr;
  fResultSet = nullptr;
  // Driver parameters are cleared so the next execution binds afresh; the prepared statement
  // itself is kept.
  if (fStatement) fStatement->ClearParameters();
  TSQLDBStatementWithParamsAndColumns::Reset();
}

// Without a prepared driver statement the count is 0.
int64_t TSQLDBZEOSStatement::UpdateCount() { return fStatement ? fStatement->UpdateCount() : 0; }

void TSQLDBZEOSStatement::CheckColumn(int col, const char* accessor) {
  // Columns are 0-based here, valid from 0 to fColumnCount - 1, and a result set must exist; each
  // accessor below then adds 1 for the driver's 1-based numbering.
  if (fResultSet == nullptr || col < 0 || col >= fColumnCount)
    throw ESQLDBZEOS("%.%(%) ResultSet=%", TFormatArg::ClassName(ClassName()), accessor, col,
                     static_cast<const void*>(fResultSet));
}

bool TSQLDBZEOSStatement::ColumnNull(int col) {
  CheckColumn(col, "ColumnNull");
  return fResultSet->IsNull(col + 1);
}

int64_t TSQLDBZEOSStatement::ColumnInt(int col) {
  CheckColumn(col, "ColumnInt");
  return fResultSet->GetLong(col + 1);
}

double TSQLDBZEOSStatement::ColumnDouble(int col) {
  CheckColumn(col, "ColumnDouble");
  return fResultSet->GetDouble(col + 1);
}

TDateTime TSQLDBZEOSStatement::ColumnDateTime(int col) {
  CheckColumn(col, "ColumnDateTime");
  return fResultSet->GetTimestamp(col + 1);
}

TCurrency64 TSQLDBZEOSStatement::ColumnCurrency(int col) {
  CheckColumn(col, "ColumnCurrency");
  return fResultSet->GetCurrency(col + 1);
}

RawUTF8 TSQLDBZEOSStatement::ColumnUTF8(int col) {
  CheckColumn(col, "ColumnUTF8");
  return fResultSet->GetUTF8String(col + 1);
}

RawUTF8 TSQLDBZEOSStatement::ColumnBlob(int col) {
  CheckColumn(col, "ColumnBlob");
  return fResultSet->GetBlob(col + 1);
}

void TSQLDBZEOSStatement::ColumnsToJSON(TJSONWriter& wr) {
  const bool expanded = wr.Expand();
  // Expanded output writes each row as {"name":value,...}; otherwise only the comma-separated
  // values are written.
  if (expanded) wr.Add('{');
  for (int col = 0; col < fColumnCount; col++) {
    if (expanded) wr.AddString(wr.ColNames[col]);
    const int c = col + 1;
    if (fResultSet->IsNull(c)) {
      wr.AddNull();
    } else {
      switch (fColumns[col].ColumnType) {
        case ftInt64:
          // For MySQL and PostgreSQL numbers are copied as the driver's text, avoiding a parse and
          // re-format per value.
          if (fDBMS == dMySQL || fDBMS == dPostgreSQL)
            wr.AddString(fResultSet->GetRaw(c));  // the driver's own text, as it is
          else
            wr.Add(fResultSet->GetLong(c));
          break;
        case ftDouble:
          if (fDBMS == dMySQL || fDBMS == dPostgreSQL)
            wr.AddString(fResultSet->GetRaw(c));
          else
            wr.AddDouble(fResultSet->GetDouble(c));
          break;
        case ftCurrency:
          // SQLite currency is read and written as a double; other kinds use the 64-bit currency
          // form.
          if (fDBMS == dSQLite)
            wr.AddDouble(fResultSet->GetDouble(c));
          else
            wr.AddCurr64(fResultSet->GetCurrency(c));
          break;
        case ftDate: {
          const TDateTime value = fResultSet->GetTimestamp(c);
          // Dates are written as ISO-8601 text with a 'T' separator inside double quotes, with
          // milliseconds when fForceDateWithMS is set.
          wr.AddDateTime(&value, 'T', '"', fForceDateWithMS);
          break;
        }
        case ftUTF8:
          wr.AddJSONString(fResultSet->GetRaw(c));
          break;
        case ftBlob:
          // With fForceBlobAsNull every blob is written as null; otherwise its bytes are written
          // as Base64 through WrBase64.
          if (fForceBlobAsNull) {
            wr.AddNull();
          } else {
            const std::string_view bytes = fResultSet->GetRaw(c);
            wr.WrBase64(bytes.data(), bytes.size(), true);
          }
          break;
        default:
          throw ESQLDBZEOS("%.ColumnsToJSON: invalid ColumnType(#% \"%\")=%",
                           TFormatArg::ClassName(ClassName()), col, fColumns[col].ColumnName,
                           static_cast<int>(fColumns[col].ColumnType));
      }
    }
    // Each value is followed by a comma, and the last one is removed after the loop.
    wr.Add(',');
  }
  wr.CancelLastComma();
  if (expanded) wr.Add('}');
}

}  // namespace tarkun
