// What the tools share: the trim of blanks, names compared without case, and whole files written through a rename
// with exactly their mode, never through a link planted at the temporary name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/files.h"
#include "shared/text.h"
#include "support/temp_dir.h"

namespace corvane::tools {
namespace {

// Only the ends are trimmed, so the blank inside "a b" stays. The set of blanks is up to the
// caller: with " \t" the carriage return of " a\r" is kept, while ASCII_BLANKS also takes off \v
// and \f.
TEST(Text, TrimAndCase) {
  const struct {
    std::string_view text, blanks, trimmed;
  } cases[] = {
      {"", ASCII_BLANKS, ""},       {" \t\r\n", ASCII_BLANKS, ""}, {" a b\t\n", ASCII_BLANKS, "a b"},
      {"\va\f", ASCII_BLANKS, "a"}, {" a\r", " \t", "a\r"},        {"\t1\t", " \t", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
  EXPECT_TRUE(equal_ignoring_case("Content-LENGTH", "content-length"));
  EXPECT_FALSE(equal_ignoring_case("close", "closed"));
  // The second bytes, 0x89 and 0xa9, differ in the same bit as "A" and "a", so a comparison that
  // masks that bit without checking for letters would call them equal.
  EXPECT_FALSE(equal_ignoring_case("\xc3\x89", "\xc3\xa9"));  // ASCII only
}

// A file that cannot be opened reads as "", the same as an empty one, so compare the result with
// text that is not empty.
std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits; a failure gives 0.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(Files, AWholeFileReplacesTheOldOneWithExactlyItsMode) {
  testing::TempDir dir;
  const std::string path = dir / "key";
  std::string error;
  ASSERT_TRUE(write_whole_file(path, "old", 0644, error)) << error;
  // A temporary left behind by an earlier run, wider than the mode wanted.
  { std::ofstream(path + ".new") << "stale text that is longer"; }
  ::chmod((path + ".new").c_str(), 0666);
  // The stale temporary is longer than "secret" and open to everyone, so leftover text or a
  // leftover mode would show in the checks below.
  ASSERT_TRUE(write_whole_file(path, "secret", 0600, error)) << error;
  EXPECT_EQ(text_of(path), "secret");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(::access((path + ".new").c_str(), F_OK), -1);
}

TEST(Files, ALinkAtTheTemporaryNameIsNotFollowed) {
  testing::TempDir dir;
  const std::string target = dir / "elsewhere";
  { std::ofstream(target) << "untouched"; }
  ASSERT_EQ(::symlink(target.c_str(), (dir / "port.new").c_str()), 0);
  std::string error;
  // The write has to fail outright here: following the link would overwrite the target with
  // "1234".
  EXPECT_FALSE(write_whole_file(dir / "port", "1234\n", 0644, error));
  EXPECT_NE(error.find("cannot write " + dir / "port.new"), std::string::npos) << error;
  EXPECT_EQ(text_of(target), "untouched");
  // Nor may the failed write leave anything at the final name.
  EXPECT_EQ(::access((dir / "port").c_str(), F_OK), -1);
}

TEST(Files, LinesAreReadWholeAndTheLastOneWithoutItsNewline) {
  testing::TempDir dir;
  const std::string long_line(200000, 'x');  // past one read
  { std::ofstream(dir / "lines") << "a\n\n" << long_line << "\nlast"; }
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(read_lines(
      dir / "lines", [&](const std::string& line) { lines.push_back(line); }, error))
      << error;
  // The empty second line is delivered as a line of its own, and "last" arrives although no line
  // feed ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", long_line, "last"}));
  EXPECT_FALSE(read_lines(
      dir / "missing", [](const std::string&) {}, error));
  EXPECT_EQ(error, "No such file or directory");
  // On Linux a directory can be opened for reading and fails only when it is read, so a failed
  // read must not pass for the end of the file.
  EXPECT_FALSE(read_lines(
      dir.path(), [](const std::string&) {}, error));
  EXPECT_EQ(error, "Is a directory");
}

}  // namespace
}  // namespace corvane::tools
