// Relay ingest: how many group traces per second the relay server takes in from 1, 8 and 64 connections whose
// writers send back-to-back 100-byte traces as fast as the socket lets them, beside a reader that only reads and
// discards (the physical limit of the socket on this machine).
//
//   relay_ingest_bench [seconds of writing per run, default 2] [one case, e.g. 8 or deadlock-1, for a profiler]
//
// Besides the rates it prints the CPU time the whole process spent per record (writers and reader together),
// which a busy machine disturbs less than the rates.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.h"
#include "startup/unix_socket.h"
#include "startup/fd.h"
#include "support/temp_dir.h"

namespace {

using corvane::Fd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RECORD_SIZE = 100;
constexpr std::size_t WRITE_SIZE = 64 * 1024;

enum class Records { Traces, Deadlocks };

// One write's worth of whole group traces or deadlock records, each exactly RECORD_SIZE bytes.
std::string make_chunk(Records kind) {
  std::string chunk;
  const char* word = kind == Records::Traces ? "operation" : "deadlock";
  for (int seq = 0; chunk.size() + RECORD_SIZE <= WRITE_SIZE; ++seq) {
    char record[RECORD_SIZE + 1];
    std::snprintf(record, sizeof record, "%s:rank=%04d;op=MPI_Send;comm=0x44000000;peer=%04d;tag=%04d;seq=%08d;", word,
                  seq % 64, (seq + 1) % 64, seq % 100, seq);
    std::string text(record);
    text.resize(RECORD_SIZE, 'x');
    chunk += text;
  }
  return chunk;
}

Fd connect_to(const std::string& path) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  corvane::make_unix_address(path, address);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return socket;
}

// Reads every connection of a listening socket on a thread of its own and throws the bytes away.
class NullReader {
 public:
  explicit NullReader(const std::string& path) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address;
    corvane::make_unix_address(path, address);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 5) != 0) {
      std::perror("null reader");
      std::exit(1);
    }
  }
  ~NullReader() {
    for (auto& reader : readers_) reader.join();
  }

  void accept(int connections) {
    acceptor_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        readers_.emplace_back([fd] {
          Fd connection(fd);
          std::unique_ptr<char[]> buffer(new char[corvane::RELAY_READ_SIZE]);
          while (::recv(connection.get(), buffer.get(), corvane::RELAY_READ_SIZE, 0) > 0) {
          }
        });
      }
    });
  }
  void wait_all_read() {
    acceptor_.join();
    for (auto& reader : readers_) reader.join();
    readers_.clear();
  }

 private:
  Fd listener_;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

