// Outside text made safe to show on one line, in the log or on a terminal: no control character gets through, so a
// text can neither forge a line nor move the cursor, recolour or clear the reader's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The text with every C0 control, DEL and C1 control (U+0080 to U+009F, which some terminals obey like ESC [)
// written as \xNN or \u00NN. Everything else, backslashes and bytes that are not UTF-8 included, stands as it came.
// When the result would pass max_size bytes it is cut there, at a character boundary and never inside an escape,
// and ends in "...".
std::string escape_for_log(std::string_view text, std::size_t max_size = std::string::npos);

// The form for a table on a terminal: tab, line feed and carriage return become blanks; every other control (C0,
// DEL, C1) becomes "\xHH" for its code, so that it stays visible.
std::string escape_for_terminal(std::string_view text);

}  // namespace corvane
