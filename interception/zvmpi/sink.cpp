/*
 * Moves call records from the application's threads to the relay through one writer thread, which
 * owns both sockets while it runs. run() repeats a round: wait for the period, a deadlock record
 * or a stop, gather from the rings, format, then send deadlocks, traces and a drop notice in that
 * order. mutex_ guards the deadlock queue, the unreported drop count and the stop flag; the rings
 * are read without it. stop() sets a deadline that also bounds a round under way, and joins the
 * writer before it closes the sockets.
 */
#include "zvmpi/sink.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "zvmpi/quiet_thread.h"

namespace corvane::zvmpi {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds CONNECT_RETRY{20};

// A ring long enough that the writer, taking a round's newest records, is not lapped while it copies them.
std::size_t ring_slots(const SinkOptions& options) {
  // SEND_ALL is the largest size_t, so it is handled before the doubling below could wrap. With
  // the default options a ring gets min(8192, max(200, 256)) = 256 slots.
  if (options.traces_per_round == SinkOptions::SEND_ALL) return options.capacity_records;
  return std::min(options.capacity_records, std::max<std::size_t>(2 * options.traces_per_round, 256));
}

}  // namespace

RecordSink::RecordSink(std::string path, Connection connection, int rank, SinkOptions options)
    : path_(std::move(path)),
      rank_(rank),
      options_(options),
      socket_(std::move(connection.socket)),
      rings_([slots = ring_slots(options)] { return std::make_unique<TraceRing>(slots); }) {
  if (connection.status == ConnectStatus::Failed) {
    accepting_ = false;
    return;
  }
  // Started last, since run() uses the other members from its own thread at once.
  writer_ = start_quiet_thread("zvmpi-writer", [this] { run(); });
  if (!writer_) accepting_ = false;
}

RecordSink::~RecordSink() { stop(std::chrono::milliseconds(0)); }

void RecordSink::push_deadlock(std::string_view record) {
  if (!accepting_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    deadlocks_.emplace_back(record);
  }
  wake_.notify_one();
}

void RecordSink::stop(std::chrono::milliseconds flush_budget) {
  accepting_ = false;
  {
    std::lock_guard lock(mutex_);
    // A later call, such as the destructor's after an explicit stop, ends here, so the first
    // budget stands.
    if (stopping_) return;
    stopping_ = true;
    stop_deadline_ = (Steady::now() + flush_budget).time_since_epoch().count();
  }
  wake_.notify_one();
  // The writer uses both sockets without a lock, so they are closed only once it has ended.
  if (writer_ && writer_->joinable()) writer_->join();
  socket_.reset();
  deadlock_socket_.reset();
}

// Takes no lock: a thread that held mutex_ at the fork does not exist in the child and would never
// release it. Closing here ends only the child's descriptors; the parent's stay open.
void RecordSink::abandon_after_fork() {
  accepting_ = false;
  for (Fd* socket : {&socket_, &deadlock_socket_}) {
    int fd = socket->release();
    if (fd >= 0) ::close(fd);
  }
}

bool RecordSink::connect_with_retry() {
  Deadline give_up = Steady::now() + options_.connect_timeout;
  while (Steady::now() < give_up) {
    {
      std::unique_lock lock(mutex_);
      // The wait comes before the attempt because the relay was already tried just before the
      // writer started. A stop ends the wait early.
      if (wake_.wait_for(lock, CONNECT_RETRY, [this] { return stopping_; })) return false;
    }
    Connection connection = connect_relay(path_);
    if (connection.status == ConnectStatus::Connected) {
      socket_ = std::move(connection.socket);
      return true;
    }
    if (connection.status == ConnectStatus::Failed) return false;
  }
  return false;
}

