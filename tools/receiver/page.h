// The receiver's live page on its HTTPS port: GET / with the tables it prints and the picture of the stuck ranks,
// and the JSON state the page polls. It is for the person who started the receiver only: every GET needs the token
// printed at start, in its address's query, and without it is answered 403 with nothing of a job's data. No cookie
// carries it: a browser would send a cookie to every port of the host, other users' servers included. Posts of the
// agents are not its business.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "receiver/ledger.h"
#include "testserver/corvane_server.h"

namespace corvane::receiver {

class Page {
 public:
  Page(const Ledger& ledger, std::string token);

  // 32 hex digits from the system's random source; empty when it fails.
  static std::string new_token();
  const std::string& token() const { return token_; }

  // The answer to a GET (or HEAD); nothing for the other methods, which go to the ledger.
  std::optional<testing::Answer> answer(const testing::RecordedRequest& request);

  // {"version": N, "table": TEXT, "svg": SVG or "", "error": why there is no SVG}, or only the version when the
  // ledger has not changed since version since.
  std::string state(std::optional<std::size_t> since);

 private:
  bool allowed(const testing::RecordedRequest& request) const;

  const Ledger& ledger_;
  const std::string token_;
  std::mutex lock_;  // the drawing of the latest version, made once for every poller
  std::size_t drawn_version_ = static_cast<std::size_t>(-1);
  std::string drawn_;
};

}  // namespace corvane::receiver
