// The relay server over real Unix sockets: construction, serving, connection ends and failure reports.
#include "relay/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "relay/relay_fixture.h"
#include "relay/uds_client.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::connect_raw;
using testing::count_open_fds;
using testing::drain;
using testing::RunningServer;
using testing::send_all;
using testing::StderrCapture;
using testing::TempDir;
using testing::wait_closed_by_server;
using testing::wait_until;
using Texts = std::vector<std::string>;

// Forty dashes. A failure report on stderr opens and closes with such a line, so the tests compare
// both the start and the end of the captured text with it.
const std::string RULE(40, '-');

TEST(AgentServer, SocketFileIsOwnerOnly) {
  // With false the server is constructed but not serving yet; the socket file is there already, so
  // its mode can be read without start().
  RunningServer relay(100, false);
  struct stat info {};
  ASSERT_EQ(::stat(relay.path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps setuid, setgid and sticky along with the permission bits, so a single extra bit
  // of any of these kinds fails the comparison with 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Each path is tried with fresh lists, and three things are checked: the errno value carried by
// the exception, the number of open descriptors, and that the regular file in the way was left
// alone.
TEST(AgentServer, ConstructionFailsWithThePlatformErrorAndLeavesNothingOpen) {
  TempDir dir;
  testing::write_file(dir / "taken", "x");
  {
    TracePool pool(1);
    TextList status, deadlock;
    // Its destruction at the end of this block deletes old.sock. The second name linked to the
    // same socket file stays, with no server behind it any more.
    AgentServer earlier(dir / "old.sock", pool, status, deadlock);
    // Leave the file of an earlier run behind, as a killed agent would.
    ASSERT_EQ(::link((dir / "old.sock").c_str(), (dir / "stale.sock").c_str()), 0);
  }
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"a regular file at the path", dir / "taken", EADDRINUSE},
      {"a socket file of an earlier run", dir / "stale.sock", EADDRINUSE},
      {"a directory at the path", dir.path(), EADDRINUSE},
      {"a missing directory", dir / "missing/server.sock", ENOENT},
      {"a path over the address limit", dir.path() + "/" + std::string(120, 's'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracePool pool(1);
    TextList status, deadlock;
    // An object whose constructor throws never has its own destructor run, so a descriptor opened
    // before the failure has to be released on the way out. Counting before and after shows one
    // that was not.
    int fds_before = count_open_fds();
    try {
      AgentServer server(c.path, pool, status, deadlock);
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << error.what();
    }
    EXPECT_EQ(count_open_fds(), fds_before);
  }
  // The file was in place before the server tried its path, so a failed construction must neither
  // delete it nor change what it holds.
  EXPECT_EQ(testing::read_file(dir / "taken"), "x");
}

TEST(AgentServer, ServesTextsWrittenBeforeStart) {
  RunningServer relay(100, false);
  // Connecting and writing succeed before start(), because the socket listens from construction
  // on; the bytes wait in the kernel until serving begins.
  UDSClient client(relay.path);
  ASSERT_TRUE(client.write(R"({"rank":1,"status":1})"));
  relay.start();
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 1; }));
  EXPECT_EQ(drain(relay.status), Texts{R"({"rank":1,"status":1})"});
}

TEST(AgentServer, SortsEachMessageOfAConnection) {
  RunningServer relay;
  UDSClient client(relay.path);
  ASSERT_TRUE(client.write("operation:a;b:1operation:c;d:2"));
  // Nothing follows "operation:c;d:2" on the connection yet, so this count is reached only if a
  // pause, and not the next word, finishes the last record.
  ASSERT_TRUE(wait_until([&] { return relay.pool.size() == 2; }));
  ASSERT_TRUE(client.write("deadlock:1;r:2deadlock:3\n"));
  ASSERT_TRUE(wait_until([&] { return relay.deadlock.size() == 2; }));
  // The word deadlock stands inside a string of this status. It must not open a record there,
  // which the exact contents of the deadlock list below confirm.
  ASSERT_TRUE(client.write(R"({"task_name":"deadlock_hunt"})"));
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 1; }));
  EXPECT_EQ(drain(relay.pool), (Texts{"operation:a;b:1", "operation:c;d:2"}));
  // A deadlock record is stored without its leading word, and the newline that ended the message
  // is gone from ":3"; traces keep their word.
  EXPECT_EQ(drain(relay.deadlock), (Texts{":1;r:2", ":3"}));
  EXPECT_EQ(drain(relay.status), Texts{R"({"task_name":"deadlock_hunt"})"});
}

// A status far longer than what a read takes at once arrives whole (the agent's own client wrote one of 300,047
// bytes that came as reads of 219,264 and 80,783), and one written right after it arrives apart.
TEST(AgentServer, LongStatusOfAClientArrivesWholeAndTheNextApart) {
  RunningServer relay;
  std::string status = R"({"task_name":"job","rank_info":{"rank":"3","msg":")";
  // The 3 stands for the closing quote and the two brackets appended after the filler, which makes
  // the status exactly 300047 bytes.
  status += std::string(300047 - status.size() - 3, 'm') + "\"}}";
  UDSClient client(relay.path);
  ASSERT_TRUE(client.write(status));
  // Written without waiting, so its bytes may come in the same read as the tail of the long
  // status; only the closing bracket tells the two apart.
  ASSERT_TRUE(client.write(R"({"rank":4})"));
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 2; }));
  Texts statuses = drain(relay.status);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than two texts of 300
  // KB.
  EXPECT_TRUE(statuses[0] == status) << statuses[0].size() << " bytes";
  EXPECT_EQ(statuses[1], R"({"rank":4})");
}

