// Fuzzes QorLZ decompression on arbitrary blocks and the "qorlz" framing, and checks that the
// compressor's output of any input decodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/qorlz.h"
#include "http/compression.h"

using namespace tarkun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Arbitrary bytes as a block: refused or decoded, never out of bounds.
  std::string plain;
  if (QorLZDecompress(input, plain, 1 << 20)) {
    if (int64_t(plain.size()) != QorLZDecompressedLength(input.data(), input.size())) abort();
  }
  std::string framed = input;
  const RawUTF8 name = CompressQorLZ(framed, false, 1 << 20);
  if (name.empty() && framed != input) abort();  // a refusal leaves the data as it was
  // Any input survives a round trip.
  const std::string block = QorLZCompress(input);
  if (block.size() > QorLZCompressDestLen(input.size())) abort();
  std::string back;
  if (!QorLZDecompress(block, back) || back != input) abort();
  return 0;
}
