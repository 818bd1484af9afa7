// What the engines share: status texts, error pages, the callback and compressor registry, the
// request parser and the answer layout. No socket is touched here (see socket_server_engine.cpp).
#include "http/socket_server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "core/text.h"

namespace tarkun {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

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
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  RawUTF8 name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // The bare class name, as a client-facing page should show it.
  const size_t scope = name.rfind("::");
  if (scope != RawUTF8::npos) name.erase(0, scope + 2);
  return name + ": " + e.what();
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
  if (fOnHttpThreadStart) fOnHttpThreadStart(thread);
}

void THttpServerGeneric::NotifyThreadTerminate(TQorThread* thread) {
  if (thread != nullptr && thread->fStartNotified && fOnTerminate) fOnTerminate(thread);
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
  fScanned = fHeaderEnd = fChunkPos = fConsumed = 0;
  fChunksDone = false;
}

THttpParseResult THttpRequestParser::Parse(std::string_view buffer) {
  if (fHeaderEnd == 0) {
    const THttpParseResult r = ParseHeaders(buffer);
    if (r != hprComplete) return r;
  }
  THttpServerSocket& req = fRequest;
  if (req.ConnectionUpgrade) return Finish(fHeaderEnd);  // the upgraded protocol owns the rest
  if (req.Chunked) return ParseChunked(buffer);
  const size_t length = size_t(req.ContentLength);
  if (buffer.size() - fHeaderEnd < length) return hprIncomplete;
  req.Content.assign(buffer.data() + fHeaderEnd, length);
  return Finish(fHeaderEnd + length);
}

THttpParseResult THttpRequestParser::ParseHeaders(std::string_view buffer) {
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

  THttpServerSocket& req = fRequest;
  const bool withCompress = fCompress != nullptr && !fCompress->empty();
  std::string_view line;
  size_t next = NextLine(buffer, 0, line);
  req.Command.assign(line);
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
    req.KeepAliveClient = IdemPChar(rest, "HTTP/1.1");
  }
  while (next < end) {
    next = NextLine(buffer, next, line);
    if (line.empty()) break;
    req.Headers.emplace_back(line);
    if (IdemPChar(line, "CONTENT-LENGTH:")) {
      // Blanks after the colon are skipped (the usual single one, or none, or several).
      const uint64_t length = GetCardinal(TrimBlanks(line.substr(15)));
      if (length > fMaxBody) return hprBodyTooLarge;
      req.ContentLength = int64_t(length);
    } else if (IdemPChar(line, "CONTENT-TYPE:")) {
      req.ContentType.assign(TrimBlanks(line.substr(13, 128)));
    } else if (IdemPChar(line, "TRANSFER-ENCODING: CHUNKED")) {
      req.Chunked = true;
    } else if (IdemPChar(line, "CONNECTION: ")) {
      const std::string_view value = line.substr(12);
      if (IdemPChar(value, "CLOSE")) {
        req.ConnectionClose = true;
      } else if (IdemPChar(value, "UPGRADE") || IdemPChar(value, "KEEP-ALIVE, UPGRADE")) {
        req.ConnectionUpgrade = true;
      }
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
  if (req.ConnectionClose) req.KeepAliveClient = false;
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
    const uint64_t size = GetHex(line);
    if (size == 0) {
      fChunksDone = true;
      fChunkPos = dataStart;
      break;
    }
    if (size > fMaxBody || req.Content.size() + size > fMaxBody) return hprBodyTooLarge;
    if (buffer.size() - dataStart < size) return hprIncomplete;
    // The line end after the data (anything up to the LF is skipped).
    const size_t after = NextLine(buffer, dataStart + size_t(size), line);
    if (after == std::string_view::npos) {
      return buffer.size() - (dataStart + size) > kMaxChunkLine ? hprInvalid : hprIncomplete;
    }
    req.Content.append(buffer.data() + dataStart, size_t(size));
    fChunkPos = after;
  }
  // Trailer lines up to the empty line that ends the message.
  for (;;) {
    const size_t after = NextLine(buffer, fChunkPos, line);
    if (after == std::string_view::npos) {
      return buffer.size() - fChunkPos > kMaxChunkLine ? hprInvalid : hprIncomplete;
    }
    fChunkPos = after;
    if (line.empty()) return Finish(after);
  }
}

THttpParseResult THttpRequestParser::Finish(size_t consumed) {
  THttpServerSocket& req = fRequest;
  if (req.fContentCompress >= 0 && fCompress != nullptr &&
      size_t(req.fContentCompress) < fCompress->size()) {
    const auto& c = (*fCompress)[size_t(req.fContentCompress)];
    if (c.Func(req.Content, false, fMaxBody).empty()) return hprInvalid;  // "<name> uncompress"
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
  head += content;
  return head;
}

}  // namespace tarkun
