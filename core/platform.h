// What the framework asks of the operating system in more than one place: a monotonic clock,
// the running executable's path and the readable names of C++ types. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

namespace tarkun {

// Milliseconds from a monotonic clock (an arbitrary start, never going back): for time-outs
// and elapsed times, never for dates.
int64_t GetTickCount64();

// Full path of the running executable; empty when the system does not tell.
std::string ExecutableFileName();
// Its folder, with a trailing '/'; "./" when the path is unknown.
std::string ExecutableFolder();

// A mangled C++ symbol or type name in readable form ("N6tarkun3FooE" -> "tarkun::Foo"); the
// text itself when it is not a mangled name.
std::string DemangledName(const char* mangledName);
// The class name of a type as messages and logs write it: demangled, without its namespaces
// ("tarkun::TSQLRestServerDB" -> "TSQLRestServerDB"); namespaces inside template arguments stay.
std::string ClassNameOfType(const std::type_info& type);

}  // namespace tarkun
