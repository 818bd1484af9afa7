// THttpServer: the listening socket, the accept thread, the epoll-fed worker pool, the deadline
// timer and the processing of one request. The only file of the engine that calls the
// operating system's socket interface.
//
// Connection ownership: a connection is in fConnections from Push until Close. While it waits in
// the epoll set (Parked) no thread touches it except the timer, which only reads its deadline and
// shuts its socket down under fProcessCS; epoll's one-shot mode hands a ready connection to
// exactly one worker, which owns it until it re-arms or closes it.
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "http/socket_server.h"

namespace tarkun {

namespace {

// A connection that ends reads and drops what the client still sends for this long after its
// last answer, so that closing does not reset the connection before the client read it.
constexpr int64_t kDrainMs = 1000;
// At stop, requests already received are answered for at most this long (the whole stop must
// stay within 30 s).
constexpr int64_t kStopGraceMs = 20000;
constexpr int kStopPollMs = 10;
// Input dropped per wake-up while draining, so that a flooding client cannot hold a worker.
constexpr size_t kDrainPerWake = 262144;
// The timer looks for workers stuck in a long request every step, for connections past their
// deadline every kDeadlineSteps steps.
constexpr int64_t kTimerStepMs = 5;
constexpr int kDeadlineSteps = 5;
// A worker takes up to this many ready connections per wake-up, which saves wake-ups under load.
// When it spends more than kBatchHoldMs on one of them, the timer hands the rest back to the
// queue and lets one more worker poll, so that a slow request holds up neither the connections
// it took nor new ones. A few milliseconds: a big answer's turn (a handler building megabytes, a
// send of kSendPerWake) takes about that long, and the small requests queued behind such turns
// are what a client sees as the server's latency.
constexpr int kWorkerBatch = 16;
constexpr int64_t kBatchHoldMs = 5;
// Reads go no further than the current request needs plus this much (the start of a pipelined
// next request), so that a fast sender cannot make one connection hold more than its request.
constexpr size_t kReadSlack = 16384;
constexpr size_t kReadBuffer = 65536;
// A connection holding less than this of an unfinished request may always read on: the bound on
// all buffered input stops the big senders, not the small requests of everyone else.
constexpr size_t kSmallHold = 65536;
// Pipelined requests are served ahead of the client only while the answers it has not read yet
// stay below this: a client that reads nothing cannot make the server compute answer after
// answer (past the count cap of the settings too).
constexpr size_t kQueuedAnswerBytes = 262144;
// Bytes sent per wake-up at most: a connection with more to send goes back to the epoll set
// behind the others that are ready, so that a few clients fetching big answers cannot keep the
// pollers from everyone else.
constexpr size_t kSendPerWake = 524288;
// Answers up to this size are sent as one piece (head and body together, small pipelined
// answers one after the other); bigger bodies are queued as they are, without a copy.
constexpr size_t kJoinBelow = 65536;
// Pieces handed to the socket in one call.
constexpr int kSendPieces = 16;

// A static answer file that cannot be read.
TARKUN_EXCEPTION(EFOpenError, EQorException);

// Reads a whole file; raises EFOpenError "Cannot open file "<file name>". <system text>" (the
// name without its folders: error pages go to clients, which have no business with the server's
// directory layout).
RawUTF8 ReadStaticFile(const RawUTF8& fileName) {
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&](int error) {
    const size_t slash = fileName.rfind('/');
    const RawUTF8 shown = slash == RawUTF8::npos ? fileName : fileName.substr(slash + 1);
    throw EFOpenError(FormatUTF8("Cannot open file \"%\". %", shown, std::strerror(error)));
  };
  if (fd < 0) fail(errno);
  RawUTF8 content;
  char buffer[65536];
  for (;;) {
    const ssize_t r = read(fd, buffer, sizeof(buffer));
    if (r > 0) {
      content.append(buffer, size_t(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      close(fd);
      fail(error);
    }
  }
  close(fd);
  return content;
}

// Once per process: lifts the soft open-files limit to the hard one (a server facing browsers
// needs far more than the usual 1024 descriptors), and has big blocks (request bodies, answers)
// always mapped on their own, so that their memory goes back to the system when they are freed
// instead of staying in the allocator's arenas after a burst of large requests.
void TuneProcessForServing() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 262144);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
      const rlim_t before = limit.rlim_cur;
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        TSQLLog::Add()->Log(sllInfo, "open files limit raised from % to %", int64_t(before),
                            int64_t(limit.rlim_cur));
        return;
      }
    }
    TSQLLog::Add()->Log(sllInfo, "open files limit: %", int64_t(limit.rlim_cur));
  });
}

