// The statement side of the connection layer: parameter storage, typed binding from SQL or
// JSON texts, inlined ":(value):" parameters, result columns and the result-set JSON writers.
#include "storage/sql_statement.h"

#include <bit>
#include <cstring>

#include "core/core.h"

namespace tarkun {

namespace {




bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 'it''s' -> it's; a text that does not start with a single quote is answered as it is.
RawUTF8 UnQuoteSQLString(const RawUTF8& value) {
  // Only the text up to the closing quote is kept: for 'it''s' x the loop copies i and t, turns
  // the doubled quote into one, copies s, and stops at the lone quote, so the trailing x is
  // dropped. A text with no closing quote keeps everything after its opening quote.
  if (value.empty() || value[0] != '\'') return value;
  RawUTF8 result;
  for (size_t i = 1; i < value.size(); i++) {
    if (value[i] == '\'') {
      if (i + 1 < value.size() && value[i + 1] == '\'') {
        result += '\'';
        i++;
        continue;
      }
      break;
    }
    result += value[i];
  }
  return result;
}

// Wraps the text in single quotes and doubles each embedded quote, the inverse of
// UnQuoteSQLString: it's becomes 'it''s'.
RawUTF8 QuoteSQLString(std::string_view value) {
  RawUTF8 result = "'";
  for (char c : value) {
    result += c;
    if (c == '\'') result += '\'';
  }
  return result + "'";
}

// Bytes at or above 0x80 count as identifier characters, so UTF-8 encoded names are taken whole
// rather than cut at their first non-ASCII byte.
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The column of each "?" of an INSERT with a column list: "INSERT INTO T (a,b) VALUES (?,?)".
TRawUTF8DynArray InsertColumns(const RawUTF8& sql) {
  TRawUTF8DynArray columns;
  size_t i = 0;
  while (i < sql.size() && static_cast<unsigned char>(sql[i]) <= 32) i++;
  // Leading blanks and control bytes are skipped, and the next six bytes must read INSERT in any
  // letter case; any other statement yields no columns.
  if (!SameTextAscii(std::string_view(sql).substr(i, 6), "INSERT")) return columns;
  // Only the first parenthesised group is read, so INSERT INTO T (a, b) VALUES (?,?) yields a and
  // b. A statement without an opening or a closing parenthesis yields an empty list.
  const size_t open = sql.find('(', i);
  const size_t close = open == RawUTF8::npos ? RawUTF8::npos : sql.find(')', open);
  if (close == RawUTF8::npos) return columns;
  RawUTF8 current;
  // The loop runs through the closing parenthesis so the last name is pushed too. Each separator
  // pushes the name gathered so far, even an empty one. Characters that are not identifier
  // characters, such as blanks and quotes, are dropped, so (a, "b") yields a and b.
  for (size_t k = open + 1; k <= close; k++) {
    const char c = sql[k];
    if (c == ',' || c == ')') {
      columns.push_back(current);
      current.clear();
    } else if (IsIdentChar(c)) {
      current += c;
    }
  }
  return columns;
}

// The identifier compared with the "?" at position q ("Name=?", "Name = ?").
std::string_view ComparedColumn(const RawUTF8& sql, size_t q) {
  // Walks backwards from the question mark: blanks, then a required '=', then any of < > ! and
  // blanks, then the identifier itself. For "Age >= ?" the scan passes the blank, takes '=', skips
  // '>' and the blank, and returns Age. For "x < ?" there is no '=', so an empty view is returned.
  size_t p = q;
  while (p > 0 && sql[p - 1] == ' ') p--;
  if (p == 0 || sql[p - 1] != '=') return {};
  p--;
  while (p > 0 && (sql[p - 1] == ' ' || sql[p - 1] == '<' || sql[p - 1] == '>' ||
                   sql[p - 1] == '!'))
    p--;
  const size_t end = p;
  while (p > 0 && IsIdentChar(sql[p - 1])) p--;
  // The view points into sql, so it is valid only while that string lives unchanged.
  return std::string_view(sql).substr(p, end - p);
}

// When the statement text is rebuilt with its values, a value compared with or inserted into this
// column, matched ignoring ASCII case, is shown as *** instead.
constexpr std::string_view kPasswordColumn = "PasswordHashHexa";

}  // namespace

// =============================================================================================
// Inlined parameters

const char* SQLParamContent(const char* p, TSQLParamType& paramType, RawUTF8& paramValue,
                            bool& wasNull) {
  // The outputs are reset first. A null return means the text at p is not a valid value followed
  // by "):"; otherwise the result points just past that closing pair.
  paramType = sptUnknown;
  paramValue.clear();
  wasNull = false;
  if (p == nullptr) return nullptr;
  while (*p > 0 && static_cast<unsigned char>(*p) <= 32) p++;
  const char c = *p;
  // Either single or double quotes open a text. The same quote doubled inside it stands for one
  // quote, so 'a''b' gives a'b and "x""y" gives x"y. A text that never closes makes the parse
  // fail.
  if (c == '\'' || c == '"') {
    p++;
    for (;;) {
      // the text up to the next quote (or the end) in one piece
      const char* run = p;
      while (*p != 0 && *p != c) p++;
      paramValue.append(run, static_cast<size_t>(p - run));
      if (*p == 0) return nullptr;
      if (p[1] == c) {
        paramValue += c;
        p += 2;
        continue;
      }
      p++;
      break;
    }
    paramType = sptText;
    // Texts longer than three characters are checked for the base64 and SQL-date prefixes. A
    // base64 prefix always turns the value into decoded binary. A prefixed date that
    // Iso8601ToDateTime reads as 0 stays plain text, prefix included.
    if (paramValue.size() > 3) {
      const std::string_view v(paramValue);
      if (v.substr(0, 3) == JSON_BASE64_MAGIC) {
        paramValue = Base64ToBin(v.substr(3));
        paramType = sptBlob;
      } else if (v.substr(0, 3) == JSON_SQLDATE_MAGIC && Iso8601ToDateTime(v.substr(3)) != 0) {
        paramValue = RawUTF8(v.substr(3));
        paramType = sptDateTime;
      }
    }
  } else if (c == '+' || c == '-' || IsDigit(c)) {
    const char* start = p;
    paramType = sptInteger;
    p++;
    while (IsDigit(*p)) p++;
    if (*p == '.') {
      // A point not followed by a digit, as in "5.", rejects the whole value.
      if (!IsDigit(p[1])) return nullptr;
      paramType = sptFloat;
      p++;
      while (IsDigit(*p)) p++;
    }
    if (*p == 'e' || *p == 'E') {
      paramType = sptFloat;
      p++;
      if (*p == '+' || *p == '-') p++;
      while (IsDigit(*p)) p++;
    }
    paramValue.assign(start, p);
  } else if (std::strncmp(p, "null", 4) == 0) {
    wasNull = true;
    p += 4;
  } else {
    return nullptr;
  }
  while (*p > 0 && static_cast<unsigned char>(*p) <= 32) p++;
  // After the value and any blanks, "):" must follow; otherwise the type is reset to sptUnknown
  // and the parse fails.
  if (p[0] != ')' || p[1] != ':') {
    paramType = sptUnknown;
    return nullptr;
  }
  return p + 2;
}

// Rewrites the statement so that each :(value): becomes ?, and collects each value's parsed type
// and text by position. Example: "select * from T where a=:(12): and b=:('x'):" becomes "select *
// from T where a=? and b=?" with types sptInteger and sptText, values 12 and x, and maxParam 2.
RawUTF8 ExtractInlineParameters(std::string_view sql, std::vector<TSQLParamType>& types,
                                TRawUTF8DynArray& values, int& maxParam,
                                std::bitset<64>& nulls) {
  maxParam = 0;
  nulls.reset();
  // The copy gives SQLParamContent a zero-terminated buffer. It is also what is returned
  // unchanged, with maxParam 0, when no inlined value is found or any value fails to parse.
  const RawUTF8 source(sql);  // zero-terminated copy to read from
  const size_t first = source.find(":(");
  // A quick pre-check: without a ":(" followed later by "):" there is nothing to rewrite.
  if (first == RawUTF8::npos || source.find("):", first + 2) == RawUTF8::npos) return source;
  // The result is written in place over a copy. Every :(value): is at least four characters and is
  // replaced by one ?, so the write position w never passes the read position; the tail is cut off
  // with resize at the end.
  RawUTF8 result = source;
  size_t w = first;
  const char* p = source.c_str() + first + 2;
  const char* end = source.c_str() + source.size();
  int n = 0;
  for (;;) {
    result[w++] = '?';
    // Most statements carry one to a few values: small steps keep the usual case cheap.
    if (static_cast<int>(values.size()) <= n) values.resize(static_cast<size_t>(n) * 2 + 4);
    if (static_cast<int>(types.size()) <= n) types.resize(static_cast<size_t>(n) * 2 + 4);
    bool wasNull = false;
    const char* next = SQLParamContent(p, types[n], values[n], wasNull);
    if (next == nullptr) {
      maxParam = 0;
      return source;
    }
    // Null flags are kept for the first 64 values only.
    if (wasNull && n < 64) nulls.set(n);
    p = next;
    // the SQL text up to the next inlined value, moved down in one piece
    const size_t open = source.find(":(", static_cast<size_t>(p - source.c_str()));
    const char* stop = open == RawUTF8::npos ? end : source.c_str() + open;
    std::memmove(&result[w], p, static_cast<size_t>(stop - p));
    w += static_cast<size_t>(stop - p);
    p = stop;
    // Reaching the end of the source ends the scan with n+1 values read.
    if (p >= end) {
      result.resize(w);
      maxParam = n + 1;
      return result;
    }
    // Skips the ":(" so that p points at the next value's content.
    p += 2;
    n++;
  }
}

// =============================================================================================
// TSQLDBStatement

TSQLDBStatement::TSQLDBStatement(TSQLDBConnection& connection)
    : fConnection(connection), fDBMS(connection.Properties().DBMS()) {}

TSQLDBStatement::~TSQLDBStatement() = default;

// Gives the dynamic class name used in error texts, so each subclass is reported under its own
// name.
RawUTF8 TSQLDBStatement::ClassName() const { return ClassNameOf(typeid(*this)); }

// Unlike ColumnIndex, which answers -1 for an unknown name, this raises a statement error.
int TSQLDBStatement::CheckedIndex(std::string_view name) {
  const int col = ColumnIndex(name);
  if (col < 0)
    RaiseStatementError(*this, "Invalid call to %.Column*(Col=%)", RawUTF8(name));
  return col;
}

// Converts UTF-16 to UTF-8 by hand. A high surrogate followed by a low one is merged: D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is encoded as its own code
// unit.
void TSQLDBStatement::BindTextW(int param, std::u16string_view value, TSQLDBParamInOutType io) {
  RawUTF8 utf8;
  for (size_t i = 0; i < value.size(); i++) {
    uint32_t c = value[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < value.size() && value[i + 1] >= 0xDC00 &&
        value[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (value[++i] - 0xDC00);
    AppendUTF8(utf8, c);
  }
  BindTextU(param, utf8, io);
}

// Dispatches on the variant's type; ftNull and any type not listed bind a null.
void TSQLDBStatement::Bind(int param, const TSQLVar& value, TSQLDBParamInOutType io) {
  switch (value.VType) {
    case ftInt64: Bind(param, value.VInt64, io); break;
    case ftDouble: Bind(param, value.VDouble, io); break;
    case ftCurrency: BindCurrency(param, TCurrency64{value.VCurrency}, io); break;
    case ftDate: BindDateTime(param, value.VDateTime, io); break;
    case ftUTF8: BindTextP(param, value.VText, io); break;
    case ftBlob: BindBlob(param, value.VBlob, static_cast<size_t>(value.VBlobLen), io); break;
    default: BindNull(param, io); break;
  }
}

// Binds a value given as SQL text. Unless valueAlreadyUnquoted is set, the bare word null binds a
// null whatever the declared type. Date and text values are then taken as quoted SQL literals and
// unquoted first, so for ftUTF8 the text 'O''Brien' binds O'Brien.
void TSQLDBStatement::Bind(int param, TSQLDBFieldType paramType, const RawUTF8& value,
                           bool valueAlreadyUnquoted, TSQLDBParamInOutType io) {
  if (!valueAlreadyUnquoted && value == "null") {
    BindNull(param, io);
    return;
  }
  switch (paramType) {
    case ftNull:
      BindNull(param, io, ftNull);
      break;
    case ftInt64:
      Bind(param, GetInt64(value.c_str()), io);
      break;
    case ftDouble:
      Bind(param, GetExtended(value.c_str()), io);
      break;
    case ftCurrency:
      BindCurrency(param, StrToCurrency(value.c_str()), io);
      break;
    case ftDate:
      BindDateTime(param,
                   Iso8601ToDateTime(valueAlreadyUnquoted ? value : UnQuoteSQLString(value)), io);
      break;
    case ftUTF8:
      // With StoreVoidStringAsNull, an empty text, or the literal '' when quoting applies, binds a
      // null typed ftUTF8 instead of an empty string.
      if (fConnection.Properties().StoreVoidStringAsNull() &&
          (value.empty() || (!valueAlreadyUnquoted && value == "''")))
        BindNull(param, io, ftUTF8);
      else
        BindTextU(param, valueAlreadyUnquoted ? value : UnQuoteSQLString(value), io);
      break;
    case ftBlob:
      BindBlob(param, value, io);
      break;
    // Types not handled above throw, naming the class, the parameter number, the type number and
    // the text.
    default:
      throw ESQLDBException("Invalid %.Bind(%,TSQLDBFieldType(%),%)",
                            TFormatArg::ClassName(ClassName()), param,
                            static_cast<int>(paramType), value);
  }
}

// Binds by position from 1 in list order, so the first constant fills parameter 1.
void TSQLDBStatement::Bind(std::initializer_list<TSQLDBConst> params, TSQLDBParamInOutType io) {
  int param = 1;
  for (const TSQLDBConst& c : params) {
    switch (c.VKind) {
      case TSQLDBConst::kNull:
        BindNull(param, io);
        break;
      case TSQLDBConst::kInt64:
        Bind(param, c.VInt64, io);
        break;
      case TSQLDBConst::kDouble:
        Bind(param, c.VDouble, io);
        break;
      case TSQLDBConst::kCurrency:
        BindCurrency(param, TCurrency64{c.VInt64}, io);
        break;
      case TSQLDBConst::kText:
        // Texts starting with the base64 or SQL-date prefix are bound as the decoded blob or date;
        // any other text is bound as it is.
        if (c.VText.substr(0, 3) == JSON_BASE64_MAGIC)
          BindBlob(param, Base64ToBin(c.VText.substr(3)), io);
        else if (c.VText.substr(0, 3) == JSON_SQLDATE_MAGIC)
          BindDateTime(param, Iso8601ToDateTime(c.VText.substr(3)), io);
        else
          BindTextU(param, RawUTF8(c.VText), io);
        break;
      default:
        // Any other kind raises an error that reports the parameter as a pointer.
        RaiseStatementError(*this, "%.BindArrayOfConst(Param=%,Type=%)", param, "pointer");
    }
    param++;
  }
}

void TSQLDBStatement::BindCursor(int /*param*/) {
  // Cursor parameters raise an error at this level.
  RaiseStatementError(*this, "% does not support CURSOR parameter");
}

ISQLDBRows TSQLDBStatement::ColumnCursor(int /*col*/) {
  RaiseStatementError(*this, "% does not support CURSOR columns");
}

void TSQLDBStatement::BindArray(int param, TSQLDBFieldType paramType,
                                const TRawUTF8DynArray& /*values*/, int /*valueCount*/) {
  // At this level array binding raises an error. The typed overloads below turn their values into
  // SQL texts and call this method, so they work only where it is overridden, as
  // TSQLDBStatementWithParams does.
  RaiseStatementError(*this, "Invalid call to %.BindArray(Param=%,Type=%)", param,
                      SQLDBFieldTypeToText(paramType));
}

void TSQLDBStatement::BindArray(int param, const std::vector<int64_t>& values) {
  TRawUTF8DynArray texts;
  // Integers are passed as their decimal text.
  for (int64_t v : values) texts.push_back(std::to_string(v));
  BindArray(param, ftInt64, texts, static_cast<int>(texts.size()));
}

void TSQLDBStatement::BindArray(int param, const std::vector<double>& values) {
  TRawUTF8DynArray texts;
  for (double v : values) texts.push_back(DoubleToStr(v));
  BindArray(param, ftDouble, texts, static_cast<int>(texts.size()));
}

void TSQLDBStatement::BindArray(int param, const TRawUTF8DynArray& values) {
  TRawUTF8DynArray texts;
  // Texts are quoted as SQL literals, so it's becomes 'it''s', matching the quoted form the other
  // array texts are expected in.
  for (const RawUTF8& v : values) texts.push_back(QuoteSQLString(v));
  BindArray(param, ftUTF8, texts, static_cast<int>(texts.size()));
}

void TSQLDBStatement::Prepare(const RawUTF8& sql, bool expectResults) {
  // The connection is marked active for the duration and back to non-active on both the normal
  // path and the exception path.
  fConnection.InternalProcess(speActive);
  try {
    const size_t len = sql.size();
    // With fStripSemicolon, a final ; is dropped unless the text ends in " END;" in any letter
    // case, which keeps block statements whole: "SELECT 1;" loses it, "BEGIN x; END;" keeps it.
    // Texts shorter than six characters are kept as given.
    if (fStripSemicolon && len >= 6 && sql[len - 1] == ';' &&
        !SameTextAscii(std::string_view(sql).substr(len - 5, 4), " END"))
      fSQL = sql.substr(0, len - 1);
    else
      fSQL = sql;
    fExpectResults = expectResults;
    // The connection is opened on the first prepare if it is not open yet.
    if (!fConnection.IsConnected()) fConnection.Connect();
  } catch (...) {
    fConnection.InternalProcess(speNonActive);
    throw;
  }
  fConnection.InternalProcess(speNonActive);
}

// Here executing only records the access time on the connection.
void TSQLDBStatement::ExecutePrepared() { fConnection.TouchLastAccessTicks(SQLDBTickCount64()); }

void TSQLDBStatement::Execute(const RawUTF8& sql, bool expectResults) {
  fConnection.InternalProcess(speActive);
  try {
    Prepare(sql, expectResults);
    // The one-shot path sets fForceBlobAsNull, so blob columns read through ColumnToSQLVar or
    // ColumnsToJSON come out as null.
    SetForceBlobAsNull(true);
    ExecutePrepared();
  } catch (...) {
    fConnection.InternalProcess(speNonActive);
    throw;
  }
  fConnection.InternalProcess(speNonActive);
}

// Drops the cached inlined text, so GetSQLWithInlinedParams rebuilds it after new bindings.
void TSQLDBStatement::Reset() { fSQLWithInlinedParams.clear(); }

void TSQLDBStatement::ExecutePreparedAndFetchAllAsJSON(bool expanded, RawUTF8& json) {
  ExecutePrepared();
  json = FetchAllAsJSON(expanded);
}

std::vector<uint8_t> TSQLDBStatement::ColumnBlobBytes(int col) {
  const RawUTF8 blob = ColumnBlob(col);
  return std::vector<uint8_t>(blob.begin(), blob.end());
}

TTimeLog TSQLDBStatement::ColumnTimestamp(int col) {
  // Null gives 0. Integers are taken as already being in TTimeLog form and dates are converted.
  // Any other type is read as ISO-8601 text after blanks and control bytes are trimmed at both
  // ends.
  if (ColumnNull(col)) return 0;
  switch (ColumnType(col)) {
    case ftInt64: return ColumnInt(col);
    case ftDate: return TimeLogFromDateTime(ColumnDateTime(col));
    default: {
      RawUTF8 text = ColumnUTF8(col);
      size_t b = 0, e = text.size();
      while (b < e && static_cast<unsigned char>(text[b]) <= 32) b++;
      while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) e--;
      return Iso8601ToTimeLog(std::string_view(text).substr(b, e - b));
    }
  }
}

void TSQLDBStatement::ColumnToSQLVar(int col, TSQLVar& value, RawUTF8& temp) {
  // Options are set before the null check, so a null value carries the milliseconds flag too.
  value.Options = fForceDateWithMS ? TSQLVarOptions{svoDateWithMS} : TSQLVarOptions{};
  if (ColumnNull(col)) {
    value.VType = ftNull;
    return;
  }
  value.VType = ColumnType(col);
  switch (value.VType) {
    case ftInt64: value.VInt64 = ColumnInt(col); break;
    case ftDouble: value.VDouble = ColumnDouble(col); break;
    case ftDate: value.VDateTime = ColumnDateTime(col); break;
    case ftCurrency: value.VCurrency = ColumnCurrency(col).Value; break;
    // Texts and blobs point into temp, so the variant stays valid only while temp lives unchanged.
    case ftUTF8:
      temp = ColumnUTF8(col);
      value.VText = temp.c_str();
      break;
    case ftBlob:
      // With fForceBlobAsNull a blob is reported as null without being read.
      if (fForceBlobAsNull) {
        value.VType = ftNull;
      } else {
        temp = ColumnBlob(col);
        value.VBlob = temp.data();
        value.VBlobLen = static_cast<int32_t>(temp.size());
      }
      break;
    default:
      value.VType = ftNull;
  }
}

// Writes the current row. In expanded form it is an object of name/value pairs; otherwise it is
// the bare values for the enclosing array. Each value is followed by a comma, and the last comma
// is withdrawn before the closing brace.
void TSQLDBStatement::ColumnsToJSON(TJSONWriter& wr) {
  const bool expanded = wr.Expand();
  if (expanded) wr.Add('{');
  for (int col = 0; col < fColumnCount; col++) {
    if (expanded) wr.AddString(wr.ColNames[col]);
    if (ColumnNull(col)) {
      wr.AddNull();
    } else {
      switch (ColumnType(col)) {
        case ftNull:
          wr.AddNull();
          break;
        case ftInt64:
          wr.Add(ColumnInt(col));
          break;
        case ftDouble:
          wr.AddDouble(ColumnDouble(col));
          break;
        case ftCurrency:
          wr.AddCurr64(ColumnCurrency(col));
          break;
        case ftDate: {
          const TDateTime value = ColumnDateTime(col);
          // Dates are written quoted, with T between date and time and with milliseconds only when
          // fForceDateWithMS is set.
          wr.AddDateTime(&value, 'T', '"', fForceDateWithMS);
          break;
        }
        case ftUTF8:
          wr.AddJSONString(ColumnUTF8(col));
          break;
        case ftBlob:
          if (fForceBlobAsNull) {
            wr.AddNull();
          } else {
            const RawUTF8 blob = ColumnBlob(col);
            // Blobs are written as base64 text.
            wr.WrBase64(blob.data(), blob.size(), true);
          }
          break;
        default:
          RaiseStatementError(*this, "%.ColumnsToJSON: invalid ColumnType(%)=%", col,
                              static_cast<int>(ColumnType(col)));
      }
    }
    wr.Add(',');
  }
  wr.CancelLastComma();
  if (expanded) wr.Add('}');
}

// Writes all remaining rows and returns their count. In the compact form, the column header from
// AddColumns is followed by the values and closed by ], a rowCount member and }. In the expanded
// form, the rows are objects inside [ ].
int TSQLDBStatement::FetchAllToJSON(TStream& json, bool expanded, bool rewindToFirst) {
  std::vector<RawUTF8> names;
  // Names are read before stepping, because the writer needs them for the header.
  for (int col = 0; col < fColumnCount; col++) names.push_back(ColumnName(col));
  int count = 0;
  fConnection.InternalProcess(speActive);
  try {
    {
      TJSONWriter wr(&json, expanded, false);
      wr.ColNames = names;
      wr.AddColumns();
      if (expanded) wr.Add('[');
      // Step(rewindToFirst) fetches the first row, from the start again if asked; each later
      // Step() moves on by one row.
      if (Step(rewindToFirst)) {
        do {
          ColumnsToJSON(wr);
          wr.Add(',');
          count++;
        } while (Step());
      }
      // Rows were written, or the compact form is in use: the output is closed and flushed. A
      // compact output with no rows also closes here, with rowCount 0.
      if (count > 0 || !expanded) {
        wr.CancelLastComma();
        wr.Add(']');
        if (!expanded) {
          wr.AddNoJSONEscape(",\"rowCount\":", 12);
          wr.Add(static_cast<int64_t>(count));
          wr.Add('}');
        }
        wr.Add('\n');
        wr.FlushFinal();
        // The non-active mark is set on this return too, as on every other exit.
        fConnection.InternalProcess(speNonActive);
        return count;
      }
      // Expanded form with no rows: everything written so far is discarded, and the output is
      // redone below in compact form.
      wr.CancelAll();
    }
    // No row in the expanded form: the compact form tells the column names anyway.
    TJSONWriter wr(&json, false, false);
    wr.ColNames = names;
    wr.AddColumns();
    wr.CancelLastComma();
    // These 16 bytes close the column array and the object with a row count of zero.
    wr.AddNoJSONEscape("],\"rowCount\":0}\n", 16);
    wr.FlushFinal();
  } catch (...) {
    fConnection.InternalProcess(speNonActive);
    throw;
  }
  fConnection.InternalProcess(speNonActive);
  return 0;
}

RawUTF8 TSQLDBStatement::FetchAllAsJSON(bool expanded, int* returnedRowCount,
                                        bool rewindToFirst) {
  TRawByteStringStream stream;
  const int count = FetchAllToJSON(stream, expanded, rewindToFirst);
  // The row count is an optional output; the JSON itself is gathered in memory.
  if (returnedRowCount != nullptr) *returnedRowCount = count;
  return std::move(stream.DataString());
}

// Builds a readable copy of the SQL with each ? replaced by its bound value, cached until Reset. A
// ? inside a single-quoted literal is kept, and a doubled quote toggles twice, leaving the state
// unchanged. Example: "UPDATE U SET PasswordHashHexa=? WHERE ID=?" with 'x' and 5 bound gives
// "UPDATE U SET PasswordHashHexa=*** WHERE ID=5".
RawUTF8 TSQLDBStatement::GetSQLWithInlinedParams() {
  if (fSQL.empty()) return RawUTF8();
  if (!fSQLWithInlinedParams.empty()) return fSQLWithInlinedParams;
  // A statement without parameters is returned as it is and not cached.
  if (fParamCount == 0) return fSQL;
  const TRawUTF8DynArray insertColumns = InsertColumns(fSQL);
  TTextWriter wr(static_cast<int>(fSQL.size()) + 256);
  bool inQuote = false;
  int param = 0;
  for (size_t i = 0; i < fSQL.size(); i++) {
    const char c = fSQL[i];
    if (c == '\'') inQuote = !inQuote;
    if (c != '?' || inQuote) {
      wr.Add(c);
      continue;
    }
    param++;
    std::string_view column = ComparedColumn(fSQL, i);
    // When a ? does not follow a comparison, INSERT columns are matched by position, wrapping
    // around so that multi-row VALUES lists reuse the column list: with (a,b), the third ? maps to
    // a again.
    if (column.empty() && !insertColumns.empty())
      column = insertColumns[(param - 1) % insertColumns.size()];
    // Bound values are cut at 4096 characters, and a ? beyond the bound parameters stays a ?.
    if (SameTextAscii(column, kPasswordColumn))
      wr.AddNoJSONEscape("***", 3);
    else if (param <= fParamCount)
      AddParamValueAsText(param, wr, 4096);
    else
      wr.Add('?');
  }
  fSQLWithInlinedParams = wr.Text();
  return fSQLWithInlinedParams;
}

RawUTF8 StatementErrorMessage(TSQLDBStatement& statement, const RawUTF8& message) {
  // The statement text is added only when the properties ask for it. If rebuilding the text with
  // its values throws a standard exception, the raw SQL is added instead.
  if (!statement.Connection().Properties().LogSQLStatementOnException()) return message;
  try {
    return message + " - " + statement.GetSQLWithInlinedParams();
  } catch (const std::exception&) {
    return message + " - " + statement.SQL();
  }
}

// =============================================================================================
// TSQLDBStatementWithParams

TSQLDBParam& TSQLDBStatementWithParams::CheckParam(int param, TSQLDBFieldType newType,
                                                   TSQLDBParamInOutType io) {
  // Parameters are numbered from 1, while fParams is indexed from 0.
  if (param < 1)
    RaiseStatementError(*this, "Invalid call to %.Bind*(Param=%)", param);
  // Binding beyond the count grows the list. fParams only grows, so after Reset the old slots are
  // reused, and each slot up to the new count is cleared here. Binding parameter 3 when only 1 is
  // bound leaves parameter 2 as a default entry.
  if (param > fParamCount) {
    if (static_cast<size_t>(param) > fParams.size()) fParams.resize(param);
    // Parameters skipped over stay unbound.
    for (int i = fParamCount; i < param; i++) fParams[i] = TSQLDBParam();
    fParamCount = param;
  }
  TSQLDBParam& p = fParams[param - 1];
  // The type and direction are overwritten on every bind, so rebinding a parameter changes its
  // type as well.
  p.VType = newType;
  p.VInOut = io;
  return p;
}

void TSQLDBStatementWithParams::BindNull(int param, TSQLDBParamInOutType io,
                                         TSQLDBFieldType bindType) {
  TSQLDBParam& p = CheckParam(param, ftNull, io);
  // VDBType keeps the type wanted for the null, such as ftUTF8 for a void string, apart from
  // VType, which is ftNull.
  p.VDBType = bindType;
  p.VData.clear();
}

void TSQLDBStatementWithParams::Bind(int param, int64_t value, TSQLDBParamInOutType io) {
  CheckParam(param, ftInt64, io).VInt64 = value;
}

void TSQLDBStatementWithParams::Bind(int param, double value, TSQLDBParamInOutType io) {
  // Doubles and dates share the 64-bit VInt64 slot as their bit pattern, and AddParamValueAsText
  // reads them back the same way.
  CheckParam(param, ftDouble, io).VInt64 = std::bit_cast<int64_t>(value);
}

void TSQLDBStatementWithParams::BindDateTime(int param, TDateTime value,
                                             TSQLDBParamInOutType io) {
  CheckParam(param, ftDate, io).VInt64 = std::bit_cast<int64_t>(value);
}

void TSQLDBStatementWithParams::BindCurrency(int param, TCurrency64 value,
                                             TSQLDBParamInOutType io) {
  CheckParam(param, ftCurrency, io).VInt64 = value.Value;
}

void TSQLDBStatementWithParams::BindTextU(int param, const RawUTF8& value,
                                          TSQLDBParamInOutType io) {
  // With StoreVoidStringAsNull, an empty text becomes a null parameter.
  if (value.empty() && fConnection.Properties().StoreVoidStringAsNull()) {
    CheckParam(param, ftNull, io).VData.clear();
    return;
  }
  CheckParam(param, ftUTF8, io).VData = value;
}

void TSQLDBStatementWithParams::BindBlob(int param, const void* data, size_t size,
                                         TSQLDBParamInOutType io) {
  CheckParam(param, ftBlob, io).VData.assign(static_cast<const char*>(data), size);
}

void TSQLDBStatementWithParams::BindBlob(int param, const RawUTF8& data,
                                         TSQLDBParamInOutType io) {
  CheckParam(param, ftBlob, io).VData = data;
}

void TSQLDBStatementWithParams::BindArray(int param, TSQLDBFieldType paramType,
                                          const TRawUTF8DynArray& values, int valueCount) {
  // The call is rejected when paramType orders before ftInt64, when the connection reports no
  // batch sending abilities, or when valueCount is negative or exceeds the values given. It is
  // also rejected when valueCount differs from the length of arrays already bound, since all array
  // parameters share one row count.
  if (paramType < ftInt64 || fConnection.Properties().BatchSendingAbilities().Empty() ||
      valueCount < 0 || static_cast<size_t>(valueCount) > values.size() ||
      (fParamsArrayCount > 0 && valueCount != fParamsArrayCount))
    RaiseStatementError(*this, "Invalid call to %.BindArray(Param=%,Type=%)", param,
                        SQLDBFieldTypeToText(paramType));
  TSQLDBParam& p = CheckParam(param, paramType, paramIn);
  // Only the first valueCount texts are kept.
  p.VArray.assign(values.begin(), values.begin() + valueCount);
  fParamsArrayCount = valueCount;
}

// Forgets the bound parameters and the array length; the slots are kept and cleared when they are
// bound again.
void TSQLDBStatementWithParams::Reset() {
  TSQLDBStatement::Reset();
  fParamCount = 0;
  fParamsArrayCount = 0;
}

void TSQLDBStatementWithParams::AddParamValueAsText(int param, TTextWriter& dest,
                                                    int maxCharCount) {
  // Parameters outside 1..fParamCount write nothing.
  if (param < 1 || param > fParamCount) return;
  const TSQLDBParam& p = fParams[param - 1];
  // Texts longer than maxCharCount are cut and followed by "..."; zero or a negative count means
  // no limit.
  auto addCut = [&](std::string_view text) {
    if (maxCharCount > 0 && text.size() > static_cast<size_t>(maxCharCount)) {
      dest.AddString(text.substr(0, maxCharCount));
      dest.AddNoJSONEscape("...", 3);
    } else {
      dest.AddString(text);
    }
  };
  switch (p.VType) {
    case ftNull: dest.AddNoJSONEscape("NULL", 4); break;
    case ftInt64: dest.Add(p.VInt64); break;
    case ftDouble: dest.AddDouble(std::bit_cast<double>(p.VInt64)); break;
    case ftCurrency: dest.AddCurr64(p.VInt64); break;
    // Dates and texts are shown quoted. Blobs appear only as the *BLOB* marker, so their bytes are
    // not written into the text.
    case ftDate:
      dest.Add('\'');
      dest.AddDateTime(std::bit_cast<double>(p.VInt64));
      dest.Add('\'');
      break;
    case ftUTF8:
      dest.Add('\'');
      addCut(p.VData);
      dest.Add('\'');
      break;
    case ftBlob: dest.AddNoJSONEscape("*BLOB*", 6); break;
    default: dest.AddNoJSONEscape("???", 3);
  }
}

RawUTF8 TSQLDBStatementWithParams::GetParamValueAsText(int param, int maxCharCount) {
  TTextWriter wr(256);
  AddParamValueAsText(param, wr, maxCharCount);
  return wr.Text();
}

// =============================================================================================
// TSQLDBStatementWithParamsAndColumns

void TSQLDBStatementWithParamsAndColumns::CheckCol(int col) const {
  // Column numbers are 0-based, unlike parameter numbers. The error text goes through
  // StatementErrorMessage, so it may carry the SQL.
  if (col < 0 || col >= fColumnCount)
    throw ESQLDBException(StatementErrorMessage(
        const_cast<TSQLDBStatementWithParamsAndColumns&>(*this),
        FormatUTF8("Invalid call to %.Column*(Col=%)", TFormatArg::ClassName(ClassName()), col)));
}

RawUTF8 TSQLDBStatementWithParamsAndColumns::ColumnName(int col) const {
  CheckCol(col);
  return fColumns[col].ColumnName;
}

int TSQLDBStatementWithParamsAndColumns::ColumnIndex(std::string_view name) const {
  // Names are stored and looked up lowercased, so lookup ignores ASCII case; an unknown name gives
  // -1.
  const auto found = fColumnIndex.find(LowerCaseAscii(name));
  return found == fColumnIndex.end() ? -1 : found->second;
}

TSQLDBFieldType TSQLDBStatementWithParamsAndColumns::ColumnType(int col, int* fieldSize) const {
  CheckCol(col);
  const TSQLDBColumnProperty& c = fColumns[col];
  // A size is reported only for columns whose value is inlined; other columns give 0.
  if (fieldSize != nullptr)
    *fieldSize = c.ColumnValueInlined ? static_cast<int>(c.ColumnValueDBSize) : 0;
  return c.ColumnType;
}

// Names are made unique ignoring ASCII case: an empty name becomes _, a second ID becomes ID_1,
// and a third becomes ID_2.
TSQLDBColumnProperty& TSQLDBStatementWithParamsAndColumns::AddColumn(const RawUTF8& name) {
  RawUTF8 unique = name.empty() ? RawUTF8("_") : name;
  if (fColumnIndex.count(LowerCaseAscii(unique)) != 0) {
    for (int suffix = 1;; suffix++) {
      RawUTF8 candidate = unique + "_" + std::to_string(suffix);
      if (fColumnIndex.count(LowerCaseAscii(candidate)) == 0) {
        unique = std::move(candidate);
        break;
      }
    }
  }
  fColumnIndex[LowerCaseAscii(unique)] = fColumnCount;
  // fColumns only grows. A slot reused after ClearColumns is reset to a default property before
  // the name is set.
  if (static_cast<int>(fColumns.size()) <= fColumnCount) fColumns.resize(fColumnCount + 1);
  fColumns[fColumnCount] = TSQLDBColumnProperty();
  fColumns[fColumnCount].ColumnName = std::move(unique);
  return fColumns[fColumnCount++];
}

void TSQLDBStatementWithParamsAndColumns::ClearColumns() {
  // The column slots are kept for reuse by AddColumn.
  fColumnCount = 0;
  fColumnIndex.clear();
}

// =============================================================================================
// Inlined statements of the connection properties

ISQLDBStatement TSQLDBConnectionProperties::PrepareInlined(const RawUTF8& sql,
                                                           bool expectResults) {
  // Turns each :(value): into a ? parameter, prepares the generic text through
  // NewThreadSafeStatementPrepared, then binds each extracted value by its position from 1. If any
  // value fails to parse, the original text is prepared with nothing bound.
  std::vector<TSQLParamType> types;
  TRawUTF8DynArray values;
  int maxParam = 0;
  std::bitset<64> nulls;
  const RawUTF8 generic = ExtractInlineParameters(sql, types, values, maxParam, nulls);
  ISQLDBStatement stmt = NewThreadSafeStatementPrepared(generic, expectResults, true);
  // If no statement is returned, nothing is bound and null is answered.
  if (!stmt) return nullptr;
  for (int i = 0; i < maxParam; i++) {
    // Null flags are checked first, because a null value leaves its type sptUnknown, which would
    // otherwise reach the throwing default.
    if (i < 64 && nulls.test(i)) {
      stmt->BindNull(i + 1);
      continue;
    }
    switch (types[i]) {
      case sptInteger: stmt->Bind(i + 1, GetInt64(values[i].c_str())); break;
      case sptFloat: stmt->Bind(i + 1, GetExtended(values[i].c_str())); break;
      case sptText: stmt->BindTextU(i + 1, values[i]); break;
      case sptBlob:
        // A blob that decodes to nothing binds a null.
        if (values[i].empty())
          stmt->BindNull(i + 1);
        else
          stmt->BindBlob(i + 1, values[i]);
        break;
      case sptDateTime: stmt->BindDateTime(i + 1, Iso8601ToDateTime(values[i])); break;
      default:
        throw ESQLDBException("%.PrepareInlined: Unrecognized parameter Type[%] = % in \"%\"",
                              TFormatArg::ClassName(ClassNameOf(typeid(*this))), i,
                              static_cast<int>(types[i]), sql);
    }
  }
  return stmt;
}

}  // namespace tarkun
