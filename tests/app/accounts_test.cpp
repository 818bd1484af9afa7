// The account object on an in-memory server: the groups and login account written at start-up,
// the group limits, and the user operations of the services.
#include "app/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/people.h"
#include "core/core.h"
#include "orm/orm.h"
#include "storage/storage.h"
#include "tests/support/log_capture.h"

namespace vardex {
namespace {

using tarkun::TSQLAuthGroup;
using tarkun::test::TLogCapture;
using tarkun::TSQLAuthUser;
using tarkun::TSQLModel;
using tarkun::TSQLRecordClass;
using tarkun::TSQLRestServerDB;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A server that can be told to refuse every write to one table, as a storage that rejects a row
// without raising does.
class TVetoServer : public TSQLRestServerDB {
 public:
  using TSQLRestServerDB::TSQLRestServerDB;
  // Gives 0 instead of a new ID for the vetoed table and throws nothing, so the account code can
  // only tell that the row was refused from the returned value. Every other table is added as the
  // base server adds it.
  tarkun::TID EngineAdd(int tableModelIndex, const RawUTF8& sentData) override {
    return Vetoed(tableModelIndex) ? 0 : TSQLRestServerDB::EngineAdd(tableModelIndex, sentData);
  }
  // The && stops at the veto, so the base update never runs for the vetoed table and the row keeps
  // its old values while the call answers false.
  bool EngineUpdate(int tableModelIndex, tarkun::TID id, const RawUTF8& sentData) override {
    return !Vetoed(tableModelIndex) &&
           TSQLRestServerDB::EngineUpdate(tableModelIndex, id, sentData);
  }
  // Null means that every table is written. Tests set it only after Open, so the default groups
  // and users are still created first.
  const TSQLRecordClass* VetoTable = nullptr;

 private:
  // Compares the vetoed class's index in this server's model with the index the engine was called
  // with. A class that is not in the model never matches.
  bool Vetoed(int tableModelIndex) const {
    return VetoTable && Model().GetTableIndex(*VetoTable) == tableModelIndex;
  }
};

// Each test calls Open first. Calling Open again replaces the model and the server, which lets one
// test run several fresh servers, as the loop in LimitAccess does.
class AccountsTest : public ::testing::Test {
 protected:
  // `withDefaults`: the server authenticates, so creating the tables writes the default groups
  // (Admin, Supervisor, User, Guest) and users, as the program's start does.
  void Open(bool withDefaults = true) {
    // Three tables under the root "root". GetLocalUser builds its call URL
    // ("root/Calculator.SearchPeople") on this root.
    model = std::make_unique<TSQLModel>(
        std::vector<const TSQLRecordClass*>{&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(),
                                            &TPeople::Class()},
        "root");
    server = std::make_unique<TVetoServer>(*model, withDefaults);
    // This must be set before CreateMissingTables, the step that writes the default accounts.
    server->AuthDefaults = tarkun::TSQLAuthDefaults::FromEnvironment();  // as the program does
    server->CreateMissingTables();
  }

  // "ID|Ident|SessionTimeout|AccessRights" per group, in ID order.
  std::vector<std::string> Groups() {
    return Rows(TSQLAuthGroup::Class(), "ID,Ident,SessionTimeout,AccessRights");
  }
  // "ID|LogonName|DisplayName|GroupRights" per user, in ID order.
  std::vector<std::string> Users() {
    return Rows(TSQLAuthUser::Class(), "ID,LogonName,DisplayName,GroupRights");
  }
  // Joins the fields of each row with "|", for example "5|Zuvologin|60|2,0,0,0,0". When the query
  // yields no result, the list is empty rather than an error.
  std::vector<std::string> Rows(const TSQLRecordClass& table, const RawUTF8& fields) {
    std::vector<std::string> rows;
    auto result = server->MultiFieldValues(table, fields, "ORDER BY ID");
    if (!result) return rows;
    // Rows are read from 1 up to and including RowCount, so row 0 is never taken as data.
    for (int row = 1; row <= result->RowCount(); ++row) {
      std::string line;
      for (int field = 0; field < result->FieldCount(); ++field)
        line += (field ? "|" : "") + result->GetU(row, field);
      rows.push_back(line);
    }
    return rows;
  }
  // The stored hash is compared with ComputeHashedPassword of the expected plain text. The logon
  // name is bound as a parameter.
  RawUTF8 HashOf(const RawUTF8& logonName) {
    return server->OneFieldValue(TSQLAuthUser::Class(), "PasswordHashHexa", "LogonName = ?",
                                 {logonName});
  }

