// The socket-based HTTP engine: the request/answer record handed to the application callback,
// the answer conventions shared by every engine, the request parser and THttpServer itself
// (POSIX sockets, a worker pool fed by one epoll queue, keep-alive connections parked in epoll).
// Thread-safety: the callback runs concurrently in every pool worker; the server's settings are
// written before clients connect, its counters are atomic.
#pragma once

#include <atomic>
#include <exception>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base.h"
#include "http/compression.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Constants and shared helpers

constexpr int THREADPOOL_MAXSUBTHREADS = 256;
constexpr int THREADPOOL_MAXWORKTHREADS = 512;
constexpr int64_t THREADPOOL_BIGBODYSIZE = 1048576;
constexpr int SOCKMINBUFSIZE = 1024;
inline constexpr char XPOWEREDNAME[] = "X-Powered-By";
inline constexpr char XPOWEREDPROGRAM[] = "Tarkun 1.18";
inline constexpr char XPOWEREDOS[] = "Windows";
inline constexpr char XPOWEREDVALUE[] = "Tarkun 1.18 tarkun.dev";
// fOutContentType markers: the content is a UTF-8 file name whose bytes are sent; or no content
// type at all is sent.
inline constexpr char HTTP_RESP_STATICFILE[] = "!STATICFILE";
inline constexpr char HTTP_RESP_NORESPONSE[] = "!NORESPONSE";

// Default limits of the socket engine (see THttpServerOptions).
constexpr size_t HTTP_DEFAULT_MAX_HEADER = 262144;
constexpr size_t HTTP_DEFAULT_MAX_BODY = 67108864;
constexpr uint32_t HTTP_DEFAULT_KEEPALIVE_MS = 3000;
constexpr uint32_t HTTP_DEFAULT_HEADER_TIMEOUT_MS = 10000;
constexpr uint32_t HTTP_DEFAULT_SOCKET_TIMEOUT_MS = 5000;
constexpr size_t HTTP_DEFAULT_MAX_BUFFERED = 134217728;
constexpr uint32_t HTTP_DEFAULT_MAX_QUEUED_ANSWERS = 16;
constexpr uint32_t HTTP_DEFAULT_MIN_TRANSFER_RATE = 4096;

// The reason text of a status ("Not Found"); an unknown code gives its decimal number.
RawUTF8 StatusCodeToReason(uint32_t code);
// `<` `>` `&` `"` as "&lt;" "&gt;" "&amp;" "&quot;".
RawUTF8 HtmlEncode(std::string_view text);
// "%d %s [%s]": the errno value (its absolute value; the thread's last errno when 0 is given and
// that is 0 too, EWOULDBLOCK), its name for EWOULDBLOCK, ENETDOWN, ECONNABORTED, ECONNRESET and
// ETIMEDOUT (empty otherwise), and the system's text for it.
RawUTF8 SocketErrorMessage(int error = 0);
// The address text reported in the RemoteIP header: dotted IPv4 ("" for 0.0.0.0), the IPv6
// loopback as "127.0.0.1", an IPv4-mapped IPv6 address as its IPv4 form.
RawUTF8 PeerAddressToText(const void* sockaddr, size_t length);

// Socket errors: the operation ("SockRecv", "SndLow", ...) followed by SocketErrorMessage.
class ECrtSocket : public EQorException {
 public:
  explicit ECrtSocket(const std::string& message) : EQorException(message) {}
  ECrtSocket(std::string_view operation, int error);
  int LastError = 0;
};

// ---------------------------------------------------------------------------------------------
// Threads that serve requests

// One engine thread (accept thread or pool worker). Remembers whether the thread-start callback
// already ran for it; only its own thread touches that flag.
class TQorThread {
 public:
  explicit TQorThread(RawUTF8 name) : fName(std::move(name)) {}
  const RawUTF8& Name() const { return fName; }
  bool StartNotified() const { return fStartNotified; }

 private:
  friend class THttpServerGeneric;
  RawUTF8 fName;
  bool fStartNotified = false;
};

class THttpServerGeneric;

// One request and its answer. Built by the engine on the serving thread's stack; the callback
// fills the Out fields.
class THttpServerRequest {
 public:
  THttpServerRequest(THttpServerGeneric* server, int64_t connectionID, TQorThread* thread)
      : fServer(server), fConnectionID(connectionID), fConnectionThread(thread) {}

