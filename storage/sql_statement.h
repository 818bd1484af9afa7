// SQL statements of the connection layer: parameter storage and typed binding (from values,
// SQL literals or JSON texts), inlined ":(value):" parameters, result columns, and the JSON
// writers of result sets. A statement belongs to its connection's thread and takes no lock; it
// is held through ISQLDBStatement / ISQLDBRows (std::shared_ptr).
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base.h"
#include "core/json_types.h"
#include "core/streams.h"
#include "storage/sql_db.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Inlined parameters: ORM SQL carries its values as ":(value):".

enum TSQLParamType : uint8_t { sptUnknown, sptInteger, sptFloat, sptText, sptBlob, sptDateTime };

// Reads one inlined value at p (just after ":("); answers the position after its closing "):",
// or nullptr when the value cannot be read.
const char* SQLParamContent(const char* p, TSQLParamType& paramType, RawUTF8& paramValue,
                            bool& wasNull);

// The generic SQL with "?" in place of each ":(value):", the kind and text of each value, their
// number (maxParam) and the null flags of the first 64. When a value cannot be read the SQL is
// answered unchanged with maxParam 0. `types` and `values` may be longer than maxParam.
RawUTF8 ExtractInlineParameters(std::string_view sql, std::vector<TSQLParamType>& types,
                                TRawUTF8DynArray& values, int& maxParam,
                                std::bitset<64>& nulls);

// ---------------------------------------------------------------------------------------------
// TSQLVar: one typed value that does not own its text or bytes; they belong to the caller
// (often a temporary buffer kept beside the variable) and must outlive every use of it.

enum TSQLVarOption : uint8_t { svoDateWithMS };
using TSQLVarOptions = TFlagSet<TSQLVarOption, uint8_t>;

struct TSQLVar {
  TSQLVarOptions Options;
  TSQLDBFieldType VType = ftUnknown;  // ftNull and ftUnknown carry no value
  union {
    int64_t VInt64;
    double VDouble;
    TDateTime VDateTime;
    int64_t VCurrency;  // amount x 10000
    const char* VText;  // UTF-8, zero-terminated
    const void* VBlob;
  };
  int32_t VBlobLen = 0;

  TSQLVar() : VInt64(0) {}
};

// ---------------------------------------------------------------------------------------------
// Parameters and columns

struct TSQLDBParam {
  RawUTF8 VData;             // text or blob value
  TRawUTF8DynArray VArray;   // array binding: values as SQL literals
  TSQLDBFieldType VType = ftUnknown;
  TSQLDBParamInOutType VInOut = paramIn;
  uint16_t VDBType = 0;      // provider use
  int64_t VInt64 = 0;        // integer, or the bits of a double, currency or date-time
};

enum TSQLDBStatementGetCol : uint8_t {
  colNone, colNull, colWrongType, colDataFilled, colDataTruncated
};

struct TSQLDBColumnProperty {
  RawUTF8 ColumnName;
  intptr_t ColumnAttr = 0;
  TSQLDBFieldType ColumnType = ftUnknown;
  bool ColumnNonNullable = false;
  bool ColumnUnique = false;
  bool ColumnValueInlined = false;
  intptr_t ColumnValueDBSize = 0;
  uint32_t ColumnValueDBCharSet = 0;
  uint16_t ColumnValueDBType = 0;
  uint8_t ColumnValueDBForm = 0;
  TSQLDBStatementGetCol ColumnDataState = colNone;
  uint32_t ColumnDataSize = 0;
};

// ---------------------------------------------------------------------------------------------
// TSQLDBStatement: one SQL statement with bound parameters and a result cursor. Providers
// implement preparation, execution, stepping and column access; the binding from text, the
// JSON writers and the log texts are shared. Parameters and columns are 0-based for columns
// and 1-based for parameters.

class TSQLDBStatement : public std::enable_shared_from_this<TSQLDBStatement> {
 public:
  explicit TSQLDBStatement(TSQLDBConnection& connection);
  virtual ~TSQLDBStatement();
  TSQLDBStatement(const TSQLDBStatement&) = delete;
  TSQLDBStatement& operator=(const TSQLDBStatement&) = delete;

