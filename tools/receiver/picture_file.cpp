/*
 * Makes the DOT text once, writes it, then draws the SVG from that same text, so a failed drawing
 * still leaves the new DOT file in place.
 */
#include "receiver/picture_file.h"

#include <optional>

#include "receiver/dot_picture.h"
#include "receiver/svg_picture.h"
#include "shared/files.h"

namespace corvane::receiver {

bool write_picture(const std::string& dot_path, const std::vector<TaskPicture>& pictures, std::string& error) {
  const std::string dot = dot_of(pictures);
  if (!tools::write_whole_file(dot_path, dot, 0644, error)) return false;
  std::optional<std::string> svg = svg_of(dot, error);
  return svg && tools::write_whole_file(svg_path_of(dot_path), *svg, 0644, error);
}

}  // namespace corvane::receiver
