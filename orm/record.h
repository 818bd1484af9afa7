// Record classes and their metadata: the column kinds (TSQLFieldType), one column's descriptor
// (TSQLPropInfo and its typed family), the record base class TSQLRecord, the class object that
// stands for a record class (TSQLRecordClass) and the per-class metadata (TSQLRecordProperties).
//
// C++ has no published-property type information, so every record class declares its columns
// once, inside the class, with TSQL_RECORD and TSQL_FIELD:
//
//   class TPeople : public TSQLRecord {
//    public:
//     RawUTF8 userid;
//     RawUTF8 name;
//     TSQL_RECORD(TPeople, TSQLRecord,
//                 TSQL_FIELD(userid, sftUTF8Text),
//                 TSQL_FIELD(name, sftUTF8Text).Width(50).Unique())
//   };
//
// Nothing else is needed: the table name, the kinds, the column lists, the bit sets and the SQL
// fragments are all derived from that declaration on first use of TPeople::Class().RecordProps().
//
// Thread safety: a class's metadata is built once (under a per-class lock) and only read
// afterwards; its Lock guards the parts filled lazily later. Records themselves are not shared.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base.h"
#include "core/json_types.h"  // TFlagSet, TJSONSerializable, writer options
#include "core/streams.h"
#include "core/text.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Column kinds

// The kind of one column. The numbers are part of the contract (stored in metadata, compared by
// clients); the SQLite3 fragment, the external value type and the JSON form of each kind are
// given by SQLFieldTypeToSQLite3, SQLFieldTypeToDBField and the descriptor classes.
enum TSQLFieldType : uint8_t {
  sftUnknown,        // 0  not a column
  sftAnsiText,       // 1  8-bit Windows-1252 text
  sftUTF8Text,       // 2  RawUTF8 and other texts
  sftEnumerate,      // 3  enumeration ordinal
  sftSet,            // 4  set of up to 32 members as a bit mask
  sftInteger,        // 5  32-bit or plain 64-bit integer
  sftID,             // 6  the ID of a row of another record class
  sftRecord,         // 7  TRecordReference: ID * 64 + table index
  sftBoolean,        // 8
  sftFloat,          // 9  double
  sftDateTime,       // 10 TDateTime
  sftTimeLog,        // 11 TTimeLog
  sftCurrency,       // 12 fixed point, 4 decimals
  sftObject,         // 13 a non-record object, stored as JSON
  sftVariant,        // 14
  sftNullable,       // 15 nullable integer, text, boolean, float, currency, date or time-log
  sftBlob,           // 16 TSQLRawBlob
  sftBlobDynArray,   // 17 dynamic array
  sftBlobCustom,     // 18 record with a binary layout
  sftUTF8Custom,     // 19 record with a JSON layout
  sftMany,           // 20 pivot table; not a column
  sftModTime,        // 21 TModTime
  sftCreateTime,     // 22 TCreateTime
  sftTID,            // 23 TID and T...ID 64-bit types
  sftRecordVersion,  // 24 TRecordVersion
  sftSessionUserID,  // 25 TSessionUserID
  sftDateTimeMS,     // 26 TDateTimeMS
  sftUnixTime,       // 27 TUnixTime
};
constexpr int SQLFIELDTYPE_COUNT = 28;
using TSQLFieldTypes = TFlagSet<TSQLFieldType, uint32_t>;

// Kinds copied between records of the same class: all but sftUnknown and sftMany.
inline constexpr TSQLFieldTypes COPIABLE_FIELDS = TSQLFieldTypes::FromBits(
    ((1u << SQLFIELDTYPE_COUNT) - 1) & ~(1u << sftUnknown) & ~(1u << sftMany));

// "sftUTF8Text" etc.; "" past the last kind.
std::string_view SQLFieldTypeName(TSQLFieldType kind);
// The fragment written after a column name in CREATE TABLE (" TEXT COLLATE SYSTEMNOCASE, "),
// empty for sftUnknown and sftMany.
std::string_view SQLFieldTypeToSQLite3(TSQLFieldType kind);
// The neutral value type of a kind (ftUnknown for sftUnknown and sftMany).
TSQLDBFieldType SQLFieldTypeToDBField(TSQLFieldType kind);

// A set of column indexes 0..63 (a class has at most 64 columns).
using TSQLFieldBits = std::bitset<64>;
constexpr int MAX_SQLFIELDS = 64;
// The most tables one model may hold (access rights address 256 tables).
constexpr int MAX_SQLTABLES = 256;

// The occasions for which a column set is chosen.
enum TSQLOccasion : uint8_t { soSelect, soInsert, soUpdate, soDelete };
using TSQLOccasions = TFlagSet<TSQLOccasion, uint8_t>;

// What is about to be written (ComputeFieldsBeforeWrite).
enum TSQLEvent : uint8_t { seAdd, seUpdate, seDelete, seUpdateBlob };

enum TSQLPropInfoAttribute : uint8_t { aIsUnique };
using TSQLPropInfoAttributes = TFlagSet<TSQLPropInfoAttribute, uint8_t>;

