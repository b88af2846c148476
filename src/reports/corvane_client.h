// Builds every body the agent tells the corvane server and routes it: HTTPS on the local master, the relay socket
// of the node's local master on every other agent.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "relay/uds_client.h"
#include "reports/https_client.h"
#include "reports/json_text.h"

namespace corvane {

class CorvaneClient {
 public:
  // The local master's client: every body goes to poster, which must outlive the client. global_rank: the rank
  // field of its rank status.
  CorvaneClient(std::string task_name, std::optional<int> global_rank, Poster& poster);
  // Every other agent's: each body goes over its connection to the local master's relay socket, made beforehand.
  CorvaneClient(std::string task_name, std::optional<int> global_rank, std::unique_ptr<UDSClient> relay);

  // port: a number, the empty text or null.
  bool update_rank_info(const Json& lldb_server_port, const std::string& msg, int status = 1);
  bool batch_update_rank_info(const Json& data);
  bool update_deadlock_info(const Json& data);
  bool update_group_info(const std::optional<Json>& body_list = std::nullopt);
  bool post_to_corvane(const std::string& url, const Json& data);

 private:
  // A warning when posts start failing and one when they succeed again, never one per post.
  void note_outcome(bool posted, const std::string& reason);

  std::string task_name_;
  std::optional<int> global_rank_;
  bool local_master_;
  std::string server_path_;
  std::atomic<bool> failing_{false};
  Poster* poster_;
  std::unique_ptr<UDSClient> uds_client_;
};

}  // namespace corvane
