// A move-only owner of one file descriptor. Every descriptor of the agent lives in one of these.
#pragma once

#include <utility>

namespace corvane {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, repeating partial and interrupted writes. MSG_NOSIGNAL-free: use only on pipes and files;
// sockets go through send(). Gives false on the first failure.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace corvane
