// Decoding of record bodies into SQL-ready names and values.
#include "orm/json_object_decoder.h"

#include "core/core.h"

namespace tarkun {

namespace {

// Skips every byte up to and including space (tabs, newlines and other control bytes too) but
// stops on the terminating NUL, so the result is always a position inside the same buffer.
const char* SkipBlanks(const char* p) {
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  return p;
}

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// A strict JSON number at p; answers the position after it, or nullptr.
const char* ScanNumber(const char* p) {
  if (*p == '-') ++p;
  // A leading zero takes no further integer digits: for "012" the scan ends after "0", and the
  // caller then fails on the "1" where it expects a separator.
  if (*p == '0') {
    ++p;
  } else if (IsDigitChar(*p)) {
    while (IsDigitChar(*p)) ++p;
  } else {
    return nullptr;
  }
  // A fraction or exponent marker must be followed by at least one digit, so "1." and "1e+" return
  // nullptr rather than a shortened number.
  if (*p == '.') {
    ++p;
    if (!IsDigitChar(*p)) return nullptr;
    while (IsDigitChar(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigitChar(*p)) return nullptr;
    while (IsDigitChar(*p)) ++p;
  }
  return p;
}

// Writes c as one to four UTF-8 bytes chosen by range; for example 0xE9 becomes C3 A9. Callers
// pass at most 0x10FFFF, the largest value a surrogate pair can yield.
void AppendUTF8(RawUTF8& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads exactly four characters through ConvertHexToBin, failing on any that maps above 15, and
// accumulates them in base 16, so "00e9" gives 0xE9.
bool Hex4(const char* p, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t d = ConvertHexToBin[static_cast<uint8_t>(p[i])];
    if (d > 15) return false;
    value = value * 16 + d;
  }
  return true;
}

// A JSON string at p (on its opening quote), unescaped into `out`; the position after the
// closing quote, or nullptr.
const char* ScanString(const char* p, RawUTF8& out) {
  // out is emptied first, so it holds only this string's text; when nullptr is returned it may
  // hold a partial prefix.
  out.clear();
  ++p;
  while (true) {
    // the plain run up to the next quote, backslash or end, in one piece
    const char* run = p;
    while (*p != 0 && *p != '"' && *p != '\\') ++p;
    out.append(run, static_cast<size_t>(p - run));
    const char c = *p;
    // Reaching the NUL before a closing quote means the string is unterminated.
    if (c == 0) return nullptr;
    if (c == '"') return p + 1;
    // p is now on the escape letter; each case leaves p on the last character it consumed, and the
    // ++p after the switch steps past it.
    ++p;
    switch (*p) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(p + 1, cp)) return nullptr;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] == '\\' && p[2] == 'u') {
          uint32_t low;
          if (Hex4(p + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        AppendUTF8(out, cp);
        break;
      }
      // Any other escaped character, including a NUL right after the backslash, rejects the
      // string.
      default:
        return nullptr;
    }
    ++p;
  }
}

// Wraps value in single quotes and doubles each inner one, so it's becomes 'it''s'; each pass
// appends text up to and including the next quote, then adds one more quote.
RawUTF8 Quoted(std::string_view value) {
  RawUTF8 r;
  r.reserve(value.size() + 2);
  r += '\'';
  for (size_t from = 0;;) {
    const size_t quote = value.find('\'', from);
    r.append(value.substr(from, quote == std::string_view::npos ? quote : quote + 1 - from));
    if (quote == std::string_view::npos) break;
    r += '\'';  // doubled
    from = quote + 1;
  }
  r += '\'';
  return r;
}

bool IsRowIDName(std::string_view name) {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID");
}

// The message shows at most the first 32 characters from the failing position.
[[noreturn]] void InvalidJSON(std::string_view where) {
  throw EParsingException("TJSONObjectDecoder: invalid JSON at %", where.substr(0, 32));
}

}  // namespace

// InlinedParams is left as is; both Decode forms set it right after calling Clear.
void TJSONObjectDecoder::Clear() {
  FieldNames.clear();
  FieldValues.clear();
  FieldTypeApproximation.clear();
  FieldCount = 0;
  DecodedRowID = 0;
}

