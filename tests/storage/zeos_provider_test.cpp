// The provider against the private MariaDB: connection texts, type mapping, DDL through the
// builders, every neutral type bound and read back, bulk inserts, the statement cache, the
// per-thread pool and its time-out, transactions, error texts, and the replacement of a
// connection whose server went away.
#include "storage/zeos_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/json_writer.h"
#include "core/log.h"
#include "test_db_env.h"

namespace tarkun {
namespace {

// Every line of the database log family is captured (no file) so that tests can look for
// secrets in it. Set up before anything is logged.
std::mutex gLogMutex;
std::vector<RawUTF8> gLogLines;

class TCaptureDBLog : public ::testing::Environment {
 public:
  void SetUp() override {
    TQorLogFamily& family = QorDBLog();
    family.NoFile = true;
    family.EchoCustom = [](TQorLogInfo, std::string_view line) {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gLogLines.emplace_back(line);
      return true;
    };
    family.SetLevel(LOG_VERBOSE);
  }
};
const auto* const gCaptureEnvironment =
    ::testing::AddGlobalTestEnvironment(new TCaptureDBLog);

TEST(ZeosURI, Texts) {
  using P = TSQLDBZEOSConnectionProperties;
  EXPECT_EQ("mysql://localhost:3306", P::URI(dMySQL, "localhost:3306"));
  EXPECT_EQ("mysql:", P::URI(dMySQL, ""));
  EXPECT_EQ("", P::URI(dJet, "x"));
  EXPECT_EQ("postgresql-9://h", P::URI(dPostgreSQL, "h"));
  EXPECT_EQ("firebird-2.5://h", P::URI(dFirebird, "h"));
  EXPECT_EQ("mysql://h?LibLocation=libmariadb.so", P::URI(dMySQL, "h", "libmariadb.so", false));
  EXPECT_EQ("oracle://x", P::URI(" oracle: ", "x", ""));
}

// Time-out properties are whole seconds; anything else is refused before a connection handle
// exists (a bad value used to escape as std::invalid_argument and leak the handle).
TEST(DBCConnection, TimeOutPropertiesAreCheckedBeforeConnecting) {
  struct {
    const char* query;
    const char* message;  // part of the EDBCException text
  } cases[] = {
      {"timeout=abc", "invalid timeout property: \"abc\""},
      {"timeout=10s", "invalid timeout property: \"10s\""},
      {"readtimeout=0", "invalid readtimeout property: \"0\""},
      {"writetimeout=-5", "invalid writetimeout property: \"-5\""},
      {"readtimeout=99999999999", "invalid readtimeout property"},
  };
  for (const auto& c : cases) {
    // Port 1 on the loopback: nothing is ever reached, the property is refused first.
    TDBCConnection connection(TDBCURL(std::string("zdbc:mysql://127.0.0.1:1/db?") + c.query));
    try {
      connection.Open();
      ADD_FAILURE() << c.query << ": opened";
    } catch (const EDBCException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message))
          << c.query << " -> " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.query << ": " << e.what();
    }
    EXPECT_TRUE(connection.IsClosed()) << c.query;
  }
}

TEST(ZeosProperties, KindFromURLOrBracket) {
  struct {
    const char* server;
    TSQLDBDefinition kind;
    const char* host;
    int port;
  } cases[] = {
      {"mysql://h:1[MYSQL]", dMySQL, "h", 1},
      {"zdbc:oracle://o:1521[ORACLE]", dOracle, "o", 1521},
      {"postgresql-9://pg:5432", dPostgreSQL, "pg", 5432},
      {"freetds_mssql://m", dMSSQL, "m", 0},
      {"interbase://ib", dFirebird, "ib", 0},
      {"odbc://x", dDefault, "x", 0},
      {"mysql://h:1[SQLITE]", dSQLite, "h", 1},
  };
  for (const auto& c : cases) {
    TSQLDBZEOSConnectionProperties p(c.server, "db", "u", "pw");
    EXPECT_EQ(c.kind, p.DBMS()) << c.server;
    EXPECT_EQ(c.host, p.URL().HostName()) << c.server;
    EXPECT_EQ(c.port, p.URL().Port()) << c.server;
  }
}

