// Checks the address before it is joined into a URL; see the header for the accepted forms.
#include "reports/server_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace corvane {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // a fully qualified name's root dot
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    auto dot = name.find('.');
    last = name.substr(0, dot);
    if (!is_label(last)) return false;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // A last label of digits only would be read as a (short or malformed) IPv4 address by the resolver.
  for (char c : last) {
    if (!is_digit(c)) return true;
  }
  return false;
}

bool is_ip_literal(int family, std::string_view text) {
  std::string copy(text);  // inet_pton needs a terminated text; an embedded NUL must not cut it short
  if (copy.find('\0') != std::string::npos) return false;
  in6_addr storage{};
  return ::inet_pton(family, copy.c_str(), &storage) == 1;
}

}  // namespace

std::optional<std::string> url_host(std::string_view address) {
  if (is_ip_literal(AF_INET, address) || is_host_name(address)) return std::string(address);
  std::string_view inner = address;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (is_ip_literal(AF_INET6, inner)) return "[" + std::string(inner) + "]";
  return std::nullopt;
}

}  // namespace corvane
