// The bridge between the SQLite3 engine's virtual-table interface and the framework's
// virtual-table classes: the planning record handed to the engine (TSQLVirtualTablePrepared),
// the abstract table and cursor an implementation derives from, and the module that registers
// an implementation with the REST server's database and routes every engine callback to it.
//
// Contracts:
// - No C++ exception ever crosses an engine callback: each callback catches everything, logs a
//   warning, stores the message as the engine's error text and answers an error code.
// - A cursor error is an error (SQLITE_ERROR with the message), never an end of data.
// - The callbacks run inside the engine, on the thread running the statement, under the
//   database lock that the REST server holds around every local statement.
// - Disconnecting a virtual table (the engine does it on schema resets) frees the table object
//   only: the storage a table uses belongs to the REST server and lives as long as it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "orm/orm.h"
#include "storage/sql_statement.h"

namespace tarkun {

class TSQLRestServerDB;
class TSQLDataBase;
class TSQLVirtualTable;
class TSQLVirtualTableModule;

// ---------------------------------------------------------------------------------------------
// Planning

enum TSQLVirtualTableFeature : uint8_t { vtWrite, vtTransaction, vtSavePoint, vtWhereIDPrepared };
using TSQLVirtualTableFeatures = TFlagSet<TSQLVirtualTableFeature, uint8_t>;

enum TSQLVirtualTableTransaction : uint8_t {
  vttBegin,
  vttSync,
  vttCommit,
  vttRollBack,
  vttSavePoint,
  vttRelease,
  vttRollBackTo
};

enum TSQLVirtualTablePreparedCost : uint8_t {
  costFullScan,
  costScanWhere,
  costSecondaryIndex,
  costPrimaryIndex
};

// The operators a constraint can carry (the numbers are part of the contract).
enum TCompareOperator : uint8_t {
  soEqualTo,
  soNotEqualTo,
  soLessThan,
  soLessThanOrEqualTo,
  soGreaterThan,
  soGreaterThanOrEqualTo,
  soBeginWith,
  soContains,
  soSoundsLikeEnglish,
  soSoundsLikeFrench,
  soSoundsLikeSpanish,
};

// One WHERE constraint. Column: -1 = the row ID, -2 = not usable (ignored).
struct TSQLVirtualTablePreparedConstraint {
  int32_t Column = -2;
  TSQLVar Value;  // VType ftUnknown: no value requested; set to ftNull by Prepare to request it
  TCompareOperator Operation = soEqualTo;
  bool OmitCheck = false;  // the engine need not check the constraint again
};

struct TSQLVirtualTablePreparedOrderBy {
  int32_t Column = 0;
  bool Desc = false;
};

constexpr int kVirtualTableMaxConstraints = 64;

// One planning answer, kept by the engine as its index string (allocated with the engine's
// allocator, freed by the engine). A trivially copyable record.
struct TSQLVirtualTablePrepared {
  int32_t WhereCount = 0;
  int32_t OrderByCount = 0;
  bool OmitOrderBy = false;
  TSQLVirtualTablePreparedCost EstimatedCost = costFullScan;
  int64_t EstimatedRows = 0;
  TSQLVirtualTablePreparedConstraint Where[kVirtualTableMaxConstraints];
  TSQLVirtualTablePreparedOrderBy OrderBy[kVirtualTableMaxConstraints];

  // Exactly one constraint, "row ID = value" (and, after planning, an integer value).
  bool IsWhereIDEquals(bool calledFromPrepare) const;
};

// ---------------------------------------------------------------------------------------------
// Tables and cursors

// What a module declares about the tables it creates.
struct TVirtualTableModuleProperties {
  TSQLVirtualTableFeatures Features;
  const TSQLRecordClass* RecordClass = nullptr;
  RawUTF8 FileExtension;
};

class TSQLVirtualTableCursor;

// One virtual table as the engine sees it. Owned by the engine's table object (freed by the
// disconnect or destroy callback).
class TSQLVirtualTable {
 public:
  // Raises EModelException "Invalid %.Create(%,\"%\")" for a nil module or an empty name.
  TSQLVirtualTable(TSQLVirtualTableModule* module, const RawUTF8& tableName);
  virtual ~TSQLVirtualTable();
  TSQLVirtualTable(const TSQLVirtualTable&) = delete;
  TSQLVirtualTable& operator=(const TSQLVirtualTable&) = delete;

