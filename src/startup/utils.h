// Free helpers without state: the input checks of the command line, the rank identities that the MPI launcher
// puts into the environment, the root directory, the pid, and the removal of files and directory trees.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "startup/errno_report.h"  // the text delete_file's failures carry
#include "startup/fatal_error.h"
#include "startup/path.h"

namespace corvane {

inline constexpr int MIN_DEADLOCK_INTERVAL = 10;
inline constexpr int MAX_DEADLOCK_INTERVAL = 60;
inline constexpr int MIN_SSH_PORT = 1;
inline constexpr int MAX_SSH_PORT = 65535;
inline constexpr const char* NAME_PATTERN = R"(^[a-zA-Z0-9_\+\-\(\)][a-zA-Z0-9_\+\-\(\)\.]{0,63}$)";

// The error that an input check raises; its text is the message the user sees.
class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool check_param_is_natural_integer(std::string_view value);
bool check_task_name_is_valid(std::string_view value);
void pre_check_deadlock_interval(std::string_view value);  // throws CheckError
void pre_check_task_name(std::string_view value);          // throws CheckError
void pre_check_ssh_port(std::string_view value);           // throws CheckError

std::optional<std::string> get_env(const char* name);

// Every variable a rank is read from, in the order of preference: Open MPI, the MPI_RANKID family, Slurm; then
// Hydra's PMI_RANK (PMI_ID under -pmi-port; its local rank is MPI_LOCALRANKID), Flux and PALS. The later ones are
// read only when none of the first three is set, so the ranks of jobs that the first three already served do not
// change. Tests clear these same lists, so that a suite run inside a launcher's job sees none of its ranks.
inline constexpr std::array<const char*, 7> GLOBAL_RANK_VARIABLES{
    "OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID", "PMI_RANK", "PMI_ID", "FLUX_TASK_RANK", "PALS_RANKID"};
inline constexpr std::array<const char*, 5> LOCAL_RANK_VARIABLES{
    "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID", "FLUX_TASK_LOCAL_ID", "PALS_LOCAL_RANKID"};

// Decimal whole number with optional white space around it and an optional sign. Absent for absent.
// Throws FatalError (naming `what`) for a text outside that form or outside the range of int.
std::optional<int> to_integer(const std::optional<std::string>& text, std::string_view what = "value");

std::optional<int> get_global_rank();
std::optional<int> get_local_rank();
// The same, from another process's environment (the attach tool reads the ranks of a running job).
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<int> get_global_rank(const VariableLookup& environment);
std::optional<int> get_local_rank(const VariableLookup& environment);
bool is_master_rank(std::optional<int> rank);
bool is_local_master();
// Global rank minus local rank. A missing local rank counts as 0 (a local master names its own work directory);
// a missing global rank throws FatalError, since no local master's socket can then be named.
int get_local_master();
int get_local_master(std::optional<int> global_rank, std::optional<int> local_rank);

std::string get_executable_directory();
// The directory that holds the file at path, with every symbolic link and . or .. resolved; throws FatalError when
// the path cannot be resolved. get_executable_directory applies it to the running executable.
std::string resolved_parent_directory(const std::string& path);
std::string get_root_directory();  // the root directory: the parent of the executable directory
long get_pid();

// Removes a directory tree; never follows a link, ignores every failure.
void delete_dir(const std::string& path);
// The same for the entry name of the directory open as parent (AT_FDCWD: the current directory).
void delete_dir_at(int parent, const std::string& name);

class DeleteFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Removes one directory entry (file, socket, link). A missing path or a directory gives one DEBUG record; any other
// failure throws DeleteFileError carrying the errno report.
void delete_file(const std::string& path);

}  // namespace corvane