  void Prepare(RawUTF8 url, RawUTF8 method, RawUTF8 inHeaders, RawUTF8 inContent,
               RawUTF8 inContentType) {
    fURL = std::move(url);
    fMethod = std::move(method);
    fInHeaders = std::move(inHeaders);
    fInContent = std::move(inContent);
    fInContentType = std::move(inContentType);
  }

  const RawUTF8& URL() const { return fURL; }          // as received, not decoded
  const RawUTF8& Method() const { return fMethod; }
  // Every header line with CR LF, then "RemoteIP: <address>" CR LF when the address is known.
  const RawUTF8& InHeaders() const { return fInHeaders; }
  const RawUTF8& InContent() const { return fInContent; }  // decompressed when it came encoded
  const RawUTF8& InContentType() const { return fInContentType; }
  RawUTF8& OutContent() { return fOutContent; }            // or a file name (HTTP_RESP_STATICFILE)
  RawUTF8& OutContentType() { return fOutContentType; }    // or one of the two markers
  RawUTF8& OutCustomHeaders() { return fOutCustomHeaders; }  // lines separated by CR LF
  const RawUTF8& OutContent() const { return fOutContent; }
  const RawUTF8& OutContentType() const { return fOutContentType; }
  const RawUTF8& OutCustomHeaders() const { return fOutCustomHeaders; }
  THttpServerGeneric* Server() const { return fServer; }  // not owned
  int64_t ConnectionID() const { return fConnectionID; }
  TQorThread* ConnectionThread() const { return fConnectionThread; }  // not owned
  bool UseSSL() const { return fUseSSL; }

 private:
  RawUTF8 fURL, fMethod, fInHeaders, fInContent, fInContentType;
  RawUTF8 fOutContent, fOutContentType, fOutCustomHeaders;
  THttpServerGeneric* fServer;  // not owned
  int64_t fConnectionID;
  TQorThread* fConnectionThread;  // not owned
  bool fUseSSL = false;
};

// The callback: fills the answer and returns the HTTP status.
using TOnHttpServerRequest = std::function<uint32_t(THttpServerRequest& ctxt)>;
// Called once in each engine thread before it serves requests, and when it ends. It may throw:
// the engine catches and logs what it throws, and the thread serves (or ends) as it would have.
using TNotifyThreadEvent = std::function<void(TQorThread* thread)>;

// What every engine shares: the callback, the compressor registry, the server name and the
// thread-start notification.
class THttpServerGeneric {
 public:
  THttpServerGeneric(TNotifyThreadEvent onStart, TNotifyThreadEvent onStop, RawUTF8 processName);
  virtual ~THttpServerGeneric();
  THttpServerGeneric(const THttpServerGeneric&) = delete;
  THttpServerGeneric& operator=(const THttpServerGeneric&) = delete;

  virtual void SetOnTerminate(TNotifyThreadEvent onStop) { fOnTerminate = std::move(onStop); }
  virtual RawUTF8 GetAPIVersion() const = 0;
  virtual void SetServerName(const RawUTF8& name) { fServerName = name; }
  // NotifyThreadStart, then the callback's status, or 404 without a callback.
  virtual uint32_t Request(THttpServerRequest& ctxt);
  // Always raises ECrtSocket "<class>.Callback is not implemented: try to use another
  // communication protocol, e.g. WebSockets".
  virtual uint32_t Callback(THttpServerRequest& ctxt, bool nonBlocking);
  // Registers an answer compressor (see RegisterCompressFunc); safe while serving: connections
  // accepted afterwards use the new registry.
  virtual void RegisterCompress(THttpSocketCompress func, int32_t compressMinSize = 1024);

  // Safe while serving: the next request sees the new callback.
  void SetOnRequest(TOnHttpServerRequest callback);
  // Raises ECrtSocket "NotifyThreadStart(nil)" for a null thread; runs the start callback the
  // first time a thread comes here (what the callback throws is logged, not passed on).
  void NotifyThreadStart(TQorThread* thread);
  int32_t NextConnectionID() { return ++fCurrentConnectionID; }

  const RawUTF8& ServerName() const { return fServerName; }
  const RawUTF8& ProcessName() const { return fProcessName; }
  // The registry and its "Accept-Encoding: a,b" line, as one immutable snapshot.
  struct TCompressRegistry {
    THttpSocketCompressRecDynArray Compress;
    RawUTF8 AcceptEncoding;
  };
  std::shared_ptr<const TCompressRegistry> CompressRegistry() const;
  // The class name shown in error pages.
  virtual RawUTF8 ClassName() const = 0;

