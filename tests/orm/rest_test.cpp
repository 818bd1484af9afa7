// The in-process ORM of TSQLRest: the ?/% formatter, the reads and writes server-side code
// calls directly, fill loops, the write lock and where-deletes. Run on an in-memory SQLite3
// server.
#include "orm/rest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orm/orm.h"
#include "storage/storage.h"

namespace tarkun {
namespace {

class TSQLRecordItem : public TSQLRecord {
 public:
  RawUTF8 Code;
  int32_t Qty = 0;
  int64_t Modified = 0;
  // clang-format off
  TSQL_RECORD(TSQLRecordItem, TSQLRecord,
              TSQL_FIELD(Code, sftUTF8Text).Unique(),
              TSQL_FIELD(Qty, sftInteger),
              TSQL_FIELD(Modified, sftModTime))
  // clang-format on
};

// ---------------------------------------------------------------------------------------------
// Formatter

TEST(FormatUTF8Inlined, QuestionMarksInlineAndPercentSignsPaste) {
  EXPECT_EQ("LogonName = :('it''s'):", FormatUTF8("LogonName = ?", {}, {"it's"}));
  EXPECT_EQ("Qty>:(5): AND Ok=:(1): AND Ratio<:(2.5):",
            FormatUTF8("Qty>? AND Ok=? AND Ratio<?", {}, {5, true, 2.5}));
  EXPECT_EQ("SELECT Code FROM Item WHERE Code=:('a'):",
            FormatUTF8("SELECT % FROM % WHERE Code=?", {"Code", "Item"}, {"a"}));
  EXPECT_EQ("Big=:(9223372036854775807):",
            FormatUTF8("Big=?", {}, {static_cast<int64_t>(INT64_MAX)}));
  // values that run out: the placeholder is dropped and the text kept
  EXPECT_EQ("A= AND B=", FormatUTF8("A=? AND B=%", {}, {}));
  EXPECT_EQ("A=:(1): AND B=", FormatUTF8("A=? AND B=?", {}, {1}));
  // a value holding the inline markers stays one quoted value
  EXPECT_EQ("A=:('x''):,'):", FormatUTF8("A=?", {}, {"x'):,"}));
}

template <size_t... I>
RawUTF8 FormatWithBounds(std::index_sequence<I...>) {
  return FormatUTF8("?", {}, {((void)I, TFormatArg(1))...});
}

TEST(FormatUTF8Inlined, AtMost256Values) {
  EXPECT_EQ(":(1):", FormatWithBounds(std::make_index_sequence<256>()));
  try {
    FormatWithBounds(std::make_index_sequence<257>());
    ADD_FAILURE() << "257 values accepted";
  } catch (const EORMException& e) {
    EXPECT_STREQ("Too many parameters for FormatUTF8(): 257>256", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// In-process ORM

class RestORMTest : public ::testing::Test {
 protected:
  RestORMTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordItem::Class()}),
        server(model, false) {
    server.CreateMissingTables();
  }

  TID AddItem(const RawUTF8& code, int qty) {
    TSQLRecordItem item;
    item.Code = code;
    item.Qty = qty;
    return server.Add(item);
  }

  int64_t Count() {
    std::vector<RawUTF8> values;
    server.MultiFieldValue(TSQLRecordItem::Class(), {"count(*)"}, values);
    return values.empty() ? -1 : std::stoll(values[0]);
  }

  TSQLModel model;
  TSQLRestServerDB server;
};

TEST_F(RestORMTest, RetrieveByWhereWithBoundValues) {
  TSQLAuthGroup user;
  user.Ident = "User";
  user.SessionTimeout = 60;
  const TID id = server.Add(user);
  ASSERT_GT(id, 0);
  TSQLAuthGroup found;
  EXPECT_TRUE(server.Retrieve("Ident = ?", {"User"}, found));
  EXPECT_EQ(id, found.ID);
  EXPECT_EQ(60, found.SessionTimeout);
  TSQLAuthGroup missing;
  missing.ID = 99;
  EXPECT_FALSE(server.Retrieve("Ident = ?", {"Nobody"}, missing));
  EXPECT_EQ(0, missing.ID);
  // a value carrying SQL stays a value
  EXPECT_FALSE(server.Retrieve("Ident = ?", {"x' OR '1'='1"}, missing));
  // custom fields
  TSQLAuthGroup partial;
  EXPECT_TRUE(server.Retrieve("Ident=:('User'):", partial, "ID,Ident"));
  EXPECT_EQ(0, partial.SessionTimeout);
}

TEST_F(RestORMTest, RetrieveByIDAndForUpdate) {
  const TID id = AddItem("a", 3);
  TSQLRecordItem item;
  EXPECT_FALSE(server.Retrieve(0, item));
  EXPECT_FALSE(server.Retrieve(id + 1, item));
  ASSERT_TRUE(server.Retrieve(id, item));
  EXPECT_EQ(id, item.ID);
  EXPECT_EQ("a", item.Code);
  EXPECT_EQ(3, item.Qty);
  EXPECT_TRUE(server.Retrieve(id, item, true));
  EXPECT_FALSE(server.Retrieve(id, item, true));  // already locked
  EXPECT_EQ(0, item.ID);
  // a read for update that finds nothing leaves no lock behind
  EXPECT_FALSE(server.Retrieve(id + 5, item, true));
  EXPECT_FALSE(model.IsLocked(2, id + 5));
}

TEST_F(RestORMTest, AddUpdateAndAddOrUpdate) {
  TSQLRecordItem item;
  item.Code = "x";
  item.Qty = 1;
  const TID id = server.Add(item);
  ASSERT_GT(id, 0);
  EXPECT_EQ(id, item.ID);
  EXPECT_NE(0, item.Modified);  // the automatic field was computed
  item.Qty = 2;
  EXPECT_TRUE(server.Update(item));
  TSQLRecordItem read;
  ASSERT_TRUE(server.Retrieve(id, read));
  EXPECT_EQ(2, read.Qty);
  // only the named fields are sent
  item.Qty = 9;
  item.Code = "changed";
  EXPECT_TRUE(server.Update(item, "Qty"));
  ASSERT_TRUE(server.Retrieve(id, read));
  EXPECT_EQ(9, read.Qty);
  EXPECT_EQ("x", read.Code);
  EXPECT_FALSE(server.Update(item, "Nope"));
  // a record whose ID does not exist is not inserted by AddOrUpdate without ForceID
  TSQLRecordItem ghost;
  ghost.ID = 500;
  ghost.Code = "ghost";
  EXPECT_EQ(0, server.AddOrUpdate(ghost));
  EXPECT_EQ(1, Count());
  EXPECT_EQ(500, server.AddOrUpdate(ghost, true));
  EXPECT_EQ(2, Count());
  TSQLRecordItem fresh;
  fresh.Code = "fresh";
  EXPECT_GT(server.AddOrUpdate(fresh), 500);
  // forcing an existing ID fails and leaves the row alone
  ghost.Code = "again";
  EXPECT_EQ(0, server.AddOrUpdate(ghost, true));
  ASSERT_TRUE(server.Retrieve(500, read));
  EXPECT_EQ("ghost", read.Code);
  // without data: the default values
  TSQLRecordItem blank;
  EXPECT_GT(server.Add(blank, false), 0);
}

TEST_F(RestORMTest, FieldValueReads) {
  const TID a = AddItem("a", 1);
  const TID b = AddItem("b", 2);
  AddItem("c", 2);
  const auto& table = TSQLRecordItem::Class();
  EXPECT_EQ("2", server.OneFieldValue(table, "Qty", "Code=?", {"b"}));
  EXPECT_EQ("", server.OneFieldValue(table, "Qty", "Code=?", {"zz"}));
  EXPECT_EQ("", server.OneFieldValue(table, "Qty; DROP TABLE Item", ""));  // not a column
  std::vector<RawUTF8> values;
  EXPECT_TRUE(server.MultiFieldValue(table, {"Code", "max(Qty)"}, values, "Qty=2"));
  EXPECT_EQ(2u, values.size());
  EXPECT_TRUE(server.MultiFieldValue(table, {"COUNT(*)"}, values, "Qty=2"));
  EXPECT_EQ(std::vector<RawUTF8>{"2"}, values);
  EXPECT_FALSE(server.MultiFieldValue(table, {"Code", "1;--"}, values));
  std::vector<int64_t> ids;
  EXPECT_TRUE(server.OneFieldValues(table, "RowID", "Qty=2 ORDER BY ID", ids));
  EXPECT_EQ(2u, ids.size());
  EXPECT_FALSE(server.OneFieldValues(table, "RowID", "Qty=77", ids));
  // ID clauses are answered without a query (so even IDs that do not exist come back)
  struct {
    const char* where;
    std::vector<int64_t> ids;
  } shortcuts[] = {
      {"ID=42", {42}},
      {"RowID=:(43):", {43}},
      {"id in (1,2,3)", {1, 2, 3}},
  };
  for (const auto& c : shortcuts) {
    EXPECT_TRUE(server.OneFieldValues(table, "ID", c.where, ids)) << c.where;
    EXPECT_EQ(c.ids, ids) << c.where;
  }
  // anything more than the bare clause runs the query
  EXPECT_FALSE(server.OneFieldValues(table, "ID", "ID=42 OR ID=43", ids));
  EXPECT_TRUE(server.OneFieldValues(
      table, "ID", "ID=" + std::to_string(a) + " OR ID=" + std::to_string(b), ids));
  EXPECT_EQ((std::vector<int64_t>{a, b}), ids);
  auto list = server.MultiFieldValues(table, "", "Qty=?", {2});
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(2, list->RowCount());
  EXPECT_EQ(nullptr, server.MultiFieldValues(table, "Nope"));
  list = server.MultiFieldValues(table, "*", "ORDER BY ID DESC");
  ASSERT_NE(nullptr, list);
  EXPECT_EQ("c", list->GetU(1, list->FieldIndex("Code")));
}

TEST_F(RestORMTest, MainFieldIDs) {
  TSQLAuthGroup g;
  g.Ident = "Admin";
  const TID admin = server.Add(g);
  g.Ident = "It's";
  const TID quoted = server.Add(g);
  const auto& table = TSQLAuthGroup::Class();
  EXPECT_EQ(admin, server.MainFieldID(table, "Admin"));
  EXPECT_EQ(quoted, server.MainFieldID(table, "It's"));
  EXPECT_EQ(0, server.MainFieldID(table, "None"));
  TIDDynArray ids;
  EXPECT_TRUE(server.MainFieldIDs(table, {"Admin", "It's", "None"}, ids));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((TIDDynArray{admin, quoted}), ids);
  EXPECT_FALSE(server.MainFieldIDs(table, {"None"}, ids));
  // a table without a unique text column has no main field
  EXPECT_EQ(0, server.MainFieldID(TSQLAuthUser::Class(), "x"));
}

TEST_F(RestORMTest, FillLoops) {
  AddItem("a", 1);
  AddItem("b", 2);
  TSQLRecordItem item;
  ASSERT_TRUE(server.FillPrepare(item, "Qty>=? ORDER BY Qty", {1}));
  std::vector<RawUTF8> codes;
  while (item.FillOne()) {
    codes.push_back(item.Code);
    item.Qty += 10;
    EXPECT_TRUE(server.Update(item));  // sends the fields of the loop
  }
  EXPECT_EQ((std::vector<RawUTF8>{"a", "b"}), codes);
  EXPECT_EQ("11", server.OneFieldValue(TSQLRecordItem::Class(), "Qty", "Code=?", {"a"}));
  TSQLRecordItem none;
  ASSERT_TRUE(server.FillPrepare(none, "Qty>?", {100}));
  EXPECT_FALSE(none.FillOne());
}

TEST_F(RestORMTest, DeleteByIDAndByWhere) {
  for (int i = 0; i < 450; ++i) AddItem("i" + std::to_string(i), i % 3);
  const auto& table = TSQLRecordItem::Class();
  // nothing matches: true, nothing deleted
  EXPECT_TRUE(server.Delete(table, "Qty=?", {7}));
  EXPECT_EQ(450, Count());
  // more rows than one chunk: exactly the matching ones go
  EXPECT_TRUE(server.Delete(table, "Qty=?", {0}));
  EXPECT_EQ(300, Count());
  EXPECT_EQ("", server.OneFieldValue(table, "Code", "Qty=0"));
  // a query that fails is a failure, not "nothing to delete"
  EXPECT_FALSE(server.Delete(table, RawUTF8("Nope=1")));
  EXPECT_EQ(300, Count());
  EXPECT_FALSE(server.Delete(table, 0));
  const TID id = AddItem("single", 1);
  EXPECT_TRUE(server.Delete(table, id));
  EXPECT_FALSE(server.Delete(table, id));
  EXPECT_EQ(0u, server.TransactionActiveSession());
}

TEST_F(RestORMTest, WritesWaitForTheWriteLockAndGiveUpAfterItsTimeOut) {
  TSQLRestAcquireExecution& lock = server.AcquireExecution(execORMWrite);
  EXPECT_EQ(amLocked, lock.Mode);
  EXPECT_EQ(kWriteLockWaitMs, lock.LockedTimeOut);
  lock.LockedTimeOut = 50;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    lock.Enter();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.Leave();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TSQLRecordItem item;
  item.Code = "blocked";
  EXPECT_EQ(0, server.Add(item));
  EXPECT_EQ(0, item.ID);
  release = true;
  holder.join();
  EXPECT_GT(server.Add(item), 0);
  // the lock is re-entrant on one thread: a write handler may call in-process writes
  ASSERT_TRUE(lock.Enter());
  item.Code = "nested";
  EXPECT_GT(server.Add(item), 0);
  lock.Leave();
}

TEST_F(RestORMTest, CachedRecordsAreDroppedByWrites) {
  const TID id = AddItem("c", 1);
  server.Cache().SetCache(TSQLRecordItem::Class(), id);
  TSQLRecordItem item;
  ASSERT_TRUE(server.Retrieve(id, item));
  EXPECT_NE("", server.Cache().Retrieve(id, 2));  // learnt by the read
  item.Qty = 5;
  ASSERT_TRUE(server.Update(item));
  EXPECT_EQ("", server.Cache().Retrieve(id, 2));  // dropped by the write
  ASSERT_TRUE(server.Retrieve(id, item));
  EXPECT_EQ(5, item.Qty);
  ASSERT_TRUE(server.Delete(TSQLRecordItem::Class(), id));
  EXPECT_FALSE(server.Retrieve(id, item));
}

TEST_F(RestORMTest, TransactionsAreOneAtATime) {
  EXPECT_TRUE(server.TransactionBegin(&TSQLRecordItem::Class(), 4));
  EXPECT_FALSE(server.TransactionBegin(&TSQLRecordItem::Class(), 4));
  EXPECT_EQ(&TSQLRecordItem::Class(), server.TransactionTable());
  AddItem("t", 1);
  server.RollBack(4);
  EXPECT_EQ(0, Count());
  EXPECT_EQ(nullptr, server.TransactionTable());
}

}  // namespace
}  // namespace tarkun
