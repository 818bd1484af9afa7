// Interface-based services: interface descriptions and their contracts, the services of a
// server with their execution rights and statistics, and the execution of one call (reading
// the parameters, calling through the generated thunk, writing the result envelope).
#include "orm/interface_services.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "orm/access_rights.h"
#include "orm/server_services.h"

namespace tarkun {

namespace {

// Most arguments of one method, "Self" and "Result" counted; most methods of one interface.
constexpr size_t kMaxMethodArgs = 32;
constexpr size_t kMaxMethods = 128;
// Pseudo-methods come first in the numbering of a request's method index.
constexpr int kPseudoMethods = 3;
// The positions in this table are the request indexes 0, 1 and 2. ExecuteMethod's switch and
// AddImplementation's name table both rely on this order.
constexpr const char* kPseudoMethodNames[kPseudoMethods] = {"_free_", "_contract_", "_signature_"};

// Each thread has its own context, so concurrent calls on different threads never see each other's
// factory or request.
thread_local TServiceRunningContext tServiceContext;

// Sets the calling thread's service context for one call; restores the previous one (a
// service may call another in-process) on every exit path.
class TServiceContextScope {
 public:
  TServiceContextScope(TServiceFactoryServer* factory, TSQLRestServerURIContext* request)
      : fPrevious(tServiceContext) {
    tServiceContext.Factory = factory;
    tServiceContext.Request = request;
  }
  ~TServiceContextScope() { tServiceContext = fPrevious; }
  // Copying is deleted so that the saved context is restored by exactly one destructor.
  TServiceContextScope(const TServiceContextScope&) = delete;
  TServiceContextScope& operator=(const TServiceContextScope&) = delete;

