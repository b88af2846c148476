// The process calls of newer kernels (pidfds came with 5.3, close_range with 5.9), made as raw system calls so
// that the binary asks the C library for nothing newer than it has, each with the classic way where the kernel
// answers ENOSYS: the process id itself, and /proc/self/fd. Also the few process facts the agent reads from /proc.
#pragma once

#include <cstddef>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "startup/fd.h"

namespace corvane {

// A pidfd of pid; empty where the kernel has none (or none can be had now).
Fd open_pidfd(pid_t pid);

// Sends signal_number through pidfd when there is one, else to pid. The caller makes sure pid is its own child
// that it has not reaped yet, so that the id cannot have been given to another process.
void send_signal(const Fd& pidfd, pid_t pid, int signal_number);

// Closes every descriptor from 3 up but those of keep (sorted, each at least 3). Only system calls and the stack:
// safe in a child forked from a threaded process, between fork and exec.
void close_descriptors_except(const int* keep, std::size_t count);

// The parent of pid and the process that traces it (0 when none does), read from /proc; nothing when pid is gone.
std::optional<pid_t> parent_of(pid_t pid);
std::optional<pid_t> tracer_of(pid_t pid);

// The processes whose parent is parent, read from /proc.
std::vector<pid_t> children_of(pid_t parent);

// SIGKILL to the process group that pid leads, if it leads one, and to pid. The caller makes sure pid is a process
// that nobody has reaped yet (its own child, or its child's), so that neither id can belong to another process.
void kill_with_group(pid_t pid);

// Makes this process the child subreaper of its descendants: what an ended child leaves running is reparented to
// it instead of to init. False where the kernel refuses (before 3.4).
bool become_subreaper();

}  // namespace corvane
