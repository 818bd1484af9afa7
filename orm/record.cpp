// Record classes and their metadata: kinds, descriptors, TSQLRecord and TSQLRecordProperties.
#include "orm/record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/core.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Column kinds

namespace {

// One row of the per-kind table below, which is indexed by TSQLFieldType, so its rows must stay in
// the enum's order. Name is the kind as spelled in error messages, SQLite3 is the fragment written
// after a column name, and DB is the storage type a descriptor is given at construction. The kinds
// sftUnknown and sftMany have an empty fragment, so no column is produced for them.
struct TKindInfo {
  std::string_view Name;
  // Each non-empty fragment starts with a space and ends with ", ". Callers can then splice it
  // between a column name and the next column, or turn the comma into another terminator.
  std::string_view SQLite3;  // fragment after the column name in CREATE TABLE
  // Copied into TSQLPropInfo::SQLDBFieldType by the descriptor constructor through
  // SQLFieldTypeToDBField.
  TSQLDBFieldType DB;
};

// Indexed by TSQLFieldType.
constexpr TKindInfo kKinds[SQLFIELDTYPE_COUNT] = {
    {"sftUnknown", "", ftUnknown},
    {"sftAnsiText", " TEXT COLLATE NOCASE, ", ftUTF8},
    {"sftUTF8Text", " TEXT COLLATE SYSTEMNOCASE, ", ftUTF8},
    {"sftEnumerate", " INTEGER, ", ftInt64},
    {"sftSet", " INTEGER, ", ftInt64},
    {"sftInteger", " INTEGER, ", ftInt64},
    {"sftID", " INTEGER, ", ftInt64},
    {"sftRecord", " INTEGER, ", ftInt64},
    {"sftBoolean", " INTEGER, ", ftInt64},
    {"sftFloat", " FLOAT, ", ftDouble},
    {"sftDateTime", " TEXT COLLATE ISO8601, ", ftDate},
    {"sftTimeLog", " INTEGER, ", ftInt64},
    {"sftCurrency", " FLOAT, ", ftCurrency},
    {"sftObject", " TEXT COLLATE BINARY, ", ftUTF8},
    {"sftVariant", " TEXT COLLATE BINARY, ", ftUTF8},
    {"sftNullable", " TEXT COLLATE NOCASE, ", ftNull},
    {"sftBlob", " BLOB, ", ftBlob},
    {"sftBlobDynArray", " BLOB, ", ftBlob},
    {"sftBlobCustom", " BLOB, ", ftBlob},
    {"sftUTF8Custom", " TEXT COLLATE NOCASE, ", ftUTF8},
    {"sftMany", "", ftUnknown},
    {"sftModTime", " INTEGER, ", ftInt64},
    {"sftCreateTime", " INTEGER, ", ftInt64},
    {"sftTID", " INTEGER, ", ftInt64},
    {"sftRecordVersion", " INTEGER, ", ftInt64},
    {"sftSessionUserID", " INTEGER, ", ftInt64},
    {"sftDateTimeMS", " TEXT COLLATE ISO8601, ", ftDate},
    {"sftUnixTime", " INTEGER, ", ftInt64},
};

// Returns exactly -1, 0 or 1 using only operator<. There is no subtraction, so 64-bit values
// cannot overflow. A NaN double compares as 0 against anything.
template <typename T>
int Compare3(const T& a, const T& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The ordering shared by every descriptor: the same record is equal, a missing one first.
bool ComparePrecheck(const TSQLRecord* item1, const TSQLRecord* item2, int& result) {
  // The same pointer, which includes both being null, is equal without reading any value.
  if (item1 == item2) {
    result = 0;
    return true;
  }
  // A missing record sorts before any present one.
  if (!item1) {
    result = -1;
    return true;
  }
  if (!item2) {
    result = 1;
    return true;
  }
  // False means both records exist and are distinct, so the caller must compare the stored values
  // itself.
  return false;
}

// Case-insensitive text order: code points are compared after upper-casing the ASCII and
// Latin-1 letters (U+00E0..U+00FE but U+00F7 map to U+00C0..U+00DE). Bytes that do not form a
// valid UTF-8 sequence count as the code point of the byte itself.
uint32_t NextUpperCodePoint(std::string_view s, size_t& i) {
  // Reads the lead byte and advances past it. Continuation bytes are consumed only below, and only
  // when they are all valid.
  const unsigned char c = static_cast<unsigned char>(s[i++]);
  uint32_t cp = c;
  int extra = 0;
  // C0 and C1 are not accepted as lead bytes, so they fall through as single raw bytes, like any
  // other byte outside C2..F4.
  if (c >= 0xC2 && c <= 0xDF) {
    cp = c & 0x1F;
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = c & 0x0F;
    extra = 2;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp = c & 0x07;
    extra = 3;
  }
  // Decodes only when all continuation bytes fit in the text. A sequence cut off at the end keeps
  // the lead byte's own value.
  if (extra && i + extra <= s.size()) {
    uint32_t v = cp;
    bool ok = true;
    for (int k = 0; k < extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      // A byte that is not 10xxxxxx stops decoding. Index i has not moved past it, so the next
      // call reads it again as a fresh character.
      if ((d & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      v = (v << 6) | (d & 0x3F);
    }
    // Example: bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, and i advances by one more byte, two
    // bytes in all.
    if (ok) {
      cp = v;
      i += extra;
    } else {
      // On a bad sequence only the lead byte is consumed, and it counts as its own value. For
      // example, a lone 0xC3 compares as U+00C3.
      cp = c;
    }
  } else if (extra) {
    cp = c;
  }
  // Only a..z and U+00E0..U+00FE (except U+00F7) are shifted down by 0x20. For example, 0xE9
  // becomes 0xC9, and U+00FF and all other scripts stay as they are. This also applies to stray
  // raw bytes: a lone 0xE9 byte matches U+00C9.
  if ((cp >= 'a' && cp <= 'z') || (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) cp -= 0x20;
  return cp;
}

// Walks both texts one code point at a time, so order follows code points and not raw bytes.
// Example: "abc" against "ABD" matches A and B, then C < D, giving -1.
int UTF8ICompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint32_t ca = NextUpperCodePoint(a, i);
    const uint32_t cb = NextUpperCodePoint(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // One text ran out first. The longer text sorts after its prefix, so "ab" < "abc".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The UTF-8 bytes of the upper-cased code points of at most the first `maxBytes` bytes. Texts
// that UTF8ICompare finds equal give the same bytes (a stray byte is written as the code point
// it compares as), so hashes agree with the comparison.
RawUTF8 UTF8UpperBytes(std::string_view s, size_t maxBytes) {
  // The cut is by bytes, so it may split a character. The split lead byte is then written as the
  // code point it compares as, so the result still matches UTF8ICompare for the kept bytes.
  s = s.substr(0, maxBytes);
  RawUTF8 r;
  // Only a capacity hint: raw bytes at or above 0x80 grow to two bytes when rewritten.
  r.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) AppendUTF8(r, NextUpperCodePoint(s, i));
  return r;
}

// Reassigns only when trimming removed something, so an already trimmed value is not copied.
void TrimInPlace(RawUTF8& s) {
  // The view points into s. The new RawUTF8 is built from it before s is overwritten.
  const std::string_view trimmed = TrimAscii(s);
  if (trimmed.size() != s.size()) s = RawUTF8(trimmed);
}

}  // namespace

// A kind outside the table gives an empty name instead of reading past the array. The same guard
// is used by the two lookups below.
std::string_view SQLFieldTypeName(TSQLFieldType kind) {
  return kind < SQLFIELDTYPE_COUNT ? kKinds[kind].Name : std::string_view();
}

std::string_view SQLFieldTypeToSQLite3(TSQLFieldType kind) {
  return kind < SQLFIELDTYPE_COUNT ? kKinds[kind].SQLite3 : std::string_view();
}

// Out-of-range kinds map to ftUnknown.
TSQLDBFieldType SQLFieldTypeToDBField(TSQLFieldType kind) {
  return kind < SQLFIELDTYPE_COUNT ? kKinds[kind].DB : ftUnknown;
}

// ---------------------------------------------------------------------------------------------
// Descriptors

TSQLPropInfo::TSQLPropInfo(const RawUTF8& name, TSQLFieldType kind,
                           TSQLPropInfoAttributes attributes, int32_t fieldWidth,
                           int32_t propertyIndex)
    : Name(name),
      NameUnflattened(name),
      SQLFieldType(kind),
      SQLFieldTypeStored(kind),
      SQLDBFieldType(SQLFieldTypeToDBField(kind)),
      Attributes(attributes),
      FieldWidth(fieldWidth),
      PropertyIndex(propertyIndex) {}

// Example: "First_Name" is shown as "First Name".
RawUTF8 TSQLPropInfo::GetNameDisplay() const {
  RawUTF8 r = Name;
  std::replace(r.begin(), r.end(), '_', ' ');
  return r;
}

// Generic hash of the text form from GetValue, using crc32c with seed 0. The caseInsensitive flag
// is ignored here, so only overriding descriptors hash case-insensitively.
uint32_t TSQLPropInfo::GetHash(const TSQLRecord& instance, bool caseInsensitive) const {
  const RawUTF8 v = GetValue(instance);
  return crc32c(0, v);
}

// RawUTF8

void TSQLPropInfoRTTIRawUTF8::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                          bool* wasString) const {
  // Copies the stored text. wasString tells the caller the value must be quoted.
  value = Ref(instance);
  if (wasString) *wasString = true;
}

void TSQLPropInfoRTTIRawUTF8::SetValue(TSQLRecord& instance, const char* value,
                                       bool wasString) const {
  // A null pointer clears the field instead of being read.
  if (value)
    Ref(instance).assign(value);
  else
    Ref(instance).clear();
}

void TSQLPropInfoRTTIRawUTF8::SetValueVar(TSQLRecord& instance, const RawUTF8& value,
                                          bool wasString) const {
  Ref(instance) = value;
}

void TSQLPropInfoRTTIRawUTF8::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  // Written as a JSON string: the escaped text between double quotes.
  writer.Add('"');
  writer.AddJSONEscapeString(Ref(instance));
  writer.Add('"');
}

// Null or identical records are ordered by ComparePrecheck before any text is read.
int TSQLPropInfoRTTIRawUTF8::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                          bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  const RawUTF8& a = Ref(*item1);
  const RawUTF8& b = Ref(*item2);
  // The case-insensitive order comes from UTF8ICompare. Otherwise std::string compares bytes, and
  // the result is normalised to -1/0/1 below.
  if (caseInsensitive) return UTF8ICompare(a, b);
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The hash must agree with CompareValue: texts equal under the case-insensitive order must hash
// the same. That is why the upper-cased bytes are hashed rather than the raw text.
uint32_t TSQLPropInfoRTTIRawUTF8::GetHash(const TSQLRecord& instance, bool caseInsensitive) const {
  const RawUTF8& v = Ref(instance);
  // Case-sensitive equality means identical bytes, so the raw text is hashed.
  if (!caseInsensitive) return crc32c(0, v);
  // Only the first 250 bytes count, so that long texts hash in bounded time.
  return crc32c(0, UTF8UpperBytes(v, 250));
}

// RawBlob

void TSQLPropInfoRTTIRawBlob::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                          bool* wasString) const {
  // Hands out the stored bytes unchanged, flagged as a string.
  value = Ref(instance);
  if (wasString) *wasString = true;
}

void TSQLPropInfoRTTIRawBlob::SetValue(TSQLRecord& instance, const char* value,
                                       bool wasString) const {
  // Null clears the blob.
  if (!value) {
    Ref(instance).clear();
    return;
  }
  // Routed through SetValueVar, so text from both entry points is converted the same way.
  SetValueVar(instance, RawUTF8(value), wasString);
}

void TSQLPropInfoRTTIRawBlob::SetValueVar(TSQLRecord& instance, const RawUTF8& value,
                                          bool wasString) const {
  // Stores what BlobToTSQLRawBlob makes of the incoming text, not the text itself.
  Ref(instance) = BlobToTSQLRawBlob(value);
}

void TSQLPropInfoRTTIRawBlob::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  const RawUTF8& v = Ref(instance);
  // JSON carries the blob's raw bytes as Base64.
  writer.WrBase64(v.data(), v.size(), true);
}

