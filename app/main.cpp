// vardex3: the console server. Start-up runs here in its fixed order on the main thread; the
// server then runs until a line is read from the console (or SIGINT/SIGTERM arrives), and the
// objects are released in the reverse order of their creation.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "app/console.h"
#include "app/settings.h"
#include "core/core.h"
#include "orm/orm.h"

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
    return 1;
  }

  // The settings that belong to the subsystems are handed over before anything starts.
  tarkun::SetAccessRightsSettings({settings.PasswordHashPrefix, settings.DefaultAccountPassword});

  // By default every kind of event goes to the log file and to the console.
  tarkun::TQorLogFamily& logFamily = tarkun::TSQLLog::Family();
  logFamily.SetLevel(tarkun::TQorLogInfos(settings.LogLevel));
  logFamily.SetEchoToConsole(settings.LogConsole ? tarkun::LOG_VERBOSE : tarkun::TQorLogInfos());

  // Through the console queue, so that no echoed log line splits the banner.
  tarkun::QorLogConsoleWrite(1, BannerText());
  WaitForStopRequest();
  // What is still queued for the console goes out before the program ends.
  tarkun::QorLogConsoleEchoDrain(std::chrono::seconds(10));
  return 0;
}