void RecordSink::run() {
  if (!socket_ && !connect_with_retry()) return go_dead();
  std::vector<RawTrace> calls;
  std::vector<RawTrace> taken;
  std::string batch;
  std::vector<std::uint32_t> ends;
  std::vector<std::string> deadlocks;
  for (;;) {
    bool stopping = false;
    Deadline round_deadline;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, options_.flush_period, [this] { return stopping_ || !deadlocks_.empty(); });
      // The swap empties the queue under the lock, so push_deadlock never has to wait for a send.
      deadlocks.swap(deadlocks_);
      stopping = stopping_;
      round_deadline = Steady::now() + options_.send_timeout;
    }
    take_round(calls, taken);
    std::uint64_t drops = 0;
    {
      // Read after take_round, so that the notice covers this round's ring losses. Drops counted
      // during the sends below are left for the next round.
      std::lock_guard lock(mutex_);
      drops = std::exchange(unreported_drops_, 0);
    }
    format_traces(calls, batch, ends);
    // Computed anew at each call, so that a stop() during the round can pull the deadline in.
    DeadlineSource deadline = [this, round_deadline] { return bounded(round_deadline); };
    deliver_deadlocks(deadlocks, deadline);
    bool alive = deliver_traces(batch, ends, deadline);
    if (alive && drops > 0) {
      RecordText notice = format_drop_notice(rank_, drops);
      alive = send_before(socket_.get(), notice.view(), deadline) != SendStatus::Broken;
    }
    bool nothing_sent = calls.empty() && deadlocks.empty() && drops == 0;
    calls.clear();
    batch.clear();
    ends.clear();
    deadlocks.clear();
    if (!alive) return go_dead();
    // A stop ends the loop only after a round that found nothing or once the time is up; even with
    // a zero budget one last round is made.
    if (stopping && (nothing_sent || Steady::now() >= deadline())) return;
  }
}

void RecordSink::take_round(std::vector<RawTrace>& calls, std::vector<RawTrace>& taken) {
  TickScale& scale = TickScale::process();
  std::uint64_t pushed = 0;
  std::uint64_t read = 0;
  taken.clear();
  rings_.for_each([&](TraceRing& ring) {
    TraceRing::Taken round = ring.take(options_.traces_per_round, taken);
    pushed += round.pushed;
    read += round.read;
  });
  // The rings' records interleaved by when each call ended, as one queue would have held them; records of one
  // thread keep their order.
  struct Ended {
    std::int64_t at;
    std::size_t index;
  };
  std::vector<Ended> order;
  order.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const RawTrace& raw = taken[i];
    order.push_back({scale.steady_ns(raw.end), i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Ended& a, const Ended& b) { return a.at < b.at; });
  // The order is ascending, so the newest are at the end: of 250 records with a limit of 100,
  // positions 150 to 249 go out, oldest first.
  std::size_t keep = std::min<std::size_t>(order.size(), options_.traces_per_round);
  for (std::size_t i = order.size() - keep; i < order.size(); ++i) calls.push_back(taken[order[i].index]);
  // Lost: what a round sends, less what the rings still had of it.
  std::uint64_t wanted = std::min<std::uint64_t>(pushed, options_.traces_per_round);
  // With a limit of 100, 300 pushed and 100 read is no loss, while 300 pushed and 90 read counts
  // 10.
  if (wanted > read) count_drops(wanted - read);
}

void RecordSink::format_traces(const std::vector<RawTrace>& calls, std::string& batch,
                               std::vector<std::uint32_t>& ends) const {
  // Read once for the whole batch: the two clocks move apart far too slowly to matter within one period.
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  auto steady = Steady::now().time_since_epoch();
  // Added to a steady time, this gives wall time: with wall at 1000000 us and steady at 400000 us
  // the offset is 600000, and a call begun at steady 399000 us is stamped 999000.
  std::int64_t offset_us = std::chrono::duration_cast<std::chrono::microseconds>(wall - steady).count();
  TickScale& scale = TickScale::process();
  for (const RawTrace& raw : calls) {
    CallInfo call = raw.info;
    call.start_us = scale.steady_ns(raw.start) / 1000 + offset_us;
    call.dur_us = scale.nanoseconds(raw.start, raw.end) / 1000;
    batch += format_trace(rank_, call).view();
    // The end offset of each record, running on through the batch: records of 300 and 250 bytes
    // give 300 and 550.
    ends.push_back(static_cast<std::uint32_t>(batch.size()));
  }
}

Deadline RecordSink::bounded(Deadline deadline) const {
  // stop_deadline_ holds the largest value until stop() sets it, so before that the round's own
  // deadline wins.
  return std::min(deadline, Deadline(Deadline::duration(stop_deadline_.load())));
}