void LogEscaped(const char* where, const RawUTF8& className, const char* what) {
  TSQLLog::Add()->Log(sllError, "% % thread: %", className, where, what);
}

}  // namespace

// One client connection (see the ownership rule at the top of the file).
struct THttpConnection {
  THttpConnection(int sock, RawUTF8 remoteIP,
                  std::shared_ptr<const THttpServerGeneric::TCompressRegistry> compress,
                  size_t maxHeader, size_t maxBody)
      : Sock(sock), Compress(std::move(compress)), Parser(&Compress->Compress, maxHeader, maxBody) {
    Parser.Request().RemoteIP = std::move(remoteIP);
  }

  int Sock;
  // The server's registry when the connection was accepted.
  std::shared_ptr<const THttpServerGeneric::TCompressRegistry> Compress;
  THttpRequestParser Parser;
  RawUTF8 In;                      // received bytes not yet consumed by a request
  int64_t Accounted = 0;           // the part of In counted in the server's fBuffered
  std::deque<RawUTF8> Out;         // answers not yet sent, from OutPos of the first piece on
  size_t OutPos = 0;
  size_t OutBytes = 0;             // unsent bytes of Out
  uint32_t QueuedAnswers = 0;      // answers in Out
  int64_t ConnectionID = 0;        // 0 until a keep-alive or big request needs one
  bool RequestStarted = false;     // the header time limit runs from RequestStart
  int64_t RequestStart = 0;
  bool BodyTimed = false;          // the body's rate limit runs from BodyStart
  int64_t BodyStart = 0;
  int64_t LastReceived = 0;
  bool SendTimed = false;          // the answer's rate limit runs from SendStart
  int64_t SendStart = 0;
  int64_t SendBytes = 0;           // sent since SendStart
  int64_t LastSent = 0;
  bool ContinueSent = false;       // "100 Continue" queued for the current request
  bool CloseAfterSend = false;     // the last answer is queued
  bool PeerClosed = false;         // the client sent its end
  bool Draining = false;           // sending side shut down; input is dropped until closing
  std::atomic<bool> Parked{false};
  // Set with Parked: nothing of a request is held and no answer waits to go out.
  std::atomic<bool> Quiet{false};
  std::atomic<bool> TimedOut{false};
  std::atomic<int64_t> Deadline{0};  // steady-clock milliseconds
  // The deadline is the keep-alive limit of a connection with no request begun: it holds only
  // while the connection is really idle (see TimerLoop).
  std::atomic<bool> IdleWait{false};
};

// Connections a worker took from the queue in one wake-up and has not served yet.
struct TWorkerBatch {
  std::mutex Lock;
  THttpConnection* Pending[kWorkerBatch];  // [Next, Count) wait; guarded by Lock
  int Next = 0;
  int Count = 0;
  int64_t ServingSince = 0;  // start of the connection being served, 0 between batches
  int64_t BatchSince = 0;    // start of the batch, 0 between batches
  bool Stuck = false;        // counted in fStuck; guarded by Lock
};

THttpServer::THttpServer(const RawUTF8& port, TNotifyThreadEvent onStart, TNotifyThreadEvent onStop,
                         const RawUTF8& processName, int serverThreadPoolCount,
                         const THttpServerOptions& options)
    : THttpServerGeneric(std::move(onStart), std::move(onStop), processName),
      fSocketTimeOut(options.SocketTimeOutMs),
      fMinTransferRate(options.MinTransferRate == 0 ? 1 : options.MinTransferRate),
      fMaxHeaderSize(options.MaxHeaderSize),
      fMaxBodySize(options.MaxBodySize),
      fMaxBuffered(options.MaxBuffered),
      fMaxQueuedAnswers(options.MaxQueuedAnswers == 0 ? 1 : options.MaxQueuedAnswers) {
  TuneProcessForServing();
  // Bind: "address:port" or a port alone on every IPv4 address.
  RawUTF8 host = "0.0.0.0";
  RawUTF8 service = port;
  const size_t colon = port.rfind(':');
  if (colon != RawUTF8::npos) {
    host = port.substr(0, colon);
    service = port.substr(colon + 1);
  }
  if (service.empty()) service = "80";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (error != 0) {
    throw ECrtSocket(FormatUTF8("Socket % creation error on %:% (%)", "TCP", host, service,
                                error == EAI_SYSTEM ? errno : error));
  }
  fListenSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  error = fListenSock < 0 ? errno : 0;
  if (error == 0) {
    const int on = 1;
    // A restarted server must not wait for the old connections' TIME_WAIT to end.
    setsockopt(fListenSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fListenSock, found->ai_addr, found->ai_addrlen) != 0 ||
        listen(fListenSock, SOMAXCONN) != 0) {
      error = errno;
    }
  }
  freeaddrinfo(found);
  if (error != 0) {
    if (fListenSock >= 0) close(fListenSock);
    fListenSock = -1;
    throw ECrtSocket(FormatUTF8("Socket % creation error on %:% (%)", "TCP", host, service, error));
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  getsockname(fListenSock, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  fBoundPort = ntohs(bound.sin_port);
  fSpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);

  // The pool's queue. Without it every Push fails and the accept thread counts contention.
  fEpoll = epoll_create1(EPOLL_CLOEXEC);
  fWakeUp = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fEpoll >= 0 && fWakeUp >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written it wakes every worker
    ev.data.ptr = nullptr;
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWakeUp, &ev);
  }
  int count = serverThreadPoolCount;
  if (count < 1) count = 1;
  if (count > THREADPOOL_MAXSUBTHREADS) count = THREADPOOL_MAXSUBTHREADS;
  // Pollers: one per CPU (at least two, so that one long request never stops the pool).
  const int cpus = int(std::thread::hardware_concurrency());
  fPollerLimit = options.Pollers > 0 ? options.Pollers : (cpus < 2 ? 2 : cpus);
  if (fPollerLimit > count) fPollerLimit = count;
  fBlockingHandlers = options.BlockingHandlers;
  for (int i = 0; i < count; ++i) {
    fWorkerInfo.push_back(std::make_unique<TQorThread>("worker " + std::to_string(i)));
    fBatches.push_back(std::make_unique<TWorkerBatch>());
  }
  for (int i = 0; i < count; ++i) fWorkers.emplace_back(&THttpServer::WorkerLoop, this, i);
  fTimerThread = std::thread(&THttpServer::TimerLoop, this);
  fAcceptThread = std::thread(&THttpServer::AcceptLoop, this);
}

