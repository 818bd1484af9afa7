// vardex3: the console server. Start-up runs here in its fixed order on the main thread; the
// server then runs until a line is read from the console (or SIGINT/SIGTERM arrives), and the
// objects are released in the reverse order of their creation.
//
// Every start-up failure ends the program with a log line, "vardex3: <reason>" on standard
// error and its exit code (README): 1 a bad setting, 2 the key set-up, 3 the database, its
// tables or its accounts, 4 the HTTP port, 70 anything else. The HTTP port is opened only once
// tables, accounts, group limits and services are all in place, so that no request ever meets
// a half-configured server (for example the default accounts with their initial rights).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/accounts.h"
#include "app/console.h"
#include "app/net_auth.h"
#include "app/people.h"
#include "app/settings.h"
#include "core/core.h"
#include "http/http.h"
#include "orm/orm.h"
#include "storage/storage.h"

namespace vardex {
namespace {

using tarkun::RawUTF8;

enum TExitCode : int {
  kExitSetting = 1,
  kExitKeys = 2,
  kExitDatabase = 3,
  kExitHttp = 4,
  kExitOther = 70,
};

// A start-up step that failed: the exit code of its kind and the reason shown to the operator.
class EStartupFailure : public std::runtime_error {
 public:
  EStartupFailure(int code, const std::string& reason) : std::runtime_error(reason), Code(code) {}
  int Code;
};

tarkun::TQorLog& Log() { return *tarkun::TSQLLog::Add(); }

// Runs one start-up step; any exception it raises becomes the failure of its kind.
template <typename Fn>
auto Step(int code, const char* what, Fn&& fn) -> decltype(fn()) {
  Log().Log(tarkun::sllInfo, "Start-up: %", what);
  try {
    return fn();
  } catch (const EStartupFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw EStartupFailure(code, std::string(what) + ": " + e.what());
  }
}

// SQLite3 creates the file and its journal next to it: both the file and its folder must be
// writable, which is checked here so that the failure names the setting.
void CheckWritableFile(const std::string& path, const char* setting) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    throw EStartupFailure(kExitDatabase, std::string(setting) + ": cannot write \"" + path +
                                             "\": " + std::strerror(errno));
  ::close(fd);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (::access(folder.c_str(), W_OK) != 0)
    throw EStartupFailure(kExitDatabase, std::string(setting) + ": cannot write in the folder \"" +
                                             folder + "\": " + std::strerror(errno));
}

int Run(const TVardexSettings& settings) {
  // The keys come first: when they fail, no table is touched and no port opened. The account
  // object lives until the process ends (request threads reach it through the services).
  TZuvoTarkun& accounts = Step(kExitKeys, "key set-up", [&]() -> TZuvoTarkun& {
    TZuvoTarkunSettings accountSettings;
    accountSettings.LoginPassword = settings.LoginPassword;
    accountSettings.KeyFileName = settings.KeyFile;
    accountSettings.DirectoryLogon.ConfDir = settings.PamConfDir;
    accountSettings.DirectoryLogon.MaxChecks = settings.PamMaxChecks;
    TZuvoTarkun& created = CreateZuvoTarkunUtils(std::move(accountSettings));
    created.LibSodiumKeySetup();
    return created;
  });

  // The connection definition outlives the REST server, which borrows it through its storages;
  // then the model, the REST server and the HTTP server, released in the reverse order.
  std::unique_ptr<tarkun::TSQLDBZEOSConnectionProperties> props;
  std::unique_ptr<tarkun::TSQLModel> model;
  std::unique_ptr<tarkun::TSQLRestServerDB> server;
  std::unique_ptr<tarkun::TSQLHttpServer> http;

  model = Step(kExitOther, "model", [&] {
    return std::make_unique<tarkun::TSQLModel>(
        std::vector<const tarkun::TSQLRecordClass*>{&tarkun::TSQLAuthGroup::Class(),
                                                    &tarkun::TSQLAuthUser::Class(),
                                                    &TPeople::Class()},
        settings.Root);
  });

  props = Step(kExitDatabase, "external database definition", [&] {
    auto p = std::make_unique<tarkun::TSQLDBZEOSConnectionProperties>(
        settings.DBServerURL(), settings.DBName, settings.DBUser, settings.DBPassword);
    p->SetConnectionTimeOutMinutes(uint32_t(settings.ConnectionTimeOutMinutes));
    return p;
  });

  Step(kExitDatabase, "external tables", [&] {
    const struct {
      const tarkun::TSQLRecordClass* Class;
      const char* Name;
    } tables[] = {{&tarkun::TSQLAuthGroup::Class(), "SQLAuthGroup"},
                  {&tarkun::TSQLAuthUser::Class(), "SQLAuthUser"},
                  {&TPeople::Class(), "People"}};
    for (const auto& t : tables)
      if (!tarkun::VirtualTableExternalRegister(model.get(), t.Class, props.get(), t.Name))
        throw EStartupFailure(kExitDatabase,
                              std::string("cannot map the table onto the external table ") + t.Name);
  });

  const std::string db3 = settings.Db3FileName();
  CheckWritableFile(db3, "VARDEX_DB3_FILE");
  server = Step(kExitDatabase, "REST server", [&] {
    auto s = std::make_unique<tarkun::TSQLRestServerDB>(*model, db3, true, "");
    s->SetAcquireExecutionLockedTimeOut(tarkun::execORMWrite, uint32_t(settings.WriteLockTimeOutMs));
    s->ParallelRowWrites = settings.ParallelRowWrites;
    if (tarkun::TAuthSessions* sessions = s->Sessions()) {
      tarkun::TAuthSessionSettings sessionSettings = sessions->Settings();
      sessionSettings.MaxSessions = size_t(settings.MaxSessions);
      sessionSettings.MaxSessionsPerUser = size_t(settings.MaxSessionsPerUser);
      sessions->SetSettings(sessionSettings);
    }
    s->AuthDefaults = tarkun::TSQLAuthDefaults::FromPassword(settings.DefaultAccountPassword);
    for (int t = 0; t <= model->TablesMax(); t++)
      if (tarkun::TSQLRestStorageExternal* storage = tarkun::EnsureExternalStorage(*s, t)) {
        storage->SetTransactionIdleLimitMs(int64_t(settings.TransactionIdleSeconds) * 1000);
        storage->SetIDDirectoryMaxRows(size_t(settings.IDDirectoryRows));
      }
    return s;
  });

  Step(kExitDatabase, "tables", [&] { server->CreateMissingTables(0, {}); });

  Step(kExitDatabase, "accounts and group limits", [&] {
    accounts.CreateZuvoTarkunSpecialAccounts(*server);
    const struct {
      const char* Group;
      const char* Rights;
      int32_t Timeout;
    } limits[] = {{"Administrator", "0,0,0,0,0", 300},
                  {"Guest", "0,0,0,0,0", 300},
                  {"User", "2,1-2,1-2,1-2,1-2", 43200},
                  {"Admin", "0,0,0,0,0", 300},
                  {"Supervisor", "0,0,0,0,0", 300}};
    for (const auto& l : limits) accounts.LimitAccess(l.Group, l.Rights, l.Timeout);
    accounts.WarnDefaultPasswords();
  });
  // The ceiling is for what requests read; the start-up's own reads of whole tables above are
  // not bound by it.
  server->SetMaxRowsPerAnswer(settings.MaxRowsPerAnswer);

  Step(kExitOther, "People service", [&] { PeopleInit(&accounts, server.get(), props.get()); });

  Step(kExitOther, "services", [&] {
    server->ServiceDefine<TServiceCalculator, ICalculator>(tarkun::sicShared, "");
    NetAuthServiceDefine(*server, accounts);
    tarkun::TServiceFactoryServer* sfs = server->Services("NetAuth");
    if (!sfs) throw tarkun::EServiceException("NetAuth was not registered");
    sfs->AllowAll();
    sfs = server->Services("Calculator");
    if (!sfs) throw tarkun::EServiceException("Calculator was not registered");
    sfs->DenyAll();
    sfs->AllowAllByName({RawUTF8("User")});
    accounts.TarkunAutoAddUserIDs = true;
  });

  http = Step(kExitHttp, "HTTP server", [&] {
    auto h = std::make_unique<tarkun::TSQLHttpServer>(
        settings.Port, std::vector<tarkun::TSQLRestServer*>{server.get()}, settings.Domain,
        tarkun::useHttpApiRegisteringURI, settings.ThreadPoolCount, tarkun::secNone, "", "",
        settings.Http);
    h->SetAccessControlAllowOrigin(settings.CorsOrigin);
    return h;
  });
  Log().Log(tarkun::sllInfo, "Start-up: done, serving % on port %", settings.Root, settings.Port);

  // Through the console queue, so that no echoed log line splits the banner.
  tarkun::QorLogConsoleWrite(1, settings.Console ? BannerText() : ServiceBannerText());
  const int signal = WaitForStopRequest(settings.Console);
  Log().Log(tarkun::sllInfo, "Stopping (%)", signal ? "signal" : "console");

  // The listener stops first, then the REST server waits for its running requests and releases
  // its storages and the SQLite3 file, then the model goes.
  http.reset();
  server.reset();
  model.reset();
  return 0;
}

}  // namespace
}  // namespace vardex

