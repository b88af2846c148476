// The failure that no step of the agent handles: it travels up to the entry function, which reports it on standard
// error and ends the process with a non-zero status, without the linger.
#pragma once

#include <stdexcept>

namespace corvane {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
