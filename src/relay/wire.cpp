// The relay's wire format: the split of a message at its words, left to right, made only as far as the bounded
// containers can keep the pieces.
// Its log lines keep the unit name of the relay server, whose lines they have always been.
#define LOG_UNIT "server"

#include "relay/wire.h"

#include <algorithm>
#include <string>

#include "startup/escape.h"
#include "startup/log.h"
#include "startup/shared_names.h"
#include "startup/utf8.h"

namespace corvane {

namespace {

// The pieces of a text between the places of a word (given relative to `whole`, which holds `text`), left to right;
// empty pieces included.
class Pieces {
 public:
  Pieces(std::string_view whole, std::string_view text, const std::vector<std::size_t>& places, std::size_t word_size)
      : text_(text), offset_(static_cast<std::size_t>(text.data() - whole.data())), places_(places),
        word_size_(word_size) {}
  std::size_t count() const { return places_.size() + 1; }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : places_[i - 1] - offset_ + word_size_;
    std::size_t end = i == places_.size() ? text_.size() : places_[i] - offset_;
    return text_.substr(begin, end - begin);
  }
  // The index from which on the last `keep` non-empty pieces stand; with left_out, also how many non-empty pieces
  // lie before it.
  std::size_t first_of_last(std::size_t keep, std::size_t* left_out = nullptr) const {
    std::size_t first = count();
    for (std::size_t kept = 0; first > 0 && kept < keep;) {
      if (!(*this)[--first].empty()) ++kept;
    }
    if (left_out != nullptr) {
      *left_out = 0;
      for (std::size_t i = 0; i < first; ++i) *left_out += !(*this)[i].empty();
    }
    return first;
  }

 private:
  std::string_view text_;
  std::size_t offset_;
  const std::vector<std::size_t>& places_;
  std::size_t word_size_;
};

// The traces of a text trimmed of Unicode white space (the words cannot stand in what the trim removes), split at
// the last places of "operation". Only the last pieces the pool can hold are made into traces: those that newer
// ones of the same message would push straight out of a full pool are never made, nor even looked for.
void handle_group_msg(std::string_view split, const LastPlaces& last, TracePool& buffer, bool debug) {
  Pieces pieces(split, split, last.places, TRACE_WORD.size());
  // When the search stopped early, what stands before its first place is not the text's head but the rest of it.
  std::size_t first = last.complete ? 0 : 1;
  if (debug) {
    for (std::size_t i = first; i < pieces.count(); ++i) {
      if (!pieces[i].empty()) {
        LOG_DEBUG("Recevied trace: [%s]", escape_for_log(std::string(TRACE_WORD).append(pieces[i])));
      }
    }
  }
  // One append for the whole message: a lock per trace cost more than everything else the relay does with it.
  std::vector<std::string_view> traces;
  traces.reserve(std::min(pieces.count(), buffer.capacity()));
  for (std::size_t i = std::max(first, pieces.first_of_last(buffer.capacity())); i < pieces.count(); ++i) {
    if (!pieces[i].empty()) traces.push_back(pieces[i]);
  }
  buffer.append_all(TRACE_WORD, traces);
}

// The records of a text trimmed of Unicode white space, split at every place of "deadlock".
// `records` is room for the pieces, kept by the caller: a read holds up to ten thousand of them.
void handle_deadlock_msg(std::string_view split, const std::vector<std::size_t>& places,
                         std::vector<std::string_view>& records, TextList& deadlock_buffer) {
  Pieces pieces(split, split, places, DEADLOCK_WORD.size());
  if (Logger::instance().enabled(Level::Debug)) {
    for (std::size_t i = 0; i < pieces.count(); ++i) LOG_DEBUG("deadlock_info data: %s", escape_for_log(pieces[i]));
  }
  // One append for the whole message, as for traces; records that the bounded list would push straight out again
  // are counted but never made.
  std::size_t left_out = 0;
  records.clear();
  for (std::size_t i = pieces.first_of_last(deadlock_buffer.capacity(), &left_out); i < pieces.count(); ++i) {
    if (!pieces[i].empty()) records.push_back(pieces[i]);
  }
  deadlock_buffer.append_all(records, left_out);
}

}  // namespace

void handle_message(std::string_view text, SortScratch& scratch, TracePool& buffer, TextList& status_buffer,
                    TextList& deadlock_buffer, bool word_follows) {
  // A status document is sorted by its first character: its task name or error message may hold either word.
  if (!text.empty() && text.front() == '{') {
    status_buffer.append(std::string(text));
    return;
  }
  // Traces first: they are nearly all the relay reads, and their search needs only the message's tail.
  bool debug = Logger::instance().enabled(Level::Debug);
  std::string_view split = trim_unicode_space(text);
  // White space before the next record's word belongs to this text's last piece, as it would in one longer text.
  if (word_follows && !split.empty()) split = text.substr(static_cast<std::size_t>(split.data() - text.data()));
  find_last_places(split, TRACE_WORD, debug ? std::string_view::npos : buffer.capacity(), scratch.operations);
  if (!scratch.operations.places.empty()) {
    handle_group_msg(split, scratch.operations, buffer, debug);
    return;
  }
  find_last_places(split, DEADLOCK_WORD, std::string_view::npos, scratch.deadlocks);
  if (!scratch.deadlocks.places.empty()) {
    handle_deadlock_msg(split, scratch.deadlocks.places, scratch.pieces, deadlock_buffer);
  } else {
    status_buffer.append(std::string(text));
  }
}

}  // namespace corvane
