// Builds the four bodies for the corvane server and routes their JSON text: to the poster on the local master, to
// the relay socket of the node's local master everywhere else.
#include "reports/corvane_client.h"

#include <utility>

#include "reports/constant.h"
#include "startup/log.h"
#include "startup/utils.h"

namespace corvane {

CorvaneClient::CorvaneClient(std::string task_name, std::optional<int> global_rank, Poster& poster)
    : task_name_(std::move(task_name)), global_rank_(global_rank), local_master_(true), poster_(&poster) {}

CorvaneClient::CorvaneClient(std::string task_name, std::optional<int> global_rank, std::unique_ptr<UDSClient> relay)
    : task_name_(std::move(task_name)),
      global_rank_(global_rank),
      local_master_(false),
      server_path_(relay ? relay->path() : std::string()),
      poster_(nullptr),
      uds_client_(std::move(relay)) {}

bool CorvaneClient::update_rank_info(const Json& lldb_server_port, const std::string& msg, int status) {
  Json entry = Json::object();
  entry["port"] = lldb_server_port;
  entry["rank"] = global_rank_ ? Json(*global_rank_) : Json(nullptr);
  entry["pid"] = get_pid();
  entry["status"] = status;
  entry["msg"] = msg;
  Json list = Json::array();
  list.push_back(std::move(entry));
  Json body = Json::object();
  body[TASK_NAME] = task_name_;
  body[RANK_INFO_LIST] = std::move(list);
  return post_to_corvane(RANK_INFO_URL, body);
}

// "%s" as the template: the body is the message, and a percent sign inside it stays as it is.
bool CorvaneClient::batch_update_rank_info(const Json& data) {
  LOG_DEBUG("%s", to_json_text(data));
  return post_to_corvane(RANK_INFO_URL, data);
}

bool CorvaneClient::update_deadlock_info(const Json& data) {
  LOG_DEBUG("%s", to_json_text(data));
  return post_to_corvane(DEADLOCK_INFO_URL, data);
}

bool CorvaneClient::update_group_info(const std::optional<Json>& body_list) {
  Json body = Json::object();
  body[TASK_NAME] = task_name_;
  if (body_list && !body_list->empty()) {
    body[GROUP_INFO_LIST] = *body_list;
  } else {
    body[GROUP_INFO_LIST] = "";
  }
  return post_to_corvane(GROUP_INFO_URL, body);
}

bool CorvaneClient::post_to_corvane(const std::string& url, const Json& data) {
  std::string text = to_json_text(data);
  LOG_DEBUG("Post to corvane; url: %s, data: %s.", url, text);
  if (local_master_) {
    bool posted = poster_->PostToCorvane(url, text);
    note_outcome(posted, poster_->last_error());
    return posted;
  }
  bool written = uds_client_ != nullptr && uds_client_->write(text);
  note_outcome(written, "the local master's relay socket " + server_path_ + " takes no more");
  return written;
}

void CorvaneClient::note_outcome(bool posted, const std::string& reason) {
  // Before the log exists the connectivity probe speaks for itself on standard error.
  if (!Logger::instance().configured()) return;
  if (!posted && !failing_.exchange(true)) {
    LOG_WARNING("Posts to the corvane server fail from now on: %s", reason.empty() ? "no reason given" : reason);
  } else if (posted && failing_.exchange(false)) {
    LOG_WARNING("Posts to the corvane server succeed again");
  }
}

}  // namespace corvane
