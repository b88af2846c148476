// The page draws nothing itself: the receiver lays the picture out (svg_picture) and the page's script only puts the
// latest state in place. Every answer forbids caching, framing, sniffing and scripts from anywhere but this origin,
// so that an SVG or a table that carries a post's text can show it and never run it.
#include "receiver/page.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

#include "receiver/dot_picture.h"
#include "receiver/svg_picture.h"
#include "receiver/table.h"
#include "reports/json_text.h"

namespace corvane::receiver {

namespace {

constexpr std::size_t TOKEN_BYTES = 16;

// TOKEN is a placeholder that answer() fills in. The style sheet and the script carry the token in
// their own addresses because allowed() guards those paths too.
const char* const PAGE_HTML = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>corvane receiver</title>
<link rel="stylesheet" href="/page.css?token=TOKEN">
<script src="/page.js?token=TOKEN" defer></script>
</head>
<body>
<header><h1>corvane receiver</h1><span id="status">waiting for the receiver</span></header>
<section><h2>Where the ranks are stuck</h2><div id="picture"><p>no rank is stuck yet</p></div></section>
<section><h2>What arrived</h2><pre id="table"></pre></section>
</body>
</html>
)page";

// The first poll sends no version and so gets the full state; later ones name the version shown,
// and an answer with that same version leaves the page as it is. The table goes in as textContent,
// so markup in it stays text. A drawing that does not parse to an svg root leaves the old picture
// standing. The next poll is set only after the last has ended, so polls do not pile up.
const char* const PAGE_JS = R"page("use strict";
// Polls the receiver's state every second and shows the newest. The token comes from the page's address.
(() => {
  const token = new URLSearchParams(location.search).get("token") || "";
  const status = document.getElementById("status");
  const picture = document.getElementById("picture");
  let version = null;
  function show(state) {
    document.getElementById("table").textContent = state.table;
    if (state.svg) {
      const svg = new DOMParser().parseFromString(state.svg, "image/svg+xml").documentElement;
      if (svg.nodeName === "svg") picture.replaceChildren(document.importNode(svg, true));
    } else {
      const note = document.createElement("p");
      note.textContent = state.error || "no rank is stuck yet";
      picture.replaceChildren(note);
    }
    picture.dataset.version = state.version;
  }
  async function poll() {
    try {
      const since = version === null ? "" : "&since=" + version;
      const response = await fetch("/state?token=" + encodeURIComponent(token) + since, {cache: "no-store"});
      if (!response.ok) throw new Error("the receiver answered " + response.status);
      const state = await response.json();
      if (state.version !== version) {
        show(state);
        version = state.version;
      }
      status.textContent = "live, updated " + new Date().toLocaleTimeString();
    } catch (failure) {
      status.textContent = "the receiver is not reachable (" + failure.message + ")";
    }
    setTimeout(poll, 1000);
  }
  poll();
})();
)page";

