// Logging: families, log instances, line composition, traced scopes, per-thread contexts and
// the console echo. Lines are composed outside LogLock() and ordered under it; the file side
// (opening, header, rotation) is in core/log_file.cpp.
#include "core/log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <thread>

#include "core/log_file.h"
#include "core/log_internal.h"
#include "core/platform.h"
#include "core/text.h"

namespace tarkun {

const char* const LOG_LEVEL_TEXT[32] = {
    "       ", " info  ", " debug ", " trace ", " warn  ", " ERROR ", "  +    ", "  -    ",
    " OSERR ", " EXC   ", " EXCOS ", " mem   ", " stack ", " fail  ", " SQL   ", " cache ",
    " res   ", " DB    ", " http  ", " clnt  ", " srvr  ", " call  ", " ret   ", " auth  ",
    " cust1 ", " cust2 ", " cust3 ", " cust4 ", " rotat ", " dddER ", " dddIN ", " mon   "};

const TConsoleColor LOGCOLORS[32] = {
    ccLightGray, ccWhite,        ccLightGray,    ccLightBlue, ccBrown,        ccLightRed,
    ccGreen,     ccGreen,        ccLightRed,     ccLightRed,  ccLightRed,     ccLightGray,
    ccCyan,      ccLightRed,     ccBrown,        ccBlue,      ccLightCyan,    ccMagenta,
    ccCyan,      ccLightCyan,    ccLightCyan,    ccLightMagenta, ccLightMagenta, ccMagenta,
    ccLightGray, ccLightGray,    ccLightGray,    ccLightGray, ccLightMagenta, ccLightRed,
    ccWhite,     ccLightBlue};

std::string_view QorLogInfoName(TQorLogInfo kind) {
  static const char* const kNames[32] = {
      "",           "info",         "debug",         "trace",      "warning",   "error",
      "enter",      "leave",        "lasterror",     "exception",  "exceptionos", "memory",
      "stacktrace", "fail",         "sql",           "cache",      "result",    "db",
      "http",       "client",       "server",        "servicecall", "servicereturn", "userauth",
      "custom1",    "custom2",      "custom3",       "custom4",    "newrun",    "ddderror",
      "dddinfo",    "monitoring"};
  return kNames[kind & 31];
}

bool QorLogInfosFromText(std::string_view text, TQorLogInfos& kinds) {
  const std::string_view whole = TrimAscii(text);
  if (SameTextAscii(whole, "all")) {
    kinds = LOG_VERBOSE;
    return true;
  }
  if (SameTextAscii(whole, "none")) {
    kinds = TQorLogInfos();
    return true;
  }
  if (SameTextAscii(whole, "errors")) {
    kinds = {sllError, sllLastError, sllException, sllExceptionOS, sllFail, sllDDDError};
    return true;
  }
  TQorLogInfos parsed;
  std::string_view rest = whole;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view name = TrimAscii(rest.substr(0, comma));
    int found = -1;
    for (int kind = 1; kind < 32 && found < 0; kind++)
      if (SameTextAscii(name, QorLogInfoName(static_cast<TQorLogInfo>(kind)))) found = kind;
    if (found < 0) return false;
    parsed = parsed.With(static_cast<TQorLogInfo>(found));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  kinds = parsed;
  return true;
}

std::string_view ConsoleColorAnsi(TConsoleColor color) {
  static const char* const kAnsi[16] = {"\x1b[30m", "\x1b[34m", "\x1b[32m", "\x1b[36m",
                                        "\x1b[31m", "\x1b[35m", "\x1b[33m", "\x1b[39m",
                                        "\x1b[90m", "\x1b[94m", "\x1b[92m", "\x1b[96m",
                                        "\x1b[91m", "\x1b[95m", "\x1b[93m", "\x1b[97m"};
  return kAnsi[color & 15];
}

RawUTF8 QorLogClassName(const std::type_info& type) { return ClassNameOfType(type); }

std::recursive_mutex& LogLock() {
  static auto* lock = new std::recursive_mutex;  // deliberately leaked: threads may log at exit
  return *lock;
}

int64_t QorLogTicks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kQorLogTicksPerSecond + now.tv_nsec;
}

// Read for every line (the cached time stamp text): the coarse clock costs a memory read, and
// its few milliseconds of resolution are finer than the stamp's 1/62 s.
uint64_t QorLogTickMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

pid_t QorLogThreadId() {
  thread_local pid_t id = static_cast<pid_t>(syscall(SYS_gettid));
  return id;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Process-wide state: families and instances live until the process ends (leaked on purpose:
// any thread may still log while static objects are destroyed).

struct TQorLogGlobals {
  std::mutex FamiliesLock;
  std::vector<TQorLogFamily*> Families;  // not owned; guarded by FamiliesLock
  std::mutex InstancesLock;
  std::vector<std::unique_ptr<TQorLog>> Instances;  // guarded by InstancesLock
  bool ExitHookInstalled = false;                   // guarded by InstancesLock
  std::atomic<bool> Exiting{false};
  std::atomic<bool> AutoFlushStarted{false};
  // Console colour as last set by the echo; guarded by LogLock().
  TConsoleColor ConsoleColor = ccLightGray;
  // Class names by type, demangled once. Lines are composed outside LogLock(), so the map has
  // a lock of its own.
  std::mutex ClassNamesLock;
  std::map<const std::type_info*, RawUTF8> ClassNames;  // guarded by ClassNamesLock
  std::atomic<TQorLogFamily*> QorDBLog{nullptr};
};

TQorLogGlobals& Globals() {
  static auto* globals = new TQorLogGlobals;
  return *globals;
}

// The log instances alive now. They are only freed with their family, which a caller of this
// function does not destroy meanwhile.
std::vector<TQorLog*> InstancesSnapshot() {
  TQorLogGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.InstancesLock);
  std::vector<TQorLog*> instances;
  instances.reserve(g.Instances.size());
  for (const auto& log : g.Instances) instances.push_back(log.get());
  return instances;
}

const RawUTF8& CachedClassName(const std::type_info& type) {
  TQorLogGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.ClassNamesLock);
  auto found = g.ClassNames.find(&type);
  if (found == g.ClassNames.end()) found = g.ClassNames.emplace(&type, QorLogClassName(type)).first;
  return found->second;  // map nodes never move
}

// ---------------------------------------------------------------------------------------------
// Background work that must never run under LogLock(): console output, the writes of the log
// files and the compression of rotated files. One thread each, started on first use, running
// until the process ends.

// The wait of a background writer: until `hasWork`, then a short pause that gathers the lines
// of a burst into one batch, so a busy logger pays for one wake-up a millisecond rather than
// one a line; a person never sees the delay. Returns with `lock` held.
template <class THasWork>
void WaitForBatch(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                  THasWork hasWork) {
  wake.wait(lock, hasWork);
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
}

