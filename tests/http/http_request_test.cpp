// The engine's socket-free parts: the request parser (whole and byte by byte), the answer
// texts (status reasons, HTML encoding, socket error texts, peer addresses).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>

#include "http/socket_server.h"

namespace tarkun {
namespace {

struct TParsed {
  THttpParseResult Result;
  THttpServerSocket Request;
  size_t Consumed = 0;
};

TParsed ParseWhole(const std::string& text, const THttpSocketCompressRecDynArray* compress = nullptr,
                   size_t maxHeader = 262144, size_t maxBody = 1 << 20) {
  THttpRequestParser parser(compress, maxHeader, maxBody);
  TParsed p;
  p.Result = parser.Parse(text);
  p.Request = parser.Request();
  p.Consumed = parser.Consumed();
  return p;
}

// The same request arriving one byte at a time.
TParsed ParseByteByByte(const std::string& text, const THttpSocketCompressRecDynArray* compress = nullptr) {
  THttpRequestParser parser(compress, 262144, 1 << 20);
  TParsed p{hprIncomplete, {}, 0};
  for (size_t n = 1; n <= text.size() && p.Result == hprIncomplete; ++n) {
    p.Result = parser.Parse(std::string_view(text).substr(0, n));
  }
  p.Request = parser.Request();
  p.Consumed = parser.Consumed();
  return p;
}

TEST(THttpRequestParser, Requests) {
  struct {
    const char* name;
    std::string text;
    THttpParseResult result;
    const char* method;
    const char* url;
    bool keepAlive;
    std::string content;
    const char* contentType;
    size_t consumed;
  } cases[] = {
      {"1.1 GET", "GET /root/x?a=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /next", hprComplete, "GET",
       "/root/x?a=1", true, "", "", 37},
      {"1.0 GET", "GET / HTTP/1.0\r\n\r\n", hprComplete, "GET", "/", false, "", "", 18},
      {"LF only", "GET /lf HTTP/1.1\nA: b\n\n", hprComplete, "GET", "/lf", true, "", "", 23},
      {"close", "GET / HTTP/1.1\r\nCONNECTION: CLOSE\r\n\r\n", hprComplete, "GET", "/", false, "",
       "", 37},
      {"length", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Type:  text/plain \r\n\r\nabcdef",
       hprComplete, "POST", "/p", true, "abc", "text/plain", 70},
      {"length without blank", "POST / HTTP/1.1\r\ncontent-length:2\r\n\r\nxy", hprComplete, "POST",
       "/", true, "xy", "", 39},
      // No length and no chunking: an empty body, not "until the peer closes".
      {"1.0 POST without length", "POST / HTTP/1.0\r\n\r\nignored", hprComplete, "POST", "/",
       false, "", "", 19},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       hprComplete, "POST", "/", true, "hello", "", 62},
      {"chunked extension and trailer",
       "POST / HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\nT: 1\r\n\r\n",
       hprComplete, "POST", "/", true, "abc", "", 75},
      {"upgrade reads no body", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 4\r\n\r\nbody",
       hprComplete, "GET", "/", true, "", "", 58},
      {"incomplete header", "GET / HTTP/1.1\r\nHost: h\r\n", hprIncomplete, "", "", false, "", "", 0},
      {"incomplete body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", hprIncomplete,
       "POST", "/", true, "", "", 0},
      {"huge chunk-size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string(5000, '1'),
       hprInvalid, "POST", "/", true, "", "", 0},
      {"announced body over the cap", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       hprBodyTooLarge, "POST", "/", true, "", "", 0},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      const TParsed p = byteByByte ? ParseByteByByte(c.text) : ParseWhole(c.text);
      const std::string label = std::string(c.name) + (byteByByte ? " (byte by byte)" : "");
      ASSERT_EQ(c.result, p.Result) << label;
      EXPECT_EQ(c.method, p.Request.Method) << label;
      EXPECT_EQ(c.url, p.Request.URL) << label;
      if (c.result != hprComplete) continue;
      EXPECT_EQ(c.keepAlive, p.Request.KeepAliveClient) << label;
      EXPECT_EQ(c.content, p.Request.Content) << label;
      EXPECT_EQ(int64_t(c.content.size()), p.Request.ContentLength) << label;
      EXPECT_EQ(c.contentType, p.Request.ContentType) << label;
      EXPECT_EQ(c.consumed, p.Consumed) << label;
    }
  }
}

TEST(THttpRequestParser, HeaderCapAndHeaderLines) {
  const std::string big = "GET / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n";
  EXPECT_EQ(hprHeaderTooLarge, ParseWhole(big, nullptr, 100).Result);
  EXPECT_EQ(hprHeaderTooLarge, ParseWhole(big.substr(0, 150), nullptr, 100).Result);
  EXPECT_EQ(hprComplete, ParseWhole(big, nullptr, big.size()).Result);

  TParsed p = ParseWhole("GET / HTTP/1.1\r\nContent-Type: " + std::string(200, 't') +
                         "\r\nA: 1\r\nB:2\r\n\r\n");
  // Characters 14 to 141 of the line, trimmed: the blank after the colon and 127 more.
  EXPECT_EQ(127u, p.Request.ContentType.size());
  p.Request.RemoteIP = "10.0.0.7";
  EXPECT_EQ("Content-Type: " + std::string(200, 't') + "\r\nA: 1\r\nB:2\r\nRemoteIP: 10.0.0.7\r\n",
            p.Request.HeadersText());
}

