// Sockets are non-blocking: a thread never waits anywhere but in poll() beside the stop event, so that the end of
// the server ends even connections that hold silently.
#include "testserver/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "testserver/setup_error.h"

namespace corvane::testing {

namespace {

// The server's threads take SIGPIPE as EPIPE: a client that hangs up must not end the test process. Threads
// inherit the mask, so blocking it around the creation of the accepting thread covers every connection thread.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

StopEvent::StopEvent() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  require(static_cast<bool>(event_), "eventfd");
}

void StopEvent::trigger() {
  std::uint64_t one = 1;
  while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopEvent::wait_ready(int fd, short events) const {
  pollfd fds[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

Fd listen_on(const std::string& address, int& port) {
  const int wanted = port;
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(wanted));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(wanted));
    size = sizeof *v6;
  } else {
    require(false, "bind address " + address + " is no IP literal");
  }
  Fd listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  require(static_cast<bool>(listener), "socket");
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), size);
  int bind_error = errno;
  require(bound == 0, "bind to " + address + " port " + std::to_string(wanted) + ": " + std::strerror(bind_error));
  require(::listen(listener.get(), 64) == 0, "listen");
  require(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &size) == 0, "getsockname");
  port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return listener;
}

Acceptor::Acceptor(Fd listener, const StopEvent& stop, Serve serve)
    : listener_(std::move(listener)), stop_(stop), serve_(std::move(serve)) {
  SigpipeBlocked blocked;
  thread_ = std::thread([this] { accept_loop(); });
}

Acceptor::~Acceptor() {
  thread_.join();
  for (auto& worker : workers_) worker.thread.join();
}

void Acceptor::join_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Acceptor::accept_loop() {
  while (stop_.wait_ready(listener_.get(), POLLIN)) {
    Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) continue;
    // Without it Nagle holds the second of the TLS 1.3 session tickets for the client's delayed ACK (40 ms).
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    join_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::size_t ordinal = ++accepted_;
    workers_.push_back(Worker{std::thread([this, socket = std::move(socket), ordinal, done]() mutable {
                                serve_(std::move(socket), ordinal);
                                done->store(true);
                              }),
                              done});
  }
}

}  // namespace corvane::testing