// Blobs are always compared bytewise. caseInsensitive is ignored.
int TSQLPropInfoRTTIRawBlob::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                          bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  const int c = Ref(*item1).compare(Ref(*item2));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Int32 / Set

void TSQLPropInfoRTTIInt32::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                        bool* wasString) const {
  // Decimal text with wasString false, so it is written unquoted.
  value = Int32ToUtf8(Ref(instance));
  if (wasString) *wasString = false;
}

void TSQLPropInfoRTTIInt32::SetValue(TSQLRecord& instance, const char* value,
                                     bool wasString) const {
  Ref(instance) = GetInteger(value);
}

// Normalises by parsing with the same GetInteger used by SetValue and printing again. Text handed
// on therefore matches what a record would hold after SetValue.
void TSQLPropInfoRTTIInt32::NormalizeValue(RawUTF8& value) const {
  value = Int32ToUtf8(GetInteger(value.c_str()));
}

void TSQLPropInfoRTTIInt32::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  writer.Add(Ref(instance));
}

int TSQLPropInfoRTTIInt32::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                        bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  return Compare3(Ref(*item1), Ref(*item2));
}

// Enumerations and booleans

void TSQLPropInfoRTTIEnum::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                       bool* wasString) const {
  // Enumerations are carried as their ordinal number, not as a name.
  value = Int32ToUtf8(Ref(instance));
  if (wasString) *wasString = false;
}

