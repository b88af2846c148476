// The system's report of a failed call on a path, in the one form the log, the corvane server and the fatal
// reports show it.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// "[Errno N] <text>: '<path>'".
std::string errno_report(int error, std::string_view path);

}  // namespace corvane
