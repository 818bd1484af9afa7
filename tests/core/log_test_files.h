// File helpers shared by the log tests: whole-file reads and splitting log text at its CR line
// ends.
#pragma once

#include <fstream>
#include <sstream>
#include <vector>

#include "core/base.h"

namespace tarkun::testing {

inline RawUTF8 ReadFile(const RawUTF8& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Log lines end with a single CR; a last line without one is kept.
inline std::vector<RawUTF8> SplitCR(const RawUTF8& text) {
  std::vector<RawUTF8> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\r', start)) != RawUTF8::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace tarkun::testing
