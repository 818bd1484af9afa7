// The SQLite3-backed REST server on ":memory:": engine operations, statement and JSON caches,
// client SQL under the authorizer, the row ceiling, batches, blobs, transactions and table
// creation.
#include "storage/rest_server_db.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orm/orm.h"
#include "storage/storage.h"
#include "tests/support/log_capture.h"

namespace tarkun {
namespace {

using test::TLogCapture;

// Person record used by most tests. Name is declared unique, so a second row with the same Name is
// refused and the table gets the IndexPersonName index. Photo is a blob column that EngineRetrieve
// leaves out of its JSON.
class TSQLRecordPerson : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  RawUTF8 Photo;
  // clang-format off
  TSQL_RECORD(TSQLRecordPerson, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text).Unique(),
              TSQL_FIELD(Age, sftInteger),
              TSQL_FIELD(Photo, sftBlob))
  // clang-format on
};

// The same table with one column more, to reach the add-missing-column path.
namespace v2 {
// Maps to the same SQL table name "Person", which the creation test asserts before using it.
// Building a server on a database that already holds the first shape then leaves exactly one
// column, City, to add.
class TSQLRecordPerson : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  RawUTF8 Photo;
  RawUTF8 City;
  // clang-format off
  TSQL_RECORD(TSQLRecordPerson, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text).Unique(),
              TSQL_FIELD(Age, sftInteger),
              TSQL_FIELD(Photo, sftBlob),
              TSQL_FIELD(City, sftUTF8Text))
  // clang-format on
};
}  // namespace v2

// Table indexes follow the order of classes given to the fixture's model: AuthGroup is 0, AuthUser
// 1 and Person 2. Reordering that list would change both constants.
constexpr int kUserTable = 1;
constexpr int kPersonTable = 2;
// Stored as a password hash. The tests look for it as a substring in answers and log lines, so it
// must not occur in any other value they produce.
const char* const kHash = "8a5f0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aabbccddee";

// Each test gets its own model and a server on ":memory:", as DBInfo shows, so rows never carry
// over between tests.
class RestServerDBTest : public ::testing::Test {
 protected:
  RestServerDBTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPerson::Class()}),
        server(model, false) {
    // Tables must exist before the helpers insert; without this call every Add in the tests would
    // fail.
    server.CreateMissingTables();
  }

  // Returns the ID given by the server, or 0 when the insert is refused, as when the unique Name
  // is already taken. Photo stays empty.
  TID AddPerson(const RawUTF8& name, int age) {
    TSQLRecordPerson p;
    p.Name = name;
    p.Age = age;
    return server.Add(p);
  }

  // Same contract as AddPerson: the log test adds the same logon twice and expects 0 the second
  // time.
  TID AddUser(const RawUTF8& logon, const RawUTF8& hash) {
    TSQLAuthUser u;
    u.LogonName = logon;
    u.PasswordHashHexa = hash;
    return server.Add(u);
  }

  // Rights to GET every table but those listed.
  static TSQLAccessRights ReadRights(std::initializer_list<int> deniedTables = {}) {
    TSQLAccessRights r;
    // Three covers the tables of the fixture's model. Only the first of Edit's four flags is set,
    // the GET right the client-SQL tests rely on.
    for (int t = 0; t < 3; ++t) r.Edit(t, true, false, false, false);
    // Denials run after the grants, so for the listed tables they override them.
    for (int t : deniedTables) r.Edit(t, false, false, false, false);
    return r;
  }

  int64_t Count(const RawUTF8& table) {
    // A count that stays -1 marks a query that gave no value; no test expects it.
    int64_t n = -1;
    // Runs without client rights, so the count sees every row whatever rights a test uses. The
    // table name is pasted into the text, so only the tests' own constants may be passed.
    server.InternalExecute("SELECT count(*) FROM " + table, false, &n);
    return n;
  }

  // Declared before server so it is built first: members initialise in declaration order, and the
  // server is constructed from the model.
  TSQLModel model;
  TSQLRestServerDB server;
};

// ---------------------------------------------------------------------------------------------
// One-row operations

TEST_F(RestServerDBTest, RetrieveAnswersTheBareObjectOrNothing) {
  const TID id = AddPerson("ann", 31);
  ASSERT_GT(id, 0);
  // The answer carries ID, Name and Age but not the Photo blob; the order of keys is part of what
  // is compared.
  EXPECT_EQ("{\"ID\":" + std::to_string(id) + ",\"Name\":\"ann\",\"Age\":31}",
            server.EngineRetrieve(kPersonTable, id));
  // A missing ID, ID 0 and table index -1 all give an empty string, not an exception.
  EXPECT_EQ("", server.EngineRetrieve(kPersonTable, id + 1));
  EXPECT_EQ("", server.EngineRetrieve(kPersonTable, 0));
  EXPECT_EQ("", server.EngineRetrieve(-1, id));
}