// Options of a table's initialisation after CreateMissingTables created it.
enum TSQLInitializeTableOption : uint8_t {
  itoNoAutoCreateGroups,
  itoNoAutoCreateUsers,
  itoNoCreateMissingField,
  itoNoIndex4ID,
  itoNoIndex4UniqueField,
  itoNoIndex4NestedRecord,
  itoNoIndex4RecordReference,
  itoNoIndex4TID,
  itoNoIndex4RecordVersion,
};
using TSQLInitializeTableOptions = TFlagSet<TSQLInitializeTableOption, uint16_t>;
inline constexpr TSQLInitializeTableOptions INITIALIZETABLE_NOINDEX = {
    itoNoIndex4ID,  itoNoIndex4UniqueField,  itoNoIndex4NestedRecord, itoNoIndex4RecordReference,
    itoNoIndex4TID, itoNoIndex4RecordVersion};

class TSQLRecord;
class TSQLRecordClass;
class TSQLRecordProperties;
class TSQLModel;
struct TSQLAuthDefaults;
class TSQLTableJSON;   // orm/table_json.h
class TSQLRecordFill;  // orm/table_json.h
// Frees a fill loop (defined with TSQLRecordFill, so that this header needs only its name).
struct TSQLRecordFillDeleter {
  void operator()(TSQLRecordFill* fill) const;
};

// ---------------------------------------------------------------------------------------------
// One column's descriptor

// Describes one column: its name, kind, width and uniqueness, and reads and writes its value in
// a record. The concrete classes below each handle one member type. Immutable once the class's
// metadata is built.
class TSQLPropInfo {
 public:
  // Raises EORMException "Void name for %.Create" for an empty name.
  TSQLPropInfo(const RawUTF8& name, TSQLFieldType kind, TSQLPropInfoAttributes attributes,
               int32_t fieldWidth, int32_t propertyIndex);
  virtual ~TSQLPropInfo() = default;
  TSQLPropInfo(const TSQLPropInfo&) = delete;
  TSQLPropInfo& operator=(const TSQLPropInfo&) = delete;

  RawUTF8 Name;
  RawUTF8 NameUnflattened;  // same as Name: nested-object columns are not supported
  TSQLFieldType SQLFieldType;
  TSQLFieldType SQLFieldTypeStored;
  TSQLDBFieldType SQLDBFieldType;
  TSQLPropInfoAttributes Attributes;
  int32_t FieldWidth;     // maximum characters of a text column; 0 = unlimited
  int32_t PropertyIndex;  // position in the class's column list
  bool FromRTTI = true;

  // The descriptor's class name, as written in messages ("TSQLPropInfoRTTIRawUTF8").
  virtual std::string_view ClassName() const = 0;
  // The declared type of the member ("RawUTF8", "Integer", "TID" ...).
  virtual RawUTF8 GetSQLFieldRTTITypeName() const = 0;
  // The name with underscores shown as blanks.
  virtual RawUTF8 GetNameDisplay() const;

  // The value as text, and whether it is a string (texts, blobs, dates).
  virtual void GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                           bool* wasString = nullptr) const = 0;
  RawUTF8 GetValue(const TSQLRecord& instance, bool* wasString = nullptr) const {
    RawUTF8 v;
    GetValueVar(instance, v, wasString);
    return v;
  }
  // Stores a value given as text (a null pointer stores the default value); wasString tells
  // that the text came from a JSON string.
  virtual void SetValue(TSQLRecord& instance, const char* value, bool wasString) const = 0;
  virtual void SetValueVar(TSQLRecord& instance, const RawUTF8& value, bool wasString) const {
    SetValue(instance, value.c_str(), wasString);
  }
  // Brings a text value to the form GetValueVar would give (texts are left unchanged).
  virtual void NormalizeValue(RawUTF8& value) const {}
  // Appends the value in its JSON form.
  virtual void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const = 0;
  // Copies the value from source to dest (both of this column's class).
  virtual void CopyValue(const TSQLRecord& source, TSQLRecord& dest) const = 0;
  void CopySameClassProp(const TSQLRecord& source, TSQLRecord& dest) const {
    CopyValue(source, dest);
  }
  // Below, equal to or above zero. The same record gives 0; a missing record sorts first.
  virtual int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                           bool caseInsensitive) const = 0;
  virtual uint32_t GetHash(const TSQLRecord& instance, bool caseInsensitive) const;
  // The address of the member inside the record.
  virtual void* GetFieldAddr(TSQLRecord& instance) const = 0;
};

// Descriptors reading the member of a declared record class (the family that replaces
// published-property type information).
class TSQLPropInfoRTTI : public TSQLPropInfo {
 public:
  using TSQLPropInfo::TSQLPropInfo;
};

// Accessor of one data member, shared by the typed descriptors: the record is cast to the class
// that declared the member (columns of a parent class keep working in its descendants).
template <typename V>
using TSQLMemberAccess = V& (*)(TSQLRecord&);

