// What a browser client computes to log on and to sign its URLs, for tests, benchmarks and fuzz
// targets that play that client: in-process through URI() or over HTTP (http_test_client.h).
// The proof and the signature are computed here from their formulas, not with the server's own
// functions, so that a client built on them checks the server rather than agreeing with it.
// Header-only; everything is in namespace tarkun::test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/core.h"
#include "orm/orm.h"

namespace tarkun::test {

// Eight lower-case hexadecimal digits, as in session signatures.
inline RawUTF8 Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

// The text of the string member `name` of a JSON object ("" when there is none); enough for the
// answers of root/auth, whose texts carry no escapes.
inline RawUTF8 JsonStringMember(const RawUTF8& json, const RawUTF8& name) {
  const size_t p = json.find("\"" + name + "\":\"");
  if (p == RawUTF8::npos) return "";
  const size_t start = p + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

// A fresh client nonce: 32 random bytes as 64 lower-case hexadecimal digits.
inline RawUTF8 NewClientNonce() { return BinToHexLower(TAESPRNG::Main().FillRandom(32)); }

// The second logon request (relative to the server root "root"): SHA-256 of root, server nonce,
// client nonce, user and password hash, as lower-case hexadecimal digits.
inline RawUTF8 LogonURL(const RawUTF8& user, const RawUTF8& hash, const RawUTF8& clientNonce,
                        const RawUTF8& nonce) {
  return "root/auth?UserName=" + user +
         "&Password=" + SHA256("root" + nonce + clientNonce + user + hash) +
         "&ClientNonce=" + clientNonce;
}

// What a browser client keeps after logging on.
struct TClientSession {
  uint32_t Status = 0;  // of the logon answer
  RawUTF8 Body;         // the logon answer
  RawUTF8 Salt;         // its "result" text: "<id>+<private key>"
  uint32_t ID = 0;
  uint32_t Key = 0;  // CRC-32 of the salt followed by the password hash
};

// The session a logon answer opens (ID and Key are 0 when it opened none).
inline TClientSession SessionFromLogon(uint32_t status, const RawUTF8& body, const RawUTF8& hash) {
  TClientSession s;
  s.Status = status;
  s.Body = body;
  s.Salt = JsonStringMember(body, "result");
  s.ID = static_cast<uint32_t>(std::strtoul(s.Salt.c_str(), nullptr, 10));
  s.Key = crc32zlib(0, s.Salt + hash);
  return s;
}

// Both logon steps through `get`, which sends one GET through a server's URI() (the URL relative
// to the server, as LogonURL) and returns its TSQLRestURIParams. A random client nonce unless
// one is given.
template <class TGet>
TClientSession LogOnThrough(TGet&& get, const RawUTF8& user, const RawUTF8& hash,
                            RawUTF8 clientNonce = "") {
  const RawUTF8 nonce = JsonStringMember(get("root/auth?UserName=" + user).OutBody, "result");
  if (clientNonce.empty()) clientNonce = NewClientNonce();
  const TSQLRestURIParams answer = get(LogonURL(user, hash, clientNonce, nonce));
  return SessionFromLogon(answer.OutStatus, answer.OutBody, hash);
}

// `url` signed for a session: its ID, the time stamp (the client's millisecond tick >> 8) and
// the CRC-32 over both digits and the URL, chained from the session key.
inline RawUTF8 SignURL(const RawUTF8& url, uint32_t id, uint32_t key, uint64_t tickMs) {
  const RawUTF8 ts = Hex8(static_cast<uint32_t>(tickMs >> 8));
  const uint32_t crc = crc32zlib(crc32zlib(key, ts), url);
  return url + (url.find('?') == RawUTF8::npos ? "?" : "&") + "session_signature=" + Hex8(id) + ts +
         Hex8(crc);
}

// One call through the server's URI(), as the HTTP bridge hands on a request from 127.0.0.1.
inline TSQLRestURIParams CallURI(TSQLRestServer& server, const RawUTF8& method, const RawUTF8& url,
                                 const RawUTF8& body = "",
                                 const TSQLAccessRights* rights = &SUPERVISOR_ACCESS_RIGHTS,
                                 const RawUTF8& head = "RemoteIP: 127.0.0.1\r\n") {
  TSQLRestURIParams call;
  call.Method = method;
  call.Url = url;
  call.InBody = body;
  call.InHead = head;
  call.RestAccessRights = rights;
  server.URI(call);
  return call;
}

// Logs `user` on through the server's URI() (CallURI's defaults); the password hash is `hash`.
inline TClientSession LogOnURI(TSQLRestServer& server, const RawUTF8& user, const RawUTF8& hash) {
  return LogOnThrough([&](const RawUTF8& url) { return CallURI(server, "GET", url); }, user, hash);
}

}  // namespace tarkun::test
