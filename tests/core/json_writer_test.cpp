// Text forms of the buffered writers: numbers, dates, escaping, Base64, `%` templates,
// name/value objects, the table header, buffering and echo, object writing.
#include "core/json_writer.h"

#include <vector>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "core/json_reader.h"

namespace tarkun {
namespace {

// Runs f on a fresh in-memory writer and returns everything it collected.
template <typename F>
RawUTF8 Write(F f) {
  TTextWriter w;
  f(w);
  return w.Text();
}

TEST(TTextWriter, Integers) {
  struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {999, "999"},
      {1000, "1000"},
      {-1, "-1"},
      {-100, "-100"},
      {1234567890123, "1234567890123"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // Both the writer and Int64ToUtf8 must give the same text, including both int64 extremes.
    EXPECT_EQ(c.text, Write([&](TTextWriter& w) { w.Add(c.value); })) << c.text;
    EXPECT_EQ(c.text, Int64ToUtf8(c.value));
  }
  // The int32 minimum is built as -2147483647 - 1 because 2147483648 does not fit an int literal.
  // AddU and AddQ cover the unsigned 32- and 64-bit maxima.
  EXPECT_EQ("-2147483648", Write([](TTextWriter& w) { w.Add(int32_t(-2147483647 - 1)); }));
  EXPECT_EQ("4294967295", Write([](TTextWriter& w) { w.AddU(4294967295u); }));
  EXPECT_EQ("18446744073709551615",
            Write([](TTextWriter& w) { w.AddQ(std::numeric_limits<uint64_t>::max()); }));
}

// The value is an integer count of ten-thousandths: 12345 gives "1.2345". Trailing fraction zeros
// are dropped, so 15000 gives "1.5", and whole values get no dot, so 120000 gives "12". The int64
// minimum must print in full.
TEST(TTextWriter, Currency) {
  struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.0001"},
      {-12345, "-1.2345"},
      {120000, "12"},
      {15000, "1.5"},
      {10000, "1"},
      {10100, "1.01"},
      {-5000, "-0.5"},
      {1234, "0.1234"},
      {12345, "1.2345"},
      {-1, "-0.0001"},
      {100, "0.01"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, Write([&](TTextWriter& w) { w.AddCurr64(c.value); })) << c.value;
    EXPECT_EQ(c.text, Curr64ToStr(c.value));
  }
}

// Each row gives a value, a precision and the expected text. NaN and the infinities are written as
// quoted strings. Large integer parts are written in full with no exponent, and 1e-7 is written as
// a plain decimal. Rounding the last kept digit can carry all the way, so 9.999999999999998 at
// precision 15 gives "10".
TEST(TTextWriter, FloatingPoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {1.5, 15, "1.5"},
      {0.1, 15, "0.1"},
      {123.456, 15, "123.456"},
      {2.0, 15, "2"},
      {1.0 / 3, 15, "0.33333333333333"},  // 15 digits counting the leading zero
      {-0.0, 15, "0"},
      {0.0, 15, "0"},
      {1e20, 15, "100000000000000000000"},
      {123456789012345678.0, 15, "123456789012345680"},  // integer part kept in full
      {nan, 15, "\"NaN\""},
      {inf, 15, "\"Infinity\""},
      {-inf, 15, "\"-Infinity\""},
      {0.1 + 0.2, 15, "0.3"},
      {-1.5, 15, "-1.5"},
      {1e-7, 15, "0.0000001"},
      {-1e-20, 15, "0"},              // "-0" after the cut becomes 0
      {9.999999999999998, 15, "10"},  // carry past the first digit
      {-9.999999999999998, 15, "-10"},
      {0.12345678901234548, 15, "0.12345678901234"},  // cut-off digit 5 does not round
      {0.1234567890123456, 15, "0.12345678901235"},   // cut-off digit 6 rounds up
      {static_cast<double>(1.1f), 8, "1.1"},
      {2103.72, 15, "2103.72"},
  };
  for (const auto& c : cases) {
    // The writer and ExtendedToStr must give identical text for every row.
    EXPECT_EQ(c.text, Write([&](TTextWriter& w) { w.Add(c.value, c.precision); }))
        << c.text << " precision " << c.precision;
    EXPECT_EQ(c.text, ExtendedToStr(c.value, c.precision));
  }
  // The float 1.1f widened to double is not exactly 1.1. AddSingle and precision 8 still print
  // "1.1".
  EXPECT_EQ("1.1", Write([](TTextWriter& w) { w.AddSingle(1.1f); }));
  EXPECT_EQ("0.1", DoubleToStr(0.1));
}

// The buffer bound the header states must hold the longest texts: the extremes of the range at
// every precision (a short buffer overflows under AddressSanitizer).
TEST(ExtendedToString, LongestTextsFitTheStatedBound) {
  // The loop covers both ends of the double range at every precision from 0 to 20. dest is sized
  // exactly to the stated bound, so writing past it shows up under AddressSanitizer. n counts the
  // characters written.
  for (const double value : {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 1e300, -4.9e-324})
    for (int precision = 0; precision <= 20; precision++) {
      auto dest = std::make_unique<char[]>(kExtendedToStringMaxLength);
      const int n = ExtendedToString(dest.get(), value, precision);
      EXPECT_GT(n, 0) << value;
      EXPECT_LE(n, kExtendedToStringMaxLength) << value << " precision " << precision;
      EXPECT_EQ(RawUTF8(dest.get(), static_cast<size_t>(n)), ExtendedToStr(value, precision));
    }
  // -DBL_MAX at precision 15 is written as its full 309-digit integer part plus the minus sign,
  // 310 characters in all.
  EXPECT_EQ(310u, ExtendedToStr(-DBL_MAX, 15).size());
}

