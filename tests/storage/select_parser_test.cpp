/*
 * Checks how TQorTableStatement parses SELECT text against the People field lookup and a set of
 * simple-field bits. Each accepted statement is rendered to one text line by Dump and compared
 * with an expected line. A refused statement is recognised only by an empty SQLStatement. Separate
 * tests cover text ending at a zero byte, star expansion against the bit set, SelectFieldBits, and
 * the function counter and parenthesis flags.
 */
#include "storage/select_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tarkun {
namespace {

// The People table: userid, name, email, whoupdated (columns 1 to 4; 0 is the row ID).
const TQorGetFieldIndex& PeopleFields() {
  // A function-local static, built on the first call and then shared by every test, so each
  // statement resolves names against the same lookup.
  static const TQorGetFieldIndex lookup =
      QorFieldIndexFromNames({"userid", "name", "email", "whoupdated"});
  return lookup;
}

// Bit i stands for column i+1, so 0b1111 marks all four People columns as simple;
// StarExpandsToSimpleFieldsOnly shows 0b1010 keeping only columns 2 and 4.
TQorFieldBits AllSimple() { return TQorFieldBits(0b1111); }

const char* OperatorText(TQorTableStatementOperator op) {
  // Indexed by the operator's enum value, so this order must match the enum's order, and op must
  // fall within these twelve entries.
  static const char* const kTexts[] = {
      "=", "<>", "<", "<=", ">", ">=", "IN", "ISNULL", "ISNOTNULL", "LIKE", "CONTAINS", "FUNCTION"};
  return kTexts[op];
}

std::string VariantText(const TQorValueVariant& v) {
  // Each alternative gets its own tag, so an absent value ("none", as after IS NOT NULL) reads
  // differently from an SQL NULL value ("null", as after =NULL).
  if (std::holds_alternative<std::monostate>(v)) return "none";
  if (std::holds_alternative<std::nullptr_t>(v)) return "null";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "bool:true" : "bool:false";
  if (const int64_t* i = std::get_if<int64_t>(&v)) return "int:" + std::to_string(*i);
  // std::to_string prints six decimals, so 2.5 shows as "double:2.500000" in the expected lines.
  if (const double* d = std::get_if<double>(&v)) return "double:" + std::to_string(*d);
  // Reached only when no earlier alternative matched; std::get throws bad_variant_access if the
  // variant holds any other type.
  return "text:" + std::get<RawUTF8>(v);
}

// One line per parsed part, so that a failing case shows every difference at once.
std::string Dump(const TQorTableStatement& s) {
  // Each select item becomes "field[+/-added] [fn:name/known] [as:alias];", for example "0+1
  // fn:MAX/3 as:next;" for MAX(ID)+1 AS next.
  std::string out = "select";
  for (const auto& item : s.Select()) {
    out += " " + std::to_string(item.Field);
    // std::to_string already writes the minus sign of a negative offset, so only "+" is added by
    // hand: min(userid)-2 gives "1-2" and MAX(ID)+1 gives "0+1". A zero offset prints nothing.
    if (item.ToBeAdded) out += (item.ToBeAdded > 0 ? "+" : "") + std::to_string(item.ToBeAdded);
    if (!item.FunctionName.empty())
      out += " fn:" + item.FunctionName + "/" + std::to_string(item.FunctionKnown);
    if (!item.Alias.empty()) out += " as:" + item.Alias;
    out += ";";
  }
  out += " from " + s.TableName();
  for (const auto& w : s.Where()) {
    out += " |";
    // The join word is printed from the second condition on; comparing addresses with front()
    // finds the first one, whose JoinedOR is never shown.
    if (&w != &s.Where().front()) out += w.JoinedOR ? " OR" : " AND";
    if (w.NotClause) out += " NOT";
    // The parenthesis fields are strings, so nested groups show in full, as "((" before and "))"
    // after.
    out += " " + w.ParenthesisBefore + std::to_string(w.Field) + " " + OperatorText(w.Operator);
    if (!w.FunctionName.empty()) out += " fn:" + w.FunctionName;
    out += " v=" + w.Value + " sql=" + w.ValueSQL + " " + VariantText(w.ValueVariant);
    // Shown only when non-zero, so a value of 0 and "no integer" print the same; :(2.5): shows
    // int=2.
    if (w.ValueInteger) out += " int=" + std::to_string(w.ValueInteger);
    out += w.ParenthesisAfter;
  }
  // The group, order, limit and offset sections are added only when non-empty or non-zero, so
  // LIMIT 0 or OFFSET 0 would leave no trace in the dump.
  if (!s.GroupByField().empty()) {
    out += " | group";
    for (int32_t f : s.GroupByField()) out += " " + std::to_string(f);
  }
  if (!s.OrderByField().empty()) {
    out += " | order";
    for (int32_t f : s.OrderByField()) out += " " + std::to_string(f);
    // One direction flag covers the whole ORDER BY list, so "desc" is written once after all of
    // its fields.
    if (s.OrderByDesc()) out += " desc";
  }
  if (s.Limit()) out += " | limit " + std::to_string(s.Limit());
  if (s.Offset()) out += " | offset " + std::to_string(s.Offset());
  return out;
}

// For each case, the statement text must be kept unchanged in SQLStatement and the dump must
// match. The cases show ID and RowID resolving to 0, names matched in any letter case, and a
// condition on an unknown function getting field -1.
TEST(TQorTableStatement, AcceptedStatements) {
  struct {
    const char* sql;
    const char* parsed;
  } cases[] = {
      // The documented examples first.
      {"SELECT * FROM People", "select 0; 1; 2; 3; 4; from People"},
      {"select count(*) from People", "select 0 fn:count/1; from People"},
      {"SELECT ID,name FROM People WHERE userid=:('u'): LIMIT 5",
       "select 0; 2; from People | 1 = v=u sql=:('u'): text:u | limit 5"},
      {"SELECT * FROM People WHERE (userid='a' OR userid='b') AND name LIKE 'x%'",
       "select 0; 1; 2; 3; 4; from People | (1 = v=a sql='a' text:a | OR 1 = v=b sql='b' "
       "text:b) | AND 2 LIKE v=x% sql='x%' text:x%"},
      {"SELECT * FROM People WHERE email IS NOT NULL ORDER BY name DESC",
       "select 0; 1; 2; 3; 4; from People | 3 ISNOTNULL v=not null sql=NOT NULL none"
       " | order 2 desc"},
      {"SELECT MAX(ID)+1 AS next FROM People", "select 0+1 fn:MAX/3 as:next; from People"},
      // Select list forms.
      {"  select RowID, Name , EMAIL from People;", "select 0; 2; 3; from People"},
      {"SELECT DISTINCT(name) FROM People", "select 2 fn:DISTINCT/2; from People"},
      {"SELECT min(userid)-2 AS m, count( * ) FROM People",
       "select 1-2 fn:min/0 as:m; 0 fn:count/1; from People"},
      // Conditions, operators and values.
      {"SELECT ID FROM People WHERE ID>=10 AND ID<20 AND ID<>15 AND ID<=30 AND ID>1 AND ID<2",
       "select 0; from People | 0 >= v=10 sql=10 int:10 int=10 | AND 0 < v=20 sql=20 int:20 "
       "int=20 | AND 0 <> v=15 sql=15 int:15 int=15 | AND 0 <= v=30 sql=30 int:30 int=30 | AND "
       "0 > v=1 sql=1 int:1 int=1 | AND 0 < v=2 sql=2 int:2 int=2"},
      {"SELECT ID FROM People WHERE userid IN ('a','b''c', 3) ORDER BY ID",
       "select 0; from People | 1 IN v=[\"a\",\"b'c\",3] sql=('a','b''c', 3) none | order 0"},
      {"SELECT ID FROM People WHERE name IS NULL AND NOT email=\"x\"",
       "select 0; from People | 2 ISNULL v=null sql=NULL none | AND NOT 3 = v=x sql=\"x\" "
       "text:x"},
      {"SELECT ID FROM People WHERE name=NULL ;",
       "select 0; from People | 2 = v=null sql=NULL null"},
      {"SELECT ID FROM People WHERE name=:(null): AND ID=:(2.5):",
       "select 0; from People | 2 = v=null sql=:(null): null | AND 0 = v=2.5 sql=:(2.5): "
       "double:2.500000 int=2"},
      {"SELECT ID FROM People WHERE ((ID=1 OR ID=2)) AND NOT (name='z')",
       "select 0; from People | ((0 = v=1 sql=1 int:1 int=1 | OR 0 = v=2 sql=2 int:2 int=2)) | "
       "AND NOT (2 = v=z sql='z' text:z)"},
      {"SELECT ID FROM People WHERE IntegerDynArrayContains(userid,10)",
       "select 0; from People | 1 CONTAINS fn:INTEGERDYNARRAYCONTAINS v=10 sql=10 int:10 int=10"},
      {"SELECT ID FROM People WHERE soundex('x') LIMIT 2",
       "select 0; from People | -1 FUNCTION fn:SOUNDEX v=x sql='x' text:x | limit 2"},
      // Clauses in any order, repeatable.
      {"SELECT name, count(*) FROM People GROUP BY name ORDER BY name ASC LIMIT 10 OFFSET 20",
       "select 2; 0 fn:count/1; from People | group 2 | order 2 | limit 10 | offset 20"},
      {"SELECT ID FROM People OFFSET 3 LIMIT 4 ORDER BY email,name",
       "select 0; from People | order 3 2 | limit 4 | offset 3"},
  };
  for (const auto& c : cases) {
    // The constructor does all the parsing; the accessors below only read its results.
    TQorTableStatement s(c.sql, PeopleFields(), AllSimple());
    EXPECT_EQ(c.sql, s.SQLStatement()) << c.sql;
    // Streaming the SQL into the failure message names the failing case, since all cases share one
    // test.
    EXPECT_EQ(c.parsed, Dump(s)) << c.sql;
  }
}

// Every input here must be refused, and an empty SQLStatement is the only sign of refusal that is
// checked.
TEST(TQorTableStatement, RefusedStatements) {
  const char* cases[] = {
      // The documented refusals.
      "SELECT * FROM People WHERE unknowncolumn=1",
      "SELECT * FROM People ORDER name",
      "SELECT\t* FROM People",
      // Grammar.
      "",
      "SELECT",
      "SELECT * People",
      "SELECT * FROM",
      "SELECT *, name FROM People",
      "SELECT unknown FROM People",
      "SELECT MAX(*) FROM People",
      "SELECT MAX(ID FROM People",
      "SELECT MAX(ID)+0 FROM People",
      "SELECT ID AS FROM People",
      "SELECT ID FROM People p",
      "SELECT ID FROM People WHERE ID!=1",
      "SELECT ID FROM People WHERE ID IS 1",
      "SELECT ID FROM People WHERE name='abc",
      "SELECT ID FROM People WHERE ID IN 1,2",
      "SELECT ID FROM People WHERE ID IN ()",
      "SELECT ID FROM People GROUP name",
      "SELECT ID FROM People ORDER BY unknown",
      "SELECT ID FROM People LIMIT x",
      "SELECT ID FROM People LIMIT 5,10",
      "SELECT ID FROM People HAVING ID=1",
      "SELECT ID FROM People WHERE f(1) AND ID=2",
      "SELECT ID FROM People JOIN Other",
      "UPDATE People SET name='x'",
      // An alias without AS is not a second column; no empty item.
      "SELECT ID, name userid FROM People",
      "SELECT ID,,name FROM People",
      "SELECT ID, FROM People",
      // Dangling or unbalanced conditions, which would otherwise be dropped.
      "SELECT ID FROM People WHERE",
      "SELECT ID FROM People WHERE LIMIT 5",
      "SELECT ID FROM People WHERE ID=1 AND",
      "SELECT ID FROM People WHERE ID=1 OR LIMIT 5",
      "SELECT ID FROM People WHERE NOT LIMIT 1",
      "SELECT ID FROM People WHERE NOT NOT ID=1",
      "SELECT ID FROM People WHERE (ID=1",
      "SELECT ID FROM People WHERE ID=1)",
      "SELECT ID FROM People WHERE (f(1))",
      "SELECT ID FROM People WHERE ID=",
      "SELECT ID FROM People WHERE ID=:(1)",
      "SELECT ID FROM People WHERE ID=:('a'",
      // Values that are not one literal, and text after the end.
      "SELECT ID FROM People WHERE ID=1/**/OR/**/1=1",
      "SELECT ID FROM People WHERE ID=1--x",
      "SELECT ID FROM People WHERE name='a\\' OR 1=1",
      "SELECT ID FROM People WHERE ID=(1)",
      "SELECT ID FROM People; DROP TABLE People",
      "SELECT ID FROM People LIMIT 1; DELETE",
      "SELECT ID FROM People WHERE ID=1; x",
      // Numbers that do not fit.
      "SELECT ID FROM People LIMIT 4294967296",
      "SELECT ID+2147483648 FROM People",
  };
  for (const char* sql : cases) {
    TQorTableStatement s(sql, PeopleFields(), AllSimple());
    // A refused statement leaves SQLStatement empty, whatever text was given.
    EXPECT_EQ("", s.SQLStatement()) << sql;
  }
}

TEST(TQorTableStatement, ZeroByteEndsTheText) {
  // The explicit length of 30 (21 characters, the zero byte, then 8 more) keeps the bytes after
  // the zero inside the string.
  const RawUTF8 sql("SELECT ID FROM People\0 WHERE x", 30);
  TQorTableStatement s(sql, PeopleFields(), AllSimple());
  // SQLStatement still holds all 30 bytes, while parsing stopped at the zero byte, so " WHERE x"
  // adds no condition.
  EXPECT_EQ(sql, s.SQLStatement());
  EXPECT_TRUE(s.Where().empty());
}

TEST(TQorTableStatement, StarExpandsToSimpleFieldsOnly) {
  // 0b1010 marks columns 2 and 4 as simple; the row ID 0 comes first, and columns 1 and 3 are left
  // out of the expansion.
  TQorTableStatement s("SELECT * FROM People", PeopleFields(), TQorFieldBits(0b1010));
  ASSERT_EQ(3u, s.Select().size());
  EXPECT_EQ(0, s.Select()[0].Field);
  EXPECT_EQ(2, s.Select()[1].Field);
  EXPECT_EQ(4, s.Select()[2].Field);
}

TEST(TQorTableStatement, SelectFieldBits) {
  TQorFieldBits bits;
  // withID starts true so that the first call has to clear it when ID is not selected.
  bool withID = true;
  TQorTableStatement s("SELECT name, email FROM People", PeopleFields(), AllSimple());
  s.SelectFieldBits(bits, withID);
  EXPECT_FALSE(withID);
  // name is column 2 and email is column 3, which map to bits 1 and 2, so the result is 0b0110.
  EXPECT_EQ(TQorFieldBits(0b0110), bits);
  TQorTableStatement all("SELECT * FROM People", PeopleFields(), AllSimple());
  all.SelectFieldBits(bits, withID);
  EXPECT_TRUE(withID);
  EXPECT_EQ(AllSimple(), bits);
}

TEST(TQorTableStatement, CounterAndParenthesisFlags) {
  TQorTableStatement s("SELECT count(*), max(ID) FROM People WHERE (ID>1)", PeopleFields(),
                       AllSimple());
  // ASSERT stops the test here if the statement was refused, so the flag checks run only on an
  // accepted parse.
  ASSERT_FALSE(s.SQLStatement().empty());
  // Both count(*) and max(ID) count as select functions, giving 2.
  EXPECT_EQ(2, s.SelectFunctionCount());
  EXPECT_TRUE(s.WhereHasParenthesis());
  TQorTableStatement plain("SELECT ID FROM People WHERE ID>1", PeopleFields(), AllSimple());
  EXPECT_FALSE(plain.WhereHasParenthesis());
  EXPECT_EQ(0, plain.SelectFunctionCount());
}

}  // namespace
}  // namespace tarkun
