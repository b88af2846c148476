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
// A record's pairs "key:value", joined by ";": the library writes them, the agent and the dev receiver read them.
inline constexpr char PAIR_SEPARATOR = ';';
inline constexpr char KEY_SEPARATOR = ':';

// The keys of the records the library writes. A trace's first key is TRACE_WORD itself, its value the call.
namespace record_key {
inline constexpr std::string_view RANK = "rank";
inline constexpr std::string_view CALL = "call";  // a deadlock record's call
inline constexpr std::string_view REQUEST = "request";
inline constexpr std::string_view PEER = "peer";
inline constexpr std::string_view SOURCE = "source";
inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view COMM = "comm";
inline constexpr std::string_view ROOT = "root";
inline constexpr std::string_view BYTES = "bytes";
inline constexpr std::string_view COUNT = "count";
inline constexpr std::string_view ERROR_CODE = "error";
inline constexpr std::string_view START_US = "start_us";
inline constexpr std::string_view DUR_US = "dur_us";
inline constexpr std::string_view WAITED_S = "waited_s";
inline constexpr std::string_view STACK = "stack";
}  // namespace record_key
// The call a trace names when it only counts the records that were lost.
inline constexpr std::string_view RECORDS_DROPPED_CALL = "records_dropped";

}  // namespace corvane