TEST(TTextWriter, BooleansAndRawJSON) {
  EXPECT_EQ("true,false,null,null,[1]", Write([](TTextWriter& w) {
              w.Add(true);
              w.Add(',');
              w.Add(false);
              w.Add(',');
              w.AddNull();
              w.Add(',');
              // Empty raw JSON is written as null, so the output stays valid JSON.
              w.AddRawJSON("");
              w.Add(',');
              w.AddRawJSON("[1]");
            }));
}

TEST(TTextWriter, Dates) {
  const TDateTime date = EncodeDateTime(2017, 3, 1);
  const TDateTime both = EncodeDateTime(2017, 3, 1, 10, 20, 30, 123);
  const TDateTime time = EncodeDateTime(1899, 12, 30, 10, 20, 30);
  const TDateTime zero = 0;
  // The pure time must be positive: it is a fraction of day 0.
  EXPECT_EQ(0, time > 0 ? 0 : 1);  // 1899-12-30 is day 0: a pure time
  EXPECT_EQ("2017-03-01", Write([&](TTextWriter& w) { w.AddDateTime(date); }));
  EXPECT_EQ("2017-03-01T10:20:30", Write([&](TTextWriter& w) { w.AddDateTime(both); }));
  EXPECT_EQ("2017-03-01T10:20:30.123", Write([&](TTextWriter& w) { w.AddDateTime(both, true); }));
  EXPECT_EQ("T10:20:30", Write([&](TTextWriter& w) { w.AddDateTime(time); }));
  // A zero date writes nothing. With a quote character, the pointer form writes an empty quoted
  // string, and a quote of 0 again writes nothing.
  EXPECT_EQ("", Write([&](TTextWriter& w) { w.AddDateTime(zero); }));
  EXPECT_EQ("\"\"", Write([&](TTextWriter& w) { w.AddDateTime(&zero, 'T', '"'); }));
  EXPECT_EQ("", Write([&](TTextWriter& w) { w.AddDateTime(&zero, 'T', 0); }));
  EXPECT_EQ("'2017-03-01 10:20:30'",
            Write([&](TTextWriter& w) { w.AddDateTime(&both, ' ', '\''); }));
  EXPECT_EQ("2017-03-01T10:20:30", DateTimeToIso8601(both));
  // false selects the compact form without '-' or ':'.
  EXPECT_EQ("20170301T102030", DateTimeToIso8601(both, false));
  // a fraction that rounds to the next day moves the date
  EXPECT_EQ("2017-03-02T00:00:00", Write([&](TTextWriter& w) { w.AddDateTime(date + 1 - 1e-10); }));

  // 86400 + 3661 seconds is one day plus 1 h 1 min 1 s. Time 0 has no time part, so only the date
  // is written.
  const TUnixTime unix0 = 0, unix1 = 86400 + 3661;
  EXPECT_EQ("1970-01-01", Write([&](TTextWriter& w) { w.AddUnixTime(&unix0); }));
  EXPECT_EQ("1970-01-02T01:01:01", Write([&](TTextWriter& w) { w.AddUnixTime(&unix1); }));

  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(both, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(2017, y);
  EXPECT_EQ(3, mo);
  EXPECT_EQ(1, d);
  EXPECT_EQ(10, h);
  EXPECT_EQ(20, mi);
  EXPECT_EQ(30, s);
  EXPECT_EQ(123, ms);
}

TEST(TTextWriter, TimeLog) {
  // The packed layout built here puts the year above bit 26, month-1 at bit 22 and day-1 at bit
  // 17, then hour at bit 12, minute at bit 6 and second in the low bits.
  const TTimeLog datePart = (int64_t(2017) << 26) | (int64_t(3 - 1) << 22) | (int64_t(1 - 1) << 17);
  const TTimeLog timePart = (10 << 12) | (20 << 6) | 30;
  struct {
    TTimeLog value;
    const char* text;
  } cases[] = {
      {0, ""},
      {datePart, "2017-03-01"},
      {timePart, "T10:20:30"},
      {datePart | timePart, "2017-03-01T10:20:30"},
  };
  // A value with only date bits writes a date, one with only time bits writes "T" and the time,
  // and 0 writes nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, Write([&](TTextWriter& w) { w.AddTimeLog(&c.value); })) << c.text;
    EXPECT_EQ(c.text, TimeLogToIso8601(c.value));
  }
  EXPECT_EQ(datePart | timePart, TimeLogFromDateTime(EncodeDateTime(2017, 3, 1, 10, 20, 30)));
  EXPECT_EQ(EncodeDateTime(2017, 3, 1, 10, 20, 30), TimeLogToDateTime(datePart | timePart));
}

