// Date and time values of the framework and their text forms: the floating day count, the packed
// 64-bit time-log value and Unix seconds; ISO-8601 texts as the JSON writer writes them.
// Dates are proleptic Gregorian, without time zone. Thread-safe (pure functions).
#pragma once

#include <cstdint>

#include "core/base.h"

namespace tarkun {

// Floating day count since 1899-12-30: the integer part is the date, the fraction the time.
using TDateTime = double;
// Packed 64-bit date-time:
//   bits  0-5  seconds      bits 17-21  day - 1
//   bits  6-11 minutes      bits 22-25  month - 1
//   bits 12-16 hours        bits 26-37  year
using TTimeLog = int64_t;
// Seconds since 1970-01-01 00:00:00.
using TUnixTime = int64_t;

// YYYY-MM-DD (expanded) or YYYYMMDD into dest; answers the position after it.
char* DateToIso8601PChar(TDateTime value, char* dest, bool expanded);
// <firstChar>hh:mm:ss[.sss] (expanded) or <firstChar>hhmmss[sss]; firstChar 0 writes none.
char* TimeToIso8601PChar(TDateTime value, char* dest, bool expanded, char firstChar = 'T',
                         bool withMS = false);
// Date, time or both into dest (at least 40 bytes): the date when the integer part is not 0, the
// time when the fraction is not 0; answers the position after it.
char* DateTimeToIso8601PChar(TDateTime value, char* dest, bool expanded, char firstChar,
                             bool withMS);
// "YYYY-MM-DDThh:mm:ss" of a time-log value into dest (at least 32 bytes), each part only when
// not 0; answers the position after it.
char* TimeLogToIso8601PChar(TTimeLog value, char* dest);
// Date, time or both as the writer writes them; empty for 0.
RawUTF8 DateTimeToIso8601(TDateTime value, bool expanded = true, char firstChar = 'T',
                          bool withMS = false);
RawUTF8 TimeLogToIso8601(TTimeLog value);

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond);
TDateTime UnixTimeToDateTime(TUnixTime value);
// The current date and time in UTC, to the millisecond.
TDateTime NowUTC();
TTimeLog TimeLogFromDateTime(TDateTime value);
TDateTime TimeLogToDateTime(TTimeLog value);

}  // namespace tarkun
