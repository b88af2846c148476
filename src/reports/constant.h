// URL paths and JSON keys of the corvane server's interface.
#pragma once

namespace corvane {

// Joins the endpoint paths at compile time from one root, a macro because only literals
// concatenate; without the leading solidus the HTTPS poster refuses a path.
#define CORVANE_AGENT_ROOT_URL "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent"
inline constexpr const char* AGENT_ROOT_URL = CORVANE_AGENT_ROOT_URL;
inline constexpr const char* RANK_INFO_URL = CORVANE_AGENT_ROOT_URL "/rank_info/";
inline constexpr const char* GROUP_INFO_URL = CORVANE_AGENT_ROOT_URL "/group_info/";
inline constexpr const char* DEADLOCK_INFO_URL = CORVANE_AGENT_ROOT_URL "/deadlock/";
#undef CORVANE_AGENT_ROOT_URL

inline constexpr const char* TASK_NAME = "task_name";
inline constexpr const char* RANK_INFO_LIST = "rank_info_list";
// Sent even when there are no groups, with an empty string in place of the list.
inline constexpr const char* GROUP_INFO_LIST = "group_info_list";

}  // namespace corvane
