#include "storage/sqlite3_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "storage/sql_statement.h"
#include "tests/support/log_capture.h"

namespace tarkun {
namespace {

using test::TLogCapture;

// The first column of the first row as text, "NULL" for a null, "<none>" without a row.
RawUTF8 One(TSQLDataBase& db, const RawUTF8& sql) {
  // The guard holds the database lock, keyed by the SQL text, until r is gone; only the first row
  // is read and the rest are dropped with the request.
  TSQLDataBaseLockGuard lock(db, sql);
  TSQLRequest r;
  r.Prepare(db.DB(), sql);
  if (r.Step() != SQLITE_ROW) return "<none>";
  return r.FieldNull(0) ? "NULL" : r.FieldUTF8(0);
}

// The message of the ESQLite3Exception that `sql` raises, or "<no exception>".
RawUTF8 ErrorOf(TSQLDataBase& db, const RawUTF8& sql) {
  try {
    // Only ESQLite3Exception is caught; any other exception passes through to the test.
    One(db, sql);
  } catch (const ESQLite3Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

std::vector<RawUTF8> Column(TSQLDataBase& db, const RawUTF8& sql) {
  std::vector<RawUTF8> values;
  // This Execute overload fills the vector with the first column of every row.
  db.Execute(sql, values);
  return values;
}

// Known codes map to their enum and SQLITE_ name, while 27 and -1 fall to the unknown entry.
// SQLite extended codes keep the primary code in their low 8 bits, and the unique-constraint code
// is expected to map like plain SQLITE_CONSTRAINT.
TEST(ESQLite3Exception, CodesAndTexts) {
  struct {
    int code;
    TSQLite3ErrorCode err;
    const char* text;
  } cases[] = {
      {0, secOK, "SQLITE_OK"},
      {1, secERROR, "SQLITE_ERROR"},
      {5, secBUSY, "SQLITE_BUSY"},
      {21, secMISUSE, "SQLITE_MISUSE"},
      {25, secRANGE, "SQLITE_RANGE"},
      {26, secNOTADB, "SQLITE_NOTADB"},
      {100, secROW, "SQLITE_ROW"},
      {101, secDONE, "SQLITE_DONE"},
      {27, secUnknown, "unknown SQLITE_*"},
      {-1, secUnknown, "unknown SQLITE_*"},
      {SQLITE_CONSTRAINT_UNIQUE, secCONSTRAINT, "SQLITE_CONSTRAINT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err, sqlite3_resultToErrorCode(c.code)) << c.code;
    EXPECT_EQ(c.text, sqlite3_resultToErrorText(c.code)) << c.code;
  }
}

TEST(ESQLite3Exception, MessageWithAndWithoutConnection) {
  TSQLDataBase db(":memory:");
  const RawUTF8 version = sqlite3_libversion();
  // The message is built from Error, the code name, the number in parentheses, the SQL in square
  // brackets and the library version, then the engine's message and the extended code.
  EXPECT_EQ("Error SQLITE_ERROR (1) [SELECT * FROM missing] using " + version +
                " - no such table: missing, extended_errcode=1",
            ErrorOf(db, "SELECT * FROM missing"));
  try {
    // Without a connection even SQLITE_OK raises, and the text ends with aDB=nil instead of an
    // engine message.
    sqlite3_check(nullptr, SQLITE_OK, "x");
    FAIL() << "a null connection must raise";
  } catch (const ESQLite3Exception& e) {
    EXPECT_EQ("Error SQLITE_OK (0) [x] using " + version + " with aDB=nil", RawUTF8(e.what()));
  }
  // With a connection, ROW and DONE are not errors and are returned unchanged.
  EXPECT_EQ(SQLITE_DONE, sqlite3_check(db.DB(), SQLITE_DONE));
  EXPECT_EQ(SQLITE_ROW, sqlite3_check(db.DB(), SQLITE_ROW));
}

TEST(ESQLite3Exception, ColumnOutOfRangeIsSQLiteRange) {
  TSQLDataBase db(":memory:");
  TSQLRequest r;
  r.Prepare(db.DB(), "SELECT 1, 2, 3");
  ASSERT_EQ(SQLITE_ROW, r.Step());
  EXPECT_EQ(3, r.FieldInt(2));
  // With three columns the valid indices are 0 to 2; one past the end and a negative index both
  // raise SQLITE_RANGE naming the accessor.
  for (int col : {3, -1}) {
    try {
      r.FieldInt(col);
      FAIL() << "column " << col << " must raise";
    } catch (const ESQLite3Exception& e) {
      // rfind at position 0 matches only at the start, so this checks that the message begins with
      // the given text.
      EXPECT_EQ(0u, RawUTF8(e.what()).rfind("Error SQLITE_RANGE (25) [FieldInt]", 0)) << e.what();
      EXPECT_EQ(secRANGE, e.SQLite3ErrorCode());
    }
  }
  EXPECT_THROW(r.FieldUTF8(3), ESQLite3Exception);
  EXPECT_THROW(r.FieldBlob(3), ESQLite3Exception);
  EXPECT_THROW(r.FieldValue(3), ESQLite3Exception);
}

// Prepare skips comments, blanks and empty statements before the first real one and prepares only
// that one, so "SELECT 4; SELECT 5" yields 4. Text made only of semicolons leaves no statement:
// Request() is null and Step raises.
TEST(TSQLRequest, LeadingCommentsAndEmptyStatementsAreSkipped) {
  TSQLDataBase db(":memory:");
  struct {
    const char* sql;
    const char* first;
  } cases[] = {
      {"/* comment */ SELECT 1", "1"},
      {"-- line comment\nSELECT 2", "2"},
      {";SELECT 3", "3"},
      {" ; ;\n; SELECT 4; SELECT 5", "4"},
      {";", "<none>"},
  };
  for (const auto& c : cases) {
    TSQLRequest r;
    r.Prepare(db.DB(), c.sql);
    if (r.Request() == nullptr) {
      EXPECT_EQ(c.first, RawUTF8("<none>")) << c.sql;
      EXPECT_THROW(r.Step(), ESQLite3Exception) << c.sql;  // "misuse" without a statement
      continue;
    }
    ASSERT_EQ(SQLITE_ROW, r.Step()) << c.sql;
    EXPECT_EQ(c.first, r.FieldUTF8(0)) << c.sql;
  }
}

TEST(TSQLRequest, ExecuteAllRunsEveryStatement) {
  TSQLDataBase db(":memory:");
  // Every statement in the text runs in turn, with comments and the empty statement between
  // semicolons skipped; Execute on text holding no statement raises.
  db.ExecuteAll(
      "/* schema */ CREATE TABLE t(a); ; INSERT INTO t VALUES(1);\n-- two\nINSERT INTO t "
      "VALUES(2);");
  EXPECT_EQ("2", One(db, "SELECT count(*) FROM t"));
  EXPECT_THROW(db.Execute(";"), ESQLite3Exception);  // nothing to execute
}

TEST(TSQLRequest, BindAndFieldAccessors) {
  TSQLDataBase db(":memory:");
  db.Execute("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n)");
  {
    TSQLDataBaseLockGuard lock(db, "INSERT");
    TSQLRequest r;
    r.Prepare(db.DB(), "INSERT INTO t VALUES(?,?,?,?,?)");
    // ParamCount counts the five ? marks, and an INSERT is not read-only.
    EXPECT_EQ(5, r.ParamCount());
    EXPECT_FALSE(r.IsReadOnly());
    r.Bind(1, int64_t(-42));
    r.Bind(2, 2.5);
    r.Bind(3, RawUTF8("temp") + "orary");  // a temporary: the engine must keep its own copy
    r.BindBlob(4, std::string_view("\0\1\2", 3));
    r.BindNull(5);
    EXPECT_EQ(SQLITE_DONE, r.Step());
    EXPECT_THROW(r.Bind(6, int64_t(1)), ESQLite3Exception);  // SQLITE_RANGE from the engine
  }
  TSQLRequest r;
  r.Prepare(db.DB(), "SELECT i, d, s, b, n FROM t");
  ASSERT_EQ(SQLITE_ROW, r.Step());
  EXPECT_EQ(-42, r.FieldInt(0));
  EXPECT_EQ(2.5, r.FieldDouble(1));
  EXPECT_EQ("temporary", r.FieldUTF8(2));
  EXPECT_EQ(std::string("\0\1\2", 3), r.FieldBlob(3));
  EXPECT_TRUE(r.FieldNull(4));
  EXPECT_EQ(SQLITE_BLOB, r.FieldType(3));
  EXPECT_EQ("REAL", r.FieldDeclaredType(1));
  // Column names are matched regardless of case; an unknown name gives -1.
  EXPECT_EQ(2, r.FieldIndex("S"));
  EXPECT_EQ(-1, r.FieldIndex("zz"));
  EXPECT_EQ(SQLITE_DONE, r.Step());
}

// REAL 0.0 is written as 0 and the blob as prefixed text. With no rows the expanded request still
// gets the compact form, so the names survive. A statement with no columns gets the writer's bare
// forms: [] with a newline, or {"FieldCount":0} without one.
TEST(TSQLRequest, RowsAsJSON) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll(
      "CREATE TABLE t(id INTEGER, name TEXT, f REAL, b BLOB);"
      "INSERT INTO t VALUES(1,'a\"b',0.0,X'616263');"
      "INSERT INTO t VALUES(2,NULL,1.5,NULL);");
  struct {
    const char* sql;
    bool expand;
    const char* json;
    int rows;
  } cases[] = {
      {"SELECT * FROM t", true,
       "[{\"id\":1,\"name\":\"a\\\"b\",\"f\":0,\"b\":\"\xEF\xBF\xB0YWJj\"},"
       "{\"id\":2,\"name\":null,\"f\":1.5,\"b\":null}]\n",
       2},
      {"SELECT * FROM t", false,
       "{\"fieldCount\":4,\"values\":[\"id\",\"name\",\"f\",\"b\",1,\"a\\\"b\",0,"
       "\"\xEF\xBF\xB0YWJj\",2,null,1.5,null],\"rowCount\":2}\n",
       2},
      // An empty expanded result keeps the column names in the compact form.
      {"SELECT id, name FROM t WHERE id>5", true,
       "{\"fieldCount\":2,\"values\":[\"id\",\"name\"],\"rowCount\":0}\n", 0},
      {"SELECT id, name FROM t WHERE id>5", false,
       "{\"fieldCount\":2,\"values\":[\"id\",\"name\"],\"rowCount\":0}\n", 0},
      // No columns at all: the writer's empty forms.
      {"DELETE FROM t WHERE id>5", true, "[]\n", 0},
      {"DELETE FROM t WHERE id>5", false, "{\"FieldCount\":0}", 0},
  };
  for (const auto& c : cases) {
    // rows starts at -1 so the zero-row cases prove it is written.
    int rows = -1;
    EXPECT_EQ(c.json, TSQLRequest().ExecuteJSON(db.DB(), c.sql, c.expand, &rows))
        << c.sql << " expand=" << c.expand;
    EXPECT_EQ(c.rows, rows) << c.sql;
  }
}

TEST(TSQLRequest, PreparedStatementToJSON) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
  TSQLStatementCached cache;
  cache.Init(db.DB());
  for (int64_t min : {0, 1}) {
    TSQLRequest* r = cache.Prepare("SELECT a FROM t WHERE a>?");
    r->Bind(1, min);
    TRawByteStringStream json;
    // With no database argument, the request already prepared by the cache is run, its JSON
    // written to the stream and its row count returned: 2 rows above 0, 1 above 1.
    EXPECT_EQ(2 - min, r->Execute(nullptr, "", json, true));
    EXPECT_EQ(min == 0 ? "[{\"a\":1},{\"a\":2}]\n" : "[{\"a\":2}]\n", json.DataString());
    EXPECT_NE(nullptr, r->Request());  // left open for the cache
  }
  TSQLRequest closed;
  TRawByteStringStream json;
  // A request that was never prepared raises instead of writing.
  EXPECT_THROW(closed.Execute(nullptr, "", json), ESQLite3Exception);
}

TEST(TSQLDataBase, JSONCacheHitAndInvalidationByWrites) {
  TSQLDataBase db(":memory:");
  std::atomic<uint32_t> state{0};
  // Writes made through the wrapper bump the counter handed in here.
  db.SetInternalState(&state);
  db.ExecuteAll("CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  db.SetUseCache(true);
  const RawUTF8 select = "SELECT a FROM t";
  const RawUTF8 fromCache = "from cache :memory: " + select;
  // The log capture is shared by the whole process, so flush messages are counted from this
  // baseline.
  const size_t flushed = TLogCapture::Instance().Count(":memory: cache flushed");
  const RawUTF8 first = db.ExecuteJSON(select);
  EXPECT_EQ("{\"fieldCount\":1,\"values\":[\"a\",1],\"rowCount\":1}\n", first);
  EXPECT_EQ(0u, TLogCapture::Instance().Count(fromCache));
  // A change made behind the wrapper's back is not seen: the second read is the cached one.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.DB(), "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr));
  int rows = 0;
  EXPECT_EQ(first, db.ExecuteJSON(select, false, &rows));
  EXPECT_EQ(1, rows);  // the row count stored with the cached answer
  EXPECT_EQ(1u, TLogCapture::Instance().Count(fromCache));
  EXPECT_EQ(flushed, TLogCapture::Instance().Count(":memory: cache flushed"));
  // The cache is keyed on the exact text.
  EXPECT_EQ("{\"fieldCount\":1,\"values\":[\"a\",1,2],\"rowCount\":2}\n",
            db.ExecuteJSON("select a from t"));
  // The two layouts of one SELECT are cached apart: asking for the expanded form after the
  // compact one is cached used to answer the compact text.
  EXPECT_EQ("[{\"a\":1},{\"a\":2}]\n", db.ExecuteJSON(select, true, &rows));
  // The compact form for select still returns the first cached text, even after the expanded form
  // was stored.
  EXPECT_EQ(first, db.ExecuteJSON(select, false, &rows));
  // Every kind of write empties it and bumps the owner's state counter.
  const uint32_t before = state;
  // A write through Execute empties the whole cache, logs one flush and raises the state counter,
  // so the next read sees the rows 11 and 12.
  db.Execute("UPDATE t SET a=a+10");
  EXPECT_GT(state.load(), before);
  EXPECT_EQ(flushed + 1, TLogCapture::Instance().Count(":memory: cache flushed"));
  EXPECT_EQ("{\"fieldCount\":1,\"values\":[\"a\",11,12],\"rowCount\":2}\n",
            db.ExecuteJSON(select, false, &rows));
  EXPECT_EQ(2, rows);
  // Each round first changes data behind the wrapper and caches the now stale answer; the
  // wrapper's write must then flush it, so the next read differs.
  for (const char* write : {"INSERT INTO t VALUES(3)", "DELETE FROM t WHERE a=3"}) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.DB(), "UPDATE t SET a=a+1", nullptr, nullptr, nullptr));
    const RawUTF8 stale = db.ExecuteJSON(select);
    db.Execute(write);
    EXPECT_NE(stale, db.ExecuteJSON(select)) << write;
  }
  // LockJSON/UnLockJSON as the REST server uses them: a miss keeps the lock until UnLockJSON.
  const RawUTF8 other = "SELECT count(*) FROM t";
  // A miss returns empty text and leaves the cache locked for the caller to compute the answer;
  // UnLockJSON stores that text with its row count.
  EXPECT_EQ("", db.LockJSON(other, &rows));
  db.UnLockJSON("cached text", 7);
  EXPECT_EQ("cached text", db.LockJSON(other, &rows));
  EXPECT_EQ(7, rows);
  // CacheFlush drops the stored entry, so the next LockJSON is a miss again.
  db.CacheFlush();
  EXPECT_EQ("", db.LockJSON(other, &rows));
  db.UnLockJSON("", 0);  // an empty (failed) result is not cached
  EXPECT_EQ("", db.LockJSON(other, &rows));
  // This closes the last miss, so no lock is left held when db goes away.
  db.UnLockJSON("{}", 0);
}

// The size check runs before each addition: the first entry is kept although it alone exceeds
// kCacheMaxBytes, and the next addition finds the total over the limit, clears every entry, then
// stores its own.
TEST(TSQLDataBase, JSONCacheClearedWhenOverItsSize) {
  TSQLDataBase db(":memory:");
  db.SetUseCache(true);
  int rows;
  const RawUTF8 big(TSQLDataBase::kCacheMaxBytes + 1, 'x');
  EXPECT_EQ("", db.LockJSON("SELECT 1", &rows));
  db.UnLockJSON(big, 1);  // stored: the limit was not exceeded before this addition
  EXPECT_EQ("", db.LockJSON("SELECT 2", &rows));
  db.UnLockJSON("two", 1);  // the limit is exceeded now: everything is dropped first
  EXPECT_EQ("two", db.LockJSON("SELECT 2", &rows));
  // The entry for SELECT 1 went with the clear, so it is a miss again.
  EXPECT_EQ("", db.LockJSON("SELECT 1", &rows));
  db.UnLockJSON("one", 1);
  EXPECT_EQ("one", db.LockJSON("SELECT 1", &rows));
}

// Each thread inserts, then reads the count through the cache. A cached answer from before its own
// inserts would count fewer than i rows, so every read must come after the flush caused by its own
// write.
TEST(TSQLDataBase, ConcurrentWritersNeverReadAStaleCachedCount) {
  TSQLDataBase db(":memory:");
  db.Execute("CREATE TABLE t(a)");
  db.SetUseCache(true);
  constexpr int kThreads = 4, kInserts = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&db, &failures] {
      for (int i = 1; i <= kInserts; i++) {
        db.Execute("INSERT INTO t VALUES(1)");
        int rows = 0;
        const RawUTF8 json = db.ExecuteJSON("SELECT count(*) FROM t", false, &rows);
        // {"fieldCount":1,"values":["count(*)",N],"rowCount":1}: N counts at least our own rows.
        const size_t comma = json.find("\",") + 2;
        // find locates the quote closing the column name, +2 skips it and the comma, and stoi
        // stops at the closing bracket.
        if (rows != 1 || std::stoi(json.substr(comma)) < i) failures++;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  // Four threads of 100 inserts must leave 400 rows.
  EXPECT_EQ(std::to_string(kThreads * kInserts), One(db, "SELECT count(*) FROM t"));
}

TEST(TSQLDataBase, WithoutCacheEveryReadIsComputed) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll("CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  const RawUTF8 first = db.ExecuteJSON("SELECT a FROM t");
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.DB(), "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr));
  // With the cache off every read runs the query, so the direct insert is seen.
  EXPECT_NE(first, db.ExecuteJSON("SELECT a FROM t"));
}

TEST(TSQLDataBase, TransactionBeginRollsBackAnActiveTransaction) {
  TSQLDataBase db(":memory:");
  db.Execute("CREATE TABLE t(a)");
  db.TransactionBegin();
  EXPECT_TRUE(db.TransactionActive());
  db.Execute("INSERT INTO t VALUES(1)");
  // Beginning again while a transaction is active rolls the first one back, so row 1 is lost and
  // only 2 is committed.
  db.TransactionBegin(tbImmediate);  // the first transaction is rolled back, not nested
  db.Execute("INSERT INTO t VALUES(2)");
  db.Commit();
  EXPECT_FALSE(db.TransactionActive());
  EXPECT_EQ(std::vector<RawUTF8>{"2"}, Column(db, "SELECT a FROM t"));
  db.TransactionBegin(tbExclusive);
  db.Execute("INSERT INTO t VALUES(3)");
  db.Rollback();
  EXPECT_EQ(std::vector<RawUTF8>{"2"}, Column(db, "SELECT a FROM t"));
  db.Commit();  // nothing active: nothing done
  EXPECT_FALSE(db.TransactionActive());
}

// Threads that begin and end transactions on one connection: the flag and the BEGIN/COMMIT
// statement must change together, or two threads both see "no transaction" and the second
// BEGIN fails inside the first.
TEST(TSQLDataBase, TransactionFlagFollowsStatementsAcrossThreads) {
  // Any exception counts as a failure. No row is ever inserted, so the final count is 0, and no
  // transaction may remain open.
  TSQLDataBase db(":memory:");
  db.Execute("CREATE TABLE t(a)");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; i++) try {
          db.TransactionBegin();
          db.Commit();
          db.TransactionBegin(tbImmediate);
          db.Rollback();
        } catch (const std::exception&) {
          failures++;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_FALSE(db.TransactionActive());
  EXPECT_EQ("0", One(db, "SELECT COUNT(*) FROM t"));
}

TEST(TSQLDataBase, ExecuteFormsAndNoExceptionForms) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll("CREATE TABLE t(a, b); INSERT INTO t VALUES(5,'x'); INSERT INTO t VALUES(6,'y');");
  int64_t id = 0;
  // The scalar forms take the first column of the first row: in descending order that is 6.
  db.Execute("SELECT a FROM t ORDER BY a DESC", id);
  EXPECT_EQ(6, id);
  RawUTF8 text;
  db.Execute("SELECT b FROM t ORDER BY a", text);
  EXPECT_EQ("x", text);
  EXPECT_EQ((std::vector<RawUTF8>{"x", "y"}), Column(db, "SELECT b FROM t ORDER BY a"));
  // The NoException forms return 0, empty text or false when the statement fails, instead of
  // raising.
  EXPECT_EQ(11, db.ExecuteNoExceptionInt64("SELECT sum(a) FROM t"));
  EXPECT_EQ(0, db.ExecuteNoExceptionInt64("SELECT nothing FROM nowhere"));
  EXPECT_EQ("", db.ExecuteNoExceptionUTF8("SELECT nothing FROM nowhere"));
  EXPECT_FALSE(db.ExecuteNoException("INSERT INTO nowhere VALUES(1)"));
  EXPECT_TRUE(db.ExecuteNoException("INSERT INTO t VALUES(7,'z')"));
  // The third row inserted into t has rowid 3, and that single insert is the last change count.
  EXPECT_EQ(3, db.LastInsertRowID());
  EXPECT_EQ(1, db.LastChangeCount());
  std::vector<RawUTF8> names;
  db.GetTableNames(names);
  EXPECT_EQ(std::vector<RawUTF8>{"t"}, names);
  db.GetFieldNames(names, "t");
  EXPECT_EQ((std::vector<RawUTF8>{"a", "b"}), names);
  db.SetUserVersion(7);
  EXPECT_EQ(7, db.UserVersion());
  // After DBClose the no-exception form reports false and Execute raises.
  db.DBClose();
  EXPECT_FALSE(db.ExecuteNoException("SELECT 1"));
  EXPECT_THROW(db.Execute("SELECT 1"), ESQLite3Exception);  // "cannot open"
}

TEST(TSQLDataBase, CreateGuards) {
  try {
    // A blank name is trimmed and refused; the message shows the empty result.
    TSQLDataBase db("  ");
    FAIL();
  } catch (const ESQLite3Exception& e) {
    EXPECT_STREQ("TSQLDataBase.Create('')", e.what());
  }
  // No page encryption in the linked engine: a password is refused rather than ignored.
  EXPECT_THROW(TSQLDataBase(":memory:", "secret"), ESQLite3Exception);
  EXPECT_THROW(TSQLDataBase("/nonexistent-folder/x.db3"), ESQLite3Exception);
  TSQLDataBase db(":memory:");
  // A database that is already open refuses a second DBOpen.
  EXPECT_THROW(db.DBOpen(), ESQLite3Exception);  // "DBOpen called twice"
}

TEST(TSQLDataBase, FileDatabasePragmasAndBackup) {
  const RawUTF8 file = ::testing::TempDir() + "sqlite3_db_test.db3";
  const RawUTF8 copy = file + ".bak";
  // Files left by an earlier run are removed first; std::remove just returns non-zero when a file
  // is absent.
  std::remove(file.c_str());
  std::remove(copy.c_str());
  {
    TSQLDataBase db(file);
    EXPECT_FALSE(db.IsMemory());
    EXPECT_EQ("sqlite3_db_test.db3", db.FileNameWithoutPath());
    // The test expects a default page size of 4096 and a cache size of 10000, and a file size
    // equal to the page count times the page size.
    EXPECT_EQ(4096, db.PageSize());
    EXPECT_EQ(10000, db.CacheSize());
    db.Execute("CREATE TABLE t(a)");
    db.Execute("INSERT INTO t VALUES(42)");
    EXPECT_EQ(int64_t(db.PageCount()) * 4096, db.FileSize());
    db.SetWALMode(true);
    EXPECT_TRUE(db.WALMode());
    db.SetWALMode(false);
    EXPECT_FALSE(db.WALMode());
    db.SetSynchronous(smNormal);
    EXPECT_EQ(smNormal, db.Synchronous());
    db.SetLockingMode(lmExclusive);
    EXPECT_EQ(lmExclusive, db.LockingMode());
    db.SetLockingMode(lmNormal);
    EXPECT_EQ(lmNormal, db.LockingMode());
    db.SetBusyTimeout(1234);
    EXPECT_EQ(1234, db.BusyTimeout());
    // The copy is reopened only after db closes at the end of the block, and it must hold the row.
    EXPECT_TRUE(db.Backup(copy));
  }
  TSQLDataBase restored(copy);
  EXPECT_EQ("42", One(restored, "SELECT a FROM t"));
  std::remove(file.c_str());
  std::remove(copy.c_str());
}

TEST(TSQLStatementCached, PreparedOnceThenReset) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
  TSQLStatementCached cache;
  cache.Init(db.DB());
  bool wasPrepared = false;
  TSQLStatementMonitor* monitor = nullptr;
  // The first Prepare of a text compiles it and reports wasPrepared; the monitor is the timing
  // record for that entry.
  TSQLRequest* r = cache.Prepare("SELECT a FROM t WHERE a>?", &wasPrepared, &monitor);
  EXPECT_TRUE(wasPrepared);
  ASSERT_NE(nullptr, monitor);
  r->Bind(1, int64_t(1));
  ASSERT_EQ(SQLITE_ROW, r->Step());
  EXPECT_EQ(2, r->FieldInt(0));
  // ProcessEnd is what gives entry 0 the single process count checked below.
  monitor->ProcessEnd();
  // Same text: the same statement, reset (the bound value stays until BindReset).
  TSQLRequest* again = cache.Prepare("SELECT a FROM t WHERE a>?", &wasPrepared);
  EXPECT_FALSE(wasPrepared);
  EXPECT_EQ(r, again);
  // The same request comes back reset to its start, so the first row is read again with the bound
  // 1 still in place.
  ASSERT_EQ(SQLITE_ROW, again->Step());
  EXPECT_EQ(2, again->FieldInt(0));
  again->BindReset();
  again->Reset();
  // BindReset sets the parameter to NULL, and a>NULL matches nothing.
  EXPECT_EQ(SQLITE_DONE, again->Step());  // NULL parameter: no row
  // Keys are case-sensitive.
  cache.Prepare("select a from t where a>?", &wasPrepared);
  EXPECT_TRUE(wasPrepared);
  EXPECT_EQ(2, cache.Count());
  EXPECT_EQ(1u, cache.Entry(0).Timer->ProcessCount());
  std::vector<int> order;
  // order receives one entry per cached statement.
  cache.SortCacheByTotalTime(order);
  EXPECT_EQ(2u, order.size());
  EXPECT_THROW(cache.Prepare("SELECT FROM"), ESQLite3Exception);
  EXPECT_EQ(2, cache.Count());  // a statement that failed to prepare is not cached
  cache.ReleaseAllDBStatements();
  EXPECT_EQ(0, cache.Count());
}

