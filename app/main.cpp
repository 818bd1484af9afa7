// vardex3: the console server. Start-up runs here in its fixed order on the main thread; the
// server then runs until a line is read from the console (or SIGINT/SIGTERM arrives), and the
// objects are released in the reverse order of their creation.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

#include "app/console.h"
#include "app/settings.h"

int main() {
  using namespace vardex;
  // Every later thread inherits the blocked mask, so only the main thread's wait sees them.
  BlockStopSignals();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  TVardexSettings settings = TVardexSettings::FromEnvironment();
  (void)settings;

  std::cout << BannerText() << std::flush;
  WaitForStopRequest();
  return 0;
}
