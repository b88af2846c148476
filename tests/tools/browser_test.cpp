// The live page in a real browser: headless Chromium, trusting only the receiver's own certificate, loads the page
// of a receiver fed with a deadlock job's posts, waits for the picture and finds in its DOM every rank range and the
// cycle; a screenshot stays in the test's output directory. Without the token the same browser gets 403 and none of
// the job's data. Chromium is driven over its DevTools protocol on a pipe (fds 3 and 4): no port is taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "reports/constant.h"
#include "reports/https_client.h"
#include "reports/json_text.h"
#include "shared/openssl_handles.h"
#include "tools/live_receiver.h"
#include "zvmpi/stack_text.h"

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const CHROMIUM = "/usr/bin/chromium";

// The base64 SHA-256 of a certificate's public key, as Chromium's --ignore-certificate-errors-spki-list wants it.
std::string spki_hash(const std::string& pem) {
  tools::Cert cert = tools::parse_cert(pem);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out(4 * ((digest_length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(digest_length));
  return out;
}

std::string from_base64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return "";
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// Headless Chromium with the DevTools protocol on a pipe: commands go to its fd 3 and answers come from its fd 4,
// each message one JSON text ended by a NUL.
class Browser {
 public:
  Browser(const std::string& dir, const std::string& trusted_spki) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    Fd to_read(to[0]), from_write(from[1]);
    to_browser_ = Fd(to[1]);
    from_browser_ = Fd(from[0]);
    std::vector<std::string> args = {CHROMIUM,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir + "/profile",
                                     "--remote-debugging-pipe",
                                     "--window-size=1200,1100",
                                     "--ignore-certificate-errors-spki-list=" + trusted_spki,
                                     "about:blank"};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");  // Chromium's sandbox refuses root
    std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_read.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, from_write.get(), 4);
    const std::string log = dir + "/chromium.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, CHROMIUM, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    call("Browser.close", Json::object(), "", 10s);
    to_browser_ = Fd();
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

  // The result of a command; a JSON null when it failed or no answer came in time.
  Json call(const std::string& method, Json params, const std::string& session = "",
            std::chrono::milliseconds timeout = 60s) {
    Json message = Json::object();
    message["id"] = ++last_id_;
    message["method"] = method;
    message["params"] = std::move(params);
    if (!session.empty()) message["sessionId"] = session;
    std::string text = to_json_text(message);
    text.push_back('\0');
    if (!write_all(to_browser_.get(), text.data(), text.size())) return nullptr;
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      std::size_t end = pending_.find('\0');
      if (end == std::string::npos) {
        pollfd ready{from_browser_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::read(from_browser_.get(), buffer, sizeof buffer);
        if (n <= 0) return nullptr;
        pending_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      Json answer = Json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (answer.is_object() && answer.contains("id") && answer["id"] == last_id_) {
        if (answer.contains("error")) last_error_ = to_json_text(answer["error"]);
        return answer.contains("result") ? answer["result"] : Json(nullptr);
      }
    }
    return nullptr;
  }

  // The value of a JavaScript expression in the page.
  Json evaluate(const std::string& session, const std::string& expression) {
    Json result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    if (!result.is_object() || !result.contains("result") || !result["result"].contains("value")) return nullptr;
    return result["result"]["value"];
  }

  const std::string& last_error() const { return last_error_; }

 private:
  pid_t pid_ = -1;
  Fd to_browser_;
  Fd from_browser_;
  std::string pending_;
  int last_id_ = 0;
  std::string last_error_;
};

// What the demo's deadlock job posts: its four ranks up, then one record each, ranks 0, 1 and 2 each waiting for
// the next in a receive, rank 3 in a barrier, with the stacks the interception library takes.
void post_deadlock_job(int port, const std::string& root) {
  HTTPSClient client;
  ASSERT_TRUE(client.SetInfo("127.0.0.1", port, root + "/solvarin/"));
  Json ranks = Json::array();
  for (int rank = 0; rank < 4; ++rank) {
    ranks.push_back(Json{{"port", 10000 + 40 * rank}, {"rank", rank}, {"pid", 4000 + rank}, {"status", 1}, {"msg", ""}});
  }
  ASSERT_TRUE(client.PostToCorvane(RANK_INFO_URL, to_json_text(Json{{"task_name", "demo_deadlock"},
                                                                    {"rank_info_list", ranks}})));
  const std::vector<std::string> outer = {"_start", "__libc_start_main", "libc.so.6+0x2724a", "main"};
  Json records = Json::array();
  for (int rank = 0; rank < 4; ++rank) {
    std::vector<std::string> stack = outer;
    if (rank < 3) {
      stack.insert(stack.end(), {"pass_token_around", "receive_from_next"});
    } else {
      stack.push_back("wait_for_everyone");
    }
    Json record = Json::object();
    record["rank"] = std::to_string(rank);
    record["call"] = rank < 3 ? "MPI_Recv" : "MPI_Barrier";
    if (rank < 3) record["peer"] = std::to_string((rank + 1) % 3);
    record["tag"] = "0";
    record["comm"] = "0";
    record["waited_s"] = "10";
    record[std::string(zvmpi::STACK_KEY)] = zvmpi::encode_stack(stack);
    records.push_back(record);
  }
  ASSERT_TRUE(client.PostToCorvane(DEADLOCK_INFO_URL, to_json_text(records)));
}

TEST(Browser, ShowsThePictureLiveWithTheTokenAndRefusesWithout) {
  if (::access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << CHROMIUM << " is missing: scripts/install-deps installs it";
  testing::LiveReceiver receiver;
  ASSERT_TRUE(receiver.start()) << receiver.child.out() << receiver.child.err();
  ASSERT_NO_FATAL_FAILURE(post_deadlock_job(receiver.port, receiver.root));

  const std::string spki = spki_hash(testing::read_file(receiver.dir / "state/server.pem"));
  ASSERT_FALSE(spki.empty());
  Browser browser(receiver.dir.path(), spki);
  ASSERT_TRUE(browser.started());
  Json target = browser.call("Target.createTarget", {{"url", "about:blank"}});
  ASSERT_TRUE(target.is_object()) << browser.last_error() << testing::read_file(receiver.dir / "chromium.log");
  Json attached = browser.call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
  ASSERT_TRUE(attached.is_object()) << browser.last_error();
  const std::string session = attached["sessionId"].get<std::string>();
  ASSERT_TRUE(browser.call("Page.navigate", {{"url", receiver.page}}, session).is_object()) << browser.last_error();

  // The picture comes with the page's first poll of the state.
  const std::string drawn =
      "document.querySelector('#picture svg') !== null && "
      "document.getElementById('table').textContent.includes('demo_deadlock')";
  ASSERT_TRUE(testing::eventually([&] { return browser.evaluate(session, drawn) == Json(true); }, 60s))
      << browser.evaluate(session, "document.documentElement.outerHTML");
  Json texts = browser.evaluate(session, "Array.from(document.querySelectorAll('#picture svg text'), t => t.textContent)");
  ASSERT_TRUE(texts.is_array());
  std::set<std::string> shown;
  for (const Json& text : texts) shown.insert(text.get<std::string>());
  SCOPED_TRACE(to_json_text(texts));
  for (const char* expected : {// every rank range on the edges, with its count
                               "0-3 (4)", "0-2 (3)", "3 (1)",
                               // the frames and the leaves' calls
                               "main", "pass_token_around", "receive_from_next", "wait_for_everyone", "MPI_Recv",
                               "MPI_Barrier",
                               // the cycle: its ranks marked, its steps on the edge between their leaves
                               "in a wait-for cycle: 0-2", "waiting on the cycle: 3", "0 → 1", "1 → 2", "2 → 0",
                               "wait-for cycle: 0 → 1 → 2 → 0", "4 ranks stuck", "task demo_deadlock"}) {
    EXPECT_TRUE(shown.contains(expected)) << expected;
  }
  EXPECT_EQ(browser.evaluate(session, "location.search"), Json("?token=" + receiver.token));

  // Live: a later snapshot that finds rank 3 moving shows without a reload, apart from the stuck ranks.
  HTTPSClient client;
  ASSERT_TRUE(client.SetInfo("127.0.0.1", receiver.port, receiver.root + "/solvarin/"));
  ASSERT_TRUE(client.PostToCorvane(DEADLOCK_INFO_URL,
                                   R"([{"rank": "3", "call": "MPI_Barrier", "comm": "0", "state": "progressing", )"
                                   R"("stack": "_start|__libc_start_main|libc.so.6+0x2724a|main|wait_for_everyone"}])"));
  const std::string moved =
      "Array.from(document.querySelectorAll('#picture svg text'), t => t.textContent).includes('progressing: 3')";
  EXPECT_TRUE(testing::eventually([&] { return browser.evaluate(session, moved) == Json(true); }, 60s));

  const std::string output = BROWSER_OUTPUT_DIR;
  std::filesystem::create_directories(output);
  Json shot = browser.call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session);
  ASSERT_TRUE(shot.is_object() && shot.contains("data")) << browser.last_error();
  std::string png = from_base64(shot["data"].get<std::string>());
  EXPECT_TRUE(png.starts_with("\x89PNG"));
  std::ofstream(output + "/page.png", std::ios::binary) << png;

  // Without the token: 403, and nothing of the job.
  const std::string bare = receiver.page.substr(0, receiver.page.find('?'));
  ASSERT_TRUE(browser.call("Page.navigate", {{"url", bare}}, session).is_object()) << browser.last_error();
  const std::string refused =
      "document.readyState === 'complete' && location.search === '' && "
      "performance.getEntriesByType('navigation')[0].responseStatus";
  ASSERT_TRUE(testing::eventually([&] { return browser.evaluate(session, refused) == Json(403); }, 60s))
      << browser.evaluate(session, refused);
  Json text = browser.evaluate(session, "document.documentElement.textContent");
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("403 Forbidden"), std::string::npos) << text;
  EXPECT_EQ(text.get<std::string>().find("demo_deadlock"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane
