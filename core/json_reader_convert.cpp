// Converters of the value texts handed out by the in-place reader: integers, floats,
// currency, booleans, ISO-8601 dates and Base64 blobs. None of them raises.
#include <charconv>
#include <cstring>

#include "core/json_reader.h"

namespace tarkun {

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every byte from 1 to 32 is skipped, which covers control characters and the space. The cast to
// uint8_t keeps bytes of 0x80 and above from counting as blanks, and the loop stops on the zero
// byte, so the result points at a non-blank byte or at the terminator.
inline const char* SkipBlanks(const char* p) {
  while (*p && static_cast<uint8_t>(*p) <= ' ') p++;
  return p;
}

// Sign and digits as GetInteger/GetInt64 read them; err is the 1-based position of the first
// byte that is not a digit, 0 when the whole text was read.
uint64_t ParseSigned(const char* P, bool& negative, int& err) {
  // The sign and the error position are always set, even for a null text, so callers can read them
  // without checking first.
  negative = false;
  // A null text is reported as if its very first byte were wrong: err is 1 and the value is 0.
  if (!P) {
    err = 1;
    return 0;
  }
  // The error position counts from the caller's pointer, leading blanks included. For " 12x", p
  // stops on 'x' three bytes after start, so err is 4.
  const char* start = P;
  const char* p = SkipBlanks(P);
  // After a sign only plain spaces are skipped, not the other blanks. "- 7" therefore reads as -7.
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    p++;
    while (*p == ' ') p++;
  }
  uint64_t v = 0;  // wraps silently on overflow, as the digits are not range-checked
  const char* digits = p;
  while (IsDigit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  // Both a text with no digit and a text with anything after its digits set err. For "-", p ==
  // digits and err is 2. For "12 ", the trailing space gives err 3.
  if (p == digits || *p != 0)
    err = static_cast<int>(p - start) + 1;
  else
    err = 0;
  // The magnitude is returned even when err is set. Negation is left to GetInteger or GetInt64,
  // which also decide the width.
  return v;
}

// Row 0 holds a common year and row 1 a leap year; IsLeapYear's bool result picks the row
// directly.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
inline bool IsLeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The parts of an ISO-8601 text. Reads never go beyond L bytes nor past a zero byte.
struct TIso8601 {
  int Year = 0, Month = 0, Day = 0;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
  // These flags record which parts were actually read. IsoToDateTime and Iso8601ToTimeLogPUTF8Char
  // add only the parts that are marked.
  bool HasDate = false;
  bool HasTime = false;
};

// Time text hh[:]mm[[:]ss[.sss]] within l bytes; false when malformed or out of range.
bool ReadTime(const char* p, int l, TIso8601& r) {
  // compact hh:mm:ss.sss into digits first (separators are optional)
  char buf[16];
  // n counts the digits collected in buf, while i is the read position in p, which also moves over
  // the optional colons.
  int n = 0;
  int i = 0;
  // Any position at or past l reads as 0, which fails IsDigit. A read can therefore never go past
  // the limit, even on two-digit look-ahead.
  auto at = [&](int k) -> char { return k < l ? p[k] : 0; };
  // hour
  for (int part = 0; part < 3; part++) {
    // A colon is consumed only between parts, so "1230", "12:30" and "12:3045" are all accepted.
    if (part > 0 && at(i) == ':') i++;
    if (!IsDigit(at(i)) || !IsDigit(at(i + 1))) {
      // When the seconds are missing, the loop ends with n at 4 and Second becomes 0. For "12:30",
      // Hour is 12, Minute is 30 and Second is 0.
      if (part == 2) break;  // seconds may be missing
      return false;
    }
    buf[n++] = at(i);
    buf[n++] = at(i + 1);
    i += 2;
  }
  r.Hour = (buf[0] - '0') * 10 + buf[1] - '0';
  r.Minute = (buf[2] - '0') * 10 + buf[3] - '0';
  r.Second = n >= 6 ? (buf[4] - '0') * 10 + buf[5] - '0' : 0;
  r.MilliSecond = 0;
  // A fraction is read only after seconds; the dot must follow them directly.
  if (n >= 6 && at(i) == '.') {
    i++;
    int ms = 0, scale = 100;
    // Up to three fraction digits are weighted 100, 10 and 1. ".5" gives 500 ms and ".05" gives 50
    // ms. For ".123456" only 123 is read, and the remaining digits are left unread.
    for (int d = 0; d < 3 && IsDigit(at(i)); d++, i++, scale /= 10) ms += (at(i) - '0') * scale;
    r.MilliSecond = ms > 999 ? 0 : ms;
  }
  // Fields were filled before this check, so r holds the parsed numbers even when the answer is
  // false. An hour of 24 is rejected.
  return r.Hour <= 23 && r.Minute <= 59 && r.Second <= 59;
}

// Parses an ISO-8601 date, time or both; false for text that is not one. checkMonthLength:
// the day must exist in that month of that year (otherwise 1..31 only).
bool ParseIso8601(const char* P, int L, TIso8601& r, bool checkMonthLength) {
  // A non-positive L means the text is zero-terminated. A positive L is cut at the first zero
  // byte, so every later read stays inside both limits.
  if (!P) return false;
  if (L <= 0)
    L = static_cast<int>(std::strlen(P));
  else {
    const void* zero = std::memchr(P, 0, static_cast<size_t>(L));
    if (zero) L = static_cast<int>(static_cast<const char*>(zero) - P);
  }
  // a date string may carry the date magic in front of its text
  if (L >= 3 && std::memcmp(P, JSON_SQLDATE_MAGIC.data(), 3) == 0) {
    P += 3;
    L -= 3;
  }
  // Fewer than four bytes cannot hold a four-digit year, and a text starting with 'T' needs at
  // least "Thhmm".
  if (L < 4) return false;
  // A leading 'T' means a time with no date. HasDate stays false, so the result encodes only a
  // fraction of a day.
  if (P[0] == 'T') {
    if (!ReadTime(P + 1, L - 1, r)) return false;
    r.HasTime = true;
    return true;
  }
  // Lengths are counted as in the compact layout YYYYMMDDThhmmss: the date separators
  // skipped so far (i - n) do not count.
  char c[4];
  int n = 0;
  int i = 0;
  auto at = [&](int k) -> char { return k < L ? P[k] : 0; };
  // The year must be exactly four digits. Anything else, such as a two-digit year, makes the whole
  // text invalid.
  for (int k = 0; k < 4; k++) {
    if (!IsDigit(at(k))) return false;
    c[n++] = at(k);
  }
  i = 4;
  // The date separator may be '-', '/' or absent.
  if (at(i) == '-' || at(i) == '/') i++;
  r.Year = (c[0] - '0') * 1000 + (c[1] - '0') * 100 + (c[2] - '0') * 10 + (c[3] - '0');
  // Month and day default to 1, so "2024" alone is accepted as the first of January of that year.
  r.Month = 1;
  r.Day = 1;
  r.HasDate = true;
  // For "2024-05-17", after the year i is 5 and n is 4, so remaining() is 10 - 1 = 9, enough for a
  // month. After the month i is 8 and n is 6, so remaining() is 10 - 2 = 8, enough for a day.
  auto remaining = [&]() { return L - (i - n); };
  if (remaining() >= 6) {
    if (!IsDigit(at(i)) || !IsDigit(at(i + 1))) return false;
    r.Month = (at(i) - '0') * 10 + (at(i + 1) - '0');
    if (r.Month < 1 || r.Month > 12) return false;
    i += 2;
    n += 2;
    if (at(i) == '-' || at(i) == '/') i++;
    if (remaining() >= 8) {
      if (!IsDigit(at(i)) || !IsDigit(at(i + 1))) return false;
      r.Day = (at(i) - '0') * 10 + (at(i + 1) - '0');
      i += 2;
      n += 2;
      const char after = at(i);
      // After the day, only the end of the text, a space or 'T' may follow; "2024-05-17Z" is
      // rejected.
      if (i < L && after != ' ' && after != 'T') return false;
      // Without checkMonthLength, any day from 1 to 31 passes. With it, 2023-02-29 fails and
      // 2024-02-29 passes.
      const int maxDay = checkMonthLength ? kMonthDays[IsLeapYear(r.Year)][r.Month - 1] : 31;
      if (r.Day < 1 || r.Day > maxDay) return false;
      // a time follows the 'T' or space when at least 15 characters remain in compact form
      if (i < L && remaining() >= 15) {
        TIso8601 t;
        // A malformed time does not reject the text: the date is still returned and HasTime stays
        // false.
        if (ReadTime(P + i + 1, L - i - 1, t)) {
          r.Hour = t.Hour;
          r.Minute = t.Minute;
          r.Second = t.Second;
          r.MilliSecond = t.MilliSecond;
          r.HasTime = true;
        }
      }
    }
  }
  return true;
}

// The date part is the whole-day count given by EncodeDateTime. The time part is added as a
// fraction of 86,400,000 ms; 12:00:00 adds 43,200,000 / 86,400,000 = 0.5.
TDateTime IsoToDateTime(const TIso8601& r) {
  double result = 0;
  if (r.HasDate) result = EncodeDateTime(r.Year, r.Month, r.Day);
  if (r.HasTime)
    result +=
        static_cast<double>(((r.Hour * 60 + r.Minute) * 60 + r.Second) * 1000 + r.MilliSecond) /
        86400000.0;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Numbers

int32_t GetInteger(const char* P) {
  // Any error position is discarded here, so partly numeric text still yields the value of its
  // digits.
  int err;
  return GetInteger(P, err);
}

int32_t GetInteger(const char* P, int& err) {
  bool negative;
  // The 64-bit magnitude is cut to its low 32 bits before the sign is applied, so larger values
  // wrap modulo 2^32.
  const uint64_t v = ParseSigned(P, negative, err);
  const uint32_t u = static_cast<uint32_t>(v);
  // Negation is done on the unsigned value. For "-5", u is 5 and 0u - 5 is 0xFFFFFFFB, which reads
  // back as -5 once cast to int32_t.
  return static_cast<int32_t>(negative ? 0u - u : u);
}

// No minus sign is recognised and no error is reported. Reading stops at the first non-digit, so
// "-3" gives 0 and "42abc" gives 42.
uint32_t GetCardinal(const char* P) {
  if (!P) return 0;
  const char* p = SkipBlanks(P);
  if (*p == '+') p++;
  uint32_t v = 0;
  while (IsDigit(*p)) v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  return v;
}

// The default is answered only when no digit follows the blanks and an optional '+'. "abc" gives
// defaultValue, while "7x" gives 7 through GetCardinal.
uint32_t GetCardinalDef(const char* P, uint32_t defaultValue) {
  if (!P) return defaultValue;
  const char* p = SkipBlanks(P);
  if (*p == '+') p++;
  if (!IsDigit(*p)) return defaultValue;
  return GetCardinal(P);
}

int64_t GetInt64(const char* P) {
  int err;
  return GetInt64(P, err);
}

int64_t GetInt64(const char* P, int& err) {
  bool negative;
  // The same parse as GetInteger, but the sign is applied to all 64 bits.
  const uint64_t v = ParseSigned(P, negative, err);
  return static_cast<int64_t>(negative ? 0 - v : v);
}

void SetInt64(const char* P, int64_t& result) { result = GetInt64(P); }

double GetExtended(const char* P) {
  int err;
  return GetExtended(P, err);
}

double GetExtended(const char* P, int& err) {
  // err starts at 1 so that a null text reports failure at its first byte.
  err = 1;
  if (!P) return 0;
  const char* p = SkipBlanks(P);
  // start marks the sign or first digit after the blanks. The slow path hands the text from here
  // to from_chars.
  const char* start = p;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    p++;
  }
  uint64_t mantissa = 0;
  int digits = 0;  // significant digits kept in mantissa
  int exponent = 0;
  bool anyDigit = false;
  while (IsDigit(*p)) {
    anyDigit = true;
    // At most 19 significant digits fit in the mantissa. Later integer digits only raise the
    // exponent, so 25 digits keep the first 19 and add 6 to the exponent.
    if (digits < 19) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
      // Leading zeros leave the mantissa at 0 and are not counted. For "0.001", the mantissa ends
      // as 1 with one digit and exponent -3.
      if (mantissa) digits++;
    } else {
      exponent++;
    }
    p++;
  }
  if (*p == '.') {
    p++;
    while (IsDigit(*p)) {
      anyDigit = true;
      // Fraction digits past the 19th are dropped without changing the exponent, since they only
      // refine the last place.
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
        if (mantissa) digits++;
        exponent--;
      }
      p++;
    }
  }
  // A text such as "-" or "." has no digit: err points just past what was read and the value is 0.
  if (!anyDigit) {
    err = static_cast<int>(p - P) + 1;
    return 0;
  }
  const char* numberEnd = p;
  // The exponent is consumed only when a digit follows 'e', an optional sign allowed. In "1e" the
  // 'e' stays unread and err points at it.
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '+' || *e == '-') e++;
    if (IsDigit(*e)) {
      int exp = 0;
      // The exponent's sign is taken from the byte right after 'e'. Accumulation stops growing at
      // 100000, which keeps the int from overflowing on a very long exponent.
      bool expNeg = p[1] == '-';
      while (IsDigit(*e)) {
        if (exp < 100000) exp = exp * 10 + (*e - '0');
        e++;
      }
      exponent += expNeg ? -exp : exp;
      p = e;
      numberEnd = e;
    }
  }
  // err is 0 only when the whole text, exponent included, was consumed.
  err = *p == 0 ? 0 : static_cast<int>(p - P) + 1;
  // Exact when the mantissa and the power of ten are both exact doubles; otherwise the
  // correctly rounded conversion of the same text.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double v;
  // Below 2^53 the mantissa converts exactly, and every power of ten up to 1e22 is exact, so one
  // multiply or divide is correctly rounded. For "12.5", the mantissa is 125 and the exponent -1,
  // giving 125 / 10 = 12.5.
  if (mantissa < (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
    v = static_cast<double>(mantissa);
    v = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
    return negative ? -v : v;
  }
  // The '+' is skipped because from_chars accepts only a leading '-'. A minus sign stays in the
  // text and is applied by from_chars itself.
  const char* numStart = start;
  if (*numStart == '+') numStart++;
  auto res = std::from_chars(numStart, numberEnd, v, std::chars_format::general);
  // The magnitude is judged from the decimal exponent: "1e400" becomes infinity and "1e-400"
  // becomes zero, each taking the sign of the text.
  if (res.ec == std::errc::result_out_of_range) {
    // beyond the double range: infinity or zero as the magnitude says
    v = exponent > 0 ? __builtin_huge_val() : 0.0;
    if (*numStart == '-') v = -v;
  } else if (res.ec != std::errc()) {
    v = 0;
  }
  return v;
}

