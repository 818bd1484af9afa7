// The restricted SELECT parser: reads the one-table SELECT statements that clients and the ORM
// send, so that a storage can decide whether its own database can run them and rewrite them.
// A statement it does not understand is not an error: SQLStatement() stays empty and the caller
// lets the local SQLite3 engine run it. The parser never touches a database; an instance is
// immutable after construction and may be read from any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base.h"

namespace tarkun {

// A set of column indexes 0 to 63 (a record class has at most 64 columns); same shape as the
// record model's field bits, so the model can hand its own sets over unchanged.
using TQorFieldBits = std::bitset<64>;

// Resolves a column name (as written, any case) to the class's 0-based column index, or a
// negative value for an unknown name. "ID" and "RowID" are recognised by the parser itself and
// never reach this callback.
using TQorGetFieldIndex = std::function<int(std::string_view name)>;

// Builds a TQorGetFieldIndex over a plain list of column names (ASCII case-insensitive): the
// index in the list is the column index. The names are copied.
TQorGetFieldIndex QorFieldIndexFromNames(std::vector<RawUTF8> names);

// Functions the parser knows in the select list.
enum TQorTableStatementFunction : uint8_t { funcNone, funcCountStar, funcDistinct, funcMax };

// Comparison operators of a WHERE condition (the numbers are part of the contract).
enum TQorTableStatementOperator : uint8_t {
  opEqualTo,               // 0  =
  opNotEqualTo,            // 1  <>
  opLessThan,              // 2  <
  opLessThanOrEqualTo,     // 3  <=
  opGreaterThan,           // 4  >
  opGreaterThanOrEqualTo,  // 5  >=
  opIn,                    // 6  IN (...)
  opIsNull,                // 7  IS NULL
  opIsNotNull,             // 8  IS NOT NULL
  opLike,                  // 9  LIKE
  opContains,              // 10 a ...DynArrayContains(...) function condition
  opFunction,              // 11 any other function condition
};

// A condition's value read as a variant: nothing (IN lists, IS [NOT] NULL), null, a boolean, an
// integer, a floating-point number or a text.
using TQorValueVariant =
    std::variant<std::monostate, std::nullptr_t, bool, int64_t, double, RawUTF8>;

// One selected item. Column indexes: 0 is the row ID ("ID" or "RowID"), column i of the class
// is i + 1, -1 is not a column.
struct TQorTableStatementSelect {
  int32_t Field = 0;
  int32_t ToBeAdded = 0;  // constant added to the value ("MAX(ID)+1"), 0 = none
  RawUTF8 Alias;          // after AS, empty when none
  RawUTF8 FunctionName;   // as written, empty when the item is a plain column
  TQorTableStatementFunction FunctionKnown = funcNone;
};

// One WHERE condition.
struct TQorTableStatementWhere {
  RawUTF8 ParenthesisBefore;  // the "(" run opened before the condition
  RawUTF8 ParenthesisAfter;   // the ")" run closed after it
  bool JoinedOR = false;      // joined to the previous condition by OR (else by AND)
  bool NotClause = false;     // preceded by NOT
  int32_t Field = -1;         // column index as for TQorTableStatementSelect; -1 for a function
                              // condition without a column argument
  TQorTableStatementOperator Operator = opEqualTo;
  RawUTF8 FunctionName;      // upper-case, function conditions only
  RawUTF8 Value;             // the value as text: unquoted string, number text, "null",
                             // "not null", or the JSON array of an IN list
  RawUTF8 ValueSQL;          // the value exactly as written in the statement (inlined-parameter
                             // markers, quotes and IN parentheses included): a copy, so that
                             // the parsed object stays valid on its own
  int32_t ValueInteger = 0;  // an unquoted value read as an integer
  TQorValueVariant ValueVariant;
};

// The parsed statement. Construction never throws for malformed text; it only throws what the
// field-index callback throws.
class TQorTableStatement {
 public:
  // Parses `sql`; `getFieldIndex` resolves column names, `simpleFieldsBits` lists the columns
  // that "*" expands to (after the row ID, in column order).
  TQorTableStatement(const RawUTF8& sql, const TQorGetFieldIndex& getFieldIndex,
                     const TQorFieldBits& simpleFieldsBits);

  // The parsed text; empty when parsing failed (the only failure signal).
  const RawUTF8& SQLStatement() const { return fSQLStatement; }
  const std::vector<TQorTableStatementSelect>& Select() const { return fSelect; }
  int32_t SelectFunctionCount() const { return fSelectFunctionCount; }
  const RawUTF8& TableName() const { return fTableName; }
  const std::vector<TQorTableStatementWhere>& Where() const { return fWhere; }
  const std::vector<int32_t>& OrderByField() const { return fOrderByField; }
  const std::vector<int32_t>& GroupByField() const { return fGroupByField; }
  bool WhereHasParenthesis() const { return fWhereHasParenthesis; }
  bool OrderByDesc() const { return fOrderByDesc; }
  uint32_t Limit() const { return fLimit; }
  uint32_t Offset() const { return fOffset; }

  // The selected class columns as a set (column i of the class is bit i), and whether the row
  // ID is selected.
  void SelectFieldBits(TQorFieldBits& fields, bool& withID) const;

 private:
  bool Parse(const char* sql, const TQorGetFieldIndex& getFieldIndex,
             const TQorFieldBits& simpleFieldsBits);

  RawUTF8 fSQLStatement;
  std::vector<TQorTableStatementSelect> fSelect;
  int32_t fSelectFunctionCount = 0;
  RawUTF8 fTableName;
  std::vector<TQorTableStatementWhere> fWhere;
  std::vector<int32_t> fOrderByField;
  std::vector<int32_t> fGroupByField;
  bool fWhereHasParenthesis = false;
  bool fOrderByDesc = false;
  uint32_t fLimit = 0;
  uint32_t fOffset = 0;
};

}  // namespace tarkun