TEST(TTextWriter, GuidAndHex) {
  TGUID g{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // Data1 becomes 8 hex digits and Data2 and Data3 4 digits each. The eight bytes follow as groups
  // of 4 and 12 digits, in byte order and uppercase.
  EXPECT_EQ("0123ABCD-4567-89EF-0123-456789ABCDEF", Write([&](TTextWriter& w) { w.Add(g); }));
  const uint8_t bytes[] = {0x0A, 0xFF, 0x10};
  EXPECT_EQ("0AFF10", Write([&](TTextWriter& w) { w.AddBinToHex(bytes, 3); }));
  // The Display form writes the bytes last first. AddPointer pads to 8 digits.
  EXPECT_EQ("10FF0A", Write([&](TTextWriter& w) { w.AddBinToHexDisplay(bytes, 3); }));
  EXPECT_EQ("0000ABCD", Write([](TTextWriter& w) { w.AddPointer(0xABCD); }));
  EXPECT_EQ("0AFF10", BinToHex(std::string_view("\x0A\xFF\x10", 3)));
}

TEST(TTextWriter, JSONEscape) {
  struct {
    std::string input;
    const char* escaped;
  } cases[] = {
      // tab, quote, backslash, 0x1F and an UTF-8 "é"; the slash stays a slash
      {"a\t\"\\\x1F\xC3\xA9/b", "a\\t\\\"\\\\\\u001F\xC3\xA9/b"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"\x01\x7F", "\\u0001\x7F"},
      {std::string("ab\0cd", 5), "ab"},  // a zero byte always ends the text
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.escaped,
              Write([&](TTextWriter& w) { w.AddJSONEscape(c.input.data(), c.input.size()); }))
        << c.escaped;
  }
  // length 0: up to the first zero byte
  EXPECT_EQ("x\\ty", Write([](TTextWriter& w) { w.AddJSONEscape("x\ty", 0); }));
  EXPECT_EQ("\"q\\\"\"", QuotedStrJSON("q\""));
  EXPECT_EQ("\\u001F", JSONEscape("\x1F"));
  // UTF-16 input converts to UTF-8 (a surrogate pair gives 4 bytes) and escapes
  const char16_t w16[] = {u'a', u'"', 0xE9, 0xD83D, 0xDE00, 0};
  EXPECT_EQ("a\\\"\xC3\xA9\xF0\x9F\x98\x80", Write([&](TTextWriter& w) { w.AddJSONEscapeW(w16); }));
}

TEST(TTextWriter, EscapingAcrossFlushes) {
  // Escapes land on buffer boundaries of a minimal buffer; the stream must get every byte.
  std::string input, expected;
  // expected is built alongside input. Every 7th letter is followed by a quote and every 11th by
  // 0x02, and i = 0 gets both.
  for (int i = 0; i < 5000; i++) {
    input += static_cast<char>('a' + i % 26);
    expected += static_cast<char>('a' + i % 26);
    if (i % 7 == 0) {
      input += '"';
      expected += "\\\"";
    }
    if (i % 11 == 0) {
      input += '\x02';
      expected += "\\u0002";
    }
  }
  // A 256-byte buffer means the 5000-letter text is flushed many times in the middle of escapes.
  TTextWriter w(256);
  w.AddJSONEscapeString(input);
  EXPECT_EQ(expected, w.Text());
}

TEST(TTextWriter, OnSameLineAndKinds) {
  // CR and LF each become one blank, so no line break is left.
  EXPECT_EQ("a b c", Write([](TTextWriter& w) { w.AddOnSameLine("a\rb\nc"); }));
  // Every byte below 32 becomes a blank wherever it stands in a longer text; UTF-8 and the
  // bytes from 32 up are kept as they are.
  std::string text;
  for (int c = 0; c < 256; c++) text += static_cast<char>(c);
  // Every byte value appears once in a long run and again in a 45-byte tail, so both the long-run
  // handling and the short tail are covered.
  text += text.substr(0, 45);  // an unaligned tail
  std::string blanked = text;
  for (char& c : blanked)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  EXPECT_EQ(blanked, Write([&](TTextWriter& w) { w.AddOnSameLine(text.data(), text.size()); }));
  // twJSONEscape escapes the text and twNone copies it unchanged.
  EXPECT_EQ("a\\nb", Write([](TTextWriter& w) { w.Add("a\nb", twJSONEscape); }));
  EXPECT_EQ("a\nb", Write([](TTextWriter& w) { w.Add("a\nb", twNone); }));
  // Windows-1252: the euro sign is 0x80
  EXPECT_EQ("\xE2\x82\xAC\xC3\xA9",
            Write([](TTextWriter& w) { w.AddAnyAnsiString("\x80\xE9", twNone, CP_WINANSI); }));
  EXPECT_EQ("\xEF\xBF\xB0YWJj",
            Write([](TTextWriter& w) { w.AddAnyAnsiString("abc", twJSONEscape, CP_SQLRAWBLOB); }));
}

// A text in single or double quotes with doubled inner quotes becomes a JSON string, with tabs and
// quotes escaped. Text that does not start with a quote, or whose quote is never closed, is copied
// unchanged.
TEST(TTextWriter, QuotedStringAsJSON) {
  struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"'it''s'", "\"it's\""}, {"\"a\"\"b\"", "\"a\\\"b\""}, {"'tab\there'", "\"tab\\there\""},
      {"''", "\"\""},          {"plain", "plain"},           {"'unclosed", "'unclosed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.output, Write([&](TTextWriter& w) { w.AddQuotedStringAsJSON(c.input); }))
        << c.input;
}

