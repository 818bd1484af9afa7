// Buffered UTF-8 text and JSON writers: the one producer of JSON answers, SQL results as JSON,
// log lines and `%` templates, with the exact number, currency, date, escaping and Base64 forms
// that the in-place reader (json_reader.h) reads back. Also the byte streams the writers target.
// A writer belongs to one thread at a time; nothing in it is locked.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/base.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Shared value types

// Floating day count since 1899-12-30: the integer part is the date, the fraction the time.
using TDateTime = double;
// Packed 64-bit date-time:
//   bits  0-5  seconds      bits 17-21  day - 1
//   bits  6-11 minutes      bits 22-25  month - 1
//   bits 12-16 hours        bits 26-37  year
using TTimeLog = int64_t;
// Seconds since 1970-01-01 00:00:00.
using TUnixTime = int64_t;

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

// Significant digits of the floating-point forms.
constexpr int DOUBLE_PRECISION = 15;
constexpr int SINGLE_PRECISION = 8;
constexpr int EXTENDED_PRECISION = 18;

// Texts written for NaN, +infinity and -infinity, quotes included (they travel as JSON strings).
enum TFloatNan : uint8_t { fnNan, fnInf, fnNegInf };
inline constexpr std::string_view JSON_NAN[3] = {"\"NaN\"", "\"Infinity\"", "\"-Infinity\""};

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
// Streams

// A seekable byte destination. Write raises EQorException when the bytes cannot be stored.
class TStream {
 public:
  virtual ~TStream() = default;
  virtual void Write(const void* buffer, size_t count) = 0;
  // Reads up to count bytes at the position; answers the number read (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Moves to an absolute position and answers it.
  virtual uint64_t Seek(uint64_t position) = 0;
  virtual uint64_t Position() const = 0;
  virtual uint64_t Size() const = 0;
  // Cuts (or extends with zeros) the stream to size bytes; the position is kept within it.
  virtual void SetSize(uint64_t size) = 0;
};

// An in-memory stream over a string; DataString() holds everything written. Appends are
// kept as separate pieces and joined once when the string is asked for, so that a large
// output is not copied again at each growth of the string.
class TRawByteStringStream final : public TStream {
 public:
  TRawByteStringStream() = default;
  explicit TRawByteStringStream(RawUTF8 initial) : fDataString(std::move(initial)) {}
  void Write(const void* buffer, size_t count) override;
  size_t Read(void* buffer, size_t count) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t Position() const override { return fPosition; }
  uint64_t Size() const override { return fDataString.size() + fPendingSize; }
  void SetSize(uint64_t size) override;
  RawUTF8& DataString() {
    if (fPendingSize) JoinPending();
    return fDataString;
  }
  const RawUTF8& DataString() const {
    if (fPendingSize) JoinPending();
    return fDataString;
  }

 private:
  void JoinPending() const;
  // Joining pieces does not change the content, so a const stream may do it.
  mutable RawUTF8 fDataString;
  mutable std::vector<RawUTF8> fPending;  // appended pieces not yet joined to fDataString
  mutable size_t fPendingSize = 0;
  size_t fPosition = 0;
};

enum TFileStreamMode : uint8_t {
  fsCreate,     // create or truncate, write
  fsOpenWrite,  // existing file, read and write from its start
  fsAppend,     // create when missing, write at its end
  fsOpenRead,   // existing file, read only
};