 private:
  TServiceRunningContext fPrevious;
};

// Space and control characters count as blank but NUL does not, so the skipping loops stop at the
// terminator of a zero-terminated buffer.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' ' && c != 0; }


// Returns the value of one hex digit of either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Reads the JSON string starting at text[pos] == '"'; pos ends after the closing quote.
bool ParseJSONString(std::string_view text, size_t& pos, RawUTF8& value) {
  value.clear();
  if (pos >= text.size() || text[pos] != '"') return false;
  pos++;
  while (pos < text.size()) {
    const char c = text[pos++];
    // The first unescaped quote ends the string. Bytes other than a backslash are copied as they
    // are, multi-byte UTF-8 included.
    if (c == '"') return true;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (pos >= text.size()) return false;
    const char e = text[pos++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        value += e;
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u': {
        auto read4 = [&](uint32_t& cp) {
          if (pos + 4 > text.size()) return false;
          cp = 0;
          for (int i = 0; i < 4; i++) {
            const int h = HexDigit(text[pos + static_cast<size_t>(i)]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          pos += 4;
          return true;
        };
        uint32_t cp;
        if (!read4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00 && pos + 1 < text.size() && text[pos] == '\\' &&
            text[pos + 1] == 'u') {
          // If the second escape is no low surrogate, pos goes back so that this escape is decoded
          // on its own in the next turn of the loop.
          const size_t save = pos;
          pos += 2;
          uint32_t low;
          if (read4(low) && low >= 0xDC00 && low < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          else
            pos = save;
        }
        AppendUTF8(value, cp);
        break;
      }
      // Any other escaped character makes the string invalid.
      default:
        return false;
    }
  }
  return false;  // unterminated
}

// A JSON number, exactly (no blanks, nothing after it).
bool IsJSONNumber(std::string_view s) {
  // "-1.5e3" and "+7" pass. "1.", ".5", "1e" and "1 " fail, because each part after a sign, point
  // or exponent needs at least one digit and nothing may follow.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    const size_t frac = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == frac) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    const size_t exp = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == exp) return false;
  }
  return i == s.size();
}

// Only unquoted scalars count; strings, arrays and objects are not literals.
bool IsJSONLiteral(std::string_view s) {
  return s == "true" || s == "false" || s == "null" || IsJSONNumber(s);
}

// Whether the text is exactly one JSON value (blanks around allowed).
bool IsSingleJSONValue(std::string_view text) {
  const std::string_view s = TrimAscii(text);
  if (s.empty()) return false;
  if (s.front() == '"') {
    size_t pos = 0;
    RawUTF8 value;
    return ParseJSONString(s, pos, value) && pos == s.size();
  }
  if (s.front() == '{' || s.front() == '[') {
    const RawUTF8 copy(s);  // zero-terminated for the scanner
    const char* end = GotoNextJSONObjectOrArray(copy.c_str());
    // The value is valid only if the scanner consumed the whole trimmed text, so "[1] 2" is
    // rejected.
    return end != nullptr && static_cast<size_t>(end - copy.c_str()) == copy.size();
  }
  return IsJSONLiteral(s);
}

// The raw text of the value at p (a zero-terminated buffer), without trailing blanks, and
// the separator after it (0 at the end of the text); false when no value can be read.
bool NextRawValue(const char*& p, std::string_view& raw, char& separator) {
  while (IsBlank(*p)) p++;
  // The raw value ends before the separator, so its text excludes the comma or closing bracket. p
  // moves one past that separator, ready for the next call.
  const char* start = p;
  const char* end = GotoEndJSONItem(p);
  if (end == nullptr) return false;
  raw = TrimAscii(std::string_view(start, static_cast<size_t>(end - start)));
  separator = *end;
  p = end + 1;
  // An empty raw value, as in "[1,,2]", counts as unreadable.
  return !raw.empty();
}

// Splits the parameters into one raw value per argument. False when they cannot be read.
// The slots point into `parameters`, which must outlive them.
bool ReadParameters(const TServiceMethod& method, const RawUTF8& parameters,
                    TServiceMethodOptions options, std::vector<TServiceArgSlot>& slots) {
  // Every slot starts empty, one per argument with Self and Result included, so slots can be
  // indexed by argument position. A slot left empty means that input keeps its default.
  slots.assign(method.Args.size(), TServiceArgSlot());
  if (method.ArgsInputValuesCount == 0) return true;
  const char* p = parameters.c_str();
  while (IsBlank(*p)) p++;
  if (*p == 0) {
    // Nothing given: every input keeps its default.
    return !options.Has(optErrorOnMissingParam);
  }
  if (*p == '[') {
    p++;
    while (IsBlank(*p)) p++;
    if (*p == ']') return !options.Has(optErrorOnMissingParam);
    // In the positional form, values fill the input arguments in order and skip arguments that are
    // not inputs. For Self, a (in), b (out), c (in), the text [1,2] gives a=1 and c=2. Values past
    // the last input are read but not stored.
    int arg = method.ArgsInFirst;
    for (;;) {
      std::string_view raw;
      char separator;
      if (!NextRawValue(p, raw, separator)) return false;
      while (arg >= 0 && arg <= method.ArgsInLast && !method.Args[arg].IsInput()) arg++;
      if (arg >= 0 && arg <= method.ArgsInLast) slots[static_cast<size_t>(arg++)].Raw = raw;
      if (separator == ']') break;
      if (separator != ',') return false;
    }
    // This check runs after the whole array, so a short array is an error only when the option
    // asks for every input.
    if (options.Has(optErrorOnMissingParam))
      for (int a = method.ArgsInFirst; a >= 0 && a <= method.ArgsInLast; a++)
        if (method.Args[a].IsInput() && !slots[a].Given()) return false;
    return true;
  }
  // In the named form, each name is matched case-insensitively against the input arguments. A name
  // that matches none is read and ignored.
  if (*p == '{') {
    p++;
    while (IsBlank(*p)) p++;
    if (*p != '}') {
      for (;;) {
        while (IsBlank(*p)) p++;
        // The view runs to the terminator of parameters, and pos counts the bytes consumed so that
        // p can be advanced by it.
        const std::string_view rest(p);
        size_t pos = 0;
        RawUTF8 name;
        if (!ParseJSONString(rest, pos, name)) return false;
        p += pos;
        while (IsBlank(*p)) p++;
        if (*p != ':') return false;
        p++;
        std::string_view raw;
        char separator;
        if (!NextRawValue(p, raw, separator)) return false;
        for (int a = method.ArgsInFirst; a >= 0 && a <= method.ArgsInLast; a++)
          if (method.Args[a].IsInput() && IdemPropNameU(method.Args[a].ParamName, name)) {
            slots[static_cast<size_t>(a)].Raw = raw;  // given twice: the last one counts
            break;
          }
        if (separator == '}') break;
        if (separator != ',') return false;
      }
    }
    if (options.Has(optErrorOnMissingParam))
      for (int a = method.ArgsInFirst; a >= 0 && a <= method.ArgsInLast; a++)
        if (method.Args[a].IsInput() && !slots[a].Given()) return false;
    return true;
  }
  // Any other first character, such as a bare number or a string, is neither form and fails.
  return false;
}

// Measures microseconds since start on the monotonic clock, so wall-clock changes do not distort
// call times.
uint64_t ElapsedMicroSec(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

// Always eight upper-case hex digits; nine bytes hold them and the terminator.
RawUTF8 Hex8Upper(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Vocabulary

std::string_view ServiceMethodValueDirectionText(TServiceMethodValueDirection direction) {
  // smdConst is written as "in" and smdVar as "both". smdOut, smdResult and any other direction
  // are written as "out".
  switch (direction) {
    case smdConst:
      return "in";
    case smdVar:
      return "both";
    default:
      return "out";
  }
}

std::string_view ServiceInstanceImplementationName(TServiceInstanceImplementation mode) {
  static constexpr const char* kNames[] = {"sicSingle",     "sicShared",  "sicClientDriven",
                                           "sicPerSession", "sicPerUser", "sicPerGroup",
                                           "sicPerThread"};
  // The table is indexed by enumeration value; a value past sicPerThread gives an empty name.
  return mode <= sicPerThread ? kNames[mode] : "";
}

// This is the JSON written for an argument that has no value. By type it is false, an empty
// string, null, an empty array or 0.
std::string_view TServiceMethodArgument::DefaultJSON() const {
  if (ValueType == smvBoolean) return "false";
  if (ServiceValueIsText(ValueType)) return "\"\"";
  if (ValueType == smvVariant || ValueType == smvObject) return "null";
  if (ValueType == smvDynArray) return "[]";
  return "0";
}

bool TextToGUID(std::string_view text, TGUID& guid) {
  // The braced 38-character form is accepted by stripping its braces; after that the 36-character
  // dashed form is required.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return false;
  uint8_t bytes[16];
  size_t b = 0;
  // Dashes are skipped and each other pair of characters gives one byte, in text order. The fixed
  // dash positions guarantee that text[i + 1] exists.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      i++;
      continue;
    }
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0 || b >= 16) return false;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (b != 16) return false;
  // The first three groups are read as big-endian numbers, so "00112233-4455-6677-..." gives D1
  // 0x00112233, D2 0x4455 and D3 0x6677. The last eight bytes are copied as written.
  guid.D1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
            bytes[3];
  guid.D2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.D3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.D4, bytes + 8, 8);
  return true;
}

// Writes the dashed form without braces and in upper case; TextToGUID reads it back to the same
// value.
RawUTF8 GUIDToText(const TGUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.D1,
                guid.D2, guid.D3, guid.D4[0], guid.D4[1], guid.D4[2], guid.D4[3], guid.D4[4],
                guid.D4[5], guid.D4[6], guid.D4[7]);
  return text;
}

bool ServiceValueIsSingleJSON(std::string_view text) { return IsSingleJSONValue(text); }

RawUTF8 ServiceContractHash(std::string_view contract) {
  // Two independent 32-bit hashes of the same text become sixteen upper-case hex digits inside
  // double quotes, ready to be placed as a JSON string.
  return "\"" + Hex8Upper(Hash32(contract)) + Hex8Upper(crc32zlib(0, contract)) + "\"";
}

// ---------------------------------------------------------------------------------------------
// Argument values

bool TServiceArgSlot::StringValue(RawUTF8& value) const {
  // Succeeds only when Raw is one whole JSON string, so "\"a\"x" is rejected.
  size_t pos = 0;
  return ParseJSONString(Raw, pos, value) && pos == Raw.size();
}

// Strings are unescaped, while true, false, null and numbers are returned as their own text.
// Arrays and objects fail.
bool TServiceArgSlot::Text(RawUTF8& value) const {
  if (IsString()) return StringValue(value);
  if (!IsJSONLiteral(Raw)) return false;
  value = RawUTF8(Raw);
  return true;
}

namespace service_detail {

bool ReadArrayItems(const TServiceArgSlot& slot,
                    const std::function<bool(const TServiceArgSlot& item)>& item) {
  // An absent or null array gives no items and succeeds.
  if (!slot.Given() || slot.IsNull()) return true;
  if (slot.Raw.front() != '[') return false;
  const RawUTF8 copy(slot.Raw);  // zero-terminated for the scanner
  const char* p = copy.c_str() + 1;
  while (IsBlank(*p)) p++;
  if (*p == ']') return true;
  for (;;) {
    std::string_view raw;
    char separator;
    if (!NextRawValue(p, raw, separator)) return false;
    // Each element is passed as its own slot whose Raw points into the local copy, so the callback
    // must not keep that slot after it returns.
    TServiceArgSlot element;
    element.Raw = raw;
    if (!item(element)) return false;
    if (separator == ']') return true;
    if (separator != ',') return false;
  }
}

// Decodes UTF-8 one sequence at a time. The lead byte sets how many continuation bytes follow and
// the smallest code point that length may encode, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::u16string UTF8ToUTF16(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t extra = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3, min = 0x10000;
    } else {
      extra = 0;  // a stray continuation byte or an invalid lead byte
    }
    i++;
    if (extra > 0) {
      size_t k = 0;
      while (k < extra && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        i++;
        k++;
      }
      // Truncated, overlong, surrogate or out-of-range sequences are not characters.
      if (k < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (c >= 0x80) {
      cp = 0xFFFD;
    }
    // Code points above the basic plane become a surrogate pair. For U+1F600, subtracting 0x10000
    // leaves 0xF600, which gives 0xD800 + 0x3D and 0xDC00 + 0x200.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      result += static_cast<char16_t>(0xD800 + (cp >> 10));
      result += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      result += static_cast<char16_t>(cp);
    }
  }
  return result;
}

