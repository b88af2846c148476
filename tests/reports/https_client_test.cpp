// The HTTPS poster against a real TLS server in the test process: what goes on the wire, which answers count as
// success, time-outs, certificate checks, and which addresses may reach a URL at all.
#include "reports/https_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "startup/fd.h"
#include "support/corvane_server.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::CorvaneTestServer;
using testing::Mode;
using testing::ServerCert;
using testing::ServerOptions;
using testing::TempDir;
using namespace std::chrono_literals;

// Starts a TLS server in the test process, posts to it through an HTTPSClient and compares what
// the server recorded with what was sent. A typical test builds the server over a work directory
// first, because the client needs that server's port and the same directory, where ca.pem is
// looked for. Switching the server's mode or status between posts gives good, failing and silent
// answers to one client. Where the certificate matters, a loop builds a new directory, server and
// client for each case, so nothing carries over.
constexpr const char* PATH = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";

// A server of its own, in work, that shows the given certificate.
std::unique_ptr<CorvaneTestServer> server_showing(const std::string& work, ServerCert certificate) {
  // Only the certificate differs from the default options, so the cases vary in nothing else on
  // the server's side.
  ServerOptions options;
  options.certificate = certificate;
  // The caller owns the server and can end it early with reset(), which the "nobody listens" case
  // needs.
  return std::make_unique<CorvaneTestServer>(work, options);
}

// GoogleTest makes a new fixture object for each test, so each one works in a temporary directory
// of its own.
class HttpsClientTest : public ::testing::Test {
 protected:
  // The closing slash belongs to the form: file names are appended directly, as in work + "ca.pem"
  // further down.
  std::string work_dir() const { return dir_.path() + "/solvarin/"; }

  // A client set up for the server, with time-outs short enough for the suite.
  std::unique_ptr<HTTPSClient> client_for(const CorvaneTestServer& server, const std::string& host = "127.0.0.1",
                                          HTTPSClient::Timeouts timeouts = {2s, 10s}) {
    // The first time-out limits connecting, the second the whole post.
    auto client = std::make_unique<HTTPSClient>(timeouts);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(client->SetInfo(host, server.port(), work_dir()));
    return client;
  }

  // Outlives the servers and clients, which are locals of the test bodies, so the directory is
  // still there while they shut down.
  TempDir dir_;
};

TEST_F(HttpsClientTest, PostsTheJsonTextToThePath) {
  CorvaneTestServer server(work_dir());
  auto client = client_for(server);
  const std::string body = R"({"task_name": "job-1", "group_info_list": ""})";
  ASSERT_TRUE(client->PostToCorvane(PATH, body));

  auto requests = server.requests();
  // Has to stop the test here, since requests[0] would be out of range on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, PATH);
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // With an Expect header the client could hold the body back until the server sends an interim
  // answer.
  EXPECT_FALSE(request.header("Expect").has_value());
  EXPECT_EQ(request.client_subject, "");
}

