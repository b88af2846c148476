// The agent's entry: everything lives in the libraries; main only decides how the process ends.
#include <cstdio>
#include <cstdlib>

#include "agent/entry.h"

int main(int argc, char** argv) {
  int status = corvane::agent_main(argc, argv);
  // The local master's background threads are abandoned wherever they are: end without running destructors
  // under their feet. Every log record has already been written and flushed.
  std::fflush(nullptr);
  std::_Exit(status);
}
