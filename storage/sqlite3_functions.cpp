// Collations and SQL functions registered in every SQLite3 connection. They run inside engine
// callbacks: no C++ exception may leave them, so every function body is guarded and an
// exception becomes the engine's error text for the statement.
//
// Binary layout read by the *DYNARRAYCONTAINS functions (a serialised dynamic array):
//   | count    | unsigned variable-length integer: 7 bits per byte, low bits first,     |
//   |          | high bit set on every byte but the last                                |
//   | elements | fixed-size kinds: `count` little-endian values of 1 (byte), 2 (word),  |
//   |          | 4 (integer, cardinal) or 8 (Int64, currency in 1/10000) bytes          |
//   |          | texts: per element a variable-length byte count, then the UTF-8 bytes |
// A truncated or malformed blob contains nothing.
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "storage/sqlite3_db.h"

namespace tarkun {

namespace {

// ---------------------------------------------------------------------------------------------
// Text comparison helpers

// Next code point of `s` at `i`; a byte that starts no valid UTF-8 sequence gives 0x110000 +
// its value, so that it sorts after every character and compares equal only to itself.
UChar32 NextCodePoint(std::string_view s, size_t& i) {
  int32_t index = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), index, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    c = 0x110000 + static_cast<unsigned char>(s[i]);
    index = static_cast<int32_t>(i) + 1;
  }
  i = static_cast<size_t>(index);
  return c;
}

UChar32 FoldCase(UChar32 c) { return c < 0x110000 ? u_foldCase(c, U_FOLD_CASE_DEFAULT) : c; }

// The collations' shared rule: an empty text sorts before any non-empty one.
bool CompareEmpty(int len1, int len2, int& result) {
  if (len1 > 0 && len2 > 0) return false;
  result = len1 > 0 ? 1 : (len2 > 0 ? -1 : 0);
  return true;
}

int SystemNoCaseCollation(void*, int len1, const void* p1, int len2, const void* p2) {
  int result;
  if (CompareEmpty(len1, len2, result)) return result;
  return Utf8ILComp(std::string_view(static_cast<const char*>(p1), static_cast<size_t>(len1)),
                    std::string_view(static_cast<const char*>(p2), static_cast<size_t>(len2)));
}

// An ISO 8601 text as a date-time, 0 when it is none. Longer texts are no dates: they are not
// copied at all.
double Iso8601Value(const void* p, int len) {
  char buffer[48];
  if (len <= 0 || len >= static_cast<int>(sizeof buffer)) return 0;
  memcpy(buffer, p, static_cast<size_t>(len));
  buffer[len] = 0;
  TDateTime value = 0;
  Iso8601ToDateTimePUTF8CharVar(buffer, len, value);
  return value;
}

int Iso8601Collation(void* user, int len1, const void* p1, int len2, const void* p2) {
  int result;
  if (CompareEmpty(len1, len2, result)) return result;
  const double d1 = Iso8601Value(p1, len1);
  const double d2 = Iso8601Value(p2, len2);
  if (d1 != 0 && d2 != 0) {
    const double diff = d1 - d2;
    if (std::fabs(diff) < 1.1574074074074074e-8) return 0;  // less than one millisecond
    return diff < 0 ? -1 : 1;
  }
  return SystemNoCaseCollation(user, len1, p1, len2, p2);
}

// ICU collator of the process's default locale; the C/POSIX locale gets the root collation
// (the Unicode default order) rather than ICU's byte-like POSIX tailoring.
UCollator* OpenCollator(bool caseSensitive) {
  const char* locale = uloc_getDefault();
  if (locale == nullptr || strncmp(locale, "en_US_POSIX", 11) == 0 || strcmp(locale, "c") == 0)
    locale = "";
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(locale, &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator = ucol_open("", &status);
    if (U_FAILURE(status)) return nullptr;
  }
  // Tertiary strength tells case apart; secondary ignores it but keeps accents.
  ucol_setStrength(collator, caseSensitive ? UCOL_TERTIARY : UCOL_SECONDARY);
  return collator;
}

void CloseCollator(void* collator) { ucol_close(static_cast<UCollator*>(collator)); }

int LocaleCollation(void* collator, int len1, const void* p1, int len2, const void* p2) {
  int result;
  if (CompareEmpty(len1, len2, result)) return result;
  if (collator != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order =
        ucol_strcollUTF8(static_cast<UCollator*>(collator), static_cast<const char*>(p1), len1,
                         static_cast<const char*>(p2), len2, &status);
    if (U_SUCCESS(status)) return order;
  }
  return SystemNoCaseCollation(nullptr, len1, p1, len2, p2);
}

