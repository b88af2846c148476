// Why an operation gave no value, in the one form every room uses for a result that can fail for a reason:
// std::variant<Value, Failure>.
#pragma once

#include <string>

namespace corvane {

struct Failure {
  int error = 0;     // the platform's error number; 0 where the failure has none
  std::string what;  // what failed, as text fit for a report ("bind <path>", a reason for the user)
};

}  // namespace corvane
