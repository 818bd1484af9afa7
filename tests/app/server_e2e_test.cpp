// The real vardex3 program on a free loopback port against the private MariaDB: its start-up
// on an empty and on an existing database, its refusals to start (with their exit codes and
// nothing half-started), its stops, and what a browser client can and cannot do over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/pam_fixture.h"
#include "core/core.h"
#include "orm/orm.h"
#include "storage/storage.h"
#include "storage/test_db_env.h"
#include "tests/support/http_test_client.h"
#include "tests/support/sealed_values.h"

extern char** environ;

namespace vardex {
namespace {

using tarkun::RawUTF8;
using tarkun::TestDB;
using tarkun::test::FreePort;
using tarkun::test::JsonStringMember;
using tarkun::test::NewKeyPair;
using tarkun::test::PortAccepts;
using tarkun::test::Seal;
using tarkun::test::Send;
using tarkun::test::TBrowserClient;
using tarkun::test::THttpAnswer;

const char kBanner[] = "\nBackground server is running.\n\nPress [Enter] to close the server.\n\n";

// ---------------------------------------------------------------------------------------------
// The program

// One run of vardex3 with pipes on its standard input and output (standard error apart).
class TProgram {
 public:
  // Starts the program at once, running in workDir. The pipes are close-on-exec, so only the
  // copies that dup2 places on descriptors 0, 1 and 2 survive exec, because those copies do not
  // inherit the flag.
  TProgram(const std::string& workDir, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    char* argv[] = {const_cast<char*>(VARDEX3_PATH), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VARDEX_", 7) != 0 || std::strncmp(*e, "VARDEX_TEST_", 12) == 0)
        envp.push_back(*e);
    // fEnv keeps its own copy of the strings because envp holds only pointers into them.
    fEnv = env;
    for (auto& e : fEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(0, posix_spawn(&fPid, VARDEX3_PATH, &fa, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends. If out[1] and err[1] stayed open here, the reader
    // threads would never see end of file, and the joins in Reaped would wait forever.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // fIn is the only pipe end kept for writing. Closing it gives the program end of input.
    fIn = in[1];
    // Each reader thread appends to its own buffer under fLock until end of file.
    fOutReader = std::thread([this, fd = out[0]] { Drain(fd, fOut); });
    fErrReader = std::thread([this, fd = err[0]] { Drain(fd, fErr); });
  }
  // A program still running is killed and then reaped, which also joins the reader threads.
  // Destroying a joinable std::thread would terminate the test binary.
  ~TProgram() {
    if (!fReaped) {
      kill(fPid, SIGKILL);
      Wait();
    }
    if (fIn >= 0) close(fIn);
  }

  // Waits until the banner is out (true) or the program has ended (false); at most 120 s.
  bool WaitStarted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // Only the banner's first line is sought, with its leading newline, so WaitStarted returns
      // as soon as that line is out.
      if (Out().find("\nBackground server is running.\n") != std::string::npos) return true;
      int status;
      // A child that has already ended is reaped here, so a refused start returns false at once
      // instead of after the full 120 s.
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        Reaped(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void SendLine(const char* text = "\n") {
    // A short write fails the test. The text is written as raw bytes, newline included.
    ASSERT_EQ(ssize_t(std::strlen(text)), write(fIn, text, std::strlen(text)));
  }
  void CloseInput() {
    close(fIn);
    // fIn is set to -1 so that the destructor does not close the descriptor a second time.
    fIn = -1;
  }
  void Signal(int sig) { kill(fPid, sig); }
  // Waits for the end; the exit code, or -1 when a signal ended it.
  int Wait() {
    // Only the first call waits and reaps; later calls return the stored code.
    if (!fReaped) {
      int status = 0;
      waitpid(fPid, &status, 0);
      Reaped(status);
    }
    return fExitCode;
  }
  std::string Out() {
    // Out and Err return a copy taken under the lock, because the reader threads may still be
    // appending.
    std::lock_guard<std::mutex> guard(fLock);
    return fOut;
  }
  std::string Err() {
    std::lock_guard<std::mutex> guard(fLock);
    return fErr;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    // The loop stops on end of file or on a read error. A read of 0 bytes means every writer has
    // closed its end.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> guard(fLock);
      into.append(buf, size_t(n));
    }
    close(fd);
  }
  void Reaped(int status) {
    fReaped = true;
    // For example, exit(2) gives 2, while a SIGKILL gives -1.
    fExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The joins come after waitpid, so Out() and Err() hold the whole output once Wait has
    // returned.
    if (fOutReader.joinable()) fOutReader.join();
    if (fErrReader.joinable()) fErrReader.join();
  }

  pid_t fPid = 0;
  int fIn = -1;
  // fReaped decides both whether the destructor kills the program and whether Wait calls waitpid.
  bool fReaped = false;
  int fExitCode = -1;
  std::vector<std::string> fEnv;
  // fLock guards fOut and fErr, which the two reader threads and the test thread share.
  std::mutex fLock;
  std::string fOut, fErr;
  std::thread fOutReader, fErrReader;
};

// A working folder with its key file and local database, the private MariaDB emptied of the
// program's tables, and the settings that point the program at them.
class ServerE2ETest : public ::testing::Test {
 protected:
  // The order matters. dir must exist before the key file is written and before Env builds paths
  // from it. The port is chosen last and stays the same for every program the test starts.
  void SetUp() override {
    REQUIRE_TEST_DB();
    char tmpl[] = "/tmp/vardex-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // The key file starts with only the domain. The first test checks that the program adds the
    // key pair to it.
    WriteKeyFile("[server]\ndomain=" + PamService() + "\n");
    props = tarkun::NewTestProperties();
    // Each test starts with none of the program's three tables, so its first start writes the
    // accounts afresh.
    DropTables();
    port = FreePort();
  }
  void TearDown() override {
    // dir stays empty when SetUp stopped before mkdtemp succeeded.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string PamService() { return TPamTestFolder::kGood; }

  void WriteKeyFile(const std::string& text) {
    std::ofstream(dir + "/tarkun.ini", std::ios::trunc) << text;
  }
  void DropTables() {
    for (const char* t : {"People", "SQLAuthUser", "SQLAuthGroup"})
      props->Execute(RawUTF8("DROP TABLE IF EXISTS ") + t, {});
  }
  bool TableExists(const char* name) {
    auto rows = props->Execute(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
        "table_name=?",
        {name});
    // COUNT(*) always returns one row, so Step succeeds and the count decides the result.
    return rows->Step() && rows->ColumnInt(0) > 0;
  }
  // Each row of a query as "v1|v2|...".
  std::vector<std::string> Rows(const RawUTF8& sql) {
    std::vector<std::string> result;
    auto rows = props->Execute(sql, {});
    while (rows->Step()) {
      std::string line;
      // A row of Admin, Admin, 1 becomes "Admin|Admin|1". The first column gets no leading
      // separator.
      for (int c = 0; c < rows->ColumnCount(); c++) line += (c ? "|" : "") + rows->ColumnUTF8(c);
      result.push_back(line);
    }
    return result;
  }

  // Builds the program's settings: the private database, the fixture port, four threads, and the
  // local database and key file inside dir. The extra entries are applied last.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    const tarkun::TTestDB& db = tarkun::TestDB();
    std::vector<std::string> env = {
        "VARDEX_DB_SERVER=" + db.Host + ":" + db.Port,
        "VARDEX_DB_NAME=" + db.Name,
        "VARDEX_DB_USER=" + db.User,
        "VARDEX_DB_PASSWORD=" + db.Password,
        "VARDEX_PORT=" + std::to_string(port),
        "VARDEX_THREADS=4",
        "VARDEX_DB3_FILE=" + dir + "/vardex3.db3",
        "VARDEX_KEY_FILE=" + dir + "/tarkun.ini",
        "VARDEX_PAM_CONFDIR=" + pam.Dir,
    };
    // A later value of a variable replaces the earlier one.
    for (auto& e : extra) {
      // The name keeps its '=', so that replacing VARDEX_MAX_SESSIONS leaves
      // VARDEX_MAX_SESSIONS_PER_USER in place. Each extra entry needs its '='. Without one, the
      // prefix is empty and matches, and so removes, every earlier entry.
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
      env.push_back(std::move(e));
    }
    return env;
  }

  std::unique_ptr<TProgram> Start(std::vector<std::string> extra = {}) {
    // Each call starts a fresh program in dir on the same port. The caller owns it, and its
    // destructor kills the program if it is still running.
    return std::make_unique<TProgram>(dir, Env(std::move(extra)));
  }

  std::string dir;
  TPamTestFolder pam;
  std::unique_ptr<tarkun::TSQLDBZEOSConnectionProperties> props;
  uint16_t port = 0;
};

// The group and user rows a start leaves (the login group limited to services).
const std::vector<std::string> kGroupRows = {
    "Admin|0,0,0,0,0|300",
    "Supervisor|0,0,0,0,0|300",
    "User|2,1-2,1-2,1-2,1-2|43200",
    "Guest|0,0,0,0,0|300",
    "Zuvologin|2,0,0,0,0|60",
};
// No user row is written for group Guest, so there are four users against five groups.
const std::vector<std::string> kUserRows = {
    "Admin|Admin|1",
    "Supervisor|Supervisor|2",
    "User|User|3",
    "Zuvologin|Zuvologin|5",
};
// Both queries order by ID, so the rows compare against the lists above in the order they were
// created.
const char kGroupsSQL[] = "SELECT Ident,AccessRights,SessionTimeout FROM SQLAuthGroup ORDER BY ID";
const char kUsersSQL[] = "SELECT LogonName,DisplayName,GroupRights FROM SQLAuthUser ORDER BY ID";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search restarts one byte after each hit, so overlapping matches count: "aa" occurs 3 times
  // in "aaaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) count++;
  return count;
}

TEST_F(ServerE2ETest, FirstStartWritesTheAccountsAndASecondStartOnlyTheLimits) {
  // The first run is stopped by a line on its input, and the second by SIGTERM.
  auto first = Start();
  ASSERT_TRUE(first->WaitStarted()) << first->Out() << first->Err();
  first->SendLine();
  ASSERT_EQ(0, first->Wait()) << first->Err();
  // The rights line is printed exactly once on the run that creates the accounts, and not at all
  // on the second run.
  EXPECT_EQ(1u, Occurrences(first->Out(), "GOT ACCESS RIGHTS ")) << first->Out();
  EXPECT_EQ(kGroupRows, Rows(kGroupsSQL));
  EXPECT_EQ(kUserRows, Rows(kUsersSQL));
  // The key pair was added to the key file, which keeps its domain.
  const std::string keyFile = [&] {
    std::ifstream in(dir + "/tarkun.ini");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(std::string::npos, keyFile.find("domain=" + PamService())) << keyFile;
  EXPECT_NE(std::string::npos, keyFile.find("publickey=")) << keyFile;
  struct stat st {};
  ASSERT_EQ(0, stat((dir + "/tarkun.ini").c_str(), &st));
  // Only the owner may read or write the file, which now holds the private key.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Someone widens the rights and changes the login password between the runs.
  props->Execute("UPDATE SQLAuthGroup SET AccessRights='47,1-256,0,1-256,0,1-256,0,1-256,0', "
                 "SessionTimeout=1", {});
  props->Execute("UPDATE SQLAuthUser SET PasswordHashHexa=? WHERE LogonName='Zuvologin'",
                 {tarkun::TSQLAuthUser::ComputeHashedPassword("changed")});

  auto second = Start();
  ASSERT_TRUE(second->WaitStarted()) << second->Out() << second->Err();
  // The login account keeps the password it has; the rights are written again.
  EXPECT_EQ(403, TBrowserClient(port, "Zuvologin", "plimtoq").LogOn().Status);
  EXPECT_EQ(200, TBrowserClient(port, "Zuvologin", "changed").LogOn().Status);
  second->Signal(SIGTERM);
  ASSERT_EQ(0, second->Wait()) << second->Err();
  EXPECT_EQ(0u, Occurrences(second->Out(), "GOT ACCESS RIGHTS "));
  std::vector<std::string> groups = kGroupRows;
  groups[4] = "Zuvologin|2,0,0,0,0|1";  // its timeout is written only when it is created
  // Every other group's rights and timeout are back to their first values.
  EXPECT_EQ(groups, Rows(kGroupsSQL));
  EXPECT_EQ(kUserRows, Rows(kUsersSQL));
}

TEST_F(ServerE2ETest, ABrowserClientLogsOnThroughTheSealedPasswordService) {
  auto program = Start();
  ASSERT_TRUE(program->WaitStarted()) << program->Out() << program->Err();

  TBrowserClient login(port, "Zuvologin", "plimtoq");
  ASSERT_EQ(200, login.LogOn().Status);
  const THttpAnswer key = login.Request("GET", "root/NetAuth.GetPublicKey");
  ASSERT_EQ(200, key.Status) << key.Body;
  // When JsonStringMember yields nothing, the key is taken as the 64 characters that follow the
  // 12-character prefix {"result":[". The check after this compares the whole body either way.
  const std::string publicKey = JsonStringMember(key.Body, "result").empty()
                                    ? key.Body.substr(12, 64)
                                    : JsonStringMember(key.Body, "result");
  ASSERT_EQ("{\"result\":[\"" + publicKey + "\"]}", key.Body);
  ASSERT_EQ(64u, publicKey.size());

  // Every bad input is a plain false, and the user is not created.
  const std::string alice = Seal("alice", publicKey), wonder = Seal("wonder1", publicKey);
  const std::string otherKey = NewKeyPair().Public;
  struct {
    const char* what;
    std::string userid, password;
  } refused[] = {
      {"empty user", "", wonder},
      {"empty password", alice, ""},
      {"sealed empty user", Seal("", publicKey), wonder},
      {"sealed empty password", alice, Seal("", publicKey)},
      {"not hexadecimal", "alice", "wonder1"},
      {"odd length", alice + "0", wonder},
      {"cut short", alice.substr(0, 40), wonder},
      {"sealed for another key", Seal("alice", otherKey), Seal("wonder1", otherKey)},
      {"altered", alice.substr(0, alice.size() - 2) + (alice.back() == '0' ? "11" : "00"), wonder},
      {"inner zero byte", Seal(std::string("ali\0ce", 6), publicKey), wonder},
      {"wrong password", alice, Seal("wonder2", publicKey)},
      {"user with a domain", Seal("alice@corp", publicKey), wonder},
      {"user with a backslash", Seal("corp\\alice", publicKey), wonder},
      {"unknown user", Seal("mallory", publicKey), wonder},
      {"oversized", std::string(100000, 'a'), wonder},
  };
  // Each case is posted with an empty third argument. The altered case replaces the last two hex
  // digits with "11" when the last digit is '0' and with "00" otherwise. The text therefore always
  // differs from the sealed value but keeps its length. The inner-zero case needs the explicit
  // length 6, or the string would end at "ali".
  for (const auto& c : refused) {
    const THttpAnswer a = login.Request(
        "POST", "root/NetAuth.SubmitPass",
        "[\"" + c.userid + "\",\"" + c.password + "\",\"\"]");
    EXPECT_EQ(200, a.Status) << c.what << " " << a.Body;
    EXPECT_EQ("{\"result\":[false]}", a.Body) << c.what;
  }
  // None of the refused cases created alice.
  EXPECT_TRUE(Rows("SELECT ID FROM SQLAuthUser WHERE LogonName='alice'").empty());

  // The login group reaches no table and not the Calculator.
  EXPECT_EQ(405, login.Request("GET", "root/AuthUser").Status);
  // A write to the login group's own row is refused as well.
  EXPECT_EQ(403, login.Request("PUT", "root/AuthGroup/5", "{\"AccessRights\":\"47\"}").Status);
  EXPECT_EQ(405, login.Request("POST", "root/Calculator.SearchPeople", "[\"\"]").Status);

  // The same sealed user name as in the refused cases, now with the right password. It creates
  // alice with GroupRights 3, the same value as the default User account.
  const THttpAnswer submitted = login.Request(
      "POST", "root/NetAuth.SubmitPass", "[\"" + alice + "\",\"" + wonder + "\",\"\"]");
  ASSERT_EQ("{\"result\":[true]}", submitted.Body);
  EXPECT_EQ(std::vector<std::string>{"alice|3"},
            Rows("SELECT LogonName,GroupRights FROM SQLAuthUser WHERE LogonName='alice'"));

  // alice logs on with the clear password whose sealed form was submitted above.
  TBrowserClient user(port, "alice", "wonder1");
  ASSERT_EQ(200, user.LogOn().Status);
  // The JSON arguments carry an escaped quote pair and an escaped backslash. The stored row,
  // checked below, holds them unescaped.
  EXPECT_EQ("{\"result\":[true]}",
            user.Request("POST", "root/Calculator.OnePersonSave",
                         "[\"Ann \\\"Q\\\" back\\\\slash\",\"ann@x.org\",\"alice\"]")
                .Body);
  // The slash path with a JSON object of named members is accepted, just like the dotted path with
  // an array.
  EXPECT_EQ("{\"result\":[true]}",
            user.Request("POST", "root/Calculator/OnePersonSave",
                         "{\"name\":\"Bob\",\"email\":\"\",\"userid\":\"bob\"}")
                .Body);
  // The rows come back as one JSON text, escaped once inside it and once more as a string.
  const THttpAnswer found = user.Request("POST", "root/Calculator.SearchPeople", "[\"ali\"]");
  EXPECT_EQ(200, found.Status);
  // ID 1 is alice's row because it was saved first. Bob's row does not appear for the stub "ali".
  EXPECT_EQ(
      "{\"result\":[\"{\\\"rows\\\":[{\\\"ID\\\":1,\\\"userid\\\":\\\"alice\\\","
      "\\\"name\\\":\\\"Ann \\\\\\\"Q\\\\\\\" back\\\\\\\\slash\\\",\\\"email\\\":"
      "\\\"ann@x.org\\\",\\\"whoupdated\\\":\\\"alice\\\"}]}\"]}",
      found.Body);
  // A GET with the stub in the query string matches no row and gives an empty rows array.
  EXPECT_EQ("{\"result\":[\"{\\\"rows\\\":[]}\"]}",
            user.Request("GET", "root/Calculator.SearchPeople?namestub=nobody").Body);
  EXPECT_EQ(std::vector<std::string>{"alice|Ann \"Q\" back\\slash|ann@x.org|alice"},
            Rows("SELECT userid,name,email,whoupdated FROM People WHERE userid='alice'"));

  // Group "User" reads the group and user tables and reaches People only through the service.
  EXPECT_EQ(200, user.Request("GET", "root/AuthGroup").Status);
  // Reading People directly is refused, even though the service writes to that table for this
  // user.
  EXPECT_EQ(405, user.Request("GET", "root/People").Status);
  EXPECT_EQ(403, user.Request("POST", "root/AuthGroup", "{\"Ident\":\"x\"}").Status);
  EXPECT_EQ(403, user.Request("PUT", "root/AuthGroup/3", "{\"AccessRights\":\"47\"}").Status);

  // The groups limited to nothing reach neither tables nor services.
  TBrowserClient admin(port, "Admin", "plimtoq");
  ASSERT_EQ(200, admin.LogOn().Status);
  EXPECT_EQ(403, admin.Request("POST", "root/Calculator.SearchPeople", "[\"\"]").Status);
  EXPECT_EQ(403, admin.Request("GET", "root/NetAuth.GetPublicKey").Status);
  // For People, only a status other than 200 is required here.
  EXPECT_NE(200, admin.Request("GET", "root/People").Status);
  // Without a session nothing is served.
  EXPECT_EQ(403, Send(port, "POST", "/root/Calculator.SearchPeople", "", "[\"\"]").Status);

  // A line on the program's input stops it, and the run must end with code 0.
  program->SendLine();
  EXPECT_EQ(0, program->Wait()) << program->Err();
}

// Past the row ceiling a search fails as a whole instead of answering part of the rows.
TEST_F(ServerE2ETest, SearchPeopleUnderTheRowCeiling) {
  // With a ceiling of 2, the stub "p" finds p1 and p2, exactly 2 rows, and is answered. The empty
  // stub matches all 3 rows and must fail.
  auto program = Start({"VARDEX_MAX_ROWS=2"});
  ASSERT_TRUE(program->WaitStarted()) << program->Out() << program->Err();
  TBrowserClient user(port, "User", "plimtoq");  // the default account of group "User"
  ASSERT_EQ(200, user.LogOn().Status);
  for (const char* id : {"p1", "p2", "q1"})
    ASSERT_EQ("{\"result\":[true]}",
              user.Request("POST", "root/Calculator.OnePersonSave",
                           std::string("[\"n\",\"e\",\"") + id + "\"]")
                  .Body);
  const THttpAnswer two = user.Request("POST", "root/Calculator.SearchPeople", "[\"p\"]");
  EXPECT_EQ(200, two.Status);
  // Each row carries one userid member, so this count is the number of rows.
  EXPECT_EQ(2u, Occurrences(two.Body, "userid")) << two.Body;
  const THttpAnswer all = user.Request("POST", "root/Calculator.SearchPeople", "[\"\"]");
  EXPECT_EQ(500, all.Status) << all.Body;
  // The failed answer has no result member at all, only the error text.
  EXPECT_EQ(std::string::npos, all.Body.find("result")) << all.Body;
  EXPECT_NE(std::string::npos, all.Body.find("More than 2 rows in one answer")) << all.Body;
  program->Signal(SIGINT);
  EXPECT_EQ(0, program->Wait()) << program->Err();
}

// Every key problem must end the program with code 2 before it touches the database, the local db3
// file or the port.
TEST_F(ServerE2ETest, AKeyFailureStopsBeforeAnyTableOrPort) {
  const auto pair = NewKeyPair(), other = NewKeyPair();
  struct {
    const char* name;
    const char* keyFile;  // null: no key file at all
    std::string text;
  } cases[] = {
      {"no key file", nullptr, ""},
      {"no domain", "tarkun.ini", "[server]\npublickey=" + pair.Public + "\n"},
      {"key not hexadecimal", "tarkun.ini",
       "[server]\ndomain=x\npublickey=" + std::string(64, 'z') + "\nprivatekey=" + pair.Private + "\n"},
      {"key too short", "tarkun.ini",
       "[server]\ndomain=x\npublickey=" + pair.Public.substr(2) + "\nprivatekey=" + pair.Private + "\n"},
      {"keys of two pairs", "tarkun.ini",
       "[server]\ndomain=x\npublickey=" + pair.Public + "\nprivatekey=" + other.Private + "\n"},
  };
  for (const auto& c : cases) {
    // The file is removed first so that no case sees a leftover. The no-key-file case then writes
    // nothing.
    std::filesystem::remove(dir + "/tarkun.ini");
    if (c.keyFile) WriteKeyFile(c.text);
    auto program = Start();
    // If a bad key still lets the program start, closing its input stops it, so Wait does not
    // block.
    if (program->WaitStarted()) {
      ADD_FAILURE() << c.name << ": started";
      program->CloseInput();
    }
    EXPECT_EQ(2, program->Wait()) << c.name << "\n" << program->Err();
    EXPECT_NE(std::string::npos, program->Err().find("vardex3: key set-up: ")) << c.name << "\n"
                                                                              << program->Err();
    // These tables were dropped in SetUp and must still be absent.
    for (const char* table : {"SQLAuthGroup", "SQLAuthUser", "People"})
      EXPECT_FALSE(TableExists(table)) << c.name << " " << table;
    EXPECT_FALSE(std::filesystem::exists(dir + "/vardex3.db3")) << c.name;
    // PortAccepts must be false for the fixture port, so nothing may listen there after a refused
    // start.
    EXPECT_FALSE(PortAccepts(port)) << c.name;
  }
}

// Each case starts a new program on the same fixture port. This works only if the previous program
// let the port go.
TEST_F(ServerE2ETest, StopsCleanlyOnEachStopRequest) {
  struct {
    const char* name;
    void (*stop)(TProgram&);
  } cases[] = {
      {"a line", [](TProgram& p) { p.SendLine("\n"); }},
      {"a line with text", [](TProgram& p) { p.SendLine("bye\n"); }},
      {"end of input", [](TProgram& p) { p.CloseInput(); }},
      {"SIGTERM", [](TProgram& p) { p.Signal(SIGTERM); }},
      {"SIGINT", [](TProgram& p) { p.Signal(SIGINT); }},
  };
  for (const auto& c : cases) {
    auto program = Start();
    ASSERT_TRUE(program->WaitStarted()) << c.name << "\n" << program->Out() << program->Err();
    EXPECT_NE(std::string::npos, program->Out().find(kBanner)) << c.name;
    // The server answers before the stop, so it is the stop itself that ends the program.
    EXPECT_EQ(200, Send(port, "GET", "/root/TimeStamp").Status) << c.name;
    c.stop(*program);
    EXPECT_EQ(0, program->Wait()) << c.name << "\n" << program->Err();
    // The listener is gone once the program has ended.
    EXPECT_FALSE(PortAccepts(port)) << c.name;
  }
}

TEST_F(ServerE2ETest, WithoutConsoleOnlyASignalStops) {
  // With VARDEX_CONSOLE=0 there is no prompt, and neither a line nor end of input stops the
  // server.
  auto program = Start({"VARDEX_CONSOLE=0"});
  ASSERT_TRUE(program->WaitStarted()) << program->Out() << program->Err();
  EXPECT_EQ(std::string::npos, program->Out().find("Press [Enter]"));
  // A service manager gives no input: its end must not stop the server.
  program->SendLine("\n");
  program->CloseInput();
  // Gives the program time to act on the line and the end of input before the check that it still
  // serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(200, Send(port, "GET", "/root/TimeStamp").Status);
  program->Signal(SIGTERM);
  EXPECT_EQ(0, program->Wait()) << program->Err();
}

// Each setting is given alone on a fresh start. The program must print the banner and end with
// code 0 on end of input.
TEST_F(ServerE2ETest, AcceptsTheDocumentedSettingForms) {
  for (const char* env : {"VARDEX_LOG_LEVEL=errors", "VARDEX_LOG_LEVEL=info, SQL,error",
                          "VARDEX_LOG_LEVEL=none", "VARDEX_LOG_CONSOLE=off",
                          "VARDEX_LOG_CONSOLE=ON", "VARDEX_DB_READ_TIMEOUT=5",
                          "VARDEX_CONSOLE=yes", "VARDEX_MAX_ROWS=10",
                          "VARDEX_MAX_SESSIONS=5", "VARDEX_MAX_SESSIONS_PER_USER=1",
                          "VARDEX_TRANSACTION_IDLE=1", "VARDEX_WRITE_LOCK_TIMEOUT_MS=100",
                          "VARDEX_ID_DIRECTORY_ROWS=0", "VARDEX_PARALLEL_ROW_WRITES=off",
                          "VARDEX_HTTP_BLOCKING_HANDLERS=off"}) {
    auto program = Start({env});
    ASSERT_TRUE(program->WaitStarted()) << env << "\n" << program->Out() << program->Err();
    EXPECT_NE(std::string::npos, program->Out().find(kBanner)) << env;
    program->CloseInput();
    EXPECT_EQ(0, program->Wait()) << env << "\n" << program->Err();
  }
}

TEST_F(ServerE2ETest, AStartUpFailureExitsWithItsCodeAndLeavesNothingServing) {
  // Something listens on the port already.
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address is zeroed, so its port is 0 and the kernel picks a free loopback port. getsockname
  // then reads which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // listen makes the port genuinely taken when the program tries to bind it.
  ASSERT_EQ(0, listen(busy, 1));
  socklen_t len = sizeof(addr);
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busyPort = std::to_string(ntohs(addr.sin_port));

  struct {
    const char* name;
    std::vector<std::string> env;
    int code;
    const char* message;
  } cases[] = {
      {"database unreachable", {"VARDEX_DB_SERVER=127.0.0.1:" + std::to_string(FreePort())}, 3,
       "vardex3: "},
      {"db3 folder missing", {"VARDEX_DB3_FILE=" + dir + "/no/such/folder/x.db3"}, 3,
       "vardex3: VARDEX_DB3_FILE: cannot write"},
      {"port in use", {"VARDEX_PORT=" + busyPort}, 4, "vardex3: HTTP server: "},
  };
  // The expected codes are 3 for an unreachable database or a missing db3 folder, and 4 when the
  // HTTP port is taken. For the unreachable database, only the program-name prefix is required in
  // the message.
  for (const auto& c : cases) {
    auto program = Start(c.env);
    if (program->WaitStarted()) {
      ADD_FAILURE() << c.name << ": started";
      program->CloseInput();
    }
    EXPECT_EQ(c.code, program->Wait()) << c.name << "\n" << program->Err();
    EXPECT_NE(std::string::npos, program->Err().find(c.message)) << c.name << "\n"
                                                                 << program->Err();
    // Standard output must not contain the banner's first line.
    EXPECT_EQ(std::string::npos, program->Out().find("Background server is running.")) << c.name;
    // The fixture port is checked in every case, including the one that points the program at the
    // busy port.
    EXPECT_FALSE(PortAccepts(port)) << c.name;
  }
  // The busy listener is released only after all cases have run.
  close(busy);
}

}  // namespace
}  // namespace vardex
