// What the black-box tests of the agent start it with: the command line of an agent that is not its node's local
// master, and an environment that holds the given rank variables and a PATH for the debug server scripts.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

inline const std::vector<std::string> NON_MASTER_ARGS{"-a", "127.0.0.1", "-p", "443", "-n", "job-1", "./app"};

inline std::vector<std::string> env_with(std::vector<std::string> env) {
  env.push_back("PATH=/usr/bin:/bin");
  return env;
}

}  // namespace corvane::testing