void TJSONObjectDecoder::AddValue(RawUTF8 name, const char*& p, TJSONObjectDecoderParams params) {
  // The check runs before adding, so with the +1 this path accepts 63 values and the 64th raises.
  if (FieldCount + 1 >= MAX_JSONOBJECTDECODER_FIELDS)
    throw EParsingException("Too many inlines in TJSONObjectDecoder");
  p = SkipBlanks(p);
  RawUTF8 value;
  TJSONObjectDecoderFieldType kind;
  const char c = *p;
  // Strings are unescaped first, then classified by their first three characters: the base64 magic
  // marks a blob, the SQL-date magic a date, anything else a plain string.
  if (c == '"') {
    const char* start = p;
    const char* end = ScanString(p, value);
    if (!end) InvalidJSON(p);
    p = end;
    const std::string_view v(value);
    if (v.size() >= 3 && v.substr(0, 3) == JSON_BASE64_MAGIC) {
      kind = ftaBlob;
      // Inlined blobs keep the quoted original text, magic included; other modes store the decoded
      // bytes, and a bad payload reports the position of the opening quote.
      if (params == pInlined) {
        value = Quoted(v);
      } else {
        RawUTF8 bytes;
        if (!Base64MagicCheckAndDecode(v, bytes)) InvalidJSON(start);
        value = std::move(bytes);
      }
    } else if (v.size() >= 3 && v.substr(0, 3) == JSON_SQLDATE_MAGIC) {
      kind = ftaDate;
      // The date magic is dropped; the rest is stored raw for pNonQuoted and quoted otherwise.
      value = params == pNonQuoted ? RawUTF8(v.substr(3)) : Quoted(v.substr(3));
    } else {
      kind = ftaString;
      if (params != pNonQuoted) value = Quoted(v);
    }
  } else if (c == '{' || c == '[') {
    // Nested objects and arrays are not decoded: their exact source text from the opening bracket
    // to its matching close is kept, quoted unless pNonQuoted.
    const char* end = GotoNextJSONObjectOrArray(p);
    if (!end) InvalidJSON(p);
    kind = c == '{' ? ftaObject : ftaArray;
    const std::string_view raw(p, static_cast<size_t>(end - p));
    value = params == pNonQuoted ? RawUTF8(raw) : Quoted(raw);
    p = end;
  } else if (std::string_view(p).substr(0, 4) == "null") {
    kind = ftaNull;
    value = "null";
    p += 4;
  } else if (std::string_view(p).substr(0, 4) == "true") {
    kind = ftaBoolean;
    value = "1";
    p += 4;
  } else if (std::string_view(p).substr(0, 5) == "false") {
    kind = ftaBoolean;
    value = "0";
    p += 5;
  } else {
    // Anything else must be a strict JSON number, stored exactly as written.
    const char* end = ScanNumber(p);
    if (!end) InvalidJSON(p);
    kind = ftaNumber;
    value.assign(p, static_cast<size_t>(end - p));
    p = end;
  }
  // The three vectors grow together and FieldCount follows them, so index i names, values and
  // types the same field.
  FieldNames.push_back(std::move(name));
  FieldValues.push_back(std::move(value));
  FieldTypeApproximation.push_back(kind);
  ++FieldCount;
}