  virtual std::string_view ClassName() const { return "TSQLVirtualTable"; }
  // The planning answer; the base requests the value of a "row ID =" constraint when the module
  // has vtWhereIDPrepared, else plans a full scan. False fails the statement.
  virtual bool Prepare(TSQLVirtualTablePrepared& prepared);
  // "CREATE TABLE <name> (<columns>);" for sqlite3_declare_vtab.
  virtual RawUTF8 Structure();
  virtual bool Drop() { return false; }
  virtual bool Delete(TID rowID) { return false; }
  virtual bool Insert(TID rowID, const std::vector<TSQLVar>& values, TID& insertedRowID) {
    return false;
  }
  virtual bool Update(TID oldRowID, TID newRowID, const std::vector<TSQLVar>& values) {
    return false;
  }
  virtual bool Transaction(TSQLVirtualTableTransaction state, int savePoint);
  virtual bool Rename(const RawUTF8& newName) { return false; }
  // A new cursor on this table.
  virtual std::unique_ptr<TSQLVirtualTableCursor> NewCursor() = 0;

  // "CREATE TABLE <tableName> (<column> <fragment>, ...);" with the SQLite3 column fragments.
  static RawUTF8 StructureFromClass(const TSQLRecordClass& table, const RawUTF8& tableName);

  TSQLVirtualTableModule* Module() const { return fModule; }
  const RawUTF8& TableName() const { return fTableName; }
  const TSQLRecordClass* StaticTable() const { return fStaticTable; }
  int StaticTableIndex() const { return fStaticTableIndex; }

 protected:
  TSQLVirtualTableModule* fModule;  // not owned
  RawUTF8 fTableName;
  const TSQLRecordClass* fStaticTable = nullptr;
  int fStaticTableIndex = -1;
};

// One scan of a virtual table. Used by one engine statement at a time.
class TSQLVirtualTableCursor {
 public:
  explicit TSQLVirtualTableCursor(TSQLVirtualTable& table) : fTable(table) {}
  virtual ~TSQLVirtualTableCursor() = default;
  TSQLVirtualTableCursor(const TSQLVirtualTableCursor&) = delete;
  TSQLVirtualTableCursor& operator=(const TSQLVirtualTableCursor&) = delete;

  // Starts the scan with the planned constraints (values filled); false is an error.
  virtual bool Search(const TSQLVirtualTablePrepared& prepared) = 0;
  virtual bool HasData() = 0;
  // The value of column aColumn (-1 = the row ID); its text or bytes stay valid until the next
  // call on this cursor. False when no value of a known type could be read.
  virtual bool Column(int aColumn, TSQLVar& result) = 0;
  // Moves to the next row; false is an error (the end of data is HasData() false).
  virtual bool Next() = 0;
  // The message of the last failure ("" when none).
  const RawUTF8& LastError() const { return fLastError; }

 protected:
  TSQLVirtualTable& fTable;
  RawUTF8 fLastError;
};

// ---------------------------------------------------------------------------------------------
// Modules

// Creates the table object of a virtual table: (module, table name, column arguments).
using TSQLVirtualTableFactory = std::function<std::unique_ptr<TSQLVirtualTable>(
    TSQLVirtualTableModule& module, const RawUTF8& tableName,
    const std::vector<RawUTF8>& arguments)>;

// One implementation registered with one REST server's database. Owned by that server; the
// engine keeps a pointer to it as the module's client data, so the server keeps it alive until
// its database is closed.
class TSQLVirtualTableModule {
 public:
  // `tableClass`: the implementation's names (its module name is what follows USING).
  TSQLVirtualTableModule(const TSQLVirtualTableClass& tableClass,
                         TVirtualTableModuleProperties properties, TSQLVirtualTableFactory factory,
                         TSQLRestServerDB* server);
  virtual ~TSQLVirtualTableModule() = default;
  TSQLVirtualTableModule(const TSQLVirtualTableModule&) = delete;
  TSQLVirtualTableModule& operator=(const TSQLVirtualTableModule&) = delete;

  // Registers the module with the database's connection (sqlite3_create_module_v2). Raises
  // EBusinessLayerException "aDB=nil at %s.SetDB()" / "fDB<>nil at %s.SetDB()" and
  // ESQLite3Exception when the engine refuses.
  void Attach(TSQLDataBase& db);

  const RawUTF8& ModuleName() const { return fModuleName; }
  const TSQLVirtualTableClass& TableClass() const { return fTableClass; }
  const TVirtualTableModuleProperties& Features() const { return fFeatures; }
  TSQLRestServerDB* Server() const { return fServer; }
  TSQLDataBase* DB() const { return fDB; }
  std::unique_ptr<TSQLVirtualTable> CreateTable(const RawUTF8& tableName,
                                                const std::vector<RawUTF8>& arguments) {
    return fFactory(*this, tableName, arguments);
  }

 private:
  const TSQLVirtualTableClass& fTableClass;
  TVirtualTableModuleProperties fFeatures;
  TSQLVirtualTableFactory fFactory;
  TSQLRestServerDB* fServer;  // not owned; may be null
  RawUTF8 fModuleName;
  TSQLDataBase* fDB = nullptr;  // not owned
  sqlite3_module fModule{};
};

}  // namespace tarkun
