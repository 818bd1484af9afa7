// Interface-based services: an abstract C++ class published over REST. Each interface is
// declared once, inside the class, with TSQL_INTERFACE and TSQL_METHOD (C++ has no run-time
// description of interfaces); the kinds and directions of the arguments are deduced from the
// C++ parameter types, the names are given in declaration order.
//
//   class ICalculator {
//    public:
//     virtual ~ICalculator() = default;
//     virtual RawUTF8 SearchPeople(const RawUTF8& namestub) = 0;
//     virtual bool OnePersonSave(const RawUTF8& name, const RawUTF8& email,
//                                const RawUTF8& userid) = 0;
//     virtual int64_t Divide(int64_t a, int64_t b, int64_t& remainder) = 0;
//     TSQL_INTERFACE(ICalculator, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}",
//                    TSQL_METHOD(SearchPeople, "namestub"),
//                    TSQL_METHOD(OnePersonSave, "name", "email", "userid"),
//                    TSQL_METHOD(Divide, "a", "b", OutArg("remainder")))
//   };
//
//   class TServiceCalculator : public ICalculator {   // any class deriving from the interface
//    public:
//     RawUTF8 SearchPeople(const RawUTF8& namestub) override {
//       const TServiceRunningContext& c = ServiceContext();   // the caller, during a call
//       return c.Request ? c.Request->SessionUserName : RawUTF8();
//     }
//     ...
//   };
//
//   server.ServiceDefine<TServiceCalculator, ICalculator>(sicShared)   // default-constructed
//       ->DenyAll()
//       ->AllowAllByName({"User"});
//   server.ServiceDefine<INetAuth>(std::make_shared<TNetAuth>(keys))  // a given shared instance
//       ->AllowAll()
//       ->SetOptions({"SubmitPass"}, {optNoLogInput});               // secrets stay out of logs
//   TServiceFactoryServer* calc = server.Services("calculator");       // lookup, any case
//
// Parameter types (by value or const reference = "in"; non-const reference = "both", or "out"
// when its name is given as OutArg): bool, int32_t, uint32_t, int64_t, uint64_t, double,
// TCurrency64, RawUTF8, TSystemString (8-bit text of the system code page), TRawByteString
// (bytes, Base64 in JSON), RawJSON (JSON kept as is), std::u16string (wide text, UTF-8 in
// JSON), enumerations declared with TSQL_ENUM (their name as contract type, the ordinal in
// JSON) and std::vector of these (JSON arrays; the contract type is kServiceDynArrayName, such
// as "TIntegerDynArray"). Other types fail to compile.
//
// Thread safety: interface descriptions are built once and cached process-wide under a lock;
// services are registered before requests are served and read-only afterwards, except their
// per-method statistics (guarded by the factory's fStatsLock) and their per-thread instances
// (guarded by fInstanceLock). Execution rights are atomic bit sets. A sicShared instance is
// called by every worker thread at once and must keep no per-call state.
//
// Contract texts (byte-exact, compared by clients):
//   interface  [{"method":"SearchPeople","arguments":[{"argument":"Self","direction":"in",
//              "type":"self"},{"argument":"namestub","direction":"in","type":"utf8"},
//              {"argument":"Result","direction":"out","type":"utf8"}]},...]
//   service    {"contract":"Calculator","implementation":"shared","methods":<interface>}
//   hash       "\"" hex8(Hash32(service)) hex8(crc32zlib(service)) "\"", upper case
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base.h"
#include "core/core.h"
#include "orm/rest_server.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Vocabulary

enum TServiceMethodValueType : uint8_t {
  smvNone,
  smvSelf,
  smvBoolean,
  smvEnum,
  smvSet,
  smvInteger,
  smvCardinal,
  smvInt64,
  smvDouble,
  smvDateTime,
  smvCurrency,
  smvRawUTF8,
  smvString,
  smvRawByteString,
  smvWideString,
  smvRecord,
  smvVariant,
  smvObject,
  smvRawJSON,
  smvDynArray,
  smvInterface,
};
// Whether values of the kind are JSON strings (smvRawUTF8 to smvWideString).
constexpr bool ServiceValueIsText(TServiceMethodValueType kind) {
  return kind >= smvRawUTF8 && kind <= smvWideString;
}

enum TServiceMethodValueDirection : uint8_t { smdConst, smdVar, smdOut, smdResult };
// "in", "both", "out", "out".
std::string_view ServiceMethodValueDirectionText(TServiceMethodValueDirection direction);

enum TServiceMethodOption : uint8_t {
  optExecLockedPerInterface,
  optExecInPerInterfaceThread,
  optFreeInPerInterfaceThread,
  optExecInMainThread,
  optFreeInMainThread,
  optVariantCopiedByReference,
  optInterceptInputOutput,
  optNoLogInput,
  optNoLogOutput,
  optErrorOnMissingParam,
  optForceStandardJSON,
  optIgnoreException,
};
using TServiceMethodOptions = TFlagSet<TServiceMethodOption, uint16_t>;

