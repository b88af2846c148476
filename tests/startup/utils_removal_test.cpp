// Removal of directory trees and of single entries: what goes, what stays (link targets, entries that cannot be
// removed), and which failures reach the caller.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <sstream>

#include "startup/fd.h"
#include "startup/log.h"
#include "startup/utils.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Serves both as the owner that hand_over() gives a tree and as the user that Unprivileged
// becomes; the two must stay the same, or the modes set for the owner would not apply to the
// deleting user.
constexpr uid_t NOBODY = 65534;

// Uses lstat so that a link counts as an entry itself: a dangling link exists here, where stat
// would report its missing target. Any lstat failure reads as absent, a refused lookup included.
bool exists_entry(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Root passes every permission check; for the scope of this object the tests act as an unprivileged user, so that
// a permission failure is real. Without root the tests already are one.
class Unprivileged {
 public:
  // Only the effective user id changes, which leaves the process the right to take 0 back in the
  // destructor. Without root the && stops before seteuid and switched_ stays false.
  Unprivileged() : root_(::geteuid() == 0) { switched_ = root_ && ::seteuid(NOBODY) == 0; }
  ~Unprivileged() {
    // Restores only what the constructor changed. Staying switched would leave the later tests in
    // this process without root.
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  // A copy would switch back to root when it is destroyed, while the first object is still meant
  // to be in force.
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  // False only for a root process whose seteuid failed; the tests then skip, because root would
  // pass the permission checks they rely on.
  bool ok() const { return !root_ || switched_; }

 private:
  bool root_;
  bool switched_ = false;
};

// Hands a tree to the unprivileged user and lets it reach the tree through the test's own directory.
void hand_over(const testing::TempDir& dir, const std::string& tree) {
  ::chmod(dir.path().c_str(), 0755);
  // Without root the tree already belongs to the user running the tests, and giving it to another
  // owner would not be permitted.
  if (::geteuid() != 0) return;
  ::lchown(tree.c_str(), NOBODY, NOBODY);
  // The iterator yields what lies below the tree but not the tree itself, hence the separate call
  // before it. lchown changes a link rather than the file it points to.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) ::lchown(entry.path().c_str(), NOBODY, NOBODY);
}

// bind creates the socket file, and it stays when the descriptor closes on return, so the tests
// get an entry that nobody listens on. The zeroed address and the strict size check keep a NUL
// after the path. A failing ASSERT leaves only this helper, not the calling test.
void make_socket_file(const std::string& path) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST(DeleteDir, RemovesTheWholeTreeButNoLinkTarget) {
  testing::TempDir dir;
  fs::create_directories(dir / "outside/inner");
  testing::write_file(dir / "outside/inner/keep.txt", "keep");
  testing::write_file(dir / "outside/file.txt", "keep");
  const std::string tree = dir / "rank0";
  fs::create_directories(tree + "/a/b/c");
  testing::write_file(tree + "/agent.log", "log");
  // Mode 0000 does not protect the file: removing an entry needs write permission on its
  // directory, not on the file.
  testing::write_file(tree + "/a/b/c/deep.txt", "x", 0000);
  fs::create_directory_symlink(dir / "outside", tree + "/a/to_dir");
  fs::create_symlink(dir / "outside/file.txt", tree + "/to_file");
  fs::create_symlink(dir / "nothing", tree + "/dangling");
  // Opening a FIFO for reading blocks until a writer comes, so a removal that opened its entries
  // in the plain way would hang here.
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
  make_socket_file(tree + "/server.sock");

  delete_dir(tree);
  EXPECT_FALSE(exists_entry(tree));
  EXPECT_EQ(testing::read_file(dir / "outside/inner/keep.txt"), "keep");
  EXPECT_EQ(testing::read_file(dir / "outside/file.txt"), "keep");
}

TEST(DeleteDir, LeavesWhatIsNoDirectory) {
  testing::TempDir dir;
  fs::create_directories(dir / "target/sub");
  testing::write_file(dir / "target/sub/keep.txt", "keep");
  fs::create_directory_symlink(dir / "target", dir / "link");
  testing::write_file(dir / "file", "keep");

  // None of these four calls may throw: a missing path, a path below a missing directory, a plain
  // file and a link to a directory are all left without an error.
  delete_dir(dir / "missing");
  delete_dir(dir / "missing/below");
  delete_dir(dir / "file");
  delete_dir(dir / "link");
  EXPECT_EQ(testing::read_file(dir / "file"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(testing::read_file(dir / "target/sub/keep.txt"), "keep");
}

// Two directories resist in different ways: "locked" can be listed but its file cannot be
// unlinked, "sealed" cannot be listed at all. Neither may end the walk, so the plain files beside
// them and the whole of "sub" must still go, and delete_dir must return without throwing.
TEST(DeleteDir, RemovesWhatItCanAroundEntriesThatResist) {
  testing::TempDir dir;
  const std::string tree = dir / "rank3";
  fs::create_directories(tree + "/sub/deeper");
  fs::create_directories(tree + "/locked");
  fs::create_directories(tree + "/sealed");
  testing::write_file(tree + "/a.txt", "x");
  testing::write_file(tree + "/sub/deeper/b.txt", "x");
  testing::write_file(tree + "/locked/stays.txt", "x");
  testing::write_file(tree + "/sealed/hidden.txt", "x");
  testing::write_file(tree + "/z.txt", "x");
  hand_over(dir, tree);
  ::chmod((tree + "/locked").c_str(), 0555);  // its entries cannot be removed
  ::chmod((tree + "/sealed").c_str(), 0000);  // it cannot even be read

  {
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot take an unprivileged user id as root";
    delete_dir(tree);
  }
  EXPECT_TRUE(exists_entry(tree + "/locked/stays.txt"));
  EXPECT_TRUE(exists_entry(tree + "/sealed/hidden.txt"));
  EXPECT_FALSE(exists_entry(tree + "/a.txt"));
  EXPECT_FALSE(exists_entry(tree + "/sub"));
  EXPECT_FALSE(exists_entry(tree + "/z.txt"));
}

TEST(DeleteFile, RemovesTheEntryNeverTheLinkTarget) {
  testing::TempDir dir;
  fs::create_directory(dir / "target_dir");
  testing::write_file(dir / "target.txt", "keep");
  testing::write_file(dir / "plain.txt", "x");
  make_socket_file(dir / "server.sock");
  fs::create_symlink(dir / "target.txt", dir / "file_link");
  fs::create_directory_symlink(dir / "target_dir", dir / "dir_link");
  fs::create_symlink(dir / "nothing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The links need the entry itself unlinked: following "dir_link" would reach a directory, and
  // following "dangling" would find nothing to remove.
  for (const char* name : {"plain.txt", "server.sock", "file_link", "dir_link", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    delete_file(dir / name);
    EXPECT_FALSE(exists_entry(dir / name));
  }
  EXPECT_EQ(testing::read_file(dir / "target.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(dir / "target_dir"));
}

// A missing entry and a directory are no failures: one DEBUG record each, seen in a child with a configured log.
TEST(DeleteFile, MissingOrDirectoryWritesOneDebugRecord) {
  testing::TempDir dir;
  fs::create_directory(dir / "work");
  const std::string log = dir / "agent.log";
  const std::string missing = dir / "server.sock";
  const std::string missing_parent = dir / "rank9/server.sock";
  const std::string directory = dir / "work";
  // The log is configured in the child only, so the logging of the test process is left as it was.
  // Exit code 3 marks a log that could not be set up, as opposed to a failure in delete_file.
  auto child = testing::Child::fork([&] {
    if (!config_logging(log, true)) return 3;
    delete_file(missing);
    delete_file(missing_parent);
    delete_file(directory);
    return 0;
  });
  ASSERT_TRUE(child.wait_for_exit(std::chrono::seconds(60)));
  ASSERT_EQ(child.exit_code(), 0) << child.err();
  EXPECT_TRUE(fs::is_directory(directory));

  std::istringstream lines(testing::read_file(log));
  // In the order of the calls in the child, as the log is read line by line against them. EISDIR
  // is what Linux reports for unlink on a directory.
  const std::string reports[] = {errno_report(ENOENT, missing), errno_report(ENOENT, missing_parent),
                                 errno_report(EISDIR, directory)};
  for (const auto& report : reports) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << report;
    EXPECT_NE(line.find("] [DEBUG] [processID:"), std::string::npos) << line;
    EXPECT_NE(line.find("] [MainThread] [utils:delete_file:"), std::string::npos) << line;
    // Matching the end of the line with the closing bracket before it shows that the report is the
    // whole message, with nothing added on either side.
    EXPECT_TRUE(line.ends_with("] " + report)) << line;
  }
  std::string extra;
  // No fourth line: each call wrote exactly one record, and setting up the log wrote none.
  EXPECT_FALSE(std::getline(lines, extra)) << extra;
}

TEST(DeleteFile, OtherFailuresReachTheCaller) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  try {
    // "file" is used as a directory in this path, which gives ENOTDIR; unlike ENOENT and EISDIR,
    // that has to be thrown.
    delete_file(dir / "file/below");
    ADD_FAILURE() << "no DeleteFileError";
  } catch (const DeleteFileError& error) {
    EXPECT_EQ(error.what(), errno_report(ENOTDIR, dir / "file/below"));
  }
}

// Mode 0555 takes write permission on the directory even from its owner, and that is what unlink
// needs; the mode of the file plays no part.
TEST(DeleteFile, NoWritePermissionReachesTheCaller) {
  testing::TempDir dir;
  const std::string locked = dir / "rank0";
  fs::create_directory(locked);
  testing::write_file(locked + "/server.sock", "x");
  hand_over(dir, locked);
  ::chmod(locked.c_str(), 0555);
  // Declared outside the block so that it outlives the switch of user. It stays empty if nothing
  // is thrown, and an empty optional equals no string, so a silent return fails the comparison
  // below too.
  std::optional<std::string> failure;
  {
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot take an unprivileged user id as root";
    try {
      delete_file(locked + "/server.sock");
    } catch (const DeleteFileError& error) {
      failure = error.what();
    }
  }
  EXPECT_EQ(failure, errno_report(EACCES, locked + "/server.sock"));
  EXPECT_TRUE(exists_entry(locked + "/server.sock"));
}

}  // namespace
}  // namespace corvane
