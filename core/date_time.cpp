// Date and time conversions: proleptic Gregorian day counts and the ISO-8601 texts.
#include "core/date_time.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "core/number_text.h"

namespace tarkun {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
constexpr int kUnixDateDelta = 25569;  // 1970-01-01 as a day count from 1899-12-30

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the previous year and the leap day
  // falls last; tracing 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Rounds the era down for negative years, where plain integer division would round toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: z counts days since 1970-01-01 and is split back into year, month and
// day with the same March-based years.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// v must be below 100 to give two digits, which is why several callers reduce it with % 100 first.
inline char* Write2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Writes the last four digits, e.g. 2024 goes out as Write2(20) then Write2(24).
inline char* Write4(char* p, unsigned v) {
  p = Write2(p, (v / 100) % 100);
  return Write2(p, v % 100);
}

// Year with at least four digits (negative years never occur in valid dates).
char* WriteYear(char* p, int year) {
  if (year >= 0 && year <= 9999) return Write4(p, static_cast<unsigned>(year));
  char tmp[24];
  // StrInt64 fills tmp backwards from its end, so the digits run from s to the end of tmp.
  char* s = StrInt64(tmp + sizeof(tmp), year);
  size_t n = tmp + sizeof(tmp) - s;
  std::memcpy(p, s, n);
  return p + n;
}

// Splits a day count into the rounded date and time of day the way the writer shows them.
void SplitDateTime(TDateTime value, int64_t& days, int64_t& msOfDay) {
  // Rounds to the millisecond first: -1.25 gives -108000000 ms, days -1 (truncated toward zero)
  // and msOfDay 21600000, i.e. 06:00.
  const int64_t ms = std::llround(value * kMSecsPerDay);
  days = ms / kMSecsPerDay;
  // Taking the absolute value keeps the time of day counting forward for negative values, matching
  // EncodeDateTime.
  msOfDay = (ms < 0 ? -ms : ms) % kMSecsPerDay;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const double date = static_cast<double>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kUnixDateDelta);
  // Whole time of day as a fraction of a day, so 12:00:00.000 gives 0.5.
  const double time =
      static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) / kMSecsPerDay;
  // Before 1899-12-30 the fraction still counts forward in the day.
  return date < 0 ? date - time : date + time;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond) {
  int64_t days, ms;
  SplitDateTime(value, days, ms);
  CivilFromDays(days - kUnixDateDelta, year, month, day);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  millisecond = static_cast<int>(ms % 1000);
}

// With expanded the date reads "2024-03-05", without it "20240305".
char* DateToIso8601PChar(TDateTime value, char* dest, bool expanded) {
  int64_t days, ms;
  SplitDateTime(value, days, ms);
  int y, m, d;
  CivilFromDays(days - kUnixDateDelta, y, m, d);
  dest = WriteYear(dest, y);
  if (expanded) *dest++ = '-';
  dest = Write2(dest, static_cast<unsigned>(m));
  if (expanded) *dest++ = '-';
  return Write2(dest, static_cast<unsigned>(d));
}

char* TimeToIso8601PChar(TDateTime value, char* dest, bool expanded, char firstChar, bool withMS) {
  int64_t days, ms;
  SplitDateTime(value, days, ms);
  // A zero firstChar writes no separator before the time.
  if (firstChar) *dest++ = firstChar;
  dest = Write2(dest, static_cast<unsigned>(ms / 3600000));
  if (expanded) *dest++ = ':';
  dest = Write2(dest, static_cast<unsigned>(ms / 60000 % 60));
  if (expanded) *dest++ = ':';
  dest = Write2(dest, static_cast<unsigned>(ms / 1000 % 60));
  if (withMS) {
    if (expanded) *dest++ = '.';
    // Milliseconds are written as three digits: the hundreds digit, then the last two.
    const unsigned msec = static_cast<unsigned>(ms % 1000);
    *dest++ = static_cast<char>('0' + msec / 100);
    dest = Write2(dest, msec % 100);
  }
  return dest;
}