enum TServiceInstanceImplementation : uint8_t {
  sicSingle,
  sicShared,
  sicClientDriven,
  sicPerSession,
  sicPerUser,
  sicPerGroup,
  sicPerThread,
};
// "sicSingle", "sicShared", ...
std::string_view ServiceInstanceImplementationName(TServiceInstanceImplementation mode);

// 8-bit text in the system code page (UTF-8 on this platform): a distinct type so that its
// arguments are declared as such; "utf8" in contracts like every text.
class TSystemString : public std::string {
 public:
  using std::string::string;
  TSystemString() = default;
  TSystemString(std::string text) : std::string(std::move(text)) {}
};
// Raw bytes, sent as a JSON string of their Base64.
class TRawByteString : public std::string {
 public:
  using std::string::string;
  TRawByteString() = default;
  TRawByteString(std::string bytes) : std::string(std::move(bytes)) {}
};
// JSON text kept as is (read as the raw text of the value, written without quoting).
class RawJSON : public std::string {
 public:
  using std::string::string;
  RawJSON() = default;
  RawJSON(std::string json) : std::string(std::move(json)) {}
};

class TInterfaceFactory;
class TServiceFactoryServer;
class TServiceContainerServer;

// ---------------------------------------------------------------------------------------------
// One input value of a call, as found in the parameters

// The raw JSON text of one argument's value (a view into the call's parameters); empty when
// the parameters did not give it.
class TServiceArgSlot {
 public:
  std::string_view Raw;
  bool Given() const { return !Raw.empty(); }
  bool IsNull() const { return Raw == "null"; }
  bool IsString() const { return !Raw.empty() && Raw.front() == '"'; }
  // The unescaped content of a JSON string value; false when the value is not a valid string.
  bool StringValue(RawUTF8& value) const;
  // The value as text: a string unescaped, any other value as written.
  bool Text(RawUTF8& value) const;
};

// ---------------------------------------------------------------------------------------------
// Argument types: one traits class per supported C++ type

namespace service_detail {
template <typename T>
inline constexpr bool kDependentFalse = false;
// Readers shared by the traits (interface_services.cpp). Each answers false for a value that
// the kind does not accept; a null or missing value leaves the default.
bool ReadBoolean(const TServiceArgSlot& slot, bool& value);
bool ReadInt64(const TServiceArgSlot& slot, int64_t& value);
bool ReadUInt64(const TServiceArgSlot& slot, uint64_t& value);
bool ReadDouble(const TServiceArgSlot& slot, double& value);
bool ReadCurrency(const TServiceArgSlot& slot, TCurrency64& value);
bool ReadText(const TServiceArgSlot& slot, RawUTF8& value);
bool ReadBase64(const TServiceArgSlot& slot, RawUTF8& value);
bool ReadRawJSON(const TServiceArgSlot& slot, RawUTF8& value);
void WriteBase64(TTextWriter& w, std::string_view bytes);
// Calls `item` with each element of a JSON array value (null or missing: no element); false
// when the value is not an array or an element is refused.
bool ReadArrayItems(const TServiceArgSlot& slot,
                    const std::function<bool(const TServiceArgSlot& item)>& item);
// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::u16string UTF8ToUTF16(std::string_view text);
RawUTF8 UTF16ToUTF8(std::u16string_view text);

template <typename E, typename = void>
inline constexpr bool kHasEnumName = false;
template <typename E>
inline constexpr bool
    kHasEnumName<E, std::void_t<decltype(ServiceEnumTypeName(static_cast<E*>(nullptr)))>> = true;
}  // namespace service_detail

