#include "zvmpi/quiet_thread.h"

#include <pthread.h>
#include <signal.h>
#include <system_error>

namespace corvane::zvmpi {

std::optional<std::thread> start_quiet_thread(const char* name, std::function<void()> body) {
  // The new thread inherits the mask of the one that makes it; blocking everything around the start leaves no
  // moment in which the thread could take a signal.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::optional<std::thread> thread;
  try {
    thread.emplace([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error&) {
    // Out of threads: the caller goes without.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace corvane::zvmpi