// A file on disk, closed by the destructor. The constructor raises EQorException
// "Unable to open %: %" (file name, system error text) when the file cannot be opened.
class TFileStream final : public TStream {
 public:
  TFileStream(const RawUTF8& fileName, TFileStreamMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  void Write(const void* buffer, size_t count) override;
  size_t Read(void* buffer, size_t count) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t Position() const override { return fPosition; }
  uint64_t Size() const override;
  void SetSize(uint64_t size) override;
  const RawUTF8& FileName() const { return fFileName; }
  int Handle() const { return fHandle; }

 private:
  RawUTF8 fFileName;
  int fHandle = -1;
  uint64_t fPosition = 0;
};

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

// Process-wide default: new writers start with twoTrimLeftEnumSets. Set during start-up only.
void SetDefaultEnumTrim(bool trimEnums);
bool DefaultTextWriterTrimEnum();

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

class TTextWriter;
class TJSONSerializer;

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

// Called before each property; answering true means the property was written already (or is
// to be skipped).
using TOnTextWriterObjectProp =
    std::function<bool(TTextWriter& writer, const TJSONSerializable& instance,
                       std::string_view propName, TTextWriterWriteObjectOptions options)>;

// Line-end listener (console echo of log lines): level is the caller's event kind as a number.
// Answer is ignored; a listener that raises is removed and its exception swallowed.
using TOnTextWriterEcho = std::function<bool(TTextWriter& sender, int level, const RawUTF8& text)>;

// ---------------------------------------------------------------------------------------------
// TTextWriter: buffered UTF-8 producer. Owns its buffer; owns its stream only when built on
// its own in-memory stream (twoStreamIsOwned). Each append makes room first by flushing to the
// stream; after more than 256 KB have been written the buffer grows once to 64 KB.

class TTextWriter {
 public:
  // Writes to the caller's stream (borrowed) with a buffer of bufSize bytes (at least 256).
  explicit TTextWriter(TStream& stream, int bufSize = 8192);
  // Writes to a new in-memory string stream of its own; Text() gives the result.
  explicit TTextWriter(int bufSize = 4096);
  virtual ~TTextWriter();
  TTextWriter(const TTextWriter&) = delete;
  TTextWriter& operator=(const TTextWriter&) = delete;

  // A writer of the default JSON class (TJSONSerializer) on an owned string stream.
  static std::unique_ptr<TTextWriter> CreateOwnedStream(int bufSize = 4096);

  // -- output management
  virtual void FlushToStream();
  // Flushes and stops the buffer from growing from now on.
  void FlushFinal();
  // Flushes and answers everything written since creation (owned or string stream only;
  // raises EQorException otherwise). The writer stays usable.
  RawUTF8 Text();
  // Flushes and hands the text over to dest. On its own string stream the text is moved
  // out without a copy and the writer starts empty again.
  void SetText(RawUTF8& dest);
  // Bytes written so far: flushed plus pending.
  uint64_t GetLength() const {
    return fTotalFileSize - fInitialStreamPosition + static_cast<uint64_t>(B - fTempBuf);
  }
  // Discards everything written (the stream is cut back to its initial position).
  void CancelAll();
  // Removes the last byte when it is a comma (a trailing comma is kept buffered by the
  // flushes that make room, so this works whenever the comma was the last byte written).
  void CancelLastComma() {
    if (B > fTempBuf && B[-1] == ',') --B;
  }
  void CancelLastChar() {
    if (B > fTempBuf) --B;
  }
  // Replaces the last byte when it is a comma, else appends c.
  void CancelLastComma(char c) {
    if (B > fTempBuf && B[-1] == ',')
      B[-1] = c;
    else
      Add(c);
  }
  // Last byte still in the buffer, or 0.
  char LastChar() const { return B > fTempBuf ? B[-1] : 0; }
  int PendingBytes() const { return static_cast<int>(B - fTempBuf); }
  // Replaces the whole output by text.
  void ForceContent(std::string_view text);
  // Re-targets to another stream (an owned one is freed first).
  void SetStream(TStream& stream);
  void SetOwnedStream(std::unique_ptr<TStream> stream);
  TStream& Stream() const { return *fStream; }
  int BufferSize() const { return fTempBufSize; }

  TTextWriterOptions& CustomOptions() { return fCustomOptions; }
  TTextWriterOptions CustomOptions() const { return fCustomOptions; }
  int& HumanReadableLevel() { return fHumanReadableLevel; }
  void SetOnWriteObject(TOnTextWriterObjectProp hook) { fOnWriteObject = std::move(hook); }
  const TOnTextWriterObjectProp& OnWriteObject() const { return fOnWriteObject; }
  // A second writer (owned string stream, 4096 bytes) made on first use and emptied each time.
  TTextWriter& InternalJSONWriter();

  // -- echo listeners, called by AddEndOfLine with the text of the line
  // Answers a handle for EchoRemove.
  size_t EchoAdd(TOnTextWriterEcho callback);
  void EchoRemove(size_t handle);
  void EchoReset();
  bool HasEchos() const { return !fEchos.empty(); }

