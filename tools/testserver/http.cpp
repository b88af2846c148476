/*
 * Cuts HTTP requests out of the bytes a connection has gathered and renders answers as text, with
 * the reading left to the caller's read_more. next_request finds the end of the head, has
 * parse_head fill the request, asks body_length how many bytes follow and reads until they are
 * there. Bytes past the request stay in buffer, so the same buffer must come back for the
 * connection's next call. Both answer functions start from status_line and return the whole text
 * to send.
 */
#include "testserver/http.h"

#include <charconv>

#include "shared/text.h"

namespace corvane::testing {

namespace {

// HTTP's optional white space around a header's value.
constexpr std::string_view OWS = " \t";

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Keeps the status line complete for a status without a case here: 304 gives "HTTP/1.1 304
      // Status".
      return "Status";
  }
}

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n"; }

// Parses "METHOD PATH VERSION" and the header lines of head (which ends before the blank line).
bool parse_head(std::string_view head, RecordedRequest& request) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first_space = line.find(' ');
  // With no first space, npos + 1 wraps to 0 and this search fails too, so the check below covers
  // both.
  auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return false;
  request.method = line.substr(0, first_space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
  request.path = line.substr(first_space + 1, second_space - first_space - 1);
  request.version = line.substr(second_space + 1);
  // The head comes without its final line break, so npos marks the line just handled as the last
  // one.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(tools::trim(line.substr(colon + 1), OWS)));
  }
  return true;
}

// The body's length; nothing when the head does not say it in a way the server reads.
std::optional<std::size_t> body_length(const RecordedRequest& request) {
  // Stays 0 when neither header is there: a request without a body.
  std::size_t length = 0;
  if (auto text = request.header("Content-Length")) {
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    // from_chars stops at the first non-digit and reports overflow as an error; the end check
    // refuses "12x", which would otherwise read as 12.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  } else if (request.header("Transfer-Encoding")) {
    return std::nullopt;  // the agent always knows its body's length
  }
  return length;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (tools::equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

bool RecordedRequest::closes() const { return tools::equal_ignoring_case(header("Connection").value_or(""), "close"); }

// request should come in with empty headers, since parse_head appends to them. Only Cut::Request
// removes bytes from buffer.
Cut next_request(std::string& buffer, const std::function<bool(std::string&)>& read_more, std::size_t max_body_bytes,
                 RecordedRequest& request) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // The size is tested before each read, so buffer passes the limit by one read at most.
    if (buffer.size() > MAX_HEAD_BYTES || !read_more(buffer)) return Cut::Broken;
  }
  if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) return Cut::Broken;
  std::optional<std::size_t> length = body_length(request);
  if (!length) return Cut::Broken;
  if (*length > max_body_bytes) return Cut::TooLarge;
  std::size_t body_start = head_end + 4;
  // body_start lies within buffer because all four bytes of the blank line were found, so the
  // subtraction cannot wrap. With head_end 50 and a length of 10, it reads until buffer holds 64
  // bytes.
  while (buffer.size() - body_start < *length) {
    if (!read_more(buffer)) return Cut::Broken;
  }
  request.body = buffer.substr(body_start, *length);
  buffer.erase(0, body_start + *length);
  return Cut::Request;
}

std::string status_answer(int status) {
  std::string out = status_line(status);
  if (status == 301 || status == 302) out += "Location: /moved/\r\n";
  // These statuses carry no body, so the text ends with the blank line and has no Content-Length.
  if (status == 204 || status == 304) return out + "\r\n";
  const std::string body = R"({"code": 0})";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

std::string answer_text(const Answer& answer) {
  std::string out = status_line(answer.status);
  // Headers go out as given; one named Content-Length would appear twice.
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  return out + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
}

}  // namespace corvane::testing
