// The engine callbacks of the virtual-table bridge. Each one is a plain function placed in the
// module record; each catches every exception, so that none unwinds through the engine.
#include "storage/virtual_table.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "core/core.h"
#include "storage/rest_server_db.h"
#include "storage/sqlite3_db.h"

namespace tarkun {

namespace {

// vt_BestIndex builds the plan in engine-allocated memory and vt_Filter copies it back with
// memcpy, which is only valid for a trivially copyable type.
static_assert(std::is_trivially_copyable_v<TSQLVirtualTablePrepared>,
              "the planning record is handed to the engine as raw bytes");

// The engine's table object followed by our instance.
struct TVirtualTableObject {
  // Base must stay the first member. The engine hands back the address of Base, and InstanceOf
  // casts that address to the enclosing struct.
  sqlite3_vtab Base;
  TSQLVirtualTable* Instance;
};

// Same layout rule as TVirtualTableObject, for cursors: Base first, so the engine's cursor pointer
// can be cast back.
struct TVirtualTableCursorObject {
  sqlite3_vtab_cursor Base;
  TSQLVirtualTableCursor* Instance;
};

TSQLVirtualTable* InstanceOf(sqlite3_vtab* vtab) {
  return reinterpret_cast<TVirtualTableObject*>(vtab)->Instance;
}

TSQLVirtualTableCursor* InstanceOf(sqlite3_vtab_cursor* cursor) {
  return reinterpret_cast<TVirtualTableCursorObject*>(cursor)->Instance;
}

// A refusal: a warning line and the text as the table's error message.
int Notify(sqlite3_vtab* vtab, const RawUTF8& message) {
  TSQLLog::Add()->Log(sllWarning, "%", message);
  // The warning is logged even without a table. The previous zErrMsg is freed before it is
  // replaced, so a message left by an earlier failure does not leak.
  if (vtab != nullptr) {
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
  }
  return SQLITE_ERROR;
}

// Like Notify, except that ExceptionToSqlite3Err chooses the returned code and writes the message
// from the exception.
int NotifyException(sqlite3_vtab* vtab, std::string_view where, const std::exception& e) {
  TSQLLog::Add()->Log(sllWarning, "% %", where, e);
  if (vtab == nullptr) return SQLITE_ERROR;
  return ExceptionToSqlite3Err(e, &vtab->zErrMsg);
}

const char* TransactionName(TSQLVirtualTableTransaction state) {
  static const char* const kNames[] = {"vttBegin",     "vttSync",    "vttCommit",    "vttRollBack",
                                       "vttSavePoint", "vttRelease", "vttRollBackTo"};
  // The state indexes the array directly, so its order must follow the TSQLVirtualTableTransaction
  // enumeration.
  return kNames[state];
}

// Serves as both xCreate and xConnect. aux is the module given to sqlite3_create_module_v2. In
// argv, argv[0] is the module name, argv[1] the database name, argv[2] the table name, and argv[3]
// onward the USING arguments.
int vt_Create(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** ppVTab,
              char** pzErr) {
  auto* module = static_cast<TSQLVirtualTableModule*>(aux);
  *ppVTab = nullptr;
  try {
    // Refuses a call made for another connection or another module name, or one with no table name
    // (argc below 3).
    if (module == nullptr || module->DB() == nullptr || module->DB()->DB() != db || argc < 3 ||
        !IdemPropNameU(argv[0], module->ModuleName())) {
      const RawUTF8 msg = FormatUTF8("vt_Create(%<>%)", argc > 0 ? argv[0] : "",
                                     module ? module->ModuleName() : RawUTF8());
      TSQLLog::Add()->Log(sllWarning, "%", msg);
      *pzErr = sqlite3_mprintf("%s", msg.c_str());
      return SQLITE_ERROR;
    }
    // The record is allocated with sqlite3_malloc because vt_Disconnect releases it with
    // sqlite3_free. Zeroing it leaves zErrMsg null.
    auto* object = static_cast<TVirtualTableObject*>(sqlite3_malloc(sizeof(TVirtualTableObject)));
    if (object == nullptr) return SQLITE_NOMEM;
    std::memset(object, 0, sizeof(*object));
    // The unique_ptr deletes the table when declare_vtab fails or anything throws, up to the
    // release that hands it to object.
    std::unique_ptr<TSQLVirtualTable> table;
    try {
      std::vector<RawUTF8> arguments;
      for (int i = 3; i < argc; ++i) arguments.emplace_back(argv[i]);
      table = module->CreateTable(argv[2], arguments);
      const RawUTF8 structure = table->Structure();
      // The engine learns the columns only from this declared CREATE TABLE. On failure the raw
      // record is freed, and table is deleted by its unique_ptr.
      if (sqlite3_declare_vtab(db, structure.c_str()) != SQLITE_OK) {
        const RawUTF8 msg =
            FormatUTF8("vt_Create(%) declare_vtab(%)", module->ModuleName(), structure);
        TSQLLog::Add()->Log(sllWarning, "%", msg);
        *pzErr = sqlite3_mprintf("%s", msg.c_str());
        sqlite3_free(object);
        return SQLITE_ERROR;
      }
    } catch (const std::exception& e) {
      TSQLLog::Add()->Log(sllWarning, "vt_Create(%) %", argv[2], e);
      sqlite3_free(object);
      return ExceptionToSqlite3Err(e, pzErr);
    }
    // From here the record owns the table instance, and vt_Disconnect deletes it.
    object->Instance = table.release();
    *ppVTab = &object->Base;
    return SQLITE_OK;
  } catch (...) {
    *pzErr = sqlite3_mprintf("vt_Create: unexpected failure");
    return SQLITE_ERROR;
  }
}

// Deletes the instance before freeing the record, because InstanceOf reads through the record. It
// always reports SQLITE_OK.
int vt_Disconnect(sqlite3_vtab* vtab) {
  try {
    delete InstanceOf(vtab);
  } catch (...) {
    // a destructor failure must not reach the engine; the object is freed anyway
  }
  sqlite3_free(vtab->zErrMsg);
  sqlite3_free(vtab);
  return SQLITE_OK;
}

int vt_Destroy(sqlite3_vtab* vtab) {
  try {
    // Drop runs first. When it fails or throws, an error is returned and the table stays
    // connected. Only after success is it disconnected and freed.
    if (!InstanceOf(vtab)->Drop()) return Notify(vtab, "vt_Destroy");
  } catch (const std::exception& e) {
    return NotifyException(vtab, "vt_Destroy", e);
  }
  return vt_Disconnect(vtab);
}

TCompareOperator OperatorOf(unsigned char op, bool& usable) {
  usable = true;
  // usable false means the returned operator must be ignored. MATCH is mapped to soBeginWith.
  switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ:
      return soEqualTo;
    case SQLITE_INDEX_CONSTRAINT_GT:
      return soGreaterThan;
    case SQLITE_INDEX_CONSTRAINT_LE:
      return soLessThanOrEqualTo;
    case SQLITE_INDEX_CONSTRAINT_LT:
      return soLessThan;
    case SQLITE_INDEX_CONSTRAINT_GE:
      return soGreaterThanOrEqualTo;
    case SQLITE_INDEX_CONSTRAINT_MATCH:
      return soBeginWith;
    default:
      // LIKE, GLOB, NE, IS, LIMIT, OFFSET and function constraints are left to the engine.
      usable = false;
      return soEqualTo;
  }
}

int vt_BestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  // Refused when either count exceeds kVirtualTableMaxConstraints, the bound on the plan's Where
  // and OrderBy entries.
  if (info->nOrderBy > kVirtualTableMaxConstraints ||
      info->nConstraint > kVirtualTableMaxConstraints)
    return Notify(vtab, FormatUTF8("nOrderBy=% nConstraint=%", info->nOrderBy, info->nConstraint));
  // The plan is allocated with sqlite3_malloc because the engine frees idxStr itself once
  // needToFreeIdxStr is set. Placement new gives it default values.
  auto* prepared =
      static_cast<TSQLVirtualTablePrepared*>(sqlite3_malloc(sizeof(TSQLVirtualTablePrepared)));
  if (prepared == nullptr) return SQLITE_NOMEM;
  new (prepared) TSQLVirtualTablePrepared();
  try {
    prepared->WhereCount = info->nConstraint;
    prepared->EstimatedCost = costFullScan;
    for (int i = 0; i < info->nConstraint; ++i) {
      // Every constraint starts as ftUnknown, and Prepare marks the ones it takes by changing
      // VType. Column -2 flags an operator this bridge cannot express or a constraint the engine
      // marked unusable.
      TSQLVirtualTablePreparedConstraint& where = prepared->Where[i];
      where.OmitCheck = false;
      where.Value.VType = ftUnknown;
      bool usable = false;
      const TCompareOperator op = OperatorOf(info->aConstraint[i].op, usable);
      if (usable && info->aConstraint[i].usable) {
        where.Column = info->aConstraint[i].iColumn;
        where.Operation = op;
      } else {
        where.Column = -2;
      }
    }
    prepared->OrderByCount = info->nOrderBy;
    for (int i = 0; i < info->nOrderBy; ++i) {
      prepared->OrderBy[i].Column = info->aOrderBy[i].iColumn;
      prepared->OrderBy[i].Desc = info->aOrderBy[i].desc != 0;
    }
    // Prepare sees the constraints in engine order, so a Where index still matches aConstraint
    // here.
    if (!InstanceOf(vtab)->Prepare(*prepared)) {
      sqlite3_free(prepared);
      return Notify(vtab, "vt_BestIndex Prepare()");
    }
    // Moves the accepted constraints to the front and numbers them from 1 in argvIndex, so
    // vt_Filter gets their values in the same order. Example: of three constraints, only 0 and 2
    // are taken. Their argvIndex values are 1 and 2, the old Where[2] moves to Where[1], and
    // WhereCount becomes 2.
    int count = 0;
    for (int i = 0; i < info->nConstraint; ++i) {
      if (prepared->Where[i].Value.VType == ftUnknown) continue;
      if (count != i) prepared->Where[count] = prepared->Where[i];
      ++count;
      info->aConstraintUsage[i].argvIndex = count;
      // Where[count - 1] is the entry just moved, so its OmitCheck tells whether the engine may
      // skip re-testing the constraint.
      info->aConstraintUsage[i].omit = prepared->Where[count - 1].OmitCheck ? 1 : 0;
    }
    prepared->WhereCount = count;
    info->orderByConsumed = prepared->OmitOrderBy ? 1 : 0;
    // kCost is indexed by EstimatedCost, so its four entries must follow the cost enumeration up
    // to costPrimaryIndex. Any larger value is thrown out before indexing.
    static const double kCost[] = {1e10, 1e8, 10, 1};
    if (prepared->EstimatedCost > costPrimaryIndex)
      throw EORMException(RawUTF8("vt_BestIndex: unexpected EstimatedCost"));
    info->estimatedCost = kCost[prepared->EstimatedCost];
    switch (prepared->EstimatedCost) {
      case costFullScan:
        info->estimatedRows = prepared->EstimatedRows;
        break;
      case costScanWhere:
        // A filtered scan reports half the rows Prepare estimated, so 1000 becomes 500.
        info->estimatedRows = prepared->EstimatedRows / 2;
        break;
      case costSecondaryIndex:
        info->estimatedRows = 10;
        break;
      case costPrimaryIndex:
        info->estimatedRows = 1;
        break;
    }
    // The plan travels to vt_Filter as the bytes of idxStr.
    info->idxStr = reinterpret_cast<char*>(prepared);
    info->needToFreeIdxStr = 1;
    return SQLITE_OK;
  } catch (const std::exception& e) {
    sqlite3_free(prepared);
    return NotifyException(vtab, "vt_BestIndex", e);
  } catch (...) {
    sqlite3_free(prepared);
    return Notify(vtab, "vt_BestIndex: unexpected failure");
  }
}