TEST_F(RestServerDBTest, AddUpdateDeleteAnswerTrueOnlyWhenARowMatched) {
  const TID id = AddPerson("bob", 40);
  // Each result is computed while the array is initialised, left to right, so the calls run in the
  // listed order. The three deletes must stay last, and "delete again" depends on the delete just
  // before it.
  struct {
    const char* what;
    bool result;
    bool expected;
  } cases[] = {
      {"update existing", server.EngineUpdate(kPersonTable, id, "{\"Age\":41}"), true},
      {"update missing", server.EngineUpdate(kPersonTable, id + 9, "{\"Age\":41}"), false},
      // an empty body changes nothing, but a missing row is still missing
      {"empty body, existing", server.EngineUpdate(kPersonTable, id, ""), true},
      {"empty body, missing", server.EngineUpdate(kPersonTable, id + 9, "  "), false},
      {"body holding only the same ID",
       server.EngineUpdate(kPersonTable, id, "{\"ID\":" + std::to_string(id) + "}"), true},
      // a body naming another row would update the wrong record
      {"body naming another ID",
       server.EngineUpdate(kPersonTable, id, "{\"ID\":" + std::to_string(id + 1) + ",\"Age\":1}"),
       false},
      {"unknown column", server.EngineUpdate(kPersonTable, id, "{\"Nope\":1}"), false},
      {"not JSON", server.EngineUpdate(kPersonTable, id, "{\"Age\":1);DROP TABLE Person;--}"),
       false},
      {"delete missing", server.EngineDelete(kPersonTable, id + 9), false},
      {"delete existing", server.EngineDelete(kPersonTable, id), true},
      {"delete again", server.EngineDelete(kPersonTable, id), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
  // Zero rows confirms that the delete of the only row went through.
  EXPECT_EQ(0, Count("Person"));
}

TEST_F(RestServerDBTest, AddKeepsAnImposedIDAndRefusesBadBodies) {
  // Both "ID" and "RowID" impose the row ID.
  EXPECT_EQ(77, server.EngineAdd(kPersonTable, "{\"ID\":77,\"Name\":\"x\",\"Age\":1}"));
  EXPECT_EQ(78, server.EngineAdd(kPersonTable, "{\"RowID\":78,\"Name\":\"y\"}"));
  // With no ID in the body, the next ID is the highest plus one: 78 + 1 = 79.
  EXPECT_EQ(79, server.EngineAdd(kPersonTable, "{\"Name\":\"z\"}"));
  const char* refused[] = {
      "{\"ID\":0,\"Name\":\"a\"}",                      // not a stored ID
      "{\"ID\":-5,\"Name\":\"a\"}",                     // not a stored ID
      "{\"ID\":9223372036854775807,\"Name\":\"a\"}",    // beyond 2^63-2
      "{\"Name\":\"x\"}",                               // unique column
      "{\"Name\":\"q\",\"Age\":1 OR 1}",                // not a JSON token
      "{\"Name\":\"q\",\"Age; DROP TABLE Person\":1}",  // not a column
      "{\"Name\":'q'}",                                 // single quotes are not JSON
  };
  // Each refused body answers 0 rather than throwing.
  for (const char* body : refused) EXPECT_EQ(0, server.EngineAdd(kPersonTable, body)) << body;
  // Only the three accepted rows, 77 to 79, exist, so no refused body wrote anything.
  EXPECT_EQ(3, Count("Person"));
  // an empty body inserts the default values
  EXPECT_EQ(80, server.EngineAdd(kPersonTable, ""));
}

TEST_F(RestServerDBTest, UpdateFieldBindsItsValuesAndNeedsColumns) {
  const TID ann = AddPerson("ann", 1);
  const TID bob = AddPerson("bob", 2);
  // a value that would rewrite the statement if it were pasted
  EXPECT_TRUE(server.EngineUpdateField(kPersonTable, "Name", "x' WHERE 1=1 --", "RowID",
                                       std::to_string(ann)));
  // Reading both rows back shows the quote-bearing value was stored verbatim on ann only, and
  // bob's Name was untouched.
  TSQLRecordPerson p;
  ASSERT_TRUE(server.Retrieve(ann, p));
  EXPECT_EQ("x' WHERE 1=1 --", p.Name);
  ASSERT_TRUE(server.Retrieve(bob, p));
  EXPECT_EQ("bob", p.Name);
  // The WHERE column need not be the ID: here the row is found by its Name value.
  EXPECT_TRUE(server.EngineUpdateField(kPersonTable, "Age", "42", "Name", "bob"));
  ASSERT_TRUE(server.Retrieve(bob, p));
  EXPECT_EQ(42, p.Age);
  struct {
    const char* set;
    const char* where;
    const char* whereValue;
  } refused[] = {
      {"Age=0,Name", "RowID", "1"},  // not a column
      {"Age", "1=1 OR Name", "x"},   // not a column
      {"Age", "ID", "1 OR 1=1"},     // the ID must be a number
      {"Age", "ID", "0"},            // and positive
  };
  // Each refused pair answers false. Bob's Age must still be 42 afterwards, or the increment below
  // would not reach 50.
  for (const auto& c : refused)
    EXPECT_FALSE(server.EngineUpdateField(kPersonTable, c.set, "7", c.where, c.whereValue))
        << c.set << " / " << c.where;
  // The increment adds to the stored value: 42 + 8 = 50.
  EXPECT_TRUE(server.EngineUpdateFieldIncrement(kPersonTable, bob, "Age", 8));
  ASSERT_TRUE(server.Retrieve(bob, p));
  EXPECT_EQ(50, p.Age);
  // An unknown column answers false rather than throwing.
  EXPECT_FALSE(server.EngineUpdateFieldIncrement(kPersonTable, bob, "Nope", 1));
}

TEST_F(RestServerDBTest, DeleteWhereWithLimitDeletesTheCollectedIDs) {
  const TID a = AddPerson("a", 1);
  const TID b = AddPerson("b", 2);
  AddPerson("c", 3);
  // The given IDs are what is deleted: with a and b listed, c survives and one row remains.
  EXPECT_TRUE(server.EngineDeleteWhere(kPersonTable, "LIMIT 10", {a, b}));
  EXPECT_EQ(1, Count("Person"));
  // An empty clause or an empty ID list answers false.
  EXPECT_FALSE(server.EngineDeleteWhere(kPersonTable, "", {a}));
  EXPECT_FALSE(server.EngineDeleteWhere(kPersonTable, "ID>0", {}));
}

TEST_F(RestServerDBTest, TableMaxIDAndBlobs) {
  // An empty table answers 0.
  EXPECT_EQ(0, server.TableMaxID(TSQLRecordPerson::Class()));
  const TID id = AddPerson("pic", 1);
  EXPECT_EQ(id, server.TableMaxID(TSQLRecordPerson::Class()));
  const TSQLPropInfo& photo = *TSQLRecordPerson::Class().RecordProps().Fields.ByName("Photo");
  const TSQLPropInfo& name = *TSQLRecordPerson::Class().RecordProps().Fields.ByName("Name");
  // Passing 7 keeps the zero byte and the two bytes after it, which a length taken from the
  // zero-terminated text would drop.
  const RawUTF8 bytes("\x89PNG\0\x01\x02", 7);
  EXPECT_TRUE(server.EngineUpdateBlob(kPersonTable, id, photo, bytes));
  EXPECT_FALSE(server.EngineUpdateBlob(kPersonTable, id + 1, photo, bytes));  // no such row
  EXPECT_FALSE(server.EngineUpdateBlob(kPersonTable, id, name, bytes));       // not a blob
  RawUTF8 read;
  // The read copy equals the written one byte for byte, zero byte included.
  EXPECT_TRUE(server.EngineRetrieveBlob(kPersonTable, id, photo, read));
  EXPECT_EQ(bytes, read);
  EXPECT_FALSE(server.EngineRetrieveBlob(kPersonTable, id + 1, photo, read));
  TSQLRecordPerson p;
  // Only the ID is set; RetrieveBlobFields fills the record's blob fields from that row.
  p.ID = id;
  EXPECT_TRUE(server.RetrieveBlobFields(p));
  EXPECT_EQ(bytes, p.Photo);
  p.Photo = "other";
  // Writes the record's blob fields back to the row named by p.ID.
  EXPECT_TRUE(server.UpdateBlobFields(p));
  EXPECT_TRUE(server.EngineRetrieveBlob(kPersonTable, id, photo, read));
  EXPECT_EQ("other", read);
}

// ---------------------------------------------------------------------------------------------
// Statements and caches

TEST_F(RestServerDBTest, StatementsDifferingOnlyInValuesShareOnePreparedStatement) {
  AddPerson("a", 1);
  int64_t n;
  // ":('a'):" inlines a value. The second text differs only in that value and must not add a cache
  // entry.
  ASSERT_TRUE(server.InternalExecute("SELECT count(*) FROM Person WHERE Name=:('a'):", false, &n));
  const size_t cached = server.StatementCacheCount();
  ASSERT_TRUE(server.InternalExecute("SELECT count(*) FROM Person WHERE Name=:('b'):", false, &n));
  EXPECT_EQ(cached, server.StatementCacheCount());
  // No row is named b, so the count is zero. This shows the new value was bound, not the 'a' of
  // the cached statement.
  EXPECT_EQ(0, n);
  // ":(" without "):" is run as written
  RawUTF8 text;
  // The fourth argument receives a text result.
  ASSERT_TRUE(server.InternalExecute("SELECT ':(x'", false, nullptr, &text));
  EXPECT_EQ(":(x", text);
  // ":(null):" binds NULL
  ASSERT_TRUE(server.InternalExecute("SELECT :(null): IS NULL", false, &n));
  EXPECT_EQ(1, n);
}

TEST_F(RestServerDBTest, StatementCacheIsBoundedAndKeepsWorking) {
  // Ten distinct texts go through a cache of three, so entries must be evicted along the way.
  server.SetStatementCacheMaxCount(3);
  for (int i = 0; i < 10; ++i) {
    int64_t n = 0;
    ASSERT_TRUE(server.InternalExecute("SELECT " + std::to_string(i) + " + :(1):", false, &n));
    // Each answer is i + 1, so every statement ran with its own bound value.
    EXPECT_EQ(i + 1, n);
  }
  EXPECT_LE(server.StatementCacheCount(), 3u);
  // an evicted text prepares again
  int64_t n = 0;
  // The result 5, not 1, shows the value came from this call.
  ASSERT_TRUE(server.InternalExecute("SELECT 0 + :(5):", false, &n));
  EXPECT_EQ(5, n);
}

TEST_F(RestServerDBTest, ListsComeFromTheJSONCacheUntilAWrite) {
  AddPerson("a", 1);
  const RawUTF8 sql = "SELECT Name FROM Person";
  // rows1 is filled by the first call but not checked.
  int rows1 = 0, rows2 = 0, rows3 = 0;
  const RawUTF8 first = server.EngineList(sql, false, &rows1);
  // Read after the first list, so the comparison below covers only the cache hit.
  const uint32_t state = server.InternalState();
  const RawUTF8 second = server.EngineList(sql, false, &rows2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(1, rows2);
  EXPECT_EQ(state, server.InternalState());  // a cache hit changes nothing
  AddPerson("b", 2);
  EXPECT_GT(server.InternalState(), state);  // a write tells clients their copies are stale
  const RawUTF8 third = server.EngineList(sql, false, &rows3);
  EXPECT_EQ(2, rows3);
  // The expanded form is an array of objects, one per row, ending with a newline.
  EXPECT_EQ("[{\"Name\":\"a\"},{\"Name\":\"b\"}]\n", third);
  // the compact form is cached apart from the expanded one
  server.SetNoAJAXJSON(true);
  // With SetNoAJAXJSON(true), the default answer is the compact form: field count, then column
  // names followed by the values row after row, then the row count.
  EXPECT_EQ("{\"fieldCount\":1,\"values\":[\"Name\",\"a\",\"b\"],\"rowCount\":2}\n",
            server.EngineList(sql));
  // Passing true as the second argument still gives the expanded form, equal to the answer cached
  // before the switch.
  EXPECT_EQ(third, server.EngineList(sql, true));
}

TEST_F(RestServerDBTest, VacuumRunsWhenNoStorageIsAttached) {
  // VACUUM goes through EngineExecute on the fixture's in-memory database and answers true.
  EXPECT_TRUE(server.EngineExecute("VACUUM"));
}

// ---------------------------------------------------------------------------------------------
// Client SQL

TEST_F(RestServerDBTest, ClientSQLReadsThePasswordHashAsNull) {
  const TID user = AddUser("alice", kHash);
  ASSERT_GT(user, 0);
  // GET on all three tables and no other right.
  const TSQLAccessRights rights = ReadRights();
  // trusted SQL sees the stored hash: it is cached first, under the same text
  const RawUTF8 sql = "SELECT LogonName,PasswordHashHexa FROM AuthUser";
  EXPECT_NE(RawUTF8::npos, server.EngineList(sql).find(kHash));
  struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT LogonName,PasswordHashHexa FROM AuthUser",
       "[{\"LogonName\":\"alice\",\"PasswordHashHexa\":null}]\n"},
      {"SELECT PasswordHashHexa AS h FROM AuthUser", "[{\"h\":null}]\n"},
      {"SELECT substr(PasswordHashHexa,1,8) AS h FROM AuthUser", "[{\"h\":null}]\n"},
      {"SELECT a.LogonName FROM AuthUser a WHERE a.PasswordHashHexa>'8'",
       "{\"fieldCount\":1,\"values\":[\"LogonName\"],\"rowCount\":0}\n"},
      {"SELECT LogonName FROM AuthUser ORDER BY PasswordHashHexa", "[{\"LogonName\":\"alice\"}]\n"},
      {"SELECT (SELECT PasswordHashHexa FROM AuthUser) AS h", "[{\"h\":null}]\n"},
  };
  // The WHERE case finds no row because the hidden value compares as null, and that empty answer
  // comes in the compact form with rowCount 0. ORDER BY on the column still returns the row.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, server.EngineList(c.sql, false, nullptr, &rights)) << c.sql;
  // and trusted SQL still reads it afterwards (the answers are kept apart)
  EXPECT_NE(RawUTF8::npos, server.EngineList(sql).find(kHash));
  // The stored hash is unchanged by the client reads.
  TSQLAuthUser u;
  ASSERT_TRUE(server.Retrieve(user, u));
  EXPECT_EQ(kHash, u.PasswordHashHexa);
}

TEST_F(RestServerDBTest, ClientSQLCannotPlantCodeThatCopiesTheHashLater) {
  const TID user = AddUser("dave", kHash);
  const TSQLAccessRights rights = ReadRights();
  // Each statement would copy the hash into a readable column on later writes: a trigger into
  // DisplayName, a generated column into Copy. Both trigger kinds and the column must be refused.
  const char* refused[] = {
      "CREATE TRIGGER t AFTER UPDATE ON AuthUser BEGIN "
      "UPDATE AuthUser SET DisplayName=NEW.PasswordHashHexa; END",
      "CREATE TEMP TRIGGER t AFTER UPDATE ON AuthUser BEGIN "
      "UPDATE AuthUser SET DisplayName=NEW.PasswordHashHexa; END",
      "ALTER TABLE AuthUser ADD COLUMN Copy TEXT AS (PasswordHashHexa)",
  };
  for (const char* sql : refused) EXPECT_FALSE(server.EngineExecute(sql, &rights)) << sql;
  // a trusted write afterwards copies nothing
  TSQLAuthUser u;
  ASSERT_TRUE(server.Retrieve(user, u));
  // A write made without client rights, the kind that would fire a planted trigger.
  u.GroupRights = 1;
  ASSERT_TRUE(server.Update(u));
  // Even after that write, no column the client can read holds the hash.
  EXPECT_EQ(RawUTF8::npos,
            server.EngineList("SELECT * FROM AuthUser", false, nullptr, &rights).find(kHash));
  // views are fine: reads through them stay under the client's authorizer
  EXPECT_TRUE(server.EngineExecute(
      "CREATE VIEW Hashes AS SELECT PasswordHashHexa AS h FROM AuthUser", &rights));
  // The view's column still reads null for the client.
  EXPECT_EQ("[{\"h\":null}]\n", server.EngineList("SELECT h FROM Hashes", false, nullptr, &rights));
}

TEST_F(RestServerDBTest, ClientSQLCannotReadTablesWithoutTheGETRight) {
  AddPerson("secret", 1);
  // GET on every table but Person.
  const TSQLAccessRights noPerson = ReadRights({kPersonTable});
  const TSQLAccessRights all = ReadRights();
  const char* denied[] = {
      "SELECT Name FROM Person",
      "SELECT count(*) FROM Person",
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM Person)",
      "SELECT LogonName FROM AuthUser UNION SELECT Name FROM Person",
  };
  // Person may be read directly, counted, tested in EXISTS or reached through a UNION branch. In
  // each case the whole answer is empty without the right and non-empty with it.
  for (const char* sql : denied) {
    EXPECT_EQ("", server.EngineList(sql, false, nullptr, &noPerson)) << sql;
    EXPECT_NE("", server.EngineList(sql, false, nullptr, &all)) << sql;
  }
}

