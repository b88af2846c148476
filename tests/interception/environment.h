// Environments for the programs the interception tests start: the test's own, without a preload of its own.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

// The test's environment less LD_PRELOAD and LD_BIND_NOW, with extra ("NAME=value") added at the end.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

}  // namespace corvane::testing