void TJSONObjectDecoder::Decode(std::string_view json, TJSONObjectDecoderParams params, TID rowID,
                                bool replaceRowIDWithID, const TSQLRecordProperties* table) {
  Clear();
  InlinedParams = params == pInlined;
  // The scanners walk NUL-terminated char pointers and a string_view need not end in NUL, so the
  // text is copied; every pointer below points into copy and is valid only during this call.
  const RawUTF8 copy(json);  // NUL-terminated private text
  const char* p = SkipBlanks(copy.c_str());
  // One leading "[" is skipped, so a one-element array body decodes like its object.
  if (*p == '[') p = SkipBlanks(p + 1);
  if (*p != '{') InvalidJSON(p);
  p = SkipBlanks(p + 1);
  // An addressed row's id becomes field 0 before any member is read.
  if (rowID > 0) {
    FieldNames.push_back(replaceRowIDWithID ? "ID" : "RowID");
    FieldValues.push_back(std::to_string(rowID));
    FieldTypeApproximation.push_back(ftaNumber);
    FieldCount = 1;
  }
  // "{}" yields no members; with rowID > 0 FieldCount stays 1.
  if (*p == '}') return;
  while (true) {
    if (*p != '"') InvalidJSON(p);
    RawUTF8 name;
    const char* end = ScanString(p, name);
    if (!end) InvalidJSON(p);
    p = SkipBlanks(end);
    if (*p != ':') InvalidJSON(p);
    p = SkipBlanks(p + 1);
    // Row-ID members skip the table and identifier checks, and their value must be a number.
    if (IsRowIDName(name)) {
      const char* numEnd = ScanNumber(p);
      if (!numEnd) InvalidJSON(p);
      const TID id = GetInt64(RawUTF8(p, static_cast<size_t>(numEnd - p)).c_str());
      if (rowID > 0) {
        // A body naming another row than the one addressed would update the wrong record.
        if (id != rowID)
          throw EParsingException("TJSONObjectDecoder: ID=% does not match the row %", id, rowID);
        // A matching id member is passed over, not added, since field 0 already holds it.
        p = numEnd;
      } else {
        if (replaceRowIDWithID) name = "ID";
        // AddValue rescans the same number from p, so the stored value and DecodedRowID come from
        // the same text.
        AddValue(std::move(name), p, params);
        DecodedRowID = id;
      }
    } else {
      // With a table, any name absent from its Fields raises, so only column names reach the SQL
      // text.
      if (table && table->Fields.IndexByName(name) < 0)
        throw EParsingException("TJSONObjectDecoder: unknown field % in %", name,
                                table->SQLTableName);
      if (!table) {
        // Without a table to check against, a name is still only ever a plain identifier.
        for (char ch : name)
          if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || IsDigitChar(ch) ||
                ch == '_'))
            throw EParsingException("TJSONObjectDecoder: invalid field name %", name);
      }
      AddValue(std::move(name), p, params);
    }
    // After each value only "," or the closing "}" may follow; nothing after that "}" is read.
    p = SkipBlanks(p);
    if (*p == '}') return;
    if (*p != ',') InvalidJSON(p);
    p = SkipBlanks(p + 1);
  }
}

void TJSONObjectDecoder::Decode(std::string_view json, const std::vector<RawUTF8>& fieldNames,
                                TJSONObjectDecoderParams params, TID rowID,
                                bool replaceRowIDWithID) {
  Clear();
  InlinedParams = params == pInlined;
  if (fieldNames.size() > MAX_JSONOBJECTDECODER_FIELDS)
    throw EParsingException("Too many inlines in TJSONObjectDecoder");
  if (rowID != 0) throw EParsingException("TJSONObjectDecoder(expanded) won't handle RowID");
  const RawUTF8 copy(json);
  const char* p = SkipBlanks(copy.c_str());
  if (*p != '[') InvalidJSON(p);
  p = SkipBlanks(p + 1);
  // Values are matched to fieldNames by position; a missing value fails on the expected "," and an
  // extra one on the final "]".
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    if (i > 0) {
      if (*p != ',') InvalidJSON(p);
      p = SkipBlanks(p + 1);
    }
    AddValue(fieldNames[i], p, params);
    // DecodedRowID is read back from the stored value text.
    if (IsRowIDName(fieldNames[i])) DecodedRowID = GetInt64(FieldValues.back().c_str());
    p = SkipBlanks(p);
  }
  if (*p != ']') InvalidJSON(p);
}