RawUTF8 UTF16ToUTF8(std::u16string_view text) {
  RawUTF8 result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t cp = text[i];
    // A high surrogate followed by a low one is joined into one code point, and both units are
    // consumed.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    tarkun::AppendUTF8(result, cp);
  }
  return result;
}

// An absent or null slot leaves value unchanged and succeeds, as in the readers below except
// ReadRawJSON, so the caller's default survives.
bool ReadBoolean(const TServiceArgSlot& slot, bool& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  if (slot.IsString()) return false;
  // true or 1; any other unquoted value is false.
  value = slot.Raw == "true" || slot.Raw == "1";
  return true;
}

bool ReadInt64(const TServiceArgSlot& slot, int64_t& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  if (slot.IsString()) return false;
  // true and false are accepted as 1 and 0.
  if (slot.Raw == "true" || slot.Raw == "false") {
    value = slot.Raw == "true";
    return true;
  }
  if (!IsJSONNumber(slot.Raw)) return false;
  const RawUTF8 text(slot.Raw);
  int err = 0;
  const int64_t v = GetInt64(text.c_str(), err);
  if (err != 0) {
    // A number with a fraction or an exponent: its integer part.
    const double d = GetExtended(text.c_str(), err);
    // The bounds are ±2^63 with the upper one excluded, so the cast is in range. The cast drops
    // the fraction toward zero, e.g. -2.9 gives -2.
    if (err != 0 || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return false;
    value = static_cast<int64_t>(d);
    return true;
  }
  value = v;
  return true;
}

bool ReadUInt64(const TServiceArgSlot& slot, uint64_t& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  if (slot.IsString() || !IsJSONNumber(slot.Raw)) return false;
  const RawUTF8 text(slot.Raw);
  char* end = nullptr;
  errno = 0;
  // This is a base-10 parse of the whole text. When it reports an error or stops early, as at the
  // point of "1.5", the signed reader decides and its result is reinterpreted as unsigned.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != 0) {
    int64_t signedValue = 0;
    if (!ReadInt64(slot, signedValue)) return false;
    value = static_cast<uint64_t>(signedValue);
    return true;
  }
  value = v;
  return true;
}

bool ReadDouble(const TServiceArgSlot& slot, double& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  if (slot.IsString() || !IsJSONNumber(slot.Raw)) return false;
  const RawUTF8 text(slot.Raw);
  int err = 0;
  const double v = GetExtended(text.c_str(), err);
  if (err != 0) return false;
  value = v;
  return true;
}

// Only the JSON number form is checked here. The text then goes to StrToCurr64, whose result is
// not checked further.
bool ReadCurrency(const TServiceArgSlot& slot, TCurrency64& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  if (slot.IsString() || !IsJSONNumber(slot.Raw)) return false;
  const RawUTF8 text(slot.Raw);
  value.Value = StrToCurr64(text.c_str());
  return true;
}

bool ReadText(const TServiceArgSlot& slot, RawUTF8& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  return slot.Text(value);
}

// Only strings are accepted, and an empty string gives empty bytes. Text with the magic prefix is
// decoded by Base64MagicCheckAndDecode; anything else must be plain Base64.
bool ReadBase64(const TServiceArgSlot& slot, RawUTF8& value) {
  if (!slot.Given() || slot.IsNull()) return true;
  RawUTF8 text;
  if (!slot.StringValue(text)) return false;
  if (text.empty()) {
    value.clear();
    return true;
  }
  RawUTF8 blob;
  if (Base64MagicCheckAndDecode(text, blob)) {
    value = std::move(blob);
    return true;
  }
  if (!IsBase64(text)) return false;
  value = Base64ToBin(text);
  return true;
}

// Unlike the other readers, null is kept: it is one JSON value, so value becomes "null". Only an
// absent slot leaves value unchanged.
bool ReadRawJSON(const TServiceArgSlot& slot, RawUTF8& value) {
  if (!slot.Given()) return true;
  if (!IsSingleJSONValue(slot.Raw)) return false;
  value = RawUTF8(slot.Raw);
  return true;
}

// Writes the bytes as a quoted Base64 string; no bytes give "\"\"".
void WriteBase64(TTextWriter& w, std::string_view bytes) {
  w.Add('"');
  if (!bytes.empty()) w.WrBase64(bytes.data(), bytes.size(), false);
  w.Add('"');
}

}  // namespace service_detail

// ---------------------------------------------------------------------------------------------
// TInterfaceFactory

