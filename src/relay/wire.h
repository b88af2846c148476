// The relay's wire format, without sockets or threads: what one read of a relay connection decodes to, and how
// a message is sorted into group traces, deadlock records or a status text, within the containers' bounds.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "relay/message_scan.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"

namespace corvane {

// The most one read of a relay connection takes: a message is what one read gives.
inline constexpr std::size_t RELAY_READ_SIZE = 1048576;

// What one read of a relay connection decodes to.
struct DecodedMessage {
  enum class Kind { Text, Empty, Undecodable };
  Kind kind;
  std::string_view text;       // the ASCII-trimmed bytes; valid UTF-8 when kind is Text
  std::size_t bad_offset = 0;  // for Undecodable: where in the message the first ill-formed byte stands
};
// Trims ASCII white space and checks strict UTF-8.
DecodedMessage decode_message(std::string_view bytes);

// The room the sorting uses, kept by a connection from one read to the next.
struct SortScratch {
  LastPlaces operations;
  LastPlaces deadlocks;
  std::vector<std::string_view> pieces;
};

// Sorts one decoded, trimmed, non-empty relay message: status documents (a leading '{') and texts without either
// word go whole to the status list; the rest is split at "operation" into group traces for the pool, or else at
// "deadlock" into deadlock records for the list. Only what the bounded containers can keep is made.
void handle_message(std::string_view text, SortScratch& scratch, TracePool& buffer, TextList& status_buffer,
                    TextList& deadlock_buffer);

}  // namespace corvane
