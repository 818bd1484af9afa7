// The engine's socket-free parts: the request parser (whole and byte by byte), the answer
// texts (status reasons, HTML encoding, socket error texts, peer addresses).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>

#include "http/socket_server.h"

namespace tarkun {
namespace {

// Drives the request parser two ways. ParseWhole hands it the full text once; ParseByteByByte
// hands one parser ever longer prefixes until the result stops being hprIncomplete. Every framing
// case must give the same result, request fields and consumed count both ways. TParsed copies out
// the result, the parsed request and how many bytes belonged to that request, so bytes of a
// following request stay unconsumed. Further tests cover Expect handling and the BytesWanted hint,
// the header cap, compressed bodies against the body cap and a shared decode budget, HEAD answers,
// Reset, and the text helpers.
struct TParsed {
  THttpParseResult Result;
  THttpServerSocket Request;
  size_t Consumed = 0;
};

// The defaults are 262144 bytes of headers and 1 << 20 = 1048576 bytes of body; the over-cap case
// in the first test announces one byte more.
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
  // Starting at hprIncomplete means an empty text reports incomplete without ever calling Parse.
  TParsed p{hprIncomplete, {}, 0};
  for (size_t n = 1; n <= text.size() && p.Result == hprIncomplete; ++n) {
    // Each call passes the whole prefix read so far, not just the new byte, so the parser must
    // accept a buffer that has only grown since its last call.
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
      // No upgrade is performed: the body belongs to this request, not to the next one.
      {"upgrade reads its body", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 4\r\n\r\nbodyGET",
       hprComplete, "GET", "/", true, "body", "", 62},
      {"empty lines before the request line", "\r\n\nGET /e HTTP/1.1\r\n\r\n", hprComplete, "GET",
       "/e", true, "", "", 22},
      {"length repeated alike", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:  2\r\n\r\nxyz",
       hprComplete, "POST", "/", true, "xy", "", 60},
      {"chunked without blank", "POST / HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       hprComplete, "POST", "/", true, "ab", "", 58},
      {"chunked in a list with blanks", "POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n2 ;e\r\nab\r\n0\r\n\r\n",
       hprComplete, "POST", "/", true, "ab", "", 64},
      // Both framings: chunked wins and the connection is not kept.
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       hprComplete, "POST", "/", false, "z", "", 77},
      {"incomplete header", "GET / HTTP/1.1\r\nHost: h\r\n", hprIncomplete, "", "", false, "", "", 0},
      {"incomplete body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", hprIncomplete,
       "POST", "/", true, "", "", 0},
      {"huge chunk-size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string(5000, '1'),
       hprInvalid, "POST", "/", true, "", "", 0},
      {"announced body over the cap", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       hprBodyTooLarge, "POST", "/", true, "", "", 0},
  };
  // Consumed counts only this request's bytes. In the first case, 26 for the request line, 9 for
  // Host and 2 for the blank line give 37, leaving "GET /next" unread. In "length" the three body
  // bytes count but "def" does not.
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      const TParsed p = byteByByte ? ParseByteByByte(c.text) : ParseWhole(c.text);
      const std::string label = std::string(c.name) + (byteByByte ? " (byte by byte)" : "");
      ASSERT_EQ(c.result, p.Result) << label;
      EXPECT_EQ(c.method, p.Request.Method) << label;
      EXPECT_EQ(c.url, p.Request.URL) << label;
      // Unfinished or refused parses check only the method and URL. Both are empty while the
      // header is incomplete, and already set once the headers are read but the body is missing or
      // refused.
      if (c.result != hprComplete) continue;
      EXPECT_EQ(c.keepAlive, p.Request.KeepAliveClient) << label;
      EXPECT_EQ(c.content, p.Request.Content) << label;
      // ContentLength is the size of the body as delivered, so chunks of 2 and 1 bytes give 3.
      EXPECT_EQ(int64_t(c.content.size()), p.Request.ContentLength) << label;
      EXPECT_EQ(c.contentType, p.Request.ContentType) << label;
      EXPECT_EQ(c.consumed, p.Consumed) << label;
    }
  }
}