THttpServer::~THttpServer() {
  // Stop in two steps: first no new connection is taken (the listening socket is closed, so a
  // client gets a refusal rather than silence) while the workers answer every request already
  // received, each answer closing its connection; then the rest is torn down.
  fStopping = true;
  if (fListenSock >= 0) shutdown(fListenSock, SHUT_RDWR);  // wakes accept()
  if (fAcceptThread.joinable()) fAcceptThread.join();
  if (fListenSock >= 0) {
    close(fListenSock);
    fListenSock = -1;
  }
  const int64_t until = GetTickCount64() + kStopGraceMs;
  while (fEpoll >= 0 && !AllQuiet() && GetTickCount64() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
  fTerminated = true;
  {
    std::lock_guard<std::mutex> lock(fTimerLock);
    fTimerWake.notify_all();
  }
  if (fTimerThread.joinable()) fTimerThread.join();
  if (fWakeUp >= 0) {
    const uint64_t one = 1;
    if (write(fWakeUp, &one, sizeof(one)) < 0) {
      // Workers still leave at their next event; nothing else to do here.
    }
  }
  {
    std::lock_guard<std::mutex> lock(fPoolLock);
    fPoolWake.notify_all();
  }
  for (auto& worker : fWorkers) {
    if (worker.joinable()) worker.join();
  }
  {
    std::lock_guard<std::mutex> lock(fProcessCS);
    for (auto& [c, owned] : fConnections) close(c->Sock);
    fConnections.clear();
  }
  if (fEpoll >= 0) close(fEpoll);
  if (fWakeUp >= 0) close(fWakeUp);
  if (fListenSock >= 0) close(fListenSock);
  if (fSpareDescriptor >= 0) close(fSpareDescriptor);
}

bool THttpServer::AllQuiet() {
  std::lock_guard<std::mutex> lock(fProcessCS);
  for (auto& [c, owned] : fConnections) {
    if (!c->Parked.load(std::memory_order_acquire)) return false;  // a worker serves it
    if (c->Draining || c->TimedOut) continue;                       // its last answer is out
    if (!c->Quiet.load(std::memory_order_relaxed)) return false;
    // A request the client sent may still sit in the socket, not read yet.
    int pending = 0;
    if (ioctl(c->Sock, FIONREAD, &pending) == 0 && pending > 0) return false;
  }
  return true;
}

RawUTF8 THttpServer::GetAPIVersion() const { return FormatUTF8("%.%", "POSIX sockets", 2); }

bool THttpServer::Push(int socket, RawUTF8 remoteIP) {
  if (fEpoll < 0 || fTerminated) return false;
  auto owned = std::make_unique<THttpConnection>(socket, std::move(remoteIP), CompressRegistry(),
                                                 fMaxHeaderSize, fMaxBodySize);
  THttpConnection* c = owned.get();
  c->Parser.SetDecodeBudget(&fBuffered, int64_t(fMaxBuffered));
  c->RequestStarted = true;
  c->RequestStart = GetTickCount64();
  c->Deadline = c->RequestStart + fHeaderRetrieveAbortDelay;
  c->Parked = true;
  {
    std::lock_guard<std::mutex> lock(fProcessCS);
    fConnections.emplace(c, std::move(owned));
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = c;
  if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, socket, &ev) != 0) {
    std::lock_guard<std::mutex> lock(fProcessCS);
    fConnections.erase(c);  // the caller still owns the socket
    return false;
  }
  return true;
}