 protected:
  void NotifyThreadTerminate(TQorThread* thread);
  void CallThreadHook(const TNotifyThreadEvent& hook, TQorThread* thread, const char* which);

  TNotifyThreadEvent fOnHttpThreadStart;
  TNotifyThreadEvent fOnTerminate;
  RawUTF8 fServerName;
  RawUTF8 fProcessName;
  std::atomic<int32_t> fCurrentConnectionID{0};
  bool fCanNotifyCallback = false;

 private:
  mutable std::mutex fSettingsLock;  // guards the two snapshots below while they are replaced
  std::shared_ptr<const TCompressRegistry> fCompress;
  // Read on every request without a lock; callbacks replaced while serving stay alive until the
  // server is freed.
  std::atomic<const TOnHttpServerRequest*> fOnRequest{nullptr};
  std::vector<std::unique_ptr<TOnHttpServerRequest>> fOnRequestKeep;  // guarded by fSettingsLock
};

// ---------------------------------------------------------------------------------------------
// Request parsing (no sockets: the engine feeds it, the fuzz target drives it directly)

// One parsed request.
struct THttpServerSocket {
  RawUTF8 Command;                 // the request line
  RawUTF8 Method, URL;
  bool KeepAliveClient = false;    // "HTTP/1.1" and no "Connection: close"
  std::vector<RawUTF8> Headers;    // header lines without their line end
  RawUTF8 Content;
  int64_t ContentLength = -1;      // -1 when not announced; the body length once complete
  RawUTF8 ContentType;
  bool Chunked = false;
  bool ConnectionClose = false;
  bool ConnectionUpgrade = false;
  bool ExpectContinue = false;     // an HTTP/1.1 client waits for "100 Continue" before its body
  THttpSocketCompressSet fCompressHeader = 0;  // encodings the client accepts
  int fContentCompress = -1;       // registry index of the body's encoding, -1 for none
  RawUTF8 RemoteIP;

  // The header lines each ended by CR LF, then "RemoteIP: <ip>" CR LF when the address is known.
  RawUTF8 HeadersText() const;
};

enum THttpParseResult : uint8_t {
  hprIncomplete,      // more bytes needed
  hprComplete,        // Request() holds one whole request of Consumed() bytes
  hprHeaderTooLarge,  // the header block passed the header cap (431)
  hprBodyTooLarge,    // the announced, received or decoded body passed the body cap (413)
  hprInvalid,         // malformed request line, header or framing, undecodable body (400)
  hprNotImplemented,  // a transfer coding other than chunked (501)
  hprNoRoom,          // the body would decode past what the shared budget has left (503)
};

// Parses one request from a byte buffer that grows between calls (its prefix never changes);
// work done on earlier calls is kept, so a slow trickle costs linear time. Lines end in LF with
// an optional CR before it; empty lines before the request line are skipped.
//
// Framing is strict, because a proxy in front of the server may read a request differently from
// us: Content-Length must be digits only and every copy must agree; Transfer-Encoding is a list
// of codings whose last one must be chunked (and the only one: others are not implemented);
// with both headers the chunked framing wins and the connection closes after the answer
// (KeepAliveClient is cleared); chunk-size lines are hexadecimal with optional extensions, and
// chunk data must end exactly at its size. NUL or a bare CR in the header block, a header line
// without a name and colon, a folded line and a request line of fewer than two words are
// invalid.
class THttpRequestParser {
 public:
  // `compress` may be null (no registry: Accept-Encoding and Content-Encoding are not read).
  THttpRequestParser(const THttpSocketCompressRecDynArray* compress, size_t maxHeader,
                     size_t maxBody)
      : fCompress(compress), fMaxHeader(maxHeader), fMaxBody(maxBody) {}

