// The one text form of every body sent to the corvane server: one line, ", " and ": " separators, members in
// their order, pure ASCII with lowercase \uXXXX escapes. Written by hand because no JSON library writes exactly this.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

using Json = nlohmann::ordered_json;

// Texts that are not valid UTF-8 are written with U+FFFD in place of each bad sequence, so the result is always
// valid JSON.
std::string to_json_text(const Json& value);

}  // namespace corvane
