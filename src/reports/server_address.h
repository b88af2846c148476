// The corvane server's address as it may stand in a URL. The address comes from the command line unchecked, so
// only a host name or an IP literal passes: anything else could change where a post goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The URL host for address: a host name (RFC 1123) or IPv4 literal as it is, an IPv6 literal (bare or in
// brackets) in brackets. Nothing for any other text, zone ids and percent signs included.
std::optional<std::string> url_host(std::string_view address);

}  // namespace corvane