// Only prefixes are compared, so any text starting with "true" answers true and any starting with
// "false" answers false. Exactly "0" answers false, and any other text, such as "1" or "yes",
// answers true.
bool GetBoolean(const char* P) {
  if (!P) return false;
  if (std::strncmp(P, "true", 4) == 0) return true;
  if (std::strncmp(P, "false", 5) == 0) return false;
  if (P[0] == '0' && P[1] == 0) return false;
  return true;
}

// The value is a fixed-point number with four decimals. "12.5" reads 12, then 5 as one decimal,
// and is scaled three more times: 125 becomes 125000. Decimals beyond the fourth are left unread,
// so "1.23456" gives 12345.
int64_t StrToCurr64(const char* P, bool* noDecimal) {
  if (noDecimal) *noDecimal = false;
  if (!P) return 0;
  const char* p = SkipBlanks(P);
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    p++;
  }
  uint64_t v = 0;
  while (IsDigit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  // When the caller passes noDecimal and the text has no '.', the plain integer is returned
  // unscaled: "3" gives 3 with *noDecimal true. Otherwise "3" gives 30000.
  if (*p != '.') {
    if (noDecimal) {
      *noDecimal = true;
      return static_cast<int64_t>(negative ? 0 - v : v);
    }
    v *= 10000;
  } else {
    p++;
    int decimals = 0;
    while (decimals < 4 && IsDigit(*p)) {
      v = v * 10 + static_cast<uint64_t>(*p++ - '0');
      decimals++;
    }
    for (; decimals < 4; decimals++) v *= 10;
  }
  return static_cast<int64_t>(negative ? 0 - v : v);
}

