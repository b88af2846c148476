// How a frame's symbol is written in a stack: demangled, without its parameters and without the compiler's marks of
// a copy of the function. Shared by the library's own stacks and the attach tool's, so that both name a frame alike.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::zvmpi {

// "ns::f(int) const" -> "ns::f": the parameters make names long and split one function into several places.
inline std::string without_parameters(std::string name) {
  std::size_t close = name.rfind(')');
  if (close == std::string::npos) return name;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(' && --depth == 0) {
      if (i > 0) name.resize(i);
      break;
    }
  }
  return name;
}

// A symbol as describe_stack writes it: demangled, without its parameters and without the compiler's marks of a
// copy of the function ("f.isra.0", "g(int) [clone .cold]").
inline std::string readable_name(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
  std::free(demangled);
  if (status != 0) {
    // A C name holds no ".": what follows one is the compiler's mark of a copy (".isra.0", ".part.1", ".cold").
    if (std::size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    // A Fortran module procedure, "__module_MOD_procedure" as gfortran names it, reads as module::procedure.
    constexpr std::string_view MODULE_MARK = "_MOD_";
    if (name.starts_with("__")) {
      if (std::size_t mark = name.find(MODULE_MARK, 2); mark != std::string::npos && mark > 2) {
        return name.substr(2, mark - 2) + "::" + name.substr(mark + MODULE_MARK.size());
      }
    }
    return name;
  }
  // The demangler writes those marks as " [clone .isra.0]", after the parameters.
  if (std::size_t clone = name.find(" [clone "); clone != std::string::npos) name.resize(clone);
  return without_parameters(std::move(name));
}

}  // namespace corvane::zvmpi
