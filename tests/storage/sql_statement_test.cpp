// Statements: inlined parameters, parameter storage and typed binding from text, the texts for
// logs, and the JSON of result sets (against the private MariaDB).
#include "storage/sql_statement.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "test_db_env.h"

namespace tarkun {
namespace {

// Each row gives SQL holding :(value): marks, the text expected once every mark becomes ?, and the
// value texts and kinds expected in order. Blanks around a number are dropped. A malformed mark
// (no closing mark, not a value, a blank inside the closing mark, an unterminated quote) leaves
// the whole statement unchanged, with no values.
TEST(ExtractInlineParameters, InlinedValues) {
  struct {
    const char* sql;
    const char* generic;
    std::vector<RawUTF8> values;
    std::vector<TSQLParamType> types;
  } cases[] = {
      {"SELECT * FROM People WHERE userid=:('x'): AND ID>:(10):",
       "SELECT * FROM People WHERE userid=? AND ID>?", {"x", "10"}, {sptText, sptInteger}},
      {"LogonName=:('it''s'):", "LogonName=?", {"it's"}, {sptText}},  // doubled quote read as one
      {"A=:(\"dq\"):", "A=?", {"dq"}, {sptText}},
      {"ID=:(1.):", "ID=:(1.):", {}, {}},  // "." without a digit: SQL left unchanged
      {"ID=10", "ID=10", {}, {}},          // nothing inlined
      {"ID=:(10", "ID=:(10", {}, {}},      // no closing mark
      {"X=:( -1.5e3 ):,Y=:(+7):", "X=?,Y=?", {"-1.5e3", "+7"}, {sptFloat, sptInteger}},
      {"X=:(2E5):", "X=?", {"2E5"}, {sptFloat}},
      {"X=:(abc):", "X=:(abc):", {}, {}},  // not a value
      {"X=:('abc' ) :", "X=:('abc' ) :", {}, {}},
      {"X=:('a'):", "X=?", {"a"}, {sptText}},
      // quotes doubled at the ends and in the middle, a value holding the closing mark, and the
      // text between values kept
      {"A=:('''x''y'''):,B=:('):'): WHERE c=1", "A=?,B=? WHERE c=1", {"'x'y'", "):"},
       {sptText, sptText}},
      {"A=:('abc", "A=:('abc", {}, {}},  // unterminated text: SQL left unchanged
      {"X=:('\xEF\xBF\xB1" "2024-01-02T03:04:05'):", "X=?", {"2024-01-02T03:04:05"},
       {sptDateTime}},
      {"X=:('\xEF\xBF\xB0" "eHl6'):", "X=?", {"xyz"}, {sptBlob}},
      {"X=:('\xEF\xBF\xB1" "nodate'):", "X=?", {"\xEF\xBF\xB1" "nodate"}, {sptText}},
  };
  for (const auto& c : cases) {
    std::vector<TSQLParamType> types;
    TRawUTF8DynArray values;
    // maxParam starts at -1 so that the rows with no values prove the call writes 0 rather than
    // leaving the variable untouched.
    int maxParam = -1;
    std::bitset<64> nulls;
    EXPECT_EQ(c.generic, ExtractInlineParameters(c.sql, types, values, maxParam, nulls)) << c.sql;
    ASSERT_EQ(static_cast<int>(c.values.size()), maxParam) << c.sql;
    // Both arrays are cut to maxParam before comparing, so only the entries the call filled are
    // checked, whatever size it gave the arrays.
    values.resize(maxParam);
    types.resize(maxParam);
    EXPECT_EQ(c.values, values) << c.sql;
    EXPECT_EQ(c.types, types) << c.sql;
  }
}

// Builds 66 inlined values, all null except the second. The null flags hold 64 bits, so only
// indices 0 to 63 can be flagged; the nulls at indices 64 and 65 show only as an unknown kind.
TEST(ExtractInlineParameters, NullsAreFlaggedForTheFirst64) {
  RawUTF8 sql = "INSERT INTO T VALUES (";
  for (int i = 0; i < 66; i++) sql += i == 0 ? ":(null):" : (i == 1 ? ",:(1):" : ",:(null):");
  sql += ")";
  std::vector<TSQLParamType> types;
  TRawUTF8DynArray values;
  int maxParam = 0;
  std::bitset<64> nulls;
  const RawUTF8 generic = ExtractInlineParameters(sql, types, values, maxParam, nulls);
  EXPECT_EQ(66, maxParam);
  // A null mark is replaced like any other, so the generic text has one ? per mark, 66 in all.
  EXPECT_EQ(66, std::count(generic.begin(), generic.end(), '?'));
  EXPECT_TRUE(nulls.test(0));
  EXPECT_FALSE(nulls.test(1));
  EXPECT_TRUE(nulls.test(63));
  EXPECT_EQ(sptUnknown, types[65]);  // past 64 a null only leaves an unknown kind
}

// Binding needs a statement object but no server: nothing here connects.
class StatementBinding : public ::testing::Test {
 protected:
  // The fixture is rebuilt for every test, so each test starts from a statement with no bound
  // parameters.
  void SetUp() override {
    fProps = std::make_unique<TSQLDBZEOSConnectionProperties>("mysql://127.0.0.1:1", "db", "u",
                                                              "secret");
    fStmt = fProps->NewThreadSafeStatement();
  }
  // The downcast assumes NewThreadSafeStatement returns a TSQLDBStatementWithParams; it lets the
  // tests read back the stored parameter records.
  TSQLDBStatementWithParams& Params() {
    return static_cast<TSQLDBStatementWithParams&>(*fStmt);
  }
  std::unique_ptr<TSQLDBZEOSConnectionProperties> fProps;
  ISQLDBStatement fStmt;
};

TEST_F(StatementBinding, TypedBindFromText) {
  // With the last argument false the text is read as SQL: an unquoted null becomes a null
  // parameter, and a quoted text is unquoted with doubled quotes read as one, as parameter 3
  // shows.
  fStmt->Bind(1, ftUTF8, "null", false);
  EXPECT_EQ(ftNull, Params().Param(1).VType);
  fStmt->Bind(2, ftUTF8, "null", true);  // already unquoted: the four-letter text
  EXPECT_EQ(ftUTF8, Params().Param(2).VType);
  EXPECT_EQ("null", Params().Param(2).VData);
  fStmt->Bind(3, ftUTF8, "'it''s'", false);
  EXPECT_EQ("it's", Params().Param(3).VData);
  fStmt->Bind(4, ftInt64, "-42");
  EXPECT_EQ(-42, Params().Param(4).VInt64);
  // Currency is kept as an integer scaled by 10000: 12.34 becomes 123400.
  fStmt->Bind(5, ftCurrency, "12.34");
  EXPECT_EQ(123400, Params().Param(5).VInt64);
  // A quoted ISO 8601 text becomes a date-time double whose bits share the 64-bit integer slot,
  // and bit_cast reads it back; doubles such as parameter 7 are stored the same way.
  fStmt->Bind(6, ftDate, "'2024-03-01T10:20:30'");
  EXPECT_EQ(ftDate, Params().Param(6).VType);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 3, 1, 10, 20, 30),
                   std::bit_cast<double>(Params().Param(6).VInt64));
  fStmt->Bind(7, ftDouble, "1.5");
  EXPECT_DOUBLE_EQ(1.5, std::bit_cast<double>(Params().Param(7).VInt64));
  // Blob text is kept with its length, so the embedded zero byte does not cut it short.
  fStmt->Bind(8, ftBlob, RawUTF8("a\0b", 3));
  EXPECT_EQ(RawUTF8("a\0b", 3), Params().Param(8).VData);
  EXPECT_EQ(8, fStmt->ParamCount());
  try {
    // A type number outside the known field types is refused, and the message repeats the index,
    // the type as a number and the text.
    fStmt->Bind(9, static_cast<TSQLDBFieldType>(9), "x");
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid TSQLDBZEOSStatement.Bind(9,TSQLDBFieldType(9),x)", e.what());
  }
}