TEST(ZeosProperties, MySQLOutcome) {
  TSQLDBZEOSConnectionProperties p(TSQLDBZEOSConnectionProperties::URI(dMySQL, "localhost:3306"),
                                   "test", "test", "zorp8");
  EXPECT_EQ(dMySQL, p.DBMS());
  EXPECT_EQ("ZEOS", p.Engine());
  EXPECT_EQ("mysql", p.URL().Protocol());
  EXPECT_EQ("localhost", p.URL().HostName());
  EXPECT_EQ(3306, p.URL().Port());
  EXPECT_EQ("test", p.URL().Database());
  EXPECT_EQ("test", p.URL().UserName());
  EXPECT_EQ("CP_UTF8", p.URL().Property("controls_cp"));
  EXPECT_EQ("UTF8", p.URL().Property("codepage"));
  // The text form of the URL never carries the password.
  EXPECT_EQ("zdbc:mysql://localhost:3306/test?controls_cp=CP_UTF8;codepage=UTF8", p.URL().URL());
  EXPECT_EQ(std::vector<RawUTF8>{"chunk_size=1048576"}, p.StatementParams());
  EXPECT_TRUE(p.UseCache());
  EXPECT_EQ(tmThreadPool, p.ThreadingMode());
  EXPECT_FALSE(p.SupportsArrayBindings());
  EXPECT_TRUE(p.BatchSendingAbilities().Has(cCreate));
  EXPECT_EQ(1, p.PoolCount());  // the constructing thread's connection, not opened
  TSQLDBZEOSConnectionProperties single("mysql://h:1/db?qordb_singleconnection=true", "", "", "");
  EXPECT_EQ(tmMainConnection, single.ThreadingMode());
  EXPECT_EQ("db", single.URL().Database());
}

TEST(ZeosProperties, DriverTypeMapping) {
  TSQLDBZEOSConnectionProperties p("mysql://h:1", "db", "u", "pw");
  struct {
    TDBCSQLType type;
    TSQLDBFieldType expected;
  } cases[] = {
      {stBoolean, ftInt64}, {stLong, ftInt64},       {stULong, ftInt64},
      {stFloat, ftDouble},  {stDouble, ftDouble},    {stCurrency, ftCurrency},
      {stBigDecimal, ftCurrency}, {stString, ftUTF8}, {stAsciiStream, ftUTF8},
      {stBytes, ftBlob},    {stBinaryStream, ftBlob}, {stDate, ftDate},
      {stTime, ftDate},     {stTimestamp, ftDate},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, p.TZSQLTypeToTSQLDBFieldType(c.type)) << TDBCSQLTypeName(c.type);
  try {
    p.TZSQLTypeToTSQLDBFieldType(stGUID);
    FAIL();
  } catch (const ESQLDBZEOS& e) {
    EXPECT_STREQ("TSQLDBZEOSConnectionProperties: unexpected TZSQLType \"stGUID\"", e.what());
  }
}

// ---------------------------------------------------------------------------------------------

class ZeosDB : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDB().Available) GTEST_SKIP() << "VARDEX_TEST_DB_PORT is not set: no MariaDB";
    fProps = NewTestProperties();
  }
  void Drop(const char* table) {
    fProps->Execute(RawUTF8("DROP TABLE IF EXISTS ") + table, {});
  }
  int64_t Count(const char* table) {
    ISQLDBRows rows = fProps->Execute(RawUTF8("SELECT COUNT(*) FROM ") + table, {});
    return rows->Step() ? rows->ColumnInt(0) : -1;
  }
  std::unique_ptr<TSQLDBZEOSConnectionProperties> fProps;
};

TSQLDBColumnCreate Column(const char* name, TSQLDBFieldType type, uint32_t width = 0,
                          bool unique = false) {
  TSQLDBColumnCreate c;
  c.Name = name;
  c.DBType = type;
  c.Width = width;
  c.Unique = unique;
  return c;
}

