// The console side of the program: the banner and the wait that keeps the server running.
// Only the main thread calls these.
#pragma once

#include <string>

namespace vardex {

// The two banner lines written once start-up is complete.
std::string BannerText();
// The first banner line alone, for a server that reads no console (stopped by signals).
std::string ServiceBannerText();

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so
// that they are taken only by WaitForStopRequest. Call before any thread is started.
void BlockStopSignals();

// Returns when a line has been read from standard input (its content is ignored; end of input
// counts as a line) or when SIGINT or SIGTERM arrives. Returns the signal number, or 0 for a line.
// Without readConsole standard input is never touched: only the signals stop the wait (a
// service manager's closed or absent input must not stop the server).
int WaitForStopRequest(bool readConsole = true);

}  // namespace vardex
