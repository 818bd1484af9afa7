// Collects every line the server logs (no log file is written) for tests that look at what was
// logged, or at what never may be. The capture is installed as a GoogleTest environment, before
// the first line is logged. Include it in one test file per binary. Namespace tarkun::test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace tarkun::test {

struct TLogCapture {
  std::mutex Lock;
  std::vector<std::string> Lines;

  // Every line logged since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Lock);
    return std::move(Lines);
  }
  // How many lines logged since the last Take() contain `needle` (they stay captured).
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> guard(Lock);
    size_t n = 0;
    for (const std::string& line : Lines) n += line.find(needle) != std::string::npos;
    return n;
  }
  static TLogCapture& Instance() {
    static auto* capture = new TLogCapture;  // leaked: log lines may arrive during exit
    return *capture;
  }
};

class TLogCaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TQorLogFamily& family = TSQLLog::Family();
    family.NoFile = true;
    family.EchoCustom = [](TQorLogInfo, std::string_view line) {
      std::lock_guard<std::mutex> guard(TLogCapture::Instance().Lock);
      TLogCapture::Instance().Lines.emplace_back(line);
      return true;
    };
    family.SetLevel(LOG_VERBOSE);
  }
};
[[maybe_unused]] inline ::testing::Environment* const kLogCaptureEnvironment =
    ::testing::AddGlobalTestEnvironment(new TLogCaptureEnvironment);

}  // namespace tarkun::test
