// The agent's entry: everything lives in the libraries; main only decides how the process ends.
#include "agent/entry.h"

int main(int argc, char** argv) { return corvane::agent_main(argc, argv); }
