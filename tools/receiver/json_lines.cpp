/*
 * Opens a file for appending and adds each given text as a line under a lock, carrying on after
 * short or interrupted writes and giving up on a line when a write fails.
 */
#include "receiver/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::receiver {

bool JsonLines::open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd_) error = "cannot open " + path + ": " + std::strerror(errno);
  return static_cast<bool>(fd_);
}

void JsonLines::append(const std::string& line) {
  if (!fd_) return;
  // The line end is added first, so that one write can carry the whole line.
  std::string text = line + "\n";
  std::lock_guard guard(mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Later lines are still tried, but their failures stay silent.
      if (!failed_) {
        failed_ = true;
        std::fprintf(stderr, "corvane_receiver: cannot write %s: %s\n", path_.c_str(),
                     n < 0 ? std::strerror(errno) : "nothing written");
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace corvane::receiver