// twoForceJSONExtended drops the quotes from AddPropName but not from AddFieldName. When
// twoForceJSONStandard is also set, the quotes come back.
TEST(TTextWriter, PropNames) {
  EXPECT_EQ("\"Name\":", Write([](TTextWriter& w) { w.AddPropName("Name"); }));
  EXPECT_EQ("Name:", Write([](TTextWriter& w) {
              w.CustomOptions().Include(twoForceJSONExtended);
              w.AddPropName("Name");
            }));
  EXPECT_EQ("\"Name\":", Write([](TTextWriter& w) {
              w.CustomOptions().Include(twoForceJSONExtended);
              w.AddFieldName("Name");
            }));
  EXPECT_EQ("\"Name\":", Write([](TTextWriter& w) {
              w.CustomOptions().Include(twoForceJSONExtended).Include(twoForceJSONStandard);
              w.AddPropName("Name");
            }));
}

TEST(TTextWriter, Base64) {
  struct {
    const char* bin;
    const char* b64;
  } rfc4648[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& c : rfc4648) {
    EXPECT_EQ(c.b64, Write([&](TTextWriter& w) { w.WrBase64(c.bin, std::strlen(c.bin), false); }));
    EXPECT_EQ(c.b64, BinToBase64(c.bin));
  }
  // In JSON mode, empty data is written as null. Non-empty data is written as a quoted,
  // magic-prefixed string, while BinToBase64WithMagic gives the same text without quotes.
  EXPECT_EQ("null", Write([](TTextWriter& w) { w.WrBase64("", 0, true); }));
  EXPECT_EQ("\"\xEF\xBF\xB0YWJj\"", Write([](TTextWriter& w) { w.WrBase64("abc", 3, true); }));
  EXPECT_EQ("\xEF\xBF\xB0YWJj", BinToBase64WithMagic("abc"));
}

TEST(TTextWriter, Base64LongBlobIsChunked) {
  std::string blob;
  // 100001 bytes is not a multiple of 3, so the encoding ends with padding after many 256-byte
  // flushes. The result must match the one-shot encoding and decode back.
  for (int i = 0; i < 100001; i++) blob += static_cast<char>(i * 7 + i / 256);
  TTextWriter w(256);
  w.WrBase64(blob.data(), blob.size(), false);
  const RawUTF8 text = w.Text();
  EXPECT_EQ(BinToBase64(blob), text);
  EXPECT_EQ(blob, Base64ToBin(text));
}

TEST(TTextWriter, Templates) {
  // Each % takes the next argument in order. Booleans are written as 1 and 0, a TCurrency64 as its
  // decimal form (25000 gives 2.5), and a char as itself.
  EXPECT_EQ("a 1 b x c", Write([](TTextWriter& w) { w.Add("a % b % c", {1, "x"}); }));
  EXPECT_EQ("42", Write([](TTextWriter& w) { w.Add("%", {42}); }));
  // a % with no argument left writes nothing
  EXPECT_EQ("1 and ", Write([](TTextWriter& w) { w.Add("% and %", {1}); }));
  EXPECT_EQ("1/0 1.5 2.5 c", Write([](TTextWriter& w) {
              w.Add("%/% % % %", {true, false, 1.5, TCurrency64{25000}, 'c'});
            }));
  // (a literal with {} alone would pick Add(text, kind): say string_view)
  EXPECT_EQ("a\r\nb", Write([](TTextWriter& w) { w.Add(std::string_view("a\rb"), {}); }));
  // Unsigned 64-bit values (size_t is one) are written: they used to vanish from messages.
  EXPECT_EQ("[5]", Write([](TTextWriter& w) { w.Add("[%]", {uint64_t(5)}); }));
  // A size_t count fills the % like any other integer.
  EXPECT_EQ("3 rows", FormatUTF8("% rows", std::vector<int>(3).size()));
  // twJSONEscape escapes only the argument's text; the template's own quotes stay as written.
  EXPECT_EQ("\"a\\\"b\"", Write([](TTextWriter& w) { w.Add("\"%\"", {"a\"b"}, twJSONEscape); }));
  EXPECT_EQ("TPeople",
            Write([](TTextWriter& w) { w.Add("%", {TFormatArg::ClassName("TPeople")}); }));
}

// Each argument kind has one text form, whether a template is filled into a string or into a
// writer (with or without escaping), and one JSON value form.
TEST(FormatArguments, TextAndJSONFormsAgree) {
  // The pointer argument and the null-pointer row check that pointers are written as 8 hex digits
  // in text, quoted in JSON, and as null when the pointer is null.
  const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xBEEF));
  struct {
    TFormatArg arg;
    const char* text;
    const char* json;
  } cases[] = {
      {TFormatArg(-42), "-42", "-42"},
      {TFormatArg(static_cast<size_t>(18446744073709551615ull)), "18446744073709551615",
       "18446744073709551615"},
      {TFormatArg(true), "1", "true"},
      {TFormatArg(0.1), "0.1", "0.1"},
      {TFormatArg(TCurrency64{-15000}), "-1.5", "-1.5"},
      {TFormatArg('"'), "\"", "\"\\\"\""},
      {TFormatArg("a\"b"), "a\"b", "\"a\\\"b\""},
      {TFormatArg(address), "0000BEEF", "\"0000BEEF\""},
      {TFormatArg(static_cast<const void*>(nullptr)), "00000000", "null"},
  };
  // Each row is checked three ways: formatted into a string, formatted by a writer with twNone
  // inside "<%>", and written as a JSON value. Booleans read 1 in text but true in JSON, and chars
  // and strings are quoted and escaped only in JSON.
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, FormatUTF8("%", {c.arg})) << c.text;
    EXPECT_EQ(RawUTF8("<") + c.text + ">",
              Write([&](TTextWriter& w) { w.Add("<%>", {c.arg}, twNone); }))
        << c.text;
    EXPECT_EQ(c.json, Write([&](TTextWriter& w) { w.AddFormatArgJSON(c.arg); })) << c.text;
  }
}