// Console echo: lines are queued (in order, under LogLock()) and written by one thread, so a
// console that is slow or not read at all never holds a thread that logs. At most
// kConsoleEchoMaxBytes wait; lines beyond that are dropped and counted.
constexpr size_t kConsoleEchoMaxBytes = 1 << 20;
// Lines for the same handle are gathered into chunks of about this size: one allocation and
// one write system call for many lines rather than one of each per line.
constexpr size_t kConsoleEchoChunkBytes = 64 << 10;
constexpr size_t kConsoleEchoSpareChunks = kConsoleEchoMaxBytes / kConsoleEchoChunkBytes;

class TConsoleEchoQueue {
 public:
  // Queues the concatenation of `parts` as one line for `handle`.
  bool Push(int handle, std::initializer_list<std::string_view> parts, bool evenWhenFull) {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::lock_guard<std::mutex> lock(fLock);
    if (!evenWhenFull && fPendingBytes + size > kConsoleEchoMaxBytes) {
      fDropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!fStarted) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (...) {
        fDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      fStarted = true;
    }
    // Only the first line of a batch wakes the thread: it takes everything queued so far.
    const bool wasEmpty = fPending.empty();
    if (wasEmpty || fPending.back().Handle != handle ||
        fPending.back().Text.size() + size > kConsoleEchoChunkBytes) {
      fPending.emplace_back();
      TChunk& fresh = fPending.back();
      fresh.Handle = handle;
      // Written chunks come back emptied with their memory: no allocation, no page faults.
      if (!fSpare.empty()) {
        fresh.Text = std::move(fSpare.back());
        fSpare.pop_back();
      }
      fresh.Text.reserve(std::max(size, kConsoleEchoChunkBytes));
    }
    TChunk& chunk = fPending.back();
    for (std::string_view part : parts) chunk.Text.append(part);
    chunk.Lines++;
    fPendingBytes += size;
    fQueued++;
    if (wasEmpty) fWake.notify_one();
    return true;
  }