void TSQLPropInfoRTTIEnum::SetValue(TSQLRecord& instance, const char* value, bool wasString) const {
  // Text is read back as a number, so only ordinals round-trip.
  Ref(instance) = GetInteger(value);
}

void TSQLPropInfoRTTIEnum::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  writer.Add(Ref(instance));
}

int TSQLPropInfoRTTIEnum::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                       bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  return Compare3(Ref(*item1), Ref(*item2));
}

void TSQLPropInfoRTTIBoolean::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                          bool* wasString) const {
  // The text form is "1"/"0", while GetJSONValues writes true/false.
  value = Ref(instance) ? "1" : "0";
  if (wasString) *wasString = false;
}

void TSQLPropInfoRTTIBoolean::SetValue(TSQLRecord& instance, const char* value,
                                       bool wasString) const {
  // A null value means false.
  if (!value) {
    Ref(instance) = false;
    return;
  }
  // Numbers as written by SQL engines, true/false as written in JSON.
  if ((*value >= '0' && *value <= '9') || *value == '-')
    Ref(instance) = GetInt64(value) != 0;
  else
    Ref(instance) = GetBoolean(value);
}

// JSON uses the literals true/false, unlike the "1"/"0" text form.
void TSQLPropInfoRTTIBoolean::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  if (Ref(instance))
    writer.AddString("true");
  else
    writer.AddString("false");
}

int TSQLPropInfoRTTIBoolean::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                          bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  return Compare3(Ref(*item1), Ref(*item2));
}

// Int64 family

std::string_view TSQLPropInfoRTTIInt64::ClassName() const {
  // One descriptor type serves the whole 64-bit family, so the reported class name is chosen by
  // the stored kind. sftSessionUserID falls to the default name here, although
  // GetSQLFieldRTTITypeName gives it its own type name.
  switch (SQLFieldType) {
    case sftTID:
      return "TSQLPropInfoRTTITID";
    case sftRecord:
      return "TSQLPropInfoRTTIRecordReference";
    case sftRecordVersion:
      return "TSQLPropInfoRTTIRecordVersion";
    case sftTimeLog:
    case sftModTime:
    case sftCreateTime:
      return "TSQLPropInfoRTTITimeLog";
    case sftUnixTime:
      return "TSQLPropInfoRTTIUnixTime";
    default:
      return "TSQLPropInfoRTTIInt64";
  }
}

RawUTF8 TSQLPropInfoRTTIInt64::GetSQLFieldRTTITypeName() const {
  // Plain 64-bit kinds such as sftInteger fall to the default "Int64".
  switch (SQLFieldType) {
    case sftTID:
      return "TID";
    case sftRecord:
      return "TRecordReference";
    case sftRecordVersion:
      return "TRecordVersion";
    case sftTimeLog:
      return "TTimeLog";
    case sftModTime:
      return "TModTime";
    case sftCreateTime:
      return "TCreateTime";
    case sftUnixTime:
      return "TUnixTime";
    case sftSessionUserID:
      return "TSessionUserID";
    default:
      return "Int64";
  }
}

void TSQLPropInfoRTTIInt64::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                        bool* wasString) const {
  // Written as signed 64-bit decimal text, unquoted.
  value = Int64ToUtf8(Ref(instance));
  if (wasString) *wasString = false;
}

void TSQLPropInfoRTTIInt64::SetValue(TSQLRecord& instance, const char* value,
                                     bool wasString) const {
  Ref(instance) = GetInt64(value);
}

// Parse-and-print round trip with GetInt64, matching SetValue.
void TSQLPropInfoRTTIInt64::NormalizeValue(RawUTF8& value) const {
  value = Int64ToUtf8(GetInt64(value.c_str()));
}

void TSQLPropInfoRTTIInt64::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  // The cast selects the signed 64-bit overload of Add, whatever alias the field's storage uses.
  writer.Add(static_cast<int64_t>(Ref(instance)));
}

int TSQLPropInfoRTTIInt64::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                        bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  return Compare3(Ref(*item1), Ref(*item2));
}

// An ID column reports the name of the class it refers to as its type. RefersTo must therefore be
// set for every such descriptor.
RawUTF8 TSQLPropInfoRTTIID::GetSQLFieldRTTITypeName() const { return RefersTo->Name(); }

void TSQLPropInfoRTTIID::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  writer.AddQ(static_cast<uint64_t>(Ref(instance)));
}

// Double and dates

void TSQLPropInfoRTTIDouble::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                         bool* wasString) const {
  // Unquoted decimal text from DoubleToStr.
  value = DoubleToStr(Ref(instance));
  if (wasString) *wasString = false;
}

void TSQLPropInfoRTTIDouble::SetValue(TSQLRecord& instance, const char* value,
                                      bool wasString) const {
  Ref(instance) = GetExtended(value);
}

// Parse with GetExtended as SetValue does, then print again.
void TSQLPropInfoRTTIDouble::NormalizeValue(RawUTF8& value) const {
  value = DoubleToStr(GetExtended(value.c_str()));
}

void TSQLPropInfoRTTIDouble::GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const {
  writer.AddDouble(Ref(instance));
}

int TSQLPropInfoRTTIDouble::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                         bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  return Compare3(Ref(*item1), Ref(*item2));
}

void TSQLPropInfoRTTIDateTime::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                           bool* wasString) const {
  // ISO 8601 text with 'T' between date and time. Milliseconds are included only for
  // sftDateTimeMS. wasString is true, so the text gets quoted.
  value = DateTimeToIso8601(Ref(instance), true, 'T', SQLFieldType == sftDateTimeMS);
  if (wasString) *wasString = true;
}

void TSQLPropInfoRTTIDateTime::SetValue(TSQLRecord& instance, const char* value,
                                        bool wasString) const {
  // Null stores 0.
  Ref(instance) = value ? Iso8601ToDateTimePUTF8Char(value) : 0;
}

void TSQLPropInfoRTTIDateTime::GetJSONValues(const TSQLRecord& instance,
                                             TTextWriter& writer) const {
  // Dates go out as a quoted string, with milliseconds only for sftDateTimeMS.
  writer.Add('"');
  writer.AddDateTime(Ref(instance), SQLFieldType == sftDateTimeMS);
  writer.Add('"');
}

// Currency

