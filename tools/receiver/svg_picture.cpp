#include "receiver/svg_picture.h"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <memory>
#include <mutex>

namespace corvane::receiver {

namespace {

std::mutex graphviz_lock;
std::string* graphviz_messages = nullptr;  // set while graphviz_lock is held

// Graphviz writes its complaints to standard error unless given a function; they belong to the caller's error.
int keep_message(char* message) {
  if (graphviz_messages != nullptr && graphviz_messages->size() < 4096) *graphviz_messages += message;
  return 0;
}

// One context for the process: each context loads the plugins anew. It is never freed, as Graphviz's plugins stay
// loaded anyway until the process ends.
GVC_t* context() {
  static GVC_t* const made = [] {
    agseterrf(keep_message);
    return gvContext();
  }();
  return made;
}

struct GraphCloser {
  void operator()(Agraph_t* graph) const { agclose(graph); }
};

}  // namespace

// The context above and the font configuration that Graphviz's text layout loads into it live as long as the
// process: LeakSanitizer is told they are not leaks (only its builds call this).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgvc.so\nleak:libgvplugin_\nleak:libcgraph.so\nleak:libpango\n"
         "leak:libcairo.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libharfbuzz.so\n";
}

// Graphviz measures text through Pango, which loads the fonts on a thread of its own: races inside those libraries,
// which are not built for ThreadSanitizer, are theirs (only its builds call this).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libpango\nrace:libgvplugin_\n"
         "race:libcairo.so\nrace:libharfbuzz.so\ncalled_from_lib:libgvplugin_pango.so\n";
}

std::optional<std::string> svg_of(const std::string& dot, std::string& error) {
  std::lock_guard guard(graphviz_lock);
  std::string messages;
  graphviz_messages = &messages;
  struct Reset {
    ~Reset() { graphviz_messages = nullptr; }
  } reset;
  GVC_t* gvc = context();
  if (gvc == nullptr) {
    error = "Graphviz could not start";
    return std::nullopt;
  }
  std::unique_ptr<Agraph_t, GraphCloser> graph(agmemread(dot.c_str()));
  if (!graph) {
    error = "Graphviz could not read the graph: " + messages;
    return std::nullopt;
  }
  if (gvLayout(gvc, graph.get(), "dot") != 0) {
    error = "Graphviz could not lay the graph out: " + messages;
    return std::nullopt;
  }
  char* data = nullptr;
  unsigned int length = 0;
  int rendered = gvRenderData(gvc, graph.get(), "svg", &data, &length);
  std::optional<std::string> svg;
  if (rendered == 0 && data != nullptr) {
    svg.emplace(data, length);
  } else {
    error = "Graphviz could not draw the graph: " + messages;
  }
  if (data != nullptr) gvFreeRenderData(data);
  gvFreeLayout(gvc, graph.get());
  return svg;
}

}  // namespace corvane::receiver
