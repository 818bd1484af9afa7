// The three tables of the program stored in the private MariaDB through the SQLite3 server:
// table creation and default rows, missing columns, ID generation, the ORM and SQL roads,
// typed pushdown, batches, lost connections, cache coherency and session transactions.
#include "storage/external_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orm/orm.h"
#include "storage/storage.h"
#include "test_db_env.h"

namespace tarkun {
namespace {

class TPeople : public TSQLRecord {
 public:
  RawUTF8 userid;
  RawUTF8 name;
  RawUTF8 email;
  RawUTF8 whoupdated;
  // clang-format off
  TSQL_RECORD(TPeople, TSQLRecord,
              TSQL_FIELD(userid, sftUTF8Text),
              TSQL_FIELD(name, sftUTF8Text),
              TSQL_FIELD(email, sftUTF8Text),
              TSQL_FIELD(whoupdated, sftUTF8Text))
  // clang-format on
};

constexpr int kPeopleTable = 2;

// A table of its own for the column kinds the program's tables do not have.
class TStamped : public TSQLRecord {
 public:
  RawUTF8 Label;
  double Moment = 0;
  double Day = 0;
  // clang-format off
  TSQL_RECORD(TStamped, TSQLRecord,
              TSQL_FIELD(Label, sftUTF8Text),
              TSQL_FIELD(Moment, sftDateTimeMS),
              TSQL_FIELD(Day, sftDateTime))
  // clang-format on
};

// Runs `sql` on the private MariaDB through a connection of its own (never the server's).
class TAdmin {
 public:
  TAdmin() : fProps(NewTestProperties()) {}
  void Exec(const RawUTF8& sql) { fProps->Execute(sql, {}); }
  int64_t Int(const RawUTF8& sql) {
    ISQLDBRows rows = fProps->Execute(sql, {});
    return rows->Step() ? rows->ColumnInt(0) : -1;
  }
  RawUTF8 Text(const RawUTF8& sql) {
    ISQLDBRows rows = fProps->Execute(sql, {});
    return rows->Step() ? rows->ColumnUTF8(0) : RawUTF8("<none>");
  }
  // Every row, its columns joined by ':'.
  std::vector<RawUTF8> Rows(const RawUTF8& sql) {
    ISQLDBRows rows = fProps->Execute(sql, {});
    std::vector<RawUTF8> result;
    while (rows->Step()) {
      RawUTF8 line;
      for (int c = 0; c < rows->ColumnCount(); ++c)
        line += (c ? ":" : "") + (rows->ColumnNull(c) ? RawUTF8("null") : rows->ColumnUTF8(c));
      result.push_back(line);
    }
    return result;
  }

 private:
  std::unique_ptr<TSQLDBZEOSConnectionProperties> fProps;
};

class ExternalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    admin = std::make_unique<TAdmin>();
    admin->Exec("drop table if exists People");
    admin->Exec("drop table if exists SQLAuthUser");
    admin->Exec("drop table if exists SQLAuthGroup");
    static std::atomic<int> counter{0};
    dbFile = "/tmp/vardex_external_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
             ".db3";
    std::remove(dbFile.c_str());
    props = NewTestProperties();
  }

  void TearDown() override {
    Stop();
    if (!dbFile.empty()) std::remove(dbFile.c_str());
  }

  void Start(bool authentication = true) {
    model = std::make_unique<TSQLModel>(std::vector<const TSQLRecordClass*>{
        &TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TPeople::Class()});
    ASSERT_TRUE(VirtualTableExternalRegister(model.get(), &TSQLAuthGroup::Class(), props.get(),
                                             "SQLAuthGroup"));
    ASSERT_TRUE(VirtualTableExternalRegister(model.get(), &TSQLAuthUser::Class(), props.get(),
                                             "SQLAuthUser"));
    ASSERT_TRUE(
        VirtualTableExternalRegister(model.get(), &TPeople::Class(), props.get(), "People"));
    server = std::make_unique<TSQLRestServerDB>(*model, dbFile, authentication);
    server->CreateMissingTables();
  }

  void Stop() {
    server.reset();
    model.reset();
  }

  TSQLRestStorageExternal& People() {
    return *TSQLRestStorageExternal::Instance(TPeople::Class(), *server);
  }

  TID AddPerson(const RawUTF8& userid, const RawUTF8& name = "n") {
    TPeople p;
    p.userid = userid;
    p.name = name;
    return server->Add(p);
  }

  // The number of rows of a server-side list (ORM road when the storage takes the statement).
  int ListCount(const RawUTF8& sql) {
    RawUTF8 adapted = sql;
    TSQLRest* engine = server->InternalAdaptSQL(kPeopleTable, adapted);
    const RawUTF8 json =
        (engine != nullptr ? engine : static_cast<TSQLRest*>(server.get()))->EngineList(adapted);
    TSQLTableJSON table;
    if (json.empty() || !table.ParseAndConvert(json)) return -1;
    return table.RowCount();
  }

  // The rows of a statement run by the local engine (SQL road).
  int LocalCount(const RawUTF8& sql) {
    const RawUTF8 json = server->EngineList(sql);
    TSQLTableJSON table;
    if (json.empty() || !table.ParseAndConvert(json)) return -1;
    return table.RowCount();
  }

  std::unique_ptr<TAdmin> admin;
  std::unique_ptr<TSQLDBZEOSConnectionProperties> props;
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TSQLRestServerDB> server;
  std::string dbFile;
};

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(ExternalStorageTest, FirstStartCreatesTablesAndDefaultRowsExactlyOnce) {
  Start();
  const int64_t groups = admin->Int("select count(*) from SQLAuthGroup");
  const int64_t users = admin->Int("select count(*) from SQLAuthUser");
  EXPECT_EQ(groups, 4);
  EXPECT_EQ(users, 3);
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);
  // New text columns hold 4-byte characters.
  EXPECT_EQ(admin->Text("select character_set_name from information_schema.columns where "
                        "table_schema=database() and table_name='People' and column_name='name'"),
            "utf8mb4");
  TPeople p;
  p.userid = "emoji";
  p.name = "\xF0\x9F\x98\x80";
  const TID id = server->Add(p);
  ASSERT_GT(id, 0);
  TPeople back;
  ASSERT_TRUE(server->Retrieve(id, back));
  EXPECT_EQ(back.name, "\xF0\x9F\x98\x80");
  const RawUTF8 created = admin->Text(
      "select create_time from information_schema.tables where table_schema=database() and "
      "table_name='SQLAuthGroup'");

  // A restart on the same file, then on a deleted file: no new row, no table created again.
  for (bool deleteFile : {false, true}) {
    SCOPED_TRACE(deleteFile ? "deleted .db3" : "same .db3");
    Stop();
    if (deleteFile) std::remove(dbFile.c_str());
    Start();
    EXPECT_EQ(admin->Int("select count(*) from SQLAuthGroup"), groups);
    EXPECT_EQ(admin->Int("select count(*) from SQLAuthUser"), users);
    EXPECT_EQ(admin->Int("select count(*) from People"), 1);
    EXPECT_EQ(admin->Text("select create_time from information_schema.tables where "
                          "table_schema=database() and table_name='SQLAuthGroup'"),
              created);
  }
}

TEST_F(ExternalStorageTest, MissingColumnIsAddedAsUtf8mb4) {
  admin->Exec(
      "create table People (ID bigint not null primary key, userid mediumtext, "
      "name mediumtext, email mediumtext)");
  admin->Exec("insert into People (ID,userid) values (7,'kept')");
  Start();
  EXPECT_EQ(admin->Text("select character_set_name from information_schema.columns where "
                        "table_schema=database() and table_name='People' and "
                        "column_name='whoupdated'"),
            "utf8mb4");
  TPeople p;
  ASSERT_TRUE(server->Retrieve(7, p));
  EXPECT_EQ(p.userid, "kept");
  p.whoupdated = "me";
  ASSERT_TRUE(server->Update(p));
  EXPECT_EQ(admin->Text("select whoupdated from People where ID=7"), "me");
}

TEST_F(ExternalStorageTest, TableNameFoundCaseInsensitively) {
  admin->Exec(
      "create table people (ID bigint not null primary key, userid mediumtext, "
      "name mediumtext, email mediumtext, whoupdated mediumtext)");
  admin->Exec("insert into people (ID,userid) values (3,'lower')");
  Start();
  EXPECT_EQ(People().TableName(), "people");
  TPeople p;
  ASSERT_TRUE(server->Retrieve(3, p));
  EXPECT_EQ(p.userid, "lower");
  admin->Exec("drop table people");
}

TEST_F(ExternalStorageTest, DateTimeWithMillisecondsKeepsThem) {
  admin->Exec("drop table if exists Stamped");
  TSQLModel stampModel({&TStamped::Class()});
  ASSERT_TRUE(VirtualTableExternalRegister(&stampModel, &TStamped::Class(), props.get()));
  TSQLRestServerDB stampServer(stampModel, false);
  stampServer.CreateMissingTables();
  EXPECT_EQ(
      admin->Text("select column_type from information_schema.columns where "
                  "table_schema=database() and table_name='Stamped' and column_name='Moment'"),
      "datetime(3)");
  EXPECT_EQ(admin->Text("select column_type from information_schema.columns where "
                        "table_schema=database() and table_name='Stamped' and column_name='Day'"),
            "datetime");
  TSQLRest* engine = stampServer.EngineForTable(0);
  const TID id = engine->EngineAdd(0, R"({"Label":"x","Moment":"2026-12-16T10:11:12.345"})");
  ASSERT_GT(id, 0);
  EXPECT_EQ(admin->Int("select microsecond(Moment) from Stamped"), 345000);
  EXPECT_NE(engine->EngineRetrieve(0, id).find("10:11:12.345"), RawUTF8::npos)
      << engine->EngineRetrieve(0, id);
  admin->Exec("drop table Stamped");
}

// ---------------------------------------------------------------------------------------------
// IDs

TEST_F(ExternalStorageTest, IDsFollowTheTableAndExplicitIDs) {
  Start();
  for (int i = 1; i <= 9; ++i)
    admin->Exec("insert into People (ID,userid) values (" + std::to_string(i) + ",'x')");
  EXPECT_EQ(AddPerson("a"), 10);
  TPeople forced;
  forced.ID = 100;
  forced.userid = "forced";
  EXPECT_EQ(server->Add(forced, true, true), 100);
  EXPECT_EQ(AddPerson("b"), 101);
  Stop();
  Start();
  EXPECT_EQ(AddPerson("c"), 102);
}

TEST_F(ExternalStorageTest, ExplicitIDOnFirstAddLeavesTheCounterUnknown) {
  Start();
  for (int id : {1, 2, 3, 4, 9})
    admin->Exec("insert into People (ID,userid) values (" + std::to_string(id) + ",'x')");
  TPeople forced;
  forced.ID = 6;
  forced.userid = "forced";
  ASSERT_EQ(server->Add(forced, true, true), 6);
  // The next IDs come from max(ID), never from the explicit one (7, 8 and then 9 would clash).
  EXPECT_EQ(AddPerson("a"), 10);
  EXPECT_EQ(AddPerson("b"), 11);
}

TEST_F(ExternalStorageTest, AnotherWriterTakingTheNextIDIsRetriedOnce) {
  Start();
  ASSERT_EQ(AddPerson("a"), 1);
  admin->Exec("insert into People (ID,userid) values (2,'other program')");
  EXPECT_EQ(AddPerson("b"), 3);
  EXPECT_EQ(admin->Int("select count(*) from People"), 3);
}

TEST_F(ExternalStorageTest, DuplicateExplicitIDIsAFailureNotASuccess) {
  Start();
  ASSERT_EQ(AddPerson("a"), 1);
  EXPECT_EQ(People().EngineAdd(kPeopleTable, R"({"ID":1,"userid":"again"})"), 0);
  EXPECT_EQ(admin->Text("select userid from People where ID=1"), "a");
  for (const char* bad : {R"({"ID":0,"userid":"x"})", R"({"ID":-4,"userid":"x"})",
                          R"({"ID":9223372036854775807,"userid":"x"})"})
    EXPECT_EQ(People().EngineAdd(kPeopleTable, bad), 0) << bad;
}

TEST_F(ExternalStorageTest, ExhaustedIDsAreRefused) {
  Start();
  admin->Exec("insert into People (ID,userid) values (9223372036854775806,'last')");
  EXPECT_EQ(AddPerson("overflow"), 0);
  EXPECT_EQ(admin->Int("select count(*) from People"), 1);
}

TEST_F(ExternalStorageTest, ConcurrentAddsGetDistinctIDs) {
  Start();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::vector<TID>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(AddPerson("t" + std::to_string(t)));
      People().OnEndCurrentThread();
    });
  for (auto& th : threads) th.join();
  std::set<TID> all;
  for (const auto& list : ids)
    for (TID id : list) {
      EXPECT_GT(id, 0);
      all.insert(id);
    }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(admin->Int("select count(*) from People"), kThreads * kPerThread);
}

// The storage's own adds (no server write lock around them) run their INSERTs in parallel: each
// acknowledged ID is distinct and stored with the row that was sent, also when another program
// takes IDs ahead of the counter while the adds are in flight.
TEST_F(ExternalStorageTest, ParallelEngineAddsNeverShareOrLoseAnID) {
  struct TCase {
    const char* Name;
    bool OtherWriter;
  };
  for (const TCase& c : {TCase{"alone", false}, TCase{"with another writer", true}}) {
    SCOPED_TRACE(c.Name);
    Start();
    admin->Exec("delete from People");
    ASSERT_GT(AddPerson("seed"), 0);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 30;
    std::vector<std::vector<std::pair<TID, std::string>>> acked(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string userid = "t" + std::to_string(t) + "_" + std::to_string(i);
          const TID id =
              People().EngineAdd(kPeopleTable, R"({"userid":")" + userid + R"(","name":"n"})");
          if (id > 0) acked[t].emplace_back(id, userid);
        }
        People().OnEndCurrentThread();
      });
    int others = 0;
    if (c.OtherWriter) {
      // Rows written behind the storage's back, at IDs the counter is about to hand out.
      for (int i = 0; i < 10; ++i) {
        const int64_t next = admin->Int("select coalesce(max(ID),0) from People") + 2;
        try {
          admin->Exec("insert into People (ID,userid) values (" + std::to_string(next) +
                      ",'other')");
          others++;
        } catch (const std::exception&) {
          // the storage took that ID first
        }
      }
    }
    for (auto& th : threads) th.join();
    std::set<TID> ids;
    size_t count = 0;
    for (const auto& list : acked)
      for (const auto& [id, userid] : list) {
        count++;
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_EQ(admin->Text("select userid from People where ID=" + std::to_string(id)), userid);
      }
    if (!c.OtherWriter) {
      EXPECT_EQ(count, static_cast<size_t>(kThreads * kPerThread));
    }
    EXPECT_EQ(admin->Int("select count(*) from People"), static_cast<int64_t>(count) + 1 + others);
    // The counter is coherent afterwards: the next add follows the stored maximum.
    const int64_t max = admin->Int("select max(ID) from People");
    EXPECT_GT(AddPerson("after"), max);
    Stop();
  }
}

// ---------------------------------------------------------------------------------------------
// Engine operations