template <typename V>
class TSQLPropInfoRTTIMember : public TSQLPropInfoRTTI {
 public:
  TSQLPropInfoRTTIMember(const RawUTF8& name, TSQLFieldType kind, TSQLPropInfoAttributes attributes,
                         int32_t fieldWidth, int32_t propertyIndex, TSQLMemberAccess<V> access)
      : TSQLPropInfoRTTI(name, kind, attributes, fieldWidth, propertyIndex), fAccess(access) {}

  V& Ref(TSQLRecord& instance) const { return fAccess(instance); }
  const V& Ref(const TSQLRecord& instance) const {
    return fAccess(const_cast<TSQLRecord&>(instance));
  }
  void* GetFieldAddr(TSQLRecord& instance) const override { return &fAccess(instance); }
  void CopyValue(const TSQLRecord& source, TSQLRecord& dest) const override {
    Ref(dest) = Ref(source);
  }

 protected:
  TSQLMemberAccess<V> fAccess;
};

// The elements of a JSON array text ("[1,2]", "[\"a\"]"); empty for any other text.
template <typename E>
std::vector<E> DynArrayFromJSON(const char* json);
extern template std::vector<int32_t> DynArrayFromJSON<int32_t>(const char*);
extern template std::vector<int64_t> DynArrayFromJSON<int64_t>(const char*);
extern template std::vector<double> DynArrayFromJSON<double>(const char*);
extern template std::vector<RawUTF8> DynArrayFromJSON<RawUTF8>(const char*);

// sftUTF8Text on a RawUTF8 member: written as an escaped JSON string.
class TSQLPropInfoRTTIRawUTF8 : public TSQLPropInfoRTTIMember<RawUTF8> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIRawUTF8"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "RawUTF8"; }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void SetValueVar(TSQLRecord& instance, const RawUTF8& value, bool wasString) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
  uint32_t GetHash(const TSQLRecord& instance, bool caseInsensitive) const override;
};

// sftBlob on a byte-string member: Base64 behind the blob marker, in a JSON string.
class TSQLPropInfoRTTIRawBlob : public TSQLPropInfoRTTIMember<RawUTF8> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIRawBlob"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "TSQLRawBlob"; }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  // A text behind the Base64 blob marker is decoded; any other text is stored as is.
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void SetValueVar(TSQLRecord& instance, const RawUTF8& value, bool wasString) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};

// sftInteger and sftSet on 32-bit members.
class TSQLPropInfoRTTIInt32 : public TSQLPropInfoRTTIMember<int32_t> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIInt32"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "Integer"; }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void NormalizeValue(RawUTF8& value) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};
class TSQLPropInfoRTTISet : public TSQLPropInfoRTTIInt32 {
 public:
  using TSQLPropInfoRTTIInt32::TSQLPropInfoRTTIInt32;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTISet"; }
};

// sftEnumerate (a 32-bit ordinal member) and sftBoolean (a bool member).
class TSQLPropInfoRTTIEnum : public TSQLPropInfoRTTIMember<int32_t> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIEnum"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "Enumeration"; }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};
class TSQLPropInfoRTTIBoolean : public TSQLPropInfoRTTIMember<bool> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIEnum"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "Boolean"; }
  // "1" or "0", as the SQL value of the column.
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  // "true" and any non-zero number are true.
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};

// 64-bit integer kinds: sftInteger, sftTID, sftRecord, sftTimeLog, sftModTime, sftCreateTime,
// sftUnixTime, sftRecordVersion, sftSessionUserID.
class TSQLPropInfoRTTIInt64 : public TSQLPropInfoRTTIMember<int64_t> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override;
  RawUTF8 GetSQLFieldRTTITypeName() const override;
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void NormalizeValue(RawUTF8& value) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};

// sftID: holds the ID of a row of another record class (RefersTo); written unsigned.
class TSQLPropInfoRTTIID : public TSQLPropInfoRTTIInt64 {
 public:
  TSQLPropInfoRTTIID(const RawUTF8& name, TSQLPropInfoAttributes attributes, int32_t fieldWidth,
                     int32_t propertyIndex, TSQLMemberAccess<int64_t> access,
                     const TSQLRecordClass* refersTo)
      : TSQLPropInfoRTTIInt64(name, sftID, attributes, fieldWidth, propertyIndex, access),
        RefersTo(refersTo) {}
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIID"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;

  const TSQLRecordClass* RefersTo;  // the referenced record class (never null)
};

// sftFloat on a double member; zero is written as 0.
class TSQLPropInfoRTTIDouble : public TSQLPropInfoRTTIMember<double> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIDouble"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "Double"; }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void NormalizeValue(RawUTF8& value) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};

// sftDateTime and sftDateTimeMS on a TDateTime member: ISO 8601 text in a JSON string.
class TSQLPropInfoRTTIDateTime : public TSQLPropInfoRTTIDouble {
 public:
  using TSQLPropInfoRTTIDouble::TSQLPropInfoRTTIDouble;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIDateTime"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override {
    return SQLFieldType == sftDateTimeMS ? "TDateTimeMS" : "TDateTime";
  }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void NormalizeValue(RawUTF8& value) const override {}
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
};

