// Makes every call on the interception library's list once, through the library, against the stand-in MPI library
// it is linked to: in turn, or (with STANDIN_MPI_BLOCK=1, when each call blocks) each on a thread of its own.
// Every count and rank is 1, every handle 0 and every pointer points at zeroed memory, which the stand-in never
// reads and the wrappers only read.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <type_traits>
#include <vector>

#include "zvmpi/entry_points.h"

using corvane::zvmpi::Handle;

#define DRIVER_DECLARE(kind, name, parameters, arguments) int name parameters;
extern "C" {
int MPI_Init(int* argc, char*** argv);
ZVMPI_ALL_ENTRIES(DRIVER_DECLARE)
}

namespace {

alignas(64) char zeroes[1 << 16];

template <class T>
T argument() {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(zeroes);
  } else if constexpr (std::is_same_v<T, Handle>) {
    return 0;
  } else {
    return 1;
  }
}

template <class... Parameters>
void make(int (*call)(Parameters...)) {
  call(argument<Parameters>()...);
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  bool blocking = std::getenv("STANDIN_MPI_BLOCK") != nullptr;
  std::vector<void (*)()> calls;
#define DRIVER_CALL(kind, name, parameters, arguments) calls.push_back([] { make(&name); });
  ZVMPI_ALL_ENTRIES(DRIVER_CALL)
  if (!blocking) {
    // The library sends only the newest hundred traces of each of its rounds (a tenth of a second): a pause every
    // fifty calls lets every call's trace out.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::seconds(1));
      calls[i]();
    }
    return 0;
  }
  for (auto call : calls) std::thread(call).detach();
  for (;;) ::pause();
}
