// The vocabulary shared by the JSON writers and readers and by the classes that write themselves
// as JSON: small flag sets, GUIDs, the constants of the JSON text forms, the writer options, the
// variant values and the object-writing hook. Headers that only name these include this file
// rather than the writer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/base.h"
#include "core/date_time.h"

namespace tarkun {

// A GUID in its binary layout; written as 36 upper-case characters, dashed, without braces.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
};

// A small set of enumeration members held as bits (member number = bit number).
template <typename E, typename Bits>
class TFlagSet {
 public:
  constexpr TFlagSet() = default;
  constexpr TFlagSet(std::initializer_list<E> members) {
    for (E m : members) fBits |= static_cast<Bits>(Bits(1) << static_cast<unsigned>(m));
  }
  static constexpr TFlagSet FromBits(Bits bits) {
    TFlagSet s;
    s.fBits = bits;
    return s;
  }
  constexpr bool Has(E m) const { return (fBits >> static_cast<unsigned>(m)) & 1; }
  constexpr TFlagSet& Include(E m) {
    fBits |= static_cast<Bits>(Bits(1) << static_cast<unsigned>(m));
    return *this;
  }
  constexpr TFlagSet& Exclude(E m) {
    fBits &= static_cast<Bits>(~(Bits(1) << static_cast<unsigned>(m)));
    return *this;
  }
  constexpr TFlagSet operator+(TFlagSet other) const { return FromBits(fBits | other.fBits); }
  constexpr TFlagSet operator-(TFlagSet other) const { return FromBits(fBits & ~other.fBits); }
  constexpr bool operator==(const TFlagSet&) const = default;
  constexpr bool Empty() const { return fBits == 0; }
  constexpr Bits ToBits() const { return fBits; }

 private:
  Bits fBits = 0;
};

// ---------------------------------------------------------------------------------------------
// Constants of the JSON text forms

// Blob and date markers at the start of a JSON string:
//   EF BF B0  U+FFF0  the rest of the string is Base64 of binary data
//   EF BF B1  U+FFF1  the rest of the string is an ISO-8601 date/time
inline constexpr std::string_view JSON_BASE64_MAGIC = "\xEF\xBF\xB0";
inline constexpr std::string_view JSON_BASE64_MAGIC_QUOTE = "\"\xEF\xBF\xB0";
inline constexpr std::string_view JSON_SQLDATE_MAGIC = "\xEF\xBF\xB1";
inline constexpr std::string_view JSON_SQLDATE_MAGIC_QUOTE = "\"\xEF\xBF\xB1";
// The same three bytes read as a little-endian number (compare with the low 24 bits).
constexpr uint32_t JSON_BASE64_MAGIC_NUMBER = 0xB0BFEF;
constexpr uint32_t JSON_SQLDATE_MAGIC_NUMBER = 0xB1BFEF;

// Empty table results: expanded layout, then compact layout (capital F on purpose).
inline constexpr std::string_view VOIDARRAY = "[]\n";
inline constexpr std::string_view VOIDFIELD = "{\"FieldCount\":0}";

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=UTF-8";
inline constexpr std::string_view JSON_CONTENT_TYPE_HEADER =
    "Content-Type: application/json; charset=UTF-8";

// Code pages understood by AddAnyAnsiString / AddAnyAnsiBuffer.
constexpr int CP_UTF16 = 1200;
constexpr int CP_WINANSI = 1252;
constexpr int CP_LATIN1 = 28591;
constexpr int CP_UTF8 = 65001;
constexpr int CP_SQLRAWBLOB = 65534;  // binary: written as the Base64 magic and Base64
constexpr int CP_RAWBYTESTRING = 65535;

// ---------------------------------------------------------------------------------------------
// Writer options

enum TTextWriterOption : uint8_t {
  twoStreamIsOwned,
  twoFlushToStreamNoAutoResize,
  twoEnumSetsAsTextInRecord,
  twoEnumSetsAsBooleanInRecord,
  twoFullSetsAsStar,
  twoTrimLeftEnumSets,
  twoForceJSONExtended,
  twoForceJSONStandard,
  twoEndOfLineCRLF,
};
using TTextWriterOptions = TFlagSet<TTextWriterOption, uint16_t>;

