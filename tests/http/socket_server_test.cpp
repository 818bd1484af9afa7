// The socket engine over real loopback sockets (each server on a free port): keep-alive and
// close, HTTP/1.0 and 1.1, chunked and compressed bodies, compressed answers, status rules,
// static files, error pages, slow headers, the header and body caps, many connections, shutdown.
#include "http/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarkun {
namespace {

using namespace std::chrono_literals;

struct TAnswer {
  std::string StatusLine;
  std::vector<std::string> Headers;  // in arrival order
  std::string Body;

  std::string Header(const std::string& name) const {
    for (const auto& h : Headers) {
      if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 &&
          h[name.size()] == ':') {
        return h.substr(name.size() + 2);
      }
    }
    return "<none>";
  }
};

// A blocking loopback client that reads answers framed by Content-Length.
class TTestClient {
 public:
  // `receiveBuffer` > 0 shrinks the receive window, so that an answer the client does not read
  // fills the server's side quickly.
  explicit TTestClient(uint16_t port, int receiveBuffer = 0) {
    fSock = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fSock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fConnected = connect(fSock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    const int on = 1;
    setsockopt(fSock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~TTestClient() { close(fSock); }
  bool Connected() const { return fConnected; }
  void ShutdownWrite() { shutdown(fSock, SHUT_WR); }

  bool Send(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t r = send(fSock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) return false;
      sent += size_t(r);
    }
    return true;
  }

  // The head of one answer (status line and headers), leaving what follows unread.
  bool ReadHead(TAnswer& answer, int timeoutMs = 5000) { return Read(answer, timeoutMs, false); }

  // Whatever has arrived and was not read yet.
  std::string Pending(int timeoutMs = 200) {
    while (Fill(timeoutMs)) {
    }
    std::string rest;
    rest.swap(fBuffer);
    return rest;
  }

  // One answer, or false when the connection closed (or nothing came within the time-out).
  bool Read(TAnswer& answer, int timeoutMs = 5000, bool withBody = true) {
    answer = TAnswer();
    size_t end;
    while ((end = fBuffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeoutMs)) return false;
    }
    std::string head = fBuffer.substr(0, end);
    fBuffer.erase(0, end + 4);
    size_t p = head.find("\r\n");
    answer.StatusLine = head.substr(0, p);
    while (p != std::string::npos) {
      const size_t q = head.find("\r\n", p + 2);
      answer.Headers.push_back(head.substr(p + 2, q == std::string::npos ? q : q - p - 2));
      p = q;
    }
    if (!withBody) return true;
    const size_t length = std::stoul(answer.Header("Content-Length"));
    while (fBuffer.size() < length) {
      if (!Fill(timeoutMs)) return false;
    }
    answer.Body = fBuffer.substr(0, length);
    fBuffer.erase(0, length);
    return true;
  }

  // Everything until the server closes (raw bytes), or "<open>" when it stays open.
  std::string ReadUntilClosed(int timeoutMs = 5000) {
    while (Fill(timeoutMs)) {
    }
    return fClosed ? fBuffer : "<open>";
  }

  // True when the server closed the connection within timeoutMs.
  bool ClosedWithin(int timeoutMs) {
    while (!fClosed) {
      if (!Fill(timeoutMs)) break;
    }
    return fClosed;
  }

 private:
  bool Fill(int timeoutMs) {
    pollfd p{fSock, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    const ssize_t r = recv(fSock, buffer, sizeof(buffer), 0);
    if (r <= 0) {
      fClosed = true;
      return false;
    }
    fBuffer.append(buffer, size_t(r));
    return true;
  }

  int fSock;
  bool fConnected = false;
  bool fClosed = false;
  std::string fBuffer;
};

// A server on a free loopback port with a replaceable callback.
class SocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fServer = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "test", 4);
    fPort = fServer->BoundPort();
    ASSERT_NE(0, fPort);
  }
  std::unique_ptr<THttpServer> fServer;
  uint16_t fPort = 0;
};

// Answers {"url":...} and records what it was handed.
struct TEcho {
  std::mutex Lock;
  std::vector<int64_t> ConnectionIDs;
  std::string LastHeaders, LastBody, LastContentType;

  uint32_t operator()(THttpServerRequest& ctxt) {
    std::lock_guard<std::mutex> lock(Lock);
    ConnectionIDs.push_back(ctxt.ConnectionID());
    LastHeaders = ctxt.InHeaders();
    LastBody = ctxt.InContent();
    LastContentType = ctxt.InContentType();
    ctxt.OutContent() = "{\"url\":\"" + ctxt.URL() + "\",\"method\":\"" + ctxt.Method() + "\"}";
    ctxt.OutContentType() = "application/json; charset=UTF-8";
    ctxt.OutCustomHeaders() = "X-One: 1\r\nX-Two: 2";
    return 200;
  }
};