TEST_F(StatementBinding, SkippedParametersStayUnbound) {
  // Binding index 5 first grows the list to five entries; the four skipped ones exist but carry
  // ftUnknown.
  fStmt->Bind(5, static_cast<int64_t>(1));
  EXPECT_EQ(5, fStmt->ParamCount());
  for (int i = 1; i <= 4; i++) EXPECT_EQ(ftUnknown, Params().Param(i).VType) << i;
  fStmt->Reset();
  EXPECT_EQ(0, fStmt->ParamCount());
  // After Reset, growing the list again must give slot 1 a fresh unknown entry, not the int64
  // bound before the reset.
  fStmt->Bind(2, static_cast<int64_t>(3));  // an earlier value must not come back
  EXPECT_EQ(ftUnknown, Params().Param(1).VType);
}

// Values are bound in order from index 1, each C++ kind giving its field type: true is stored as
// the integer 1, nullptr as a null, and strings with the blob and date prefixes used in
// ExtractInlineParameters become a blob and a date.
TEST_F(StatementBinding, ArrayOfConst) {
  fStmt->Bind({1, 2.5, "txt", nullptr, TCurrency64{15000}, true,
               "\xEF\xBF\xB0" "eHl6", "\xEF\xBF\xB1" "2024-01-02"});
  EXPECT_EQ(ftInt64, Params().Param(1).VType);
  EXPECT_EQ(ftDouble, Params().Param(2).VType);
  EXPECT_EQ("txt", Params().Param(3).VData);
  EXPECT_EQ(ftNull, Params().Param(4).VType);
  EXPECT_EQ(ftCurrency, Params().Param(5).VType);
  EXPECT_EQ(1, Params().Param(6).VInt64);
  EXPECT_EQ(ftBlob, Params().Param(7).VType);
  EXPECT_EQ("xyz", Params().Param(7).VData);
  EXPECT_EQ(ftDate, Params().Param(8).VType);
  int dummy = 0;
  try {
    // A raw pointer has no field type, so the call raises, naming the 1-based position and the
    // kind it could not map.
    fStmt->Bind({static_cast<const void*>(&dummy)});
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("TSQLDBZEOSStatement.BindArrayOfConst(Param=1,Type=pointer)", e.what());
  }
}

