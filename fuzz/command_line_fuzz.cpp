// Fuzzes the command-line parser and the input checks. The input is the argument list, words separated by NUL
// bytes. The parser must never fail other than by its malformed result, the workload must be the unchanged tail of
// the arguments, and the hand-written task-name check must agree with the pattern it stands for.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "startup/command_line.h"
#include "startup/utils.h"

namespace {

using corvane::CommandLine;

std::vector<std::string> split_words(std::string_view input) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      words.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void check_value(const std::string& value) {
  static const std::regex pattern(corvane::NAME_PATTERN);
  FUZZ_CHECK(corvane::check_task_name_is_valid(value) == std::regex_match(value, pattern));
  FUZZ_CHECK(corvane::check_param_is_natural_integer(value) == all_digits(value));
  // The checks throw their own error and nothing else.
  for (auto check : {corvane::pre_check_deadlock_interval, corvane::pre_check_task_name, corvane::pre_check_ssh_port}) {
    try {
      check(value);
    } catch (const corvane::CheckError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = split_words(corvane::fuzzing::as_text(data, size));
  corvane::ParseOutcome outcome = corvane::parse_command_line(args);
  const CommandLine& line = outcome.line;
  if (outcome.malformed) {
    FUZZ_CHECK(!outcome.error.empty());
    FUZZ_CHECK(!line.workload && !line.ip && !line.port && !line.task_name);
  } else {
    FUZZ_CHECK(line.workload.has_value());
    const auto& workload = *line.workload;
    FUZZ_CHECK(workload.size() <= args.size());
    FUZZ_CHECK(std::equal(workload.begin(), workload.end(), args.end() - static_cast<long>(workload.size())));
    if (corvane::accept_command_line(line)) {
      FUZZ_CHECK(!workload.empty() && !line.ip->empty() && !line.port->empty() && !line.task_name->empty());
    }
  }
  for (const auto& word : args) {
    if (word.size() <= 80) check_value(word);
  }
  return 0;
}