// The default binary order puts upper case before lower case and multi-byte letters after all
// ASCII. WIN32CASE keeps the locale order but, as table c shows, puts a letter's lower case before
// its upper case.
TEST(SQLite3Collations, Ordering) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll(
      "CREATE TABLE w(t TEXT);"
      "INSERT INTO w VALUES('zebra'),('\xC3\x89t\xC3\xA9'),('apple'),('Banana'),('eclair');"
      "CREATE TABLE c(t TEXT);"
      "INSERT INTO c VALUES('b'),('B'),('a'),('A');");
  const RawUTF8 ete = "\xC3\x89t\xC3\xA9";  // "Été"
  struct {
    const char* sql;
    std::vector<RawUTF8> rows;
  } cases[] = {
      {"SELECT t FROM w ORDER BY t", {"Banana", "apple", "eclair", "zebra", ete}},
      // Code points after case folding: accented letters after z.
      {"SELECT t FROM w ORDER BY t COLLATE SYSTEMNOCASE",
       {"apple", "Banana", "eclair", "zebra", ete}},
      // The locale's order: accented letters next to their base letter.
      {"SELECT t FROM w ORDER BY t COLLATE WIN32NOCASE",
       {"apple", "Banana", "eclair", ete, "zebra"}},
      {"SELECT t FROM w ORDER BY t COLLATE WIN32CASE", {"apple", "Banana", "eclair", ete, "zebra"}},
      {"SELECT t FROM c ORDER BY t COLLATE WIN32CASE", {"a", "A", "b", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rows, Column(db, c.sql)) << c.sql;
  // Each comparison returns 1 or 0. ISO8601 reads the texts as dates when it can, including the
  // compact 20170302 form, and otherwise falls back to case-insensitive text.
  struct {
    const char* sql;
    const char* result;
  } compares[] = {
      {"SELECT 'ÉTÉ' = 'été' COLLATE SYSTEMNOCASE", "1"},
      {"SELECT 'ÉTÉ' = 'été' COLLATE WIN32NOCASE", "1"},
      {"SELECT 'ÉTÉ' = 'été' COLLATE WIN32CASE", "0"},
      {"SELECT 'ete' = 'été' COLLATE WIN32NOCASE", "0"},  // accents still count
      {"SELECT 'ete' = 'été' COLLATE SYSTEMNOCASE", "0"},
      {"SELECT 'Straße' = 'STRASSE' COLLATE SYSTEMNOCASE", "0"},  // simple folding only
      // An empty text sorts first.
      {"SELECT '' < 'a' COLLATE SYSTEMNOCASE", "1"},
      {"SELECT 'a' > '' COLLATE WIN32CASE", "1"},
      {"SELECT '' < ' ' COLLATE WIN32NOCASE", "1"},
      {"SELECT '' = '' COLLATE ISO8601", "1"},
      // Dates compare as dates (a blank or T before the time, milliseconds ignored below 1 ms).
      {"SELECT '2017-03-01 10:00:00' > '2017-03-01T09:00:00' COLLATE ISO8601", "1"},
      {"SELECT '2017-03-01T10:20:30' = '2017-03-01T10:20:30.000' COLLATE ISO8601", "1"},
      {"SELECT '2017-03-01T10:20:30' < '2017-03-01T10:20:30.002' COLLATE ISO8601", "1"},
      {"SELECT '20170302' > '2017-03-01T23:59:59' COLLATE ISO8601", "1"},
      // Not dates: case-insensitive text.
      {"SELECT 'abc' = 'ABC' COLLATE ISO8601", "1"},
  };
  for (const auto& c : compares) EXPECT_EQ(c.result, One(db, c.sql)) << c.sql;
}

// Case-insensitive UTF-8 comparison giving a signed result: a shorter prefix sorts first, an
// invalid lead byte sorts after the highest code point, and a cut-off sequence never equals the
// complete one.
TEST(SQLite3Collations, Utf8ILComp) {
  EXPECT_EQ(0, Utf8ILComp("abc", "ABC"));
  EXPECT_LT(Utf8ILComp("abc", "abcd"), 0);
  EXPECT_GT(Utf8ILComp("b", "A"), 0);
  EXPECT_EQ(0, Utf8ILComp("\xC3\xA9", "\xC3\x89"));      // é É
  EXPECT_GT(Utf8ILComp("\xFF", "\xF4\x8F\xBF\xBF"), 0);  // an invalid byte after U+10FFFF
  EXPECT_NE(0, Utf8ILComp("\xC3", "\xC3\xA9"));          // truncated sequence
}

TEST(SQLite3Functions, Results) {
  TSQLDataBase db(":memory:");
  db.ExecuteAll(
      "CREATE TABLE p(name TEXT, grp INTEGER);"
      "INSERT INTO p VALUES('Robert',1),('Rupert',1),(NULL,1),('Ashcraft',2);");
  // A packed time value with year, month, day, hour, minute and second in fields from bit 26 down.
  // The expected text shows month and day counted from 0, so 2 and 0 give March the 1st.
  const int64_t timeLog =
      (2017LL << 26) | (2LL << 22) | (0LL << 17) | (10LL << 12) | (20LL << 6) | 30;
  const RawUTF8 timeLogSQL = "SELECT TIMELOG(" + std::to_string(timeLog) + ")";
  // matchinfo 'pcx' blob: 1 phrase, 2 columns; column 0: 1 hit of 2, column 1: 3 hits of 3.
  const char* rank =
      "SELECT RANK(X'01000000' || X'02000000' || X'010000000200000001000000' || "
      "X'030000000300000001000000'";
  // MOD keeps the sign of the dividend, gives NULL for a zero divisor and 0 for the one pair whose
  // quotient overflows 64 bits. SOUNDEX keeps the first letter and three digits, skips leading
  // blanks, reads only the first word, takes É as E, and gives NULL without a letter. RANK sums
  // hits over totals per column times a weight: 1/2 + 3/3 = 1.5 without weights, and 1/2×1 + 3/3×2
  // = 2.5 with weights 1 and 2. CONCAT skips nulls, joins with the separator, and gives NULL
  // without rows.
  struct {
    RawUTF8 sql;
    const char* result;
  } cases[] = {
      {"SELECT MOD(7,3)", "1"},
      {"SELECT MOD(-7,3)", "-1"},
      {"SELECT MOD(7,0)", "NULL"},
      {"SELECT MOD(-9223372036854775808,-1)", "0"},
      {timeLogSQL, "2017-03-01T10:20:30"},
      {"SELECT SOUNDEX('Robert')", "R163"},
      {"SELECT SOUNDEX('Rupert')", "R163"},
      {"SELECT SOUNDEX('Ashcraft')", "A261"},
      {"SELECT SOUNDEX('Tymczak')", "T522"},
      {"SELECT SOUNDEX('  lee first word only')", "L000"},
      {"SELECT SOUNDEX('\xC3\x89lodie')", "E430"},  // É counts as E
      {"SELECT SOUNDEX('123')", "NULL"},
      {"SELECT SOUNDEXFR('Dupont')", "D153"},
      {"SELECT SOUNDEXFR('Dupond')", "D153"},
      {"SELECT SOUNDEXES('Mu\xC3\xB1oz')", "M520"},
      {RawUTF8(rank) + ")", "1.5"},
      {RawUTF8(rank) + ", 1.0, 2.0)", "2.5"},
      {"SELECT CONCAT(name, ', ') FROM (SELECT name FROM p WHERE grp=1 ORDER BY rowid)",
       "Robert, Rupert"},
      {"SELECT CONCAT(name, '-') FROM p WHERE grp=3", "NULL"},
      {"SELECT INTEGERDYNARRAYCONTAINS(X'0301000000' || X'02000000FFFFFFFF', -1)", "1"},
      {"SELECT INTEGERDYNARRAYCONTAINS(X'0301000000' || X'02000000FFFFFFFF', 5)", "0"},
      {"SELECT INTEGERDYNARRAYCONTAINS(X'0501000000', 1)", "0"},  // truncated: contains nothing
      {"SELECT BYTEDYNARRAYCONTAINS(X'020A0B', 11)", "1"},
      {"SELECT WORDDYNARRAYCONTAINS(X'01FFFF', 65535)", "1"},
      {"SELECT CARDINALDYNARRAYCONTAINS(X'01FFFFFFFF', 4294967295)", "1"},
      {"SELECT INT64DYNARRAYCONTAINS(X'010000000000000080', -9223372036854775808)", "1"},
      {"SELECT CURRENCYDYNARRAYCONTAINS(X'0110270000' || X'00000000', 1.0)", "1"},
      {"SELECT RAWUTF8DYNARRAYCONTAINSCASE(X'0202616203616263', 'abc')", "1"},
      {"SELECT RAWUTF8DYNARRAYCONTAINSCASE(X'0202616203616263', 'ABC')", "0"},
      {"SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(X'0202616203616263', 'ABC')", "1"},
      {"SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(X'02026162FF616263', 'ABC')", "0"},
      {"SELECT INTEGERDYNARRAYCONTAINS(NULL, 1)", "0"},
      {"SELECT JSONGET('{\"a\":{\"b\":\"x\\ty\"},\"n\":12}', 'a.b')", "x\ty"},
      {"SELECT JSONGET('{\"a\":{\"b\":1},\"n\":12}', 'n') + 1", "13"},
      {"SELECT JSONGET('{\"a\":{\"b\":1},\"n\":1.5}', 'n')", "1.5"},
      {"SELECT JSONGET('{\"a\":{\"b\":1},\"n\":12}', 'a')", "{\"b\":1}"},
      {"SELECT JSONGET('{\"a\":[1,2],\"t\":true}', 't')", "1"},
      {"SELECT JSONGET('{\"a\":null}', 'a')", "NULL"},
      {"SELECT JSONGET('{\"a\":1}', 'missing')", "NULL"},
      {"SELECT JSONGET('not json', 'a')", "NULL"},
      {"SELECT JSONHAS('{\"a\":{\"b\":1}}', 'a.b')", "1"},
      {"SELECT JSONHAS('{\"a\":{\"b\":1}}', 'a.c')", "0"},
      {"SELECT JSONSET('{\"a\":{\"b\":1},\"c\":\"x,y\"}', 'a.b', '\"new\"')",
       "{\"a\":{\"b\":\"new\"},\"c\":\"x,y\"}"},
      {"SELECT JSONSET('{\"a\":1,\"c\":\"x\\\"}\"}', 'c', '[1,2]')", "{\"a\":1,\"c\":[1,2]}"},
      {"SELECT JSONSET('{\"a\":1}', 'zz', '2')", "{\"a\":1}"},
  };
  // The DYNARRAYCONTAINS functions give 0 for NULL in place of the array. JSONGET follows a dotted
  // path, unescaping strings and returning objects as JSON text, true as 1, and NULL for a null,
  // missing or unparsable value. JSONSET puts raw JSON at the path, leaves the document unchanged
  // for an unknown path, and is not misled by commas, braces or escaped quotes inside strings.
  for (const auto& c : cases) EXPECT_EQ(c.result, One(db, c.sql)) << c.sql;
}

// Functions with a fixed count are refused by the engine before they run. RANK counts its own
// arguments, one blob plus one weight per column, so a two-column blob with one weight gets
// expected 3, got 2. A header that claims more data than the blob holds is refused as invalid.
TEST(SQLite3Functions, ArgumentCountAndInputErrors) {
  TSQLDataBase db(":memory:");
  struct {
    const char* sql;
    const char* message;  // part of the ESQLite3Exception message
  } cases[] = {
      // Fixed counts are checked by the engine when the statement is prepared.
      {"SELECT MOD(1)", "wrong number of arguments to function MOD()"},
      {"SELECT TIMELOG(1, 2)", "wrong number of arguments to function TIMELOG()"},
      {"SELECT SOUNDEX()", "wrong number of arguments to function SOUNDEX()"},
      {"SELECT JSONSET('{}', 'a')", "wrong number of arguments to function JSONSET()"},
      {"SELECT CONCAT('a')", "wrong number of arguments to function CONCAT()"},
      // RANK takes any count and checks it itself.
      {"SELECT RANK()", "wrong number of arguments"},
      {"SELECT RANK(X'0100', 1.0)", "invalid matchinfo blob"},  // too short for its header
      {"SELECT RANK(X'01000000' || X'02000000' || X'010000000200000001000000' || "
       "X'030000000300000001000000', 1.0)",
       "wrong number of arguments: expected 3, got 2"},
      {"SELECT RANK(X'0100000005000000')", "invalid matchinfo blob"},  // rows missing
      // Counts whose product overflows 64 bits must not pass the size check.
      {"SELECT RANK(X'0000008000000080')", "invalid matchinfo blob"},
      {"SELECT RANK(X'FFFFFFFFFFFFFFFF')", "invalid matchinfo blob"},
      {"SELECT RANK(X'0000000100000001' || zeroblob(64))", "invalid matchinfo blob"},
  };
  for (const auto& c : cases) {
    const RawUTF8 message = ErrorOf(db, c.sql);
    // Only a fragment of each message is checked, since the full text also carries the SQL and the
    // library version.
    EXPECT_NE(RawUTF8::npos, message.find(c.message)) << c.sql << " -> " << message;
  }
}

TEST(SQLite3Functions, CustomFunctionRegisteredAtOpen) {
  TSQLDataBase db(":memory:");
  auto twice = [](sqlite3_context* context, int, sqlite3_value** argv) {
    sqlite3_result_int64(context, 2 * sqlite3_value_int64(argv[0]));
  };
  // Registration returns false for a name that differs only in case from one already registered.
  EXPECT_TRUE(db.RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunction>(twice, 1, "TWICE")));
  EXPECT_FALSE(
      db.RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunction>(twice, 1, "twice")));
  EXPECT_EQ("42", One(db, "SELECT TWICE(21)"));
}

