// The agent's command line: a small table-driven parser for the five options and the workload behind them, the
// acceptance rule, and the input checks that run before anything else exists.
#include "startup/command_line.h"

#include <unistd.h>
#include <array>
#include <cstdlib>

#include "startup/fd.h"
#include "startup/log.h"
#include "startup/utils.h"

namespace corvane {

namespace {

struct OptionSpec {
  char short_name;
  std::string_view long_name;
  bool takes_value;
};

// Registration order matters: an ambiguous prefix lists its candidates in this order.
constexpr std::array<OptionSpec, 5> OPTIONS{{
    {'a', "address", true},
    {'p', "port", true},
    {'n', "task-name", true},
    {'d', "debug", false},
    {'t', "deadlock-interval", true},
}};

// What one parse produces before it is copied into the holder.
struct Parsed {
  // The slot of a flag stays empty: apply records it in debug instead.
  std::array<std::optional<std::string>, OPTIONS.size()> values;  // in the order of OPTIONS
  bool debug = false;
  std::vector<std::string> workload;
};

std::string display_name(const OptionSpec& option) {
  return std::string("-") + option.short_name + "/--" + std::string(option.long_name);
}

const OptionSpec* find_short(char name) {
  for (const auto& option : OPTIONS) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

// The pointer must point into OPTIONS itself, as the loops over the table give it; a copied
// OptionSpec has no offset there.
std::size_t index_of(const OptionSpec* option) { return static_cast<std::size_t>(option - OPTIONS.data()); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-5", "-0.5", "-.5": such a text is a value, never an option, since no option of ours looks like a number.
bool is_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view rest = arg.substr(1);
  auto dot = rest.find('.');
  std::string_view whole = rest.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  for (char c : whole) {
    if (!is_digit(c)) return false;
  }
  for (char c : fraction) {
    if (!is_digit(c)) return false;
  }
  // Without a dot, digits must stand behind the minus ("-5"); with one, they must follow the dot,
  // so "-.5" is a number while "-5." is not and counts as an option.
  return dot == std::string_view::npos ? !whole.empty() : !fraction.empty();
}

// A lone "-" is too short and so starts the workload, as "-5" does where an option could stand.
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && !is_negative_number(arg); }

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // Gives the error message of a malformed command line, or the empty text.
  std::string run(Parsed& parsed) {
    std::vector<std::string> unrecognized;
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_];
      // "--" passes looks_like_option, so it is tested by itself; it stays in the workload as its
      // first word. Everything from here on belongs to the workload, even a text like "-p".
      if (!looks_like_option(arg) || arg == "--") {
        parsed.workload.assign(args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end());
        break;
      }
      // Step over the option first, so that apply finds next_ at the argument that may be its
      // value.
      ++next_;
      std::string error;
      bool known = arg[1] == '-' ? long_option(arg, parsed, error) : short_options(arg, parsed, error);
      // A malformed option ends the parse at once, while unknown ones are gathered, so "-x -p"
      // reports the missing port value and not "-x".
      if (!error.empty()) return error;
      if (!known) unrecognized.push_back(arg);
    }
    if (unrecognized.empty()) return {};
    std::string error = "unrecognized arguments:";
    for (const auto& arg : unrecognized) error += " " + arg;
    return error;
  }

 private:
  // Both forms end here once the option is known; value is the text joined to it, if any.
  void apply(const OptionSpec& option, std::optional<std::string> value, Parsed& parsed, std::string& error) {
    if (!option.takes_value) {
      parsed.debug = true;
      return;
    }
    if (!value) {
      // "-p -5" takes "-5" as the value, but "-p --" is an error because "--" looks like an
      // option.
      if (next_ == args_.size() || looks_like_option(args_[next_])) {
        error = "argument " + display_name(option) + ": expected one argument";
        return;
      }
      value = args_[next_++];
    }
    // A repeated option overwrites its slot, so the last one counts.
    parsed.values[index_of(&option)] = std::move(value);
  }

  bool long_option(const std::string& arg, Parsed& parsed, std::string& error) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> value;
    // The split is at the first '=': "--task-name=a=b" gives the value "a=b", and "--port=" gives
    // an empty value, which keeps apply from taking the next argument.
    if (auto equals = body.find('='); equals != std::string_view::npos) {
      value = std::string(body.substr(equals + 1));
      body = body.substr(0, equals);
    }
    const OptionSpec* match = nullptr;
    std::vector<const OptionSpec*> candidates;
    for (const auto& option : OPTIONS) {
      // An exact name wins over prefixes. "--de" fits debug and deadlock-interval and is
      // ambiguous, while "--deb" is debug.
      if (option.long_name == body) {
        match = &option;
        break;
      }
      if (option.long_name.starts_with(body)) candidates.push_back(&option);
    }
    if (!match && candidates.size() > 1) {
      error = "ambiguous option: " + arg + " could match ";
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        error += (i ? ", --" : "--") + std::string(candidates[i]->long_name);
      }
      // True means that the option was recognized, even with an error set; run looks at the error
      // first.
      return true;
    }
    if (!match && candidates.size() == 1) match = candidates.front();
    if (!match) return false;
    if (!match->takes_value && value) {
      error = "argument " + display_name(*match) + ": ignored explicit argument '" + *value + "'";
      return true;
    }
    apply(*match, std::move(value), parsed, error);
    return true;
  }

  // "-p443", "-p=443", "-p 443", and flags joined with the short option that follows them ("-dp 443").
  bool short_options(const std::string& arg, Parsed& parsed, std::string& error) {
    const OptionSpec* option = find_short(arg[1]);
    if (!option) return false;
    std::string_view rest = std::string_view(arg).substr(2);
    // Each round applies one flag and moves to the short option behind it: "-dp443" sets debug,
    // then leaves the loop at port with "443" as rest.
    while (!option->takes_value && !rest.empty()) {
      const OptionSpec* joined = rest[0] == '=' ? nullptr : find_short(rest[0]);
      if (!joined) {
        std::string_view shown = rest[0] == '=' ? rest.substr(1) : rest;
        error = "argument " + display_name(*option) + ": ignored explicit argument '" + std::string(shown) + "'";
        return true;
      }
      apply(*option, std::nullopt, parsed, error);
      option = joined;
      rest.remove_prefix(1);
    }
    std::optional<std::string> value;
    // An empty rest leaves value unset, which sends apply to the next argument; "-p=" sets it to
    // the empty text, which does not.
    if (!rest.empty()) value = std::string(rest.starts_with('=') ? rest.substr(1) : rest);
    apply(*option, std::move(value), parsed, error);
    return true;
  }

  // A reference, so the caller's vector must outlive the parser.
  const std::vector<std::string>& args_;
  // Index of the first argument not yet consumed; run and apply both advance it.
  std::size_t next_ = 0;
};

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  Parsed parsed;
  std::string error = Parser(args).run(parsed);
  if (!error.empty()) return {true, std::move(error), {}};
  CommandLine line;
  // The numbers are positions in OPTIONS, so reordering that table means changing them here; 3 is
  // the debug flag, which has no value.
  line.ip = std::move(parsed.values[0]);
  line.port = std::move(parsed.values[1]);
  line.task_name = std::move(parsed.values[2]);
  line.debug = parsed.debug;
  // A missing interval becomes the empty text, which pre_check_for_agent_input takes as no
  // interval to check.
  line.deadlock_interval = parsed.values[4].value_or("");
  line.workload = std::move(parsed.workload);
  return {false, {}, std::move(line)};
}

bool accept_command_line(const CommandLine& line) {
  auto present = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  return line.workload && !line.workload->empty() && present(line.ip) && present(line.port) &&
         present(line.task_name);
}

std::optional<CommandLine> process_command_line(const std::string& prog, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse_command_line(args);
  if (outcome.malformed) {
    std::string text = "usage: " + prog + "\n" + prog + ": error: " + outcome.error + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
    // Nothing has been started yet, so ending here skips no clean-up.
    std::exit(2);
  }
  if (!accept_command_line(outcome.line)) return std::nullopt;
  return std::move(outcome.line);
}

bool pre_check_for_agent_input(const CommandLine& line) {
  // A CheckError from one check skips those behind it; other exceptions pass through to the
  // caller.
  try {
    std::string interval = line.deadlock_interval.value_or("");
    if (!interval.empty()) pre_check_deadlock_interval(interval);
    pre_check_task_name(line.task_name.value_or(""));
    pre_check_ssh_port(line.port.value_or(""));
  } catch (const CheckError& error) {
    LOG_ERROR("%s", error.what());
    return false;
  }
  return true;
}

}  // namespace corvane