TEST(FormatUTF8, Rules) {
  EXPECT_EQ("a 1 b x", FormatUTF8("a % b %", 1, "x"));
  // out of arguments: the rest of the format is copied unchanged
  EXPECT_EQ("a 1 b % c %", FormatUTF8("a % b % c %", 1));
  EXPECT_EQ("100%", FormatUTF8("100%"));
  EXPECT_EQ("", FormatUTF8("", 1));
  EXPECT_EQ("1 0 0.1 -1.5 E", FormatUTF8("% % % % %", true, false, 0.1, TCurrency64{-15000}, 'E'));
  const std::runtime_error e("boom");
  // An exception argument is written as its what() text.
  EXPECT_EQ("error: boom", FormatUTF8("error: %", e));
  // The first % takes the empty string and writes nothing, so the second % stays as a literal.
  EXPECT_EQ("%.ChangeExpandedFields", FormatUTF8("%%.ChangeExpandedFields", "")) << "empty text";
  // 26 arguments must raise EQorException with the stated limit. The call that follows shows 25
  // are still accepted.
  try {
    FormatUTF8("%", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
               23, 24, 25, 26);
    FAIL() << "26 arguments accepted";
  } catch (const EQorException& ex) {
    EXPECT_STREQ("FormatUTF8: too many args (max=25)!", ex.what());
  }
  EXPECT_EQ("25", FormatUTF8("%", 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                             19, 20, 21, 22, 23, 24, 25));
  // The exception's constructor fills its message from the same % template.
  EXPECT_STREQ("Table People: 3 rows", EQorException("Table %: % rows", "People", 3).what());
}

TEST(JSONEncode, NameValuePairs) {
  // The list alternates names and values. The value "[" or "{" opens a nested array or object that
  // "]" or "}" closes, and array items are plain values with no names. A null pointer is written
  // as null, a TCurrency64 as its decimal and a char as a one-character string.
  EXPECT_EQ("{}", JSONEncode({}));
  EXPECT_EQ("{\"a\":1,\"b\":\"x\\\"y\",\"c\":[1,2,\"z\"],\"d\":{\"e\":true,\"f\":null},\"g\":1.5}",
            JSONEncode({"a", 1, "b", "x\"y", "c", "[", 1, 2, "z", "]", "d", "{", "e", true, "f",
                        static_cast<const void*>(nullptr), "}", "g", 1.5}));
  EXPECT_EQ("{\"cur\":12.5,\"ch\":\"q\",\"n\":[]}",
            JSONEncode({"cur", TCurrency64{125000}, "ch", 'q', "n", "[", "]"}));
  // A pointer that is set is written as its address in a JSON string (it used to leave the
  // value out and break the object).
  const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234ABCD));
  EXPECT_EQ("{\"p\":\"1234ABCD\",\"q\":1}", JSONEncode({"p", address, "q", 1}));
  // a writer appends the same object in place
  EXPECT_EQ("x{\"a\":-3}", Write([](TTextWriter& w) {
              w.Add('x');
              w.AddJSONEscape({"a", -3});
            }));
}

