// The connection layer's dialect tables and SQL builders, checked without a server: every
// kind is reachable through a small properties class that only fixes the kind.
#include "storage/sql_db.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/hashes.h"
#include "storage/sql_statement.h"

namespace tarkun {
namespace {

// Fixes only the kind and passes "server" and default credentials to the base class. It overrides
// nothing, so NewConnection is the base version, which throws.
class TTestProperties : public TSQLDBConnectionProperties {
 public:
  explicit TTestProperties(TSQLDBDefinition kind, const RawUTF8& database = "db",
                           const RawUTF8& user = "user", const RawUTF8& password = "pw")
      : TSQLDBConnectionProperties(kind, "server", database, user, password) {}
};

TSQLDBColumnCreate Column(const char* name, TSQLDBFieldType type, uint32_t width = 0,
                          bool unique = false, bool primaryKey = false) {
  TSQLDBColumnCreate c;
  c.Name = name;
  c.DBType = type;
  c.Width = width;
  c.Unique = unique;
  c.PrimaryKey = primaryKey;
  // NonNullable follows primaryKey, so only a primary-key column is built as NOT NULL by this
  // helper.
  c.NonNullable = primaryKey;
  return c;
}

TEST(SQLDBProperties, DialectDefaultsByKind) {
  TTestProperties mysql(dMySQL);
  // The "%" marks where a width goes; a MySQL UTF8 column with width 50 renders as "varchar(50)
  // character set UTF8" in CreateTableMySQL.
  EXPECT_EQ(" varchar(%) character set UTF8", mysql.SQLCreateField()[ftNull]);
  EXPECT_EQ(4000u, mysql.SQLCreateFieldMax());
  EXPECT_EQ("SELECT NOW()", mysql.SQLGetServerTimeStamp());
  EXPECT_TRUE(mysql.BatchSendingAbilities().Has(cCreate));
  EXPECT_EQ(4096, mysql.BatchMaxSentAtOnce());
  // Converts the callback to bool, which checks only that MySQL has a batch-insert handler set.
  EXPECT_TRUE(static_cast<bool>(mysql.OnBatchInsert()));
  EXPECT_FALSE(mysql.StoreVoidStringAsNull());
  EXPECT_EQ("MySQL", mysql.DBMSEngineName());
  TSQLDBDefinitionLimitClause limit = mysql.SQLLimitClause();
  // posAfter places " limit %" after the statement, while MSSQL uses posSelect and the default
  // kind uses posNone.
  EXPECT_EQ(posAfter, limit.Position);
  EXPECT_STREQ(" limit %", limit.InsertFmt);

  TTestProperties mssql(dMSSQL);
  EXPECT_EQ("dbo", mssql.ForcedSchemaName());
  EXPECT_TRUE(mssql.StoreVoidStringAsNull());
  EXPECT_EQ(posSelect, mssql.SQLLimitClause().Position);
  EXPECT_EQ("public", TTestProperties(dPostgreSQL).ForcedSchemaName());
  EXPECT_TRUE(TTestProperties(dInformix).BatchSendingAbilities().Empty());
  // An unknown kind reads as the default one.
  TTestProperties unknown(dUnknown);
  // A dUnknown kind reports itself as dDefault, so its name and limit position come from the
  // default tables.
  EXPECT_EQ(dDefault, unknown.DBMS());
  EXPECT_EQ("Default", unknown.DBMSEngineName());
  EXPECT_EQ(posNone, unknown.SQLLimitClause().Position);
}

TEST(SQLDBProperties, EngineNameAndTimeOut) {
  // A leading "T" is removed, and so are the "SQLDB" prefix and the "ConnectionProperties" suffix
  // when present: "TFoo" gives "Foo".
  EXPECT_EQ("ZEOS", TSQLDBConnectionProperties::EngineNameFromClassName(
                        "TSQLDBZEOSConnectionProperties"));
  EXPECT_EQ("Foo", TSQLDBConnectionProperties::EngineNameFromClassName("TFoo"));
  TTestProperties p(dMySQL);
  p.SetConnectionTimeOutMinutes(5);
  // 5 minutes × 60 × 1000 = 300000 ticks, while the minutes getter still returns the 5 that was
  // set.
  EXPECT_EQ(300000, p.ConnectionTimeOutTicks());
  EXPECT_EQ(5u, p.ConnectionTimeOutMinutes());
}

TEST(SQLDBProperties, DatabaseNameSafeHidesThePassword) {
  TTestProperties p(dMySQL, "host=x;pwd=zorp8;again zorp8", "test", "zorp8");
  // Every occurrence of the password "zorp8" becomes "***", including the one outside the pwd=
  // pair.
  EXPECT_EQ("host=x;pwd=***;again ***", p.DatabaseNameSafe());
  TTestProperties noPassword(dMySQL, "plain", "test", "");
  // With an empty password there is nothing to mask, so the name comes back unchanged.
  EXPECT_EQ("plain", noPassword.DatabaseNameSafe());
}

TEST(SQLDBProperties, NewConnectionMustBeProvided) {
  TTestProperties p(dMySQL);
  try {
    p.NewConnection();
    // Reached only if NewConnection returns without throwing.
    FAIL();
  } catch (const ESQLDBException& e) {
    // The message names the derived class, TTestProperties, not the base class.
    EXPECT_STREQ("TTestProperties.NewConnection", e.what());
  }
}

TEST(SQLDBBuilders, CreateTableMySQL) {
  TTestProperties p(dMySQL);
  // The worked example: explicit ID primary key, an unbounded and a bounded text.
  EXPECT_EQ(
      "CREATE TABLE T (ID bigint NOT NULL,A mediumtext character set UTF8,"
      "B varchar(50) character set UTF8, PRIMARY KEY(ID))",
      p.SQLCreate("T",
                  {Column("ID", ftInt64, 0, false, true), Column("A", ftUTF8),
                   Column("B", ftUTF8, 50)},
                  false));
  // No columns give an empty string even though the last argument asks for an added ID column.
  EXPECT_EQ("", p.SQLCreate("T", {}, true));  // nothing to create
  // A true last argument puts an "ID bigint NOT NULL" column first; ftUnknown renders as int, and
  // a unique column gets NOT NULL UNIQUE.
  EXPECT_EQ("CREATE TABLE T (ID bigint NOT NULL,N int NOT NULL UNIQUE, PRIMARY KEY(ID))",
            p.SQLCreate("T", {Column("N", ftUnknown, 0, true)}, true));
  // SQLite writes the primary key inline on an INTEGER ID, and ftDate becomes TEXT.
  EXPECT_EQ("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY,D TEXT)",
            TTestProperties(dSQLite).SQLCreate("T", {Column("D", ftDate)}, true));
  // DB2 adds "CCSID Unicode" after the closing parenthesis.
  EXPECT_EQ("CREATE TABLE T (ID bigint NOT NULL,X blob, PRIMARY KEY(ID)) CCSID Unicode",
            TTestProperties(dDB2).SQLCreate("T", {Column("X", ftBlob)}, true));
}

TEST(SQLDBBuilders, TextWidthsAndColumnTypes) {
  struct {
    TSQLDBDefinition kind;
    TSQLDBColumnCreate column;
    const char* expected;
  } cases[] = {
      {dMySQL, Column("T", ftUTF8, 4000), "T varchar(4000) character set UTF8"},
      {dMySQL, Column("T", ftUTF8, 4001), "T mediumtext character set UTF8"},
      {dMySQL, Column("T", ftUTF8, 0), "T mediumtext character set UTF8"},
      {dMySQL, Column("T", ftUTF8, 1), "T varchar(1) character set UTF8"},
      {dMySQL, Column("C", ftCurrency), "C decimal(19,4)"},
      {dMySQL, Column("D", ftDate), "D datetime"},
      {dMySQL, Column("F", ftDouble), "F double"},
      {dMySQL, Column("B", ftBlob), "B mediumblob"},
      {dMySQL, Column("U", ftUTF8, 10, true), "U varchar(10) character set UTF8 NOT NULL UNIQUE"},
      {dSQLite, Column("T", ftUTF8, 50), "T TEXT"},  // no bounded width at all
      {dPostgreSQL, Column("T", ftUTF8, 50), "T TEXT"},
      {dOracle, Column("T", ftUTF8, 1333), "T NVARCHAR2(1333)"},
      {dOracle, Column("T", ftUTF8, 1334), "T NCLOB"},
      {dMSSQL, Column("ID", ftInt64, 0, false, true), "ID bigint NOT NULL PRIMARY KEY"},
      {dFirebird, Column("T", ftUTF8, 20), "T VARCHAR(20) CHARACTER SET UTF8"},
  };
  for (const auto& c : cases) {
    // A fresh pk for each case; SQLFieldCreate fills it as an output that these checks do not
    // read.
    RawUTF8 pk;
    EXPECT_EQ(c.expected, TTestProperties(c.kind).SQLFieldCreate(c.column, pk)) << c.expected;
  }
  TTestProperties p(dMySQL);
  EXPECT_EQ("ALTER TABLE T ADD X varchar(20) character set UTF8",
            p.SQLAddColumn("T", Column("X", ftUTF8, 20)));
  // A primary-key request is ignored when adding a column.
  EXPECT_EQ("ALTER TABLE T ADD ID bigint NOT NULL",
            p.SQLAddColumn("T", Column("ID", ftInt64, 0, false, true)));
}

TEST(SQLDBBuilders, Indexes) {
  TTestProperties mysql(dMySQL);
  // The default name is "NDX", then the table, then the field names run together: T with B gives
  // NDXTB, and T with A,B gives NDXTAB.
  EXPECT_EQ("CREATE INDEX NDXTB ON T(B)", mysql.SQLAddIndex("T", {"B"}, false));
  EXPECT_EQ("CREATE UNIQUE INDEX NDXTAB ON T(A,B)", mysql.SQLAddIndex("T", {"A", "B"}, true));
  // With the descending flag, DESC is added after every field.
  EXPECT_EQ("CREATE INDEX NDXTAB ON T(A DESC,B DESC)",
            mysql.SQLAddIndex("T", {"A", "B"}, false, true));
  EXPECT_EQ("CREATE INDEX MyIdx ON T(B)", mysql.SQLAddIndex("T", {"B"}, false, false, "MyIdx"));
  // An empty table name or an empty field list both produce no statement.
  EXPECT_EQ("", mysql.SQLAddIndex("", {"B"}, false));
  EXPECT_EQ("", mysql.SQLAddIndex("T", {}, false));
  // Past 27 characters the name is two CRC-32C values of the table and of the fields.
  const RawUTF8 table = "SomeRatherLongTableName";
  char expected[128];
  std::snprintf(expected, sizeof(expected), "CREATE INDEX INDEX%08X%08X ON %s(Field1,Field2)",
                crc32c(0, table), crc32c(0, std::string_view("Field1Field2")), table.c_str());
  EXPECT_EQ(expected, mysql.SQLAddIndex(table, {"Field1", "Field2"}, false));
  // Firebird puts DESC once before INDEX; SQLite adds IF NOT EXISTS.
  EXPECT_EQ("CREATE DESC INDEX NDXTA ON T(A)",
            TTestProperties(dFirebird).SQLAddIndex("T", {"A"}, false, true));
  EXPECT_EQ("CREATE INDEX IF NOT EXISTS NDXTA ON T(A)",
            TTestProperties(dSQLite).SQLAddIndex("T", {"A"}, false));
  // Kinds that keep the owner in the index name.
  EXPECT_EQ("CREATE INDEX user.NDXTA ON T(A)",
            TTestProperties(dOracle).SQLAddIndex("T", {"A"}, false));
}

TEST(SQLDBBuilders, TableNamesAndSelect) {
  struct {
    TSQLDBDefinition kind;
    const char* name;
    const char* expected;
  } cases[] = {
      {dMySQL, "People", "People"},
      {dMySQL, "My Table", "`My Table`"},
      {dMySQL, "`My Table`", "`My Table`"},  // already quoted
      {dSQLite, "a.b", "`a.b`"},
      {dJet, "My Table", "[My Table]"},
      {dOracle, "My Table", "\"My Table\""},
      {dPostgreSQL, "People", "\"People\""},
      {dPostgreSQL, "public.People", "public.People"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, TTestProperties(c.kind).SQLTableName(c.name)) << c.name;

  TTestProperties mysql(dMySQL, "mydb");
  RawUTF8 owner, table;
  // Without an owner part, MySQL takes the database name ("mydb") as the owner, while Oracle below
  // takes the user name ("scott").
  mysql.SQLSplitTableName("People", owner, table);
  EXPECT_EQ("mydb", owner);
  EXPECT_EQ("People", table);
  mysql.SQLSplitTableName("other.People", owner, table);
  EXPECT_EQ("other", owner);
  TTestProperties oracle(dOracle, "db", "scott");
  oracle.SQLSplitTableName("People", owner, table);
  EXPECT_EQ("scott", owner);
  // No forced schema is set yet, so the name is returned bare.
  EXPECT_EQ("People", mysql.SQLFullTableName("People"));
  mysql.SetForcedSchemaName("s");
  EXPECT_EQ("s.People", mysql.SQLFullTableName("People"));
  // A name that already has an owner keeps it, and the forced schema "s" is not added.
  EXPECT_EQ("x.People", mysql.SQLFullTableName("x.People"));

  TSQLDBColumnDefineDynArray fields(3);
  fields[0].ColumnName = "ID";
  fields[0].ColumnType = ftInt64;
  fields[1].ColumnName = "Data";
  fields[1].ColumnType = ftBlob;
  fields[2].ColumnName = "Name";
  fields[2].ColumnType = ftUTF8;
  // The third argument lists column types to leave out; "*" is kept when nothing is excluded or
  // when no column has an excluded type.
  EXPECT_EQ("select * from T", mysql.SQLSelectAll("T", fields, {}));
  // Excluding ftBlob drops Data, so the remaining columns are listed by name in their order.
  EXPECT_EQ("select ID,Name from T", mysql.SQLSelectAll("T", fields, {ftBlob}));
  EXPECT_EQ("select * from T", mysql.SQLSelectAll("T", fields, {ftDate}));
  // An empty table name gives an empty string.
  EXPECT_EQ("", mysql.SQLSelectAll("", fields, {}));
  EXPECT_EQ("'2024-01-02'", mysql.SQLIso8601ToDate("2024-01-02"));
  // Oracle wraps the date in to_date with an explicit format, while MySQL only quotes it.
  EXPECT_EQ("to_date('2024-01-02 10:00:00','YYYY-MM-DD HH24:MI:SS')",
            oracle.SQLIso8601ToDate("2024-01-02 10:00:00"));
}

// The cases pair up as follows: cachable when there is a ? outside double quotes, or when it is a
// SELECT without WHERE; DDL and a parameterless DELETE are not. Leading whitespace is skipped.
TEST(SQLDBProperties, IsCachable) {
  TTestProperties p(dMySQL);
  struct {
    const char* sql;
    bool cachable;
  } cases[] = {
      {"ALTER TABLE T ADD X int", false},
      {"SELECT * FROM T WHERE ID=5", false},
      {"SELECT * FROM T", true},
      {"UPDATE T SET A=? WHERE ID=?", true},
      {"  \n select * from T", true},
      {"CREATE TABLE T (ID int)", false},
      {"create index X on T(A)", false},
      {"SELECT \"?\" FROM T WHERE A=1", false},  // a mark inside double quotes is no parameter
      {"SELECT '?' FROM T WHERE A=1", true},     // single quotes are not quotes here
      {"DELETE FROM T", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cachable, p.IsCachable(c.sql)) << c.sql;
  EXPECT_FALSE(p.IsCachable(nullptr));
  p.SetUseCache(false);
  // Turning the cache off makes even a plain SELECT not cachable.
  EXPECT_FALSE(p.IsCachable("SELECT * FROM T"));
}

TEST(SQLDBProperties, IsSQLKeyword) {
  struct {
    TSQLDBDefinition kind;
    const char* word;
    bool reserved;
  } cases[] = {
      {dMySQL, "select", true},          // SQL-92
      {dMySQL, " SELECT ", true},        // trimmed, any case
      {dMySQL, "absolute", true},
      {dMySQL, "zone", true},
      {dMySQL, "limit", true},           // MySQL's own list
      {dMySQL, "zerofill", false},       // the list runs it into the next word
      {dMySQL, "zerofillaccessible", true},
      {dMySQL, "resignal signal", true},
      {dMySQL, "resignal", false},
      {dMySQL, "people", false},
      {dSQLite, "absolute", false},      // SQLite skips the SQL-92 list
      {dSQLite, "pragma", true},
      {dSQLite, "select", true},
      {dDefault, "limit", false},
      {dDefault, "select", true},
      {dInformix, "select", true},
      {dOracle, "rownum", false},
      {dOracle, "number", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.reserved, TSQLDBConnectionProperties::IsSQLKeyword(c.kind, c.word))
        << SQLDBDefinitionToText(c.kind) << " " << c.word;
  // The member form checks against the instance's own kind, MySQL here.
  EXPECT_TRUE(TTestProperties(dMySQL).IsSQLKeyword("LIMIT"));
}

TEST(SQLDBProperties, ExceptionIsAboutConnection) {
  struct {
    TSQLDBDefinition kind;
    const char* message;
    bool aboutConnection;
  } cases[] = {
      {dMySQL, "SQL Error: MySQL server has gone away", true},
      {dMySQL, "SQL Error: Lost connection to MySQL server during query", true},
      {dMySQL, "SQL Error: MySQL server has gone away ", false},  // exact text only
      {dMySQL, "SQL Error: Table 't' doesn't exist", false},
      {dOracle, "ORA-03113: end-of-file on communication channel", true},
      {dOracle, "ORA-00942: table or view does not exist", false},
      {dMSSQL, "[08S01] Communication link failure", true},
      {dMSSQL, "[42S02] Invalid object name", false},
      {dInformix, "-908 Attempt to connect failed", true},
      {dPostgreSQL, "server closed the connection unexpectedly", true},
      {dPostgreSQL, "syntax error", false},
  };
  // Only the message text is passed, with nullptr as the first argument; for MySQL the text must
  // match exactly, as the trailing-space case shows.
  for (const auto& c : cases)
    EXPECT_EQ(c.aboutConnection, TTestProperties(c.kind).ExceptionIsAboutConnection(nullptr, c.message))
        << c.message;
}

TEST(SQLDBProperties, ColumnTypeNativeToDB) {
  TTestProperties p(dMySQL);
  struct {
    const char* native;
    int scale;
    TSQLDBFieldType expected;
  } cases[] = {
      {"DATETIME", 0, ftDate},  {"datetime", 0, ftDate},    {"INTEGER", 0, ftInt64},
      {"bigint", 0, ftInt64},   {"varchar", 0, ftUTF8},     {"mediumtext", 0, ftUTF8},
      {"decimal", 0, ftInt64},  {"decimal", 4, ftCurrency}, {"NUMERIC", 2, ftCurrency},
      {"double", 0, ftDouble},  {"mediumblob", 0, ftBlob},  {"TEXT COLLATE ISO8601", 0, ftDate},
      {"BLOB SUB_TYPE 1", 0, ftUTF8}, {"longblob", 0, ftBlob}, {"varbinary", 0, ftBlob},
      {"tinyint", 0, ftInt64},  {"whatever", 0, ftUnknown},
  };
  // Names match in any letter case. decimal and NUMERIC give ftInt64 at scale 0 and ftCurrency at
  // a positive scale, and a name that is not recognised gives ftUnknown.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, p.ColumnTypeNativeToDB(c.native, c.scale)) << c.native;
  TTestProperties oracle(dOracle);
  EXPECT_EQ(ftInt64, oracle.ColumnTypeNativeToDB("NUMBER", 0));
  EXPECT_EQ(ftCurrency, oracle.ColumnTypeNativeToDB("NUMBER", 2));
  // For Oracle NUMBER, scale 0 gives ftInt64, scale 2 gives ftCurrency and scale 9 gives ftDouble.
  EXPECT_EQ(ftDouble, oracle.ColumnTypeNativeToDB("NUMBER", 9));
  EXPECT_EQ(ftUTF8, oracle.ColumnTypeNativeToDB("NVARCHAR2", 0));
  EXPECT_EQ(ftDate, oracle.ColumnTypeNativeToDB("TIMESTAMP(6)", 0));
}

TEST(SQLDBProperties, MultipleValuesInsertArgumentErrors) {
  TTestProperties p(dMySQL);
  try {
    // A row count of 0 is refused, even though one empty value list is supplied.
    TSQLDBConnectionProperties::MultipleValuesInsert(p, "T", {"A"}, {ftInt64}, 0, {{}});
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid TTestProperties.MultipleValuesInsert(T) call", e.what());
  }
  try {
    // Two field names with only one value list per field set is refused with the same message.
    TSQLDBConnectionProperties::MultipleValuesInsert(p, "T", {"A", "B"}, {ftInt64, ftInt64}, 1,
                                                     {{"1"}});
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid TTestProperties.MultipleValuesInsert(T) call", e.what());
  }
  // More fields than parameters allowed in one statement.
  TRawUTF8DynArray names;
  std::vector<TSQLDBFieldType> types;
  std::vector<TRawUTF8DynArray> values;
  // 501 fields in a single row make 501 parameters, one more than the 500 that the message names
  // as the limit.
  for (int i = 0; i < 501; i++) {
    names.push_back("F" + std::to_string(i));
    types.push_back(ftInt64);
    values.push_back({"1"});
  }
  try {
    TSQLDBConnectionProperties::MultipleValuesInsert(p, "T", names, types, 1, values);
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("TTestProperties.MultipleValuesInsert(T) with # params = 501>500", e.what());
  }
}

}  // namespace
}  // namespace tarkun