  // Runs the special accounts with the console captured; returns what it wrote there.
  std::string CreateSpecialAccounts(TZuvoTarkun& accounts) {
    ::testing::internal::CaptureStdout();
    accounts.CreateZuvoTarkunSpecialAccounts(*server);
    // Called before the capture is read, with a limit of ten seconds, so the returned text
    // includes what the log echoes to the console.
    tarkun::QorLogConsoleEchoDrain(std::chrono::seconds(10));
    return ::testing::internal::GetCapturedStdout();
  }

  // The group limits the program writes at every start, in its order.
  void ApplyProgramLimits(TZuvoTarkun& accounts) {
    // "Administrator" names no group on these servers, so this call changes nothing. The
    // LimitAccess test shows that an unknown name is passed over without an error.
    accounts.LimitAccess("Administrator", "0,0,0,0,0", 300);
    accounts.LimitAccess("Guest", "0,0,0,0,0", 300);
    accounts.LimitAccess("User", "2,1-2,1-2,1-2,1-2", 43200);
    accounts.LimitAccess("Admin", "0,0,0,0,0", 300);
    accounts.LimitAccess("Supervisor", "0,0,0,0,0", 300);
  }

  // Declared before server, so the server is destroyed first while the model it was built on still
  // exists.
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TVetoServer> server;
};

TEST_F(AccountsTest, FirstStartCreatesLoginGroupAndUser) {
  Open();
  const std::vector<std::string> defaultGroups = Groups();
  ASSERT_EQ(4u, defaultGroups.size());
  TZuvoTarkunSettings settings;
  settings.LoginPassword = "door-opener";
  TZuvoTarkun accounts(settings);
  // Empties the capture, so only lines logged by the special accounts are counted below.
  TLogCapture::Instance().Take();
  EXPECT_EQ("GOT ACCESS RIGHTS \n", CreateSpecialAccounts(accounts));
  const std::vector<std::string> logged = TLogCapture::Instance().Take();
  // Exactly one trace line reports the login group's rights. A second write, or a missing one,
  // fails the count.
  EXPECT_EQ(1, std::count_if(logged.begin(), logged.end(),
                             [](const std::string& line) {
                               return line.find(" trace ") != std::string::npos &&
                                      line.ends_with("ZuvoLogin accessrights 2,0,0,0,0 ");
                             }))
      << ::testing::PrintToString(logged);

  // The default group "User" is kept as it is; the login group gets services only.
  std::vector<std::string> expected = defaultGroups;
  // The login group takes the next ID, 5, after the four defaults, with timeout 60.
  expected.push_back("5|Zuvologin|60|2,0,0,0,0");
  EXPECT_EQ(expected, Groups());
  // The existing default "User" (ID 3) is found and used rather than a new group being created.
  EXPECT_EQ(3, accounts.GrpUserID);
  EXPECT_EQ(3, accounts.GrpUser.ID);
  EXPECT_EQ("User", accounts.GrpUser.Ident);
  // Only three default users exist (there is none for Guest), so the login user gets ID 4 and
  // group 5.
  EXPECT_THAT(Users(), ElementsAre("1|Admin|Admin|1", "2|Supervisor|Supervisor|2", "3|User|User|3",
                                   "4|Zuvologin|Zuvologin|5"));
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("door-opener"), HashOf("Zuvologin"));

  ApplyProgramLimits(accounts);
  EXPECT_THAT(Groups(), ElementsAre("1|Admin|300|0,0,0,0,0", "2|Supervisor|300|0,0,0,0,0",
                                    "3|User|43200|2,1-2,1-2,1-2,1-2", "4|Guest|300|0,0,0,0,0",
                                    "5|Zuvologin|60|2,0,0,0,0"));
}

// With no defaults, the special accounts must create "User" themselves: it becomes group 1 with
// timeout 3600, and the login group becomes 2.
TEST_F(AccountsTest, FirstStartWithoutDefaultGroupsCreatesUserGroup) {
  Open(false);
  TZuvoTarkun accounts;
  EXPECT_EQ("GOT ACCESS RIGHTS \n", CreateSpecialAccounts(accounts));
  EXPECT_THAT(Groups(), ElementsAre("1|User|3600|2,0,0,0,0", "2|Zuvologin|60|2,0,0,0,0"));
  EXPECT_THAT(Users(), ElementsAre("1|Zuvologin|Zuvologin|2"));
  EXPECT_EQ(1, accounts.GrpUserID);
  // Settings with no password give the login account the published default.
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword(kPublishedDefaultPassword), HashOf("Zuvologin"));
}