TEST_F(SocketServerTest, KeepAliveAnswerIsByteExact) {
  auto echo = std::make_shared<TEcho>();
  fServer->SetOnRequest([echo](THttpServerRequest& c) { return (*echo)(c); });
  fServer->RegisterCompress(CompressQorLZ, 1024);
  fServer->RegisterCompress(CompressGZip, 1024);
  TTestClient client(fPort);
  ASSERT_TRUE(client.Send("GET /root/x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  TAnswer a;
  ASSERT_TRUE(client.Read(a));
  const std::vector<std::string> expected = {
      "X-One: 1", "X-Two: 2", std::string("X-Powered-By: ") + XPOWEREDVALUE,
      "Server: Tarkun (Windows)", "Content-Length: 36",
      "Content-Type: application/json; charset=UTF-8", "Accept-Encoding: qorlz,gzip",
      "Connection: Keep-Alive"};
  EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
  EXPECT_EQ(expected, a.Headers);
  EXPECT_EQ("{\"url\":\"/root/x?a=1\",\"method\":\"GET\"}", a.Body);
  EXPECT_EQ("Host: h\r\nRemoteIP: 127.0.0.1\r\n", echo->LastHeaders);
  // The same connection serves the next request, under the same connection number.
  ASSERT_TRUE(client.Send("POST /y HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
  EXPECT_EQ("abc", echo->LastBody);
  EXPECT_EQ("text/plain", echo->LastContentType);
  ASSERT_EQ(2u, echo->ConnectionIDs.size());
  EXPECT_NE(0, echo->ConnectionIDs[0]);
  EXPECT_EQ(echo->ConnectionIDs[0], echo->ConnectionIDs[1]);
  EXPECT_FALSE(client.ClosedWithin(200));
}

TEST_F(SocketServerTest, ClosingRequestsAnswerHttp10AndClose) {
  auto echo = std::make_shared<TEcho>();
  fServer->SetOnRequest([echo](THttpServerRequest& c) { return (*echo)(c); });
  struct {
    const char* request;
  } cases[] = {
      {"GET /a HTTP/1.0\r\n\r\n"},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},  // only 1.1 keeps the connection
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"GET /a HTTP/1.1\r\nconnection: Close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send(c.request));
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << c.request;
    EXPECT_EQ("HTTP/1.0 200 OK", a.StatusLine) << c.request;
    EXPECT_EQ("<none>", a.Header("Connection")) << c.request;
    EXPECT_TRUE(client.ClosedWithin(2800)) << c.request;
    EXPECT_EQ(0, echo->ConnectionIDs.back()) << c.request;  // served as connection 0
  }
}

TEST_F(SocketServerTest, HalfClosedClientStillGetsItsAnswers) {
  fServer->SetOnRequest([](THttpServerRequest& ctxt) {
    ctxt.OutContent() = ctxt.URL();
    return 200u;
  });
  TTestClient client(fPort);
  ASSERT_TRUE(client.Send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
  client.ShutdownWrite();
  TAnswer a;
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("/1", a.Body);
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("/2", a.Body);
  EXPECT_TRUE(client.ClosedWithin(2800));
}

TEST_F(SocketServerTest, KeepAliveConnectionIdleForThreeSecondsIsClosed) {
  fServer->SetOnRequest([](THttpServerRequest&) { return 200u; });
  TTestClient client(fPort);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  TAnswer a;
  ASSERT_TRUE(client.Read(a));
  // Never before the 3 s; the upper bound only has to tell "closed" from "kept open".
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ClosedWithin(2500));
  EXPECT_TRUE(client.ClosedWithin(15000));
  const auto idle = std::chrono::steady_clock::now() - start;
  EXPECT_GE(idle, 2900ms);
}

TEST_F(SocketServerTest, PipelinedRequestsAreAllAnswered) {
  auto echo = std::make_shared<TEcho>();
  fServer->SetOnRequest([echo](THttpServerRequest& c) { return (*echo)(c); });
  TTestClient client(fPort);
  ASSERT_TRUE(client.Send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.0\r\n\r\n"));
  TAnswer a;
  for (const char* url : {"/1", "/2", "/3"}) {
    ASSERT_TRUE(client.Read(a)) << url;
    EXPECT_EQ(std::string("{\"url\":\"") + url + "\",\"method\":\"GET\"}", a.Body);
  }
  EXPECT_EQ("HTTP/1.0 200 OK", a.StatusLine);
  EXPECT_TRUE(client.ClosedWithin(2800));
}

TEST_F(SocketServerTest, ChunkedBodies) {
  auto echo = std::make_shared<TEcho>();
  fServer->SetOnRequest([echo](THttpServerRequest& c) { return (*echo)(c); });
  struct {
    std::vector<std::string> pieces;  // sent with a pause between them
    std::string body;
    bool keeps;  // the connection stays for a next request
  } cases[] = {
      {{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, "hello", true},
      {{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "A;ext=1\r\n0123",
        "456789\r\n0\r\nX-Trailer: t\r\n\r\n"},
       "abc0123456789", true},
      // Both framings: the chunked one is read, and the connection ends after the answer.
      {{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n0\r\n\r\n"}, "", false},
      {{"POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       "ok", false},
  };
  for (const auto& c : cases) {
    TTestClient client(fPort);
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      std::this_thread::sleep_for(50ms);
    }
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << c.body;
    EXPECT_EQ(c.keeps ? "HTTP/1.1 200 OK" : "HTTP/1.0 200 OK", a.StatusLine);
    EXPECT_EQ(c.body, echo->LastBody);
    if (!c.keeps) {
      EXPECT_TRUE(client.ClosedWithin(2800));
      continue;
    }
    // The connection is in step for a next request.
    ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.Read(a)) << c.body;
    EXPECT_EQ("{\"url\":\"/next\",\"method\":\"GET\"}", a.Body);
  }
}

TEST_F(SocketServerTest, CompressedAnswersFollowAcceptEncodingAndSizes) {
  fServer->RegisterCompress(CompressQorLZ, 1024);
  fServer->RegisterCompress(CompressGZip, 1024);
  std::string json2000 = "{\"data\":\"" + std::string(2000 - 11, 'x') + "\"}";
  std::string json500 = "{\"data\":\"" + std::string(500 - 11, 'y') + "\"}";
  ASSERT_EQ(2000u, json2000.size());
  fServer->SetOnRequest([&](THttpServerRequest& ctxt) {
    const bool big = ctxt.URL() != "/small";
    ctxt.OutContent() = big ? json2000 : json500;
    ctxt.OutContentType() = ctxt.URL() == "/png" ? "image/png" : "application/json; charset=UTF-8";
    if (ctxt.URL() == "/own") ctxt.OutCustomHeaders() = "Content-Encoding: identity";
    return 200u;
  });
  struct {
    const char* url;
    const char* acceptEncoding;
    const char* encoding;  // expected Content-Encoding
  } cases[] = {
      {"/big", "gzip, deflate", "gzip"},
      {"/small", "gzip, deflate", "<none>"},
      {"/big", "qorlz,gzip", "qorlz"},       // first registered one the client accepts
      {"/big", "GZIP", "<none>"},            // names compare exactly
      {"/big", "deflate;q=1.0, gzip;q=0.5", "gzip"},
      {"/png", "gzip", "<none>"},            // not a compressible type
      {"/own", "gzip", "identity"},          // the callback's own encoding disables compression
  };
  for (const auto& c : cases) {
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send(std::string("GET ") + c.url + " HTTP/1.1\r\nAccept-Encoding: " +
                            c.acceptEncoding + "\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << c.url << " " << c.acceptEncoding;
    EXPECT_EQ(c.encoding, a.Header("Content-Encoding")) << c.url << " " << c.acceptEncoding;
    std::string body = a.Body;
    if (std::string(c.encoding) == "gzip") {
      EXPECT_LT(body.size(), 200u);
      EXPECT_EQ("gzip", CompressGZip(body, false));
    } else if (std::string(c.encoding) == "qorlz") {
      EXPECT_EQ("qorlz", CompressQorLZ(body, false));
    }
    EXPECT_EQ(std::string(c.url) == "/small" ? json500 : json2000, body) << c.url;
  }
}

TEST_F(SocketServerTest, CompressedRequestBodiesAreDecoded) {
  fServer->RegisterCompress(CompressQorLZ, 1024);
  fServer->RegisterCompress(CompressGZip, 1024);
  auto echo = std::make_shared<TEcho>();
  fServer->SetOnRequest([echo](THttpServerRequest& c) { return (*echo)(c); });
  const std::string plain(5000, 'p');
  for (auto func : {CompressGZip, CompressQorLZ}) {
    std::string body = plain;
    const std::string name = func(body, true, SIZE_MAX, nullptr);
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Encoding: " + name + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << name;
    EXPECT_EQ(plain, echo->LastBody) << name;
  }
  // A body that does not decode is a bad request, and the connection ends.
  TTestClient client(fPort);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nnogzp"));
  TAnswer a;
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("HTTP/1.0 400 OK", a.StatusLine);
  EXPECT_TRUE(client.ClosedWithin(10000));
}

TEST_F(SocketServerTest, StatusRulesAndErrorPages) {
  fServer->SetOnRequest([](THttpServerRequest& ctxt) -> uint32_t {
    ctxt.OutCustomHeaders() = "X-Dropped-On-Error: 1";
    if (ctxt.URL() == "/101") return 101;
    if (ctxt.URL() == "/throw") throw EQorException("boom <%>", "x&y");
    if (ctxt.URL() == "/noresponse") {
      ctxt.OutContentType() = HTTP_RESP_NORESPONSE;
      return 200;
    }
    ctxt.OutContent() = "data";
    return 201;
  });
  struct {
    const char* url;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"/101", "HTTP/1.1 404 OK", ""},
      {"/created", "HTTP/1.1 201 OK", "data"},
      {"/noresponse", "HTTP/1.1 200 OK", ""},
      {"/throw", "HTTP/1.1 500 OK",
       "<body style=\"font-family:verdana\">\r<h1>THttpServer Server Error 500</h1><hr><p>HTTP "
       "500 Internal Server Error<p>EQorException: boom &lt;x&amp;y&gt;<p><small>Tarkun (Windows)"},
  };
  TTestClient client(fPort);
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Send(std::string("GET ") + c.url + " HTTP/1.1\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << c.url;
    EXPECT_EQ(c.statusLine, a.StatusLine) << c.url;
    EXPECT_EQ(c.body, a.Body) << c.url;
    const bool error = std::string(c.url) == "/throw";
    EXPECT_EQ(error ? "<none>" : "1", a.Header("X-Dropped-On-Error")) << c.url;
    EXPECT_EQ(error ? "text/html; charset=utf-8" : "<none>", a.Header("Content-Type")) << c.url;
  }
}

TEST_F(SocketServerTest, StaticFiles) {
  const std::string path = ::testing::TempDir() + "socket_server_test_static.txt";
  {
    std::ofstream file(path, std::ios::binary);
    file << "static \x01 content";
  }
  fServer->SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.OutContentType() = HTTP_RESP_STATICFILE;
    ctxt.OutContent() = ctxt.URL() == "/missing" ? path + ".missing" : path;
    ctxt.OutCustomHeaders() = "X-Before: b\r\nContent-Type:   text/plain\r\nX-After: a";
    return 200u;
  });
  TTestClient client(fPort);
  TAnswer a;
  ASSERT_TRUE(client.Send("GET /file HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
  EXPECT_EQ("static \x01 content", a.Body);
  EXPECT_EQ("X-Before: b", a.Headers[0]);
  EXPECT_EQ("X-After: a", a.Headers[1]);
  EXPECT_EQ("text/plain", a.Header("Content-Type"));

  ASSERT_TRUE(client.Send("GET /missing HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("HTTP/1.1 404 OK", a.StatusLine);
  EXPECT_EQ("<none>", a.Header("X-Before"));
  // The page names the file but shows nothing of the server's folders.
  EXPECT_EQ("<body style=\"font-family:verdana\">\r<h1>THttpServer Server Error 404</h1><hr><p>"
            "HTTP 404 Not Found<p>EFOpenError: Cannot open file &quot;"
            "socket_server_test_static.txt.missing&quot;. No such file or directory<p><small>"
            "Tarkun (Windows)",
            a.Body);
  EXPECT_EQ(std::string::npos, a.Body.find(::testing::TempDir()));
  std::remove(path.c_str());
}

TEST_F(SocketServerTest, SlowHeadersGetNoAnswer) {
  fServer->fHeaderRetrieveAbortDelay = 600;  // 10000 by default; shortened to keep the test quick
  fServer->SetOnRequest([](THttpServerRequest&) { return 200u; });
  {
    TTestClient slow(fPort);
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(slow.Send("Host: x\r\n"));
    std::this_thread::sleep_for(400ms);
    slow.Send("\r\n");
    EXPECT_EQ("", slow.ReadUntilClosed());
  }
  {
    TTestClient silent(fPort);  // connected, never sends
    EXPECT_TRUE(silent.ClosedWithin(10000));
  }
  {
    // Slow, but complete within the limit: answered (a server with the usual 10 s, so that a
    // busy machine cannot make 300 ms look like too long).
    THttpServer usual("127.0.0.1:0", nullptr, nullptr, "test", 2);
    usual.SetOnRequest([](THttpServerRequest&) { return 200u; });
    TTestClient patient(usual.BoundPort());
    ASSERT_TRUE(patient.Send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(patient.Send("\r\n"));
    TAnswer a;
    ASSERT_TRUE(patient.Read(a));
    EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
  }
}

TEST_F(SocketServerTest, CapsRefuseWithoutHarmingOtherConnections) {
  fServer->fMaxHeaderSize = 2048;
  fServer->fMaxBodySize = 10000;
  std::atomic<int> calls{0};
  fServer->SetOnRequest([&](THttpServerRequest& ctxt) {
    ++calls;
    ctxt.OutContent() = std::to_string(ctxt.InContent().size());
    return 200u;
  });
  TTestClient bystander(fPort);  // a keep-alive connection open during all refusals
  TAnswer a;
  ASSERT_TRUE(bystander.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(bystander.Read(a));
  struct {
    const char* name;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"header block", "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'h') + "\r\n\r\n",
       "HTTP/1.0 431 OK"},
      {"endless header line", "GET / HTTP/1.1\r\nX-Big: " + std::string(100000, 'h'),
       "HTTP/1.0 431 OK"},
      {"announced body", "POST / HTTP/1.1\r\nContent-Length: 10001\r\n\r\n", "HTTP/1.0 413 OK"},
      {"absurd length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.0 413 OK"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                           std::string(4096, 'c') + "\r\n2000\r\n",
       "HTTP/1.0 413 OK"},
  };
  for (const auto& c : cases) {
    TTestClient client(fPort);
    client.Send(c.request);
    ASSERT_TRUE(client.Read(a)) << c.name;
    EXPECT_EQ(c.statusLine, a.StatusLine) << c.name;
    EXPECT_NE(std::string::npos, a.Body.find("Server Error")) << c.name;
    EXPECT_TRUE(client.ClosedWithin(10000)) << c.name;
  }
  EXPECT_EQ(1, calls);
  // Exactly at the caps still passes.
  TTestClient client(fPort);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b')));
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("10000", a.Body);
  // A compressed body that inflates past the cap is too large too.
  fServer->RegisterCompress(CompressGZip, 1024);
  std::string bomb(1000000, 'z');
  CompressGZip(bomb, true);
  TTestClient bomber(fPort);
  ASSERT_TRUE(bomber.Send("POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                          std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
  ASSERT_TRUE(bomber.Read(a));
  EXPECT_EQ("HTTP/1.0 413 OK", a.StatusLine);
  EXPECT_TRUE(bomber.ClosedWithin(10000));
  ASSERT_TRUE(bystander.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(bystander.Read(a));
  EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
}

TEST(SocketServer, LimitsComeFromTheOptions) {
  {
    THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 1);
    EXPECT_EQ(262144u, server.fMaxHeaderSize);
    EXPECT_EQ(67108864u, server.fMaxBodySize);
    EXPECT_EQ(3000u, server.fServerKeepAliveTimeOut);
    EXPECT_EQ(10000u, server.fHeaderRetrieveAbortDelay);
    EXPECT_EQ(5000u, server.fSocketTimeOut);
  }
  // The engine reads no environment of its own.
  setenv("VARDEX_HTTP_MAX_HEADER", "4096", 1);
  THttpServerOptions options;
  options.MaxHeaderSize = 2048;
  options.MaxBodySize = 100;
  options.MaxBuffered = 1 << 20;
  options.MaxQueuedAnswers = 3;
  options.SocketTimeOutMs = 700;
  options.MinTransferRate = 99;
  {
    THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 1, options);
    EXPECT_EQ(2048u, server.fMaxHeaderSize);
    EXPECT_EQ(100u, server.fMaxBodySize);
    EXPECT_EQ(size_t(1 << 20), server.fMaxBuffered);
    EXPECT_EQ(3u, server.fMaxQueuedAnswers);
    EXPECT_EQ(700u, server.fSocketTimeOut);
    EXPECT_EQ(99u, server.fMinTransferRate);
  }
  unsetenv("VARDEX_HTTP_MAX_HEADER");
}

TEST(SocketServer, ThreadStartIsNotifiedOncePerThreadBeforeItServes) {
  std::mutex lock;
  std::multiset<TQorThread*> started, stopped;
  {
    THttpServer server(
        "127.0.0.1:0",
        [&](TQorThread* t) {
          std::lock_guard<std::mutex> l(lock);
          started.insert(t);
        },
        [&](TQorThread* t) {
          std::lock_guard<std::mutex> l(lock);
          stopped.insert(t);
        },
        "test", 3);
    std::atomic<int> unnotified{0};
    server.SetOnRequest([&](THttpServerRequest& ctxt) {
      if (!ctxt.ConnectionThread()->StartNotified()) ++unnotified;
      return 200u;
    });
    for (int i = 0; i < 30; ++i) {
      TTestClient client(server.BoundPort());
      client.Send("GET / HTTP/1.0\r\n\r\n");
      TAnswer a;
      ASSERT_TRUE(client.Read(a));
    }
    EXPECT_EQ(0, unnotified);
  }
  for (TQorThread* t : started) EXPECT_EQ(1u, started.count(t)) << t->Name();
  EXPECT_GE(started.size(), 2u);  // the accept thread and at least one worker
  EXPECT_EQ(started, stopped);    // every started thread reported its end at shutdown
}

TEST(SocketServer, ManyConcurrentConnections) {
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 4);
  server.SetOnRequest([](THttpServerRequest& ctxt) {
    ctxt.OutContent() = ctxt.URL();
    return 200u;
  });
  constexpr int kClients = 200;
  constexpr int kRequests = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TTestClient client(server.BoundPort());
      for (int r = 0; r < kRequests; ++r) {
        const std::string url = "/" + std::to_string(i) + "/" + std::to_string(r);
        TAnswer a;
        if (client.Send("GET " + url + " HTTP/1.1\r\n\r\n") && client.Read(a, 20000) &&
            a.Body == url) {
          ++good;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(kClients * kRequests, good);
  EXPECT_EQ(uint32_t(kClients), server.ServerConnectionCount());
  EXPECT_EQ(0u, server.ThreadPoolContentionAbortCount());
}

TEST(SocketServer, SlowRequestDoesNotHoldUpOtherConnections) {
  // The slow request blocks until every fast one was answered: if a fast one waited behind it,
  // its read would time out (20 s) long before the blocker lets go.
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2);
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    if (ctxt.URL() == "/busy") std::this_thread::sleep_for(300ms);
    if (ctxt.URL() == "/slow") {
      std::unique_lock<std::mutex> l(lock);
      released.wait_for(l, 60s, [&] { return release; });
    }
    ctxt.OutContent() = ctxt.URL();
    return 200u;
  });
  // Both workers busy while the slow request and 30 fast ones queue up, so that the next wake-up
  // hands a worker the slow one together with fast ones.
  TTestClient busy1(server.BoundPort()), busy2(server.BoundPort());
  ASSERT_TRUE(busy1.Send("GET /busy HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // one for each worker
  ASSERT_TRUE(busy2.Send("GET /busy HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  TTestClient slow(server.BoundPort());
  std::vector<std::unique_ptr<TTestClient>> fast;
  for (int i = 0; i < 30; ++i) fast.push_back(std::make_unique<TTestClient>(server.BoundPort()));
  std::this_thread::sleep_for(50ms);  // all accepted: the slow request is first in the queue
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\n\r\n"));
  for (auto& f : fast) ASSERT_TRUE(f->Send("GET /fast HTTP/1.1\r\n\r\n"));
  int answered = 0;
  for (auto& f : fast) {
    TAnswer a;
    if (f->Read(a, 20000) && a.Body == "/fast") ++answered;
  }
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  released.notify_all();
  EXPECT_EQ(30, answered);
  TAnswer a;
  ASSERT_TRUE(slow.Read(a, 20000));
  EXPECT_EQ("/slow", a.Body);
}

TEST(SocketServer, RequestWaitingForAWorkerOutlivesTheKeepAliveLimit) {
  // A keep-alive connection sends its next request while the only worker is held longer than
  // the 3 s idle limit: the request has arrived, so the connection is not idle and must be
  // answered once the worker is free, not cut when its idle deadline passes.
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 1);
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    if (ctxt.URL() == "/hold") {
      std::unique_lock<std::mutex> l(lock);
      released.wait_for(l, 60s, [&] { return release; });
    }
    ctxt.OutContent() = ctxt.URL();
    return 200u;
  });
  TTestClient keptAlive(server.BoundPort()), holder(server.BoundPort());
  TAnswer a;
  ASSERT_TRUE(keptAlive.Send("GET /first HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(keptAlive.Read(a));
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the worker is in the callback
  ASSERT_TRUE(keptAlive.Send("GET /second HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(4500ms);  // past the idle deadline of the first answer
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(holder.Read(a, 20000));
  ASSERT_TRUE(keptAlive.Read(a, 20000));
  EXPECT_EQ("/second", a.Body);
}

TEST(SocketServer, BlockingCallbacksRunSideBySideInALargePool) {
  // Only a few workers poll at a time; the others must still take over while callbacks block:
  // found stuck by the timer, or handed the polling before each callback when the callbacks are
  // declared blocking. Each callback waits until all of them run at once (or a minute passes):
  // with the pool running only its pollers, they would never meet and would each wait the full
  // minute.
  constexpr int kClients = 10;
  struct {
    const char* Name;
    bool Blocking;
    int Pollers;
  } modes[] = {{"pollers found stuck", false, 0}, {"blocking handlers, one poller", true, 1}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.Name);
    THttpServerOptions options;
    options.BlockingHandlers = mode.Blocking;
    options.Pollers = mode.Pollers;
    THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 12, options);
    std::mutex lock;
    std::condition_variable changed;
    int running = 0, most = 0;
    server.SetOnRequest([&](THttpServerRequest& ctxt) {
      std::unique_lock<std::mutex> l(lock);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait_for(l, 60s, [&] { return most >= kClients; });
      --running;
      ctxt.OutContent() = ctxt.URL();
      return 200u;
    });
    std::vector<std::unique_ptr<TTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TTestClient>(server.BoundPort()));
    }
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[size_t(i)]->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    }
    for (int i = 0; i < kClients; ++i) {
      TAnswer a;
      ASSERT_TRUE(clients[size_t(i)]->Read(a, 90000));
      EXPECT_EQ("/" + std::to_string(i), a.Body);
    }
    {
      std::lock_guard<std::mutex> l(lock);
      EXPECT_EQ(kClients, most);
    }
    // The pool is back to its few pollers, and it still answers, on kept and new connections.
    for (int round = 0; round < 3; ++round) {
      TAnswer a;
      ASSERT_TRUE(clients[size_t(round)]->Send("GET /again HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(clients[size_t(round)]->Read(a));
      EXPECT_EQ("/again", a.Body);
      TTestClient fresh(server.BoundPort());
      ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(fresh.Read(a));
      EXPECT_EQ("/fresh", a.Body);
    }
  }
}

TEST(SocketServer, ShutdownClosesIdleConnectionsPromptly) {
  auto server = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "test", 2);
  // An idle connection would stay a minute: shutdown must not wait for it.
  server->fServerKeepAliveTimeOut = 60000;
  server->SetOnRequest([](THttpServerRequest&) { return 200u; });
  TTestClient client(server->BoundPort());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  TAnswer a;
  ASSERT_TRUE(client.Read(a));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(client.ClosedWithin(1000));  // closed by the time the destructor returned
}

TEST(SocketServer, StopAnswersRequestsAlreadyReceivedAndRefusesNewOnes) {
  // One worker is held in a callback while another request waits for it and a third connection
  // idles. The stop begins meanwhile: both received requests must still be answered (closing
  // their connections), while a client connecting from then on is refused.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, release = false;
  auto server = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "test", 1);
  server->fServerKeepAliveTimeOut = 60000;
  server->SetOnRequest([&](THttpServerRequest& ctxt) {
    if (ctxt.URL() == "/hold") {
      std::unique_lock<std::mutex> l(lock);
      entered = true;
      changed.notify_all();
      changed.wait_for(l, 60s, [&] { return release; });
    }
    ctxt.OutContent() = ctxt.URL();
    return 200u;
  });
  const uint16_t port = server->BoundPort();
  TTestClient idle(port), holder(port), queued(port);
  TAnswer a;
  ASSERT_TRUE(idle.Send("GET /idle HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.Read(a));
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\n\r\n"));
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(changed.wait_for(l, 20s, [&] { return entered; }));
  }
  ASSERT_TRUE(queued.Send("GET /queued HTTP/1.1\r\n\r\n"));
  std::thread stopper([&] { server.reset(); });
  // The stop has begun once connecting fails.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    TTestClient late(port);
    refused = !late.Connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(refused);
  struct TCase {
    TTestClient* Client;
    const char* Body;
  };
  for (const TCase& c : {TCase{&holder, "/hold"}, TCase{&queued, "/queued"}}) {
    SCOPED_TRACE(c.Body);
    ASSERT_TRUE(c.Client->Read(a, 20000));
    EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
    EXPECT_EQ(c.Body, a.Body);
    EXPECT_EQ("close", a.Header("Connection"));
    EXPECT_TRUE(c.Client->ClosedWithin(20000));
  }
  stopper.join();
  EXPECT_TRUE(idle.ClosedWithin(1000));
}

TEST(SocketServer, BindFailureRaises) {
  THttpServer first("127.0.0.1:0", nullptr, nullptr, "test", 1);
  const std::string port = std::to_string(first.BoundPort());
  try {
    THttpServer second("127.0.0.1:" + port, nullptr, nullptr, "test", 1);
    FAIL() << "bound twice";
  } catch (const ECrtSocket& e) {
    EXPECT_EQ("Socket TCP creation error on 127.0.0.1:" + port + " (98)", std::string(e.what()));
  }
}

TEST(SocketServer, WithoutCallbackAnswers404) {
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 1);
  TTestClient client(server.BoundPort());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  TAnswer a;
  ASSERT_TRUE(client.Read(a));
  EXPECT_EQ("HTTP/1.1 404 OK", a.StatusLine);
  THttpServerRequest ctxt(&server, 0, nullptr);
  try {
    server.Callback(ctxt, false);
    FAIL();
  } catch (const ECrtSocket& e) {
    EXPECT_EQ("THttpServer.Callback is not implemented: try to use another communication "
              "protocol, e.g. WebSockets",
              std::string(e.what()));
  }
  EXPECT_THROW(server.NotifyThreadStart(nullptr), ECrtSocket);
}

// ---------------------------------------------------------------------------------------------
// Hostile and clumsy clients

// Requests whose framing or syntax could be read differently by a proxy in front: 400 (or 501)
// and the connection ends; what hides behind them never reaches the callback.
TEST_F(SocketServerTest, AmbiguousRequestsAreRefusedAndClosed) {
  std::mutex lock;
  std::vector<std::string> seen;
  fServer->SetOnRequest([&](THttpServerRequest& ctxt) {
    std::lock_guard<std::mutex> l(lock);
    seen.push_back(ctxt.URL());
    return 200u;
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  struct {
    const char* name;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -49\r\n\r\n" + smuggled, "HTTP/1.0 400 OK"},
      {"signed length", "POST /a HTTP/1.1\r\nContent-Length: +26\r\n\r\n" + smuggled, "HTTP/1.0 400 OK"},
      {"hexadecimal length", "POST /a HTTP/1.1\r\nContent-Length: 0x1a\r\n\r\n" + smuggled, "HTTP/1.0 400 OK"},
      {"length with letters", "POST /a HTTP/1.1\r\nContent-Length: 26abc\r\n\r\n" + smuggled, "HTTP/1.0 400 OK"},
      {"differing lengths", "POST /a HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 26\r\n\r\n" + smuggled,
       "HTTP/1.0 400 OK"},
      {"unsupported coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.0 501 OK"},
      {"chunked not last", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 400 OK"},
      {"bad chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n" + smuggled,
       "HTTP/1.0 400 OK"},
      {"chunk longer than its size",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.0 400 OK"},
      {"NUL in the request line", std::string("GET /a") + '\0' + " HTTP/1.1\r\n\r\n", "HTTP/1.0 400 OK"},
      {"bare CR in a header", "GET /a HTTP/1.1\r\nX: 1\rContent-Length: 26\r\n\r\n" + smuggled,
       "HTTP/1.0 400 OK"},
      {"header without colon", "GET /a HTTP/1.1\r\nHost example\r\n\r\n", "HTTP/1.0 400 OK"},
      {"folded header", "GET /a HTTP/1.1\r\nX: 1\r\n Content-Length: 26\r\n\r\n" + smuggled, "HTTP/1.0 400 OK"},
      {"one-word request line", "GET\r\n\r\n", "HTTP/1.0 400 OK"},
  };
  for (const auto& c : cases) {
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << c.name;
    EXPECT_EQ(c.statusLine, a.StatusLine) << c.name;
    EXPECT_NE(std::string::npos, a.Body.find("Server Error")) << c.name;
    EXPECT_TRUE(client.ClosedWithin(10000)) << c.name;
  }
  std::lock_guard<std::mutex> l(lock);
  EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST_F(SocketServerTest, LenientFormsThatAreStillUnambiguous) {
  auto echo = std::make_shared<TEcho>();
  fServer->SetOnRequest([echo](THttpServerRequest& c) { return (*echo)(c); });
  struct {
    const char* name;
    std::string request;
    const char* url;
    const char* body;
  } cases[] = {
      {"chunked without blank", "POST /c HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "/c", "hello"},
      {"chunked in odd case and blanks", "POST /c HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "/c", "hi"},
      {"empty lines before the request", "\r\n\r\nGET /e HTTP/1.1\r\n\r\n", "/e", ""},
      // No upgrade is performed: the body is this request's, not a hidden next request.
      {"upgrade with a body",
       "POST /u HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: other\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "/u", "GET /smuggled HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    TAnswer a;
    ASSERT_TRUE(client.Read(a)) << c.name;
    EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine) << c.name;
    EXPECT_EQ(std::string("{\"url\":\"") + c.url, a.Body.substr(0, 8 + strlen(c.url))) << c.name;
    EXPECT_EQ(c.body, echo->LastBody) << c.name;
    // In step: the next request is the next one the client sent, and nothing else came.
    ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.Read(a)) << c.name;
    EXPECT_EQ("{\"url\":\"/next\",\"method\":\"GET\"}", a.Body) << c.name;
  }
  EXPECT_EQ(8u, echo->ConnectionIDs.size());
}

TEST_F(SocketServerTest, HeadAnswersHeadersWithoutBody) {
  fServer->RegisterCompress(CompressGZip, 1024);
  fServer->SetOnRequest([](THttpServerRequest& ctxt) {
    ctxt.OutContent() = ctxt.URL() == "/h" ? "{\"data\":\"" + std::string(3000, 'd') + "\"}" : ctxt.URL();
    ctxt.OutContentType() = "application/json";
    ctxt.OutCustomHeaders() = "X-One: 1";
    return 200u;
  });
  TTestClient client(fPort);
  TAnswer get, head;
  ASSERT_TRUE(client.Send("GET /h HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"));
  ASSERT_TRUE(client.Read(get));
  ASSERT_TRUE(client.Send("HEAD /h HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"));
  ASSERT_TRUE(client.ReadHead(head));
  EXPECT_EQ("HTTP/1.1 200 OK", head.StatusLine);
  // The same head: the length is the one the (compressed) body would have.
  EXPECT_EQ("gzip", get.Header("Content-Encoding"));
  EXPECT_EQ(get.Headers, head.Headers);
  EXPECT_EQ("", client.Pending());  // no body bytes followed
  ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.Read(get));
  EXPECT_EQ("/after", get.Body);
}

TEST_F(SocketServerTest, ExpectContinue) {
  fServer->fMaxBodySize = 1000;
  std::atomic<int> calls{0};
  fServer->SetOnRequest([&](THttpServerRequest& ctxt) {
    ++calls;
    ctxt.OutContent() = ctxt.InContent();
    return 200u;
  });
  {
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.ReadHead(a));  // before any body byte was sent
    EXPECT_EQ("HTTP/1.1 100 Continue", a.StatusLine);
    EXPECT_TRUE(a.Headers.empty());
    ASSERT_TRUE(client.Send("hello"));
    ASSERT_TRUE(client.Read(a));
    EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
    EXPECT_EQ("hello", a.Body);
    // The next request on the connection gets its own "100 Continue".
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    ASSERT_TRUE(client.ReadHead(a));
    EXPECT_EQ("HTTP/1.1 100 Continue", a.StatusLine);
    ASSERT_TRUE(client.Send("ok"));
    ASSERT_TRUE(client.Read(a));
    EXPECT_EQ("ok", a.Body);
  }
  {
    // A refused request gets its final answer at once, without "100 Continue".
    TTestClient client(fPort);
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.Read(a));
    EXPECT_EQ("HTTP/1.0 413 OK", a.StatusLine);
  }
  EXPECT_EQ(2, calls);
}

TEST_F(SocketServerTest, ClosingAfterAnAnswerNeverCutsIt) {
  // A stray CR LF after an HTTP/1.0 request used to reset the connection when it closed, and
  // the client lost the tail of a large answer.
  const std::string big(8 << 20, 'b');
  fServer->SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.OutContent() = big;
    return 200u;
  });
  for (const char* stray : {"\r\n", "junk after the request"}) {
    TTestClient client(fPort, 65536);
    ASSERT_TRUE(client.Send(std::string("GET /big HTTP/1.0\r\n\r\n") + stray));
    std::this_thread::sleep_for(300ms);  // the server is done and closing before we read
    TAnswer a;
    ASSERT_TRUE(client.Read(a, 10000)) << stray;
    EXPECT_EQ(big.size(), a.Body.size()) << stray;
    EXPECT_TRUE(client.ClosedWithin(5000)) << stray;
  }
}

TEST(SocketServer, PipelinedAnswersOfEverySizeArriveByteExactAndInOrder) {
  // Big bodies go out apart from their heads and small answers are sent joined: around the
  // joining size and past the bytes sent per wake-up, every answer must still come whole, in
  // order, with nothing repeated or lost between pieces.
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 1);  // one worker serves all
  auto bodyOf = [](size_t size) {
    std::string body(size, ' ');
    for (size_t i = 0; i < size; ++i) body[i] = char('a' + (i * 7 + size) % 26);
    return body;
  };
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.OutContent() = bodyOf(std::stoul(ctxt.URL().substr(1)));
    ctxt.OutContentType() = "text/plain";
    return 200u;
  });
  struct TCase {
    const char* method;
    size_t size;
  };
  const TCase cases[] = {{"GET", 0},          {"GET", 1},          {"GET", 65535},
                         {"GET", 65536},      {"GET", 65537},      {"GET", 120},
                         {"GET", 8 << 20},    {"GET", 3},          {"HEAD", 8 << 20},
                         {"GET", 524287},     {"GET", 524288},     {"GET", 524289},
                         {"GET", (8 << 20) + 1}, {"GET", 200000},  {"GET", 5}};
  for (int receiveBuffer : {0, 4096}) {  // a fast reader, and one the server has to wait for
    TTestClient client(server.BoundPort(), receiveBuffer);
    std::string requests;
    for (const TCase& c : cases) {
      requests += std::string(c.method) + " /" + std::to_string(c.size) + " HTTP/1.1\r\n\r\n";
    }
    ASSERT_TRUE(client.Send(requests));
    for (const TCase& c : cases) {
      const std::string what = std::string(c.method) + " " + std::to_string(c.size);
      TAnswer a;
      if (std::string_view(c.method) == "HEAD") {
        ASSERT_TRUE(client.ReadHead(a, 20000)) << what;
        EXPECT_EQ(std::to_string(c.size), a.Header("Content-Length")) << what;
        continue;
      }
      ASSERT_TRUE(client.Read(a, 20000)) << what;
      EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine) << what;
      ASSERT_EQ(c.size, a.Body.size()) << what;
      EXPECT_TRUE(a.Body == bodyOf(c.size)) << what;
    }
    EXPECT_EQ("", client.Pending()) << receiveBuffer;
  }
}

TEST(SocketServer, ClientsFetchingBigAnswersLeaveRoomForOthers) {
  // One worker, several clients each pulling 8 MB answers one after the other as fast as they
  // can: a small request sent meanwhile is answered while they are still busy, and every big
  // answer arrives whole.
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 1);
  const std::string big(8 << 20, 'g');
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.OutContent() = ctxt.URL() == "/big" ? big : "small";
    return 200u;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, broken{0};
  std::vector<std::thread> fetchers;
  for (int i = 0; i < 4; ++i) {
    fetchers.emplace_back([&] {
      TTestClient client(server.BoundPort());
      while (!stop) {
        TAnswer a;
        if (!client.Send("GET /big HTTP/1.1\r\n\r\n") || !client.Read(a, 20000) ||
            a.Body != big) {
          ++broken;
          return;
        }
        ++whole;
      }
    });
  }
  while (whole == 0 && broken == 0) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) {
    TTestClient client(server.BoundPort());
    ASSERT_TRUE(client.Send("GET /small HTTP/1.1\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.Read(a, 20000)) << i;
    EXPECT_EQ("small", a.Body);
  }
  stop = true;
  for (auto& t : fetchers) t.join();
  EXPECT_EQ(0, broken);
}

TEST(SocketServer, ClientsThatDoNotReadHoldNoWorker) {
  // Two workers, four clients that never read an 8 MB answer, a minute of send time-out: a
  // worker waiting on any of them would leave the next client unanswered far past its 20 s.
  THttpServerOptions options;
  options.SocketTimeOutMs = 60000;
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2, options);
  const std::string big(8 << 20, 'b');
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.OutContent() = ctxt.URL() == "/big" ? big : "small";
    return 200u;
  });
  std::vector<std::unique_ptr<TTestClient>> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.push_back(std::make_unique<TTestClient>(server.BoundPort(), 4096));
    ASSERT_TRUE(sleepers.back()->Send("GET /big HTTP/1.1\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    TTestClient client(server.BoundPort());
    ASSERT_TRUE(client.Send("GET /small HTTP/1.1\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.Read(a, 20000)) << i;
    EXPECT_EQ("small", a.Body);
  }
  // The sleepers still get their whole answers once they read.
  TAnswer a;
  ASSERT_TRUE(sleepers[0]->Read(a, 20000));
  EXPECT_EQ(big.size(), a.Body.size());
}

TEST(SocketServer, AnswerNotReadInTimeEndsTheConnection) {
  THttpServerOptions options;
  options.SocketTimeOutMs = 300;
  options.MinTransferRate = 1 << 20;  // far more than a client reading nothing
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2, options);
  const std::string big(8 << 20, 'b');
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.OutContent() = big;
    return 200u;
  });
  TTestClient sleeper(server.BoundPort(), 4096);
  ASSERT_TRUE(sleeper.Send("GET / HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(3s);  // many times the limit
  // What was sent before the cut is all that comes, then the end.
  const std::string got = sleeper.ReadUntilClosed(10000);
  EXPECT_NE("<open>", got);
  EXPECT_LT(got.size(), big.size());
}

TEST(SocketServer, PipelinedAnswersAreQueuedOnlyUpToTheCap) {
  THttpServerOptions options;
  options.MaxQueuedAnswers = 2;
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2, options);
  const std::string big(1 << 20, 'p');
  std::atomic<int> calls{0};
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ++calls;
    ctxt.OutContent() = big;
    return 200u;
  });
  TTestClient client(server.BoundPort(), 4096);
  std::string requests;
  for (int i = 0; i < 100; ++i) requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.Send(requests));
  std::this_thread::sleep_for(500ms);
  // While the client reads nothing, only what the socket buffers hold plus the cap is computed.
  EXPECT_LT(calls.load(), 30);
  for (int i = 0; i < 100; ++i) {
    TAnswer a;
    ASSERT_TRUE(client.Read(a, 20000)) << i;
    ASSERT_EQ(big.size(), a.Body.size()) << i;
  }
  EXPECT_EQ(100, calls);
}

TEST(SocketServer, TrickledBodyIsCutButASlowSteadyOneIsServed) {
  THttpServerOptions options;
  options.SocketTimeOutMs = 500;   // grace and stall limit
  options.MinTransferRate = 1000;  // bytes per second after the grace
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2, options);
  std::atomic<int> calls{0};
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ++calls;
    ctxt.OutContent() = std::to_string(ctxt.InContent().size());
    return 200u;
  });
  {
    // One byte every 200 ms never trips the stall limit, but stays far below the rate.
    TTestClient trickle(server.BoundPort());
    ASSERT_TRUE(trickle.Send("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"));
    bool cut = false;
    for (int i = 0; i < 150 && !cut; ++i) {  // 30 s at most
      std::this_thread::sleep_for(200ms);
      cut = !trickle.Send("x") || trickle.ClosedWithin(1);
    }
    EXPECT_TRUE(cut || trickle.ClosedWithin(5000));
  }
  {
    // 20 000 bytes in 2 KB pieces every 100 ms: above the rate, served.
    TTestClient steady(server.BoundPort());
    ASSERT_TRUE(steady.Send("POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n"));
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(steady.Send(std::string(2000, 's')));
    }
    TAnswer a;
    ASSERT_TRUE(steady.Read(a, 10000));
    EXPECT_EQ("20000", a.Body);
  }
  EXPECT_EQ(1, calls);
}