// sftCurrency on a TCurrency64 member: fixed point with up to 4 decimals.
class TSQLPropInfoRTTICurrency : public TSQLPropInfoRTTIMember<TCurrency64> {
 public:
  using TSQLPropInfoRTTIMember::TSQLPropInfoRTTIMember;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTICurrency"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override { return "Currency"; }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value, bool* wasString) const override;
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override;
  void NormalizeValue(RawUTF8& value) const override;
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override;
};

// sftBlobDynArray on a std::vector of int32_t, int64_t, double or RawUTF8: written as a JSON
// array; its text value is that JSON array too. The column's Width is the array's index, which
// two dynamic-array columns of one class may not share.
template <typename E>
class TSQLPropInfoRTTIDynArray : public TSQLPropInfoRTTIMember<std::vector<E>> {
  using Base = TSQLPropInfoRTTIMember<std::vector<E>>;

 public:
  using Base::Base;
  std::string_view ClassName() const override { return "TSQLPropInfoRTTIDynArray"; }
  RawUTF8 GetSQLFieldRTTITypeName() const override {
    if constexpr (std::is_same_v<E, int32_t>)
      return "TIntegerDynArray";
    else if constexpr (std::is_same_v<E, int64_t>)
      return "TInt64DynArray";
    else if constexpr (std::is_same_v<E, double>)
      return "TDoubleDynArray";
    else
      return "TRawUTF8DynArray";
  }
  void GetValueVar(const TSQLRecord& instance, RawUTF8& value,
                   bool* wasString = nullptr) const override;
  // Reads a JSON array of the element type; any other text stores an empty array.
  void SetValue(TSQLRecord& instance, const char* value, bool wasString) const override {
    this->Ref(instance) = DynArrayFromJSON<E>(value);
  }
  void GetJSONValues(const TSQLRecord& instance, TTextWriter& writer) const override;
  int CompareValue(const TSQLRecord* item1, const TSQLRecord* item2,
                   bool caseInsensitive) const override {
    if (item1 == item2) return 0;
    if (!item1) return -1;
    if (!item2) return 1;
    const auto& a = this->Ref(*item1);
    const auto& b = this->Ref(*item2);
    return a < b ? -1 : (b < a ? 1 : 0);
  }
};
// Defined in record.cpp for the four element types.
extern template class TSQLPropInfoRTTIDynArray<int32_t>;
extern template class TSQLPropInfoRTTIDynArray<int64_t>;
extern template class TSQLPropInfoRTTIDynArray<double>;
extern template class TSQLPropInfoRTTIDynArray<RawUTF8>;

// ---------------------------------------------------------------------------------------------
// Column declarations

// One column as a record class declares it. Built by TSQL_FIELD / TSQLColumn<&T::member>; the
// modifiers read like the declaration attributes they stand for:
//   .Width(50)   maximum characters of a text column (0 = unlimited)
//   .Unique()    a unique column (a trimming filter and a uniqueness validator come with it)
//   .RefersTo<TSQLAuthGroup>()  the class whose IDs an sftID column holds
struct TSQLColumnDecl {
  // Creates the descriptor; nullptr when the kind cannot be held by the member's type.
  using TFactory = std::unique_ptr<TSQLPropInfo> (*)(const TSQLColumnDecl& decl,
                                                     int32_t propertyIndex);

  RawUTF8 Name;
  TSQLFieldType Kind = sftUnknown;
  int32_t FieldWidth = 0;
  bool IsUnique = false;
  const TSQLRecordClass& (*RefersToClass)() = nullptr;
  std::string_view TypeKindName;  // the member's type family, for the unhandled-type error
  TFactory Factory = nullptr;

  TSQLColumnDecl& Width(int32_t width) {
    FieldWidth = width;
    return *this;
  }
  TSQLColumnDecl& Unique() {
    IsUnique = true;
    return *this;
  }
  template <class R>
  TSQLColumnDecl& RefersTo() {
    RefersToClass = &R::Class;
    return *this;
  }
};
using TSQLColumnDecls = std::vector<TSQLColumnDecl>;

