// TJSONObjectDecoder: turns one JSON object (a record body) into SQL-ready names and values for
// the storage engines' INSERT and UPDATE statements.
//
// Only JSON is accepted: double-quoted member names, strings, strict numbers, true, false, null,
// and well-formed nested objects or arrays. When the table is given, every member name must be
// one of its columns (or "ID"/"RowID"). Anything else raises EParsingException, so that no byte
// of a client body reaches SQL other than as a quoted or bound value.
//
// Thread safety: a decoder is a local value of one call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "orm/record.h"
#include "orm/rest.h"

namespace tarkun {

// How values are written: inlined as ":(value):", quoted SQL text, or raw (for binding).
enum TJSONObjectDecoderParams : uint8_t { pInlined, pQuoted, pNonQuoted };

// The JSON kind of a decoded value.
enum TJSONObjectDecoderFieldType : uint8_t {
  ftaNumber,
  ftaBoolean,
  ftaString,
  ftaDate,
  ftaNull,
  ftaBlob,
  ftaObject,
  ftaArray,
};

// A decoder holds at most 63 fields (the 64th raises).
constexpr int MAX_JSONOBJECTDECODER_FIELDS = 64;

class TJSONObjectDecoder {
 public:
  std::vector<RawUTF8> FieldNames;
  // Values as SQL-ready text: numbers as written, booleans 1/0, null "null", strings, dates,
  // objects and arrays single-quoted with inner quotes doubled (raw with pNonQuoted), blobs as
  // their bytes (the quoted original text with pInlined).
  std::vector<RawUTF8> FieldValues;
  std::vector<TJSONObjectDecoderFieldType> FieldTypeApproximation;
  int FieldCount = 0;
  TID DecodedRowID = 0;  // the "ID"/"RowID" member's value, 0 when none
  bool InlinedParams = false;

  // Decodes a JSON object (leading spaces, "[" and "{" skipped). With rowID > 0 field 0 is "ID"
  // (or "RowID" unless replaceRowIDWithID) with that number, and an "ID"/"RowID" member must
  // hold the same number. Otherwise such a member is kept (named "ID" with replaceRowIDWithID)
  // and its value becomes DecodedRowID. `table`: when given, names must be its columns.
  // Raises EParsingException for anything but JSON, for an unknown member name, for a differing
  // ID, and "Too many inlines in TJSONObjectDecoder" at 64 fields.
  void Decode(std::string_view json, TJSONObjectDecoderParams params, TID rowID = 0,
              bool replaceRowIDWithID = false, const TSQLRecordProperties* table = nullptr);
  // The values-only form: `json` is a JSON array of values named by `fieldNames` in order.
  // Raises "Too many inlines in TJSONObjectDecoder" for more than 64 names and
  // "TJSONObjectDecoder(expanded) won't handle RowID" for a rowID.
  void Decode(std::string_view json, const std::vector<RawUTF8>& fieldNames,
              TJSONObjectDecoderParams params, TID rowID = 0, bool replaceRowIDWithID = false);

  // "insert into T (a,b) values (?,?)" (or "insert or ignore into", "insert or replace into";
  // "T default values" without fields) for soInsert; "update T set a=?,b=? where ID=?" for
  // soUpdate (no field raises "Invalid EncodeAsSQLPrepared(0)"); any other occasion raises
  // "Invalid EncodeAsSQLPrepared() call".
  RawUTF8 EncodeAsSQLPrepared(std::string_view tableName, TSQLOccasion occasion,
                              std::string_view updateIDFieldName,
                              TSQLRestBatchOptions batchOptions) const;
  // Update: "a=v,b=w" without the ID field; insert: " (a,b) VALUES (v,w)" (values inlined as
  // ":(v):" when InlinedParams).
  RawUTF8 EncodeAsSQL(bool update) const;
  // {"a":"v",...}: every value as a JSON string.
  RawUTF8 EncodeAsJSON() const;
  // The index of a name (any case), -1 when none.
  int FindFieldName(std::string_view name) const;
  // Raises EParsingException "Too many fields for TJSONObjectDecoder.AddField(%)" at 64 fields.
  void AddFieldValue(const RawUTF8& name, const RawUTF8& value, TJSONObjectDecoderFieldType kind);
  bool SameFieldNames(const std::vector<RawUTF8>& names) const;
  void AssignFieldNamesTo(std::vector<RawUTF8>& names) const;

 private:
  void Clear();
  void AddValue(RawUTF8 name, const char*& p, TJSONObjectDecoderParams params);
};

}  // namespace tarkun
