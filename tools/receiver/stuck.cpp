// The tree is built anew at each redraw from the stacks interned as records arrive: ranks that share a stack share
// its frames, so the work per redraw is one pass over the ranks, whatever the depth of their stacks.
#include "receiver/stuck.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "receiver/ledger.h"
#include "receiver/stuck_text.h"
#include "startup/shared_names.h"
#include "zvmpi/stack_text.h"

namespace corvane::receiver {

namespace {

// Longer than any stack the library writes; a longer value is not a stack of ours and is not decoded.
constexpr std::size_t MAX_STACK_TEXT = 4 * zvmpi::MAX_VALUE_BYTES;
// A leaf of progressing ranks is a child of its own beside the stuck ranks' leaf of the same call.
constexpr std::uint64_t PROGRESSING_LEAF = std::uint64_t{1} << 63;

std::string text_of(const Json& record, std::string_view key) {
  const std::string name(key);
  if (!record.contains(name)) return {};
  const Json& value = record[name];
  return value.is_string() ? value.get<std::string>() : to_json_text(value);
}

}  // namespace

void StuckRanks::note_rank(const std::string& task, long long rank, const std::string& port, const std::string& node) {
  auto key = std::pair{node, rank};
  auto known = task_of_rank_.find(key);
  if (known == task_of_rank_.end()) {
    if (task_of_rank_.size() >= MAX_RANKS) return;
    known = task_of_rank_.emplace(std::move(key), task).first;
  }
  known->second = task;
  Task& named = tasks_[task];
  named.known[rank] = Place{node, port};
  // A record that came before any status of its rank (attach posts its snapshots before its debug servers' ports)
  // joins the task the status names.
  if (auto unnamed = tasks_.find("-"); unnamed != tasks_.end() && task != "-") {
    if (auto record = unnamed->second.stuck.find(rank); record != unnamed->second.stuck.end()) {
      named.stuck[rank] = record->second;
      unnamed->second.stuck.erase(record);
    }
  }
}

const std::string& StuckRanks::task_of(const std::string& node, long long rank) const {
  static const std::string none = "-";
  auto task = task_of_rank_.find({node, rank});
  return task == task_of_rank_.end() ? none : task->second;
}

std::uint32_t StuckRanks::intern_frame(std::string frame) {
  if (frames_.size() >= MAX_FRAMES && !frame_ids_.contains(frame)) frame = "(too many distinct frames)";
  auto [at, added] = frame_ids_.try_emplace(std::move(frame), static_cast<std::uint32_t>(frames_.size()));
  if (added) frames_.push_back(at->first);
  return at->second;
}

std::uint32_t StuckRanks::intern_path(const std::string& call, const std::string& stack) {
  static const std::string too_many = "(too many distinct stacks)";
  auto known = stack_ids_.find(stack);
  // Past the bound every new stack is one, which is interned once.
  const bool full = known == stack_ids_.end() && stacks_.size() >= MAX_STACKS;
  if (full) known = stack_ids_.find(too_many);
  std::uint32_t stack_id = 0;
  if (known != stack_ids_.end()) {
    stack_id = known->second;
  } else {
    std::vector<std::string> frames;
    if (full || stack.empty() || stack.size() > MAX_STACK_TEXT) {
      frames.emplace_back(full ? too_many : stack.empty() ? "(no stack)" : "(stack too long)");
    } else {
      frames = zvmpi::decode_stack(stack);
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(frames.size() + 1);
    for (auto& frame : frames) ids.push_back(intern_frame(std::move(frame)));
    stack_id = static_cast<std::uint32_t>(stacks_.size());
    stacks_.push_back(std::move(ids));
    stack_ids_.emplace(full ? too_many : stack, stack_id);
  }
  std::uint32_t call_id = intern_frame(call.empty() ? "(no call)" : call);
  auto [path, added] =
      path_ids_.try_emplace((std::uint64_t{stack_id} << 32) | call_id, static_cast<std::uint32_t>(paths_.size()));
  if (added) {
    paths_.push_back(stacks_[stack_id]);
    paths_.back().push_back(call_id);
  }
  return path->second;
}

void StuckRanks::file_record(const Json& record, const std::string& node) {
  if (!record.is_object()) return;
  auto rank = number_of(text_of(record, record_key::RANK));
  if (!rank) return;
  Task& task = tasks_[task_of(node, *rank)];
  auto kept = task.stuck.find(*rank);
  if (kept == task.stuck.end()) {
    if (records_kept_ >= MAX_RANKS) return;
    ++records_kept_;
    kept = task.stuck.emplace(*rank, Stuck{}).first;
  }
  Stuck stuck;
  stuck.call = StuckCall{text_of(record, record_key::CALL), text_of(record, record_key::PEER),
                         text_of(record, record_key::SOURCE), text_of(record, record_key::COMM),
                         text_of(record, record_key::REQUEST)};
  stuck.progressing = text_of(record, STATE_KEY) == "progressing";
  stuck.snapshot = record.contains(SNAPSHOT_KEY);
  // The stack is the longest value by far: read in place.
  static const std::string no_stack;
  // As a string: older JSON libraries look keys up by the key type only.
  static const std::string stack_key(zvmpi::STACK_KEY);
  auto stack = record.find(stack_key);
  stuck.path = intern_path(stuck.call.call, stack != record.end() && stack->is_string()
                                                ? stack->get_ref<const std::string&>()
                                                : no_stack);
  kept->second = std::move(stuck);
}

std::string StuckRanks::attach_line(const Task& task, long long rank) const {
  auto place = task.known.find(rank);
  if (place == task.known.end() || !number_of(place->second.port)) {
    return "attach rank " + std::to_string(rank) + ": no debug server port known";
  }
  const std::string& node = place->second.node.empty() ? "NODE" : place->second.node;
  bool ipv6 = node.find(':') != std::string::npos;
  return "attach rank " + std::to_string(rank) + ": lldb -o \"gdb-remote " + (ipv6 ? "[" + node + "]" : node) + ":" +
         place->second.port + "\"";
}

TaskPicture StuckRanks::picture(const std::string& name, const Task& task) const {
  TaskPicture out;
  out.task = name;
  // Each distinct (path, state) is walked once, with the ranks that took it.
  std::map<std::pair<std::uint32_t, bool>, std::vector<long long>> ranks_of_path;
  std::vector<std::pair<std::uint32_t, bool>> order;  // paths by their lowest rank
  std::vector<std::pair<long long, const StuckCall*>> stuck;
  for (const auto& [rank, record] : task.stuck) {
    auto [at, added] = ranks_of_path.try_emplace({record.path, record.progressing});
    if (added) order.push_back(at->first);
    at->second.push_back(rank);  // ranks come in ascending order
    if (record.progressing) {
      ++out.progressing;
      out.progressing_ranks.push_back(rank);
    } else {
      ++out.stuck;
      if (record.snapshot) ++out.seen_in_snapshots;
      stuck.push_back({rank, &record.call});
    }
  }
  out.nodes.push_back(TreeNode{});
  std::unordered_map<std::uint64_t, std::uint32_t> child_of;  // (parent << 32 | frame), PROGRESSING_LEAF -> child
  for (const auto& key : order) {
    const auto& [path, progressing] = key;
    const std::vector<long long>& ranks = ranks_of_path[key];
    std::uint32_t at = 0;
    const auto& frames = paths_[path];
    for (std::size_t k = 0; k < frames.size(); ++k) {
      bool leaf = k + 1 == frames.size();
      std::uint64_t id = (std::uint64_t{at} << 32) | frames[k] | (leaf && progressing ? PROGRESSING_LEAF : 0);
      auto [child, added] = child_of.try_emplace(id, static_cast<std::uint32_t>(out.nodes.size()));
      if (added) {
        out.nodes[at].children.push_back(child->second);
        TreeNode node;
        node.frame = frames_[frames[k]];
        node.parent = at;
        out.nodes.push_back(std::move(node));
      }
      at = child->second;
      TreeNode& node = out.nodes[at];
      node.leaf = node.leaf || leaf;
      node.ranks.insert(node.ranks.end(), ranks.begin(), ranks.end());  // sorted once the tree is whole
      if (progressing) node.progressing += ranks.size();
    }
    for (long long rank : ranks) out.leaf_of[rank] = at;
  }
  for (TreeNode& node : out.nodes) {
    std::sort(node.ranks.begin(), node.ranks.end());
    if (node.children.empty() && !node.ranks.empty()) node.attach = attach_line(task, node.ranks.front());
  }
  std::vector<long long> known;
  known.reserve(task.known.size());
  for (const auto& entry : task.known) known.push_back(entry.first);
  // Progressing ranks are left out: whoever waits on one waits on a rank that is not stuck.
  out.waits = find_waits(stuck, known);
  return out;
}

std::vector<TaskPicture> StuckRanks::pictures() const {
  std::vector<TaskPicture> out;
  for (const auto& [name, task] : tasks_) {
    if (!task.stuck.empty()) out.push_back(picture(name, task));
  }
  return out;
}

std::string StuckRanks::render() const { return stuck_text(pictures()); }

}  // namespace corvane::receiver
