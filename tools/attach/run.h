// One run of attach: find the ranks, take their snapshots in rounds (every rank of a round in parallel, the
// rounds --every apart), judge them, and print or post what was found.
#pragma once

#include <iosfwd>

#include "attach/options.h"

namespace corvane::attach {

// Exit statuses: every rank read and everything posted; some rank not read (or none found); a post failed.
inline constexpr int ALL_READ = 0;
inline constexpr int SOME_NOT_READ = 1;
inline constexpr int POST_FAILED = 3;

int run_attach(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace corvane::attach