int main() {
  using namespace vardex;
  // Every later thread inherits the blocked mask, so only the main thread's wait sees them.
  BlockStopSignals();
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  TVardexSettings settings;
  try {
    settings = TVardexSettings::FromEnvironment();
  } catch (const std::invalid_argument& e) {
    std::cerr << "vardex3: " << e.what() << std::endl;
    return kExitSetting;
  }

  // The settings that belong to the subsystems are handed over before anything starts.
  tarkun::SetAccessRightsSettings({settings.PasswordHashPrefix, settings.DefaultAccountPassword});

  // By default every kind of event goes to the log file and to the console.
  tarkun::TQorLogFamily& logFamily = tarkun::TSQLLog::Family();
  logFamily.SetLevel(tarkun::TQorLogInfos(settings.LogLevel));
  logFamily.SetEchoToConsole(settings.LogConsole ? tarkun::LOG_VERBOSE : tarkun::TQorLogInfos());

  int code = 0;
  std::string reason;
  try {
    code = Run(settings);
  } catch (const EStartupFailure& e) {
    code = e.Code;
    reason = e.what();
  } catch (const std::exception& e) {
    code = kExitOther;
    reason = e.what();
  }
  if (code != 0) tarkun::TSQLLog::Add()->Log(tarkun::sllError, "Start-up failed: %", reason);
  // What is still queued for the console goes out before the program ends.
  tarkun::QorLogConsoleEchoDrain(std::chrono::seconds(10));
  if (code != 0) std::cerr << "vardex3: " << reason << std::endl;
  return code;
}