  THttpParseResult Parse(std::string_view buffer);
  // Bytes of the complete request (valid after hprComplete).
  size_t Consumed() const { return fConsumed; }
  bool HeadersComplete() const { return fHeaderEnd != 0; }
  // Offset of the body in the buffer (valid once the headers are complete).
  size_t BodyStart() const { return fHeaderEnd; }
  // How many more bytes the current request needs at least, for a buffer of `bufferSize` bytes
  // (0 when unknown: a chunked body); lets the caller read no further than the request reaches.
  size_t BytesWanted(size_t bufferSize) const;
  THttpServerSocket& Request() { return fRequest; }
  // Ready for the next request on the same connection.
  void Reset();
  // Decoding a compressed body then first takes its room from `used` (bytes held by everyone,
  // at most `limit`): at most the body cap, less when others hold the rest, so that many bombs
  // at once cost the budget and no more. The room is given back once decoded (the caller counts
  // the decoded body as it likes). Without a budget only the body cap applies.
  void SetDecodeBudget(std::atomic<int64_t>* used, int64_t limit) {
    fBudgetUsed = used;
    fBudgetLimit = limit;
  }

 private:
  THttpParseResult ParseHeaders(std::string_view buffer);
  THttpParseResult ParseChunked(std::string_view buffer);
  THttpParseResult Finish(size_t consumed);

  const THttpSocketCompressRecDynArray* fCompress;  // not owned
  size_t fMaxHeader, fMaxBody;
  THttpServerSocket fRequest;
  size_t fStart = 0;      // offset of the request line (after skipped empty lines)
  size_t fScanned = 0;    // bytes already searched for the end of the header block
  size_t fHeaderEnd = 0;  // offset of the body, 0 while the header block is incomplete
  size_t fChunkPos = 0;   // offset of the next chunk-size line
  bool fChunksDone = false;
  size_t fConsumed = 0;
  std::atomic<int64_t>* fBudgetUsed = nullptr;  // not owned
  int64_t fBudgetLimit = 0;
};

// Builds the complete answer bytes for a processed request, in this order: the status line
// ("HTTP/1.1 <status> OK" for a keep-alive client, "HTTP/1.0 <status> OK" otherwise: the reason
// is always "OK"), each non-empty custom header line (one starting with "Content-Encoding:"
// disables compression), X-Powered-By, Server, Content-Encoding when compressed,
// Content-Length, Content-Type when there is content and a type, and for a keep-alive client
// the Accept-Encoding line (when compressors exist) and "Connection: Keep-Alive"; then the empty
// line and the content. A HEAD request gets the same head (its Content-Length is the length the
// body would have) and no content.
RawUTF8 BuildHttpAnswer(const THttpServerSocket& request, uint32_t status,
                        const RawUTF8& customHeaders, const RawUTF8& serverName,
                        const THttpServerGeneric::TCompressRegistry* compress,
                        const RawUTF8& contentType, RawUTF8 content);

// One answer as the engine sends it: the head and the body apart, so that a big body is handed
// to the socket as it is, never copied behind its head. Head + Body are the bytes of
// BuildHttpAnswer; an empty Head means no answer (the server is shutting down).
struct THttpAnswer {
  RawUTF8 Head;
  RawUTF8 Body;
};

// BuildHttpAnswer's bytes as head and body (a HEAD request gets an empty body).
THttpAnswer BuildHttpAnswerParts(const THttpServerSocket& request, uint32_t status,
                                 const RawUTF8& customHeaders, const RawUTF8& serverName,
                                 const THttpServerGeneric::TCompressRegistry* compress,
                                 const RawUTF8& contentType, RawUTF8 content);

// The HTML error page: class name, status twice, reason (StatusCodeToReason unless given),
// HTML-encoded error text, server name.
RawUTF8 HttpErrorPage(const RawUTF8& className, uint32_t status, std::string_view errorText,
                      const RawUTF8& serverName, std::string_view reason = {});

// "<class name>: <message>" for an exception escaping a callback (namespaces left out).
RawUTF8 ExceptionErrorText(const std::exception& e);

// ---------------------------------------------------------------------------------------------
// The socket engine

