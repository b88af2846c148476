// The work directory of one rank under the root directory, made afresh for every run. The job's user can write the
// root, so everything here goes through descriptors and never through a link planted at rank<N>; a lock held for
// the process's life keeps a second agent of the same rank from removing a live agent's directory.
#pragma once

#include <string>
#include <utility>

#include "startup/fd.h"

namespace corvane {

class WorkDirectory {
 public:
  // Mode of the directory once its files are in place: nothing for the group, read and search for others.
  static constexpr unsigned FINAL_MODE = 0705;

  // Locks <root>/rank<N>.lock, removes what stands at <root>/rank<N> (a link as a link, a directory as a tree) and
  // creates the directory anew, open to its owner only. Throws FatalError when another live agent holds the lock,
  // when something other than a directory or a link stands there, or when a step fails.
  static WorkDirectory make(const std::string& root_dir, int global_rank);

  const std::string& path() const { return path_; }
  int fd() const { return directory_.get(); }

  // Gives the directory FINAL_MODE through its descriptor: called once the files that nobody else may reach half
  // made (the log, the relay socket before its mode is set) are in place. Throws FatalError.
  void open_to_others() const;

 private:
  WorkDirectory(std::string path, Fd lock, Fd directory)
      : path_(std::move(path)), lock_(std::move(lock)), directory_(std::move(directory)) {}

  std::string path_;
  Fd lock_;  // flock'ed; the lock ends with the process, whatever ends it
  Fd directory_;
};

}  // namespace corvane
