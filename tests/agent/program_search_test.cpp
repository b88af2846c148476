// The search of a bare program name along PATH, as exec does it, on files made for each case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/program_search.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

class ProgramSearch : public ::testing::Test {
 protected:
  ProgramSearch() {
    for (const char* dir : {"a", "b", "c"}) std::filesystem::create_directories(tmp / dir);
  }
  void program(const std::string& path, int mode = 0755) { testing::write_file(tmp / path, "#!/bin/sh\n", mode); }
  std::string in(const std::string& dir) const { return tmp / dir; }

  TempDir tmp;
};

TEST_F(ProgramSearch, FindsTheFirstExecutableRegularFileInPathOrder) {
  program("b/tool");
  program("c/tool");
  program("a/plain", 0644);
  program("b/plain");
  std::filesystem::create_directories(tmp / "a/dir");
  program("b/dir");
  std::filesystem::create_symlink(tmp / "c/tool", tmp / "a/linked");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "a/dangling");
  program("c/dangling");
  struct Case {
    const char* name;
    std::string search_path;
    std::optional<std::string> found;
  } cases[] = {
      {"tool", in("a") + ":" + in("b") + ":" + in("c"), in("b") + "/tool"},
      {"tool", in("c") + ":" + in("b"), in("c") + "/tool"},
      {"tool", in("a") + "/:" + in("b"), in("b") + "/tool"},
      {"tool", in("b") + "/", in("b") + "/tool"},
      {"plain", in("a") + ":" + in("b"), in("b") + "/plain"},       // not executable: skipped
      {"dir", in("a") + ":" + in("b"), in("b") + "/dir"},           // a directory: skipped
      {"linked", in("a"), in("a") + "/linked"},                     // a link to a program counts as that program
      {"dangling", in("a") + ":" + in("c"), in("c") + "/dangling"},  // a link to nothing is skipped
      {"tool", in("a"), std::nullopt},
      {"missing", in("a") + ":" + in("b") + ":" + in("c"), std::nullopt},
      {"tool", "", std::nullopt},  // one empty entry: the current directory, which has no tool
      {"", in("b"), std::nullopt},
      {"./tool", in("b"), "./tool"},  // a path is left as it is, found or not
      {"a/tool", in("b"), "a/tool"},
      {"/no/such/tool", in("b"), "/no/such/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.search_path);
    EXPECT_EQ(find_program(c.name, c.search_path.c_str()), c.found);
  }
}

TEST_F(ProgramSearch, AnEmptyEntryIsTheCurrentDirectory) {
  program("c/here");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp / "c");
  for (std::string search_path : {":" + in("a"), in("a") + ":", in("a") + "::" + in("b")}) {
    SCOPED_TRACE(search_path);
    EXPECT_EQ(find_program("here", search_path.c_str()), "./here");
  }
  std::filesystem::current_path(old);
}

TEST(ProgramSearchDefault, WithoutPathTheSystemsDefaultIsSearched) {
  EXPECT_EQ(find_program("sh", nullptr), "/bin/sh");
  EXPECT_NE(program_not_found("solver", nullptr).find("(PATH unset)"), std::string::npos);
}

TEST(ProgramSearchReport, NamesTheProgramAndWhatWasSearchedWithinABound) {
  EXPECT_EQ(program_not_found("lmp", "/usr/bin:/bin"), "program 'lmp' not found in PATH: /usr/bin:/bin");
  std::string long_path(5000, 'x');
  auto message = program_not_found("lmp", long_path.c_str());
  EXPECT_LT(message.size(), 1200u);
  EXPECT_TRUE(message.ends_with("..."));
}

}  // namespace
}  // namespace corvane