// ECHO passes each storage class through TSQLVar and back unchanged. FROMJSON turns a JSON value
// into a result: null, integer, real (-1.5e1 reads as -15.0), unescaped string, booleans as 1 and
// 0, an array kept as text, and a prefixed string as a blob.
TEST(SQLite3Values, ConversionsThroughFunctions) {
  TSQLDataBase db(":memory:");
  auto echo = [](sqlite3_context* context, int, sqlite3_value** argv) {
    TSQLVar v;
    SQlite3ValueToSQLVar(argv[0], v);
    SQLVarToSQlite3Context(v, context);
  };
  auto fromJSON = [](sqlite3_context* context, int, sqlite3_value** argv) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    JSONToSQlite3Context(text != nullptr ? text : "", context);
  };
  auto typed = [](sqlite3_context* context, int, sqlite3_value** argv) {
    TSQLVar v;
    // The integer argument is used as a field type number: per the cases, 4 is currency, 5 a date
    // and 0 unknown.
    v.VType = static_cast<TSQLDBFieldType>(sqlite3_value_int(argv[0]));
    // As currency the integer 1234567, scaled by 10000, gives 123.4567.
    v.VInt64 = 1234567;
    if (v.VType == ftDate) v.VDateTime = EncodeDateTime(2017, 3, 1, 10, 20, 30);
    // SQLVarToSQlite3Context returns false for a type it cannot set, as ftUnknown shows.
    if (!SQLVarToSQlite3Context(v, context)) sqlite3_result_text(context, "refused", -1, nullptr);
  };
  db.RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunction>(echo, 1, "ECHO"));
  db.RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunction>(fromJSON, 1, "FROMJSON"));
  db.RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunction>(typed, 1, "TYPED"));
  struct {
    const char* sql;
    const char* result;
  } cases[] = {
      {"SELECT typeof(ECHO(1)) || ECHO(1)", "integer1"},
      {"SELECT typeof(ECHO(2.5)) || ECHO(2.5)", "real2.5"},
      {"SELECT typeof(ECHO('x')) || ECHO('x')", "textx"},
      {"SELECT typeof(ECHO(X'0102')) || hex(ECHO(X'0102'))", "blob0102"},
      {"SELECT typeof(ECHO(NULL))", "null"},
      {"SELECT typeof(FROMJSON(' null '))", "null"},
      {"SELECT typeof(FROMJSON('12')) || FROMJSON('12')", "integer12"},
      {"SELECT typeof(FROMJSON('-1.5e1')) || FROMJSON('-1.5e1')", "real-15.0"},
      {"SELECT FROMJSON('\"x\\ty\"')", "x\ty"},
      {"SELECT FROMJSON('true') + FROMJSON('false')", "1"},
      {"SELECT FROMJSON('[1, 2]')", "[1, 2]"},
      {"SELECT typeof(FROMJSON('\"\xEF\xBF\xB0YWJj\"')) || FROMJSON('\"\xEF\xBF\xB0YWJj\"')",
       "blobabc"},
      {"SELECT TYPED(4)", "123.4567"},             // currency
      {"SELECT TYPED(5)", "2017-03-01T10:20:30"},  // date
      {"SELECT TYPED(0)", "refused"},              // ftUnknown
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, One(db, c.sql)) << c.sql;
}

