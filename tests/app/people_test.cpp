// The Calculator service on a People table in a local SQLite3 server: the exact answer text of
// SearchPeople, the insert-or-update of OnePersonSave with its caller stamp, the failures that
// must not pass for success, and concurrent saves of one new userid.
#include "app/people.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orm/orm.h"
#include "storage/storage.h"

namespace vardex {
namespace {

using tarkun::RawUTF8;
using tarkun::TID;

class PeopleTest : public ::testing::Test {
 protected:
  PeopleTest() : model({&TPeople::Class()}, "root"), server(model, false) {
    server.CreateMissingTables();
    PeopleInit(nullptr, &server, nullptr, [this] { return caller; });
  }

  TID AddRow(const RawUTF8& userid, const RawUTF8& name, const RawUTF8& email = "",
             const RawUTF8& who = "") {
    TPeople p;
    p.userid = userid;
    p.name = name;
    p.email = email;
    p.whoupdated = who;
    return server.Add(p, true);
  }

  int CountRows(const RawUTF8& userid) {
    std::vector<int64_t> ids;
    server.OneFieldValues(TPeople::Class(), "ID",
                          tarkun::FormatUTF8("userid=?", {}, {userid}), ids);
    return static_cast<int>(ids.size());
  }

  tarkun::TSQLModel model;
  tarkun::TSQLRestServerDB server;
  RawUTF8 caller = "alice";
  TServiceCalculator calculator;
};

TEST_F(PeopleTest, SearchPeopleWritesTheRowsAsOneJsonText) {
  AddRow("ab1", "Ann", "ann@x.org", "bob");
  AddRow("ab2", "Quote \"Q\" back\\slash", "", "");
  AddRow("zz9", "Zed", "z@x.org", "carl");
  AddRow("a_c", "Under", "", "");
  struct {
    const char* stub;
    const char* expected;
  } cases[] = {
      {"ab",
       "{\"rows\":[{\"ID\":1,\"userid\":\"ab1\",\"name\":\"Ann\",\"email\":\"ann@x.org\","
       "\"whoupdated\":\"bob\"},{\"ID\":2,\"userid\":\"ab2\",\"name\":\"Quote \\\"Q\\\" "
       "back\\\\slash\",\"email\":\"\",\"whoupdated\":\"\"}]}"},
      {"zz9", "{\"rows\":[{\"ID\":3,\"userid\":\"zz9\",\"name\":\"Zed\",\"email\":\"z@x.org\","
              "\"whoupdated\":\"carl\"}]}"},
      {"nobody", "{\"rows\":[]}"},
      // The stub is a LIKE prefix: its wildcards act as such.
      {"a_", "{\"rows\":[{\"ID\":1,\"userid\":\"ab1\",\"name\":\"Ann\",\"email\":\"ann@x.org\","
             "\"whoupdated\":\"bob\"},{\"ID\":2,\"userid\":\"ab2\",\"name\":\"Quote \\\"Q\\\" "
             "back\\\\slash\",\"email\":\"\",\"whoupdated\":\"\"},{\"ID\":4,\"userid\":\"a_c\","
             "\"name\":\"Under\",\"email\":\"\",\"whoupdated\":\"\"}]}"},
      {"%9", "{\"rows\":[{\"ID\":3,\"userid\":\"zz9\",\"name\":\"Zed\",\"email\":\"z@x.org\","
             "\"whoupdated\":\"carl\"}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, calculator.SearchPeople(c.stub)) << c.stub;
  // An empty stub lists every row; a quote in the stub is a value, not SQL.
  const RawUTF8 all = calculator.SearchPeople("");
  for (const char* id : {"\"ID\":1,", "\"ID\":2,", "\"ID\":3,", "\"ID\":4,"})
    EXPECT_NE(RawUTF8::npos, all.find(id)) << all;
  EXPECT_EQ("{\"rows\":[]}", calculator.SearchPeople("x' OR '1'='1"));
}

TEST_F(PeopleTest, SearchPeopleRefusesToCutOrEmptyItsAnswer) {
  for (int i = 0; i < 5; i++) AddRow("u" + std::to_string(i), "n");
  server.SetMaxRowsPerAnswer(4);
  // Within the ceiling the answer is whole; past it the call fails instead of answering part.
  EXPECT_NE(RawUTF8::npos, calculator.SearchPeople("u3").find("\"userid\":\"u3\""));
  EXPECT_THROW(calculator.SearchPeople("u"), std::exception);
  server.SetMaxRowsPerAnswer(5);
  EXPECT_NE(RawUTF8::npos, calculator.SearchPeople("u").find("\"userid\":\"u4\""));
}

TEST(PeopleNoTable, AFailingQueryIsAnErrorAndASaveIsFalse) {
  tarkun::TSQLModel model({&TPeople::Class()}, "root");
  tarkun::TSQLRestServerDB server(model, false);  // People was never created
  PeopleInit(nullptr, &server, nullptr, [] { return RawUTF8("alice"); });
  TServiceCalculator calculator;
  EXPECT_THROW(calculator.SearchPeople("a"), std::exception);
  EXPECT_FALSE(calculator.OnePersonSave("Ann", "a@x.org", "a1"));
}

TEST_F(PeopleTest, OnePersonSaveInsertsOrUpdatesTheFirstRowOfItsUserid) {
  const TID first = AddRow("dup", "First", "1@x.org", "old");
  const TID second = AddRow("dup", "Second", "2@x.org", "old");
  caller = "bob";
  EXPECT_TRUE(calculator.OnePersonSave("New name", "new@x.org", "dup"));
  TPeople p;
  ASSERT_TRUE(server.Retrieve(first, p));
  EXPECT_EQ("New name", p.name);
  EXPECT_EQ("new@x.org", p.email);
  EXPECT_EQ("bob", p.whoupdated);
  ASSERT_TRUE(server.Retrieve(second, p));
  EXPECT_EQ("Second", p.name);  // only the first row of the userid is the person's
  EXPECT_EQ("old", p.whoupdated);

  caller = "carl";
  EXPECT_TRUE(calculator.OnePersonSave("Fresh", "f@x.org", "fresh"));
  ASSERT_TRUE(server.Retrieve("userid = ?", {RawUTF8("fresh")}, p));
  EXPECT_GT(p.ID, second);
  EXPECT_EQ("Fresh", p.name);
  EXPECT_EQ("carl", p.whoupdated);
  // Saving again keeps the row and its ID.
  const TID freshID = p.ID;
  EXPECT_TRUE(calculator.OnePersonSave("Fresher", "f@x.org", "fresh"));
  EXPECT_EQ(1, CountRows("fresh"));
  ASSERT_TRUE(server.Retrieve(freshID, p));
  EXPECT_EQ("Fresher", p.name);
}

TEST_F(PeopleTest, OnePersonSaveIsFalseWhenNothingWasStored) {
  const TID existing = AddRow("held", "Before");
  // Another writer holds the server's write lock past the save's wait: neither the add nor the
  // update can be stored.
  server.AcquireExecution(tarkun::execORMWrite).LockedTimeOut = 50;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    tarkun::TSQLRestAcquireExecutionGuard lock(server.AcquireExecution(tarkun::execORMWrite));
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(calculator.OnePersonSave("After", "", "held"));
  EXPECT_FALSE(calculator.OnePersonSave("Nobody", "", "new-one"));
  release = true;
  holder.join();
  TPeople p;
  ASSERT_TRUE(server.Retrieve(existing, p));
  EXPECT_EQ("Before", p.name);
  EXPECT_EQ(0, CountRows("new-one"));
}

TEST_F(PeopleTest, ConcurrentSavesOfOneNewUseridMakeOneRow) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; round++) {
    const RawUTF8 userid = "race" + std::to_string(round);
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        ready++;
        while (ready < kThreads) std::this_thread::yield();
        if (calculator.OnePersonSave("n" + std::to_string(t), "", userid)) ok++;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads, ok.load()) << userid;
    EXPECT_EQ(1, CountRows(userid)) << userid;
  }
}

}  // namespace
}  // namespace vardex