TInterfaceFactory::TInterfaceFactory(const TInterfaceDeclaration& declaration)
    : fInterfaceName(declaration.Name) {
  // A null GUID pointer is parsed as empty text, which fails, so every interface needs a GUID.
  if (!TextToGUID(declaration.GUID ? declaration.GUID : "", fInterfaceIID))
    throw EInterfaceFactoryException("%.Create: % has no GUID",
                                     TFormatArg::ClassName("TInterfaceFactory"), fInterfaceName);
  if (declaration.Methods.size() > kMaxMethods)
    throw EInterfaceFactoryException(
        "%.Create(%): interface has too many methods (%), so breaks the Interface Segregation "
        "Principle",
        TFormatArg::ClassName("TInterfaceFactory"), fInterfaceName, declaration.Methods.size());
  const std::string_view uri =
      !fInterfaceName.empty() && (fInterfaceName[0] == 'I' || fInterfaceName[0] == 'i')
          ? std::string_view(fInterfaceName).substr(1)
          : std::string_view(fInterfaceName);
  for (const TServiceMethodDeclaration& d : declaration.Methods) {
    auto fail = [&](const RawUTF8& why) {
      return EInterfaceFactoryException("%.AddMethodsFromTypeInfo(%.%) failed - %",
                                        TFormatArg::ClassName("TInterfaceFactory"), fInterfaceName,
                                        d.Name, why);
    };
    // Method names are keyed in upper case, so names that differ only by case count as duplicates.
    const RawUTF8 key = UpperCaseU(d.Name);
    if (fMethodIndex.count(key) != 0)
      throw EInterfaceFactoryException("%.% method: duplicated name for %", fInterfaceName, d.Name,
                                       TFormatArg::ClassName("TInterfaceFactory"));
    if (d.ArgNames.size() != d.Params.size())
      throw fail(FormatUTF8("% argument names given for % parameters", d.ArgNames.size(),
                            d.Params.size()));
    // Self and Result are counted with the parameters, e.g. 31 parameters plus Self plus a result
    // gives 33, over the limit of 32.
    const size_t argCount = d.Params.size() + 1 + (d.HasResult ? 1 : 0);
    if (argCount > kMaxMethodArgs)
      throw fail(FormatUTF8("method has too many parameters: %>%", argCount, kMaxMethodArgs));
    TServiceMethod m;
    m.URI = d.Name;
    m.InterfaceDotMethodName = RawUTF8(uri) + "." + d.Name;
    m.ExecutionMethodIndex = static_cast<int>(fMethods.size());
    m.Invoke = d.Invoke;
    // Args[0] is always Self, the parameters follow in declaration order, and Result, if any,
    // comes last at ArgsResultIndex.
    m.Args.push_back({"Self", "self", smvSelf, smdConst});
    for (size_t i = 0; i < d.Params.size(); i++) {
      const TServiceArgName& name = d.ArgNames[i];
      const TServiceMethodDeclaration::TParam& p = d.Params[i];
      if (name.Name == nullptr || *name.Name == 0 || IdemPropNameU(name.Name, "Self") ||
          IdemPropNameU(name.Name, "Result"))
        throw fail(FormatUTF8("parameter % has no usable name", i + 1));
      for (size_t a = 1; a < m.Args.size(); a++)
        if (IdemPropNameU(m.Args[a].ParamName, name.Name))
          throw fail(FormatUTF8("duplicated parameter name %", name.Name));
      // An out parameter must be passed by reference. Otherwise by-value gives const, a
      // by-reference out gives out, and every other by-reference parameter gives var.
      if (name.Out && !p.ByReference)
        throw fail(
            FormatUTF8("%: % parameter should be declared as var or out", name.Name, p.TypeName));
      const TServiceMethodValueDirection direction =
          !p.ByReference ? smdConst : (name.Out ? smdOut : smdVar);
      m.Args.push_back({name.Name, p.TypeName, p.Kind, direction});
    }
    if (d.HasResult) {
      m.Args.push_back({"Result", d.Result.TypeName, d.Result.Kind, smdResult});
      m.ArgsResultIndex = static_cast<int>(m.Args.size()) - 1;
    }
    // The loop starts at 1 to skip Self. ArgsInFirst..ArgsInLast bound the inputs and
    // ArgsOutFirst..ArgsOutLast the outputs, and ReadParameters walks the input range.
    for (int a = 1; a < static_cast<int>(m.Args.size()); a++) {
      const TServiceMethodArgument& arg = m.Args[a];
      if (arg.IsInput()) {
        if (m.ArgsInFirst < 0) m.ArgsInFirst = a;
        m.ArgsInLast = a;
        m.ArgsInputValuesCount++;
      }
      if (arg.IsOutput()) {
        if (m.ArgsOutFirst < 0) m.ArgsOutFirst = a;
        m.ArgsOutLast = a;
        m.ArgsOutputValuesCount++;
      }
    }
    // ExecutionMethodIndex, the map value and the position in fMethods are one and the same
    // number.
    fMethodIndex[key] = static_cast<int>(fMethods.size());
    fMethods.push_back(std::move(m));
  }
  // The contract: one object per method, every argument with its direction and type.
  TTextWriter w;
  // The contract lists each method in declaration order, e.g.
  // [{"method":"Add","arguments":[{"argument":"Self","direction":"in","type":"self"},...]}]. Each
  // server embeds it in its own contract.
  w.Add('[');
  for (size_t i = 0; i < fMethods.size(); i++) {
    if (i) w.Add(',');
    w.AddShort("{\"method\":");
    w.AddJSONString(fMethods[i].URI);
    w.AddShort(",\"arguments\":[");
    for (size_t a = 0; a < fMethods[i].Args.size(); a++) {
      const TServiceMethodArgument& arg = fMethods[i].Args[a];
      if (a) w.Add(',');
      w.AddShort("{\"argument\":");
      w.AddJSONString(arg.ParamName);
      w.AddShort(",\"direction\":");
      w.AddJSONString(ServiceMethodValueDirectionText(arg.ValueDirection));
      w.AddShort(",\"type\":");
      w.AddJSONString(arg.ArgTypeName);
      w.Add('}');
    }
    w.AddShort("]}");
  }
  w.Add(']');
  fContract = w.Text();
}

int TInterfaceFactory::FindMethodIndex(std::string_view name) const {
  // The lookup ignores case. A name without a leading underscore is also tried with one, so "Free"
  // finds a method declared as "_Free".
  auto it = fMethodIndex.find(UpperCaseU(name));
  if (it != fMethodIndex.end()) return it->second;
  if (!name.empty() && name.front() != '_') {
    it = fMethodIndex.find("_" + UpperCaseU(name));
    if (it != fMethodIndex.end()) return it->second;
  }
  return -1;
}

