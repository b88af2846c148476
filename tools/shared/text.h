// Small text rules that the tools and their tests share: blanks trimmed off both ends, and names compared without
// regard to ASCII case (HTTP header names, the Connection header's tokens).
#pragma once

#include <string_view>

namespace corvane::tools {

// ASCII white space; HTTP's optional white space is only " \t".
inline constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";

std::string_view trim(std::string_view text, std::string_view blanks = ASCII_BLANKS);

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace corvane::tools