TEST_F(StatementBinding, SQLWithInlinedParamsHidesPasswordHashes) {
  // The statement is not prepared: its text is set through the base class directly.
  struct TPeek : TSQLDBStatementWithParams {
    using TSQLDBStatementWithParams::fSQL;
  };
  // TPeek only re-exports the protected fSQL and adds no data, so the cast reaches the text of the
  // real statement object.
  auto& sql = static_cast<TPeek&>(Params()).fSQL;
  // Each ? outside quotes takes its parameter's text in order; the ? inside quotes is left alone,
  // and the value set against PasswordHashHexa is written as ***.
  sql = "UPDATE AuthUser SET PasswordHashHexa=?, LogonName = ? WHERE ID=? AND X='?'";
  fStmt->BindTextU(1, "deadbeef");
  fStmt->BindTextU(2, "bob");
  fStmt->Bind(3, static_cast<int64_t>(7));
  EXPECT_EQ("UPDATE AuthUser SET PasswordHashHexa=***, LogonName = 'bob' WHERE ID=7 AND X='?'",
            fStmt->GetSQLWithInlinedParams());
  fStmt->Reset();
  // In an INSERT the mask follows the column list: PasswordHashHexa is the third column, so the
  // third value is hidden. Nulls show as NULL, blobs as *BLOB*, and a date without a time as its
  // quoted date alone.
  sql = "INSERT INTO AuthUser (ID,LogonName,PasswordHashHexa,Data,D) VALUES (?,?,?,?,?)";
  fStmt->Bind(1, static_cast<int64_t>(1));
  fStmt->BindNull(2);
  fStmt->BindTextU(3, "cafe");
  fStmt->BindBlob(4, RawUTF8("xx"));
  fStmt->BindDateTime(5, EncodeDateTime(2024, 1, 2));
  EXPECT_EQ(
      "INSERT INTO AuthUser (ID,LogonName,PasswordHashHexa,Data,D) VALUES "
      "(1,NULL,***,*BLOB*,'2024-01-02')",
      fStmt->GetSQLWithInlinedParams());
  fStmt->BindTextU(6, "abcdefgh");
  // With a limit of 5 the text is cut to its first five characters, with ... added inside the
  // quotes.
  EXPECT_EQ("'abcde...'", Params().GetParamValueAsText(6, 5));
}

TEST_F(StatementBinding, ArrayBindingNeedsBulkTypes) {
  try {
    // Array binding accepts only types that have an array form; ftNull is refused before anything
    // is stored.
    fStmt->BindArray(1, ftNull, {"1"}, 1);
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid call to TSQLDBZEOSStatement.BindArray(Param=1,Type=ftNull)", e.what());
  }
  fStmt->BindArray(1, std::vector<int64_t>{1, 2, 3});
  EXPECT_EQ(3, Params().ParamsArrayCount());
  fStmt->BindArray(2, TRawUTF8DynArray{"a'b", "c", "d"});
  // Text arrays are stored already quoted, with inner quotes doubled, so each item can be inlined
  // as SQL as it is.
  EXPECT_EQ((TRawUTF8DynArray{"'a''b'", "'c'", "'d'"}), Params().Param(2).VArray);
}

