// The model: the record classes served under one root URI, each with the SQL fragments of the
// table as this model sees it (TSQLModelRecordProperties), the case-insensitive table lookup,
// record references and per-table record locks.
//
// Thread safety: a model is built once at start-up and is read-only while requests are served,
// except for the record locks (Lock/UnLock take the model's lock). Registering a table as
// virtual (VirtualTableRegister) happens before the REST server exists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "orm/record.h"

namespace tarkun {

class TSQLDBConnectionProperties;  // the external connection definition (storage layer)

// How a table is stored: in the SQLite3 file, as a full-text or R-tree table, or as a virtual
// table whose module gives the IDs (rCustomForcedID) or lets the engine give them.
enum TSQLRecordVirtualKind : uint8_t {
  rSQLite3,
  rFTS3,
  rFTS4,
  rRTree,
  rCustomForcedID,
  rCustomAutoID,
};

// Stands for a virtual-table implementation class: its name after USING in SQL is its
// ModuleName. The storage layer defines one static instance per implementation.
struct TSQLVirtualTableClass {
  RawUTF8 ClassName;   // "TSQLVirtualTableExternal"
  RawUTF8 ModuleName;  // "External"
};

// The module name of a virtual-table class name: without a leading "TSQLVirtualTable", else
// "TSQLVirtual", else "TSQL" (case-insensitive).
RawUTF8 VirtualTableModuleName(std::string_view className);

// The mapping of a table onto an external database table. Filled by VirtualTableRegister with
// the internal names; the external storage may map names afterwards (MapField).
enum TSQLRecordPropertiesMappingOption : uint8_t {
  rpmAutoMapKeywordFields,
  rpmNoCreateMissingTable,
  rpmNoCreateMissingField,
  rpmMissingFieldNameCaseSensitive,
};
using TSQLRecordPropertiesMappingOptions = TFlagSet<TSQLRecordPropertiesMappingOption, uint8_t>;

struct TSQLModelRecordPropertiesSQL {
  // [withID][withTableName]: the simple column names joined by ","; with the table name each
  // name is prefixed by "<table>."; with the ID the list starts with "ID," (rSQLite3) or
  // "RowID," (every other kind).
  RawUTF8 TableSimpleFields[2][2];
  RawUTF8 SelectAllWithRowID;
  RawUTF8 SelectAllWithID;
  RawUTF8 SelectAllJoined;
  RawUTF8 UpdateSetSimple;  // "name=?,..." of the simple columns of soUpdate
  RawUTF8 UpdateSetAll;     // "name=?,..." of every copiable column
  RawUTF8 InsertSet;        // "name,..." of every copiable column
};

class TSQLRecordPropertiesMapping {
 public:
  TSQLRecordPropertiesMapping() = default;
  // Maps every column to its own name and the row ID to "ID".
  void Init(const TSQLRecordClass& table, const RawUTF8& externalTableName,
            TSQLDBConnectionProperties* connectionProperties,
            TSQLRecordPropertiesMappingOptions options = {});
  // Gives an internal column ("ID"/"RowID" for the row ID) another external name; raises
  // EModelException "%.MapField(\"%\") unknown field" for an unknown column.
  TSQLRecordPropertiesMapping& MapField(std::string_view internalName, const RawUTF8& externalName);
  // The external name of column fieldIndex; -1 gives the row-ID name.
  const RawUTF8& FieldNameByIndex(int fieldIndex) const;
  // The external name of an internal column name (or the row ID); "" when unknown.
  RawUTF8 InternalToExternal(std::string_view internalName) const;
  // Comma-separated internal names to external names; "" when one is unknown.
  RawUTF8 InternalCSVToExternalCSV(std::string_view csv, std::string_view sep = ",",
                                   std::string_view sepEnd = "") const;
  // -1 for the row ID, the column index, or -2 when no column has that external name.
  int ExternalToInternalIndex(std::string_view externalName) const;
  void AppendFieldName(int fieldIndex, RawUTF8& text) const;
  bool IsEmpty() const { return fTable == nullptr; }

  TSQLDBConnectionProperties* ConnectionProperties = nullptr;  // not owned
  RawUTF8 TableName;
  RawUTF8 RowIDFieldName = "ID";
  std::vector<RawUTF8> ExtFieldNames;
  TSQLModelRecordPropertiesSQL SQL;       // computed with the external names
  TSQLFieldBits FieldNamesMatchInternal;  // bit 0 = the ID, bit i+1 = column i
  TSQLRecordPropertiesMappingOptions Options;

 private:
  void ComputeSQL();
  const TSQLRecordClass* fTable = nullptr;
};

// One table as one model sees it.
class TSQLModelRecordProperties {
 public:
  TSQLModelRecordProperties(TSQLModel& model, const TSQLRecordClass& table, int tableIndex);
  TSQLModelRecordProperties(const TSQLModelRecordProperties&) = delete;
  TSQLModelRecordProperties& operator=(const TSQLModelRecordProperties&) = delete;

  TSQLRecordProperties& Props;  // the class's metadata (process-wide)
  TSQLRecordVirtualKind Kind = rSQLite3;
  TSQLModel& Model;
  int TableIndex;
  TSQLModelRecordPropertiesSQL SQL;
  TSQLRecordPropertiesMapping ExternalDB;
  bool NoCreateMissingTable = false;