// ---------------------------------------------------------------------------------------------
// Function plumbing

std::string_view ValueText(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value)));
}

void ResultText(sqlite3_context* context, std::string_view text) {
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

bool CheckNumberOfArgs(sqlite3_context* context, int expected, int argc) {
  if (argc == expected) return true;
  const RawUTF8 message =
      FormatUTF8("wrong number of arguments: expected %, got %", expected, argc);
  sqlite3_result_error(context, message.c_str(), -1);
  return false;
}

using TSQLFunction = void (*)(sqlite3_context*, int, sqlite3_value**);

// Runs a function body so that no exception reaches the engine's C frames.
template <TSQLFunction Body>
void Guarded(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    Body(context, argc, argv);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "unexpected exception", -1);
  }
}

// ---------------------------------------------------------------------------------------------
// MOD, TIMELOG, SOUNDEX*, RANK, CONCAT

void ModFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 2, argc)) return;
  const int64_t dividend = sqlite3_value_int64(argv[0]);
  const int64_t divisor = sqlite3_value_int64(argv[1]);
  if (divisor == 0)
    sqlite3_result_null(context);
  else if (divisor == -1)
    sqlite3_result_int64(context, 0);  // INT64_MIN % -1 would trap
  else
    sqlite3_result_int64(context, dividend % divisor);
}

void TimeLogFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 1, argc)) return;
  ResultText(context, TimeLogToIso8601(sqlite3_value_int64(argv[0])));
}

template <TSoundExLanguage Language>
void SoundExFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 1, argc)) return;
  const RawUTF8 code = SoundExUTF8(ValueText(argv[0]), Language);
  if (code.empty())
    sqlite3_result_null(context);
  else
    ResultText(context, code);
}

uint32_t ReadUInt32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Full-text ranking over matchinfo(): argument 1 is the matchinfo blob (default "pcx" layout),
// the others the weights of the columns (1 for each when none is given). Each phrase found in
// a column adds (hits in this row / hits in all rows) * the column's weight.
void RankFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1) {
    sqlite3_result_error(context, "wrong number of arguments", -1);
    return;
  }
  const auto* info = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  if (info == nullptr || size < 8) {
    sqlite3_result_error(context, "invalid matchinfo blob", -1);
    return;
  }
  const uint64_t phrases = ReadUInt32(info);
  const uint64_t columns = ReadUInt32(info + 4);
  if (argc != 1 && static_cast<uint64_t>(argc - 1) != columns) {
    CheckNumberOfArgs(context, static_cast<int>(std::min<uint64_t>(columns + 1, INT32_MAX)), argc);
    return;
  }
  // Each count is bounded by the blob before they are multiplied: counts read from the blob can
  // be anything, and an overflowing product would pass the size check.
  const uint64_t cells = static_cast<uint64_t>(size) / 12;
  if (phrases > cells || columns > cells ||
      (2 + 3 * phrases * columns) * 4 > static_cast<uint64_t>(size)) {
    sqlite3_result_error(context, "invalid matchinfo blob", -1);
    return;
  }
  double score = 0;
  for (uint64_t phrase = 0; phrase < phrases; phrase++)
    for (uint64_t column = 0; column < columns; column++) {
      const unsigned char* hits = info + (2 + 3 * (column + phrase * columns)) * 4;
      const uint32_t hitsThisRow = ReadUInt32(hits);
      const uint32_t hitsAllRows = ReadUInt32(hits + 4);
      if (hitsThisRow > 0 && hitsAllRows > 0) {
        const double weight =
            argc > 1 ? sqlite3_value_double(argv[static_cast<int>(column) + 1]) : 1.0;
        score += static_cast<double>(hitsThisRow) / hitsAllRows * weight;
      }
    }
  sqlite3_result_double(context, score);
}

// CONCAT(value, separator) aggregate: the aggregate context holds the owner of the text built
// so far. The engine gives the context zero-filled, which is an empty std::unique_ptr; the final
// step (also run when the statement is reset or finalised early) frees it.
using TConcatText = std::unique_ptr<RawUTF8>;

void ConcatStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 2, argc)) return;
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  auto* text = static_cast<TConcatText*>(sqlite3_aggregate_context(context, sizeof(TConcatText)));
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (*text == nullptr)
    *text = std::make_unique<RawUTF8>();
  else
    **text += ValueText(argv[1]);
  **text += ValueText(argv[0]);
}

void ConcatFinal(sqlite3_context* context) {
  auto* slot = static_cast<TConcatText*>(sqlite3_aggregate_context(context, 0));
  if (slot == nullptr || *slot == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const TConcatText text = std::move(*slot);
  ResultText(context, *text);
}

void GuardedConcatFinal(sqlite3_context* context) {
  try {
    ConcatFinal(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

// ---------------------------------------------------------------------------------------------
// *DYNARRAYCONTAINS

enum TDynArrayKind : uint8_t {
  dakByte,
  dakWord,
  dakInteger,
  dakCardinal,
  dakInt64,
  dakCurrency,
  dakTextCase,
  dakTextNoCase
};

// Reads the variable-length unsigned integer at p; false past `end` or beyond 32 bits.
bool ReadVarUInt32(const unsigned char*& p, const unsigned char* end, uint32_t& value) {
  value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p >= end) return false;
    const unsigned char b = *p++;
    value |= static_cast<uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool DynArrayContains(TDynArrayKind kind, std::string_view blob, sqlite3_value* searched) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* end = p + blob.size();
  uint32_t count;
  if (blob.empty() || !ReadVarUInt32(p, end, count)) return false;
  if (kind == dakTextCase || kind == dakTextNoCase) {
    const std::string_view text = ValueText(searched);
    for (uint32_t i = 0; i < count; i++) {
      uint32_t len;
      if (!ReadVarUInt32(p, end, len) || len > static_cast<size_t>(end - p)) return false;
      const std::string_view item(reinterpret_cast<const char*>(p), len);
      p += len;
      if (kind == dakTextCase ? item == text : Utf8ILComp(item, text) == 0) return true;
    }
    return false;
  }
  static const size_t kSizes[] = {1, 2, 4, 4, 8, 8};
  const size_t size = kSizes[kind];
  if (static_cast<uint64_t>(count) * size > static_cast<uint64_t>(end - p)) return false;
  const int64_t value =
      kind == dakCurrency
          ? static_cast<int64_t>(std::llround(sqlite3_value_double(searched) * 10000))
          : sqlite3_value_int64(searched);
  for (uint32_t i = 0; i < count; i++, p += size) {
    int64_t item;
    switch (kind) {
      case dakByte:
        item = p[0];
        break;
      case dakWord:
        item = p[0] | (p[1] << 8);
        break;
      case dakInteger:
        item = static_cast<int32_t>(ReadUInt32(p));
        break;
      case dakCardinal:
        item = ReadUInt32(p);
        break;
      default:
        memcpy(&item, p, 8);
        break;
    }
    if (item == value) return true;
  }
  return false;
}

void DynArrayContainsFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 2, argc)) return;
  const auto kind =
      static_cast<TDynArrayKind>(reinterpret_cast<uintptr_t>(sqlite3_user_data(context)));
  const auto* data = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  const std::string_view blob =
      data != nullptr ? std::string_view(data, static_cast<size_t>(sqlite3_value_bytes(argv[0])))
                      : std::string_view();
  sqlite3_result_int64(context, DynArrayContains(kind, blob, argv[1]) ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// JSONGET, JSONHAS, JSONSET: paths are property names separated by "." ("a.b.c"); a name
// ending with "*" (JSONGET, JSONHAS) matches every name with that prefix.

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the JSON value that starts at `p` (no leading blanks), or null when malformed.
const char* JSONValueEnd(const char* p) {
  if (*p == '"') {
    for (p++; *p != 0; p++) {
      if (*p == '\\') {
        if (*++p == 0) return nullptr;
      } else if (*p == '"') {
        return p + 1;
      }
    }
    return nullptr;
  }
  if (*p == '{' || *p == '[') return GotoNextJSONObjectOrArray(p + 1, *p == '{' ? '}' : ']');
  const char* start = p;
  while (*p != 0 && *p != ',' && *p != '}' && *p != ']' && !IsJSONBlank(*p)) p++;
  return p == start ? nullptr : p;
}

// The value of `path` in the document (leading blanks skipped), or null.
const char* JSONValueByPath(const char* json, std::string_view path) {
  const char* p = JSONObjectByPath(json, path);
  if (p == nullptr) return nullptr;
  while (IsJSONBlank(*p)) p++;
  return *p == 0 ? nullptr : p;
}

void JSONGetFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 2, argc)) return;
  const auto* json = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view path = ValueText(argv[1]);
  if (json == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  if (path.find('*') != std::string_view::npos) {
    RawUTF8 values;
    if (JSONObjectsByPath(json, path, values))
      ResultText(context, values);
    else
      sqlite3_result_null(context);
    return;
  }
  const char* value = JSONValueByPath(json, path);
  const char* end = value != nullptr ? JSONValueEnd(value) : nullptr;
  if (end == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const std::string_view raw(value, static_cast<size_t>(end - value));
  if (*value == '"') {
    RawUTF8 copy(raw);
    PUTF8Char next = nullptr;
    bool wasString = false;
    int len = 0;
    const char* text = GetJSONField(copy.data(), next, &wasString, nullptr, &len);
    ResultText(context, text != nullptr ? std::string_view(text, static_cast<size_t>(len))
                                        : std::string_view());
  } else if (*value == '{' || *value == '[') {
    ResultText(context, raw);
  } else if (raw == "null") {
    sqlite3_result_null(context);
  } else if (raw == "true" || raw == "false") {
    sqlite3_result_int64(context, raw == "true" ? 1 : 0);
  } else if (raw.find_first_of(".eE") == std::string_view::npos) {
    const RawUTF8 number(raw);
    int err = 0;
    const int64_t v = GetInt64(number.c_str(), err);
    if (err == 0)
      sqlite3_result_int64(context, v);
    else
      ResultText(context, raw);
  } else {
    const RawUTF8 number(raw);
    int err = 0;
    const double v = GetExtended(number.c_str(), err);
    if (err == 0)
      sqlite3_result_double(context, v);
    else
      ResultText(context, raw);
  }
}

void JSONHasFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 2, argc)) return;
  const auto* json = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view path = ValueText(argv[1]);
  bool found = false;
  if (json != nullptr) {
    if (path.find('*') != std::string_view::npos) {
      RawUTF8 values;
      found = JSONObjectsByPath(json, path, values);
    } else {
      found = JSONValueByPath(json, path) != nullptr;
    }
  }
  sqlite3_result_int64(context, found ? 1 : 0);
}