  // -- raw bytes
  void Add(char c) {
    if (B >= BEnd) FlushBuffer(true);
    *B++ = c;
  }
  void Add(char c1, char c2) {
    if (BEnd - B <= 2) FlushBuffer(true);
    B[0] = c1;
    B[1] = c2;
    B += 2;
  }
  void AddChars(char c, int count);
  void AddNoJSONEscape(const char* p, size_t len) {
    if (static_cast<size_t>(BEnd - B) > len) {
      std::memcpy(B, p, len);
      B += len;
    } else {
      AddNoJSONEscapeBig(p, len);
    }
  }
  // Up to the first zero byte.
  void AddNoJSONEscape(const char* p) {
    if (p) AddNoJSONEscape(p, std::strlen(p));
  }
  void AddNoJSONEscapeUTF8(std::string_view s) { AddNoJSONEscape(s.data(), s.size()); }
  void AddNoJSONEscapeString(std::string_view s) { AddNoJSONEscape(s.data(), s.size()); }
  void AddString(std::string_view s) { AddNoJSONEscape(s.data(), s.size()); }
  void AddShort(std::string_view s) { AddNoJSONEscape(s.data(), s.size()); }
  void AddStrings(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) AddString(t);
  }
  void AddString(std::string_view s, int count) {
    for (int i = 0; i < count; i++) AddString(s);
  }
  // len bytes of s from start (1-based, as the text functions count).
  void AddStringCopy(std::string_view s, int start, int len);
  // UTF-16 converted to UTF-8, no escaping; count = 0 means up to a zero code unit.
  void AddNoJSONEscapeW(const char16_t* p, int count);

  // -- numbers and simple values
  void Add(int32_t value);
  void AddU(uint32_t value);
  void Add(int64_t value);
  void AddQ(uint64_t value);  // unsigned 64-bit decimal
  // Any other integer type, by its signedness.
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  void Add(T value) {
    if constexpr (std::is_signed_v<T>)
      Add(static_cast<int64_t>(value));
    else
      AddQ(static_cast<uint64_t>(value));
  }
  // Text needs a stated kind (Add(p, kind)) or AddString: without this a literal would
  // silently convert to bool.
  void Add(const char* p) = delete;
  // Currency held as amount x 10000: 15000 -> 1.5, 1 -> 0.0001.
  void AddCurr64(int64_t value);
  void AddCurr64(TCurrency64 value) { AddCurr64(value.Value); }
  // Floating point with `precision` significant digits (0 -> "0", NaN -> "NaN" quoted).
  void Add(double value, int precision);
  void AddDouble(double value) { Add(value, DOUBLE_PRECISION); }
  void AddSingle(float value) { Add(static_cast<double>(value), SINGLE_PRECISION); }
  void Add(bool value) {
    if (value)
      AddNoJSONEscape("true", 4);
    else
      AddNoJSONEscape("false", 5);
  }
  void AddNull() { AddNoJSONEscape("null", 4); }
  // ISO-8601 without quotes; nothing at all for 0.
  void AddDateTime(TDateTime value, bool withMS = false);
  // ISO-8601 between quoteChar (0 = none); first character of the time part is firstChar.
  // 0 with a quote character gives an empty quoted string.
  void AddDateTime(const TDateTime* value, char firstChar = 'T', char quoteChar = 0,
                   bool withMS = false);
  void AddTimeLog(const TTimeLog* value);
  void AddTimeLog(TTimeLog value) { AddTimeLog(&value); }
  void AddUnixTime(const TUnixTime* value);
  void Add(const TGUID& guid);
  void AddCR() { Add('\r', '\n'); }
  // CR (or CR LF with twoEndOfLineCRLF), then the echo listeners get the line's text.
  void AddEndOfLine(int level = 0);
  // CR LF and one tab per nesting level; nothing when the last byte is a tab.
  void AddCRAndIndent();
  // Eight upper-case hexadecimal digits (sixteen when the value needs more than 32 bits).
  void AddPointer(uintptr_t value);
  void AddBinToHex(const void* p, size_t len);
  // Most significant byte first (reverse of the memory order on little-endian).
  void AddBinToHexDisplay(const void* p, size_t len);
  void AddByteToHex(uint8_t b);