TEST_F(RestServerDBTest, ClientSQLRefusesSeveralStatements) {
  const TSQLAccessRights rights = ReadRights();
  // Refused as a whole: even the first INSERT does not run, so the table stays empty.
  EXPECT_FALSE(server.EngineExecute(
      "INSERT INTO Person (Name) VALUES ('a'); INSERT INTO Person (Name) VALUES ('b')", &rights));
  EXPECT_EQ(0, Count("Person"));
  // The list answer is empty, and the DELETE after the SELECT does not run either.
  EXPECT_EQ("", server.EngineList("SELECT 1; DELETE FROM Person", false, nullptr, &rights));
  // one statement with a trailing semicolon is fine
  EXPECT_TRUE(server.EngineExecute("INSERT INTO Person (Name) VALUES ('a');", &rights));
  EXPECT_EQ(1, Count("Person"));
}

TEST_F(RestServerDBTest, RemoteWhereClausesAreCheckedByTheParser) {
  // Each case lists the expected Accepted, HasOrderBy and HasLimit. An unknown column, a UNION and
  // a second statement are all refused.
  struct {
    const char* where;
    bool accepted;
    bool orderBy;
    bool limit;
  } cases[] = {
      {"Name='x'", true, false, false},
      {"Age>3 ORDER BY Name", true, true, false},
      {"Age>3 ORDER BY Name DESC LIMIT 10 OFFSET 20", true, true, true},
      {"LIMIT 5", true, false, true},
      {"Name='order by ' AND Age=1", true, false, false},  // decided by the parse, not a substring
      {"Nope=1", false, false, false},
      {"1=1 UNION SELECT LogonName FROM AuthUser", false, false, false},
      {"Age=1; DROP TABLE Person", false, false, false},
  };
  for (const auto& c : cases) {
    // The order and limit flags are checked only for clauses that were accepted.
    const TSQLRestWhereCheck check = server.CheckRemoteSQLWhere(kPersonTable, c.where);
    EXPECT_EQ(c.accepted, check.Accepted) << c.where;
    if (!c.accepted) continue;
    EXPECT_EQ(c.orderBy, check.HasOrderBy) << c.where;
    EXPECT_EQ(c.limit, check.HasLimit) << c.where;
  }
}

