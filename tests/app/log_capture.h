// Collects every line the server logs (no log file is written) for tests that look at what was
// logged, or at what never may be. Include it in one test file per binary.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

struct TLogCapture {
  std::mutex Lock;
  std::vector<std::string> Lines;

  // Every line logged since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Lock);
    return std::move(Lines);
  }
  static TLogCapture& Instance() {
    static auto* capture = new TLogCapture;  // leaked: log lines may arrive during exit
    return *capture;
  }
};

class TLogCaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tarkun::TQorLogFamily& family = tarkun::TSQLLog::Family();
    family.NoFile = true;
    family.EchoCustom = [](tarkun::TQorLogInfo, std::string_view line) {
      std::lock_guard<std::mutex> guard(TLogCapture::Instance().Lock);
      TLogCapture::Instance().Lines.emplace_back(line);
      return true;
    };
    family.SetLevel(tarkun::LOG_VERBOSE);
  }
};
[[maybe_unused]] inline ::testing::Environment* const kLogCaptureEnvironment =
    ::testing::AddGlobalTestEnvironment(new TLogCaptureEnvironment);