int vt_Open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** ppCursor) {
  // The cursor record follows the table record's rule: it comes from sqlite3_malloc because
  // vt_Close frees it with sqlite3_free. A missing table or a null cursor from NewCursor is
  // reported as a refusal.
  auto* object =
      static_cast<TVirtualTableCursorObject*>(sqlite3_malloc(sizeof(TVirtualTableCursorObject)));
  if (object == nullptr) return SQLITE_NOMEM;
  std::memset(object, 0, sizeof(*object));
  try {
    TSQLVirtualTable* table = InstanceOf(vtab);
    std::unique_ptr<TSQLVirtualTableCursor> cursor = table ? table->NewCursor() : nullptr;
    if (!cursor) {
      sqlite3_free(object);
      return Notify(vtab, "vt_Open");
    }
    object->Instance = cursor.release();
    *ppCursor = &object->Base;
    return SQLITE_OK;
  } catch (const std::exception& e) {
    sqlite3_free(object);
    return NotifyException(vtab, "vt_Open", e);
  }
}

int vt_Close(sqlite3_vtab_cursor* cursor) {
  try {
    // Same order as vt_Disconnect: the instance is deleted first, then the record is freed. It
    // always reports SQLITE_OK.
    delete InstanceOf(cursor);
  } catch (...) {
    // freed anyway; nothing may reach the engine
  }
  sqlite3_free(cursor);
  return SQLITE_OK;
}

