// The relay server at the edges of what a peer can do: go away in the middle of a long write (an ordinary end:
// whatever had arrived is stored, the other connections are served on), or send a text one byte longer than a
// read takes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_fixture.h"

namespace corvane {
namespace {

using testing::connect_raw;
using testing::drain;
using testing::RunningServer;
using testing::send_all;
using testing::StderrCapture;
using testing::wait_until;

TEST(RelayFault, PeerClosingMidWriteEndsOnlyItsConnectionAndKeepsWhatArrived) {
  StderrCapture captured;
  RunningServer relay;
  Fd other = connect_raw(relay.path);
  Fd leaving = connect_raw(relay.path);
  ASSERT_TRUE(other && leaving);

  // Records far beyond a read, numbered, so that what arrived can be told from what was written.
  std::string text;
  for (int n = 0; text.size() < 4 * RELAY_READ_SIZE; ++n) text += "deadlock;rank:1;n:" + std::to_string(n);
  std::atomic<bool> send_failed{false};
  std::thread writer([&] { send_failed = !send_all(leaving, text); });
  ASSERT_TRUE(wait_until([&] { return relay.deadlock.size() > 0; }));
  // The peer's end goes away with bytes still to write: the writer's send fails, the server reads an end.
  ::shutdown(leaving.get(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(send_failed);

  ASSERT_TRUE(send_all(other, "deadlock;rank:2"));
  other.reset();
  ASSERT_TRUE(relay.wait_all_served()) << "every connection, the one that went away included, has ended";
  std::vector<std::string> records = drain(relay.deadlock);
  // The other connection's record stands among them, wherever its append fell.
  auto others = std::find(records.begin(), records.end(), ";rank:2");
  ASSERT_NE(others, records.end());
  records.erase(others);
  // The records that arrived are the head of what was written, in order; the last as far as it came.
  std::string arrived;
  for (const auto& record : records) arrived += "deadlock" + record;
  EXPECT_LT(arrived.size(), text.size());
  EXPECT_EQ(text.compare(0, arrived.size(), arrived), 0) << "what arrived is the head of the text, unchanged";
  EXPECT_EQ(captured.text(), "") << "a peer's end is no failure";
}

// A text of one mebibyte and one byte, all of it waiting in the socket before serving starts: the first read takes
// exactly a mebibyte and finds no end; the text is dropped and counted, and the one after it arrives whole.
TEST(RelayFault, TextOfOneMebibytePlusOneByteIsDroppedAndCounted) {
  RunningServer relay(100, false);
  Fd peer = connect_raw(relay.path);
  ASSERT_TRUE(peer);
  // Room for the whole text in the socket: forced where the process may (root), asked for otherwise.
  int wanted = 4 * static_cast<int>(RELAY_READ_SIZE);
  if (::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0) {
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &granted, &length);
  if (granted < wanted) GTEST_SKIP() << "send buffer limited to " << granted << " bytes";

  const std::string text = "{" + std::string(RELAY_READ_SIZE - 1, 's') + "}";
  ASSERT_EQ(text.size(), RELAY_READ_SIZE + 1);
  const std::string bytes = text + R"({"rank":2})";
  ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  relay.start();
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 1; }));
  EXPECT_EQ(drain(relay.status), std::vector<std::string>{R"({"rank":2})"});
  EXPECT_EQ(relay.status.dropped(), 1u);
}

}  // namespace
}  // namespace corvane