  // -- binding (1-based parameter index first, in/out kind last)
  virtual void BindNull(int param, TSQLDBParamInOutType io = paramIn,
                        TSQLDBFieldType bindType = ftNull) = 0;
  virtual void Bind(int param, int64_t value, TSQLDBParamInOutType io = paramIn) = 0;
  void Bind(int param, int value, TSQLDBParamInOutType io = paramIn) {
    Bind(param, static_cast<int64_t>(value), io);
  }
  virtual void Bind(int param, double value, TSQLDBParamInOutType io = paramIn) = 0;
  virtual void BindDateTime(int param, TDateTime value, TSQLDBParamInOutType io = paramIn) = 0;
  virtual void BindCurrency(int param, TCurrency64 value, TSQLDBParamInOutType io = paramIn) = 0;
  virtual void BindTextU(int param, const RawUTF8& value, TSQLDBParamInOutType io = paramIn) = 0;
  void BindTextP(int param, const char* value, TSQLDBParamInOutType io = paramIn) {
    BindTextU(param, value ? RawUTF8(value) : RawUTF8(), io);
  }
  void BindTextS(int param, const std::string& value, TSQLDBParamInOutType io = paramIn) {
    BindTextU(param, value, io);
  }
  void BindTextW(int param, std::u16string_view value, TSQLDBParamInOutType io = paramIn);
  virtual void BindBlob(int param, const void* data, size_t size,
                        TSQLDBParamInOutType io = paramIn) = 0;
  virtual void BindBlob(int param, const RawUTF8& data, TSQLDBParamInOutType io = paramIn) = 0;
  // A typed variable (its text or bytes are copied).
  void Bind(int param, const TSQLVar& value, TSQLDBParamInOutType io = paramIn);
  // A value that arrives as an SQL literal or a JSON text (see sql_statement.cpp).
  void Bind(int param, TSQLDBFieldType paramType, const RawUTF8& value,
            bool valueAlreadyUnquoted = false, TSQLDBParamInOutType io = paramIn);
  // Parameter i+1 receives params[i].
  void Bind(std::initializer_list<TSQLDBConst> params, TSQLDBParamInOutType io = paramIn);
  // Raises "% does not support CURSOR parameter".
  virtual void BindCursor(int param);
  // Array binding: only for types from ftInt64 up and providers declaring bulk abilities.
  virtual void BindArray(int param, TSQLDBFieldType paramType, const TRawUTF8DynArray& values,
                         int valueCount);
  void BindArray(int param, const std::vector<int64_t>& values);
  void BindArray(int param, const std::vector<double>& values);
  void BindArray(int param, const TRawUTF8DynArray& values);

  // -- execution
  // Strips a final ";" (not after " END"), connects the connection when needed.
  virtual void Prepare(const RawUTF8& sql, bool expectResults = false);
  // Records the connection's last-access time (idle time-out).
  virtual void ExecutePrepared();
  // Prepare, ForceBlobAsNull, ExecutePrepared.
  void Execute(const RawUTF8& sql, bool expectResults);
  // Forgets the inlined SQL text (and the parameters): called before a cached statement is
  // handed out again.
  virtual void Reset();
  void ExecutePreparedAndFetchAllAsJSON(bool expanded, RawUTF8& json);
  virtual int64_t UpdateCount() { return 0; }