void TSQLPropInfoRTTICurrency::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                           bool* wasString) const {
  // Text form of the scaled 64-bit Value, not of a floating-point number.
  value = Curr64ToStr(Ref(instance).Value);
  if (wasString) *wasString = false;
}

void TSQLPropInfoRTTICurrency::SetValue(TSQLRecord& instance, const char* value,
                                        bool wasString) const {
  // Null stores 0.
  Ref(instance).Value = value ? StrToCurr64(value) : 0;
}

void TSQLPropInfoRTTICurrency::NormalizeValue(RawUTF8& value) const {
  value = Curr64ToStr(StrToCurr64(value.c_str()));
}

void TSQLPropInfoRTTICurrency::GetJSONValues(const TSQLRecord& instance,
                                             TTextWriter& writer) const {
  writer.AddCurr64(Ref(instance).Value);
}

int TSQLPropInfoRTTICurrency::CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                                           bool caseInsensitive) const {
  int r;
  if (ComparePrecheck(item1, item2, r)) return r;
  // Compares the raw scaled integers, so the order matches numeric order without rounding.
  return Compare3(Ref(*item1).Value, Ref(*item2).Value);
}

// Dynamic arrays

template <typename E>
std::vector<E> DynArrayFromJSON(const char* json) {
  // Parses a JSON array into a vector. Null text, text not starting with '[' after blanks, and
  // "[]" all give an empty vector.
  std::vector<E> result;
  if (!json) return result;
  RawUTF8 buffer(json);  // the reader unescapes in place
  char* p = buffer.data();
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  if (*p != '[') return result;
  ++p;
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  if (*p == ']') return result;
  // Each round reads one element. GetJSONField reports the character that ended it in end, and the
  // position after it in next.
  while (p) {
    bool wasString = false;
    char end = 0;
    char* next = nullptr;
    char* value = GetJSONField(p, next, &wasString, &end);
    if (!value && end == 0) break;  // the text ended without a value
    if constexpr (std::is_same_v<E, RawUTF8>)
      result.push_back(value ? RawUTF8(value) : RawUTF8());
    else if constexpr (std::is_same_v<E, double>)
      result.push_back(GetExtended(value));
    else
      result.push_back(static_cast<E>(GetInt64(value)));
    // Anything but a comma, normally ']', ends the array, and values read so far are kept.
    // Example: "[1, 2]" reads 1 (end ','), then 2 (end ']'), giving {1, 2}.
    if (end != ',') break;
    p = next;
  }
  return result;
}
// Only these four element types are instantiated for use by other files.
template std::vector<int32_t> DynArrayFromJSON<int32_t>(const char*);
template std::vector<int64_t> DynArrayFromJSON<int64_t>(const char*);
template std::vector<double> DynArrayFromJSON<double>(const char*);
template std::vector<RawUTF8> DynArrayFromJSON<RawUTF8>(const char*);

// ---------------------------------------------------------------------------------------------
// TSQLRecordClass

TSQLRecordClass::TSQLRecordClass(std::string_view name, const TSQLRecordClass* parent,
                                 TFactory factory, TColumnsFn columns,
                                 TPropsHook registerCustomProperties, TPropsHook defineModel,
                                 TInitializeTableHook initializeTable)
    : fName(name),
      fParent(parent),
      fFactory(factory),
      fColumns(columns),
      fRegisterCustomProperties(registerCustomProperties),
      fDefineModel(defineModel),
      fInitializeTable(initializeTable) {}

TSQLRecordClass::~TSQLRecordClass() = default;

// Walks the parent chain starting with this class, so every class inherits from itself.
bool TSQLRecordClass::InheritsFrom(const TSQLRecordClass& ancestor) const {
  for (const TSQLRecordClass* c = this; c; c = c->fParent)
    if (c == &ancestor) return true;
  return false;
}

TSQLRecordProperties& TSQLRecordClass::RecordProps() const {
  // Fast path without the lock. The acquire load pairs with the release store below, so a non-null
  // pointer always shows a fully built object.
  TSQLRecordProperties* props = fProps.load(std::memory_order_acquire);
  if (props) return *props;
  // Serialises builders. The second load catches a build done by another thread while this one
  // waited.
  std::lock_guard<std::mutex> guard(fPropsLock);
  props = fProps.load(std::memory_order_relaxed);
  if (!props) {
    // Built completely before it is published: a class whose metadata raises stays unbuilt.
    auto built = std::make_unique<TSQLRecordProperties>(this);
    // If this throws, the unique_ptr frees the partial object and fProps stays null. A later call
    // then tries again.
    InternalDefineModel(*built);
    props = built.get();
    // The class owns the properties for its whole lifetime, so the returned reference stays valid.
    fPropsOwner = std::move(built);
    fProps.store(props, std::memory_order_release);
  }
  return *props;
}

const RawUTF8& TSQLRecordClass::SQLTableName() const { return RecordProps().SQLTableName; }

// ---------------------------------------------------------------------------------------------
// TSQLRecord

const TSQLRecordClass& TSQLRecord::Class() {
  // Function-local static, constructed once even under concurrent first calls. It is the root
  // class: no parent and no column function.
  static const TSQLRecordClass info(
      "TSQLRecord", nullptr,
      []() -> std::unique_ptr<TSQLRecord> { return std::make_unique<TSQLRecord>(); }, nullptr,
      &TSQLRecord::InternalRegisterCustomProperties, &TSQLRecord::InternalDefineModel,
      &TSQLRecord::InitializeTable);
  return info;
}

// Goes through the instance's class, so a subclass gets its own properties.
TSQLRecordProperties& TSQLRecord::RecordProps() const { return RecordClass().RecordProps(); }

const RawUTF8& TSQLRecord::SQLTableName() const { return RecordProps().SQLTableName; }

RawUTF8 TSQLRecord::ClassName() const { return RecordClass().Name(); }