// Requests whose framing or syntax peers could read differently: refused, whole or trickled.
TEST(THttpRequestParser, AmbiguousAndMalformedRequestsAreRefused) {
  const std::string post = "POST / HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* name;
    std::string text;
    THttpParseResult result;
  } cases[] = {
      {"negative length", post + "Content-Length: -49\r\n\r\n", hprInvalid},
      {"signed length", post + "Content-Length: +49\r\n\r\n", hprInvalid},
      {"hexadecimal length", post + "Content-Length: 0x10\r\n\r\n", hprInvalid},
      {"length with letters", post + "Content-Length: 49abc\r\n\r\n", hprInvalid},
      {"length list", post + "Content-Length: 4, 4\r\n\r\n", hprInvalid},
      {"empty length", post + "Content-Length: \r\n\r\n", hprInvalid},
      {"differing lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", hprInvalid},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", hprNotImplemented},
      {"codings in two lines", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       hprNotImplemented},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", hprInvalid},
      {"no chunked", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", hprInvalid},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", hprInvalid},
      {"chunked misspelt", post + "Transfer-Encoding: chunkedx\r\n\r\n", hprInvalid},
      {"chunk size not hexadecimal", chunked + "zz\r\n", hprInvalid},
      {"chunk size with garbage", chunked + "5 x\r\nhello\r\n0\r\n\r\n", hprInvalid},
      {"negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n", hprInvalid},
      {"chunk data past its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", hprInvalid},
      {"NUL in the request line", std::string("GET /a") + '\0' + "b HTTP/1.1\r\n\r\n", hprInvalid},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nA: ") + '\0' + "\r\n\r\n", hprInvalid},
      {"bare CR in a header", "GET / HTTP/1.1\r\nA: b\rContent-Length: 5\r\n\r\n", hprInvalid},
      {"bare CR in the request line", "GET /\r HTTP/1.1\r\n\r\n", hprInvalid},
      {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", hprInvalid},
      {"header without name", "GET / HTTP/1.1\r\n: x\r\n\r\n", hprInvalid},
      {"blank before the colon", post + "Content-Length : 5\r\n\r\nhello", hprInvalid},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", hprInvalid},
      {"folded with a tab", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", hprInvalid},
      {"one-word request line", "GET\r\nHost: h\r\n\r\n", hprInvalid},
      {"blank request line", " \r\n\r\n", hprInvalid},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n", hprInvalid},
  };
  // Each text must get the same result whether it arrives whole or one byte at a time.
  // hprNotImplemented marks a coding other than chunked; hprInvalid marks broken framing or
  // syntax.
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, ParseWhole(c.text).Result) << c.name;
    EXPECT_EQ(c.result, ParseByteByByte(c.text).Result) << c.name << " (byte by byte)";
  }
  // Only empty lines so far: still waiting for the request line.
  EXPECT_EQ(hprIncomplete, ParseWhole("\r\n\r\n\n").Result);
}

