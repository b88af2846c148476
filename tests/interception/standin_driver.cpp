// Makes every call on the interception library's list once, through the library, against the stand-in MPI library
// it is linked to: in turn, or (with STANDIN_MPI_BLOCK=1, when each call blocks) each on a thread of its own. With
// STANDIN_FORTRAN=1 it makes the Fortran entry points instead, after a Fortran MPI_INIT; with STANDIN_CALLS only the
// C calls it names.
// Every count and rank is 1, every handle 0 and every pointer points at zeroed memory, which the stand-in never
// reads and the wrappers only read. With STANDIN_DISTINCT=1 each count, rank or tag is instead its argument's place
// plus one, in the C and the Fortran calls alike, so that a record that reads one argument for another shows it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zvmpi/entry_points.h"
#include "zvmpi/fortran_entries.h"

using corvane::zvmpi::Faint;
using corvane::zvmpi::Fint;
using corvane::zvmpi::Handle;

#define DRIVER_DECLARE(kind, name, parameters, arguments) int name parameters;
#define DRIVER_DECLARE_FORTRAN(lower, upper, parameters, arguments) \
  void lower##_ parameters;                                         \
  void lower##__ parameters;                                        \
  void lower parameters;                                            \
  void upper parameters;                                            \
  void lower##_f08_ parameters;                                     \
  void lower##_f08ts_ parameters;
extern "C" {
int MPI_Init(int* argc, char*** argv);
ZVMPI_ALL_ENTRIES(DRIVER_DECLARE)
ZVMPI_FORTRAN_ENTRIES(DRIVER_DECLARE_FORTRAN)
void mpi_init_(Fint* ierr);
}

namespace {

alignas(64) char zeroes[1 << 16];

const bool distinct = std::getenv("STANDIN_DISTINCT") != nullptr;

// The integer at an argument's place (from zero).
int integer_at(std::size_t position) { return distinct ? static_cast<int>(position) + 1 : 1; }

template <class T>
T argument(std::size_t position) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(zeroes);
  } else if constexpr (std::is_same_v<T, Handle>) {
    return 0;
  } else {
    return static_cast<T>(integer_at(position));
  }
}

template <class Result, class... Parameters, std::size_t... Positions>
void make(Result (*call)(Parameters...), std::index_sequence<Positions...>) {
  call(argument<Parameters>(Positions)...);
}

template <class Result, class... Parameters>
void make(Result (*call)(Parameters...)) {
  make(call, std::index_sequence_for<Parameters...>{});
}

// Fortran integers, each the integer of its argument's place (1 unless distinct: a count of one request, say) until
// the call writes its error code over one. Each parameter has a slot of its own, long enough for a status, so that
// the error code overwrites no other argument.
constexpr std::size_t SLOT = 8;
Fint ones[16 * SLOT];

template <class T>
T fortran_argument(std::size_t position) {
  if constexpr (std::is_same_v<T, Fint*>) {
    return &ones[position * SLOT];
  } else {
    return argument<T>(position);
  }
}

template <class... Parameters, std::size_t... Positions>
void make_fortran(void (*call)(Parameters...), std::index_sequence<Positions...>) {
  static_assert(sizeof...(Parameters) <= std::size(ones) / SLOT);
  for (std::size_t slot = 0; slot < std::size(ones) / SLOT; ++slot) {
    std::fill_n(&ones[slot * SLOT], SLOT, integer_at(slot));
  }
  call(fortran_argument<Parameters>(Positions)...);
}

template <class... Parameters>
void make_fortran(void (*call)(Parameters...)) {
  make_fortran(call, std::index_sequence_for<Parameters...>{});
}

// The library sends only the newest hundred traces of each of its rounds: with STANDIN_GATE set, the driver waits
// after every STANDIN_BATCH calls until the test, having seen their traces, makes the file "<gate>.<batch number>".
bool wait_for_gate(const std::string& path) {
  for (int waited_ms = 0; waited_ms < 300'000; waited_ms += 2) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int make_in_turn(const std::vector<void (*)()>& calls) {
  const char* gate = std::getenv("STANDIN_GATE");
  const char* every = std::getenv("STANDIN_BATCH");
  const std::size_t batch = gate != nullptr && every != nullptr ? std::strtoul(every, nullptr, 10) : 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (batch > 0 && i > 0 && i % batch == 0 && !wait_for_gate(std::string(gate) + "." + std::to_string(i / batch))) {
      return 3;
    }
    calls[i]();
  }
  return 0;
}

// Each Fortran entry point in its six name forms, mpif.h's four and then f08's two; the first MPI_FINALIZE that
// is traced ends tracing.
std::vector<void (*)()> fortran_calls() {
  std::vector<void (*)()> calls;
#define DRIVER_FORTRAN_CALL(lower, upper, parameters, arguments) \
  calls.push_back([] { make_fortran(&lower##_); });              \
  calls.push_back([] { make_fortran(&lower##__); });             \
  calls.push_back([] { make_fortran(&lower); });                 \
  calls.push_back([] { make_fortran(&upper); });                 \
  calls.push_back([] { make_fortran(&lower##_f08_); });          \
  calls.push_back([] { make_fortran(&lower##_f08ts_); });
  ZVMPI_FORTRAN_ENTRIES(DRIVER_FORTRAN_CALL)
  return calls;
}

// With STANDIN_CALLS set ("MPI_Imrecv,MPI_Wait"), only those calls, in its order; else every call.
std::vector<void (*)()> chosen(const std::vector<std::pair<std::string, void (*)()>>& named, const char* names) {
  std::vector<void (*)()> calls;
  if (names == nullptr) {
    for (const auto& entry : named) calls.push_back(entry.second);
    return calls;
  }
  std::string_view rest(names);
  while (!rest.empty()) {
    std::string_view name = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    auto found = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == name; });
    if (found == named.end()) return {};
    calls.push_back(found->second);
  }
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<void (*)()> calls;
  if (std::getenv("STANDIN_FORTRAN") != nullptr) {
    Fint ierr = -1;
    mpi_init_(&ierr);
    if (ierr != 0) return 1;
    calls = fortran_calls();
  } else {
    MPI_Init(&argc, &argv);
    std::vector<std::pair<std::string, void (*)()>> named;
#define DRIVER_CALL(kind, name, parameters, arguments) named.emplace_back(#name, [] { make(&name); });
    ZVMPI_ALL_ENTRIES(DRIVER_CALL)
    calls = chosen(named, std::getenv("STANDIN_CALLS"));
    if (calls.empty()) return 2;
  }
  if (std::getenv("STANDIN_MPI_BLOCK") == nullptr) return make_in_turn(calls);
  for (auto call : calls) std::thread(call).detach();
  for (;;) ::pause();
}