TEST_F(ZeosDB, CreateAlterAndIndexThroughTheBuilders) {
  Drop("t_sqldb_ddl");
  const RawUTF8 create = fProps->SQLCreate(
      "t_sqldb_ddl",
      {Column("Name", ftUTF8, 40, true), Column("Notes", ftUTF8), Column("Amount", ftCurrency),
       Column("Born", ftDate), Column("Ratio", ftDouble), Column("Data", ftBlob),
       Column("Small", ftUnknown)},
      true);
  fProps->ThreadSafeConnection()->NewStatementPrepared(create, false, true)->ExecutePrepared();
  fProps->ThreadSafeConnection()
      ->NewStatementPrepared(fProps->SQLAddColumn("t_sqldb_ddl", Column("Extra", ftInt64)), false,
                             true)
      ->ExecutePrepared();
  fProps->ThreadSafeConnection()
      ->NewStatementPrepared(fProps->SQLAddIndex("t_sqldb_ddl", {"Born"}, false), false, true)
      ->ExecutePrepared();

  TSQLDBColumnDefineDynArray fields;
  fProps->GetFields("t_sqldb_ddl", fields);
  ASSERT_EQ(9u, fields.size());
  struct {
    const char* name;
    TSQLDBFieldType type;
    bool indexed;
  } expected[] = {
      {"ID", ftInt64, true},        {"Name", ftUTF8, true},    {"Notes", ftUTF8, false},
      {"Amount", ftCurrency, false}, {"Born", ftDate, true},   {"Ratio", ftDouble, false},
      {"Data", ftBlob, false},       {"Small", ftInt64, false}, {"Extra", ftInt64, false},
  };
  for (size_t i = 0; i < fields.size(); i++) {
    EXPECT_EQ(expected[i].name, fields[i].ColumnName) << i;
    EXPECT_EQ(expected[i].type, fields[i].ColumnType) << expected[i].name;
    EXPECT_EQ(expected[i].indexed, fields[i].ColumnIndexed) << expected[i].name;
  }
  EXPECT_EQ(40, fields[1].ColumnLength);
  EXPECT_EQ("varchar", fields[1].ColumnTypeNative);

  TRawUTF8DynArray tables;
  fProps->GetTableNames(tables);
  EXPECT_NE(tables.end(), std::find(tables.begin(), tables.end(), "t_sqldb_ddl"));
  TSQLDBIndexDefineDynArray indexes;
  fProps->GetIndexes("t_sqldb_ddl", indexes);
  ASSERT_EQ(3u, indexes.size());
  auto index = [&](const char* name) {
    for (const TSQLDBIndexDefine& i : indexes)
      if (i.IndexName == name) return i;
    return TSQLDBIndexDefine();
  };
  EXPECT_EQ("Born", index("NDXt_sqldb_ddlBorn").KeyColumns);
  EXPECT_FALSE(index("NDXt_sqldb_ddlBorn").IsUnique);
  EXPECT_EQ("ID", index("PRIMARY").KeyColumns);
  EXPECT_TRUE(index("PRIMARY").IsUnique);
  EXPECT_TRUE(index("Name").IsUnique);  // the UNIQUE column
  Drop("t_sqldb_ddl");
}

TEST_F(ZeosDB, EveryTypeBoundAndReadBack) {
  Drop("t_sqldb_types");
  fProps->Execute(
      "CREATE TABLE t_sqldb_types (ID bigint NOT NULL, I bigint, F double, C decimal(19,4), "
      "D datetime, T mediumtext character set UTF8, B mediumblob, PRIMARY KEY(ID))",
      {});
  // Only three-byte UTF-8 here: the dialect's "character set UTF8" columns are utf8mb3.
  const RawUTF8 text = "quote ' double \" back \\ slash; é ü 漢字 ?:(x): \n\t";
  const RawUTF8 blob("\0\x01\xFF\xFE bytes\0", 10);
  const TDateTime date = EncodeDateTime(2023, 12, 31, 23, 59, 58);
  ISQLDBStatement insert = fProps->NewThreadSafeStatementPrepared(
      "INSERT INTO t_sqldb_types (ID,I,F,C,D,T,B) VALUES (?,?,?,?,?,?,?)", false, true);
  insert->Bind(1, 1);
  insert->Bind(2, static_cast<int64_t>(-9223372036854775807LL - 1));
  insert->Bind(3, 3.25e-7);
  insert->BindCurrency(4, TCurrency64{-123456789});  // -12345.6789
  insert->BindDateTime(5, date);
  insert->BindTextU(6, text);
  insert->BindBlob(7, blob);
  insert->ExecutePrepared();
  EXPECT_EQ(1, insert->UpdateCount());
  // Row 2: NULL in every nullable column.
  insert->Reset();
  insert->Bind(1, 2);
  for (int i = 2; i <= 7; i++) insert->BindNull(i);
  insert->ExecutePrepared();

  ISQLDBRows rows = fProps->Execute("SELECT I,F,C,D,T,B FROM t_sqldb_types ORDER BY ID", {});
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ(-9223372036854775807LL - 1, rows->ColumnInt(0));
  EXPECT_DOUBLE_EQ(3.25e-7, rows->ColumnDouble(1));
  EXPECT_EQ(-123456789, rows->ColumnCurrency(2).Value);
  EXPECT_NEAR(date, rows->ColumnDateTime(3), 1e-9);
  EXPECT_EQ(text, rows->ColumnUTF8(4));
  EXPECT_EQ(blob, rows->ColumnBlob(5));
  EXPECT_EQ(ftInt64, rows->ColumnType(0));
  EXPECT_EQ(ftDouble, rows->ColumnType(1));
  EXPECT_EQ(ftCurrency, rows->ColumnType(2));
  EXPECT_EQ(ftDate, rows->ColumnType(3));
  EXPECT_EQ(ftUTF8, rows->ColumnType(4));
  EXPECT_EQ(ftBlob, rows->ColumnType(5));
  for (int c = 0; c < 6; c++) EXPECT_FALSE(rows->ColumnNull(c)) << c;
  ASSERT_TRUE(rows->Step());
  for (int c = 0; c < 6; c++) EXPECT_TRUE(rows->ColumnNull(c)) << c;
  EXPECT_EQ("", rows->ColumnUTF8(4));
  EXPECT_FALSE(rows->Step());

  // Row 1 as JSON: MySQL numbers are written as the driver renders them.
  ISQLDBStatement json = fProps->NewThreadSafeStatementPrepared(
      "SELECT I,F,C,D,T FROM t_sqldb_types WHERE ID=?", true, true);
  json->Bind(1, 1);
  json->ExecutePrepared();
  EXPECT_EQ("[{\"I\":-9223372036854775808,\"F\":3.25e-07,\"C\":-12345.6789,"
            "\"D\":\"2023-12-31T23:59:58\",\"T\":" +
                QuotedStrJSON(text) + "}]\n",
            json->FetchAllAsJSON(true));
  Drop("t_sqldb_types");
}

