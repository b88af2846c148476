// The picture of the stuck ranks as files: DOT at the path given, SVG beside it.
#pragma once

#include <string>
#include <vector>

#include "receiver/stuck.h"

namespace corvane::receiver {

// Without a stuck rank both say so, so that a picture of an earlier run never stands for this one. False with the
// reason in error when either cannot be made or written.
bool write_picture(const std::string& dot_path, const std::vector<TaskPicture>& pictures, std::string& error);

}  // namespace corvane::receiver
