// The receiver's command line: where to listen, which agent root to give its CA, where to keep its certificates
// and what it received, and how to show it.
#pragma once

#include <string>
#include <variant>

namespace corvane::receiver {

enum class Display {
  Auto,   // a live table on a terminal, lines otherwise
  Table,  // the live table, redrawn in place
  Lines,  // one line per post, the table at the end
};

struct Options {
  std::string root;  // the agent root whose solvarin/ca.pem is written
  std::string address = "127.0.0.1";
  int port = 8443;        // 0: any free port (see port_file)
  std::string state_dir;  // the receiver's CA and certificate; a default under $HOME when empty
  std::string json_path;  // every post as one JSON line, appended; none when empty
  std::string port_file;  // the port, written once listening
  std::string show_path;  // show a JSON-lines file instead of serving
  std::string dot_path;   // the picture as DOT, with its SVG beside it; none when empty
  Display display = Display::Auto;
};

struct UsageError {
  std::string message;  // empty for --help
};

std::variant<Options, UsageError> parse_options(int argc, char** argv);

std::string usage_text();

// $XDG_STATE_HOME/corvane-receiver, else $HOME/.local/state/corvane-receiver, else one under /tmp for this user.
std::string default_state_dir();

}  // namespace corvane::receiver