namespace {

// The process-wide cache of interface descriptions, searched in order.
struct TInterfaceCache {
  std::mutex Lock;
  std::vector<std::pair<std::type_index, std::unique_ptr<TInterfaceFactory>>> List;
};
TInterfaceCache& InterfaceCache() {
  // Process-wide: interfaces are described once for every server of the process; leaked on
  // purpose because worker threads may still use a description during exit.
  static auto* cache = new TInterfaceCache;
  return *cache;
}

}  // namespace

const TInterfaceFactory& TInterfaceFactory::Get(std::type_index type,
                                                TInterfaceDeclaration (*declare)()) {
  TInterfaceCache& cache = InterfaceCache();
  // The lock is held while declare() runs and the description is built, so two threads asking for
  // one type build it only once.
  std::lock_guard<std::mutex> lock(cache.Lock);
  for (const auto& entry : cache.List)
    if (entry.first == type) return *entry.second;
  auto factory = std::make_unique<TInterfaceFactory>(declare());
  // If a new type's GUID matches another cached type, the call throws and the new description is
  // discarded without being cached.
  for (const auto& entry : cache.List)
    if (std::memcmp(&entry.second->InterfaceIID(), &factory->InterfaceIID(), sizeof(TGUID)) == 0)
      throw EInterfaceFactoryException("%.Create: % GUID already used by %",
                                       TFormatArg::ClassName("TInterfaceFactory"),
                                       factory->InterfaceName(), entry.second->InterfaceName());
  cache.List.emplace_back(type, std::move(factory));
  return *cache.List.back().second;
}

// Searches by GUID in registration order and throws on an unknown GUID instead of returning null.
const TInterfaceFactory& TInterfaceFactory::Get(const TGUID& guid) {
  TInterfaceCache& cache = InterfaceCache();
  std::lock_guard<std::mutex> lock(cache.Lock);
  for (const auto& entry : cache.List)
    if (std::memcmp(&entry.second->InterfaceIID(), &guid, sizeof(TGUID)) == 0) return *entry.second;
  throw EInterfaceFactoryException(
      "%.GUID2TypeInfo(%): Interface not registered - use %.RegisterInterfaces()",
      TFormatArg::ClassName("TInterfaceFactory"), GUIDToText(guid),
      TFormatArg::ClassName("TInterfaceFactory"));
}

// ---------------------------------------------------------------------------------------------
// Execution rights and the service context

const TServiceRunningContext& ServiceContext() { return tServiceContext; }

bool TServiceFactoryExecution::Denied(TID groupID) const {
  // Groups 1 to 256 map to bits 0 to 255 across 64-bit words; group 70, for instance, is bit 69,
  // which is word 1, bit 5. Any other group ID is never denied.
  if (groupID < 1 || groupID > 256) return false;
  const uint64_t bit = static_cast<uint64_t>(groupID - 1);
  return (fDenied[bit >> 6].load(std::memory_order_relaxed) >> (bit & 63)) & 1;
}

// Atomic bit operations let rights change while calls are checking them. IDs outside 1..256 are
// ignored.
void TServiceFactoryExecution::Deny(TID groupID, bool denied) {
  if (groupID < 1 || groupID > 256) return;
  const uint64_t bit = static_cast<uint64_t>(groupID - 1);
  const uint64_t mask = uint64_t(1) << (bit & 63);
  if (denied)
    fDenied[bit >> 6].fetch_or(mask);
  else
    fDenied[bit >> 6].fetch_and(~mask);
}

void TServiceFactoryExecution::DenyAll(bool denied) {
  for (auto& word : fDenied) word.store(denied ? ~uint64_t(0) : 0);
}

// ---------------------------------------------------------------------------------------------
// TServiceFactoryServer

TServiceFactoryServer::TServiceFactoryServer(TSQLRestServer& rest,
                                             const RawUTF8& implementationClassName,
                                             TServiceImplementationEntry entry,
                                             TServiceInstanceImplementation mode,
                                             const RawUTF8& contractExpected)
    : fRest(rest),
      fInterface(*entry.Interface),
      fImplementationClass(implementationClassName),
      fInstanceCreation(mode),
      fExecution(static_cast<size_t>(entry.Interface->MethodsCount())),
      fCreateInstance(std::move(entry.CreateInstance)),
      fStats(static_cast<size_t>(entry.Interface->MethodsCount())) {
  const RawUTF8& name = fInterface.InterfaceName();
  fInterfaceURI = !name.empty() && (name[0] == 'I' || name[0] == 'i') ? name.substr(1) : name;
  if (rest.Model().GetTableIndex(fInterfaceURI) >= 0)
    throw EServiceException("%.Create: \"%\" interface name is already used by a SQL table name",
                            TFormatArg::ClassName("TServiceFactoryServer"), fInterfaceURI);
  if (rest.PublishedMethodIndex(fInterfaceURI) >= 0)
    throw EServiceException("%.Create: I% already exposed as % published method",
                            TFormatArg::ClassName("TServiceFactoryServer"), fInterfaceURI,
                            TFormatArg::ClassName(rest.ClassName()));
  // Without an instance timeout the per-client modes keep no instance list: one instance per
  // call gives the same answers without holding state for clients that never come back.
  if (fInstanceCreation >= sicClientDriven && fInstanceCreation <= sicPerGroup)
    fInstanceCreation = sicSingle;
  // A shared instance comes from the entry when one is given, else from a single call to
  // fCreateInstance. The other modes need the factory function to build their instances.
  if (fInstanceCreation == sicShared) {
    fSharedInstance = entry.SharedInstance ? std::move(entry.SharedInstance)
                                           : (fCreateInstance ? fCreateInstance() : nullptr);
    if (!fSharedInstance)
      throw EServiceException("%.Create: % is no implementation of I%",
                              TFormatArg::ClassName("TServiceFactoryServer"), fImplementationClass,
                              fInterfaceURI);
  } else if (!fCreateInstance) {
    throw EServiceException("%.AddImplementation: invalid % class",
                            TFormatArg::ClassName("TServiceContainerServer"), fImplementationClass);
  }
  // The mode name loses its "sic" prefix and is lowered, so sicPerThread gives "perthread".
  RawUTF8 implementation(ServiceInstanceImplementationName(fInstanceCreation).substr(3));
  for (char& c : implementation) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TTextWriter w;
  // The server contract wraps the interface contract, e.g.
  // {"contract":"Calculator","implementation":"shared","methods":[...]}. Its hash is what
  // _contract_ returns unless an expected contract was given.
  w.AddShort("{\"contract\":");
  w.AddJSONString(fInterfaceURI);
  w.AddShort(",\"implementation\":");
  w.AddJSONString(implementation);
  w.AddShort(",\"methods\":");
  w.AddString(fInterface.Contract());
  w.Add('}');
  fContract = w.Text();
  fContractHash = ServiceContractHash(fContract);
  fContractExpected = contractExpected.empty() ? fContractHash : contractExpected;
}