// The cursor's own failure text, else the generic one.
int CursorError(sqlite3_vtab_cursor* cursor, const RawUTF8& generic) {
  // Appends the cursor's LastError, when there is one, to the generic text, as in "vt_Next: ...".
  // The error is reported on the table through pVtab.
  const RawUTF8& own = InstanceOf(cursor)->LastError();
  return Notify(cursor->pVtab, own.empty() ? generic : generic + ": " + own);
}

int vt_Filter(sqlite3_vtab_cursor* cursor, int idxNum, const char* idxStr, int argc,
              sqlite3_value** argv) {
  try {
    if (idxStr == nullptr) return Notify(cursor->pVtab, "vt_Filter idxStr=nil");
    // A private copy: the engine shares one plan between the runs of a statement.
    TSQLVirtualTablePrepared prepared;
    // The copy is sound only because of the trivially-copyable assertion above, and only when
    // idxStr is a plan from vt_BestIndex.
    std::memcpy(static_cast<void*>(&prepared), idxStr, sizeof(prepared));
    // argc counts the argvIndex values set in vt_BestIndex, which equals WhereCount after
    // compaction.
    if (prepared.WhereCount != argc)
      return Notify(cursor->pVtab,
                    FormatUTF8("vt_Filter WhereCount=% argc=%", prepared.WhereCount, argc));
    // Values arrive in argvIndex order, so each one lands on its compacted Where entry. Text and
    // blob values point into engine memory, so Search must copy any it keeps.
    for (int i = 0; i < argc; ++i) SQlite3ValueToSQLVar(argv[i], prepared.Where[i].Value);
    if (!InstanceOf(cursor)->Search(prepared)) return CursorError(cursor, "vt_Filter Search()");
    return SQLITE_OK;
  } catch (const std::exception& e) {
    return NotifyException(cursor->pVtab, "vt_Filter", e);
  }
}

