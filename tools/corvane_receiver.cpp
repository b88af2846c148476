// The dev receiver: a corvane server for one machine that shows what the agents post.
#include <cstdio>
#include <variant>

#include "receiver/options.h"
#include "receiver/run.h"

int main(int argc, char** argv) {
  using namespace corvane::receiver;
  auto parsed = parse_options(argc, argv);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    if (error->message.empty()) {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "corvane_receiver: %s\n%s", error->message.c_str(), usage_text().c_str());
    return 2;
  }
  const Options& options = std::get<Options>(parsed);
  return options.show_path.empty() ? serve(options) : show(options);
}
