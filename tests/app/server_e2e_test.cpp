// The real vardex3 program on a free loopback port against the private MariaDB: its start-up
// on an empty and on an existing database, its refusals to start (with their exit codes and
// nothing half-started), its stops, and what a browser client can and cannot do over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include "core/core.h"
#include "orm/orm.h"
#include "storage/storage.h"
#include "storage/test_db_env.h"

extern char** environ;

namespace vardex {
namespace {

using tarkun::RawUTF8;
using tarkun::TestDB;

const char kBanner[] = "\nBackground server is running.\n\nPress [Enter] to close the server.\n\n";

// ---------------------------------------------------------------------------------------------
// HTTP

struct THttpAnswer {
  int Status = 0;
  RawUTF8 Head;
  RawUTF8 Body;
};

// One request on its own connection (HTTP/1.0: the server closes after the answer).
THttpAnswer Send(uint16_t port, const RawUTF8& method, const RawUTF8& url,
                 const RawUTF8& headers = "", const RawUTF8& body = "") {
  THttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return answer;
  }
  const RawUTF8 request = method + " " + url + " HTTP/1.0\r\nHost: localhost\r\n" + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawUTF8 raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == RawUTF8::npos) return answer;
  const size_t lineEnd = raw.find("\r\n");
  answer.Status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.Head = raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  answer.Body = raw.substr(headEnd + 4);
  return answer;
}

bool PortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// A port nobody listens on right now (the kernel's choice for an ephemeral bind).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

RawUTF8 Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

RawUTF8 JsonStringMember(const RawUTF8& json, const RawUTF8& name) {
  const size_t p = json.find("\"" + name + "\":\"");
  if (p == RawUTF8::npos) return "";
  const size_t start = p + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

// A client as a browser page runs it: nonce, proof, then every URL signed with the session key.
class TBrowserClient {
 public:
  TBrowserClient(uint16_t port, RawUTF8 user, const RawUTF8& password)
      : fPort(port),
        fUser(std::move(user)),
        fHash(tarkun::TSQLAuthUser::ComputeHashedPassword(password)) {}

  // The status of the logon answer.
  int LogOn() {
    const THttpAnswer n = Send(fPort, "GET", "/root/auth?UserName=" + fUser);
    const RawUTF8 nonce = JsonStringMember(n.Body, "result");
    const RawUTF8 clientNonce = tarkun::BinToHexLower(tarkun::TAESPRNG::Main().FillRandom(32));
    const RawUTF8 proof = tarkun::SHA256("root" + nonce + clientNonce + fUser + fHash);
    const THttpAnswer a = Send(fPort, "GET",
                               "/root/auth?UserName=" + fUser + "&Password=" + proof +
                                   "&ClientNonce=" + clientNonce);
    const RawUTF8 salt = JsonStringMember(a.Body, "result");
    fID = static_cast<uint32_t>(std::strtoul(salt.c_str(), nullptr, 10));
    fKey = tarkun::crc32zlib(0, salt + fHash);
    return a.Status;
  }
  RawUTF8 Sign(const RawUTF8& url) const {
    const uint64_t tick = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const RawUTF8 ts = Hex8(static_cast<uint32_t>(tick >> 8));
    return url + (url.find('?') == RawUTF8::npos ? "?" : "&") + "session_signature=" + Hex8(fID) +
           ts + Hex8(tarkun::crc32zlib(tarkun::crc32zlib(fKey, ts), url));
  }
  THttpAnswer Request(const RawUTF8& method, const RawUTF8& url, const RawUTF8& body = "") {
    return Send(fPort, method, "/" + Sign(url), "", body);
  }

 private:
  uint16_t fPort;
  RawUTF8 fUser;
  RawUTF8 fHash;
  uint32_t fID = 0;
  uint32_t fKey = 0;
};

// ---------------------------------------------------------------------------------------------
// The program

// One run of vardex3 with pipes on its standard input and output (standard error apart).
class TProgram {
 public:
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
    fEnv = env;
    for (auto& e : fEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(0, posix_spawn(&fPid, VARDEX3_PATH, &fa, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fIn = in[1];
    fOutReader = std::thread([this, fd = out[0]] { Drain(fd, fOut); });
    fErrReader = std::thread([this, fd = err[0]] { Drain(fd, fErr); });
  }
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
      if (Out().find("\nBackground server is running.\n") != std::string::npos) return true;
      int status;
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        Reaped(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void SendLine(const char* text = "\n") {
    ASSERT_EQ(ssize_t(std::strlen(text)), write(fIn, text, std::strlen(text)));
  }
  void CloseInput() {
    close(fIn);
    fIn = -1;
  }
  void Signal(int sig) { kill(fPid, sig); }
  // Waits for the end; the exit code, or -1 when a signal ended it.
  int Wait() {
    if (!fReaped) {
      int status = 0;
      waitpid(fPid, &status, 0);
      Reaped(status);
    }
    return fExitCode;
  }
  std::string Out() {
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
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> guard(fLock);
      into.append(buf, size_t(n));
    }
    close(fd);
  }
  void Reaped(int status) {
    fReaped = true;
    fExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (fOutReader.joinable()) fOutReader.join();
    if (fErrReader.joinable()) fErrReader.join();
  }

  pid_t fPid = 0;
  int fIn = -1;
  bool fReaped = false;
  int fExitCode = -1;
  std::vector<std::string> fEnv;
  std::mutex fLock;
  std::string fOut, fErr;
  std::thread fOutReader, fErrReader;
};

// A working folder with its key file and local database, the private MariaDB emptied of the
// program's tables, and the settings that point the program at them.
class ServerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    char tmpl[] = "/tmp/vardex-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    WriteKeyFile("[server]\ndomain=" + PamService() + "\n");
    props = tarkun::NewTestProperties();
    DropTables();
    port = FreePort();
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  virtual std::string PamService() { return "vardex-e2e"; }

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
    return rows->Step() && rows->ColumnInt(0) > 0;
  }
  // Each row of a query as "v1|v2|...".
  std::vector<std::string> Rows(const RawUTF8& sql) {
    std::vector<std::string> result;
    auto rows = props->Execute(sql, {});
    while (rows->Step()) {
      std::string line;
      for (int c = 0; c < rows->ColumnCount(); c++) line += (c ? "|" : "") + rows->ColumnUTF8(c);
      result.push_back(line);
    }
    return result;
  }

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
    };
    // A later value of a variable replaces the earlier one.
    for (auto& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
      env.push_back(std::move(e));
    }
    return env;
  }

  std::unique_ptr<TProgram> Start(std::vector<std::string> extra = {}) {
    return std::make_unique<TProgram>(dir, Env(std::move(extra)));
  }

  std::string dir;
  std::unique_ptr<tarkun::TSQLDBZEOSConnectionProperties> props;
  uint16_t port = 0;
};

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
    EXPECT_EQ(200, Send(port, "GET", "/root/TimeStamp").Status) << c.name;
    c.stop(*program);
    EXPECT_EQ(0, program->Wait()) << c.name << "\n" << program->Err();
    // The listener is gone once the program has ended.
    EXPECT_FALSE(PortAccepts(port)) << c.name;
  }
}

