// The restricted SELECT parser. It reads the text through a NUL-terminated pointer and never
// steps over the terminating zero byte, so any byte sequence is either parsed or refused.
//
// Beyond the grammar itself the parser refuses a few texts that it would otherwise accept while
// misreading them; refusing is harmless (the local engine then runs the statement) whereas an
// acceptance makes a storage paste the value texts into its own SQL:
//   - select items not separated by exactly one comma ("name userid" is an alias without AS,
//     not two columns), a comma before FROM;
//   - a condition missing after WHERE, AND, OR, NOT or "(" (the dangling part would be dropped);
//   - unbalanced parentheses around conditions, a second NOT on one condition;
//   - an empty value, an unterminated inlined-parameter marker ":(" ... "):";
//   - an unquoted value that is not one literal token (only letters, digits, "_", ".", "+",
//     "-", "?", ":" and non-ASCII bytes, and no "--" comment opener);
//   - a quoted value holding a backslash, which some external databases read as an escape;
//   - anything but blanks and ";" after a ";" that ends the statement;
//   - LIMIT, OFFSET or an added constant that do not fit in 32 bits.
#include "storage/select_parser.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/core.h"

namespace tarkun {

namespace {

bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
}




void AddJSONString(RawUTF8& dest, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  dest += '"';
  for (char c : text) {
    switch (c) {
      case '\b':
        dest += "\\b";
        break;
      case '\t':
        dest += "\\t";
        break;
      case '\n':
        dest += "\\n";
        break;
      case '\f':
        dest += "\\f";
        break;
      case '\r':
        dest += "\\r";
        break;
      case '"':
        dest += "\\\"";
        break;
      case '\\':
        dest += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 32) {
          dest += "\\u00";
          dest += kHex[(c >> 4) & 15];
          dest += kHex[c & 15];
        } else {
          dest += c;
        }
    }
  }
  dest += '"';
}

// A JSON number: optional "-", digits (no leading zero before another digit), optional
// fraction, optional exponent, nothing else.
bool IsJSONNumber(std::string_view t, bool& isInteger) {
  size_t i = 0;
  isInteger = true;
  if (i < t.size() && t[i] == '-') i++;
  if (i >= t.size() || !IsDigit(t[i])) return false;
  if (t[i] == '0' && i + 1 < t.size() && IsDigit(t[i + 1])) return false;
  while (i < t.size() && IsDigit(t[i])) i++;
  if (i < t.size() && t[i] == '.') {
    isInteger = false;
    i++;
    if (i >= t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) i++;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    isInteger = false;
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    if (i >= t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) i++;
  }
  return i == t.size();
}

// An unquoted value read as JSON: numbers become numbers, true/false booleans, null null, and
// anything else stays text.
TQorValueVariant UnquotedToVariant(const RawUTF8& text) {
  if (text == "null") return nullptr;
  if (text == "true") return true;
  if (text == "false") return false;
  bool isInteger;
  if (IsJSONNumber(text, isInteger)) {
    if (isInteger) {
      errno = 0;
      char* end;
      const long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) return static_cast<int64_t>(v);
    }
    return std::strtod(text.c_str(), nullptr);
  }
  return text;
}