TEST_F(ExternalStorageTest, EveryEngineOperationOnTheORMRoad) {
  Start();
  TSQLRest* const engine = server->EngineForTable(kPeopleTable);
  ASSERT_EQ(engine, &People());
  const TID id = engine->EngineAdd(kPeopleTable, R"({"userid":"u","name":"n"})");
  ASSERT_EQ(id, 1);
  EXPECT_EQ(engine->EngineRetrieve(kPeopleTable, id),
            R"({"ID":1,"userid":"u","name":"n","email":null,"whoupdated":null})");
  EXPECT_EQ(engine->EngineRetrieve(kPeopleTable, 99), "");
  EXPECT_TRUE(engine->EngineUpdate(kPeopleTable, id, R"({"email":"e"})"));
  EXPECT_TRUE(engine->EngineUpdate(kPeopleTable, id, "{}"));
  EXPECT_FALSE(engine->EngineUpdate(kPeopleTable, 99, R"({"email":"e"})"));
  EXPECT_FALSE(engine->EngineUpdate(kPeopleTable, id, R"({"ID":2,"email":"x"})"));
  EXPECT_EQ(admin->Text("select email from People where ID=1"), "e");
  EXPECT_TRUE(engine->EngineUpdateField(kPeopleTable, "name", "m", "userid", "u"));
  EXPECT_EQ(admin->Text("select name from People where ID=1"), "m");
  EXPECT_TRUE(engine->EngineUpdateField(kPeopleTable, "name", "it's", "ID", "1"));
  EXPECT_EQ(admin->Text("select name from People where ID=1"), "it's");
  EXPECT_FALSE(engine->EngineUpdateField(kPeopleTable, "name", "x", "ID", "1 or 1=1"));
  EXPECT_FALSE(engine->EngineUpdateField(kPeopleTable, "nosuch", "x", "ID", "1"));
  EXPECT_TRUE(engine->EngineDelete(kPeopleTable, id));
  EXPECT_FALSE(engine->EngineDelete(kPeopleTable, id));
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);
}

TEST_F(ExternalStorageTest, ColumnMissingFromTheExternalTableIsRaised) {
  Start();
  admin->Exec("alter table People drop column email");
  // The storage read its columns at start: restart so that it sees the table as it is now,
  // without being allowed to add the column back.
  Stop();
  model = std::make_unique<TSQLModel>(std::vector<const TSQLRecordClass*>{
      &TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TPeople::Class()});
  ASSERT_TRUE(VirtualTableExternalRegister(model.get(), &TSQLAuthGroup::Class(), props.get(),
                                           "SQLAuthGroup"));
  ASSERT_TRUE(VirtualTableExternalRegister(model.get(), &TSQLAuthUser::Class(), props.get(),
                                           "SQLAuthUser"));
  ASSERT_TRUE(VirtualTableExternalRegister(model.get(), &TPeople::Class(), props.get(), "People"));
  model->TableProps(kPeopleTable).ExternalDB.Options.Include(rpmNoCreateMissingField);
  server = std::make_unique<TSQLRestServerDB>(*model, dbFile, false);
  EnsureExternalStorage(*server, kPeopleTable);
  EXPECT_THROW(People().EngineAdd(kPeopleTable, R"({"userid":"u","email":"e"})"), ESQLDBException);
  EXPECT_GT(People().EngineAdd(kPeopleTable, R"({"userid":"u"})"), 0);
  // The local engine refuses a constraint on the missing column rather than scanning.
  EXPECT_EQ(LocalCount("SELECT * FROM People WHERE email='e'"), -1);
}

TEST_F(ExternalStorageTest, BlobsAndCounts) {
  Start();
  TSQLAuthUser u;
  u.LogonName = "blobby";
  u.Data = RawUTF8("\x00\x01\xFF", 3);
  const TID id = server->Add(u);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(server->UpdateBlobFields(u));
  TSQLAuthUser back;
  back.ID = id;
  ASSERT_TRUE(server->RetrieveBlobFields(back));
  EXPECT_EQ(back.Data, RawUTF8("\x00\x01\xFF", 3));
  auto& users = *TSQLRestStorageExternal::Instance(TSQLAuthUser::Class(), *server);
  EXPECT_EQ(users.TableRowCount(TSQLAuthUser::Class()), 4);
  EXPECT_TRUE(users.TableHasRows(TSQLAuthUser::Class()));
  TIDDynArray found;
  ASSERT_TRUE(users.SearchField("LogonName", "blobby", found));
  EXPECT_EQ(found, TIDDynArray{id});
  // An index on an unbounded text is refused; on a bounded one it is created once.
  EXPECT_FALSE(People().CreateSQLMultiIndex(TPeople::Class(), {"userid"}, false));
  EXPECT_TRUE(users.CreateSQLMultiIndex(TSQLAuthUser::Class(), {"GroupRights"}, false));
  EXPECT_TRUE(users.CreateSQLMultiIndex(TSQLAuthUser::Class(), {"ID"}, true));
}

// ---------------------------------------------------------------------------------------------
// Statement rewriting and the two roads

TEST_F(ExternalStorageTest, StatementsAreRewrittenOrLeftToTheLocalEngine) {
  Start();
  struct {
    const char* In;
    const char* Out;  // nullptr: declined
  } cases[] = {
      {"SELECT ID,name FROM People WHERE userid='u' LIMIT 5",
       "select ID,name from People where userid=:('u'): limit 5"},
      {"SELECT * FROM People", "select ID,userid,name,email,whoupdated from People"},
      {"select count(*) from People", "select count(*) from People"},
      {"SELECT ID FROM People WHERE userid=0", "select ID from People where userid=:('0'):"},
      {"SELECT ID FROM People WHERE ID='5'", "select ID from People where ID=:(5):"},
      {"SELECT ID FROM People WHERE ID>3 ORDER BY name DESC LIMIT 10 OFFSET 20",
       "select ID from People where ID>:(3): order by name desc limit 10 offset :(20):"},
      {"SELECT ID FROM People OFFSET 7", "select ID from People limit 18446744073709551615 offset :(7):"},
      {"SELECT ID FROM People WHERE (userid='a' OR userid='b') AND name LIKE 'x%'",
       "select ID from People where (userid=:('a'): or userid=:('b'):) and name like :('x%'):"},
      {"SELECT ID FROM People WHERE email IS NULL", "select ID from People where email is null"},
      {"SELECT ID FROM People WHERE ID='abc'", nullptr},
      {"SELECT ID FROM People WHERE userid IN ('a','b')", nullptr},
      {"SELECT sleep(name) FROM People", nullptr},
      {"SELECT ID FROM People p1, People p2", nullptr},
      {"SELECT ID FROM SQLAuthUser", nullptr},
      {"SELECT ID FROM People WHERE length(name)=3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    RawUTF8 sql = c.In;
    const bool accepted = People().AdaptSQLForEngineList(sql);
    EXPECT_EQ(accepted, c.Out != nullptr);
    if (c.Out != nullptr) {
      EXPECT_EQ(sql, c.Out);
    }
  }
  auto& users = *TSQLRestStorageExternal::Instance(TSQLAuthUser::Class(), *server);
  RawUTF8 byHash = "SELECT ID FROM AuthUser WHERE PasswordHashHexa='x'";
  EXPECT_FALSE(users.AdaptSQLForEngineList(byHash));
}

TEST_F(ExternalStorageTest, TypedPushdownMatchesTheLocalEngine) {
  Start();
  for (const char* u : {"abc", "0", "00", "x y"}) AddPerson(u);
  // SQLite compares a text column with 0 as texts: only "0" matches, on both roads.
  EXPECT_EQ(ListCount("SELECT ID FROM People WHERE userid=0"), 1);
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE userid=0"), 1);
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE userid=0 AND length(name)=1"), 1);
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE RowID='2'"), 1);
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE RowID='abc'"), 0);
  // A delete on that condition removes that row only, on both roads.
  ASSERT_TRUE(server->Delete(TPeople::Class(), "userid=0"));
  EXPECT_EQ(admin->Int("select count(*) from People"), 3);
  ASSERT_TRUE(server->EngineExecute("DELETE FROM People WHERE userid=0"));
  EXPECT_EQ(admin->Int("select count(*) from People"), 3);
  ASSERT_TRUE(server->EngineExecute("DELETE FROM People WHERE userid=00"));
  EXPECT_EQ(admin->Int("select count(*) from People"), 3);
  ASSERT_TRUE(server->EngineExecute("DELETE FROM People WHERE userid='00'"));
  EXPECT_EQ(admin->Int("select count(*) from People"), 2);
}

TEST_F(ExternalStorageTest, InjectionAttemptsStayValues) {
  Start();
  AddPerson("victim");
  const char* values[] = {"x' or '1'='1", "x\\' or 1=1 -- ", "'; drop table People; --", "\\",
                          "x\" or \"1\"=\"1"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    EXPECT_GT(AddPerson(v), 0);
    std::vector<int64_t> ids;
    ASSERT_TRUE(
        server->OneFieldValues(TPeople::Class(), "ID", FormatUTF8("userid=?", {}, {v}), ids));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE userid=" + QuotedStr(v)), 1);
  }
  EXPECT_EQ(admin->Int("select count(*) from People"), 6);
}

TEST_F(ExternalStorageTest, StatementsTheParserDeclinesRunOverTheVirtualTable) {
  Start();
  for (int i = 0; i < 5; ++i) AddPerson("u" + std::to_string(i), i % 2 ? "odd" : "even");
  // A self-join reads the rows through two cursors.
  EXPECT_EQ(LocalCount("SELECT p1.ID FROM People p1, People p2 WHERE p1.name=p2.name AND "
                       "p1.ID<p2.ID"),
            4);  // 3 even rows give 3 pairs, 2 odd rows 1
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE upper(userid)='U3'"), 1);
  EXPECT_EQ(LocalCount("SELECT ID FROM People ORDER BY ID LIMIT 2 OFFSET 3"), 2);
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE userid IN ('u1','u4','zz')"), 2);
  // A range on the row ID is no single-row scan.
  EXPECT_EQ(LocalCount("SELECT p1.ID FROM People p1 WHERE p1.ID>1 AND upper(p1.userid)<>'X'"), 4);
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE ID IN (SELECT RowID FROM People WHERE "
                       "RowID>=2 AND length(userid)>0)"),
            4);
  const RawUTF8 json = server->EngineList("SELECT max(ID)+1 AS next FROM People");
  EXPECT_NE(json.find("6"), RawUTF8::npos) << json;
  // Writes through the local engine get the storage's IDs, whatever ID the statement names.
  ASSERT_TRUE(server->EngineExecute(
      "INSERT INTO People (RowID,userid,name,email,whoupdated) VALUES (1000,'sql','s','e','w')"));
  EXPECT_EQ(admin->Int("select ID from People where userid='sql'"), 6);
  ASSERT_TRUE(server->EngineExecute("UPDATE People SET name='upd' WHERE userid='sql'"));
  EXPECT_EQ(admin->Text("select name from People where ID=6"), "upd");
}