namespace record_detail {
template <typename M>
struct MemberPointer;
template <class T, typename V>
struct MemberPointer<V T::*> {
  using Class = T;
  using Value = V;
};
template <auto M>
typename MemberPointer<decltype(M)>::Value& Access(TSQLRecord& r) {
  return static_cast<typename MemberPointer<decltype(M)>::Class&>(r).*M;
}

// The type family of a member, as named in the unhandled-type error.
template <typename V>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {
  using Element = E;
};

template <typename V>
constexpr std::string_view TypeKindName() {
  if constexpr (IsVector<V>::value)
    return "tkDynArray";
  else if constexpr (std::is_same_v<V, RawUTF8>)
    return "tkLString";
  else if constexpr (std::is_same_v<V, bool>)
    return "tkEnumeration";
  else if constexpr (std::is_enum_v<V>)
    return "tkEnumeration";
  else if constexpr (std::is_integral_v<V> && sizeof(V) <= 4)
    return "tkInteger";
  else if constexpr (std::is_integral_v<V>)
    return "tkInt64";
  else if constexpr (std::is_floating_point_v<V>)
    return "tkFloat";
  else if constexpr (std::is_same_v<V, TCurrency64>)
    return "tkFloat";
  else if constexpr (std::is_class_v<V>)
    return "tkRecord";
  else
    return "tkUnknown";
}

// The descriptor for a (member type, kind) pair, or nullptr when the pair is not handled.
template <auto M>
std::unique_ptr<TSQLPropInfo> MakeDescriptor(const TSQLColumnDecl& d, int32_t index) {
  using V = typename MemberPointer<decltype(M)>::Value;
  TSQLPropInfoAttributes attr;
  if (d.IsUnique) attr.Include(aIsUnique);
  const TSQLFieldType k = d.Kind;
  if constexpr (std::is_same_v<V, RawUTF8>) {
    if (k == sftUTF8Text)
      return std::make_unique<TSQLPropInfoRTTIRawUTF8>(d.Name, k, attr, d.FieldWidth, index,
                                                       &Access<M>);
    if (k == sftBlob)
      return std::make_unique<TSQLPropInfoRTTIRawBlob>(d.Name, k, attr, d.FieldWidth, index,
                                                       &Access<M>);
  } else if constexpr (std::is_same_v<V, bool>) {
    if (k == sftBoolean)
      return std::make_unique<TSQLPropInfoRTTIBoolean>(d.Name, k, attr, d.FieldWidth, index,
                                                       &Access<M>);
  } else if constexpr (std::is_same_v<V, int32_t>) {
    if (k == sftInteger)
      return std::make_unique<TSQLPropInfoRTTIInt32>(d.Name, k, attr, d.FieldWidth, index,
                                                     &Access<M>);
    if (k == sftSet)
      return std::make_unique<TSQLPropInfoRTTISet>(d.Name, k, attr, d.FieldWidth, index,
                                                   &Access<M>);
    if (k == sftEnumerate)
      return std::make_unique<TSQLPropInfoRTTIEnum>(d.Name, k, attr, d.FieldWidth, index,
                                                    &Access<M>);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    switch (k) {
      case sftID:
        if (!d.RefersToClass) return nullptr;
        return std::make_unique<TSQLPropInfoRTTIID>(d.Name, attr, d.FieldWidth, index, &Access<M>,
                                                    &d.RefersToClass());
      case sftInteger:
      case sftTID:
      case sftRecord:
      case sftTimeLog:
      case sftModTime:
      case sftCreateTime:
      case sftUnixTime:
      case sftRecordVersion:
      case sftSessionUserID:
        return std::make_unique<TSQLPropInfoRTTIInt64>(d.Name, k, attr, d.FieldWidth, index,
                                                       &Access<M>);
      default:
        break;
    }
  } else if constexpr (std::is_same_v<V, double>) {
    if (k == sftFloat)
      return std::make_unique<TSQLPropInfoRTTIDouble>(d.Name, k, attr, d.FieldWidth, index,
                                                      &Access<M>);
    if (k == sftDateTime || k == sftDateTimeMS)
      return std::make_unique<TSQLPropInfoRTTIDateTime>(d.Name, k, attr, d.FieldWidth, index,
                                                        &Access<M>);
  } else if constexpr (IsVector<V>::value) {
    using E = typename IsVector<V>::Element;
    if constexpr (std::is_same_v<E, int32_t> || std::is_same_v<E, int64_t> ||
                  std::is_same_v<E, double> || std::is_same_v<E, RawUTF8>)
      if (k == sftBlobDynArray)
        return std::make_unique<TSQLPropInfoRTTIDynArray<E>>(d.Name, k, attr, d.FieldWidth, index,
                                                             &Access<M>);
  } else if constexpr (std::is_same_v<V, TCurrency64>) {
    if (k == sftCurrency)
      return std::make_unique<TSQLPropInfoRTTICurrency>(d.Name, k, attr, d.FieldWidth, index,
                                                        &Access<M>);
  }
  return nullptr;
}
}  // namespace record_detail

// Declares the column `name` held by the data member M, of the given kind.
template <auto M>
TSQLColumnDecl TSQLColumn(std::string_view name, TSQLFieldType kind) {
  using V = typename record_detail::MemberPointer<decltype(M)>::Value;
  TSQLColumnDecl d;
  d.Name = RawUTF8(name);
  d.Kind = kind;
  d.TypeKindName = record_detail::TypeKindName<V>();
  d.Factory = &record_detail::MakeDescriptor<M>;
  return d;
}

// ---------------------------------------------------------------------------------------------
// The record class object

// What a record class's table initialisation asks of the REST server that just created its
// table. The server implements it; tests use a fake.
class IInitializeTableServer {
 public:
  virtual ~IInitializeTableServer() = default;
  virtual const TSQLModel& Model() const = 0;
  // True when the server authenticates users (its group and user classes are then set).
  virtual bool HandleAuthentication() const = 0;
  virtual const TSQLRecordClass* SQLAuthGroupClass() const = 0;
  virtual const TSQLRecordClass* SQLAuthUserClass() const = 0;
  // Adds the record with all its columns; the new ID (also stored in record.ID), 0 on failure.
  virtual TID Add(TSQLRecord& record) = 0;
  virtual bool TableHasRows(const TSQLRecordClass& table) = 0;
  virtual bool CreateSQLIndex(const TSQLRecordClass& table, const RawUTF8& fieldName,
                              bool unique) = 0;
  // Timeouts and password hashes of the default groups and users.
  virtual const TSQLAuthDefaults& AuthDefaults() const = 0;
};

