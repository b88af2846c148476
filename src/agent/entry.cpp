#include "agent/entry.h"

#include <optional>
#include <string>
#include <unistd.h>

#include "agent/agent.h"
#include "startup/command_line.h"
#include "startup/fd.h"
#include "startup/utils.h"

namespace corvane {

namespace {

constexpr std::chrono::seconds LINGER{5 * Agent::EXIT_TIMEOUT};

void main_steps(int argc, char** argv, MainWaits& waits, std::optional<Agent>& agent) {
  auto line = process_command_line("agent", argc, argv);
  if (!line || !pre_check_for_agent_input(*line)) return;
  agent.emplace(waits, std::move(*line));
  if (!agent->initialize()) return;
  agent->run();
}

void report_failure(const char* what) {
  std::string line = std::string("agent: fatal error: ") + what + "\n";
  write_all(STDERR_FILENO, line.data(), line.size());
}

void end_agent(std::optional<Agent>& agent) {
  if (!agent) return;
  agent->wait_for_relay_connections();
  // Nothing of the rank outlives its agent: a program that its debug server left ends here at the latest.
  agent->clear_env();
}

}  // namespace

int agent_main(int argc, char** argv) {
  // Both live until the process ends: the local master's background threads use the agent during the linger.
  static MainWaits waits;
  static std::optional<Agent> agent;
  try {
    main_steps(argc, argv, waits, agent);
  } catch (const std::exception& failure) {
    report_failure(failure.what());
    end_agent(agent);
    return 1;
  }
  waits.pause(LINGER);
  end_agent(agent);
  return 0;
}

}  // namespace corvane