TEST_F(ServerE2ETest, WithoutConsoleOnlyASignalStops) {
  auto program = Start({"VARDEX_CONSOLE=0"});
  ASSERT_TRUE(program->WaitStarted()) << program->Out() << program->Err();
  EXPECT_EQ(std::string::npos, program->Out().find("Press [Enter]"));
  // A service manager gives no input: its end must not stop the server.
  program->SendLine("\n");
  program->CloseInput();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(200, Send(port, "GET", "/root/TimeStamp").Status);
  program->Signal(SIGTERM);
  EXPECT_EQ(0, program->Wait()) << program->Err();
}

TEST_F(ServerE2ETest, AcceptsTheDocumentedSettingForms) {
  for (const char* env : {"VARDEX_LOG_LEVEL=errors", "VARDEX_LOG_LEVEL=info, SQL,error",
                          "VARDEX_LOG_LEVEL=none", "VARDEX_LOG_CONSOLE=off",
                          "VARDEX_LOG_CONSOLE=ON", "VARDEX_DB_READ_TIMEOUT=5",
                          "VARDEX_CONSOLE=yes", "VARDEX_MAX_ROWS=10",
                          "VARDEX_MAX_SESSIONS=5", "VARDEX_MAX_SESSIONS_PER_USER=1",
                          "VARDEX_TRANSACTION_IDLE=1", "VARDEX_WRITE_LOCK_TIMEOUT_MS=100"}) {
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
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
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
  for (const auto& c : cases) {
    auto program = Start(c.env);
    if (program->WaitStarted()) {
      ADD_FAILURE() << c.name << ": started";
      program->CloseInput();
    }
    EXPECT_EQ(c.code, program->Wait()) << c.name << "\n" << program->Err();
    EXPECT_NE(std::string::npos, program->Err().find(c.message)) << c.name << "\n"
                                                                 << program->Err();
    EXPECT_EQ(std::string::npos, program->Out().find("Background server is running.")) << c.name;
    EXPECT_FALSE(PortAccepts(port)) << c.name;
  }
  close(busy);
}

}  // namespace
}  // namespace vardex
