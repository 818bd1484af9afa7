// In-place reader: values, names, decoding, skipping and counting, converters, dates and
// Base64, and reading back what the writer produces.
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/json_writer.h"

namespace tarkun {
namespace {

// Captures one GetJSONField call as owned strings, so each case can be compared after the parse
// buffer is gone; value holds exactly the len bytes the parser reported, and isNull marks a null
// return.
struct TFieldResult {
  bool isNull;
  std::string value;
  bool wasString;
  char endOfObject;
  std::string rest;  // text at PDest, "<nil>" when PDest is null
};

// json is taken by value because the parser decodes into the buffer it is given. The pushed zero
// makes the terminator part of the string's own data, so the parser stops on a written zero byte
// rather than on std::string's implicit one.
TFieldResult ReadField(std::string json) {
  json.push_back('\0');  // keep the buffer's own terminator visible to the parser
  // Starts non-null, so a "<nil>" in rest shows that GetJSONField itself set dest to null rather
  // than leaving it alone.
  PUTF8Char dest = reinterpret_cast<PUTF8Char>(1);
  bool wasString = false;
  // '?' and -1 are sentinels: a case that expects '?' shows the parser never wrote a separator,
  // for example when the text is rejected or ends right after the value.
  char endOfObject = '?';
  int len = -1;
  PUTF8Char value = GetJSONField(json.data(), dest, &wasString, &endOfObject, &len);
  TFieldResult r;
  r.isNull = value == nullptr;
  if (value) {
    r.value.assign(value, static_cast<size_t>(len));
    // The value must carry a zero byte right at len, so the parser writes a terminator after
    // decoding in place.
    EXPECT_EQ(std::strlen(value), static_cast<size_t>(len)) << "value is zero-terminated";
  }
  r.wasString = wasString;
  r.endOfObject = endOfObject;
  // rest is the text just after the separator. For "12 , 3" it is " 3", because the blank after
  // the comma is not skipped. When nothing follows the separator, as in "0,", dest becomes null.
  r.rest = dest ? std::string(dest) : "<nil>";
  return r;
}

TEST(GetJSONField, Values) {
  struct {
    const char* json;
    bool isNull;
    const char* value;
    bool wasString;
    char endOfObject;
    const char* rest;
  } cases[] = {
      {"\"abc\",1", false, "abc", true, ',', "1"},
      {"  \"x\\u00e9y\"}", false, "x\xC3\xA9y", true, '}', "<nil>"},
      {"\"\\ud83d\\ude00\"]", false, "\xF0\x9F\x98\x80", true, ']', "<nil>"},
      {"\"\\ude00\\ud83d\"]", false, "\xF0\x9F\x98\x80", true, ']', "<nil>"},  // either order
      {"\"\\ud83d\"]", false, "?", true, ']', "<nil>"},
      {"\"\\ud83d\\u0041\"]", false, "?A", true, ']', "<nil>"},  // not the other half
      {"\"\\u0000\",", false, "?", true, ',', "<nil>"},
      {"\"\\uZZ12\",", false, "?ZZ12", true, ',', "<nil>"},
      {"\"a\\\"b\\\\c\\/d\\q\",", false, "a\"b\\c/dq", true, ',', "<nil>"},
      {"\"\\b\\f\\n\\r\\t\":", false, "\b\f\n\r\t", true, ':', "<nil>"},
      {"\"\\u20AC\",", false, "\xE2\x82\xAC", true, ',', "<nil>"},
      {"01,", true, "", false, '?', "<nil>"},  // leading zero rejected
      {"-0.5e+3,2", false, "-0.5e+3", false, ',', "2"},
      {"0,", false, "0", false, ',', "<nil>"},
      {"12 , 3", false, "12", false, ',', " 3"},
      {"true,", false, "true", false, ',', "<nil>"},
      {"false}", false, "false", false, '}', "<nil>"},
      {"truex,", true, "", false, '?', "<nil>"},
      {"null,2", true, "", false, ',', "2"},
      {"nul", true, "", false, '?', "<nil>"},
      {"{\"a\":1}", true, "", false, '?', "<nil>"},
      {"[1]", true, "", false, '?', "<nil>"},
      {"", true, "", false, '?', "<nil>"},
      {"\"abc", false, "abc", true, '?', "<nil>"},      // unterminated: as far as read
      {"\"ab\\", false, "ab", true, '?', "<nil>"},      // backslash at the very end
      {"\"a\\u12", false, "a?12", true, '?', "<nil>"},  // short \u at the end
      {"42", false, "42", false, '?', "<nil>"},         // ends with the text
  };
  // Each field is compared separately, with the input text streamed into the failure message, so
  // the failing row is easy to spot.
  for (const auto& c : cases) {
    const TFieldResult r = ReadField(c.json);
    EXPECT_EQ(c.isNull, r.isNull) << c.json;
    EXPECT_EQ(c.value, r.value) << c.json;
    EXPECT_EQ(c.wasString, r.wasString) << c.json;
    EXPECT_EQ(c.endOfObject, r.endOfObject) << c.json;
    EXPECT_EQ(c.rest, r.rest) << c.json;
  }
}

// Feeding dest back in as the next start walks the items of an array. The loop ends when the item
// before ']' sets dest to null. A null literal returns a null pointer, recorded as "<null>". The
// string flag is optional and passed as nullptr.
TEST(GetJSONField, WalksAnArray) {
  RawUTF8 json = "1, \"two\" ,null,true, 5.5]";
  std::vector<std::string> values;
  PUTF8Char p = json.data();
  char endOfObject = 0;
  while (p) {
    PUTF8Char dest;
    // endOfObject is overwritten on each call, so after the loop it holds the separator of the
    // last item, ']'.
    PUTF8Char v = GetJSONField(p, dest, nullptr, &endOfObject);
    values.push_back(v ? v : "<null>");
    p = dest;
  }
  EXPECT_EQ((std::vector<std::string>{"1", "two", "<null>", "true", "5.5"}), values);
  EXPECT_EQ(']', endOfObject);
}

// With both extra flags set, an array or object comes back whole as raw text, and true and false
// come back as "1" and "0". The "}" inside the quoted string must not close the second object
// early.
TEST(GetJSONFieldOrObjectOrArray, NestedAndBooleans) {
  RawUTF8 json = " [1,{\"a\":[2]}] , {\"b\":\"}\"} ,true,false,\"true\"";
  PUTF8Char p = json.data();
  char eoo = 0;
  bool wasString = true;
  int len = 0;
  PUTF8Char v = GetJSONFieldOrObjectOrArray(p, &wasString, &eoo, true, true, &len);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ("[1,{\"a\":[2]}]", std::string(v, static_cast<size_t>(len)));
  // STREQ passing shows a zero byte was written just after the closing ']' inside the source
  // buffer.
  EXPECT_STREQ("[1,{\"a\":[2]}]", v);
  EXPECT_FALSE(wasString);
  EXPECT_EQ(',', eoo);
  v = GetJSONFieldOrObjectOrArray(p, &wasString, &eoo, true, true, &len);
  EXPECT_STREQ("{\"b\":\"}\"}", v);
  v = GetJSONFieldOrObjectOrArray(p, &wasString, &eoo, true, true, &len);
  EXPECT_STREQ("1", v);
  EXPECT_EQ(1, len);
  v = GetJSONFieldOrObjectOrArray(p, &wasString, &eoo, true, true, &len);
  EXPECT_STREQ("0", v);
  v = GetJSONFieldOrObjectOrArray(p, &wasString, &eoo, true, true, &len);
  EXPECT_STREQ("true", v);  // a string is never normalised
  EXPECT_TRUE(wasString);
  // After the last value, with no separator left, p is set to null.
  EXPECT_EQ(nullptr, p);
  // without the flag a nested value is not a scalar
  RawUTF8 nested = "[1]";
  PUTF8Char q = nested.data();
  // Called with only the pointer, a value that starts with '[' is rejected and null comes back.
  EXPECT_EQ(nullptr, GetJSONFieldOrObjectOrArray(q));
  RawUTF8 broken = "[1,";
  q = broken.data();
  // Even with the nested flag, an array whose closing bracket never comes is rejected.
  EXPECT_EQ(nullptr, GetJSONFieldOrObjectOrArray(q, nullptr, nullptr, true));
}

// Accepted forms are double-quoted, single-quoted and bare names, where bare names may hold $ . [
// ], followed by ':' or '='. Blanks before the name and before the separator are skipped, but the
// blank after it stays in rest. A quoted name with ',', a newline inside quotes, a missing
// separator, a leading '-', an unterminated quote and empty text are all rejected.
TEST(GetJSONPropName, Forms) {
  struct {
    const char* json;
    const char* name;  // nullptr: rejected
    const char* rest;
  } cases[] = {
      {"\"name\":1", "name", "1"},
      {"  'name' : 1", "name", " 1"},
      {"name=1", "name", "1"},
      {"name :1", "name", "1"},
      {"$a.b[0]:1", "$a.b[0]", "1"},
      {"\"na\\\"me\":1", "na\"me", "1"},
      {"\"name\",1", nullptr, ""},
      {"'na\nme':1", nullptr, ""},
      {"'name' 1", nullptr, ""},
      {"name 1", nullptr, ""},
      {"-x:1", nullptr, ""},
      {"'unterminated", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    RawUTF8 json = c.json;
    PUTF8Char p = json.data();
    int len = -1;
    // len receives the decoded length, which is checked against strlen of the expected name.
    PUTF8Char name = GetJSONPropName(p, &len);
    if (!c.name) {
      EXPECT_EQ(nullptr, name) << c.json;
      continue;
    }
    ASSERT_NE(nullptr, name) << c.json;
    EXPECT_STREQ(c.name, name) << c.json;
    EXPECT_EQ(static_cast<int>(std::strlen(c.name)), len) << c.json;
    EXPECT_STREQ(c.rest, p) << c.json;

    // The copying variant takes a const pointer and leaves the buffer untouched. It keeps escapes
    // raw, so it is only compared for names that are not double-quoted or that hold no backslash.
    const char* cp = c.json;
    const RawUTF8 copy = GetJSONPropNameCopy(cp);
    if (c.json[0] != '"' || std::strchr(c.json, '\\') == nullptr) {
      EXPECT_EQ(c.name, copy);
    }
  }
  // For a name with an escaped quote, the copy keeps the backslash, and the pointer still advances
  // past the separator to "1".
  const char* raw = "\"na\\\"me\":1";
  EXPECT_EQ("na\\\"me", GetJSONPropNameCopy(raw));  // copied raw, escapes included
  EXPECT_STREQ("1", raw);
}

// values gets one entry per requested name, in list order. Names match case-insensitively, so "B"
// and then "b" both fill slot 1 and the later "last" wins. Null values and names not present give
// null. booleans become "1". The returned pointer is just past the closing brace.
TEST(JSONDecode, Names) {
  RawUTF8 json = "{\"a\":null,\"B\":\"x\\ty\",c:12,'d':true,\"b\":\"last\"}tail";
  std::vector<PUTF8Char> values;
  PUTF8Char after = JSONDecode(json.data(), {"a", "b", "c", "d", "missing"}, values);
  ASSERT_NE(nullptr, after);
  EXPECT_STREQ("tail", after);
  ASSERT_EQ(5u, values.size());
  EXPECT_EQ(nullptr, values[0]);    // null
  EXPECT_STREQ("last", values[1]);  // case-insensitive, a repeated property keeps the last
  EXPECT_STREQ("12", values[2]);
  EXPECT_STREQ("1", values[3]);  // booleans normalised
  EXPECT_EQ(nullptr, values[4]);

  // a nested value is only read with the flag; without it the object cannot be decoded
  RawUTF8 withArray = "{\"e\":[1,2]}";
  // A RawUTF8 can be passed directly here. Without the nested flag, an array value makes the whole
  // decode fail.
  EXPECT_FALSE(JSONDecode(withArray, {"e"}, values));

  RawUTF8 nested = "{ \"e\" : [1,{\"x\":2}] , \"f\":{}}";
  // The trailing true lets arrays and objects through as raw text. values is reused, and each call
  // overwrites its entries.
  ASSERT_TRUE(JSONDecode(nested, {"e", "f"}, values, true));
  EXPECT_STREQ("[1,{\"x\":2}]", values[0]);
  EXPECT_STREQ("{}", values[1]);

  RawUTF8 relaxed = "{ 'name' : 1 }";
  ASSERT_TRUE(JSONDecode(relaxed, {"name"}, values));
  EXPECT_STREQ("1", values[0]);
  RawUTF8 equals = "{name=1}";
  ASSERT_TRUE(JSONDecode(equals, {"name"}, values));
  EXPECT_STREQ("1", values[0]);
  RawUTF8 empty = " {}";
  // An empty object still succeeds. The slot left over from the earlier call reads null again, so
  // values is reset on each call.
  EXPECT_TRUE(JSONDecode(empty, {"a"}, values));
  EXPECT_EQ(nullptr, values[0]);

  // Each text must be rejected even with the nested flag. They are: empty text, no brace, a
  // missing colon, a missing comma, a trailing comma, a missing value, a mismatched bracket and an
  // unterminated string.
  const char* malformed[] = {"",          "no object", "{\"a\" 1}",    "{\"a\":1 \"b\":2}",
                             "{\"a\":1,", "{\"a\":",   "{\"a\":[1,2}", "{\"a\":\"x"};
  for (const char* m : malformed) {
    RawUTF8 text = m;
    EXPECT_FALSE(JSONDecode(text, {"a"}, values, true)) << m;
  }
}

// The single-name form returns the decoded value as a RawUTF8 and sets the string flag. The text
// is re-copied before each lookup so every call starts from the untouched JSON. A missing name
// gives an empty result.
TEST(JSONDecode, SingleNameAndPairs) {
  RawUTF8 json = "{\"id\":5,\"Name\":\"x\\\"y\",\"arr\":[1, 2]}";
  bool wasString = false;
  RawUTF8 copy = json;
  EXPECT_EQ("x\"y", JSONDecode(copy, "name", &wasString));
  EXPECT_TRUE(wasString);
  copy = json;
  EXPECT_EQ("[1, 2]", JSONDecode(copy, "arr", &wasString, true));
  EXPECT_FALSE(wasString);
  copy = json;
  EXPECT_EQ("", JSONDecode(copy, "missing"));

  // The pairs form records each name and value as a pointer plus a length into json's buffer. With
  // true, nested values are kept as raw text, and the returned pointer lands on the empty text
  // after '}'.
  TNameValuePUTF8CharDynArray pairs;
  PUTF8Char end = JSONDecode(json.data(), pairs, true);
  ASSERT_NE(nullptr, end);
  EXPECT_STREQ("", end);
  ASSERT_EQ(3u, pairs.size());
  EXPECT_EQ("id", std::string(pairs[0].Name, pairs[0].NameLen));
  EXPECT_EQ("5", std::string(pairs[0].Value, pairs[0].ValueLen));
  EXPECT_EQ("x\"y", std::string(pairs[1].Value, pairs[1].ValueLen));
  EXPECT_EQ("[1, 2]", std::string(pairs[2].Value, pairs[2].ValueLen));
  // more than one growth step of 8 entries
  RawUTF8 many = "{";
  // This builds 20 members "k0":0 through "k19":19, each followed by a comma. The last comma is
  // then replaced with the closing brace.
  for (int i = 0; i < 20; i++) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  ASSERT_NE(nullptr, JSONDecode(many.data(), pairs));
  ASSERT_EQ(20u, pairs.size());
  // pairs is reused and resized to 20. Value is zero-terminated, so STREQ works on the last entry.
  EXPECT_STREQ("19", pairs[19].Value);
}

// The count starts just after '['. Only top-level items are counted: a ']' inside a string or
// inside a nested array does not end the scan. A missing closing bracket or an unterminated string
// gives -1, and "]" alone gives 0.
TEST(JSONArrayCount, Counts) {
  struct {
    const char* json;  // just after '['
    int count;
  } cases[] = {
      {"1,\"a]\",[2,3]]", 3},
      {"1,2", -1},
      {"]", 0},
      {"  ]", 0},
      {"{\"a\":[1,2]},{}]", 2},
      {"\"abc", -1},
      {"[1,2", -1},
      {"\"a\\\"],\"]", 1},
      {"", -1},
  };
  // The input text is streamed into each failure message.
  for (const auto& c : cases) EXPECT_EQ(c.count, JSONArrayCount(c.json)) << c.json;
}

// The returned pointer is just past the bracket that matches the first one. Extended syntax is
// skipped too: bare and single-quoted names, Date(...) and ObjectId( ) calls, and a /regex/
// holding an escaped slash. Rejected inputs return null: ':' inside an array, a mismatched or
// missing closer, an unterminated string, an unknown character, and text that does not start with
// a bracket.
TEST(GotoNextJSONObjectOrArray, Skipping) {
  struct {
    const char* json;
    const char* rest;  // nullptr: rejected
  } cases[] = {
      {"{\"a\":[1,2,{\"b\":null}],\"c\":\"}\"}X", "X"},
      {"[1,-2.5e3,true,false,null,\"x\"]X", "X"},
      {"{name:1,'q':2}X", "X"},
      {"{d:Date(\"2017\"),o:ObjectId( )}X", "X"},
      {"{r:/a\\/b/}X", "X"},
      {"[]X", "X"},
      {"[1:2]", nullptr},  // ':' outside an object
      {"{\"a\":1]", nullptr},
      {"{\"a\":1", nullptr},
      {"[\"abc]", nullptr},
      {"[#]", nullptr},
      {"x", nullptr},
  };
  for (const auto& c : cases) {
    const char* r = GotoNextJSONObjectOrArray(c.json);
    if (!c.rest)
      EXPECT_EQ(nullptr, r) << c.json;
    else
      EXPECT_STREQ(c.rest, r) << c.json;
  }
  // The second argument names the closer to look for when the scan starts inside an array.
  // "1,[2]]X" therefore steps over the nested "[2]" and stops after the outer ']'.
  EXPECT_STREQ("X", GotoNextJSONObjectOrArray("1,[2]]X", ']'));
  const char* text = "[1,2,3]";
  // The Max form never reads at or past its end pointer. text + 4 stops before ']' and gives null,
  // while text + 7 covers all seven characters and lands on the terminator.
  EXPECT_EQ(nullptr, GotoNextJSONObjectOrArrayMax(text, text + 4));
  EXPECT_STREQ("", GotoNextJSONObjectOrArrayMax(text, text + 7));
  // very deep nesting is refused instead of exhausting the stack
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(nullptr, GotoNextJSONObjectOrArray(deep.c_str()));
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  // 1000 levels are still accepted, so the depth limit lies between 1000 and 100000.
  EXPECT_NE(nullptr, GotoNextJSONObjectOrArray(ok.c_str()));
}

TEST(JSONItems, Locating) {
  // JSONObjectItem starts at '{' and returns a pointer to the value's text. "N" finds "n", so
  // matching ignores case. A trailing '*' matches a prefix and reports the first name it matched
  // in found.
  const char* obj = "{\"a\":{\"b\":[10,20,{\"c\":\"x\"}]},\"n\":3,\"ab1\":1,\"ab2\":2}";
  EXPECT_STREQ("3,\"ab1\":1,\"ab2\":2}", JSONObjectItem(obj, "N"));
  RawUTF8 found;
  EXPECT_NE(nullptr, JSONObjectItem(obj, "ab*", &found));
  EXPECT_EQ("ab1", found);
  EXPECT_EQ(nullptr, JSONObjectItem(obj, "zz"));
  // The dotted path descends through "a" and then "b" and returns a pointer at the '[' of b, which
  // is why the count starts at b + 1.
  const char* b = JSONObjectByPath(obj, "a.b");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(3, JSONArrayCount(b + 1));
  // Indexes start at zero: index 1 is 20, and index 3 is past the three items, so it gives null.
  EXPECT_STREQ("20,{\"c\":\"x\"}]},\"n\":3,\"ab1\":1,\"ab2\":2}", JSONArrayItem(b, 1));
  EXPECT_EQ(nullptr, JSONArrayItem(b, 3));
  RawUTF8 many;
  // Two wildcard matches are gathered into a new array "[1,2]". A single match from a path is
  // returned as its own value, not wrapped, and a path that matches nothing returns false.
  EXPECT_TRUE(JSONObjectsByPath(obj, "ab*", many));
  EXPECT_EQ("[1,2]", many);
  EXPECT_TRUE(JSONObjectsByPath(obj, "a.b", many));
  EXPECT_EQ("[10,20,{\"c\":\"x\"}]", many);
  EXPECT_FALSE(JSONObjectsByPath(obj, "a.x", many));
  // The count starts after '{' and counts only top-level members, four here. " }" gives 0, and
  // text with no closing brace gives -1.
  EXPECT_EQ(4, JSONObjectPropCount(obj + 1));
  EXPECT_EQ(0, JSONObjectPropCount(" }"));
  EXPECT_EQ(-1, JSONObjectPropCount("\"a\":1"));

  const char* items = "1, \"x,y\" , [3,4], {\"k\":5} ]";
  char eoo = 0;
  // Skipping two items leaves the pointer after the second item's comma, with the blank before
  // "[3,4]" kept, and eoo gets ','. GotoEndJSONItem then stops at the separator after the array,
  // not past it.
  const char* p = GotoNextJSONItem(items, 2, &eoo);
  EXPECT_STREQ(" [3,4], {\"k\":5} ]", p);
  EXPECT_EQ(',', eoo);
  EXPECT_STREQ(", {\"k\":5} ]", GotoEndJSONItem(p));
  RawUTF8 item;
  const char* q = items;
  // Each call copies one item as raw JSON: strings keep their quotes and commas, and nested values
  // stay whole. The call advances q, and after the object, eoo holds the closing ']'.
  ASSERT_TRUE(GetJSONItemAsRawJSON(q, item, &eoo));
  EXPECT_EQ("1", item);
  ASSERT_TRUE(GetJSONItemAsRawJSON(q, item, &eoo));
  EXPECT_EQ("\"x,y\"", item);
  ASSERT_TRUE(GetJSONItemAsRawJSON(q, item, &eoo));
  EXPECT_EQ("[3,4]", item);
  ASSERT_TRUE(GetJSONItemAsRawJSON(q, item, &eoo));
  EXPECT_EQ("{\"k\":5}", item);
  EXPECT_EQ(']', eoo);
  // GotoNextJSONPropName skips a name and its separator and keeps the blank before the value. A
  // name without a separator gives null.
  EXPECT_STREQ(" \"b\":2}", GotoNextJSONPropName(" 'a' : \"b\":2}"));
  EXPECT_EQ(nullptr, GotoNextJSONPropName("\"a\" 1"));
}

// Only JSON literals and strict JSON numbers count as non-strings, and surrounding blanks are
// allowed, as in " 12 ". A leading zero, a trailing dot, a bare exponent, a leading dot, a lone
// minus, trailing letters and empty text all count as strings.
TEST(IsStringJSON, Classes) {
  struct {
    const char* text;
    bool isString;
  } cases[] = {
      {"null", false},    {"true", false}, {"false", false}, {" 12 ", false},
      {"-1.5e-3", false}, {"0", false},    {"0.5", false},   {"01", true},
      {"1.", true},       {"1e", true},    {"abc", true},    {"", true},
      {"nullx", true},    {"12a", true},   {"-", true},      {".5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.isString, IsStringJSON(c.text)) << c.text;
}

// err is 0 only when the whole text is read. For "12a" the digits read so far, 12, are still
// returned, with err set. Leading blanks and a blank after the sign are accepted, and both int64
// extremes parse exactly.
TEST(Converters, Integers) {
  struct {
    const char* text;
    int64_t value;
    bool ok;
  } cases[] = {
      {"123", 123, true},
      {"-45", -45, true},
      {" +7", 7, true},
      {"- 8", -8, true},
      {"12a", 12, false},
      {"", 0, false},
      {"abc", 0, false},
      {"0", 0, true},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), true},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), true},
  };
  for (const auto& c : cases) {
    int err = -1;
    EXPECT_EQ(c.value, GetInt64(c.text, err)) << c.text;
    EXPECT_EQ(c.ok, err == 0) << c.text;
    // GetInteger must equal the 32-bit cast of the same value, for example -1 for the int64
    // maximum.
    EXPECT_EQ(static_cast<int32_t>(c.value), GetInteger(c.text)) << c.text;
  }
  // A null pointer gives 0. GetCardinal stops at the first non-digit, and GetCardinalDef skips
  // leading blanks but returns the default when no digit is found.
  EXPECT_EQ(0, GetInteger(nullptr));
  EXPECT_EQ(42u, GetCardinal("42x"));
  EXPECT_EQ(7u, GetCardinalDef("x", 7));
  EXPECT_EQ(3u, GetCardinalDef(" 3", 7));
  int64_t v = 0;
  SetInt64("-3", v);
  EXPECT_EQ(-3, v);
}

// Comparison is exact, so long mantissas, the smallest normal value and 23-digit integers must all
// round correctly. "1.5x" still yields 1.5 but sets err.
TEST(Converters, Floats) {
  struct {
    const char* text;
    double value;
    bool ok;
  } cases[] = {
      {"1.5", 1.5, true},
      {"-0.5e+3", -500, true},
      {"123.456", 123.456, true},
      {"1e308", 1e308, true},
      {"2.2250738585072014e-308", 2.2250738585072014e-308, true},
      {"0.1", 0.1, true},
      {"12345678901234567890123", 12345678901234567890123.0, true},
      {"3.14159265358979323846", 3.14159265358979323846, true},
      {"1.5x", 1.5, false},
      {"x", 0, false},
      {"", 0, false},
      {"-", 0, false},
  };
  for (const auto& c : cases) {
    int err = -1;
    EXPECT_EQ(c.value, GetExtended(c.text, err)) << c.text;
    EXPECT_EQ(c.ok, err == 0) << c.text;
  }
  // With the one-argument form, an exponent past the double range gives infinity.
  EXPECT_TRUE(std::isinf(GetExtended("1e400")));
}

TEST(Converters, BooleansAndCurrency) {
  // "true", "1" and "yes" read as true, while "false", "0" and null read as false.
  EXPECT_TRUE(GetBoolean("true"));
  EXPECT_FALSE(GetBoolean("false"));
  EXPECT_FALSE(GetBoolean("0"));
  EXPECT_FALSE(GetBoolean(nullptr));
  EXPECT_TRUE(GetBoolean("1"));
  EXPECT_TRUE(GetBoolean("yes"));

  struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {"1.5", 15000}, {"-0.0001", -1}, {"12", 120000},    {"0.12345", 1234},  // 5th digit ends it
      {"3.", 30000},  {"", 0},         {"-2.25", -22500},
  };
  // Values are fixed-point with four decimals, so "1.5" gives 15000 and "12" gives 120000. A fifth
  // decimal digit stops the read without rounding, so "0.12345" gives 1234.
  for (const auto& c : cases) EXPECT_EQ(c.value, StrToCurr64(c.text)) << c.text;
  bool noDecimal = false;
  // When the flag pointer is given and the text has no '.', the plain integer comes back unscaled,
  // 12 rather than 120000, and the flag is set. "1.2" gives the scaled 12000 and clears it.
  EXPECT_EQ(12, StrToCurr64("12", &noDecimal));
  EXPECT_TRUE(noDecimal);
  EXPECT_EQ(12000, StrToCurr64("1.2", &noDecimal));
  EXPECT_FALSE(noDecimal);
  EXPECT_EQ(25000, StrToCurrency("2.5").Value);
}