TEST(TJSONWriter, CompactHeader) {
  // The second argument false selects the compact form, whose header lists the column names inside
  // "values". Passing 0 to AddColumns leaves out rowCount, while 5 adds it.
  TJSONWriter w(nullptr, false, true);
  w.ColNames = {"ID", "Name"};
  w.AddColumns(0);
  const RawUTF8 header = w.Text();
  EXPECT_EQ("{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",", header);
  // StartDataPosition equals the header length, which marks where the row data begins.
  EXPECT_EQ(header.size(), w.StartDataPosition());
  TJSONWriter r(nullptr, false, true);
  r.ColNames = {"ID", "Name"};
  r.AddColumns(5);
  EXPECT_EQ("{\"fieldCount\":2,\"rowCount\":5,\"values\":[\"ID\",\"Name\",", r.Text());
  // On a compact writer, CancelAllVoid replaces everything with a zero field count.
  // ChangeExpandedFields refuses a writer that is not expanded.
  r.CancelAllVoid();
  EXPECT_EQ("{\"FieldCount\":0}", r.Text());
  EXPECT_THROW(r.ChangeExpandedFields(false, {}), EQorException);
  try {
    r.ChangeExpandedFields(false, {});
  } catch (const EQorException& e) {
    EXPECT_STREQ("TJSONWriter.ChangeExpandedFields() called with Expanded=false", e.what());
  }
}

TEST(TJSONWriter, ExpandedRows) {
  TJSONWriter w(nullptr, true, true);
  w.ColNames = {"ID", "Name"};
  // In expanded form, AddColumns turns each column name into a quoted name with its colon and
  // writes nothing yet, as the length of 0 shows.
  w.AddColumns();
  ASSERT_EQ(2u, w.ColNames.size());
  EXPECT_EQ("\"ID\":", w.ColNames[0]);
  EXPECT_EQ("\"Name\":", w.ColNames[1]);
  EXPECT_EQ(0u, w.GetLength());
  w.Add('[');
  for (int row = 1; row <= 2; row++) {
    w.Add('{');
    w.AddString(w.ColNames[0]);
    w.Add(row);
    w.Add(',');
    w.AddString(w.ColNames[1]);
    w.AddJSONString("n" + std::to_string(row));
    // The two-character Add writes '}' and then ','. CancelLastComma removes the comma left after
    // the last row.
    w.Add('}', ',');
  }
  w.CancelLastComma();
  w.Add(']');
  EXPECT_EQ("[{\"ID\":1,\"Name\":\"n1\"},{\"ID\":2,\"Name\":\"n2\"}]", w.Text());
  // Afterwards WithID reads false. On an expanded writer, CancelAllVoid leaves an empty array and
  // a line feed.
  w.ChangeExpandedFields(false, {1});
  EXPECT_FALSE(w.WithID());
  w.CancelAllVoid();
  EXPECT_EQ("[]\n", w.Text());

  TJSONWriter x(nullptr, true, false);
  // With twoForceJSONExtended, the column prefixes are written without quotes.
  x.CustomOptions().Include(twoForceJSONExtended);
  x.ColNames = {"Name"};
  x.AddColumns();
  EXPECT_EQ("Name:", x.ColNames[0]);
}

TEST(TTextWriter, BufferGrowsOnceAfter256KB) {
  TRawByteStringStream stream;
  TTextWriter w(stream, 8192);
  const std::string chunk(100, 'x');
  // The buffer stays at 8192 while the length is at most 0x40000 (262144). After more writes it
  // grows once, to 65536. FlushFinal then moves everything to the stream, so the lengths match.
  while (w.GetLength() <= 0x40000) {
    EXPECT_EQ(8192, w.BufferSize());
    w.AddString(chunk);
  }
  for (int i = 0; i < 100; i++) w.AddString(chunk);
  EXPECT_EQ(65536, w.BufferSize());
  w.FlushFinal();
  EXPECT_EQ(w.GetLength(), stream.DataString().size());

  // after FlushFinal the buffer never grows
  TTextWriter f(4096);
  f.FlushFinal();
  // 4000 chunks of 100 bytes make 400000 bytes, and the 4096 buffer never grows after FlushFinal.
  for (int i = 0; i < 4000; i++) f.AddString(chunk);
  EXPECT_EQ(4096, f.BufferSize());
  EXPECT_EQ(400000u, f.Text().size());
  // a buffer of 48 KB or more is left as it is
  TTextWriter big(0xC000);
  for (int i = 0; i < 4000; i++) big.AddString(chunk);
  big.FlushToStream();
  EXPECT_EQ(0xC000, big.BufferSize());
}

TEST(TTextWriter, LargeTextAndCancel) {
  std::string large(20000, 'a');
  large.back() = ',';
  TTextWriter w(256);
  w.Add('[');
  w.AddString(large);
  // LastChar and CancelLastComma still work after most of the 20000 bytes were flushed out of the
  // 256-byte buffer. The length ends at 1 + 19999 + 1 = 20001.
  EXPECT_EQ(',', w.LastChar());
  w.CancelLastComma();
  w.Add(']');
  EXPECT_EQ("[" + large.substr(0, large.size() - 1) + "]", w.Text());
  EXPECT_EQ(large.size() + 1, w.GetLength());
  w.CancelAll();
  EXPECT_EQ("", w.Text());
  EXPECT_EQ(0u, w.GetLength());
  // CancelAll empties the text, and ForceContent then replaces the content with exactly "xyz".
  w.ForceContent("xyz");
  EXPECT_EQ("xyz", w.Text());
}

TEST(TTextWriter, EndOfLineAndEcho) {
  // The default line end is CR alone, and twoEndOfLineCRLF makes it CR LF.
  EXPECT_EQ("a\r", Write([](TTextWriter& w) {
              w.AddString("a");
              w.AddEndOfLine();
            }));
  EXPECT_EQ("a\r\n", Write([](TTextWriter& w) {
              w.CustomOptions().Include(twoEndOfLineCRLF);
              w.AddString("a");
              w.AddEndOfLine();
            }));

  TTextWriter w(256);
  std::vector<std::pair<int, RawUTF8>> lines;
  int failing = 0;
  // Each listener gets every finished line without its line end, together with the level passed to
  // AddEndOfLine. The long line arrives whole even though it crosses several flushes.
  w.EchoAdd([&](TTextWriter&, int level, const RawUTF8& text) {
    lines.emplace_back(level, text);
    return true;
  });
  w.EchoAdd([&](TTextWriter&, int, const RawUTF8&) -> bool {
    failing++;
    throw std::runtime_error("listener fails");
  });
  w.AddString("first");
  w.AddEndOfLine(3);
  const std::string longLine(1000, 'z');  // spans several flushes of the 256-byte buffer
  w.AddString(longLine);
  w.AddEndOfLine(4);
  w.AddString("third");
  w.AddEndOfLine(5);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(3, lines[0].first);
  EXPECT_EQ("first", lines[0].second);
  EXPECT_EQ(longLine, lines[1].second);
  EXPECT_EQ("third", lines[2].second);
  // The throwing listener is called once and then dropped. The other listener keeps getting lines,
  // and the written text is unaffected.
  EXPECT_EQ(1, failing);  // dropped after its first exception
  EXPECT_EQ("first\r" + longLine + "\rthird\r", w.Text());
}

TEST(TTextWriter, HumanReadableIndent) {
  // At level 2, AddCRAndIndent writes CR LF and two tabs. A second call right after a tab adds
  // nothing.
  EXPECT_EQ("{\r\n\t\t\"a\"", Write([](TTextWriter& w) {
              w.HumanReadableLevel() = 2;
              w.Add('{');
              w.AddCRAndIndent();
              w.AddCRAndIndent();  // nothing after a tab
              w.AddString("\"a\"");
            }));
}

TEST(TTextWriter, Variants) {
  // A currency of 25000 gives 2.5, a date becomes a quoted ISO date, and text is quoted and
  // escaped.
  EXPECT_EQ("null,12,1.5,2.5,\"2017-03-01\",true,\"a\\\"\"", Write([](TTextWriter& w) {
              w.AddVariant(TVarData::Null());
              w.Add(',');
              w.AddVariant(TVarData::Int(12));
              w.Add(',');
              w.AddVariant(TVarData::Double(1.5));
              w.Add(',');
              w.AddVariant(TVarData::Currency(TCurrency64{25000}));
              w.Add(',');
              w.AddVariant(TVarData::Date(EncodeDateTime(2017, 3, 1)));
              w.Add(',');
              w.AddVariant(TVarData::Bool(true));
              w.Add(',');
              w.AddVariant(TVarData::Text("a\""));
            }));
  TTextWriter w;
  // An unknown VType raises EQorException, with the type number in the message.
  TVarData odd;
  odd.VType = 999;
  try {
    w.AddVariant(odd);
    FAIL();
  } catch (const EQorException& e) {
    EXPECT_STREQ("TTextWriter.AddVariant VType=999", e.what());
  }
}

TEST(TTextWriter, DynArrays) {
  // Integer, double and string vectors become JSON arrays, with strings escaped, and an empty
  // vector gives []. A uint8_t vector is written as a quoted, magic-prefixed Base64 blob instead
  // of an array.
  EXPECT_EQ(
      "[1,-2][0.5][\"a\",\"b\\\\\"][]\"\xEF\xBF\xB0"
      "AQI=\"",
      Write([](TTextWriter& w) {
        w.AddDynArrayJSON(std::vector<int64_t>{1, -2});
        w.AddDynArrayJSON(std::vector<double>{0.5});
        w.AddDynArrayJSON(std::vector<RawUTF8>{"a", "b\\"});
        w.AddDynArrayJSON(std::vector<int32_t>{});
        w.AddDynArrayJSON(std::vector<uint8_t>{1, 2});
      }));
}

TEST(TRawByteStringStream, PiecesJoinInOrder) {
  TRawByteStringStream s;
  s.Write("abc", 3);
  s.Write("def", 3);
  EXPECT_EQ(6u, s.Size());
  s.Seek(2);
  // A write after Seek overwrites in place, so "cd" becomes "XY".
  s.Write("XY", 2);
  s.Seek(s.Size());
  s.Write("g", 1);
  EXPECT_EQ("abXYefg", s.DataString());
  s.Write("hi", 2);
  // SetSize cuts the data to 3 bytes and moves the position back to 3. Read returns the 2 bytes
  // left of the 3 asked for, and buf starts zeroed so STREQ works.
  s.SetSize(3);
  EXPECT_EQ("abX", s.DataString());
  EXPECT_EQ(3u, s.Position());
  char buf[4] = {};
  s.Seek(1);
  EXPECT_EQ(2u, s.Read(buf, 3));
  EXPECT_STREQ("bX", buf);
}

TEST(TTextWriter, FileStream) {
  char path[] = "/tmp/json_writer_testXXXXXX";
  // mkstemp makes a unique file that is closed at once. The inner scope ends the writer and the
  // stream before the file is read back.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    TFileStream file(path, fsCreate);
    TTextWriter w(file, 256);
    for (int i = 0; i < 1000; i++) {
      w.Add(i);
      w.Add(',');
    }
    w.CancelLastComma();
    w.FlushFinal();
  }
  TFileStream in(path, fsOpenRead);
  std::string content(in.Size(), '\0');
  EXPECT_EQ(content.size(), in.Read(content.data(), content.size()));
  // Wrapping the text in brackets lets JSONArrayCount confirm that all 1000 numbers are there,
  // separated by commas.
  EXPECT_EQ(0, JSONArrayCount(("[" + content + "]").c_str() + 1) - 1000);
  EXPECT_EQ("998,999", content.substr(content.size() - 7));
  unlink(path);
  // Creating a file in a directory that does not exist raises EQorException.
  EXPECT_THROW(TFileStream("/nonexistent-dir/x.log", fsCreate), EQorException);
}

