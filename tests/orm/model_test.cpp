// Record metadata and the model: table names, column rules, SQL fragments, JSON of records,
// roots, URI matching, table lookup, references, locks and virtual-table registration.
#include "orm/model.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/people.h"
#include "core/core.h"  // with orm/orm.h: one set of ASCII helpers must serve both
#include "core/json_writer.h"
#include "orm/access_rights.h"
#include "orm/orm.h"
#include "orm/record.h"
#include "storage/sql_db.h"  // the neutral value types by name

namespace tarkun {
namespace {

using vardex::TPeople;

// ---------------------------------------------------------------------------------------------
// Record classes used only by these tests

class TSQLRecordPeopleX : public TSQLRecord {
 public:
  // The only column of this class; the class name gives the table name PeopleX.
  RawUTF8 Name;
  TSQL_RECORD(TSQLRecordPeopleX, TSQLRecord, TSQL_FIELD(Name, sftUTF8Text))
};

// A class with no columns. It serves as a class outside the program's model and, at the end, as a
// virtual table with nothing to create.
class TSQLX : public TSQLRecord {
  TSQL_RECORD(TSQLX, TSQLRecord)
};

// Column names the metadata must refuse.
#define REFUSED_NAME_CLASS(Cls, member)                           \
  class Cls : public TSQLRecord {                                 \
   public:                                                        \
    RawUTF8 member;                                               \
    TSQL_RECORD(Cls, TSQLRecord, TSQL_FIELD(member, sftUTF8Text)) \
  };
// Each expansion declares a one-column class named after its member. from, WHERE, Group, in and As
// are refused whatever their case. form and fromage only look like keywords and are accepted.
REFUSED_NAME_CLASS(TBadFrom, from)
REFUSED_NAME_CLASS(TBadWhere, WHERE)
REFUSED_NAME_CLASS(TBadGroup, Group)
REFUSED_NAME_CLASS(TBadIn, in)
REFUSED_NAME_CLASS(TBadAs, As)
REFUSED_NAME_CLASS(TFineForm, form)  // not a keyword: accepted
REFUSED_NAME_CLASS(TFineFromage, fromage)

// The column name differs from the member name here, to reach "ID", "id" and "RowID".
template <int N>
class TBadIDName : public TSQLRecord {
 public:
  RawUTF8 Value;
  // N picks the column name: 0 gives "ID", 1 gives "id" and 2 gives "RowID". All three clash with
  // the built-in row ID.
  static const char* ColumnName() { return N == 0 ? "ID" : N == 1 ? "id" : "RowID"; }
  // TSQLColumn sets the column name explicitly, where TSQL_FIELD takes it from the member.
  TSQL_RECORD(TBadIDName, TSQLRecord, TSQLColumn<&Self::Value>(ColumnName(), sftUTF8Text))
};

// A text member declared with a kind it cannot hold.
class TBadKind : public TSQLRecord {
 public:
  RawUTF8 Text;
  // A RawUTF8 member declared as sftInteger: building the metadata raises the "Unhandled
  // sftInteger/tkLString" error checked below.
  TSQL_RECORD(TBadKind, TSQLRecord, TSQL_FIELD(Text, sftInteger))
};
class TBadVariant : public TSQLRecord {
 public:
  RawUTF8 Value;
  // The same mismatch with sftVariant, which a RawUTF8 member cannot hold either.
  TSQL_RECORD(TBadVariant, TSQLRecord, TSQL_FIELD(Value, sftVariant))
};
class TTwoVersions : public TSQLRecord {
 public:
  int64_t V1 = 0;
  int64_t V2 = 0;
  // Two record-version columns, where only one is allowed per class.
  TSQL_RECORD(TTwoVersions, TSQLRecord, TSQL_FIELD(V1, sftRecordVersion),
              TSQL_FIELD(V2, sftRecordVersion))
};
class TVoidName : public TSQLRecord {
 public:
  RawUTF8 Value;
  // An explicit empty column name, refused with the void-name error.
  TSQL_RECORD(TVoidName, TSQLRecord, TSQLColumn<&Self::Value>("", sftUTF8Text))
};

// A column added by the class's own registration hook, with no name.
class TCustomVoidName : public TSQLRecord {
 public:
  RawUTF8 Value;
  // The accessor the pushed descriptor uses to reach Value through the base record type.
  static RawUTF8& ValueOf(TSQLRecord& r) { return static_cast<TCustomVoidName&>(r).Value; }
  // Pushes a descriptor with an empty name at position Fields.Count(). Building the metadata must
  // still refuse it, with the same message as TVoidName.
  static void InternalRegisterCustomProperties(TSQLRecordProperties& props) {
    props.Fields.List.push_back(std::make_unique<TSQLPropInfoRTTIRawUTF8>(
        "", sftUTF8Text, TSQLPropInfoAttributes(), 0, props.Fields.Count(), &ValueOf));
  }
  TSQL_RECORD(TCustomVoidName, TSQLRecord)
};

// One column of every kind the descriptors handle.
class TAllKinds : public TSQLRecord {
 public:
  // The columns are numbered 0 to 11 in declaration order, and the tests use them by number: Flag
  // is 2, When 5, Stamp 8, Created 9, Text 10 and Bytes 11.
  int32_t Int = 0;
  int64_t Big = 0;
  bool Flag = false;
  double Real = 0;
  TCurrency64 Money;
  double When = 0;
  int32_t Color = 0;
  int64_t Owner = 0;
  int64_t Stamp = 0;
  int64_t Created = 0;
  RawUTF8 Text;
  RawUTF8 Bytes;
  // Owner is declared as referring to TSQLAuthUser, and Text is marked unique.
  TSQL_RECORD(TAllKinds, TSQLRecord, TSQL_FIELD(Int, sftInteger), TSQL_FIELD(Big, sftInteger),
              TSQL_FIELD(Flag, sftBoolean), TSQL_FIELD(Real, sftFloat),
              TSQL_FIELD(Money, sftCurrency), TSQL_FIELD(When, sftDateTime),
              TSQL_FIELD(Color, sftEnumerate), TSQL_FIELD(Owner, sftID).RefersTo<TSQLAuthUser>(),
              TSQL_FIELD(Stamp, sftModTime), TSQL_FIELD(Created, sftCreateTime),
              TSQL_FIELD(Text, sftUTF8Text).Unique(), TSQL_FIELD(Bytes, sftBlob))
};

// Dynamic-array columns: simple but not small.
class TArrays : public TSQLRecord {
 public:
  std::vector<int64_t> Ints;
  std::vector<RawUTF8> Names;
  std::vector<double> Reals;
  RawUTF8 Label;
  // The Width values 1 and 2 differ. Giving two arrays the same width is refused as a duplicate
  // index, as TDupIndex shows.
  TSQL_RECORD(TArrays, TSQLRecord, TSQL_FIELD(Ints, sftBlobDynArray).Width(1),
              TSQL_FIELD(Names, sftBlobDynArray).Width(2), TSQL_FIELD(Reals, sftBlobDynArray),
              TSQL_FIELD(Label, sftUTF8Text))
};
class TDupIndex : public TSQLRecord {
 public:
  std::vector<int32_t> A;
  std::vector<int32_t> B;
  // Both arrays use width 3, so building raises "dup index 3 for TDupIndex.A and TDupIndex.B".
  TSQL_RECORD(TDupIndex, TSQLRecord, TSQL_FIELD(A, sftBlobDynArray).Width(3),
              TSQL_FIELD(B, sftBlobDynArray).Width(3))
};

// A descendant: the parent's columns come first.
class TPeopleExtra : public TPeople {
 public:
  int32_t Age = 0;
  // Age comes after the parent's four People columns, as the fifth column.
  TSQL_RECORD(TPeopleExtra, TPeople, TSQL_FIELD(Age, sftInteger))
};

// Exactly 64 columns: the most a class may have.
class TWide64 : public TSQLRecord {
 public:
  int32_t c0 = 0;
  int32_t c1 = 0;
  int32_t c2 = 0;
  int32_t c3 = 0;
  int32_t c4 = 0;
  int32_t c5 = 0;
  int32_t c6 = 0;
  int32_t c7 = 0;
  int32_t c8 = 0;
  int32_t c9 = 0;
  int32_t c10 = 0;
  int32_t c11 = 0;
  int32_t c12 = 0;
  int32_t c13 = 0;
  int32_t c14 = 0;
  int32_t c15 = 0;
  int32_t c16 = 0;
  int32_t c17 = 0;
  int32_t c18 = 0;
  int32_t c19 = 0;
  int32_t c20 = 0;
  int32_t c21 = 0;
  int32_t c22 = 0;
  int32_t c23 = 0;
  int32_t c24 = 0;
  int32_t c25 = 0;
  int32_t c26 = 0;
  int32_t c27 = 0;
  int32_t c28 = 0;
  int32_t c29 = 0;
  int32_t c30 = 0;
  int32_t c31 = 0;
  int32_t c32 = 0;
  int32_t c33 = 0;
  int32_t c34 = 0;
  int32_t c35 = 0;
  int32_t c36 = 0;
  int32_t c37 = 0;
  int32_t c38 = 0;
  int32_t c39 = 0;
  int32_t c40 = 0;
  int32_t c41 = 0;
  int32_t c42 = 0;
  int32_t c43 = 0;
  int32_t c44 = 0;
  int32_t c45 = 0;
  int32_t c46 = 0;
  int32_t c47 = 0;
  int32_t c48 = 0;
  int32_t c49 = 0;
  int32_t c50 = 0;
  int32_t c51 = 0;
  int32_t c52 = 0;
  int32_t c53 = 0;
  int32_t c54 = 0;
  int32_t c55 = 0;
  int32_t c56 = 0;
  int32_t c57 = 0;
  int32_t c58 = 0;
  int32_t c59 = 0;
  int32_t c60 = 0;
  int32_t c61 = 0;
  int32_t c62 = 0;
  int32_t c63 = 0;
  // Exactly 64 columns: building succeeds. TWide65 adds a 65th and is refused.
  TSQL_RECORD(TWide64, TSQLRecord, TSQL_FIELD(c0, sftInteger), TSQL_FIELD(c1, sftInteger),
              TSQL_FIELD(c2, sftInteger), TSQL_FIELD(c3, sftInteger), TSQL_FIELD(c4, sftInteger),
              TSQL_FIELD(c5, sftInteger), TSQL_FIELD(c6, sftInteger), TSQL_FIELD(c7, sftInteger),
              TSQL_FIELD(c8, sftInteger), TSQL_FIELD(c9, sftInteger), TSQL_FIELD(c10, sftInteger),
              TSQL_FIELD(c11, sftInteger), TSQL_FIELD(c12, sftInteger), TSQL_FIELD(c13, sftInteger),
              TSQL_FIELD(c14, sftInteger), TSQL_FIELD(c15, sftInteger), TSQL_FIELD(c16, sftInteger),
              TSQL_FIELD(c17, sftInteger), TSQL_FIELD(c18, sftInteger), TSQL_FIELD(c19, sftInteger),
              TSQL_FIELD(c20, sftInteger), TSQL_FIELD(c21, sftInteger), TSQL_FIELD(c22, sftInteger),
              TSQL_FIELD(c23, sftInteger), TSQL_FIELD(c24, sftInteger), TSQL_FIELD(c25, sftInteger),
              TSQL_FIELD(c26, sftInteger), TSQL_FIELD(c27, sftInteger), TSQL_FIELD(c28, sftInteger),
              TSQL_FIELD(c29, sftInteger), TSQL_FIELD(c30, sftInteger), TSQL_FIELD(c31, sftInteger),
              TSQL_FIELD(c32, sftInteger), TSQL_FIELD(c33, sftInteger), TSQL_FIELD(c34, sftInteger),
              TSQL_FIELD(c35, sftInteger), TSQL_FIELD(c36, sftInteger), TSQL_FIELD(c37, sftInteger),
              TSQL_FIELD(c38, sftInteger), TSQL_FIELD(c39, sftInteger), TSQL_FIELD(c40, sftInteger),
              TSQL_FIELD(c41, sftInteger), TSQL_FIELD(c42, sftInteger), TSQL_FIELD(c43, sftInteger),
              TSQL_FIELD(c44, sftInteger), TSQL_FIELD(c45, sftInteger), TSQL_FIELD(c46, sftInteger),
              TSQL_FIELD(c47, sftInteger), TSQL_FIELD(c48, sftInteger), TSQL_FIELD(c49, sftInteger),
              TSQL_FIELD(c50, sftInteger), TSQL_FIELD(c51, sftInteger), TSQL_FIELD(c52, sftInteger),
              TSQL_FIELD(c53, sftInteger), TSQL_FIELD(c54, sftInteger), TSQL_FIELD(c55, sftInteger),
              TSQL_FIELD(c56, sftInteger), TSQL_FIELD(c57, sftInteger), TSQL_FIELD(c58, sftInteger),
              TSQL_FIELD(c59, sftInteger), TSQL_FIELD(c60, sftInteger), TSQL_FIELD(c61, sftInteger),
              TSQL_FIELD(c62, sftInteger), TSQL_FIELD(c63, sftInteger))
};

// One more column through inheritance: 65 in all.
class TWide65 : public TWide64 {
 public:
  int32_t c64 = 0;
  TSQL_RECORD(TWide65, TWide64, TSQL_FIELD(c64, sftInteger))
};

// Expects `body` to raise exception class E with exactly `message`.
template <typename E, typename F>
void ExpectRaise(F body, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(message, e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception class: " << e.what();
  }
}

// The order matters: AuthGroup is index 0, AuthUser 1 and People 2, as the TableProps and
// GetSQLCreate calls below assume.
std::vector<const TSQLRecordClass*> ProgramTables() {
  return {&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TPeople::Class()};
}

// ---------------------------------------------------------------------------------------------
// Table names and column kinds

TEST(RecordMetadata, TableNames) {
  // GetDisplayNameFromClass drops TSQLRecord, in any case, when the name is longer than ten
  // characters. Otherwise it drops TSQL when longer than four, or a TQor prefix, and then an
  // upper-case T. For example, "TSQLRecordPeople" has 16 characters and gives "People", while
  // "TSQLRecord" has exactly ten and gives "Record".
  struct {
    const char* className;
    const char* table;
  } cases[] = {
      {"TSQLAuthGroup", "AuthGroup"},
      {"TSQLAuthUser", "AuthUser"},
      {"TPeople", "People"},
      {"TSQLRecordPeople", "People"},
      {"TSQLX", "X"},
      {"tsqlrecordPeople", "People"},  // prefixes any case
      {"TSQLRecord", "Record"},        // not above ten characters: only TSQL goes
      {"TSQL", "SQL"},                 // not above four characters: only the T goes
      {"TQorThing", "Thing"},
      {"TQor", "Qor"},
      {"Foo", "Foo"},
      {"tPeople", "tPeople"},  // a lower-case t stays
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.table, GetDisplayNameFromClass(c.className)) << c.className;

  EXPECT_EQ("AuthGroup", TSQLAuthGroup::Class().SQLTableName());
  EXPECT_EQ("AuthUser", TSQLAuthUser::Class().SQLTableName());
  EXPECT_EQ("People", TPeople::Class().SQLTableName());
  EXPECT_EQ("PeopleX", TSQLRecordPeopleX::Class().SQLTableName());
  EXPECT_EQ("X", TSQLX::Class().SQLTableName());
  // The table name, upper-cased and followed by a dot.
  EXPECT_EQ("PEOPLE.", TPeople::Class().RecordProps().SQLTableNameUpperWithDot);
}

TEST(RecordMetadata, KindVocabulary) {
  // Each row gives a kind, its name, its SQLite column text with collation and trailing ", ", and
  // its neutral DB type. sftUnknown and sftMany have no SQLite type and are not in
  // COPIABLE_FIELDS.
  struct {
    TSQLFieldType kind;
    const char* name;
    const char* sqlite;
    TSQLDBFieldType db;
  } cases[] = {
      {sftUnknown, "sftUnknown", "", ftUnknown},
      {sftAnsiText, "sftAnsiText", " TEXT COLLATE NOCASE, ", ftUTF8},
      {sftUTF8Text, "sftUTF8Text", " TEXT COLLATE SYSTEMNOCASE, ", ftUTF8},
      {sftInteger, "sftInteger", " INTEGER, ", ftInt64},
      {sftID, "sftID", " INTEGER, ", ftInt64},
      {sftFloat, "sftFloat", " FLOAT, ", ftDouble},
      {sftDateTime, "sftDateTime", " TEXT COLLATE ISO8601, ", ftDate},
      {sftCurrency, "sftCurrency", " FLOAT, ", ftCurrency},
      {sftObject, "sftObject", " TEXT COLLATE BINARY, ", ftUTF8},
      {sftNullable, "sftNullable", " TEXT COLLATE NOCASE, ", ftNull},
      {sftBlob, "sftBlob", " BLOB, ", ftBlob},
      {sftMany, "sftMany", "", ftUnknown},
      {sftDateTimeMS, "sftDateTimeMS", " TEXT COLLATE ISO8601, ", ftDate},
      {sftUnixTime, "sftUnixTime", " INTEGER, ", ftInt64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, SQLFieldTypeName(c.kind));
    EXPECT_EQ(c.sqlite, SQLFieldTypeToSQLite3(c.kind)) << c.name;
    EXPECT_EQ(c.db, SQLFieldTypeToDBField(c.kind)) << c.name;
  }
  EXPECT_FALSE(COPIABLE_FIELDS.Has(sftUnknown));
  EXPECT_FALSE(COPIABLE_FIELDS.Has(sftMany));
  EXPECT_TRUE(COPIABLE_FIELDS.Has(sftBlob));
  EXPECT_TRUE(COPIABLE_FIELDS.Has(sftUnixTime));
}

// ---------------------------------------------------------------------------------------------
// The program's three tables

TEST(RecordMetadata, PeopleFragments) {
  const TSQLRecordProperties& p = TPeople::Class().RecordProps();
  // People has four text columns, numbered 0 to 3, and no blob. So every mask below is 0xF: bits 0
  // to 3.
  ASSERT_EQ(4, p.Fields.Count());
  EXPECT_EQ("userid,name,email,whoupdated", p.SQLTableSimpleFieldsNoRowID);
  EXPECT_EQ("ID,userid,name,email,whoupdated", p.SQLTableRetrieveAllFields);
  EXPECT_EQ("", p.SQLTableUpdateBlobFields);
  EXPECT_EQ("", p.SQLTableRetrieveBlobFields);
  // MainField[0] is the unique column, or -1 when there is none. MainField[1] is the first text
  // column. MainFieldName(true) falls back to that text column when there is no unique one.
  EXPECT_EQ(-1, p.MainField[0]);  // no unique column
  EXPECT_EQ(0, p.MainField[1]);   // userid is the first text column
  EXPECT_EQ("", p.MainFieldName());
  EXPECT_EQ("userid", p.MainFieldName(true));
  EXPECT_FALSE(p.HasNotSimpleFields);
  EXPECT_TRUE(p.IsUniqueFieldsBits.none());
  EXPECT_EQ(0xFu, p.SimpleFieldsBits[soSelect].to_ulong());
  EXPECT_EQ(0xFu, p.SimpleFieldsBits[soUpdate].to_ulong());
  EXPECT_EQ(0xFu, p.SmallFieldsBits.to_ulong());
  EXPECT_EQ(0xFu, p.FieldBits[sftUTF8Text].to_ulong());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, p.Fields[i].FieldWidth);