// Optional sign, optional spaces, digits up to the first non-digit; 32-bit without overflow
// check (wraps), 0 without digits.
int32_t GetInteger32(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsBlank(t[i])) i++;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    negative = t[i] == '-';
    i++;
    while (i < t.size() && t[i] == ' ') i++;
  }
  uint32_t v = 0;
  while (i < t.size() && IsDigit(t[i])) v = v * 10 + static_cast<uint32_t>(t[i++] - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

bool IsUnquotedValueChar(char c) {
  return IsIdentChar(c) || c == '.' || c == '+' || c == '-' || c == '?' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct TParsedValue {
  RawUTF8 Value;
  RawUTF8 ValueSQL;
  int32_t ValueInteger = 0;
  TQorValueVariant ValueVariant;
};

class TSelectParser {
 public:
  TSelectParser(const char* sql, const TQorGetFieldIndex& getFieldIndex)
      : P(sql), fGetFieldIndex(getFieldIndex) {}

  const char* P;  // current position; never moves past the terminating zero byte

  void SkipBlanks() {
    while (IsBlank(*P)) P++;
  }

  // Reads an identifier, skipping blanks and ";" before and after it; fIdentEnd is left just
  // after its last character.
  std::string_view GetIdentifier() {
    while (IsBlank(*P) || *P == ';') P++;
    const char* start = P;
    while (IsIdentChar(*P)) P++;
    fIdentEnd = P;
    std::string_view ident(start, static_cast<size_t>(P - start));
    while (IsBlank(*P) || *P == ';') P++;
    return ident;
  }

  // 0 for the row ID, i + 1 for class column i, -1 otherwise.
  int32_t FieldIndex(std::string_view ident) const {
    if (ident.empty()) return -1;
    if (SameTextAscii(ident, "ID") || SameTextAscii(ident, "RowID")) return 0;
    if (!fGetFieldIndex) return -1;
    const int index = fGetFieldIndex(ident);
    return index < 0 ? -1 : index + 1;
  }

  // Digits only; false without a digit or when the value does not fit in 32 bits.
  bool ReadCardinal(uint32_t& value) {
    if (!IsDigit(*P)) return false;
    uint64_t v = 0;
    while (IsDigit(*P)) {
      v = v * 10 + static_cast<uint64_t>(*P++ - '0');
      if (v > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
  }

  // A signed constant: "+" or "-", optional spaces, digits; 0 and 32-bit overflow fail.
  bool ReadAddedConstant(int32_t& value) {
    const bool negative = *P == '-';
    P++;
    while (*P == ' ') P++;
    uint32_t magnitude;
    if (!ReadCardinal(magnitude) || magnitude == 0) return false;
    if (magnitude > (negative ? 2147483648u : 2147483647u)) return false;
    value = negative ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
    return true;
  }

  // One select item: a column or a function call, an added constant, an alias.
  bool ParseSelectItem(TQorTableStatementSelect& item, int32_t& functionCount) {
    const std::string_view ident = GetIdentifier();
    item.Field = FieldIndex(ident);
    if (item.Field < 0) {
      if (ident.empty() || *P != '(') return false;
      functionCount++;
      item.FunctionName.assign(ident);
      P++;
      SkipBlanks();
      if (*P == '*' && SameTextAscii(ident, "COUNT")) {
        item.FunctionKnown = funcCountStar;
        item.Field = 0;
        P++;
        SkipBlanks();
      } else {
        item.Field = FieldIndex(GetIdentifier());
        if (item.Field < 0) return false;
        if (SameTextAscii(ident, "DISTINCT"))
          item.FunctionKnown = funcDistinct;
        else if (SameTextAscii(ident, "MAX"))
          item.FunctionKnown = funcMax;
      }
      if (*P != ')') return false;
      P++;
      SkipBlanks();
    }
    if (*P == '+' || *P == '-') {
      if (!ReadAddedConstant(item.ToBeAdded)) return false;
      SkipBlanks();
    }
    if (IdemPChar(P, "AS ")) {
      P += 3;
      const std::string_view alias = GetIdentifier();
      if (alias.empty()) return false;
      item.Alias.assign(alias);
    }
    return true;
  }

  // One value: an optional inlined-parameter marker around a quoted string, NULL or a literal.
  bool ReadValue(TParsedValue& v) {
    SkipBlanks();
    const char* start = P;
    const bool inlined = P[0] == ':' && P[1] == '(';
    if (inlined) {
      P += 2;
      SkipBlanks();
    }
    if (*P == '\'' || *P == '"') {
      const char quote = *P++;
      RawUTF8 text;
      for (;;) {
        if (*P == 0 || *P == '\\') return false;
        if (*P == quote) {
          if (P[1] != quote) break;
          P++;
        }
        text += *P++;
      }
      P++;
      v.ValueVariant = text;
      v.Value = std::move(text);
    } else if (IdemPChar(P, "NULL") && (IsBlank(P[4]) || P[4] == ';')) {
      P += 4;
      v.Value = "null";
      v.ValueVariant = nullptr;
    } else {
      const char* valueStart = P;
      while (*P != 0 && !IsBlank(*P) && *P != ')' && *P != ',' && *P != ';') {
        if (!IsUnquotedValueChar(*P) || (P[0] == '-' && P[1] == '-')) return false;
        P++;
      }
      if (P == valueStart) return false;
      v.Value.assign(valueStart, static_cast<size_t>(P - valueStart));
      v.ValueVariant = UnquotedToVariant(v.Value);
      v.ValueInteger = GetInteger32(v.Value);
    }
    if (inlined) {
      SkipBlanks();
      if (P[0] != ')' || P[1] != ':') return false;
      P += 2;
    }
    v.ValueSQL.assign(start, static_cast<size_t>(P - start));
    return true;
  }

  // The operator after a column, then its value; P is just after the column name.
  bool ParseOperatorAndValue(TQorTableStatementWhere& w) {
    switch (*P) {
      case '=':
        w.Operator = opEqualTo;
        P++;
        break;
      case '<':
        if (P[1] == '>') {
          w.Operator = opNotEqualTo;
          P += 2;
        } else if (P[1] == '=') {
          w.Operator = opLessThanOrEqualTo;
          P += 2;
        } else {
          w.Operator = opLessThan;
          P++;
        }
        break;
      case '>':
        if (P[1] == '=') {
          w.Operator = opGreaterThanOrEqualTo;
          P += 2;
        } else {
          w.Operator = opGreaterThan;
          P++;
        }
        break;
      default: {
        const std::string_view word = GetIdentifier();
        if (SameTextAscii(word, "LIKE")) {
          w.Operator = opLike;
        } else if (SameTextAscii(word, "IN")) {
          w.Operator = opIn;
          return ParseInList(w);
        } else if (SameTextAscii(word, "IS")) {
          const char* start = P;
          std::string_view next = GetIdentifier();
          if (SameTextAscii(next, "NOT")) {
            w.Operator = opIsNotNull;
            w.Value = "not null";
            next = GetIdentifier();
          } else {
            w.Operator = opIsNull;
            w.Value = "null";
          }
          if (!SameTextAscii(next, "NULL")) return false;
          w.ValueSQL.assign(start, static_cast<size_t>(fIdentEnd - start));
          return true;
        } else {
          return false;
        }
      }
    }
    TParsedValue v;
    if (!ReadValue(v)) return false;
    w.Value = std::move(v.Value);
    w.ValueSQL = std::move(v.ValueSQL);
    w.ValueInteger = v.ValueInteger;
    w.ValueVariant = std::move(v.ValueVariant);
    return true;
  }

  // "(" value {"," value} ")": ValueSQL is the whole parenthesised list as written, Value the
  // JSON array of the values.
  bool ParseInList(TQorTableStatementWhere& w) {
    SkipBlanks();
    if (*P != '(') return false;
    const char* start = P++;
    RawUTF8 json = "[";
    for (;;) {
      TParsedValue v;
      if (!ReadValue(v)) return false;
      if (std::holds_alternative<RawUTF8>(v.ValueVariant)) {
        AddJSONString(json, v.Value);
      } else {
        json += v.Value;  // numbers, true, false and null are valid JSON as written
      }
      SkipBlanks();
      if (*P == ',') {
        json += ',';
        P++;
        continue;
      }
      if (*P != ')') return false;
      P++;
      break;
    }
    json += ']';
    w.Value = std::move(json);
    w.ValueSQL.assign(start, static_cast<size_t>(P - start));
    return true;
  }

  // A function condition "NAME([column,] value)"; P is on its "(".
  bool ParseFunctionCondition(std::string_view name, TQorTableStatementWhere& w) {
    w.FunctionName.reserve(name.size());
    for (char c : name) w.FunctionName += UpCaseAscii(c);
    w.Operator =
        (name.size() > 16 && EndsWithAscii(name, "DynArrayContains")) ? opContains : opFunction;
    P++;
    const char* save = P;
    const int32_t field = FieldIndex(GetIdentifier());
    if (field >= 0 && *P == ',') {
      w.Field = field;
      P++;
    } else {
      w.Field = -1;
      P = save;
    }
    TParsedValue v;
    if (!ReadValue(v)) return false;
    SkipBlanks();
    if (*P != ')') return false;
    P++;
    w.Value = std::move(v.Value);
    w.ValueSQL = std::move(v.ValueSQL);
    w.ValueInteger = v.ValueInteger;
    w.ValueVariant = std::move(v.ValueVariant);
    return true;
  }

  // Reads a "(" or ")" run with its blanks.
  RawUTF8 ReadRun(char paren) {
    RawUTF8 run;
    while (*P == paren || IsBlank(*P)) {
      if (*P == paren) run += paren;
      P++;
    }
    return run;
  }

  // Comma-separated column names (ORDER BY, GROUP BY); an unknown column fails.
  bool ReadFieldList(std::vector<int32_t>& fields) {
    for (;;) {
      const int32_t field = FieldIndex(GetIdentifier());
      if (field < 0) return false;
      fields.push_back(field);
      if (*P != ',') return true;
      P++;
    }
  }

 private:
  const TQorGetFieldIndex& fGetFieldIndex;
  const char* fIdentEnd = nullptr;
};

}  // namespace

TQorGetFieldIndex QorFieldIndexFromNames(std::vector<RawUTF8> names) {
  return [names = std::move(names)](std::string_view name) -> int {
    for (size_t i = 0; i < names.size(); i++)
      if (SameTextAscii(names[i], name)) return static_cast<int>(i);
    return -1;
  };
}

TQorTableStatement::TQorTableStatement(const RawUTF8& sql, const TQorGetFieldIndex& getFieldIndex,
                                       const TQorFieldBits& simpleFieldsBits) {
  if (Parse(sql.c_str(), getFieldIndex, simpleFieldsBits)) fSQLStatement = sql;
}

bool TQorTableStatement::Parse(const char* sql, const TQorGetFieldIndex& getFieldIndex,
                               const TQorFieldBits& simpleFieldsBits) {
  TSelectParser p(sql, getFieldIndex);
  // 1. "SELECT" followed by exactly one blank.
  p.SkipBlanks();
  if (!IdemPChar(p.P, "SELECT ")) return false;
  p.P += 7;
  p.SkipBlanks();

  // 2. The select list.
  std::string_view ident;
  if (*p.P == '*') {
    p.P++;
    fSelect.push_back(TQorTableStatementSelect{});  // the row ID
    for (size_t i = 0; i < simpleFieldsBits.size(); i++)
      if (simpleFieldsBits[i]) {
        TQorTableStatementSelect item;
        item.Field = static_cast<int32_t>(i) + 1;
        fSelect.push_back(item);
      }
    ident = p.GetIdentifier();
  } else {
    TQorTableStatementSelect item;
    if (!p.ParseSelectItem(item, fSelectFunctionCount)) return false;
    fSelect.push_back(std::move(item));
    // Exactly one comma between items, and an item after each comma: "name userid" is an
    // alias written without AS, which must not be read as a second column.
    while (*p.P == ',') {
      p.P++;
      TQorTableStatementSelect next;
      if (!p.ParseSelectItem(next, fSelectFunctionCount)) return false;
      fSelect.push_back(std::move(next));
    }
    ident = p.GetIdentifier();
  }

  // 3. FROM and the table name.
  if (!SameTextAscii(ident, "FROM")) return false;
  const std::string_view table = p.GetIdentifier();
  if (table.empty()) return false;
  fTableName.assign(table);

  // 4. WHERE conditions.
  ident = p.GetIdentifier();
  if (SameTextAscii(ident, "WHERE")) {
    int depth = 0;  // parentheses opened and not yet closed
    bool joinedOR = false;
    for (;;) {
      TQorTableStatementWhere w;
      w.JoinedOR = joinedOR;
      int32_t field;
      for (;;) {
        p.SkipBlanks();
        if (*p.P == '(') {
          w.ParenthesisBefore += p.ReadRun('(');
          fWhereHasParenthesis = true;
        }
        ident = p.GetIdentifier();
        field = p.FieldIndex(ident);
        if (field >= 0 || !SameTextAscii(ident, "NOT")) break;
        if (w.NotClause) return false;  // NOT NOT would be read as a single NOT
        w.NotClause = true;
      }
      depth += static_cast<int>(w.ParenthesisBefore.size());
      if (field < 0) {
        // Not a column: only a function condition may stand here; it ends the list.
        if (ident.empty() || *p.P != '(') return false;
        if (!p.ParseFunctionCondition(ident, w)) return false;
        fWhere.push_back(std::move(w));
        ident = p.GetIdentifier();
        break;
      }
      w.Field = field;
      if (!p.ParseOperatorAndValue(w)) return false;
      p.SkipBlanks();
      w.ParenthesisAfter = p.ReadRun(')');
      depth -= static_cast<int>(w.ParenthesisAfter.size());
      if (depth < 0) return false;
      fWhere.push_back(std::move(w));
      ident = p.GetIdentifier();
      if (SameTextAscii(ident, "OR")) {
        joinedOR = true;
      } else if (SameTextAscii(ident, "AND")) {
        joinedOR = false;
      } else {
        break;
      }
    }
    if (depth != 0) return false;
  }

  // 6. Clauses in any order; the end of the text (blanks and ";" aside) completes the statement.
  for (;;) {
    if (ident.empty()) return *p.P == 0;
    if (SameTextAscii(ident, "LIMIT")) {
      if (!p.ReadCardinal(fLimit)) return false;
    } else if (SameTextAscii(ident, "OFFSET")) {
      if (!p.ReadCardinal(fOffset)) return false;
    } else if (SameTextAscii(ident, "ORDER")) {
      if (!SameTextAscii(p.GetIdentifier(), "BY") || !p.ReadFieldList(fOrderByField)) return false;
      ident = p.GetIdentifier();
      if (SameTextAscii(ident, "DESC")) {
        fOrderByDesc = true;
      } else if (!SameTextAscii(ident, "ASC")) {
        continue;  // not consumed: it starts the next clause
      }
    } else if (SameTextAscii(ident, "GROUP")) {
      if (!SameTextAscii(p.GetIdentifier(), "BY") || !p.ReadFieldList(fGroupByField)) return false;
    } else {
      return false;
    }
    ident = p.GetIdentifier();
  }
}

void TQorTableStatement::SelectFieldBits(TQorFieldBits& fields, bool& withID) const {
  fields.reset();
  withID = false;
  for (const auto& item : fSelect) {
    if (item.Field == 0)
      withID = true;
    else if (item.Field > 0 && item.Field <= static_cast<int32_t>(fields.size()))
      fields.set(static_cast<size_t>(item.Field - 1));
  }
}

}  // namespace tarkun
