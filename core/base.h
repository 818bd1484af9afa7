// Shared vocabulary of every subsystem: UTF-8 byte strings, record IDs, the `%` template
// arguments and the framework's exception root. Header-only apart from FormatUTF8, which lives
// with the JSON writer (it shares its number forms).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarkun {

// UTF-8 text (may hold NUL bytes); blobs travel in the same type.
using RawUTF8 = std::string;
// Signed 64-bit record identifier; 0 means "not stored" or "not found".
using TID = int64_t;

// The database-neutral value types shared by the record metadata and the SQL layer. In the
// SQL layer's column-type tables ftUnknown stands for a 32-bit integer column and ftNull for a
// text column of bounded width.
enum TSQLDBFieldType : uint8_t {
  ftUnknown, ftNull, ftInt64, ftDouble, ftCurrency, ftDate, ftUTF8, ftBlob
};

// A currency amount held as a 64-bit integer in units of 1/10000.
struct TCurrency64 {
  int64_t Value = 0;
};

// One argument of a `%` template. Built implicitly from the usual value types so that
// FormatUTF8("% rows in %", count, tableName) reads naturally; the referenced text must outlive
// the call.
struct TFormatArg {
  enum Kind : uint8_t { kInt, kUInt64, kBool, kDouble, kCurrency, kText, kChar, kPointer, kClassName };
  Kind kind;
  union {
    int64_t i;
    uint64_t u;
    bool b;
    double d;
    const void* p;
    char c;
  };
  std::string_view text;

  TFormatArg(bool v) : kind(kBool), b(v) {}
  TFormatArg(char v) : kind(kChar), c(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char> &&
                                             !(std::is_unsigned_v<T> && sizeof(T) == 8),
                                         int> = 0>
  TFormatArg(T v) : kind(kInt), i(static_cast<int64_t>(v)) {}
  // Unsigned 64-bit values (size_t among them) are written in decimal.
  template <typename T, std::enable_if_t<std::is_unsigned_v<T> && sizeof(T) == 8, int> = 0>
  TFormatArg(T v) : kind(kUInt64), u(v) {}
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TFormatArg(T v) : kind(kInt), i(static_cast<int64_t>(v)) {}
  TFormatArg(double v) : kind(kDouble), d(v) {}
  TFormatArg(float v) : kind(kDouble), d(v) {}
  TFormatArg(TCurrency64 v) : kind(kCurrency), i(v.Value) {}
  TFormatArg(const char* v) : kind(kText), i(0), text(v ? std::string_view(v) : std::string_view()) {}
  TFormatArg(std::string_view v) : kind(kText), i(0), text(v) {}
  TFormatArg(const std::string& v) : kind(kText), i(0), text(v) {}
  TFormatArg(const void* v) : kind(kPointer), p(v) {}
  // An exception is written by its message.
  TFormatArg(const std::exception& e) : kind(kText), i(0), text(e.what()) {}

  static TFormatArg ClassName(std::string_view name) {
    TFormatArg a{name};
    a.kind = kClassName;
    return a;
  }
};

// Fills a `%` template: each `%` takes the next argument in order. An empty format or no
// arguments give the format unchanged; once the arguments run out, the rest of the format is
// copied as is. Raises EQorException "FormatUTF8: too many args (max=25)!" past 25 arguments.
RawUTF8 FormatUTF8(std::string_view format, std::initializer_list<TFormatArg> args);

template <typename... Args>
RawUTF8 FormatUTF8(std::string_view format, const Args&... args) {
  return FormatUTF8(format, std::initializer_list<TFormatArg>{TFormatArg(args)...});
}

// The framework's exception root; the message is a `%` template filled like FormatUTF8.
class EQorException : public std::runtime_error {
 public:
  explicit EQorException(const std::string& message) : std::runtime_error(message) {}
  template <typename... Args, std::enable_if_t<(sizeof...(Args) > 0), int> = 0>
  EQorException(std::string_view format, const Args&... args)
      : std::runtime_error(FormatUTF8(format, args...)) {}
};

#define TARKUN_EXCEPTION(Name, Base) \
  class Name : public Base {         \
   public:                           \
    using Base::Base;                \
  }

TARKUN_EXCEPTION(EModelException, EQorException);
TARKUN_EXCEPTION(EORMException, EQorException);
TARKUN_EXCEPTION(EParsingException, EQorException);
TARKUN_EXCEPTION(ESecurityException, EQorException);
TARKUN_EXCEPTION(EServiceException, EQorException);
TARKUN_EXCEPTION(EInterfaceFactoryException, EQorException);
TARKUN_EXCEPTION(EBusinessLayerException, EQorException);

}  // namespace tarkun