TServiceFactoryServer::~TServiceFactoryServer() = default;

// Clears the deny bits of every group on every method, and returns this so that calls can be
// chained.
TServiceFactoryServer* TServiceFactoryServer::AllowAll() {
  for (auto& e : fExecution) e.DenyAll(false);
  return this;
}

TServiceFactoryServer* TServiceFactoryServer::DenyAll() {
  for (auto& e : fExecution) e.DenyAll(true);
  return this;
}

TServiceFactoryServer* TServiceFactoryServer::AllowAllByID(std::initializer_list<TID> groupIDs) {
  return AllowAllByID(std::vector<TID>(groupIDs));
}

// Only the denials of the listed groups are removed; all other rights stay as they were.
TServiceFactoryServer* TServiceFactoryServer::AllowAllByID(const std::vector<TID>& groupIDs) {
  for (auto& e : fExecution)
    for (TID id : groupIDs) e.Deny(id, false);
  return this;
}

TServiceFactoryServer* TServiceFactoryServer::AllowAllByName(
    std::initializer_list<RawUTF8> groupNames) {
  return AllowAllByName(std::vector<RawUTF8>(groupNames));
}

TServiceFactoryServer* TServiceFactoryServer::AllowAllByName(
    const std::vector<RawUTF8>& groupNames) {
  // Names are resolved to group IDs through the auth group table; if that lookup fails, no right
  // changes.
  if (groupNames.empty()) return this;
  TIDDynArray ids;
  if (fRest.MainFieldIDs(TSQLAuthGroup::Class(), groupNames, ids)) AllowAllByID(ids);
  return this;
}

TServiceFactoryServer* TServiceFactoryServer::SetOptions(
    std::initializer_list<std::string_view> methods, TServiceMethodOptions options, bool include) {
  std::vector<int> indexes;
  // An empty list means every method. All names are resolved before any option changes, so an
  // unknown name throws and leaves every method untouched.
  if (methods.size() == 0) {
    for (int i = 0; i < fInterface.MethodsCount(); i++) indexes.push_back(i);
  } else {
    for (std::string_view m : methods) {
      const int i = fInterface.FindMethodIndex(m);
      if (i < 0)
        throw EServiceException("%.SetOptions(): unknown method %",
                                TFormatArg::ClassName("TServiceFactoryServer"), m);
      indexes.push_back(i);
    }
  }
  for (int i : indexes) {
    TServiceMethodOptions& o = fExecution[static_cast<size_t>(i)].Options;
    o = include ? o + options : o - options;
  }
  return this;
}

void TServiceFactoryServer::ExecuteMethod(TSQLRestServerURIContext& ctxt) {
  const int index = ctxt.ServiceMethodIndex;
  // Request indexes 0 to 2 are the pseudo-methods and interface methods start at 3, so index 5 is
  // method 2.
  const int methodIndex = index - kPseudoMethods;
  const bool isMethod = methodIndex >= 0 && methodIndex < fInterface.MethodsCount();
  if (TSQLLog::Family().IsLogged(sllServiceCall)) {
    // With optNoLogInput, only the method name is logged and its parameters are left out.
    if (isMethod && fExecution[static_cast<size_t>(methodIndex)].Options.Has(optNoLogInput)) {
      TSQLLog::Add()->Log(
          sllServiceCall, "%{optNoLogInput}",
          fInterface.Methods()[static_cast<size_t>(methodIndex)].InterfaceDotMethodName);
    } else {
      const std::string_view method =
          isMethod ? std::string_view(fInterface.Methods()[static_cast<size_t>(methodIndex)].URI)
          : index >= 0 && index < kPseudoMethods ? std::string_view(kPseudoMethodNames[index])
                                                 : std::string_view("?");
      TSQLLog::Add()->Log(sllServiceCall, "%%", fInterface.InterfaceName() + "." + RawUTF8(method),
                          ctxt.ServiceParameters);
    }
  }
  {
    // The counter covers every interface request, pseudo-methods and rejected calls included.
    TSQLRestServerMonitor& monitor = fRest.Stats();
    std::lock_guard<std::mutex> lock(monitor.Lock);
    monitor.ServiceInterface++;
  }
  switch (index) {
    case 0:
      // _free_ drops the calling thread's instance, so the next call on this thread builds a new
      // one. The other modes keep no per-caller instance to free.
      if (fInstanceCreation == sicPerThread) {
        {
          std::lock_guard<std::mutex> lock(fInstanceLock);
          fThreadInstances.erase(std::this_thread::get_id());
        }
        ctxt.Success();
      } else {
        ctxt.Error(FormatUTF8("_free_ is not compatible with %",
                              ServiceInstanceImplementationName(fInstanceCreation)),
                   400);
      }
      return;
    case 1: {
      // A client may publish interfaces of its own along with the contract check; a body that
      // does not describe them is not an error for the check itself.
      const std::string_view body = TrimAscii(ctxt.Call->InBody);
      if (!body.empty() && body != "[]" &&
          !fRest.Services().PublishedInterfaces.RegisterFromClientJSON(body))
        TSQLLog::Add()->Log(sllDebug, "%._contract_: body is no published interfaces entry",
                            fInterface.InterfaceName());
      // Returns the expected contract hash, which is this server's own hash unless another one was
      // given at registration.
      ctxt.Returns("{\"result\":[" + fContractExpected + "]}");
      return;
    }
    case 2:
      // The full signature is published only when the container allows it.
      if (fRest.ServiceContainer() && fRest.ServiceContainer()->PublishSignature)
        ctxt.Returns("{\"result\":[" + fContract + "]}");
      else
        ctxt.Error("Not allowed to publish signature", 400);
      return;
    default:
      break;
  }
  if (!isMethod) {
    ctxt.Error("Invalid ServiceMethodIndex", 400);
    return;
  }
  // Rights are checked only for authenticated sessions; without authentication every method may
  // run.
  if (ctxt.Session > CONST_AUTHENTICATION_NOT_USED &&
      fExecution[static_cast<size_t>(methodIndex)].Denied(ctxt.SessionGroup)) {
    ctxt.Error("Unauthorized method", 405);
    return;
  }
  Execute(ctxt, methodIndex);
}

