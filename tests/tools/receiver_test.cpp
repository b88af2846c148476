// The built receiver as a developer runs it: the agent's own HTTPS client, trusting only the ca.pem that the
// receiver wrote into the root, posts to it; what arrives shows on its output and in its JSON-lines file, and a
// second start keeps the CA that the root already trusts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "receiver/ledger.h"
#include "reports/constant.h"
#include "reports/https_client.h"
#include "startup/fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Child;
using testing::read_file;
using testing::TempDir;

// The search resumes one character past the start of a hit, so overlapping matches count too: "aa"
// occurs twice in "aaa". With "\n" as the part, the result is the number of finished lines; a last
// line without its line feed is not counted.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// gtest constructs a new fixture for each test, so the receivers that one test starts share its
// root, state directory and posts.jsonl. The restart test depends on that sharing.
class ReceiverTest : public ::testing::Test {
 protected:
  Child start(std::vector<std::string> extra = {}) {
    // The port file of an earlier receiver has to go before the next one starts, or port_of would
    // read the old port at once and the client would post to a receiver that has ended. On the
    // first start there is no such file, and remove then just returns false.
    std::filesystem::remove(dir / "port");
    // Port 0 lets the kernel pick a free port, so tests can run side by side; the number picked
    // comes back through the port file.
    std::vector<std::string> args{"--root",     root,          "--port",      "0",      "--port-file",
                                  dir / "port", "--state-dir", dir / "state", "--json", dir / "posts.jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child::spawn(RECEIVER_BINARY, args, {"PATH=/usr/bin:/bin"});
  }
  // Polls until the port file has text or the receiver has ended, so a failed start does not use
  // up the whole wait. It returns a value and therefore cannot use ASSERT, so it reports the
  // failure and returns 0, which callers catch with ASSERT_GT(port, 0).
  int port_of(Child& receiver) {
    std::string text;
    // The condition also turns true when the receiver ends without writing a port, which is why
    // the text is checked again below. The text keeps what the last poll read.
    bool written = eventually([&] { return !(text = read_file(dir / "port")).empty() || !receiver.running(); });
    EXPECT_TRUE(written && !text.empty()) << receiver.err();
    return text.empty() ? 0 : std::stoi(text);
  }
  // Ends the receiver as a developer does, with SIGTERM, and checks it ended well.
  void stop(Child& receiver) {
    ::kill(receiver.pid(), SIGTERM);
    // An ASSERT in a helper returns from the helper only: after a timeout the calling test goes
    // on, with the failure recorded and the exit code unchecked.
    ASSERT_TRUE(receiver.wait_for_exit(60s));
    EXPECT_EQ(receiver.exit_code(), 0) << receiver.err();
  }

  // Has to stay above root: members are initialized in the order of declaration, and the
  // initializer of root reads dir.
  TempDir dir;
  std::string root = dir / "root";
};

TEST_F(ReceiverTest, ShowsAndKeepsWhatAnAgentPosts) {
  Child receiver = start({"--lines"});
  int port = port_of(receiver);
  ASSERT_GT(port, 0);

  HTTPSClient client;
  ASSERT_TRUE(client.SetInfo("127.0.0.1", port, root + "/solvarin/"));
  const std::string status =
      R"({"task_name": "job", "rank_info_list": [{"port": 10040, "rank": 1, "pid": 77, "status": 1, "msg": ""}]})";
  const std::string traces =
      R"({"task_name": "job", "group_info_list": [{"operation": "MPI_Send", "rank": "0"}, {"operation": "MPI_Send", "rank": "1"}]})";
  const std::string deadlocks = R"([{"rank": "0", "call": "MPI_Recv", "peer": "1"}])";
  EXPECT_TRUE(client.PostToCorvane(RANK_INFO_URL, status));
  EXPECT_TRUE(client.PostToCorvane(GROUP_INFO_URL, traces));
  // Posted last, so waiting for its line below also covers the two posts before it, and the
  // receiver is still running when their lines are checked.
  EXPECT_TRUE(client.PostToCorvane(DEADLOCK_INFO_URL, deadlocks));

  // One line per post as it arrives, before the receiver ends.
  ASSERT_TRUE(receiver.wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("deadlock    1 records") != std::string::npos; },
      60s))
      << receiver.out() << receiver.err();
  EXPECT_NE(receiver.out().find("rank_info   task job: rank 1 pid 77 port 10040 status 1"), std::string::npos)
      << receiver.out();
  // Both entries of the list name MPI_Send, from ranks 0 and 1, so they add up to one call with a
  // count of 2.
  EXPECT_NE(receiver.out().find("group_info  task job: 2 traces (MPI_Send 2)"), std::string::npos);
  // The table is looked for only after this, since the receiver writes it as it ends.
  stop(receiver);
  // The table at the end.
  EXPECT_NE(receiver.out().find("Traces per call (2)"), std::string::npos) << receiver.out();
  EXPECT_NE(receiver.out().find("rank=0 call=MPI_Recv peer=1"), std::string::npos);

  // Every post as one line, the body exactly as sent.
  std::string lines = read_file(dir / "posts.jsonl");
  // Three posts give three line feeds: the last line is finished as well, and no body adds a line
  // break of its own.
  EXPECT_EQ(count_of(lines, "\n"), 3u) << lines;
  // Only the first element spells out std::pair. The element type of the list is deduced from it,
  // and the bare braces after it are converted to that type.
  for (const auto& [path, body] :
       {std::pair{RANK_INFO_URL, status}, {GROUP_INFO_URL, traces}, {DEADLOCK_INFO_URL, deadlocks}}) {
    // The text searched for runs from the path key to the closing brace and line feed, so body has
    // to be the last key and has to keep the spacing of the post. A body that was parsed and
    // written again with other spacing would not match.
    EXPECT_NE(lines.find(std::string(R"("path": ")") + path + R"(", "body": )" + body + "}\n"), std::string::npos)
        << lines;
  }

  // The file shows as the same table.
  Child show = Child::spawn(RECEIVER_BINARY, {"--show", dir / "posts.jsonl"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(show.wait_for_exit(60s));
  EXPECT_EQ(show.exit_code(), 0) << show.err();
  // The group_info post carried a filled list, so it counts as a post but not as a probe; an empty
  // text in place of the list is what the restart test below sends as one.
  EXPECT_NE(show.out().find("3 posts: 1 rank_info, 1 group_info (0 probes), 1 deadlock"), std::string::npos)
      << show.out();
  EXPECT_NE(show.out().find("rank=0 call=MPI_Recv peer=1"), std::string::npos);
}

// A file of many reads' worth, lines cut at every place a read can end, the last one without its line feed.
TEST_F(ReceiverTest, ShowsAFileOfManyReads) {
  std::string text;
  const int POSTS = 3000;
  for (int i = 0; i < POSTS; ++i) {
    receiver::Arrival arrival{"2024-01-02T03:04:05.678Z", 1, RANK_INFO_URL,
                    R"({"task_name": "job", "rank_info_list": [{"port": 10000, "rank": )" + std::to_string(i) +
                        R"(, "pid": 1, "status": 1, "msg": ""}]})"};
    // The line feed goes between lines only: i = 2999 is the last one and gets none.
    text += receiver::Ledger::json_line(arrival) + (i + 1 < POSTS ? "\n" : "");
  }
  // Keeps the input above 262144 bytes, which is a little over 87 bytes a line for 3000 lines. If
  // the JSON lines ever got shorter than that, the test would stop here instead of quietly
  // covering fewer reads.
  ASSERT_GT(text.size(), 4u * 65536);
  testing::write_file(dir / "posts.jsonl", text);
  Child show = Child::spawn(RECEIVER_BINARY, {"--show", dir / "posts.jsonl"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(show.wait_for_exit(60s));
  EXPECT_EQ(show.exit_code(), 0) << show.err();
  EXPECT_NE(show.out().find("3000 posts: 3000 rank_info, 0 group_info (0 probes), 0 deadlock\n"), std::string::npos)
      << show.out().substr(0, 300);
  EXPECT_EQ(show.out().find("skipped"), std::string::npos);
  // Rank 2999 stands in the last line, the one without a line feed, so this row shows that the
  // unfinished tail was read too. After the rank come the pid 1, the port 10000 and the status 1,
  // written as "1 up".
  EXPECT_NE(show.out().find("job   2999  1    10000  1 up"), std::string::npos);
}

TEST_F(ReceiverTest, ASecondStartKeepsTheCaTheRootTrustsAndAppends) {
  Child first = start({"--lines"});
  ASSERT_GT(port_of(first), 0);
  stop(first);
  // Read after the first receiver has ended and before the second starts, so the comparison below
  // spans exactly the restart.
  const std::string trusted = read_file(root + "/solvarin/ca.pem");
  ASSERT_NE(trusted.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(first.out().find("CA made"), std::string::npos) << first.out();

  Child second = start({"--lines"});
  int port = port_of(second);
  ASSERT_GT(port, 0);
  // Compared byte for byte, once the port file shows that the second receiver is up. A newly made
  // certificate would differ, and clients that trust the old one would be turned away.
  EXPECT_EQ(read_file(root + "/solvarin/ca.pem"), trusted);
  HTTPSClient client;
  ASSERT_TRUE(client.SetInfo("127.0.0.1", port, root + "/solvarin/"));
  // An empty text where the list of traces belongs is what the receiver reports as a connectivity
  // probe.
  EXPECT_TRUE(client.PostToCorvane(GROUP_INFO_URL, R"({"task_name": "job", "group_info_list": ""})"));
  stop(second);
  EXPECT_NE(second.out().find("CA reused"), std::string::npos) << second.out();
  EXPECT_NE(second.out().find("connectivity probe"), std::string::npos) << second.out();
  // The first receiver got no post, so the one line is the probe, which is kept like other posts.
  EXPECT_EQ(count_of(read_file(dir / "posts.jsonl"), "\n"), 1u);
}

// Output into a pipe (a log file, a CI job) is plain text: no escape code of the live table, and none of the
// control characters that a post carries, in either display.
TEST_F(ReceiverTest, IntoAPipeTheOutputIsPlainText) {
  // Both rounds use the same dir, so the second receiver starts on the state and the posts.jsonl
  // of the first.
  for (const char* display : {"--table", "--lines"}) {
    SCOPED_TRACE(display);
    Child receiver = start({display});
    int port = port_of(receiver);
    ASSERT_GT(port, 0);
    HTTPSClient client;
    ASSERT_TRUE(client.SetInfo("127.0.0.1", port, root + "/solvarin/"));
    EXPECT_TRUE(client.PostToCorvane(
        RANK_INFO_URL,
        R"({"task_name": "job\u001b[1m", "rank_info_list": [{"port": "", "rank": 3, "pid": 9, "status": 2, "msg": "no debug\r\u001b[2Kserver"}]})"));
    // "Kserver" is the plain text right after the escape sequence, so it can be found however the
    // control characters before it are shown.
    ASSERT_TRUE(receiver.wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("Kserver") != std::string::npos; }, 60s))
        << receiver.out();
    stop(receiver);
    const std::string& out = receiver.out();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    // The table at the end, with the post's text escaped.
    auto last = out.rfind("Ranks\n");
    // The last "Ranks" heading is taken because the table may have been written before; the row
    // has to be in the final one.
    ASSERT_NE(last, std::string::npos) << out;
    // The escape character shows as the four characters \x1b, the carriage return as a blank, and
    // the empty port as "none".
    EXPECT_NE(out.find("job\\x1b[1m  3     9    none  2 failed  no debug \\x1b[2Kserver", last), std::string::npos)
        << out;
  }
}

TEST_F(ReceiverTest, RefusesWhatItCannotDo) {
  // A port that is taken.
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(taken);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address has port 0 here, so the kernel picks a free one; getsockname below writes the real
  // number back into the same struct. The descriptor stays open to the end of the test, which
  // keeps the port taken while the cases run.
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string taken_port = std::to_string(ntohs(address.sin_port));

  // Paths that cannot be used: a directory where a file is wanted, a file where a directory is wanted.
  const std::string file = dir / "a-file";
  testing::write_file(file, "x\n");
  // Nothing creates this path, so it serves both as a missing file, with ".jsonl" added, and as a
  // missing directory, with a name below it.
  const std::string missing = dir / "missing";

  // Exit code 2 goes with a command line that is wrong in itself, such as port 65536, one past the
  // highest. Exit code 1 goes with a well-formed command line whose port, file or directory cannot
  // be used. The port file case names port.new because the error is about the temporary file.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string error;
  } cases[] = {
      {"no root", {"--port", "0"}, 2, "--root is needed"},
      {"port out of range", {"--root", root, "--port", "65536"}, 2, "--port wants a number from 0 to 65535"},
      {"unknown option", {"--root", root, "--colour"}, 2, "unknown option --colour"},
      {"stray word", {"--root", root, "now"}, 2, "unexpected argument now"},
      {"port taken", {"--root", root, "--port", taken_port, "--state-dir", dir / "state"}, 1, "Address already in use"},
      {"missing file to show", {"--show", missing + ".jsonl"}, 1,
       "cannot read " + missing + ".jsonl: No such file or directory"},
      {"directory to show", {"--show", dir.path()}, 1, "cannot read " + dir.path() + ": Is a directory"},
      {"state directory under a file", {"--root", root, "--port", "0", "--state-dir", file + "/state"}, 1,
       "cannot make " + file + "/state: Not a directory"},
      {"root that is a file", {"--root", file, "--port", "0", "--state-dir", dir / "state"}, 1, "Not a directory"},
      {"JSON file in a missing directory",
       {"--root", root, "--port", "0", "--state-dir", dir / "state", "--json", missing + "/posts.jsonl"}, 1,
       "cannot open " + missing + "/posts.jsonl: No such file or directory"},
      {"port file in a missing directory",
       {"--root", root, "--port", "0", "--state-dir", dir / "state", "--port-file", missing + "/port"}, 1,
       "cannot write " + missing + "/port.new: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases pass no --state-dir. With HOME set to the temporary directory, a path built from
    // HOME would end up there and not in the developer's own home.
    Child receiver = Child::spawn(RECEIVER_BINARY, c.args, {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
    ASSERT_TRUE(receiver.wait_for_exit(60s));
    EXPECT_EQ(receiver.exit_code(), c.exit_code);
    // Only a part of the error output is compared, so text around the message may change without
    // breaking the case.
    EXPECT_NE(receiver.err().find(c.error), std::string::npos) << receiver.err();
  }
}

}  // namespace
}  // namespace corvane