TEST_F(ZeosDB, ValuesAreBoundNeverPasted) {
  Drop("t_sqldb_inject");
  fProps->Execute("CREATE TABLE t_sqldb_inject (ID bigint NOT NULL, V varchar(200), "
                  "PRIMARY KEY(ID))",
                  {});
  const RawUTF8 evil = "x'); DROP TABLE t_sqldb_inject; -- \\' \"";
  fProps->Execute("INSERT INTO t_sqldb_inject VALUES (?,?)", {1, evil});
  ISQLDBRows rows = fProps->Execute("SELECT V FROM t_sqldb_inject WHERE V=?", {evil});
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ(evil, rows->ColumnUTF8(0));
  EXPECT_EQ(1, Count("t_sqldb_inject"));
  // Catalogue lookups bind the names too.
  TSQLDBColumnDefineDynArray fields;
  fProps->GetFields("t_sqldb_inject' OR '1'='1", fields);
  EXPECT_TRUE(fields.empty());
  Drop("t_sqldb_inject");
}

TEST_F(ZeosDB, DuplicateColumnNamesAndDriverText) {
  ISQLDBRows rows = fProps->Execute("SELECT 1 AS ID, 2 AS ID, 1.5e0 AS D, 0e0 AS Z, '' AS ``", {});
  EXPECT_EQ("ID", rows->ColumnName(0));
  EXPECT_EQ("ID_1", rows->ColumnName(1));
  EXPECT_EQ("_", rows->ColumnName(4));
  EXPECT_EQ(1, rows->ColumnIndex("id_1"));
  EXPECT_EQ(-1, rows->ColumnIndex("nope"));
  EXPECT_EQ("[{\"ID\":1,\"ID_1\":2,\"D\":1.5,\"Z\":0,\"_\":\"\"}]\n",
            rows->FetchAllAsJSON(true));
}

