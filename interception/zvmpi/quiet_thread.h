// Threads of the library inside someone else's process: they take no signal meant for the application and carry a
// name that tells a debugger's user whose they are.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace corvane::zvmpi {

// name: at most 15 characters, the kernel's limit for a thread name. Nothing when no thread can be made.
std::optional<std::thread> start_quiet_thread(const char* name, std::function<void()> body);

}  // namespace corvane::zvmpi