// Dashed, compact and slashed dates are accepted, and missing month or day parts default to 1. A
// 'T' or a blank may precede the time. A fraction is read as milliseconds, so ".5" gives 500. A
// trailing Z and the date magic prefix are allowed. A time alone falls on day 0, 1899-12-30.
// Rejected text gives 0, including 1900-02-29, since 1900 is not a leap year while 2000 is.
TEST(Iso8601, DateTime) {
  struct {
    const char* text;
    TDateTime value;
  } cases[] = {
      {"2017-03-01", EncodeDateTime(2017, 3, 1)},
      {"20170301", EncodeDateTime(2017, 3, 1)},
      {"2017/03/01", EncodeDateTime(2017, 3, 1)},
      {"2017-03", EncodeDateTime(2017, 3, 1)},
      {"2017", EncodeDateTime(2017, 1, 1)},
      {"2017-03-01T10:20:30", EncodeDateTime(2017, 3, 1, 10, 20, 30)},
      {"2017-03-01 10:20:30", EncodeDateTime(2017, 3, 1, 10, 20, 30)},
      {"20170301T102030", EncodeDateTime(2017, 3, 1, 10, 20, 30)},
      {"2017-03-01T10:20:30.123", EncodeDateTime(2017, 3, 1, 10, 20, 30, 123)},
      {"2017-03-01T10:20:30.5", EncodeDateTime(2017, 3, 1, 10, 20, 30, 500)},
      {"T10:20:30", EncodeDateTime(1899, 12, 30, 10, 20, 30)},
      {"T1020", EncodeDateTime(1899, 12, 30, 10, 20)},
      {"2017-03-01T25:20:30", EncodeDateTime(2017, 3, 1)},  // bad time: the date is kept
      {"2017-03-01T10:20:30Z", EncodeDateTime(2017, 3, 1, 10, 20, 30)},
      {"\xEF\xBF\xB1"
       "2017-03-01",
       EncodeDateTime(2017, 3, 1)},  // date magic
      {"2016-02-29", EncodeDateTime(2016, 2, 29)},
      {"2000-02-29", EncodeDateTime(2000, 2, 29)},
      {"9999-12-31", EncodeDateTime(9999, 12, 31)},
      // rejected
      {"2016-02-30", 0},
      {"2017-02-29", 0},  // not a leap year
      {"1900-02-29", 0},
      {"2017-13-01", 0},
      {"2017-00-01", 0},
      {"2017-03-32", 0},
      {"2017-03-00", 0},
      {"2017-03-01X", 0},
      {"201", 0},
      {"20a7-03-01", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(c.value, Iso8601ToDateTime(c.text)) << c.text;
    // A length of 0 means the text is read up to its zero byte.
    EXPECT_DOUBLE_EQ(c.value, Iso8601ToDateTimePUTF8Char(c.text, 0)) << c.text;
  }
  // L limits the text even without a zero byte after it
  const char text[] = "2017-03-01T10:20:30";
  // The first 10 bytes cover exactly "2017-03-01", so the time after them is ignored.
  EXPECT_DOUBLE_EQ(EncodeDateTime(2017, 3, 1), Iso8601ToDateTimePUTF8Char(text, 10));
  const char unterminated[4] = {'2', '0', '1', '7'};
  EXPECT_DOUBLE_EQ(EncodeDateTime(2017, 1, 1), Iso8601ToDateTimePUTF8Char(unterminated, 4));
  // what the writer writes reads back
  const TDateTime both = EncodeDateTime(2021, 12, 31, 23, 59, 58);
  EXPECT_DOUBLE_EQ(both, Iso8601ToDateTime(DateTimeToIso8601(both)));
}

TEST(Iso8601, TimeLog) {
  bool noTime = false;
  // The flag reports that the text held only a date. TimeLogToIso8601 then writes the date alone.
  const TTimeLog date = Iso8601ToTimeLogPUTF8Char("2017-03-01", 0, &noTime);
  EXPECT_TRUE(noTime);
  EXPECT_EQ("2017-03-01", TimeLogToIso8601(date));
  const TTimeLog both = Iso8601ToTimeLogPUTF8Char("2017-03-01T10:20:30", 0, &noTime);
  EXPECT_FALSE(noTime);
  EXPECT_EQ("2017-03-01T10:20:30", TimeLogToIso8601(both));
  EXPECT_EQ(0, Iso8601ToTimeLog("2017-13-01"));
  EXPECT_NE(0, Iso8601ToTimeLog("2017-02-31"));  // packed values check the day as 1..31 only
}

TEST(Base64, Decoding) {
  struct {
    const char* b64;
    const char* bin;
  } rfc4648[] = {{"Zg==", "f"},        {"Zm8=", "fo"},        {"Zm9v", "foo"},
                 {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}};
  for (const auto& c : rfc4648) {
    const int len = static_cast<int>(std::strlen(c.b64));
    // Each string is decoded in full, and Base64ToBinLength derives the byte count from the
    // padding, for example "Zm8=" gives 2.
    EXPECT_EQ(c.bin, Base64ToBin(c.b64, len)) << c.b64;
    EXPECT_EQ(static_cast<int>(std::strlen(c.bin)), Base64ToBinLength(c.b64, len));
    EXPECT_TRUE(IsBase64(c.b64, len));
  }
  // A length that is not a multiple of 4, an invalid character or padding in the middle each give
  // an empty result. The Safe length also checks the characters, so "Zm@v" gives 0.
  EXPECT_EQ(0, Base64ToBinLength("Zm9vYm", 6));  // not a multiple of 4
  EXPECT_EQ("", Base64ToBin("Zm9vYm", 6));
  EXPECT_EQ("", Base64ToBin("Zm@v", 4));
  EXPECT_EQ("", Base64ToBin("Zg==Zm9v", 8));  // padding inside
  EXPECT_FALSE(IsBase64("Zm@vZm9v", 8));
  EXPECT_EQ(0, Base64ToBinLengthSafe("Zm@v", 4));
  EXPECT_EQ(3, Base64ToBinLengthSafe("Zm9v", 4));
  EXPECT_FALSE(IsBase64(""));

  RawUTF8 blob;
  // Decoding needs the magic prefix followed by valid, non-empty Base64. The prefix alone, plain
  // Base64 or a null pointer return false.
  EXPECT_TRUE(Base64MagicCheckAndDecode("\xEF\xBF\xB0YWJj", blob));
  EXPECT_EQ("abc", blob);
  EXPECT_FALSE(Base64MagicCheckAndDecode("\xEF\xBF\xB0", blob));
  EXPECT_FALSE(Base64MagicCheckAndDecode("YWJj", blob));
  EXPECT_FALSE(Base64MagicCheckAndDecode(static_cast<const char*>(nullptr), blob));

  struct {
    std::string value;
    std::string blob;
  } blobs[] = {
      {"X'0A0B'", "\x0A\x0B"},
      {"x'ff'", "\xFF"},
      {"\xEF\xBF\xB0YWJj", "abc"},
      {"\xEF\xBF\xB0YW@j", "\xEF\xBF\xB0YW@j"},  // not Base64: taken as raw bytes
      {"X'0G'", "X'0G'"},
      {"plain", "plain"},
      {"", ""},
  };
  // X'..' and x'..' hex literals and magic-prefixed Base64 are decoded. Anything else, including
  // bad hex or bad Base64 after the magic, comes back unchanged as raw bytes.
  for (const auto& c : blobs) EXPECT_EQ(c.blob, BlobToTSQLRawBlob(c.value)) << c.value;
  char bin[2];
  // The last argument is the number of output bytes, and the hex digits may be mixed case. 'x' is
  // not a hex digit, so "0x" fails.
  EXPECT_TRUE(HexToBin("0aFf", bin, 2));
  EXPECT_EQ('\x0A', bin[0]);
  EXPECT_FALSE(HexToBin("0x", bin, 1));
}

// Whatever the writer escapes, the reader gives back byte for byte.
TEST(RoundTrip, StringsAndNumbers) {
  // The fixed seed makes every run draw the same 200 samples. String bytes range from 1 to 255 and
  // leave out zero, because the writer stops at a zero byte.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::string s;
    const int len = static_cast<int>(rng() % 64);
    for (int i = 0; i < len; i++) s += static_cast<char>(1 + rng() % 255);
    // rng() gives up to 32 bits, and it is scaled by 2 raised to a power from -30 to 29, so the
    // magnitudes span a wide range.
    const double d = std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 60) - 30);
    TTextWriter w;
    // The list of names and values is written as one JSON object, the same form JSONEncode
    // produces.
    w.AddJSONEscape({"s", s, "d", d, "i", static_cast<int64_t>(rng()) - 0x7FFFFFFF});
    RawUTF8 json = w.Text();
    std::vector<PUTF8Char> values;
    ASSERT_TRUE(JSONDecode(json, {"s", "d", "i"}, values)) << json;
    EXPECT_EQ(s, values[0]);
    // Doubles are compared within a relative 1e-14, because the writer keeps a limited number of
    // digits.
    EXPECT_NEAR(d, GetExtended(values[1]), std::fabs(d) * 1e-14);
  }
  // a blob through the magic
  const std::string blob("\x00\x01\xFF\xFE binary", 11);
  TTextWriter w;
  w.Add('{');
  w.AddPropName("b");
  // With true, WrBase64 writes a quoted, magic-prefixed Base64 string. JSONDecode hands it back as
  // a string, and the magic check decodes it to the original bytes.
  w.WrBase64(blob.data(), blob.size(), true);
  w.Add('}');
  RawUTF8 json = w.Text();
  std::vector<PUTF8Char> values;
  ASSERT_TRUE(JSONDecode(json, {"b"}, values));
  RawUTF8 decoded;
  ASSERT_TRUE(Base64MagicCheckAndDecode(values[0], decoded));
  EXPECT_EQ(blob, decoded);
}

}  // namespace
}  // namespace tarkun