  // Changes the kind and recomputes TableSimpleFields and the SELECT texts; raises
  // EModelException "SetKind(%)" when the fragments do not match the class's lists.
  void SetKind(TSQLRecordVirtualKind kind);
  // "SELECT <fields> FROM <table>[ WHERE <where>]"; "*" selects the simple columns with ID.
  RawUTF8 SQLFromSelectWhere(std::string_view selectFields, std::string_view sqlWhere) const;
};

// One entry of the model's record references: a column of TableIndex referring to FieldTable.
struct TSQLModelRecordReference {
  int TableIndex;
  const TSQLPropInfo* FieldType;
  const TSQLRecordClass* FieldTable;
  int FieldTableIndex;  // -2 when FieldTable is not in the model
  bool CascadeDelete;
};

// The record locks of one table: 0 marks a free slot.
struct TSQLLocks {
  int Count = 0;
  std::vector<TID> IDs;
  std::vector<int64_t> Ticks64s;
};

enum TSQLRestModelMatch : uint8_t { rmNoMatch, rmMatchExact, rmMatchWithCaseChange };

// The tables served under one root. Owned by the program's entry point.
class TSQLModel {
 public:
  // Raises EModelException "% for \"%\" has too many Tables: %>%" past 256 tables, the metadata
  // errors of the classes, and "%.Root=\"%\" contains URI unfriendly chars" for a bad root. An
  // empty root leaves the model without one.
  TSQLModel(std::vector<const TSQLRecordClass*> tables, std::string_view root = "root");
  ~TSQLModel();
  TSQLModel(const TSQLModel&) = delete;
  TSQLModel& operator=(const TSQLModel&) = delete;

  const std::vector<const TSQLRecordClass*>& Tables() const { return fTables; }
  int TablesMax() const { return static_cast<int>(fTables.size()) - 1; }
  const RawUTF8& Root() const { return fRoot; }
  const RawUTF8& RootUpper() const { return fRootUpper; }
  // Same checks as the constructor.
  void SetRoot(std::string_view root);

  TSQLModelRecordProperties& TableProps(int tableIndex) const { return *fTableProps[tableIndex]; }
  // The table's model properties; raises as GetTableIndexExisting.
  TSQLModelRecordProperties& GetTableProps(const TSQLRecordClass* table) const;

  // -1 when not in the model.
  int GetTableIndex(const TSQLRecordClass* table) const;
  int GetTableIndex(const TSQLRecordClass& table) const { return GetTableIndex(&table); }
  // By table name, case-insensitively (binary search).
  int GetTableIndex(std::string_view sqlTableName) const;
  // The first table whose class is `table` or derives from it; -1 when none.
  int GetTableIndexInheritsFrom(const TSQLRecordClass* table) const;
  // Raises EModelException "aTable=nil for % \"%\"" or "% should be part of the % \"%\"".
  int GetTableIndexExisting(const TSQLRecordClass* table) const;
  const TSQLRecordClass* Table(std::string_view sqlTableName) const;

  // ID * 64 + table index; 0 for an ID not above 0 or a table index above 63.
  int64_t RecordReference(const TSQLRecordClass* table, TID id) const;
  const std::vector<TSQLModelRecordReference>& RecordReferences() const {
    return fRecordReferences;
  }

  TSQLRestModelMatch URIMatch(std::string_view uri) const;
  RawUTF8 GetURI(const TSQLRecordClass* table) const;
  RawUTF8 GetURIID(const TSQLRecordClass* table, TID id) const;

  // CREATE TABLE / CREATE VIRTUAL TABLE of a table; raises EModelException "No registered
  // module for %" or "Virtual % class % should have published properties" for virtual tables.
  RawUTF8 GetSQLCreate(int tableIndex) const;
  // ALTER TABLE ... ADD COLUMN of one column; "" for a non-column or a virtual table's column.
  RawUTF8 GetSQLAddField(int tableIndex, int fieldIndex) const;

  // Makes a table virtual: false for a missing class; raises for a class outside the model and
  // "Invalid %.VirtualTableRegister(%) call: impossible to set class as virtual" for full-text
  // and R-tree tables.
  bool VirtualTableRegister(const TSQLRecordClass* table, const TSQLVirtualTableClass* module,
                            const RawUTF8& externalTableName = "",
                            TSQLDBConnectionProperties* externalDB = nullptr);
  const TSQLVirtualTableClass* VirtualTableModule(int tableIndex) const;

  // Record locks (thread-safe).
  bool Lock(int tableIndex, TID id);
  bool UnLock(int tableIndex, TID id);
  bool UnLock(const TSQLRecordClass* table, TID id);
  bool IsLocked(int tableIndex, TID id) const;

  // Replaces the collation of every column of one kind in every table.
  void SetCustomCollationForAll(TSQLFieldType kind, const RawUTF8& collation);

 private:
  std::vector<const TSQLRecordClass*> fTables;
  RawUTF8 fRoot;
  RawUTF8 fRootUpper;
  std::vector<std::unique_ptr<TSQLModelRecordProperties>> fTableProps;
  std::vector<RawUTF8> fSortedTablesName;  // as declared, sorted ASCII case-insensitively
  std::vector<int> fSortedTablesNameIndex;
  std::vector<const TSQLVirtualTableClass*> fVirtualTableModule;  // not owned; static
  std::vector<TSQLModelRecordReference> fRecordReferences;
  RawUTF8 fCustomCollationForAll[SQLFIELDTYPE_COUNT];
  mutable std::mutex fLocksLock;
  std::vector<TSQLLocks> fLocks;  // guarded by fLocksLock; created on the first lock
};

}  // namespace tarkun