  // -- rows (ISQLDBRows)
  virtual bool Step(bool seekFirst = false) = 0;
  int ColumnCount() const { return fColumnCount; }
  virtual RawUTF8 ColumnName(int col) const = 0;
  // -1 when absent (case-insensitive).
  virtual int ColumnIndex(std::string_view name) const = 0;
  virtual TSQLDBFieldType ColumnType(int col, int* fieldSize = nullptr) const = 0;
  virtual bool ColumnNull(int col) = 0;
  virtual int64_t ColumnInt(int col) = 0;
  virtual double ColumnDouble(int col) = 0;
  virtual TDateTime ColumnDateTime(int col) = 0;
  virtual TCurrency64 ColumnCurrency(int col) = 0;
  virtual RawUTF8 ColumnUTF8(int col) = 0;
  virtual RawUTF8 ColumnBlob(int col) = 0;
  RawUTF8 ColumnString(int col) { return ColumnUTF8(col); }
  std::vector<uint8_t> ColumnBlobBytes(int col);
  // 0 for null; the integer; the date as a time-log value; otherwise the text read as
  // ISO 8601.
  TTimeLog ColumnTimestamp(int col);
  // The value as a typed variable; texts and blobs are kept in `temp`.
  void ColumnToSQLVar(int col, TSQLVar& value, RawUTF8& temp);
  // Raises "% does not support CURSOR columns".
  virtual ISQLDBRows ColumnCursor(int col);
  // Accessors by column name (raise as for an index out of range when absent).
  int64_t ColumnInt(std::string_view name) { return ColumnInt(CheckedIndex(name)); }
  double ColumnDouble(std::string_view name) { return ColumnDouble(CheckedIndex(name)); }
  TDateTime ColumnDateTime(std::string_view name) { return ColumnDateTime(CheckedIndex(name)); }
  TTimeLog ColumnTimestamp(std::string_view name) { return ColumnTimestamp(CheckedIndex(name)); }
  TCurrency64 ColumnCurrency(std::string_view name) {
    return ColumnCurrency(CheckedIndex(name));
  }
  RawUTF8 ColumnUTF8(std::string_view name) { return ColumnUTF8(CheckedIndex(name)); }
  RawUTF8 ColumnString(std::string_view name) { return ColumnUTF8(CheckedIndex(name)); }
  RawUTF8 ColumnBlob(std::string_view name) { return ColumnBlob(CheckedIndex(name)); }
  bool ColumnNull(std::string_view name) { return ColumnNull(CheckedIndex(name)); }

  // -- JSON
  // One row: {"name":value,...} expanded, or value,... compact.
  virtual void ColumnsToJSON(TJSONWriter& wr);
  // Every row (from the first with rewindToFirst) into `json`; answers the row count. An
  // expanded result of no row is written in the compact form with "rowCount":0.
  int FetchAllToJSON(TStream& json, bool expanded, bool rewindToFirst = false);
  RawUTF8 FetchAllAsJSON(bool expanded, int* returnedRowCount = nullptr,
                         bool rewindToFirst = false);

  // -- texts for logs and error messages
  // The SQL with each "?" (outside quotes) replaced by its value; a value bound to the
  // PasswordHashHexa column reads "***". Cached until Reset.
  RawUTF8 GetSQLWithInlinedParams();
  virtual RawUTF8 GetParamValueAsText(int param, int maxCharCount = 4096) { return RawUTF8(); }

  // -- state
  bool ForceBlobAsNull() const { return fForceBlobAsNull; }
  void SetForceBlobAsNull(bool value) { fForceBlobAsNull = value; }
  bool ForceDateWithMS() const { return fForceDateWithMS; }
  void SetForceDateWithMS(bool value) { fForceDateWithMS = value; }
  const RawUTF8& SQL() const { return fSQL; }
  bool ExpectResults() const { return fExpectResults; }
  int ParamCount() const { return fParamCount; }
  int CurrentRow() const { return fCurrentRow; }
  int TotalRowsRetrieved() const { return fTotalRowsRetrieved; }
  bool StripSemicolon() const { return fStripSemicolon; }
  void SetStripSemicolon(bool value) { fStripSemicolon = value; }
  TSQLDBConnection& Connection() const { return fConnection; }
  TSQLDBStatement* Instance() { return this; }
  // The statement's class name, as error messages write it.
  RawUTF8 ClassName() const;

 protected:
  // Appends the value of one parameter as log text: NULL, digits, 'text', *BLOB*, ???.
  virtual void AddParamValueAsText(int param, TTextWriter& dest, int maxCharCount) {}
  int CheckedIndex(std::string_view name);

  bool fStripSemicolon = true;
  TSQLDBConnection& fConnection;  // not owned: the connection that created the statement
  RawUTF8 fSQL;
  bool fExpectResults = false;
  int fParamCount = 0;
  int fColumnCount = 0;
  int fTotalRowsRetrieved = 0;
  int fCurrentRow = 0;
  RawUTF8 fSQLWithInlinedParams;
  bool fForceBlobAsNull = false;
  bool fForceDateWithMS = false;
  TSQLDBDefinition fDBMS = dUnknown;
};