TEST_F(AccountsTest, SecondStartDuplicatesNothingAndRewritesRights) {
  Open();
  {
    // Scoped so the first object is gone before the second one starts, as between two runs of the
    // program.
    TZuvoTarkun first;
    CreateSpecialAccounts(first);
    ApplyProgramLimits(first);
  }
  // Between the runs someone widened the login group, changed the login password and the
  // limits of a group.
  ASSERT_TRUE(server->UpdateField(TSQLAuthGroup::Class(), 5, "AccessRights", "47,1-3,1-3,1-3,1-3"));
  ASSERT_TRUE(server->UpdateField(TSQLAuthGroup::Class(), 3, "SessionTimeout", "1"));
  const RawUTF8 changedHash = TSQLAuthUser::ComputeHashedPassword("changed");
  ASSERT_TRUE(server->UpdateField(TSQLAuthUser::Class(), 4, "PasswordHashHexa", changedHash));
  const std::vector<std::string> users = Users();

  TZuvoTarkunSettings settings;
  settings.LoginPassword = "another-one";
  TZuvoTarkun second(settings);
  // Nothing is created, so the console stays empty: "GOT ACCESS RIGHTS" is printed only when the
  // groups are written for the first time.
  EXPECT_EQ("", CreateSpecialAccounts(second));
  ApplyProgramLimits(second);
  // The login group's rights are reset by the special accounts and the User timeout is reset by
  // the program limits, so both widened values are undone.
  EXPECT_THAT(Groups(), ElementsAre("1|Admin|300|0,0,0,0,0", "2|Supervisor|300|0,0,0,0,0",
                                    "3|User|43200|2,1-2,1-2,1-2,1-2", "4|Guest|300|0,0,0,0,0",
                                    "5|Zuvologin|60|2,0,0,0,0"));
  EXPECT_EQ(users, Users());
  EXPECT_EQ(changedHash, HashOf("Zuvologin"));  // an existing login account keeps its password
  // The group ID is found again on every start, not only on the one that created the accounts.
  EXPECT_EQ(3, second.GrpUserID);
}

TEST_F(AccountsTest, LimitAccess) {
  Open();
  TZuvoTarkun accounts;
  CreateSpecialAccounts(accounts);
  const std::vector<std::string> before = Groups();
  // An unknown name, an empty name and a name containing quotes each leave every group unchanged
  // and raise nothing.
  accounts.LimitAccess("Administrator", "0,0,0,0,0", 300);
  accounts.LimitAccess("", "0,0,0,0,0", 300);
  accounts.LimitAccess("Admin' OR Ident<>'", "0,0,0,0,0", 300);  // a name, never SQL
  EXPECT_EQ(before, Groups());

  accounts.LimitAccess("Guest", "2,1-2,0,0,0", 7);
  // Index 3 is Guest, because Groups() is in ID order and Guest has ID 4.
  EXPECT_EQ("4|Guest|7|2,1-2,0,0,0", Groups()[3]);

  // Limits that are not written must stop the start, not leave the group as it was.
  server->VetoTable = &TSQLAuthGroup::Class();
  // A refused write throws, and the row still holds the values written before the veto.
  EXPECT_THROW(accounts.LimitAccess("Guest", "0,0,0,0,0", 300), tarkun::EServiceException);
  EXPECT_EQ("4|Guest|7|2,1-2,0,0,0", Groups()[3]);
  // And so do groups or a login account that cannot be written.
  for (const TSQLRecordClass* table : {&TSQLAuthGroup::Class(), &TSQLAuthUser::Class()}) {
    // Each pass uses a new server without defaults, so both a group and a user have to be written,
    // and a veto on either table must throw.
    Open(false);
    server->VetoTable = table;
    TZuvoTarkun refused;
    EXPECT_THROW(refused.CreateZuvoTarkunSpecialAccounts(*server), tarkun::EServiceException);
  }
  // This object never ran CreateZuvoTarkunSpecialAccounts, so it has no server to write to, and
  // LimitAccess throws instead of doing nothing.
  TZuvoTarkun unset;
  EXPECT_THROW(unset.LimitAccess("Guest", "0,0,0,0,0", 300), tarkun::EServiceException);
}

TEST_F(AccountsTest, GetGroup) {
  Open();
  TZuvoTarkun accounts;
  CreateSpecialAccounts(accounts);
  // Returns the group ID. The loop below shows that the name must match exactly: a different case
  // or a trailing space is not found.
  EXPECT_EQ(5, accounts.GetGroup("Zuvologin"));
  EXPECT_EQ(1, accounts.GetGroup("Admin"));
  for (const char* name : {"nobody", "zuvologin ", "", "Admin' OR 1=1 --"}) {
    try {
      accounts.GetGroup(name);
      ADD_FAILURE() << name;
    } catch (const tarkun::EServiceException& e) {
      // The message is "ERROR: " + name + " not found " with a trailing space, even for an empty
      // name.
      EXPECT_EQ(std::string("ERROR: ") + name + " not found ", e.what());
    }
  }
}

