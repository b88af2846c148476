// The test server's HTTP without sockets: requests cut from bytes however they arrive, bounded, and refused when
// they are no request the server reads; and the answers' texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testserver/http.h"

namespace corvane::testing {
namespace {

// Hands out pieces one read at a time, as a connection would; false once they are spent.
std::function<bool(std::string&)> reads_of(std::vector<std::string> pieces) {
  // The closure owns both the pieces and the position, and is mutable because every successful
  // call moves the position on. It appends to the buffer instead of replacing it, since bytes not
  // yet cut into a request may still be waiting there.
  return [pieces = std::move(pieces), next = std::size_t{0}](std::string& buffer) mutable {
    if (next == pieces.size()) return false;
    buffer += pieces[next++];
    return true;
  };
}

TEST(Http, RequestsAreCutWholeWhateverTheReads) {
  const std::string first = "POST /x/ HTTP/1.1\r\nHost: h\r\nContent-Length:  5 \r\n\r\nhello";
  const std::string second = "GET /y?z=1 HTTP/1.1\r\nconnection: Close\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"one read for both", {first + second}},
      {"a byte a read",
       [&] {
         std::vector<std::string> bytes;
         for (char c : first + second) bytes.emplace_back(1, c);
         return bytes;
       }()},
      {"cut inside the blank line and the body", {first.substr(0, 45), first.substr(45, 6), first.substr(51) + second}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reads = reads_of(c.pieces);
    std::string buffer;
    RecordedRequest post, get, none;
    // The same buffer and reads serve all three calls, so whatever arrived beyond the first
    // request must stay in the buffer for the second. With one read for both, the second call has
    // nothing further to read.
    ASSERT_EQ(next_request(buffer, reads, 100, post), Cut::Request);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/x/");
    EXPECT_EQ(post.version, "HTTP/1.1");
    // The header was sent as "Content-Length:  5 " and is asked for in lower case, so names match
    // without regard to case and blanks around the value are cut.
    EXPECT_EQ(post.header("content-length"), "5");
    EXPECT_EQ(post.body, "hello");
    EXPECT_FALSE(post.closes());
    ASSERT_EQ(next_request(buffer, reads, 100, get), Cut::Request);
    EXPECT_EQ(get.path, "/y?z=1");
    EXPECT_EQ(get.body, "");
    EXPECT_TRUE(get.closes());
    // The buffer is empty and the reads are spent: an end of input between two requests gives
    // Broken too.
    EXPECT_EQ(next_request(buffer, reads, 100, none), Cut::Broken);
  }
}

TEST(Http, WhatTheServerDoesNotReadEndsTheConnection) {
  const struct {
    const char* name;
    std::string bytes;
    Cut cut;
  } cases[] = {
      {"a body past the bound", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", Cut::TooLarge},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Cut::Broken},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", Cut::Broken},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Cut::Broken},
      {"a request line of one word", "GET\r\n\r\n", Cut::Broken},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Cut::Broken},
      {"a body shorter than it said", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", Cut::Broken},
      {"a head that never ends", "GET / HTTP/1.1\r\n" + std::string(MAX_HEAD_BYTES + 1, 'a'), Cut::Broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reads = reads_of({c.bytes});
    std::string buffer;
    RecordedRequest request;
    // The bound on the body is 10 here. A length of 11 gives TooLarge from the header alone, as no
    // body byte is supplied, while a length of 9 is within the bound and fails because the reads
    // end after 5 bytes.
    EXPECT_EQ(next_request(buffer, reads, 10, request), c.cut);
  }
}

TEST(Http, AnswersCarryTheirLengthAndOnlyTheHeadersTheyMay) {
  EXPECT_EQ(status_answer(200),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"code\": 0}");
  // A 204 has no body, and carries neither a type nor a length.
  EXPECT_EQ(status_answer(204), "HTTP/1.1 204 No Content\r\n\r\n");
  // rfind from position 0 compared with 0 is a test of the prefix, so the rest of this answer is
  // left open.
  EXPECT_EQ(status_answer(301).rfind("HTTP/1.1 301 Moved Permanently\r\nLocation: /moved/\r\n", 0), 0u);
  // The caller's headers come first and the length is added after them: 10 bytes, the newline
  // counted.
  EXPECT_EQ(answer_text(Answer{413, {{"Connection", "close"}}, "too large\n"}),
            "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 10\r\n\r\ntoo large\n");
}

}  // namespace
}  // namespace corvane::testing
