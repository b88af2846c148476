#include "zvmpi/pmi_fetch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "startup/descriptor_passing.h"
#include "startup/fd.h"
#include "startup/shared_names.h"
#include "startup/unix_connect.h"

namespace corvane::zvmpi {

namespace {

// The agent answers at once; a wedged one must not hold the start of the program for longer than this.
constexpr int ANSWER_TIMEOUT_S = 5;

// 3 and up: 0 to 2 are the standard streams, which reach the program anyway.
int descriptor_number(const char* text) {
  if (text == nullptr) return -1;
  std::string_view digits(text);
  int number = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || number < 3) return -1;
  return number;
}

// A descriptor number other than avoid: the connection must not sit where the fetched descriptor goes.
Fd away_from(Fd fd, int avoid) {
  if (fd.get() != avoid) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, avoid + 1));
}

}  // namespace

bool fetch_pmi_descriptor() {
  int number = descriptor_number(std::getenv("PMI_FD"));
  const char* path = std::getenv(PMI_SOCKET_VARIABLE);
  if (number < 0 || path == nullptr || ::fcntl(number, F_GETFD) != -1) return false;
  Fd connection = away_from(connect_unix(path), number);
  if (!connection) return false;
  timeval timeout{ANSWER_TIMEOUT_S, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Fd received = receive_descriptor(connection.get());
  if (!received) return false;
  // Inherited the way the launcher handed it: not close-on-exec.
  if (received.get() == number) return ::fcntl(received.release(), F_SETFD, 0) == 0;
  if (::dup2(received.get(), number) != number) return false;
  return true;
}

// Before main, and so before MPI_Init reads PMI_FD. Two getenv calls in every other process.
[[gnu::constructor]] void fetch_pmi_descriptor_at_start() { fetch_pmi_descriptor(); }

}  // namespace corvane::zvmpi
