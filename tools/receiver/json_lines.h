// The receiver's --json file: every post as one JSON line, appended by the connection threads.
#pragma once

#include <mutex>
#include <string>

#include "startup/fd.h"

namespace corvane::receiver {

// Appends whole lines with one write each, so that lines of concurrent posts never interleave. The first failed
// write is reported on standard error with its reason; the posts still show.
class JsonLines {
 public:
  // False with the error line in error when the file cannot be opened; without a call, append does nothing.
  bool open(const std::string& path, std::string& error);
  void append(const std::string& line);

 private:
  std::string path_;
  Fd fd_;
  std::mutex mutex_;
  bool failed_ = false;
};

}  // namespace corvane::receiver