  // Waits until everything queued before the call has been written, at most `limit`.
  bool Drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(fLock);
    const uint64_t target = fQueued;
    return fIdle.wait_for(lock, limit, [&] { return fWritten >= target; });
  }

  uint64_t Dropped() const { return fDropped.load(std::memory_order_relaxed); }

 private:
  struct TChunk {
    int Handle = 1;
    RawUTF8 Text;
    uint64_t Lines = 0;
  };

  void Run() {
    pthread_setname_np(pthread_self(), "QorLogConsole");
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      WaitForBatch(lock, fWake, [&] { return !fPending.empty(); });
      std::deque<TChunk> batch;
      batch.swap(fPending);
      lock.unlock();
      for (const TChunk& chunk : batch) WriteAll(chunk.Handle, chunk.Text);
      lock.lock();
      for (TChunk& chunk : batch) {
        fPendingBytes -= chunk.Text.size();
        fWritten += chunk.Lines;
        if (fSpare.size() < kConsoleEchoSpareChunks &&
            chunk.Text.capacity() <= kConsoleEchoChunkBytes * 2) {
          chunk.Text.clear();
          fSpare.push_back(std::move(chunk.Text));
        }
      }
      fIdle.notify_all();
    }
  }

  // Output errors (closed console, broken pipe) are ignored.
  static void WriteAll(int handle, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      const ssize_t written = write(handle, p, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += written;
      left -= static_cast<size_t>(written);
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  std::condition_variable fIdle;
  std::deque<TChunk> fPending;  // guarded by fLock
  std::vector<RawUTF8> fSpare;  // emptied chunk buffers; guarded by fLock
  size_t fPendingBytes = 0;     // guarded by fLock
  uint64_t fQueued = 0;         // lines; guarded by fLock
  uint64_t fWritten = 0;        // lines; guarded by fLock
  bool fStarted = false;        // guarded by fLock
  std::atomic<uint64_t> fDropped{0};
};

TConsoleEchoQueue& ConsoleEchoQueue() {
  static auto* queue = new TConsoleEchoQueue;  // leaked: its thread runs until the end
  return *queue;
}

// Log file writes: the writer's buffer, each time it fills, is queued and written by one
// thread, so a thread that logs never waits for the disk. A console that is not read never
// delays the files: the console has a thread of its own. File bytes are never dropped: past
// kFileWritesMaxBytes waiting, a thread that logs writes its own, as if there were no queue.
constexpr size_t kFileWritesMaxBytes = 16 << 20;
// Consecutive buffers of one file are gathered into one write of up to this size.
constexpr size_t kFileWriteChunkBytes = 256 << 10;
constexpr size_t kFileWriteSpareChunks = 8;

class TLogFileWrites {
 public:
  // Queues `bytes` for `file` at `offset`; written here when the thread is too far behind or
  // cannot be started.
  void Push(const std::shared_ptr<TQorLogFile>& file, uint64_t offset, std::string_view bytes) {
    {
      std::lock_guard<std::mutex> lock(fLock);
      if (fPendingBytes + bytes.size() <= kFileWritesMaxBytes && StartLocked()) {
        const bool wake = fPending.empty();
        if (fPending.empty() || fPending.back().File != file ||
            fPending.back().Offset + fPending.back().Bytes.size() != offset ||
            fPending.back().Bytes.size() + bytes.size() > kFileWriteChunkBytes) {
          fPending.emplace_back();
          TWrite& fresh = fPending.back();
          fresh.File = file;
          fresh.Offset = offset;
          // Written buffers come back emptied with their memory.
          if (!fSpare.empty()) {
            fresh.Bytes = std::move(fSpare.back());
            fSpare.pop_back();
          }
          fresh.Bytes.reserve(std::max(bytes.size(), kFileWriteChunkBytes));
        }
        fPending.back().Bytes.append(bytes);
        fPendingBytes += bytes.size();
        if (wake) fWake.notify_one();
        return;
      }
    }
    file->WriteAt(offset, bytes);
  }

  // Returns once every write queued so far for `file` is in it: the queued ones are made here,
  // the ones the thread is making are waited for.
  void Sync(const TQorLogFile& file) {
    std::vector<TWrite> mine;
    std::unique_lock<std::mutex> lock(fLock);
    for (TWrite& write : fPending)
      if (write.File.get() == &file) {
        fPendingBytes -= write.Bytes.size();
        mine.push_back(std::move(write));  // leaves an empty entry, skipped by the thread
      }
    lock.unlock();
    for (const TWrite& write : mine) write.File->WriteAt(write.Offset, write.Bytes);
    mine.clear();
    lock.lock();
    fWritten.wait(lock, [&] { return !fInFlight; });
  }

 private:
  struct TWrite {
    std::shared_ptr<TQorLogFile> File;  // empty: made by Sync already
    uint64_t Offset = 0;
    RawUTF8 Bytes;
  };

  // REQUIRES fLock held. False when no thread can be started.
  bool StartLocked() {
    if (fStarted) return true;
    if (fStartFailed) return false;
    try {
      std::thread([this] { Run(); }).detach();
      fStarted = true;
    } catch (...) {
      fStartFailed = true;
    }
    return fStarted;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "QorLogFiles");
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      WaitForBatch(lock, fWake, [&] { return !fPending.empty(); });
      std::vector<TWrite> batch;
      batch.swap(fPending);
      fPendingBytes = 0;
      fInFlight = true;
      lock.unlock();
      for (TWrite& write : batch)
        if (write.File) {
          write.File->WriteAt(write.Offset, write.Bytes);
          write.File.reset();  // the last reference of a closed file closes it here
        }
      lock.lock();
      fInFlight = false;
      fWritten.notify_all();
      for (TWrite& write : batch)
        if (fSpare.size() < kFileWriteSpareChunks && write.Bytes.capacity() > 0 &&
            write.Bytes.capacity() <= kFileWriteChunkBytes * 2) {
          write.Bytes.clear();
          fSpare.push_back(std::move(write.Bytes));
        }
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  std::condition_variable fWritten;
  std::vector<TWrite> fPending;  // guarded by fLock
  std::vector<RawUTF8> fSpare;   // emptied write buffers; guarded by fLock
  size_t fPendingBytes = 0;      // queued, not yet taken by the thread; guarded by fLock
  bool fInFlight = false;        // the thread is writing a batch; guarded by fLock
  bool fStarted = false;         // guarded by fLock
  bool fStartFailed = false;     // guarded by fLock
};

TLogFileWrites& FileWrites() {
  static auto* writes = new TLogFileWrites;  // leaked: its thread runs until the end
  return *writes;
}

// Compression of rotated files, in rotation order, by one thread.
class TRotationQueue {
 public:
  void Push(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fStarted) {
      try {
        std::thread([this] { Run(); }).detach();
        fStarted = true;
      } catch (...) {
        // no thread: the job runs here, late rather than never
      }
    }
    if (!fStarted) {
      RunGuarded(job);
      return;
    }
    fPending.push_back(std::move(job));
    fQueued++;
    fWake.notify_one();
  }

  // Waits until every job queued before the call is done.
  void Drain() {
    std::unique_lock<std::mutex> lock(fLock);
    const uint64_t target = fQueued;
    fIdle.wait(lock, [&] { return fDone >= target; });
  }

 private:
  static void RunGuarded(const std::function<void()>& job) {
    try {
      job();
    } catch (...) {
      // a failed compression loses that archive, never the current log
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "QorLogRotate");
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      fWake.wait(lock, [&] { return !fPending.empty(); });
      std::function<void()> job = std::move(fPending.front());
      fPending.pop_front();
      lock.unlock();
      RunGuarded(job);
      lock.lock();
      fDone++;
      fIdle.notify_all();
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  std::condition_variable fIdle;
  std::deque<std::function<void()>> fPending;  // guarded by fLock
  uint64_t fQueued = 0;                        // guarded by fLock
  uint64_t fDone = 0;                          // guarded by fLock
  bool fStarted = false;                       // guarded by fLock
};

TRotationQueue& RotationQueue() {
  static auto* queue = new TRotationQueue;  // leaked: its thread runs until the end
  return *queue;
}

// Per-thread writers in which the content of a line is composed before LogLock() is taken.
// A line composed while another is being composed on the same thread (an object that logs
// while it is written) gets a writer of its own.
// A line logged by a destructor that runs after the thread's own objects are gone (at thread or
// process exit) also gets a writer of its own.
thread_local bool tLineScratchGone = false;  // trivially destructible: valid to the very end
struct TLineScratch {
  std::unique_ptr<TTextWriter> Writers[2];  // [0] plain, [1] JSON serializer
  bool InUse[2] = {false, false};
  ~TLineScratch() { tLineScratchGone = true; }
};
thread_local TLineScratch tLineScratch;

class TLineScratchLease {
 public:
  explicit TLineScratchLease(bool json) : fKind(json ? 1 : 0) {
    if (!tLineScratchGone && !tLineScratch.InUse[fKind]) {
      auto& slot = tLineScratch.Writers[fKind];
      if (!slot) slot = NewWriter(json);
      fWriter = slot.get();
      tLineScratch.InUse[fKind] = true;
      fShared = true;
    } else {
      fOwn = NewWriter(json);
      fWriter = fOwn.get();
    }
  }
  ~TLineScratchLease() {
    if (!fShared) return;
    try {
      fWriter->CancelAll();
    } catch (...) {
      tLineScratch.Writers[fKind].reset();  // a fresh one next time
    }
    tLineScratch.InUse[fKind] = false;
  }
  TLineScratchLease(const TLineScratchLease&) = delete;
  TLineScratchLease& operator=(const TLineScratchLease&) = delete;

  TTextWriter& Writer() { return *fWriter; }
  // The composed content; long content that went past the buffer is gathered first.
  std::string_view Content() {
    const std::string_view buffered = fWriter->BufferedText();
    if (fWriter->GetLength() == buffered.size()) return buffered;
    fLong = fWriter->Text();
    return fLong;
  }

 private:
  static std::unique_ptr<TTextWriter> NewWriter(bool json) {
    // Large enough that usual lines never leave the buffer. Same options as the file writer.
    std::unique_ptr<TTextWriter> w;
    if (json)
      w = std::make_unique<TJSONSerializer>(16384);
    else
      w = std::make_unique<TTextWriter>(16384);
    w->CustomOptions().Include(twoEnumSetsAsTextInRecord).Include(twoFullSetsAsStar);
    return w;
  }

  int fKind;
  bool fShared = false;
  TTextWriter* fWriter = nullptr;  // the thread's (fShared) or fOwn
  std::unique_ptr<TTextWriter> fOwn;
  RawUTF8 fLong;
};

// Writes an instance as "ClassName(ADDRESS)" (or as the serializer writes it) and `separator`.
void AddInstanceTo(TTextWriter& w, TQorLogInstance instance, char separator) {
  if (instance.Serializable != nullptr) {
    w.AddInstancePointer(instance.Serializable, separator);
    return;
  }
  w.AddString(CachedClassName(*instance.Type));
  w.Add('(');
  w.AddPointer(reinterpret_cast<uintptr_t>(instance.Ptr));
  w.Add(')');
  if (separator != 0) w.Add(separator);
}

void AddCallerTo(TTextWriter& w, const void* caller) {
  w.AddPointer(reinterpret_cast<uintptr_t>(caller));
  w.Add(' ');
  Dl_info info;
  if (caller != nullptr && dladdr(caller, &info) != 0 && info.dli_sname != nullptr) {
    w.AddOnSameLine(DemangledName(info.dli_sname).c_str());
    w.Add(' ');
  }
}

// At process end: write every buffered line with a forced disk write, make later lines go
// straight to the file, stop the flush thread, and archive old files.
void FlushAllAtExit() {
  TQorLogGlobals& g = Globals();
  g.Exiting.store(true);
  for (TQorLog* log : InstancesSnapshot()) log->Flush(true);
  std::vector<TQorLogFamily*> families;
  {
    std::lock_guard<std::mutex> lock(g.FamiliesLock);
    families = g.Families;
  }
  for (TQorLogFamily* family : families)
    if (family != nullptr) QorLogArchiveOldFiles(*family);
}

void AutoFlushProc() {
  pthread_setname_np(pthread_self(), "QorLogAutoFlush");
  TQorLogGlobals& g = Globals();
  uint64_t tick = 0;
  while (!g.Exiting.load()) {
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (g.Exiting.load()) return;
    }
    tick++;
    // The list is copied so that no flush waits for the log lock while holding the list's
    // lock: a thread creating its first instance under the log lock takes them the other way.
    for (TQorLog* log : InstancesSnapshot()) {
      uint32_t period = log->GenericFamily().AutoFlushTimeOut();
      if (period != 0 && tick % period == 0) log->Flush(false);
    }
  }
}

