// Load generator for the whole server, and for what it is compared with, over loopback.
//
// HTTP modes keep --connections keep-alive connections spread over --threads threads, each
// thread an epoll loop, one request in flight per connection, for --duration seconds.
// Signed modes log on first as a browser client does (GET root/auth?UserName= for the nonce,
// then the proof over root, nonce, client nonce, logon name and password hash), one session per
// connection; every request then carries a session_signature computed right before it is sent,
// inside the measured loop.
//
//   get      signed GET root/People/<random id in 1..--rows>
//   post     signed POST root/People with a new row (the server picks the ID)
//   list     signed GET root/People?select=*&results=100&startIndex=<--start-index, or random>
//   search   signed POST root/Calculator.SearchPeople with a random 3-hex-digit stub
//   mixed    signed reads, writes, lists and, now and then, a logout and a new logon
//   peer-get unsigned GET /People/<random id>
//   peer-post unsigned POST /People with a new row carrying its own ID (from --id-base up)
//   fetch    log on, GET the signed --url once and print the body (for root/Stat and the like)
//
// MariaDB modes run the same work on the database alone over Connector/C, one blocking
// connection per thread (--connections threads): db-select (prepared point select by ID, the
// row written as JSON), db-insert (prepared single-row INSERT, IDs from --id-base up) and
// db-list (a page of 100 rows at --start-index, or a random one, written as a JSON array).
//
// The result is one line of "name=value" pairs: requests, rps, p50_us, p99_us, max_us,
// non2xx (with the statuses), errors (requests lost to a reset or a close before the whole
// answer), refused (connections not accepted) and, with --acked FILE, the IDs that
// successful writes reported are written to FILE, one a line; with --timeline FILE, one line
// per tenth of a second: wall-clock milliseconds, 2xx answers, other answers, requests lost,
// connections refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_mariadb.h"
#include "core/core.h"
#include "orm/orm.h"

namespace {

using tarkun::crc32zlib;
using tarkun::bench::AppendJSONString;

// Command-line settings with their defaults. ParseOptions fills and checks them, and main passes
// the result by reference to every thread. TLoadThread keeps only a reference, so the options must
// outlive the threads, which main's const copy does.
struct TOptions {
  std::string Mode = "get";
  std::string Host = "127.0.0.1";
  int Port = 0;
  int Connections = 64;
  int Threads = 2;
  double Duration = 10;
  std::string Root = "root";
  std::string User = "Zuvologin";
  std::string Password = "plimtoq";
  std::string HashPrefix = "quib";
  int64_t Rows = 10000;
  int64_t StartIndex = -1;  // -1: random page start within --rows
  int64_t IdBase = 0;
  std::string Url = "root/TimeStamp";
  std::string Acked;
  std::string Timeline;
  int LogoutEvery = 50;  // mixed mode: one request in this many is a logout (then a new logon)
  std::string DbUser = "test", DbPassword = "zorp8", DbName = "test";
};

// Monotonic nanoseconds, used for latencies, the measured span and signature timestamps. Stepping
// the wall clock does not move it, unlike Tenth, which reads the realtime clock so the timeline
// lines up with wall-clock time.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Always eight lowercase, zero-padded hex digits, e.g. 255 gives "000000ff". The session signature
// joins three of these, so the fixed width matters.
std::string Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

// The member "result" of a JSON answer when it is a string.
std::string ResultText(const std::string& body) {
  // A plain text search, not a JSON parse. start skips the 10 characters of "result":" and the
  // value ends at the next quote, e.g. {"result":"abc"} gives "abc". A missing member or an
  // unterminated value gives "".
  const size_t p = body.find("\"result\":\"");
  if (p == std::string::npos) return "";
  const size_t start = p + 10;
  const size_t end = body.find('"', start);
  return end == std::string::npos ? "" : body.substr(start, end - start);
}

// Per-thread tallies, merged at the end.
struct TStats {
  // Measured 2xx answers. Logons count here only in mixed mode (see Receive).
  int64_t Ok = 0;
  int64_t Errors = 0;   // requests lost: resets and closes before the whole answer came
  int64_t Refused = 0;  // connections the server did not accept
  // Non-2xx answers by status. It also holds failed logon answers that arrive while measuring,
  // which carry no latency.
  std::map<int, int64_t> Non2xx;
  std::map<std::string, int64_t> Non2xxByKind;  // "kind:status"
  // One entry per answer passed to Add, in microseconds, clamped to fit 32 bits. main sorts the
  // merged list for its percentiles.
  std::vector<uint32_t> LatencyUs;
  // IDs of successful writes: parsed from Location headers over HTTP, or the bound ID for database
  // inserts.
  std::vector<int64_t> Acked;
  // Outcomes by tenth of a second of wall-clock time: ok, non-2xx, lost, refused.
  std::map<int64_t, std::array<int64_t, 4>> Timeline;
  // Wall-clock time in tenths of a second: 12.345 s gives 123. main writes each key times 100, so
  // that key appears as 12300 ms.
  static int64_t Tenth() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 10 + ts.tv_nsec / 100000000;
  }
  // Slot 2 of a timeline entry counts lost requests.
  void Error() {
    ++Errors;
    ++Timeline[Tenth()][2];
  }
  // Slot 3 counts connections that were refused.
  void Refusal() {
    ++Refused;
    ++Timeline[Tenth()][3];
  }
  // Sums counters key by key, so the same tenth reported by several threads adds up. Latencies and
  // acked IDs are appended; their order does not matter, since main sorts the latencies.
  void Merge(const TStats& other) {
    for (auto& [t, v] : other.Timeline)
      for (int k = 0; k < 4; ++k) Timeline[t][k] += v[k];
    Ok += other.Ok;
    Errors += other.Errors;
    Refused += other.Refused;
    for (auto& [status, n] : other.Non2xx) Non2xx[status] += n;
    for (auto& [key, n] : other.Non2xxByKind) Non2xxByKind[key] += n;
    LatencyUs.insert(LatencyUs.end(), other.LatencyUs.begin(), other.LatencyUs.end());
    Acked.insert(Acked.end(), other.Acked.begin(), other.Acked.end());
  }
  // Latency runs from the request's start to now. A 2xx status goes to Ok and timeline slot 0; any
  // other status goes to Non2xx and slot 1. Non2xxByKind is filled by the caller, not here.
  void Add(int status, int64_t startNs) {
    LatencyUs.push_back(uint32_t(std::min<int64_t>((NowNs() - startNs) / 1000, UINT32_MAX)));
    const bool ok = status >= 200 && status < 300;
    if (ok)
      ++Ok;
    else
      ++Non2xx[status];
    ++Timeline[Tenth()][ok ? 0 : 1];
  }
};