TEST_F(RestServerDBTest, AnswersPastTheRowCeilingAreRefusedNotCut) {
  for (int i = 0; i < 5; ++i) AddPerson("p" + std::to_string(i), i);
  // The ceiling equals the row count, so exactly five rows still pass.
  server.SetMaxRowsPerAnswer(5);
  int rows = 0;
  // Selecting ID keeps this text apart from the Name query below, so it caches nothing that query
  // could reuse.
  EXPECT_NE("", server.EngineList("SELECT ID FROM Person", false, &rows));
  EXPECT_EQ(5, rows);
  server.SetMaxRowsPerAnswer(4);
  // One row over the ceiling raises EORMException instead of returning a truncated answer.
  EXPECT_THROW(server.EngineList("SELECT Name FROM Person"), EORMException);
  // the refused answer was not cached either
  server.SetMaxRowsPerAnswer(5);
  // Five rows again, at the restored ceiling, shows this answer was computed afresh.
  EXPECT_NE("", server.EngineList("SELECT Name FROM Person", false, &rows));
  EXPECT_EQ(5, rows);
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(RestServerDBTest, BatchWritesCollectedRowsAtStop) {
  // PUT does not start a batch: the call answers false and leaves none open.
  ASSERT_FALSE(server.InternalBatchStart(mPUT, {}));
  ASSERT_TRUE(server.InternalBatchStart(mPOST, {}));
  // A second start while a batch is open throws.
  EXPECT_THROW(server.InternalBatchStart(mPOST, {}), EORMException);
  std::vector<TID> ids;
  // Each EngineAdd inside the batch answers the ID the row will get, although nothing is written
  // yet.
  for (int i = 0; i < 200; ++i)
    ids.push_back(server.EngineAdd(kPersonTable, "{\"Name\":\"n" + std::to_string(i) +
                                                     "\",\"Age\":" + std::to_string(i) +
                                                     ",\"Photo\":null}"));
  // a row of another shape starts a new group
  ids.push_back(server.EngineAdd(kPersonTable, "{\"Name\":\"last\"}"));
  EXPECT_EQ(0, Count("Person"));  // nothing written before the stop
  server.InternalBatchStop();
  EXPECT_EQ(201, Count("Person"));
  // The table starts empty, so IDs run from 1 to 201 in the order of the adds, the different-shape
  // row included.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(static_cast<TID>(i + 1), ids[i]);
  TSQLRecordPerson p;
  // ids[150] holds n150 with Age 150, so each announced ID matches its own row.
  ASSERT_TRUE(server.Retrieve(ids[150], p));
  EXPECT_EQ("n150", p.Name);
  EXPECT_EQ(150, p.Age);
  // the batch is closed: a new one may start
  EXPECT_TRUE(server.InternalBatchStart(mPOST, {}));
  server.InternalBatchStop();
}

TEST_F(RestServerDBTest, BatchFailureRaisesAndLeavesTheBatchClosed) {
  // The unique name that the batched rows collide with at stop.
  AddPerson("taken", 1);
  // A batch of one row and a batch of three rows must both fail at stop.
  for (int rows : {1, 3}) {
    ASSERT_TRUE(server.InternalBatchStart(mPOST, {}));
    for (int i = 0; i < rows; ++i)
      EXPECT_GT(server.EngineAdd(kPersonTable, "{\"Name\":\"taken\"}"), 0);
    // The unique constraint fails only when the rows are written at stop.
    EXPECT_THROW(server.InternalBatchStop(), std::exception) << rows;
    // After the throw no batch is open, so a new start succeeds.
    EXPECT_TRUE(server.InternalBatchStart(mPOST, {})) << rows;
    server.InternalBatchStop();
  }
  // None of the colliding rows stayed.
  EXPECT_EQ(1, Count("Person"));
  // rows of another table and empty rows are refused while collecting
  ASSERT_TRUE(server.InternalBatchStart(mPOST, {}));
  EXPECT_GT(server.EngineAdd(kPersonTable, "{\"Name\":\"a\"}"), 0);
  // A row for a table other than the batch's Person rows answers 0.
  EXPECT_EQ(0, server.EngineAdd(kUserTable, "{\"LogonName\":\"a\"}"));
  EXPECT_EQ(0, server.EngineAdd(kPersonTable, ""));
  EXPECT_EQ(0, server.EngineAdd(kPersonTable, "{\"Nope\":1}"));
  server.InternalBatchStop();
  // Only "a" joined "taken"; the three refused rows were not collected.
  EXPECT_EQ(2, Count("Person"));
}

TEST_F(RestServerDBTest, BatchInsertOrIgnoreSkipsDuplicates) {
  AddPerson("dup", 1);
  // boInsertOrIgnore makes duplicates in this batch skipped instead of failing.
  ASSERT_TRUE(server.InternalBatchStart(mPOST, {boInsertOrIgnore}));
  server.EngineAdd(kPersonTable, "{\"Name\":\"dup\"}");
  server.EngineAdd(kPersonTable, "{\"Name\":\"new\"}");
  // The duplicate is skipped without raising, and "new" is added, giving two rows.
  EXPECT_NO_THROW(server.InternalBatchStop());
  EXPECT_EQ(2, Count("Person"));
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(RestServerDBTest, OneTransactionAtATimeAndOnlyItsOwnerEndsIt) {
  ASSERT_TRUE(server.TransactionBegin(&TSQLRecordPerson::Class(), 5));
  // A second begin fails whether it comes from the owning session or another.
  EXPECT_FALSE(server.TransactionBegin(&TSQLRecordPerson::Class(), 5));
  EXPECT_FALSE(server.TransactionBegin(&TSQLRecordPerson::Class(), 6));
  AddPerson("in", 1);
  server.Commit(6);  // not the owner: nothing happens
  EXPECT_EQ(5u, server.TransactionActiveSession());
  EXPECT_TRUE(server.DB().TransactionActive());
  server.RollBack(6);
  EXPECT_TRUE(server.DB().TransactionActive());
  // Only the owner's rollback ends the transaction and undoes the insert made inside it.
  server.RollBack(5);
  EXPECT_EQ(0u, server.TransactionActiveSession());
  EXPECT_FALSE(server.DB().TransactionActive());
  EXPECT_EQ(0, Count("Person"));
  // a list read inside the rolled-back transaction is not served afterwards
  ASSERT_TRUE(server.TransactionBegin(nullptr, 5));
  AddPerson("gone", 1);
  // This answer, read inside the transaction, holds the uncommitted row.
  EXPECT_NE(RawUTF8::npos, server.EngineList("SELECT Name FROM Person").find("gone"));
  server.RollBack(5);
  EXPECT_EQ(RawUTF8::npos, server.EngineList("SELECT Name FROM Person").find("gone"));
  ASSERT_TRUE(server.TransactionBegin(nullptr, 5));
  AddPerson("kept", 1);
  // The owner's commit keeps "kept", the only row left.
  server.Commit(5, true);
  EXPECT_EQ(1, Count("Person"));
}

// ---------------------------------------------------------------------------------------------
// Table creation

TEST(RestServerDBCreate, CreatesTablesAndIndexesOnceAndAddsMissingColumns) {
  // One database is shared by two servers in turn, so the second sees what the first created.
  TSQLDataBase db(":memory:");
  {
    TSQLModel model({&TSQLRecordPerson::Class()});
    TSQLRestServerDB server(model, db, false);
    server.CreateMissingTables();
    std::vector<RawUTF8> tables;
    db.GetTableNames(tables);
    EXPECT_NE(tables.end(), std::find(tables.begin(), tables.end(), "Person"));
    // the unique column got its index from the table initialisation
    RawUTF8 index;
    db.Execute("SELECT name FROM sqlite_master WHERE type='index' AND name='IndexPersonName'",
               index);
    EXPECT_EQ("IndexPersonName", index);
    // An unchanged TotalChangeCount shows the second call wrote nothing.
    const int before = db.TotalChangeCount();
    server.CreateMissingTables();  // nothing to do the second time
    EXPECT_EQ(before, db.TotalChangeCount());
    // No transaction is left open by table creation.
    EXPECT_FALSE(db.TransactionActive());
    TSQLRecordPerson p;
    p.Name = "kept";
    // This row lets the second scope check that adding a column keeps existing data.
    EXPECT_GT(server.Add(p), 0);
  }
  {
    TSQLModel model({&v2::TSQLRecordPerson::Class()});
    ASSERT_EQ("Person", v2::TSQLRecordPerson::Class().SQLTableName());
    TSQLRestServerDB server(model, db, false);
    // 7 becomes the database's user version, as checked below.
    server.CreateMissingTables(7);
    std::vector<RawUTF8> fields;
    db.GetFieldNames(fields, "Person");
    // City was added to the existing table.
    EXPECT_NE(fields.end(), std::find(fields.begin(), fields.end(), "City"));
    EXPECT_EQ(7, db.UserVersion());
    v2::TSQLRecordPerson p;
    ASSERT_TRUE(server.Retrieve("Name=?", {"kept"}, p));
    // The row written before the new column existed reads an empty City.
    EXPECT_EQ("", p.City);
  }
}

TEST(RestServerDBCreate, RefusedInsideATransaction) {
  TSQLModel model({&TSQLRecordPerson::Class()});
  TSQLRestServerDB server(model, false);
  ASSERT_TRUE(server.TransactionBegin(nullptr, 3));
  // Table creation inside an open transaction raises EBusinessLayerException.
  EXPECT_THROW(server.CreateMissingTables(), EBusinessLayerException);
  // Closes the transaction opened above.
  server.RollBack(3);
}

TEST(RestServerDBCreate, IndexNamesAndColumns) {
  TSQLModel model({&TSQLRecordPerson::Class()});
  TSQLRestServerDB server(model, false);
  server.CreateMissingTables();
  // Answers true without a new index, since ID is already indexed.
  EXPECT_TRUE(server.CreateSQLIndex(TSQLRecordPerson::Class(), "ID", true));  // already indexed
  EXPECT_FALSE(server.CreateSQLIndex(TSQLRecordPerson::Class(), "Nope", false));
  // The index name joins "Index", the table name and the column names in the given order.
  EXPECT_TRUE(server.CreateSQLMultiIndex(TSQLRecordPerson::Class(), {"Name", "Age"}, false));
  RawUTF8 index;
  server.DB().Execute(
      "SELECT name FROM sqlite_master WHERE type='index' AND name='IndexPersonNameAge'", index);
  EXPECT_EQ("IndexPersonNameAge", index);
  // DBInfo starts with ":memory: " and ends with " KB".
  const RawUTF8 info = server.DBInfo();  // the file name and its size in pages
  EXPECT_EQ(0u, info.find(":memory: ")) << info;
  EXPECT_EQ(info.size() - 3, info.rfind(" KB")) << info;
}

// ---------------------------------------------------------------------------------------------
// What reaches the log

TEST_F(RestServerDBTest, PasswordHashesAndValuesNeverReachTheLog) {
  // Made of 'c' only, so "carol" cannot be a substring of it and the three searches below stay
  // independent.
  const RawUTF8 otherHash(64, 'c');
  // This first Take discards lines logged while the fixture built the tables, so only this test's
  // lines are checked.
  TLogCapture::Instance().Take();
  const TID user = AddUser("carol", kHash);  // inlined values
  ASSERT_GT(user, 0);
  TSQLAuthUser u;
  ASSERT_TRUE(server.Retrieve(user, u));  // a result holding the hash
  ASSERT_TRUE(server.Retrieve(user, u));  // the same, from the JSON cache
  // The repeated logon makes the statement fail.
  EXPECT_EQ(0, AddUser("carol", kHash));  // a failing statement
  const TSQLAccessRights rights = ReadRights();
  EXPECT_TRUE(server.EngineExecute(
      "UPDATE AuthUser SET PasswordHashHexa='" + otherHash + "' WHERE ID=" + std::to_string(user),
      &rights));  // a literal in client SQL
  // SQL run without client rights lists the rows holding the new hash.
  EXPECT_NE("", server.EngineList("SELECT * FROM AuthUser"));
  const std::vector<std::string> lines = TLogCapture::Instance().Take();
  bool sawStatement = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find(kHash)) << line;
    EXPECT_EQ(std::string::npos, line.find(otherHash)) << line;
    EXPECT_EQ(std::string::npos, line.find("carol")) << line;
    // The INSERT text must still appear, so the test fails if logging stops altogether.
    sawStatement |= line.find("INSERT INTO AuthUser") != std::string::npos;
  }
  EXPECT_TRUE(sawStatement) << "the statements are logged, in their generic form";
}

