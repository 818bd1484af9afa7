// vardex3: the console server. Start-up runs here in its fixed order on the main thread; the
// server then runs until a line is read from the console (or SIGINT/SIGTERM arrives), and the
// objects are released in the reverse order of their creation.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "app/console.h"
#include "app/settings.h"
#include "core/core.h"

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

  // Every kind of event goes to the log file and to the console.
  tarkun::TQorLogFamily& logFamily = tarkun::TSQLLog::Family();
  logFamily.SetLevel(tarkun::LOG_VERBOSE);
  logFamily.SetEchoToConsole(tarkun::LOG_VERBOSE);

  {
    // The banner is written under the log lock so that no echoed log line splits it.
    std::lock_guard<std::recursive_mutex> consoleLock(tarkun::LogLock());
    std::cout << BannerText() << std::flush;
  }
  WaitForStopRequest();
  return 0;
}