// ---------------------------------------------------------------------------------------------
// Against the server

class StatementJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server SetUp returns early and fProps stays null, so TearDown skips the DROP and
    // REQUIRE_TEST_DB stops each test.
    if (!TestDB().Available) return;
    fProps = NewTestProperties();
    auto& p = *fProps;
    p.Execute("DROP TABLE IF EXISTS t_sqlstmt_json", {});
    p.Execute(
        "CREATE TABLE t_sqlstmt_json (ID bigint NOT NULL, Name varchar(50), "
        "Price decimal(19,4), Born datetime, Ratio double, Data mediumblob, PRIMARY KEY(ID))",
        {});
    // Row 1 fills every column, with the currency 125000 standing for 12.5 and prefixed texts for
    // the date and the blob; row 2 holds nulls and zeros.
    p.Execute("INSERT INTO t_sqlstmt_json VALUES (?,?,?,?,?,?)",
              {1, "a\"b\\c", TCurrency64{125000}, "\xEF\xBF\xB1" "2024-03-01T10:20:30", 1.5,
               "\xEF\xBF\xB0" "eHl6"});
    p.Execute("INSERT INTO t_sqlstmt_json VALUES (?,?,?,?,?,?)",
              {2, nullptr, TCurrency64{0}, nullptr, 0.0, nullptr});
  }
  void TearDown() override {
    if (fProps) fProps->Execute("DROP TABLE IF EXISTS t_sqlstmt_json", {});
  }
  // ORDER BY ID keeps row 1 before row 2 in the JSON.
  RawUTF8 Fetch(const char* where, bool expanded, int* rows = nullptr) {
    ISQLDBStatement stmt = fProps->NewThreadSafeStatementPrepared(
        RawUTF8("SELECT * FROM t_sqlstmt_json ") + where + " ORDER BY ID", true, true);
    stmt->ExecutePrepared();
    return stmt->FetchAllAsJSON(expanded, rows);
  }
  std::unique_ptr<TSQLDBZEOSConnectionProperties> fProps;
};

// The expanded form gives one object per row; the compact form lists the names once, then every
// value row by row, then rowCount. Quotes and backslashes are escaped, and the blob comes back as
// its prefixed text.
TEST_F(StatementJSON, BothForms) {
  REQUIRE_TEST_DB();
  int rows = 0;
  EXPECT_EQ(
      "[{\"ID\":1,\"Name\":\"a\\\"b\\\\c\",\"Price\":12.5,\"Born\":\"2024-03-01T10:20:30\","
      "\"Ratio\":1.5,\"Data\":\"\xEF\xBF\xB0" "eHl6\"},"
      "{\"ID\":2,\"Name\":null,\"Price\":0,\"Born\":null,\"Ratio\":0,\"Data\":null}]\n",
      Fetch("", true, &rows));
  EXPECT_EQ(2, rows);
  EXPECT_EQ(
      "{\"fieldCount\":6,\"values\":[\"ID\",\"Name\",\"Price\",\"Born\",\"Ratio\",\"Data\","
      "1,\"a\\\"b\\\\c\",12.5,\"2024-03-01T10:20:30\",1.5,\"\xEF\xBF\xB0" "eHl6\","
      "2,null,0,null,0,null],\"rowCount\":2}\n",
      Fetch("", false));
}

TEST_F(StatementJSON, ZeroRowsGiveTheCompactForm) {
  REQUIRE_TEST_DB();
  const RawUTF8 empty =
      "{\"fieldCount\":6,\"values\":[\"ID\",\"Name\",\"Price\",\"Born\",\"Ratio\",\"Data\"],"
      "\"rowCount\":0}\n";
  int rows = -1;
  // rows starts at -1 so the check proves the count is written even when nothing matches.
  EXPECT_EQ(empty, Fetch("WHERE ID<0", true, &rows));
  EXPECT_EQ(0, rows);
  EXPECT_EQ(empty, Fetch("WHERE ID<0", false));
}