// Declares an enumeration for service arguments, next to it (at namespace scope): its name is
// its contract type, and ordinals above `last` are refused as input.
//   enum TColor : uint8_t { cRed, cGreen, cBlue };
//   TSQL_ENUM(TColor, cBlue)
#define TSQL_ENUM(E, last)                                                      \
  [[maybe_unused]] constexpr const char* ServiceEnumTypeName(E*) { return #E; } \
  [[maybe_unused]] constexpr int64_t ServiceEnumLast(E*) { return static_cast<int64_t>(last); }

// The contract type of a dynamic array argument, std::vector<T>. The simple kinds have their
// usual names; other element types declare one by specialising this variable inside namespace
// tarkun: template <> inline constexpr const char* kServiceDynArrayName<TColor> = "TColorDynArray";
template <typename T>
inline constexpr const char* kServiceDynArrayName = nullptr;
template <>
inline constexpr const char* kServiceDynArrayName<int32_t> = "TIntegerDynArray";
template <>
inline constexpr const char* kServiceDynArrayName<uint32_t> = "TCardinalDynArray";
template <>
inline constexpr const char* kServiceDynArrayName<int64_t> = "TInt64DynArray";
template <>
inline constexpr const char* kServiceDynArrayName<uint64_t> = "TQWordDynArray";
template <>
inline constexpr const char* kServiceDynArrayName<double> = "TDoubleDynArray";
template <>
inline constexpr const char* kServiceDynArrayName<TCurrency64> = "TCurrencyDynArray";
template <>
inline constexpr const char* kServiceDynArrayName<RawUTF8> = "TRawUTF8DynArray";

// Unsupported types stop the build with a hint.
template <typename T, typename = void>
struct TServiceArgTraits {
  static_assert(service_detail::kDependentFalse<T>,
                "unexpected service parameter type: use bool, int32_t, uint32_t, int64_t, "
                "uint64_t, double, TCurrency64, RawUTF8, TSystemString, TRawByteString, RawJSON, "
                "std::u16string, an enumeration declared with TSQL_ENUM or a std::vector of them");
};
template <typename T>
struct TServiceArgTraits<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) < 4)>> {
  static_assert(service_detail::kDependentFalse<T>,
                "8-bit and 16-bit integers are not supported - use integer/cardinal instead");
};
template <typename T>
struct TServiceArgTraits<
    T, std::enable_if_t<std::is_floating_point_v<T> && !std::is_same_v<T, double>>> {
  static_assert(service_detail::kDependentFalse<T>,
                "this float size is not supported - use double/currency instead");
};
template <>
struct TServiceArgTraits<bool> {
  static constexpr TServiceMethodValueType Kind = smvBoolean;
  static constexpr const char* TypeName = "boolean";
  static bool Read(const TServiceArgSlot& s, bool& v) { return service_detail::ReadBoolean(s, v); }
  static void Write(TTextWriter& w, bool v) { w.Add(v); }
};
template <>
struct TServiceArgTraits<int32_t> {
  static constexpr TServiceMethodValueType Kind = smvInteger;
  static constexpr const char* TypeName = "integer";
  static bool Read(const TServiceArgSlot& s, int32_t& v) {
    int64_t x = v;
    if (!service_detail::ReadInt64(s, x)) return false;
    v = static_cast<int32_t>(x);
    return true;
  }
  static void Write(TTextWriter& w, int32_t v) { w.Add(v); }
};
template <>
struct TServiceArgTraits<uint32_t> {
  static constexpr TServiceMethodValueType Kind = smvCardinal;
  static constexpr const char* TypeName = "cardinal";
  static bool Read(const TServiceArgSlot& s, uint32_t& v) {
    int64_t x = v;
    if (!service_detail::ReadInt64(s, x)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  static void Write(TTextWriter& w, uint32_t v) { w.AddU(v); }
};
template <>
struct TServiceArgTraits<int64_t> {
  static constexpr TServiceMethodValueType Kind = smvInt64;
  static constexpr const char* TypeName = "int64";
  static bool Read(const TServiceArgSlot& s, int64_t& v) { return service_detail::ReadInt64(s, v); }
  static void Write(TTextWriter& w, int64_t v) { w.Add(v); }
};
template <>
struct TServiceArgTraits<uint64_t> {
  static constexpr TServiceMethodValueType Kind = smvInt64;
  static constexpr const char* TypeName = "int64";
  static bool Read(const TServiceArgSlot& s, uint64_t& v) {
    return service_detail::ReadUInt64(s, v);
  }
  static void Write(TTextWriter& w, uint64_t v) { w.AddQ(v); }
};
template <>
struct TServiceArgTraits<double> {
  static constexpr TServiceMethodValueType Kind = smvDouble;
  static constexpr const char* TypeName = "double";
  static bool Read(const TServiceArgSlot& s, double& v) { return service_detail::ReadDouble(s, v); }
  static void Write(TTextWriter& w, double v) { w.AddDouble(v); }
};
template <>
struct TServiceArgTraits<TCurrency64> {
  static constexpr TServiceMethodValueType Kind = smvCurrency;
  static constexpr const char* TypeName = "currency";
  static bool Read(const TServiceArgSlot& s, TCurrency64& v) {
    return service_detail::ReadCurrency(s, v);
  }
  static void Write(TTextWriter& w, const TCurrency64& v) { w.AddCurr64(v); }
};
template <>
struct TServiceArgTraits<RawUTF8> {
  static constexpr TServiceMethodValueType Kind = smvRawUTF8;
  static constexpr const char* TypeName = "utf8";
  static bool Read(const TServiceArgSlot& s, RawUTF8& v) { return service_detail::ReadText(s, v); }
  static void Write(TTextWriter& w, const RawUTF8& v) { w.AddJSONString(v); }
};
template <>
struct TServiceArgTraits<TSystemString> {
  static constexpr TServiceMethodValueType Kind = smvString;
  static constexpr const char* TypeName = "utf8";
  static bool Read(const TServiceArgSlot& s, TSystemString& v) {
    return service_detail::ReadText(s, v);  // the system code page is UTF-8 here
  }
  static void Write(TTextWriter& w, const TSystemString& v) { w.AddJSONString(v); }
};
template <>
struct TServiceArgTraits<TRawByteString> {
  static constexpr TServiceMethodValueType Kind = smvRawByteString;
  static constexpr const char* TypeName = "utf8";
  static bool Read(const TServiceArgSlot& s, TRawByteString& v) {
    return service_detail::ReadBase64(s, v);
  }
  static void Write(TTextWriter& w, const TRawByteString& v) { service_detail::WriteBase64(w, v); }
};
template <>
struct TServiceArgTraits<RawJSON> {
  static constexpr TServiceMethodValueType Kind = smvRawJSON;
  static constexpr const char* TypeName = "json";
  static bool Read(const TServiceArgSlot& s, RawJSON& v) {
    return service_detail::ReadRawJSON(s, v);
  }
  static void Write(TTextWriter& w, const RawJSON& v) { w.AddRawJSON(v); }
};
// Wide text, exchanged as UTF-8 JSON strings.
template <>
struct TServiceArgTraits<std::u16string> {
  static constexpr TServiceMethodValueType Kind = smvWideString;
  static constexpr const char* TypeName = "utf8";
  static bool Read(const TServiceArgSlot& s, std::u16string& v) {
    RawUTF8 text;
    if (!s.Given() || s.IsNull()) return true;
    if (!service_detail::ReadText(s, text)) return false;
    v = service_detail::UTF8ToUTF16(text);
    return true;
  }
  static void Write(TTextWriter& w, const std::u16string& v) {
    w.AddJSONString(service_detail::UTF16ToUTF8(v));
  }
};
// Enumerations declared with TSQL_ENUM: their ordinal as a JSON number.
template <typename T>
struct TServiceArgTraits<T, std::enable_if_t<std::is_enum_v<T>>> {
  static_assert(service_detail::kHasEnumName<T>,
                "declare the enumeration with TSQL_ENUM(type, last member) next to it");
  static constexpr TServiceMethodValueType Kind = smvEnum;
  static constexpr const char* TypeName = ServiceEnumTypeName(static_cast<T*>(nullptr));
  static bool Read(const TServiceArgSlot& s, T& v) {
    int64_t x = static_cast<int64_t>(v);
    if (!service_detail::ReadInt64(s, x)) return false;
    if (x < 0 || x > ServiceEnumLast(static_cast<T*>(nullptr))) return false;
    v = static_cast<T>(x);
    return true;
  }
  static void Write(TTextWriter& w, T v) { w.Add(static_cast<int64_t>(v)); }
};
// Dynamic arrays: std::vector of a kind above, as a JSON array.
template <typename T>
struct TServiceArgTraits<std::vector<T>> {
  static_assert(kServiceDynArrayName<T> != nullptr,
                "declare the array's contract type name with kServiceDynArrayName");
  static constexpr TServiceMethodValueType Kind = smvDynArray;
  static constexpr const char* TypeName = kServiceDynArrayName<T>;
  static bool Read(const TServiceArgSlot& s, std::vector<T>& v) {
    std::vector<T> items;
    if (!service_detail::ReadArrayItems(s, [&](const TServiceArgSlot& item) {
          T value{};
          if (!TServiceArgTraits<T>::Read(item, value)) return false;
          items.push_back(std::move(value));
          return true;
        }))
      return false;
    if (s.Given() && !s.IsNull()) v = std::move(items);
    return true;
  }
  static void Write(TTextWriter& w, const std::vector<T>& v) {
    w.Add('[');
    for (const T& item : v) {
      TServiceArgTraits<T>::Write(w, item);
      w.Add(',');
    }
    w.CancelLastComma();
    w.Add(']');
  }
};

// ---------------------------------------------------------------------------------------------
// Descriptions of methods and interfaces

// One argument: "Self" first, then the parameters, then "Result" for a function.
struct TServiceMethodArgument {
  RawUTF8 ParamName;
  RawUTF8 ArgTypeName;  // the contract type ("utf8", "boolean", "self", ...)
  TServiceMethodValueType ValueType = smvNone;
  TServiceMethodValueDirection ValueDirection = smdConst;
  bool IsInput() const { return ValueDirection == smdConst || ValueDirection == smdVar; }
  bool IsOutput() const { return ValueDirection != smdConst; }
  // The value an argument gets when a query does not name it ("false", "\"\"", "0").
  std::string_view DefaultJSON() const;
};

class TServiceMethod;
// Reads the inputs from `slots` (one per argument), calls the method on `instance` (a pointer
// to the interface) and writes the outputs, comma-separated, to `out`. False, without calling,
// when an input value does not fit its kind. Exceptions of the implementation propagate.
using TServiceMethodInvoke = bool (*)(void* instance, const std::vector<TServiceArgSlot>& slots,
                                      TTextWriter& out);

// One method of an interface.
class TServiceMethod {
 public:
  RawUTF8 URI;                     // the method name
  RawUTF8 InterfaceDotMethodName;  // "Calculator.SearchPeople"
  int ExecutionMethodIndex = 0;    // index in the interface's methods
  std::vector<TServiceMethodArgument> Args;
  int ArgsResultIndex = -1;
  int ArgsInFirst = -1, ArgsInLast = -2;
  int ArgsOutFirst = -1, ArgsOutLast = -2;
  int ArgsInputValuesCount = 0;
  int ArgsOutputValuesCount = 0;
  TServiceMethodInvoke Invoke = nullptr;
};

// A parameter name of a declaration; OutArg marks a reference parameter as output only.
struct TServiceArgName {
  TServiceArgName(const char* name) : Name(name) {}
  const char* Name;
  bool Out = false;
};
inline TServiceArgName OutArg(const char* name) {
  TServiceArgName n(name);
  n.Out = true;
  return n;
}

// What TSQL_METHOD records about one method.
struct TServiceMethodDeclaration {
  struct TParam {
    TServiceMethodValueType Kind;
    const char* TypeName;
    bool ByReference;  // non-const reference: var or out
  };
  const char* Name = "";
  std::vector<TServiceArgName> ArgNames;
  std::vector<TParam> Params;
  bool HasResult = false;
  TParam Result{smvNone, "", false};
  TServiceMethodInvoke Invoke = nullptr;
};

// What TSQL_INTERFACE records about one interface.
struct TInterfaceDeclaration {
  const char* Name;
  const char* GUID;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::vector<TServiceMethodDeclaration> Methods;
};

namespace service_detail {

template <typename A>
using TParamValue = std::remove_cv_t<std::remove_reference_t<A>>;

template <typename A>
constexpr TServiceMethodDeclaration::TParam ParamOf() {
  static_assert(!std::is_pointer_v<std::remove_reference_t<A>>,
                "pointer parameters are not supported: pass by value or reference");
  using V = TParamValue<A>;
  return {TServiceArgTraits<V>::Kind, TServiceArgTraits<V>::TypeName,
          std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>};
}

template <typename A>
bool ReadArg(const TServiceArgSlot& slot, TParamValue<A>& value) {
  return TServiceArgTraits<TParamValue<A>>::Read(slot, value);
}

template <typename A>
void WriteArg(TTextWriter& out, const TParamValue<A>& value) {
  if constexpr (std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) {
    TServiceArgTraits<TParamValue<A>>::Write(out, value);
    out.Add(',');
  }
}

template <auto M, class I, class R, class... A, size_t... N>
bool InvokeWith(void* instance, const std::vector<TServiceArgSlot>& slots, TTextWriter& out,
                std::index_sequence<N...>) {
  std::tuple<TParamValue<A>...> values{};
  // Slot 0 is Self: parameter N reads slot N + 1 (output-only slots are never given).
  if (!(ReadArg<A>(slots[N + 1], std::get<N>(values)) && ...)) return false;
  I* self = static_cast<I*>(instance);
  if constexpr (std::is_void_v<R>) {
    (self->*M)(std::get<N>(values)...);
    (WriteArg<A>(out, std::get<N>(values)), ...);
  } else {
    const R result = (self->*M)(std::get<N>(values)...);
    (WriteArg<A>(out, std::get<N>(values)), ...);
    TServiceArgTraits<std::remove_cv_t<R>>::Write(out, result);
    out.Add(',');
  }
  out.CancelLastComma();
  return true;
}

template <auto M, class I, class R, class... A>
bool Invoke(void* instance, const std::vector<TServiceArgSlot>& slots, TTextWriter& out) {
  return InvokeWith<M, I, R, A...>(instance, slots, out, std::index_sequence_for<A...>{});
}

template <auto M, class I, class R, class... A>
TServiceMethodDeclaration Declare(R (I::*)(A...), const char* name,
                                  std::initializer_list<TServiceArgName> names) {
  static_assert(!std::is_reference_v<R> && !std::is_pointer_v<R>,
                "a service method answers a value, not a reference or a pointer");
  TServiceMethodDeclaration d;
  d.Name = name;
  d.ArgNames = names;
  d.Params = {ParamOf<A>()...};
  if constexpr (!std::is_void_v<R>) {
    d.HasResult = true;
    d.Result = {TServiceArgTraits<std::remove_cv_t<R>>::Kind,
                TServiceArgTraits<std::remove_cv_t<R>>::TypeName, false};
  }
  d.Invoke = &Invoke<M, I, R, A...>;
  return d;
}

}  // namespace service_detail

// The description of one interface: its methods, their arguments and the contract text. Built
// once per interface and cached for the process. Immutable once built.
class TInterfaceFactory {
 public:
  // The cached factory of an interface declared with TSQL_INTERFACE, built on first use.
  // Raises EInterfaceFactoryException for a declaration that does not hold (see Create).
  template <class I>
  static const TInterfaceFactory& Get() {
    return Get(std::type_index(typeid(I)), &I::InterfaceDeclaration);
  }
  // The factory registered (or built) for a GUID; raises EInterfaceFactoryException
  // "%.GUID2TypeInfo(%): Interface not registered - use %.RegisterInterfaces()" when none.
  static const TInterfaceFactory& Get(const TGUID& guid);
  // Makes interfaces known by GUID (builds their factories now).
  template <class... I>
  static void RegisterInterfaces() {
    (Get<I>(), ...);
  }

  // Builds the description. Raises EInterfaceFactoryException: "%.Create: % has no GUID",
  // "%.% method: duplicated name for %", "%.AddMethodsFromTypeInfo(%.%) failed - %" (argument
  // names that do not match the parameters), "%.Create(%): interface has too many methods
  // (%), so breaks the Interface Segregation Principle" and the too-many-parameters text.
  explicit TInterfaceFactory(const TInterfaceDeclaration& declaration);

  const RawUTF8& InterfaceName() const { return fInterfaceName; }  // "ICalculator"
  const TGUID& InterfaceIID() const { return fInterfaceIID; }
  int MethodsCount() const { return static_cast<int>(fMethods.size()); }
  const std::vector<TServiceMethod>& Methods() const { return fMethods; }
  // The method's index, -1 when none; case-insensitive; a name not found that does not start
  // with "_" is tried again with "_" in front.
  int FindMethodIndex(std::string_view name) const;
  // The JSON array describing every method (see the header comment).
  const RawUTF8& Contract() const { return fContract; }

 private:
  static const TInterfaceFactory& Get(std::type_index type, TInterfaceDeclaration (*declare)());

  RawUTF8 fInterfaceName;
  TGUID fInterfaceIID;
  std::vector<TServiceMethod> fMethods;
  std::unordered_map<RawUTF8, int> fMethodIndex;  // upper-case name -> index
  RawUTF8 fContract;
};

// Declares an interface inside its class: the interface name (its C++ name), its GUID text,
// then one TSQL_METHOD per published method, in order.
#define TSQL_INTERFACE(Intf, guidText, ...)                                 \
 public:                                                                    \
  static ::tarkun::TInterfaceDeclaration InterfaceDeclaration() {           \
    using Self = Intf;                                                      \
    return ::tarkun::TInterfaceDeclaration{#Intf, guidText, {__VA_ARGS__}}; \
  }

// One method: its name, then the names of its parameters in order (OutArg("x") for an
// output-only reference parameter).
#define TSQL_METHOD(method, ...) \
  ::tarkun::service_detail::Declare<&Self::method>(&Self::method, #method, {__VA_ARGS__})

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); false when malformed.
bool TextToGUID(std::string_view text, TGUID& guid);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
RawUTF8 GUIDToText(const TGUID& guid);

// Whether the text is exactly one JSON value (blanks around it allowed).
bool ServiceValueIsSingleJSON(std::string_view text);

// The contract hash: the 32-bit hash of the text and its zlib CRC-32, 16 upper-case
// hexadecimal digits between double quotes.
RawUTF8 ServiceContractHash(std::string_view contract);

// ---------------------------------------------------------------------------------------------
// Services on the server

// The state of the service call running on the calling thread (empty outside a call).
struct TServiceRunningContext {
  TServiceFactoryServer* Factory = nullptr;     // not owned
  TSQLRestServerURIContext* Request = nullptr;  // not owned: the caller's request
};
const TServiceRunningContext& ServiceContext();

// Per-method execution settings. Denied holds bit g-1 for each denied group ID g (1..256).
class TServiceFactoryExecution {
 public:
  bool Denied(TID groupID) const;
  void Deny(TID groupID, bool denied);
  void DenyAll(bool denied);
  TServiceMethodOptions Options;  // set before requests are served

 private:
  std::array<std::atomic<uint64_t>, 4> fDenied{};
};

// Statistics of one service method (kept with the mlInterfaces level).
struct TServiceMethodStats {
  uint64_t Count = 0;
  uint64_t MicroSec = 0;
  uint64_t MinMicroSec = 0;
  uint64_t MaxMicroSec = 0;
  uint64_t InputBytes = 0;
  uint64_t OutputBytes = 0;
};

// How a service builds instances of its implementation: a new object as a pointer to the
// interface, kept alive by the shared_ptr (which may alias a larger object).
using TServiceInstanceCreator = std::function<std::shared_ptr<void>()>;

// One interface of one implementation class, as ServiceDefine hands it to ServiceRegister.
struct TServiceImplementationEntry {
  const TInterfaceFactory* Interface = nullptr;  // not owned: the process-wide cache
  TServiceInstanceCreator CreateInstance;        // null for a given shared instance
  std::shared_ptr<void> SharedInstance;          // the given instance, or null
};

// One service registered on a server. Owned by the server's service container.
class TServiceFactoryServer {
 public:
  // Raises EServiceException "%.Create: \"%\" interface name is already used by a SQL table
  // name", "%.Create: I% already exposed as % published method", "%.Create: %.% unexpected
  // result type %" and "%.Create: % is no implementation of I%".
  TServiceFactoryServer(TSQLRestServer& rest, const RawUTF8& implementationClassName,
                        TServiceImplementationEntry entry, TServiceInstanceImplementation mode,
                        const RawUTF8& contractExpected);
  ~TServiceFactoryServer();
  TServiceFactoryServer(const TServiceFactoryServer&) = delete;
  TServiceFactoryServer& operator=(const TServiceFactoryServer&) = delete;

  TSQLRestServer& Rest() const { return fRest; }
  const TInterfaceFactory& Interface() const { return fInterface; }
  const RawUTF8& InterfaceURI() const { return fInterfaceURI; }  // "Calculator"
  TServiceInstanceImplementation InstanceCreation() const { return fInstanceCreation; }
  const RawUTF8& ImplementationClass() const { return fImplementationClass; }
  const RawUTF8& Contract() const { return fContract; }
  const RawUTF8& ContractHash() const { return fContractHash; }
  const RawUTF8& ContractExpected() const { return fContractExpected; }
  const TServiceFactoryExecution& Execution(int methodIndex) const {
    return fExecution[static_cast<size_t>(methodIndex)];
  }
  bool ByPassAuthentication() const { return false; }

  // -- execution rights of every method (in memory only); each answers this factory
  TServiceFactoryServer* AllowAll();
  TServiceFactoryServer* DenyAll();
  TServiceFactoryServer* AllowAllByID(std::initializer_list<TID> groupIDs);
  TServiceFactoryServer* AllowAllByID(const std::vector<TID>& groupIDs);
  // The IDs of the groups whose Ident is one of the names (read now); unknown names are
  // skipped; nothing changes when none matches.
  TServiceFactoryServer* AllowAllByName(std::initializer_list<RawUTF8> groupNames);
  TServiceFactoryServer* AllowAllByName(const std::vector<RawUTF8>& groupNames);
  // Adds (or with include false removes) options on the named methods, every method when the
  // list is empty. Raises EServiceException "%.SetOptions(): unknown method %" for a name
  // that is not a method. Set before requests are served.
  TServiceFactoryServer* SetOptions(std::initializer_list<std::string_view> methods,
                                    TServiceMethodOptions options, bool include = true);

  // Runs one call for the dispatch: the request context gives ServiceMethodIndex (0 "_free_",
  // 1 "_contract_", 2 "_signature_", then the methods from 3) and ServiceParameters, and
  // receives the answer.
  void ExecuteMethod(TSQLRestServerURIContext& ctxt);

  // Instances tied to a session are released when it ends; none exist for sicShared and
  // sicSingle.
  void OnCloseSession(uint32_t sessionID);
  // Marks the instances of a session as used now; how many (0 in the modes that keep none).
  int RenewSession(uint32_t sessionID);

  // A copy of one method's statistics (taken under fStatsLock).
  TServiceMethodStats Stats(int methodIndex) const;
  // Writes {"Calculator.SearchPeople":{...}} objects of the methods called so far, each
  // followed by a comma.
  void WriteStats(TTextWriter& w) const;

 private:
  void Execute(TSQLRestServerURIContext& ctxt, int methodIndex);
  std::shared_ptr<void> InstanceForCall(TSQLRestServerURIContext& ctxt);

  TSQLRestServer& fRest;                // not owned: owns the container that owns this factory
  const TInterfaceFactory& fInterface;  // not owned: process-wide
  RawUTF8 fInterfaceURI;
  RawUTF8 fImplementationClass;
  TServiceInstanceImplementation fInstanceCreation;
  RawUTF8 fContract;
  RawUTF8 fContractHash;
  RawUTF8 fContractExpected;
  std::vector<TServiceFactoryExecution> fExecution;  // one per method
  TServiceInstanceCreator fCreateInstance;
  std::shared_ptr<void> fSharedInstance;  // sicShared
  std::mutex fInstanceLock;
  std::unordered_map<std::thread::id, std::shared_ptr<void>>
      fThreadInstances;  // guarded by fInstanceLock
  mutable std::mutex fStatsLock;
  std::vector<TServiceMethodStats> fStats;  // one per method; guarded by fStatsLock
};

// The services of one server, by name. Owned by the server; filled before requests are
// served and read-only afterwards.
class TServiceContainerServer {
 public:
  explicit TServiceContainerServer(TSQLRestServer& rest) : fRest(rest) {}
  TServiceContainerServer(const TServiceContainerServer&) = delete;
  TServiceContainerServer& operator=(const TServiceContainerServer&) = delete;

  // Creates one factory per interface and lists it. Raises EServiceException "%: % GUID
  // already registered" and the factory's texts; nothing is listed when one fails.
  TServiceFactoryServer* AddImplementation(const RawUTF8& implementationClassName,
                                           std::vector<TServiceImplementationEntry> entries,
                                           TServiceInstanceImplementation mode,
                                           const RawUTF8& contractExpected);
  // The factory registered under a service name (any case), null when none.
  TServiceFactoryServer* GetService(std::string_view name) const;
  const std::vector<std::unique_ptr<TServiceFactoryServer>>& List() const { return fList; }
  // "Service.Method" (any case; the pseudo-methods "_free_", "_contract_" and "_signature_"
  // are 0, 1 and 2, the methods follow from 3): false when unknown.
  bool FindInterfaceMethod(std::string_view serviceDotMethod, TServiceFactoryServer*& factory,
                           int& methodIndex) const;
  void OnCloseSession(uint32_t sessionID);
  int RenewSession(uint32_t sessionID);
  // Whether a path after the root ("Svc.Method[/...]" or "Svc/Method[/...]") names a method
  // whose input must stay out of the log (optNoLogInput).
  bool InputNotLogged(std::string_view path) const;
  bool PublishSignature = false;

 private:
  TSQLRestServer& fRest;  // not owned
  std::vector<std::unique_ptr<TServiceFactoryServer>> fList;
  std::unordered_map<RawUTF8, size_t> fByName;  // upper-case name -> index in fList
  std::unordered_map<RawUTF8, std::pair<TServiceFactoryServer*, int>> fMethods;  // upper case
};

// ---------------------------------------------------------------------------------------------
// TSQLRestServer::ServiceDefine

template <class TImplementation, class... TInterfaces>
TServiceFactoryServer* TSQLRestServer::ServiceDefine(TServiceInstanceImplementation mode,
                                                     const RawUTF8& contractExpected) {
  static_assert(sizeof...(TInterfaces) > 0, "ServiceDefine<Implementation, Interface...>");
  static_assert((std::is_base_of_v<TInterfaces, TImplementation> && ...),
                "the implementation class does not implement every interface");
  static_assert(std::is_default_constructible_v<TImplementation>,
                "the implementation class needs a default constructor (or give an instance)");
  std::vector<TServiceImplementationEntry> entries;
  (entries.push_back(TServiceImplementationEntry{
       &TInterfaceFactory::Get<TInterfaces>(),
       []() -> std::shared_ptr<void> {
         auto instance = std::make_shared<TImplementation>();
         return std::shared_ptr<void>(
             instance, static_cast<void*>(static_cast<TInterfaces*>(instance.get())));
       },
       nullptr}),
   ...);
  return ServiceRegister(ClassNameOfType(typeid(TImplementation)), std::move(entries), mode,
                         contractExpected);
}

template <class... TInterfaces, class TImplementation>
TServiceFactoryServer* TSQLRestServer::ServiceDefine(std::shared_ptr<TImplementation> instance,
                                                     const RawUTF8& contractExpected) {
  static_assert(sizeof...(TInterfaces) > 0, "ServiceDefine<Interface...>(instance)");
  static_assert((std::is_base_of_v<TInterfaces, TImplementation> && ...),
                "the shared instance does not implement every interface");
  if (!instance)
    throw EServiceException("%.ServiceDefine: no shared instance",
                            TFormatArg::ClassName(ClassName()));
  std::vector<TServiceImplementationEntry> entries;
  (entries.push_back(TServiceImplementationEntry{
       &TInterfaceFactory::Get<TInterfaces>(), nullptr,
       std::shared_ptr<void>(instance,
                             static_cast<void*>(static_cast<TInterfaces*>(instance.get())))}),
   ...);
  return ServiceRegister(ClassNameOfType(typeid(*instance)), std::move(entries), sicShared,
                         contractExpected);
}

}  // namespace tarkun
