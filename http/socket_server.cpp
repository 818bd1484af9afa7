// What the engines share: status texts, error pages, the callback and compressor registry, the
// request parser and the answer layout. No socket is touched here (see socket_server_engine.cpp).
#include "http/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "core/core.h"

namespace tarkun {

namespace {

// Unsigned decimal prefix of `s`, saturated so that an absurd length cannot wrap to a small one.
uint64_t GetCardinal(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Hexadecimal prefix of a chunk-size line (extensions after it are ignored), saturated.
uint64_t GetHex(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v > (UINT64_MAX >> 4) ? UINT64_MAX : (v << 4) | uint64_t(d);
  }
  return v;
}

// A line of `buffer` starting at `from`: its text without CR LF, and the offset after its LF;
// npos when the LF has not arrived yet.
size_t NextLine(std::string_view buffer, size_t from, std::string_view& line) {
  const size_t lf = buffer.find('\n', from);
  if (lf == std::string_view::npos) return lf;
  line = buffer.substr(from, lf - from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lf + 1;
}

// Chunk-size and trailer lines longer than this are not HTTP.
constexpr size_t kMaxChunkLine = 4096;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

RawUTF8 StatusCodeToReason(uint32_t code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return std::to_string(code);
  }
}

RawUTF8 HtmlEncode(std::string_view text) {
  RawUTF8 out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

RawUTF8 SocketErrorMessage(int error) {
  if (error == 0) error = errno;
  if (error < 0) error = -error;
  if (error == 0) error = EWOULDBLOCK;
  const char* name = "";
  switch (error) {
    case EWOULDBLOCK: name = "EWOULDBLOCK"; break;
    case ENETDOWN: name = "ENETDOWN"; break;
    case ECONNABORTED: name = "ECONNABORTED"; break;
    case ECONNRESET: name = "ECONNRESET"; break;
    case ETIMEDOUT: name = "ETIMEDOUT"; break;
    default: break;
  }
  return std::to_string(error) + " " + name + " [" + std::strerror(error) + "]";
}

ECrtSocket::ECrtSocket(std::string_view operation, int error)
    : EQorException(RawUTF8(operation) + " " + SocketErrorMessage(error)) {
  if (error == 0) error = errno;
  LastError = error < 0 ? -error : (error == 0 ? EWOULDBLOCK : error);
}

RawUTF8 PeerAddressToText(const void* address, size_t length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(address);
    if (in->sin_addr.s_addr == 0) return "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return text;
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return "127.0.0.1";
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (std::memcmp(in6->sin6_addr.s6_addr + 12, "\0\0\0\0", 4) == 0) return "";
      inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof(text));
      return text;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return "";
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return text;
  }
  return "";
}

RawUTF8 ExceptionErrorText(const std::exception& e) {
  // The bare class name, as a client-facing page should show it.
  return ClassNameOfType(typeid(e)) + ": " + e.what();
}

RawUTF8 HttpErrorPage(const RawUTF8& className, uint32_t status, std::string_view errorText,
                      const RawUTF8& serverName, std::string_view reason) {
  const RawUTF8 code = std::to_string(status);
  RawUTF8 page = "<body style=\"font-family:verdana\">\r<h1>";
  page += className + " Server Error " + code + "</h1><hr><p>HTTP " + code + " ";
  page += reason.empty() ? StatusCodeToReason(status) : RawUTF8(reason);
  page += "<p>" + HtmlEncode(errorText) + "<p><small>" + serverName;
  return page;
}

// ---------------------------------------------------------------------------------------------
// THttpServerGeneric

THttpServerGeneric::THttpServerGeneric(TNotifyThreadEvent onStart, TNotifyThreadEvent onStop,
                                       RawUTF8 processName)
    : fProcessName(std::move(processName)),
      fCompress(std::make_shared<const TCompressRegistry>()) {
  // Through the virtual setters, as descendants may react to them; in a constructor the base
  // versions run, which is all that is needed here.
  SetServerName("Tarkun (Windows)");
  fOnHttpThreadStart = std::move(onStart);
  SetOnTerminate(std::move(onStop));
}

THttpServerGeneric::~THttpServerGeneric() = default;

uint32_t THttpServerGeneric::Request(THttpServerRequest& ctxt) {
  NotifyThreadStart(ctxt.ConnectionThread());
  const TOnHttpServerRequest* callback = fOnRequest.load(std::memory_order_acquire);
  if (callback == nullptr || !*callback) return 404;
  return (*callback)(ctxt);
}

uint32_t THttpServerGeneric::Callback(THttpServerRequest&, bool) {
  throw ECrtSocket(ClassName() +
                   ".Callback is not implemented: try to use another communication protocol, "
                   "e.g. WebSockets");
}

void THttpServerGeneric::RegisterCompress(THttpSocketCompress func, int32_t compressMinSize) {
  std::lock_guard<std::mutex> lock(fSettingsLock);
  auto registry = std::make_shared<TCompressRegistry>(*fCompress);
  RegisterCompressFunc(registry->Compress, registry->AcceptEncoding, func, compressMinSize);
  fCompress = std::move(registry);
}

std::shared_ptr<const THttpServerGeneric::TCompressRegistry>
THttpServerGeneric::CompressRegistry() const {
  std::lock_guard<std::mutex> lock(fSettingsLock);
  return fCompress;
}

void THttpServerGeneric::SetOnRequest(TOnHttpServerRequest callback) {
  std::lock_guard<std::mutex> lock(fSettingsLock);
  fOnRequestKeep.push_back(std::make_unique<TOnHttpServerRequest>(std::move(callback)));
  fOnRequest.store(fOnRequestKeep.back().get(), std::memory_order_release);
}

void THttpServerGeneric::NotifyThreadStart(TQorThread* thread) {
  if (thread == nullptr) throw ECrtSocket("NotifyThreadStart(nil)");
  if (thread->fStartNotified) return;
  thread->fStartNotified = true;
  if (fOnHttpThreadStart) CallThreadHook(fOnHttpThreadStart, thread, "start");
}

void THttpServerGeneric::NotifyThreadTerminate(TQorThread* thread) {
  if (thread != nullptr && thread->fStartNotified && fOnTerminate) {
    CallThreadHook(fOnTerminate, thread, "stop");
  }
}

void THttpServerGeneric::CallThreadHook(const TNotifyThreadEvent& hook, TQorThread* thread,
                                        const char* which) {
  // The hook belongs to the application; whatever it throws must not end the engine's thread
  // (or, outside any handler, the process).
  try {
    hook(thread);
  } catch (const std::exception& e) {
    TSQLLog::Add()->Log(sllError, "% thread % hook of % failed: %", ClassName(), which,
                        thread->Name(), ExceptionErrorText(e));
  } catch (...) {
    TSQLLog::Add()->Log(sllError, "% thread % hook of % failed: unknown exception", ClassName(),
                        which, thread->Name());
  }
}

// ---------------------------------------------------------------------------------------------
// Request parsing

RawUTF8 THttpServerSocket::HeadersText() const {
  RawUTF8 text;
  for (const auto& h : Headers) {
    text += h;
    text += "\r\n";
  }
  if (!RemoteIP.empty()) text += "RemoteIP: " + RemoteIP + "\r\n";
  return text;
}

void THttpRequestParser::Reset() {
  RawUTF8 remoteIP = std::move(fRequest.RemoteIP);
  fRequest = THttpServerSocket();
  fRequest.RemoteIP = std::move(remoteIP);
  fStart = fScanned = fHeaderEnd = fChunkPos = fConsumed = 0;
  fChunksDone = false;
}

size_t THttpRequestParser::BytesWanted(size_t bufferSize) const {
  if (fHeaderEnd == 0) return bufferSize <= fMaxHeader ? fMaxHeader + 1 - bufferSize : 1;
  if (fRequest.Chunked) return 0;
  const size_t end = fHeaderEnd + size_t(fRequest.ContentLength);
  return end > bufferSize ? end - bufferSize : 0;
}

THttpParseResult THttpRequestParser::Parse(std::string_view buffer) {
  if (fHeaderEnd == 0) {
    const THttpParseResult r = ParseHeaders(buffer);
    if (r != hprComplete) return r;
  }
  THttpServerSocket& req = fRequest;
  // A request asking for an upgrade we do not perform is an ordinary request: its body is read
  // like any other, so that it cannot be taken for the next request.
  if (req.Chunked) return ParseChunked(buffer);
  const size_t length = size_t(req.ContentLength);
  if (buffer.size() - fHeaderEnd < length) return hprIncomplete;
  req.Content.assign(buffer.data() + fHeaderEnd, length);
  return Finish(fHeaderEnd + length);
}

namespace {

// Transfer-Encoding values, as a list of codings separated by commas with optional blanks.
// Returns hprComplete when the list is acceptable, setting `chunked` when it ends the list.
THttpParseResult ReadTransferCodings(std::string_view value, bool& sawChunked, bool& sawOther,
                                     bool& chunkedLast) {
  size_t p = 0;
  while (p <= value.size()) {
    size_t comma = value.find(',', p);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view coding = TrimAscii(value.substr(p, comma - p));
    const size_t params = coding.find(';');  // "gzip;q=1" style parameters are not a new coding
    if (params != std::string_view::npos) coding = TrimAscii(coding.substr(0, params));
    if (!coding.empty()) {
      const bool chunked = coding.size() == 7 && IdemPChar(coding, "CHUNKED");
      if (chunked && sawChunked) return hprInvalid;  // chunked twice
      if (chunked) {
        sawChunked = true;
      } else {
        sawOther = true;
      }
      chunkedLast = chunked;
    }
    p = comma + 1;
  }
  return hprComplete;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

THttpParseResult THttpRequestParser::ParseHeaders(std::string_view buffer) {
  // Empty lines before the request line are skipped (some clients send one after a POST body).
  if (fScanned == 0) {
    for (;;) {
      if (fStart < buffer.size() && buffer[fStart] == '\n') {
        ++fStart;
      } else if (fStart + 1 < buffer.size() && buffer[fStart] == '\r' &&
                 buffer[fStart + 1] == '\n') {
        fStart += 2;
      } else {
        break;
      }
      if (fStart > fMaxHeader) return hprHeaderTooLarge;
    }
    if (fStart >= buffer.size() || (buffer[fStart] == '\r' && fStart + 1 == buffer.size())) {
      return hprIncomplete;
    }
    fScanned = fStart;
  }
  // The block ends at the first empty line after the request line.
  size_t end = 0;
  size_t p = fScanned;
  for (;;) {
    const size_t lf = buffer.find('\n', p);
    if (lf == std::string_view::npos) {
      fScanned = buffer.size();
      break;
    }
    if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') {
      end = lf + 2;
      break;
    }
    if (lf + 2 < buffer.size() && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') {
      end = lf + 3;
      break;
    }
    if (lf + 2 >= buffer.size()) {  // what follows this LF has not arrived yet
      fScanned = lf;
      break;
    }
    p = lf + 1;
  }
  if (end == 0) return buffer.size() > fMaxHeader ? hprHeaderTooLarge : hprIncomplete;
  if (end > fMaxHeader) return hprHeaderTooLarge;
  // NUL and a CR that does not end a line have no place in a header block: peers disagree on
  // what they mean.
  for (size_t i = fStart; i < end; ++i) {
    const char c = buffer[i];
    if (c == '\0' || (c == '\r' && buffer[i + 1] != '\n')) return hprInvalid;
  }

  THttpServerSocket& req = fRequest;
  const bool withCompress = fCompress != nullptr && !fCompress->empty();
  std::string_view line;
  size_t next = NextLine(buffer, fStart, line);
  req.Command.assign(line);
  bool http11;
  {
    std::string_view rest = line;
    auto item = [&rest]() {
      const size_t space = rest.find(' ');
      std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      return word;
    };
    req.Method.assign(item());
    req.URL.assign(item());
    http11 = IdemPChar(rest, "HTTP/1.1");
    req.KeepAliveClient = http11;
  }
  if (req.Method.empty() || req.URL.empty()) return hprInvalid;
  bool sawLength = false, sawChunked = false, sawOther = false, chunkedLast = false;
  while (next < end) {
    next = NextLine(buffer, next, line);
    if (line.empty()) break;
    // A folded continuation line, or a line without "name:", would be read differently by
    // different peers.
    const size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return hprInvalid;
    }
    req.Headers.emplace_back(line);
    if (IdemPChar(line, "CONTENT-LENGTH:")) {
      const std::string_view value = TrimAscii(line.substr(15));
      if (!IsDigits(value)) return hprInvalid;
      const uint64_t length = GetCardinal(value);
      if (sawLength && uint64_t(req.ContentLength) != length &&
          !(length > fMaxBody && uint64_t(req.ContentLength) > fMaxBody)) {
        return hprInvalid;  // two different lengths
      }
      sawLength = true;
      // Saturated: an absurd length stays absurd and is refused once the chunked question is
      // settled below.
      req.ContentLength = length > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(length);
    } else if (IdemPChar(line, "CONTENT-TYPE:")) {
      req.ContentType.assign(TrimAscii(line.substr(13, 128)));
    } else if (IdemPChar(line, "TRANSFER-ENCODING:")) {
      if (ReadTransferCodings(line.substr(18), sawChunked, sawOther, chunkedLast) != hprComplete) {
        return hprInvalid;
      }
    } else if (IdemPChar(line, "CONNECTION: ")) {
      const std::string_view value = line.substr(12);
      if (IdemPChar(value, "CLOSE")) {
        req.ConnectionClose = true;
      } else if (IdemPChar(value, "UPGRADE") || IdemPChar(value, "KEEP-ALIVE, UPGRADE")) {
        req.ConnectionUpgrade = true;
      }
    } else if (IdemPChar(line, "EXPECT:")) {
      const std::string_view value = TrimAscii(line.substr(7));
      req.ExpectContinue = http11 && value.size() == 12 && IdemPChar(value, "100-CONTINUE");
    } else if (withCompress && IdemPChar(line, "ACCEPT-ENCODING:")) {
      req.fCompressHeader = ComputeContentEncoding(*fCompress, line.substr(16));
    } else if (withCompress && IdemPChar(line, "CONTENT-ENCODING: ")) {
      const std::string_view value = line.substr(18);
      for (size_t i = 0; i < fCompress->size(); ++i) {
        if ((*fCompress)[i].Name == value) {
          req.fContentCompress = int(i);
          break;
        }
      }
    }
  }
  if (sawChunked || sawOther) {
    // Only a list ending in chunked frames a request; other codings we cannot decode.
    if (!chunkedLast) return hprInvalid;
    if (sawOther) return hprNotImplemented;
    req.Chunked = true;
    if (sawLength) {
      // Both framings: chunked wins, and the connection ends after the answer, because a peer
      // that read the length instead is out of step from here on.
      req.ConnectionClose = true;
      req.ContentLength = -1;
    }
  } else if (req.ContentLength > int64_t(fMaxBody) || req.ContentLength == INT64_MAX) {
    return hprBodyTooLarge;
  }
  if (req.ConnectionClose) req.KeepAliveClient = false;
  if (req.Chunked || req.ContentLength <= 0) req.ExpectContinue = false;
  // Without Content-Length and chunking the body is empty, whatever the protocol version: a
  // body read "until the peer closes" would hold every plain HTTP/1.0 request until its
  // time-out.
  if (req.ContentLength < 0) req.ContentLength = 0;
  fHeaderEnd = end;
  fChunkPos = end;
  return hprComplete;
}

THttpParseResult THttpRequestParser::ParseChunked(std::string_view buffer) {
  THttpServerSocket& req = fRequest;
  std::string_view line;
  while (!fChunksDone) {
    const size_t dataStart = NextLine(buffer, fChunkPos, line);
    if (dataStart == std::string_view::npos) {
      return buffer.size() - fChunkPos > kMaxChunkLine ? hprInvalid : hprIncomplete;
    }
    // The size in hexadecimal, then nothing or extensions after ';' (blanks allowed before it).
    size_t digits = 0;
    while (digits < line.size() && std::isxdigit(uint8_t(line[digits]))) ++digits;
    if (digits == 0) return hprInvalid;
    const std::string_view after = TrimAscii(line.substr(digits));
    if (!after.empty() && after[0] != ';') return hprInvalid;
    const uint64_t size = GetHex(line);
    if (size == 0) {
      fChunksDone = true;
      fChunkPos = dataStart;
      break;
    }
    if (size > fMaxBody || req.Content.size() + size > fMaxBody) return hprBodyTooLarge;
    if (buffer.size() - dataStart < size) return hprIncomplete;
    // The data must end exactly at its size: a line end follows at once.
    const size_t dataEnd = dataStart + size_t(size);
    size_t next;
    if (buffer.size() - dataEnd >= 1 && buffer[dataEnd] == '\n') {
      next = dataEnd + 1;
    } else if (buffer.size() - dataEnd >= 2 && buffer[dataEnd] == '\r' &&
               buffer[dataEnd + 1] == '\n') {
      next = dataEnd + 2;
    } else if (buffer.size() == dataEnd ||
               (buffer.size() - dataEnd == 1 && buffer[dataEnd] == '\r')) {
      return hprIncomplete;
    } else {
      return hprInvalid;
    }
    req.Content.append(buffer.data() + dataStart, size_t(size));
    fChunkPos = next;
  }
  // Trailer lines up to the empty line that ends the message.
  for (;;) {
    const size_t after = NextLine(buffer, fChunkPos, line);
    if (after == std::string_view::npos) {
      return buffer.size() - fChunkPos > kMaxChunkLine ? hprInvalid : hprIncomplete;
    }
    if (after - fChunkPos > kMaxChunkLine) return hprInvalid;
    fChunkPos = after;
    if (line.empty()) return Finish(after);
  }
}

THttpParseResult THttpRequestParser::Finish(size_t consumed) {
  THttpServerSocket& req = fRequest;
  if (req.fContentCompress >= 0 && fCompress != nullptr &&
      size_t(req.fContentCompress) < fCompress->size()) {
    const auto& c = (*fCompress)[size_t(req.fContentCompress)];
    size_t room = fMaxBody;
    if (fBudgetUsed != nullptr) {
      int64_t used = fBudgetUsed->load();
      do {
        room = size_t(std::clamp<int64_t>(fBudgetLimit - used, 0, int64_t(fMaxBody)));
      } while (!fBudgetUsed->compare_exchange_weak(used, used + int64_t(room)));
    }
    bool tooLarge = false;
    const bool decoded = !c.Func(req.Content, false, room, &tooLarge).empty();  // "<name> uncompress"
    if (fBudgetUsed != nullptr) *fBudgetUsed -= int64_t(room);
    if (!decoded) return !tooLarge ? hprInvalid : room < fMaxBody ? hprNoRoom : hprBodyTooLarge;
  }
  req.ContentLength = int64_t(req.Content.size());
  fConsumed = consumed;
  return hprComplete;
}

// ---------------------------------------------------------------------------------------------
// Answer layout

RawUTF8 BuildHttpAnswer(const THttpServerSocket& request, uint32_t status,
                        const RawUTF8& customHeaders, const RawUTF8& serverName,
                        const THttpServerGeneric::TCompressRegistry* compress,
                        const RawUTF8& contentType, RawUTF8 content) {
  RawUTF8 head;
  head.reserve(256 + customHeaders.size());
  head += request.KeepAliveClient ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += " OK\r\n";
  bool canCompress = compress != nullptr && !compress->Compress.empty();
  size_t p = 0;
  while (p < customHeaders.size()) {
    size_t e = customHeaders.find_first_of("\r\n", p);
    if (e == RawUTF8::npos) e = customHeaders.size();
    const std::string_view line(customHeaders.data() + p, e - p);
    if (!line.empty()) {
      head += line;
      head += "\r\n";
      if (IdemPChar(line, "CONTENT-ENCODING:")) canCompress = false;
    }
    p = e + 1;
  }
  head += "X-Powered-By: ";
  head += XPOWEREDVALUE;
  head += "\r\nServer: ";
  head += serverName;
  head += "\r\n";
  if (canCompress) {
    const RawUTF8 encoding = CompressDataAndGetHeaders(request.fCompressHeader,
                                                       compress->Compress, contentType, content);
    if (!encoding.empty()) head += "Content-Encoding: " + encoding + "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(content.size());
  head += "\r\n";
  if (!content.empty() && !contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  if (request.KeepAliveClient) {
    if (compress != nullptr && !compress->AcceptEncoding.empty()) {
      head += compress->AcceptEncoding;
      head += "\r\n";
    }
    head += "Connection: Keep-Alive\r\n";
  }
  head += "\r\n";
  if (request.Method != "HEAD") head += content;
  return head;
}

}  // namespace tarkun