void THttpServer::AcceptLoop() {
  NotifyThreadStart(&fAcceptThreadInfo);
  while (!fStopping) {
    // Whatever goes wrong with one connection, the server goes on accepting the next.
    try {
      AcceptOne();
    } catch (const std::exception& e) {
      LogEscaped("accept", ClassName(), e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (...) {
      LogEscaped("accept", ClassName(), "unknown exception");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  NotifyThreadTerminate(&fAcceptThreadInfo);
}

void THttpServer::AcceptOne() {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  const int s = accept4(fListenSock, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    if (fStopping) return;
    if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors: the spare one makes room to take the waiting client and close it at
      // once, which tells it more than a backlog that never moves.
      if (fSpareDescriptor < 0) fSpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fSpareDescriptor >= 0) {
        close(fSpareDescriptor);
        fSpareDescriptor = -1;
        const int dropped = accept4(fListenSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) {
          close(dropped);
          const uint32_t n = ++fDescriptorShortageCount;
          if ((n & (n - 1)) == 0) {  // 1, 2, 4, 8...: enough to notice, never a flood
            TSQLLog::Add()->Log(sllWarning, "% out of descriptors: % connections closed unserved",
                                ClassName(), int64_t(n));
          }
        }
        fSpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      sched_yield();
    }
    return;
  }
  // The socket is closed on every way out unless the pool took it.
  struct TOwned {
    int Sock;
    ~TOwned() {
      if (Sock >= 0) {
        shutdown(Sock, SHUT_RDWR);
        close(Sock);
      }
    }
  } owned{s};
  if (fTerminated) return;
  OnConnect();
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  const RawUTF8 remoteIP = PeerAddressToText(&peer, peerLength);
  if (Push(s, remoteIP)) {
    owned.Sock = -1;
    return;
  }
  for (int retry = 0; retry < 1500 && !fTerminated; ++retry) {
    ++fThreadPoolContentionCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Push(s, remoteIP)) {
      owned.Sock = -1;
      return;
    }
  }
  ++fThreadPoolContentionAbortCount;
  TSQLLog::Add()->Log(sllWarning, "% refused a connection from %: the pool is not taking any",
                      ClassName(), remoteIP);
}

void THttpServer::WorkerLoop(int index) {
  TQorThread& thread = *fWorkerInfo[size_t(index)];
  ++fSubThreadCount;
  TWorkerBatch& batch = *fBatches[size_t(index)];
  epoll_event events[kWorkerBatch];
  bool stop = false;
  bool polling = false;
  while (!stop && !fTerminated && fEpoll >= 0) {
    try {
      if (!polling) {
        std::unique_lock<std::mutex> lock(fPoolLock);
        fPoolWake.wait(lock, [&] { return fTerminated || fPollers < fPollerLimit + fStuck; });
        if (fTerminated) break;
        ++fPollers;
        polling = true;
      }
      const int n = epoll_wait(fEpoll, events, fBlockingHandlers ? 1 : kWorkerBatch, -1);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (fBlockingHandlers) {
        {
          std::lock_guard<std::mutex> lock(fPoolLock);
          --fPollers;
          polling = false;
        }
        fPoolWake.notify_one();
      }
      {
        std::lock_guard<std::mutex> lock(batch.Lock);
        batch.Next = batch.Count = 0;
        batch.BatchSince = GetTickCount64();
        // Connections with a request to read go first, those only waiting to send the rest of
        // an answer after them: a few clients fetching big answers then delay the small
        // requests of everyone else by at most their turns of this batch's reads.
        for (int pass = 0; pass < 2; ++pass)
          for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
              if (pass == 0) stop = true;  // shutdown
            } else if (((events[i].events & EPOLLOUT) != 0) == (pass == 1)) {
              batch.Pending[batch.Count++] = static_cast<THttpConnection*>(events[i].data.ptr);
            }
          }
      }
      for (;;) {
        THttpConnection* c;
        {
          std::lock_guard<std::mutex> lock(batch.Lock);
          if (batch.Stuck) {  // the long request is over
            batch.Stuck = false;
            --fStuck;
          }
          if (batch.Next >= batch.Count) {
            batch.ServingSince = 0;
            batch.BatchSince = 0;
            break;
          }
          c = batch.Pending[batch.Next++];
          batch.ServingSince = GetTickCount64();
        }
        // Reads the release store of Rearm (or Push): what the previous owner wrote is visible.
        c->Parked.exchange(false, std::memory_order_acquire);
        if (stop || fTerminated) {
          Close(c);
          continue;
        }
        try {
          Serve(*c, thread);
        } catch (const std::exception& e) {
          // A failing connection ends alone; the worker goes on serving the others.
          LogEscaped("worker", ClassName(), e.what());
          Close(c);
        } catch (...) {
          LogEscaped("worker", ClassName(), "unknown exception");
          Close(c);
        }
      }
      // A worker that was let in while another was stuck steps down once that one is back.
      if (polling && fPollers > fPollerLimit + fStuck) {
        std::lock_guard<std::mutex> lock(fPoolLock);
        if (fPollers > fPollerLimit + fStuck) {
          --fPollers;
          polling = false;
        }
      }
    } catch (const std::exception& e) {
      LogEscaped("worker", ClassName(), e.what());
    } catch (...) {
      LogEscaped("worker", ClassName(), "unknown exception");
    }
  }
  if (polling) {
    std::lock_guard<std::mutex> lock(fPoolLock);
    --fPollers;
  }
  NotifyThreadTerminate(&thread);
  --fSubThreadCount;
}

