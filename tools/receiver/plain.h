// Text from the agents' posts as the receiver prints it: a post may carry anything, and none of it may move the
// cursor, recolour or clear the reader's terminal, or break a line of the output in two.
#pragma once

#include <string>
#include <string_view>

namespace corvane::receiver {

// Tab, line feed and carriage return become blanks; every other control character (C0, DEL and the C1 controls
// U+0080 to U+009F) becomes "\xHH" for its code, so that it stays visible.
std::string printable(std::string_view text);

}  // namespace corvane::receiver