// Trims blanks, control characters and dots from the end of an OS error message.
RawUTF8 OSErrorText(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  RawUTF8 message = text ? text : "";
  while (!message.empty() && (static_cast<unsigned char>(message.back()) <= ' ' ||
                              message.back() == '.'))
    message.pop_back();
  return message;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Time stamps

namespace {
struct TCachedLogTime {
  uint64_t TickMs = ~0ull;
  time_t Second = -1;  // the second whose date and time Text[0..15) hold
  char Text[17];
};
TCachedLogTime gCachedLogTime[2];  // [0] UTC, [1] local; guarded by LogLock()

void PutTwoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

const char* CachedLogTime(bool localTime) {
  TCachedLogTime& cache = gCachedLogTime[localTime ? 1 : 0];
  uint64_t tick = QorLogTickMs();
  if (tick != cache.TickMs) {
    cache.TickMs = tick;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The calendar conversion and its formatting run once a second; within it only the
    // sixteenths change.
    if (now.tv_sec != cache.Second) {
      cache.Second = now.tv_sec;
      std::tm parts;
      if (localTime)
        localtime_r(&now.tv_sec, &parts);
      else
        gmtime_r(&now.tv_sec, &parts);
      char text[64];
      std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d%02d", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
      std::memcpy(cache.Text, text, 15);
    }
    unsigned sixteenths = static_cast<unsigned>(now.tv_nsec / 1000000) >> 4;  // 0..62
    PutTwoDigits(cache.Text + 15, sixteenths);
  }
  return cache.Text;
}
}  // namespace

void AddCurrentLogTime(TTextWriter& writer, bool localTime) {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  writer.AddNoJSONEscape(CachedLogTime(localTime), 17);
}

RawUTF8 CurrentLogTimeText(bool localTime) {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return RawUTF8(CachedLogTime(localTime), 17);
}

namespace {

// SS.mmm.uuu into `text` (10 bytes); every leave line writes one, so no formatting library.
void MicroSecDigits(uint64_t microSec, char* text) {
  uint64_t seconds = microSec / 1000000;
  if (seconds > 99) seconds = 99;
  const unsigned milli = static_cast<unsigned>((microSec / 1000) % 1000);
  const unsigned micro = static_cast<unsigned>(microSec % 1000);
  text[0] = static_cast<char>('0' + seconds / 10);
  text[1] = static_cast<char>('0' + seconds % 10);
  text[2] = '.';
  text[3] = static_cast<char>('0' + milli / 100);
  text[4] = static_cast<char>('0' + milli / 10 % 10);
  text[5] = static_cast<char>('0' + milli % 10);
  text[6] = '.';
  text[7] = static_cast<char>('0' + micro / 100);
  text[8] = static_cast<char>('0' + micro / 10 % 10);
  text[9] = static_cast<char>('0' + micro % 10);
}

}  // namespace

RawUTF8 MicroSecToText(uint64_t microSec) {
  char text[10];
  MicroSecDigits(microSec, text);
  return RawUTF8(text, sizeof text);
}

void AddMicroSec(TTextWriter& writer, uint64_t microSec) {
  char text[10];
  MicroSecDigits(microSec, text);
  writer.AddNoJSONEscape(text, sizeof text);
}

// ---------------------------------------------------------------------------------------------
// IQorLog

IQorLog::~IQorLog() {
  if (fScope) fInstance->LeaveScope(*this);
}

// ---------------------------------------------------------------------------------------------
// TQorLogFamily

TQorLogFamily::TQorLogFamily(std::string_view logClassName, TQorLogFactory factory)
    : fQorLogClassName(logClassName), fFactory(factory) {
  const TQorLogExeInfo& exe = QorLogExeInfo();
  fDestinationPath = exe.Folder;
  ArchivePath = exe.Folder;
  TQorLogGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.FamiliesLock);
  fIdent = static_cast<int32_t>(g.Families.size());
  g.Families.push_back(this);
}