// The order of these values must match the names in KindName, which indexes its array by the
// enum's integer value.
enum class TKind { AuthNonce, AuthProof, Logout, Get, Post, List, Search, PeerGet, PeerPost, Fetch };

// Used for the "kind:status" keys reported on stderr.
std::string KindName(TKind kind) {
  static const char* names[] = {"nonce", "proof", "logout", "get", "post",
                                "list",  "search", "peer-get", "peer-post", "fetch"};
  return names[int(kind)];
}

// One keep-alive connection and the session it signs with.
struct TConn {
  // -1 means no socket. Run's retry loop reconnects any connection in that state.
  int Fd = -1;
  // The whole request being sent; OutPos counts the bytes already accepted by send.
  std::string Out;
  size_t OutPos = 0;
  // Received bytes not yet consumed by Parse. Connect clears it so a partial answer from an old
  // socket is never reused.
  std::string In;
  TKind Kind = TKind::Get;
  int64_t StartNs = 0;
  // True from Next until a complete answer is parsed. Drop counts a lost request only when this is
  // set.
  bool Busy = false;
  // session
  uint32_t SessionID = 0;
  // Derived in Receive from the logon salt and the password hash; it seeds every signature on this
  // connection.
  uint32_t Key = 0;
  std::string Nonce, ClientNonce, PasswordHash;
};

// Drives its share of connections from a single epoll loop on one thread. Stats and FetchedBody
// are read by main only after the thread is joined; the other state shared across threads is the
// atomics passed in.
class TLoadThread {
 public:
  TLoadThread(const TOptions& options, int connections, std::atomic<int64_t>& nextId,
              std::atomic<bool>& measuring, std::atomic<bool>& stop, uint32_t seed)
      : fOpt(options), fNextId(nextId), fMeasuring(measuring), fStop(stop), fRandom(seed) {
    // New connections start with Fd -1 and no session.
    fConns.resize(connections);
    // Computed once per thread; both the logon proof and the session key use it.
    fPasswordHash = tarkun::SHA256(fOpt.HashPrefix + fOpt.Password);
  }