// JSONSET(document, path, value): `value` is raw JSON ('"text"', '12', '{"x":1}'); a path that
// is not found leaves the document unchanged.
void JSONSetFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (!CheckNumberOfArgs(context, 3, argc)) return;
  const auto* json = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (json == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const std::string_view document = ValueText(argv[0]);
  const char* value = JSONValueByPath(json, ValueText(argv[1]));
  const char* end = value != nullptr ? JSONValueEnd(value) : nullptr;
  if (end == nullptr) {
    ResultText(context, document);
    return;
  }
  RawUTF8 result(json, static_cast<size_t>(value - json));
  result += ValueText(argv[2]);
  result.append(end, static_cast<size_t>(document.data() + document.size() - end));
  ResultText(context, result);
}

// ---------------------------------------------------------------------------------------------
// SOUNDEX letter codes, by language: '0' separates (vowels), '-' is ignored, digits are codes.

const char kSoundExEnglish[] = "01230120022455012623010202";  // A..Z
const char kSoundExFrench[] = "01230970072455012683090808";
const char kSoundExSpanish[] = "01230120022455012623010202";

char SoundExCode(char letter, TSoundExLanguage language) {
  const char* table = language == sndxFrench    ? kSoundExFrench
                      : language == sndxSpanish ? kSoundExSpanish
                                                : kSoundExEnglish;
  const char code = table[letter - 'A'];
  // H and W do not separate two equal codes in the English rules.
  if (language == sndxEnglish && (letter == 'H' || letter == 'W')) return '-';
  return code;
}

// A Latin letter (ASCII or Latin-1 accented) as its upper-case base letter, or 0.
char BaseLetter(UChar32 c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c);
  static const char kLatin1[] = "AAAAAAACEEEEIIIIDNOOOOO\0OUUUUY\0S";  // U+00C0..U+00DF
  if (c == 0xFF || c == 0x178) return 'Y';
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) c -= 0x20;
  if (c == 0xDF) return 'S';
  if (c >= 0xC0 && c <= 0xDE) return kLatin1[c - 0xC0];
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public helpers