  // Index 2 is People in ProgramTables.
  TSQLModel model(ProgramTables());
  const TSQLModelRecordProperties& t = model.TableProps(2);
  EXPECT_EQ("userid,name,email,whoupdated", t.SQL.InsertSet);
  EXPECT_EQ("userid=?,name=?,email=?,whoupdated=?", t.SQL.UpdateSetAll);
  EXPECT_EQ("userid=?,name=?,email=?,whoupdated=?", t.SQL.UpdateSetSimple);
  // TableSimpleFields is indexed [with ID][with table prefix]: [1][0] lists ID and the bare names,
  // [1][1] prefixes each with "People.", and [0][1] drops the ID.
  EXPECT_EQ("ID,userid,name,email,whoupdated", t.SQL.TableSimpleFields[1][0]);
  EXPECT_EQ("People.ID,People.userid,People.name,People.email,People.whoupdated",
            t.SQL.TableSimpleFields[1][1]);
  EXPECT_EQ("People.userid,People.name,People.email,People.whoupdated",
            t.SQL.TableSimpleFields[0][1]);
  EXPECT_EQ("SELECT ID,userid,name,email,whoupdated FROM People", t.SQL.SelectAllWithRowID);
  // For a plain table both select forms name the row ID column ID. Once registered as virtual, the
  // RowID form differs.
  EXPECT_EQ("SELECT ID,userid,name,email,whoupdated FROM People", t.SQL.SelectAllWithID);
  EXPECT_EQ("", t.SQL.SelectAllJoined);
  EXPECT_EQ(
      "CREATE TABLE People(ID INTEGER PRIMARY KEY AUTOINCREMENT, userid TEXT COLLATE "
      "SYSTEMNOCASE, name TEXT COLLATE SYSTEMNOCASE, email TEXT COLLATE SYSTEMNOCASE, "
      "whoupdated TEXT COLLATE SYSTEMNOCASE);",
      model.GetSQLCreate(2));
  // GetSQLAddField(table, column) for column 2, email. Column 4 is past the last one (3) and gives
  // "".
  EXPECT_EQ("ALTER TABLE People ADD COLUMN email TEXT COLLATE SYSTEMNOCASE; ",
            model.GetSQLAddField(2, 2));
  EXPECT_EQ("", model.GetSQLAddField(2, 4));
}

TEST(RecordMetadata, AuthTables) {
  const TSQLRecordProperties& g = TSQLAuthGroup::Class().RecordProps();
  // Ident is unique and at index 0, so it is the main field and IsUniqueFieldsBits has only bit 0
  // set. The widths 50 and 1600 are those of columns 0 and 2.
  EXPECT_EQ(0, g.MainField[0]);
  EXPECT_EQ("Ident", g.MainFieldName());
  EXPECT_EQ(50, g.Fields[0].FieldWidth);
  EXPECT_EQ(1600, g.Fields[2].FieldWidth);
  EXPECT_EQ(0x1u, g.IsUniqueFieldsBits.to_ulong());
  // The unique column gets a trim filter and then a uniqueness validator, in that order. Column 1
  // has no filters.
  ASSERT_EQ(2u, g.Filters[0].size());  // trimming filter, then uniqueness validator
  EXPECT_EQ(fkTrim, g.Filters[0][0].Kind);
  EXPECT_EQ(fkValidateUnique, g.Filters[0][1].Kind);
  EXPECT_TRUE(g.Filters[1].empty());

  const TSQLRecordProperties& u = TSQLAuthUser::Class().RecordProps();
  // Columns: LogonName 0, DisplayName 1, PasswordHashHexa 2, GroupRights 3 (an sftID column whose
  // type name is TSQLAuthGroup) and Data 4 (a blob).
  ASSERT_EQ(5, u.Fields.Count());
  EXPECT_EQ("LogonName", u.MainFieldName());
  EXPECT_EQ(sftID, u.Fields[3].SQLFieldType);
  EXPECT_EQ("TSQLAuthGroup", u.Fields[3].GetSQLFieldRTTITypeName());
  EXPECT_EQ(sftBlob, u.Fields[4].SQLFieldType);
  // Data is left out of the simple fields and the small bits, but appears in the retrieve-all list
  // and in the blob update and retrieve lists.
  EXPECT_TRUE(u.HasNotSimpleFields);  // Data is the only blob and is not simple
  EXPECT_EQ(4u, u.SimpleFields.size());
  EXPECT_EQ("LogonName,DisplayName,PasswordHashHexa,GroupRights", u.SQLTableSimpleFieldsNoRowID);
  EXPECT_EQ("ID,LogonName,DisplayName,PasswordHashHexa,GroupRights,Data",
            u.SQLTableRetrieveAllFields);
  EXPECT_EQ("Data=?", u.SQLTableUpdateBlobFields);
  EXPECT_EQ("Data", u.SQLTableRetrieveBlobFields);
  EXPECT_EQ(0xFu, u.SmallFieldsBits.to_ulong());
  ASSERT_EQ(1u, u.JoinedFields.size());
  ASSERT_EQ(2u, u.JoinedFieldsTable.size());
  // Entry 1 of JoinedFieldsTable is the table that GroupRights refers to.
  EXPECT_EQ(&TSQLAuthGroup::Class(), u.JoinedFieldsTable[1]);
  // The blob lookup ignores case ("data" finds Data). It returns null for a column that is not a
  // blob and for an empty name.
  EXPECT_EQ(u.Fields.List[4].get(), u.BlobFieldPropFromRawUTF8("data"));
  EXPECT_EQ(nullptr, u.BlobFieldPropFromRawUTF8("LogonName"));
  EXPECT_EQ(nullptr, u.BlobFieldPropFromRawUTF8(""));

  TSQLModel model(ProgramTables());
  EXPECT_EQ(
      "CREATE TABLE AuthGroup(ID INTEGER PRIMARY KEY AUTOINCREMENT, Ident TEXT COLLATE "
      "SYSTEMNOCASE UNIQUE, SessionTimeout INTEGER, AccessRights TEXT COLLATE SYSTEMNOCASE);",
      model.GetSQLCreate(0));
  EXPECT_EQ("ALTER TABLE AuthGroup ADD COLUMN Ident TEXT COLLATE SYSTEMNOCASE UNIQUE; ",
            model.GetSQLAddField(0, 0));
  const TSQLModelRecordProperties& t = model.TableProps(1);
  EXPECT_EQ("LogonName,DisplayName,PasswordHashHexa,GroupRights,Data", t.SQL.InsertSet);
  EXPECT_EQ("LogonName=?,DisplayName=?,PasswordHashHexa=?,GroupRights=?,Data=?",
            t.SQL.UpdateSetAll);
  EXPECT_EQ("LogonName=?,DisplayName=?,PasswordHashHexa=?,GroupRights=?", t.SQL.UpdateSetSimple);
  // The joined select aliases the referenced table by the column's name, GroupRights, and joins on
  // that column's value equal to RowID. Data is not selected.
  EXPECT_EQ(
      "SELECT AuthUser.RowID as `AuthUser.RowID`,AuthUser.LogonName as `AuthUser.LogonName`,"
      "AuthUser.DisplayName as `AuthUser.DisplayName`,AuthUser.PasswordHashHexa as "
      "`AuthUser.PasswordHashHexa`,GroupRights.RowID as `GroupRights.RowID`,GroupRights.Ident "
      "as `GroupRights.Ident`,GroupRights.SessionTimeout as `GroupRights.SessionTimeout`,"
      "GroupRights.AccessRights as `GroupRights.AccessRights` FROM AuthUser LEFT JOIN "
      "AuthGroup AS GroupRights ON AuthUser.GroupRights=GroupRights.RowID",
      t.SQL.SelectAllJoined);

  // The one record reference of the program's model.
  ASSERT_EQ(1u, model.RecordReferences().size());
  const TSQLModelRecordReference& r = model.RecordReferences()[0];
  // AuthUser (table 1) refers through GroupRights to AuthGroup (table 0), with no cascading
  // delete.
  EXPECT_EQ(1, r.TableIndex);
  EXPECT_EQ(0, r.FieldTableIndex);
  EXPECT_EQ(&TSQLAuthGroup::Class(), r.FieldTable);
  EXPECT_EQ("GroupRights", r.FieldType->Name);
  EXPECT_FALSE(r.CascadeDelete);
}

TEST(RecordMetadata, ParentColumnsFirst) {
  const TSQLRecordProperties& p = TPeopleExtra::Class().RecordProps();
  // The parent's four columns come first, then Age as column 4. The table name comes from the
  // class name with its T dropped.
  ASSERT_EQ(5, p.Fields.Count());
  EXPECT_EQ("userid,name,email,whoupdated,Age", p.SQLTableSimpleFieldsNoRowID);
  EXPECT_EQ("PeopleExtra", p.SQLTableName);
  EXPECT_TRUE(TPeopleExtra::Class().InheritsFrom(TPeople::Class()));
  EXPECT_FALSE(TPeople::Class().InheritsFrom(TPeopleExtra::Class()));

  TPeopleExtra e;
  e.ID = 3;
  e.userid = "u";
  e.Age = 42;
  // GetJSONValues(true, true, soSelect) writes an object with RowID first, then every column,
  // including empty text.
  EXPECT_EQ(
      "{\"RowID\":3,\"userid\":\"u\",\"name\":\"\",\"email\":\"\",\"whoupdated\":\"\","
      "\"Age\":42}",
      e.GetJSONValues(true, true, soSelect));
}

// ---------------------------------------------------------------------------------------------
// Refused classes

TEST(RecordMetadata, RefusedPropertyNames) {
  // The % is replaced by each of the three names in turn.
  const char* kIdText =
      "ID is already defined in TSQLRecord: TBadIDName.% field name is not allowed as published "
      "property";
  for (const char* name : {"ID", "id", "RowID"}) {
    std::string expected = kIdText;
    expected.replace(expected.find('%'), 1, name);
    // N must be known at compile time, so the lambda branches on the name to pick TBadIDName<0>,
    // <1> or <2>.
    auto build = [&] {
      if (std::string(name) == "ID")
        TSQLModel m({&TBadIDName<0>::Class()});
      else if (std::string(name) == "id")
        TSQLModel m({&TBadIDName<1>::Class()});
      else
        TSQLModel m({&TBadIDName<2>::Class()});
    };
    ExpectRaise<EModelException>(build, expected);
  }
  struct {
    const TSQLRecordClass& cls;
    const char* message;
  } keywords[] = {
      {TBadFrom::Class(), "TBadFrom.from field name conflicts with a SQL keyword"},
      {TBadWhere::Class(), "TBadWhere.WHERE field name conflicts with a SQL keyword"},
      {TBadGroup::Class(), "TBadGroup.Group field name conflicts with a SQL keyword"},
      {TBadIn::Class(), "TBadIn.in field name conflicts with a SQL keyword"},
      {TBadAs::Class(), "TBadAs.As field name conflicts with a SQL keyword"},
  };
  for (const auto& c : keywords) {
    ExpectRaise<EModelException>([&] { TSQLModel m({&c.cls}); }, c.message);
    // A refused class is not kept half-built: asking again raises again.
    ExpectRaise<EModelException>([&] { c.cls.RecordProps(); }, c.message);
  }
  EXPECT_NO_THROW(TSQLModel m({&TFineForm::Class(), &TFineFromage::Class()}));
}

TEST(RecordMetadata, SixtyFourColumnsAtMost) {
  const TSQLRecordProperties& p = TWide64::Class().RecordProps();
  EXPECT_EQ(64, p.Fields.Count());
  // 64 simple columns fill the whole bit set.
  EXPECT_TRUE(p.SimpleFieldsBits[soSelect].all());
  // Large classes are searched by bisection: names in any case.
  EXPECT_EQ(0, p.Fields.IndexByName("C0"));
  EXPECT_EQ(37, p.Fields.IndexByName("c37"));
  EXPECT_EQ(63, p.Fields.IndexByName("C63"));
  EXPECT_EQ(-1, p.Fields.IndexByName("c64"));
  EXPECT_EQ(-1, p.Fields.IndexByName(""));
  // The 65th column, reached through inheritance, raises when the metadata is first built.
  ExpectRaise<EModelException>([] { TWide65::Class().RecordProps(); },
                               "TWide65 has too many fields: 65>=64");
}

TEST(RecordMetadata, DeclarationErrors) {
  ExpectRaise<EORMException>(
      [] { TBadKind::Class().RecordProps(); },
      "TSQLPropInfoRTTI.CreateFrom: Unhandled sftInteger/tkLString type for property Text");
  ExpectRaise<EORMException>(
      [] { TBadVariant::Class().RecordProps(); },
      "TSQLPropInfoRTTI.CreateFrom: Unhandled sftVariant/tkLString type for property Value");
  ExpectRaise<EModelException>([] { TTwoVersions::Class().RecordProps(); },
                               "TTwoVersions: only a single TRecordVersion field is allowed per "
                               "class");
  ExpectRaise<EORMException>([] { TVoidName::Class().RecordProps(); },
                             "Void name for TSQLPropInfoRTTIRawUTF8.Create");
  ExpectRaise<EORMException>([] { TCustomVoidName::Class().RecordProps(); },
                             "Void name for TSQLPropInfoRTTIRawUTF8.Create");
  // A null class is refused both directly and through a model's table list.
  ExpectRaise<EModelException>([] { TSQLRecordProperties p(nullptr); },
                               "TSQLRecordProperties.Create(nil)");
  ExpectRaise<EModelException>([] { TSQLModel m({nullptr}); }, "TSQLRecordProperties.Create(nil)");
}

TEST(RecordMetadata, FieldLookups) {
  const TSQLRecordProperties& p = TPeople::Class().RecordProps();
  // IndexByName needs the whole name: "nam" does not match name.
  EXPECT_EQ(1, p.Fields.IndexByName("NAME"));
  EXPECT_EQ(-1, p.Fields.IndexByName("nam"));
  // IndexByNameOrExcept gives -1 for the row ID under any of its names, and raises for a name that
  // is not a column.
  EXPECT_EQ(-1, p.Fields.IndexByNameOrExcept("rowid"));
  EXPECT_EQ(-1, p.Fields.IndexByNameOrExcept("Id"));
  EXPECT_EQ(3, p.Fields.IndexByNameOrExcept("WhoUpdated"));
  ExpectRaise<EORMException>([&] { p.Fields.IndexByNameOrExcept("phone"); },
                             "TSQLPropInfoList.IndexByNameOrExcept(phone): unkwnown field in "
                             "TPeople");
  // IsFieldName also accepts the row ID. IsFieldNameOrFunction also accepts a call around a known
  // name, but not a call around an unknown one.
  EXPECT_TRUE(p.IsFieldName("ROWID"));
  EXPECT_TRUE(p.IsFieldName("email"));
  EXPECT_FALSE(p.IsFieldName("phone"));
  EXPECT_TRUE(p.IsFieldNameOrFunction("max(ID)"));
  EXPECT_TRUE(p.IsFieldNameOrFunction("count(userid)"));
  EXPECT_FALSE(p.IsFieldNameOrFunction("count(phone)"));
  TSQLFieldBits bits;
  // A blank after the comma is skipped. email is column 2 and userid column 0, so the bits are
  // 0x5. Any unknown name makes the result false.
  EXPECT_TRUE(p.FieldBitsFromCSV("email, userid", bits));
  EXPECT_EQ(0x5u, bits.to_ulong());
  EXPECT_FALSE(p.FieldBitsFromCSV("email,phone", bits));
  RawUTF8 text;
  // Index -1 appends the row ID name: "RowID" when the third argument is false and "ID" when it is
  // true. Index 2 appends email, so the text becomes "RowIDemailID".
  p.AppendFieldName(-1, text, false);
  p.AppendFieldName(2, text, false);
  p.AppendFieldName(-1, text, true);
  EXPECT_EQ("RowIDemailID", text);
}

// ---------------------------------------------------------------------------------------------
// JSON of records

TEST(RecordJSON, PeopleRowBothForms) {
  TPeople p;
  p.ID = 5;
  p.userid = "jdoe";
  p.name = "Jo \"JD\" Doe";
  p.email = "a\\b@x.org";
  p.whoupdated = "";
  const TSQLRecordProperties& props = TPeople::Class().RecordProps();
  const TSQLFieldBits all = props.SimpleFieldsBits[soSelect];

  // The writer-level form: only the values in the compact layout (the caller wraps them).
  auto compact = props.CreateJSONWriter(nullptr, false, true, all, 0);
  const size_t header = compact->Text().size();
  p.GetJSONValues(*compact);
  EXPECT_EQ("5,\"jdoe\",\"Jo \\\"JD\\\" Doe\",\"a\\\\b@x.org\",\"\"",
            compact->Text().substr(header));

  EXPECT_EQ(
      "{\"RowID\":5,\"userid\":\"jdoe\",\"name\":\"Jo \\\"JD\\\" Doe\",\"email\":"
      "\"a\\\\b@x.org\",\"whoupdated\":\"\"}",
      p.GetJSONValues(true, true, soSelect));
  // In the compact form, fieldCount 5 is followed by the five names and then the five values in
  // one flat array.
  EXPECT_EQ(
      "{\"fieldCount\":5,\"values\":[\"RowID\",\"userid\",\"name\",\"email\",\"whoupdated\",5,"
      "\"jdoe\",\"Jo \\\"JD\\\" Doe\",\"a\\\\b@x.org\",\"\"]}",
      p.GetJSONValues(false, true, soSelect));
  // Without the ID, and with chosen columns.
  TSQLFieldBits two;
  // Bits 0 and 2 select userid and email.
  two.set(0).set(2);
  EXPECT_EQ("{\"userid\":\"jdoe\",\"email\":\"a\\\\b@x.org\"}", p.GetJSONValues(true, false, two));
  // With no columns selected, only RowID is written. With neither the ID nor a column, the text is
  // empty.
  EXPECT_EQ("{\"RowID\":5}", p.GetJSONValues(true, true, TSQLFieldBits()));
  EXPECT_EQ("", p.GetJSONValues(true, false, TSQLFieldBits()));

  // ID_str asked of the writer.
  auto w = props.CreateJSONWriter(nullptr, true, true, two, 0);
  // jwoID_str adds the ID as a string, "5", right after RowID.
  p.GetJSONValues(*w, TJSONSerializerSQLRecordOptions{jwoID_str});
  EXPECT_EQ("{\"RowID\":5,\"ID_str\":\"5\",\"userid\":\"jdoe\",\"email\":\"a\\\\b@x.org\"}",
            w->Text());
}

TEST(RecordJSON, EveryHandledKind) {
  TAllKinds r;
  r.ID = 1;
  r.Int = -3;
  // 2^53+1 is written exactly as an integer; a double could not hold it.
  r.Big = 9007199254740993LL;
  r.Flag = true;
  r.Real = 0;
  // The currency value is stored times 10000, so 15000 is written as 1.5.
  r.Money.Value = 15000;  // 1.5
  r.When = EncodeDateTime(2024, 1, 2, 3, 4, 5);
  r.Color = 2;
  // -1 read as unsigned 64 bits is 18446744073709551615.
  r.Owner = -1;  // written unsigned
  r.Stamp = 7;
  r.Created = 8;
  r.Text = "t";
  // A blob is written as the blob marker followed by Base64 ("YWI=" for "ab").
  r.Bytes = "ab";
  const TSQLRecordProperties& p = TAllKinds::Class().RecordProps();
  EXPECT_EQ(
      "{\"RowID\":1,\"Int\":-3,\"Big\":9007199254740993,\"Flag\":true,\"Real\":0,\"Money\":1.5,"
      "\"When\":\"2024-01-02T03:04:05\",\"Color\":2,\"Owner\":18446744073709551615,\"Stamp\":7,"
      "\"Created\":8,\"Text\":\"t\",\"Bytes\":\"\xEF\xBF\xB0YWI=\"}",
      r.GetJSONValues(true, true, p.AllFieldsBits()));
  // An empty blob is written as null.
  r.Bytes.clear();
  TSQLFieldBits blob;
  blob.set(11);
  EXPECT_EQ("{\"Bytes\":null}", r.GetJSONValues(true, false, blob));

  // Bits of the automatic columns: sftCreateTime leaves the update set.
  EXPECT_EQ(0x300u, p.ComputeBeforeAddFieldsBits.to_ulong());
  EXPECT_EQ(0x100u, p.ComputeBeforeUpdateFieldsBits.to_ulong());
  // Created is missing from the update set only, so that set is one column smaller than the select
  // set.
  EXPECT_EQ(p.SimpleFieldsCount[soSelect] - 1, p.SimpleFieldsCount[soUpdate]);
  EXPECT_FALSE(p.SimpleFieldsBits[soUpdate].test(9));
  EXPECT_TRUE(p.SimpleFieldsBits[soInsert].test(9));

  // Values as text and back.
  struct {
    int field;
    const char* text;
    const char* normalized;
    bool isString;
  } cases[] = {
      {0, "-42", "-42", false},
      {1, "-9223372036854775807", "-9223372036854775807", false},
      {2, "1", "1", false},
      {2, "true", "1", false},
      {2, "0", "0", false},
      {3, "2.5", "2.5", false},
      {4, "12.3456", "12.3456", false},
      {5, "2020-02-29T23:59:58", "2020-02-29T23:59:58", true},
      {10, "  spaced  ", "  spaced  ", true},
      {11, "\xEF\xBF\xB0YWI=", "ab", true},  // Base64 behind the blob marker is decoded
  };
  for (const auto& c : cases) {
    TAllKinds v;
    p.Fields[c.field].SetValue(v, c.text, c.isString);
    bool wasString = !c.isString;
    EXPECT_EQ(c.normalized, p.Fields[c.field].GetValue(v, &wasString)) << c.text;
    EXPECT_EQ(c.isString, wasString) << c.text;
  }
  // A missing text stores the default value.
  TAllKinds v = r;
  // A null text stores the default: empty text and zero for the integer.
  p.Fields[10].SetValue(v, nullptr, true);
  EXPECT_EQ("", v.Text);
  p.Fields[0].SetValue(v, nullptr, false);
  EXPECT_EQ(0, v.Int);

  // Copies, comparisons and hashes.
  std::unique_ptr<TSQLRecord> copy = r.CreateCopy();
  EXPECT_EQ(r.GetJSONValues(true, true, p.AllFieldsBits()),
            copy->GetJSONValues(true, true, p.AllFieldsBits()));
  TAllKinds a, b;
  a.Text = "abc";
  b.Text = "ABD";
  const TSQLPropInfo& text = p.Fields[10];
  // Compared byte by byte, 'a' is above 'A', so "abc" > "ABD". Ignoring case, "ABC" < "ABD". A
  // null record sorts before any record.
  EXPECT_GT(text.CompareValue(&a, &b, false), 0);  // 'a' > 'A' byte-wise
  EXPECT_LT(text.CompareValue(&a, &b, true), 0);   // "ABC" < "ABD"
  EXPECT_EQ(0, text.CompareValue(&a, &a, false));
  EXPECT_LT(text.CompareValue(nullptr, &a, false), 0);
  EXPECT_GT(text.CompareValue(&a, nullptr, false), 0);
  b.Text = "ABC";
  // The case-insensitive hash is the same for "abc" and "ABC"; the case-sensitive one differs.
  EXPECT_EQ(text.GetHash(a, true), text.GetHash(b, true));
  EXPECT_NE(text.GetHash(a, false), text.GetHash(b, false));
  // Case folding covers Latin-1 letters written in UTF-8, not only ASCII.
  a.Text = "\xC3\xA9lan";  // élan
  b.Text = "\xC3\x89LAN";  // ÉLAN
  EXPECT_EQ(0, text.CompareValue(&a, &b, true));
  EXPECT_EQ(text.GetHash(a, true), text.GetHash(b, true));
  // The case-insensitive hash is the checksum of the upper-cased UTF-8 text itself, so that
  // other parts (and other processes) can compute it from the text alone.
  struct {
    const char* text;
    const char* upper;
  } hashes[] = {
      {"abc", "ABC"},
      {"\xC3\xA9lan", "\xC3\x89LAN"},
      {"", ""},
      {"\xE2\x82\xAC" "5", "\xE2\x82\xAC" "5"},  // a code point outside the folded ranges
  };
  // For each text, GetHash with true equals crc32c(0, upper-cased text). The euro sign is left
  // unchanged by the case folding.
  for (const auto& h : hashes) {
    a.Text = h.text;
    EXPECT_EQ(crc32c(0, std::string_view(h.upper)), text.GetHash(a, true)) << h.text;
  }
  // Of 300 'x' bytes only 250 are hashed, upper-cased to 'X'.
  a.Text = RawUTF8(300, 'x');  // only the first 250 bytes count
  EXPECT_EQ(crc32c(0, RawUTF8(250, 'X')), text.GetHash(a, true));
  a.Text = "\xC3\xA9lan";
  b.Text = "\xC3\x89LAM";
  // The texts are equal up to the last letter when case is ignored: N is above M, so the result is
  // positive.
  EXPECT_GT(text.CompareValue(&a, &b, true), 0);
  // A lone lead byte 0xC3 compares equal to itself.
  a.Text = "\xC3";  // a broken sequence compares as its byte
  b.Text = "\xC3";
  EXPECT_EQ(0, text.CompareValue(&a, &b, true));
}

TEST(RecordJSON, DynamicArrays) {
  // Three dynamic-array columns: all four columns are simple (0xF), but only Label, bit 3, is
  // small. The arrays are stored as BLOB.
  const TSQLRecordProperties& p = TArrays::Class().RecordProps();
  EXPECT_EQ(3u, p.DynArrayFields.size());
  EXPECT_EQ(0xFu, p.SimpleFieldsBits[soSelect].to_ulong());
  EXPECT_EQ(0x8u, p.SmallFieldsBits.to_ulong());  // only Label is small
  EXPECT_FALSE(p.HasNotSimpleFields);
  EXPECT_EQ(" BLOB, ", p.SQLFieldTypeToSQL(0));
  TArrays r;
  r.ID = 2;
  r.Ints = {1, -2, 3};
  r.Names = {"a", "b\"c"};
  r.Label = "x";
  // Arrays are written as JSON arrays; the empty Reals becomes [].
  EXPECT_EQ(
      "{\"RowID\":2,\"Ints\":[1,-2,3],\"Names\":[\"a\",\"b\\\"c\"],\"Reals\":[],"
      "\"Label\":\"x\"}",
      r.GetJSONValues(true, true, soSelect));
  // The text value is the JSON array, and reads back.
  TArrays back;
  // The text of each array column is its JSON array. Setting it back on a fresh record rebuilds
  // the same elements.
  for (int i = 0; i < 3; ++i) p.Fields[i].SetValueVar(back, p.Fields[i].GetValue(r), false);
  EXPECT_EQ(r.Ints, back.Ints);
  EXPECT_EQ(r.Names, back.Names);
  EXPECT_EQ(0, p.Fields[1].CompareValue(&r, &back, false));
  // Blanks around the text and between elements are skipped: -3e2 becomes -300.
  p.Fields[2].SetValue(back, " [1.5, 2 ,-3e2] ", false);
  EXPECT_EQ((std::vector<double>{1.5, 2, -300}), back.Reals);
  // Each bad text first resets Ints to {9}, so the old content never survives. Only "[1," yields
  // {1}: the element read before the error is kept. Every other bad text leaves the array empty.
  for (const char* bad : {"", "1,2", "[", "{\"a\":1}", "[1,"}) {
    back.Ints = {9};
    p.Fields[0].SetValue(back, bad, false);
    EXPECT_EQ(bad[0] == '[' && bad[1] == '1' ? std::vector<int64_t>{1} : std::vector<int64_t>{},
              back.Ints)
        << bad;
  }
  // A null text empties the array.
  p.Fields[0].SetValue(back, nullptr, false);
  EXPECT_TRUE(back.Ints.empty());

  // Both A and B use width 3: refused.
  ExpectRaise<EModelException>([] { TDupIndex::Class().RecordProps(); },
                               "dup index 3 for TDupIndex.A and TDupIndex.B properties");
}

TEST(RecordJSON, FiltersAndComputedColumns) {
  TSQLAuthGroup g;
  g.Ident = "  Admin\t";
  g.AccessRights = "  kept  ";  // not unique: no filter
  // Filter trims Ident, blanks and tab alike, through its trim filter. AccessRights has no filter
  // and keeps its blanks.
  g.Filter();
  EXPECT_EQ("Admin", g.Ident);
  EXPECT_EQ("  kept  ", g.AccessRights);

  TAllKinds r;
  // seUpdate sets only the modification time, Stamp. seAdd sets both Stamp and Created to the
  // given time.
  r.ComputeFieldsBeforeWrite(100, 0, seUpdate);
  EXPECT_EQ(100, r.Stamp);
  EXPECT_EQ(0, r.Created);
  r.ComputeFieldsBeforeWrite(200, 0, seAdd);
  EXPECT_EQ(200, r.Stamp);
  EXPECT_EQ(200, r.Created);
}

TEST(RecordJSON, ObjectToJSONWritesIDThenColumns) {
  TPeople p;
  p.ID = 12;
  p.userid = "u\"1";
  // ObjectToJSON writes the row ID as "ID", not "RowID", then every column. Empty text columns are
  // still written under woDontStoreDefault.
  EXPECT_EQ("{\"ID\":12,\"userid\":\"u\\\"1\",\"name\":\"\",\"email\":\"\",\"whoupdated\":\"\"}",
            ObjectToJSON(&p, {woDontStoreDefault}));
}

// ---------------------------------------------------------------------------------------------
// The model

TEST(Model, Roots) {
  struct {
    const char* given;
    const char* root;
  } cases[] = {{"root", "root"},    {"ROOT/", "ROOT"},
               {"Root", "Root"},    {"a-b.c/d_e~f g", "a-b.c/d_e~f g"},
               {"root//", "root/"}, {"", ""}};
  for (const auto& c : cases) {
    TSQLModel m(ProgramTables(), c.given);
    EXPECT_EQ(c.root, m.Root()) << c.given;
    EXPECT_EQ(UpperCaseU(c.root), m.RootUpper()) << c.given;
  }
  // '?', '%', '#' and a non-ASCII byte each make the model constructor raise.
  for (const char* bad : {"ro?t", "r%20", "root#", "r\xC3\xA9"}) {
    std::string expected =
        std::string("TSQLModel.Root=\"") + bad + "\" contains URI unfriendly chars";
    ExpectRaise<EModelException>([&] { TSQLModel m(ProgramTables(), bad); }, expected);
  }
}

// Models of the same classes built and freed on several threads: each class's list of models
// must end as it started, whatever the interleaving.
TEST(Model, ConcurrentModelsKeepClassListsWhole) {
  // Four threads each build and free 400 models (200 rounds of two) over the same classes.
  // Afterwards People's model list must have its starting size, with ModelMax one less than that
  // size.
  const TSQLRecordProperties& people = TPeople::Class().RecordProps();
  const size_t before = people.Model.size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 200; i++) {
        TSQLModel a(ProgramTables(), "root");
        TSQLModel b(ProgramTables(), "other");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(before, people.Model.size());
  EXPECT_EQ(static_cast<int>(before) - 1, people.ModelMax);
}

TEST(Model, URIMatch) {
  TSQLModel m(ProgramTables(), "root");
  // A match needs the root, followed by nothing, '/' or '?'. The same letters in another case give
  // rmMatchWithCaseChange. A longer word (rootx), a prefix (roo) or a leading slash give no match.
  struct {
    const char* uri;
    TSQLRestModelMatch match;
  } cases[] = {
      {"root", rmMatchExact},
      {"root/People", rmMatchExact},
      {"root?x=1", rmMatchExact},
      {"root/", rmMatchExact},
      {"ROOT/People", rmMatchWithCaseChange},
      {"Root", rmMatchWithCaseChange},
      {"rootx", rmNoMatch},
      {"roo", rmNoMatch},
      {"", rmNoMatch},
      {"/root", rmNoMatch},
      {"xroot", rmNoMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, m.URIMatch(c.uri)) << c.uri;
  TSQLModel noRoot(ProgramTables(), "");
  // A model with an empty root matches no URI, not even an empty one.
  EXPECT_EQ(rmNoMatch, noRoot.URIMatch("root"));
  EXPECT_EQ(rmNoMatch, noRoot.URIMatch(""));
}

TEST(Model, TableLookup) {
  TSQLModel m(ProgramTables());
  // Table names are matched ignoring case, but in full: "Peopl" and "Peoples" fail, and so does
  // "SQLAuthUser", which is not a table name here.
  for (const char* name : {"people", "PEOPLE", "People"}) EXPECT_EQ(2, m.GetTableIndex(name));
  EXPECT_EQ(0, m.GetTableIndex("authgroup"));
  EXPECT_EQ(1, m.GetTableIndex("AUTHUSER"));
  for (const char* name : {"Peoples", "Peopl", "", "SQLAuthUser"})
    EXPECT_EQ(-1, m.GetTableIndex(name)) << name;
  EXPECT_EQ(&TPeople::Class(), m.Table("pEOPLE"));
  EXPECT_EQ(nullptr, m.Table("nope"));
  EXPECT_EQ(2, m.GetTableIndex(TPeople::Class()));
  // Lookup by class needs the exact class: the descendant TPeopleExtra gives -1. The InheritsFrom
  // form returns the first table that descends from the class, so TSQLRecord gives 0.
  EXPECT_EQ(-1, m.GetTableIndex(TPeopleExtra::Class()));
  EXPECT_EQ(2, m.GetTableIndexInheritsFrom(&TPeople::Class()));
  EXPECT_EQ(0, m.GetTableIndexInheritsFrom(&TSQLRecord::Class()));
  // Without an explicit root the model's root is "root".
  EXPECT_EQ("root/People", m.GetURI(&TPeople::Class()));
  EXPECT_EQ("root/AuthUser/7", m.GetURIID(&TSQLAuthUser::Class(), 7));

  // GetTableIndexExisting raises for null and for a class not in the model.
  ExpectRaise<EModelException>([&] { m.GetTableIndexExisting(nullptr); },
                               "aTable=nil for TSQLModel \"root\"");
  ExpectRaise<EModelException>([&] { m.GetTableIndexExisting(&TSQLRecordPeopleX::Class()); },
                               "TSQLRecordPeopleX should be part of the TSQLModel \"root\"");
}

TEST(Model, TooManyTables) {
  // 257 tables are refused and 256 accepted; TablesMax is the last index, 255.
  std::vector<const TSQLRecordClass*> tables(257, &TPeople::Class());
  ExpectRaise<EModelException>([&] { TSQLModel m(tables, "root"); },
                               "TSQLModel for \"root\" has too many Tables: 257>256");
  tables.resize(256);
  TSQLModel m(tables, "root");
  EXPECT_EQ(255, m.TablesMax());
}

TEST(Model, RecordReference) {
  TSQLModel m(ProgramTables());
  // The reference is ID times 64 plus the table index: AuthUser is 1, so ID 5 gives 5*64+1 = 321.
  // ID 0 and negative IDs give 0.
  EXPECT_EQ(5 * 64 + 1, m.RecordReference(&TSQLAuthUser::Class(), 5));
  EXPECT_EQ(2, m.RecordReference(&TPeople::Class(), 0) + 2);
  EXPECT_EQ(0, m.RecordReference(&TPeople::Class(), -4));
  ExpectRaise<EModelException>([&] { m.RecordReference(&TSQLX::Class(), 1); },
                               "TSQLX should be part of the TSQLModel \"root\"");
  // Past index 63 a table has no reference value.
  std::vector<const TSQLRecordClass*> tables(64, &TSQLX::Class());
  tables.push_back(&TPeople::Class());
  TSQLModel wide(tables);
  EXPECT_EQ(0, wide.RecordReference(&TPeople::Class(), 3));
}

TEST(Model, Locks) {
  TSQLModel m(ProgramTables());
  // Locks are kept per table and ID. UnLock before any lock is false, and locking twice is false.
  // ID 0, table 3 (only 0 to 2 exist) and table -1 are refused.
  EXPECT_FALSE(m.UnLock(2, 10));  // no lock list yet
  EXPECT_TRUE(m.Lock(2, 10));
  EXPECT_FALSE(m.Lock(2, 10));  // already locked
  EXPECT_TRUE(m.Lock(2, 11));
  EXPECT_TRUE(m.Lock(1, 10));  // per table
  EXPECT_FALSE(m.Lock(2, 0));
  EXPECT_FALSE(m.Lock(3, 1));
  EXPECT_FALSE(m.Lock(-1, 1));
  EXPECT_TRUE(m.IsLocked(2, 10));
  EXPECT_TRUE(m.UnLock(2, 10));
  EXPECT_FALSE(m.UnLock(2, 10));
  EXPECT_FALSE(m.IsLocked(2, 10));
  // UnLock by class finds People's index. A class not in the model gives false.
  EXPECT_TRUE(m.UnLock(&TPeople::Class(), 11));
  EXPECT_FALSE(m.UnLock(&TSQLX::Class(), 11));
  // Many locks grow the arrays past their first 512 slots.
  for (TID id = 1; id <= 600; ++id) ASSERT_TRUE(m.Lock(0, id));
  EXPECT_TRUE(m.UnLock(0, 600));
  EXPECT_TRUE(m.Lock(0, 600));
}

TEST(Model, SQLFromSelectWhere) {
  TSQLModel m(ProgramTables());
  const TSQLModelRecordProperties& t = m.TableProps(2);
  // '*' expands to the ID and all simple columns. A where text that starts with ORDER BY, LIMIT,
  // GROUP BY, OFFSET, LEFT JOIN or JOIN, in any case, is appended as is. Anything else gets WHERE,
  // so the keyword must stand as a whole word: "limited=1" and "ORDER BYname" get WHERE.
  struct {
    const char* select;
    const char* where;
    const char* sql;
  } cases[] = {
      {"*", "", "SELECT ID,userid,name,email,whoupdated FROM People"},
      {"*", "userid=?", "SELECT ID,userid,name,email,whoupdated FROM People WHERE userid=?"},
      {"name", "order by name", "SELECT name FROM People order by name"},
      {"ID", "LIMIT 5", "SELECT ID FROM People LIMIT 5"},
      {"ID", "Group By name", "SELECT ID FROM People Group By name"},
      {"ID", "offset 2", "SELECT ID FROM People offset 2"},
      {"ID", "left join x", "SELECT ID FROM People left join x"},
      {"ID", "JOIN x", "SELECT ID FROM People JOIN x"},
      {"ID", "limited=1", "SELECT ID FROM People WHERE limited=1"},  // a column, not LIMIT
      {"ID", "ORDER BYname", "SELECT ID FROM People WHERE ORDER BYname"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sql, t.SQLFromSelectWhere(c.select, c.where)) << c.where;
}

TEST(Model, VirtualTableRegister) {
  // VirtualTableModuleName drops TSQLVirtualTable, TSQLVirtual or TSQL from the front, leaving
  // External, Thing and Other.
  static const TSQLVirtualTableClass kExternal{"TSQLVirtualTableExternal",
                                               VirtualTableModuleName("TSQLVirtualTableExternal")};
  EXPECT_EQ("External", kExternal.ModuleName);
  EXPECT_EQ("Thing", VirtualTableModuleName("TSQLVirtualThing"));
  EXPECT_EQ("Other", VirtualTableModuleName("TSQLOther"));

  TSQLModel m(ProgramTables());
  // A null class returns false; a class not in the model raises.
  EXPECT_FALSE(m.VirtualTableRegister(nullptr, &kExternal));
  ExpectRaise<EModelException>([&] { m.VirtualTableRegister(&TSQLX::Class(), &kExternal); },
                               "TSQLX should be part of the TSQLModel \"root\"");
  // Registration makes People rCustomAutoID: the RowID lists and the RowID select use RowID, while
  // SelectAllWithID still says ID. The create text becomes CREATE VIRTUAL TABLE ... USING
  // External, without the ID column, and adding a column gives "".
  ASSERT_TRUE(m.VirtualTableRegister(&TPeople::Class(), &kExternal, "People"));
  const TSQLModelRecordProperties& t = m.TableProps(2);
  EXPECT_EQ(rCustomAutoID, t.Kind);
  EXPECT_EQ("RowID,userid,name,email,whoupdated", t.SQL.TableSimpleFields[1][0]);
  EXPECT_EQ("People.RowID,People.userid,People.name,People.email,People.whoupdated",
            t.SQL.TableSimpleFields[1][1]);
  EXPECT_EQ("SELECT RowID,userid,name,email,whoupdated FROM People", t.SQL.SelectAllWithRowID);
  EXPECT_EQ("SELECT ID,userid,name,email,whoupdated FROM People", t.SQL.SelectAllWithID);
  EXPECT_EQ(
      "CREATE VIRTUAL TABLE People USING External(userid TEXT COLLATE SYSTEMNOCASE, name TEXT "
      "COLLATE SYSTEMNOCASE, email TEXT COLLATE SYSTEMNOCASE, whoupdated TEXT COLLATE "
      "SYSTEMNOCASE);",
      m.GetSQLCreate(2));
  EXPECT_EQ("", m.GetSQLAddField(2, 0));
  EXPECT_EQ(&kExternal, m.VirtualTableModule(2));
  EXPECT_EQ(nullptr, m.VirtualTableModule(0));
  // Registering again keeps the kind.
  EXPECT_TRUE(m.VirtualTableRegister(&TPeople::Class(), &kExternal, "People"));
  EXPECT_EQ(rCustomAutoID, m.TableProps(2).Kind);

  // The external mapping starts with the internal names.
  const TSQLRecordPropertiesMapping& map = t.ExternalDB;
  EXPECT_EQ("People", map.TableName);
  EXPECT_EQ("ID", map.RowIDFieldName);
  EXPECT_EQ("ID,userid,name,email,whoupdated", map.SQL.TableSimpleFields[1][0]);
  EXPECT_EQ("userid,name,email,whoupdated", map.SQL.InsertSet);
  EXPECT_EQ("userid=?,name=?,email=?,whoupdated=?", map.SQL.UpdateSetAll);
  EXPECT_EQ(-1, map.ExternalToInternalIndex("id"));
  EXPECT_EQ(1, map.ExternalToInternalIndex("NAME"));
  EXPECT_EQ(-2, map.ExternalToInternalIndex("phone"));
  EXPECT_EQ("ID,email", map.InternalCSVToExternalCSV("RowID,email"));
  EXPECT_EQ("", map.InternalCSVToExternalCSV("email,phone"));

  // A virtual table without its module cannot be created.
  TSQLModel m2(ProgramTables());
  // The module is null, so the create text cannot be built and raises.
  m2.VirtualTableRegister(&TSQLAuthUser::Class(), nullptr, "SQLAuthUser");
  ExpectRaise<EModelException>([&] { m2.GetSQLCreate(1); },
                               "No registered module for TSQLAuthUser");
  // A virtual External table with no columns cannot be created either.
  TSQLModel m3({&TSQLX::Class()});
  m3.VirtualTableRegister(&TSQLX::Class(), &kExternal);
  ExpectRaise<EModelException>([&] { m3.GetSQLCreate(0); },
                               "Virtual External class TSQLX should have published properties");
}

TEST(Model, ExternalFieldMapping) {
  TSQLRecordPropertiesMapping map;
  // MapField returns the mapping, so renames chain. Renamed names replace the internal ones in the
  // field lists: ID becomes pk and LogonName becomes login. The lookups ignore case, and index -1
  // names the row ID.
  map.Init(TSQLAuthUser::Class(), "SQLAuthUser", nullptr);
  map.MapField("LogonName", "login").MapField("ID", "pk");
  EXPECT_EQ("pk,login,DisplayName,PasswordHashHexa,GroupRights", map.SQL.TableSimpleFields[1][0]);
  EXPECT_EQ("login,DisplayName,PasswordHashHexa,GroupRights,Data", map.SQL.InsertSet);
  EXPECT_EQ("login", map.InternalToExternal("logonname"));
  EXPECT_EQ("pk", map.FieldNameByIndex(-1));
  EXPECT_EQ(0, map.ExternalToInternalIndex("LOGIN"));
  // Bits 0 and 1 are clear and bit 2 is set after the two renames, ID and LogonName. DisplayName
  // keeps its name.
  EXPECT_FALSE(map.FieldNamesMatchInternal.test(0));
  EXPECT_FALSE(map.FieldNamesMatchInternal.test(1));
  EXPECT_TRUE(map.FieldNamesMatchInternal.test(2));
  // Mapping a name that is not a column raises.
  ExpectRaise<EModelException>([&] { map.MapField("phone", "x"); },
                               "TSQLAuthUser.MapField(\"phone\") unknown field");
}

TEST(Model, CustomCollation) {
  TSQLModel m({&TSQLRecordPeopleX::Class()});
  // Every sftUTF8Text column's collation in the create text becomes WIN32CASE in place of
  // SYSTEMNOCASE.
  m.SetCustomCollationForAll(sftUTF8Text, "WIN32CASE");
  EXPECT_EQ(
      "CREATE TABLE PeopleX(ID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT COLLATE WIN32CASE);",
      m.GetSQLCreate(0));
  // Index 1 is past PeopleX's only column (0), and -1 is the row ID: both give empty text.
  EXPECT_EQ("", TSQLRecordPeopleX::Class().RecordProps().SQLFieldTypeToSQL(1));
  EXPECT_EQ("", TSQLRecordPeopleX::Class().RecordProps().SQLAddField(-1));
}

}  // namespace
}  // namespace tarkun