int vt_Next(sqlite3_vtab_cursor* cursor) {
  try {
    // Next returning false is an error, not the end of the data. The end is reported by vt_Eof
    // through HasData.
    if (InstanceOf(cursor)->Next()) return SQLITE_OK;
    return CursorError(cursor, "vt_Next");
  } catch (const std::exception& e) {
    return NotifyException(cursor->pVtab, "vt_Next", e);
  }
}

int vt_Eof(sqlite3_vtab_cursor* cursor) {
  try {
    // A throwing HasData counts as the end of data, so the scan stops instead of the exception
    // reaching the engine.
    return InstanceOf(cursor)->HasData() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int vt_Column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int n) {
  try {
    TSQLVar value;
    // A negative n is refused here. The rowid goes through vt_Rowid, which asks Column for index
    // -1.
    if (n >= 0 && InstanceOf(cursor)->Column(n, value) && SQLVarToSQlite3Context(value, context))
      return SQLITE_OK;
    const RawUTF8 msg = FormatUTF8("vt_Column(%) Res=%", n, static_cast<int>(value.VType));
    TSQLLog::Add()->Log(sllWarning, "%", msg);
    // Column failures are reported through the context as the result, not through zErrMsg.
    sqlite3_result_error(context, msg.c_str(), -1);
    return SQLITE_ERROR;
  } catch (const std::exception& e) {
    TSQLLog::Add()->Log(sllWarning, "vt_Column %", e);
    sqlite3_result_error(context, e.what(), -1);
    return SQLITE_ERROR;
  }
}

int vt_Rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  try {
    TSQLVar value;
    // Column -1 yields the rowid, and any numeric or text type is turned into an integer. A double
    // 7.9 truncates to 7, and currency 70000 gives 7.
    if (!InstanceOf(cursor)->Column(-1, value)) return Notify(cursor->pVtab, "vt_Rowid Column");
    switch (value.VType) {
      case ftInt64:
        *rowid = value.VInt64;
        break;
      case ftDouble:
        *rowid = static_cast<int64_t>(value.VDouble);
        break;
      case ftCurrency:
        *rowid = value.VCurrency / 10000;
        break;
      case ftUTF8:
        *rowid = GetInt64(value.VText);
        break;
      default:
        return Notify(cursor->pVtab, FormatUTF8("vt_Rowid Res=%", static_cast<int>(value.VType)));
    }
    return SQLITE_OK;
  } catch (const std::exception& e) {
    return NotifyException(cursor->pVtab, "vt_Rowid", e);
  }
}

