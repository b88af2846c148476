#include "support/fake_root.h"

#include <link.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace corvane::testing {

std::string loaded_libstdcxx() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libstdc++.so") != std::string_view::npos) {
          *static_cast<std::string*>(data) = std::string(name);
          return 1;
        }
        return 0;
      },
      &found);
  if (found.empty()) throw std::runtime_error("libstdc++ is not loaded");
  return found;
}

FakeRoot::FakeRoot() {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "solvarin");
  fs::copy_file(AGENT_BINARY, dir_ / "bin/agent");
  fs::permissions(dir_ / "bin/agent", fs::perms(0755));
  // Under user-mode emulation the test runs as aarch64 while the fake debug server's shell runs natively: the
  // stand-ins must then be the host's runtime, which the emulated check names.
  const char* host_runtime = std::getenv("AGENT_HOST_LIBSTDCXX");
  std::string runtime = host_runtime && *host_runtime ? host_runtime : loaded_libstdcxx();
  fs::create_symlink(runtime, dir_ / "libstdc++.so");
  fs::create_symlink(runtime, dir_ / "libzvmpi.so");
}

void FakeRoot::write_debug_server(const std::string& body, int mode) const {
  write_file(dir_ / "lldb-server", "#!/bin/sh\n" + body + "\n", mode);
}

}  // namespace corvane::testing
