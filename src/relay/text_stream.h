// A relay connection's bytes cut into whole texts. The wire has no framing and a read may stop anywhere, so what a
// read leaves unfinished waits for the next reads of the connection: a status is one JSON text, a record runs to
// where the next record's word begins, or to the connection's quiet or end. Without sockets: the server reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "relay/message_scan.h"

namespace corvane {

// Where the texts of a stream go.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // A whole text: valid UTF-8, not empty, trimmed of ASCII white space. When word_follows, the next record's word
  // stands right after it and its end is left as it is: what lies between two records belongs to the first.
  virtual void handle(std::string_view text, bool word_follows) = 0;
  // A text that outgrew the bound, dropped: its first bytes (the bound's worth), by which its kind is told.
  virtual void too_long(std::string_view head) = 0;
};

class TextStream {
 public:
  enum class Step {
    More,         // go on reading
    Blank,        // a read of white space only, with no text unfinished: the peer ends the connection so
    Undecodable,  // a byte that is not UTF-8: the connection ends; the texts before it were handed on
  };

  // `bound`: the longest text held (a JSON text may fill it; a record must end before it is full), some dozens of
  // bytes at least. A longer text is dropped whole and the stream goes on after its end.
  explicit TextStream(std::size_t bound);

  // Where the next read goes; never empty.
  std::span<char> room();
  // The next `count` bytes (count > 0) have been read into room(): hands on every text they finish.
  Step received(std::size_t count, TextSink& sink);
  // Whether a record waits that only the connection's quiet (or end) can finish.
  bool awaits_quiet() const;
  // Nothing came for the quiet time: the waiting record is whole.
  void quiet(TextSink& sink);
  // The peer has closed (or the read failed): what is held is handed on as it stands. Undecodable when the
  // stream stopped inside a character.
  Step ended(TextSink& sink);

  // How many bytes are held for texts still unfinished.
  std::size_t held() const { return size_ - begin_; }
  // After Undecodable: where in the connection's stream the ill-formed sequence begins.
  std::uint64_t bad_offset() const { return bad_offset_; }

 private:
  enum class Kind { None, Status, Records };
  struct JsonState {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
  };

  std::string_view bytes(std::size_t from, std::size_t to) const { return {buffer_.get() + from, to - from}; }
  bool check_utf8();
  void cut(std::size_t limit, TextSink& sink);
  void cut_records(std::size_t limit, TextSink& sink);
  void finish(TextSink& sink);
  void make_room(TextSink& sink);
  void compact();

  std::size_t bound_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;     // bytes in the buffer
  std::size_t begin_ = 0;    // where the unfinished text begins; what lies before is done with
  std::size_t checked_ = 0;  // how far the bytes are known to be whole UTF-8 characters
  std::uint64_t consumed_ = 0;  // bytes of the stream before the buffer's first
  std::uint64_t bad_offset_ = 0;
  Kind kind_ = Kind::None;
  bool skipping_ = false;  // the unfinished text outgrew the bound: its bytes go until it ends
  // JSON: how far the structure has been followed, and where it stands.
  std::size_t scanned_ = 0;
  JsonState json_;
  // Records: how far the words have been looked for, and where the text's first word of each kind begins.
  std::size_t words_scanned_ = 0;
  std::size_t first_trace_ = std::string_view::npos;
  std::size_t first_deadlock_ = std::string_view::npos;
  LastPlaces places_;
};

}  // namespace corvane
