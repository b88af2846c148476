/*
 * Builds the relay's records as text in a fixed buffer. The three format functions each append
 * pairs in a set order to a fresh RecordText, and every append ends in add_piece, the one place
 * that checks for room and writes the separators. Optional fields that are absent are skipped, so
 * a record's length depends on the call it describes.
 */
#include "zvmpi/record.h"

#include <charconv>
#include <cstring>

#include "startup/shared_names.h"

namespace corvane::zvmpi {

void RecordText::add_piece(std::string_view key, std::string_view value, bool with_colon) {
  // Separators count towards the length: with size_ at 505, "tag:7" needs 1 + 3 + 1 + 1 = 6 bytes
  // and fits. A piece that is refused leaves the record unchanged, so a shorter one after it may
  // still go in.
  std::size_t needed = (size_ > 0 ? 1 : 0) + key.size() + (with_colon ? 1 : 0) + value.size();
  if (size_ + needed > CAPACITY) return;
  char* out = buffer_.data() + size_;
  if (size_ > 0) *out++ = PAIR_SEPARATOR;
  // Empty views may hold no pointer at all, which memcpy must not be given.
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  if (with_colon) *out++ = KEY_SEPARATOR;
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  size_ += needed;
}

void RecordText::add_word(std::string_view word) { add_piece(word, {}, false); }

void RecordText::add(std::string_view key, std::string_view value) { add_piece(key, value, true); }

void RecordText::add(std::string_view key, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room here and its error code is not read.
  std::array<char, 24> digits;
  auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  add(key, std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

void RecordText::add_rank(std::string_view key, int rank) {
  if (rank == ANY_SOURCE) return add(key, "any");
  if (rank == PROC_NULL) return add(key, "none");
  add(key, std::int64_t{rank});
}

// Apart from add_rank because the special values differ: -2 is "none" as a rank but a plain number
// as a tag.
void RecordText::add_tag(std::string_view key, int tag) {
  if (tag == ANY_TAG) return add(key, "any");
  add(key, std::int64_t{tag});
}

namespace {

// The pairs both kinds of record share, in the order a reader expects them.
void add_common(RecordText& text, const CallInfo& info) {
  if (!info.request_call.empty()) text.add(record_key::REQUEST, info.request_call);
  if (info.peer) text.add_rank(record_key::PEER, *info.peer);
  if (info.source) text.add_rank(record_key::SOURCE, *info.source);
  if (info.tag) text.add_tag(record_key::TAG, *info.tag);
  if (info.comm) text.add(record_key::COMM, std::int64_t{*info.comm});
  if (info.root) text.add(record_key::ROOT, std::int64_t{*info.root});
}

}  // namespace

RecordText format_trace(int rank, const CallInfo& info) {
  RecordText text;
  // The leading word is itself a key here, with the call as its value; a deadlock record has a
  // bare word and names the call in a pair.
  text.add(TRACE_WORD, info.call);
  text.add(record_key::RANK, std::int64_t{rank});
  add_common(text, info);
  if (info.bytes) text.add(record_key::BYTES, *info.bytes);
  if (info.count) text.add(record_key::COUNT, std::int64_t{*info.count});
  if (info.error) text.add(record_key::ERROR_CODE, std::int64_t{*info.error});
  text.add(record_key::START_US, info.start_us);
  text.add(record_key::DUR_US, info.dur_us);
  return text;
}

RecordText format_deadlock(int rank, const CallInfo& info, std::int64_t waited_s) {
  RecordText text;
  text.add_word(DEADLOCK_WORD);
  text.add(record_key::RANK, std::int64_t{rank});
  text.add(record_key::CALL, info.call);
  add_common(text, info);
  text.add(record_key::WAITED_S, waited_s);
  return text;
}

RecordText format_drop_notice(int rank, std::uint64_t dropped) {
  RecordText text;
  text.add(TRACE_WORD, RECORDS_DROPPED_CALL);
  text.add(record_key::RANK, std::int64_t{rank});
  text.add(record_key::COUNT, static_cast<std::int64_t>(dropped));
  return text;
}

}  // namespace corvane::zvmpi