TQorLogFamily::~TQorLogFamily() {
  // Families normally live until the process ends; one destroyed earlier takes its log
  // instances with it, so that nothing is left referring to it.
  TQorLogGlobals& g = Globals();
  {
    std::lock_guard<std::mutex> lock(g.FamiliesLock);
    for (auto& family : g.Families)
      if (family == this) family = nullptr;
  }
  std::vector<std::unique_ptr<TQorLog>> mine;  // freed outside the list's lock
  {
    std::lock_guard<std::mutex> lock(g.InstancesLock);
    for (auto it = g.Instances.begin(); it != g.Instances.end();) {
      if (&(*it)->GenericFamily() == this) {
        mine.push_back(std::move(*it));
        it = g.Instances.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void TQorLogFamily::SetLevel(TQorLogInfos level) {
  // Enter and leave lines only make sense in pairs.
  if (level.Has(sllEnter) || level.Has(sllLeave)) level = level.With(sllEnter).With(sllLeave);
  fLevel.store(level.Bits, std::memory_order_relaxed);
}

void TQorLogFamily::SetEchoToConsole(TQorLogInfos kinds) {
  fEchoToConsole.store(kinds.Bits, std::memory_order_relaxed);
}

RawUTF8 TQorLogFamily::DestinationPath() const {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return fDestinationPath;
}

void TQorLogFamily::SetDestinationPath(std::string_view path) {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  if (path.empty()) {
    fDestinationPath = QorLogExeInfo().Folder;
  } else {
    fDestinationPath = path;
    if (fDestinationPath.back() != '/') fDestinationPath += '/';
  }
}

void TQorLogFamily::SetAutoFlushTimeOut(uint32_t seconds) {
  fAutoFlushTimeOut.store(seconds);
  TQorLogGlobals& g = Globals();
  if (seconds != 0 && !g.AutoFlushStarted.exchange(true)) {
    try {
      std::thread(AutoFlushProc).detach();
    } catch (...) {
      g.AutoFlushStarted.store(false);  // no thread: lines still reach the file when buffered
    }
  }
}

TQorLog* TQorLogFamily::QorLog() {
  // PerThreadLog is switched below while other threads may read it here: both sides access
  // it atomically.
  const TQorLogPerThreadMode mode =
      std::atomic_ref<TQorLogPerThreadMode>(PerThreadLog).load(std::memory_order_relaxed);
  bool perThread = mode == ptOneFilePerThread && RotateFileCount == 0 &&
                   RotateFileSizeKB == 0 && RotateFileDailyAtHour < 0;
  if (!perThread) {
    TQorLog* log = fGlobalLog.load(std::memory_order_acquire);
    if (log != nullptr) return log;
  }
  thread_local std::vector<TQorLog*> threadLogs;  // by family Ident, for ptOneFilePerThread
  if (perThread && static_cast<size_t>(fIdent) < threadLogs.size() && threadLogs[fIdent])
    return threadLogs[fIdent];

  TQorLogGlobals& g = Globals();
  // The log lock first (the order every line takes them in): lines read PerThreadLog under it.
  std::lock_guard<std::recursive_mutex> logLock(LogLock());
  std::lock_guard<std::mutex> lock(g.InstancesLock);
  if (!perThread) {
    TQorLog* log = fGlobalLog.load(std::memory_order_acquire);
    if (log != nullptr) return log;
  }
  if (mode == ptOneFilePerThread && !perThread)  // rotation and per-thread files exclude each other
    std::atomic_ref<TQorLogPerThreadMode>(PerThreadLog).store(ptIdentifiedInOnFile,
                                                              std::memory_order_relaxed);
  g.Instances.push_back(fFactory(*this));  // owned by the instance list until the end
  TQorLog* log = g.Instances.back().get();
  if (!g.ExitHookInstalled) {
    g.ExitHookInstalled = true;
    std::atexit(FlushAllAtExit);
  }
  if (perThread) {
    if (threadLogs.size() <= static_cast<size_t>(fIdent)) threadLogs.resize(fIdent + 1);
    threadLogs[fIdent] = log;
  } else {
    fGlobalLog.store(log, std::memory_order_release);
  }
  return log;
}

IQorLogPtr TQorLogFamily::Enter() {
  if (!IsLogged(sllEnter)) return QorLog()->fNoScope;
  return EnterScope({}, nullptr, nullptr, __builtin_return_address(0));
}

IQorLogPtr TQorLogFamily::Enter(TQorLogInstance instance, const char* methodName) {
  if (!IsLogged(sllEnter)) return QorLog()->fNoScope;
  return EnterScope(instance, methodName, nullptr,
                    methodName ? nullptr : __builtin_return_address(0));
}

IQorLogPtr TQorLogFamily::EnterScope(TQorLogInstance instance, const char* constName,
                                     RawUTF8* ownName, const void* caller) {
  TQorLog* log = QorLog();
  auto scope = std::make_shared<IQorLog>(*log, true);
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  TQorLog::TThreadContext& context = log->SwitchThread();
  if (context.Recursion.size() <= context.RecursionCount) {
    size_t capacity = context.Recursion.size();
    context.Recursion.reserve(capacity + capacity / 8 + 4);
    context.Recursion.resize(context.RecursionCount + 1);
  }
  TQorLogThreadRecursion& entry = context.Recursion[context.RecursionCount];
  entry.Instance = instance;
  entry.MethodName = constName;
  entry.Caller = caller;
  entry.EnterTimeStamp = 0;
  if (ownName != nullptr) {
    entry.OwnName = std::move(*ownName);
    entry.MethodNameLocal = mnEnterOwnMethodName;
  } else {
    entry.OwnName.clear();
    entry.MethodNameLocal = mnAlways;
  }
  context.RecursionCount++;
  scope->fThreadIndex = log->fState->ThreadIndex;
  log->WriteEnterLine(context, entry);
  scope->fEnterTimeStamp = entry.EnterTimeStamp;
  return scope;
}

void TQorLogFamily::DebuggerNotifyText(TQorLogInfo level, std::string_view text) {
  QorLog()->Log(level, text);
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  RawUTF8 line(text);
  line += '\n';
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

// ---------------------------------------------------------------------------------------------
// TQorLog

TQorLog::TQorLog(TQorLogFamily& family)
    : fFamily(family),
      fState(std::make_unique<TState>()),
      fNoScope(std::make_shared<IQorLog>(*this, false)) {}

TQorLog::~TQorLog() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  try {
    Flush(true);
  } catch (...) {
  }
  fState->Writer.reset();
  fState->WriterStream.reset();
}

TQorLogFamily& TQorLog::Family() {
  // Process-wide on purpose: one family per log class for the whole run.
  static TQorLogFamily* family = new TQorLogFamily(
      "TQorLog", [](TQorLogFamily& f) { return std::make_unique<TQorLog>(f); });
  return *family;
}

TQorLog::TThreadContext& TQorLog::SwitchThread() {
  TState& s = *fState;
  pid_t id = QorLogThreadId();
  if (fFamily.PerThreadLog == ptNoThreadProcess) {
    if (s.ThreadContexts.empty()) s.ThreadContexts.resize(1);
    s.ThreadContexts[0].ID = id;
    s.ThreadID = id;
    s.ThreadIndex = 1;
    return s.ThreadContexts[0];
  }
  if (s.ThreadID == id && s.ThreadIndex != 0) return s.ThreadContexts[s.ThreadIndex - 1];
  s.ThreadID = id;
  auto newContext = [&]() -> uint16_t {
    uint16_t index;
    if (!s.ThreadIndexReleased.empty()) {
      index = s.ThreadIndexReleased.back();  // the most recently released first
      s.ThreadIndexReleased.pop_back();
    } else {
      if (s.ThreadContexts.size() == s.ThreadContexts.capacity())
        s.ThreadContexts.reserve(s.ThreadContexts.size() + 128);
      s.ThreadContexts.emplace_back();
      index = static_cast<uint16_t>(s.ThreadContexts.size());
    }
    TThreadContext& context = s.ThreadContexts[index - 1];
    context = TThreadContext();
    context.ID = id;
    return index;
  };
  uint32_t slot = ((static_cast<uint32_t>(id) >> 12) ^ static_cast<uint32_t>(id) ^
                   (static_cast<uint32_t>(id) >> 24)) & 4095;
  int wraps = 0;
  for (;;) {
    uint16_t index = s.ThreadHash[slot];
    if (index == 0) {
      index = newContext();
      s.ThreadHash[slot] = index;
      s.ThreadIndex = index;
      break;
    }
    if (s.ThreadContexts[index - 1].ID == id) {
      s.ThreadIndex = index;
      break;
    }
    if (++slot == 4096) {
      slot = 0;
      if (++wraps == 2) {
        // More than 4096 live threads: the hash is full. Find the thread the slow way, or give
        // it a context of its own outside the hash.
        s.ThreadIndex = 0;
        for (size_t i = 0; i < s.ThreadContexts.size(); i++)
          if (s.ThreadContexts[i].ID == id) s.ThreadIndex = static_cast<uint32_t>(i + 1);
        if (s.ThreadIndex == 0) s.ThreadIndex = newContext();
        break;
      }
    }
  }
  return s.ThreadContexts[s.ThreadIndex - 1];
}

void TQorLog::AddTimeStamp() {
  TState& s = *fState;
  TTextWriter& w = *s.Writer;
  if (fFamily.HighResolutionTimeStamp && s.FrequencyTimeStamp != 0) {
    s.CurrentTimeStamp = QorLogTicks() - s.StartTimeStamp;
    char text[20];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(s.CurrentTimeStamp));
    w.AddNoJSONEscape(text, 16);
  } else {
    AddCurrentLogTime(w, fFamily.LocalTimeStamp);
  }
}

void TQorLog::AddInstance(TQorLogInstance instance, char separator) {
  AddInstanceTo(*fState->Writer, instance, separator);
}

void TQorLog::AddCaller(const void* caller) { AddCallerTo(*fState->Writer, caller); }

void TQorLog::AddScopeName(TQorLogThreadRecursion& scope) {
  TTextWriter& w = *fState->Writer;
  if (scope.Instance) AddInstance(scope.Instance, '.');
  switch (scope.MethodNameLocal) {
    case mnLeave:
      break;
    case mnEnterOwnMethodName:
      w.AddOnSameLine(scope.OwnName.data(), scope.OwnName.size());
      scope.OwnName = RawUTF8();
      scope.MethodNameLocal = mnLeave;
      break;
    case mnEnter:
    case mnAlways:
      if (scope.MethodName != nullptr) {
        w.AddOnSameLine(scope.MethodName);
        if (scope.MethodNameLocal == mnEnter) scope.MethodNameLocal = mnLeave;
      } else {
        AddCaller(scope.Caller);
      }
      break;
  }
}

void TQorLog::AddStackTrace() {
  TQorLogFamily& f = fFamily;
  if (f.StackTraceLevel == 0 || f.StackTraceUse == stOnlyManual) return;
  void* frames[258];
  int count = backtrace(frames, f.StackTraceLevel + 2);
  count -= 2;  // the two innermost frames are the log's own
  if (count <= 0 || (count == 1 && f.StackTraceUse != stOnlyAPI)) return;
  TTextWriter& w = *fState->Writer;
  w.AddString(" stack trace API ");
  for (int i = 2; i < count + 2; i++) {
    w.AddPointer(reinterpret_cast<uintptr_t>(frames[i]));
    w.Add(' ');
  }
}

void TQorLog::RegisterEchos() {
  TTextWriter& w = *fState->Writer;
  w.EchoReset();
  if (!fFamily.EchoToConsole().Empty())
    w.EchoAdd([this](TTextWriter&, int level, const RawUTF8& text) {
      return ConsoleEcho(static_cast<TQorLogInfo>(level & 31), text);
    });
  if (fFamily.EchoCustom)
    w.EchoAdd([this](TTextWriter&, int level, const RawUTF8& text) {
      return fFamily.EchoCustom(static_cast<TQorLogInfo>(level & 31), text);
    });
}

bool TQorLog::LineBegin(TQorLogInfo level, TThreadContext& context) {
  TState& s = *fState;
  try {
    if (!s.Writer) CreateLogWriter();
    if (!s.HeaderWritten) LogFileHeader();
    TTextWriter& w = *s.Writer;
    s.CurrentLevel = level;
    if (!fFamily.IsLogged(sllEnter) && fFamily.LevelStackTrace.Has(level)) {
      // The scopes this thread is in, outermost first, lined up under the content.
      for (uint32_t i = 0; i < context.RecursionCount && i < context.Recursion.size(); i++) {
        w.AddChars(' ', static_cast<int>(i) + (fFamily.HighResolutionTimeStamp ? 23 : 24));
        AddScopeName(context.Recursion[i]);
        w.AddEndOfLine(sllNone);
      }
    }
    AddTimeStamp();
    if (fFamily.PerThreadLog == ptIdentifiedInOnFile) {
      uint32_t index = s.ThreadIndex;
      w.Add(static_cast<char>(((index >> 12) & 63) + 32));
      w.Add(static_cast<char>(((index >> 6) & 63) + 32), static_cast<char>((index & 63) + 32));
    }
    w.AddNoJSONEscape(LOG_LEVEL_TEXT[level], 7);
    int depth = static_cast<int>(context.RecursionCount);
    if (level == sllEnter || level == sllLeave) depth--;
    if (depth > 0) w.AddChars('\t', depth);
    if (level == sllMemory) AddMemoryStats();
    return true;
  } catch (...) {
    return false;  // no file, no header or no prefix: the line is dropped
  }
}

void TQorLog::LineEnd(TQorLogInfo level, int lastError) {
  TState& s = *fState;
  TTextWriter& w = *s.Writer;
  try {
    if (lastError != 0) {
      w.AddString(" \"");
      RawUTF8 message = OSErrorText(lastError);
      w.AddOnSameLine(message.data(), message.size());
      w.AddString("\" (");
      w.Add(static_cast<int32_t>(lastError));
      w.AddString(") ");
    }
    if (fFamily.LevelStackTrace.Has(level)) AddStackTrace();
  } catch (...) {
    // the line still ends
  }
  w.AddEndOfLine(level);
  if (s.WriteThrough) {
    w.FlushToStream();
    QorLogSyncStream(s.WriterStream.get(), false);
  }
  RotationCheck();
}

void TQorLog::RotationCheck() {
  TState& s = *fState;
  try {
    if (s.FileRotationNextHour != 0 && QorLogTickMs() >= s.FileRotationNextHour) {
      s.FileRotationNextHour += 86400000;
      PerformRotation();
    } else if (s.FileRotationSize != 0 && s.WriterStream &&
               s.WriterStream->Size() > s.FileRotationSize) {
      PerformRotation();
    }
  } catch (...) {
    // a rotation that fails is tried again after the next line
  }
}

template <class TContent>
void TQorLog::WriteLine(TQorLogInfo level, TQorLogInstance instance, const TContent& content) {
  int lastError = level == sllLastError ? errno : 0;  // before anything can change it
  // The content is composed before the lock is taken: the lock only orders finished lines.
  TLineScratchLease scratch(fWriterIsJSONSerializer);
  std::exception_ptr failure;
  try {
    TTextWriter& w = scratch.Writer();
    if (instance) AddInstanceTo(w, instance, ' ');
    content(w);
  } catch (...) {
    failure = std::current_exception();  // what was composed is still written, then re-raised
  }
  {
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    TThreadContext& context = SwitchThread();
    if (LineBegin(level, context)) {
      try {
        const std::string_view text = scratch.Content();
        fState->Writer->AddNoJSONEscape(text.data(), text.size());
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      LineEnd(level, lastError);
    }
  }
  if (level == sllLastError) errno = lastError;
  if (failure) std::rethrow_exception(failure);
}

void TQorLog::LogFormat(TQorLogInfo level, TQorLogInstance instance, std::string_view format,
                        std::initializer_list<TFormatArg> args) {
  WriteLine(level, instance, [&](TTextWriter& w) {
    if (args.size() == 0) {
      w.AddOnSameLine(format.data(), format.size());
      return;
    }
    // A control byte in the template itself would break the line: blank it first.
    bool clean = true;
    for (char c : format)
      if (static_cast<unsigned char>(c) < 32) clean = false;
    if (clean) {
      w.Add(format, args, twOnSameLine);
    } else {
      RawUTF8 blanked(format);
      for (char& c : blanked)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      w.Add(blanked, args, twOnSameLine);
    }
  });
}

void TQorLog::LogTextLine(TQorLogInfo level, std::string_view text, TQorLogInstance instance,
                          size_t truncateAt) {
  WriteLine(level, instance, [&](TTextWriter& w) {
    if (text.size() > truncateAt) {
      w.AddOnSameLine(text.data(), truncateAt);
      w.AddString("... (truncated) length=");
      w.Add(static_cast<int64_t>(text.size()));
    } else {
      w.AddOnSameLine(text.data(), text.size());
    }
  });
}

void TQorLog::LogObject(TQorLogInfo level, TQorLogInstance instance) {
  WriteLine(level, {}, [&](TTextWriter& w) {
    if (!instance) {
      w.AddString("Instance=nil");
    } else if (instance.Serializable != nullptr) {
      w.WriteObject(instance.Serializable, {woFullExpand});
    } else {
      AddInstanceTo(w, instance, 0);
    }
  });
}

void TQorLog::LogException(TQorLogInfo level, const std::exception& exception,
                           TQorLogInstance instance) {
  WriteLine(level, instance, [&](TTextWriter& w) {
    // Never the unit name: "ClassName(ADDRESS)":
    w.Add('"');
    w.AddString(QorLogClassName(typeid(exception)));
    w.Add('(');
    w.AddPointer(reinterpret_cast<uintptr_t>(&exception));
    w.AddString(")\":");
    if (dynamic_cast<const EQorException*>(&exception) != nullptr)
      w.WriteObject(exception, {woFullExpand});
    else
      w.AddJSONString(exception.what());
  });
}

void TQorLog::LogNamedValue(TQorLogInfo level, std::string_view name, const TFormatArg& value,
                            TQorLogInstance instance) {
  WriteLine(level, instance, [&](TTextWriter& w) {
    w.AddFieldName(name);
    w.AddFormatArgJSON(value);
  });
}

void TQorLog::LogCaller(TQorLogInfo level, const void* caller) {
  WriteLine(level, {}, [&](TTextWriter& w) { AddCallerTo(w, caller); });
}

void TQorLog::Log(TQorLogInfo level) {
  if (fFamily.IsLogged(level)) LogCaller(level, __builtin_return_address(0));
}

void TQorLog::LogLines(TQorLogInfo level, std::string_view text, TQorLogInstance instance,
                       std::string_view ignoreWhenStartWith) {
  if (!fFamily.IsLogged(level)) return;
  auto startsWithIgnoringCase = [](std::string_view line, std::string_view prefix) {
    return !prefix.empty() && StartsWithAscii(line, prefix);
  };
  std::lock_guard<std::recursive_mutex> lock(LogLock());  // the lines stay together
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimAscii(text.substr(start, end - start));
    if (!line.empty() && !startsWithIgnoringCase(line, ignoreWhenStartWith))
      LogTextLine(level, line, instance, kNoTruncate);
    start = end + 1;
  }
}

void TQorLog::LogThreadName(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  SwitchThread().ThreadName = RawUTF8(name);
  if (!fFamily.IsLogged(sllInfo)) return;
  char id[16];
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(QorLogThreadId()));
  RawUTF8 escaped = JSONEscape(name);
  Log(sllInfo, "SetThreadName %=%", id, escaped);
}

void TQorLog::NotifyThreadEnded() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  TState& s = *fState;
  if (fFamily.PerThreadLog == ptNoThreadProcess) return;
  TThreadContext& context = SwitchThread();
  uint16_t index = static_cast<uint16_t>(s.ThreadIndex);
  context = TThreadContext();
  // Rebuild the hash from the remaining threads, so that probes never stop at a hole.
  std::fill(s.ThreadHash.begin(), s.ThreadHash.end(), 0);
  for (size_t i = 0; i < s.ThreadContexts.size(); i++) {
    pid_t id = s.ThreadContexts[i].ID;
    if (id == 0) continue;
    uint32_t slot = ((static_cast<uint32_t>(id) >> 12) ^ static_cast<uint32_t>(id) ^
                     (static_cast<uint32_t>(id) >> 24)) & 4095;
    for (int probes = 0; probes < 4096 && s.ThreadHash[slot] != 0; probes++) slot = (slot + 1) & 4095;
    if (s.ThreadHash[slot] == 0) s.ThreadHash[slot] = static_cast<uint16_t>(i + 1);
  }
  s.ThreadIndexReleased.push_back(index);
  s.ThreadID = 0;
  s.ThreadIndex = 0;
}

void TQorLog::Flush(bool forceDiskWrite) {
  {
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    TState& s = *fState;
    if (Globals().Exiting.load()) s.WriteThrough = true;
    if (s.Writer) {
      try {
        s.Writer->FlushToStream();
        QorLogSyncStream(s.WriterStream.get(), forceDiskWrite);
      } catch (...) {
        // a log that cannot be written does not stop its caller
      }
    }
  }
  // Then what the background threads still hold: the archives of earlier rotations and the
  // queued console lines (a console that is not read is given up on after a while).
  QorLogWaitForRotations();
  ConsoleEchoQueue().Drain(std::chrono::seconds(10));
}

RawUTF8 TQorLog::FileName() const {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return fState->FileName;
}

int64_t TQorLog::FileSize() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return GetFileSize();
}