// An integer or NULL (0); false for any other type.
bool RowIDArgument(sqlite3_value* value, TID& id) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      id = sqlite3_value_int64(value);
      return true;
    case SQLITE_NULL:
      id = 0;
      return true;
    default:
      return false;
  }
}

int vt_Update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  try {
    // Uses the engine's xUpdate layout. With argc 1, argv[0] is the row to delete. Otherwise
    // argv[0] is the old rowid, argv[1] the new one, and argv[2] onward the column values. More
    // than 1024 arguments are refused.
    if (argc < 1 || argc > 1024) return Notify(vtab, FormatUTF8("vt_Update(argc=%)", argc));
    TID oldID = 0;
    TID newID = 0;
    if (!RowIDArgument(argv[0], oldID) || (argc > 1 && !RowIDArgument(argv[1], newID)))
      return Notify(vtab, "vt_Update(rowid type)");
    TSQLVirtualTable* table = InstanceOf(vtab);
    bool ok;
    if (argc == 1) {
      ok = table->Delete(oldID);
    } else {
      std::vector<TSQLVar> values(static_cast<size_t>(argc - 2));
      for (int i = 2; i < argc; ++i)
        SQlite3ValueToSQLVar(argv[i], values[static_cast<size_t>(i - 2)]);
      // A NULL old rowid reads as 0 through RowIDArgument and selects Insert; any other old rowid
      // selects Update.
      if (oldID != 0) {
        ok = table->Update(oldID, newID, values);
      } else {
        TID inserted = 0;
        ok = table->Insert(newID, values, inserted);
        // The inserted id is written back only on success, as the engine's new rowid.
        if (ok) *rowid = inserted;
      }
    }
    // The message names the old id, or the new id for an insert.
    if (!ok) return Notify(vtab, FormatUTF8("vt_Update(%)", oldID != 0 ? oldID : newID));
    return SQLITE_OK;
  } catch (const std::exception& e) {
    return NotifyException(vtab, "vt_Update", e);
  }
}

int vt_Transaction(sqlite3_vtab* vtab, TSQLVirtualTableTransaction state, int savePoint) {
  try {
    // Each transaction callback goes through here. savePoint is nonzero only for the three
    // savepoint callbacks.
    if (InstanceOf(vtab)->Transaction(state, savePoint)) return SQLITE_OK;
    return Notify(vtab, FormatUTF8("Transaction(%,%)", TransactionName(state), savePoint));
  } catch (const std::exception& e) {
    return NotifyException(vtab, "Transaction", e);
  }
}