bool RecordSink::connect_deadlock_socket(const DeadlineSource& deadline) {
  while (!deadlock_socket_) {
    // Tried before the deadline is looked at, so even a late call makes one attempt.
    Connection connection = connect_relay(path_);
    if (connection.status == ConnectStatus::Connected) {
      deadlock_socket_ = std::move(connection.socket);
    } else if (connection.status == ConnectStatus::Failed || Steady::now() >= deadline()) {
      return false;
    } else {
      std::this_thread::sleep_for(CONNECT_RETRY);  // busy: the relay's backlog is full for now
    }
  }
  return true;
}

// A relay that lost only the deadlock connection may still read the traces: that connection is dropped and made
// again for the next record, and the trace connection goes on.
void RecordSink::deliver_deadlocks(const std::vector<std::string>& records, const DeadlineSource& deadline) {
  for (const auto& record : records) {
    if (!connect_deadlock_socket(deadline)) {
      count_drops(1);
      continue;
    }
    switch (send_before(deadlock_socket_.get(), record, deadline)) {
      case SendStatus::Sent:
        break;
      case SendStatus::TimedOut:
        count_drops(1);
        break;
      case SendStatus::Broken:
        count_drops(1);
        deadlock_socket_.reset();
        break;
    }
  }
}

bool RecordSink::deliver_traces(std::string_view batch, const std::vector<std::uint32_t>& ends,
                                const DeadlineSource& deadline) {
  std::size_t unsent = ends.size();
  for (const Chunk& chunk : split_into_chunks(batch, ends, options_.chunk_bytes)) {
    switch (send_before(socket_.get(), chunk.bytes, deadline)) {
      case SendStatus::Sent:
        unsent -= chunk.records;
        break;
      case SendStatus::TimedOut:
        // Gives up the timed-out chunk and those after it: with chunks of 60 and 40 records, a
        // timeout on the second counts 40. The connection is still taken as alive.
        count_drops(unsent);
        return true;
      case SendStatus::Broken:
        return false;
    }
  }
  return true;
}

// Must be called without mutex_ held, as it takes it. The total only grows, for dropped(); the
// other count is reset each time the writer picks it up for a notice.
void RecordSink::count_drops(std::uint64_t records) {
  dropped_total_.fetch_add(records, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  unreported_drops_ += records;
}

void RecordSink::go_dead() {
  accepting_ = false;
  std::uint64_t unread = 0;
  rings_.for_each([&](TraceRing& ring) { unread += ring.unread(); });
  std::lock_guard lock(mutex_);
  // Added directly, since count_drops would lock mutex_ again. Unread traces count only up to one
  // round's limit: 250 unread with a limit of 100 add 100.
  dropped_total_.fetch_add(std::min<std::uint64_t>(unread, options_.traces_per_round) + deadlocks_.size(),
                           std::memory_order_relaxed);
  deadlocks_.clear();
}

// With ends 10, 25, 40, 70 and chunk_bytes 30, the chunks are 25 bytes (two records), 15 and 30.
// They are views into batch, which must stay unchanged while they are used.
std::vector<Chunk> split_into_chunks(std::string_view batch, const std::vector<std::uint32_t>& ends,
                                     std::size_t chunk_bytes) {
  std::vector<Chunk> chunks;
  std::size_t start = 0;  // where the next chunk begins in batch
  std::size_t next = 0;   // its first record
  while (next < ends.size()) {
    // The first record is taken whatever its size, so each pass moves on and an oversized record
    // goes alone.
    std::size_t last = next;
    while (last + 1 < ends.size() && ends[last + 1] - start <= chunk_bytes) ++last;
    chunks.push_back({batch.substr(start, ends[last] - start), last + 1 - next});
    start = ends[last];
    next = last + 1;
  }
  return chunks;
}

std::unique_ptr<RecordSink> open_sink(const std::string& path, int rank, SinkOptions options) {
  Connection connection = connect_relay(path);
  // A busy relay is accepted here, since the writer goes on trying to connect.
  if (connection.status == ConnectStatus::Failed) return nullptr;
  auto sink = std::make_unique<RecordSink>(path, std::move(connection), rank, options);
  if (!sink->running()) return nullptr;
  return sink;
}

}  // namespace corvane::zvmpi