TEST(AgentServer, UndecodableTextEndsOnlyItsConnection) {
  struct Case {
    const char* name;
    std::string message;
    // 0xFF is wrong wherever it stands and ends the connection at once. 0xC3 opens a two-byte
    // character, so it is an error only once the stream ends without the second byte.
    bool peer_closes;  // after the message
    Texts statuses;    // what stood before the ill-formed byte
  } cases[] = {
      {"a byte that never starts a character", "{\"rank\":1}\xFF", false, {"{\"rank\":1}"}},
      {"a stream that ends inside a character", "operation:b\xC3", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture captured;
    RunningServer relay;
    Fd failing = connect_raw(relay.path);
    Fd other = connect_raw(relay.path);
    ASSERT_TRUE(failing && other);
    ASSERT_TRUE(send_all(failing, "operation:a"));
    // The first record must be stored before the ill-formed bytes are sent. If they came while it
    // was still unfinished, they would belong to the same record and it would be lost with them.
    ASSERT_TRUE(wait_until([&] { return relay.pool.size() == 1; }));

    ASSERT_TRUE(send_all(failing, c.message));
    // Only the sending half is shut: the server reads the end of the stream, while this descriptor
    // can still notice the server closing its side.
    if (c.peer_closes) ::shutdown(failing.get(), SHUT_WR);
    ASSERT_TRUE(wait_closed_by_server(failing));
    // The other connection is still served; what came before the failure stays.
    ASSERT_TRUE(send_all(other, "deadlock:1"));
    ASSERT_TRUE(wait_until([&] { return relay.deadlock.size() == 1; }));
    // "operation:b" of the second case is missing here, since the record that holds the ill-formed
    // byte is dropped as a whole.
    EXPECT_EQ(drain(relay.pool), Texts{"operation:a"});
    EXPECT_EQ(drain(relay.status), c.statuses);

    std::string report = captured.text();
    // These peers are not bound to a path, so the name after "from " is empty and the line break
    // follows directly. Position 0 also means that nothing else was printed before the report.
    EXPECT_EQ(report.find(RULE + "\nException occurred during processing of request from \n"), 0u) << report;
    EXPECT_NE(report.find("not valid UTF-8"), std::string::npos) << report;
    EXPECT_EQ(report.substr(report.size() - RULE.size() - 1), RULE + "\n") << report;
  }
}

TEST(AgentServer, FailureReportNamesABoundPeer) {
  StderrCapture captured;
  RunningServer relay;
  std::string name = relay.dir / "peer.sock";
  // The second argument binds the peer to a path of its own, which is the name the report has to
  // show.
  Fd peer = connect_raw(relay.path, name);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(send_all(peer, "\xFE"));
  ASSERT_TRUE(wait_closed_by_server(peer));
  // Returns when the connection's handling is over, so the captured text is read only after that.
  relay.server->wait_for_connections();
  EXPECT_NE(captured.text().find("Exception occurred during processing of request from " + name + "\n"),
            std::string::npos)
      << captured.text();
}

TEST(AgentServer, WhiteSpaceOnlyMessageEndsTheConnection) {
  RunningServer relay;
  UDSClient client(relay.path);
  // Between texts, a read of nothing but white space counts as the peer's end, so the server
  // closes although the client has not.
  ASSERT_TRUE(client.write(" \t\r\n"));
  // Until the server has closed, these either join the blank message or wait unread; then writes fail.
  ASSERT_TRUE(wait_until([&] { return !client.write("\n"); }));
  EXPECT_FALSE(client.write("{\"rank\":2}"));
  relay.server->wait_for_connections();
  // Neither the blank message nor the line breaks written after it may turn up as a text in any
  // list.
  EXPECT_EQ(relay.status.size() + relay.pool.size() + relay.deadlock.size(), 0u);
}

// A text longer than a read is no text the relay keeps: dropped whole, counted where its kind is counted and
// said once; the texts after it arrive whole.
TEST(AgentServer, TextLongerThanTheBoundIsDroppedAndCounted) {
  StderrCapture captured;
  RunningServer relay;
  // One and a half times the read size, 1572864 filler bytes against a bound of 1048576, so the
  // text cannot fit however the reads fall.
  const std::string long_status = "{\"msg\":\"" + std::string(RELAY_READ_SIZE + RELAY_READ_SIZE / 2, 's') + "\"}";
  const std::string long_record = "deadlock;stack:" + std::string(RELAY_READ_SIZE + RELAY_READ_SIZE / 2, 'f');
  {
    UDSClient statuses(relay.path);
    // The short status follows with nothing in between, so the server has to find the end of the
    // text it is dropping to keep this one.
    ASSERT_TRUE(statuses.write(long_status + R"({"rank":2})"));
    UDSClient records(relay.path);
    // One record before the long one and one after it: the drop must cost neither neighbour.
    ASSERT_TRUE(records.write("deadlock;rank:1" + long_record + "deadlock;rank:3"));
  }
  ASSERT_TRUE(relay.wait_all_served());
  EXPECT_EQ(drain(relay.status), Texts{R"({"rank":2})"});
  EXPECT_EQ(drain(relay.deadlock), (Texts{";rank:1", ";rank:3"}));
  // Each list counts the loss of its own kind, so a dropped status does not show up in the
  // deadlock count.
  EXPECT_EQ(relay.status.dropped(), 1u);
  EXPECT_EQ(relay.deadlock.dropped(), 1u);
  std::string lines = captured.text();
  EXPECT_NE(lines.find("A relayed text longer than 1048576 bytes was dropped: {\"msg\":\"sss"), std::string::npos)
      << lines.substr(0, 500);
  EXPECT_NE(lines.find("A relayed text longer than 1048576 bytes was dropped: deadlock;stack:fff"),
            std::string::npos)
      << lines.substr(0, 500);
}

TEST(AgentServer, StatusOfOneReadIsKeptWhole) {
  RunningServer relay(100, false);
  Fd peer = connect_raw(relay.path);
  ASSERT_TRUE(peer);
  // Everything must wait in the socket before serving starts, so the first read finds more than it may take.
  int wanted = 16 * 1024 * 1024;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &granted, &length);
  // The kernel may grant less than was asked for, so the size is read back. Below four times the
  // read size the whole message might not fit, and the test would prove nothing.
  if (granted < 4 * static_cast<int>(RELAY_READ_SIZE)) GTEST_SKIP() << "send buffer limited to " << granted;
  // Two brackets and the filler come to exactly RELAY_READ_SIZE, so the status fills a read to its
  // last byte and "operation:tail" is left for a later one.
  const std::string status = "{" + std::string(RELAY_READ_SIZE - 2, 's') + "}";
  const std::string bytes = status + "operation:tail";
  // Nobody reads yet, so a blocking send could hang on a full buffer; MSG_DONTWAIT makes it return
  // short or fail instead, which the assertion reports.
  ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  relay.start();
  // The trace comes after the status in the stream, so once it is stored the status must have been
  // handled too.
  ASSERT_TRUE(wait_until([&] { return relay.pool.size() == 1; }));
  Texts statuses = drain(relay.status);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0] == status);
  EXPECT_EQ(drain(relay.pool), Texts{"operation:tail"});
}