// Stands for one record class: its name, its parent, its declared columns, its class-level
// hooks and its metadata slot. One static instance per class, made by TSQL_RECORD; compared by
// address.
class TSQLRecordClass {
 public:
  using TFactory = std::unique_ptr<TSQLRecord> (*)();
  using TColumnsFn = TSQLColumnDecls (*)();
  using TPropsHook = void (*)(TSQLRecordProperties& props);
  using TInitializeTableHook = void (*)(const TSQLRecordClass& table,
                                        IInitializeTableServer* server, const RawUTF8& fieldName,
                                        TSQLInitializeTableOptions options);

  TSQLRecordClass(std::string_view name, const TSQLRecordClass* parent, TFactory factory,
                  TColumnsFn columns, TPropsHook registerCustomProperties, TPropsHook defineModel,
                  TInitializeTableHook initializeTable);
  ~TSQLRecordClass();
  TSQLRecordClass(const TSQLRecordClass&) = delete;
  TSQLRecordClass& operator=(const TSQLRecordClass&) = delete;

  const RawUTF8& Name() const { return fName; }
  const TSQLRecordClass* Parent() const { return fParent; }
  // True for this class and its descendants.
  bool InheritsFrom(const TSQLRecordClass& ancestor) const;
  // A new, empty record of this class.
  std::unique_ptr<TSQLRecord> CreateInstance() const { return fFactory(); }
  // The columns this class declares itself (not its parents').
  TSQLColumnDecls DeclaredColumns() const { return fColumns ? fColumns() : TSQLColumnDecls{}; }

  // The class's metadata, built on first use. Raises EModelException / EORMException with the
  // metadata error texts; a failed build is not kept (the next call tries again).
  TSQLRecordProperties& RecordProps() const;
  const RawUTF8& SQLTableName() const;

  // Class-level hooks (the most derived declaration wins).
  void InternalRegisterCustomProperties(TSQLRecordProperties& props) const {
    if (fRegisterCustomProperties) fRegisterCustomProperties(props);
  }
  void InternalDefineModel(TSQLRecordProperties& props) const {
    if (fDefineModel) fDefineModel(props);
  }
  // Called when the table (fieldName empty) or one of its columns was just created.
  void InitializeTable(IInitializeTableServer* server, const RawUTF8& fieldName,
                       TSQLInitializeTableOptions options) const {
    if (fInitializeTable) fInitializeTable(*this, server, fieldName, options);
  }

 private:
  RawUTF8 fName;
  const TSQLRecordClass* fParent;  // not owned; static
  TFactory fFactory;
  TColumnsFn fColumns;
  TPropsHook fRegisterCustomProperties;
  TPropsHook fDefineModel;
  TInitializeTableHook fInitializeTable;
  mutable std::mutex fPropsLock;  // guards the first build of the metadata
  mutable std::unique_ptr<TSQLRecordProperties> fPropsOwner;   // built once; under fPropsLock
  mutable std::atomic<TSQLRecordProperties*> fProps{nullptr};  // fPropsOwner, once published
};

// Inside a record class declaration: names the class and its parent and declares its own
// columns (the parent's come first). Provides Class(), RecordClass() and Self.
#define TSQL_RECORD(Cls, ParentCls, ...)                                                           \
 public:                                                                                           \
  using Self = Cls;                                                                                \
  static const ::tarkun::TSQLRecordClass& Class() {                                                \
    static const ::tarkun::TSQLRecordClass info(                                                   \
        #Cls, &ParentCls::Class(),                                                                 \
        []() -> std::unique_ptr<::tarkun::TSQLRecord> { return std::make_unique<Cls>(); },         \
        []() { return ::tarkun::TSQLColumnDecls{__VA_ARGS__}; },                                   \
        &Cls::InternalRegisterCustomProperties, &Cls::InternalDefineModel, &Cls::InitializeTable); \
    return info;                                                                                   \
  }                                                                                                \
  const ::tarkun::TSQLRecordClass& RecordClass() const override { return Class(); }

// One column of the enclosing TSQL_RECORD class: the member `member`, named as the member.
#define TSQL_FIELD(member, kind) ::tarkun::TSQLColumn<&Self::member>(#member, ::tarkun::kind)

// ---------------------------------------------------------------------------------------------
// TSQLRecord

// Base of all records: one row of a table, identified by ID. A record is owned by whoever
// created it and is never shared between threads.
class TSQLRecord : public TJSONSerializable {
 public:
  TSQLRecord() = default;
  ~TSQLRecord() override = default;
  // A copy takes the ID and the values, never the source's fill loop.
  TSQLRecord(const TSQLRecord& other)
      : TJSONSerializable(other), InternalState(other.InternalState), ID(other.ID) {}
  TSQLRecord& operator=(const TSQLRecord& other) {
    InternalState = other.InternalState;
    ID = other.ID;
    return *this;
  }

