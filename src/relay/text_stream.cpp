#include "relay/text_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "startup/shared_names.h"
#include "startup/utf8.h"

namespace corvane {

namespace {

constexpr std::size_t NPOS = std::string_view::npos;
// A word that the last search saw only in part begins at most this far before where that search stopped.
constexpr std::size_t WORD_REACH = std::max(TRACE_WORD.size(), DEADLOCK_WORD.size()) - 1;

bool all_ascii_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_ascii_space);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Follows a JSON text's nesting through [from, to); gives where the text ends (after its last bracket), or NPOS.
// Bytes of multi-byte characters are never brackets or quotes, so the bytes are followed one by one.
template <class State>
std::size_t json_end(std::string_view text, std::size_t from, State& state) {
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (state.in_string) {
      if (state.escaped) {
        state.escaped = false;
      } else if (c == '\\') {
        state.escaped = true;
      } else if (c == '"') {
        state.in_string = false;
      }
      continue;
    }
    if (c == '"') {
      state.in_string = true;
    } else if (c == '{' || c == '[') {
      ++state.depth;
    } else if ((c == '}' || c == ']') && --state.depth == 0) {
      return i + 1;
    }
  }
  return NPOS;
}

}  // namespace

TextStream::TextStream(std::size_t bound) : bound_(bound), buffer_(new char[bound]) {}

std::span<char> TextStream::room() { return {buffer_.get() + size_, bound_ - size_}; }

TextStream::Step TextStream::received(std::size_t count, TextSink& sink) {
  std::size_t old_size = size_;
  size_ += count;
  // Between texts a blank read is the peer's way to end; inside one it is part of the text.
  bool blank = kind_ == Kind::None && all_ascii_space(bytes(old_size, size_));
  if (!check_utf8()) {
    cut(static_cast<std::size_t>(bad_offset_ - consumed_), sink);
    return Step::Undecodable;
  }
  if (blank) {
    finish(sink);
    return Step::Blank;
  }
  cut(size_, sink);
  make_room(sink);
  return Step::More;
}

bool TextStream::awaits_quiet() const { return kind_ == Kind::Records && checked_ == size_; }

void TextStream::quiet(TextSink& sink) {
  if (!awaits_quiet()) return;
  finish(sink);
  compact();
}

TextStream::Step TextStream::ended(TextSink& sink) {
  if (checked_ < size_) {
    // The stream stopped inside a character: the text that holds it is lost, those before it were handed on.
    bad_offset_ = consumed_ + checked_;
    return Step::Undecodable;
  }
  finish(sink);
  compact();
  return Step::More;
}

// Checks what came since the last check. A character that the read cut waits for its other bytes; any other
// ill-formed sequence fails the stream, after the texts that end before it have been handed on.
bool TextStream::check_utf8() {
  std::optional<std::size_t> bad = find_invalid_utf8(bytes(checked_, size_));
  if (!bad) {
    checked_ = size_;
    return true;
  }
  std::size_t at = checked_ + *bad;
  if (unfinished_utf8_tail(bytes(at, size_)) == size_ - at) {
    checked_ = at;
    return true;
  }
  bad_offset_ = consumed_ + at;
  return false;
}

void TextStream::cut(std::size_t limit, TextSink& sink) {
  while (begin_ < limit) {
    if (kind_ == Kind::None) {
      while (begin_ < limit && is_ascii_space(buffer_[begin_])) ++begin_;  // between texts: nobody's
      if (begin_ == limit) return;
      kind_ = buffer_[begin_] == '{' ? Kind::Status : Kind::Records;
      scanned_ = words_scanned_ = begin_;
      json_ = {};
      first_trace_ = first_deadlock_ = NPOS;
    }
    if (kind_ == Kind::Records) return cut_records(limit, sink);
    std::size_t end = json_end(bytes(0, limit), scanned_, json_);
    if (end == NPOS) {
      scanned_ = limit;
      if (skipping_) begin_ = limit;  // nothing of a dropped text is kept
      return;
    }
    if (!skipping_) sink.handle(bytes(begin_, end), false);
    skipping_ = false;
    begin_ = end;
    kind_ = Kind::None;
  }
}

// Records have no end of their own: everything before the last record's word is whole. As in the sorting of one
// text, "deadlock" leads a record only in a text without "operation"; and a text's first record keeps whatever
// stands before its word (the text's head).
void TextStream::cut_records(std::size_t limit, TextSink& sink) {
  std::size_t from = std::max(begin_, words_scanned_ > WORD_REACH ? words_scanned_ - WORD_REACH : 0);
  if (from >= limit) return;
  words_scanned_ = limit;
  std::string_view region = bytes(from, limit);
  if (skipping_) {
    // A dropped record ends where the next word begins; until then only a word's possible start is kept.
    std::size_t next = find_first_word(region);
    if (next == NPOS) {
      begin_ = std::max(begin_, limit > WORD_REACH ? limit - WORD_REACH : 0);
      return;
    }
    skipping_ = false;
    begin_ = from + next;
    region = bytes(begin_, limit);
    from = begin_;
  }
  // Gives false when the text holds no such word yet.
  auto cut_at_last = [&](std::string_view word, std::size_t& first) {
    find_last_places(region, word, 1, places_);
    if (places_.places.empty()) return first != NPOS;
    std::size_t last = from + places_.places.back();
    if (first == NPOS) first = from + region.find(word);
    if (last > first) {
      sink.handle(bytes(begin_, last), true);
      begin_ = first = last;
    }
    return true;
  };
  if (!cut_at_last(TRACE_WORD, first_trace_)) cut_at_last(DEADLOCK_WORD, first_deadlock_);
}

// The text held now is whole (the connection went quiet or ended): handed on unless it was being dropped.
void TextStream::finish(TextSink& sink) {
  if (kind_ != Kind::None && !skipping_) {
    std::string_view text = trim_end(bytes(begin_, size_));
    if (!text.empty()) sink.handle(text, false);
  }
  begin_ = size_;
  kind_ = Kind::None;
  skipping_ = false;
}

void TextStream::make_room(TextSink& sink) {
  compact();
  if (size_ < bound_) return;
  // The unfinished text fills the bound: it is dropped, and its further bytes with it until it ends.
  sink.too_long(bytes(begin_, size_));
  skipping_ = true;
  begin_ = kind_ == Kind::Status ? size_ : size_ - WORD_REACH;
  first_trace_ = first_deadlock_ = NPOS;
  compact();
}

// Moves what is still needed (the unfinished text, and a cut character's bytes) to the buffer's front.
void TextStream::compact() {
  std::size_t keep = std::min(begin_, checked_);
  if (keep == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + keep, size_ - keep);
  auto shift = [keep](std::size_t& position) { position = position >= keep ? position - keep : 0; };
  shift(size_);
  shift(begin_);
  shift(checked_);
  shift(scanned_);
  shift(words_scanned_);
  for (std::size_t* first : {&first_trace_, &first_deadlock_}) {
    if (*first != NPOS) shift(*first);
  }
  consumed_ += keep;
}

}  // namespace corvane
