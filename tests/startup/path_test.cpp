// The one path join and the parent of a path, as the root directory and the work directories are named by them.
#include "startup/path.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Paths, ParentOfTheTopIsTheTop) {
  EXPECT_EQ(parent_directory("/opt/dbg/bin"), "/opt/dbg");
  EXPECT_EQ(parent_directory("/agent"), "/");
  EXPECT_EQ(parent_directory("/"), "/");
}

// An agent installed directly under the top directory has the root "/": its paths must not begin with "//".
TEST(Paths, JoinedWithOneSolidus) {
  const struct {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/", "rank0", "/rank0"},
      {"/opt/dbg", "rank0", "/opt/dbg/rank0"},
      {"/opt/dbg/", "solvarin/", "/opt/dbg/solvarin/"},
      {"/", "solvarin/", "/solvarin/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
}

}  // namespace
}  // namespace corvane
