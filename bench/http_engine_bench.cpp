// A minimal engine server for the HTTP load benchmark (bench/http_bench.sh): every request is
// answered with the same 120-byte JSON by a bare callback, so that the figures measure the engine
// alone; "/big" answers 8 MB instead and "/mid" 1 MB (for bench/http_stress.py). Usage: http_engine_bench
// [address:port] [workers] [gzip] (the last one registers the gzip encoding); prints "port <n>" once listening and serves until standard input
// closes or a line is read.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "http/socket_server.h"

int main(int argc, char** argv) {
  using namespace tarkun;
  const RawUTF8 port = argc > 1 ? argv[1] : "127.0.0.1:0";
  const int workers = argc > 2 ? std::atoi(argv[2]) : 32;
  // 120 bytes exactly.
  static const RawUTF8 kAnswer =
      "{\"ID\":1,\"FirstName\":\"Ada\",\"LastName\":\"Lovelace\",\"Email\":\"ada@example.org\","
      "\"Logon\":\"ada\",\"Group\":\"User\",\"Flags\":\"abcdef\"}";
  if (kAnswer.size() != 120) {
    std::fprintf(stderr, "answer is %zu bytes, not 120\n", kAnswer.size());
    return 2;
  }
  try {
    THttpServer server(port, nullptr, nullptr, "bench", workers);
    if (argc > 3 && RawUTF8(argv[3]) == "gzip") server.RegisterCompress(CompressGZip, 1024);
    static const RawUTF8 kBig(8 << 20, 'b');
    static const RawUTF8 kMid(1 << 20, 'm');
    server.SetOnRequest([](THttpServerRequest& ctxt) {
      ctxt.OutContent() = ctxt.URL() == "/big" ? kBig : ctxt.URL() == "/mid" ? kMid : kAnswer;
      ctxt.OutContentType() = "application/json; charset=UTF-8";
      return 200u;
    });
    std::printf("port %u\n", unsigned(server.BoundPort()));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
