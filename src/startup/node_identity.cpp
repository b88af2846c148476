// Finding the node's local master from what the launcher says: a rank list, or a job identity that the local master
// announces in a mark file under the root directory.
#include "startup/node_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "startup/fd.h"
#include "startup/utils.h"

namespace corvane {

namespace {

struct LauncherRule {
  const char* local_rank_variable;  // in the order in which the local rank is looked up
  const char* launcher;
  std::vector<const char*> identity;  // the job's identity on the node: every one of them that is set
  std::vector<const char*> required;  // without these the launcher gives no identity
};

// Hydra's identity is its proxy, the parent of every rank on a node; it sets no variable naming the job.
const std::vector<LauncherRule>& launcher_rules() {
  static const std::vector<LauncherRule> rules{
      {"OMPI_COMM_WORLD_LOCAL_RANK",
       "Open MPI",
       {"PMIX_NAMESPACE", "OMPI_MCA_ess_base_jobid", "OMPI_MCA_orte_precondition_transports"},
       {}},
      {"MPI_LOCALRANKID", "Hydra", {}, {}},
      {"SLURM_LOCALID", "Slurm", {"SLURM_JOB_ID", "SLURM_STEP_ID", "SLURM_NODEID"}, {"SLURM_JOB_ID", "SLURM_STEP_ID"}},
      {"FLUX_TASK_LOCAL_ID", "Flux", {"FLUX_JOB_ID", "FLUX_URI"}, {"FLUX_JOB_ID"}},
      {"PALS_LOCAL_RANKID", "PALS", {"PALS_APID", "PALS_NODEID"}, {"PALS_APID"}},
  };
  return rules;
}

bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The key goes into a line of the mark: control characters and the escape itself are escaped.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
}

// Slurm's list of the node's global task ids, in the order of their local ids: "0,4" or "3".
std::optional<int> first_of_list(const std::string& list) {
  std::string_view rest = list;
  auto comma = rest.find(',');
  int first = to_integer(std::string(rest.substr(0, comma)), "rank in SLURM_GTIDS").value();
  // The whole list must be numbers: a malformed one says nothing trustworthy about the node.
  while (comma != std::string_view::npos) {
    rest.remove_prefix(comma + 1);
    comma = rest.find(',');
    to_integer(std::string(rest.substr(0, comma)), "rank in SLURM_GTIDS");
  }
  return first;
}

// FNV-1a: a stable file name for a key of any length; the key itself is in the mark and compared on reading.
std::string hex_hash(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// Field 4 (parent pid) of /proc/<pid>/stat and field 22 (start time); the name in field 2 may hold blanks and
// parentheses, so the fields are counted from its last ')'.
std::optional<std::pair<long, unsigned long long>> parent_and_start(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long parent = 0;
  unsigned long long start = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
  // threads itrealvalue starttime
  if (std::sscanf(line.c_str() + close + 1,
                  " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state, &parent,
                  &start) != 3) {
    return std::nullopt;
  }
  return std::make_pair(parent, start);
}

std::string parent_identity() {
  auto own = parent_and_start("/proc/self/stat");
  if (!own) return {};
  auto parent = parent_and_start("/proc/" + std::to_string(own->first) + "/stat");
  if (!parent) return {};
  return std::to_string(own->first) + "@" + std::to_string(parent->second);
}

}  // namespace

NodeFacts read_node_facts(const EnvironmentLookup& environment, std::string_view hostname, std::string_view parent) {
  NodeFacts facts;
  const LauncherRule* rule = nullptr;
  for (const auto& candidate : launcher_rules()) {
    if (set(environment(candidate.local_rank_variable))) {
      rule = &candidate;
      break;
    }
  }
  if (!rule) return facts;
  facts.launcher = rule->launcher;
  if (std::string_view(rule->launcher) == "Slurm") {
    if (auto list = environment("SLURM_GTIDS"); set(list)) facts.master_from_list = first_of_list(*list);
  }
  for (const char* name : rule->required) {
    if (!set(environment(name))) return facts;
  }
  std::string key = rule->launcher;
  key += " on ";
  append_escaped(key, hostname);
  bool identified = false;
  for (const char* name : rule->identity) {
    auto value = environment(name);
    if (!set(value)) continue;
    key += ' ';
    key += name;
    key += '=';
    append_escaped(key, *value);
    identified = true;
  }
  if (rule->identity.empty() && !parent.empty()) {
    key += " parent=";
    append_escaped(key, parent);
    identified = true;
    facts.key_names_parent = true;
  }
  if (identified) facts.node_key = std::move(key);
  return facts;
}

NodeFacts node_facts_of_this_process() {
  utsname names{};
  std::string hostname = ::uname(&names) == 0 ? names.nodename : "";
  return read_node_facts([](const char* name) { return get_env(name); }, hostname, parent_identity());
}

std::string mark_name(std::string_view node_key) { return "node-" + hex_hash(node_key) + ".master"; }

std::string mark_text(std::string_view node_key, int master_rank, long pid) {
  return std::string(node_key) + "\n" + std::to_string(master_rank) + "\n" + std::to_string(pid) + "\n";
}

std::optional<MarkContent> parse_mark(std::string_view text, std::string_view node_key) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a mark always ends with a line feed
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 3 || lines[0] != node_key) return std::nullopt;
  try {
    auto rank = to_integer(std::string(lines[1]), "rank");
    auto pid = to_integer(std::string(lines[2]), "pid");
    if (!rank || !pid || *rank < 0 || *pid <= 0) return std::nullopt;
    return MarkContent{*rank, *pid};
  } catch (const FatalError&) {
    return std::nullopt;
  }
}

bool write_mark(const std::string& root_dir, std::string_view node_key, int master_rank, long pid) {
  Fd root(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  std::string name = mark_name(node_key);
  std::string temporary = name + "." + std::to_string(pid) + ".new";
  ::unlinkat(root.get(), temporary.c_str(), 0);  // left by a killed agent that had this pid
  Fd file(::openat(root.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return false;
  std::string text = mark_text(node_key, master_rank, pid);
  bool written = write_all(file.get(), text.data(), text.size());
  // renameat replaces a link planted at the name as a link, never writing through it.
  if (!written || ::renameat(root.get(), temporary.c_str(), root.get(), name.c_str()) != 0) {
    int error = written ? errno : EIO;
    ::unlinkat(root.get(), temporary.c_str(), 0);
    errno = error;
    return false;
  }
  return true;
}

std::optional<MarkContent> read_mark(const std::string& root_dir, std::string_view node_key) {
  constexpr std::size_t MAX_MARK_BYTES = 4096;
  std::string path = join_path(root_dir, mark_name(node_key));
  // O_NONBLOCK: a FIFO planted there must not hold the open.
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size > static_cast<off_t>(MAX_MARK_BYTES)) {
    return std::nullopt;
  }
  std::string text(MAX_MARK_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > MAX_MARK_BYTES) return std::nullopt;
  text.resize(got);
  return parse_mark(text, node_key);
}

NodeMark::~NodeMark() {
  auto mark = read_mark(root_dir_, node_key_);
  if (mark && mark->pid == pid_) ::unlink(join_path(root_dir_, mark_name(node_key_)).c_str());
}

}  // namespace corvane