// Asks the server for the indexes a table needs. An empty fieldName covers the whole table, while
// a named field limits the work to that field (or to ID for "ID"/"RowID").
void TSQLRecord::InitializeTable(const TSQLRecordClass& table, IInitializeTableServer* server,
                                 const RawUTF8& fieldName, TSQLInitializeTableOptions options) {
  if (!server) return;
  // The sum equals options only when every no-index flag is already set, so there is nothing to
  // create.
  if ((options + INITIALIZETABLE_NOINDEX) == options) return;  // every index option set
  const bool isRowID = IdemPropNameU(fieldName, "ID") || IdemPropNameU(fieldName, "RowID");
  // The ID index is made for a whole-table call or when ID/RowID was named, unless itoNoIndex4ID
  // is set.
  if (!options.Has(itoNoIndex4ID) && (fieldName.empty() || isRowID))
    server->CreateSQLIndex(table, "ID", true);
  const TSQLRecordProperties& props = table.RecordProps();
  for (int i = 0; i < props.Fields.Count(); ++i) {
    const TSQLPropInfo& f = props.Fields[i];
    if (!fieldName.empty() && !IdemPropNameU(fieldName, f.Name)) continue;
    bool index = false;
    // Unique columns get an index unless itoNoIndex4UniqueField is set. Reference-like kinds below
    // add their own reasons.
    if (props.IsUniqueFieldsBits.test(i) && !options.Has(itoNoIndex4UniqueField)) index = true;
    switch (f.SQLFieldType) {
      case sftRecord:
        index |= !options.Has(itoNoIndex4RecordReference);
        break;
      case sftRecordVersion:
        index |= !options.Has(itoNoIndex4RecordVersion);
        break;
      case sftID:
        index |= !options.Has(itoNoIndex4NestedRecord);
        break;
      case sftTID:
        index |= !options.Has(itoNoIndex4TID);
        break;
      default:
        break;
    }
    // At most one index per column, even when a column is both unique and a reference.
    if (index) server->CreateSQLIndex(table, f.Name, false);
  }
}

// Builds a fresh instance through the class factory, then copies ID and each copiable field.
// sftMany and sftUnknown columns are never copiable, so they keep the new instance's defaults.
std::unique_ptr<TSQLRecord> TSQLRecord::CreateCopy() const {
  std::unique_ptr<TSQLRecord> copy = RecordClass().CreateInstance();
  copy->ID = ID;
  for (TSQLPropInfo* f : RecordProps().CopiableFields) f->CopyValue(*this, *copy);
  return copy;
}

// Applies only fkTrim entries. Other kinds, such as fkValidateUnique, are skipped here.
void TSQLRecord::Filter() {
  TSQLRecordProperties& props = RecordProps();
  for (int i = 0; i < props.Fields.Count(); ++i)
    for (const TSQLFilterOrValidate& f : props.Filters[i])
      if (f.Kind == fkTrim) {
        // Trimming goes through the text form: read, trim, then store back as a string.
        RawUTF8 v = props.Fields[i].GetValue(*this);
        TrimInPlace(v);
        props.Fields[i].SetValueVar(*this, v, true);
      }
}

// Fills the server-computed columns before a write. ModTime is set on every write and CreateTime
// only when adding. A session user is stamped only for a non-zero ID, so a write without a user
// keeps the stored value.
void TSQLRecord::ComputeFieldsBeforeWrite(TTimeLog serverTime, TID sessionUserID,
                                          TSQLEvent occasion) {
  TSQLRecordProperties& props = RecordProps();
  // Both values are formatted once and reused for each matching column.
  const RawUTF8 now = Int64ToUtf8(serverTime);
  const RawUTF8 user = Int64ToUtf8(sessionUserID);
  for (int i = 0; i < props.Fields.Count(); ++i) {
    const TSQLFieldType k = props.Fields[i].SQLFieldType;
    if (k == sftModTime || (k == sftCreateTime && occasion == seAdd))
      props.Fields[i].SetValueVar(*this, now, false);
    else if (k == sftSessionUserID && sessionUserID != 0)
      props.Fields[i].SetValueVar(*this, user, false);
  }
}

// Writes one record with the columns the writer selects. ColNames entries are written verbatim
// before each value in expanded form. The counter name keeps ColNames aligned, with slot 0 taken
// by the ID when WithID is set.
void TSQLRecord::GetJSONValues(TJSONWriter& writer, TJSONSerializerSQLRecordOptions options) const {
  const TSQLRecordProperties& props = RecordProps();
  const bool expand = writer.Expand();
  size_t name = 0;
  if (expand) {
    writer.Add('{');
    if (writer.WithID() && !writer.ColNames.empty()) writer.AddString(writer.ColNames[name]);
  }
  if (writer.WithID()) {
    // The counter advances in both forms, so the field names that follow still line up after the
    // ID slot.
    ++name;
    writer.Add(static_cast<int64_t>(ID));
    writer.Add(',');
    // With jwoID_str, the expanded form repeats the ID as a JSON string in an extra "ID_str"
    // member.
    if (expand && options.Has(jwoID_str)) {
      writer.AddString("\"ID_str\":\"");
      writer.Add(static_cast<int64_t>(ID));
      writer.Add('"', ',');
    }
  }
  // Columns go out in the writer's order, which is the ascending bit order from CreateJSONWriter.
  for (int f : writer.Fields()) {
    if (expand && name < writer.ColNames.size()) writer.AddString(writer.ColNames[name]);
    ++name;
    props.Fields[f].GetJSONValues(*this, writer);
    writer.Add(',');
  }
  // Every value was followed by a comma, so the last one is removed before closing.
  writer.CancelLastComma();
  if (expand) writer.Add('}');
}

// Writes the row, closes the non-expanded layout with ']' and '}', then flushes.
void TSQLRecord::GetJSONValuesAndFree(TJSONWriter& writer) const {
  GetJSONValues(writer);
  if (!writer.Expand()) writer.Add(']', '}');
  writer.FlushFinal();
}

// The column set is SimpleFieldsBits for the occasion. soUpdate, for example, excludes CreateTime
// columns.
RawUTF8 TSQLRecord::GetJSONValues(bool expand, bool withID, TSQLOccasion occasion) const {
  return GetJSONValues(expand, withID, RecordProps().SimpleFieldsBits[occasion]);
}

RawUTF8 TSQLRecord::GetJSONValues(bool expand, bool withID, const TSQLFieldBits& fields) const {
  // No columns and no ID means nothing to write, so the answer is empty text.
  if (fields.none() && !withID) return RawUTF8();
  std::unique_ptr<TJSONWriter> w =
      RecordProps().CreateJSONWriter(nullptr, expand, withID, fields, 0);
  GetJSONValuesAndFree(*w);
  return w->Text();
}

// BeginProperty decides for each member, ID first, whether it is written. A comma follows each
// member that is written.
void TSQLRecord::WriteJSONProperties(TJSONSerializer& writer,
                                     TTextWriterWriteObjectOptions options) const {
  if (writer.BeginProperty(*this, "ID", options)) {
    writer.Add(static_cast<int64_t>(ID));
    writer.Add(',');
  }
  const TSQLRecordProperties& props = RecordProps();
  for (int i = 0; i < props.Fields.Count(); ++i) {
    const TSQLPropInfo& f = props.Fields[i];
    if (!writer.BeginProperty(*this, f.Name, options)) continue;
    f.GetJSONValues(*this, writer);
    writer.Add(',');
  }
}

// ---------------------------------------------------------------------------------------------
// TSQLPropInfoList

