// The private MariaDB of the benchmarks (its address from VARDEX_TEST_DB_*, as the tests read
// it), a Connector/C connection to it for the side-by-side measures, and the JSON string form
// those measures write rows in. Header-only, free of Google Benchmark (the load generator uses it
// too); namespace tarkun::bench.
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tarkun::bench {

struct TBenchDB {
  std::string Host, Port, User, Password, Name;  // Port empty: no database to measure against
};

inline std::string BenchEnv(const char* name, const char* defaultValue) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::string(v) : std::string(defaultValue);
}

inline const TBenchDB& DB() {
  static const TBenchDB db{BenchEnv("VARDEX_TEST_DB_HOST", "127.0.0.1"),
                           BenchEnv("VARDEX_TEST_DB_PORT", ""),
                           BenchEnv("VARDEX_TEST_DB_USER", "test"),
                           BenchEnv("VARDEX_TEST_DB_PASSWORD", "zorp8"),
                           BenchEnv("VARDEX_TEST_DB_NAME", "test")};
  return db;
}

// A Connector/C connection over TCP in utf8mb4 (found rows counted as the server's layer does);
// nullptr with `error` set when it cannot be opened.
inline MYSQL* ConnectDirect(std::string& error) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* mysql = mysql_init(nullptr);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(mysql, DB().Host.c_str(), DB().User.c_str(), DB().Password.c_str(),
                         DB().Name.c_str(), static_cast<unsigned>(std::stoi(DB().Port)), nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    error = mysql_error(mysql);
    mysql_close(mysql);
    return nullptr;
  }
  return mysql;
}

// `length` bytes of `text` appended to `out` as a JSON string (quotes, backslashes and
// control characters escaped).
inline void AppendJSONString(std::string& out, const char* text, unsigned long length) {
  out += '"';
  for (unsigned long i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 32) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace tarkun::bench
