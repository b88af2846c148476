// The whole life of the agent process: command line, start-up, run, linger and end.
#pragma once

namespace corvane {

// Returns the process's exit status; ends the process itself only for a malformed command line.
int agent_main(int argc, char** argv);

}  // namespace corvane
