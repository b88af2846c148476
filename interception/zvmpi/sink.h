// The way from the MPI calls to the relay socket. A call only stores what it did in its thread's ring (no lock, no
// allocation, no text); a writer thread of the sink's own takes the newest records of every ring once a period,
// turns them into text and sends them, in chunks of whole records. Records that a ring lost before the writer came
// by, or that a relay that stopped reading cost, are counted, and the count is sent on as a record of its own.
// Deadlock records go on a second connection of their own, opened at the first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zvmpi/per_thread.h"
#include "zvmpi/record.h"
#include "zvmpi/relay_socket.h"
#include "zvmpi/ticks.h"
#include "zvmpi/trace_ring.h"

namespace corvane::zvmpi {

struct SinkOptions {
  // Per thread: how many of its records wait for the writer at most. When only a round's newest records go out,
  // a ring needs no more than twice those (at least 256), and holds the smaller of the two.
  std::size_t capacity_records = 8192;
  // Well below the socket's send buffer, so that one send is one read for the relay and no record is cut in two.
  std::size_t chunk_bytes = 32 * 1024;
  std::chrono::milliseconds flush_period{100};
  // Of the traces gathered in one period, only the newest this many go out. The local master keeps the node's 100
  // newest traces in its pool: the older ones of a round would be pushed out there by the newer ones that follow
  // them on the same connection, so formatting, sending and scanning them was the node's work for nothing. What
  // is left out is not a loss and is not counted as dropped. SEND_ALL sends every trace.
  static constexpr std::size_t SEND_ALL = static_cast<std::size_t>(-1);
  std::size_t traces_per_round = 100;
  std::chrono::milliseconds send_timeout{5000};
  std::chrono::milliseconds connect_timeout{10000};
};

class RecordSink {
 public:
  // Takes a connection made or found busy by connect_relay and starts the writer, which retries a busy one.
  RecordSink(std::string path, Connection connection, int rank, SinkOptions options);
  ~RecordSink();  // stop() with no time for a flush
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Whether the writer thread could be started; a sink without one accepts nothing.
  bool running() const { return writer_.has_value(); }

  // False when the sink takes nothing more (relay gone, or stopped). A record taken may still be lost when its
  // thread's ring laps the writer; the writer counts it then. The call's times are two ticks of the call path's
  // clock, which the writer turns into wall-clock time: the call reads no other clock.
  [[gnu::always_inline]] inline bool push_trace(const CallInfo& call, Ticks start, Ticks end) {
    if (!accepting_.load(std::memory_order_relaxed)) return false;
    TraceRing* ring = rings_.local();
    if (ring == nullptr) [[unlikely]] {
      count_drops(1);
      return false;
    }
    ring->push(call, start, end);
    return true;
  }
  // Deadlock records are rare (one per stuck call) and are what a user waits for: they do not count against the
  // buffer and go out on a connection that carries nothing else, so that no read of the relay ever holds a
  // deadlock record together with a group trace, however far the relay lags.
  void push_deadlock(std::string_view record);

  // Sends what is waiting, within the budget, then ends the writer and closes the socket. Call once.
  void stop(std::chrono::milliseconds flush_budget);

  // In the child of a fork: the writer does not exist there. Closes the child's copy of the socket, which would
  // otherwise hold the relay connection open, and accepts nothing more. The sink must then never be destroyed.
  void abandon_after_fork();

  std::uint64_t dropped() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  void run();
  bool connect_with_retry();
  // The deadlock connection, made at the first record and kept; false when the relay cannot be reached in time.
  bool connect_deadlock_socket(const DeadlineSource& deadline);
  // The newest records of every ring since the last round, at most traces_per_round, oldest first; counts what the
  // rings lost of what would have been sent.
  void take_round(std::vector<RawTrace>& calls, std::vector<RawTrace>& taken);
  // The calls as records one after the other in batch.
  void format_traces(const std::vector<RawTrace>& calls, std::string& batch, std::vector<std::uint32_t>& ends) const;
  // Each record that does not reach the relay is counted as dropped; the trace connection is not touched.
  void deliver_deadlocks(const std::vector<std::string>& records, const DeadlineSource& deadline);
  bool deliver_traces(std::string_view batch, const std::vector<std::uint32_t>& ends, const DeadlineSource& deadline);
  // The deadline of a send begun before stop(): stop's own, when that comes sooner.
  Deadline bounded(Deadline deadline) const;
  void count_drops(std::uint64_t records);
  void go_dead();

  const std::string path_;
  const int rank_;
  const SinkOptions options_;
  Fd socket_;           // the writer's alone while it runs
  Fd deadlock_socket_;  // the same

  PerThread<TraceRing> rings_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> deadlocks_;
  std::uint64_t unreported_drops_ = 0;
  bool stopping_ = false;
  std::atomic<Deadline::rep> stop_deadline_{Deadline::max().time_since_epoch().count()};

  std::atomic<bool> accepting_{true};
  std::atomic<std::uint64_t> dropped_total_{0};
  std::optional<std::thread> writer_;
};

// A run of whole records to go out in one send.
struct Chunk {
  std::string_view bytes;
  std::size_t records;
};

// Cuts records lying one after the other in batch (each ending at the offset in ends) into chunks of at most
// chunk_bytes, each a run of whole records; a record longer than chunk_bytes makes a chunk of its own.
std::vector<Chunk> split_into_chunks(std::string_view batch, const std::vector<std::uint32_t>& ends,
                                     std::size_t chunk_bytes);

// connect_relay and a sink on it; nothing when nobody listens at path or no thread can be made.
std::unique_ptr<RecordSink> open_sink(const std::string& path, int rank, SinkOptions options = {});

}  // namespace corvane::zvmpi
