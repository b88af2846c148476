// Long options only, each with its value as the next word or after "=": the receiver is typed rarely and read in
// scripts, where full names say more.
#include "receiver/options.h"

#include <getopt.h>
#include <unistd.h>
#include <charconv>
#include <cstdlib>

namespace corvane::receiver {

namespace {

// The values run from 1 to 11, so none equals the ':' or '?' that getopt_long returns for a
// missing value or an unknown option.
enum Code { ROOT = 1, ADDRESS, PORT, STATE_DIR, JSON, PORT_FILE, SHOW, DOT, TABLE, LINES, HELP };

// With a null flag field getopt_long returns the code in the last field instead of storing it. The
// row of nulls ends the table; without it the search would run past the array.
const option LONG_OPTIONS[] = {
    {"root", required_argument, nullptr, ROOT},
    {"address", required_argument, nullptr, ADDRESS},
    {"port", required_argument, nullptr, PORT},
    {"state-dir", required_argument, nullptr, STATE_DIR},
    {"json", required_argument, nullptr, JSON},
    {"port-file", required_argument, nullptr, PORT_FILE},
    {"show", required_argument, nullptr, SHOW},
    {"dot", required_argument, nullptr, DOT},
    {"table", no_argument, nullptr, TABLE},
    {"lines", no_argument, nullptr, LINES},
    {"help", no_argument, nullptr, HELP},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

std::string usage_text() {
  return "usage: corvane_receiver --root ROOT [--address IP] [--port N] [--state-dir DIR] [--json FILE]\n"
         "                        [--port-file FILE] [--dot FILE] [--table | --lines]\n"
         "       corvane_receiver --show FILE [--dot FILE]\n"
         "\n"
         "  --root ROOT       agent root whose solvarin/ca.pem is set to the receiver's CA\n"
         "  --address IP      address to listen on and to name in the certificate (default 127.0.0.1)\n"
         "  --port N          HTTPS port, 0 for any free one (default 8443)\n"
         "  --state-dir DIR   where the CA and the certificate are kept and reused\n"
         "                    (default $XDG_STATE_HOME or ~/.local/state, /corvane-receiver)\n"
         "  --json FILE       append every post received to FILE, one JSON object a line\n"
         "  --port-file FILE  write the port to FILE once listening\n"
         "  --table, --lines  a live table redrawn in place, or one line per post (default: table on a terminal)\n"
         "  --show FILE       print the table of a JSON-lines file written with --json, and end\n"
         "  --dot FILE        write where the ranks are stuck as a Graphviz graph to FILE, and drawn as SVG beside\n"
         "                    it (FILE without .dot, and .svg); kept up to date while serving\n"
         "\n"
         "While serving, the page https://ADDRESS:PORT/ shows the tables and the picture live; it needs the token\n"
         "printed at start.\n";
}

std::string default_state_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // Only an absolute path counts: an empty value fails the test on its terminator, and a relative
  // one, which would shift with the working directory, falls through to HOME.
  if (state && *state == '/') return std::string(state) + "/corvane-receiver";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/corvane-receiver";
  return "/tmp/corvane-receiver-" + std::to_string(::getuid());
}

// Reads the words into the defaults of Options, so the last of a repeated option wins, and the
// first error ends the parse. getopt_long keeps its position in globals: two calls must not run at
// once.
std::variant<Options, UsageError> parse_options(int argc, char** argv) {
  Options options;
  ::optind = 1;
  ::opterr = 0;
  int code;
  // The option string names no short options; its leading ':' makes a missing value come back as
  // ':' rather than '?'.
  while ((code = ::getopt_long(argc, argv, ":", LONG_OPTIONS, nullptr)) != -1) {
    // optarg is null for --table, --lines and --help, and a std::string must not be built from
    // null.
    std::string value = ::optarg ? ::optarg : "";
    switch (code) {
      case ROOT:
        options.root = value;
        break;
      case ADDRESS:
        options.address = value;
        break;
      case PORT: {
        int port = -1;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
        // from_chars stops at the first character that does not fit, so "80x" yields 80 with end
        // on the x and is refused. "-1" parses but fails the range; an empty value or one too
        // large for int sets error.
        if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
          return UsageError{"--port wants a number from 0 to 65535, not \"" + value + "\""};
        }
        options.port = port;
        break;
      }
      case STATE_DIR:
        options.state_dir = value;
        break;
      case JSON:
        options.json_path = value;
        break;
      case PORT_FILE:
        options.port_file = value;
        break;
      case SHOW:
        options.show_path = value;
        break;
      case DOT:
        options.dot_path = value;
        break;
      case TABLE:
        options.display = Display::Table;
        break;
      case LINES:
        options.display = Display::Lines;
        break;
      case HELP:
        // Ends parsing at once: a bad --port before --help is reported, one after it is not seen.
        return UsageError{""};
      case ':':
        // optind has already moved past the option, so the word before it is the one to name.
        return UsageError{std::string(argv[::optind - 1]) + " wants a value"};
      default:
        return UsageError{"unknown option " + std::string(argv[::optind - 1])};
    }
  }
  if (::optind < argc) return UsageError{"unexpected argument " + std::string(argv[::optind])};
  if (options.show_path.empty() && options.root.empty()) return UsageError{"--root is needed"};
  // The default is not empty, so this catches an explicit "--address=".
  if (options.address.empty()) return UsageError{"--address wants an address"};
  if (options.state_dir.empty()) options.state_dir = default_state_dir();
  return options;
}

}  // namespace corvane::receiver