TEST(THttpRequestParser, ExpectContinueAndWhatTheRequestStillNeeds) {
  struct {
    const char* name;
    std::string text;
    bool expect;
  } cases[] = {
      {"body announced", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true},
      {"any case", "POST / HTTP/1.1\r\nexpect:100-Continue\r\nContent-Length: 5\r\n\r\n", true},
      {"HTTP/1.0 client", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
      {"no body", "POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"other expectation", "POST / HTTP/1.1\r\nExpect: 100-continues\r\nContent-Length: 5\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // Each case announces a body but sends none, so the parser stops at hprIncomplete after the
    // headers. ExpectContinue is set only for HTTP/1.1 with an announced body and the exact value,
    // in any letter case.
    THttpRequestParser parser(nullptr, 1000, 1000);
    const bool expectBody = std::string(c.name) != "no body";
    EXPECT_EQ(expectBody ? hprIncomplete : hprComplete, parser.Parse(c.text)) << c.name;
    EXPECT_EQ(c.expect, parser.Request().ExpectContinue) << c.name;
    if (expectBody) {
      // BytesWanted gives the body bytes still missing after what was read: here all 5 of the
      // announced 5.
      EXPECT_EQ(5u, parser.BytesWanted(c.text.size())) << c.name;
    }
  }
  THttpRequestParser parser(nullptr, 1000, 1000);
  // Before the headers are complete, 9 bytes read against a 1000-byte cap ask for 992 more. That
  // is one past the cap, enough to tell an oversized header from one that just fits.
  EXPECT_EQ(1000u - 9u + 1u, parser.BytesWanted(9));  // headers: up to just past the cap
  // 47 is the length of this header text: 17 for the request line, 28 for the Transfer-Encoding
  // line and 2 for the blank line.
  ASSERT_EQ(hprIncomplete, parser.Parse("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_EQ(0u, parser.BytesWanted(47));  // a chunked body does not say
}

TEST(THttpRequestParser, HeaderCapAndHeaderLines) {
  const std::string big = "GET / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n";
  // The 300-byte line alone exceeds the 100-byte cap.
  EXPECT_EQ(hprHeaderTooLarge, ParseWhole(big, nullptr, 100).Result);
  // A 150-byte prefix with no end of headers is already refused, so the cap applies before the
  // headers are complete.
  EXPECT_EQ(hprHeaderTooLarge, ParseWhole(big.substr(0, 150), nullptr, 100).Result);
  // This request has no body, so a cap equal to its whole size is accepted: the cap is inclusive.
  EXPECT_EQ(hprComplete, ParseWhole(big, nullptr, big.size()).Result);

  // ContentType is kept to 127 characters, while the full line stays in the header text checked
  // below.
  TParsed p = ParseWhole("GET / HTTP/1.1\r\nContent-Type: " + std::string(200, 't') +
                         "\r\nA: 1\r\nB:2\r\n\r\n");
  // Characters 14 to 141 of the line, trimmed: the blank after the colon and 127 more.
  EXPECT_EQ(127u, p.Request.ContentType.size());
  p.Request.RemoteIP = "10.0.0.7";
  // HeadersText gives every header line in order with CRLF, without the request line or the blank
  // line, and then a RemoteIP line taken from the field.
  EXPECT_EQ("Content-Type: " + std::string(200, 't') + "\r\nA: 1\r\nB:2\r\nRemoteIP: 10.0.0.7\r\n",
            p.Request.HeadersText());
}

TEST(THttpRequestParser, EncodingsNeedARegistry) {
  THttpSocketCompressRecDynArray registry;
  RawUTF8 accept;
  RegisterCompressFunc(registry, accept, CompressQorLZ, 1024);
  RegisterCompressFunc(registry, accept, CompressGZip, 1024);
  const std::string text = "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
  // Without a registry, Accept-Encoding is not mapped at all. With one, gzip gives bit value 2 and
  // deflate adds nothing.
  EXPECT_EQ(2u, ParseWhole(text, &registry).Request.fCompressHeader);
  EXPECT_EQ(0u, ParseWhole(text).Request.fCompressHeader);
  std::string body = "compressed body";
  CompressGZip(body, true);
  const std::string post = "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  TParsed p = ParseByteByByte(post, &registry);
  ASSERT_EQ(hprComplete, p.Result);
  // With the registry the gzip body is decoded, and ContentLength follows the decoded 15 bytes
  // instead of the announced length.
  EXPECT_EQ("compressed body", p.Request.Content);
  EXPECT_EQ(15, p.Request.ContentLength);
  // An unknown encoding is passed through as it came.
  EXPECT_EQ(body, ParseWhole(post, nullptr).Request.Content);
  // A body that does not decode is refused.
  const std::string bad = "POST / HTTP/1.1\r\nContent-Encoding: qorlz\r\nContent-Length: 9\r\n\r\n123456789";
  EXPECT_EQ(hprInvalid, ParseWhole(bad, &registry).Result);
  // One that decodes past the body cap is too large, whichever encoding carries it.
  std::string plain;
  while (plain.size() < 2000000) plain += "{\"name\":\"row " + std::to_string(plain.size() % 97) + "\"},";
  for (auto func : {CompressGZip, CompressQorLZ}) {
    std::string bomb = plain;
    // Each encoding packs about 2000000 bytes of repeated rows into less than half that. The
    // announced length therefore passes, and the decoded size is what the cap must catch.
    const std::string name = func(bomb, true, SIZE_MAX, nullptr);
    ASSERT_LT(bomb.size(), plain.size() / 2) << name;
    const std::string text = "POST / HTTP/1.1\r\nContent-Encoding: " + name + "\r\nContent-Length: " +
                             std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
    // A body cap one below the decoded size refuses the request; a cap equal to it accepts it.
    EXPECT_EQ(hprBodyTooLarge, ParseWhole(text, &registry, 262144, plain.size() - 1).Result) << name;
    EXPECT_EQ(hprComplete, ParseWhole(text, &registry, 262144, plain.size()).Result) << name;
    // With a shared budget, a decode takes its room from what others left: too little is 503,
    // and the room is given back either way.
    struct {
      int64_t used;
      THttpParseResult result;
    } budgets[] = {{0, hprComplete}, {int64_t(plain.size()) - 1, hprComplete}, {int64_t(plain.size()) + 1, hprNoRoom}};
    for (const auto& b : budgets) {
      std::atomic<int64_t> used{b.used};
      THttpRequestParser parser(&registry, 262144, plain.size());
      parser.SetDecodeBudget(&used, 2 * int64_t(plain.size()));
      EXPECT_EQ(b.result, parser.Parse(text)) << name << " " << b.used;
      // The counter returns to its starting value whether the decode succeeded or was refused.
      EXPECT_EQ(b.used, used.load()) << name;
    }
  }
}

TEST(BuildHttpAnswer, HeadGetsTheHeadersWithoutTheBody) {
  THttpServerGeneric::TCompressRegistry registry;
  RegisterCompressFunc(registry.Compress, registry.AcceptEncoding, CompressGZip, 1024);
  // 9 + 1989 + 2 gives 2000 characters, above gzip's 1024-byte minimum. fCompressHeader 1 selects
  // gzip, the only registered encoding, so the GET answer is compressed.
  const std::string json = "{\"data\":\"" + std::string(1989, 'x') + "\"}";
  for (bool compressed : {false, true}) {
    THttpServerSocket get, head;
    get.Method = "GET";
    head.Method = "HEAD";
    get.KeepAliveClient = head.KeepAliveClient = true;
    get.fCompressHeader = head.fCompressHeader = compressed ? 1 : 0;
    const RawUTF8 full = BuildHttpAnswer(get, 200, "X-A: 1", "srv", &registry, "application/json", json);
    const RawUTF8 headOnly = BuildHttpAnswer(head, 200, "X-A: 1", "srv", &registry, "application/json", json);
    // end is just past the blank line that closes the headers.
    const size_t end = full.find("\r\n\r\n") + 4;
    EXPECT_EQ(full.substr(0, end), headOnly) << compressed;  // the length of the body it would have
    // The GET answer has body bytes after its headers, so the equality above compares a strict
    // prefix.
    EXPECT_LT(end, full.size());
  }
}

TEST(THttpRequestParser, ResetKeepsThePeerAddress) {
  THttpRequestParser parser(nullptr, 1000, 1000);
  parser.Request().RemoteIP = "127.0.0.1";
  const std::string two = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(hprComplete, parser.Parse(two));
  const size_t used = parser.Consumed();
  // Reset prepares the request for the next one on the same connection but keeps RemoteIP.
  parser.Reset();
  // Parsing resumes at the unconsumed rest, so Consumed must stop exactly at the end of the first
  // request.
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
  // Codes without a listed reason, 418 and 413 here, come back as their number in text.
  for (const auto& c : cases) EXPECT_EQ(c.reason, StatusCodeToReason(c.code)) << c.code;
}

TEST(HttpTexts, HtmlEncodeAndErrorPage) {
  // Only <, >, & and the double quote are encoded; the single quote is left as it is.
  EXPECT_EQ("a&lt;b&gt;&amp;&quot;'", HtmlEncode("a<b>&\"'"));
  // The page carries the code and its reason, then the HTML-encoded message.
  EXPECT_EQ("<body style=\"font-family:verdana\">\r<h1>THttpServer Server Error 503</h1><hr><p>"
            "HTTP 503 Service Unavailable<p>x &amp; y<p><small>srv",
            HttpErrorPage("THttpServer", 503, "x & y", "srv"));
}

TEST(HttpTexts, SocketErrorMessage) {
  // The text is the number, the symbolic name and the system's message in brackets. A negative
  // code reads the same as its positive.
  EXPECT_EQ("104 ECONNRESET [Connection reset by peer]", SocketErrorMessage(ECONNRESET));
  EXPECT_EQ("110 ETIMEDOUT [Connection timed out]", SocketErrorMessage(-ETIMEDOUT));
  // A code with no symbolic name leaves the name empty, hence the two blanks.
  EXPECT_EQ("111  [Connection refused]", SocketErrorMessage(ECONNREFUSED));
  errno = 0;
  // 0 means errno is used, and with errno cleared the text is that of EWOULDBLOCK, 11.
  EXPECT_EQ("11 EWOULDBLOCK [Resource temporarily unavailable]", SocketErrorMessage(0));
  // ECrtSocket's text puts its prefix and then the code before the same message.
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
  // The any address gives empty text and the IPv6 loopback is shown as 127.0.0.1. An IPv4-mapped
  // address is shown as its IPv4 part, and other IPv6 addresses in their usual text form.
  for (const auto& c : cases) {
    if (c.family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, c.address, &a.sin_addr);
      // Both structures are zero-filled first, so the port is 0 and only the family and address
      // vary.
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