int TSQLPropInfoList::IndexByName(std::string_view name) const {
  // Below five columns a linear scan is used. Otherwise a name-sorted index list is searched.
  const int n = Count();
  if (n < 5) {
    for (int i = 0; i < n; ++i)
      if (IdemPropNameU(List[i]->Name, name)) return i;
    return -1;
  }
  // The sorted order is built once, on the first lookup in a list of five or more. Columns must
  // therefore not be added to such a list after that lookup.
  std::call_once(fOrderOnce, [this, n] {
    fOrderedByName.resize(n);
    for (int i = 0; i < n; ++i) fOrderedByName[i] = i;
    std::sort(fOrderedByName.begin(), fOrderedByName.end(),
              [this](int a, int b) { return StrIComp(List[a]->Name, List[b]->Name) < 0; });
  });
  // Binary search over the sorted indexes. It returns the original position. Example: for {Age,
  // City, Name, Phone, Zip}, "name" hits the middle entry Name at once.
  int lo = 0, hi = n - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = StrIComp(List[fOrderedByName[mid]]->Name, name);
    if (c == 0) return fOrderedByName[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

int TSQLPropInfoList::IndexByNameOrExcept(std::string_view name) const {
  // ID and RowID are not descriptors. -1 here means the row ID, not an error.
  if (IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID")) return -1;
  const int i = IndexByName(name);
  // Any other unknown name throws, with OwnerName naming the class in the message.
  if (i < 0)
    throw EORMException("%.IndexByNameOrExcept(%): unkwnown field in %", "TSQLPropInfoList", name,
                        OwnerName);
  return i;
}

// Unknown names, ID included, give nullptr.
TSQLPropInfo* TSQLPropInfoList::ByName(std::string_view name) const {
  const int i = IndexByName(name);
  return i < 0 ? nullptr : List[i].get();
}

// ---------------------------------------------------------------------------------------------
// TSQLRecordProperties

RawUTF8 GetDisplayNameFromClass(std::string_view name) {
  // Examples: "TSQLRecordPeople" becomes "People", "TSQLPeople" becomes "People", "TQORPeople"
  // becomes "People", and "TPeople" becomes "People". "TSQLRecord" itself becomes "Record".
  // Exactly "TSQL" becomes "SQL", because the TSQL prefix needs more than four characters.
  if (name.size() > 4 && IdemPChar(name, "TSQL")) {
    if (name.size() > 10 && IdemPChar(name.substr(4), "RECORD")) return RawUTF8(name.substr(10));
    return RawUTF8(name.substr(4));
  }
  if (name.size() > 4 && IdemPChar(name, "TQOR")) return RawUTF8(name.substr(4));
  if (!name.empty() && name[0] == 'T') return RawUTF8(name.substr(1));
  return RawUTF8(name);
}

TSQLRecordProperties::TSQLRecordProperties(const TSQLRecordClass* table) : Table(table) {
  // A null class is rejected before any name is read.
  if (!table) throw EModelException("TSQLRecordProperties.Create(nil)");
  const RawUTF8& className = table->Name();
  SQLTableName = GetDisplayNameFromClass(className);
  SQLTableNameUpperWithDot = UpperCaseU(SQLTableName) + ".";
  // Used in IndexByNameOrExcept's message.
  Fields.OwnerName = className;

  // Parents' columns first, each class in declaration order.
  std::vector<const TSQLRecordClass*> chain;
  // The chain is collected leaf-first, then reversed so ancestors' columns come first.
  for (const TSQLRecordClass* c = table; c; c = c->Parent()) chain.push_back(c);
  std::reverse(chain.begin(), chain.end());
  TSQLColumnDecls decls;
  for (const TSQLRecordClass* c : chain) {
    TSQLColumnDecls own = c->DeclaredColumns();
    decls.insert(decls.end(), own.begin(), own.end());
  }
  // First limit check, on declared columns only. Custom properties may add more, so the count is
  // checked again after registration.
  if (decls.size() > MAX_SQLFIELDS)
    throw EModelException("% has too many fields: %>=%", className, static_cast<int>(decls.size()),
                          MAX_SQLFIELDS);
  for (const TSQLColumnDecl& d : decls) {
    const int32_t index = static_cast<int32_t>(Fields.List.size());
    // Each descriptor is made by its declaration's factory with its position as index. A missing
    // factory or a null result throws.
    std::unique_ptr<TSQLPropInfo> info = d.Factory ? d.Factory(d, index) : nullptr;
    if (!info)
      throw EORMException("%.CreateFrom: Unhandled %/% type for property %", "TSQLPropInfoRTTI",
                          SQLFieldTypeName(d.Kind), d.TypeKindName, d.Name);
    Fields.List.push_back(std::move(info));
  }
  // Custom properties are registered after the declared columns, so their indexes follow them.
  table->InternalRegisterCustomProperties(*this);
  const int count = Fields.Count();
  if (count > MAX_SQLFIELDS)
    throw EModelException("% has too many fields after InternalRegisterCustomProperties(%): %>=%",
                          className, "TSQLRecordProperties", count, MAX_SQLFIELDS);
  // Per-column arrays are sized only now, so they also cover custom columns.
  Filters.resize(count);
  CustomCollation.resize(count);

  // The list starts with "ID", and each copiable column is appended as ",Name", giving "ID,a,b".
  SQLTableRetrieveAllFields = "ID";
  for (int i = 0; i < count; ++i) {
    TSQLPropInfo& f = *Fields.List[i];
    // Checked here, over declared and custom columns alike: an unnamed column would make every
    // statement built from the class invalid.
    if (f.Name.empty()) throw EORMException("Void name for %.Create", f.ClassName());
    if (IdemPropNameU(f.Name, "ID") || IdemPropNameU(f.Name, "RowID"))
      throw EModelException(
          "ID is already defined in TSQLRecord: %.% field name is not allowed as published "
          "property",
          className, f.Name);
    // The lower-cased name is matched, padded with spaces, against a fixed word list. A column
    // "From" hits " from " and throws, while "Fromage" does not.
    if (RawUTF8(" from where group in as ").find(" " + LowerCaseU(f.Name) + " ") != RawUTF8::npos)
      throw EModelException("%.% field name conflicts with a SQL keyword", className, f.Name);
    const TSQLFieldType kind = f.SQLFieldType;
    const bool unique = f.Attributes.Has(aIsUnique);
    // Unique columns are marked for indexing and uniqueness validation. Text kinds are also
    // trimmed first, so values differing only by blanks count as duplicates.
    if (unique) {
      IsUniqueFieldsBits.set(i);
      if (kind == sftAnsiText || kind == sftUTF8Text) AddFilterOrValidate(i, fkTrim);
      AddFilterOrValidate(i, fkValidateUnique);
    }
    HasTypeFields.Include(kind);
    FieldBits[kind].set(i);

    // small, simple and copiable choose which column lists and bit sets the column joins below.
    // Blobs, many-links and unknown kinds join only some or none.
    bool small = false, simple = false, copiable = false;
    switch (kind) {
      case sftUTF8Text:
        // MainField[0] is the first unique UTF-8 text column and MainField[1] the first UTF-8 text
        // column of any kind. sftAnsiText never qualifies.
        if (unique && MainField[0] < 0) MainField[0] = i;
        if (MainField[1] < 0) MainField[1] = i;
        small = simple = copiable = true;
        break;
      case sftID:
        // The cast requires that the factory for sftID builds a TSQLPropInfoRTTIID.
        JoinedFields.push_back(static_cast<TSQLPropInfoRTTIID*>(&f));
        small = simple = copiable = true;
        break;
      // Blobs are neither small nor simple. They are read and written through the separate lists
      // "a,b" and "a=?,b=?" built here.
      case sftBlob:
        BlobFields.push_back(&f);
        SQLTableUpdateBlobFields += f.Name + "=?,";
        SQLTableRetrieveBlobFields += f.Name + ",";
        copiable = true;
        break;
      case sftBlobDynArray:
        // A non-zero FieldWidth on a dynamic array must differ from every earlier dynamic array's.
        // A duplicate throws.
        if (f.FieldWidth != 0)
          for (const TSQLPropInfo* other : DynArrayFields)
            if (other->FieldWidth == f.FieldWidth)
              throw EModelException("dup index % for %.% and %.% properties", f.FieldWidth,
                                    className, other->Name, className, f.Name);
        DynArrayFields.push_back(&f);
        // Dynamic arrays are simple and copiable but not small, which the final bit check relies
        // on.
        simple = copiable = true;
        break;
      case sftVariant:
        simple = copiable = true;
        break;
      case sftBlobCustom:
      case sftUTF8Custom:
        BlobCustomFields.push_back(&f);
        simple = copiable = true;
        break;
      case sftMany:
        // Many-links are not simple or copiable, so they never appear in column lists or copies.
        ManyFields.push_back(&f);
        break;
      case sftUnknown:
        break;
      case sftModTime:
      case sftSessionUserID:
        // ModTime and session-user columns are filled on both add and update, CreateTime only on
        // add.
        ComputeBeforeAddFieldsBits.set(i);
        ComputeBeforeUpdateFieldsBits.set(i);
        small = simple = copiable = true;
        break;
      case sftCreateTime:
        ComputeBeforeAddFieldsBits.set(i);
        small = simple = copiable = true;
        break;
      case sftRecordVersion:
        // A second record-version column throws.
        if (RecordVersionField)
          throw EModelException("%: only a single TRecordVersion field is allowed per class",
                                className);
        RecordVersionField = &f;
        // Copiable but not simple: it is in SQLTableRetrieveAllFields but not in the simple column
        // lists.
        copiable = true;
        break;
      default:
        small = simple = copiable = true;
        break;
    }
    if (small) SmallFieldsBits.set(i);
    if (simple) {
      SimpleFields.push_back(&f);
      SimpleFieldsBits[soSelect].set(i);
      // Names collect with a trailing comma, which is removed after the loop.
      SQLTableSimpleFieldsNoRowID += f.Name + ",";
    }
    if (copiable) {
      SQLTableRetrieveAllFields += "," + f.Name;
      CopiableFieldsBits.set(i);
      CopiableFields.push_back(&f);
    }
  }
  // Strips the trailing comma left by the loop from each comma list that is not empty.
  for (RawUTF8* s :
       {&SQLTableSimpleFieldsNoRowID, &SQLTableUpdateBlobFields, &SQLTableRetrieveBlobFields})
    if (!s->empty() && s->back() == ',') s->pop_back();
  // Entry 0 is this table, followed by the referenced class of each joined column in declaration
  // order.
  if (!JoinedFields.empty()) {
    JoinedFieldsTable.push_back(table);
    for (TSQLPropInfoRTTIID* j : JoinedFields) JoinedFieldsTable.push_back(j->RefersTo);
  }
  SimpleFieldsCount[soSelect] = static_cast<int>(SimpleFieldsBits[soSelect].count());
  // Insert, update and delete start from the select set.
  for (TSQLOccasion o : {soInsert, soUpdate, soDelete}) {
    SimpleFieldsBits[o] = SimpleFieldsBits[soSelect];
    SimpleFieldsCount[o] = SimpleFieldsCount[soSelect];
  }
  // CreateTime columns leave the update set, so an update never rewrites the creation time.
  for (int i = 0; i < count; ++i)
    if (Fields.List[i]->SQLFieldType == sftCreateTime && SimpleFieldsBits[soUpdate].test(i)) {
      SimpleFieldsBits[soUpdate].reset(i);
      --SimpleFieldsCount[soUpdate];
    }
  // Set when any column is left out of SimpleFields: blobs, many-links, unknown kinds or record
  // versions.
  HasNotSimpleFields = count != static_cast<int>(SimpleFields.size());
  // Consistency check: the small columns must be exactly the simple ones minus variant,
  // dynamic-array and custom kinds. The switch above must keep these categories aligned, or
  // construction throws.
  TSQLFieldBits expectedSmall = SimpleFieldsBits[soSelect];
  expectedSmall &= ~(FieldBits[sftVariant] | FieldBits[sftBlobDynArray] | FieldBits[sftBlobCustom] |
                     FieldBits[sftUTF8Custom]);
  if (SmallFieldsBits != expectedSmall)
    throw EModelException("TSQLRecordProperties.Create(%) Bits?", className);
}

// A custom collation always yields a TEXT column. For example, collation "NOCASE" gives " TEXT
// COLLATE NOCASE, ". Without one, the kind's fragment is used, which is empty for sftUnknown and
// sftMany.
RawUTF8 TSQLRecordProperties::SQLFieldTypeToSQL(int fieldIndex) const {
  if (fieldIndex < 0 || fieldIndex >= Fields.Count()) return RawUTF8();
  if (!CustomCollation[fieldIndex].empty())
    return " TEXT COLLATE " + CustomCollation[fieldIndex] + ", ";
  return RawUTF8(SQLFieldTypeToSQLite3(Fields[fieldIndex].SQLFieldType));
}

// Example: a unique sftUTF8Text column Name in table People gives " TEXT COLLATE SYSTEMNOCASE
// UNIQUE; ". The statement is then "ALTER TABLE People ADD COLUMN Name TEXT COLLATE SYSTEMNOCASE
// UNIQUE; ".
RawUTF8 TSQLRecordProperties::SQLAddField(int fieldIndex) const {
  RawUTF8 fragment = SQLFieldTypeToSQL(fieldIndex);
  // A kind with no column fragment yields no statement.
  if (fragment.empty()) return fragment;
  const size_t comma = fragment.rfind(',');
  if (IsUniqueFieldsBits.test(fieldIndex)) fragment.insert(comma, " UNIQUE");
  // Searched again because inserting " UNIQUE" moved the comma.
  fragment[fragment.rfind(',')] = ';';
  return FormatUTF8("ALTER TABLE % ADD COLUMN %%", SQLTableName, Fields[fieldIndex].Name, fragment);
}

bool TSQLRecordProperties::IsFieldName(std::string_view name) const {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID") || Fields.IndexByName(name) >= 0;
}

// A trailing "(...)" is unwrapped to its argument. "max(Age)" checks "Age", "count(*)" checks "*"
// and fails, and "(Age)" fails because nothing precedes the parenthesis.
bool TSQLRecordProperties::IsFieldNameOrFunction(std::string_view name) const {
  if (!name.empty() && name.back() == ')') {
    const size_t open = name.find('(');
    if (open == std::string_view::npos || open == 0) return false;
    name = name.substr(open + 1, name.size() - open - 2);
  }
  return IsFieldName(name);
}

// Each comma item is trimmed and must name a descriptor. ID/RowID are not accepted. An empty list
// is true with no bits set. On failure, false is returned with the bits found so far left set.
bool TSQLRecordProperties::FieldBitsFromCSV(std::string_view csv, TSQLFieldBits& bits) const {
  bits.reset();
  while (!csv.empty()) {
    const size_t comma = csv.find(',');
    std::string_view item = csv.substr(0, comma);
    item = TrimAscii(item);
    const int i = Fields.IndexByName(item);
    if (i < 0) return false;
    bits.set(i);
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  return true;
}

// Only sftBlob columns are searched, so another column's name gives nullptr.
TSQLPropInfo* TSQLRecordProperties::BlobFieldPropFromRawUTF8(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TSQLPropInfo* b : BlobFields)
    if (IdemPropNameU(b->Name, name)) return b;
  return nullptr;
}

bool TSQLRecordProperties::FieldBitsFromBlobField(std::string_view name,
                                                  TSQLFieldBits& bits) const {
  bits.reset();
  TSQLPropInfo* b = BlobFieldPropFromRawUTF8(name);
  if (!b) return false;
  // The bit is the descriptor's PropertyIndex, which for declared columns is its position in
  // Fields.
  bits.set(b->PropertyIndex);
  return true;
}

// With no qualifying column the result is empty.
RawUTF8 TSQLRecordProperties::MainFieldName(bool returnFirstIfNoUnique) const {
  const int i = MainField[returnFirstIfNoUnique ? 1 : 0];
  return i < 0 ? RawUTF8() : Fields[i].Name;
}

// An out-of-range index stands for the row ID: "RowID", or "ID" when forceNoRowID is set.
void TSQLRecordProperties::AppendFieldName(int fieldIndex, RawUTF8& text, bool forceNoRowID) const {
  if (fieldIndex < 0 || fieldIndex >= Fields.Count())
    text += forceNoRowID ? "ID" : "RowID";
  else
    text += Fields[fieldIndex].Name;
}

void TSQLRecordProperties::AddFilterOrValidate(int fieldIndex, TSQLFilterKind kind) {
  if (fieldIndex < 0 || fieldIndex >= Fields.Count()) return;
  // Grows Filters if it has not yet been sized to cover every column.
  if (Filters.size() < static_cast<size_t>(Fields.Count())) Filters.resize(Fields.Count());
  for (const TSQLFilterOrValidate& f : Filters[fieldIndex])
    if (f.Kind == kind) return;  // models re-add the filters of their tables
  Filters[fieldIndex].push_back({kind});
}

void TSQLRecordProperties::SetCustomCollationForAll(TSQLFieldType kind, const RawUTF8& collation) {
  // Kinds that produce no column are ignored.
  if (kind == sftUnknown || kind == sftMany) return;
  for (int i = 0; i < Fields.Count(); ++i)
    if (Fields[i].SQLFieldType == kind) SetCustomCollation(i, collation);
}

void TSQLRecordProperties::SetCustomCollation(int fieldIndex, const RawUTF8& collation) {
  if (fieldIndex < 0 || fieldIndex >= Fields.Count()) return;
  CustomCollation[fieldIndex] = collation;
}

// Indexes come out in ascending order, which fixes the column order of JSON writers.
std::vector<int> TSQLRecordProperties::FieldBitsToIndex(const TSQLFieldBits& bits) const {
  std::vector<int> r;
  for (int i = 0; i < Fields.Count(); ++i)
    if (bits.test(i)) r.push_back(i);
  return r;
}

TSQLFieldBits TSQLRecordProperties::AllFieldsBits() const {
  TSQLFieldBits b;
  for (int i = 0; i < Fields.Count(); ++i) b.set(i);
  return b;
}

std::unique_ptr<TJSONWriter> TSQLRecordProperties::CreateJSONWriter(TStream* stream, bool expand,
                                                                    bool withID,
                                                                    const TSQLFieldBits& fields,
                                                                    int knownRowsCount) const {
  // The writer gets the selected column indexes, then its column names.
  auto w = std::make_unique<TJSONWriter>(stream, expand, withID, FieldBitsToIndex(fields));
  SetJSONWriterColumnNames(*w, knownRowsCount);
  return w;
}

// ColNames becomes "RowID" (when the ID is written) followed by each selected column's name in
// writer order. GetJSONValues writes these entries in order.
void TSQLRecordProperties::SetJSONWriterColumnNames(TJSONWriter& writer, int knownRowsCount) const {
  writer.ColNames.clear();
  if (writer.WithID()) writer.ColNames.push_back("RowID");
  for (int f : writer.Fields()) writer.ColNames.push_back(Fields[f].Name);
  writer.AddColumns(knownRowsCount);
}

template <typename E>
void TSQLPropInfoRTTIDynArray<E>::GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                                              bool* wasString) const {
  // Serialises the array to JSON text through a temporary owned stream. wasString is false, so the
  // text is not quoted again.
  auto w = TTextWriter::CreateOwnedStream();
  w->AddDynArrayJSON(this->Ref(instance));
  value = w->Text();
  if (wasString) *wasString = false;
}

template <typename E>
void TSQLPropInfoRTTIDynArray<E>::GetJSONValues(const TSQLRecord& instance,
                                                TTextWriter& writer) const {
  writer.AddDynArrayJSON(this->Ref(instance));
}

// Only these four element types are instantiated.
template class TSQLPropInfoRTTIDynArray<int32_t>;
template class TSQLPropInfoRTTIDynArray<int64_t>;
template class TSQLPropInfoRTTIDynArray<double>;
template class TSQLPropInfoRTTIDynArray<RawUTF8>;

}  // namespace tarkun
