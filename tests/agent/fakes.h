// Small fakes for the agent's unit tests: a poster that records, waits that record their pauses instead of sleeping.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/waits.h"
#include "reports/https_client.h"

namespace corvane::testing {

class RecordingPoster : public Poster {
 public:
  explicit RecordingPoster(std::vector<bool> answers = {}) : answers_(std::move(answers)) {}
  bool PostToCorvane(std::string_view url, std::string_view data) override {
    std::lock_guard guard(lock_);
    posts.emplace_back(std::string(url), std::string(data));
    if (answers_.empty()) return true;
    bool answer = answers_.front();
    if (answers_.size() > 1) answers_.erase(answers_.begin());
    return answer;
  }
  std::vector<std::pair<std::string, std::string>> posts;

 private:
  std::vector<bool> answers_;  // the last one repeats
  std::mutex lock_;
};

class RecordingWaits : public MainWaits {
 public:
  void pause(std::chrono::milliseconds length) override { pauses.push_back(length); }
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace corvane::testing
