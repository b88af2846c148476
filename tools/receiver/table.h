// The receiver's picture of what arrived, as plain text for a terminal: the ranks with their ports and statuses,
// the group traces counted per call, and the latest deadlock records.
#pragma once

#include <string>

#include "receiver/ledger.h"

namespace corvane::receiver {

// heading is the first lines (where the receiver listens). Messages are cut to keep each line readable.
std::string render_table(const Summary& summary, const std::string& heading);

}  // namespace corvane::receiver
