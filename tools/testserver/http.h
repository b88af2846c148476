// The HTTP/1.1 of the test server, without sockets: a request cut from the bytes a connection gave (its head parsed,
// its body bounded) and the answers' texts. The agent sends Content-Length always and never a chunked body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

// An answer chosen for one request instead of the server's own.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length, which the server adds
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::size_t connection = 0;  // which accepted connection it came on, counted from 1
  std::string client_subject;  // common name of the client certificate; empty when none was shown
  std::string peer_address;    // the client's IP address; empty when it cannot be told

  // The value of the first header of that name (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The client asked for the connection to end after this request.
  bool closes() const;
};

// A head longer than this without its blank line ends the connection.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

enum class Cut {
  Request,   // one whole request, removed from the buffer
  TooLarge,  // it announced a body longer than the bound, which is left unread
  Broken,    // the peer went, the server stopped, or the bytes are no request of ours
};

// Takes the next request from buffer, calling read_more (which appends to it; false when nothing more comes) until
// it is whole.
Cut next_request(std::string& buffer, const std::function<bool(std::string&)>& read_more, std::size_t max_body_bytes,
                 RecordedRequest& request);

// The server's own answer of that status: a small JSON body, a Location for a redirect, nothing for 204 and 304.
std::string status_answer(int status);
std::string answer_text(const Answer& answer);

}  // namespace corvane::testing