// How text is put into the output.
enum TTextWriterKind : uint8_t {
  twNone,        // copied as is
  twJSONEscape,  // escaped for the inside of a JSON string
  twOnSameLine,  // every byte below 32 becomes a space (log lines)
};

enum TTextWriterWriteObjectOption : uint8_t {
  woHumanReadable,
  woDontStoreDefault,
  woFullExpand,
  woStoreClassName,
  woStorePointer,
  woStoreStoredFalse,
  woHumanReadableFullSetsAsStar,
  woHumanReadableEnumSetAsComment,
  woEnumSetsAsText,
  woDateTimeWithMagic,
  woDateTimeWithZSuffix,
  woTimeLogAsText,
  woIDAsIDstr,
  woSQLRawBlobAsBase64,
  woHideQorPersistentPassword,
  woObjectListWontStoreClassName,
  woDontStoreEmptyString,
  woDontStoreInherited,
};
using TTextWriterWriteObjectOptions = TFlagSet<TTextWriterWriteObjectOption, uint32_t>;

enum TJSONSerializerSQLRecordOption : uint8_t { jwoAsJSONNotAsString, jwoID_str };
using TJSONSerializerSQLRecordOptions = TFlagSet<TJSONSerializerSQLRecordOption, uint8_t>;

// ---------------------------------------------------------------------------------------------
// Variants (the value kinds AddVariant knows; numbers follow the usual variant type codes)

struct TVarData {
  enum TVarType : uint16_t {
    varEmpty = 0,
    varNull = 1,
    varSmallint = 2,
    varInteger = 3,
    varSingle = 4,
    varDouble = 5,
    varCurrency = 6,
    varDate = 7,
    varBoolean = 11,
    varShortInt = 16,
    varByte = 17,
    varWord = 18,
    varLongWord = 19,
    varInt64 = 20,
    varUInt64 = 21,
    varString = 0x100,   // UTF-8 text in VText
    varRawJSON = 0x110,  // a value that writes itself as JSON: VText is written as is
  };
  uint16_t VType = varEmpty;
  int64_t VInt64 = 0;  // integers, currency (units of 1/10000), booleans (0/1)
  double VDouble = 0;  // single, double, date
  RawUTF8 VText;       // string, raw JSON

  static TVarData Null() { return Make(varNull); }
  static TVarData Int(int64_t v) { return Make(varInt64, v); }
  static TVarData Double(double v) { return Make(varDouble, 0, v); }
  static TVarData Date(TDateTime v) { return Make(varDate, 0, v); }
  static TVarData Bool(bool v) { return Make(varBoolean, v ? 1 : 0); }
  static TVarData Currency(TCurrency64 v) { return Make(varCurrency, v.Value); }
  static TVarData Text(RawUTF8 v) {
    TVarData r = Make(varString);
    r.VText = std::move(v);
    return r;
  }
  static TVarData Make(uint16_t type, int64_t i = 0, double d = 0) {
    TVarData r;
    r.VType = type;
    r.VInt64 = i;
    r.VDouble = d;
    return r;
  }
};

// The writers (core/json_writer.h), named here by the hooks.
class TTextWriter;
class TJSONSerializer;
class TJSONWriter;

// ---------------------------------------------------------------------------------------------
// Object writing hook: C++ has no published-property RTTI, so a class that must be written as
// JSON derives from TJSONSerializable and writes its own properties.

class TJSONSerializable {
 public:
  virtual ~TJSONSerializable() = default;
  // The class name written by woStoreClassName, woFullExpand and AddInstanceName; by default
  // the C++ type name without its namespace.
  virtual RawUTF8 ClassName() const;
  // ORM records write "ID" first and never "Address" (woStorePointer).
  virtual bool IsORMRecord() const { return false; }
  // Writes the whole value. The default writes the object form: "{", the class name and
  // pointer members the options ask for, WriteJSONProperties, then "}" (trailing comma removed).
  // List-like classes override this to write a JSON array.
  virtual void WriteJSON(TJSONSerializer& writer, TTextWriterWriteObjectOptions options) const;
  // Writes every published property as `"Name":value,` (comma included), root class first.
  // Each property should start with writer.BeginProperty(*this, name, options) and be skipped
  // when it answers false.
  virtual void WriteJSONProperties(TJSONSerializer& writer,
                                   TTextWriterWriteObjectOptions options) const {}
};

}  // namespace tarkun
