/*
 * Builds an environment list from a filtered copy of environ, which itself stays unchanged.
 */
#include "environment.h"

extern char** environ;

namespace corvane::testing {

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("LD_BIND_NOW=", 0) != 0) env.push_back(text);
  }
  // Added after the filter, so an LD_PRELOAD given in extra is kept.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace corvane::testing
