// The one way paths are joined, in the agent and in the interception library (which includes this header without
// linking any of the agent's code).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// directory + "/" + name with exactly one "/" between them, also when directory is "/" or ends with "/".
inline std::string join_path(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return joined.append(name);
}

}  // namespace corvane
