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

// The parent of an absolute path free of links; "/" is its own parent.
inline std::string parent_directory(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace corvane