TEST_F(ExternalStorageTest, RemotePagedListRunsOnMariaDB) {
  Start(false);
  for (int i = 1; i <= 12; ++i) AddPerson("p" + std::to_string(i));
  TSQLAccessRights rights;
  for (int t = 0; t < 3; ++t) rights.Edit(t, true, false, false, false);
  struct {
    const char* Url;
    int Rows;
    const char* FirstUserID;
  } cases[] = {
      {"root/People?select=ID,userid&results=5&startIndex=0", 5, "p1"},
      {"root/People?select=ID,userid&results=5&startIndex=10", 2, "p11"},
      {"root/People?select=ID,userid&where=userid%3D'p7'", 1, "p7"},
      {"root/People?select=ID,userid&where=userid%3D7", 0, nullptr},
      {"root/People?select=ID,userid&sort=ID&dir=DESC&results=1", 1, "p12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    TSQLRestURIParams call;
    call.Url = c.Url;
    call.Method = "GET";
    call.RestAccessRights = &rights;
    server->URI(call);
    ASSERT_EQ(call.OutStatus, 200u) << call.OutBody;
    TSQLTableJSON table;
    ASSERT_TRUE(table.ParseAndConvert(call.OutBody)) << call.OutBody;
    EXPECT_EQ(table.RowCount(), c.Rows);
    if (c.FirstUserID != nullptr) {
      EXPECT_EQ(table.GetU(1, table.FieldIndex("userid")), c.FirstUserID);
    }
  }
}

TEST_F(ExternalStorageTest, CursorFailureIsAnErrorNotAShortAnswer) {
  Start();
  AddPerson("a");
  admin->Exec("alter table People drop column whoupdated");
  // Neither an empty list nor a cached answer: the statement fails.
  EXPECT_EQ(server->EngineList("SELECT * FROM People WHERE length(name)>0"), "");
  EXPECT_FALSE(server->EngineExecute("DELETE FROM People WHERE length(name)>0"));
  EXPECT_EQ(admin->Int("select count(*) from People"), 1);
}

TEST_F(ExternalStorageTest, StorageOutlivesVirtualTableDisconnects) {
  Start();
  TSQLRestStorageExternal* before = &People();
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE length(userid)>0"), 0);
  // Schema changes make the local engine disconnect and reconnect its virtual tables.
  ASSERT_TRUE(server->EngineExecute("CREATE TABLE Scratch(a INTEGER)"));
  ASSERT_TRUE(server->EngineExecute("DROP TABLE Scratch"));
  AddPerson("after");
  EXPECT_EQ(LocalCount("SELECT ID FROM People WHERE length(userid)>0"), 1);
  EXPECT_EQ(&People(), before);
}

TEST_F(ExternalStorageTest, CacheIsCoherentAfterEveryKindOfWrite) {
  Start();
  const RawUTF8 local = "SELECT ID,name FROM People WHERE length(userid)>0";
  AddPerson("a", "first");
  EXPECT_EQ(LocalCount(local), 1);
  AddPerson("b");
  EXPECT_EQ(LocalCount(local), 2);
  TPeople p;
  ASSERT_TRUE(server->Retrieve(1, p));
  p.name = "changed";
  ASSERT_TRUE(server->Update(p));
  EXPECT_NE(server->EngineList(local).find("changed"), RawUTF8::npos);
  ASSERT_TRUE(server->Delete(TPeople::Class(), 2));
  EXPECT_EQ(LocalCount(local), 1);
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(ExternalStorageTest, BatchIsStoredWholeOrNotAtAll) {
  Start();
  AddPerson("existing");
  TSQLRestStorageExternal& storage = People();
  ASSERT_TRUE(storage.InternalBatchStart(mPOST, {}));
  for (int i = 0; i < 30; ++i) EXPECT_GT(storage.EngineAdd(kPeopleTable, R"({"userid":"b"})"), 0);
  storage.InternalBatchStop();
  EXPECT_EQ(admin->Int("select count(*) from People"), 31);

  // A row that collides on its ID, after many good ones (several statements): nothing stays.
  ASSERT_TRUE(storage.InternalBatchStart(mPOST, {}));
  for (int i = 0; i < 600; ++i) storage.EngineAdd(kPeopleTable, R"({"userid":"c","name":"x"})");
  storage.EngineAdd(kPeopleTable, R"({"ID":1,"userid":"c","name":"x"})");
  EXPECT_ANY_THROW(storage.InternalBatchStop());
  EXPECT_EQ(admin->Int("select count(*) from People"), 31);
  // The lock was released and the counter re-read: the storage keeps working.
  EXPECT_EQ(AddPerson("after"), 32);
  EXPECT_ANY_THROW(storage.InternalBatchStop());
}

TEST_F(ExternalStorageTest, RemoteBatchFailingPartWayStoresNothing) {
  Start(false);
  TSQLAccessRights rights;
  for (int t = 0; t < 3; ++t) rights.Edit(t, true, true, true, true);
  TSQLRestURIParams call;
  call.Url = "root/People/Batch";
  call.Method = "POST";
  call.InBody = R"(["POST",{"userid":"a"},"POST",{"userid":"b"},"POST",{"ID":1,"userid":"c"}])";
  call.RestAccessRights = &rights;
  server->URI(call);
  EXPECT_EQ(call.OutStatus, 500u) << call.OutBody;
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(ExternalStorageTest, KilledIdleConnectionIsReplaced) {
  Start();
  const TID id = AddPerson("a");
  TSQLDBConnection* connection = props->ThreadSafeConnection();
  ISQLDBStatement stmt = connection->NewStatementPrepared("select connection_id()", true, true);
  stmt->ExecutePrepared();
  ASSERT_TRUE(stmt->Step());
  const int64_t connectionID = stmt->ColumnInt(0);
  stmt.reset();
  admin->Exec("kill " + std::to_string(connectionID));
  // The first use meets the dead link and fails (a write is never replayed silently)...
  TPeople p;
  const bool first = server->Retrieve(id, p);
  // ... then the pool hands out a new connection.
  ASSERT_TRUE(server->Retrieve(id, p)) << "first=" << first;
  EXPECT_EQ(p.userid, "a");
  EXPECT_GT(AddPerson("b"), id);
}

TEST_F(ExternalStorageTest, SessionsReadBackslashesPlainlyAndRefuseWhatDoesNotFit) {
  Start();
  TSQLDBConnection* connection = props->ThreadSafeConnection();
  ISQLDBStatement stmt = connection->NewStatementPrepared("select @@session.sql_mode", true, true);
  stmt->ExecutePrepared();
  ASSERT_TRUE(stmt->Step());
  const RawUTF8 mode = stmt->ColumnUTF8(0);
  stmt.reset();
  EXPECT_NE(mode.find("NO_BACKSLASH_ESCAPES"), RawUTF8::npos) << mode;
  EXPECT_NE(mode.find("STRICT_ALL_TABLES"), RawUTF8::npos) << mode;
  // A logon name longer than its column is refused, never cut.
  auto& users = *TSQLRestStorageExternal::Instance(TSQLAuthUser::Class(), *server);
  EXPECT_EQ(users.EngineAdd(1, R"({"LogonName":"abcdefghijklmnopqrstuvwxyz"})"), 0);
  EXPECT_EQ(admin->Int("select count(*) from SQLAuthUser where LogonName like 'abcdef%'"), 0);
}

// The connection to kill from inside a statement (0: nothing to do), and who kills it.
std::atomic<int64_t> gConnectionToKill{0};
TAdmin* gKiller = nullptr;

TEST_F(ExternalStorageTest, ConnectionKilledDuringAnOpenCursorFailsTheStatement) {
  Start();
  for (int i = 0; i < 5; ++i) AddPerson("u" + std::to_string(i));
  TSQLDBConnection* connection = props->ThreadSafeConnection();
  ISQLDBStatement stmt = connection->NewStatementPrepared("select connection_id()", true, true);
  stmt->ExecutePrepared();
  ASSERT_TRUE(stmt->Step());
  gConnectionToKill = stmt->ColumnInt(0);
  stmt.reset();
  gKiller = admin.get();
  // KILLONCE(x) kills the thread's MariaDB connection the first time it runs, while the outer
  // cursor of the join is open on it, and answers x.
  auto killOnce = [](sqlite3_context* context, int, sqlite3_value** argv) {
    const int64_t id = gConnectionToKill.exchange(0);
    if (id != 0) gKiller->Exec("kill " + std::to_string(id));
    sqlite3_result_int64(context, sqlite3_value_int64(argv[0]));
  };
  server->DB().RegisterSQLFunction(
      std::make_unique<TSQLDataBaseSQLFunction>(killOnce, 1, "KILLONCE"));
  const RawUTF8 sql =
      "SELECT p1.ID FROM People p1, People p2 WHERE KILLONCE(p1.ID)>0 AND p2.ID=p1.ID";
  // Not a shorter answer: the statement fails.
  EXPECT_EQ(server->EngineList(sql), "");
  // The dead connection was replaced: the same statement answers every row.
  EXPECT_EQ(LocalCount(sql), 5);
}

// ---------------------------------------------------------------------------------------------
// Session transactions

TEST_F(ExternalStorageTest, SessionTransactionSpansWorkerThreadsAndCommits) {
  Start();
  TSQLRestStorageExternal& storage = People();
  auto& write = server->AcquireExecution(execORMWrite);
  ASSERT_TRUE(write.Enter());
  ASSERT_TRUE(server->TransactionBegin(&TPeople::Class(), 1));
  ASSERT_TRUE(storage.TransactionBegin(&TPeople::Class(), 1));
  write.Leave();
  // Writes of the transaction from this thread are not visible to others until committed.
  const TID id = AddPerson("in transaction");
  ASSERT_GT(id, 0);
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);
  ASSERT_TRUE(write.Enter());
  storage.Commit(1, true);
  server->Commit(1, false);
  write.Leave();
  EXPECT_EQ(admin->Int("select count(*) from People"), 1);
}

TEST_F(ExternalStorageTest, RemoteSessionTransactionUsesOneConnectionFromAnyThread) {
  Start(false);
  TSQLAccessRights rights;
  for (int t = 0; t < 3; ++t) rights.Edit(t, true, true, true, true);
  auto request = [&](const char* method, const char* url, const char* body = "") {
    TSQLRestURIParams call;
    call.Url = url;
    call.Method = method;
    call.InBody = body;
    call.RestAccessRights = &rights;
    std::thread worker([&] { server->URI(call); });
    worker.join();
    return call.OutStatus;
  };
  EXPECT_EQ(request("BEGIN", "root/People"), 200u);
  EXPECT_EQ(request("POST", "root/People", R"({"userid":"one"})"), 201u);
  EXPECT_EQ(request("POST", "root/People", R"({"userid":"two"})"), 201u);
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);  // uncommitted
  EXPECT_EQ(request("ABORT", "root/People"), 200u);
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);
  EXPECT_EQ(request("BEGIN", "root/People"), 200u);
  EXPECT_EQ(request("POST", "root/People", R"({"userid":"three"})"), 201u);
  EXPECT_EQ(request("END", "root/People"), 200u);
  EXPECT_EQ(admin->Int("select count(*) from People"), 1);
}

