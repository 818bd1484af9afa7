// Runs the vardex3 program itself with settings that are not valid: it stops before start-up
// with a message naming the variable (the runs that start the server are end-to-end tests).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The child gets the test's whole environment, so it runs with the same settings as the test
// except for the one extra entry appended after them.
extern char** environ;

namespace {

// Outcome of one run: all text the program wrote to standard output and standard error, its exit
// status (left at -1 unless it exited normally), and whether a signal ended it.
struct ProgramRun {
  std::string out;
  int exitCode = -1;
  bool signaled = false;
};

// Start-up counts as complete only when this whole text has appeared in the output, so it must
// match what the program prints.
const char kBanner[] = "\nBackground server is running.\n\nPress [Enter] to close the server.\n\n";

// Starts the program with pipes on standard input and output, waits until start-up is complete
// (the banner is out, or 60 s), then calls `stop` with the input pipe and the pid.
ProgramRun RunProgram(void (*stop)(int stdinFd, pid_t pid), const char* extraEnv = nullptr) {
  int in[2], out[2];
  EXPECT_EQ(0, pipe(in));
  EXPECT_EQ(0, pipe(out));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard input reads from in[0], while its standard output and standard error both
  // write to out[1], so messages on either stream end up in run.out.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(VARDEX3_PATH), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  if (extraEnv) env.push_back(const_cast<char*>(extraEnv));
  env.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(0, posix_spawn(&pid, VARDEX3_PATH, &fa, nullptr, argv, env.data()));
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its copies of the child's ends; if out[1] stayed open, read would never
  // return 0 and reader.join would hang after the program exits.
  close(in[0]);
  close(out[1]);

  ProgramRun run;
  std::mutex lock;
  // The reader thread keeps the pipe drained so the child never blocks on a full pipe; lock guards
  // run.out, which the wait loop also reads.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> guard(lock);
      run.out.append(buf, n);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool reaped = false;
  // The loop ends on the banner, on the 60 s deadline, or when the child has exited; reaped
  // records that waitpid already took the status, so the child is not waited for a second time.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (run.out.find(kBanner) != std::string::npos) break;
    }
    if (std::chrono::steady_clock::now() > deadline || (reaped = waitpid(pid, &status, WNOHANG) == pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // stop runs in every case, even when the program has already exited.
  stop(in[1], pid);
  if (!reaped) waitpid(pid, &status, 0);
  reader.join();
  close(out[0]);
  run.signaled = WIFSIGNALED(status);
  // When the child was killed by a signal, exitCode stays -1 and signaled is true.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace

TEST(Program, RefusesABadNumericSetting) {
  for (const char* env : {"VARDEX_THREADS=many", "VARDEX_THREADS=0", "VARDEX_DB_TIMEOUT_MINUTES=-5",
                          "VARDEX_HTTP_MAX_BODY=64MB", "VARDEX_HTTP_MAX_HEADER=", "VARDEX_HTTP_POLLERS=0",
                          "VARDEX_HTTP_MIN_TRANSFER_RATE=-1"}) {
    // Closing the input at once is enough here, because a refused setting ends the program before
    // start-up.
    ProgramRun run = RunProgram([](int fd, pid_t) { close(fd); }, env);
    EXPECT_EQ(1, run.exitCode) << env;
    EXPECT_EQ(std::string::npos, run.out.find("Background server is running.")) << env;
    // The variable name is the part before '=', for example VARDEX_THREADS from
    // "VARDEX_THREADS=many". An empty value such as "VARDEX_HTTP_MAX_HEADER=" is still a set value
    // and must be refused.
    const std::string name(env, std::string_view(env).find('='));
    EXPECT_NE(std::string::npos, run.out.find("vardex3: " + name + ": expected a positive number"))
        << env << "\n" << run.out;
  }
}

// One rule for every setting: a value that is set but not valid stops the program before
// start-up, with a message naming the variable.
TEST(Program, RefusesEveryKindOfBadSetting) {
  // Each case pairs one bad setting with the start of its message, so a message cut short, such as
  // "expected a number from 0 to", matches by prefix.
  struct {
    const char* env;
    const char* message;
  } cases[] = {
      {"VARDEX_DB_READ_TIMEOUT=soon", "VARDEX_DB_READ_TIMEOUT: expected a positive number"},
      {"VARDEX_DB_WRITE_TIMEOUT=100000", "VARDEX_DB_WRITE_TIMEOUT: expected a positive number"},
      {"VARDEX_LOG_LEVEL=verbose", "VARDEX_LOG_LEVEL: expected all, errors, none or a"},
      {"VARDEX_LOG_LEVEL=info,", "VARDEX_LOG_LEVEL: expected all, errors, none or a"},
      {"VARDEX_LOG_CONSOLE=maybe", "VARDEX_LOG_CONSOLE: expected on or off"},
      {"VARDEX_DB_SERVER=", "VARDEX_DB_SERVER: expected a non-empty text"},
      {"VARDEX_PASSWORD_HASH_PREFIX=", "VARDEX_PASSWORD_HASH_PREFIX: expected a non-empty text"},
      {"VARDEX_DEFAULT_ACCOUNT_PASSWORD=",
       "VARDEX_DEFAULT_ACCOUNT_PASSWORD: expected a non-empty text"},
      {"VARDEX_DB3_FILE=", "VARDEX_DB3_FILE: expected a non-empty text"},
      {"VARDEX_CONSOLE=sometimes", "VARDEX_CONSOLE: expected on or off"},
      {"VARDEX_MAX_ROWS=0", "VARDEX_MAX_ROWS: expected a positive number"},
      {"VARDEX_MAX_SESSIONS=lots", "VARDEX_MAX_SESSIONS: expected a positive number"},
      {"VARDEX_MAX_SESSIONS_PER_USER=-1", "VARDEX_MAX_SESSIONS_PER_USER: expected a positive number"},
      {"VARDEX_TRANSACTION_IDLE=1m", "VARDEX_TRANSACTION_IDLE: expected a positive number"},
      {"VARDEX_ID_DIRECTORY_ROWS=-1", "VARDEX_ID_DIRECTORY_ROWS: expected a number from 0 to"},
      {"VARDEX_ID_DIRECTORY_ROWS=100000001",
       "VARDEX_ID_DIRECTORY_ROWS: expected a number from 0 to 100000000"},
      {"VARDEX_WRITE_LOCK_TIMEOUT_MS=0", "VARDEX_WRITE_LOCK_TIMEOUT_MS: expected a positive number"},
      {"VARDEX_PARALLEL_ROW_WRITES=sometimes", "VARDEX_PARALLEL_ROW_WRITES: expected on or off"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunProgram([](int fd, pid_t) { close(fd); }, c.env);
    EXPECT_EQ(1, run.exitCode) << c.env;
    EXPECT_EQ(std::string::npos, run.out.find("Background server is running.")) << c.env;
    // find accepts the message anywhere in the combined output, after any earlier lines.
    EXPECT_NE(std::string::npos, run.out.find(std::string("vardex3: ") + c.message))
        << c.env << "\n" << run.out;
  }
}
