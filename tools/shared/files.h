// Whole files as the tools write and read them: written through a temporary file and a rename, so that a reader
// polling for the file (a script, a viewer, the next start) never sees half of it; read line by line as they grow.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace corvane::tools {

// path holds text with exactly mode, or false with the reason in error. The temporary path + ".new" is opened
// without following a link.
bool write_whole_file(const std::string& path, const std::string& text, mode_t mode, std::string& error);

// Calls each_line with every line of the file as it reads, the last one also when no newline ends it; false with
// the reason in error when the file cannot be read (a directory opens, and fails only at the first read).
bool read_lines(const std::string& path, const std::function<void(const std::string&)>& each_line, std::string& error);

}  // namespace corvane::tools
