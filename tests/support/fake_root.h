// A root directory laid out as an installed agent expects it, in a temp dir: bin/agent (a copy of the built
// agent, so that its root is this directory), the two preload libraries (harmless stand-ins), solvarin/ and a
// debug server script of the test's choosing.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace corvane::testing {

class FakeRoot {
 public:
  FakeRoot();

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string agent() const { return dir_ / "bin/agent"; }

  // Writes <root>/lldb-server as a shell script with this body (after "#!/bin/sh").
  void write_debug_server(const std::string& body, int mode = 0755) const;

 private:
  TempDir dir_;
};

// The path of the C++ runtime this process has loaded: a library every test machine has and that can be preloaded
// into anything without a word.
std::string loaded_libstdcxx();

}  // namespace corvane::testing