TEST(SocketServer, BufferedInputIsBoundedAcrossConnections) {
  THttpServerOptions options;
  options.MaxBuffered = 1 << 20;
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 4, options);
  std::atomic<int> calls{0};
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    ++calls;
    ctxt.OutContent() = std::to_string(ctxt.InContent().size());
    return 200u;
  });
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), server.BufferedBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  // A holder keeps 600 KB of an unfinished 800 KB body.
  TTestClient holder(server.BoundPort());
  ASSERT_TRUE(holder.Send("POST /h HTTP/1.1\r\nContent-Length: 800000\r\n\r\n" + std::string(600000, 'h')));
  std::this_thread::sleep_for(300ms);
  // A fast sender of another big body would pass the bound: refused.
  TTestClient sender(server.BoundPort());
  sender.Send("POST /s HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n" + std::string(4000000, 's'));
  TAnswer a;
  ASSERT_TRUE(sender.Read(a, 10000));
  EXPECT_EQ("HTTP/1.0 503 OK", a.StatusLine);
  // Small requests are still served meanwhile.
  TTestClient small(server.BoundPort());
  ASSERT_TRUE(small.Send("POST /small HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(small.Read(a, 10000));
  EXPECT_EQ("3", a.Body);
  // The holder finishes its body and is served.
  ASSERT_TRUE(holder.Send(std::string(200000, 'h')));
  ASSERT_TRUE(holder.Read(a, 10000));
  EXPECT_EQ("800000", a.Body);
  done = true;
  sampler.join();
  // Never much more than the bound, nor more than one request plus a read ahead per connection.
  EXPECT_LE(peak.load(), (1 << 20) + 65536 + 16384);
  EXPECT_EQ(2, calls);
  EXPECT_EQ(0, server.BufferedBytes());  // nothing left held once the requests are served
}

TEST(SocketServer, ReadsNoFurtherThanTheRequestNeeds) {
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2);
  std::atomic<int64_t> peakAtCall{0};
  server.SetOnRequest([&](THttpServerRequest& ctxt) {
    peakAtCall = std::max(peakAtCall.load(), server.BufferedBytes());
    ctxt.OutContent() = std::to_string(ctxt.InContent().size());
    return 200u;
  });
  // One request of 64 KB followed at once by 8 MB of pipelined requests: while the first is
  // served, the connection holds the first request plus a small read ahead, not the 8 MB.
  std::string next = "POST /n HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'n');
  std::string all = "POST /1 HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'f');
  for (int i = 0; i < 8; ++i) all += next;
  TTestClient client(server.BoundPort());
  std::thread sender([&] { client.Send(all); });
  TAnswer a;
  ASSERT_TRUE(client.Read(a, 20000));
  EXPECT_EQ("65536", a.Body);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(client.Read(a, 20000)) << i;
    EXPECT_EQ("1000000", a.Body);
  }
  sender.join();
  EXPECT_LE(peakAtCall.load(), 1000000 + 200 + 65536 + 16384);
}

