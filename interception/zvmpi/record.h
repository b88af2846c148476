// The text of the records the library writes to the relay socket: group traces, which begin with the word
// "operation", and deadlock records, which begin with the word "deadlock". Both are pairs "key:value" joined by ";".
// Keys and values are fixed names and numbers, so neither word can appear anywhere but at the front.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::zvmpi {

// Ranks and tags with a meaning of their own, as records write them; the MPI wrappers translate the MPI library's
// values into these.
inline constexpr int ANY_SOURCE = -1;
inline constexpr int PROC_NULL = -2;
inline constexpr int ANY_TAG = -1;
// The root's own side of a collective on an inter-communicator.
inline constexpr int ROOT = -4;

// What one MPI call did, as far as its record tells. Absent fields give no pair.
struct CallInfo {
  std::string_view call{};          // "MPI_Send"
  std::string_view request_call{};  // for a completion call: the call that started the request ("MPI_Irecv")
  std::optional<int> peer{};        // rank in `comm` of the other side; the destination of a send-receive
  std::optional<int> source{};      // the source of a send-receive
  std::optional<int> tag{};
  std::optional<int> comm{};  // the communicator's small integer handle: 0 is the world, 1 self
  std::optional<int> root{};  // rooted collectives
  std::optional<std::int64_t> bytes{};
  std::optional<int> count{};  // requests completed by a call that has no single peer
  std::optional<int> error{};  // the MPI error code, when not success
  std::int64_t start_us = 0;   // wall clock, microseconds since the epoch: comparable between ranks of a node
  std::int64_t dur_us = 0;
};

// A record being built in a fixed buffer: formatting one costs no allocation on the MPI call's path.
class RecordText {
 public:
  static constexpr std::size_t CAPACITY = 512;

  std::string_view view() const { return {buffer_.data(), size_}; }

  // A bare word, as the leading "deadlock". Every piece is joined to the one before by ";"; a piece that would not
  // fit is left out whole, so a record never ends in half a pair.
  void add_word(std::string_view word);
  void add(std::string_view key, std::string_view value);
  void add(std::string_view key, std::int64_t value);
  // Ranks and tags: the wildcard and null values are written as words.
  void add_rank(std::string_view key, int rank);
  void add_tag(std::string_view key, int tag);

 private:
  void add_piece(std::string_view key, std::string_view value, bool with_colon);

  std::array<char, CAPACITY> buffer_;  // only the first size_ bytes are ever read
  std::size_t size_ = 0;
};

// "operation:MPI_Send;rank:3;peer:4;tag:7;comm:0;bytes:8192;start_us:...;dur_us:..."
RecordText format_trace(int rank, const CallInfo& info);

// "deadlock;rank:0;call:MPI_Recv;peer:1;tag:0;comm:0;waited_s:12". The relay keeps what follows the word deadlock
// and the agent splits it at ";", so the empty first piece is skipped and every other piece is a pair.
RecordText format_deadlock(int rank, const CallInfo& info, std::int64_t waited_s);

// "operation:records_dropped;rank:3;count:17": how many records a full queue or a stuck relay cost.
RecordText format_drop_notice(int rank, std::uint64_t dropped);

}  // namespace corvane::zvmpi
