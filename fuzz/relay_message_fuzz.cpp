// Fuzzes what the relay does with the bytes of one read: the ASCII trim, the strict UTF-8 decoding, the sorting
// into trace pool, deadlock list or status list, and the splits. Nothing of a decoded message may be lost or
// invented: the stored pieces put back together give the message again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "relay/wire.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"
#include "startup/utf8.h"

namespace {

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";

std::string without(std::string_view text, std::string_view word) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t found = text.find(word, pos);
    out.append(text.substr(pos, found == std::string_view::npos ? std::string_view::npos : found - pos));
    if (found == std::string_view::npos) return out;
    pos = found + word.size();
  }
}

void check_decoding(std::string_view bytes, const corvane::DecodedMessage& message) {
  using Kind = corvane::DecodedMessage::Kind;
  std::string_view trimmed = corvane::trim_ascii_space(bytes);
  switch (message.kind) {
    case Kind::Empty:
      FUZZ_CHECK(trimmed.empty());
      break;
    case Kind::Undecodable:
      FUZZ_CHECK(!corvane::is_valid_utf8(trimmed));
      FUZZ_CHECK(message.bad_offset < bytes.size());
      FUZZ_CHECK(static_cast<unsigned char>(bytes[message.bad_offset]) >= 0x80);
      break;
    case Kind::Text:
      FUZZ_CHECK(message.text == trimmed);
      FUZZ_CHECK(!trimmed.empty());
      FUZZ_CHECK(corvane::is_valid_utf8(trimmed));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = corvane::fuzzing::as_text(data, size);
  corvane::DecodedMessage message = corvane::decode_message(bytes);
  check_decoding(bytes, message);
  if (message.kind != corvane::DecodedMessage::Kind::Text) return 0;

  // Room for every piece, so that the pool's own dropping of the oldest cannot hide a lost trace.
  corvane::TracePool pool(message.text.size() + 1);
  corvane::TextList status;
  corvane::TextList deadlock;
  corvane::SortScratch scratch;
  corvane::handle_message(message.text, scratch, pool, status, deadlock);
  std::size_t containers_used = (pool.size() > 0) + (status.size() > 0) + (deadlock.size() > 0);
  FUZZ_CHECK(containers_used <= 1);

  if (status.size() > 0) {
    FUZZ_CHECK(status.size() == 1);
    FUZZ_CHECK(*status.take_newest() == message.text);
    return 0;
  }
  std::string_view split = corvane::trim_unicode_space(message.text);
  if (message.text.front() != '{' && message.text.find(OPERATION) != std::string_view::npos) {
    // Every trace carries the word in front, and nothing but the words went missing (pieces are compared as
    // they stand: two of them put together may spell the word again).
    std::string joined;
    while (pool.size() > 0) {
      std::string trace = pool.pop();
      FUZZ_CHECK(trace.starts_with(OPERATION) && trace.size() > OPERATION.size());
      joined.append(trace.substr(OPERATION.size()));
    }
    FUZZ_CHECK(joined == without(split, OPERATION));
    return 0;
  }
  FUZZ_CHECK(pool.size() == 0);
  // A deadlock split: the records, newest taken first, are the non-empty pieces between the words.
  std::string joined;
  while (auto record = deadlock.take_newest()) {
    FUZZ_CHECK(!record->empty());
    joined.insert(0, *record);
  }
  FUZZ_CHECK(joined == without(split, DEADLOCK));
  return 0;
}
