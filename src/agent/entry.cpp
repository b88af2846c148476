#include "agent/entry.h"

namespace corvane {

int agent_main(int, char**) { return 0; }

}  // namespace corvane
