// In-place JSON scanning: values, property names, skipping, counting and object decoding.
// Every loop stops on the zero byte that ends the buffer, so malformed or truncated input
// never makes a read or a write leave it. Converters are in json_reader_convert.cpp.
#include "core/json_reader.h"

#include <cstring>

namespace tarkun {

namespace {

// Character classes, one table lookup each.
enum : uint8_t {
  // Zero is deliberately outside this range, so SkipWhite and every loop testing kWhite stops on
  // the byte that ends the buffer.
  kWhite = 1,       // 0x01..0x20
  kEndOfValue = 2,  // zero, tab, LF, CR, space, , ] }
  kSeparator = 4,   // , : ] }
  kNameFirst = 8,   // $ _ digits letters
  kNameNext = 16,   // . _ [ ] digits letters
  kNumber = 32,     // 0-9 . - + E e
};

// Builds the 256-entry class table at compile time. A byte may carry several bits; digits, for
// example, are kNameFirst, kNameNext and kNumber at once.
struct TCharClasses {
  uint8_t v[256];
  constexpr TCharClasses() : v() {
    for (int c = 1; c <= 32; c++) v[c] |= kWhite;
    for (char c : {'\0', '\t', '\n', '\r', ' ', ',', ']', '}'})
      v[static_cast<uint8_t>(c)] |= kEndOfValue;
    for (char c : {',', ':', ']', '}'}) v[static_cast<uint8_t>(c)] |= kSeparator;
    for (int c = '0'; c <= '9'; c++) v[c] |= kNameFirst | kNameNext | kNumber;
    for (int c = 'A'; c <= 'Z'; c++) v[c] |= kNameFirst | kNameNext;
    for (int c = 'a'; c <= 'z'; c++) v[c] |= kNameFirst | kNameNext;
    v[static_cast<uint8_t>('$')] |= kNameFirst;
    v[static_cast<uint8_t>('_')] |= kNameFirst | kNameNext;
    v[static_cast<uint8_t>('.')] |= kNameNext | kNumber;
    v[static_cast<uint8_t>('[')] |= kNameNext;
    v[static_cast<uint8_t>(']')] |= kNameNext;
    v[static_cast<uint8_t>('-')] |= kNumber;
    v[static_cast<uint8_t>('+')] |= kNumber;
    v[static_cast<uint8_t>('E')] |= kNumber;
    v[static_cast<uint8_t>('e')] |= kNumber;
  }
};
constexpr TCharClasses kClass;

// The cast to uint8_t maps bytes 0x80..0xFF to indexes 128..255 rather than negative ones. None of
// those entries carries a class bit, so UTF-8 bytes belong to no class.
inline bool Is(char c, uint8_t cls) { return (kClass.v[static_cast<uint8_t>(c)] & cls) != 0; }

// Templated so one helper serves both the modifying (char*) and the read-only (const char*)
// scanners.
template <typename T>
inline T* SkipWhite(T* p) {
  while (Is(*p, kWhite)) p++;
  return p;
}

// Answers 0..15 for a hexadecimal digit and 255 for any other byte, the zero byte included.
inline int HexValue(char c) { return ConvertHexToBin[static_cast<uint8_t>(c)]; }

// Four hexadecimal digits at p (stops at the first non-digit, so never past the zero byte).
inline int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    const int h = HexValue(p[i]);
    if (h > 15) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Writes one code point as 1 to 4 UTF-8 bytes; for example 0xE9 gives 0xC3 0xA9. Its output is
// never longer than the escape it replaces (6 input bytes give at most 3, a 12-byte pair gives 4),
// so the write position d never overtakes the read position s.
inline char* WriteUTF8(char* d, uint32_t c) {
  if (c < 0x80) {
    *d++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *d++ = static_cast<char>(0xC0 | (c >> 6));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (c >> 12));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (c >> 18));
    *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return d;
}

// Unescapes the string whose content starts at s (after the opening quote) over itself.
// Answers the position of the closing quote, or null when the text ends first; end receives
// the end of the unescaped text (not yet zero-terminated).
char* UnescapeString(char* s, char*& end) {
  // d trails s through the whole loop. Every step consumes at least as many bytes as it writes, so
  // unescaping over the same buffer never overwrites unread input.
  char* d = s;
  for (;;) {
    // plain run
    while (*s != '"' && *s != '\\' && *s != 0) *d++ = *s++;
    if (*s == '"') {
      end = d;
      return s;
    }
    if (*s == 0) {
      end = d;
      return nullptr;
    }
    // backslash
    s++;
    const char c = *s;
    switch (c) {
      case 0:
        end = d;
        return nullptr;
      case 'b':
        *d++ = '\b';
        s++;
        break;
      case 'f':
        *d++ = '\f';
        s++;
        break;
      case 'n':
        *d++ = '\n';
        s++;
        break;
      case 'r':
        *d++ = '\r';
        s++;
        break;
      case 't':
        *d++ = '\t';
        s++;
        break;
      case 'u': {
        // s is at 'u', so the four digits start at s + 1.
        const int u = Hex4(s + 1);
        if (u < 0) {
          // not four hexadecimal digits: '?' and what follows is read as plain text
          *d++ = '?';
          s++;
          break;
        }
        // Moves past 'u' and its four digits.
        s += 5;
        if (u == 0) {
          *d++ = '?';
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          // a surrogate half combines with a directly following escape of the other half,
          // in either order; anything else leaves '?' for it
          int other = -1;
          // The && stops at s[1] when s[0] is not a backslash, and Hex4 stops at the first
          // non-digit, so this look-ahead never reads past the zero byte.
          if (s[0] == '\\' && s[1] == 'u') other = Hex4(s + 2);
          const bool high = u <= 0xDBFF;
          // A high half (D800..DBFF) needs a low half (DC00..DFFF) next. A low half accepts a high
          // half next, which is how the reversed order is combined.
          const bool pairs = other >= 0 && (high ? (other >= 0xDC00 && other <= 0xDFFF)
                                                 : (other >= 0xD800 && other <= 0xDBFF));
          if (pairs) {
            const uint32_t hi = high ? u : other;
            const uint32_t lo = high ? other : u;
            d = WriteUTF8(d, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
            // Consumes the second escape (backslash, 'u' and four digits) as well.
            s += 6;
          } else {
            *d++ = '?';
          }
        } else {
          d = WriteUTF8(d, static_cast<uint32_t>(u));
        }
        break;
      }
      default:
        *d++ = c;  // \" \\ \/ and any other escaped character stand for themselves
        s++;
        break;
    }
  }
}

// Skips a string whose opening quote is at p; answers the position after the closing quote
// or null when unterminated.
const char* SkipString(const char* p) {
  // Steps over the opening quote.
  p++;
  for (;;) {
    const char c = *p;
    if (c == '"') return p + 1;
    if (c == 0) return nullptr;
    if (c == '\\') {
      // A backslash is skipped together with its escaped byte, but only after checking that the
      // next byte is not the terminator.
      if (p[1] == 0) return nullptr;
      p += 2;
    } else {
      p++;
    }
  }
}

// Compares a prefix only, so "trueish" matches "true"; callers that need a whole word test the
// byte after it. A zero byte in p mismatches a letter of word before the scan can go past it.
inline bool MatchWord(const char* p, const char* word) {
  while (*word)
    if (*p++ != *word++) return false;
  return true;
}

// Only a-z are folded to upper case (by subtracting 32); every other byte, UTF-8 included, must
// match exactly.
bool SameTextAscii(const char* a, size_t aLen, std::string_view b) {
  if (aLen != b.size()) return false;
  for (size_t i = 0; i < aLen; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// Skips from just after an opening character (or, with endChar 0, at it) to after the
// matching closer. Nesting is tracked in a bit stack instead of recursion so that deep input
// cannot exhaust the stack.
const char* SkipObjectOrArray(const char* p, char endChar, const char* pMax) {
  // 1024 levels fit in 16 64-bit words; the bit for a level is 1 for an object and 0 for an array.
  constexpr int kMaxDepth = 1024;
  uint64_t isObject[kMaxDepth / 64] = {};
  int depth = 0;
  auto push = [&](bool object) {
    // push answers false at the depth limit so that the caller fails, instead of writing past
    // isObject.
    if (depth >= kMaxDepth) return false;
    if (object)
      isObject[depth >> 6] |= uint64_t(1) << (depth & 63);
    else
      isObject[depth >> 6] &= ~(uint64_t(1) << (depth & 63));
    depth++;
    return true;
  };
  // Reads the bit of the innermost open level. The loop returns as soon as depth falls to 0, so
  // depth is always at least 1 when this is called.
  auto inObject = [&]() { return (isObject[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1; };
  if (endChar == 0) {
    if (*p == '{')
      push(true);
    else if (*p == '[')
      push(false);
    else
      return nullptr;
    p++;
  } else {
    // With endChar given, the opening character was already consumed; '}' opens an object level
    // and anything else an array level.
    push(endChar == '}');
  }
  for (;;) {
    // The limit is checked only between tokens, so a string or name that starts before pMax is
    // still read past it up to its own end.
    if (pMax && p >= pMax) return nullptr;
    const char c = *p;
    switch (c) {
      case 0:
        return nullptr;
      case '"':
        p = SkipString(p);
        if (!p) return nullptr;
        break;
      // A single-quoted name is accepted only when ':' follows. p is left on the ':', and the next
      // pass checks that the current level is an object.
      case '\'': {
        // single-quoted name, then ':'
        p++;
        while (*p != '\'') {
          if (*p == 0) return nullptr;
          p++;
        }
        p = SkipWhite(p + 1);
        if (*p != ':') return nullptr;
        break;
      }
      // Everything up to the next unescaped '/' is skipped; a backslash also skips the byte after
      // it unless that byte is zero.
      case '/': {
        // regular-expression literal
        p++;
        while (*p != '/') {
          if (*p == 0) return nullptr;
          if (*p == '\\' && p[1] != 0) p++;
          p++;
        }
        p++;
        break;
      }
      case '{':
      case '[':
        if (!push(c == '{')) return nullptr;
        p++;
        break;
      case '}':
      case ']':
        // The closer must match the kind of the innermost open level: '}' closes only an object
        // and ']' only an array.
        if ((c == '}') != static_cast<bool>(inObject())) return nullptr;
        depth--;
        p++;
        // Returns the position after the closer of the outermost level.
        if (depth == 0) return p;
        break;
      case ',':
        p++;
        break;
      case ':':
        if (!inObject()) return nullptr;
        p++;
        break;
      default:
        if (Is(c, kWhite)) {
          p++;
        } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
          p++;
          while (Is(*p, kNumber)) p++;
        } else if (MatchWord(p, "true")) {
          p += 4;
        } else if (MatchWord(p, "false")) {
          p += 5;
        } else if (MatchWord(p, "null")) {
          p += 4;
        } else if (Is(c, kNameFirst)) {
          // unquoted name followed by ':', or a function-like value: Name("arg") / Name()
          while (Is(*p, kNameNext)) p++;
          p = SkipWhite(p);
          if (*p == ':') {
            if (!inObject()) return nullptr;
            p++;
          } else if (*p == '(') {
            p = SkipWhite(p + 1);
            if (*p == '"') {
              p = SkipString(p);
              if (!p) return nullptr;
              p = SkipWhite(p);
            }
            if (*p != ')') return nullptr;
            p++;
          } else {
            return nullptr;
          }
        } else {
          return nullptr;
        }
        break;
    }
  }
}

// One value without modification: a string, a nested value, or anything up to a separator.
const char* SkipValue(const char* p) {
  // The default branch stops at a separator or the zero byte and keeps any trailing whitespace. A
  // scalar that ends the buffer answers the position of its zero byte, not null.
  p = SkipWhite(p);
  switch (*p) {
    case 0:
      return nullptr;
    case '"':
      return SkipString(p);
    case '{':
    case '[':
      return SkipObjectOrArray(p, 0, nullptr);
    default:
      while (*p && !Is(*p, kSeparator)) p++;
      return p;
  }
}

// Targets of normalised booleans and of "the object ended the buffer"; callers only read them.
char kTrueText[] = "1";
char kFalseText[] = "0";
char kEmptyText[] = "";

template <typename Names>
PUTF8Char DecodeNames(PUTF8Char P, const Names& names, std::vector<PUTF8Char>& values,
                      bool handleValuesAsObjectOrArray) {
  // Sized first, so that even on failure values has one entry per name, null unless read.
  values.assign(names.size(), nullptr);
  if (!P) return nullptr;
  // Any bytes before the first '{' are skipped.
  while (*P != '{') {
    if (*P == 0) return nullptr;
    P++;
  }
  P = SkipWhite(P + 1);
  if (*P == '}') return P + 1;
  for (;;) {
    int nameLen = 0;
    // On success this advances P past the ':' that follows the name.
    const PUTF8Char name = GetJSONPropName(P, &nameLen);
    if (!name) return nullptr;
    char endOfObject = 0;
    const PUTF8Char value =
        GetJSONFieldOrObjectOrArray(P, nullptr, &endOfObject, handleValuesAsObjectOrArray, true);
    // Only ',' and '}' end a property. A value that ends the buffer leaves endOfObject at 0 and is
    // rejected here, as are ':' and ']'.
    if (endOfObject != ',' && endOfObject != '}') return nullptr;
    size_t i = 0;
    // A name listed twice in names only ever receives values in its first position. A property
    // repeated in the JSON overwrites the earlier value.
    for (const auto& n : names) {
      if (SameTextAscii(name, static_cast<size_t>(nameLen), std::string_view(n))) {
        values[i] = value;
        break;
      }
      i++;
    }
    // A text that stops right after a comma is a truncated object, not a decoded one.
    if (endOfObject == '}') return P ? P : kEmptyText;
    if (!P) return nullptr;
  }
}

}  // namespace

namespace {

// Non-digits map to 255 and the Base64 padding '=' maps to 254, so values above 63 mark
// non-alphabet bytes.
struct TDigitTables {
  uint8_t hex[256];
  uint8_t base64[256];
  constexpr TDigitTables() : hex(), base64() {
    for (int i = 0; i < 256; i++) hex[i] = base64[i] = 255;
    for (int i = 0; i < 10; i++) hex['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; i++) {
      hex['A' + i] = static_cast<uint8_t>(10 + i);
      hex['a' + i] = static_cast<uint8_t>(10 + i);
    }
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) base64[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
    base64[static_cast<uint8_t>('=')] = 254;
  }
};
constexpr TDigitTables kDigits;

}  // namespace

// R64 expands to 64 consecutive entries of a compile-time table, so four of them give all 256
// entries of a plain array initializer.
#define R(t, i) kDigits.t[i]
#define R8(t, i) \
  R(t, i), R(t, i + 1), R(t, i + 2), R(t, i + 3), R(t, i + 4), R(t, i + 5), R(t, i + 6), R(t, i + 7)
#define R64(t, i)                                                                     \
  R8(t, i), R8(t, i + 8), R8(t, i + 16), R8(t, i + 24), R8(t, i + 32), R8(t, i + 40), \
      R8(t, i + 48), R8(t, i + 56)
// Initialised from the constexpr tables with constant expressions, so the arrays hold their values
// before any code runs.
const uint8_t ConvertHexToBin[256] = {R64(hex, 0), R64(hex, 64), R64(hex, 128), R64(hex, 192)};
const uint8_t ConvertBase64ToBin[256] = {R64(base64, 0), R64(base64, 64), R64(base64, 128),
                                         R64(base64, 192)};
#undef R64
#undef R8
#undef R

// ---------------------------------------------------------------------------------------------
// Value scanning

PUTF8Char GetJSONField(PUTF8Char P, PUTF8Char& PDest, bool* wasString, char* EndOfObject,
                       int* Len) {
  // Outputs are reset first, so every early return leaves PDest null and wasString false.
  if (wasString) *wasString = false;
  PDest = nullptr;
  if (!P) return nullptr;
  P = SkipWhite(P);
  PUTF8Char result;
  switch (*P) {
    case 0:
      return nullptr;
    case '"': {
      if (wasString) *wasString = true;
      result = P + 1;
      char* end;
      char* closing = UnescapeString(result, end);
      *end = 0;
      if (Len) *Len = static_cast<int>(end - result);
      // For an unterminated string Len is still set and EndOfObject is left untouched.
      if (!closing) return result;  // unterminated: as far as it was read, PDest null
      // Continues after the closing quote to find the separator.
      P = closing + 1;
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // A '0' followed by another digit answers null; a leading '-' is not checked here.
      if (P[0] == '0' && P[1] >= '0' && P[1] <= '9') return nullptr;  // no leading zeros
      result = P;
      while (Is(*P, kNumber)) P++;
      if (Len) *Len = static_cast<int>(P - result);
      // A number that ends the buffer is answered with PDest null and EndOfObject unchanged.
      if (*P == 0) return result;
      // A whitespace byte after the number is replaced by zero to end its text. When a separator
      // follows directly, the zero written on the separator ends it instead. Example: "12 ," ends
      // the number at the space and answers ',' as EndOfObject.
      if (Is(*P, kWhite)) *P++ = 0;
      break;
    case 't':
    case 'f': {
      // A boolean is answered in place as its own text, cut off by a zero after it.
      const int length = *P == 't' ? 4 : 5;
      // The byte after the word must be zero, whitespace, ',', ']' or '}'. ':' is not allowed, so
      // "true:" is rejected.
      if (!MatchWord(P, *P == 't' ? "true" : "false") || !Is(P[length], kEndOfValue))
        return nullptr;
      result = P;
      if (Len) *Len = length;
      P += length;
      if (Is(*P, kWhite)) *P++ = 0;
      break;
    }
    case 'n':
      // The first byte is already known to be 'n', so only "ull" is compared.
      if (!MatchWord(P + 1, "ull") || !Is(P[4], kEndOfValue)) return nullptr;
      result = nullptr;
      if (Len) *Len = 0;
      P += 4;
      break;
    default:
      return nullptr;
  }
  // up to the separator, which is cut off
  while (!Is(*P, kSeparator)) {
    if (*P == 0) return result;
    P++;
  }
  if (EndOfObject) *EndOfObject = *P;
  *P++ = 0;
  // PDest stays null when the separator was the last byte.
  if (*P) PDest = P;
  return result;
}

PUTF8Char GetJSONFieldOrObjectOrArray(PUTF8Char& P, bool* wasString, char* EndOfObject,
                                      bool handleValuesAsObjectOrArray, bool normalizeBoolean,
                                      int* Len) {
  if (!P) {
    if (wasString) *wasString = false;
    return nullptr;
  }
  P = SkipWhite(P);
  // Only with handleValuesAsObjectOrArray are nested values answered; otherwise '{' and '[' reach
  // GetJSONField and give null.
  if (handleValuesAsObjectOrArray && (*P == '{' || *P == '[')) {
    if (wasString) *wasString = false;
    const PUTF8Char value = P;
    PUTF8Char end = const_cast<PUTF8Char>(SkipObjectOrArray(P, 0, nullptr));
    if (!end) {
      P = nullptr;
      return nullptr;
    }
    if (Len) *Len = static_cast<int>(end - value);
    // Whatever byte follows the whitespace is reported as EndOfObject, separator or not; callers
    // decide whether to accept it.
    PUTF8Char sep = SkipWhite(end);
    if (EndOfObject) *EndOfObject = *sep;
    // Saved first because, with no whitespace after the closer, end and sep are the same byte, and
    // the next write replaces the separator with zero.
    const char sepChar = *sep;
    *end = 0;  // the raw value ends here, whitespace after it included
    if (sepChar == 0) {
      P = nullptr;
    } else {
      *sep = 0;
      // P becomes null when the separator was the last byte of the buffer.
      P = sep[1] ? sep + 1 : nullptr;
    }
    return value;
  }
  int len = 0;
  bool isString = false;
  PUTF8Char dest;
  PUTF8Char value = GetJSONField(P, dest, &isString, EndOfObject, &len);
  // The cursor advances to wherever GetJSONField stopped, null at the end of the text.
  P = dest;
  if (wasString) *wasString = isString;
  // Only unquoted booleans are replaced; the string "true" keeps its text. Neither a number nor
  // null can reach the 't'/'f' tests with these lengths.
  if (normalizeBoolean && value && !isString) {
    if (len == 4 && value[0] == 't') {
      value = kTrueText;
      len = 1;
    } else if (len == 5 && value[0] == 'f') {
      value = kFalseText;
      len = 1;
    }
  }
  if (Len) *Len = len;
  return value;
}

PUTF8Char GetJSONPropName(PUTF8Char& P, int* Len) {
  // P is changed only on success; every failure leaves it where it was.
  if (!P) return nullptr;
  PUTF8Char p = SkipWhite(P);
  PUTF8Char name;
  switch (*p) {
    case '"': {
      bool wasString = false;
      char endOfObject = 0;
      int len = 0;
      PUTF8Char dest;
      // The name is unescaped in place. It is accepted only when ':' is the first separator after
      // the closing quote. Example: "a" : 1 answers "a" and leaves P after ':'.
      name = GetJSONField(p, dest, &wasString, &endOfObject, &len);
      if (!name || !wasString || endOfObject != ':') return nullptr;
      if (Len) *Len = len;
      P = dest;
      return name;
    }
    case '\'': {
      name = ++p;
      while (*p != '\'') {
        // Any byte below 0x20, the zero byte included, rejects a single-quoted name; its content
        // is not unescaped.
        if (static_cast<uint8_t>(*p) < 0x20) return nullptr;
        p++;
      }
      if (Len) *Len = static_cast<int>(p - name);
      *p = 0;
      p = SkipWhite(p + 1);
      if (*p != ':') return nullptr;
      P = p + 1;
      return name;
    }
    default:
      if (!Is(*p, kNameFirst)) return nullptr;
      name = p++;
      while (Is(*p, kNameNext)) p++;
      if (Len) *Len = static_cast<int>(p - name);
      // Whitespace after an unquoted name is zeroed to end the name. When ':' or '=' follows
      // directly, zeroing the separator ends it instead. Len is taken before either write.
      if (Is(*p, kWhite)) {
        *p = 0;
        p = SkipWhite(p + 1);
      }
      if (*p != ':' && *p != '=') return nullptr;
      *p = 0;
      P = p + 1;
      return name;
  }
}

RawUTF8 GetJSONPropNameCopy(const char*& P) {
  if (!P) return RawUTF8();
  const char* p = SkipWhite(P);
  const char* name;
  size_t len;
  switch (*p) {
    case '"': {
      const char* end = SkipString(p);
      if (!end) return RawUTF8();
      name = p + 1;
      // The length excludes the closing quote, and escape sequences are copied as they stand. A
      // quoted "" name also answers empty, which callers take as failure.
      len = static_cast<size_t>(end - 1 - name);
      p = SkipWhite(end);
      if (*p != ':') return RawUTF8();
      break;
    }
    case '\'':
      name = ++p;
      while (*p != '\'') {
        if (static_cast<uint8_t>(*p) < 0x20) return RawUTF8();
        p++;
      }
      len = static_cast<size_t>(p - name);
      p = SkipWhite(p + 1);
      if (*p != ':') return RawUTF8();
      break;
    default:
      if (!Is(*p, kNameFirst)) return RawUTF8();
      name = p++;
      while (Is(*p, kNameNext)) p++;
      len = static_cast<size_t>(p - name);
      p = SkipWhite(p);
      if (*p != ':' && *p != '=') return RawUTF8();
      break;
  }
  // P moves past the separator only on success.
  P = p + 1;
  return RawUTF8(name, len);
}

// ---------------------------------------------------------------------------------------------
// Skipping and locating

const char* GotoNextJSONPropName(const char* P) {
  if (!P) return nullptr;
  const char* p = SkipWhite(P);
  switch (*p) {
    case '"':
      p = SkipString(p);
      if (!p) return nullptr;
      break;
    case '\'':
      p++;
      // Unlike GetJSONPropName, control bytes inside a single-quoted name are accepted here; only
      // the end of the text fails.
      while (*p != '\'') {
        if (*p == 0) return nullptr;
        p++;
      }
      p++;
      break;
    default:
      if (!Is(*p, kNameFirst)) return nullptr;
      p++;
      while (Is(*p, kNameNext)) p++;
      break;
  }
  p = SkipWhite(p);
  if (*p != ':' && *p != '=') return nullptr;
  return p + 1;
}

const char* GotoEndJSONItem(const char* P) {
  if (!P) return nullptr;
  // SkipValue leaves p just after a string or nested value, or already on the separator for a
  // scalar.
  const char* p = SkipValue(P);
  if (!p) return nullptr;
  p = SkipWhite(p);
  // Answers the position of the separator itself. A value that ends the text without a separator
  // gives null.
  while (!Is(*p, kSeparator)) {
    if (*p == 0) return nullptr;
    p++;
  }
  return p;
}

const char* GotoNextJSONItem(const char* P, int numberOfItemsToJump, char* EndOfObject) {
  if (!P) return nullptr;
  const char* p = P;
  // Each pass consumes one separator. EndOfObject keeps the last one, and with zero jumps P is
  // answered unchanged.
  for (int i = 0; i < numberOfItemsToJump; i++) {
    p = GotoEndJSONItem(p);
    if (!p) return nullptr;
    if (EndOfObject) *EndOfObject = *p;
    p++;
  }
  return p;
}

const char* GotoNextJSONObjectOrArray(const char* P) {
  if (!P) return nullptr;
  return SkipObjectOrArray(P, 0, nullptr);
}

const char* GotoNextJSONObjectOrArray(const char* P, char endChar) {
  if (!P || (endChar != '}' && endChar != ']')) return nullptr;
  return SkipObjectOrArray(P, endChar, nullptr);
}

const char* GotoNextJSONObjectOrArrayMax(const char* P, const char* PMax) {
  if (!P) return nullptr;
  return SkipObjectOrArray(P, 0, PMax);
}

bool GetJSONItemAsRawJSON(const char*& P, RawUTF8& item, char* EndOfObject) {
  item.clear();
  if (!P) return false;
  const char* start = SkipWhite(P);
  const char* end = SkipValue(start);
  // end equals start when no value precedes the separator, as with ",," or ",]".
  if (!end || end == start) return false;
  const char* last = end;
  while (last > start && Is(last[-1], kWhite)) last--;
  item.assign(start, static_cast<size_t>(last - start));
  const char* p = SkipWhite(end);
  if (EndOfObject) *EndOfObject = *p;
  if (*p == 0) {
    P = nullptr;
  } else {
    // When something other than a separator follows the value, P is left on it instead of skipping
    // it.
    P = Is(*p, kSeparator) ? p + 1 : p;
  }
  return true;
}

int JSONArrayCount(const char* P) {
  if (!P) return -1;
  const char* p = SkipWhite(P);
  if (*p == ']') return 0;
  int count = 0;
  for (;;) {
    p = SkipWhite(p);
    // Strings and nested values are skipped whole, so commas inside them are not counted. A scalar
    // is left to the scan below. Example: 1, [2,3], "x"] counts 3.
    switch (*p) {
      case 0:
        return -1;
      case '"':
        p = SkipString(p);
        break;
      case '{':
      case '[':
        p = SkipObjectOrArray(p, 0, nullptr);
        break;
      default:
        break;
    }
    // SkipString or SkipObjectOrArray answer null for unterminated content.
    if (!p) return -1;
    while (*p != ',' && *p != ']') {
      if (*p == 0) return -1;
      p++;
    }
    count++;
    if (*p == ']') return count;
    p++;
  }
}

const char* JSONArrayItem(const char* P, int index) {
  if (!P || index < 0) return nullptr;
  const char* p = SkipWhite(P);
  if (*p != '[') return nullptr;
  p = SkipWhite(p + 1);
  if (*p == ']') return nullptr;
  for (int i = 0; i < index; i++) {
    p = GotoEndJSONItem(p);
    // Each skipped item must end with ','. An index beyond the last item stops on ']' and answers
    // null.
    if (!p || *p != ',') return nullptr;
    p = SkipWhite(p + 1);
  }
  // For index 0 this is the first item, provided the text does not end there.
  return *p ? p : nullptr;
}

int JSONObjectPropCount(const char* P) {
  if (!P) return -1;
  const char* p = SkipWhite(P);
  if (*p == '}') return 0;
  int count = 0;
  for (;;) {
    p = GotoNextJSONPropName(p);
    if (!p) return -1;
    p = GotoEndJSONItem(p);
    if (!p) return -1;
    count++;
    // '}' after the value ends the count; any other separator than ',' means malformed.
    if (*p == '}') return count;
    if (*p != ',') return -1;
    p++;
  }
}

const char* JSONObjectItem(const char* P, std::string_view propName, RawUTF8* propNameFound) {
  if (!P) return nullptr;
  const char* p = SkipWhite(P);
  if (*p != '{') return nullptr;
  p = SkipWhite(p + 1);
  if (*p == '}') return nullptr;
  for (;;) {
    RawUTF8 name = GetJSONPropNameCopy(p);
    if (name.empty()) return nullptr;
    // A trailing '*' matches any name starting with the rest, for example "na*" matches "name". A
    // lone "*" matches the first property.
    const bool prefix = !propName.empty() && propName.back() == '*';
    const std::string_view wanted = prefix ? propName.substr(0, propName.size() - 1) : propName;
    const bool match =
        prefix ? name.size() >= wanted.size() && SameTextAscii(name.data(), wanted.size(), wanted)
               : SameTextAscii(name.data(), name.size(), wanted);
    if (match) {
      if (propNameFound) *propNameFound = std::move(name);
      // Answers the first matching property, at the start of its value.
      return SkipWhite(p);
    }
    p = GotoEndJSONItem(p);
    if (!p || *p != ',') return nullptr;
    p++;
  }
}

const char* JSONObjectByPath(const char* jsonObject, std::string_view propPath) {
  const char* p = jsonObject;
  while (p && !propPath.empty()) {
    const size_t dot = propPath.find('.');
    const std::string_view name = propPath.substr(0, dot);
    p = JSONObjectItem(p, name);
    // A path without '.' is consumed in one step. An empty path answers jsonObject unchanged, and
    // a failed step leaves p null, which stops the loop.
    propPath = dot == std::string_view::npos ? std::string_view() : propPath.substr(dot + 1);
  }
  return p;
}

namespace {

// Recurses once per path segment. Unlike JSONObjectItem, it keeps scanning after a match, so every
// matching property at every level is collected in document order.
void CollectByPath(const char* p, std::string_view path, std::vector<RawUTF8>& found) {
  if (!p) return;
  const size_t dot = path.find('.');
  const std::string_view name = path.substr(0, dot);
  const std::string_view rest =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  p = SkipWhite(p);
  if (*p != '{') return;
  p = SkipWhite(p + 1);
  if (*p == '}') return;
  const bool prefix = !name.empty() && name.back() == '*';
  const std::string_view wanted = prefix ? name.substr(0, name.size() - 1) : name;
  for (;;) {
    RawUTF8 propName = GetJSONPropNameCopy(p);
    if (propName.empty()) return;
    const bool match = prefix ? propName.size() >= wanted.size() &&
                                    SameTextAscii(propName.data(), wanted.size(), wanted)
                              : SameTextAscii(propName.data(), propName.size(), wanted);
    if (match) {
      if (rest.empty()) {
        const char* v = p;
        RawUTF8 item;
        // The last segment copies each match's raw value text.
        if (GetJSONItemAsRawJSON(v, item)) found.push_back(std::move(item));
      } else {
        CollectByPath(p, rest, found);
      }
    }
    p = GotoEndJSONItem(p);
    if (!p || *p != ',') return;
    p++;
  }
}

}  // namespace

bool JSONObjectsByPath(const char* jsonObject, std::string_view propPath, RawUTF8& result) {
  result.clear();
  std::vector<RawUTF8> found;
  CollectByPath(jsonObject, propPath, found);
  if (found.empty()) return false;
  // A single match is answered as its raw text without brackets. Example: "a*.id" on
  // {"a1":{"id":1},"a2":{"id":2}} answers [1,2].
  if (found.size() == 1) {
    result = std::move(found[0]);
    return true;
  }
  result = "[";
  for (size_t i = 0; i < found.size(); i++) {
    if (i) result += ',';
    result += found[i];
  }
  result += ']';
  return true;
}

bool IsStringJSON(const char* P) {
  if (!P) return false;
  const char* p = SkipWhite(P);
  // These words count as non-strings only when followed by the end of a value, so "nullx" is a
  // string.
  if ((MatchWord(p, "null") || MatchWord(p, "true")) && Is(p[4], kEndOfValue)) return false;
  if (MatchWord(p, "false") && Is(p[5], kEndOfValue)) return false;
  const char* s = p;
  if (*s == '-') s++;
  // Empty text, or text not starting with a digit after an optional '-', is a string.
  if (*s < '0' || *s > '9') return true;
  // The leading-zero test applies only without a minus sign: "007" is a string, while "-01" is
  // read further as a number.
  if (*p != '-' && s[0] == '0' && s[1] >= '0' && s[1] <= '9') return true;
  while (*s >= '0' && *s <= '9') s++;
  if (*s == '.') {
    s++;
    // A '.' must be followed by a digit, so "1." is a string.
    if (*s < '0' || *s > '9') return true;
    while (*s >= '0' && *s <= '9') s++;
  }
  if (*s == 'e' || *s == 'E') {
    s++;
    if (*s == '+' || *s == '-') s++;
    if (*s < '0' || *s > '9') return true;
    while (*s >= '0' && *s <= '9') s++;
  }
  s = SkipWhite(s);
  // Trailing whitespace is allowed. Anything else left over makes the text a string, so "12 " is a
  // number and "12x" a string.
  return *s != 0;
}

// ---------------------------------------------------------------------------------------------
// Object decoding

PUTF8Char JSONDecode(PUTF8Char P, std::initializer_list<std::string_view> names,
                     std::vector<PUTF8Char>& values, bool handleValuesAsObjectOrArray) {
  return DecodeNames(P, names, values, handleValuesAsObjectOrArray);
}

PUTF8Char JSONDecode(PUTF8Char P, const std::vector<RawUTF8>& names, std::vector<PUTF8Char>& values,
                     bool handleValuesAsObjectOrArray) {
  return DecodeNames(P, names, values, handleValuesAsObjectOrArray);
}

bool JSONDecode(RawUTF8& json, std::initializer_list<std::string_view> names,
                std::vector<PUTF8Char>& values, bool handleValuesAsObjectOrArray) {
  // The string's buffer is cut and unescaped in place, and values point into json.
  return DecodeNames(json.data(), names, values, handleValuesAsObjectOrArray) != nullptr;
}

bool JSONDecode(RawUTF8& json, const std::vector<RawUTF8>& names, std::vector<PUTF8Char>& values,
                bool handleValuesAsObjectOrArray) {
  return DecodeNames(json.data(), names, values, handleValuesAsObjectOrArray) != nullptr;
}

RawUTF8 JSONDecode(RawUTF8& json, std::string_view name, bool* wasString,
                   bool handleValuesAsObjectOrArray) {
  if (wasString) *wasString = false;
  PUTF8Char P = json.data();
  // Bytes before the first '{' are skipped, as in DecodeNames.
  while (*P != '{') {
    if (*P == 0) return RawUTF8();
    P++;
  }
  P = SkipWhite(P + 1);
  if (*P == '}') return RawUTF8();
  for (;;) {
    int nameLen = 0;
    const PUTF8Char propName = GetJSONPropName(P, &nameLen);
    if (!propName) return RawUTF8();
    char endOfObject = 0;
    bool isString = false;
    int valueLen = 0;
    const PUTF8Char value = GetJSONFieldOrObjectOrArray(
        P, &isString, &endOfObject, handleValuesAsObjectOrArray, true, &valueLen);
    if (endOfObject != ',' && endOfObject != '}') return RawUTF8();
    // Unlike DecodeNames, this answers the first matching property, not the last.
    if (SameTextAscii(propName, static_cast<size_t>(nameLen), name)) {
      if (wasString) *wasString = isString;
      // The value is copied with its measured length, so a normalised boolean gives "1" or "0"; a
      // JSON null gives an empty string.
      return value ? RawUTF8(value, static_cast<size_t>(valueLen)) : RawUTF8();
    }
    if (!P || endOfObject == '}') return RawUTF8();
  }
}

PUTF8Char JSONDecode(PUTF8Char P, TNameValuePUTF8CharDynArray& values,
                     bool handleValuesAsObjectOrArray) {
  values.clear();
  if (!P) return nullptr;
  while (*P != '{') {
    if (*P == 0) return nullptr;
    P++;
  }
  P = SkipWhite(P + 1);
  if (*P == '}') return P + 1;
  size_t count = 0;
  PUTF8Char result = nullptr;
  for (;;) {
    TNameValuePUTF8Char pair;
    pair.Name = GetJSONPropName(P, &pair.NameLen);
    if (!pair.Name) break;
    char endOfObject = 0;
    pair.Value = GetJSONFieldOrObjectOrArray(P, nullptr, &endOfObject, handleValuesAsObjectOrArray,
                                             true, &pair.ValueLen);
    if (endOfObject != ',' && endOfObject != '}') break;
    // Grows eight entries at a time; the resize after the loop trims the vector to the pairs
    // actually read.
    if (count == values.size()) values.resize(count + 8);
    // A pair is kept only after its separator was checked, so on failure values holds only
    // complete pairs and the answer is null.
    values[count++] = pair;
    if (endOfObject == '}') {
      result = P ? P : kEmptyText;
      break;
    }
    if (!P) break;  // truncated after a comma
  }
  values.resize(count);
  return result;
}

}  // namespace tarkun
