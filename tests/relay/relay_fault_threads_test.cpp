// The relay server at the edges of what a peer can do: go away in the middle of a long write (an ordinary end:
// whatever had arrived is stored, the other connections are served on), or send one byte more than a read takes.
#include <gtest/gtest.h>
#include <sys/socket.h>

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

  // A status text far longer than a read, without white space or either word, so each read stores its bytes
  // unchanged in the status list.
  const std::string text = "{" + std::string(16 * RELAY_READ_SIZE, 's');
  std::atomic<bool> send_failed{false};
  std::thread writer([&] { send_failed = !send_all(leaving, text); });
  ASSERT_TRUE(wait_until([&] { return relay.status.size() > 0; }));
  // The peer's end goes away with bytes still to write: the writer's send fails, the server reads an end.
  ::shutdown(leaving.get(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(send_failed);

  ASSERT_TRUE(send_all(other, "deadlock;rank:2"));
  ASSERT_TRUE(wait_until([&] { return relay.deadlock.size() == 1; }));
  other.reset();
  ASSERT_TRUE(relay.wait_all_served()) << "every connection, the one that went away included, has ended";
  std::string arrived;
  for (const auto& piece : drain(relay.status)) arrived += piece;
  EXPECT_FALSE(arrived.empty());
  EXPECT_LT(arrived.size(), text.size());
  EXPECT_EQ(text.compare(0, arrived.size(), arrived), 0) << "what arrived is the head of the text, unchanged";
  EXPECT_EQ(drain(relay.deadlock), std::vector<std::string>{";rank:2"});
  EXPECT_EQ(captured.text(), "") << "a peer's end is no failure";
}

// A text of one mebibyte and one byte, all of it waiting in the socket before serving starts: the first read takes
// exactly a mebibyte, the second the last byte, and the two are sorted apart.
TEST(RelayFault, TextOfOneMebibytePlusOneByteIsReadInTwo) {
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
  ASSERT_EQ(::send(peer.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
  relay.start();
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 2; }));
  EXPECT_EQ(drain(relay.status), (std::vector<std::string>{text.substr(0, RELAY_READ_SIZE), "}"}));
}

}  // namespace
}  // namespace corvane