const char* const PAGE_CSS = R"page(body { font-family: "DejaVu Sans", sans-serif; margin: 1em 2em; color: #212121; }
header { display: flex; align-items: baseline; gap: 1.5em; }
h1 { font-size: 1.4em; margin: 0.2em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
#status { color: #757575; font-size: 0.9em; }
#picture svg { max-width: 100%; height: auto; border: 1px solid #e0e0e0; }
pre { font-size: 0.85em; background: #fafafa; padding: 0.8em; overflow-x: auto; }
)page";

// 'self' does not cover inline code, so the script and the style must stay at paths of their own.
// no-referrer keeps the page's address, which holds the token, out of Referer headers.
const std::vector<std::pair<std::string, std::string>> SAFE_HEADERS = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

testing::Answer answer_of(int status, const std::string& type, std::string body) {
  testing::Answer answer{status, SAFE_HEADERS, std::move(body)};
  answer.headers.emplace_back("Content-Type", type);
  return answer;
}

// The value of name in a query ("a=1&b=2"); nothing when it is not there.
std::optional<std::string_view> value_in(std::string_view list, std::string_view name) {
  // For "since=4&token=ab" and the name token, the first pair does not match, eight characters are
  // dropped, and "ab" is returned. The result is a view into list, not percent-decoded, and the
  // first match wins.
  while (!list.empty()) {
    std::size_t end = list.find('&');
    std::string_view pair = list.substr(0, end);
    // The longer size makes the index valid, and the '=' keeps "tokens=1" from passing for token.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// Only a reference to the ledger is kept, so it must outlive the page.
Page::Page(const Ledger& ledger, std::string token) : ledger_(ledger), token_(std::move(token)) {}

std::string Page::new_token() {
  unsigned char bytes[TOKEN_BYTES];
  // An empty token makes allowed() refuse all requests, so a failed random source closes the page
  // rather than opening it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    // High half first: 0xA7 becomes "a7", two digits a byte.
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
  return out;
}

bool Page::allowed(const testing::RecordedRequest& request) const {
  auto matches = [&](std::optional<std::string_view> given) {
    // The sizes must agree first, since CRYPTO_memcmp reads token_.size() bytes from both sides;
    // its time does not depend on where they differ.
    return given && !token_.empty() && given->size() == token_.size() &&
           CRYPTO_memcmp(given->data(), token_.data(), token_.size()) == 0;
  };
  std::string_view path = request.path;
  std::size_t query = path.find('?');
  return query != std::string_view::npos && matches(value_in(path.substr(query + 1), "token"));
}

std::optional<testing::Answer> Page::answer(const testing::RecordedRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  // Checked before the path is looked at, so without the token an unknown path also gets 403, not
  // 404.
  if (!allowed(request)) {
    return answer_of(403, "text/plain; charset=utf-8",
                     "403 Forbidden: open the page at the address with the token that the receiver printed at start\n");
  }
  std::string_view path = request.path;
  std::string_view query;
  if (std::size_t mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  testing::Answer answer;
  if (path == "/") {
    // The token is hex digits: it goes into the page as it is.
    std::string html = PAGE_HTML;
    // The search restarts at the beginning after each replacement, so it ends only because a token
    // of lower-case hex digits cannot contain the word it replaces.
    for (std::size_t at; (at = html.find("TOKEN")) != std::string::npos;) html.replace(at, 5, token_);
    answer = answer_of(200, "text/html; charset=utf-8", std::move(html));
  } else if (path == "/page.js") {
    answer = answer_of(200, "text/javascript; charset=utf-8", PAGE_JS);
  } else if (path == "/page.css") {
    answer = answer_of(200, "text/css; charset=utf-8", PAGE_CSS);
  } else if (path == "/state") {
    std::optional<std::size_t> since;
    if (auto text = value_in(query, "since")) {
      std::size_t value = 0;
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
      // A malformed number such as "12x" leaves since empty, and the poller gets the full state
      // instead of an error.
      if (error == std::errc() && end == text->data() + text->size()) since = value;
    }
    answer = answer_of(200, "application/json", state(since));
  } else {
    answer = answer_of(404, "text/plain; charset=utf-8", "404 Not Found\n");
  }
  // HEAD takes the same way as GET up to here, so its status and headers match.
  if (request.method == "HEAD") answer.body.clear();
  return answer;
}

std::string Page::state(std::optional<std::size_t> since) {
  std::size_t version = ledger_.version();
  if (since && *since == version) return to_json_text(Json{{"version", version}});
  // Pollers that arrive during a drawing wait here, then find the version drawn and take the kept
  // text.
  std::lock_guard guard(lock_);
  if (drawn_version_ != version) {
    // The version is read first: a post filed meanwhile shows now and draws again at the next poll.
    Summary summary = ledger_.summary();
    std::vector<TaskPicture> pictures = ledger_.pictures();
    Json state = Json::object();
    state["version"] = version;
    state["table"] = render_table(summary, "What the receiver got");
    std::string error;
    std::optional<std::string> svg;
    // With no stuck rank both svg and error stay empty, and the page's script shows its own note;
    // after a failed drawing it shows error.
    if (!pictures.empty()) svg = svg_of(dot_of(pictures), error);
    state["svg"] = svg ? *svg : "";
    state["error"] = error;
    drawn_ = to_json_text(state);
    // Set only once the text is complete: an exception on the way leaves the old version, and the
    // next poll draws again.
    drawn_version_ = version;
  }
  return drawn_;
}

}  // namespace corvane::receiver