// The engine's start-up limits, read by the program from its settings and passed down as they
// are; every field has a working default.
struct THttpServerOptions {
  size_t MaxHeaderSize = HTTP_DEFAULT_MAX_HEADER;  // larger header blocks get 431
  size_t MaxBodySize = HTTP_DEFAULT_MAX_BODY;      // larger bodies (decoded too) get 413
  // Pool workers that wait for ready connections at once; 0: the number of CPUs, at least 2.
  int Pollers = 0;
  // The callback waits on other servers (a database round trip per request): a worker then
  // takes one connection per wake-up and hands its place among the pollers to a sleeping worker
  // before serving it, so that as many requests as the pool has workers can wait at once, not
  // only as many as there are pollers. Costs a thread wake-up per request: off for callbacks
  // that only compute.
  bool BlockingHandlers = false;
  // Request bytes received and not yet processed, plus the room of compressed bodies being
  // decoded, all connections together. A connection that already holds 64 KB of an unfinished
  // request and would pass this bound gets 503, as does a body that would decode past what is
  // left.
  size_t MaxBuffered = HTTP_DEFAULT_MAX_BUFFERED;
  // Answers to pipelined requests computed ahead of what the client has read (never more than
  // 256 KB of them, whatever the count).
  uint32_t MaxQueuedAnswers = HTTP_DEFAULT_MAX_QUEUED_ANSWERS;
  // A body being received and an answer being sent may stall at most SocketTimeOutMs; after a
  // grace of SocketTimeOutMs they must also keep an average of MinTransferRate bytes/s, so that a
  // trickle of a byte now and then cannot hold a connection forever.
  uint32_t SocketTimeOutMs = HTTP_DEFAULT_SOCKET_TIMEOUT_MS;
  uint32_t MinTransferRate = HTTP_DEFAULT_MIN_TRANSFER_RATE;
};

struct THttpConnection;
struct TWorkerBatch;

// HTTP/1.0 and 1.1 server on one listening TCP socket. Threads: one accept thread, a pool of
// workers fed by one epoll set (each ready connection goes to one worker at a time), and a timer
// thread that closes connections past their deadline and hands connections waiting behind a
// slow request back to the queue. Sockets never block: an answer the client does not read yet
// stays with its connection, which waits in the epoll set for writability (and reads nothing
// more until it has gone out), so no worker ever waits on a slow peer. A connection that ends
// shuts its sending side down and drains its input for a moment before closing, so that the
// client reads the whole answer. Every thread body catches and logs what escapes and goes on. Only about one worker per CPU waits in the epoll set at a
// time (the pollers); the rest of the pool sleeps until a poller has spent long in a callback
// (a blocking database call, say), and then one of them takes its place, so that the pool never
// wakes more threads than there is work for. Keep-alive connections wait in the epoll
// set between requests instead of holding a thread. Destruction stops accepting (new connections
// are refused), answers every request already received (each such answer closes its connection;
// bounded at 20 s), then closes every connection.
class THttpServer : public THttpServerGeneric {
 public:
  // Binds `port` ("81", or "address:port"; port "0" picks a free one) and starts serving with
  // `serverThreadPoolCount` workers (clamped to 1..256). Raises ECrtSocket
  // "Socket TCP creation error on <address>:<port> (<errno>)" when the port cannot be bound.
  // Raises the process's soft open-files limit to its hard limit (logged), and keeps one spare
  // descriptor so that, with descriptors exhausted, a connection is still taken and closed at
  // once instead of waiting in the backlog.
  THttpServer(const RawUTF8& port, TNotifyThreadEvent onStart, TNotifyThreadEvent onStop,
              const RawUTF8& processName, int serverThreadPoolCount = 32,
              const THttpServerOptions& options = THttpServerOptions());
  ~THttpServer() override;

  RawUTF8 GetAPIVersion() const override;
  RawUTF8 ClassName() const override { return "THttpServer"; }

  // The port actually bound (useful with port "0").
  uint16_t BoundPort() const { return fBoundPort; }

  // Limits; set them before clients connect.
  uint32_t fServerKeepAliveTimeOut = HTTP_DEFAULT_KEEPALIVE_MS;   // idle keep-alive limit
  uint32_t fHeaderRetrieveAbortDelay = HTTP_DEFAULT_HEADER_TIMEOUT_MS;  // whole header block
  uint32_t fSocketTimeOut;    // body and answer stall limit, and the grace before the rate
  uint32_t fMinTransferRate;  // bytes per second
  size_t fMaxHeaderSize;
  size_t fMaxBodySize;
  size_t fMaxBuffered;
  uint32_t fMaxQueuedAnswers;

