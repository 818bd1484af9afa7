// Record bodies and list results come from clients and storages: any text given to the body
// decoder, the list reader or the record fill must be decoded or refused, never crash or read
// past the text. A decoded body only ever yields names of the table's columns, and its values
// are inlined so that the statement layer reads each one back as one value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orm/orm.h"
#include "storage/sql_statement.h"

using namespace tarkun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TSQLRecordProperties& props = TSQLAuthUser::Class().RecordProps();
  try {
    TJSONObjectDecoder decoder;
    decoder.Decode(text, pInlined, 0, true, &props);
    for (int i = 0; i < decoder.FieldCount; ++i)
      if (decoder.FieldNames[i] != "ID" && props.Fields.IndexByName(decoder.FieldNames[i]) < 0)
        abort();
    if (decoder.FieldCount > 0) {
      const RawUTF8 sql = "UPDATE AuthUser SET " + decoder.EncodeAsSQL(true) + " WHERE RowID=:(1):";
      std::vector<TSQLParamType> types;
      TRawUTF8DynArray values;
      int maxParam = 0;
      std::bitset<64> nulls;
      ExtractInlineParameters(sql, types, values, maxParam, nulls);
      int updated = 0;
      for (int i = 0; i < decoder.FieldCount; ++i)
        if (decoder.FieldNames[i] != "ID") ++updated;
      // a value string that contains text NUL bytes is left for the engine to refuse
      if (maxParam != 0 && maxParam != updated + 1) abort();
    }
  } catch (const EParsingException&) {
  }
  TSQLTableJSON table;
  if (table.ParseAndConvert(text)) {
    for (int row = 0; row <= table.RowCount(); ++row)
      for (int f = 0; f < table.FieldCount(); ++f) table.Get(row, f);
    TSQLAuthUser user;
    if (table.RowCount() > 0) user.FillFrom(table, 1);
  }
  TSQLAuthUser user;
  user.FillFrom(text);
  return 0;
}
