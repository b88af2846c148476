/*
 * Replaces a file in one step and reads a file as lines. Writing goes to a temporary next to the
 * target, which takes the target's name only once its text and mode are complete. Reading collects
 * blocks in a buffer and hands out each line as soon as its newline has arrived.
 */
#include "shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "startup/fd.h"

namespace corvane::tools {

bool write_whole_file(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
  const std::string temporary = path + ".new";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  // The mode given to open() only counts for a new file, and the umask trims it.
  if (!fd || !write_all(fd.get(), text.data(), text.size()) || ::fchmod(fd.get(), mode) != 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The temporary lies in the same directory, so rename() stays within one file system and swaps
  // the name atomically; readers see the old file or the new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool read_lines(const std::string& path, const std::function<void(const std::string&)>& each_line, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = std::strerror(errno);
    return false;
  }
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt read() before it has delivered anything; that is no error of the
    // file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      each_line(pending.substr(start, end - start));
    }
    // Keeps the unfinished tail for the next block: after "ab\ncd" the callback has had "ab", and
    // "cd" waits until "e\n" makes it "cde".
    pending.erase(0, start);
  }
  if (!pending.empty()) each_line(pending);
  return true;
}

}  // namespace corvane::tools
