// The virtual-table bridge on an in-memory SQLite3 database, with a scripted table: planning
// (operator mapping, refusals, the 64-term limit), cursor errors reported as errors, row IDs,
// writes, and exceptions that must never cross an engine callback.
#include "storage/virtual_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace tarkun {
namespace {

// Tests create their tables with USING Script(), the second name given here.
const TSQLVirtualTableClass kScriptClass{"TSQLVirtualTableScript", "Script"};

// What the scripted table does, and what it saw.
struct TScript {
  // rows of (a, b); the row ID is the index + 1 unless RowIDs is set
  std::vector<std::pair<int64_t, RawUTF8>> Rows;
  // Indexed by the cursor's row position, so when set it needs an entry for each row the cursor
  // reaches; RowIDsByType uses one entry for its one row.
  std::vector<TSQLVar> RowIDs;  // per row: the row ID as the cursor answers it
  // Next() compares this to the current row before advancing: with three rows and 1, row 0 is
  // read, the cursor moves to row 1, and the next Next() fails with "link lost".
  int FailNextAtRow = -1;       // Next() fails when leaving this row (0-based)
  // Each flag makes the matching override refuse or throw, so a test can switch failures on and
  // off between statements on the same table.
  bool PrepareRefuses = false;
  bool SearchThrows = false;
  bool ConstructorThrows = false;
  bool ColumnThrows = false;
  // observed
  std::vector<int32_t> PlannedColumns;
  // Prepare appends one column and one operator per WHERE term, across every call, so tests clear
  // these before a query and read back().
  std::vector<TCompareOperator> PlannedOperators;
  std::vector<int32_t> OrderColumns;
  std::vector<TID> Deleted;
  std::vector<int64_t> Inserted;
  // Raised only after the constructor's throw check and lowered by the destructor, so it counts
  // table objects alive; a throwing constructor leaves it unchanged.
  int LiveTables = 0;
};

// Walks script.Rows by index: Search resets to row 0, and HasData stays true while the index is
// below the row count.
class TScriptCursor : public TSQLVirtualTableCursor {
 public:
  TScriptCursor(TSQLVirtualTable& table, TScript& script)
      : TSQLVirtualTableCursor(table), fScript(script) {}
  bool Search(const TSQLVirtualTablePrepared&) override {
    if (fScript.SearchThrows) throw std::runtime_error("search exploded");
    fRow = 0;
    return true;
  }
  bool HasData() override { return fRow < static_cast<int>(fScript.Rows.size()); }
  // Column -1 is the row ID, 0 is a and 1 is b; any other index answers false. Without RowIDs the
  // first row's ID is 1, as RowsComeThroughTheCursor expects.
  bool Column(int aColumn, TSQLVar& result) override {
    if (fScript.ColumnThrows) throw std::runtime_error("column exploded");
    const auto& row = fScript.Rows[static_cast<size_t>(fRow)];
    if (aColumn == -1) {
      if (!fScript.RowIDs.empty()) {
        result = fScript.RowIDs[static_cast<size_t>(fRow)];
        return true;
      }
      result.VType = ftInt64;
      result.VInt64 = fRow + 1;
      return true;
    }
    if (aColumn == 0) {
      result.VType = ftInt64;
      result.VInt64 = row.first;
      return true;
    }
    if (aColumn == 1) {
      result.VType = ftUTF8;
      // Points into the string held in script.Rows rather than copying it.
      result.VText = row.second.c_str();
      return true;
    }
    return false;
  }
  // On failure the row is not advanced and fLastError carries the message that the engine error
  // must include.
  bool Next() override {
    if (fRow == fScript.FailNextAtRow) {
      fLastError = "link lost";
      return false;
    }
    ++fRow;
    return true;
  }

 private:
  TScript& fScript;
  int fRow = 0;
};

class TScriptTable : public TSQLVirtualTable {
 public:
  TScriptTable(TSQLVirtualTableModule& module, const RawUTF8& name, TScript& script)
      : TSQLVirtualTable(&module, name), fScript(script) {
    // The throw comes before LiveTables is raised, and no destructor runs for an object whose
    // constructor threw, so the count stays balanced.
    if (script.ConstructorThrows) throw std::runtime_error("external database unreachable");
    ++fScript.LiveTables;
  }
  ~TScriptTable() override { --fScript.LiveTables; }
  // Two columns, giving the indexes 0 and 1 that Column serves and Prepare records.
  RawUTF8 Structure() override { return "CREATE TABLE x (a INTEGER, b TEXT);"; }
  // Records every WHERE term and ORDER BY column it is offered, then accepts the plan at full-scan
  // cost.
  bool Prepare(TSQLVirtualTablePrepared& prepared) override {
    if (fScript.PrepareRefuses) return false;
    for (int i = 0; i < prepared.WhereCount; ++i) {
      fScript.PlannedColumns.push_back(prepared.Where[i].Column);
      fScript.PlannedOperators.push_back(prepared.Where[i].Operation);
    }
    for (int i = 0; i < prepared.OrderByCount; ++i)
      fScript.OrderColumns.push_back(prepared.OrderBy[i].Column);
    prepared.EstimatedCost = costFullScan;
    prepared.EstimatedRows = 100;
    return true;
  }
  bool Delete(TID rowID) override {
    fScript.Deleted.push_back(rowID);
    return true;
  }
  // Rejects anything but two values with an integer first; the new row ID is 1000 + a, so a=5
  // yields 1005, which WritesReachTheTable reads back.
  bool Insert(TID, const std::vector<TSQLVar>& values, TID& insertedRowID) override {
    if (values.size() != 2 || values[0].VType != ftInt64) return false;
    fScript.Inserted.push_back(values[0].VInt64);
    insertedRowID = 1000 + values[0].VInt64;
    return true;
  }
  std::unique_ptr<TSQLVirtualTableCursor> NewCursor() override {
    return std::make_unique<TScriptCursor>(*this, fScript);
  }

