/*
 * Answers these questions with Linux calls: the CLOCK_MONOTONIC clock for milliseconds, the
 * /proc/self/exe link for the executable's path and folder, and the C++ ABI demangler for type
 * names.
 */
#include "core/platform.h"

#include <cxxabi.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace tarkun {

int64_t GetTickCount64() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 500000000 ns give 2500.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string ExecutableFileName() {
  char path[PATH_MAX];
  // readlink does not terminate the text, so n sets the length; -1 or 0 gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string ExecutableFolder() {
  const std::string path = ExecutableFileName();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string DemangledName(const char* mangledName) {
  if (mangledName == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangledName, nullptr, nullptr, &status), &std::free);
  // On any demangle failure the input comes back unchanged.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangledName);
}

std::string ClassNameOfType(const std::type_info& type) {
  std::string name = DemangledName(type.name());
  // Namespaces are ours, not the class's; those inside template arguments are kept.
  const size_t angle = name.find('<');
  // Searching back from the first '<' keeps template arguments whole: "tarkun::Foo<a::B>" gives
  // "Foo<a::B>".
  const size_t colon = name.rfind("::", angle);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace tarkun
