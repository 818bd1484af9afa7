// Fuzzes the HTTP request parser without sockets: the input is fed whole and in two pieces (the
// first byte chooses where to cut), pipelined requests are parsed until the input is used up, and
// every complete request is turned into an answer as the engine would.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/compression.h"
#include "http/socket_server.h"

using namespace tarkun;

namespace {

const THttpServerGeneric::TCompressRegistry& Registry() {
  static const auto* registry = [] {
    auto* r = new THttpServerGeneric::TCompressRegistry;
    RegisterCompressFunc(r->Compress, r->AcceptEncoding, CompressQorLZ, 1024);
    RegisterCompressFunc(r->Compress, r->AcceptEncoding, CompressGZip, 0);
    return r;
  }();
  return *registry;
}

// Parses every request of `input`; `cut` splits the first feed to exercise the incremental path.
void ParseAll(std::string_view input, size_t cut) {
  const auto& registry = Registry();
  THttpRequestParser parser(&registry.Compress, 4096, 65536);
  parser.Request().RemoteIP = "127.0.0.1";
  while (!input.empty()) {
    THttpParseResult r = hprIncomplete;
    if (cut > 0 && cut < input.size()) {
      r = parser.Parse(input.substr(0, cut));
      // A request with a known length still waiting says how much more it needs.
      if (r == hprIncomplete && parser.HeadersComplete() && !parser.Request().Chunked &&
          parser.BytesWanted(cut) == 0) {
        abort();
      }
    }
    if (r == hprIncomplete) r = parser.Parse(input);
    if (r != hprComplete) return;
    THttpServerSocket& request = parser.Request();
    if (parser.Consumed() == 0 || parser.Consumed() > input.size()) abort();
    if (request.ContentLength != int64_t(request.Content.size())) abort();
    const RawUTF8 answer = BuildHttpAnswer(request, 200, request.ContentType, "fuzz", &registry,
                                           "application/json", request.URL + request.Content);
    if (answer.compare(0, 5, "HTTP/") != 0) abort();
    // HEAD answers end with their head.
    if (request.Method == "HEAD" && answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) abort();
    // Chunked framing and a kept connection never go together with a second framing header.
    if (request.Chunked && request.KeepAliveClient) {
      for (const auto& h : request.Headers) {
        if (h.size() >= 15 && strncasecmp(h.c_str(), "content-length:", 15) == 0) abort();
      }
    }
    input.remove_prefix(parser.Consumed());
    parser.Reset();
    cut = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParseAll(input, data[0]);
  return 0;
}