// Shared mode returns its one instance, and per-thread mode builds one per thread on first use,
// under fInstanceLock. Any other mode builds a fresh instance per call. A factory that returns
// null reaches Execute as a 500 error.
std::shared_ptr<void> TServiceFactoryServer::InstanceForCall(TSQLRestServerURIContext& ctxt) {
  switch (fInstanceCreation) {
    case sicShared:
      return fSharedInstance;
    case sicPerThread: {
      std::lock_guard<std::mutex> lock(fInstanceLock);
      std::shared_ptr<void>& instance = fThreadInstances[std::this_thread::get_id()];
      if (!instance) instance = fCreateInstance();
      return instance;
    }
    default:
      return fCreateInstance();
  }
}

void TServiceFactoryServer::Execute(TSQLRestServerURIContext& ctxt, int methodIndex) {
  // The start time is taken before the instance is obtained, so the creation and release of a
  // sicSingle instance count in the call time.
  const bool timed = fRest.StatLevels.Has(mlInterfaces);
  const auto started = std::chrono::steady_clock::now();
  const TServiceMethod& method = fInterface.Methods()[static_cast<size_t>(methodIndex)];
  const TServiceFactoryExecution& execution = fExecution[static_cast<size_t>(methodIndex)];
  std::shared_ptr<void> instance = InstanceForCall(ctxt);
  if (!instance) {
    ctxt.Error("ServiceExecution=nil", 500);
    return;
  }
  {
    // The context is set only while the parameters are read and the method runs.
    TServiceContextScope scope(this, &ctxt);
    // The slots point into ctxt.ServiceParameters, which stays alive for the whole call.
    std::vector<TServiceArgSlot> slots;
    const RawUTF8& parameters = ctxt.ServiceParameters;
    if (!ReadParameters(method, parameters, execution.Options, slots)) {
      ctxt.Error(FormatUTF8("% % for %", ServiceInstanceImplementationName(fInstanceCreation),
                            "execution failed (probably due to bad input parameters)",
                            method.InterfaceDotMethodName),
                 406);
      return;
    }
    TTextWriter out;
    out.AddShort("{\"result\":[");
    // Invoke writes the output values between the opening and the closing of the result array. A
    // false return is reported like a parameter error.
    if (!method.Invoke(instance.get(), slots, out)) {
      ctxt.Error(FormatUTF8("% % for %", ServiceInstanceImplementationName(fInstanceCreation),
                            "execution failed (probably due to bad input parameters)",
                            method.InterfaceDotMethodName),
                 406);
      return;
    }
    out.AddShort("]}");
    ctxt.Returns(out.Text());
  }
  // A sicSingle instance is released here, outside the service context.
  instance.reset();
  // Failed calls return early, so they never reach the statistics.
  if (timed) {
    const uint64_t microSec = ElapsedMicroSec(started);
    std::lock_guard<std::mutex> lock(fStatsLock);
    TServiceMethodStats& s = fStats[static_cast<size_t>(methodIndex)];
    s.Count++;
    s.MicroSec += microSec;
    // The first call always sets the minimum; later calls can only lower it.
    if (s.Count == 1 || microSec < s.MinMicroSec) s.MinMicroSec = microSec;
    if (microSec > s.MaxMicroSec) s.MaxMicroSec = microSec;
    s.InputBytes += ctxt.ServiceParameters.size();
    s.OutputBytes += ctxt.Call->OutBody.size();
  }
}

void TServiceFactoryServer::OnCloseSession(uint32_t sessionID) {
  // Instances are kept per call (sicSingle), for all (sicShared) or per thread: none belongs
  // to a session.
}

// Nothing is kept per session, so no instance is renewed.
int TServiceFactoryServer::RenewSession(uint32_t sessionID) { return 0; }

TServiceMethodStats TServiceFactoryServer::Stats(int methodIndex) const {
  std::lock_guard<std::mutex> lock(fStatsLock);
  // An index out of range gives empty statistics rather than throwing.
  if (methodIndex < 0 || methodIndex >= static_cast<int>(fStats.size())) return {};
  return fStats[static_cast<size_t>(methodIndex)];
}

// Writes one object per called method, e.g. {"Calculator.Add":{"count":3,...}}, each followed by a
// comma, the last one included. Methods never called are left out.
void TServiceFactoryServer::WriteStats(TTextWriter& w) const {
  std::lock_guard<std::mutex> lock(fStatsLock);
  for (size_t i = 0; i < fStats.size(); i++) {
    const TServiceMethodStats& s = fStats[i];
    if (s.Count == 0) continue;
    w.Add('{');
    w.AddJSONString(fInterface.Methods()[i].InterfaceDotMethodName);
    w.AddShort(":{\"count\":");
    w.AddQ(s.Count);
    w.AddShort(",\"time\":");
    w.AddJSONString(MicroSecToText(s.MicroSec));
    w.AddShort(",\"min\":");
    w.AddJSONString(MicroSecToText(s.MinMicroSec));
    w.AddShort(",\"max\":");
    w.AddJSONString(MicroSecToText(s.MaxMicroSec));
    w.AddShort(",\"input\":");
    w.AddQ(s.InputBytes);
    w.AddShort(",\"output\":");
    w.AddQ(s.OutputBytes);
    w.AddShort("}},");
  }
}

// ---------------------------------------------------------------------------------------------
// TServiceContainerServer