uint32_t TQorLog::ThreadContextCount() const {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return static_cast<uint32_t>(fState->ThreadContexts.size());
}

void TQorLog::AddMemoryStats() {
  TTextWriter& w = *fState->Writer;
  struct mallinfo2 info = mallinfo2();
  uint64_t addressSpace = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0, residentPages = 0;
    if (std::fscanf(statm, "%llu %llu", &pages, &residentPages) == 2) {
      long pageSize = sysconf(_SC_PAGESIZE);
      addressSpace = pages * pageSize;
      resident = residentPages * pageSize;
    }
    std::fclose(statm);
  }
  uint64_t heap = info.arena + info.hblkhd;
  w.Add(" AddrSpace=% Uncommitted=% Committed=% Allocated=% Free=% FreeSmall=% FreeBig=% "
        "Unused=% Overheap=% ",
        {TFormatArg(static_cast<int64_t>(addressSpace)),
         TFormatArg(static_cast<int64_t>(addressSpace > resident ? addressSpace - resident : 0)),
         TFormatArg(static_cast<int64_t>(resident)), TFormatArg(static_cast<int64_t>(info.uordblks + info.hblkhd)),
         TFormatArg(static_cast<int64_t>(info.fordblks)), TFormatArg(static_cast<int64_t>(info.fsmblks)),
         TFormatArg(static_cast<int64_t>(info.fordblks - info.fsmblks)),
         TFormatArg(static_cast<int64_t>(info.keepcost)),
         TFormatArg(static_cast<int64_t>(heap > info.uordblks + info.hblkhd ? heap - info.uordblks - info.hblkhd : 0))},
        twNone);
}