  // Counters (atomic; read them from any thread).
  uint32_t ServerConnectionCount() const { return fServerConnectionCount; }
  uint32_t ThreadPoolContentionCount() const { return fThreadPoolContentionCount; }
  uint32_t ThreadPoolContentionAbortCount() const { return fThreadPoolContentionAbortCount; }
  int ThreadPoolSubThreadCount() const { return fSubThreadCount; }
  int64_t BytesIn() const { return fBytesIn; }
  int64_t BytesOut() const { return fBytesOut; }
  // Request bytes received and not yet processed, all connections together.
  int64_t BufferedBytes() const { return fBuffered; }
  // Connections taken and closed at once because descriptors ran out.
  uint32_t DescriptorShortageCount() const { return fDescriptorShortageCount; }

 protected:
  virtual void OnConnect() { ++fServerConnectionCount; }
  virtual void OnDisconnect() {}
  // Runs the callback for one parsed request and returns the answer: an exception
  // becomes a 500 error page, a static file is read (a missing one gives a 404 error page),
  // a status below 200 becomes 404.
  virtual THttpAnswer Process(THttpServerSocket& request, int64_t connectionID, TQorThread* thread,
                          const TCompressRegistry* compress);
  // Hands an accepted socket to the pool; false when the pool refuses it.
  bool Push(int socket, RawUTF8 remoteIP);

 private:
  void AcceptLoop();
  void WorkerLoop(int index);
  void TimerLoop();
  // Serves what is readable or writable on a connection this worker owns; false once it was
  // closed (or handed to the drain before closing).
  bool Serve(THttpConnection& connection, TQorThread& thread);
  void Close(THttpConnection* connection);
  // Parks the connection in the epoll set, waiting for input or (`writable`) for room to send.
  bool Rearm(THttpConnection& connection, bool writable = false);
  // Queues answer bytes behind those not sent yet.
  void QueueOut(THttpConnection& connection, RawUTF8 bytes);
  // Sends what the socket takes now, at most a bounded slice per call so that one connection's
  // big answer does not keep its worker from the others; false on a socket error.
  bool Flush(THttpConnection& connection);
  // Queues an error page as the last answer of the connection.
  void Reject(THttpConnection& connection, uint32_t status, std::string_view reason,
              std::string_view why);
  // Shuts the sending side down and drains input until the peer closes or kDrainMs pass.
  bool Drain(THttpConnection& connection);
  void Account(THttpConnection& connection);
  void AcceptOne();
  // True once every connection waits with no request received and no answer unsent.
  bool AllQuiet();

  int fListenSock = -1;
  uint16_t fBoundPort = 0;
  int fEpoll = -1;     // the pool's queue; -1 when it could not be created
  int fWakeUp = -1;    // eventfd that wakes every worker at shutdown
  std::atomic<bool> fStopping{false};    // no new connection; answers close their connection
  std::atomic<bool> fTerminated{false};
  std::thread fAcceptThread;
  TQorThread fAcceptThreadInfo{"accept"};
  std::vector<std::thread> fWorkers;
  std::vector<std::unique_ptr<TQorThread>> fWorkerInfo;
  std::vector<std::unique_ptr<TWorkerBatch>> fBatches;  // one per worker
  // Workers beyond the pollers wait on fPoolWake. A worker may poll while fPollers is below
  // fPollerLimit plus the pollers the timer found stuck in a long request (fStuck).
  std::mutex fPoolLock;
  std::condition_variable fPoolWake;
  std::atomic<int> fPollers{0};  // changed under fPoolLock
  int fPollerLimit = 1;   // set before the workers start
  bool fBlockingHandlers = false;  // set before the workers start
  std::atomic<int> fStuck{0};
  std::thread fTimerThread;
  std::mutex fTimerLock;
  std::condition_variable fTimerWake;

  std::mutex fProcessCS;  // guards fConnections
  // Every live connection, owned here and looked up by the address epoll hands back.
  std::unordered_map<THttpConnection*, std::unique_ptr<THttpConnection>> fConnections;

  std::atomic<uint32_t> fServerConnectionCount{0};
  std::atomic<uint32_t> fThreadPoolContentionCount{0};
  std::atomic<uint32_t> fThreadPoolContentionAbortCount{0};
  std::atomic<int> fSubThreadCount{0};
  std::atomic<int64_t> fBytesIn{0}, fBytesOut{0};
  std::atomic<int64_t> fBuffered{0};
  std::atomic<uint32_t> fDescriptorShortageCount{0};
  int fSpareDescriptor = -1;  // closed to take one connection when descriptors run out
};

}  // namespace tarkun
