// The receiver built without Graphviz's library: the DOT file stands alone.
#include "receiver/svg_picture.h"

namespace corvane::receiver {

std::optional<std::string> svg_of(const std::string&, std::string& error) {
  error = "no SVG: the receiver was built without Graphviz's library (libgraphviz-dev)";
  return std::nullopt;
}

}  // namespace corvane::receiver