bool TQorLog::ConsoleEcho(TQorLogInfo level, std::string_view line) {
  if (!fFamily.EchoToConsole().Has(level)) return true;
  TQorLogGlobals& g = Globals();
  std::string_view before, after;
  bool colors = fFamily.ConsoleColors;
  TConsoleColor color = LOGCOLORS[level];
  if (colors && color != g.ConsoleColor) {
    before = ConsoleColorAnsi(color);
    g.ConsoleColor = color;
  }
  if (colors && g.ConsoleColor != ccLightGray) {
    after = ConsoleColorAnsi(ccLightGray);
    g.ConsoleColor = ccLightGray;
  }
  // Queued in line order (the log lock is held); written by the console thread.
  ConsoleEchoQueue().Push(fFamily.ConsoleHandle, {before, line, "\n", after}, false);
  return true;
}

void TQorLog::WriteEnterLine(TThreadContext& context, TQorLogThreadRecursion& scope) {
  TState& s = *fState;
  if (!LineBegin(sllEnter, context)) return;
  try {
    AddScopeName(scope);
  } catch (...) {
  }
  scope.EnterTimeStamp = QorLogTicks() - s.StartTimeStamp;
  try {
    LineEnd(sllEnter, 0);
  } catch (...) {
  }
}

void TQorLog::LeaveScope(IQorLog& scope) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    TState& s = *fState;
    if (scope.fThreadIndex == 0 || scope.fThreadIndex > s.ThreadContexts.size()) return;
    TThreadContext& context = s.ThreadContexts[scope.fThreadIndex - 1];
    if (context.RecursionCount == 0) return;  // the thread was reported ended meanwhile
    if (fFamily.IsLogged(sllLeave) && LineBegin(sllLeave, context)) {
      if (s.FrequencyTimeStamp != 0) {
        int64_t elapsed = QorLogTicks() - s.StartTimeStamp - scope.fEnterTimeStamp;
        if (elapsed < 0) elapsed = 0;
        AddMicroSec(*s.Writer, static_cast<uint64_t>(elapsed) * 1000000 /
                                   static_cast<uint64_t>(s.FrequencyTimeStamp));
      }
      LineEnd(sllLeave, 0);
    }
    context.RecursionCount--;
  } catch (...) {
    // a destructor never throws
  }
}