TEST_F(ExternalStorageTest, IdleSessionTransactionIsRolledBack) {
  Start(false);
  TSQLRestStorageExternal& storage = People();
  storage.SetTransactionIdleLimitMs(300);
  auto& write = server->AcquireExecution(execORMWrite);
  ASSERT_TRUE(write.Enter());
  ASSERT_TRUE(server->TransactionBegin(&TPeople::Class(), 1));
  ASSERT_TRUE(storage.TransactionBegin(&TPeople::Class(), 1));
  write.Leave();
  ASSERT_GT(AddPerson("abandoned"), 0);
  // The client vanishes: the transaction is rolled back and writes are possible again.
  for (int i = 0; i < 200 && server->TransactionActiveSession() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->TransactionActiveSession(), 0u);
  EXPECT_EQ(admin->Int("select count(*) from People"), 0);
  EXPECT_GT(AddPerson("later"), 0);
  EXPECT_EQ(admin->Int("select count(*) from People"), 1);
}

TEST_F(ExternalStorageTest, EndedSessionRollsBackItsTransaction) {
  Start(false);
  TSQLRestStorageExternal& storage = People();
  auto& write = server->AcquireExecution(execORMWrite);
  ASSERT_TRUE(write.Enter());
  ASSERT_TRUE(server->TransactionBegin(&TPeople::Class(), 5));
  ASSERT_TRUE(storage.TransactionBegin(&TPeople::Class(), 5));
  write.Leave();
  server->SessionEnded(5);
  EXPECT_EQ(server->TransactionActiveSession(), 0u);
  EXPECT_EQ(storage.TransactionActiveSession(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Deep pages through the ID directory

// A People table of 2,000 rows with IDs 10, 20, ... 20,000 (room for IDs in between), written
// before the storage reads or writes anything of it.
class ExternalPagingTest : public ExternalStorageTest {
 protected:
  enum TOrder { kNoOrder, kAsc, kDesc };

  void SetUp() override {
    ExternalStorageTest::SetUp();
    if (IsSkipped()) return;
    Start(false);
    admin->Exec(
        "insert into People (ID,userid,name) select seq*10,concat('u',seq*10),'n' "
        "from seq_1_to_2000");
    // Loads follow each write step at once here; the quiet period has a test of its own.
    People().SetIDDirectoryQuietMs(0);
  }

  static RawUTF8 PageSQL(TOrder order, uint64_t limit, uint64_t offset) {
    RawUTF8 sql = "SELECT ID,userid FROM People";
    if (order == kAsc) sql += " ORDER BY ID";
    if (order == kDesc) sql += " ORDER BY ID DESC";
    return sql + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
  }

  // A page as the storage answers it: "ID:userid" per row.
  std::vector<RawUTF8> StoragePage(TOrder order, uint64_t limit, uint64_t offset) {
    RawUTF8 sql = PageSQL(order, limit, offset);
    TSQLRest* engine = server->InternalAdaptSQL(kPeopleTable, sql);
    EXPECT_EQ(engine, &People()) << sql;
    if (engine == nullptr) return {};
    return Lines(engine->EngineList(sql, true));
  }

  static std::vector<RawUTF8> Lines(const RawUTF8& json) {
    TSQLTableJSON table;
    EXPECT_TRUE(table.ParseAndConvert(json)) << json;
    std::vector<RawUTF8> lines;
    const int id = table.FieldIndex("ID"), userid = table.FieldIndex("userid");
    for (int r = 1; r <= table.RowCount(); ++r)
      lines.push_back(table.GetU(r, id) + ":" + table.GetU(r, userid));
    return lines;
  }

  // The same page asked of MariaDB alone, with OFFSET (a page without order comes in ID order).
  std::vector<RawUTF8> OffsetPage(TOrder order, uint64_t limit, uint64_t offset) {
    return admin->Rows("select ID,userid from People order by ID" +
                       RawUTF8(order == kDesc ? " desc" : "") + " limit " + std::to_string(limit) +
                       " offset " + std::to_string(offset));
  }

  // Compares deep pages of every order, in the table and at and past its end, with OFFSET
  // pages; each is expected to come through the directory when `throughDirectory`.
  void ExpectPagesMatch(bool throughDirectory = true) {
    const uint64_t count = static_cast<uint64_t>(admin->Int("select count(*) from People"));
    ASSERT_GT(count, 1200u);
    const uint64_t offsets[] = {1000, 1037, count - 100, count - 1, count, count + 7};
    for (TOrder order : {kNoOrder, kAsc, kDesc})
      for (uint64_t offset : offsets) {
        SCOPED_TRACE("order " + std::to_string(order) + " offset " + std::to_string(offset));
        const int64_t before = People().IDDirectoryPages();
        EXPECT_EQ(StoragePage(order, 100, offset), OffsetPage(order, 100, offset));
        EXPECT_EQ(People().IDDirectoryPages() - before, throughDirectory ? 1 : 0);
      }
  }

  // Opens a session transaction of session 1 on the server and the storage.
  void BeginTransaction() {
    auto& write = server->AcquireExecution(execORMWrite);
    ASSERT_TRUE(write.Enter());
    ASSERT_TRUE(server->TransactionBegin(&TPeople::Class(), 1));
    ASSERT_TRUE(People().TransactionBegin(&TPeople::Class(), 1));
    write.Leave();
  }
  void RollBackTransaction() {
    auto& write = server->AcquireExecution(execORMWrite);
    ASSERT_TRUE(write.Enter());
    People().RollBack(1);
    server->RollBack(1);
    write.Leave();
  }
};

TEST_F(ExternalPagingTest, DeepPagesEqualOffsetPagesAfterEveryKindOfWrite) {
  TSQLRestStorageExternal& storage = People();
  struct {
    const char* Name;
    std::function<void()> Write;
  } steps[] = {
      {"first load", [] {}},
      {"generated IDs",
       [&] {
         for (int i = 0; i < 3; ++i) EXPECT_GT(AddPerson("gen"), 0);
       }},
      {"explicit IDs between others",
       [&] {
         EXPECT_EQ(storage.EngineAdd(kPeopleTable, R"({"ID":15,"userid":"x15"})"), 15);
         EXPECT_EQ(storage.EngineAdd(kPeopleTable, R"({"ID":10005,"userid":"x10005"})"), 10005);
       }},
      {"deletes by ID",
       [&] {
         EXPECT_TRUE(server->Delete(TPeople::Class(), 10));
         EXPECT_TRUE(server->Delete(TPeople::Class(), 5000));
         EXPECT_FALSE(server->Delete(TPeople::Class(), 5001));  // no such row
       }},
      {"delete by a WHERE clause",
       [&] { EXPECT_TRUE(server->Delete(TPeople::Class(), RawUTF8("ID<=300"))); }},
      {"batch",
       [&] {
         ASSERT_TRUE(storage.InternalBatchStart(mPOST, {}));
         EXPECT_GT(storage.EngineAdd(kPeopleTable, R"({"userid":"b1"})"), 0);
         EXPECT_EQ(storage.EngineAdd(kPeopleTable, R"({"ID":7005,"userid":"b2"})"), 7005);
         storage.InternalBatchStop();
       }},
      {"failed batch",
       [&] {
         ASSERT_TRUE(storage.InternalBatchStart(mPOST, {}));
         EXPECT_GT(storage.EngineAdd(kPeopleTable, R"({"userid":"lost"})"), 0);
         storage.EngineAdd(kPeopleTable, R"({"ID":7005,"userid":"again"})");
         EXPECT_ANY_THROW(storage.InternalBatchStop());
       }},
      {"rolled-back transaction",
       [&] {
         BeginTransaction();
         EXPECT_GT(AddPerson("uncommitted"), 0);
         EXPECT_EQ(storage.EngineAdd(kPeopleTable, R"({"ID":1005,"userid":"uncommitted"})"), 1005);
         EXPECT_TRUE(server->Delete(TPeople::Class(), 2000));
         // Meanwhile another thread pages what is committed, without the directory.
         std::thread other([&] {
           const int64_t before = storage.IDDirectoryPages();
           EXPECT_EQ(StoragePage(kAsc, 100, 1000), OffsetPage(kAsc, 100, 1000));
           EXPECT_EQ(storage.IDDirectoryPages(), before);
         });
         other.join();
         RollBackTransaction();
       }},
      {"duplicate explicit ID refused",
       [&] { EXPECT_EQ(storage.EngineAdd(kPeopleTable, R"({"ID":4000,"userid":"dup"})"), 0); }},
      {"row ID changed by SQL of the server",
       [&] { EXPECT_TRUE(storage.EngineExecute("update People set ID=ID+100000 where ID=6000")); }},
      {"local engine writes",
       [&] {
         EXPECT_TRUE(server->EngineExecute("DELETE FROM People WHERE userid LIKE 'u19%'"));
         EXPECT_TRUE(server->EngineExecute("INSERT INTO People (userid,name) VALUES ('v','n')"));
       }},
      {"update of other columns",
       [&] {
         TPeople p;
         ASSERT_TRUE(server->Retrieve(8000, p));
         p.name = "changed";
         EXPECT_TRUE(server->Update(p));
         EXPECT_TRUE(server->Delete(TPeople::Class(), 8010));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Write();
    ExpectPagesMatch();
  }
}

// While writes keep coming the directory is not loaded (a deep page would need a quiet table
// anyway): the first deep page after a write uses OFFSET, one after a quiet second the directory.
TEST_F(ExternalPagingTest, LoadsWaitForAQuietTable) {
  People().SetIDDirectoryQuietMs(1000);
  ASSERT_GT(People().EngineAdd(kPeopleTable, R"({"userid":"late","name":"n"})"), 0);
  ASSERT_TRUE(People().EngineDelete(kPeopleTable, 10));  // drops nothing, but is a write
  const int64_t before = People().IDDirectoryPages();
  const std::vector<RawUTF8> offsetPage = StoragePage(kAsc, 100, 1500);
  EXPECT_EQ(People().IDDirectoryPages(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(StoragePage(kAsc, 100, 1500), offsetPage);
  EXPECT_EQ(People().IDDirectoryPages(), before + 1);
}

TEST_F(ExternalPagingTest, OtherListsKeepTheirStatement) {
  const int64_t before = People().IDDirectoryPages();
  struct {
    const char* SQL;
    const char* Reference;
  } cases[] = {
      {"SELECT ID,userid FROM People WHERE ID>100 LIMIT 50 OFFSET 1500",
       "select ID,userid from People where ID>100 limit 50 offset 1500"},
      {"SELECT ID,userid FROM People ORDER BY userid LIMIT 50 OFFSET 1500",
       "select ID,userid from People order by userid limit 50 offset 1500"},
      {"SELECT ID,userid FROM People ORDER BY name,ID LIMIT 50 OFFSET 1500",
       "select ID,userid from People order by name,ID limit 50 offset 1500"},
      {"SELECT COUNT(*) FROM People LIMIT 5 OFFSET 1000", "select 1 from dual where 0"},
      {"SELECT ID,userid FROM People LIMIT 50 OFFSET 999",
       "select ID,userid from People order by ID limit 50 offset 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    EXPECT_EQ(ListCount(c.SQL), static_cast<int>(admin->Rows(c.Reference).size()));
  }
  EXPECT_EQ(People().IDDirectoryPages(), before);
}

TEST_F(ExternalPagingTest, TableLargerThanTheBoundPagesWithOffset) {
  TSQLRestStorageExternal& storage = People();
  storage.SetIDDirectoryMaxRows(1999);
  ExpectPagesMatch(false);
  storage.SetIDDirectoryMaxRows(0);  // off
  ExpectPagesMatch(false);
  storage.SetIDDirectoryMaxRows(2000);
  ExpectPagesMatch(true);
  // An add past the bound drops the directory again.
  EXPECT_GT(AddPerson("one too many"), 0);
  ExpectPagesMatch(false);
}

TEST_F(ExternalPagingTest, ListsRacingWritesStayExact) {
  TSQLRestStorageExternal& storage = People();
  ExpectPagesMatch();
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Writers: generated adds and their deletes; explicit IDs between the others, deleted one by
  // one or by a WHERE clause; refused duplicates.
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      const TID id = AddPerson("w");
      if (id <= 0 || (i % 2 == 0 && !server->Delete(TPeople::Class(), id))) failed = true;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      const TID id = 10 * (1 + i % 150) + 3;
      const RawUTF8 body = R"({"ID":)" + std::to_string(id) + R"(,"userid":"m"})";
      if (storage.EngineAdd(kPeopleTable, body) != id) failed = true;
      if (i % 3 == 0 && !server->Delete(TPeople::Class(), id)) failed = true;
      if (i % 10 == 9) server->Delete(TPeople::Class(), RawUTF8("userid='m'"));
      storage.EngineAdd(kPeopleTable, R"({"ID":20,"userid":"dup"})");
    }
  });
  // Listers: every page is a full, strictly ordered run of rows.
  for (TOrder order : {kAsc, kDesc, kNoOrder})
    threads.emplace_back([&, order] {
      for (int i = 0; i < 40; ++i) {
        const std::vector<RawUTF8> page = StoragePage(order, 100, 1000 + 7 * i);
        if (page.size() != 100) failed = true;
        for (size_t r = 1; r < page.size(); ++r) {
          const int64_t a = GetInt64(page[r - 1].c_str()), b = GetInt64(page[r].c_str());
          if (order == kDesc ? a <= b : a >= b) failed = true;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  // Quiet again: the directory the race left (or reloads) describes the table. Loads the race
  // made useless postponed the next one; setting the bound again lifts that wait.
  storage.SetIDDirectoryMaxRows(storage.IDDirectoryMaxRows());
  ExpectPagesMatch();
}

TEST_F(ExternalPagingTest, RemoteDeepPagesComeThroughTheDirectory) {
  TSQLAccessRights rights;
  for (int t = 0; t < 3; ++t) rights.Edit(t, true, false, false, false);
  struct {
    const char* Url;
    TOrder Order;
    uint64_t Offset;
  } cases[] = {
      {"root/People?select=ID,userid&startIndex=1500&results=100", kNoOrder, 1500},
      {"root/People?select=ID,userid&sort=ID&startIndex=1900&results=100", kAsc, 1900},
      {"root/People?select=ID,userid&sort=ID&dir=DESC&startIndex=1234&results=100", kDesc, 1234},
      {"root/People?select=ID,userid&startIndex=1950&results=100", kNoOrder, 1950},
      {"root/People?select=*&startIndex=1000&results=100", kNoOrder, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    const int64_t before = People().IDDirectoryPages();
    TSQLRestURIParams call;
    call.Url = c.Url;
    call.Method = "GET";
    call.RestAccessRights = &rights;
    server->URI(call);
    ASSERT_EQ(call.OutStatus, 200u) << call.OutBody;
    EXPECT_EQ(Lines(call.OutBody), OffsetPage(c.Order, 100, c.Offset));
    EXPECT_EQ(People().IDDirectoryPages() - before, 1);
  }
  // Past the end: the answer OFFSET gives.
  auto pastTheEnd = [&] {
    TSQLRestURIParams call;
    call.Url = "root/People?startIndex=2000&results=100";
    call.Method = "GET";
    call.RestAccessRights = &rights;
    server->URI(call);
    return std::to_string(call.OutStatus) + " " + call.OutBody;
  };
  const int64_t before = People().IDDirectoryPages();
  const std::string through = pastTheEnd();
  EXPECT_EQ(People().IDDirectoryPages() - before, 1);
  People().SetIDDirectoryMaxRows(0);
  EXPECT_EQ(through, pastTheEnd());
}

// ---------------------------------------------------------------------------------------------
// Single-row writes outside the write lock

// Remote calls on a server without authentication, each carrying the session it plays
// ("Session: N" head line, set by the OnBeforeURI hook), with every right on every table.
class RemoteRowWritesTest : public ExternalStorageTest {
 protected:
  void StartRemote() {
    Start(false);
    for (int t = 0; t < 3; ++t) rights.Edit(t, true, true, true, true);
    server->OnBeforeURI = [](TSQLRestServerURIContext& ctxt) {
      const size_t at = ctxt.Call->InHead.find("Session: ");
      if (at != RawUTF8::npos)
        ctxt.Session = static_cast<uint32_t>(std::stoul(ctxt.Call->InHead.substr(at + 9)));
      return true;
    };
  }

  struct TAnswer {
    uint32_t Status = 0;
    TID ID = 0;  // from the Location head of an add
    RawUTF8 Body;
  };

  TAnswer Call(const char* method, const RawUTF8& url, const RawUTF8& body, uint32_t session) {
    TSQLRestURIParams call;
    call.Method = method;
    call.Url = url;
    call.InBody = body;
    call.InHead = "Session: " + std::to_string(session);
    call.RestAccessRights = &rights;
    server->URI(call);
    TAnswer a;
    a.Status = call.OutStatus;
    a.Body = call.OutBody;
    const size_t slash = call.OutHead.rfind('/');
    if (call.OutStatus == 201 && slash != RawUTF8::npos)
      a.ID = std::stoll(call.OutHead.substr(slash + 1));
    return a;
  }

  TSQLAccessRights rights;
};

// Threads adding, updating and deleting rows at once: every answer is a success, no two adds
// share an ID, every acknowledged write is in the table, and the data-change counter and the
// record cache follow. With the road open the writes pass a write lock held by another thread;
// with it closed they wait for that lock (408 here).
TEST_F(RemoteRowWritesTest, ParallelAddsUpdatesAndDeletesLoseNothing) {
  struct TCase {
    const char* Name;
    bool Parallel;
  };
  for (const TCase& c : {TCase{"parallel", true}, TCase{"locked", false}}) {
    SCOPED_TRACE(c.Name);
    StartRemote();
    admin->Exec("delete from People");
    server->ParallelRowWrites = c.Parallel;
    server->SetAcquireExecutionLockedTimeOut(execORMWrite, c.Parallel ? 5000 : 50);
    ASSERT_TRUE(server->Cache().SetCache(TPeople::Class()));
    const TID seed = AddPerson("seed", "before");
    ASSERT_GT(seed, 0);
    ASSERT_NE(Call("GET", "root/People/" + std::to_string(seed), "", 1).Body.find("before"),
              RawUTF8::npos);  // now in the cache
    const uint32_t stateBefore = server->InternalState();
    auto& write = server->AcquireExecution(execORMWrite);
    ASSERT_TRUE(write.Enter());  // another holder of the write lock, for the whole run
    constexpr int kThreads = 4;
    constexpr int kPerThread = 12;
    struct TWritten {
      TID ID;
      RawUTF8 Name;
      bool Deleted;
    };
    std::vector<std::vector<TWritten>> written(kThreads);
    std::vector<std::vector<uint32_t>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const uint32_t session = 10 + static_cast<uint32_t>(t);
        for (int i = 0; i < kPerThread; ++i) {
          const RawUTF8 userid = "t" + std::to_string(t) + "_" + std::to_string(i);
          const TAnswer add =
              Call("POST", "root/People", R"({"userid":")" + userid + R"(","name":"new"})", session);
          if (add.Status != 201) {
            failures[t].push_back(add.Status);
            continue;
          }
          const RawUTF8 url = "root/People/" + std::to_string(add.ID);
          const TAnswer put = Call("PUT", url, R"({"name":")" + userid + R"("})", session);
          if (put.Status != 200) failures[t].push_back(put.Status);
          bool deleted = false;
          if (i % 3 == 0) {
            const TAnswer del = Call("DELETE", url, "", session);
            if (del.Status == 200)
              deleted = true;
            else
              failures[t].push_back(del.Status);
          }
          written[t].push_back({add.ID, userid, deleted});
        }
        // The seed row, updated by every thread: the cached copy must not outlive it.
        const TAnswer put = Call("PUT", "root/People/" + std::to_string(seed),
                                 R"({"name":"after"})", session);
        if (put.Status != 200) failures[t].push_back(put.Status);
        server->OnEndCurrentThread();
      });
    for (auto& th : threads) th.join();
    write.Leave();
    std::set<TID> ids;
    int64_t kept = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (c.Parallel) {
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].size();
        EXPECT_EQ(written[t].size(), static_cast<size_t>(kPerThread));
      } else {
        EXPECT_TRUE(written[t].empty());
        for (uint32_t status : failures[t]) EXPECT_EQ(status, 408u);
      }
      for (const TWritten& w : written[t]) {
        EXPECT_TRUE(ids.insert(w.ID).second) << w.ID;
        const RawUTF8 where = " from People where ID=" + std::to_string(w.ID);
        if (w.Deleted) {
          EXPECT_EQ(admin->Int("select count(*)" + where), 0);
        } else {
          kept++;
          EXPECT_EQ(admin->Text("select name" + where), w.Name);
          EXPECT_EQ(admin->Text("select userid" + where), w.Name);
        }
      }
    }
    EXPECT_EQ(admin->Int("select count(*) from People"), kept + 1);
    const RawUTF8 seedName = c.Parallel ? "after" : "before";
    EXPECT_EQ(admin->Text("select name from People where ID=" + std::to_string(seed)), seedName);
    EXPECT_NE(Call("GET", "root/People/" + std::to_string(seed), "", 1).Body.find(seedName),
              RawUTF8::npos);
    if (c.Parallel) EXPECT_GT(server->InternalState(), stateBefore);
    // The next add follows every stored row.
    const TAnswer next = Call("POST", "root/People", R"({"userid":"next"})", 1);
    EXPECT_EQ(next.Status, 201u);
    EXPECT_GT(next.ID, admin->Int("select max(ID) from People where userid<>'next'"));
    Stop();
  }
}

// While one session holds a transaction, another session's add, update or delete never runs
// inside it: it waits for the write lock (408 once its wait is over, the transaction still
// open), and when the owner rolls back only the owner's rows go.
TEST_F(RemoteRowWritesTest, AnotherSessionStaysOutOfAnOpenTransaction) {
  StartRemote();
  const TID kept = AddPerson("kept", "before");
  ASSERT_GT(kept, 0);
  const TID doomed = AddPerson("doomed", "before");
  ASSERT_GT(doomed, 0);
  server->SetAcquireExecutionLockedTimeOut(execORMWrite, 50);
  ASSERT_EQ(Call("BEGIN", "root/People", "", 5).Status, 200u);
  const TAnswer mine = Call("POST", "root/People", R"({"userid":"mine"})", 5);
  ASSERT_EQ(mine.Status, 201u);
  struct TCase {
    const char* Method;
    RawUTF8 Url;
    RawUTF8 Body;
  };
  const TCase cases[] = {
      {"POST", "root/People", R"({"userid":"other"})"},
      {"PUT", "root/People/" + std::to_string(kept), R"({"name":"other"})"},
      {"DELETE", "root/People/" + std::to_string(doomed), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Method);
    TAnswer other;
    // From another thread, as another worker would serve it.
    std::thread([&] { other = Call(c.Method, c.Url, c.Body, 6); }).join();
    EXPECT_EQ(other.Status, 408u) << other.Body;
  }
  EXPECT_EQ(server->TransactionActiveSession(), 5u);
  EXPECT_EQ(Call("ABORT", "root/People", "", 5).Status, 200u);
  EXPECT_EQ(admin->Int("select count(*) from People where userid='mine'"), 0);
  EXPECT_EQ(admin->Int("select count(*) from People"), 2);
  EXPECT_EQ(admin->Text("select name from People where ID=" + std::to_string(kept)), "before");

  // A write that waits for the transaction runs once it ends, whichever comes first: the
  // rollback removes the owner's row only.
  server->SetAcquireExecutionLockedTimeOut(execORMWrite, 5000);
  ASSERT_EQ(Call("BEGIN", "root/People", "", 5).Status, 200u);
  ASSERT_EQ(Call("POST", "root/People", R"({"userid":"mine"})", 5).Status, 201u);
  TAnswer other;
  std::thread waiter([&] { other = Call("POST", "root/People", R"({"userid":"other"})", 6); });
  EXPECT_EQ(Call("ABORT", "root/People", "", 5).Status, 200u);
  waiter.join();
  EXPECT_EQ(other.Status, 201u) << other.Body;
  EXPECT_EQ(admin->Int("select count(*) from People where userid='mine'"), 0);
  EXPECT_EQ(admin->Int("select count(*) from People where userid='other'"), 1);
  // With the transaction over, writes of any session pass again.
  EXPECT_EQ(Call("DELETE", "root/People/" + std::to_string(doomed), "", 6).Status, 200u);
}

// A BEGIN waits for the single-row writes already running: here an update held up by a row
// lock of another connection. The transaction starts only after that update has answered.
TEST_F(RemoteRowWritesTest, BeginWaitsForWritesInFlight) {
  StartRemote();
  const TID id = AddPerson("held", "before");
  ASSERT_GT(id, 0);
  admin->Exec("start transaction");
  admin->Exec("select name from People where ID=" + std::to_string(id) + " for update");
  std::atomic<int> order{0};
  int putDone = 0, beginDone = 0;
  TAnswer put, begin;
  std::thread writer([&] {
    put = Call("PUT", "root/People/" + std::to_string(id), R"({"name":"after"})", 6);
    putDone = ++order;
    server->OnEndCurrentThread();
  });
  // The update is in flight once MariaDB shows it waiting.
  TAdmin watcher;
  const RawUTF8 waiting =
      "select count(*) from information_schema.processlist where info like 'update People%'";
  for (int i = 0; i < 2000 && watcher.Int(waiting) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(watcher.Int(waiting), 1);
  std::thread beginner([&] {
    begin = Call("BEGIN", "root/People", "", 5);
    beginDone = ++order;
  });
  // The BEGIN has closed the road (its owner is published) and waits; give a BEGIN that would
  // not wait the time to end first.
  for (int i = 0; i < 2000 && server->TransactionActiveSession() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->TransactionActiveSession(), 5u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(order.load(), 0);
  admin->Exec("rollback");
  writer.join();
  beginner.join();
  EXPECT_EQ(put.Status, 200u) << put.Body;
  EXPECT_EQ(begin.Status, 200u) << begin.Body;
  EXPECT_EQ(putDone, 1);
  EXPECT_EQ(beginDone, 2);
  EXPECT_EQ(Call("END", "root/People", "", 5).Status, 200u);
  EXPECT_EQ(admin->Text("select name from People where ID=" + std::to_string(id)), "after");
}

}  // namespace
}  // namespace tarkun