TEST_F(ZeosDB, MultiRowInsert) {
  Drop("t_sqldb_bulk");
  fProps->Execute("CREATE TABLE t_sqldb_bulk (ID bigint NOT NULL, Name varchar(20), "
                  "Amount double, PRIMARY KEY(ID))",
                  {});
  const int rowCount = 400;  // 3 fields: 166 rows per statement, then a last smaller chunk
  std::vector<TRawUTF8DynArray> values(3);
  for (int r = 0; r < rowCount; r++) {
    values[0].push_back(std::to_string(r + 1));
    values[1].push_back(r % 7 == 0 ? "null" : "'it''s " + std::to_string(r) + "'");
    values[2].push_back(std::to_string(r) + ".5");
  }
  fProps->OnBatchInsert()(*fProps, "t_sqldb_bulk", {"ID", "Name", "Amount"},
                          {ftInt64, ftUTF8, ftDouble}, rowCount, values);
  EXPECT_EQ(rowCount, Count("t_sqldb_bulk"));
  ISQLDBRows rows =
      fProps->Execute("SELECT Name, Amount FROM t_sqldb_bulk WHERE ID IN (?,?) ORDER BY ID",
                      {1, 399});
  ASSERT_TRUE(rows->Step());
  EXPECT_TRUE(rows->ColumnNull(0));  // "null" binds NULL
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ("it's 398", rows->ColumnUTF8(0));
  EXPECT_DOUBLE_EQ(398.5, rows->ColumnDouble(1));
  Drop("t_sqldb_bulk");
}

TEST_F(ZeosDB, StatementCacheNeverHandsOutAStatementInUse) {
  const RawUTF8 sql = "SELECT ? + 1";
  TSQLDBConnection* connection = fProps->ThreadSafeConnection();
  std::vector<ISQLDBStatement> held;
  for (int i = 0; i < 10; i++) held.push_back(connection->NewStatementPrepared(sql, true, true));
  for (size_t i = 0; i < held.size(); i++)
    for (size_t j = i + 1; j < held.size(); j++) EXPECT_NE(held[i], held[j]) << i << "," << j;
  TSQLDBStatement* first = held[0].get();
  std::weak_ptr<TSQLDBStatement> ninth = held[8];  // the eighth alternate: cached
  std::weak_ptr<TSQLDBStatement> tenth = held[9];  // all alternates in use: not cached
  held.clear();
  EXPECT_FALSE(ninth.expired());
  EXPECT_TRUE(tenth.expired());
  ISQLDBStatement again = connection->NewStatementPrepared(sql, true, true);
  EXPECT_EQ(first, again.get());
  std::vector<ISQLDBStatement> more;
  for (int i = 0; i < 8; i++) more.push_back(connection->NewStatementPrepared(sql, true, true));
  EXPECT_EQ(ninth.lock(), more[7]);
  // A cached statement comes back reset: no parameter survives.
  more.clear();
  again->Bind(1, 41);
  again->ExecutePrepared();
  ASSERT_TRUE(again->Step());
  EXPECT_EQ(42, again->ColumnInt(0));
  again.reset();
  ISQLDBStatement reused = connection->NewStatementPrepared(sql, true, true);
  EXPECT_EQ(0, reused->ParamCount());
  // Too short a text gives no statement at all.
  EXPECT_EQ(nullptr, connection->NewStatementPrepared("SEL", true, true));
}

// SELECTs without WHERE are cached with their literals (a list page per offset): the cache must
// stay bounded, or the server's prepared-statement limit is reached and every later prepare
// fails. The least recently used statement goes first; one in use is never closed.
TEST_F(ZeosDB, StatementCacheIsBoundedAndClosesTheOldestOnTheServer) {
  fProps->SetStatementCacheCapacity(8);
  TSQLDBConnection* connection = fProps->ThreadSafeConnection();
  auto serverCount = [&] {
    ISQLDBRows rows = fProps->Execute("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'", {});
    return rows->Step() ? std::atoll(rows->ColumnUTF8(1).c_str()) : -1;
  };
  auto page = [](int offset) {
    return "SELECT 'page', " + std::to_string(offset) + " FROM dual LIMIT 1 OFFSET 0";
  };
  std::weak_ptr<TSQLDBStatement> hot;
  {
    ISQLDBStatement first = connection->NewStatementPrepared(page(0), true, true);
    hot = first;
  }
  ISQLDBStatement held = connection->NewStatementPrepared(page(1), true, true);
  const long long before = serverCount();
  for (int i = 2; i < 200; i++) {
    ISQLDBStatement s = connection->NewStatementPrepared(page(i), true, true);
    ASSERT_NE(nullptr, s) << i;
    s->ExecutePrepared();
    ASSERT_TRUE(s->Step()) << i;
    EXPECT_EQ(i, s->ColumnInt(1));
    if (i % 3 == 0) {  // keep page 0 recently used: it must survive the churn
      ISQLDBStatement again = connection->NewStatementPrepared(page(0), true, true);
      EXPECT_EQ(hot.lock(), again);
    }
  }
  EXPECT_LE(serverCount(), before + 8);
  // The statement held by a caller through all that was never closed under it.
  held->ExecutePrepared();
  ASSERT_TRUE(held->Step());
  EXPECT_EQ(1, held->ColumnInt(1));
}

