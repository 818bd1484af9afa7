// The model of tables under one root, its per-table SQL fragments and external mappings.
#include "orm/model.h"

#include <algorithm>
#include <chrono>

#include "core/core.h"

namespace tarkun {

namespace {

// Removes at most one trailing comma, so a list built as "a,b," becomes "a,b", and an empty list
// stays empty; every fragment builder below relies on this after appending "name," per column.
void DropLastComma(RawUTF8& s) {
  if (!s.empty() && s.back() == ',') s.pop_back();
}

// Accepts only ASCII letters, digits, space and the marks - . / _ ~; SetRoot rejects a root
// holding any other byte.
bool IsUriFriendly(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

RawUTF8 VirtualTableModuleName(std::string_view className) {
  // Prefixes are tried longest first, so "TSQLVirtualTableExternal" gives "External"; with "TSQL"
  // tried first it would give "VirtualTableExternal". A name with none of the prefixes comes back
  // unchanged.
  for (std::string_view prefix : {"TSQLVIRTUALTABLE", "TSQLVIRTUAL", "TSQL"})
    if (IdemPChar(className, prefix)) return RawUTF8(className.substr(prefix.size()));
  return RawUTF8(className);
}

// ---------------------------------------------------------------------------------------------
// TSQLRecordPropertiesMapping

void TSQLRecordPropertiesMapping::Init(const TSQLRecordClass& table,
                                       const RawUTF8& externalTableName,
                                       TSQLDBConnectionProperties* connectionProperties,
                                       TSQLRecordPropertiesMappingOptions options) {
  // fTable must be set before ComputeSQL or MapField run; MapField raises while it is still null,
  // so Init has to come first.
  fTable = &table;
  ConnectionProperties = connectionProperties;
  TableName = externalTableName.empty() ? table.SQLTableName() : externalTableName;
  RowIDFieldName = "ID";
  Options = options;
  const TSQLRecordProperties& props = table.RecordProps();
  ExtFieldNames.clear();
  FieldNamesMatchInternal.reset();
  // Bit 0 stands for the row ID, which starts as "ID" and so matches its internal name.
  FieldNamesMatchInternal.set(0);
  for (int i = 0; i < props.Fields.Count(); ++i) {
    ExtFieldNames.push_back(props.Fields[i].Name);
    // Every column starts under its own name, so its bit i+1 is set; a column whose bit would
    // reach MAX_SQLFIELDS gets no bit at all.
    if (i + 1 < MAX_SQLFIELDS) FieldNamesMatchInternal.set(i + 1);
  }
  ComputeSQL();
}

TSQLRecordPropertiesMapping& TSQLRecordPropertiesMapping::MapField(std::string_view internalName,
                                                                   const RawUTF8& externalName) {
  if (!fTable)
    throw EModelException("%.MapField(\"%\") unknown field", "TSQLRecordPropertiesMapping",
                          internalName);
  // Both "ID" and "RowID" rename the row ID, and its match bit stays set only when the new name is
  // still "ID" (case-insensitively).
  if (IdemPropNameU(internalName, "ID") || IdemPropNameU(internalName, "RowID")) {
    RowIDFieldName = externalName;
    FieldNamesMatchInternal.set(0, IdemPropNameU(externalName, "ID"));
  } else {
    const int i = fTable->RecordProps().Fields.IndexByName(internalName);
    if (i < 0)
      throw EModelException("%.MapField(\"%\") unknown field", fTable->Name(), internalName);
    // Column i of Fields is also slot i of ExtFieldNames, since Init pushed one name per field in
    // the same order.
    ExtFieldNames[i] = externalName;
    if (i + 1 < MAX_SQLFIELDS)
      FieldNamesMatchInternal.set(i + 1, IdemPropNameU(externalName, internalName));
  }
  // Every rename rebuilds all SQL fragments, so several MapField calls in a chain each pay for a
  // full rebuild.
  ComputeSQL();
  return *this;
}

void TSQLRecordPropertiesMapping::ComputeSQL() {
  const TSQLRecordProperties& props = fTable->RecordProps();
  // Builds the four [withID][withTable] column lists; e.g. TableName "Ext", row ID "ID" and simple
  // columns a, b give [1][1] = "Ext.ID,Ext.a,Ext.b" and [0][0] = "a,b".
  for (int withID = 0; withID < 2; ++withID)
    for (int withTable = 0; withTable < 2; ++withTable) {
      const RawUTF8 prefix = withTable ? TableName + "." : RawUTF8();
      RawUTF8 s;
      if (withID) s = prefix + RowIDFieldName + ",";
      for (const TSQLPropInfo* f : props.SimpleFields)
        s += prefix + ExtFieldNames[f->PropertyIndex] + ",";
      DropLastComma(s);
      SQL.TableSimpleFields[withID][withTable] = s;
    }
  SQL.InsertSet.clear();
  SQL.UpdateSetAll.clear();
  SQL.UpdateSetSimple.clear();
  for (const TSQLPropInfo* f : props.CopiableFields) {
    const RawUTF8& name = ExtFieldNames[f->PropertyIndex];
    SQL.InsertSet += name + ",";
    SQL.UpdateSetAll += name + "=?,";
    // UpdateSetSimple keeps only the copiable columns that are also flagged in
    // SimpleFieldsBits[soUpdate].
    if (props.SimpleFieldsBits[soUpdate].test(f->PropertyIndex))
      SQL.UpdateSetSimple += name + "=?,";
  }
  DropLastComma(SQL.InsertSet);
  DropLastComma(SQL.UpdateSetAll);
  DropLastComma(SQL.UpdateSetSimple);
  // Uses the [withID][withoutTable] list, so the SELECT starts with the mapped row-ID name, e.g.
  // "SELECT ID,a,b FROM Ext".
  SQL.SelectAllWithRowID = "SELECT " + SQL.TableSimpleFields[1][0] + " FROM " + TableName;
  SQL.SelectAllWithID = SQL.SelectAllWithRowID;
}

const RawUTF8& TSQLRecordPropertiesMapping::FieldNameByIndex(int fieldIndex) const {
  // Any out-of-range index, -1 included, yields the row-ID name rather than failing.
  if (fieldIndex < 0 || fieldIndex >= static_cast<int>(ExtFieldNames.size())) return RowIDFieldName;
  return ExtFieldNames[fieldIndex];
}

RawUTF8 TSQLRecordPropertiesMapping::InternalToExternal(std::string_view internalName) const {
  if (IdemPropNameU(internalName, "ID") || IdemPropNameU(internalName, "RowID"))
    return RowIDFieldName;
  // Only the row ID can be resolved before Init; every other name gives "" until a table is set.
  if (!fTable) return RawUTF8();
  const int i = fTable->RecordProps().Fields.IndexByName(internalName);
  return i < 0 ? RawUTF8() : ExtFieldNames[i];
}

// E.g. "ID,Name" with the row ID kept as "ID" and Name mapped to "FullName" gives "ID,FullName";
// sepEnd is appended only to a non-empty result.
RawUTF8 TSQLRecordPropertiesMapping::InternalCSVToExternalCSV(std::string_view csv,
                                                              std::string_view sep,
                                                              std::string_view sepEnd) const {
  RawUTF8 r;
  while (!csv.empty()) {
    const size_t comma = csv.find(',');
    const RawUTF8 ext = InternalToExternal(csv.substr(0, comma));
    // One unknown name empties the whole result, not just that entry; an empty element such as the
    // one after a trailing comma is looked up as "" too.
    if (ext.empty()) return RawUTF8();
    if (!r.empty()) r += sep;
    r += ext;
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  if (!r.empty()) r += sepEnd;
  return r;
}

int TSQLRecordPropertiesMapping::ExternalToInternalIndex(std::string_view externalName) const {
  // The row ID is tested first, so a column sharing the row ID's external name is reported as -1.
  if (IdemPropNameU(externalName, RowIDFieldName)) return -1;
  for (size_t i = 0; i < ExtFieldNames.size(); ++i)
    if (IdemPropNameU(ExtFieldNames[i], externalName)) return static_cast<int>(i);
  return -2;
}

void TSQLRecordPropertiesMapping::AppendFieldName(int fieldIndex, RawUTF8& text) const {
  text += FieldNameByIndex(fieldIndex);
}

// ---------------------------------------------------------------------------------------------
// TSQLModelRecordProperties

TSQLModelRecordProperties::TSQLModelRecordProperties(TSQLModel& model, const TSQLRecordClass& table,
                                                     int tableIndex)
    : Props(table.RecordProps()), Model(model), TableIndex(tableIndex) {
  // Fills TableSimpleFields and the SELECT texts for a plain SQLite3 table before the per-column
  // loop; VirtualTableRegister may later switch the kind.
  SetKind(rSQLite3);
  for (int i = 0; i < Props.Fields.Count(); ++i) {
    if (!Props.CopiableFieldsBits.test(i)) continue;
    const RawUTF8& name = Props.Fields[i].Name;
    SQL.UpdateSetAll += name + "=?,";
    SQL.InsertSet += name + ",";
    if (Props.SimpleFieldsBits[soUpdate].test(i)) SQL.UpdateSetSimple += name + "=?,";
    // A unique column gets a uniqueness validator, and a text one a trim filter first, so leading
    // or trailing spaces cannot make two values look different.
    if (Props.IsUniqueFieldsBits.test(i)) {
      const TSQLFieldType k = Props.Fields[i].SQLFieldType;
      if (k == sftAnsiText || k == sftUTF8Text) Props.AddFilterOrValidate(i, fkTrim);
      Props.AddFilterOrValidate(i, fkValidateUnique);
    }
  }
  DropLastComma(SQL.UpdateSetAll);
  DropLastComma(SQL.InsertSet);
  DropLastComma(SQL.UpdateSetSimple);

  // SelectAllJoined is built only for classes with joined fields and stays empty otherwise.
  if (!Props.JoinedFields.empty()) {
    const RawUTF8& t = Props.SQLTableName;
    RawUTF8 s = FormatUTF8("SELECT %.RowID as `%.RowID`,", t, t);
    for (const TSQLPropInfo* f : Props.SimpleFields)
      if (f->SQLFieldType != sftID) s += FormatUTF8("%.% as `%.%`,", t, f->Name, t, f->Name);
    for (const TSQLPropInfoRTTIID* j : Props.JoinedFields) {
      const RawUTF8& alias = j->Name;
      s += FormatUTF8("%.RowID as `%.RowID`,", alias, alias);
      for (const TSQLPropInfo* f : j->RefersTo->RecordProps().SimpleFields)
        if (f->SQLFieldType != sftID)
          s += FormatUTF8("%.% as `%.%`,", alias, f->Name, alias, f->Name);
    }
    DropLastComma(s);
    s += " FROM " + t;
    // Each joined field's own name serves as the alias of the referenced table, joined on its
    // value to that table's RowID, so rows without a match still appear.
    for (const TSQLPropInfoRTTIID* j : Props.JoinedFields)
      s += FormatUTF8(" LEFT JOIN % AS % ON %.%=%.RowID", j->RefersTo->SQLTableName(), j->Name, t,
                      j->Name, j->Name);
    SQL.SelectAllJoined = s;
  }
  // Models of the same classes may be built and freed on several threads at once.
  std::lock_guard<std::recursive_mutex> guard(Props.Lock);
  // Props is shared by every model built over this class; Model lists them and ModelMax is its
  // last index.
  Props.Model.push_back(&model);
  Props.ModelMax = static_cast<int>(Props.Model.size()) - 1;
}

void TSQLModelRecordProperties::SetKind(TSQLRecordVirtualKind kind) {
  Kind = kind;
  // The plain SQLite3 kind names the row ID "ID"; every other kind names it "RowID".
  const char* idName = kind == rSQLite3 ? "ID" : "RowID";
  const RawUTF8& table = Props.SQLTableName;
  for (int withID = 0; withID < 2; ++withID)
    for (int withTable = 0; withTable < 2; ++withTable) {
      const RawUTF8 prefix = withTable ? table + "." : RawUTF8();
      RawUTF8 s;
      if (withID) s = prefix + idName + ",";
      for (const TSQLPropInfo* f : Props.SimpleFields) s += prefix + f->Name + ",";
      DropLastComma(s);
      SQL.TableSimpleFields[withID][withTable] = s;
    }
  // The list without ID and table name must equal the class's own no-row-ID list; any difference
  // raises instead of leaving mismatched fragments.
  if (SQL.TableSimpleFields[0][0] != Props.SQLTableSimpleFieldsNoRowID)
    throw EModelException("SetKind(%)", Props.Table->Name());
  SQL.SelectAllWithRowID = SQLFromSelectWhere("*", "");
  SQL.SelectAllWithID = SQL.SelectAllWithRowID;
  // Skips "SELECT " (7 chars); if the list starts with RowID, erasing "Row" turns "SELECT RowID,a
  // FROM T" into "SELECT ID,a FROM T".
  if (IdemPChar(std::string_view(SQL.SelectAllWithID).substr(7), "ROWID"))
    SQL.SelectAllWithID.erase(7, 3);
}

RawUTF8 TSQLModelRecordProperties::SQLFromSelectWhere(std::string_view selectFields,
                                                      std::string_view sqlWhere) const {
  RawUTF8 r = "SELECT ";
  if (selectFields == "*")
    r += SQL.TableSimpleFields[1][0];
  else
    r += selectFields;
  r += " FROM ";
  r += Props.SQLTableName;
  if (sqlWhere.empty()) return r;
  // A where text starting with one of these keywords (case-insensitively) is appended after a
  // space without WHERE, e.g. "ORDER BY Name" gives "SELECT ... FROM T ORDER BY Name"; anything
  // else, e.g. "Name=?", follows " WHERE ".
  for (std::string_view clause : {"ORDER BY ", "GROUP BY ", "LIMIT ", "OFFSET ", "LEFT ", "RIGHT ",
                                  "INNER ", "OUTER ", "JOIN "})
    if (IdemPChar(sqlWhere, clause)) {
      r += ' ';
      r += sqlWhere;
      return r;
    }
  r += " WHERE ";
  r += sqlWhere;
  return r;
}

// ---------------------------------------------------------------------------------------------
// TSQLModel

TSQLModel::TSQLModel(std::vector<const TSQLRecordClass*> tables, std::string_view root) {
  // Checked before any table is touched, so an oversized list registers nothing with any class.
  if (tables.size() > MAX_SQLTABLES)
    throw EModelException("% for \"%\" has too many Tables: %>%", "TSQLModel", root,
                          static_cast<int>(tables.size()), MAX_SQLTABLES);
  fTables = std::move(tables);
  try {
    for (size_t i = 0; i < fTables.size(); ++i) {
      // A null class raises here; the catch below then unregisters the tables already built.
      if (!fTables[i]) throw EModelException("TSQLRecordProperties.Create(nil)");
      fTableProps.push_back(
          std::make_unique<TSQLModelRecordProperties>(*this, *fTables[i], static_cast<int>(i)));
    }
    std::vector<int> order(fTables.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // The stable sort keeps declaration order among names equal case-insensitively, and uses the
    // same StrIComp order that the binary search in GetTableIndex relies on.
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
      return StrIComp(fTables[a]->SQLTableName(), fTables[b]->SQLTableName()) < 0;
    });
    for (int i : order) {
      fSortedTablesName.push_back(fTables[i]->SQLTableName());
      fSortedTablesNameIndex.push_back(i);
    }
    for (size_t t = 0; t < fTables.size(); ++t) {
      const TSQLRecordProperties& props = fTableProps[t]->Props;
      for (int f = 0; f < props.Fields.Count(); ++f) {
        const TSQLPropInfo& info = props.Fields[f];
        const TSQLRecordClass* referred = nullptr;
        if (info.SQLFieldType == sftID)
          referred = static_cast<const TSQLPropInfoRTTIID&>(info).RefersTo;
        else if (info.SQLFieldType == sftRecord)
          referred = fTables[t];  // the value carries its own table index
        if (!referred) continue;
        const int index = GetTableIndex(referred);
        // A reference to a class outside this model is kept with index -2.
        fRecordReferences.push_back(
            {static_cast<int>(t), &info, referred, index < 0 ? -2 : index, false});
      }
    }
    SetRoot(root);
  } catch (...) {
    // The destructor does not run when a constructor throws, so this model must be removed from
    // each class's Model list here, or those lists would keep a pointer to a dead object.
    for (auto& p : fTableProps) {
      std::lock_guard<std::recursive_mutex> guard(p->Props.Lock);
      auto& models = p->Props.Model;
      models.erase(std::remove(models.begin(), models.end(), this), models.end());
      p->Props.ModelMax = static_cast<int>(models.size()) - 1;
    }
    throw;
  }
}

TSQLModel::~TSQLModel() {
  // Removes only this model from each class's list, leaving other models over the same classes
  // registered.
  for (auto& p : fTableProps) {
    std::lock_guard<std::recursive_mutex> guard(p->Props.Lock);
    auto& models = p->Props.Model;
    models.erase(std::remove(models.begin(), models.end(), this), models.end());
    p->Props.ModelMax = static_cast<int>(models.size()) - 1;
  }
}

void TSQLModel::SetRoot(std::string_view root) {
  for (char c : root)
    if (!IsUriFriendly(c))
      throw EModelException("%.Root=\"%\" contains URI unfriendly chars", "TSQLModel", root);
  // Characters are checked before the trailing slash is dropped, so "api/" is accepted and stored
  // as "api"; an empty root stays empty.
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  fRoot = RawUTF8(root);
  fRootUpper = UpperCaseU(root);
}

TSQLModelRecordProperties& TSQLModel::GetTableProps(const TSQLRecordClass* table) const {
  // Raises for a null class or one outside the model, so the returned reference is always into
  // fTableProps.
  return *fTableProps[GetTableIndexExisting(table)];
}

int TSQLModel::GetTableIndex(const TSQLRecordClass* table) const {
  if (!table) return -1;
  for (size_t i = 0; i < fTables.size(); ++i)
    if (fTables[i] == table) return static_cast<int>(i);
  return -1;
}

int TSQLModel::GetTableIndex(std::string_view sqlTableName) const {
  if (sqlTableName.empty()) return -1;
  // Binary search over the sorted names; with equal names the one found is mapped back to its
  // declaration index through fSortedTablesNameIndex.
  int lo = 0, hi = static_cast<int>(fSortedTablesName.size()) - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = StrIComp(fSortedTablesName[mid], sqlTableName);
    if (c == 0) return fSortedTablesNameIndex[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

int TSQLModel::GetTableIndexInheritsFrom(const TSQLRecordClass* table) const {
  if (!table) return -1;
  for (size_t i = 0; i < fTables.size(); ++i)
    if (fTables[i]->InheritsFrom(*table)) return static_cast<int>(i);
  return -1;
}

int TSQLModel::GetTableIndexExisting(const TSQLRecordClass* table) const {
  if (!table) throw EModelException("aTable=nil for % \"%\"", "TSQLModel", fRoot);
  const int i = GetTableIndex(table);
  if (i < 0)
    throw EModelException("% should be part of the % \"%\"", table->Name(), "TSQLModel", fRoot);
  return i;
}

const TSQLRecordClass* TSQLModel::Table(std::string_view sqlTableName) const {
  const int i = GetTableIndex(sqlTableName);
  return i < 0 ? nullptr : fTables[i];
}

int64_t TSQLModel::RecordReference(const TSQLRecordClass* table, TID id) const {
  // A non-positive ID returns 0 before the table is checked, so such a call never raises.
  if (id <= 0) return 0;
  const int i = GetTableIndexExisting(table);
  // The table index takes the low 6 bits; e.g. ID 5 in table 3 gives (5 << 6) + 3 = 323, and index
  // 64 and above cannot fit.
  if (i > 63) return 0;
  return (static_cast<int64_t>(id) << 6) + i;
}

TSQLRestModelMatch TSQLModel::URIMatch(std::string_view uri) const {
  // A model with an empty root never matches any URI.
  if (fRoot.empty() || uri.empty()) return rmNoMatch;
  const size_t n = fRoot.size();
  if (!IdemPChar(uri, fRootUpper)) return rmNoMatch;
  // With root "root", "root", "root/People" and "root?x" pass while "rootx" fails; then
  // "ROOT/People" passes the upper-case check but differs in case, giving rmMatchWithCaseChange.
  if (uri.size() > n && uri[n] != '/' && uri[n] != '?') return rmNoMatch;
  return uri.substr(0, n) == fRoot ? rmMatchExact : rmMatchWithCaseChange;
}

RawUTF8 TSQLModel::GetURI(const TSQLRecordClass* table) const {
  RawUTF8 r = fRoot;
  r += '/';
  // With a null class the result is just "<root>/".
  if (table) r += table->SQLTableName();
  return r;
}

RawUTF8 TSQLModel::GetURIID(const TSQLRecordClass* table, TID id) const {
  // E.g. root "root", table "People" and ID 42 give "root/People/42".
  return GetURI(table) + "/" + std::to_string(id);
}

RawUTF8 TSQLModel::GetSQLCreate(int tableIndex) const {
  if (tableIndex < 0 || tableIndex > TablesMax()) return RawUTF8();
  const TSQLModelRecordProperties& t = *fTableProps[tableIndex];
  const TSQLRecordProperties& props = t.Props;
  RawUTF8 r;
  // Only the two custom virtual kinds take this branch; full-text and R-tree kinds fall to the
  // CREATE TABLE branch below.
  if (t.Kind == rCustomForcedID || t.Kind == rCustomAutoID) {
    const TSQLVirtualTableClass* module = VirtualTableModule(tableIndex);
    if (!module) throw EModelException("No registered module for %", props.Table->Name());
    if (props.Fields.Count() == 0)
      throw EModelException("Virtual % class % should have published properties",
                            module->ModuleName, props.Table->Name());
    r = "CREATE VIRTUAL TABLE " + props.SQLTableName + " USING " + module->ModuleName + "(";
    for (int i = 0; i < props.Fields.Count(); ++i) {
      const RawUTF8 fragment = props.SQLFieldTypeToSQL(i);
      if (!fragment.empty()) r += props.Fields[i].Name + fragment;
    }
  } else {
    r = "CREATE TABLE " + props.SQLTableName + "(ID INTEGER PRIMARY KEY AUTOINCREMENT, ";
    for (int i = 0; i < props.Fields.Count(); ++i) {
      RawUTF8 fragment = props.SQLFieldTypeToSQL(i);
      if (fragment.empty()) continue;
      // " UNIQUE" goes in before the fragment's last two characters, so a fragment ending in ", "
      // keeps its separator after the keyword.
      if (props.IsUniqueFieldsBits.test(i)) fragment.insert(fragment.size() - 2, " UNIQUE");
      r += props.Fields[i].Name + fragment;
    }
  }
  // Strips the last separator; a table without columns gives "CREATE TABLE T(ID INTEGER PRIMARY
  // KEY AUTOINCREMENT);".
  if (r.size() >= 2 && r.compare(r.size() - 2, 2, ", ") == 0) r.resize(r.size() - 2);
  r += ");";
  return r;
}

RawUTF8 TSQLModel::GetSQLAddField(int tableIndex, int fieldIndex) const {
  if (tableIndex < 0 || tableIndex > TablesMax()) return RawUTF8();
  const TSQLModelRecordProperties& t = *fTableProps[tableIndex];
  if (t.Kind != rSQLite3) return RawUTF8();  // virtual tables cannot be altered
  return t.Props.SQLAddField(fieldIndex);
}

bool TSQLModel::VirtualTableRegister(const TSQLRecordClass* table,
                                     const TSQLVirtualTableClass* module,
                                     const RawUTF8& externalTableName,
                                     TSQLDBConnectionProperties* externalDB) {
  if (!table) return false;
  const int i = GetTableIndexExisting(table);
  TSQLModelRecordProperties& t = *fTableProps[i];
  // A plain table becomes rCustomAutoID, which recomputes its fragments with "RowID"; registering
  // an already virtual table again keeps its kind.
  switch (t.Kind) {
    case rSQLite3:
      t.SetKind(rCustomAutoID);
      break;
    case rCustomForcedID:
    case rCustomAutoID:
      break;
    default:
      throw EModelException(
          "Invalid %.VirtualTableRegister(%) call: impossible to set class as virtual", "TSQLModel",
          table->Name());
  }
  // Resets the external mapping to the internal names, so any MapField calls must follow
  // registration.
  t.ExternalDB.Init(*table, externalTableName, externalDB);
  // The module list grows only on the first registration, so VirtualTableModule gives null for
  // every index until then.
  if (fVirtualTableModule.size() < fTables.size()) fVirtualTableModule.resize(fTables.size());
  fVirtualTableModule[i] = module;
  return true;
}

const TSQLVirtualTableClass* TSQLModel::VirtualTableModule(int tableIndex) const {
  if (tableIndex < 0 || tableIndex >= static_cast<int>(fVirtualTableModule.size())) return nullptr;
  return fVirtualTableModule[tableIndex];
}

bool TSQLModel::Lock(int tableIndex, TID id) {
  if (id == 0 || tableIndex < 0 || tableIndex > TablesMax()) return false;
  std::lock_guard<std::mutex> guard(fLocksLock);
  // The per-table lock lists are created on the first lock, one per table.
  if (fLocks.empty()) fLocks.resize(fTables.size());
  TSQLLocks& locks = fLocks[tableIndex];
  int slot = -1;
  // An ID already locked refuses the lock; the first free slot (ID 0) below Count is remembered
  // for reuse.
  for (int i = 0; i < locks.Count; ++i) {
    if (locks.IDs[i] == id) return false;
    if (locks.IDs[i] == 0 && slot < 0) slot = i;
  }
  if (slot < 0) {
    slot = locks.Count++;
    if (static_cast<size_t>(slot) >= locks.IDs.size()) {
      // Slots grow 512 at a time, and Ticks64s is kept the same length so both vectors share slot
      // indexes.
      locks.IDs.resize(locks.IDs.size() + 512, 0);
      locks.Ticks64s.resize(locks.IDs.size(), 0);
    }
  }
  locks.IDs[slot] = id;
  // Records when the lock was taken, in the tick count returned by GetTickCount64.
  locks.Ticks64s[slot] = GetTickCount64();
  return true;
}

bool TSQLModel::UnLock(int tableIndex, TID id) {
  if (id == 0 || tableIndex < 0 || tableIndex > TablesMax()) return false;
  std::lock_guard<std::mutex> guard(fLocksLock);
  if (fLocks.empty()) return false;
  TSQLLocks& locks = fLocks[tableIndex];
  for (int i = 0; i < locks.Count; ++i)
    if (locks.IDs[i] == id) {
      locks.IDs[i] = 0;
      // Count shrinks only when the last slot is freed, so inner free slots stay inside Count and
      // are reused by Lock.
      if (i == locks.Count - 1) --locks.Count;
      return true;
    }
  return false;
}

// A class outside the model gives index -1 and so returns false instead of raising.
bool TSQLModel::UnLock(const TSQLRecordClass* table, TID id) {
  return UnLock(GetTableIndex(table), id);
}

bool TSQLModel::IsLocked(int tableIndex, TID id) const {
  if (id == 0 || tableIndex < 0 || tableIndex > TablesMax()) return false;
  std::lock_guard<std::mutex> guard(fLocksLock);
  if (fLocks.empty()) return false;
  const TSQLLocks& locks = fLocks[tableIndex];
  for (int i = 0; i < locks.Count; ++i)
    if (locks.IDs[i] == id) return true;
  return false;
}

void TSQLModel::SetCustomCollationForAll(TSQLFieldType kind, const RawUTF8& collation) {
  // Unknown, sftMany and out-of-range kinds are ignored without a change.
  if (kind >= SQLFIELDTYPE_COUNT || kind == sftUnknown || kind == sftMany) return;
  fCustomCollationForAll[kind] = collation;
  // Props is the class metadata shared with every other model over that class, so the new
  // collation is seen by all of them.
  for (auto& p : fTableProps) p->Props.SetCustomCollationForAll(kind, collation);
}

}  // namespace tarkun
