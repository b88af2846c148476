// A DOT graph laid out and drawn as SVG by Graphviz's library, inside the receiver (the agent never links it). A
// receiver built without the library has svg_picture_none.cpp in its place, which only says why.
#pragma once

#include <optional>
#include <string>

namespace corvane::receiver {

// The SVG document of dot; nothing, with Graphviz's reason in error, when it cannot be laid out. Thread-safe:
// Graphviz keeps global state, so one drawing runs at a time.
std::optional<std::string> svg_of(const std::string& dot, std::string& error);

}  // namespace corvane::receiver