RawUTF8 TJSONObjectDecoder::EncodeAsSQLPrepared(std::string_view tableName, TSQLOccasion occasion,
                                                std::string_view updateIDFieldName,
                                                TSQLRestBatchOptions batchOptions) const {
  RawUTF8 sql;
  // boInsertOrIgnore is tested first, so with both options set "insert or ignore" wins.
  if (occasion == soInsert) {
    if (batchOptions.Has(boInsertOrIgnore))
      sql = "insert or ignore into ";
    else if (batchOptions.Has(boInsertOrReplace))
      sql = "insert or replace into ";
    else
      sql = "insert into ";
    sql += tableName;
    if (FieldCount == 0) {
      sql += " default values";
      return sql;
    }
    sql += " (";
    for (int i = 0; i < FieldCount; ++i) {
      if (i) sql += ',';
      sql += FieldNames[i];
    }
    sql += ") values (";
    // One "?" per field in FieldNames order, so binders must pass FieldValues in that same order.
    for (int i = 0; i < FieldCount; ++i) sql += i ? ",?" : "?";
    sql += ')';
    return sql;
  }
  if (occasion == soUpdate) {
    if (FieldCount == 0) throw EORMException("Invalid EncodeAsSQLPrepared(0)");
    sql = "update ";
    sql += tableName;
    sql += " set ";
    for (int i = 0; i < FieldCount; ++i) {
      if (i) sql += ',';
      sql += FieldNames[i];
      sql += "=?";
    }
    sql += " where ";
    sql += updateIDFieldName;
    // The update form has FieldCount + 1 placeholders, the last one for the row id.
    sql += "=?";
    return sql;
  }
  throw EORMException("Invalid EncodeAsSQLPrepared() call");
}

RawUTF8 TJSONObjectDecoder::EncodeAsSQL(bool update) const {
  RawUTF8 sql;
  // With InlinedParams each already formed value text is wrapped as ":(v):"; otherwise it goes in
  // unchanged.
  auto addValue = [&](int i) {
    if (InlinedParams) {
      sql += ":(";
      sql += FieldValues[i];
      sql += "):";
    } else {
      sql += FieldValues[i];
    }
  };
  if (update) {
    bool first = true;
    for (int i = 0; i < FieldCount; ++i) {
      // Row-ID fields are left out of the set list, so the id is never assigned here.
      if (IsRowIDName(FieldNames[i])) continue;
      if (!first) sql += ',';
      first = false;
      sql += FieldNames[i];
      sql += '=';
      addValue(i);
    }
    return sql;
  }
  sql = " (";
  for (int i = 0; i < FieldCount; ++i) {
    if (i) sql += ',';
    sql += FieldNames[i];
  }
  sql += ") VALUES (";
  for (int i = 0; i < FieldCount; ++i) {
    if (i) sql += ',';
    addValue(i);
  }
  sql += ')';
  return sql;
}

// Each value is written as a JSON string of its SQL-ready text, so a number 5 becomes "5" and a
// quoted string keeps its single quotes.
RawUTF8 TJSONObjectDecoder::EncodeAsJSON() const {
  auto w = TTextWriter::CreateOwnedStream();
  w->Add('{');
  for (int i = 0; i < FieldCount; ++i) {
    if (i) w->Add(',');
    w->Add('"');
    w->AddJSONEscapeString(FieldNames[i]);
    w->AddShort("\":\"");
    w->AddJSONEscapeString(FieldValues[i]);
    w->Add('"');
  }
  w->Add('}');
  return w->Text();
}

// A linear scan; with duplicate names the first index wins.
int TJSONObjectDecoder::FindFieldName(std::string_view name) const {
  for (int i = 0; i < FieldCount; ++i)
    if (IdemPropNameU(FieldNames[i], name)) return i;
  return -1;
}

void TJSONObjectDecoder::AddFieldValue(const RawUTF8& name, const RawUTF8& value,
                                       TJSONObjectDecoderFieldType kind) {
  // Checked before adding, so this path lets the count reach 64.
  if (FieldCount >= MAX_JSONOBJECTDECODER_FIELDS)
    throw EParsingException("Too many fields for TJSONObjectDecoder.AddField(%)", name);
  FieldNames.push_back(name);
  FieldValues.push_back(value);
  FieldTypeApproximation.push_back(kind);
  ++FieldCount;
}

bool TJSONObjectDecoder::SameFieldNames(const std::vector<RawUTF8>& names) const {
  // Requires the same count and each name equal at the same position through IdemPropNameU, so
  // order matters.
  if (static_cast<int>(names.size()) != FieldCount) return false;
  for (int i = 0; i < FieldCount; ++i)
    if (!IdemPropNameU(names[i], FieldNames[i])) return false;
  return true;
}

void TJSONObjectDecoder::AssignFieldNamesTo(std::vector<RawUTF8>& names) const {
  // Copies only the first FieldCount names.
  names.assign(FieldNames.begin(), FieldNames.begin() + FieldCount);
}

}  // namespace tarkun
