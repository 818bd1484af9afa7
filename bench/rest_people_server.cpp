// A stand-in for the program when it does not serve People yet: the same model (groups, users,
// People) stored in MariaDB, a REST server with authentication on a SQLite3 file, and the HTTP
// bridge, started the way the program starts, from the same environment variables. It has no
// application services (no Calculator, no NetAuth). Stops on SIGINT, SIGTERM or a line on
// standard input, and exits 0 once the HTTP server and the REST server are released.
//
// Variables read: VARDEX_PORT, VARDEX_DB_SERVER, VARDEX_DB_NAME, VARDEX_DB_USER,
// VARDEX_DB_PASSWORD, VARDEX_THREADS, VARDEX_LOG_LEVEL (all, errors, none or a list of kinds) and
// VARDEX_LOG_CONSOLE (on or off). Usage: rest_people_server <local database file>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/people.h"
#include "http/http.h"
#include "orm/orm.h"
#include "storage/storage.h"

namespace {

using namespace tarkun;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::string(v) : std::string(fallback);
}

// Waits for SIGINT, SIGTERM (blocked in every thread) or a line on standard input.
void WaitForStop(const sigset_t& stopSignals) {
  for (;;) {
    timespec slice{0, 200 * 1000000};
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) return;
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char c;
      const ssize_t n = read(0, &c, 1);
      if (n <= 0 || c == '\n') return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string dbFile = argc > 1 ? argv[1] : "rest_people_server.db3";
  const std::string level = Env("VARDEX_LOG_LEVEL", "all");
  const bool console = Env("VARDEX_LOG_CONSOLE", "on") == "on";
  TQorLogInfos kinds = LOG_VERBOSE;
  if (!QorLogInfosFromText(level, kinds)) {
    std::fprintf(stderr, "rest_people_server: VARDEX_LOG_LEVEL: unknown value \"%s\"\n",
                 level.c_str());
    return 1;
  }
  TSQLLog::Family().SetLevel(kinds);
  TSQLLog::Family().SetEchoToConsole(console ? kinds : TQorLogInfos());

  try {
    TSQLDBZEOSConnectionProperties props(
        "zdbc:mysql://" + Env("VARDEX_DB_SERVER", "localhost:3306") +
            "?readtimeout=60;writetimeout=60",
        Env("VARDEX_DB_NAME", "test"), Env("VARDEX_DB_USER", "test"),
        Env("VARDEX_DB_PASSWORD", "zorp8"));
    props.SetConnectionTimeOutMinutes(5);
    TSQLModel model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &vardex::TPeople::Class()},
                    "root");
    VirtualTableExternalRegister(&model, &TSQLAuthGroup::Class(), &props, "SQLAuthGroup");
    VirtualTableExternalRegister(&model, &TSQLAuthUser::Class(), &props, "SQLAuthUser");
    VirtualTableExternalRegister(&model, &vardex::TPeople::Class(), &props, "People");
    auto server = std::make_unique<TSQLRestServerDB>(model, dbFile, true);
    auto http = std::make_unique<TSQLHttpServer>(Env("VARDEX_PORT", "81"),
                                                 std::vector<TSQLRestServer*>{server.get()}, "+",
                                                 useHttpSocket,
                                                 std::atoi(Env("VARDEX_THREADS", "32").c_str()));
    server->CreateMissingTables();
    http->SetAccessControlAllowOrigin("*");
    std::printf("\nBackground server is running.\n\nPress [Enter] to close the server.\n");
    std::fflush(stdout);
    WaitForStop(stopSignals);
    http.reset();
    server.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rest_people_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
