// The relay under load: many peers at once, many concurrent writers, one long writer. Run under ThreadSanitizer and
// LeakSanitizer by the test command.
//
// Counting survives read boundaries: a read may merge writes of one connection or cut one, and the relay completes
// what a read cut. The connections end when their writers are done, which ends their last record; the relay's
// quiet is made longer than any pause of a writer here, so that none is taken for the end of a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_fixture.h"
#include "relay/server.h"
#include "relay/uds_client.h"

namespace corvane {
namespace {

using testing::drain;
using testing::RunningServer;
using testing::wait_until;

enum class Kind { Status, Deadlock, Trace };

std::string record(Kind kind, int writer, int n) {
  std::string fields = "w=" + std::to_string(writer) + ";n=" + std::to_string(n) + ";";
  switch (kind) {
    case Kind::Status:
      return "{\"w\":" + std::to_string(writer) + ",\"n\":" + std::to_string(n) + "}";
    case Kind::Deadlock:
      return "deadlock:" + fields;
    case Kind::Trace:
      return "operation:" + fields;
  }
  return {};
}

// Writes count records, batch of them per write, on a connection of its own. False when a write failed.
bool write_records(const std::string& path, Kind kind, int writer, int count, int batch) {
  UDSClient client(path);
  for (int n = 0; n < count; n += batch) {
    std::string text;
    for (int i = n; i < std::min(count, n + batch); ++i) text += record(kind, writer, i);
    if (!client.write(text)) return false;
  }
  return true;
}

// Record numbers per writer, in the order the list holds them. Deadlock pieces look like ":w=W;n=N;".
std::vector<std::vector<int>> deadlock_numbers(const std::vector<std::string>& pieces, int writers) {
  std::vector<std::vector<int>> numbers(static_cast<std::size_t>(writers));
  for (const auto& piece : pieces) {
    int w = -1, n = -1;
    if (std::sscanf(piece.c_str(), ":w=%d;n=%d;", &w, &n) != 2 || w < 0 || w >= writers) {
      ADD_FAILURE() << "malformed deadlock record: " << piece;
      continue;
    }
    numbers[static_cast<std::size_t>(w)].push_back(n);
  }
  return numbers;
}

// Status texts may hold several documents of one writer back to back.
std::vector<std::vector<int>> status_numbers(const std::vector<std::string>& texts, int writers) {
  std::vector<std::vector<int>> numbers(static_cast<std::size_t>(writers));
  for (const auto& text : texts) {
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
      int w = -1, n = -1;
      if (std::sscanf(text.c_str() + open, "{\"w\":%d,\"n\":%d}", &w, &n) != 2 || w < 0 || w >= writers) {
        ADD_FAILURE() << "malformed status text: " << text.substr(open, 40);
        break;
      }
      numbers[static_cast<std::size_t>(w)].push_back(n);
    }
  }
  return numbers;
}

void expect_all_in_order(const std::vector<int>& numbers, int count, int writer) {
  SCOPED_TRACE("writer " + std::to_string(writer));
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) ASSERT_EQ(numbers[static_cast<std::size_t>(n)], n);
}

TEST(RelayStress, ServesManyPeersConnectedAtOnce) {
  constexpr int PEERS = 128;
  RunningServer relay;
  std::vector<std::unique_ptr<UDSClient>> peers;
  for (int i = 0; i < PEERS; ++i) peers.push_back(std::make_unique<UDSClient>(relay.path));
  for (int i = 0; i < PEERS; ++i) ASSERT_TRUE(peers[static_cast<std::size_t>(i)]->write(record(Kind::Status, i, 0)));
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == PEERS; }));
  auto numbers = status_numbers(drain(relay.status), PEERS);
  for (int i = 0; i < PEERS; ++i) expect_all_in_order(numbers[static_cast<std::size_t>(i)], 1, i);
  peers.clear();
  relay.server->wait_for_connections();
}

TEST(RelayStress, ConcurrentWritersLoseNoStatusOrDeadlockRecord) {
  constexpr int WRITERS = 64;
  constexpr int RECORDS = 10000;
  constexpr int BATCH = 10;
  RunningServer relay(100, true, MAX_RELAY_CONNECTIONS, std::chrono::milliseconds(testing::DEADLINE));
  auto kind_of = [](int w) { return static_cast<Kind>(w % 3); };

  // A taker like the report loop: pops traces while they arrive and watches the bound.
  std::atomic<bool> writing{true};
  std::atomic<bool> over_capacity{false};
  std::atomic<bool> malformed_trace{false};
  std::thread taker([&] {
    while (writing) {
      if (relay.pool.size() > 100) over_capacity = true;
      if (relay.pool.size() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      std::string trace = relay.pool.pop().value_or("");
      if (trace.rfind("operation:w=", 0) != 0 || trace.back() != ';') malformed_trace = true;
    }
  });

  std::atomic<int> failed_writers{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      if (!write_records(relay.path, kind_of(w), w, RECORDS, BATCH)) ++failed_writers;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(relay.wait_all_served());
  writing = false;
  taker.join();

  EXPECT_EQ(failed_writers, 0);
  EXPECT_FALSE(over_capacity);
  EXPECT_FALSE(malformed_trace);
  EXPECT_LE(relay.pool.size(), 100u);
  auto deadlocks = deadlock_numbers(drain(relay.deadlock), WRITERS);
  auto statuses = status_numbers(drain(relay.status), WRITERS);
  for (int w = 0; w < WRITERS; ++w) {
    auto index = static_cast<std::size_t>(w);
    switch (kind_of(w)) {
      case Kind::Status:
        expect_all_in_order(statuses[index], RECORDS, w);
        break;
      case Kind::Deadlock:
        expect_all_in_order(deadlocks[index], RECORDS, w);
        break;
      case Kind::Trace:
        EXPECT_TRUE(statuses[index].empty() && deadlocks[index].empty()) << "traces of writer " << w << " missorted";
        break;
    }
  }
}

// Under LeakSanitizer: a connection that lives through many messages of every kind leaves nothing behind.
TEST(RelayStress, LongWriterOfEveryKind) {
  constexpr int RECORDS = 100000;
  constexpr int BATCH = 5;
  RunningServer relay(100, true, MAX_RELAY_CONNECTIONS, std::chrono::milliseconds(testing::DEADLINE));
  std::vector<std::thread> writers;
  for (Kind kind : {Kind::Status, Kind::Deadlock, Kind::Trace}) {
    writers.emplace_back(
        [&relay, kind] { EXPECT_TRUE(write_records(relay.path, kind, static_cast<int>(kind), RECORDS, BATCH)); });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(relay.wait_all_served());
  expect_all_in_order(status_numbers(drain(relay.status), 3)[0], RECORDS, 0);
  expect_all_in_order(deadlock_numbers(drain(relay.deadlock), 3)[1], RECORDS, 1);
  auto traces = drain(relay.pool);
  ASSERT_EQ(traces.size(), 100u);
  EXPECT_EQ(traces.back(), record(Kind::Trace, 2, RECORDS - 1));
}

}  // namespace
}  // namespace corvane
