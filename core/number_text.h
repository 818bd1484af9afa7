// Numbers as text, the way the JSON writer and the messages write them: integers, floating-point
// values to a number of significant digits and currency amounts (4 decimals). Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base.h"

namespace tarkun {

// Significant digits of the floating-point forms.
constexpr int DOUBLE_PRECISION = 15;
constexpr int SINGLE_PRECISION = 8;
constexpr int EXTENDED_PRECISION = 18;

// Texts written for NaN, +infinity and -infinity, quotes included (they travel as JSON strings).
enum TFloatNan : uint8_t { fnNan, fnInf, fnNegInf };
inline constexpr std::string_view JSON_NAN[3] = {"\"NaN\"", "\"Infinity\"", "\"-Infinity\""};

RawUTF8 Int32ToUtf8(int32_t value);
RawUTF8 Int64ToUtf8(int64_t value);
RawUTF8 UInt32ToUtf8(uint32_t value);
// Writes the decimal text of value so that it ends just before `end`; answers its start.
char* StrInt64(char* end, int64_t value);
char* StrUInt64(char* end, uint64_t value);

// The longest text ExtendedToString writes: a value near DBL_MAX is written with all its 309
// integer digits, plus a sign.
constexpr int kExtendedToStringMaxLength = 310;

// Floating-point text with `precision` digits into dest, which must hold at least
// kExtendedToStringMaxLength bytes (not terminated); answers the length.
int ExtendedToString(char* dest, double value, int precision);
RawUTF8 ExtendedToStr(double value, int precision);
RawUTF8 DoubleToStr(double value);

// Currency text into dest (at least 32 bytes, not terminated); answers the length.
int Curr64ToPChar(int64_t value, char* dest);
RawUTF8 Curr64ToStr(int64_t value);

}  // namespace tarkun
