// Builds every body the agent tells the corvane server and routes it: HTTPS on the local master, the relay socket
// of the node's local master on every other agent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/uds_client.h"
#include "reports/https_client.h"
#include "reports/json_text.h"

namespace corvane {

class CorvaneClient {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // On an agent that is not the local master, connects to server_path, retrying every second (through pause)
  // without limit. poster is used on the local master only and must outlive the client.
  CorvaneClient(std::string ip, std::string port, std::string server_path, std::string task_name, Poster* poster,
                Pause pause);
  // An agent that is not the local master, with its connection to the local master's relay socket already made.
  CorvaneClient(std::string task_name, std::unique_ptr<UDSClient> relay);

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
  std::string server_path_;
  std::atomic<bool> failing_{false};
  Poster* poster_;
  std::unique_ptr<UDSClient> uds_client_;
};

}  // namespace corvane