int vt_Begin(sqlite3_vtab* vtab) { return vt_Transaction(vtab, vttBegin, 0); }
int vt_Sync(sqlite3_vtab* vtab) { return vt_Transaction(vtab, vttSync, 0); }
int vt_Commit(sqlite3_vtab* vtab) { return vt_Transaction(vtab, vttCommit, 0); }
int vt_Rollback(sqlite3_vtab* vtab) { return vt_Transaction(vtab, vttRollBack, 0); }
int vt_SavePoint(sqlite3_vtab* vtab, int i) { return vt_Transaction(vtab, vttSavePoint, i); }
int vt_Release(sqlite3_vtab* vtab, int i) { return vt_Transaction(vtab, vttRelease, i); }
int vt_RollbackTo(sqlite3_vtab* vtab, int i) { return vt_Transaction(vtab, vttRollBackTo, i); }

int vt_Rename(sqlite3_vtab* vtab, const char* newName) {
  try {
    if (InstanceOf(vtab)->Rename(newName)) return SQLITE_OK;
    return Notify(vtab, FormatUTF8("vt_Rename(%)", newName));
  } catch (const std::exception& e) {
    return NotifyException(vtab, "vt_Rename", e);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Planning

bool TSQLVirtualTablePrepared::IsWhereIDEquals(bool calledFromPrepare) const {
  // Column -1 is the rowid. During planning the value is still ftUnknown, so calledFromPrepare
  // skips the type test. Otherwise the single equality must also carry an integer value.
  return WhereCount == 1 && Where[0].Column == -1 && Where[0].Operation == soEqualTo &&
         (calledFromPrepare || Where[0].Value.VType == ftInt64);
}

// ---------------------------------------------------------------------------------------------
// Tables

TSQLVirtualTable::TSQLVirtualTable(TSQLVirtualTableModule* module, const RawUTF8& tableName)
    : fModule(module), fTableName(tableName) {
  if (module == nullptr || tableName.empty())
    throw EModelException("Invalid %.Create(%,\"%\")", ClassName(),
                          module ? module->ModuleName() : RawUTF8(), tableName);
}

TSQLVirtualTable::~TSQLVirtualTable() = default;

bool TSQLVirtualTable::Prepare(TSQLVirtualTablePrepared& prepared) {
  // With vtWhereIDPrepared, a lone rowid equality is taken: changing VType from ftUnknown to
  // ftNull is what vt_BestIndex counts as accepted, and OmitCheck lets the engine skip re-testing.
  // Anything else is a full scan of a nominal 1000000 rows with no constraint taken.
  if (fModule->Features().Features.Has(vtWhereIDPrepared) && prepared.IsWhereIDEquals(true)) {
    prepared.Where[0].Value.VType = ftNull;
    prepared.Where[0].OmitCheck = true;
    prepared.EstimatedCost = costPrimaryIndex;
    prepared.EstimatedRows = 1;
  } else {
    prepared.EstimatedCost = costFullScan;
    prepared.EstimatedRows = 1000000;
  }
  return true;
}

RawUTF8 TSQLVirtualTable::Structure() {
  // fStaticTable, when set, wins over the module's RecordClass. With neither, the structure is
  // empty, and vt_Create's declare_vtab then refuses the table.
  const TSQLRecordClass* table =
      fStaticTable != nullptr ? fStaticTable : fModule->Features().RecordClass;
  if (table == nullptr) return {};
  return StructureFromClass(*table, fTableName);
}

RawUTF8 TSQLVirtualTable::StructureFromClass(const TSQLRecordClass& table,
                                             const RawUTF8& tableName) {
  const TSQLRecordProperties& props = table.RecordProps();
  RawUTF8 r = "CREATE TABLE " + tableName + " (";
  for (int i = 0; i < props.Fields.Count(); ++i) {
    const RawUTF8 fragment = props.SQLFieldTypeToSQL(i);
    // Each field adds its name and SQL fragment, and a field with an empty fragment is left out.
    if (!fragment.empty()) r += props.Fields[i].Name + fragment;
  }
  // A trailing ", " after the last field is dropped before ");" closes the statement.
  if (r.size() >= 2 && r.compare(r.size() - 2, 2, ", ") == 0) r.resize(r.size() - 2);
  r += ");";
  return r;
}

bool TSQLVirtualTable::Transaction(TSQLVirtualTableTransaction state, int /*savePoint*/) {
  // Read-only modules refuse every step. Writable ones accept all but the two rollbacks, which
  // return false and reach the engine through Notify as errors.
  if (!fModule->Features().Features.Has(vtWrite)) return false;
  switch (state) {
    case vttBegin:
    case vttSync:
    case vttCommit:
    case vttSavePoint:
    case vttRelease:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Modules

TSQLVirtualTableModule::TSQLVirtualTableModule(const TSQLVirtualTableClass& tableClass,
                                               TVirtualTableModuleProperties properties,
                                               TSQLVirtualTableFactory factory,
                                               TSQLRestServerDB* server)
    : fTableClass(tableClass),
      fFeatures(std::move(properties)),
      fFactory(std::move(factory)),
      fServer(server),
      fModuleName(tableClass.ModuleName.empty() ? VirtualTableModuleName(tableClass.ClassName)
                                                : tableClass.ModuleName) {
  // An empty FileExtension defaults to the lowercased module name.
  if (fFeatures.FileExtension.empty()) fFeatures.FileExtension = LowerCaseU(fModuleName);
}

void TSQLVirtualTableModule::Attach(TSQLDataBase& db) {
  // Attach fills the module record and registers it on db. A second Attach throws, because fDB is
  // already set.
  if (db.DB() == nullptr)
    throw EBusinessLayerException("aDB=nil at %.SetDB()", fTableClass.ClassName);
  if (fDB != nullptr) throw EBusinessLayerException("fDB<>nil at %.SetDB()", fTableClass.ClassName);
  // Zeroing leaves every callback not assigned below as null, which the engine reads as an
  // unsupported operation.
  std::memset(&fModule, 0, sizeof(fModule));
  fModule.iVersion = 1;
  fModule.xCreate = vt_Create;
  fModule.xConnect = vt_Create;
  fModule.xBestIndex = vt_BestIndex;
  fModule.xDisconnect = vt_Disconnect;
  fModule.xDestroy = vt_Destroy;
  fModule.xOpen = vt_Open;
  fModule.xClose = vt_Close;
  fModule.xFilter = vt_Filter;
  fModule.xNext = vt_Next;
  fModule.xEof = vt_Eof;
  fModule.xColumn = vt_Column;
  fModule.xRowid = vt_Rowid;
  const TSQLVirtualTableFeatures features = fFeatures.Features;
  // Write callbacks are installed only with vtWrite. Transaction ones also need vtTransaction, and
  // savepoints need version 2 of the record.
  if (features.Has(vtWrite)) {
    fModule.xUpdate = vt_Update;
    fModule.xRename = vt_Rename;
    if (features.Has(vtTransaction)) {
      fModule.xBegin = vt_Begin;
      fModule.xSync = vt_Sync;
      fModule.xCommit = vt_Commit;
      fModule.xRollback = vt_Rollback;
    }
    if (features.Has(vtSavePoint)) {
      fModule.iVersion = 2;
      fModule.xSavepoint = vt_SavePoint;
      fModule.xRelease = vt_Release;
      fModule.xRollbackTo = vt_RollbackTo;
    }
  }
  // Registration runs under the database lock. this is passed as aux, which is how vt_Create
  // receives the module.
  TSQLDataBaseLockGuard lock(db);
  // The module belongs to the server, which outlives its database: no destructor callback.
  const int result =
      sqlite3_create_module_v2(db.DB(), fModuleName.c_str(), &fModule, this, nullptr);
  sqlite3_check(db.DB(), result, "sqlite3_create_module_v2");
  // fDB is set only after sqlite3_check has passed the registration result.
  fDB = &db;
}

}  // namespace tarkun