// Descriptors run out: clients are taken and closed instead of waiting in the backlog.
TEST(SocketServer, OutOfDescriptorsClosesNewConnectionsAtOnce) {
  THttpServer server("127.0.0.1:0", nullptr, nullptr, "test", 2);
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  EXPECT_EQ(limit.rlim_max, limit.rlim_cur);  // raised at start-up
  server.SetOnRequest([](THttpServerRequest&) { return 200u; });
  // The client sockets exist before the limit drops; connecting needs no new descriptor.
  constexpr int kClients = 6;
  std::vector<int> socks;
  for (int i = 0; i < kClients; ++i) socks.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
    if (fd > highest + 256) break;
  }
  rlimit low = limit;
  low.rlim_cur = rlim_t(highest + 1);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> fillers;  // the free numbers below the limit, taken
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.BoundPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int closed = 0;
  for (int s : socks) {
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    send(s, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
  }
  for (int s : socks) {
    pollfd p{s, POLLIN, 0};
    char buffer[256];
    if (poll(&p, 1, 10000) == 1 && recv(s, buffer, sizeof(buffer), 0) <= 0) ++closed;
  }
  setrlimit(RLIMIT_NOFILE, &limit);
  for (int fd : fillers) close(fd);
  for (int s : socks) close(s);
  EXPECT_GT(server.DescriptorShortageCount(), 0u);
  EXPECT_GT(closed, 0);
  // Descriptors back: served again.
  TTestClient client(server.BoundPort());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  TAnswer a;
  ASSERT_TRUE(client.Read(a, 10000));
  EXPECT_EQ("HTTP/1.1 200 OK", a.StatusLine);
}