  // -- text with escaping
  // Escaped for the inside of a JSON string (no quotes); len = 0 means up to the first zero
  // byte, and a zero byte always ends the text.
  void AddJSONEscape(const char* p, size_t len = 0);
  void AddJSONEscapeString(std::string_view s) {
    if (!s.empty()) AddJSONEscape(s.data(), s.size());
  }
  void AddJSONEscapeAnsiString(std::string_view s) { AddJSONEscapeString(s); }
  void AddJSONEscapeW(const char16_t* p, int count = 0);
  // A quoted JSON string: '"', the escaped text, '"'.
  void AddJSONString(std::string_view s) {
    Add('"');
    AddJSONEscapeString(s);
    Add('"');
  }
  void AddOnSameLine(const char* p);
  void AddOnSameLine(const char* p, size_t len);
  void AddOnSameLineW(const char16_t* p, int count);
  void Add(const char* p, TTextWriterKind kind);
  void Add(const char* p, size_t len, TTextWriterKind kind);
  void AddW(const char16_t* p, int count, TTextWriterKind kind);
  void AddAnsiString(std::string_view s, TTextWriterKind kind) { Add(s.data(), s.size(), kind); }
  void AddAnyAnsiString(std::string_view s, TTextWriterKind kind, int codePage = CP_UTF8);
  void AddAnyAnsiBuffer(const char* p, size_t len, TTextWriterKind kind, int codePage);
  // A SQL- or JSON-quoted string ('it''s' or "x") re-quoted as a JSON string; other text raw.
  void AddQuotedStringAsJSON(std::string_view s);
  // s as is, or null when empty.
  void AddRawJSON(std::string_view s) {
    if (s.empty())
      AddNull();
    else
      AddString(s);
  }
  // "Name": (Name: with twoForceJSONExtended).
  void AddPropName(std::string_view name);
  // "name": always quoted.
  void AddFieldName(std::string_view name);
  void AddClassName(std::string_view className) { AddString(className); }
  // "ClassName(HEX)" then sep when not 0; a missing object is named void.
  void AddInstanceName(const TJSONSerializable* instance, char sep);
  // ClassName(HEX) then sep when not 0.
  virtual void AddInstancePointer(const TJSONSerializable* instance, char sep);

  // -- Base64: with withMagic, null for no bytes, else a JSON string "<EF BF B0>Base64";
  // without it only the Base64 text.
  void WrBase64(const char* p, size_t len, bool withMagic);

  // -- composite values
  // Raises EQorException "%.AddVariant VType=%" for an unknown type.
  void AddVariant(const TVarData& value, TTextWriterKind kind = twJSONEscape);
  // `%` template: each `%` takes the next argument; a CR in the format becomes CR LF; a `%`
  // with no argument left writes nothing; format "%" with one argument writes it alone.
  void Add(std::string_view format, std::initializer_list<TFormatArg> args,
           TTextWriterKind kind = twNone);
  // A JSON object from name/value pairs; a value "[" opens an array up to its "]" argument,
  // "{" a nested object of further pairs up to "}".
  void AddJSONEscape(std::initializer_list<TFormatArg> nameValuePairs);
  void AddDynArrayJSON(const std::vector<int32_t>& values);
  void AddDynArrayJSON(const std::vector<int64_t>& values);
  void AddDynArrayJSON(const std::vector<double>& values);
  void AddDynArrayJSON(const std::vector<RawUTF8>& values);
  // A byte array is one Base64 blob with the magic.
  void AddDynArrayJSON(const std::vector<uint8_t>& bytes);

  // -- objects: null for a missing object; the base writer writes the object form through
  // the object's own WriteJSON.
  virtual void WriteObject(const TJSONSerializable* value,
                           TTextWriterWriteObjectOptions options = {woDontStoreDefault});
  // An exception: {"Message":"..."} plus the class name and pointer members the options ask.
  void WriteObject(const std::exception& value,
                   TTextWriterWriteObjectOptions options = {woDontStoreDefault});
  // WriteObject's output as an escaped JSON string.
  void WriteObjectAsString(const TJSONSerializable* value,
                           TTextWriterWriteObjectOptions options = {woDontStoreDefault});

