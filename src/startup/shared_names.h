// The names that the agent and the interception library both use: the one must write what the other reads, so
// they are written once, here. The library includes this header too.
#pragma once

#include <string_view>

namespace corvane {

// The local master's relay socket, in its work directory.
inline constexpr std::string_view RELAY_SOCKET_FILE = "server.sock";
// The variables the agent gives the debug server (and so the rank's program): the local master's work directory,
// where the relay socket is; the deadlock interval in seconds; where to fetch the launcher's PMI descriptor.
inline constexpr const char* ROOT_DIR_VARIABLE = "ROOT_DIR";
inline constexpr const char* DEADLOCK_INTERVAL_VARIABLE = "DEADLOCK_INTERVAL";
inline constexpr const char* PMI_SOCKET_VARIABLE = "ZVMPI_PMI_SOCKET";
// The two words of the relay's wire: a trace begins with the first, a deadlock record with the second.
inline constexpr std::string_view TRACE_WORD = "operation";
inline constexpr std::string_view DEADLOCK_WORD = "deadlock";

}  // namespace corvane
