#include "startup/work_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "startup/utils.h"

namespace corvane {

namespace {

[[noreturn]] void fail(int error, const std::string& path) { throw FatalError(errno_report(error, path)); }

// A lock file beside the directory rather than a lock on the directory itself: the directory is removed and made
// anew at every start, and a lock on the old one would leave a window in which a second agent finds the new one
// unlocked. The file is never removed, for the same reason.
Fd lock_rank(int root, const std::string& root_dir, const std::string& name) {
  std::string lock_name = name + ".lock";
  std::string lock_path = join_path(root_dir, lock_name);
  // O_NONBLOCK: a FIFO planted there must not hold the open.
  Fd lock(::openat(root, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) fail(errno, lock_path);
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0) fail(errno, lock_path);
  if (!S_ISREG(info.st_mode)) throw FatalError("the lock file '" + lock_path + "' is not a regular file");
  int result;
  do {
    result = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) {
      throw FatalError("another agent of the same rank is running on this root directory: it holds '" + lock_path +
                       "', and its work directory '" + join_path(root_dir, name) + "' stays as it is");
    }
    fail(errno, lock_path);
  }
  return lock;
}

void remove_old(int root, const std::string& path, const std::string& name) {
  struct stat info {};
  if (::fstatat(root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(errno, path);
  }
  if (S_ISLNK(info.st_mode)) {
    if (::unlinkat(root, name.c_str(), 0) != 0) fail(errno, path);
  } else if (S_ISDIR(info.st_mode)) {
    delete_dir_at(root, name);
  } else {
    throw FatalError("cannot create the work directory '" + path + "': something that is not a directory stands there");
  }
}

}  // namespace

WorkDirectory WorkDirectory::make(const std::string& root_dir, int global_rank) {
  std::string name = "rank" + std::to_string(global_rank);
  std::string path = join_path(root_dir, name);
  Fd root(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) fail(errno, root_dir);
  Fd lock = lock_rank(root.get(), root_dir, name);
  remove_old(root.get(), path, name);
  // Owner only until open_to_others: the mask can take bits away from 0700, never add any.
  if (::mkdirat(root.get(), name.c_str(), 0700) != 0) fail(errno, path);
  Fd directory(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) fail(errno, path);
  return WorkDirectory(std::move(path), std::move(lock), std::move(directory));
}

void WorkDirectory::open_to_others() const {
  if (::fchmod(directory_.get(), FINAL_MODE) != 0) fail(errno, path_);
}

}  // namespace corvane
