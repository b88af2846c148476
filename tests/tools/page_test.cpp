// The receiver's live page: nothing without the token (403, whatever is asked), the page, its script and the state
// with it; the state redrawn only when the ledger changed; and the bounds of what a peer can make it read.
#include "receiver/page.h"

#include <gtest/gtest.h>

#include "receiver/svg_picture.h"
#include "reports/constant.h"
#include "reports/https_client.h"
#include "tools/live_receiver.h"

namespace corvane::receiver {
namespace {

using namespace std::chrono_literals;

// The path includes the query, as in a request line, because that is where the page looks for the
// token. No headers are set.
testing::RecordedRequest get(const std::string& path, const std::string& method = "GET") {
  testing::RecordedRequest request;
  request.method = method;
  request.path = path;
  return request;
}

// 32 characters, the length the receiver's own token has.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// Without a valid token a path that exists and one that does not get the same 403; the 404 appears
// once the token is right. The near misses cover a token one character short, one character long,
// and a right one under the wrong parameter name.
TEST(Page, AnswersOnlyWithTheToken) {
  Ledger ledger;
  Page page(ledger, TOKEN);
  const struct {
    const char* name;
    std::string method, path;
    int status;
    std::string type;
  } cases[] = {
      {"no token", "GET", "/", 403, "text/plain"},
      {"no token for the state", "GET", "/state", 403, "text/plain"},
      {"no token for the script", "GET", "/page.js", 403, "text/plain"},
      {"no token for what is not there", "GET", "/nothing", 403, "text/plain"},
      {"wrong token", "GET", "/?token=" + std::string(32, '0'), 403, "text/plain"},
      {"a prefix of the token", "GET", "/?token=" + TOKEN.substr(0, 31), 403, "text/plain"},
      {"the token and more", "GET", "/?token=" + TOKEN + "0", 403, "text/plain"},
      {"an empty token", "GET", "/?token=", 403, "text/plain"},
      {"the token under another name", "GET", "/?key=" + TOKEN, 403, "text/plain"},
      {"the page", "GET", "/?token=" + TOKEN, 200, "text/html"},
      {"the token after another parameter", "GET", "/?x=1&token=" + TOKEN, 200, "text/html"},
      {"the script", "GET", "/page.js?token=" + TOKEN, 200, "text/javascript"},
      {"the style", "GET", "/page.css?token=" + TOKEN, 200, "text/css"},
      {"the state", "GET", "/state?token=" + TOKEN, 200, "application/json"},
      {"what is not there", "GET", "/nothing?token=" + TOKEN, 404, "text/plain"},
      {"HEAD of the page", "HEAD", "/?token=" + TOKEN, 200, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = page.answer(get(c.path, c.method));
    // An empty answer means that the page leaves the request to others, as it does for the POST at
    // the end, so this must hold before the answer is dereferenced.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    std::string type, policy;
    for (const auto& [name, value] : answer->headers) {
      if (name == "Content-Type") type = value;
      if (name == "Content-Security-Policy") policy = value;
    }
    // A prefix is enough, so that a charset may follow the type.
    EXPECT_EQ(type.rfind(c.type, 0), 0u) << type;
    // Required of all the answers, the refusals and the 404 included.
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    // Some refused paths contain the whole token, such as the one under another name, so a refusal
    // that echoed its path would fail here.
    if (c.status == 403) {
      EXPECT_EQ(answer->body.find(TOKEN), std::string::npos);
    }
    // HEAD keeps the status and type of the page and drops just the body.
    if (c.method == "HEAD") {
      EXPECT_EQ(answer->body, "");
    }
  }
  // The page's own requests carry the token.
  auto html = page.answer(get("/?token=" + TOKEN));
  // A browser does not carry the query of a page over to its script, so the token has to be
  // written into the link.
  EXPECT_NE(html->body.find("/page.js?token=" + TOKEN), std::string::npos);
  // Posts are the ledger's.
  EXPECT_FALSE(page.answer(get("/?token=" + TOKEN, "POST")));
}

TEST(Page, StateIsRedrawnWhenTheLedgerChanges) {
  Ledger ledger;
  Page page(ledger, TOKEN);
  // With no version given, the full state is returned. The ledger is still empty, so there is no
  // picture, but the table already has its headings.
  Json first = Json::parse(page.state(std::nullopt));
  EXPECT_EQ(first["svg"], "");
  EXPECT_NE(first["table"].get<std::string>().find("Ranks"), std::string::npos);
  const std::size_t version = first["version"].get<std::size_t>();
  // Unchanged: only the version.
  EXPECT_EQ(Json::parse(page.state(version)), Json({{"version", version}}));

  // The status goes first and from the same node as the deadlock record: that is how the record's
  // rank 0 is matched to the task "job" expected in the table.
  ledger.record(Arrival{"t", 1, RANK_INFO_URL,
                        R"({"task_name": "job", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 1, "status": 1, "msg": ""}]})",
                        "127.0.0.1"});
  ledger.record(Arrival{"t", 1, DEADLOCK_INFO_URL, R"([{"rank": "0", "call": "MPI_Recv", "peer": "0"}])", "127.0.0.1"});
  // Passing the old version checks that a client which is behind gets the full state and not just
  // a number.
  Json later = Json::parse(page.state(version));
  EXPECT_GT(later["version"].get<std::size_t>(), version);
  EXPECT_NE(later["table"].get<std::string>().find("task job: 1 ranks stuck"), std::string::npos);
  std::string error;
  // Drawing may be impossible on the machine that runs the test. A trivial graph finds that out:
  // if it can be drawn, the state must hold a picture, and if not, the state must report the same
  // error.
  if (svg_of("digraph { a }", error)) {
    EXPECT_NE(later["svg"].get<std::string>().find("<svg"), std::string::npos) << later["error"];
  } else {
    EXPECT_EQ(later["error"], error);
  }
}

// The receiver itself, over HTTPS: the agents post without a token, a browser gets nothing without one, and a
// peer that announces a huge body is refused before it is read.
TEST(ReceiverPage, ServedOnTheHttpsPortWithTheTokenOnly) {
  testing::LiveReceiver receiver;
  ASSERT_TRUE(receiver.start()) << receiver.child.out() << receiver.child.err();
  // https_exchange takes the path of the CA file itself, while HTTPSClient is given the directory
  // that holds it.
  const std::string ca = receiver.root + "/solvarin/ca.pem";
  HTTPSClient client;
  ASSERT_TRUE(client.SetInfo("127.0.0.1", receiver.port, receiver.root + "/solvarin/"));
  EXPECT_TRUE(client.PostToCorvane(
      RANK_INFO_URL,
      R"({"task_name": "secret_job", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 1, "status": 1, "msg": ""}]})"));

  // The job has been posted by now, so the refusal has something it could give away; the same name
  // must appear once the token is sent.
  std::string refused = testing::https_exchange(receiver.port, ca, testing::get_request("/state"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("secret_job"), std::string::npos);

  std::string state = testing::https_exchange(receiver.port, ca, testing::get_request("/state?token=" + receiver.token));
  EXPECT_EQ(state.rfind("HTTP/1.1 200 ", 0), 0u) << state;
  EXPECT_NE(state.find("secret_job"), std::string::npos);
  // The state changes with each post and is fetched with a token in its address, so it must not be
  // kept in a cache.
  EXPECT_NE(state.find("Cache-Control: no-store"), std::string::npos);

  // 413 at once, and the connection closed: the gigabyte is never read.
  std::string huge = testing::https_exchange(
      receiver.port, ca,
      std::string("POST ") + GROUP_INFO_URL + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n{");
  // One byte of the announced body is sent, so the refusal has to come from the declared length. A
  // receiver that waited for the rest would stay silent, and the exchange would return an empty
  // text.
  EXPECT_EQ(huge.rfind("HTTP/1.1 413 ", 0), 0u) << huge;
  EXPECT_NE(huge.find("Connection: close"), std::string::npos);
  // A body at the bound is still read.
  std::string body = R"({"task_name": "job", "group_info_list": ""})";
  // The empty group_info_list makes this post a connectivity probe, which is the line waited for
  // below and the one probe in the final count.
  std::string fits = testing::https_exchange(
      receiver.port, ca,
      std::string("POST ") + GROUP_INFO_URL + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(fits.rfind("HTTP/1.1 200 ", 0), 0u) << fits;

  // Neither the GETs nor the refused post are counted as posts.
  ASSERT_TRUE(receiver.child.wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("connectivity probe") != std::string::npos; },
      60s));
  ::kill(receiver.child.pid(), SIGTERM);
  // The closing count is looked for after the exit, when the output is complete. Waiting for the
  // probe's line before the signal makes sure that the last post has been filed by then.
  ASSERT_TRUE(receiver.child.wait_for_exit(60s));
  EXPECT_NE(receiver.child.out().find("2 posts: 1 rank_info, 1 group_info (1 probes), 0 deadlock\n"),
            std::string::npos)
      << receiver.child.out();
}

}  // namespace
}  // namespace corvane::receiver
