// Access rights text form, password hashes and the default groups and users.
#include "orm/access_rights.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/people.h"
#include "orm/model.h"

namespace tarkun {
namespace {

using vardex::TPeople;

// Tables given by their 1-based numbers, as the text form names them.
TSQLTableBits Tables(std::initializer_list<int> numbers) {
  TSQLTableBits b;
  for (int n : numbers) b.set(n - 1);
  return b;
}

TSQLTableBits TableRange(int first, int last) {
  TSQLTableBits b;
  for (int n = first; n <= last; ++n) b.set(n - 1);
  return b;
}

// ---------------------------------------------------------------------------------------------
// Text form

TEST(AccessRights, ReadAndWriteBack) {
  struct {
    const char* text;
    uint8_t remote;
    TSQLTableBits get, post, put, del;
    const char* written;
  } cases[] = {
      // Nothing at all.
      {"0,0,0,0,0", 0, {}, {}, {}, {}, "0,0,0,0,0"},
      // Interface services only, no table.
      {"2,0,0,0,0", 2, {}, {}, {}, {}, "2,0,0,0,0"},
      // Services, and tables 1 and 2 for all four verbs; two adjacent tables are written apart.
      {"2,1-2,0,1-2,0,1-2,0,1-2,0", 2, Tables({1, 2}), Tables({1, 2}), Tables({1, 2}),
       Tables({1, 2}), "2,1,2,0,1,2,0,1,2,0,1,2,0"},
      // No "0" after the first list: it reads all four ranges, the other lists stay empty.
      {"2,1-2,1-2,1-2,1-2", 2, Tables({1, 2}), {}, {}, {}, "2,1,2,0,0,0,0"},
      // The predefined full rights round-trip unchanged.
      {"47,1-256,0,1-256,0,1-256,0,1-256,0", 47, TableRange(1, 256), TableRange(1, 256),
       TableRange(1, 256), TableRange(1, 256), "47,1-256,0,1-256,0,1-256,0,1-256,0"},
      // 257 ends the GET list and leaves it empty.
      {"1,257,0,0,0,0", 1, {}, {}, {}, {}, "1,0,0,0,0"},
      // Items in any order; a reversed range sets nothing.
      {"0,3,1,0,5-3,0,0,0", 0, Tables({1, 3}), {}, {}, {}, "0,1,3,0,0,0,0"},
      // Runs of three or more use a range.
      {"6,1,2,3,5,0,7,0,254-256,0,9,10,0", 6, Tables({1, 2, 3, 5}), Tables({7}),
       TableRange(254, 256), Tables({9, 10}), "6,1-3,5,0,7,0,254-256,0,9,10,0"},
      // The default group texts.
      {"46,1-256,0,3-256,0,3-256,0,3-256,0", 46, TableRange(1, 256), TableRange(3, 256),
       TableRange(3, 256), TableRange(3, 256), "46,1-256,0,3-256,0,3-256,0,3-256,0"},
      {"14,3-256,0,3-256,0,3-256,0,3-256,0", 14, TableRange(3, 256), TableRange(3, 256),
       TableRange(3, 256), TableRange(3, 256), "14,3-256,0,3-256,0,3-256,0,3-256,0"},
      {"0,3-256,0,0,0,0", 0, TableRange(3, 256), {}, {}, {}, "0,3-256,0,0,0,0"},
  };
  for (const auto& c : cases) {
    TSQLAccessRights r;
    r.FromString(c.text);
    EXPECT_EQ(c.remote, r.AllowRemoteExecute.ToBits()) << c.text;
    EXPECT_EQ(c.get, r.GET) << c.text;
    EXPECT_EQ(c.post, r.POST) << c.text;
    EXPECT_EQ(c.put, r.PUT) << c.text;
    EXPECT_EQ(c.del, r.DELETE) << c.text;
    EXPECT_EQ(c.written, r.ToString()) << c.text;
  }
}

TEST(AccessRights, ExecutionFlags) {
  TSQLAccessRights r;
  r.FromString("2,1-2,1-2,1-2,1-2");
  EXPECT_TRUE(r.AllowRemoteExecute.Has(reService));
  EXPECT_FALSE(r.AllowRemoteExecute.Has(reSQL));
  r.FromString("127,0,0,0,0");
  for (TSQLAllowRemoteExecute f :
       {reSQL, reService, reUrlEncodedSQL, reUrlEncodedDelete, reOneSessionPerUser,
        reSQLSelectWithoutTable, reUserCanChangeOwnPassword})
    EXPECT_TRUE(r.AllowRemoteExecute.Has(f)) << int(f);
  EXPECT_EQ(TSQLAllowRemoteExecutes(
                {reService, reUrlEncodedSQL, reUrlEncodedDelete, reSQLSelectWithoutTable}),
            SUPERVISOR_ACCESS_RIGHTS.AllowRemoteExecute);
  EXPECT_EQ("47,1-256,0,1-256,0,1-256,0,1-256,0", FULL_ACCESS_RIGHTS.ToString());
  EXPECT_EQ("46,1-256,0,1-256,0,1-256,0,1-256,0", SUPERVISOR_ACCESS_RIGHTS.ToString());
}

// Reading never fails: whatever the text, the reading rules give a value.
TEST(AccessRights, MalformedTexts) {
  struct {
    const char* text;
    const char* written;
  } cases[] = {
      {nullptr, "0,0,0,0,0"},
      {"", "0,0,0,0,0"},
      {"abc", "0,0,0,0,0"},
      {",,,,", "0,0,0,0,0"},
      {"2", "2,0,0,0,0"},
      {"2,", "2,0,0,0,0"},
      {"2,1", "2,1,0,0,0,0"},  // the text ends after an item: it counts
      {"2,1-", "2,0,0,0,0"},   // a range without its end sets nothing
      {"2,1-3", "2,1-3,0,0,0,0"},
      {"2,-5,0,1,0,0,0", "2,0,0,0,0"},            // no digits: the list ends, nothing else is read
      {"300,1,0,0,0,0", "44,1,0,0,0,0"},          // AllowRemoteExecute is one byte
      {"2x,4,0,0,0,0", "2,4,0,0,0,0"},            // anything up to the first comma is skipped
      {"2,1-300,5,0,0,0,0", "2,0,5,0,0,0"},       // a range end above 256 ends that list
      {"2,1x2,0,0,0,0", "2,0,0,0,0"},             // an unknown character ends every list
      {"2,4294967297,0,3,0,0,0", "2,0,0,3,0,0"},  // a huge number never wraps to table 1
      {"2,99999999999999999999999-2,0,0,0,0", "2,0,0,0,0"},
      {"2,256,0,256,0,0,256", "2,256,0,256,0,0,256,0"},
      {"2,1,,3,0,0,0,0", "2,1,0,3,0,0,0"},  // an empty item reads as the terminator
      {"7,0,0,0,0,trailing junk", "7,0,0,0,0"},
  };
  for (const auto& c : cases) {
    TSQLAccessRights r;
    r.FromString(c.text);
    EXPECT_EQ(c.written, r.ToString()) << (c.text ? c.text : "(null)");
  }

  // Random texts over the characters that matter: reading never crashes, and what ToString
  // writes always reads back as the same value.
  std::mt19937 rng(20240531);
  const char alphabet[] = "0123456789,-x2560";
  for (int n = 0; n < 20000; ++n) {
    std::string text(rng() % 40, ' ');
    for (char& ch : text) ch = alphabet[rng() % (sizeof(alphabet) - 1)];
    TSQLAccessRights r, back;
    r.FromString(text);
    back.FromString(r.ToString());
    ASSERT_EQ(r, back) << text;
  }
}

TEST(AccessRights, Edit) {
  TSQLAccessRights r;
  r.FromString("2,1-3,0,1-3,0,1-3,0,1-3,0");
  r.Edit(1, TSQLOccasions{soSelect, soUpdate});
  EXPECT_EQ("2,1-3,0,1,3,0,1-3,0,1,3,0", r.ToString());
  r.Edit(0, TSQLOccasions{});
  EXPECT_EQ("2,2,3,0,3,0,2,3,0,3,0", r.ToString());
  r.Edit(255, true, false, false, true);
  EXPECT_EQ("2,2,3,256,0,3,0,2,3,0,3,256,0", r.ToString());
  const TSQLAccessRights before = r;
  r.Edit(256, true, true, true, true);  // outside the addressable tables
  r.Edit(-1, true, true, true, true);
  EXPECT_EQ(before, r);
}

TEST(AccessRights, GroupProperty) {
  TSQLAuthGroup g;
  g.AccessRights = "2,1-2,0,1-2,0,1-2,0,1-2,0";
  TSQLAccessRights r = g.SQLAccessRights();
  EXPECT_EQ(Tables({1, 2}), r.DELETE);
  r.Edit(2, TSQLOccasions{soSelect});
  g.SetSQLAccessRights(r);
  EXPECT_EQ("2,1-3,0,1,2,0,1,2,0,1,2,0", g.AccessRights);
  EXPECT_EQ(TSQLAccessRights(), SQLAccessRightsOf(nullptr));
  EXPECT_EQ(r, SQLAccessRightsOf(&g));
}

// ---------------------------------------------------------------------------------------------
// Password hashes

TEST(AuthUser, PasswordHashes) {
  // SHA-256 of "quib" + password, and PBKDF2-HMAC-SHA256 with a salt (values from an
  // independent implementation).
  struct {
    const char* plain;
    const char* salt;
    uint32_t rounds;
    const char* hash;
  } cases[] = {
      {"plimtoq", "", 20000, "e952ea5009f8038271fce30846dc1cb73bedfbf8ed1e2ec1d1181e575d4d6ba7"},
      {"", "", 20000, "d4e4805d187b4fdc00a858bba741ac0dd6933d42b30d22f428e42e75c10373c2"},
      {"plimtoq", "salt", 20000,
       "956f0c495b8ba6c553e74a212c941f0a7bb2c0c0d046eefcb4a5d626843184d9"},
      {"plimtoq", "salt", 1, "99feb655b8b07011f3d5a9b529aef0372d3611a95f297f1940cb4230e2fe7c02"},
  };
  ASSERT_EQ("quib", PasswordHashPrefix()) << "run without VARDEX_PASSWORD_HASH_PREFIX";
  for (const auto& c : cases)
    EXPECT_EQ(c.hash, TSQLAuthUser::ComputeHashedPassword(c.plain, c.salt, c.rounds))
        << c.plain << "/" << c.salt;
  // Same text, same hash; a salt changes it.
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("x"), TSQLAuthUser::ComputeHashedPassword("x"));
  EXPECT_NE(TSQLAuthUser::ComputeHashedPassword("x"),
            TSQLAuthUser::ComputeHashedPassword("x", "s"));