TServiceFactoryServer* TServiceContainerServer::AddImplementation(
    const RawUTF8& implementationClassName, std::vector<TServiceImplementationEntry> entries,
    TServiceInstanceImplementation mode, const RawUTF8& contractExpected) {
  const auto self = TFormatArg::ClassName("TServiceContainerServer");
  std::vector<std::unique_ptr<TServiceFactoryServer>> created;
  // In the first phase each entry is checked and its server built. Its GUID must not be listed
  // already nor repeated within this batch. Nothing is listed yet, so a throw here discards the
  // new servers.
  for (size_t i = 0; i < entries.size(); i++) {
    const TInterfaceFactory* intf = entries[i].Interface;
    if (intf == nullptr) throw EServiceException("%: aInterfaces[%]=nil", self, i);
    auto sameGUID = [intf](const TInterfaceFactory& other) {
      return std::memcmp(&other.InterfaceIID(), &intf->InterfaceIID(), sizeof(TGUID)) == 0;
    };
    for (const auto& f : fList)
      if (sameGUID(f->Interface()))
        throw EServiceException("%: % GUID already registered", self, intf->InterfaceName());
    for (const auto& f : created)
      if (sameGUID(f->Interface()))
        throw EServiceException("%: % GUID already registered", self, intf->InterfaceName());
    // A ready-made instance may only be handed over in shared mode.
    if (entries[i].SharedInstance && mode != sicShared)
      throw EServiceException("%.AddImplementation: invalid % class", self,
                              implementationClassName);
    created.push_back(std::make_unique<TServiceFactoryServer>(
        fRest, implementationClassName, std::move(entries[i]), mode, contractExpected));
  }
  // Every name is checked before anything is listed, so that a failure leaves no half entry.
  std::unordered_map<RawUTF8, std::pair<TServiceFactoryServer*, int>> names;
  // Keys are SERVICE.METHOD in upper case, e.g. CALCULATOR._FREE_ maps to index 0 and
  // CALCULATOR.ADD to 3 plus its method index. Two servers of one batch with the same URI collide
  // on their pseudo-method keys.
  for (const auto& f : created) {
    const RawUTF8 service = UpperCaseU(f->InterfaceURI());
    if (fByName.count(service) != 0)
      throw EServiceException("%: % GUID already registered", self, f->Interface().InterfaceName());
    auto add = [&](std::string_view method, int index) {
      const RawUTF8 key = service + "." + UpperCaseU(method);
      if (fMethods.count(key) != 0 || !names.emplace(key, std::make_pair(f.get(), index)).second)
        throw EServiceException("%.AddImplementation: duplicated method name %.%", self,
                                f->InterfaceURI(), method);
    };
    for (int p = 0; p < kPseudoMethods; p++) add(kPseudoMethodNames[p], p);
    for (const TServiceMethod& m : f->Interface().Methods())
      add(m.URI, m.ExecutionMethodIndex + kPseudoMethods);
  }
  TServiceFactoryServer* first = created.empty() ? nullptr : created.front().get();
  // In the second phase every key is added and each server is listed, with fByName holding its
  // position in fList.
  for (auto& entry : names) fMethods.insert(std::move(entry));
  for (auto& f : created) {
    fByName[UpperCaseU(f->InterfaceURI())] = fList.size();
    TSQLLog::Add()->Log(sllInfo, "%.AddImplementation(%,%) as % (%)", self,
                        f->ImplementationClass(), f->Interface().InterfaceName(), f->InterfaceURI(),
                        ServiceInstanceImplementationName(f->InstanceCreation()));
    fList.push_back(std::move(f));
  }
  // Returns the first new server, or null for an empty list, so rights and options can be chained
  // on it.
  return first;
}

TServiceFactoryServer* TServiceContainerServer::GetService(std::string_view name) const {
  auto it = fByName.find(UpperCaseU(name));
  // The lookup ignores case, so "calculator" finds Calculator; it returns null for an unregistered
  // name.
  return it == fByName.end() ? nullptr : fList[it->second].get();
}

bool TServiceContainerServer::FindInterfaceMethod(std::string_view serviceDotMethod,
                                                  TServiceFactoryServer*& factory,
                                                  int& methodIndex) const {
  auto it = fMethods.find(UpperCaseU(serviceDotMethod));
  if (it == fMethods.end()) return false;
  factory = it->second.first;
  methodIndex = it->second.second;
  return true;
}

// Paths may look like "Calculator.Add/..." or "Calculator/Add/...". The first segment is tried as
// service.method; failing that, it is tried as the service, with the next segment as the method.
// Pseudo-methods never count as unlogged.
bool TServiceContainerServer::InputNotLogged(std::string_view path) const {
  const size_t slash = path.find('/');
  TServiceFactoryServer* factory = nullptr;
  int index = -1;
  if (!FindInterfaceMethod(path.substr(0, slash), factory, index)) {
    if (slash == std::string_view::npos) return false;
    factory = GetService(path.substr(0, slash));
    if (factory == nullptr) return false;
    std::string_view method = path.substr(slash + 1);
    method = method.substr(0, method.find('/'));
    index = factory->Interface().FindMethodIndex(method);
    if (index < 0) return false;
    index += kPseudoMethods;
  }
  return index >= kPseudoMethods &&
         factory->Execution(index - kPseudoMethods).Options.Has(optNoLogInput);
}

void TServiceContainerServer::OnCloseSession(uint32_t sessionID) {
  for (const auto& f : fList) f->OnCloseSession(sessionID);
}

int TServiceContainerServer::RenewSession(uint32_t sessionID) {
  // IDs up to CONST_AUTHENTICATION_NOT_USED are not real sessions and renew nothing.
  if (sessionID <= CONST_AUTHENTICATION_NOT_USED) return 0;
  int count = 0;
  for (const auto& f : fList) count += f->RenewSession(sessionID);
  return count;
}

// ---------------------------------------------------------------------------------------------
// TSQLRestServer: registration and lookup

TServiceFactoryServer* TSQLRestServer::ServiceRegister(
    const RawUTF8& implementationClassName, std::vector<TServiceImplementationEntry> entries,
    TServiceInstanceImplementation mode, const RawUTF8& contractExpected) {
  // The container is created on the first registration, and Services() returns null until then.
  if (!fServiceContainer) fServiceContainer = std::make_unique<TServiceContainerServer>(*this);
  return fServiceContainer->AddImplementation(implementationClassName, std::move(entries), mode,
                                              contractExpected);
}

TServiceFactoryServer* TSQLRestServer::Services(std::string_view serviceName) const {
  return fServiceContainer ? fServiceContainer->GetService(serviceName) : nullptr;
}

}  // namespace tarkun
