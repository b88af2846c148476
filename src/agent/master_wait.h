// How an agent that is not its node's local master reaches the local master's relay socket: it finds the local
// master (node rank list, the job's mark, or global minus local rank, also when a mark does not come), connects,
// and checks that a mark's local master is the process that answers. It retries every second, says on standard
// error why it still waits within 10 seconds and then once a minute, and gives up after 600 seconds: by then a
// local master has ended its linger.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "relay/uds_client.h"
#include "startup/clock.h"
#include "startup/failure.h"
#include "startup/node_identity.h"
#include "startup/rank_identity.h"

namespace corvane {

struct LocalMasterLink {
  int master_rank;
  std::unique_ptr<UDSClient> client;
};

// One attempt: the connected link, or why there is none yet (its what: a text for the user).
using MasterAttempt = std::variant<LocalMasterLink, Failure>;

// How long a member looks only for its job's mark when the key names its parent, before it also tries global
// minus local rank: the mark comes moments after the local master's socket, and a socket at that other path may
// be another job's lingering local master.
inline constexpr std::chrono::seconds MARK_GRACE{10};

// Without a key or a list, the agent's global minus local rank (which throws FatalError without a global rank); the same once waited reaches MARK_GRACE without a mark for a key that
// names the parent (a socket of another node is never connectable there).
MasterAttempt try_local_master(const NodeFacts& facts, const RankIdentity& rank, const std::string& root_dir,
                               std::chrono::seconds waited = std::chrono::seconds(0));

struct MasterWaitTimes {
  std::chrono::seconds first_line{5};
  std::chrono::seconds line_interval{60};
  std::chrono::seconds give_up{600};
  std::chrono::seconds retry{1};
};

// Repeats attempt (given the time waited so far) until it connects, pausing on clock between attempts. say gets
// each waiting line; past times.give_up it throws FatalError with the last reason.
LocalMasterLink wait_for_local_master(const std::function<MasterAttempt(std::chrono::seconds waited)>& attempt,
                                      Clock& clock,
                                      const std::function<void(const std::string&)>& say,
                                      const MasterWaitTimes& times = {});

}  // namespace corvane