void THttpServer::TimerLoop() {
  std::unique_lock<std::mutex> timerLock(fTimerLock);
  int step = 0;
  while (!fTerminated) {
    fTimerWake.wait_for(timerLock, std::chrono::milliseconds(kTimerStepMs));
    if (fTerminated) break;
    try {
      const int64_t now = GetTickCount64();
      if (++step >= kDeadlineSteps) {
        step = 0;
        std::lock_guard<std::mutex> lock(fProcessCS);
        for (auto& [c, owned] : fConnections) {
          // Shutting the socket down makes epoll hand the connection to a worker, which sees the
          // flag and closes it; the timer itself never frees a connection.
          if (!c->Parked || now <= c->Deadline || c->TimedOut) continue;
          // A keep-alive connection whose next request has arrived is no longer idle: it waits
          // for a free worker, and the header limit starts when one takes it. Cutting it here
          // would drop a request the client already sent.
          char next;
          if (c->IdleWait && recv(c->Sock, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
          if (!c->TimedOut.exchange(true)) shutdown(c->Sock, SHUT_RDWR);
        }
      }
      // Connections waiting behind a slow request go back to the queue (outside fProcessCS:
      // a failed re-arm closes the connection, which takes that lock).
      for (auto& batch : fBatches) {
        THttpConnection* waiting[kWorkerBatch];
        int count = 0;
        bool newlyStuck = false;
        {
          std::lock_guard<std::mutex> lock(batch->Lock);
          if (batch->ServingSince != 0 && now - batch->ServingSince <= kBatchHoldMs &&
              now - batch->BatchSince > kBatchHoldMs) {
            // Many short turns add up too (big answers being sent, say): the connections
            // still waiting go back to the queue, where an idle poller takes them.
            while (batch->Next < batch->Count) waiting[count++] = batch->Pending[--batch->Count];
          } else if (batch->ServingSince != 0 && now - batch->ServingSince > kBatchHoldMs) {
            while (batch->Next < batch->Count) waiting[count++] = batch->Pending[--batch->Count];
            if (!batch->Stuck) {
              batch->Stuck = true;
              ++fStuck;
              newlyStuck = true;
            }
          }
        }
        if (newlyStuck) {  // a sleeping worker polls in its place
          std::lock_guard<std::mutex> lock(fPoolLock);
          fPoolWake.notify_one();
        }
        for (int i = 0; i < count; ++i) {
          waiting[i]->Parked.exchange(false, std::memory_order_acquire);
          // Handed back as it was taken: a connection waiting to send waits for writability.
          Rearm(*waiting[i], waiting[i]->OutBytes > 0);
        }
      }
    } catch (const std::exception& e) {
      LogEscaped("timer", ClassName(), e.what());
    } catch (...) {
      LogEscaped("timer", ClassName(), "unknown exception");
    }
  }
}

void THttpServer::Close(THttpConnection* c) {
  std::unique_ptr<THttpConnection> owned;  // freed on the way out, outside the lock
  {
    std::lock_guard<std::mutex> lock(fProcessCS);
    auto found = fConnections.find(c);
    if (found == fConnections.end()) return;
    owned = std::move(found->second);
    fConnections.erase(found);
  }
  fBuffered -= c->Accounted;
  const int sock = c->Sock;
  // The connection is gone whatever a descendant's hook does.
  try {
    OnDisconnect();
  } catch (const std::exception& e) {
    LogEscaped("disconnect", ClassName(), e.what());
  } catch (...) {
    LogEscaped("disconnect", ClassName(), "unknown exception");
  }
  close(sock);
}

void THttpServer::Account(THttpConnection& c) {
  const int64_t held = int64_t(c.In.size());
  fBuffered += held - c.Accounted;
  c.Accounted = held;
}

bool THttpServer::Rearm(THttpConnection& c, bool writable) {
  const int sock = c.Sock;
  epoll_event ev{};
  // Waiting to send, a half-closed peer would keep the input side ready for ever: only
  // writability (and errors, always reported) wakes such a connection.
  ev.events = (writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  ev.data.ptr = &c;
  // The release pairs with the acquire of the worker that takes the connection next: all that
  // was written to it here is visible there. From the store on, another worker may own the
  // connection: nothing of it is touched after a successful re-arm.
  c.Quiet.store(!writable && c.In.empty() && c.OutBytes == 0, std::memory_order_relaxed);
  c.Parked.store(true, std::memory_order_release);
  if (epoll_ctl(fEpoll, EPOLL_CTL_MOD, sock, &ev) == 0) return true;
  c.Parked = false;
  Close(&c);
  return false;
}

void THttpServer::QueueOut(THttpConnection& c, RawUTF8 bytes) {
  if (bytes.empty()) return;
  c.OutBytes += bytes.size();
  if (!c.Out.empty() && bytes.size() < kJoinBelow && c.Out.back().size() < kJoinBelow) {
    c.Out.back() += bytes;  // OutPos stays valid: appending moves nothing already queued
  } else {
    c.Out.push_back(std::move(bytes));
  }
}

bool THttpServer::Flush(THttpConnection& c) {
  size_t sent = 0;
  bool ok = true;
  while (c.OutBytes > 0 && sent < kSendPerWake) {
    iovec pieces[kSendPieces];
    int count = 0;
    size_t room = kSendPerWake - sent;
    for (size_t i = 0; i < c.Out.size() && count < kSendPieces && room > 0; ++i) {
      const size_t skip = i == 0 ? c.OutPos : 0;
      const size_t length = std::min(c.Out[i].size() - skip, room);
      pieces[count].iov_base = const_cast<char*>(c.Out[i].data() + skip);
      pieces[count].iov_len = length;
      ++count;
      room -= length;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = size_t(count);
    const ssize_t r = sendmsg(c.Sock, &message, MSG_NOSIGNAL);
    if (r > 0) {
      sent += size_t(r);
      c.OutBytes -= size_t(r);
      size_t done = size_t(r);
      // Sent pieces are freed at once: a big body's memory goes back before the rest is sent.
      while (done > 0) {
        const size_t left = c.Out.front().size() - c.OutPos;
        if (done < left) {
          c.OutPos += done;
          break;
        }
        done -= left;
        c.Out.pop_front();
        c.OutPos = 0;
      }
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      ok = false;
      break;
    }
  }
  fBytesOut += int64_t(sent);
  if (c.SendTimed) {
    c.SendBytes += int64_t(sent);
    if (sent > 0) c.LastSent = GetTickCount64();
  }
  if (c.OutBytes == 0) {
    c.Out.clear();
    c.OutPos = 0;
    c.QueuedAnswers = 0;
    c.SendTimed = false;
  }
  return ok;
}

void THttpServer::Reject(THttpConnection& c, uint32_t status, std::string_view reason,
                         std::string_view why) {
  TSQLLog::Add()->Log(sllHTTP, "% refused a request from %: %", ClassName(),
                      c.Parser.Request().RemoteIP, why);
  THttpServerSocket closing;  // answered as HTTP/1.0: the connection ends here
  const RawUTF8 page = HttpErrorPage(ClassName(), status, why, fServerName, reason);
  QueueOut(c, BuildHttpAnswer(closing, status, "", fServerName, nullptr,
                              "text/html; charset=utf-8", page));
  ++c.QueuedAnswers;
  c.CloseAfterSend = true;
  RawUTF8().swap(c.In);  // the room of a refused body goes back at once, not at the close
  Account(c);
}

bool THttpServer::Drain(THttpConnection& c) {
  if (!c.Draining) {
    shutdown(c.Sock, SHUT_WR);
    c.Draining = true;
    RawUTF8().swap(c.In);
    Account(c);
    c.IdleWait = false;
    c.Deadline = GetTickCount64() + kDrainMs;
  }
  char buffer[kReadBuffer];
  size_t dropped = 0;
  while (dropped < kDrainPerWake) {
    const ssize_t r = recv(c.Sock, buffer, sizeof(buffer), 0);
    if (r > 0) {
      fBytesIn += r;
      dropped += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {  // the peer's end, or a reset: nothing more to wait for
      Close(&c);
      return false;
    }
  }
  Rearm(c);
  return false;
}

bool THttpServer::Serve(THttpConnection& c, TQorThread& thread) {
  if (c.TimedOut) {
    Close(&c);
    return false;
  }
  if (c.Draining) return Drain(c);
  // A read that returned less than it asked for most likely emptied the socket: waiting in the
  // epoll set then saves a read that would only say "nothing more" (a level-triggered set reports
  // at once whatever arrived meanwhile).
  bool mayHaveMore = true;
  for (;;) {
    // 1. A request already received is served, as long as the client reads its answers.
    if (!c.CloseAfterSend && !c.In.empty() &&
        (c.OutBytes == 0 ||
         (c.QueuedAnswers < fMaxQueuedAnswers && c.OutBytes < kQueuedAnswerBytes))) {
      const THttpParseResult result = c.Parser.Parse(c.In);
      switch (result) {
        case hprIncomplete:
          if (c.Parser.HeadersComplete() && c.Parser.Request().ExpectContinue &&
              !c.ContinueSent) {
            c.ContinueSent = true;
            QueueOut(c, "HTTP/1.1 100 Continue\r\n\r\n");
          }
          break;
        case hprHeaderTooLarge:
          Reject(c, 431, "Request Header Fields Too Large",
                 FormatUTF8("header block larger than % bytes", int64_t(fMaxHeaderSize)));
          continue;
        case hprBodyTooLarge:
          Reject(c, 413, "Payload Too Large",
                 FormatUTF8("body larger than % bytes", int64_t(fMaxBodySize)));
          continue;
        case hprInvalid:
          Reject(c, 400, "", "malformed request");
          continue;
        case hprNotImplemented:
          Reject(c, 501, "Not Implemented", "transfer coding not supported");
          continue;
        case hprNoRoom:
          Reject(c, 503, "", "too much request data held by all connections");
          continue;
        case hprComplete: {
          THttpServerSocket& request = c.Parser.Request();
          const bool keepAlive = request.KeepAliveClient;
          // Requests that end their connection run as connection 0; a connection that stays (or
          // carries a big body) gets its own number for all its requests.
          if (c.ConnectionID == 0 && (keepAlive || request.ContentLength > THREADPOOL_BIGBODYSIZE)) {
            c.ConnectionID = NextConnectionID();
          }
          THttpAnswer answer = Process(request, c.ConnectionID, &thread, c.Compress.get());
          if (answer.Head.empty()) {  // shutting down
            Close(&c);
            return false;
          }
          if (fStopping && keepAlive) {
            // The client must not send another request on a connection about to close.
            const size_t at = answer.Head.find("Connection: Keep-Alive\r\n");
            if (at != RawUTF8::npos) answer.Head.replace(at, 24, "Connection: close\r\n");
            c.CloseAfterSend = true;
          }
          if (answer.Body.size() < kJoinBelow) {
            answer.Head += answer.Body;
            QueueOut(c, std::move(answer.Head));
          } else {
            QueueOut(c, std::move(answer.Head));
            QueueOut(c, std::move(answer.Body));
          }
          ++c.QueuedAnswers;
          c.In.erase(0, c.Parser.Consumed());
          // A big body's room is given back, not kept for the life of the connection.
          if (c.In.capacity() > kReadBuffer + kReadSlack && c.In.size() < kReadBuffer) {
            RawUTF8(c.In).swap(c.In);
          }
          Account(c);
          c.Parser.Reset();
          c.ContinueSent = false;
          c.BodyTimed = false;
          if (!keepAlive) c.CloseAfterSend = true;
          c.RequestStarted = !c.In.empty();
          c.RequestStart = GetTickCount64();
          continue;
        }
      }
    }
    // 2. Answers go out before anything more is read.
    if (c.OutBytes > 0) {
      if (!Flush(c)) {
        Close(&c);
        return false;
      }
      if (c.OutBytes > 0) {
        const int64_t now = GetTickCount64();
        if (!c.SendTimed) {
          c.SendTimed = true;
          c.SendStart = c.LastSent = now;
          c.SendBytes = 0;
        }
        c.IdleWait = false;
        c.Deadline = std::min(c.LastSent + fSocketTimeOut,
                              c.SendStart + fSocketTimeOut + c.SendBytes * 1000 / fMinTransferRate);
        return Rearm(c, true);
      }
      continue;
    }
    if (c.CloseAfterSend) return Drain(c);
    // 3. Nothing to send and no complete request: read on.
    if (c.PeerClosed) {  // what the client sent before its end is served; the rest never comes
      Close(&c);
      return false;
    }
    if (mayHaveMore) {
      size_t want = kReadBuffer;
      const size_t needed = c.Parser.BytesWanted(c.In.size());
      if (needed > 0 && needed + kReadSlack < want) want = needed + kReadSlack;
      if (c.In.size() >= kSmallHold && fBuffered + int64_t(want) > int64_t(fMaxBuffered)) {
        Reject(c, 503, "", "too much request data held by all connections");
        continue;
      }
      char buffer[kReadBuffer];
      const ssize_t r = recv(c.Sock, buffer, want, 0);
      if (r > 0) {
        mayHaveMore = size_t(r) == want;
        fBytesIn += r;
        // A body of known length gets its room at once rather than by doublings (pages are
        // only taken as the bytes arrive).
        if (c.Parser.HeadersComplete() && needed > kReadBuffer &&
            c.In.capacity() < c.In.size() + needed) {
          c.In.reserve(c.In.size() + needed);
        }
        c.In.append(buffer, size_t(r));
        Account(c);
        c.LastReceived = GetTickCount64();
        if (!c.RequestStarted) {
          c.RequestStarted = true;
          c.RequestStart = c.LastReceived;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        c.PeerClosed = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Close(&c);
        return false;
      }
    }
    // Nothing more for now: wait in the epoll set under the deadline of what is awaited.
    const int64_t now = GetTickCount64();
    c.IdleWait = !c.RequestStarted;
    if (!c.RequestStarted) {
      c.Deadline = now + fServerKeepAliveTimeOut;
    } else if (!c.Parser.HeadersComplete()) {
      c.Deadline = c.RequestStart + fHeaderRetrieveAbortDelay;  // the whole block, not per byte
    } else {
      if (!c.BodyTimed) {
        c.BodyTimed = true;
        c.BodyStart = c.LastReceived = now;
      }
      // Every byte may restart the stall limit, but the body as a whole must also keep the
      // minimum rate once the grace is over: a trickle is cut.
      const int64_t received = int64_t(c.In.size() - c.Parser.BodyStart());
      c.Deadline = std::min(c.LastReceived + fSocketTimeOut,
                            c.BodyStart + fSocketTimeOut + received * 1000 / fMinTransferRate);
    }
    if (now > c.Deadline) {
      Close(&c);  // too slow: no answer
      return false;
    }
    return Rearm(c);
  }
}

THttpAnswer THttpServer::Process(THttpServerSocket& request, int64_t connectionID, TQorThread* thread,
                             const TCompressRegistry* compress) {
  if (fTerminated) return {};
  THttpServerRequest ctxt(this, connectionID, thread);
  ctxt.Prepare(request.URL, request.Method, request.HeadersText(), std::move(request.Content),
               request.ContentType);
  uint32_t status;
  RawUTF8 errorText;
  try {
    status = Request(ctxt);
  } catch (const std::exception& e) {
    status = 500;
    errorText = ExceptionErrorText(e);
  } catch (...) {
    status = 500;
    errorText = "Exception: unknown exception";
  }
  RawUTF8 contentType = std::move(ctxt.OutContentType());
  RawUTF8 content = std::move(ctxt.OutContent());
  RawUTF8 customHeaders = std::move(ctxt.OutCustomHeaders());
  if (errorText.empty() && contentType == HTTP_RESP_STATICFILE && !content.empty()) {
    try {
      content = ReadStaticFile(content);
      // The file's type comes from a Content-Type line of the custom headers, which is removed.
      RawUTF8 kept;
      contentType.clear();
      bool found = false;
      size_t p = 0;
      while (p < customHeaders.size()) {
        size_t e = customHeaders.find_first_of("\r\n", p);
        if (e == RawUTF8::npos) e = customHeaders.size();
        std::string_view line(customHeaders.data() + p, e - p);
        if (!found && IdemPChar(line, "CONTENT-TYPE:")) {
          found = true;
          line.remove_prefix(13);
          while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
          contentType.assign(line);
        } else if (!line.empty()) {
          if (!kept.empty()) kept += "\r\n";
          kept += line;
        }
        p = e + 1;
      }
      customHeaders = std::move(kept);
    } catch (const std::exception& e) {
      TSQLLog::Add()->Log(sllWarning, "% static file %: %", ClassName(), content, e.what());
      status = 404;
      errorText = ExceptionErrorText(e);
    }
  }
  if (contentType == HTTP_RESP_NORESPONSE) contentType.clear();
  if (status < 200) status = 404;
  if (!errorText.empty()) {
    customHeaders.clear();
    contentType = "text/html; charset=utf-8";
    content = HttpErrorPage(ClassName(), status, errorText, fServerName);
  }
  return BuildHttpAnswerParts(request, status, customHeaders, fServerName, compress, contentType,
                              std::move(content));
}

}  // namespace tarkun
