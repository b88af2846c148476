// The relay's wire format, without sockets or threads: how a whole text of a relay connection (relay/text_stream
// cuts them) is sorted into group traces, deadlock records or a status text, within the containers' bounds.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "relay/message_scan.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"

namespace corvane {

// The most one read of a relay connection takes, and the longest text the relay keeps.
inline constexpr std::size_t RELAY_READ_SIZE = 1048576;

// The room the sorting uses, kept by a connection from one read to the next.
struct SortScratch {
  LastPlaces operations;
  LastPlaces deadlocks;
  std::vector<std::string_view> pieces;
};

// Sorts one decoded, trimmed, non-empty relay message: status documents (a leading '{') and texts without either
// word go whole to the status list; the rest is split at "operation" into group traces for the pool, or else at
// "deadlock" into deadlock records for the list. Only what the bounded containers can keep is made. When
// word_follows, the stream goes on with the next record's word right after the text, so its end is not trimmed.
void handle_message(std::string_view text, SortScratch& scratch, TracePool& buffer, TextList& status_buffer,
                    TextList& deadlock_buffer, bool word_follows = false);

}  // namespace corvane