TEST(TSQLite3Library, VersionAndWarning) {
  // Each part is scaled into a fixed width, major × 1e9 + minor × 1e6 + patch × 1e3, so 3.40.1
  // gives 3040001000.
  EXPECT_EQ(3040001000u, SQLite3VersionNumber("3.40.1"));
  EXPECT_EQ(3017000000u, SQLite3VersionNumber("3.17.0"));
  EXPECT_EQ(3008002000u, SQLite3VersionNumber("3.8.2"));
  // At or above the expected 3.17.0 there is no warning; below it, the text names the second
  // argument and both versions.
  EXPECT_EQ("", SQLite3VersionWarning("3.17.0", "vardex3"));
  EXPECT_EQ("", SQLite3VersionWarning("3.40.1", "vardex3"));  // a newer engine starts quietly
  const RawUTF8 warning = SQLite3VersionWarning("3.16.2", "vardex3");
  // The template writes its CR as CR LF.
  EXPECT_EQ(0u, warning.rfind("Static sqlite3.obj as included within vardex3 is outdated!\r\n"
                              "Linked version is 3.16.2 whereas the current/expected is 3.17.0."
                              "\r\r",
                              0))
      << warning;
  const TSQLite3Library& library = TSQLite3Library::Instance();
  EXPECT_EQ(RawUTF8(sqlite3_libversion()), library.VersionText());
  EXPECT_EQ(SQLite3VersionNumber(sqlite3_libversion()), library.VersionNumber());
  // GetVersion appends the fixed suffix shown to the version text.
  EXPECT_EQ(library.VersionText() + " with external MM", library.GetVersion());
}

TEST(ExceptionToSqlite3Err, MessageAndCode) {
  char* message = sqlite3_mprintf("old");
  // A plain exception gives SQLITE_ERROR and its text replaces the message; an ESQLite3Exception
  // gives its own code.
  EXPECT_EQ(SQLITE_ERROR, ExceptionToSqlite3Err(std::runtime_error("boom"), &message));
  EXPECT_STREQ("boom", message);
  EXPECT_EQ(SQLITE_BUSY,
            ExceptionToSqlite3Err(ESQLite3Exception(nullptr, SQLITE_BUSY, "x"), &message));
  // The message last set through the pointer is released with sqlite3_free.
  sqlite3_free(message);
}

}  // namespace
}  // namespace tarkun
