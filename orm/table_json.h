// TSQLTableJSON: a parsed JSON list result (either list form) with its values as views into a
// private copy of the text; TSQLRecordFill: the mapping of such a result's columns onto the
// fields of a record, used by the record fill and by fill loops.
//
// Thread safety: a table is filled once and then only read; it may be read from several threads
// but is owned by one (the caller of ExecuteList, or the record running a fill loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "orm/record.h"

namespace tarkun {

// A JSON list result:
//   expanded      [{"ID":1,"name":"a"},{"ID":2,"name":"b"}]
//   non-expanded  {"fieldCount":2,"values":["ID","name",1,"a",2,"b"],"rowCount":2}
//                 ("rowCount" may also come right after "fieldCount")
// Row 0 holds the column names; rows 1..RowCount() the values. Strings are unescaped; null is a
// null value (IsNull); numbers, objects and arrays keep their JSON text.
class TSQLTableJSON {
 public:
  TSQLTableJSON() = default;
  // Parses `json` (copied first); an unreadable text gives an empty table (see ParseAndConvert).
  explicit TSQLTableJSON(std::string_view json) { ParseAndConvert(json); }
  TSQLTableJSON(const TSQLTableJSON&) = delete;
  TSQLTableJSON& operator=(const TSQLTableJSON&) = delete;

  // Replaces the content with the parse of `json`. False, with 0 fields and 0 rows, for a text
  // that ends early or whose rows do not all have FieldCount() values.
  bool ParseAndConvert(std::string_view json);

  int FieldCount() const { return fFieldCount; }
  int RowCount() const { return fRowCount; }
  // The column of "ID" or "RowID" (first match, any case), -1 when none.
  int FieldIndexID() const { return fFieldIndexID; }
  // The column of a name (any case), -1 when none.
  int FieldIndex(std::string_view name) const;
  std::string_view FieldName(int field) const { return Get(0, field); }

  // A value (row 0: the names); empty for null or out of range.
  std::string_view Get(int row, int field) const;
  RawUTF8 GetU(int row, int field) const { return RawUTF8(Get(row, field)); }
  bool IsNull(int row, int field) const;
  // Whether the value was a JSON string in the source.
  bool IsString(int row, int field) const;
  int64_t GetAsInt64(int row, int field) const;
  // The ID of a row (from the ID column), 0 when there is none.
  TID IDColumnHiddenValue(int row) const;

 private:
  struct TValue {
    const char* P = nullptr;  // into fPrivateCopy; nullptr = null
    uint32_t Len = 0;
    bool WasString = false;
  };
  const TValue* At(int row, int field) const;
  bool ParseExpanded(char* p);
  bool ParseNotExpanded(char* p);
  void Clear();

  RawUTF8 fPrivateCopy;         // the values point into it
  std::vector<TValue> fValues;  // (RowCount + 1) * FieldCount
  int fFieldCount = 0;
  int fRowCount = 0;
  int fFieldIndexID = -1;
};

// The columns of a result mapped onto one record class, and the position of a fill loop.
class TSQLRecordFill {
 public:
  // Maps the columns of `table` (which it then owns, possibly nullptr) onto the class's fields.
  TSQLRecordFill(const TSQLRecordProperties& props, std::unique_ptr<TSQLTableJSON> table);

  TSQLTableJSON* Table() const { return fTable.get(); }
  // Fills the mapped fields (and the ID) of `record` from one row (1-based).
  void Fill(TSQLRecord& record, int row) const;
  // Fields the result fills.
  const TSQLFieldBits& MappedFields() const { return fMappedFields; }
  int CurrentRow = 0;  // the last row filled by FillOne; 0 before the first

 private:
  std::unique_ptr<TSQLTableJSON> fTable;
  std::vector<const TSQLPropInfo*> fColumnField;  // per column: the field, or nullptr
  int fColumnID = -1;
  TSQLFieldBits fMappedFields;
};

}  // namespace tarkun