// ---------------------------------------------------------------------------------------------
// TSQLLog and the SQL layer's family

TSQLLog::TSQLLog(TQorLogFamily& family) : TQorLog(family) {
  fWriterIsJSONSerializer = true;  // known before the first line is composed
}

TQorLogFamily& TSQLLog::Family() {
  // Process-wide on purpose: one family per log class for the whole run.
  static TQorLogFamily* family =
      new TQorLogFamily("TSQLLog", [](TQorLogFamily& f) -> std::unique_ptr<TQorLog> {
        return std::make_unique<TSQLLog>(f);
      });
  return *family;
}

void TSQLLog::CreateLogWriter() {
  fWriterIsJSONSerializer = true;  // lines write instances and objects as JSON
  TQorLog::CreateLogWriter();
}

void SetCurrentThreadName(std::string_view name) {
  RawUTF8 systemName(name.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), systemName.c_str());
  for (TQorLog* log : InstancesSnapshot()) log->LogThreadName(name);
}

TQorLogFamily& QorDBLog() {
  TQorLogFamily* family = Globals().QorDBLog.load();
  return family ? *family : TQorLog::Family();
}

void SetQorDBLog(TQorLogFamily& family) { Globals().QorDBLog.store(&family); }

void QorLogConsoleWrite(int handle, std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  ConsoleEchoQueue().Push(handle, {text}, true);
}

void QorLogQueueFileWrite(const std::shared_ptr<TQorLogFile>& file, uint64_t offset,
                          std::string_view bytes) {
  FileWrites().Push(file, offset, bytes);
}

void QorLogSyncFileWrites(const TQorLogFile& file) { FileWrites().Sync(file); }

uint64_t QorLogConsoleEchoDropped() { return ConsoleEchoQueue().Dropped(); }

bool QorLogConsoleEchoDrain(std::chrono::milliseconds limit) {
  return ConsoleEchoQueue().Drain(limit);
}

void QorLogQueueRotation(std::function<void()> job) { RotationQueue().Push(std::move(job)); }

void QorLogWaitForRotations() { RotationQueue().Drain(); }

}  // namespace tarkun
