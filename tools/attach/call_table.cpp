// The table is built once from the library's own lists, so a call added there is found here without a word.
#include "attach/call_table.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "zvmpi/calls.h"
#include "zvmpi/fortran_entries.h"

namespace corvane::attach {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct FortranName {
  std::string_view lower;
  std::string_view upper;
};

#define ATTACH_FORTRAN_NAME(lower, upper, parameters, arguments) FortranName{#lower, #upper},
constexpr FortranName FORTRAN_NAMES[] = {ZVMPI_FORTRAN_ENTRIES(ATTACH_FORTRAN_NAME)};
#undef ATTACH_FORTRAN_NAME

std::unordered_map<std::string, std::string_view> build_table() {
  std::unordered_map<std::string, std::string_view> table;
  std::unordered_map<std::string, std::string_view> c_name_of_lower;
  for (const auto& entry : zvmpi::CALLS) {
    table.emplace(std::string(entry.name), entry.name);
    table.emplace("P" + std::string(entry.name), entry.name);
    c_name_of_lower.emplace(lower(entry.name), entry.name);
  }
  for (const auto& fortran : FORTRAN_NAMES) {
    auto c_name = c_name_of_lower.find(std::string(fortran.lower));
    // A Fortran call without a C twin in the table keeps its own upper-case name.
    std::string_view name = c_name != c_name_of_lower.end() ? c_name->second : fortran.upper;
    for (std::string_view prefix : {"", "p"}) {
      std::string base = std::string(prefix) + std::string(fortran.lower);
      for (std::string_view suffix : {"", "_", "__", "_f08_", "_f08ts_", "_f08", "_f"}) {
        table.emplace(base + std::string(suffix), name);
      }
      table.emplace(prefix.empty() ? std::string(fortran.upper) : "P" + std::string(fortran.upper), name);
    }
  }
  return table;
}

}  // namespace

std::optional<std::string_view> mpi_call_of(std::string_view symbol) {
  static const auto table = build_table();
  auto found = table.find(std::string(symbol));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane::attach
