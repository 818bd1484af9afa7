// In-place JSON reader: walks a writable zero-terminated UTF-8 buffer, unescapes strings where
// they lie and cuts the buffer into zero-terminated value texts (no tree, no allocation while
// scanning), plus the converters of those texts (numbers, dates, Base64 blobs).
// Functions keep no state; a buffer being parsed belongs to one thread. Malformed input never
// raises: it gives a null value or cursor, a count of -1, 0 with a non-zero err, or an empty
// blob, as each function states.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "core/date_time.h"
#include "core/json_types.h"

namespace tarkun {

// A position in a writable, zero-terminated UTF-8 buffer (for RawUTF8 s: s.data(), after
// making s private to the caller; keep s alive while the returned pointers are used).
using PUTF8Char = char*;

struct TNameValuePUTF8Char {
  PUTF8Char Name = nullptr;
  int NameLen = 0;
  PUTF8Char Value = nullptr;  // null for a JSON null
  int ValueLen = 0;
};
using TNameValuePUTF8CharDynArray = std::vector<TNameValuePUTF8Char>;

// Hexadecimal digit values: '0'-'9', 'A'-'F', 'a'-'f' give 0-15, every other byte 255.
extern const uint8_t ConvertHexToBin[256];
// Base64 values: the 64 alphabet characters give 0-63, '=' 254, every other byte 255.
extern const uint8_t ConvertBase64ToBin[256];

// ---------------------------------------------------------------------------------------------
// Value scanning (these modify the buffer)

// Reads one scalar value (string, number, true, false, null) at P. Answers the zero-terminated
// value text (strings unescaped in place), or null for null and for a value that cannot be
// read. PDest receives the position after the separator that ended the value (, : ] }),
// null when the text ended; wasString whether it was a JSON string; EndOfObject the separator;
// Len the value length in bytes.
PUTF8Char GetJSONField(PUTF8Char P, PUTF8Char& PDest, bool* wasString = nullptr,
                       char* EndOfObject = nullptr, int* Len = nullptr);

// As GetJSONField, advancing P. With handleValuesAsObjectOrArray a nested object or array is
// answered as its raw JSON text; with normalizeBoolean unquoted true/false answer the
// constant texts "1"/"0" (length 1).
PUTF8Char GetJSONFieldOrObjectOrArray(PUTF8Char& P, bool* wasString = nullptr,
                                      char* EndOfObject = nullptr,
                                      bool handleValuesAsObjectOrArray = false,
                                      bool normalizeBoolean = true, int* Len = nullptr);

// Reads a property name: "quoted", 'single quoted' or an unquoted identifier, followed by ':'
// (or '=' after an unquoted one). Answers the zero-terminated name and leaves P after the
// separator, or answers null.
PUTF8Char GetJSONPropName(PUTF8Char& P, int* Len = nullptr);
// Same forms, copying the name (double-quoted names raw, escapes kept) and leaving the buffer
// unchanged; answers an empty name on failure.
RawUTF8 GetJSONPropNameCopy(const char*& P);

// ---------------------------------------------------------------------------------------------
// Skipping and locating (these never modify the buffer)

// From the start of a property name, the position after the name and its ':'; null if none.
const char* GotoNextJSONPropName(const char* P);
// Steps over one value, stopping on its separator (not consumed); null at the end of text.
const char* GotoEndJSONItem(const char* P);
// Steps over numberOfItemsToJump values and their separators; null when the text ends or a
// string is unterminated.
const char* GotoNextJSONItem(const char* P, int numberOfItemsToJump = 1,
                             char* EndOfObject = nullptr);
// P at '{' or '['; answers the position after the matching closing character, or null for
// malformed content (nesting deeper than 1024 levels included).
const char* GotoNextJSONObjectOrArray(const char* P);
// Same with P just after the opening character and endChar the expected closing one.
const char* GotoNextJSONObjectOrArray(const char* P, char endChar);
// As the one-argument form, failing when PMax is reached.
const char* GotoNextJSONObjectOrArrayMax(const char* P, const char* PMax);
// Copies one value's raw JSON text (objects and arrays included) and advances P past its
// separator (null at the end of text). Answers false when no value could be read.
bool GetJSONItemAsRawJSON(const char*& P, RawUTF8& item, char* EndOfObject = nullptr);

// P just after '[': number of items, 0 for an empty array, -1 when malformed.
int JSONArrayCount(const char* P);
// P at '[': position of item index (0-based), or null.
const char* JSONArrayItem(const char* P, int index);
// P just after '{': number of properties, -1 when malformed.
int JSONObjectPropCount(const char* P);
// P at '{': position of the value of property propName (ASCII case-insensitive), or null.
const char* JSONObjectItem(const char* P, std::string_view propName,
                           RawUTF8* propNameFound = nullptr);
// Path of property names separated by '.', e.g. "a.b.c"; position of the value or null.
const char* JSONObjectByPath(const char* jsonObject, std::string_view propPath);
// Values of a path whose names may end with '*' (prefix match): their raw JSON, comma-joined
// inside [...] when several match. Answers false when none matched.
bool JSONObjectsByPath(const char* jsonObject, std::string_view propPath, RawUTF8& result);
// True when the text has to be written as a JSON string: not null, true, false or a number.
bool IsStringJSON(const char* P);

// ---------------------------------------------------------------------------------------------
// Object decoding

// Values gets one entry per name (null when absent or null); values of properties not listed
// are skipped; names compare ASCII case-insensitively; a repeated property keeps its last
// value. Answers the position after the object (an empty text when it ended the buffer), or
// null for malformed JSON (values read so far are kept).
PUTF8Char JSONDecode(PUTF8Char P, std::initializer_list<std::string_view> names,
                     std::vector<PUTF8Char>& values, bool handleValuesAsObjectOrArray = false);
PUTF8Char JSONDecode(PUTF8Char P, const std::vector<RawUTF8>& names, std::vector<PUTF8Char>& values,
                     bool handleValuesAsObjectOrArray = false);
// Same on a string, which is made private and decoded in place: keep json alive while
// values are used. Answers false for malformed JSON.
bool JSONDecode(RawUTF8& json, std::initializer_list<std::string_view> names,
                std::vector<PUTF8Char>& values, bool handleValuesAsObjectOrArray = false);
bool JSONDecode(RawUTF8& json, const std::vector<RawUTF8>& names, std::vector<PUTF8Char>& values,
                bool handleValuesAsObjectOrArray = false);
// The value of one property copied into a new string; empty when absent.
RawUTF8 JSONDecode(RawUTF8& json, std::string_view name, bool* wasString = nullptr,
                   bool handleValuesAsObjectOrArray = false);
// Every pair in order.
PUTF8Char JSONDecode(PUTF8Char P, TNameValuePUTF8CharDynArray& values,
                     bool handleValuesAsObjectOrArray = false);

// ---------------------------------------------------------------------------------------------
// Converters of value texts (a null text gives 0 / false)

// Optional sign (spaces may follow it) then digits up to the first non-digit; 0 when no digit.
int32_t GetInteger(const char* P);
// err = 0 when the whole text was digits, else non-zero.
int32_t GetInteger(const char* P, int& err);
uint32_t GetCardinal(const char* P);
uint32_t GetCardinalDef(const char* P, uint32_t defaultValue);
int64_t GetInt64(const char* P);
int64_t GetInt64(const char* P, int& err);
void SetInt64(const char* P, int64_t& result);
// Sign, digits, fraction, exponent; err = 0 only when the text was read to its end after at
// least one digit.
double GetExtended(const char* P);
double GetExtended(const char* P, int& err);
// "true" -> true, "false" / "0" / null -> false, any other text -> true.
bool GetBoolean(const char* P);
// Amount x 10000 (at most four fraction digits are used). When noDecimal is given it tells
// whether the text had no decimal point, and the plain integer is then answered unscaled.
int64_t StrToCurr64(const char* P, bool* noDecimal = nullptr);
TCurrency64 StrToCurrency(const char* P);

// ISO-8601 date, time or both (YYYY-MM-DD, YYYYMMDD, Thh:mm:ss[.sss], date + ' ' or 'T' + time);
// L = 0 reads up to the zero byte; a leading date magic (EF BF B1) is skipped. 0 for invalid
// text, including days that do not exist (2017-02-29).
void Iso8601ToDateTimePUTF8CharVar(const char* P, int L, TDateTime& result);
TDateTime Iso8601ToDateTimePUTF8Char(const char* P, int L = 0);
TDateTime Iso8601ToDateTime(std::string_view s);
TTimeLog Iso8601ToTimeLogPUTF8Char(const char* P, int L, bool* containsNoTime = nullptr);
TTimeLog Iso8601ToTimeLog(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Base64 and blobs

// Decoded size from the length and padding (no alphabet check); 0 unless len is a positive
// multiple of 4.
int Base64ToBinLength(const char* P, int len);
// As Base64ToBinLength, 0 unless IsBase64.
int Base64ToBinLengthSafe(const char* P, int len);
bool IsBase64(const char* P, int len);
bool IsBase64(std::string_view s);
// Decodes blocks groups of 4 characters into 3 bytes each (the last group may be padded);
// answers false at the first non-alphabet character (bytes completed so far are written).
bool Base64Decode(const char* src, char* dest, int blocks);
// Empty when the length is not valid.
RawUTF8 Base64ToBin(const char* P, int len);
RawUTF8 Base64ToBin(std::string_view s);
// True (and blob decoded) only when value starts with the EF BF B0 magic followed by at least
// one character.
bool Base64MagicCheckAndDecode(const char* value, RawUTF8& blob);
bool Base64MagicCheckAndDecode(const char* value, int valueLen, RawUTF8& blob);
bool Base64MagicCheckAndDecode(std::string_view value, RawUTF8& blob);
// Empty -> empty; X'hex' -> its bytes; magic + valid Base64 -> decoded; else the raw bytes.
RawUTF8 BlobToTSQLRawBlob(std::string_view value);
// Two hexadecimal digits per byte into bin; false on a non-hex digit.
bool HexToBin(const char* hex, char* bin, int binBytes);

}  // namespace tarkun