  uint32_t InternalState = 0;  // server state counter at the last read
  TID ID = 0;                  // 0 = not stored

  static const TSQLRecordClass& Class();
  virtual const TSQLRecordClass& RecordClass() const { return Class(); }
  TSQLRecordProperties& RecordProps() const;
  const RawUTF8& SQLTableName() const;
  TID GetID() const { return ID; }

  // Class-level hooks called while the metadata is built; they do nothing here.
  static void InternalRegisterCustomProperties(TSQLRecordProperties& props) {}
  static void InternalDefineModel(TSQLRecordProperties& props) {}
  // The base table initialisation: the ID index and the indexes of unique, reference and
  // version columns, as the options allow. Nothing without a server.
  static void InitializeTable(const TSQLRecordClass& table, IInitializeTableServer* server,
                              const RawUTF8& fieldName, TSQLInitializeTableOptions options);

  // A copy of this record (same class, same ID and values).
  virtual std::unique_ptr<TSQLRecord> CreateCopy() const;
  // Runs the filters of the columns (trims unique text columns).
  virtual void Filter();
  // Fills the automatic columns before a write: sftModTime always, sftCreateTime on add, and
  // sftSessionUserID when sessionUserID is not 0.
  virtual void ComputeFieldsBeforeWrite(TTimeLog serverTime, TID sessionUserID, TSQLEvent occasion);

  // Appends this record to a writer made by TSQLRecordProperties::CreateJSONWriter.
  void GetJSONValues(TJSONWriter& writer, TJSONSerializerSQLRecordOptions options = {}) const;
  // The same, then "]}" when not expanded; flushes the writer.
  void GetJSONValuesAndFree(TJSONWriter& writer) const;
  // The record as JSON text for the simple columns of an occasion, or for given columns.
  RawUTF8 GetJSONValues(bool expand, bool withID, TSQLOccasion occasion) const;
  RawUTF8 GetJSONValues(bool expand, bool withID, const TSQLFieldBits& fields) const;

  // Record fill (orm/table_json.cpp). Columns of a result are matched to fields by name,
  // case-insensitively, the "ID"/"RowID" column to ID; unknown columns are ignored.
  // Fills from one row (1-based) of a result.
  void FillFrom(const TSQLTableJSON& table, int row);
  // Fills the fields present in a JSON object ("ID"/"RowID" included); false for a text that is
  // not an object.
  bool FillFrom(std::string_view jsonObject);
  // Starts a fill loop over `table`, which the record owns until FillClose; nullptr gives an
  // empty loop.
  void FillPrepare(std::unique_ptr<TSQLTableJSON> table);
  // Fills the record from the next row of the loop; false after the last row (and with none).
  bool FillOne();
  // Restarts the loop at its first row.
  void FillRewind();
  // Ends the loop and frees its result.
  void FillClose();
  // The result of the running loop, or nullptr.
  TSQLTableJSON* FillTable() const;
  // The fields the running loop fills, or nullptr outside a loop.
  const TSQLFieldBits* FillMappedFields() const;

  // TJSONSerializable: ObjectToJSON writes "ID" then every column in declaration order.
  RawUTF8 ClassName() const override;
  bool IsORMRecord() const override { return true; }
  void WriteJSONProperties(TJSONSerializer& writer,
                           TTextWriterWriteObjectOptions options) const override;

 private:
  std::unique_ptr<TSQLRecordFill, TSQLRecordFillDeleter> fFill;  // owned; the running fill loop
};

// ---------------------------------------------------------------------------------------------
// TSQLRecordProperties

// The list of columns of a class, parents' first.
class TSQLPropInfoList {
 public:
  int Count() const { return static_cast<int>(List.size()); }
  TSQLPropInfo& operator[](int i) const { return *List[i]; }
  // The column whose name equals `name` case-insensitively, or -1.
  int IndexByName(std::string_view name) const;
  // -1 for "ID" or "RowID" (any case), else the index; raises EORMException
  // "%.IndexByNameOrExcept(%): unkwnown field in %" when no column has that name.
  int IndexByNameOrExcept(std::string_view name) const;
  TSQLPropInfo* ByName(std::string_view name) const;

  std::vector<std::unique_ptr<TSQLPropInfo>> List;
  RawUTF8 OwnerName;  // the class name, for messages

 private:
  mutable std::once_flag fOrderOnce;  // the sorted order is made on the first large lookup
  mutable std::vector<int> fOrderedByName;
};

// A filter or validator run before a record is written.
enum TSQLFilterKind : uint8_t { fkTrim, fkValidateUnique };
struct TSQLFilterOrValidate {
  TSQLFilterKind Kind;
};

// The metadata of one record class, built once by the rules in record.cpp and read-only
// afterwards, except Model/ModelMax (changed as models are built and freed) and the lazily built
// parts, all guarded by Lock.
class TSQLRecordProperties {
 public:
  // Builds the metadata; raises EModelException "TSQLRecordProperties.Create(nil)" for a
  // missing class and the metadata error texts for a class that breaks the rules.
  explicit TSQLRecordProperties(const TSQLRecordClass* table);
  TSQLRecordProperties(const TSQLRecordProperties&) = delete;
  TSQLRecordProperties& operator=(const TSQLRecordProperties&) = delete;

