// The receiver's CA and certificate: made once, then reused as long as they fit, so that the ca.pem an agent root
// was given stays good; made anew when they no longer fit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <string>

#include "receiver/identity.h"
#include "support/temp_dir.h"

namespace corvane::receiver {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class IdentityTest : public ::testing::Test {
 protected:
  // A failed load is recorded without ending the test, and an empty Identity comes back. Callers
  // therefore assert ca before they dereference it.
  Identity load(const std::string& address = "127.0.0.1") {
    std::string error;
    auto identity = load_or_make_identity(state, address, error);
    EXPECT_TRUE(identity.has_value()) << error;
    return identity ? *identity : Identity{};
  }
  std::string file(const char* name) const { return read_file(state + "/" + name); }

  // Must stay declared before state, whose initializer uses it: members are initialized in order
  // of declaration.
  TempDir dir;
  std::string state = dir / "state/receiver";  // made on first use, parents included
};

// Gives the permission bits alone, or -1 when stat fails, which equals no mode a test expects.
int mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

TEST_F(IdentityTest, MakesThenReusesBothAndKeepsTheKeysPrivate) {
  Identity first = load();
  ASSERT_TRUE(first.ca);
  EXPECT_TRUE(first.made_ca);
  EXPECT_TRUE(first.made_server);
  EXPECT_EQ(file("ca.pem"), first.ca->cert_pem());
  EXPECT_EQ(file("server.pem"), first.server.cert_pem);
  EXPECT_EQ(mode_of(state + "/ca.key"), 0600);
  EXPECT_EQ(mode_of(state + "/server.key"), 0600);

  // The second load finds the files of the first. The flags say that nothing was made, and the
  // comparisons of the PEM texts check that independently.
  Identity second = load();
  ASSERT_TRUE(second.ca);
  EXPECT_FALSE(second.made_ca);
  EXPECT_FALSE(second.made_server);
  EXPECT_EQ(second.ca->cert_pem(), first.ca->cert_pem());
  EXPECT_EQ(second.server.cert_pem, first.server.cert_pem);
  EXPECT_EQ(second.server.key_pem, first.server.key_pem);
}

TEST_F(IdentityTest, MakesAnewWhatNoLongerFits) {
  Identity first = load();
  ASSERT_TRUE(first.ca);
  // A certificate from the kept CA that expires within the day.
  auto short_lived = first.ca->issue("127.0.0.1", {"127.0.0.1"}, testing::Usage::Server, std::chrono::hours(2));
  // The foreign certificate carries the right address and has a key that matches it, so what makes
  // it unfit as the server's is its issuer.
  const testing::TestCa stranger("another CA");
  auto foreign = stranger.issue("127.0.0.1", {"127.0.0.1"}, testing::Usage::Server);

  // Order matters here: short_lived was issued by the first CA, so its case has to run before
  // those that replace the CA, or it would be testing a foreign issuer instead of the expiry.
  // new_ca tells whether the case spoils the CA itself; the server certificate must be remade
  // either way.
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string address;
    bool new_ca;
  } cases[] = {
      {"another address", [] {}, "127.0.0.2", false},
      {"a host name it does not carry", [] {}, "receiver.example", false},
      {"server certificate expiring",
       [&] {
         write_file(state + "/server.pem", short_lived.cert_pem);
         write_file(state + "/server.key", short_lived.key_pem);
       },
       "127.0.0.1", false},
      {"server certificate of another CA",
       [&] {
         write_file(state + "/server.pem", foreign.cert_pem);
         write_file(state + "/server.key", foreign.key_pem);
       },
       "127.0.0.1", false},
      {"server key of another certificate", [&] { write_file(state + "/server.key", foreign.key_pem); }, "127.0.0.1",
       false},
      {"server certificate missing", [&] { std::filesystem::remove(state + "/server.pem"); }, "127.0.0.1", false},
      {"CA key broken", [&] { write_file(state + "/ca.key", "garbage"); }, "127.0.0.1", true},
      {"CA key of another CA", [&] { write_file(state + "/ca.key", stranger.key_pem()); }, "127.0.0.1", true},
      {"CA that is a server certificate",
       [&] {
         // Certificate and key do belong together here, so a check of the pair alone would accept
         // them. What rules them out is that the certificate was issued for a server and not as a
         // CA.
         write_file(state + "/ca.pem", foreign.cert_pem);
         write_file(state + "/ca.key", foreign.key_pem);
       },
       "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity before = load();  // fits 127.0.0.1 again, whatever the case before left
    c.spoil();
    Identity after = load(c.address);
    ASSERT_TRUE(after.ca);
    EXPECT_EQ(after.made_ca, c.new_ca);
    // Holds for the cases with a new CA as well, since a certificate issued by the old one would
    // not verify against the new ca.pem.
    EXPECT_TRUE(after.made_server);
    // Compares two truths: the CA's certificate is unchanged exactly when the case expects no new
    // CA.
    EXPECT_EQ(after.ca->cert_pem() == before.ca->cert_pem(), !c.new_ca);
    EXPECT_EQ(file("server.pem"), after.server.cert_pem);
    // What was made now is what the next start finds good.
    Identity again = load(c.address);
    EXPECT_FALSE(again.made_ca);
    EXPECT_FALSE(again.made_server);
  }
}

TEST_F(IdentityTest, ReportsAStateDirectoryItCannotMake) {
  // A regular file stands where a parent directory would be needed, so making the directory fails
  // whatever permissions the test runs with.
  write_file(dir / "file", "x");
  std::string error;
  EXPECT_FALSE(load_or_make_identity(dir / "file/state", "127.0.0.1", error).has_value());
  EXPECT_NE(error.find(dir / "file/state"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane::receiver