char* DateTimeToIso8601PChar(TDateTime value, char* dest, bool expanded, char firstChar,
                             bool withMS) {
  // An integer part of zero writes no date and a value with no fraction writes no time, so 0.5
  // with firstChar 'T' gives "T12:00:00".
  const double ipart = std::trunc(value);
  if (ipart != 0) dest = DateToIso8601PChar(value, dest, expanded);
  if (value != ipart) dest = TimeToIso8601PChar(value, dest, expanded, firstChar, withMS);
  return dest;
}

RawUTF8 DateTimeToIso8601(TDateTime value, bool expanded, char firstChar, bool withMS) {
  char tmp[48];
  return RawUTF8(tmp, static_cast<size_t>(
                          DateTimeToIso8601PChar(value, tmp, expanded, firstChar, withMS) - tmp));
}

char* TimeLogToIso8601PChar(TTimeLog v, char* d) {
  const uint64_t u = static_cast<uint64_t>(v);
  // Bit layout: seconds in bits 0-5, minutes 6-11, hours 12-16, day minus one 17-21, month minus
  // one 22-25 and the year from bit 26 up.
  const uint64_t datePart = u >> 17;
  const uint64_t timePart = u & 0x1FFFF;
  if (datePart != 0) {
    d = WriteYear(d, static_cast<int>((u >> 26) & 0xFFF));
    *d++ = '-';
    d = Write2(d, static_cast<unsigned>(((u >> 22) & 15) + 1) % 100);
    *d++ = '-';
    d = Write2(d, static_cast<unsigned>(((u >> 17) & 31) + 1));
  }
  if (timePart != 0) {
    *d++ = 'T';
    d = Write2(d, static_cast<unsigned>((u >> 12) & 31) % 100);
    *d++ = ':';
    d = Write2(d, static_cast<unsigned>((u >> 6) & 63) % 100);
    *d++ = ':';
    d = Write2(d, static_cast<unsigned>(u & 63) % 100);
  }
  return d;
}

RawUTF8 TimeLogToIso8601(TTimeLog value) {
  // Zero gives an empty text rather than a date.
  if (value == 0) return RawUTF8();
  char tmp[40];
  return RawUTF8(tmp, static_cast<size_t>(TimeLogToIso8601PChar(value, tmp) - tmp));
}

TDateTime UnixTimeToDateTime(TUnixTime value) {
  // Seconds are turned into days and shifted by the 1970 delta, so 86400 gives 25570, i.e.
  // 1970-01-02.
  return static_cast<double>(value) / 86400.0 + kUnixDateDelta;
}

TTimeLog TimeLogFromDateTime(TDateTime value) {
  // Zero maps to zero both ways, matching TimeLogToDateTime.
  if (value == 0) return 0;
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  const double ipart = std::trunc(value);
  TTimeLog r = 0;
  if (ipart != 0)
    r = (static_cast<int64_t>(y) << 26) | (static_cast<int64_t>(mo - 1) << 22) |
        (static_cast<int64_t>(d - 1) << 17);
  // Time fields are packed only when there is a fraction; milliseconds are dropped, since the
  // layout has no place for them.
  if (value != ipart) r |= (h << 12) | (mi << 6) | s;
  return r;
}

TDateTime TimeLogToDateTime(TTimeLog value) {
  if (value == 0) return 0;
  const uint64_t u = static_cast<uint64_t>(value);
  double date = 0;
  // With no date bits the date stays 0 and the result is the time fraction alone.
  if (u >> 17)
    date =
        EncodeDateTime(static_cast<int>((u >> 26) & 0xFFF), static_cast<int>(((u >> 22) & 15) + 1),
                       static_cast<int>(((u >> 17) & 31) + 1));
  const double time =
      static_cast<double>((((u >> 12) & 31) * 60 + ((u >> 6) & 63)) * 60 + (u & 63)) / 86400.0;
  return date + time;
}

TDateTime NowUTC() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Milliseconds since 1970-01-01, turned into a day count; anything finer than a millisecond is
  // dropped.
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return static_cast<double>(ms) / kMSecsPerDay + kUnixDateDelta;
}

}  // namespace tarkun
