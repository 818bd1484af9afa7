// The PAM check of user names and passwords, against a throw-away PAM folder (tests/app/
// pam_fixture.h): accepted and refused credentials, the stacks that deny, a missing service,
// names that must never reach PAM, the conversation rules and the cap on running checks.
#include "app/directory_logon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/pam_fixture.h"

namespace vardex {
namespace {

using P = TPamTestFolder;

TEST(DirectoryLogon, Credentials) {
  TPamTestFolder pam;
  TDirectoryLogon logon({pam.Dir});
  struct {
    const char* service;
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {P::kGood, "alice", "wonder1", true},
      {P::kGood, "bob", "builder2", true},
      {P::kGood, "carol", "c4r0l-Pass", true},
      {"VARDEX-Test", "alice", "wonder1", true},  // the domain names the service in any case
      {P::kGood, "alice", "wonder2", false},
      {P::kGood, "alice", "Wonder1", false},
      {P::kGood, "alice", "wonder1 ", false},
      {P::kGood, "alice", "bob", false},
      {P::kGood, "alice", "", false},
      {P::kGood, "nobody", "wonder1", false},
      {P::kGood, "Alice", "wonder1", false},
      {P::kDeny, "alice", "wonder1", false},
      {P::kAccountDeny, "alice", "wonder1", false},
      // The folder's "other" stack accepts anything: a check that fell back to it would pass.
      {P::kMissing, "alice", "wonder1", false},
      {"", "alice", "wonder1", false},
      {"../vardex-pam/vardex-test", "alice", "wonder1", false},
      {"vardex-test/", "alice", "wonder1", false},
      {".vardex-test", "alice", "wonder1", false},
      {"vardex test", "alice", "wonder1", false},
      // Names that carry their own domain, or are not plain, never reach PAM.
      {P::kGood, "alice@corp", "wonder1", false},
      {P::kGood, "corp\\alice", "wonder1", false},
      {P::kGood, "", "wonder1", false},
      {P::kGood, "-alice", "wonder1", false},
      {P::kGood, "al ice", "wonder1", false},
      {P::kGood, "alice\n", "wonder1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.accepted, logon.Check(c.service, c.user, c.password))
        << c.service << " " << c.user << " " << c.password;

  // A user that the directory knows only under a name that is too long or not plain is refused
  // before PAM is asked, whatever the password.
  pam.WriteUsers({{"abcdefghijklmnopqrstu", "x1"}, {"d@ve", "x2"}, {"abcdefghijklmnopqrst", "x3"}});
  EXPECT_FALSE(logon.Check(P::kGood, "abcdefghijklmnopqrstu", "x1"));
  EXPECT_FALSE(logon.Check(P::kGood, "d@ve", "x2"));
  EXPECT_TRUE(logon.Check(P::kGood, "abcdefghijklmnopqrst", "x3"));
  EXPECT_EQ(0, logon.Running());
}

TEST(DirectoryLogon, NamesAndServices) {
  struct {
    const char* domain;
    const char* service;
  } services[] = {
      {"vardex-test", "vardex-test"},
      {"CORP.Example_1", "corp.example_1"},
      {"a", "a"},
      {"", ""},
      {".hidden", ""},
      {"-x", ""},
      {"a/b", ""},
      {"a b", ""},
      {"a@b", ""},
      {"a\\b", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"..", ""},
  };
  for (const auto& s : services)
    EXPECT_EQ(s.service, TDirectoryLogon::ServiceName(s.domain)) << s.domain;
  EXPECT_EQ(std::string(64, 'a'), TDirectoryLogon::ServiceName(std::string(64, 'a')));
  EXPECT_EQ("", TDirectoryLogon::ServiceName(std::string(65, 'a')));

  struct {
    std::string user;
    bool valid;
  } users[] = {
      {"alice", true},
      {"A.b_c-9", true},
      {"_svc", true},
      {std::string(20, 'u'), true},
      {std::string(21, 'u'), false},
      {"", false},
      {"-a", false},
      {"a@b", false},
      {"a\\b", false},
      {"a b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
      {"a/b", false},
      {"a:b", false},
  };
  for (const auto& u : users) EXPECT_EQ(u.valid, TDirectoryLogon::ValidUserName(u.user)) << u.user;
}

TEST(DirectoryLogon, ConversationAnswersOnlyHiddenPrompts) {
  TPamTestFolder pam;
  TDirectoryLogon logon({pam.Dir});
  const std::string userdb = "pam_userdb.so db=" + pam.Dir + "/users crypt=none";
  struct {
    const char* name;
    std::string stack;
    bool accepted;
  } stacks[] = {
      // Each pam_userdb without use_first_pass asks again: three prompts are answered...
      {"three-prompts",
       "auth required " + userdb + "\nauth required " + userdb + "\nauth required " + userdb +
           "\naccount required pam_permit.so\n",
       true},
      // ... a fourth is not.
      {"four-prompts",
       "auth required " + userdb + "\nauth required " + userdb + "\nauth required " + userdb +
           "\nauth required " + userdb + "\naccount required pam_permit.so\n",
       false},
  };
  for (const auto& s : stacks) {
    pam.WriteService(s.name, s.stack);
    EXPECT_EQ(s.accepted, logon.Check(s.name, "alice", "wonder1")) << s.name;
  }
}

TEST(DirectoryLogon, RunningChecksAreCapped) {
  TPamTestFolder pam;
  TDirectoryLogonOptions options{pam.Dir, 2};
  TDirectoryLogon logon(options);
  constexpr int kThreads = 5;
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = logon.Check(P::kHold, "alice", "wonder1"); });

  // Two checks are inside PAM and three wait for a slot; none of these can change until the
  // held ones are released, so the counts are stable once reached.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((pam.HeldCount() < 2 || logon.Waiting() < 3) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(2, pam.HeldCount());
  EXPECT_EQ(2, logon.Running());
  EXPECT_EQ(3, logon.Waiting());

  pam.ReleaseHeld();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(1, results[i]) << i;
  EXPECT_EQ(kThreads, pam.HeldCount());
  EXPECT_EQ(0, logon.Running());
  EXPECT_EQ(0, logon.Waiting());
}

}  // namespace
}  // namespace vardex