TEST_F(AccountsTest, AddUserAndSetPassword) {
  Open();
  TZuvoTarkun accounts;
  CreateSpecialAccounts(accounts);

  EXPECT_TRUE(accounts.DoAddUser(*server, "dora", "first-pass", ""));
  // An empty display name is stored as empty, and the new user (ID 5) is put in the group "User",
  // ID 3.
  EXPECT_EQ("5|dora||3", Users().back());
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("first-pass"), HashOf("dora"));
  // An existing user is completed in place: same row, group "User", new password.
  ASSERT_TRUE(server->UpdateField(TSQLAuthUser::Class(), 5, "GroupRights", "1"));
  // Re-adding moves the user back from group 1 to 3 and fills in the display name, keeping ID 5.
  EXPECT_TRUE(accounts.DoAddUser(*server, "dora", "second-pass", "Dora"));
  EXPECT_EQ("5|dora|Dora|3", Users().back());
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("second-pass"), HashOf("dora"));

  EXPECT_TRUE(accounts.DoSetPassword(*server, "dora", "third-pass"));
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("third-pass"), HashOf("dora"));
  // An unknown user is reported as false rather than being created.
  EXPECT_FALSE(accounts.DoSetPassword(*server, "nobody", "x"));

  // A refused write is not a stored password (nor an added user).
  server->VetoTable = &TSQLAuthUser::Class();
  // Both calls turn the vetoed write into false, and the stored hash stays at "third-pass".
  EXPECT_FALSE(accounts.DoSetPassword(*server, "dora", "fourth-pass"));
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("third-pass"), HashOf("dora"));
  EXPECT_FALSE(accounts.DoAddUser(*server, "dora", "fourth-pass", ""));
  EXPECT_EQ(TSQLAuthUser::ComputeHashedPassword("third-pass"), HashOf("dora"));
}

// Each case gets its own server, so exactly the accounts still holding the default are reported,
// in ID order.
TEST_F(AccountsTest, DefaultPasswordWarnings) {
  struct {
    const char* loginPassword;
    std::vector<RawUTF8> expected;
  } cases[] = {
      {kPublishedDefaultPassword, {"Admin", "Supervisor", "User", "Zuvologin"}},
      {"not-the-default", {"Admin", "Supervisor", "User"}},
  };
  for (const auto& c : cases) {
    Open();
    TZuvoTarkunSettings settings;
    settings.LoginPassword = c.loginPassword;
    TZuvoTarkun accounts(settings);
    CreateSpecialAccounts(accounts);
    ::testing::internal::CaptureStderr();
    // The vector comparison checks both the names and their order.
    EXPECT_EQ(c.expected, accounts.WarnDefaultPasswords()) << c.loginPassword;
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const RawUTF8& name : c.expected)
      EXPECT_NE(std::string::npos,
                err.find("vardex3: warning: The account " + name +
                         " still has the published default password: change it\n"))
          << err;
    // One warning line per account and nothing else on stderr.
    EXPECT_EQ(c.expected.size(), size_t(std::count(err.begin(), err.end(), '\n'))) << err;
  }
  // Once changed, nothing is reported.
  for (tarkun::TID id = 1; id <= 4; ++id)
    ASSERT_TRUE(server->UpdateField(TSQLAuthUser::Class(), id, "PasswordHashHexa",
                                    TSQLAuthUser::ComputeHashedPassword("changed")));
  // The server here is the one from the last case, whose four users now all have a changed hash.
  TZuvoTarkun accounts;
  CreateSpecialAccounts(accounts);
  EXPECT_TRUE(accounts.AccountsWithDefaultPassword().empty());
}

// Gives the session user name of the innermost request context that is still alive, and an empty
// string when no context exists. Nested contexts hide the outer one and bring it back when they
// end.
TEST_F(AccountsTest, GetLocalUser) {
  Open();
  EXPECT_EQ("", TZuvoTarkun::GetLocalUser());
  tarkun::TSQLRestURIParams call;
  call.Method = "GET";
  call.Url = "root/Calculator.SearchPeople";
  {
    tarkun::TSQLRestServerURIContext outer(*server, call);
    outer.SessionUserName = "alice";
    EXPECT_EQ("alice", TZuvoTarkun::GetLocalUser());
    {
      tarkun::TSQLRestServerURIContext inner(*server, call);
      inner.SessionUserName = "bob";
      EXPECT_EQ("bob", TZuvoTarkun::GetLocalUser());
    }
    EXPECT_EQ("alice", TZuvoTarkun::GetLocalUser());
  }
  EXPECT_EQ("", TZuvoTarkun::GetLocalUser());
}

}  // namespace
}  // namespace vardex
