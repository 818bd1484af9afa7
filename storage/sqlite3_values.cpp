// Conversions between the engine's values and the framework's typed variables, used by the
// virtual-table callbacks and the SQL functions.
#include <cstring>

#include "core/core.h"
#include "storage/sql_statement.h"
#include "storage/sqlite3_db.h"

namespace tarkun {

// Fills result from the engine value's storage class. Options and VBlobLen are reset first, so no
// flag or length from an earlier use of the same TSQLVar survives. The text and blob cases keep
// the engine's own pointers, so result is only usable while the engine value is valid.
void SQlite3ValueToSQLVar(sqlite3_value* value, TSQLVar& result) {
  result.Options = {};
  result.VBlobLen = 0;
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      result.VType = ftNull;
      result.VInt64 = 0;
      break;
    case SQLITE_INTEGER:
      result.VType = ftInt64;
      result.VInt64 = sqlite3_value_int64(value);
      break;
    case SQLITE_FLOAT:
      result.VType = ftDouble;
      result.VDouble = sqlite3_value_double(value);
      break;
    case SQLITE_TEXT:
      result.VType = ftUTF8;
      result.VText = reinterpret_cast<const char*>(sqlite3_value_text(value));
      break;
    case SQLITE_BLOB:
      result.VType = ftBlob;
      result.VBlobLen = sqlite3_value_bytes(value);
      result.VBlob = sqlite3_value_blob(value);
      break;
    default:
      result.VType = ftUnknown;
      result.VInt64 = 0;
  }
}

// Sets the value as the function or column result. It returns false only for a type without a case
// here, and still sets NULL then, so the engine always gets a defined result.
bool SQLVarToSQlite3Context(const TSQLVar& value, sqlite3_context* context) {
  switch (value.VType) {
    case ftNull:
      sqlite3_result_null(context);
      return true;
    case ftInt64:
      sqlite3_result_int64(context, value.VInt64);
      return true;
    case ftDouble:
      sqlite3_result_double(context, value.VDouble);
      return true;
    case ftCurrency:
      // Currency is fixed-point with four decimals, so 12345 goes out as 1.2345.
      sqlite3_result_double(context, static_cast<double>(value.VCurrency) / 10000);
      return true;
    case ftDate: {
      // Dates go out as ISO 8601 text with a 'T' separator, with milliseconds only when
      // svoDateWithMS is set.
      const RawUTF8 text =
          DateTimeToIso8601(value.VDateTime, true, 'T', value.Options.Has(svoDateWithMS));
      // SQLITE_TRANSIENT makes the engine copy the bytes, which is needed because text is a local
      // that ends with this case.
      sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return true;
    }
    case ftUTF8:
      // A null VText becomes empty text, not SQL NULL.
      if (value.VText == nullptr)
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
      else
        sqlite3_result_text64(context, value.VText, strlen(value.VText), SQLITE_TRANSIENT,
                              SQLITE_UTF8);
      return true;
    case ftBlob:
      // A zero or negative length gives a zero-length blob rather than NULL.
      if (value.VBlobLen <= 0)
        sqlite3_result_zeroblob(context, 0);
      else
        sqlite3_result_blob64(context, value.VBlob, static_cast<sqlite3_uint64>(value.VBlobLen),
                              SQLITE_TRANSIENT);
      return true;
    default:
      sqlite3_result_null(context);
      return false;
  }
}

void RawUTF8ToSQlite3Context(std::string_view text, sqlite3_context* context, bool voidTextAsNull) {
  // voidTextAsNull decides whether empty input is SQL NULL or ''.
  if (text.empty() && voidTextAsNull)
    sqlite3_result_null(context);
  else
    sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void JSONToSQlite3Context(std::string_view json, sqlite3_context* context) {
  // Picks the closest SQL type for one trimmed JSON value. Empty or null gives NULL, and
  // true/false gives 1/0. Strings are unescaped, objects and arrays are kept as text, and numbers
  // become an integer or a double.
  const std::string_view value = TrimAscii(json);
  if (value.empty() || value == "null") {
    sqlite3_result_null(context);
  } else if (value == "true" || value == "false") {
    sqlite3_result_int64(context, value == "true" ? 1 : 0);
  } else if (value.front() == '"') {
    // GetJSONField works on a writable, terminated buffer, hence the copy of the view.
    RawUTF8 copy(value);
    PUTF8Char next = nullptr;
    bool wasString = false;
    int len = 0;
    const char* text = GetJSONField(copy.data(), next, &wasString, nullptr, &len);
    const std::string_view unescaped =
        text != nullptr ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
    RawUTF8 blob;
    // A string that carries the Base64 magic marker is decoded into a blob. Any other string is
    // returned as its unescaped text.
    if (Base64MagicCheckAndDecode(unescaped, blob))
      sqlite3_result_blob64(context, blob.data(), blob.size(), SQLITE_TRANSIENT);
    else
      RawUTF8ToSQlite3Context(unescaped, context, false);
  } else if (value.front() == '{' || value.front() == '[' || IsStringJSON(RawUTF8(value).c_str())) {
    RawUTF8ToSQlite3Context(value, context, false);
  } else {
    const RawUTF8 number(value);
    int err = 0;
    // The integer parse comes first, so "42" stays an integer. "4.2" fails it and goes to the
    // floating-point parse, and text that neither parse accepts is returned unchanged.
    const int64_t i = GetInt64(number.c_str(), err);
    if (err == 0) {
      sqlite3_result_int64(context, i);
    } else {
      const double d = GetExtended(number.c_str(), err);
      if (err == 0)
        sqlite3_result_double(context, d);
      else
        RawUTF8ToSQlite3Context(value, context, false);
    }
  }
}

}  // namespace tarkun
