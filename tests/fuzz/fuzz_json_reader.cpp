// Feeds arbitrary bytes to every entry point of the in-place JSON reader and its converters.
// Each parse works on its own zero-terminated copy (parsing writes into the buffer); the
// converters that take a length also get an exact-size copy with no terminator, so that any
// read past the given length is caught. A write/read round trip checks that escaping and
// unescaping agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

using namespace tarkun;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool InBuffer(const char* p, const std::string& buffer) {
  return p >= buffer.data() && p <= buffer.data() + buffer.size();
}

void WalkFields(std::string text) {
  PUTF8Char p = text.data();
  for (int guard = 0; p && guard < 100000; guard++) {
    PUTF8Char dest;
    bool wasString;
    char endOfObject = 0;
    int len = 0;
    PUTF8Char value = GetJSONField(p, dest, &wasString, &endOfObject, &len);
    if (value) {
      Check(InBuffer(value, text));
      Check(InBuffer(value + len, text));
    }
    if (dest) Check(InBuffer(dest, text) && dest > p);
    if (!dest && value == nullptr && p && *p) {
      // a value could not be read: step over one byte so that the rest is scanned too
      p = p + 1;
      continue;
    }
    p = dest;
  }
}

void WalkObject(std::string text, bool nested) {
  PUTF8Char p = text.data();
  for (int guard = 0; p && guard < 100000; guard++) {
    int nameLen = 0;
    PUTF8Char name = GetJSONPropName(p, &nameLen);
    if (!name) break;
    Check(InBuffer(name, text) && InBuffer(name + nameLen, text));
    if (p) Check(InBuffer(p, text));
    char endOfObject = 0;
    int len = 0;
    PUTF8Char value = GetJSONFieldOrObjectOrArray(p, nullptr, &endOfObject, nested, true, &len);
    if (value && value[0] != 0 && len > 0 && !(len == 1 && (value[0] == '0' || value[0] == '1')))
      Check(InBuffer(value, text) && InBuffer(value + len, text));
    if (endOfObject != ',') break;
  }
}

void Skipping(const std::string& text) {
  const char* s = text.c_str();
  const char* end = s + text.size();
  auto inside = [&](const char* p) { return !p || (p >= s && p <= end); };
  Check(JSONArrayCount(s) >= -1);
  if (!text.empty()) Check(JSONArrayCount(s + 1) >= -1);
  Check(inside(GotoNextJSONObjectOrArray(s)));
  Check(inside(GotoNextJSONObjectOrArray(s, ']')));
  Check(inside(GotoNextJSONObjectOrArrayMax(s, end)));
  Check(inside(GotoEndJSONItem(s)));
  char eoo;
  Check(inside(GotoNextJSONItem(s, 3, &eoo)));
  Check(inside(GotoNextJSONPropName(s)));
  Check(inside(JSONArrayItem(s, 2)));
  Check(inside(JSONObjectItem(s, "a*")));
  Check(inside(JSONObjectByPath(s, "a.b")));
  RawUTF8 raw;
  JSONObjectsByPath(s, "a*.b", raw);
  JSONObjectPropCount(s);
  const char* p = s;
  for (int guard = 0; p && guard < 10000; guard++) {
    if (!GetJSONItemAsRawJSON(p, raw, &eoo)) break;
    Check(inside(p));
  }
  const char* q = s;
  GetJSONPropNameCopy(q);
  Check(inside(q));
  IsStringJSON(s);
}

void Decoding(const std::string& text) {
  std::string copy = text;
  std::vector<PUTF8Char> values;
  PUTF8Char after = JSONDecode(copy.data(), {"a", "ID", "name", "x"}, values, true);
  if (after) Check(InBuffer(after, copy) || *after == 0);
  for (PUTF8Char v : values)
    if (v && !(v[0] == '1' || v[0] == '0')) Check(InBuffer(v, copy));
  copy = text;
  JSONDecode(copy, {"a"}, values, false);
  copy = text;
  bool wasString;
  JSONDecode(copy, "name", &wasString, true);
  copy = text;
  TNameValuePUTF8CharDynArray pairs;
  JSONDecode(copy.data(), pairs, true);
  for (const auto& pair : pairs) Check(pair.NameLen >= 0 && pair.ValueLen >= 0);
}

void Converters(const uint8_t* data, size_t size, const std::string& text) {
  const char* s = text.c_str();
  int err;
  GetInteger(s, err);
  GetInt64(s, err);
  GetCardinal(s);
  GetExtended(s, err);
  GetBoolean(s);
  bool noDecimal;
  StrToCurr64(s, &noDecimal);
  Iso8601ToDateTimePUTF8Char(s, 0);
  Iso8601ToTimeLogPUTF8Char(s, 0, &noDecimal);
  // exact-size copies: no terminator after the bytes
  std::vector<char> exact(data, data + size);
  const int len = static_cast<int>(size);
  if (len > 0) {
    Iso8601ToDateTimePUTF8Char(exact.data(), len);
    Iso8601ToTimeLogPUTF8Char(exact.data(), len, &noDecimal);
  }
  Base64ToBinLength(exact.data(), len);
  Base64ToBinLengthSafe(exact.data(), len);
  IsBase64(exact.data(), len);
  const RawUTF8 bin = Base64ToBin(exact.data(), len);
  Check(bin.size() <= size);
  RawUTF8 blob;
  Base64MagicCheckAndDecode(exact.data(), len, blob);
  BlobToTSQLRawBlob(std::string_view(exact.data(), size));
  if (size >= 4) {
    std::vector<char> dest(size / 4 * 3 + 1);
    Base64Decode(exact.data(), dest.data(), len / 4);
  }
}

void RoundTrip(const std::string& text) {
  // text up to its first zero byte, escaped by the writer, must read back unchanged
  const std::string plain(text.c_str());
  TTextWriter w(256);
  w.AddJSONString(plain);
  w.Add(',');
  RawUTF8 json = w.Text();
  PUTF8Char dest;
  bool wasString = false;
  int len = 0;
  PUTF8Char value = GetJSONField(json.data(), dest, &wasString, nullptr, &len);
  Check(value && wasString);
  Check(std::string(value, static_cast<size_t>(len)) == plain);
  // and Base64 both ways
  Check(Base64ToBin(BinToBase64(text)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated
  WalkFields(text);
  WalkObject(text, true);
  WalkObject(text, false);
  std::string afterBrace = text;
  if (!afterBrace.empty() && afterBrace[0] == '{') {
    afterBrace.erase(0, 1);
    WalkObject(afterBrace, true);
  }
  Skipping(text);
  Decoding(text);
  Converters(data, size, text);
  RoundTrip(text);
  return 0;
}