  // Runs until `stop`; `ready` counts connections that have logged on.
  void Run(std::atomic<int>& ready) {
    fEpoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fConns.size(); ++i) {
      // A connection that fails here keeps Fd -1 and is retried in the loop below. Signed modes
      // begin with the nonce request, peer modes with their work.
      if (Connect(i)) Next(i, FirstKind());
    }
    epoll_event events[64];
    while (!fStop.load(std::memory_order_relaxed)) {
      // The 50 ms timeout lets the loop notice stop and retry lost connections even when no events
      // arrive.
      const int n = epoll_wait(fEpoll, events, 64, 50);
      for (int e = 0; e < n; ++e) {
        // The index stored by Connect and Flush when the socket was registered.
        const size_t i = events[e].data.u64;
        // EPOLLOUT is registered only while a send is incomplete. Flushing comes before receiving,
        // so the request is completed first.
        if (events[e].events & EPOLLOUT) Flush(i);
        // Hang-ups and errors also go to Receive, whose recv then returns 0 or an error and drops
        // the connection.
        if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Receive(i, ready);
      }
      // Connections lost and not yet replaced (the server refused or was away) retry here.
      for (size_t i = 0; i < fConns.size(); ++i)
        if (fConns[i].Fd < 0 && Connect(i)) Next(i, fConns[i].SessionID || Peer() ? Work() : TKind::AuthNonce);
    }
    // Sockets still open when stop is seen are closed without being counted as errors.
    for (auto& c : fConns)
      if (c.Fd >= 0) close(c.Fd);
    close(fEpoll);
  }

  TStats Stats;
  std::string FetchedBody;

 private:
  bool Peer() const { return fOpt.Mode == "peer-get" || fOpt.Mode == "peer-post"; }
  // Signed modes must obtain a nonce before any work; peer modes need no session.
  TKind FirstKind() const { return Peer() ? Work() : TKind::AuthNonce; }

  // Maps the mode to a request kind. Mixed mode (and anything not listed) returns Get, which Next
  // then replaces with a random draw.
  TKind Work() const {
    const std::string& m = fOpt.Mode;
    if (m == "get") return TKind::Get;
    if (m == "post") return TKind::Post;
    if (m == "list") return TKind::List;
    if (m == "search") return TKind::Search;
    if (m == "peer-get") return TKind::PeerGet;
    if (m == "peer-post") return TKind::PeerPost;
    if (m == "fetch") return TKind::Fetch;
    return TKind::Get;  // mixed: chosen in Next
  }

  bool Connect(size_t i) {
    TConn& c = fConns[i];
    c.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fOpt.Port));
    inet_pton(AF_INET, fOpt.Host.c_str(), &a.sin_addr);
    // A blocking connect keeps this simple; on loopback it returns at once.
    if (connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      // On failure the socket is closed and a refusal is counted, but only while measuring. The 10
      // ms sleep throttles retries, at the cost of stalling this thread's whole loop.
      close(c.Fd);
      c.Fd = -1;
      if (fMeasuring) Stats.Refusal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }
    // Disables Nagle's algorithm so small requests leave at once instead of waiting to be
    // coalesced.
    const int one = 1;
    setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Set after the blocking connect, so sends and receives from here on never block.
    fcntl(c.Fd, F_SETFL, fcntl(c.Fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    // Registered for reading only; Flush adds EPOLLOUT when a send cannot finish.
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, c.Fd, &ev);
    c.In.clear();
    c.Busy = false;
    return true;
  }

  // An orderly close after an answer arrives with Busy false and is not counted. The session
  // fields survive, so a reconnect can resume signed work.
  void Drop(size_t i, bool error) {
    TConn& c = fConns[i];
    if (error && fMeasuring && c.Busy) Stats.Error();
    epoll_ctl(fEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
    close(c.Fd);
    c.Fd = -1;
    c.Busy = false;
  }

  // The URL signed for the connection's session, as sent (with its leading slash).
  std::string Signed(TConn& c, const std::string& url) {
    // Milliseconds of the monotonic clock shifted right by 8, i.e. in 256 ms units, as eight hex
    // digits. For example, 5,120,000,000 ns is 5120 ms, which gives 20 and "00000014".
    const std::string ts = Hex8(uint32_t(uint64_t(NowNs() / 1000000) >> 8));
    // Chained CRC: first over the timestamp text, starting from the session key, then over the URL
    // without its leading slash.
    const uint32_t sig = crc32zlib(crc32zlib(c.Key, ts), url);
    // The signature is 24 hex digits: session ID, timestamp, CRC. It is appended with "&" if the
    // URL already has a query, otherwise with "?".
    return "/" + url + (url.find('?') == std::string::npos ? "?" : "&") +
           "session_signature=" + Hex8(c.SessionID) + ts + Hex8(sig);
  }

  // With id > 0 the row carries its own ID (peer-post); otherwise the server picks one. The same
  // random number fills userid, name and email.
  std::string NewRow(int64_t id) {
    const uint32_t r = uint32_t(fRandom());
    char text[200];
    if (id > 0)
      std::snprintf(text, sizeof(text),
                    R"({"ID":%)" PRId64
                    R"(,"userid":"%08x","name":"Load %u","email":"load%u@example.org","whoupdated":"load"})",
                    id, r, r, r);
    else
      std::snprintf(text, sizeof(text),
                    R"({"userid":"%08x","name":"Load %u","email":"load%u@example.org","whoupdated":"load"})",
                    r, r, r);
    return text;
  }

  void Next(size_t i, TKind kind) {
    TConn& c = fConns[i];
    // Only a Get from Work is redrawn, so logon steps passed in by Receive keep their kind. A
    // logout comes first, with chance 1/LogoutEvery; otherwise the split is 60% get, 25% post, 15%
    // list. With 50, about 2% of requests are logouts.
    if (fOpt.Mode == "mixed" && kind == TKind::Get) {
      const uint32_t pick = uint32_t(fRandom() % 100);
      if (fOpt.LogoutEvery > 0 && fRandom() % uint32_t(fOpt.LogoutEvery) == 0)
        kind = TKind::Logout;
      else if (pick < 60)
        kind = TKind::Get;
      else if (pick < 85)
        kind = TKind::Post;
      else
        kind = TKind::List;
    }
    c.Kind = kind;
    // Rebuilt on every request from the host and port options.
    const std::string host = "Host: " + fOpt.Host + ":" + std::to_string(fOpt.Port) + "\r\n";
    std::string method = "GET", path, body;
    switch (kind) {
      case TKind::AuthNonce:
        path = "/" + fOpt.Root + "/auth?UserName=" + fOpt.User;
        break;
      case TKind::AuthProof: {
        // A fresh 32-byte client nonce, as 64 hex digits, on each attempt. The proof hashes root,
        // server nonce, client nonce, user name and password hash in this order.
        c.ClientNonce = tarkun::BinToHexLower(tarkun::TAESPRNG::Main().FillRandom(32));
        const std::string proof =
            tarkun::SHA256(fOpt.Root + c.Nonce + c.ClientNonce + fOpt.User + fPasswordHash);
        path = "/" + fOpt.Root + "/auth?UserName=" + fOpt.User + "&Password=" + proof +
               "&ClientNonce=" + c.ClientNonce;
        break;
      }
      case TKind::Logout:
        // A logout is signed like any other request and names its own session.
        path = Signed(c, fOpt.Root + "/auth?UserName=" + fOpt.User +
                             "&Session=" + std::to_string(c.SessionID));
        break;
      case TKind::Get:
        // Random ID in 1..Rows; Rows is at least 1, so the modulus is never zero.
        path = Signed(c, fOpt.Root + "/People/" + std::to_string(1 + int64_t(fRandom() % uint64_t(fOpt.Rows))));
        break;
      case TKind::Post:
        method = "POST";
        path = Signed(c, fOpt.Root + "/People");
        body = NewRow(0);
        break;
      case TKind::List: {
        // The max keeps the modulus at 1 or more: with Rows at 100 or fewer, every page starts at
        // 0. Otherwise the start falls in 0..Rows-101.
        const int64_t start = fOpt.StartIndex >= 0
                                  ? fOpt.StartIndex
                                  : int64_t(fRandom() % uint64_t(std::max<int64_t>(1, fOpt.Rows - 100)));
        path = Signed(c, fOpt.Root + "/People?select=*&results=100&startIndex=" + std::to_string(start));
        break;
      }
      case TKind::Search: {
        method = "POST";
        path = Signed(c, fOpt.Root + "/Calculator.SearchPeople");
        char stub[8];
        // Three hex digits, 000 to fff, sent as a JSON array holding one string.
        std::snprintf(stub, sizeof(stub), "%03x", unsigned(fRandom() % 4096));
        body = std::string("[\"") + stub + "\"]";
        break;
      }
      case TKind::PeerGet:
        path = "/People/" + std::to_string(1 + int64_t(fRandom() % uint64_t(fOpt.Rows)));
        break;
      case TKind::PeerPost:
        method = "POST";
        path = "/People";
        // The ID comes from the counter shared by all threads, so no two rows get the same one; it
        // starts at --id-base.
        body = NewRow(fNextId.fetch_add(1));
        break;
      case TKind::Fetch:
        path = Signed(c, fOpt.Url);
        break;
    }
    // Request line and Host header. Content-Type and Content-Length are added only for POST, then
    // the blank line and the body, which is empty for GET.
    c.Out = method + " " + path + " HTTP/1.1\r\n" + host;
    if (method == "POST")
      c.Out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    c.Out += "\r\n" + body;
    c.OutPos = 0;
    c.Busy = true;
    // The clock starts before the first send, so latency includes the time spent sending.
    c.StartNs = NowNs();
    Flush(i);
  }

  // Sends until Out is exhausted. EAGAIN switches to read-and-write interest and returns, to
  // resume on EPOLLOUT. Any other failure drops the connection as a lost request. Once everything
  // is sent, interest goes back to reading only, so a writable socket does not wake the loop
  // again.
  void Flush(size_t i) {
    TConn& c = fConns[i];
    if (c.Fd < 0) return;
    while (c.OutPos < c.Out.size()) {
      // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
      const ssize_t n = send(c.Fd, c.Out.data() + c.OutPos, c.Out.size() - c.OutPos, MSG_NOSIGNAL);
      if (n > 0) {
        c.OutPos += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(fEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
        return;
      }
      Drop(i, true);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(fEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
  }

  // Parses one complete answer at the front of c.In: 1 = complete, 0 = need more, -1 = bad.
  static int Parse(const std::string& in, int& status, std::string& head, std::string& body,
                   size_t& used) {
    const size_t end = in.find("\r\n\r\n");
    // Headers still not complete after 1 MiB count as a bad answer.
    if (end == std::string::npos) return in.size() > 1 << 20 ? -1 : 0;
    // head keeps the CRLF of its last header line, so header searches of the form "\r\nName" and
    // the end-of-line lookup in Receive work for every header, the last one included.
    head = in.substr(0, end + 2);
    if (head.compare(0, 5, "HTTP/") != 0) return -1;
    const size_t sp = head.find(' ');
    // Status after the first space, e.g. "HTTP/1.1 201 Created" gives 201.
    status = std::atoi(head.c_str() + sp + 1);
    std::string lower = head;
    // Lower-cased copy for case-insensitive header names. The offset 17 below is the length of
    // "\r\ncontent-length:"; strtoull skips the spaces after it.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      const size_t length = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
      // Not enough bytes yet for the header, the blank line and the declared body, so wait for
      // more.
      if (in.size() < end + 4 + length) return 0;
      body = in.substr(end + 4, length);
      used = end + 4 + length;
      return 1;
    }
    // Each chunk is a hex size line, the data and a CRLF, e.g. "5\r\nhello\r\n0\r\n\r\n". After
    // the zero-size chunk one more CRLF ends the answer, and used points just past it.
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      size_t p = end + 4;
      body.clear();
      for (;;) {
        const size_t line = in.find("\r\n", p);
        if (line == std::string::npos) return 0;
        const size_t size = std::strtoull(in.c_str() + p, nullptr, 16);
        if (size == 0) {
          const size_t trailer = in.find("\r\n", line + 2);
          if (trailer == std::string::npos) return 0;
          used = trailer + 2;
          return 1;
        }
        if (in.size() < line + 2 + size + 2) return 0;
        body.append(in, line + 2, size);
        p = line + 2 + size + 2;
      }
    }
    body.clear();  // no body (e.g. 204) or read until close: not used by these servers
    used = end + 4;
    return 1;
  }

  void Receive(size_t i, std::atomic<int>& ready) {
    TConn& c = fConns[i];
    if (c.Fd < 0) return;
    char buffer[65536];
    // A read that fills the 64 KiB buffer may leave more waiting, so the loop reads again; a
    // shorter read or EAGAIN ends it.
    for (;;) {
      const ssize_t n = recv(c.Fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        c.In.append(buffer, size_t(n));
        if (size_t(n) < sizeof(buffer)) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Drop(i, true);  // closed by the server or reset
      return;
    }
    int status = 0;
    std::string head, body;
    size_t used = 0;
    const int parsed = Parse(c.In, status, head, body, used);
    // Answer incomplete; keep the bytes and wait for the next event.
    if (parsed == 0) return;
    if (parsed < 0) {
      Drop(i, true);
      return;
    }
    // Only one request is in flight per connection, so after the erase the buffer is normally
    // empty.
    c.In.erase(0, used);
    c.Busy = false;
    // In mixed mode logons and logouts are part of the measured mix. In the other modes logon
    // steps are left out of the latencies and counts.
    const bool measured = fMeasuring.load(std::memory_order_relaxed) &&
                          (fOpt.Mode == "mixed" ||
                           (c.Kind != TKind::AuthNonce && c.Kind != TKind::AuthProof));
    if (measured) {
      Stats.Add(status, c.StartNs);
      if (status < 200 || status >= 300) ++Stats.Non2xxByKind[KindName(c.Kind) + ":" + std::to_string(status)];
      if (!fOpt.Acked.empty() && status >= 200 && status < 300 &&
          (c.Kind == TKind::Post || c.Kind == TKind::PeerPost)) {
        // The ID is the number after the last slash of the Location line: "Location:
        // root/People/1234" gives 1234. The rfind starts at that line's end, so it cannot reach a
        // later header.
        const size_t loc = head.find("\r\nLocation: ");
        if (loc != std::string::npos) {
          const size_t eol = head.find("\r\n", loc + 2);
          const size_t slash = head.rfind('/', eol);
          if (slash != std::string::npos && slash > loc)
            Stats.Acked.push_back(std::strtoll(head.c_str() + slash + 1, nullptr, 10));
        }
      }
    }
    // Either spelling of the header closes the socket after handling, without counting an error,
    // and reconnects.
    const bool close = head.find("\r\nConnection: close") != std::string::npos ||
                       head.find("\r\nconnection: close") != std::string::npos;
    TKind next = Work();
    switch (c.Kind) {
      case TKind::AuthNonce:
        c.Nonce = ResultText(body);
        // A nonce must be 64 characters; anything else means retry after 20 ms. Outside mixed mode
        // a failure seen while measuring is still counted under its status.
        next = c.Nonce.size() == 64 ? TKind::AuthProof : TKind::AuthNonce;
        if (c.Nonce.size() != 64) {
          if (!measured && fMeasuring) ++Stats.Non2xx[status];
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        break;
      case TKind::AuthProof: {
        const std::string salt = ResultText(body);
        const size_t plus = salt.find('+');
        // A successful proof returns a salt of the form "<session id>+...". Anything else, or a
        // non-200 status, restarts the logon from the nonce.
        if (status != 200 || plus == std::string::npos) {
          if (!measured && fMeasuring) ++Stats.Non2xx[status];
          next = TKind::AuthNonce;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          break;
        }
        const bool first = c.SessionID == 0;
        // strtoul stops at the '+', so the session ID is the leading digits. ready grows only on a
        // connection's first logon, so main's count reaches Connections once each has logged on.
        c.SessionID = uint32_t(std::strtoul(salt.c_str(), nullptr, 10));
        c.Key = crc32zlib(0, salt + fPasswordHash);
        if (first) ready.fetch_add(1);
        break;
      }
      case TKind::Logout:
        // In fetch mode the logout that follows the fetch ends the run for every thread and for
        // main.
        if (fOpt.Mode == "fetch") {  // the fetch leaves no session behind
          fStop = true;
          return;
        }
        next = TKind::AuthNonce;
        break;
      case TKind::Fetch:
        // The "status N" first line is what main checks to choose its exit code.
        FetchedBody = "status " + std::to_string(status) + "\n" + body;
        next = TKind::Logout;
        break;
      default:
        break;
    }
    // Keeps any new request from starting once stop is set.
    if (fStop.load(std::memory_order_relaxed)) return;
    if (close) {
      Drop(i, false);
      // A failed reconnect leaves Fd -1; Run's retry loop then chooses work or a new logon from
      // SessionID.
      if (!Connect(i)) return;
    }
    Next(i, next);
  }

  const TOptions& fOpt;
  std::atomic<int64_t>& fNextId;
  std::atomic<bool>& fMeasuring;
  std::atomic<bool>& fStop;
  // Seeded per thread from main's random_device, so threads share no generator.
  std::mt19937_64 fRandom;
  std::vector<TConn> fConns;
  std::string fPasswordHash;
  int fEpoll = -1;
};

// ---------------------------------------------------------------------------------------------
// MariaDB alone

// One blocking connection and its prepared statement, looped until `stop`.
void DbLoop(const TOptions& o, std::atomic<int64_t>& nextId, std::atomic<bool>& measuring,
            std::atomic<bool>& stop, std::atomic<int>& ready, TStats& stats, uint32_t seed) {
  // One blocking connection and one statement per thread.
  MYSQL* db = mysql_init(nullptr);
  if (!mysql_real_connect(db, o.Host.c_str(), o.DbUser.c_str(), o.DbPassword.c_str(),
                          o.DbName.c_str(), unsigned(o.Port), nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(db));
    stats.Error();
    mysql_close(db);
    ready.fetch_add(1);
    return;
  }
  // db-list also counts as a select; anything else is the insert.
  const bool list = o.Mode == "db-list";
  const bool select = o.Mode == "db-select" || list;
  const char* sql = list ? "SELECT ID, userid, name, email, whoupdated FROM People "
                           "LIMIT 100 OFFSET ?"
                    : select ? "SELECT ID, userid, name, email, whoupdated FROM People WHERE ID=?"
                             : "INSERT INTO People (ID, userid, name, email, whoupdated) "
                               "VALUES (?, ?, ?, ?, ?)";
  MYSQL_STMT* stmt = mysql_stmt_init(db);
  if (mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) {
    std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(stmt));
    stats.Error();
    mysql_stmt_close(stmt);
    mysql_close(db);
    ready.fetch_add(1);
    return;
  }
  ready.fetch_add(1);
  std::mt19937_64 random(seed);
  long long id = 0;
  char texts[4][64];
  unsigned long lengths[4];
  MYSQL_BIND params[5];
  std::memset(params, 0, sizeof(params));
  params[0].buffer_type = MYSQL_TYPE_LONGLONG;
  // The first parameter points at id, so assigning id before each execute changes the bound value
  // without binding again. The selects have one placeholder and use only this entry.
  params[0].buffer = &id;
  for (int k = 0; k < 4; ++k) {
    params[k + 1].buffer_type = MYSQL_TYPE_STRING;
    params[k + 1].buffer = texts[k];
    params[k + 1].length = &lengths[k];
  }
  mysql_stmt_bind_param(stmt, params);
  // Result columns for the select.
  long long rid = 0;
  // 256-byte column buffers. A longer value makes the fetch report MYSQL_DATA_TRUNCATED; the row
  // is still written, cut to 255 bytes.
  char cols[4][256];
  unsigned long colLengths[4];
  MYSQL_BIND result[5];
  std::memset(result, 0, sizeof(result));
  result[0].buffer_type = MYSQL_TYPE_LONGLONG;
  result[0].buffer = &rid;
  for (int k = 0; k < 4; ++k) {
    result[k + 1].buffer_type = MYSQL_TYPE_STRING;
    result[k + 1].buffer = cols[k];
    result[k + 1].buffer_length = sizeof(cols[k]);
    result[k + 1].length = &colLengths[k];
  }
  static const char* names[4] = {"userid", "name", "email", "whoupdated"};
  std::string json;
  while (!stop.load(std::memory_order_relaxed)) {
    const int64_t start = NowNs();
    bool ok;
    if (select) {
      if (list)
        id = o.StartIndex >= 0 ? o.StartIndex
                               : int64_t(random() % uint64_t(std::max<int64_t>(1, o.Rows - 100)));
      else
        id = 1 + int64_t(random() % uint64_t(o.Rows));
      // The result binding is attached after each execute, before the rows are fetched.
      ok = mysql_stmt_execute(stmt) == 0 && mysql_stmt_bind_result(stmt, result) == 0;
      json.clear();
      // Fetches until MYSQL_NO_DATA or an error. Truncated rows are kept, as above.
      for (int fetched; ok && ((fetched = mysql_stmt_fetch(stmt)) == 0 ||
                               fetched == MYSQL_DATA_TRUNCATED);) {
        // The first row opens the array, later rows are preceded by a comma.
        json += json.empty() ? "[" : ",";
        json += "{\"ID\":" + std::to_string(rid);
        for (int k = 0; k < 4; ++k) {
          json += ",\"";
          json += names[k];
          json += "\":";
          AppendJSONString(json, cols[k], std::min<unsigned long>(colLengths[k], 255));
        }
        json += '}';
      }
      if (ok) {
        // No rows give "[]"; a point select gives an array of at most one object.
        json += json.empty() ? "[]" : "]";
        mysql_stmt_free_result(stmt);
      }
    } else {
      // IDs come from the same shared counter and --id-base as peer-post.
      id = nextId.fetch_add(1);
      const uint32_t r = uint32_t(random());
      // snprintf's return value is the text length, and each text fits in 64 bytes.
      lengths[0] = std::snprintf(texts[0], 64, "%08x", r);
      lengths[1] = std::snprintf(texts[1], 64, "Load %u", r);
      lengths[2] = std::snprintf(texts[2], 64, "load%u@example.org", r);
      lengths[3] = std::snprintf(texts[3], 64, "load");
      ok = mysql_stmt_execute(stmt) == 0;
    }
    // Outcomes map onto HTTP statuses, 200 for success and 500 for failure, so database runs
    // report in the same columns as the HTTP modes.
    if (measuring.load(std::memory_order_relaxed)) {
      if (ok) {
        stats.Add(200, start);
        if (!select && !o.Acked.empty()) stats.Acked.push_back(id);
      } else {
        stats.Add(500, start);
      }
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(db);
}

// ---------------------------------------------------------------------------------------------

[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr,
               "rest_load: %s\n"
               "usage: rest_load --port N [--mode get|post|list|search|mixed|peer-get|peer-post|"
               "fetch|db-select|db-insert|db-list]\n"
               "  [--host 127.0.0.1] [--connections 64] [--threads 2] [--duration 10]\n"
               "  [--root root] [--user Zuvologin] [--password plimtoq] [--hash-prefix quib]\n"
               "  [--rows 10000] [--start-index N] [--id-base N] [--url root/Stat]\n"
               "  [--acked FILE] [--timeline FILE] [--logout-every 50] [--db-user test] [--db-password zorp8]\n"
               "  [--db-name test]\n",
               message);
  // Exit status 2 for any usage error.
  std::exit(2);
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Every option other than --help takes the following argument as its value.
    if (name == "--help" || name == "-h") Usage("a load generator for the server (see the top of rest_load.cpp)");
    if (i + 1 >= argc) Usage(("missing value after " + name).c_str());
    const std::string v = argv[++i];
    // atoi and the like turn non-numbers into 0; the range checks below reject that for port,
    // connections, threads, duration and rows.
    if (name == "--mode") o.Mode = v;
    else if (name == "--host") o.Host = v;
    else if (name == "--port") o.Port = std::atoi(v.c_str());
    else if (name == "--connections") o.Connections = std::atoi(v.c_str());
    else if (name == "--threads") o.Threads = std::atoi(v.c_str());
    else if (name == "--duration") o.Duration = std::atof(v.c_str());
    else if (name == "--root") o.Root = v;
    else if (name == "--user") o.User = v;
    else if (name == "--password") o.Password = v;
    else if (name == "--hash-prefix") o.HashPrefix = v;
    else if (name == "--rows") o.Rows = std::atoll(v.c_str());
    else if (name == "--start-index") o.StartIndex = std::atoll(v.c_str());
    else if (name == "--id-base") o.IdBase = std::atoll(v.c_str());
    else if (name == "--url") o.Url = v;
    else if (name == "--acked") o.Acked = v;
    else if (name == "--timeline") o.Timeline = v;
    else if (name == "--logout-every") o.LogoutEvery = std::atoi(v.c_str());
    else if (name == "--db-user") o.DbUser = v;
    else if (name == "--db-password") o.DbPassword = v;
    else if (name == "--db-name") o.DbName = v;
    else Usage(("unknown option " + name).c_str());
  }
  static const char* modes[] = {"get",      "post",      "list",  "search",    "mixed",
                                "peer-get", "peer-post", "fetch", "db-select", "db-insert", "db-list"};
  if (std::find_if(std::begin(modes), std::end(modes), [&](const char* m) { return o.Mode == m; }) ==
      std::end(modes))
    Usage(("unknown mode " + o.Mode).c_str());
  if (o.Port <= 0 || o.Port > 65535) Usage("--port is required");
  if (o.Connections < 1 || o.Threads < 1 || o.Duration <= 0 || o.Rows < 1)
    Usage("connections, threads, duration and rows must be positive");
  // A fetch is a single request on a single connection.
  if (o.Mode == "fetch") o.Connections = o.Threads = 1;
  if (o.Mode == "peer-post" || o.Mode == "db-insert") {
    if (o.IdBase <= 0) Usage("--id-base is required for peer-post and db-insert");
  }
  // Each loader gets at least one connection. Database modes ignore this value and use one thread
  // per connection.
  o.Threads = std::min(o.Threads, o.Connections);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions o = ParseOptions(argc, argv);
  // Logging is switched off so it does not affect the measurement.
  tarkun::TSQLLog::Family().SetLevel(tarkun::TQorLogInfos());
  std::atomic<int64_t> nextId{o.IdBase};
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<int> ready{0};
  const bool db = o.Mode.compare(0, 3, "db-") == 0;
  const bool peer = o.Mode.compare(0, 5, "peer-") == 0;
  const int threadCount = db ? o.Connections : o.Threads;

  std::vector<std::unique_ptr<TLoadThread>> loaders;
  std::vector<TStats> dbStats(db ? threadCount : 0);
  std::vector<std::thread> threads;
  std::random_device seeds;
  for (int t = 0; t < threadCount; ++t) {
    if (db) {
      threads.emplace_back(DbLoop, std::cref(o), std::ref(nextId), std::ref(measuring),
                           std::ref(stop), std::ref(ready), std::ref(dbStats[t]), seeds());
    } else {
      // Connections are spread as evenly as possible: 10 over 4 threads gives 3, 3, 2, 2.
      const int share = o.Connections / threadCount + (t < o.Connections % threadCount ? 1 : 0);
      loaders.push_back(std::make_unique<TLoadThread>(o, share, nextId, measuring, stop, seeds()));
      // The loader is owned by loaders and the thread is joined before loaders is destroyed, so
      // the raw pointer stays valid.
      threads.emplace_back([&ready, loader = loaders.back().get()] { loader->Run(ready); });
    }
  }
  // Logons (or connections to the database) first, then the measured span.
  const int expected = db ? threadCount : (peer ? 0 : (o.Mode == "fetch" ? 0 : o.Connections));
  // After 30 s the run starts anyway, with a warning.
  const auto logonDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ready.load() < expected && std::chrono::steady_clock::now() < logonDeadline &&
         !stop.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ready.load() < expected) {
    std::fprintf(stderr, "rest_load: only %d of %d connections logged on within 30 s\n",
                 ready.load(), expected);
  }
  // An answer counts if it arrives while this is set, even when its request was sent before.
  measuring = true;
  const int64_t start = NowNs();
  const int64_t end = start + int64_t(o.Duration * 1e9);
  while (!stop.load() && NowNs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Actual elapsed time, which can exceed --duration slightly, is the divisor for rps.
  const double seconds = double(NowNs() - start) / 1e9;
  // Measuring stops before stop is raised, so answers arriving during shutdown are not counted.
  measuring = false;
  stop = true;
  // Threads must be joined before their Stats are read.
  for (auto& t : threads) t.join();

  TStats total;
  for (auto& l : loaders) total.Merge(l->Stats);
  for (auto& s : dbStats) total.Merge(s);
  if (o.Mode == "fetch") {
    std::printf("%s\n", loaders.empty() ? "" : loaders[0]->FetchedBody.c_str());
    // Exit status 0 only when the fetch answered 200.
    return loaders.empty() || loaders[0]->FetchedBody.rfind("status 200", 0) != 0;
  }
  std::sort(total.LatencyUs.begin(), total.LatencyUs.end());
  // Takes the element at floor(p*n), clamped to the last index: with 1000 samples, p99 is element
  // 990.
  auto percentile = [&](double p) -> uint32_t {
    if (total.LatencyUs.empty()) return 0;
    return total.LatencyUs[std::min(total.LatencyUs.size() - 1,
                                    size_t(p * double(total.LatencyUs.size())))];
  };
  int64_t non2xx = 0;
  std::string statuses;
  for (auto& [status, n] : total.Non2xx) {
    non2xx += n;
    // Statuses are listed as "404:3,500:1", or "-" when there are none.
    statuses += (statuses.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(n);
  }
  // Requests are answered requests only; lost requests and refusals are reported separately.
  const int64_t requests = total.Ok + non2xx;
  std::printf("mode=%s requests=%" PRId64 " seconds=%.2f rps=%.0f p50_us=%u p99_us=%u max_us=%u "
              "non2xx=%" PRId64 " statuses=%s errors=%" PRId64 " refused=%" PRId64
              " connections=%d threads=%d\n",
              o.Mode.c_str(), requests, seconds, double(requests) / seconds, percentile(0.50),
              percentile(0.99), total.LatencyUs.empty() ? 0 : total.LatencyUs.back(), non2xx,
              statuses.empty() ? "-" : statuses.c_str(), total.Errors, total.Refused, o.Connections,
              threadCount);
  // Sent to stderr so stdout stays a single result line.
  if (!total.Non2xxByKind.empty()) {
    std::string byKind;
    for (auto& [key, n] : total.Non2xxByKind)
      byKind += (byKind.empty() ? "" : ",") + key + ":" + std::to_string(n);
    std::fprintf(stderr, "non-2xx by request kind: %s\n", byKind.c_str());
  }
  if (!o.Timeline.empty()) {
    std::ofstream timeline(o.Timeline);
    for (auto& [t, v] : total.Timeline)
      timeline << t * 100 << ' ' << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3] << '\n';
  }
  if (!o.Acked.empty()) {
    // Appends, so several runs can collect their IDs in one file.
    std::ofstream acked(o.Acked, std::ios::app);
    for (int64_t id : total.Acked) acked << id << '\n';
  }
  return 0;
}
