// The library is preloaded into every process the debug server starts, the debug server itself included. Until a
// process calls MPI_Init it must change nothing: same exit status, same output byte for byte, no connection to the
// relay, no thread, no descriptor.
#include <gtest/gtest.h>

#include <cstdlib>

#include <poll.h>
#include <string>
#include <vector>

#include "environment.h"
#include "relay_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::Child;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& command, const std::vector<std::string>& extra_env) {
  Child child =
      Child::spawn(command[0], {command.begin() + 1, command.end()}, corvane::testing::environment_with(extra_env));
  EXPECT_TRUE(child.wait_for_exit(60s)) << command[0];
  return {child.exit_code(), child.out(), child.err()};
}

bool connection_waiting(int listener) {
  pollfd waiting{listener, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

TEST(InertTest, ProgramsBehaveExactlyAsWithoutTheLibrary) {
  if (std::getenv("AGENT_EMULATED")) {
    GTEST_SKIP() << "under emulation these programs are the host's, which cannot preload the target's library";
  }
  corvane::testing::TempDir dir;
  // A relay is listening where ROOT_DIR points: a library that did anything before MPI_Init would connect to it.
  corvane::testing::RelayReader relay(dir / "server.sock", {.accepting = false});
  const std::vector<std::string> common{"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=1"};
  std::vector<std::string> preloaded = common;
  preloaded.push_back(std::string("LD_PRELOAD=") + ZVMPI_LIBRARY);
  // Binding every symbol at load time shows a reference to the MPI library that lazy binding would hide.
  preloaded.push_back("LD_BIND_NOW=1");

  std::vector<std::vector<std::string>> commands{
      {"/bin/true"},
      {"/bin/sh", "-c", "exit 3"},
      {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"},
      // The shell's own threads and descriptors, as the shell sees them.
      {"/bin/sh", "-c", "ls /proc/$$/task | wc -l; ls /proc/$$/fd"},
  };
  if (std::string(ZVMPI_LLDB_SERVER).empty()) {
    ADD_FAILURE() << "no lldb-server was found at configure time";
  } else {
    commands.push_back({ZVMPI_LLDB_SERVER, "--version"});
  }

  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    Outcome plain = run(command, common);
    Outcome traced = run(command, preloaded);
    ASSERT_TRUE(plain.exit_code.has_value());
    EXPECT_EQ(traced.exit_code, plain.exit_code);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, plain.err);
  }
  EXPECT_FALSE(connection_waiting(relay.listening_socket()));
}

}  // namespace
}  // namespace corvane::zvmpi
