#include "app/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vardex {

std::string BannerText() {
  // Each line ends with an extra line end, as the console program has always written it.
  return "\nBackground server is running.\n\nPress [Enter] to close the server.\n\n";
}

std::string ServiceBannerText() { return "\nBackground server is running.\n\n"; }

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopRequest(bool readConsole) {
  sigset_t set = StopSignals();
  if (!readConsole) {
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) == 0) return signo;
    }
  }
  // The signals are blocked (BlockStopSignals), so a signalfd turns them into a readable
  // descriptor that can be polled together with standard input.
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  bool stdinOpen = true;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int count = poll(fds, stdinOpen ? 2 : 1, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: behave as if the line had come
    }
    if (sigFd >= 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (read(sigFd, &info, sizeof(info)) == sizeof(info)) {
        close(sigFd);
        return static_cast<int>(info.ssi_signo);
      }
    }
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      char c;
      ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || c == '\n') break;  // end of input counts as a line
    }
  }
  if (sigFd >= 0) close(sigFd);
  return 0;
}

}  // namespace vardex
