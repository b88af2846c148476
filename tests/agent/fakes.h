// Small fakes for the agent's unit tests: a poster that records, waits that record their pauses instead of sleeping.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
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

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::testing
