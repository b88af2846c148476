#include "startup/errno_report.h"

#include <cstring>

namespace corvane {

std::string errno_report(int error, std::string_view path) {
  char buffer[256];
  // The GNU strerror_r: it may return a static text instead of filling the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return "[Errno " + std::to_string(error) + "] " + text + ": '" + std::string(path) + "'";
}

}  // namespace corvane