  const TSQLRecordClass* Table;
  bool HasNotSimpleFields = false;
  TSQLFieldTypes HasTypeFields;
  TSQLPropInfoList Fields;
  std::vector<TSQLPropInfo*> SimpleFields;
  RawUTF8 SQLTableName;
  std::vector<TSQLPropInfo*> CopiableFields;
  std::vector<TSQLPropInfo*> ManyFields;
  std::vector<TSQLPropInfoRTTIID*> JoinedFields;
  std::vector<const TSQLRecordClass*> JoinedFieldsTable;
  std::vector<TSQLPropInfo*> DynArrayFields;
  bool DynArrayFieldsHasObjArray = false;
  std::vector<TSQLPropInfo*> BlobCustomFields;
  std::vector<TSQLPropInfo*> BlobFields;
  std::vector<std::vector<TSQLFilterOrValidate>> Filters;  // per column
  RawUTF8 SQLTableNameUpperWithDot;
  RawUTF8 SQLTableSimpleFieldsNoRowID;
  RawUTF8 SQLTableUpdateBlobFields;
  RawUTF8 SQLTableRetrieveBlobFields;
  RawUTF8 SQLTableRetrieveAllFields;
  TSQLPropInfo* RecordVersionField = nullptr;
  std::vector<TSQLModel*> Model;  // models that hold this class (not owned); guarded by Lock
  int ModelMax = -1;              // guarded by Lock
  std::recursive_mutex Lock;             // guards the lazily built parts
  std::vector<RawUTF8> CustomCollation;  // per column, empty = the kind's default
  TSQLFieldBits FieldBits[SQLFIELDTYPE_COUNT];
  TSQLFieldBits ComputeBeforeUpdateFieldsBits;
  TSQLFieldBits ComputeBeforeAddFieldsBits;
  TSQLFieldBits SimpleFieldsBits[4];  // per TSQLOccasion
  int SimpleFieldsCount[4] = {0, 0, 0, 0};
  TSQLFieldBits IsUniqueFieldsBits;
  TSQLFieldBits SmallFieldsBits;
  TSQLFieldBits CopiableFieldsBits;
  int MainField[2] = {-1, -1};  // [false] first unique text column, [true] first text column

  // The column's CREATE TABLE fragment (custom collation applied); empty out of range.
  RawUTF8 SQLFieldTypeToSQL(int fieldIndex) const;
  // "ALTER TABLE <table> ADD COLUMN <name><fragment>" with " UNIQUE" for unique columns and the
  // fragment's comma turned into ";"; empty out of range.
  RawUTF8 SQLAddField(int fieldIndex) const;
  bool IsFieldName(std::string_view name) const;
  // A column name, or a function call whose argument is a column name ("max(ID)").
  bool IsFieldNameOrFunction(std::string_view name) const;
  // False when one of the comma-separated names is not a column.
  bool FieldBitsFromCSV(std::string_view csv, TSQLFieldBits& bits) const;
  // The blob column named `name` (case-insensitive), or null.
  TSQLPropInfo* BlobFieldPropFromRawUTF8(std::string_view name) const;
  bool FieldBitsFromBlobField(std::string_view name, TSQLFieldBits& bits) const;
  // The main column's name ("" when there is none); ReturnFirstIfNoUnique picks the first text
  // column when no unique one exists.
  RawUTF8 MainFieldName(bool returnFirstIfNoUnique = false) const;
  // Appends "name" or "ID" (fieldIndex -1); ForceNoRowID keeps "ID" for the row id.
  void AppendFieldName(int fieldIndex, RawUTF8& text, bool forceNoRowID) const;
  void AddFilterOrValidate(int fieldIndex, TSQLFilterKind kind);
  // Replaces the collation of every column of `kind` (except sftUnknown and sftMany).
  void SetCustomCollationForAll(TSQLFieldType kind, const RawUTF8& collation);
  void SetCustomCollation(int fieldIndex, const RawUTF8& collation);

  // A JSON writer for the chosen columns; its column names are "RowID" (withID) then the
  // columns' names, already written as a header (compact form) or prepared as prefixes.
  std::unique_ptr<TJSONWriter> CreateJSONWriter(TStream* stream, bool expand, bool withID,
                                                const TSQLFieldBits& fields,
                                                int knownRowsCount) const;
  void SetJSONWriterColumnNames(TJSONWriter& writer, int knownRowsCount) const;

  // Column indexes of a set, in column order.
  std::vector<int> FieldBitsToIndex(const TSQLFieldBits& bits) const;
  // The set of all columns.
  TSQLFieldBits AllFieldsBits() const;
};

// The table name of a record class name: "TSQLAuthGroup" -> "AuthGroup", "TPeople" -> "People",
// "TSQLRecordPeople" -> "People".
RawUTF8 GetDisplayNameFromClass(std::string_view className);

}  // namespace tarkun