TEST(AgentServer, WaitForConnectionsReturnsOnceTheLastPeerCloses) {
  RunningServer relay;
  // Held by pointer so that reset() can close the connection at a chosen moment while the waiting
  // thread is running.
  auto client = std::make_unique<UDSClient>(relay.path);
  ASSERT_TRUE(client->write("{}"));
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 1; }));
  auto waited = std::async(std::launch::async, [&] { relay.server->wait_for_connections(); });
  // The only text has been handled already, so it is the open connection alone that keeps the wait
  // from returning.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  client.reset();
  EXPECT_EQ(waited.wait_for(testing::DEADLINE), std::future_status::ready);
}

TEST(AgentServer, DestructionWaitsForOpenConnectionsThenDeletesTheSocketFile) {
  TempDir dir;
  std::string path = dir / "server.sock";
  TracePool pool(10);
  TextList status, deadlock;
  auto server = std::make_unique<AgentServer>(path, pool, status, deadlock);
  std::thread serving([&] { server->start(); });
  auto client = std::make_unique<UDSClient>(path);
  ASSERT_TRUE(client->write("operation:1"));
  // Seeing the trace proves that the connection was accepted before stop(), so it is one that the
  // destructor has to wait for.
  ASSERT_TRUE(wait_until([&] { return pool.size() == 1; }));

  server->stop();
  // The serving thread calls start() through the same pointer, so it must have finished before
  // another thread resets it.
  serving.join();
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  // The connection is still served while the server waits for it.
  ASSERT_TRUE(client->write("operation:2"));
  // A second trace arrives after stop() and during destruction: stop() ends the accepting of
  // connections, not the service of those already open.
  ASSERT_TRUE(wait_until([&] { return pool.size() == 2; }));
  client.reset();
  ASSERT_EQ(destroyed.wait_for(testing::DEADLINE), std::future_status::ready);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A stop is remembered rather than lost when nothing is being served yet, so a start() that comes
// late, as with a thread that is slow to begin, does not serve for ever.
TEST(AgentServer, StopBeforeStartMakesStartReturnAtOnce) {
  RunningServer relay(100, false);
  relay.server->stop();
  auto started = std::async(std::launch::async, [&] { relay.server->start(); });
  ASSERT_EQ(started.wait_for(testing::DEADLINE), std::future_status::ready) << "start served after a stop";
}

}  // namespace
}  // namespace corvane
