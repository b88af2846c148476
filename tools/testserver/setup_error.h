// How the test server's set-up fails: a std::runtime_error that names the server and the step.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::testing {

inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test corvane server: " + what);
}

}  // namespace corvane::testing
