// Where the workload's program is: the launcher would have found a bare program name along PATH, but the debug
// server runs the word it is given as a path, so the agent does the search that exec would have done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The program as the debug server must be given it. A name with a "/" is a path and comes back unchanged (even
// when nothing is there: the debug server says why). Otherwise each entry of search_path is tried in order, as
// execvp tries them: the first executable regular file wins, an empty entry is the current directory (given back
// as "./name"), and an absent search_path is the system's default. nullopt when no entry has the program.
std::optional<std::string> find_program(const std::string& name, const char* search_path);

// What the agent reports when find_program found nothing: the program's name and the PATH it searched.
std::string program_not_found(std::string_view name, const char* search_path);

}  // namespace corvane