 private:
  TScript& fScript;
};

class VirtualTableTest : public ::testing::Test {
 protected:
  // script is declared before db and module, so it is built before them and destroyed after them;
  // the tables made through the module keep a reference to it.
  VirtualTableTest() : db(":memory:") {
    TVirtualTableModuleProperties features;
    features.Features.Include(vtWrite);
    module = std::make_unique<TSQLVirtualTableModule>(
        kScriptClass, features,
        [this](TSQLVirtualTableModule& m, const RawUTF8& name, const std::vector<RawUTF8>&) {
          return std::make_unique<TScriptTable>(m, name, script);
        },
        nullptr);
    module->Attach(db);
  }

  void Create() { db.Execute("CREATE VIRTUAL TABLE t USING Script()"); }

  // The rows as JSON, or the engine's error text.
  RawUTF8 Run(const RawUTF8& sql) {
    try {
      // Engine failures surface as ESQLite3Exception and come back as text starting with "error:
      // ", which tests check with rfind(..., 0).
      return TSQLRequest().ExecuteJSON(db.DB(), sql, true);
    } catch (const ESQLite3Exception& e) {
      return RawUTF8("error: ") + e.what();
    }
  }

  TScript script;
  TSQLDataBase db;
  std::unique_ptr<TSQLVirtualTableModule> module;
};

TEST_F(VirtualTableTest, RowsComeThroughTheCursor) {
  script.Rows = {{1, "one"}, {2, "two"}};
  Create();
  EXPECT_EQ(Run("SELECT rowid,a,b FROM t"),
            "[{\"rowid\":1,\"a\":1,\"b\":\"one\"},{\"rowid\":2,\"a\":2,\"b\":\"two\"}]\n");
}

// Column -1 is the row ID; -2 is the column the bridge hands to Prepare for terms it leaves to the
// engine, so for those only the column is checked.
TEST_F(VirtualTableTest, OperatorsThePlanCanCarry) {
  Create();
  struct {
    const char* Where;
    int32_t Column;  // -2: left to the engine
    TCompareOperator Op;
  } cases[] = {
      {"a=1", 0, soEqualTo},
      {"a>1", 0, soGreaterThan},
      {"a<=1", 0, soLessThanOrEqualTo},
      {"a<1", 0, soLessThan},
      {"a>=1", 0, soGreaterThanOrEqualTo},
      {"rowid=3", -1, soEqualTo},
      {"b LIKE 'x%'", -2, soEqualTo},
      {"a<>1", -2, soEqualTo},
      {"b GLOB 'x*'", -2, soEqualTo},
      {"a IS NOT NULL", -2, soEqualTo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    script.PlannedColumns.clear();
    script.PlannedOperators.clear();
    Run(RawUTF8("SELECT a FROM t WHERE ") + c.Where);
    ASSERT_FALSE(script.PlannedColumns.empty());
    EXPECT_EQ(script.PlannedColumns.back(), c.Column);
    if (c.Column != -2) {
      EXPECT_EQ(script.PlannedOperators.back(), c.Op);
    }
  }
  script.OrderColumns.clear();
  // ORDER BY rowid must reach Prepare as column -1.
  Run("SELECT a FROM t ORDER BY rowid DESC");
  ASSERT_FALSE(script.OrderColumns.empty());
  EXPECT_EQ(script.OrderColumns.back(), -1);
}

TEST_F(VirtualTableTest, RefusalsFailTheStatement) {
  script.Rows = {{1, "one"}};
  Create();
  // One term plus 70 plus 70 makes 141 WHERE terms, well past the limit, so planning must fail the
  // statement.
  RawUTF8 many = "SELECT a FROM t WHERE a>0";
  for (int i = 0; i < 70; ++i) many += " AND a<>" + std::to_string(i + 100);
  for (int i = 0; i < 70; ++i) many += " AND b<>'" + std::to_string(i) + "'";
  EXPECT_EQ(Run(many).rfind("error:", 0), 0u);
  script.PrepareRefuses = true;
  EXPECT_EQ(Run("SELECT a FROM t WHERE a=1").rfind("error:", 0), 0u);
}

TEST_F(VirtualTableTest, CursorFailureIsAnErrorWithItsMessage) {
  script.Rows = {{1, "one"}, {2, "two"}, {3, "three"}};
  // The cursor yields row 0, then fails while leaving row 1, before any third row is read.
  script.FailNextAtRow = 1;
  Create();
  const RawUTF8 result = Run("SELECT a FROM t");
  EXPECT_EQ(result.rfind("error:", 0), 0u) << result;
  EXPECT_NE(result.find("link lost"), RawUTF8::npos) << result;
}

TEST_F(VirtualTableTest, ExceptionsNeverCrossACallback) {
  script.Rows = {{1, "one"}};
  Create();
  script.SearchThrows = true;
  EXPECT_NE(Run("SELECT a FROM t").find("search exploded"), RawUTF8::npos);
  script.SearchThrows = false;
  script.ColumnThrows = true;
  EXPECT_NE(Run("SELECT a FROM t").find("column exploded"), RawUTF8::npos);
  script.ColumnThrows = false;
  script.ConstructorThrows = true;
  // The factory's exception must come back as the statement's error text, not escape the callback.
  const RawUTF8 created = Run("CREATE VIRTUAL TABLE u USING Script()");
  EXPECT_NE(created.find("external database unreachable"), RawUTF8::npos) << created;
  // The failed creation reset the schema: the engine connects t again, and that fails too.
  EXPECT_NE(Run("SELECT a FROM t").find("external database unreachable"), RawUTF8::npos);
  script.ConstructorThrows = false;
  EXPECT_EQ(Run("SELECT a FROM t"), "[{\"a\":1}]\n");
  // One live object means the table connected after the failures is the only one left.
  EXPECT_EQ(script.LiveTables, 1);  // the disconnected table object was freed
}

TEST_F(VirtualTableTest, RowIDsByType) {
  script.Rows = {{1, "one"}};
  Create();
  struct {
    TSQLDBFieldType Type;
    const char* Text;
    int64_t Int;
    const char* Expected;  // nullptr: the statement fails
  } cases[] = {
      {ftInt64, nullptr, 42, "[{\"rowid\":42}]\n"},
      {ftUTF8, "77", 0, "[{\"rowid\":77}]\n"},
      {ftCurrency, nullptr, 123456, "[{\"rowid\":12}]\n"},
      {ftBlob, "xx", 0, nullptr},
      {ftDate, nullptr, 0, nullptr},
  };
  // Each case gives the single row a row ID of one type; 123456 as ftCurrency must come back as
  // 12, and the failing types are recognised by "vt_Rowid Res=" in the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    TSQLVar id;
    id.VType = c.Type;
    if (c.Text != nullptr) {
      id.VText = c.Text;
      // Both texts are two characters long.
      id.VBlobLen = 2;
    } else {
      id.VInt64 = c.Int;
    }
    script.RowIDs = {id};
    const RawUTF8 result = Run("SELECT rowid FROM t");
    if (c.Expected != nullptr)
      EXPECT_EQ(result, c.Expected);
    else
      EXPECT_NE(result.find("vt_Rowid Res="), RawUTF8::npos) << result;
  }
}

TEST_F(VirtualTableTest, WritesReachTheTable) {
  Create();
  db.Execute("INSERT INTO t (a,b) VALUES (5,'five')");
  EXPECT_EQ(script.Inserted, std::vector<int64_t>{5});
  EXPECT_EQ(db.LastInsertRowID(), 1005);
  // Insert refuses a text value for a, and the refusal fails the statement.
  EXPECT_ANY_THROW(db.Execute("INSERT INTO t (a,b) VALUES ('text','x')"));
  script.Rows = {{1, "one"}, {2, "two"}};
  // With default row IDs the row with a=2 is the second, so Delete receives row ID 2.
  db.Execute("DELETE FROM t WHERE a=2");
  EXPECT_EQ(script.Deleted, std::vector<TID>{2});
}

TEST_F(VirtualTableTest, RefusedDropKeepsTheTable) {
  script.Rows = {{1, "one"}};
  Create();
  EXPECT_EQ(script.LiveTables, 1);
  // The table must stay connected and still serve its row after the refused DROP.
  EXPECT_ANY_THROW(db.Execute("DROP TABLE t"));  // Drop answers false here
  EXPECT_EQ(Run("SELECT a FROM t"), "[{\"a\":1}]\n");
}

TEST_F(VirtualTableTest, ModuleAttachesOnce) {
  // The fixture constructor already attached the module to db, so a second Attach must throw.
  EXPECT_THROW(module->Attach(db), EBusinessLayerException);
}

}  // namespace
}  // namespace tarkun
