// Parsing of JSON list results and the record fill.
#include "orm/table_json.h"

#include <cstring>

#include "core/core.h"

namespace tarkun {

namespace {

// Stops at the terminating zero and treats every byte up to the space code, control characters
// included, as blank; a null pointer passes through, so callers test the result once.
char* SkipSpaces(char* p) {
  while (p && *p && static_cast<unsigned char>(*p) <= ' ') ++p;
  return p;
}

// Compared without case, so "id", "ROWID" or "RowId" all name the row ID column, both for the
// table's ID column and for the record fill.
bool IsIDName(std::string_view name) {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID");
}

// A JSON null is told apart from a value that cannot be read: both come back as nullptr.
bool StartsWithNull(const char* p) {
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  // The caller's pointer is not moved, so the value reader still starts at the same place
  // afterwards.
  return std::strncmp(p, "null", 4) == 0;
}

}  // namespace

void TSQLTableJSON::Clear() {
  fValues.clear();
  fFieldCount = 0;
  fRowCount = 0;
  fFieldIndexID = -1;
}

bool TSQLTableJSON::ParseAndConvert(std::string_view json) {
  // Clearing first means a failed parse never leaves old values behind; the copy is made before
  // parsing because the parsers take a writable char* and every TValue points into it.
  Clear();
  fPrivateCopy.assign(json.data(), json.size());
  char* p = SkipSpaces(fPrivateCopy.data());
  bool ok;
  // A leading '{' selects the non-expanded form; anything else goes to the expanded parser, which
  // looks for the first '['.
  if (*p == '{')
    ok = ParseNotExpanded(p);
  else
    ok = ParseExpanded(p);
  if (!ok) {
    Clear();
    return false;
  }
  // Searches row 0, the names; the first ID-like column wins, so with both "ID" and "RowID" the
  // earlier one is used.
  for (int f = 0; f < fFieldCount; ++f)
    if (IsIDName(FieldName(f))) {
      fFieldIndexID = f;
      break;
    }
  return true;
}

// One value at p (advanced past its separator); false when no value can be read.
static bool ReadValue(char*& p, char& end, const char*& value, uint32_t& len, bool& wasString) {
  // isNull is taken before the read because the reader advances p; end receives the separator
  // after the value (',', ']' or '}'), or stays 0 when none followed.
  if (!p) return false;
  const bool isNull = StartsWithNull(p);
  int l = 0;
  end = 0;
  value = GetJSONFieldOrObjectOrArray(p, &wasString, &end, true, true, &l);
  if (!value) {
    // A nullptr is accepted only for a literal null followed by a separator; it becomes a value
    // with no pointer and length 0, which IsNull reports. Any other nullptr fails the parse.
    if (!isNull || end == 0) return false;
    len = 0;
    return true;
  }
  len = static_cast<uint32_t>(l);
  return true;
}

bool TSQLTableJSON::ParseNotExpanded(char* p) {
  ++p;  // '{'
  int64_t fieldCount = -1;
  int64_t rowCount = -1;
  bool haveValues = false;
  std::vector<TValue> values;
  // Each pass reads one "name":value pair of the outer object; end is the separator after it, ','
  // to go on and '}' to stop.
  while (true) {
    p = SkipSpaces(p);
    if (!p || !*p) return false;
    int nameLen = 0;
    char* name = GetJSONPropName(p, &nameLen);
    if (!name) return false;
    std::string_view n(name, static_cast<size_t>(nameLen));
    p = SkipSpaces(p);
    if (!p || !*p) return false;
    char end = 0;
    if (IdemPropNameU(n, "values")) {
      if (*p != '[') return false;
      ++p;
      p = SkipSpaces(p);
      if (*p == ']') {
        ++p;
        p = SkipSpaces(p);
        end = *p;
        if (end) ++p;
      } else {
        // Names and values form one flat list: ["ID","name",1,"a"] with fieldCount 2 is the names
        // ID, name and one row 1, "a".
        while (true) {
          TValue v;
          const char* value;
          if (!ReadValue(p, end, value, v.Len, v.WasString)) return false;
          v.P = value;
          values.push_back(v);
          if (end == ']') break;
          if (end != ',') return false;
        }
        // after ']' the object goes on with ',' or ends with '}'
        p = SkipSpaces(p);
        if (!p || !*p) return false;
        end = *p++;
      }
      haveValues = true;
    } else {
      const char* value;
      TValue v;
      // Other properties must hold a readable, non-null value; unknown names are read and ignored.
      if (!ReadValue(p, end, value, v.Len, v.WasString) || !value) return false;
      if (IdemPropNameU(n, "fieldCount"))
        fieldCount = GetInt64(value);
      else if (IdemPropNameU(n, "rowCount"))
        rowCount = GetInt64(value);
    }
    if (end == '}') break;
    if (end != ',') return false;
  }
  if (!haveValues || fieldCount <= 0) return false;
  if (rowCount < 0) rowCount = 0;
  // Example: fieldCount 2 and rowCount 2 need (2+1)*2 = 6 values; fewer fails, extra ones are cut
  // off by the resize. A missing rowCount keeps only the names.
  const uint64_t needed = static_cast<uint64_t>(rowCount + 1) * static_cast<uint64_t>(fieldCount);
  if (needed > values.size()) return false;  // the text ended early
  values.resize(needed);
  fValues = std::move(values);
  fFieldCount = static_cast<int>(fieldCount);
  fRowCount = static_cast<int>(rowCount);
  return true;
}

bool TSQLTableJSON::ParseExpanded(char* p) {
  p = std::strchr(p, '[');
  if (!p) return false;
  p = SkipSpaces(p + 1);
  if (*p == ']') return true;  // "[]": an empty table
  std::vector<TValue> values;
  int fieldCount = -1;
  int rows = 0;
  // Each pass reads one object, one row. Names are kept from the first object only; later objects
  // need the same number of properties, but their names are not compared.
  while (true) {
    p = SkipSpaces(p);
    if (!p || *p != '{') return false;
    ++p;
    int count = 0;
    char end = 0;
    while (true) {
      p = SkipSpaces(p);
      int nameLen = 0;
      char* name = GetJSONPropName(p, &nameLen);
      if (!name) return false;
      if (fieldCount < 0) {
        TValue v;
        v.P = name;
        v.Len = static_cast<uint32_t>(nameLen);
        v.WasString = true;
        values.push_back(v);
      }
      TValue v;
      const char* value;
      if (!ReadValue(p, end, value, v.Len, v.WasString)) return false;
      v.P = value;
      values.push_back(v);
      ++count;
      if (end == '}') break;
      if (end != ',') return false;
    }
    if (fieldCount < 0) {
      // the first object's names came interleaved with its values: put the names first
      fieldCount = count;
      // Example with count 2: [n0,v0,n1,v1] becomes [n0,n1,v0,v1]; later rows are then appended as
      // plain values.
      std::vector<TValue> ordered(static_cast<size_t>(count) * 2);
      for (int i = 0; i < count; ++i) {
        ordered[i] = values[static_cast<size_t>(i) * 2];
        ordered[count + i] = values[static_cast<size_t>(i) * 2 + 1];
      }
      values = std::move(ordered);
    } else if (count != fieldCount) {
      return false;
    }
    ++rows;
    p = SkipSpaces(p);
    if (!p || !*p) return false;
    const char sep = *p++;
    if (sep == ']') break;
    if (sep != ',') return false;
  }
  if (values.size() != static_cast<size_t>(rows + 1) * static_cast<size_t>(fieldCount))
    return false;
  fValues = std::move(values);
  fFieldCount = fieldCount;
  fRowCount = rows;
  return true;
}

// Rows run 0..fRowCount inclusive since row 0 holds the names; the flat index is
// row*fFieldCount+field, so field 1 of row 2 with 3 fields is index 7. Out of range gives nullptr,
// read as null.
const TSQLTableJSON::TValue* TSQLTableJSON::At(int row, int field) const {
  if (row < 0 || row > fRowCount || field < 0 || field >= fFieldCount) return nullptr;
  return &fValues[static_cast<size_t>(row) * static_cast<size_t>(fFieldCount) +
                  static_cast<size_t>(field)];
}

std::string_view TSQLTableJSON::Get(int row, int field) const {
  const TValue* v = At(row, field);
  // Null and out of range both give an empty view, so Get cannot tell null from an empty string;
  // IsNull can.
  if (!v || !v->P) return {};
  return {v->P, v->Len};
}

bool TSQLTableJSON::IsNull(int row, int field) const {
  const TValue* v = At(row, field);
  return !v || !v->P;
}

bool TSQLTableJSON::IsString(int row, int field) const {
  const TValue* v = At(row, field);
  return v && v->WasString;
}

int64_t TSQLTableJSON::GetAsInt64(int row, int field) const {
  const TValue* v = At(row, field);
  return v && v->P ? GetInt64(v->P) : 0;
}

TID TSQLTableJSON::IDColumnHiddenValue(int row) const {
  // Row 0 holds names, so rows below 1 and tables without an ID column give 0.
  if (fFieldIndexID < 0 || row <= 0) return 0;
  return GetAsInt64(row, fFieldIndexID);
}

int TSQLTableJSON::FieldIndex(std::string_view name) const {
  for (int f = 0; f < fFieldCount; ++f)
    if (IdemPropNameU(FieldName(f), name)) return f;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Record fill

TSQLRecordFill::TSQLRecordFill(const TSQLRecordProperties& props,
                               std::unique_ptr<TSQLTableJSON> table)
    : fTable(std::move(table)) {
  if (!fTable) return;
  // One slot per column: the field it fills, or nullptr for the ID column and for columns the
  // class lacks.
  fColumnField.assign(static_cast<size_t>(fTable->FieldCount()), nullptr);
  for (int c = 0; c < fTable->FieldCount(); ++c) {
    const std::string_view name = fTable->FieldName(c);
    if (IsIDName(name)) {
      if (fColumnID < 0) fColumnID = c;
      continue;
    }
    const int f = props.Fields.IndexByName(name);
    if (f < 0) continue;  // unknown columns are ignored
    fColumnField[static_cast<size_t>(c)] = &props.Fields[f];
    fMappedFields.set(static_cast<size_t>(f));
  }
}

void TSQLRecordFill::Fill(TSQLRecord& record, int row) const {
  // Rows are 1-based since row 0 holds the names; an out-of-range row or a null table leaves the
  // record untouched.
  if (!fTable || row < 1 || row > fTable->RowCount()) return;
  if (fColumnID >= 0) record.ID = fTable->GetAsInt64(row, fColumnID);
  for (size_t c = 0; c < fColumnField.size(); ++c) {
    const TSQLPropInfo* field = fColumnField[c];
    if (!field) continue;
    const int col = static_cast<int>(c);
    if (fTable->IsNull(row, col))
      field->SetValue(record, nullptr, false);
    else
      field->SetValueVar(record, fTable->GetU(row, col), fTable->IsString(row, col));
  }
}

void TSQLRecordFillDeleter::operator()(TSQLRecordFill* fill) const { delete fill; }

// Maps columns by name on every call, unlike TSQLRecordFill, which maps once; every ID-like column
// writes ID, so the last one wins.
void TSQLRecord::FillFrom(const TSQLTableJSON& table, int row) {
  const TSQLRecordProperties& props = RecordProps();
  if (row < 1 || row > table.RowCount()) return;
  for (int c = 0; c < table.FieldCount(); ++c) {
    const std::string_view name = table.FieldName(c);
    if (IsIDName(name)) {
      ID = table.GetAsInt64(row, c);
      continue;
    }
    const int f = props.Fields.IndexByName(name);
    if (f < 0) continue;
    if (table.IsNull(row, c))
      props.Fields[f].SetValue(*this, nullptr, false);
    else
      props.Fields[f].SetValueVar(*this, table.GetU(row, c), table.IsString(row, c));
  }
}

bool TSQLRecord::FillFrom(std::string_view jsonObject) {
  // The readers take a writable char*, hence the copy; each value is copied into a RawUTF8 before
  // use.
  RawUTF8 copy(jsonObject);
  char* p = SkipSpaces(copy.data());
  if (*p != '{') return false;
  ++p;
  const TSQLRecordProperties& props = RecordProps();
  while (true) {
    p = SkipSpaces(p);
    if (!p || !*p) return false;
    if (*p == '}') return true;  // "{}"
    int nameLen = 0;
    char* name = GetJSONPropName(p, &nameLen);
    if (!name) return false;
    const std::string_view n(name, static_cast<size_t>(nameLen));
    const bool isNull = p && StartsWithNull(p);
    bool wasString = false;
    char end = 0;
    int len = 0;
    const char* value = GetJSONFieldOrObjectOrArray(p, &wasString, &end, true, true, &len);
    if (!value && !isNull) return false;
    if (IsIDName(n)) {
      ID = value ? GetInt64(value) : 0;
    } else {
      const int f = props.Fields.IndexByName(n);
      if (f >= 0) {
        if (value)
          props.Fields[f].SetValueVar(*this, RawUTF8(value, static_cast<size_t>(len)), wasString);
        else
          props.Fields[f].SetValue(*this, nullptr, false);
      }
    }
    if (end == '}') return true;
    if (end != ',') return false;
  }
}

void TSQLRecord::FillPrepare(std::unique_ptr<TSQLTableJSON> table) {
  fFill.reset(new TSQLRecordFill(RecordProps(), std::move(table)));
}

// CurrentRow goes 1, 2, ... RowCount; once it equals RowCount the next call returns false and the
// record keeps the last row's values.
bool TSQLRecord::FillOne() {
  if (!fFill || !fFill->Table()) return false;
  if (fFill->CurrentRow >= fFill->Table()->RowCount()) return false;
  ++fFill->CurrentRow;
  fFill->Fill(*this, fFill->CurrentRow);
  return true;
}

void TSQLRecord::FillRewind() {
  if (fFill) fFill->CurrentRow = 0;
}

void TSQLRecord::FillClose() { fFill.reset(); }

TSQLTableJSON* TSQLRecord::FillTable() const { return fFill ? fFill->Table() : nullptr; }

const TSQLFieldBits* TSQLRecord::FillMappedFields() const {
  return fFill ? &fFill->MappedFields() : nullptr;
}

}  // namespace tarkun