// ---------------------------------------------------------------------------------------------
// Thread bodies

TEST(SocketServer, ThrowingThreadHooksDoNotStopTheServer) {
  std::atomic<int> starts{0}, stops{0};
  {
    THttpServer server(
        "127.0.0.1:0",
        [&](TQorThread*) {
          ++starts;
          throw std::runtime_error("start hook");
        },
        [&](TQorThread*) {
          ++stops;
          throw 42;
        },
        "test", 2);
    server.SetOnRequest([](THttpServerRequest& ctxt) {
      ctxt.OutContent() = ctxt.URL();
      return 200u;
    });
    for (int i = 0; i < 5; ++i) {
      TTestClient client(server.BoundPort());
      ASSERT_TRUE(client.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
      TAnswer a;
      ASSERT_TRUE(client.Read(a, 10000)) << i;
      EXPECT_EQ("/" + std::to_string(i), a.Body);
    }
  }
  EXPECT_GE(starts.load(), 2);
  EXPECT_EQ(starts.load(), stops.load());
}

// An engine whose own steps throw: on connect once, and while processing one URL.
class TThrowingServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::atomic<int> ConnectThrows{1};

 protected:
  void OnConnect() override {
    THttpServer::OnConnect();
    if (ConnectThrows-- > 0) throw std::runtime_error("connect");
  }
  THttpAnswer Process(THttpServerSocket& request, int64_t connectionID, TQorThread* thread,
                      const TCompressRegistry* compress) override {
    if (request.URL == "/boom") throw std::logic_error("process");
    return THttpServer::Process(request, connectionID, thread, compress);
  }
};

TEST(SocketServer, FailuresInsideThreadBodiesEndOneConnectionOnly) {
  TThrowingServer server("127.0.0.1:0", nullptr, nullptr, "test", 1);  // one worker only
  server.SetOnRequest([](THttpServerRequest& ctxt) {
    ctxt.OutContent() = ctxt.URL();
    return 200u;
  });
  {
    TTestClient first(server.BoundPort());  // its connect step throws: closed, not served
    first.Send("GET /first HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(first.ClosedWithin(10000));
  }
  {
    TTestClient boom(server.BoundPort());
    ASSERT_TRUE(boom.Send("GET /boom HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(boom.ClosedWithin(10000));
  }
  // The accept thread and the only worker are still there.
  for (int i = 0; i < 3; ++i) {
    TTestClient client(server.BoundPort());
    ASSERT_TRUE(client.Send("GET /fine HTTP/1.1\r\n\r\n"));
    TAnswer a;
    ASSERT_TRUE(client.Read(a, 10000)) << i;
    EXPECT_EQ("/fine", a.Body);
  }
}

}  // namespace
}  // namespace tarkun
