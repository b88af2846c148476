// The wait of an agent for its node's local master: one attempt per second, bounded, never silent.
#include "agent/master_wait.h"

#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "startup/shared_names.h"
#include "startup/fatal_error.h"
#include "startup/path.h"

namespace corvane {

namespace {

std::string socket_path(const std::string& root_dir, int master) {
  return join_path(join_path(root_dir, "rank" + std::to_string(master)), RELAY_SOCKET_FILE);
}

// Words the failure as the end of connect_to's sentence. A missing file and a refused connection
// get their own text because they differ for the user: in the second case the socket file exists
// but has no listener.
std::string why_not(const std::system_error& error) {
  int code = error.code().value();
  if (code == ENOENT) return "is missing";
  if (code == ECONNREFUSED) return "refuses connections (nobody listens on it)";
  return std::string("cannot be reached: ") + std::strerror(code);
}

// Turns the client's std::system_error into a Failure, so that the caller can retry. Other
// exceptions pass through.
MasterAttempt connect_to(const std::string& root_dir, int master, std::optional<long> expected_pid,
                         const std::string& source) {
  std::string path = socket_path(root_dir, master);
  std::unique_ptr<UDSClient> client;
  try {
    client = std::make_unique<UDSClient>(path);
  } catch (const std::system_error& error) {
    return Failure{error.code().value(), "the relay socket '" + path + "' of rank " + std::to_string(master) + " (" +
                                             source + ") " + why_not(error)};
  }
  if (expected_pid) {
    auto peer = client->peer_pid();
    // The peer's pid can be asked only once connected. A pid that cannot be read counts as a
    // mismatch; without an expected pid, whoever answers is accepted.
    if (!peer || *peer != *expected_pid) {
      // Error 0: no system call failed here, the wrong process answered.
      return Failure{0, "the relay socket '" + path + "' is held by process " +
                            (peer ? std::to_string(*peer) : "unknown") + ", not by this job's local master (process " +
                            std::to_string(*expected_pid) + ")"};
    }
  }
  return LocalMasterLink{master, std::move(client)};
}

}  // namespace

// The sources are tried in a fixed order: the job's mark if there is a key, then the node rank
// list, then the computed rank. A key therefore overrides a list.
MasterAttempt try_local_master(const NodeFacts& facts, const RankIdentity& rank, const std::string& root_dir,
                               std::chrono::seconds waited) {
  if (facts.node_key) {
    auto mark = read_mark(root_dir, *facts.node_key);
    if (!mark) {
      std::string reason = "the local master of this job on this node has not announced itself yet in '" +
                           join_path(root_dir, mark_name(*facts.node_key)) + "' (missing)";
      // With a key that names the parent, a missing mark at 9 s still ends here; from 10 s on, the
      // computed rank is tried too.
      if (!facts.key_names_parent || waited < MARK_GRACE) return Failure{0, reason};
      auto fallback = connect_to(root_dir, rank.local_master_rank(), std::nullopt, "global rank minus local rank");
      // Keeps both reasons, since either a mark or that socket would have ended the wait.
      if (auto* failed = std::get_if<Failure>(&fallback)) return Failure{failed->error, reason + ", and " + failed->what};
      return fallback;
    }
    return connect_to(root_dir, mark->master_rank, mark->pid, facts.launcher + "'s job identity");
  }
  if (facts.master_from_list) return connect_to(root_dir, *facts.master_from_list, std::nullopt, "node rank list");
  return connect_to(root_dir, rank.local_master_rank(), std::nullopt, "global rank minus local rank");
}

// Each pass attempts first and checks the time afterwards, so even a give_up of zero allows one
// attempt.
LocalMasterLink wait_for_local_master(const std::function<MasterAttempt(std::chrono::seconds waited)>& attempt,
                                      Clock& clock,
                                      const std::function<void(const std::string&)>& say,
                                      const MasterWaitTimes& times) {
  auto now = [&] { return clock.now(); };
  const auto start = now();
  auto next_line = start + times.first_line;
  for (;;) {
    auto result = attempt(std::chrono::duration_cast<std::chrono::seconds>(now() - start));
    // Moved out because the link holds a unique_ptr, which cannot be copied.
    if (auto* link = std::get_if<LocalMasterLink>(&result)) return std::move(*link);
    const std::string& reason = std::get<Failure>(result).what;
    // Read again, since the attempt itself may have taken time.
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - start);
    if (waited >= times.give_up) {
      throw FatalError("gave up waiting for this node's local master after " + std::to_string(waited.count()) +
                       " s: " + reason);
    }
    if (now() >= next_line) {
      say("Waiting for this node's local master for " + std::to_string(waited.count()) + " s: " + reason);
      // Counts from the planned time, not from now, so late passes don't shift the schedule: 5,
      // 65, 125 s by default.
      next_line += times.line_interval;
    }
    clock.sleep(times.retry);
  }
}

}  // namespace corvane