// Parameter storage shared by every provider: values are kept unboxed in one 64-bit slot or in
// the text/bytes member, the array grows in place.
class TSQLDBStatementWithParams : public TSQLDBStatement {
 public:
  explicit TSQLDBStatementWithParams(TSQLDBConnection& connection)
      : TSQLDBStatement(connection) {}

  using TSQLDBStatement::Bind;
  using TSQLDBStatement::BindArray;
  using TSQLDBStatement::BindBlob;
  void BindNull(int param, TSQLDBParamInOutType io = paramIn,
                TSQLDBFieldType bindType = ftNull) override;
  void Bind(int param, int64_t value, TSQLDBParamInOutType io = paramIn) override;
  void Bind(int param, double value, TSQLDBParamInOutType io = paramIn) override;
  void BindDateTime(int param, TDateTime value, TSQLDBParamInOutType io = paramIn) override;
  void BindCurrency(int param, TCurrency64 value, TSQLDBParamInOutType io = paramIn) override;
  void BindTextU(int param, const RawUTF8& value, TSQLDBParamInOutType io = paramIn) override;
  void BindBlob(int param, const void* data, size_t size,
                TSQLDBParamInOutType io = paramIn) override;
  void BindBlob(int param, const RawUTF8& data, TSQLDBParamInOutType io = paramIn) override;
  void BindArray(int param, TSQLDBFieldType paramType, const TRawUTF8DynArray& values,
                 int valueCount) override;
  void Reset() override;
  RawUTF8 GetParamValueAsText(int param, int maxCharCount = 4096) override;

  const TSQLDBParam& Param(int param) const { return fParams[param - 1]; }
  int ParamsArrayCount() const { return fParamsArrayCount; }

 protected:
  // Grows the parameters to `param` when needed, sets the type and direction.
  TSQLDBParam& CheckParam(int param, TSQLDBFieldType newType, TSQLDBParamInOutType io);
  void AddParamValueAsText(int param, TTextWriter& dest, int maxCharCount) override;

  std::vector<TSQLDBParam> fParams;  // fParamCount entries are in use
  int fParamsArrayCount = 0;
};

// Column list shared by providers: a case-insensitive name index over the column properties.
class TSQLDBStatementWithParamsAndColumns : public TSQLDBStatementWithParams {
 public:
  using TSQLDBStatementWithParams::TSQLDBStatementWithParams;
  using TSQLDBStatement::ColumnBlob;
  using TSQLDBStatement::ColumnCurrency;
  using TSQLDBStatement::ColumnDateTime;
  using TSQLDBStatement::ColumnDouble;
  using TSQLDBStatement::ColumnInt;
  using TSQLDBStatement::ColumnNull;
  using TSQLDBStatement::ColumnUTF8;

  // Raises "Invalid call to %.Column*(Col=%)" outside 0..count-1.
  RawUTF8 ColumnName(int col) const override;
  int ColumnIndex(std::string_view name) const override;
  TSQLDBFieldType ColumnType(int col, int* fieldSize = nullptr) const override;

 protected:
  // Adds a column; an empty name becomes "_", a repeated one gets "_1", "_2"… appended.
  TSQLDBColumnProperty& AddColumn(const RawUTF8& name);
  void ClearColumns();
  void CheckCol(int col) const;

  std::vector<TSQLDBColumnProperty> fColumns;  // fColumnCount entries
  std::unordered_map<RawUTF8, int> fColumnIndex;  // lower-case name -> index
};

// Raises E with a message about a statement: the statement is the first `%` (by its class
// name); with LogSQLStatementOnException the message gets " - " and the SQL with its values.
RawUTF8 StatementErrorMessage(TSQLDBStatement& statement, const RawUTF8& message);
template <class E = ESQLDBException, typename... Args>
[[noreturn]] void RaiseStatementError(TSQLDBStatement& statement, std::string_view format,
                                      const Args&... args) {
  const RawUTF8 name = statement.ClassName();
  throw E(StatementErrorMessage(statement, FormatUTF8(format, name, args...)));
}

}  // namespace tarkun