 protected:
  void AddNoJSONEscapeBig(const char* p, size_t len);
  // Writes the pending bytes; with keepTrailingComma a final comma stays buffered so that
  // CancelLastComma works across the flush.
  void FlushBuffer(bool keepTrailingComma);
  // Makes room for len bytes (len below 250).
  void EnsureRoom(size_t len) {
    if (static_cast<size_t>(BEnd - B) <= len) FlushBuffer(true);
  }
  void AddFormatArg(const TFormatArg& arg, TTextWriterKind kind);
  void WriteNameValue(const TFormatArg*& arg, const TFormatArg* end, bool inArray);
  void AllocateBuffer(int size);
  void EchoFlush();

  // B is the next free byte; BEnd the buffer end less one spare byte, so a single-byte write
  // is allowed while B < BEnd.
  char* B = nullptr;
  char* BEnd = nullptr;
  TStream* fStream = nullptr;  // owned through fOwnedStream with twoStreamIsOwned
  std::unique_ptr<TStream> fOwnedStream;
  uint64_t fInitialStreamPosition = 0;
  uint64_t fTotalFileSize = 0;  // stream position after the last flush
  TTextWriterOptions fCustomOptions;
  int fTempBufSize = 0;
  char* fTempBuf = nullptr;  // owned through fTempBufOwner
  std::unique_ptr<char[]> fTempBufOwner;
  int fHumanReadableLevel = 0;
  RawUTF8 fEchoBuf;
  int fEchoStart = 0;
  struct TEcho {
    size_t Handle;
    TOnTextWriterEcho Callback;
  };
  std::vector<TEcho> fEchos;
  size_t fEchoNextHandle = 1;
  TOnTextWriterObjectProp fOnWriteObject;
  std::unique_ptr<TTextWriter> fInternalJSONWriter;
};

// ---------------------------------------------------------------------------------------------
// TJSONWriter: table results, expanded ([{"ID":1,"Name":"x"},...]) or compact
// ({"fieldCount":2,"values":["ID","Name",1,"x",...]}). Fill ColNames after construction, call
// AddColumns, then write the rows and the closing text.

class TJSONWriter : public TTextWriter {
 public:
  // On the caller's stream with an 8192-byte buffer, or (stream null) on an owned string stream
  // with a 4096-byte buffer.
  TJSONWriter(TStream* stream, bool expand, bool withID, std::vector<int> fields = {},
              int bufSize = 0);

  // Column names; AddColumns rewrites them in the expanded layout into ready-to-copy
  // `"name":` prefixes (`name:` with twoForceJSONExtended).
  std::vector<RawUTF8> ColNames;

  // Compact layout: writes {"fieldCount":N[,"rowCount":R],"values":["col1",...,"colN",
  // Expanded layout: writes nothing, prepares the name prefixes. Both record
  // StartDataPosition.
  void AddColumns(int knownRowsCount = 0);
  // Raises EQorException "%.ChangeExpandedFields() called with Expanded=false" when compact.
  void ChangeExpandedFields(bool withID, std::vector<int> fields);
  // CancelAll, then the empty result: VOIDARRAY when expanded, VOIDFIELD when compact.
  void CancelAllVoid();

  bool Expand() const { return fExpand; }
  bool WithID() const { return fWithID; }
  const std::vector<int>& Fields() const { return fFields; }
  uint64_t StartDataPosition() const { return fStartDataPosition; }

 protected:
  bool fExpand = false;
  bool fWithID = false;
  std::vector<int> fFields;
  uint64_t fStartDataPosition = 0;
};

// ---------------------------------------------------------------------------------------------
// TJSONSerializer: the default JSON class; writes objects by their properties (through the
// TJSONSerializable hook) and exceptions by their message.

class TJSONSerializer : public TTextWriter {
 public:
  using TTextWriter::TTextWriter;

  void AddInstancePointer(const TJSONSerializable* instance, char sep) override;
  void WriteObject(const TJSONSerializable* value,
                   TTextWriterWriteObjectOptions options = {woDontStoreDefault}) override;
  using TTextWriter::WriteObject;