TEST_F(StatementJSON, BlobsAsNullAndDatesWithMilliseconds) {
  REQUIRE_TEST_DB();
  ISQLDBStatement stmt = fProps->NewThreadSafeStatementPrepared(
      "SELECT Born, Data FROM t_sqlstmt_json WHERE ID=?", true, true);
  stmt->Bind(1, 1);
  // With these flags blobs come out as null and dates gain .000; the third FetchAllAsJSON argument
  // below reruns the statement from its first row with both flags off.
  stmt->SetForceBlobAsNull(true);
  stmt->SetForceDateWithMS(true);
  stmt->ExecutePrepared();
  EXPECT_EQ("[{\"Born\":\"2024-03-01T10:20:30.000\",\"Data\":null}]\n",
            stmt->FetchAllAsJSON(true));
  // A second pass from the first row with the same statement.
  stmt->SetForceBlobAsNull(false);
  stmt->SetForceDateWithMS(false);
  EXPECT_EQ("[{\"Born\":\"2024-03-01T10:20:30\",\"Data\":\"\xEF\xBF\xB0" "eHl6\"}]\n",
            stmt->FetchAllAsJSON(true, nullptr, true));
}

TEST_F(StatementJSON, SemicolonStripping) {
  REQUIRE_TEST_DB();
  ISQLDBStatement a = fProps->NewThreadSafeStatement();
  a->Prepare("SELECT 1;", true);
  // A lone trailing semicolon is removed; the one after END in the next statement is kept, and
  // that statement still runs.
  EXPECT_EQ("SELECT 1", a->SQL());
  ISQLDBStatement b = fProps->NewThreadSafeStatement();
  b->Prepare("SELECT CASE WHEN 1 THEN 2 END;", true);
  EXPECT_EQ("SELECT CASE WHEN 1 THEN 2 END;", b->SQL());
  b->ExecutePrepared();
  ASSERT_TRUE(b->Step());
  EXPECT_EQ(2, b->ColumnInt(0));
}

TEST_F(StatementJSON, ColumnAccessorsAndSQLVar) {
  REQUIRE_TEST_DB();
  ISQLDBRows rows = fProps->Execute("SELECT * FROM t_sqlstmt_json WHERE ID=?", {1});
  ASSERT_TRUE(rows->Step());
  EXPECT_EQ(1, rows->ColumnInt("id"));  // names match in any case
  EXPECT_EQ("a\"b\\c", rows->ColumnUTF8("Name"));
  EXPECT_EQ(125000, rows->ColumnCurrency("Price").Value);
  EXPECT_EQ(Iso8601ToTimeLog("2024-03-01T10:20:30"), rows->ColumnTimestamp("Born"));
  EXPECT_EQ(ftDouble, rows->ColumnType(4));
  TSQLVar v;
  RawUTF8 temp;
  rows->ColumnToSQLVar(1, v, temp);
  EXPECT_EQ(ftUTF8, v.VType);
  EXPECT_STREQ("a\"b\\c", v.VText);
  rows->ColumnToSQLVar(5, v, temp);
  EXPECT_EQ(ftBlob, v.VType);
  EXPECT_EQ("xyz", RawUTF8(static_cast<const char*>(v.VBlob), v.VBlobLen));
  EXPECT_FALSE(rows->Step());
  try {
    // The table has six columns, 0 to 5, so index 6 raises.
    rows->ColumnName(6);
    FAIL();
  } catch (const ESQLDBException& e) {
    EXPECT_STREQ("Invalid call to TSQLDBZEOSStatement.Column*(Col=6)", e.what());
  }
}

TEST_F(StatementJSON, PrepareInlined) {
  REQUIRE_TEST_DB();
  ISQLDBStatement stmt = fProps->PrepareInlined(
      "SELECT ID FROM t_sqlstmt_json WHERE Name=:('a\"b\\c'): AND ID>:(0): AND "
      "Ratio>:(1.25):",
      true);
  ASSERT_TRUE(stmt);
  // Every inlined value, including the text holding a double quote and a backslash, becomes a ?.
  EXPECT_EQ("SELECT ID FROM t_sqlstmt_json WHERE Name=? AND ID>? AND Ratio>?", stmt->SQL());
  stmt->ExecutePrepared();
  EXPECT_EQ("[{\"ID\":1}]\n", stmt->FetchAllAsJSON(true));
  // The same generic text comes back from the statement cache for other values.
  ISQLDBStatement again =
      fProps->PrepareInlined("SELECT ID FROM t_sqlstmt_json WHERE Name=:(null): AND ID>:(0): "
                             "AND Ratio>:(1.25):",
                             true);
  stmt.reset();
  again->ExecutePrepared();
  // Name compared with NULL matches no row, so the zero-row compact form comes back.
  EXPECT_EQ("{\"fieldCount\":1,\"values\":[\"ID\"],\"rowCount\":0}\n",
            again->FetchAllAsJSON(true));
}

}  // namespace
}  // namespace tarkun