TEST(THttpRequestParser, EncodingsNeedARegistry) {
  THttpSocketCompressRecDynArray registry;
  RawUTF8 accept;
  RegisterCompressFunc(registry, accept, CompressQorLZ, 1024);
  RegisterCompressFunc(registry, accept, CompressGZip, 1024);
  const std::string text = "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
  EXPECT_EQ(2u, ParseWhole(text, &registry).Request.fCompressHeader);
  EXPECT_EQ(0u, ParseWhole(text).Request.fCompressHeader);
  std::string body = "compressed body";
  CompressGZip(body, true);
  const std::string post = "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  TParsed p = ParseByteByByte(post, &registry);
  ASSERT_EQ(hprComplete, p.Result);
  EXPECT_EQ("compressed body", p.Request.Content);
  EXPECT_EQ(15, p.Request.ContentLength);
  // An unknown encoding is passed through as it came.
  EXPECT_EQ(body, ParseWhole(post, nullptr).Request.Content);
  // A body that does not decode is refused.
  const std::string bad = "POST / HTTP/1.1\r\nContent-Encoding: qorlz\r\nContent-Length: 9\r\n\r\n123456789";
  EXPECT_EQ(hprInvalid, ParseWhole(bad, &registry).Result);
}

TEST(THttpRequestParser, ResetKeepsThePeerAddress) {
  THttpRequestParser parser(nullptr, 1000, 1000);
  parser.Request().RemoteIP = "127.0.0.1";
  const std::string two = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(hprComplete, parser.Parse(two));
  const size_t used = parser.Consumed();
  parser.Reset();
  ASSERT_EQ(hprComplete, parser.Parse(std::string_view(two).substr(used)));
  EXPECT_EQ("/2", parser.Request().URL);
  EXPECT_EQ("127.0.0.1", parser.Request().RemoteIP);
}

TEST(HttpTexts, StatusCodeToReason) {
  struct {
    uint32_t code;
    const char* reason;
  } cases[] = {{100, "Continue"}, {200, "OK"}, {203, "Non-Authoritative Information"},
               {207, "Multi-Status"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
               {404, "Not Found"}, {406, "Not Acceptable"}, {500, "Internal Server Error"},
               {503, "Service Unavailable"}, {418, "418"}, {413, "413"}};
  for (const auto& c : cases) EXPECT_EQ(c.reason, StatusCodeToReason(c.code)) << c.code;
}

TEST(HttpTexts, HtmlEncodeAndErrorPage) {
  EXPECT_EQ("a&lt;b&gt;&amp;&quot;'", HtmlEncode("a<b>&\"'"));
  EXPECT_EQ("<body style=\"font-family:verdana\">\r<h1>THttpServer Server Error 503</h1><hr><p>"
            "HTTP 503 Service Unavailable<p>x &amp; y<p><small>srv",
            HttpErrorPage("THttpServer", 503, "x & y", "srv"));
}

TEST(HttpTexts, SocketErrorMessage) {
  EXPECT_EQ("104 ECONNRESET [Connection reset by peer]", SocketErrorMessage(ECONNRESET));
  EXPECT_EQ("110 ETIMEDOUT [Connection timed out]", SocketErrorMessage(-ETIMEDOUT));
  EXPECT_EQ("111  [Connection refused]", SocketErrorMessage(ECONNREFUSED));
  errno = 0;
  EXPECT_EQ("11 EWOULDBLOCK [Resource temporarily unavailable]", SocketErrorMessage(0));
  EXPECT_EQ("SndLow 32  [Broken pipe]", std::string(ECrtSocket("SndLow", EPIPE).what()));
}

TEST(HttpTexts, PeerAddressToText) {
  struct {
    int family;
    const char* address;
    const char* text;
  } cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1"},
      {AF_INET, "192.168.1.20", "192.168.1.20"},
      {AF_INET, "0.0.0.0", ""},
      {AF_INET6, "::1", "127.0.0.1"},
      {AF_INET6, "::ffff:10.1.2.3", "10.1.2.3"},
      {AF_INET6, "fe80::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    if (c.family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, c.address, &a.sin_addr);
      EXPECT_EQ(c.text, PeerAddressToText(&a, sizeof(a))) << c.address;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.address, &a.sin6_addr);
      EXPECT_EQ(c.text, PeerAddressToText(&a, sizeof(a))) << c.address;
    }
  }
}

}  // namespace
}  // namespace tarkun