TCurrency64 StrToCurrency(const char* P) { return TCurrency64{StrToCurr64(P)}; }

// ---------------------------------------------------------------------------------------------
// Dates

void Iso8601ToDateTimePUTF8CharVar(const char* P, int L, TDateTime& result) {
  // result is cleared first, so text that does not parse, or that fails the month-length check,
  // yields the zero date.
  result = 0;
  TIso8601 r;
  if (ParseIso8601(P, L, r, true)) result = IsoToDateTime(r);
}

TDateTime Iso8601ToDateTimePUTF8Char(const char* P, int L) {
  TDateTime result;
  Iso8601ToDateTimePUTF8CharVar(P, L, result);
  return result;
}

TDateTime Iso8601ToDateTime(std::string_view s) {
  // An empty view answers 0 directly; a length of 0 passed on would make the parser treat the text
  // as zero-terminated.
  if (s.empty()) return 0;
  return Iso8601ToDateTimePUTF8Char(s.data(), static_cast<int>(s.size()));
}

// containsNoTime is set to true before parsing, so a text that fails still reports no time. Days
// are only checked to lie within 1..31 here.
TTimeLog Iso8601ToTimeLogPUTF8Char(const char* P, int L, bool* containsNoTime) {
  if (containsNoTime) *containsNoTime = true;
  TIso8601 r;
  if (!ParseIso8601(P, L, r, false)) return 0;
  if (containsNoTime) *containsNoTime = !r.HasTime;
  TTimeLog v = 0;
  // Bit layout: the year from bit 26, month - 1 in bits 22..25, day - 1 in bits 17..21, the hour
  // from bit 12, the minute from bit 6 and the second in the low six bits.
  if (r.HasDate)
    v = (static_cast<int64_t>(r.Year) << 26) | (static_cast<int64_t>(r.Month - 1) << 22) |
        (static_cast<int64_t>(r.Day - 1) << 17);
  if (r.HasTime) v |= (r.Hour << 12) | (r.Minute << 6) | r.Second;
  return v;
}

TTimeLog Iso8601ToTimeLog(std::string_view s) {
  if (s.empty()) return 0;
  return Iso8601ToTimeLogPUTF8Char(s.data(), static_cast<int>(s.size()));
}

// ---------------------------------------------------------------------------------------------
// Base64 and blobs

int Base64ToBinLength(const char* P, int len) {
  // Only texts whose length is a multiple of 4 have a length. Each block gives 3 bytes, less 2 or
  // 1 when the second-last or last character has a table value above 63. An 8-character text
  // ending in two such characters gives 6 - 2 = 4.
  if (!P || len <= 0 || (len & 3) != 0) return 0;
  int result = len / 4 * 3;
  if (ConvertBase64ToBin[static_cast<uint8_t>(P[len - 2])] > 63)
    result -= 2;
  else if (ConvertBase64ToBin[static_cast<uint8_t>(P[len - 1])] > 63)
    result -= 1;
  return result;
}

bool IsBase64(const char* P, int len) {
  // Every character before the last block must be a data character (table value 0..63). In the
  // last block any character passes unless its table value is 255.
  if (!P || len <= 0 || (len & 3) != 0) return false;
  for (int i = 0; i < len - 4; i++)
    if (ConvertBase64ToBin[static_cast<uint8_t>(P[i])] > 63) return false;
  for (int i = len - 4; i < len; i++)
    if (ConvertBase64ToBin[static_cast<uint8_t>(P[i])] == 255) return false;
  return true;
}

bool IsBase64(std::string_view s) { return IsBase64(s.data(), static_cast<int>(s.size())); }

int Base64ToBinLengthSafe(const char* P, int len) {
  // The content is validated first, so invalid text yields 0 rather than an estimate from its last
  // two characters.
  return IsBase64(P, len) ? Base64ToBinLength(P, len) : 0;
}

// Each 4-character block yields up to 3 bytes, written as soon as their characters are known. A
// non-data third or fourth character, which must have the table value 254, is accepted only in the
// last block and ends decoding there with 1 or 2 bytes written.
bool Base64Decode(const char* src, char* dest, int blocks) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  for (int b = 0; b < blocks; b++, s += 4) {
    const uint32_t c0 = ConvertBase64ToBin[s[0]];
    const uint32_t c1 = ConvertBase64ToBin[s[1]];
    if (c0 > 63 || c1 > 63) return false;
    *dest++ = static_cast<char>((c0 << 2) | (c1 >> 4));
    const uint32_t c2 = ConvertBase64ToBin[s[2]];
    if (c2 > 63) return b == blocks - 1 && c2 == 254 && ConvertBase64ToBin[s[3]] == 254;
    *dest++ = static_cast<char>((c1 << 4) | (c2 >> 2));
    const uint32_t c3 = ConvertBase64ToBin[s[3]];
    if (c3 > 63) return b == blocks - 1 && c3 == 254;
    *dest++ = static_cast<char>((c2 << 6) | c3);
  }
  return true;
}

RawUTF8 Base64ToBin(const char* P, int len) {
  // A zero or negative size covers both an empty result and a length that is not a multiple of 4.
  const int size = Base64ToBinLength(P, len);
  if (size <= 0) return RawUTF8();
  // decoding writes at most the bytes the padding allows, so the last block fits
  RawUTF8 result(static_cast<size_t>(len / 4 * 3), '\0');
  // A failed decode, such as a character with no table value in an inner block, yields an empty
  // result rather than a partial one.
  if (!Base64Decode(P, result.data(), len / 4)) return RawUTF8();
  // For the 4-character "QUJD", the size is 3 and no trimming happens. Blocks ending in non-data
  // characters trim 1 or 2 bytes.
  result.resize(static_cast<size_t>(size));
  return result;
}

RawUTF8 Base64ToBin(std::string_view s) {
  return Base64ToBin(s.data(), static_cast<int>(s.size()));
}

bool Base64MagicCheckAndDecode(const char* value, int valueLen, RawUTF8& blob) {
  blob.clear();
  // At least one byte must follow the three magic bytes. The answer is true whenever the magic
  // matches, even if the decode then gives an empty blob.
  if (!value || valueLen < 4 || std::memcmp(value, JSON_BASE64_MAGIC.data(), 3) != 0) return false;
  blob = Base64ToBin(value + 3, valueLen - 3);
  return true;
}

bool Base64MagicCheckAndDecode(const char* value, RawUTF8& blob) {
  if (!value) {
    blob.clear();
    return false;
  }
  return Base64MagicCheckAndDecode(value, static_cast<int>(std::strlen(value)), blob);
}

bool Base64MagicCheckAndDecode(std::string_view value, RawUTF8& blob) {
  return Base64MagicCheckAndDecode(value.data(), static_cast<int>(value.size()), blob);
}

// Two hexadecimal characters become one byte, high nibble first. A null bin only validates the
// text. On the first non-hex character the answer is false, and the bytes already written stay in
// bin.
bool HexToBin(const char* hex, char* bin, int binBytes) {
  if (!hex) return false;
  for (int i = 0; i < binBytes; i++) {
    const uint8_t hi = ConvertHexToBin[static_cast<uint8_t>(hex[0])];
    if (hi > 15) return false;
    const uint8_t lo = ConvertHexToBin[static_cast<uint8_t>(hex[1])];
    if (lo > 15) return false;
    if (bin) bin[i] = static_cast<char>((hi << 4) | lo);
    hex += 2;
  }
  return true;
}

RawUTF8 BlobToTSQLRawBlob(std::string_view value) {
  if (value.empty()) return RawUTF8();
  const size_t n = value.size();
  // The X'...' form needs an even number of characters between the quotes: for "X'0A1B'", n is 7
  // and (7 - 3) / 2 gives 2 bytes.
  if (n >= 3 && (value[0] == 'X' || value[0] == 'x') && value[1] == '\'' && value[n - 1] == '\'' &&
      (n - 3) % 2 == 0) {
    RawUTF8 bytes((n - 3) / 2, '\0');
    // a hexadecimal digit test per byte keeps HexToBin inside the quotes
    bool valid = true;
    // The whole quoted body is checked before decoding, so a non-hex character anywhere falls
    // through to the other forms instead of yielding a partial blob.
    for (size_t i = 2; i < n - 1; i++)
      if (ConvertHexToBin[static_cast<uint8_t>(value[i])] > 15) valid = false;
    if (valid && HexToBin(value.data() + 2, bytes.data(), static_cast<int>(bytes.size())))
      return bytes;
  }
  // A magic-prefixed text is decoded only when its Base64 is valid; otherwise it is returned as
  // is.
  if (n > 3 && std::memcmp(value.data(), JSON_BASE64_MAGIC.data(), 3) == 0 &&
      IsBase64(value.data() + 3, static_cast<int>(n - 3)))
    return Base64ToBin(value.data() + 3, static_cast<int>(n - 3));
  // Text in neither form is taken as the blob's bytes unchanged.
  return RawUTF8(value);
}

}  // namespace tarkun