struct Result {
  double records_per_second;
  double megabytes_per_second;
  double cpu_ns_per_record;  // writers and reader together; steadier than throughput on a busy machine
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writes for the given time on each connection, then waits until the reading side has taken everything in.
template <class WaitAllRead>
Result drive(const std::string& path, int connections, double seconds, Records kind, WaitAllRead wait_all_read) {
  const std::string chunk = make_chunk(kind);
  std::atomic<std::size_t> bytes{0};
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  auto stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> writers;
  for (int i = 0; i < connections; ++i) {
    writers.emplace_back([&] {
      // Bare sends: the writers must cost the same, and as little as possible, beside either reader.
      Fd client = connect_to(path);
      std::size_t written = 0;
      while (Clock::now() < stop_at) {
        ssize_t sent = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        written += static_cast<std::size_t>(sent);
      }
      bytes += written;
    });
  }
  for (auto& writer : writers) writer.join();
  wait_all_read();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double records = static_cast<double>(bytes) / RECORD_SIZE;
  return {records / elapsed, static_cast<double>(bytes) / 1e6 / elapsed, (cpu_seconds() - cpu_start) * 1e9 / records};
}

Result run_null(int connections, double seconds) {
  corvane::testing::TempDir dir;
  std::string path = dir / "null.sock";
  NullReader reader(path);
  reader.accept(connections);
  return drive(path, connections, seconds, Records::Traces, [&] { reader.wait_all_read(); });
}

Result run_relay(int connections, double seconds, Records kind, std::size_t& traces_left) {
  corvane::testing::TempDir dir;
  std::string path = dir / "server.sock";
  corvane::TracePool pool(100);
  // The bounds the local master gives its lists: a minute of the deadlock drain, 16 MiB.
  corvane::TextList status(256 * 60, 16u << 20), deadlock(256 * 60, 16u << 20);
  corvane::AgentServer server(path, pool, status, deadlock);
  std::thread serving([&] { server.start(); });
  Result result = drive(path, connections, seconds, kind, [&] {
    // Connections are accepted in order: once a last blank one has been closed by the server, every earlier one
    // has been accepted and the server's count covers it.
    Fd last = connect_to(path);
    char byte = ' ';
    if (::send(last.get(), &byte, 1, MSG_NOSIGNAL) == 1) {
      while (::recv(last.get(), &byte, 1, 0) > 0) {
      }
    }
    server.wait_for_connections();
  });
  traces_left = kind == Records::Traces ? pool.size() : deadlock.size();
  server.stop();
  serving.join();
  if (status.size() != 0) std::fprintf(stderr, "some reads held neither word\n");
  return result;
}

// The deadlock path without the socket: the records of one full read (1 MiB) sorted into the bounded list by
// `threads` connections at once, the relay's way (handle_message: its search and split, then one append for the
// message into the room of the records it pushes out) and the way the relay first did it (a text made and the
// list's lock taken for each record, given the split for free). Records per second.
struct StoreRates {
  double per_record;
  double per_message;
};

StoreRates compare_deadlock_storing(double seconds, int threads) {
  std::string message;
  const std::string chunk = make_chunk(Records::Deadlocks);
  while (message.size() + chunk.size() <= corvane::RELAY_READ_SIZE) message += chunk;
  std::vector<std::string_view> records;
  for (std::size_t at = 0; (at = message.find("deadlock", at)) != std::string::npos; at += RECORD_SIZE) {
    records.push_back(std::string_view(message).substr(at + 8, RECORD_SIZE - 8));
  }
  auto rate = [&](auto store) {
    corvane::TextList list(256 * 60, 16u << 20);
    std::atomic<std::size_t> stored{0};
    auto start = Clock::now();
    auto stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        while (Clock::now() < stop_at) {
          store(list);
          stored += records.size();
        }
      });
    }
    for (auto& worker : workers) worker.join();
    return static_cast<double>(stored) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  double per_record = rate([&](corvane::TextList& list) {
    for (std::string_view record : records) list.append(std::string(record));
  });
  double per_message = rate([&](corvane::TextList& list) {
    // As a connection does: its room for the split kept from one read to the next.
    thread_local corvane::SortScratch scratch;
    thread_local corvane::TracePool unused(100);
    thread_local corvane::TextList status;
    corvane::handle_message(message, scratch, unused, status, list);
  });
  return {per_record, per_message};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&only](const std::string& name) { return only.empty() || only == name; };
  std::printf("relay ingest, %zu-byte group traces in %zu-byte writes, %.1f s of writing per run\n", RECORD_SIZE,
              WRITE_SIZE, seconds);
  std::printf("%-12s %14s %10s %10s %14s %10s %10s %7s\n", "connections", "null rec/s", "null MB/s", "null cpu",
              "relay rec/s", "relay MB/s", "relay cpu", "ratio");
  for (int connections : {1, 8, 64}) {
    if (!wanted(std::to_string(connections))) continue;
    Result null = run_null(connections, seconds);
    std::size_t traces_left = 0;
    Result relay = run_relay(connections, seconds, Records::Traces, traces_left);
    std::printf("%-12d %14.0f %10.1f %7.0f ns %14.0f %10.1f %7.0f ns %6.0f%%\n", connections, null.records_per_second,
                null.megabytes_per_second, null.cpu_ns_per_record, relay.records_per_second, relay.megabytes_per_second,
                relay.cpu_ns_per_record, 100.0 * relay.records_per_second / null.records_per_second);
    if (traces_left != 100) std::fprintf(stderr, "trace pool holds %zu traces, expected 100\n", traces_left);
  }
  // Deadlock records take the same road into a list of their own (bounded, newest kept), beside the same null
  // reader's figure for the same bytes.
  for (int connections : {1, 8}) {
    if (!wanted("deadlock-" + std::to_string(connections))) continue;
    Result null = run_null(connections, seconds);
    std::size_t records_left = 0;
    Result relay = run_relay(connections, seconds, Records::Deadlocks, records_left);
    std::printf("deadlock-%-3d %14.0f %10.1f %7.0f ns %14.0f %10.1f %7.0f ns %6.0f%%\n", connections,
                null.records_per_second, null.megabytes_per_second, null.cpu_ns_per_record, relay.records_per_second,
                relay.megabytes_per_second, relay.cpu_ns_per_record,
                100.0 * relay.records_per_second / null.records_per_second);
  }
  // The deadlock path before and after it took a message's records under one lock, without the socket.
  for (int threads : {1, 8}) {
    if (!wanted("deadlock-store")) break;
    StoreRates store = compare_deadlock_storing(seconds, threads);
    std::printf("deadlock-store-%-3d %10.0f rec/s one append per record, %10.0f rec/s one per message (%d thread%s)\n",
                threads, store.per_record, store.per_message, threads, threads > 1 ? "s" : "");
  }
  return 0;
}
