// A rank's job is the agent's node key, so that attach groups ranks exactly as the agents of a job started through
// the agent would find their local master; the names --job matches are the ones a user reads off the launcher.
#include "attach/rank_scan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "attach/proc_files.h"
#include "startup/escape.h"
#include "startup/node_identity.h"
#include "startup/utils.h"

namespace corvane::attach {

namespace {

// Finds the MPI ranks on this node by reading the environments of its processes, and narrows them
// to one job. find_ranks walks /proc and drops processes that are not candidates before reading
// their environment, while ranks_of takes the pids it is given; both go through read_rank, which
// has rank_facts judge the variables and adds the pids above the process. The job key set there is
// what keep_innermost, sort_ranks and choose_job group by. Processes may end at any moment, so a
// failed read yields an empty or absent result instead of stopping the scan.
constexpr std::size_t MAX_ENVIRONMENT_BYTES = 4 * 1024 * 1024;
// Bounds the climb, which reads one stat text a step from a process tree that can change
// meanwhile.
constexpr int MAX_ANCESTORS = 16;

std::string hostname() {
  utsname names{};
  return ::uname(&names) == 0 ? names.nodename : "";
}

// The parent's pid with its start time, such as 4321@98765: a pid alone could be reused by a later
// process, the pair tells them apart. Empty when either process is gone.
std::string parent_identity_of(pid_t pid) {
  auto own = read_stat(pid);
  if (!own) return {};
  auto parent = read_stat(own->parent);
  if (!parent) return {};
  return std::to_string(own->parent) + "@" + std::to_string(parent->start_time);
}

// The pids above a process, nearest first, up to (not including) init.
std::vector<pid_t> ancestors(pid_t pid) {
  std::vector<pid_t> out;
  for (int i = 0; i < MAX_ANCESTORS; ++i) {
    auto stat = read_stat(pid);
    if (!stat || stat->parent <= 1) break;
    out.push_back(stat->parent);
    pid = stat->parent;
  }
  return out;
}

// The Uid line holds several numbers, the real uid first; stoul stops at the blank after it, so
// the rest is ignored.
std::optional<uid_t> real_uid(pid_t pid) {
  auto status = read_proc_text(pid, "status", 16 * 1024);
  if (!status) return std::nullopt;
  auto uids = status_field(*status, "Uid");
  if (!uids) return std::nullopt;
  try {
    return static_cast<uid_t>(std::stoul(*uids));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Own {
  pid_t pid = ::getpid();
  std::string job;
  ino_t node = 0;  // our UTS namespace
};

// Two processes share a host name setting when these inode numbers are equal. 0 means unknown, and
// find_ranks does not leave a process out on an unknown number.
ino_t uts_namespace(const std::string& process) {
  struct stat status{};
  return ::stat(("/proc/" + process + "/ns/uts").c_str(), &status) == 0 ? status.st_ino : 0;
}

Own own_identity() {
  Own own;
  own.node = uts_namespace("self");
  // Without a node key the job stays empty, and find_ranks then skips no process as belonging to
  // our own job.
  try {
    if (auto key = node_facts_of_this_process().node_key) own.job = *key;
  } catch (const std::exception&) {
  }
  return own;
}

// A rank's process, or why it is not one; nothing when it simply names no rank.
std::variant<std::monostate, RankProcess, std::string> read_rank(pid_t pid, const std::string& host) {
  auto environ_text = read_proc_text(pid, "environ", MAX_ENVIRONMENT_BYTES);
  if (!environ_text) return std::string("its environment cannot be read (ended, another user's, or over 4 MiB)");
  auto variables = parse_environment(*environ_text);
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto found = variables.find(std::string_view(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  auto facts = rank_facts(lookup, host, parent_identity_of(pid));
  if (auto* error = std::get_if<std::string>(&facts)) return *error;
  if (std::holds_alternative<std::monostate>(facts)) return std::monostate{};
  auto& rank = std::get<RankFacts>(facts);
  RankProcess process{pid, rank.rank, rank.local_rank, rank.job, rank.label, std::move(rank.names)};
  // These pids let --job take the pid of a launcher: for a rank 500 under 400 under 300, both
  // "400" and "300" match. Init is left out, since it stands above unrelated jobs too.
  for (pid_t above : ancestors(pid)) process.names.push_back(std::to_string(above));
  return process;
}

// An agent, its debug server and its program all carry the rank: the innermost is the rank's program.
void keep_innermost(std::vector<RankProcess>& ranks) {
  std::set<pid_t> parents;
  // Points into ranks, so the vector must not change until the lookups are done; the erase at the
  // end uses only the collected pids.
  std::map<pid_t, const RankProcess*> by_pid;
  for (const auto& rank : ranks) by_pid[rank.pid] = &rank;
  for (const auto& rank : ranks) {
    auto stat = read_stat(rank.pid);
    if (!stat) continue;
    auto parent = by_pid.find(stat->parent);
    // Only a direct parent with the same job and rank is dropped. In a chain A, B, C of one rank,
    // B marks A and C marks B, so C is left.
    if (parent != by_pid.end() && parent->second->job == rank.job && parent->second->rank == rank.rank) {
      parents.insert(stat->parent);
    }
  }
  std::erase_if(ranks, [&](const RankProcess& rank) { return parents.count(rank.pid) > 0; });
}

void sort_ranks(std::vector<RankProcess>& ranks) {
  std::sort(ranks.begin(), ranks.end(), [](const RankProcess& a, const RankProcess& b) {
    return std::tie(a.job, a.rank, a.pid) < std::tie(b.job, b.rank, b.pid);
  });
}

}  // namespace

// No rank variable gives monostate, an ordinary process; an exception from the readers becomes the
// error text, so one odd environment does not end the scan.
std::variant<std::monostate, RankFacts, std::string> rank_facts(const VariableLookup& environment,
                                                                std::string_view host,
                                                                std::string_view parent_identity) {
  RankFacts facts;
  NodeFacts node;
  try {
    auto rank = get_global_rank(environment);
    if (!rank) return std::monostate{};
    facts.rank = *rank;
    facts.local_rank = get_local_rank(environment);
    node = read_node_facts(environment, host, parent_identity);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  auto value = [&](const char* name) { return environment(name).value_or(""); };
  std::string launcher = node.launcher.empty() ? "MPI" : node.launcher;
  facts.job = node.node_key.value_or(launcher + " job of unknown identity");
  if (launcher == "Slurm") {
    std::string step = value("SLURM_JOB_ID") + "." + value("SLURM_STEP_ID");
    // Job 77 with step 0 can be chosen as "77" or as "77.0".
    facts.names = {value("SLURM_JOB_ID"), step};
    facts.label = "Slurm job " + step;
  } else if (launcher == "Open MPI") {
    // The order matters: the first name that is set also becomes the label.
    for (const char* name : {"PMIX_NAMESPACE", "OMPI_MCA_ess_base_jobid"}) {
      if (!value(name).empty()) facts.names.push_back(value(name));
    }
    facts.label = "Open MPI job " + (facts.names.empty() ? std::string("?") : facts.names.front());
  } else {
    // Cuts the start time off again: 4321@98765 is shown as pid 4321.
    std::string parent(parent_identity.substr(0, parent_identity.find('@')));
    facts.label = launcher + " job under pid " + (parent.empty() ? std::string("?") : parent);
  }
  // Parts of the label come from another process's environment, so it is escaped and bounded
  // before it reaches a log or a terminal.
  facts.label = escape_for_log(facts.label, 200);
  return facts;
}

Scan find_ranks() {
  Scan scan;
  Own own = own_identity();
  std::string host = hostname();
  uid_t me = ::geteuid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    scan.problems.push_back("/proc cannot be read");
    return scan;
  }
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Entries that are not wholly a number are not processes; init and attach itself are passed
    // over.
    if (end == entry->d_name || *end != '\0' || pid <= 1 || pid == own.pid) continue;
    // A process under another host name is on another node, as the namespaces of a simulated cluster are.
    if (ino_t node = uts_namespace(entry->d_name); own.node != 0 && node != 0 && node != own.node) continue;
    // Root looks at every user's processes; others only at those whose real uid is their own
    // effective uid.
    if (me != 0) {
      auto uid = real_uid(static_cast<pid_t>(pid));
      if (!uid || *uid != me) continue;
    }
    auto rank = read_rank(static_cast<pid_t>(pid), host);
    if (auto* process = std::get_if<RankProcess>(&rank)) {
      // When attach is itself started by a launcher, it and its siblings carry rank variables too
      // and would show up as a job to examine.
      if (!own.job.empty() && process->job == own.job) continue;  // our own launcher step
      scan.ranks.push_back(std::move(*process));
    } else if (auto* problem = std::get_if<std::string>(&rank); problem && problem->find("rank in") != std::string::npos) {
      // Only a bad rank variable is worth a line here; an unreadable environment is common in a
      // walk over all processes and is passed over.
      scan.problems.push_back("pid " + std::to_string(pid) + ": " + escape_for_log(*problem, 300));
    }
  }
  ::closedir(proc);
  keep_innermost(scan.ranks);
  sort_ranks(scan.ranks);
  return scan;
}

// The pids were named by the caller, so none of find_ranks's filters apply, parents of the same
// rank stay in, and each pid that gives no rank is reported.
Scan ranks_of(const std::vector<pid_t>& pids) {
  Scan scan;
  std::string host = hostname();
  for (pid_t pid : pids) {
    auto rank = read_rank(pid, host);
    if (auto* process = std::get_if<RankProcess>(&rank)) {
      scan.ranks.push_back(std::move(*process));
    } else if (auto* problem = std::get_if<std::string>(&rank)) {
      scan.problems.push_back("pid " + std::to_string(pid) + ": " + escape_for_log(*problem, 300));
    } else {
      scan.problems.push_back("pid " + std::to_string(pid) + ": no MPI rank in its environment");
    }
  }
  sort_ranks(scan.ranks);
  return scan;
}

// One matching job is returned even without --job. With none or several, the answer is a text
// listing the jobs to choose from.
std::variant<std::vector<RankProcess>, std::string> choose_job(const std::vector<RankProcess>& ranks,
                                                               const std::optional<std::string>& job) {
  std::map<std::string, std::vector<RankProcess>> jobs;
  std::map<std::string, std::string> labels;
  for (const auto& rank : ranks) {
    if (job && std::find(rank.names.begin(), rank.names.end(), *job) == rank.names.end() && rank.job != *job) {
      continue;
    }
    jobs[rank.job].push_back(rank);
    labels[rank.job] = rank.label;
  }
  if (jobs.size() == 1) return jobs.begin()->second;
  std::string list;
  // Grouped again from all ranks, not from the matches, so that a --job that fits nothing still
  // shows what could be picked.
  std::map<std::string, std::vector<RankProcess>> all;
  for (const auto& rank : ranks) all[rank.job].push_back(rank);
  for (const auto& [key, members] : all) {
    list += "\n  " + members.front().label + ": " + std::to_string(members.size()) + " ranks (pids";
    for (std::size_t i = 0; i < members.size() && i < 8; ++i) list += " " + std::to_string(members[i].pid);
    list += members.size() > 8 ? " ...)" : ")";
  }
  if (ranks.empty()) return std::string("no rank of an MPI job runs on this node");
  // job is set here: without it each rank is taken, and jobs could be empty only if ranks were,
  // which the line above has answered.
  if (jobs.empty()) return "no job here matches --job " + escape_for_log(*job, 200) + "; the jobs here:" + list;
  return std::string("several jobs run on this node; pick one with --job:") + list;
}

}  // namespace corvane::attach