TEST_F(HttpsClientTest, SendsLargeAndEmptyBodiesWhole) {
  CorvaneTestServer server(work_dir());
  auto client = client_for(server);
  // 3 MiB is 192 times the 16 KiB that one TLS record can carry, so the body cannot leave in a
  // single record. The brackets at both ends make a lost first or last byte show.
  std::string large(3 * 1024 * 1024, 'x');
  large.front() = '[';
  large.back() = ']';
  ASSERT_TRUE(client->PostToCorvane(PATH, large));
  ASSERT_TRUE(client->PostToCorvane(PATH, ""));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(requests[0].body == large);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

TEST_F(HttpsClientTest, OnlyA2xxAnswerIsSuccess) {
  CorvaneTestServer server(work_dir());
  auto client = client_for(server);
  // 200 and 299 are the two edges of the success range; 301 and 302 show that a redirect counts as
  // a failure.
  const struct {
    int status;
    bool success;
  } cases[] = {{200, true},  {201, true},  {204, true},  {299, true},  {301, false},
               {302, false}, {400, false}, {404, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.set_status(c.status);
    EXPECT_EQ(client->PostToCorvane(PATH, "{}"), c.success);
  }
  server.set_mode(Mode::Error500);
  EXPECT_FALSE(client->PostToCorvane(PATH, "{}"));
  // The loop left the status at 503, so the success expected next relies on set_mode(Mode::Ok)
  // bringing back a good answer.
  server.set_mode(Mode::Ok);
  EXPECT_TRUE(client->PostToCorvane(PATH, "{}"));
  // Nothing is retried: one request per post, and the redirects were not followed.
  EXPECT_EQ(server.requests().size(), std::size(cases) + 2);
}

TEST_F(HttpsClientTest, ReusesOneConnectionForPostsOfOneThread) {
  CorvaneTestServer server(work_dir());
  auto client = client_for(server);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->PostToCorvane(PATH, std::to_string(i)));
  server.set_mode(Mode::Error500);  // an error answer does not cost the connection either
  EXPECT_FALSE(client->PostToCorvane(PATH, "x"));
  server.set_mode(Mode::Ok);
  EXPECT_TRUE(client->PostToCorvane(PATH, "y"));
  // Seven posts have gone out by now, five good, one failed and one good again, and the server
  // must have seen a single connection.
  EXPECT_EQ(server.connections(), 1u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.connection, 1u);
}

TEST_F(HttpsClientTest, ThreePostingThreadsAtOnceKeepTheirConnections) {
  CorvaneTestServer server(work_dir());
  auto client = client_for(server);
  constexpr int THREADS = 3;
  constexpr int POSTS = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting.
    // The rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < POSTS; ++i) {
        // Failures are counted in an atomic and checked after the joins, since an ASSERT in here
        // would leave only the lambda and not the test.
        if (!client->PostToCorvane(PATH, std::to_string(t) + ":" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(THREADS * POSTS));
  std::set<std::string> bodies;
  for (const auto& request : requests) bodies.insert(request.body);
  // The bodies run from "0:0" to "2:24", all different. The set drops duplicates, so equal sizes
  // mean that no post arrived twice in place of another.
  EXPECT_EQ(bodies.size(), requests.size());
  // An upper bound only: fewer connections than threads would pass as well.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(THREADS));
}

TEST_F(HttpsClientTest, SilentServerEndsThePostAtTheWholeTimeout) {
  CorvaneTestServer server(work_dir());
  server.set_mode(Mode::Silent);
  // The whole time-out of 1s is shorter than the connect time-out of 2s, so the limit on the whole
  // post has to end this one.
  auto client = client_for(server, "127.0.0.1", {2s, 1s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->PostToCorvane(PATH, "{}"));
  // Generous for a slow machine, yet below the default of 30s, so a client that ignored its given
  // time-outs would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(server.requests().size(), 1u);  // the request went out; the answer never came

  server.set_mode(Mode::Ok);  // the same client goes on posting once the server answers again
  EXPECT_TRUE(client->PostToCorvane(PATH, "{}"));
}

TEST_F(HttpsClientTest, HandshakeThatNeverCompletesEndsAtTheConnectTimeout) {
  // The kernel completes TCP connections on a listening socket that nobody accepts from; the TLS handshake then
  // waits for an answer that never comes.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still zero, so the kernel picks a free port; getsockname below reads back which
  // one.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

  // The limits lie far apart on purpose: ending within the 60s checked below cannot be the work of
  // the 120s limit on the whole post.
  HTTPSClient client({1s, 120s});
  ASSERT_TRUE(client.SetInfo("127.0.0.1", ntohs(address.sin_port), work_dir()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.PostToCorvane(PATH, "{}"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(HttpsClientTest, DefaultTimeoutsAreFiveAndThirtySeconds) {
  // The other tests pass their own time-outs, so only this one would notice a changed default.
  HTTPSClient::Timeouts defaults;
  EXPECT_EQ(defaults.connect, 5s);
  EXPECT_EQ(defaults.whole, 30s);
}

// What the agent's log says when posts start failing comes from here: the answer's status, or the TLS or
// connection error, for the thread that posted.
TEST_F(HttpsClientTest, LastErrorNamesTheStatusOrTheTlsOrConnectionError) {
  // The reason only has to occur somewhere in the error text. "onnect" leaves out its first letter
  // to match both "Connect" and "connect".
  const struct {
    const char* name;
    ServerCert certificate;
    bool answers_500;
    bool gone;
    const char* reason;
  } cases[] = {
      {"server answers 500", ServerCert::Trusted, true, false, "HTTP status 500"},
      {"certificate of another CA", ServerCert::Untrusted, false, false, "certificate"},
      {"nobody listens", ServerCert::Trusted, false, true, "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string work = dir.path() + "/";
    auto server = server_showing(work, c.certificate);
    if (c.answers_500) server->set_mode(Mode::Error500);
    HTTPSClient client({2s, 10s});
    ASSERT_TRUE(client.SetInfo("127.0.0.1", server->port(), work));
    // Must come after SetInfo, which still reads the port from the server. From here on nothing
    // listens there.
    if (c.gone) server.reset();
    EXPECT_FALSE(client.PostToCorvane(PATH, "{}"));
    EXPECT_NE(client.last_error().find(c.reason), std::string::npos) << client.last_error();
    // Starts with a text that is not empty, so finding "" afterwards proves that the other thread
    // really asked.
    std::string other_thread = "unset";
    std::thread([&] { other_thread = client.last_error(); }).join();
    EXPECT_EQ(other_thread, "") << "each posting thread has its own";
  }
}

TEST_F(HttpsClientTest, RefusesServersItCannotVerify) {
  // A chain that does not verify ends the handshake; a wrong name may be found only once the handshake is done.
  // Either way not a byte of the request goes out.
  const struct {
    const char* name;
    ServerCert certificate;
    const char* host;
    bool keep_ca;
    bool refused_in_handshake;
  } cases[] = {
      {"certificate of another CA", ServerCert::Untrusted, "127.0.0.1", true, true},
      {"no ca.pem: the system's store does not know the test CA", ServerCert::Trusted, "127.0.0.1", false, true},
      {"certificate for another host name", ServerCert::WrongHost, "127.0.0.1", true, false},
      {"another host name, asked by name", ServerCert::WrongHost, "localhost", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string work = dir.path() + "/";
    auto server = server_showing(work, c.certificate);
    // Done after the server is built and before the client is set up, so the client never has the
    // file to read.
    if (!c.keep_ca) std::filesystem::remove(work + "ca.pem");
    HTTPSClient client({2s, 10s});
    ASSERT_TRUE(client.SetInfo(c.host, server->port(), work));
    EXPECT_FALSE(client.PostToCorvane(PATH, "{}"));
    // For the wrong-name cases the handshake may well succeed, so a failed one is demanded only
    // where the chain itself does not verify.
    if (c.refused_in_handshake) {
      EXPECT_TRUE(server->wait_for_failed_handshakes(1));
    }
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST_F(HttpsClientTest, VerifiesAHostNameAgainstTheCertificate) {
  CorvaneTestServer server(work_dir());
  auto client = client_for(server, "localhost");
  EXPECT_TRUE(client->PostToCorvane(PATH, "{}"));
  EXPECT_EQ(server.requests().at(0).header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(HttpsClientTest, PostsToAnIpv6LiteralInBrackets) {
  std::unique_ptr<CorvaneTestServer> server;
  ServerOptions options;
  options.bind_address = "::1";
  try {
    server = std::make_unique<CorvaneTestServer>(work_dir(), options);
  } catch (const std::runtime_error& error) {
    // GTEST_SKIP returns from the test, so the code below never sees an empty server pointer.
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  for (const char* address : {"::1", "[::1]"}) {
    SCOPED_TRACE(address);
    auto client = client_for(*server, address);
    EXPECT_TRUE(client->PostToCorvane(PATH, "{}"));
  }
  ASSERT_TRUE(server->wait_for_requests(2));
  // The first request came from the bare "::1", so the brackets in the header were added by the
  // client.
  EXPECT_EQ(server->requests().at(0).header("Host"), "[::1]:" + std::to_string(server->port()));
}

}  // namespace
}  // namespace corvane
