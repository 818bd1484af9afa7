// A plain HTTP/1.0 client over loopback for end-to-end tests: one request per connection, the
// answer's status, header lines and body, free and listening ports, and a client that logs on
// and signs its URLs as a browser page does. Header-only; namespace tarkun::test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/core.h"
#include "orm/orm.h"
#include "tests/support/signed_uri.h"

namespace tarkun::test {

struct THttpAnswer {
  int Status = 0;  // 0 when no complete answer came
  RawUTF8 Head;    // header lines, each ended by CR LF
  RawUTF8 Body;

  // The value of a header (name matched case-insensitively), "" when absent.
  RawUTF8 Header(const RawUTF8& name) const {
    size_t pos = 0;
    while (pos < Head.size()) {
      const size_t end = Head.find("\r\n", pos);
      const RawUTF8 line = Head.substr(pos, end - pos);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          IdemPropNameU(line.substr(0, name.size()), name)) {
        size_t v = name.size() + 1;
        while (v < line.size() && line[v] == ' ') v++;
        return line.substr(v);
      }
      if (end == RawUTF8::npos) break;
      pos = end + 2;
    }
    return "";
  }
  // Whether a header line starts with `name:` exactly as given.
  bool HasHeader(const RawUTF8& name) const {
    return Head.find("\r\n" + name + ":") != RawUTF8::npos || Head.rfind(name + ":", 0) == 0;
  }
};

// The loopback address at `port`.
inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One request on its own connection (HTTP/1.0: the server closes after the answer). `headers`
// are whole lines, each ended by CR LF; Host and Content-Length are always sent. The socket is
// not inherited by programs a test starts.
inline THttpAnswer Send(uint16_t port, const RawUTF8& method, const RawUTF8& url,
                        const RawUTF8& headers = "", const RawUTF8& body = "") {
  THttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return answer;
  }
  const RawUTF8 request = method + " " + url + " HTTP/1.0\r\nHost: localhost\r\n" + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawUTF8 raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == RawUTF8::npos) return answer;
  const size_t lineEnd = raw.find("\r\n");
  answer.Status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.Head = raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  answer.Body = raw.substr(headEnd + 4);
  return answer;
}

// Whether something accepts connections on the loopback `port` right now.
inline bool PortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// A port nobody listens on right now (the kernel's choice for an ephemeral bind).
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A client as a browser page runs it: nonce, proof, then every URL signed with the session key
// and the page's millisecond clock.
class TBrowserClient {
 public:
  TBrowserClient(uint16_t port, RawUTF8 user, const RawUTF8& password)
      : fPort(port), fUser(std::move(user)), fHash(TSQLAuthUser::ComputeHashedPassword(password)) {}

  // Both logon requests; the answer of the second. `extraHeaders` go with the second only.
  THttpAnswer LogOn(const RawUTF8& extraHeaders = "") {
    const THttpAnswer n = Send(fPort, "GET", "/root/auth?UserName=" + fUser);
    const RawUTF8 nonce = JsonStringMember(n.Body, "result");
    THttpAnswer a =
        Send(fPort, "GET", "/" + LogonURL(fUser, fHash, NewClientNonce(), nonce), extraHeaders);
    const TClientSession s = SessionFromLogon(static_cast<uint32_t>(a.Status), a.Body, fHash);
    fID = s.ID;
    fKey = s.Key;
    return a;
  }
  RawUTF8 Sign(const RawUTF8& url) const {
    const uint64_t tick =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    return SignURL(url, fID, fKey, tick);
  }
  // `url` (relative to the server, e.g. "root/People") signed and sent with `body`.
  THttpAnswer Request(const RawUTF8& method, const RawUTF8& url, const RawUTF8& body = "") {
    return RequestWithHeaders(method, url, "", body);
  }
  THttpAnswer RequestWithHeaders(const RawUTF8& method, const RawUTF8& url, const RawUTF8& headers,
                                 const RawUTF8& body = "") {
    return Send(fPort, method, "/" + Sign(url), headers, body);
  }
  uint32_t ID() const { return fID; }

 private:
  uint16_t fPort;
  RawUTF8 fUser;
  RawUTF8 fHash;
  uint32_t fID = 0;
  uint32_t fKey = 0;
};

}  // namespace tarkun::test
