// Helpers shared by the fuzz targets.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace fuzz {

// `text` with every "%XY" replaced by its byte (a superset of what any decoder makes of it).
inline std::string PercentDecoded(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i + 2 < out.size(); i++) {
    if (out[i] != '%' || !std::isxdigit(static_cast<unsigned char>(out[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(out[i + 2])))
      continue;
    out[i] = static_cast<char>(std::stoi(out.substr(i + 1, 2), nullptr, 16));
    out.erase(i + 1, 2);
    i = i > 3 ? i - 3 : static_cast<size_t>(-1);  // an encoded '%' may start another escape
  }
  return out;
}

// True when `input` carries `secret` itself, plain or percent-encoded. libFuzzer learns the
// texts a target compares with, so a target that checks answers for a secret soon sends that
// secret in a request; the server may then echo it (in an error text, a column name) without
// any leak. Such inputs are skipped, so that a secret in an answer can only come from the server.
inline bool CarriesSecret(std::string_view input, std::string_view secret) {
  return !secret.empty() && PercentDecoded(input).find(secret) != std::string::npos;
}

}  // namespace fuzz