TEST(SQLTextForLog, ValuesNeverReachTheLog) {
  struct {
    const char* sql;
    const char* logged;
  } cases[] = {
      {"SELECT * FROM People WHERE userid=:('x'): AND ID>:(10):",
       "SELECT * FROM People WHERE userid=? AND ID>?"},
      {"UPDATE AuthUser SET PasswordHashHexa=:('ab):cd'): WHERE RowID=:(3):",
       "UPDATE AuthUser SET PasswordHashHexa=? WHERE RowID=?"},
      {"UPDATE AuthUser SET PasswordHashHexa='it''s' WHERE LogonName='x'",
       "UPDATE AuthUser SET PasswordHashHexa='?' WHERE LogonName='?'"},
      {"SELECT 'unterminated", "SELECT '?'"},
      {"SELECT ID FROM People", "SELECT ID FROM People"},
      // colons that open no inlined value stay, up to the very last byte
      {"SELECT a:b, :x FROM T WHERE c=:(1): AND d=':(': :",
       "SELECT a:b, :x FROM T WHERE c=? AND d='?': :"},
  };
  // Inlined values become ?, single-quoted literals become '?' even when unterminated, and a
  // doubled quote stays inside its literal. In the second case, the "):" inside the quotes does
  // not end the inlined value.
  for (const auto& c : cases) EXPECT_EQ(c.logged, SQLTextForLog(c.sql)) << c.sql;
}

}  // namespace
}  // namespace tarkun