// An object that writes two properties through the serializer hook.
class TSample : public TJSONSerializable {
 public:
  // The quote in Name checks that the property value is escaped.
  RawUTF8 Name = "a\"b";
  int64_t Count = 3;
  // A property is written only when BeginProperty returns true. The comma after the last property
  // does not appear in the output, as the tests below show.
  void WriteJSONProperties(TJSONSerializer& w, TTextWriterWriteObjectOptions o) const override {
    if (w.BeginProperty(*this, "Name", o)) {
      w.AddJSONString(Name);
      w.Add(',');
    }
    if (w.BeginProperty(*this, "Count", o)) {
      w.Add(Count);
      w.Add(',');
    }
  }
};

TEST(TJSONSerializer, WriteObject) {
  TSample sample;
  // A null object is written as null. woStoreClassName puts ClassName first, and woHumanReadable
  // writes CR LF, a tab and ": ".
  EXPECT_EQ("{\"Name\":\"a\\\"b\",\"Count\":3}", ObjectToJSON(&sample));
  EXPECT_EQ("null", ObjectToJSON(nullptr));
  EXPECT_EQ("{\"ClassName\":\"TSample\",\"Name\":\"a\\\"b\",\"Count\":3}",
            ObjectToJSON(&sample, {woStoreClassName}));
  EXPECT_EQ("{\r\n\t\"Name\": \"a\\\"b\",\r\n\t\"Count\": 3\r\n}",
            ObjectToJSON(&sample, {woHumanReadable}));
  // woFullExpand nests the properties under a key made of the class name and instance,
  // "TSample(...)".
  const RawUTF8 expanded = ObjectToJSON(&sample, {woFullExpand});
  EXPECT_EQ(0u, expanded.find("{\"TSample("));
  EXPECT_NE(RawUTF8::npos, expanded.find(")\":{\"Name\""));

  // a hook that takes over a property
  TJSONSerializer w;
  // The hook returns true for "Name" and writes nothing itself, so that property vanishes and only
  // Count remains.
  w.SetOnWriteObject([](TTextWriter&, const TJSONSerializable&, std::string_view name,
                        TTextWriterWriteObjectOptions) { return name == "Name"; });
  w.WriteObject(&sample, {});
  EXPECT_EQ("{\"Count\":3}", w.Text());

  // a plain text writer writes objects the same way
  EXPECT_EQ("{\"Name\":\"a\\\"b\",\"Count\":3}",
            Write([&](TTextWriter& t) { t.WriteObject(&sample, {}); }));
  // WriteObjectAsString escapes the whole object's JSON into one JSON string.
  EXPECT_EQ("\"{\\\"Name\\\":\\\"a\\\\\\\"b\\\",\\\"Count\\\":3}\"",
            Write([&](TTextWriter& t) { t.WriteObjectAsString(&sample, {}); }));
}

