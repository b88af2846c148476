// SetInfo of the HTTPS poster: which addresses may reach a URL, the trust anchor and the client certificate taken
// from the working directory, and what a later SetInfo replaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "reports/https_client.h"
#include "support/corvane_server.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::CorvaneTestServer;
using testing::ServerOptions;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* PATH = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";

TEST(HttpsClientSetInfo, AcceptsHostNamesAndIpLiteralsOnly) {
  // Every refused address is tried against a live server on its port: none may reach it.
  TempDir dir;
  CorvaneTestServer server(dir.path());
  const std::string work = dir.path() + "/";
  // One more than the 63 bytes a DNS label may have; the accepted name with 63 letters sits right
  // at the limit.
  const std::string long_label(64, 'a');
  const struct {
    std::string address;
    bool accepted;
  } cases[] = {
      {"localhost", true},
      {"corvane.example.com", true},
      {"node-01.cluster", true},
      {"fully.qualified.", true},
      {"x", true},
      {"3com.net", true},
      {std::string(63, 'a') + ".b", true},
      {"127.0.0.1", true},
      {"10.0.0.1", true},
      {"::1", true},
      {"[::1]", true},
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", true},
      {"", false},
      {"host/evil", false},
      {"user@127.0.0.1", false},
      {"127.0.0.1@evil", false},
      {"two words", false},
      {" localhost", false},
      {"localhost ", false},
      {"host?query", false},
      {"host#fragment", false},
      {"host%2f", false},
      {"fe80::1%eth0", false},
      {"[fe80::1%25eth0]", false},
      {"host\n", false},
      {"host\r\nX-Injected: 1", false},
      {"ho\tst", false},
      {std::string("local\0host", 10), false},
      {"\x01", false},
      {"host\x7f", false},
      {"h\xc3\xa9te", false},
      {"host\\x", false},
      {"host:8080", false},
      {"127.0.0.1:8080", false},
      {"https://host", false},
      {"-host", false},
      {"host-", false},
      {"a..b", false},
      {".", false},
      {long_label, false},
      {"under_score", false},
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"2130706433", false},
      {"[127.0.0.1]", false},
      {"[::1", false},
      {"::1]", false},
      {"[[::1]]", false},
      {":::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("address '" + c.address + "'");
    // A new client for each address, so that a post after a refusal cannot go to a server set by
    // an earlier case.
    HTTPSClient client({2s, 10s});
    EXPECT_EQ(client.SetInfo(c.address, server.port(), work), c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(client.PostToCorvane(PATH, "{}"));
    }
  }
  EXPECT_EQ(server.connections() + server.failed_handshakes(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpsClientSetInfo, RefusesPortsOutsideTheTcpRange) {
  TempDir dir;
  // Cut down to 16 bits, 65536 and 1 << 20 would both become 0 and -1 would become 65535, so the
  // range has to be checked before any such narrowing.
  for (int port : {0, -1, 65536, 1 << 20}) {
    SCOPED_TRACE(port);
    HTTPSClient client;
    EXPECT_FALSE(client.SetInfo("127.0.0.1", port, dir.path() + "/"));
  }
  HTTPSClient client;
  EXPECT_TRUE(client.SetInfo("127.0.0.1", 65535, dir.path() + "/"));
  EXPECT_TRUE(client.SetInfo("127.0.0.1", 1, dir.path() + "/"));
}

TEST(HttpsClientSetInfo, FailsWhenCaPemExistsButCannotBeRead) {
  TempDir dir;
  // A directory of that name exists but cannot be read as a file, whatever rights the test runs
  // with. A missing ca.pem is no error: the port test above sets up without writing one.
  std::filesystem::create_directory(dir / "ca.pem");
  HTTPSClient client;
  EXPECT_FALSE(client.SetInfo("127.0.0.1", 443, dir.path() + "/"));
}

TEST(HttpsClientSetInfo, NothingIsPostedBeforeASuccessfulSetInfo) {
  TempDir dir;
  CorvaneTestServer server(dir.path());
  HTTPSClient client;
  EXPECT_FALSE(client.PostToCorvane(PATH, "{}"));
  // The second way to have no server: a SetInfo that was called and failed.
  EXPECT_FALSE(client.SetInfo("bad/address", server.port(), dir.path() + "/"));
  EXPECT_FALSE(client.PostToCorvane(PATH, "{}"));
  EXPECT_EQ(server.connections() + server.failed_handshakes(), 0u);
}

TEST(HttpsClientSetInfo, RefusesAPathThatWouldChangeTheUrl) {
  TempDir dir;
  CorvaneTestServer server(dir.path());
  HTTPSClient client({2s, 10s});
  // The set-up is valid, so each refusal below is due to the path alone. Placed right after the
  // port, "@evil.example/x" would turn the address before it into user information and
  // evil.example into the host, and the path with \r\n would add a header line.
  ASSERT_TRUE(client.SetInfo("127.0.0.1", server.port(), dir.path() + "/"));
  for (const char* path : {"", "@evil.example/x", "x/", "/a b", "/a\r\nHost: evil", "/caf\xc3\xa9"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(client.PostToCorvane(path, "{}"));
  }
  EXPECT_EQ(server.connections() + server.failed_handshakes(), 0u);
  EXPECT_TRUE(client.PostToCorvane("/a/b/?c=d", "{}"));
  EXPECT_EQ(server.requests().at(0).path, "/a/b/?c=d");
}

TEST(HttpsClientSetInfo, PresentsTheClientCertificateOnlyWhenBothFilesExist) {
  const struct {
    const char* name;
    bool cert;
    bool key;
    bool required;
    bool success;
    // The subject the server saw, empty when no certificate was presented. It is compared just for
    // posts that succeed.
    const char* subject;
  } cases[] = {
      {"both files, certificate required", true, true, true, true, "agent-client"},
      {"both files, certificate optional", true, true, false, true, "agent-client"},
      {"certificate without key", true, false, true, false, ""},
      {"key without certificate", false, true, true, false, ""},
      {"neither, certificate optional", false, false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string work = dir.path() + "/";
    ServerOptions options;
    options.require_client_certificate = c.required;
    CorvaneTestServer server(work, options);
    server.write_client_certificate(dir.path());
    if (!c.cert) std::filesystem::remove(work + "client.pem");
    if (!c.key) std::filesystem::remove(work + "client.key");
    HTTPSClient client({2s, 10s});
    // Half a pair is no error at set-up: the cases with one file fail at the post, where the
    // server demands a certificate.
    ASSERT_TRUE(client.SetInfo("127.0.0.1", server.port(), work));
    EXPECT_EQ(client.PostToCorvane(PATH, "{}"), c.success);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.success ? 1u : 0u);
    if (c.success) {
      EXPECT_EQ(requests[0].client_subject, c.subject);
    }
  }
}

TEST(HttpsClientSetInfo, AClientCertificatePairThatCannotBeReadFails) {
  TempDir dir;
  // Both files exist, so the pair is due to be used, and the unreadable one must fail the set-up
  // instead of being passed over like a missing file.
  std::filesystem::create_directory(dir / "client.pem");
  testing::write_file(dir / "client.key", "key");
  HTTPSClient client;
  EXPECT_FALSE(client.SetInfo("127.0.0.1", 443, dir.path() + "/"));
}

TEST(HttpsClientSetInfo, ALaterSetInfoReplacesServerAndTrustAnchor) {
  // Two servers with CAs of their own: a handle kept from the first set-up would trust the wrong CA.
  TempDir first_dir;
  TempDir second_dir;
  CorvaneTestServer first(first_dir.path());
  CorvaneTestServer second(second_dir.path());
  HTTPSClient client({2s, 10s});
  ASSERT_TRUE(client.SetInfo("127.0.0.1", first.port(), first_dir.path() + "/"));
  // This post comes before the second SetInfo so that a connection made with the first CA has been
  // in use by the time it must be replaced.
  ASSERT_TRUE(client.PostToCorvane(PATH, "first"));
  ASSERT_TRUE(client.SetInfo("127.0.0.1", second.port(), second_dir.path() + "/"));
  ASSERT_TRUE(client.PostToCorvane(PATH, "second"));
  ASSERT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].body, "second");

  // A failed SetInfo leaves no server behind to post to.
  EXPECT_FALSE(client.SetInfo("bad address", second.port(), second_dir.path() + "/"));
  EXPECT_FALSE(client.PostToCorvane(PATH, "nowhere"));
  EXPECT_EQ(second.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane
