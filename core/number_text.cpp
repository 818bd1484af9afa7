// Number texts: integers two digits at a time, floating-point values cut to significant digits
// with the framework's rounding rule, currency amounts without trailing zero decimals.
#include "core/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarkun {

namespace {

// "00".."99": numbers are rendered two digits at a time from the end of a work buffer.
constexpr char kTwoDigits[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The value is n / 10^d with n of at most `precision` digits when that decimal is the double
// itself: then the fixed-point-and-cut algorithm below gives exactly n with its point, so the
// common short values skip the slow text conversion.
bool ShortDecimal(double value, int precision, char* dest, int& len) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double a = std::fabs(value);
  if (a >= 1e15 || a < 1e-6) return false;
  for (int d = 0; d < precision && d < 16; d++) {
    const double scaled = a * kPow10[d];
    if (scaled >= 1e15) return false;
    const double n = std::nearbyint(scaled);
    if (n != scaled || n / kPow10[d] != a) continue;
    // the product may be inexact at a smaller d, so trailing zeros can remain here
    uint64_t u = static_cast<uint64_t>(n);
    while (d > 0 && u % 10 == 0) {
      u /= 10;
      d--;
    }
    // digits: at least one before the point, plus d after it
    char tmp[24];
    char* s = StrUInt64(tmp + sizeof(tmp), u);
    int digits = static_cast<int>(tmp + sizeof(tmp) - s);
    const int intDigits = digits > d ? digits - d : 1;
    if (intDigits + d > precision) return false;
    char* p = dest;
    if (value < 0) *p++ = '-';
    if (digits <= d) {
      *p++ = '0';
      if (d) {
        *p++ = '.';
        for (int z = digits; z < d; z++) *p++ = '0';
        std::memcpy(p, s, digits);
        p += digits;
      }
    } else {
      std::memcpy(p, s, digits - d);
      p += digits - d;
      if (d) {
        *p++ = '.';
        std::memcpy(p, s + digits - d, d);
        p += d;
      }
    }
    len = static_cast<int>(p - dest);
    return true;
  }
  return false;
}

}  // namespace

char* StrUInt64(char* end, uint64_t value) {
  char* p = end;
  while (value >= 100) {
    const uint64_t q = value / 100;
    p -= 2;
    std::memcpy(p, kTwoDigits + (value - q * 100) * 2, 2);
    value = q;
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, kTwoDigits + value * 2, 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return p;
}

char* StrInt64(char* end, int64_t value) {
  if (value >= 0) return StrUInt64(end, static_cast<uint64_t>(value));
  char* p = StrUInt64(end, 0 - static_cast<uint64_t>(value));
  *--p = '-';
  return p;
}

int Curr64ToPChar(int64_t value, char* dest) {
  if (value == 0) {
    dest[0] = '0';
    return 1;
  }
  char tmp[32];
  char* end = tmp + sizeof(tmp);
  char* s =
      StrUInt64(end, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
  while (end - s < 5) *--s = '0';  // at least "0." before the four decimals
  char* d = dest;
  if (value < 0) *d++ = '-';
  const size_t intLen = static_cast<size_t>(end - s) - 4;
  std::memcpy(d, s, intLen);
  d += intLen;
  int decimals = 4;
  while (decimals > 0 && s[intLen + decimals - 1] == '0') decimals--;
  if (decimals > 0) {
    *d++ = '.';
    std::memcpy(d, s + intLen, static_cast<size_t>(decimals));
    d += decimals;
  }
  return static_cast<int>(d - dest);
}

RawUTF8 Curr64ToStr(int64_t value) {
  char tmp[32];
  return RawUTF8(tmp, static_cast<size_t>(Curr64ToPChar(value, tmp)));
}

int ExtendedToString(char* dest, double value, int precision) {
  if (value == 0) {
    dest[0] = '0';
    return 1;
  }
  if (std::isnan(value) || std::isinf(value)) {
    const std::string_view t =
        std::isnan(value) ? JSON_NAN[fnNan] : (value > 0 ? JSON_NAN[fnInf] : JSON_NAN[fnNegInf]);
    std::memcpy(dest, t.data(), t.size());
    return static_cast<int>(t.size());
  }
  if (precision <= 0) precision = DOUBLE_PRECISION;
  if (precision > 18) precision = 18;
  int len;
  if (ShortDecimal(value, precision, dest, len)) return len;
  // The plain fixed-point text with `precision` decimals, then cut to `precision` significant
  // digits (leading zero included), rounding up only on a cut-off digit of 6 to 9.
  char buf[400];
  int n = std::snprintf(buf, sizeof(buf), "%.*f", precision, value);
  if (n <= 0 || n >= static_cast<int>(sizeof(buf))) {
    n = std::snprintf(buf, sizeof(buf), "%.*g", precision, value);
    std::memcpy(dest, buf, static_cast<size_t>(n));
    return n;
  }
  const bool neg = buf[0] == '-';
  char* digitsStart = buf + (neg ? 1 : 0);
  char* point = static_cast<char*>(std::memchr(buf, '.', static_cast<size_t>(n)));
  const int intDigits = static_cast<int>((point ? point : buf + n) - digitsStart);
  if (intDigits >= precision) {
    // the integer part alone carries all the precision: written in full, without fraction
    n = static_cast<int>((point ? point : buf + n) - buf);
  } else if (point) {
    // keep `precision` digits: intDigits before the point and the rest after it
    char* cut = point + 1 + (precision - intDigits);
    if (cut < buf + n) {
      const char first = *cut;
      n = static_cast<int>(cut - buf);
      if (first >= '6' && first <= '9') {
        int i = n - 1;
        for (; i >= (neg ? 1 : 0); i--) {
          if (buf[i] == '.') continue;
          if (buf[i] == '9') {
            buf[i] = '0';
            continue;
          }
          buf[i]++;
          break;
        }
        if (i < (neg ? 1 : 0)) {
          // carry past the first digit
          std::memmove(digitsStart + 1, digitsStart, static_cast<size_t>(n - (neg ? 1 : 0)));
          *digitsStart = '1';
          n++;
        }
      }
    }
    // trailing zeros of the fraction, then a bare point
    point = static_cast<char*>(std::memchr(buf, '.', static_cast<size_t>(n)));
    if (point) {
      while (n > 0 && buf[n - 1] == '0') n--;
      if (buf[n - 1] == '.') n--;
    }
  }
  if (n == 2 && buf[0] == '-' && buf[1] == '0') {
    buf[0] = '0';
    n = 1;
  }
  std::memcpy(dest, buf, static_cast<size_t>(n));
  return n;
}

RawUTF8 ExtendedToStr(double value, int precision) {
  char tmp[400];
  return RawUTF8(tmp, static_cast<size_t>(ExtendedToString(tmp, value, precision)));
}

RawUTF8 DoubleToStr(double value) { return ExtendedToStr(value, DOUBLE_PRECISION); }

RawUTF8 Int32ToUtf8(int32_t value) { return Int64ToUtf8(value); }

RawUTF8 Int64ToUtf8(int64_t value) {
  char tmp[24];
  char* p = StrInt64(tmp + sizeof(tmp), value);
  return RawUTF8(p, static_cast<size_t>(tmp + sizeof(tmp) - p));
}

RawUTF8 UInt32ToUtf8(uint32_t value) {
  char tmp[24];
  char* p = StrUInt64(tmp + sizeof(tmp), value);
  return RawUTF8(p, static_cast<size_t>(tmp + sizeof(tmp) - p));
}

}  // namespace tarkun