  TSQLAuthUser u;
  u.SetPasswordPlain("plimtoq");
  EXPECT_EQ(cases[0].hash, u.PasswordHashHexa);
  u.SetPassword("plimtoq", "salt");
  EXPECT_EQ(cases[2].hash, u.PasswordHashHexa);
  EXPECT_TRUE(u.CanUserLog(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Default groups and users

TEST(AuthDefaults, GroupRows) {
  const TSQLAuthDefaults defaults = TSQLAuthDefaults::FromEnvironment();
  struct {
    int groupIndex, userIndex;
    const char* texts[4];
  } cases[] = {
      // Group table first and user table second, as in the program's model.
      {0,
       1,
       {"47,1-256,0,1-256,0,1-256,0,1-256,0", "46,1-256,0,3-256,0,3-256,0,3-256,0",
        "14,3-256,0,3-256,0,3-256,0,3-256,0", "0,3-256,0,0,0,0"}},
      {1,
       0,
       {"47,1-256,0,1-256,0,1-256,0,1-256,0", "46,1-256,0,3-256,0,3-256,0,3-256,0",
        "14,3-256,0,3-256,0,3-256,0,3-256,0", "0,3-256,0,0,0,0"}},
      // Elsewhere in a larger model, the two tables leave holes.
      {2,
       5,
       {"47,1-256,0,1-256,0,1-256,0,1-256,0",
        "46,1-256,0,1,2,4,5,7-256,0,1,2,4,5,7-256,0,1,2,4,5,"
        "7-256,0",
        "14,1,2,4,5,7-256,0,1,2,4,5,7-256,0,1,2,4,5,7-256,0,1,2,4,5,7-256,0",
        "0,1,2,4,5,7-256,0,0,0,0"}},
  };
  for (const auto& c : cases) {
    std::vector<TSQLAuthGroup> groups = DefaultAuthGroups(c.groupIndex, c.userIndex, defaults);
    ASSERT_EQ(4u, groups.size());
    const char* idents[] = {"Admin", "Supervisor", "User", "Guest"};
    const int32_t timeouts[] = {10, 60, 60, 60};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(idents[i], groups[i].Ident);
      EXPECT_EQ(c.texts[i], groups[i].AccessRights) << idents[i] << " " << c.groupIndex;
      EXPECT_EQ(timeouts[i], groups[i].SessionTimeout) << idents[i];
    }
  }
}

TEST(AuthDefaults, UserRows) {
  TSQLAuthDefaults defaults = TSQLAuthDefaults::FromEnvironment();
  const RawUTF8 plimtoq = TSQLAuthUser::ComputeHashedPassword("plimtoq");
  EXPECT_EQ(plimtoq, defaults.AuthAdminDefaultPassword);
  EXPECT_EQ(plimtoq, defaults.AuthSupervisorDefaultPassword);
  EXPECT_EQ(plimtoq, defaults.AuthUserDefaultPassword);
  defaults.AuthSupervisorDefaultPassword = TSQLAuthUser::ComputeHashedPassword("other");
  std::vector<TSQLAuthUser> users = DefaultAuthUsers(1, 2, 3, defaults);
  ASSERT_EQ(3u, users.size());
  const char* names[] = {"Admin", "Supervisor", "User"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(names[i], users[i].LogonName);
    EXPECT_EQ(names[i], users[i].DisplayName);
    EXPECT_EQ(i + 1, users[i].GroupRights);
    EXPECT_TRUE(users[i].Data.empty());
  }
  EXPECT_EQ(plimtoq, users[0].PasswordHashHexa);
  EXPECT_EQ(defaults.AuthSupervisorDefaultPassword, users[1].PasswordHashHexa);
}

// A server that records what table initialisation asks of it.
class FakeServer : public IInitializeTableServer {
 public:
  FakeServer()
      : fModel({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TPeople::Class()}),
        fDefaults(TSQLAuthDefaults::FromEnvironment()) {}
  const TSQLModel& Model() const override { return fModel; }
  bool HandleAuthentication() const override { return Authentication; }
  const TSQLRecordClass* SQLAuthGroupClass() const override { return &TSQLAuthGroup::Class(); }
  const TSQLRecordClass* SQLAuthUserClass() const override { return &TSQLAuthUser::Class(); }
  TID Add(TSQLRecord& record) override {
    record.ID = ++fLastID;
    Added.push_back(
        record.SQLTableName() + " " +
        record.GetJSONValues(true, true, record.RecordProps().SimpleFieldsBits[soInsert]));
    return record.ID;
  }
  bool TableHasRows(const TSQLRecordClass& table) override { return UserTableHasRows; }
  bool CreateSQLIndex(const TSQLRecordClass& table, const RawUTF8& fieldName,
                      bool unique) override {
    Indexes.push_back(table.SQLTableName() + "." + fieldName + (unique ? " unique" : ""));
    return true;
  }
  const TSQLAuthDefaults& AuthDefaults() const override { return fDefaults; }

  bool Authentication = true;
  bool UserTableHasRows = false;
  std::vector<RawUTF8> Added;
  std::vector<RawUTF8> Indexes;

 private:
  TSQLModel fModel;
  TSQLAuthDefaults fDefaults;
  TID fLastID = 0;
};

TEST(AuthDefaults, InitializeTable) {
  const RawUTF8 hash = TSQLAuthUser::ComputeHashedPassword("plimtoq");
  const std::vector<RawUTF8> groups = {
      "AuthGroup {\"RowID\":1,\"Ident\":\"Admin\",\"SessionTimeout\":10,\"AccessRights\":\"47,"
      "1-256,0,1-256,0,1-256,0,1-256,0\"}",
      "AuthGroup {\"RowID\":2,\"Ident\":\"Supervisor\",\"SessionTimeout\":60,\"AccessRights\":"
      "\"46,1-256,0,3-256,0,3-256,0,3-256,0\"}",
      "AuthGroup {\"RowID\":3,\"Ident\":\"User\",\"SessionTimeout\":60,\"AccessRights\":\"14,"
      "3-256,0,3-256,0,3-256,0,3-256,0\"}",
      "AuthGroup {\"RowID\":4,\"Ident\":\"Guest\",\"SessionTimeout\":60,\"AccessRights\":\"0,"
      "3-256,0,0,0,0\"}",
  };
  auto user = [&](int id, const char* name, int group) {
    return FormatUTF8(
        "AuthUser {\"RowID\":%,\"LogonName\":\"%\",\"DisplayName\":\"%\",\"PasswordHashHexa\":"
        "\"%\",\"GroupRights\":%}",
        id, name, name, hash, group);
  };

  FakeServer all;
  TSQLAuthGroup::Class().InitializeTable(&all, "", {});
  std::vector<RawUTF8> expected = groups;
  expected.push_back(user(5, "Admin", 1));
  expected.push_back(user(6, "Supervisor", 2));
  expected.push_back(user(7, "User", 3));
  EXPECT_EQ(expected, all.Added);
  EXPECT_EQ((std::vector<RawUTF8>{"AuthGroup.ID unique", "AuthGroup.Ident"}), all.Indexes);

  // Users exist already: only the groups are written.
  FakeServer withUsers;
  withUsers.UserTableHasRows = true;
  TSQLAuthGroup::Class().InitializeTable(&withUsers, "", {});
  EXPECT_EQ(groups, withUsers.Added);

  // No groups asked: the users get group 0.
  FakeServer noGroups;
  TSQLAuthGroup::Class().InitializeTable(&noGroups, "", {itoNoAutoCreateGroups});
  EXPECT_EQ(
      (std::vector<RawUTF8>{user(1, "Admin", 0), user(2, "Supervisor", 0), user(3, "User", 0)}),
      noGroups.Added);

  FakeServer noUsers;
  TSQLAuthGroup::Class().InitializeTable(&noUsers, "", {itoNoAutoCreateUsers});
  EXPECT_EQ(groups, noUsers.Added);

  // Authentication off, a single new column, or no server: no rows.
  FakeServer off;
  off.Authentication = false;
  TSQLAuthGroup::Class().InitializeTable(&off, "", {});
  EXPECT_TRUE(off.Added.empty());
  EXPECT_EQ(2u, off.Indexes.size());
  FakeServer column;
  TSQLAuthGroup::Class().InitializeTable(&column, "Ident", {});
  EXPECT_TRUE(column.Added.empty());
  EXPECT_EQ((std::vector<RawUTF8>{"AuthGroup.Ident"}), column.Indexes);
  EXPECT_NO_THROW(TSQLAuthGroup::Class().InitializeTable(nullptr, "", {}));
}

TEST(AuthDefaults, BaseIndexes) {
  FakeServer s;
  TSQLAuthUser::Class().InitializeTable(&s, "", {});
  EXPECT_EQ(
      (std::vector<RawUTF8>{"AuthUser.ID unique", "AuthUser.LogonName", "AuthUser.GroupRights"}),
      s.Indexes);
  EXPECT_TRUE(s.Added.empty());  // only the group table writes rows

  FakeServer noIndex;
  TSQLAuthUser::Class().InitializeTable(&noIndex, "", INITIALIZETABLE_NOINDEX);
  EXPECT_TRUE(noIndex.Indexes.empty());
  FakeServer some;
  TSQLAuthUser::Class().InitializeTable(&some, "", {itoNoIndex4ID, itoNoIndex4NestedRecord});
  EXPECT_EQ((std::vector<RawUTF8>{"AuthUser.LogonName"}), some.Indexes);
  FakeServer rowID;
  TPeople::Class().InitializeTable(&rowID, "RowID", {});
  EXPECT_EQ((std::vector<RawUTF8>{"People.ID unique"}), rowID.Indexes);
}

}  // namespace
}  // namespace tarkun
