/*
 * Cuts the trimmed record at each separator in one forward pass and copies the usable pieces into
 * owned strings, so the result does not depend on the viewed text.
 */
#include "agent/trace_record.h"

#include <string>

#include "startup/shared_names.h"
#include "startup/utf8.h"

namespace corvane {

Json parse_trace(std::string_view trace) {
  Json result = Json::object();
  std::string_view record = trim_unicode_space(trace);
  std::size_t start = 0;
  for (;;) {
    auto semicolon = record.find(PAIR_SEPARATOR, start);
    auto piece = trim_unicode_space(
        record.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start));
    auto colon = piece.find(KEY_SEPARATOR);
    // "a:1:2" is skipped for its second colon, while "a:" is kept with an empty value.
    if (colon != std::string_view::npos && piece.find(KEY_SEPARATOR, colon + 1) == std::string_view::npos) {
      result[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
    }
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  return result;
}

}  // namespace corvane
