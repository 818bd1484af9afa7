// The private MariaDB of the storage tests: its address comes from VARDEX_TEST_DB_* (set by the
// test script); without VARDEX_TEST_DB_PORT the tests that need it are skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "storage/zeos_provider.h"

namespace tarkun {

struct TTestDB {
  RawUTF8 Host, Port, User, Password, Name, Ctl, Dir;
  bool Available = false;
};

inline RawUTF8 TestEnv(const char* name, const char* defaultValue) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? RawUTF8(v) : RawUTF8(defaultValue);
}

inline const TTestDB& TestDB() {
  static const TTestDB db = [] {
    TTestDB d;
    d.Host = TestEnv("VARDEX_TEST_DB_HOST", "127.0.0.1");
    d.Port = TestEnv("VARDEX_TEST_DB_PORT", "");
    d.User = TestEnv("VARDEX_TEST_DB_USER", "test");
    d.Password = TestEnv("VARDEX_TEST_DB_PASSWORD", "zorp8");
    d.Name = TestEnv("VARDEX_TEST_DB_NAME", "test");
    d.Ctl = TestEnv("VARDEX_TEST_DB_CTL", "");
    d.Dir = TestEnv("VARDEX_TEST_DB_DIR", "");
    d.Available = !d.Port.empty();
    return d;
  }();
  return db;
}

// Properties on the test database, as the server builds them (one connection per thread).
inline std::unique_ptr<TSQLDBZEOSConnectionProperties> NewTestProperties() {
  const TTestDB& db = TestDB();
  return std::make_unique<TSQLDBZEOSConnectionProperties>(
      TSQLDBZEOSConnectionProperties::URI(dMySQL, db.Host + ":" + db.Port), db.Name, db.User,
      db.Password);
}

#define REQUIRE_TEST_DB()                                                          \
  do {                                                                             \
    if (!TestDB().Available)                                                       \
      GTEST_SKIP() << "VARDEX_TEST_DB_PORT is not set: no MariaDB for this test "  \
                      "(run scripts/test.sh, which starts a private one)";        \
  } while (0)

}  // namespace tarkun
