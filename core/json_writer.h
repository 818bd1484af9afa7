// Buffered UTF-8 text and JSON writers: the one producer of JSON answers, SQL results as JSON,
// log lines and `%` templates, with the exact number, currency, date, escaping and Base64 forms
// that the in-place reader (json_reader.h) reads back. The streams, dates, number texts and the
// JSON vocabulary it writes with have headers of their own, included below, for code that needs
// them without the writer. A writer belongs to one thread at a time; nothing in it is locked.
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
#include "core/date_time.h"    // TDateTime, TTimeLog, ISO-8601 texts
#include "core/json_types.h"   // TFlagSet, options, JSON constants, TJSONSerializable
#include "core/number_text.h"  // number texts, ExtendedToString
#include "core/streams.h"      // TStream, TRawByteStringStream, TFileStream

namespace tarkun {

// Process-wide default: new writers start with twoTrimLeftEnumSets. Set during start-up only.
void SetDefaultEnumTrim(bool trimEnums);
bool DefaultTextWriterTrimEnum();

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
  // The bytes written since the last flush, without flushing; valid until the next write.
  // Everything written so far when nothing was flushed (GetLength() equals its size).
  std::string_view BufferedText() const {
    return std::string_view(fTempBuf, static_cast<size_t>(B - fTempBuf));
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
  // One `%` argument as a JSON value: numbers as numbers, booleans as true/false, texts and
  // characters as JSON strings, a pointer as its hexadecimal address in a string (null for
  // none). AddFormatArg (protected) writes the same arguments as plain text.
  void AddFormatArgJSON(const TFormatArg& arg);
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