int Utf8ILComp(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const UChar32 c1 = FoldCase(NextCodePoint(a, i));
    const UChar32 c2 = FoldCase(NextCodePoint(b, j));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  }
  return (i < a.size()) ? 1 : (j < b.size() ? -1 : 0);
}

RawUTF8 SoundExUTF8(std::string_view text, TSoundExLanguage language) {
  RawUTF8 code;
  char last = 0;
  size_t i = 0;
  while (i < text.size() && code.size() < 4) {
    const UChar32 c = NextCodePoint(text, i);
    const char letter = BaseLetter(c);
    if (letter == 0) {
      if (!code.empty() && c <= 32) break;  // the first word ends at a blank
      continue;
    }
    const char digit = SoundExCode(letter, language);
    if (code.empty()) {
      code += letter;
      last = digit;
      continue;
    }
    if (digit == '-') continue;
    if (digit != '0' && digit != last) code += digit;
    last = digit;
  }
  if (code.empty()) return code;
  code.resize(4, '0');
  return code;
}

void RegisterSQLite3Collations(sqlite3* db) {
  sqlite3_create_collation_v2(db, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, SystemNoCaseCollation,
                              nullptr);
  sqlite3_create_collation_v2(db, "ISO8601", SQLITE_UTF8, nullptr, Iso8601Collation, nullptr);
  // One collator per connection: a connection is used by one thread at a time, so the
  // collator needs no lock of its own.
  for (const bool caseSensitive : {true, false}) {
    UCollator* collator = OpenCollator(caseSensitive);
    // The engine calls the destructor only once the registration succeeded.
    if (sqlite3_create_collation_v2(db, caseSensitive ? "WIN32CASE" : "WIN32NOCASE", SQLITE_UTF8,
                                    collator, LocaleCollation, CloseCollator) != SQLITE_OK)
      CloseCollator(collator);
  }
}

void RegisterSQLite3Functions(sqlite3* db) {
  struct TScalar {
    const char* name;
    int argCount;
    TSQLFunction function;
    uintptr_t userData;
  };
  static const TScalar kScalars[] = {
      {"MOD", 2, Guarded<ModFunction>, 0},
      {"TIMELOG", 1, Guarded<TimeLogFunction>, 0},
      {"SOUNDEX", 1, Guarded<SoundExFunction<sndxEnglish>>, 0},
      {"SOUNDEXFR", 1, Guarded<SoundExFunction<sndxFrench>>, 0},
      {"SOUNDEXES", 1, Guarded<SoundExFunction<sndxSpanish>>, 0},
      {"RANK", -1, Guarded<RankFunction>, 0},
      {"BYTEDYNARRAYCONTAINS", 2, Guarded<DynArrayContainsFunction>, dakByte},
      {"WORDDYNARRAYCONTAINS", 2, Guarded<DynArrayContainsFunction>, dakWord},
      {"INTEGERDYNARRAYCONTAINS", 2, Guarded<DynArrayContainsFunction>, dakInteger},
      {"CARDINALDYNARRAYCONTAINS", 2, Guarded<DynArrayContainsFunction>, dakCardinal},
      {"INT64DYNARRAYCONTAINS", 2, Guarded<DynArrayContainsFunction>, dakInt64},
      {"CURRENCYDYNARRAYCONTAINS", 2, Guarded<DynArrayContainsFunction>, dakCurrency},
      {"RAWUTF8DYNARRAYCONTAINSCASE", 2, Guarded<DynArrayContainsFunction>, dakTextCase},
      {"RAWUTF8DYNARRAYCONTAINSNOCASE", 2, Guarded<DynArrayContainsFunction>, dakTextNoCase},
      {"JSONGET", 2, Guarded<JSONGetFunction>, 0},
      {"JSONHAS", 2, Guarded<JSONHasFunction>, 0},
      {"JSONSET", 3, Guarded<JSONSetFunction>, 0},
  };
  for (const auto& f : kScalars)
    sqlite3_create_function_v2(db, f.name, f.argCount, SQLITE_UTF8,
                               reinterpret_cast<void*>(f.userData), f.function, nullptr, nullptr,
                               nullptr);
  sqlite3_create_function_v2(db, "CONCAT", 2, SQLITE_UTF8, nullptr, nullptr, Guarded<ConcatStep>,
                             GuardedConcatFinal, nullptr);
}

}  // namespace tarkun