  // Starts one property of instance: answers false when fOnWriteObject took it (nothing more
  // to write); otherwise writes the indentation (woHumanReadable) and `"name":` and answers
  // true. The caller then writes the value and a comma.
  bool BeginProperty(const TJSONSerializable& instance, std::string_view name,
                     TTextWriterWriteObjectOptions options);
  // Writes a date property value: quoted ISO-8601, with the date magic (woDateTimeWithMagic)
  // and a Z suffix (woDateTimeWithZSuffix) as the options ask.
  void AddDateTimeValue(TDateTime value, TTextWriterWriteObjectOptions options);

  TJSONSerializerSQLRecordOptions& SQLRecordOptions() { return fSQLRecordOptions; }

 protected:
  TJSONSerializerSQLRecordOptions fSQLRecordOptions;
};

// ---------------------------------------------------------------------------------------------
// Free functions giving the writer's texts

// {} for no pairs, otherwise the name/value object of AddJSONEscape(pairs).
RawUTF8 JSONEncode(std::initializer_list<TFormatArg> nameValuePairs);
// A quoted, escaped JSON string.
RawUTF8 QuotedStrJSON(std::string_view text);
// JSON-escaped text without quotes.
RawUTF8 JSONEscape(std::string_view text);

RawUTF8 Int32ToUtf8(int32_t value);
RawUTF8 Int64ToUtf8(int64_t value);
RawUTF8 UInt32ToUtf8(uint32_t value);
// Writes the decimal text of value so that it ends just before `end`; answers its start.
char* StrInt64(char* end, int64_t value);
char* StrUInt64(char* end, uint64_t value);

// Floating-point text with `precision` digits into dest (at least 32 bytes, not terminated);
// answers the length.
int ExtendedToString(char* dest, double value, int precision);
RawUTF8 ExtendedToStr(double value, int precision);
RawUTF8 DoubleToStr(double value);

// Currency text into dest (at least 32 bytes, not terminated); answers the length.
int Curr64ToPChar(int64_t value, char* dest);
RawUTF8 Curr64ToStr(int64_t value);

// YYYY-MM-DD (expanded) or YYYYMMDD into dest; answers the position after it.
char* DateToIso8601PChar(TDateTime value, char* dest, bool expanded);
// <firstChar>hh:mm:ss[.sss] (expanded) or <firstChar>hhmmss[sss]; firstChar 0 writes none.
char* TimeToIso8601PChar(TDateTime value, char* dest, bool expanded, char firstChar = 'T',
                         bool withMS = false);
// Date, time or both as the writer writes them; empty for 0.
RawUTF8 DateTimeToIso8601(TDateTime value, bool expanded = true, char firstChar = 'T',
                          bool withMS = false);
RawUTF8 TimeLogToIso8601(TTimeLog value);

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond);
TDateTime UnixTimeToDateTime(TUnixTime value);
TTimeLog TimeLogFromDateTime(TDateTime value);
TDateTime TimeLogToDateTime(TTimeLog value);

RawUTF8 BinToBase64(std::string_view bytes);
RawUTF8 BinToBase64WithMagic(std::string_view bytes);
// Upper-case hexadecimal, two digits per byte.
RawUTF8 BinToHex(std::string_view bytes);

// null for a missing object, else WriteObject on a new TJSONSerializer with
// twoForceJSONStandard.
RawUTF8 ObjectToJSON(const TJSONSerializable* value,
                     TTextWriterWriteObjectOptions options = {woDontStoreDefault});
// For REST error answers: an exception that is not an EQorException gives
// {"ClassName":"message"}; an EQorException its object form.
RawUTF8 ObjectToJSONDebug(const std::exception& value, TTextWriterWriteObjectOptions options = {
                                                           woHumanReadable, woDontStoreDefault,
                                                           woStoreClassName, woStorePointer});
RawUTF8 ObjectToJSONDebug(const TJSONSerializable* value, TTextWriterWriteObjectOptions options = {
                                                              woHumanReadable, woDontStoreDefault,
                                                              woStoreClassName, woStorePointer});
// The C++ type name of an object or exception without namespaces ("EORMException").
RawUTF8 ClassNameOf(const std::type_info& type);

}  // namespace tarkun
