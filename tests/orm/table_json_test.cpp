// Reading JSON list results (both forms) and filling records from them.
#include "orm/table_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orm/access_rights.h"

namespace tarkun {
namespace {

// The cells of a table, row 0 (the names) first; "<null>" for a null value.
std::vector<std::string> Cells(const TSQLTableJSON& t) {
  std::vector<std::string> cells;
  for (int row = 0; row <= t.RowCount(); ++row)
    for (int f = 0; f < t.FieldCount(); ++f)
      cells.push_back(t.IsNull(row, f) ? "<null>" : std::string(t.Get(row, f)));
  return cells;
}

TEST(TSQLTableJSON, ReadsBothListForms) {
  struct {
    const char* json;
    int fields;
    int rows;
    std::vector<std::string> cells;
    int idColumn;
  } cases[] = {
      {"[{\"ID\":1,\"name\":\"a\"},{\"ID\":2,\"name\":\"b\"}]\n",
       2,
       2,
       {"ID", "name", "1", "a", "2", "b"},
       0},
      {"{\"fieldCount\":2,\"values\":[\"ID\",\"name\",1,\"a\",2,\"b\"],\"rowCount\":2}",
       2,
       2,
       {"ID", "name", "1", "a", "2", "b"},
       0},
      // the row count may come first
      {"{\"fieldCount\":2,\"rowCount\":1,\"values\":[\"name\",\"RowID\",\"x\",5]}",
       2,
       1,
       {"name", "RowID", "x", "5"},
       1},
      {"  []", 0, 0, {}, -1},
      {"{\"fieldCount\":1,\"values\":[\"name\"],\"rowCount\":0}\n", 1, 0, {"name"}, -1},
      // strings are unescaped; null, numbers, objects and arrays keep their forms
      {"[{\"a\":\"q\\\"\\u00e9\\n\",\"b\":null,\"c\":-1.5e3,\"d\":{\"x\":[1,2]},\"e\":[3]}]",
       5,
       1,
       {"a", "b", "c", "d", "e", "q\"\xC3\xA9\n", "<null>", "-1.5e3", "{\"x\":[1,2]}", "[3]"},
       -1},
      // later rows' member names are not checked
      {"[{\"id\":1},{\"whatever\":2}]", 1, 2, {"id", "1", "2"}, 0},
  };
  for (const auto& c : cases) {
    TSQLTableJSON t(c.json);
    EXPECT_EQ(c.fields, t.FieldCount()) << c.json;
    EXPECT_EQ(c.rows, t.RowCount()) << c.json;
    EXPECT_EQ(c.cells, Cells(t)) << c.json;
    EXPECT_EQ(c.idColumn, t.FieldIndexID()) << c.json;
  }
}

TEST(TSQLTableJSON, MalformedResultsReadAsEmpty) {
  const char* cases[] = {
      "[{\"a\":1,\"b\":2},{\"a\":3}]",                                  // a row with fewer members
      "[{\"a\":1},{\"a\":3,\"b\":4}]",                                  // a row with more members
      "[{\"a\":1},{\"a\":",                                             // ends early
      "{\"fieldCount\":2,\"values\":[\"a\",\"b\",1],\"rowCount\":1}",   // values missing
      "{\"fieldCount\":2,\"values\":[\"a\",\"b\",1,2],\"rowCount\":1",  // unterminated
      "not json",
  };
  for (const char* json : cases) {
    TSQLTableJSON t;
    EXPECT_FALSE(t.ParseAndConvert(json)) << json;
    EXPECT_EQ(0, t.FieldCount()) << json;
    EXPECT_EQ(0, t.RowCount()) << json;
  }
}

TEST(TSQLTableJSON, AccessorsStayInRange) {
  TSQLTableJSON t("[{\"ID\":7,\"n\":\"x\"}]");
  EXPECT_EQ(7, t.IDColumnHiddenValue(1));
  EXPECT_EQ(0, t.IDColumnHiddenValue(2));
  EXPECT_EQ("", t.Get(5, 0));
  EXPECT_EQ("", t.Get(1, 9));
  EXPECT_TRUE(t.IsNull(-1, 0));
  EXPECT_EQ(1, t.FieldIndex("N"));
  EXPECT_EQ(-1, t.FieldIndex("nope"));
}

TEST(RecordFill, MatchesColumnsByNameAndIgnoresUnknownOnes) {
  TSQLTableJSON t(
      "{\"fieldCount\":4,\"values\":[\"rowid\",\"LOGONNAME\",\"Unknown\",\"GroupRights\","
      "3,\"ann\",\"zz\",2,4,\"bob\",null,null],\"rowCount\":2}");
  TSQLAuthUser u;
  u.DisplayName = "kept";
  u.FillFrom(t, 1);
  EXPECT_EQ(3, u.ID);
  EXPECT_EQ("ann", u.LogonName);
  EXPECT_EQ(2, u.GroupRights);
  EXPECT_EQ("kept", u.DisplayName);  // not in the result
  u.FillFrom(t, 2);
  EXPECT_EQ(4, u.ID);
  EXPECT_EQ(0, u.GroupRights);  // null reads as the default value
}

TEST(RecordFill, FromAJSONObject) {
  TSQLAuthUser u;
  EXPECT_TRUE(u.FillFrom("{\"RowID\":9,\"LogonName\":\"a\\\"b\",\"Data\":null,\"Other\":[1]}"));
  EXPECT_EQ(9, u.ID);
  EXPECT_EQ("a\"b", u.LogonName);
  EXPECT_TRUE(u.FillFrom("{}"));
  EXPECT_FALSE(u.FillFrom("[1]"));
  EXPECT_FALSE(u.FillFrom("{\"LogonName\":"));
}

TEST(RecordFill, LoopOverAResult) {
  TSQLAuthGroup g;
  g.FillPrepare(std::make_unique<TSQLTableJSON>(
      "[{\"ID\":1,\"Ident\":\"Admin\"},{\"ID\":2,\"Ident\":\"User\"}]"));
  ASSERT_NE(nullptr, g.FillMappedFields());
  std::vector<std::string> seen;
  while (g.FillOne()) seen.push_back(std::to_string(g.ID) + g.Ident);
  EXPECT_EQ((std::vector<std::string>{"1Admin", "2User"}), seen);
  g.FillRewind();
  EXPECT_TRUE(g.FillOne());
  EXPECT_EQ("Admin", g.Ident);
  // a copy never takes the loop
  TSQLAuthGroup copy(g);
  EXPECT_EQ(nullptr, copy.FillTable());
  EXPECT_EQ("Admin", copy.Ident);
  g.FillClose();
  EXPECT_FALSE(g.FillOne());
  // an empty loop (a failed query) answers false at once
  g.FillPrepare(nullptr);
  EXPECT_FALSE(g.FillOne());
  g.FillPrepare(std::make_unique<TSQLTableJSON>("[]"));
  EXPECT_FALSE(g.FillOne());
}

}  // namespace
}  // namespace tarkun