// Rows are freed once the last one is read (a cached statement must not hold a whole scan until
// its next use); a rewind after that runs the query again with the same parameters.
TEST_F(ZeosDB, RewindAfterTheLastRowRunsTheQueryAgain) {
  TSQLDBConnection* connection = fProps->ThreadSafeConnection();
  ISQLDBStatement stmt = connection->NewStatementPrepared(
      "SELECT seq FROM (SELECT 1 AS seq UNION ALL SELECT 2 UNION ALL SELECT ?) t ORDER BY seq",
      true, true);
  stmt->Bind(1, 3);
  stmt->ExecutePrepared();
  for (int pass = 0; pass < 3; pass++) {
    std::vector<int64_t> seen;
    if (stmt->Step(true)) {
      do seen.push_back(stmt->ColumnInt(0));
      while (stmt->Step());
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), seen) << "pass " << pass;
    EXPECT_FALSE(stmt->Step()) << "pass " << pass;  // stays at its end
  }
}

TEST_F(ZeosDB, OneConnectionPerThread) {
  TSQLDBConnection* mine = fProps->ThreadSafeConnection();
  EXPECT_EQ(mine, fProps->ThreadSafeConnection());
  std::atomic<TSQLDBConnection*> theirs{nullptr};
  std::atomic<int64_t> theirValue{0};
  std::thread worker([&] {
    theirs = fProps->ThreadSafeConnection();
    ISQLDBRows rows = fProps->Execute("SELECT CONNECTION_ID()", {});
    if (rows->Step()) theirValue = rows->ColumnInt(0);
    rows.reset();
    fProps->EndCurrentThread();
  });
  worker.join();
  EXPECT_NE(mine, theirs.load());
  ISQLDBRows rows = fProps->Execute("SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(rows->Step());
  EXPECT_NE(theirValue.load(), rows->ColumnInt(0));  // two server sessions
  EXPECT_EQ(1, fProps->PoolCount());  // the worker's connection went with EndCurrentThread
}

TEST_F(ZeosDB, IdleTimeOut) {
  fProps->SetConnectionTimeOutTicks(300000);
  TSQLDBConnection* c = fProps->ThreadSafeConnection();
  fProps->Execute("SELECT 1", {});
  // Used again 299 999 ms after its last use: kept (and refreshed).
  c->SetLastAccessTicks(SQLDBTickCount64() - 299999);
  EXPECT_EQ(c, fProps->ThreadSafeConnection());
  EXPECT_GE(c->LastAccessTicks(), SQLDBTickCount64() - 1000);
  // 300 000 ms: replaced by a new connection (the old one is freed).
  c->SetLastAccessTicks(SQLDBTickCount64() - 300000);
  TSQLDBConnection* replaced = fProps->ThreadSafeConnection();
  EXPECT_FALSE(replaced->IsConnected());  // opened by its first statement
  ISQLDBRows rows = fProps->Execute("SELECT 1", {});
  EXPECT_TRUE(rows->Step());
  EXPECT_TRUE(replaced->IsConnected());
  rows.reset();
  // ClearConnectionPool marks every connection outdated.
  fProps->ClearConnectionPool();
  EXPECT_EQ(-1, replaced->LastAccessTicks());
  EXPECT_FALSE(fProps->ThreadSafeConnection()->IsConnected());
  // Without a time-out nothing is ever outdated, not even after ClearConnectionPool.
  fProps->SetConnectionTimeOutTicks(0);
  TSQLDBConnection* kept = fProps->ThreadSafeConnection();
  fProps->ClearConnectionPool();
  EXPECT_EQ(kept, fProps->ThreadSafeConnection());
}

TEST_F(ZeosDB, IdleTimeOutInRealTime) {
  fProps->SetConnectionTimeOutTicks(200);  // a short setting instead of five minutes
  fProps->Execute("SELECT 1", {});
  const int total = fProps->ThreadSafeConnection()->TotalConnectionCount();
  EXPECT_EQ(1, total);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  TSQLDBConnection* fresh = fProps->ThreadSafeConnection();
  EXPECT_FALSE(fresh->IsConnected());
  EXPECT_EQ(0, fresh->TotalConnectionCount());
}

TEST_F(ZeosDB, Transactions) {
  Drop("t_sqldb_tx");
  fProps->Execute("CREATE TABLE t_sqldb_tx (ID bigint NOT NULL, PRIMARY KEY(ID)) ENGINE=InnoDB",
                  {});
  TSQLDBConnection* c = fProps->ThreadSafeConnection();
  try {
    c->Commit();
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid TSQLDBZEOSConnection.Commit call", e.what());
  }
  try {
    c->Rollback();
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid TSQLDBZEOSConnection.Rollback call", e.what());
  }
  c->StartTransaction();
  fProps->Execute("INSERT INTO t_sqldb_tx VALUES (?)", {1});
  c->Rollback();
  EXPECT_EQ(0, Count("t_sqldb_tx"));
  c->StartTransaction();
  fProps->Execute("INSERT INTO t_sqldb_tx VALUES (?)", {2});
  c->Commit();
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(1, Count("t_sqldb_tx"));

  // Shared transactions of REST sessions.
  TSQLDBConnection* shared = fProps->SharedTransaction(7, transBegin);
  EXPECT_EQ(c, shared);
  EXPECT_EQ(shared, fProps->SharedTransaction(7, transBegin));  // nested
  EXPECT_EQ(nullptr, fProps->SharedTransaction(8, transBegin)); // same connection, other session
  fProps->Execute("INSERT INTO t_sqldb_tx VALUES (?)", {3});
  EXPECT_EQ(shared, fProps->SharedTransaction(7, transCommitWithoutException));
  EXPECT_TRUE(c->InTransaction());  // one level left
  EXPECT_EQ(shared, fProps->SharedTransaction(7, transRollback));
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(1, Count("t_sqldb_tx"));
  EXPECT_EQ(nullptr, fProps->SharedTransaction(9, transRollback));
  try {
    fProps->SharedTransaction(9, transCommitWithException);
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Unexpected TSQLDBZEOSConnectionProperties.SharedTransaction(9,2)", e.what());
  }
  Drop("t_sqldb_tx");
}

TEST_F(ZeosDB, ErrorTexts) {
  ISQLDBStatement stmt = fProps->NewThreadSafeStatement();
  stmt->Prepare("SELECT 1", true);
  try {
    stmt->Prepare("SELECT 2", true);
    FAIL();
  } catch (const ESQLDBZEOS& e) {
    EXPECT_STREQ("TSQLDBZEOSStatement.Prepare() shall be called once", e.what());
  }
  stmt->ExecutePrepared();
  try {
    stmt->ColumnInt(3);
    FAIL();
  } catch (const ESQLDBZEOS& e) {
    EXPECT_EQ(0, std::string_view(e.what()).find("TSQLDBZEOSStatement.ColumnInt(3) ResultSet="))
        << e.what();
  }
  ISQLDBStatement unprepared = fProps->NewThreadSafeStatement();
  try {
    unprepared->ExecutePrepared();
    FAIL();
  } catch (const ESQLDBZEOS& e) {
    EXPECT_STREQ("TSQLDBZEOSStatement.ExecutePrepared() invalid call", e.what());
  }
  // Array binding is refused by this provider at execution.
  ISQLDBStatement bulk = fProps->NewThreadSafeStatementPrepared("SELECT ?", true, true);
  bulk->BindArray(1, std::vector<int64_t>{1, 2});
  try {
    bulk->ExecutePrepared();
    FAIL();
  } catch (const ESQLDBZEOS& e) {
    EXPECT_STREQ("TSQLDBZEOSStatement.BindArray() not supported by mysql provider", e.what());
  }
  // Server errors keep the driver's text; without raising, the connection remembers them.
  TSQLDBConnection* c = fProps->ThreadSafeConnection();
  EXPECT_EQ(nullptr, c->NewStatementPrepared("SELECT * FROM t_sqldb_missing", true, false));
  EXPECT_EQ("SQL Error: Table 'test.t_sqldb_missing' doesn't exist", c->LastErrorMessage());
  EXPECT_FALSE(c->LastErrorWasAboutConnection());
  EXPECT_THROW(c->NewStatementPrepared("SELEC 1 FROM x", true, true), EDBCException);
}

TEST_F(ZeosDB, FailedConnectKeepsThePasswordSecret) {
  const TTestDB& db = TestDB();
  const RawUTF8 wrong = "Wr0ng-s3cret-pw";
  TSQLDBZEOSConnectionProperties bad(
      TSQLDBZEOSConnectionProperties::URI(dMySQL, db.Host + ":" + db.Port), db.Name, db.User,
      wrong);
  TSQLDBConnection* c = bad.ThreadSafeConnection();
  try {
    bad.Execute("SELECT 1", {});
    FAIL();
  } catch (const EDBCException& e) {
    EXPECT_EQ(0, std::string_view(e.what()).find("SQL Error: Access denied for user 'test'"))
        << e.what();
    EXPECT_EQ(std::string_view::npos, std::string_view(e.what()).find(wrong));
  }
  EXPECT_FALSE(c->IsConnected());  // the next statement tries again
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    EXPECT_FALSE(gLogLines.empty());
    for (const RawUTF8& line : gLogLines) {
      EXPECT_EQ(RawUTF8::npos, line.find(wrong)) << line;
      EXPECT_EQ(RawUTF8::npos, line.find(db.Password)) << line;
    }
  }
}

