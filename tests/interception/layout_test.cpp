// The root directory that `cmake --install` makes is the one the agent expects: the agent under bin/, the debug
// server and the C++ run-time linked to the system's files, the interception library, and the HTTPS library's
// empty working directory.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "environment.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::Child;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LayoutTest, InstallMakesTheRootDirectory) {
  corvane::testing::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "root";
  Child install = Child::spawn(ZVMPI_CMAKE, {"--install", AGENT_BUILD_DIR, "--prefix", root.string()},
                               corvane::testing::environment_with({}));
  ASSERT_TRUE(install.wait_for_exit(120s));
  ASSERT_EQ(install.exit_code(), 0) << install.out() << install.err();

  EXPECT_TRUE(fs::is_regular_file(root / "bin" / "agent"));
  EXPECT_TRUE(fs::is_regular_file(root / "libzvmpi.so"));
  // The examples of each MPI family: Open MPI's in examples/, MPICH's in examples/mpich/.
  for (const auto& example : {root / "examples" / "ring", root / "examples" / "deadlock",
                              root / "examples" / "mpich" / "ring", root / "examples" / "mpich" / "deadlock"}) {
    EXPECT_TRUE(fs::is_regular_file(example)) << example;
  }
  EXPECT_TRUE(fs::is_directory(root / "solvarin"));
  EXPECT_TRUE(fs::is_empty(root / "solvarin"));
  // Links straight to the final file, not to another link such as the alternatives of the system.
  for (const char* name : {"lldb-server", "libstdc++.so"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_symlink(root / name));
    fs::path target = fs::read_symlink(root / name);
    EXPECT_TRUE(target.is_absolute()) << target;
    EXPECT_FALSE(fs::is_symlink(target)) << target;
    EXPECT_TRUE(fs::is_regular_file(target)) << target;
  }

  if (std::getenv("AGENT_EMULATED")) {
    GTEST_SKIP() << "under emulation the debug server is the host's, which cannot preload the target's libraries";
  }
  // The debug server through its link, with the preload exactly as the agent hands it on when it has none of its
  // own (a leading ":" and both libraries), says what it says without it.
  const std::string preload = ":" + (root / "libzvmpi.so").string() + ":" + (root / "libstdc++.so").string();
  Child plain = Child::spawn((root / "lldb-server").string(), {"version"}, corvane::testing::environment_with({}));
  Child preloaded = Child::spawn((root / "lldb-server").string(), {"version"},
                                 corvane::testing::environment_with({"LD_PRELOAD=" + preload}));
  ASSERT_TRUE(plain.wait_for_exit(60s));
  ASSERT_TRUE(preloaded.wait_for_exit(60s));
  EXPECT_EQ(plain.exit_code(), 0);
  EXPECT_NE((plain.out() + plain.err()).find("lldb version"), std::string::npos);
  EXPECT_EQ(preloaded.exit_code(), plain.exit_code());
  EXPECT_EQ(preloaded.out(), plain.out());
  EXPECT_EQ(preloaded.err(), plain.err());
}

}  // namespace
}  // namespace corvane::zvmpi
