// attach: where every rank of a running MPI job on this node is stuck, without running it again.
#include <iostream>
#include <string>
#include <vector>

#include "attach/options.h"
#include "attach/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = corvane::attach::parse_options(arguments);
  if (auto* help = std::get_if<corvane::attach::Help>(&parsed)) {
    std::cout << help->text;
    return 0;
  }
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "attach: " << *error << "\n";
    return 2;
  }
  try {
    return corvane::attach::run_attach(std::get<corvane::attach::Options>(parsed), std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "attach: " << error.what() << "\n";
    return 1;
  }
}