// A restart of the server between two statements: the statement that meets the lost link
// fails (a write is not retried), and the thread's next statement runs on a new connection.
TEST_F(ZeosDB, ConnectionLostIsReplacedAtNextUse) {
  const TTestDB& db = TestDB();
  if (db.Ctl.empty() || db.Dir.empty())
    GTEST_SKIP() << "VARDEX_TEST_DB_CTL / VARDEX_TEST_DB_DIR not set: cannot restart MariaDB";
  Drop("t_sqldb_restart");
  fProps->Execute("CREATE TABLE t_sqldb_restart (ID bigint NOT NULL, PRIMARY KEY(ID))", {});
  fProps->SetConnectionTimeOutMinutes(5);  // as the server: a busy thread never times out
  ISQLDBStatement insert = fProps->NewThreadSafeStatementPrepared(
      "INSERT INTO t_sqldb_restart VALUES (?)", false, true);
  insert->Bind(1, 1);
  insert->ExecutePrepared();
  insert.reset();
  TSQLDBConnection* before = fProps->ThreadSafeConnection();

  const RawUTF8 command = "\"" + db.Ctl + "\" restart \"" + db.Dir + "\" >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(command.c_str()));

  // The cached statement meets the dead link: the write fails with the connection-loss text.
  insert = fProps->NewThreadSafeStatementPrepared("INSERT INTO t_sqldb_restart VALUES (?)",
                                                  false, true);
  ASSERT_TRUE(insert);
  insert->Bind(1, 2);
  try {
    insert->ExecutePrepared();
    FAIL() << "the write after the restart should fail";
  } catch (const EDBCException& e) {
    EXPECT_TRUE(fProps->ExceptionIsAboutConnection(&typeid(e), e.what())) << e.what();
    EXPECT_TRUE(e.ConnectionLost());
  }
  insert.reset();
  EXPECT_TRUE(before->ConnectionLost());
  // Next use: a fresh connection, so the same write now succeeds.
  TSQLDBConnection* after = fProps->ThreadSafeConnection();
  insert = fProps->NewThreadSafeStatementPrepared("INSERT INTO t_sqldb_restart VALUES (?)",
                                                  false, true);
  insert->Bind(1, 3);
  insert->ExecutePrepared();
  insert.reset();
  EXPECT_TRUE(after->IsConnected());
  EXPECT_FALSE(after->ConnectionLost());
  ISQLDBRows rows = fProps->Execute("SELECT ID FROM t_sqldb_restart ORDER BY ID", {});
  EXPECT_EQ("[{\"ID\":1},{\"ID\":3}]\n", rows->FetchAllAsJSON(true));  // 2 was never written
  rows.reset();

  // A commit that the server cannot take leaves the transaction pending for the caller.
  after->StartTransaction();
  fProps->Execute("INSERT INTO t_sqldb_restart VALUES (?)", {4});
  ASSERT_EQ(0, std::system(command.c_str()));
  EXPECT_THROW(after->Commit(), EDBCException);
  EXPECT_EQ(1, after->TransactionCount());
  EXPECT_THROW(after->Rollback(), EDBCException);  // the link is gone: nothing to roll back
  EXPECT_EQ(0, after->TransactionCount());
  rows = fProps->Execute("SELECT ID FROM t_sqldb_restart ORDER BY ID", {});
  EXPECT_EQ("[{\"ID\":1},{\"ID\":3}]\n", rows->FetchAllAsJSON(true));  // 4 was never committed
  rows.reset();
  Drop("t_sqldb_restart");
}

}  // namespace
}  // namespace tarkun