TEST(TJSONSerializer, DateValues) {
  TJSONSerializer w;
  const TDateTime value = EncodeDateTime(2017, 3, 1, 10, 20, 30);
  w.AddDateTimeValue(value, {});
  w.Add(',');
  // woDateTimeWithMagic puts the date magic prefix inside the quotes, and woDateTimeWithZSuffix
  // appends Z.
  w.AddDateTimeValue(value, {woDateTimeWithMagic, woDateTimeWithZSuffix});
  EXPECT_EQ(
      "\"2017-03-01T10:20:30\",\"\xEF\xBF\xB1"
      "2017-03-01T10:20:30Z\"",
      w.Text());
}

TEST(TJSONSerializer, Exceptions) {
  const std::runtime_error plain("disk \"full\"");
  // A standard exception is written as one member, keyed by its class name, with the what() text
  // as the value.
  EXPECT_EQ("{\"runtime_error\":\"disk \\\"full\\\"\"}", ObjectToJSONDebug(plain));
  const EORMException orm("Table % missing", "People");
  EXPECT_EQ("{\"Message\":\"Table People missing\"}",
            Write([&](TTextWriter& w) { w.WriteObject(orm, {}); }));
  // The debug form is human-readable and starts with ClassName and Address before Message.
  // ClassNameOf gives the bare class name.
  const RawUTF8 debug = ObjectToJSONDebug(orm);
  EXPECT_EQ(0u, debug.find("{\r\n\t\"ClassName\": \"EORMException\",\r\n\t\"Address\": \""))
      << debug;
  EXPECT_NE(RawUTF8::npos, debug.find("\"Message\": \"Table People missing\"\r\n}")) << debug;
  EXPECT_EQ("EORMException", ClassNameOf(typeid(orm)));
}

TEST(TTextWriter, InstanceNames) {
  TSample sample;
  // The instance name is a quoted "Class(address)", followed by the given separator character. A
  // null pointer gives void with eight zeros.
  const RawUTF8 name = Write([&](TTextWriter& w) { w.AddInstanceName(&sample, ':'); });
  EXPECT_EQ(0u, name.find("\"TSample("));
  EXPECT_EQ(")\":", name.substr(name.size() - 3));
  EXPECT_EQ("\"void(00000000)\",", Write([](TTextWriter& w) { w.AddInstanceName(nullptr, ','); }));
}

}  // namespace
}  // namespace tarkun
