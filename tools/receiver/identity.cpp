// Checks of a kept certificate go through OpenSSL itself (key match, signature, names, dates), the same checks an
// agent's TLS layer makes, so a reused certificate is one the agents will accept.
#include "receiver/identity.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "shared/files.h"
#include "shared/openssl_handles.h"

namespace corvane::receiver {

namespace {

using testing::Credential;
using testing::TestCa;
using testing::Usage;

constexpr std::chrono::hours CA_VALIDITY{24 * 3650};
constexpr std::chrono::hours SERVER_VALIDITY{24 * 825};
// A kept certificate must stay good at least this long, or it is made anew.
constexpr std::chrono::hours REMAINING{24};

using tools::Cert;
using tools::Key;
using tools::parse_cert;
using tools::parse_key;
using tools::write_whole_file;

// None means that the file could not be opened; an empty file gives an empty text.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Valid now and for REMAINING more.
bool current(X509* cert) {
  std::time_t now = std::time(nullptr);
  std::time_t later = now + std::chrono::duration_cast<std::chrono::seconds>(REMAINING).count();
  // X509_cmp_time returns 0 when it cannot read a date, so the strict comparisons also turn down a
  // certificate with a broken date. One that ends in 20 hours fails here, one that ends in 30
  // passes.
  return X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 && X509_cmp_time(X509_get0_notAfter(cert), &later) > 0;
}

bool is_ip_literal(const std::string& address) {
  // Room for the larger of the two address kinds; only whether the text parses matters, the bytes
  // are dropped.
  unsigned char storage[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, address.c_str(), storage) == 1 || ::inet_pton(AF_INET6, address.c_str(), storage) == 1;
}

bool names_address(X509* cert, const std::string& address) {
  if (is_ip_literal(address)) return X509_check_ip_asc(cert, address.c_str(), 0) == 1;
  return X509_check_host(cert, address.c_str(), address.size(), 0, nullptr) == 1;
}

bool ca_fits(const TestCa& ca) {
  Cert cert = parse_cert(ca.cert_pem());
  return cert && current(cert.get());
}

// A text that does not parse ends the check at once, so a damaged file leads to a new certificate
// and not to an error. The signature check catches a certificate issued by a CA other than the
// present one.
bool server_fits(const Credential& server, const TestCa& ca, const std::string& address) {
  Cert cert = parse_cert(server.cert_pem);
  Key key = parse_key(server.key_pem);
  Cert ca_cert = parse_cert(ca.cert_pem());
  if (!cert || !key || !ca_cert) return false;
  // Borrowed from ca_cert, which must outlive it; it must not be freed here.
  EVP_PKEY* ca_key = X509_get0_pubkey(ca_cert.get());
  return X509_check_private_key(cert.get(), key.get()) == 1 && ca_key != nullptr &&
         X509_verify(cert.get(), ca_key) == 1 && names_address(cert.get(), address) && current(cert.get());
}

std::vector<std::string> server_names(const std::string& address) {
  std::vector<std::string> names{address};
  for (const char* local : {"localhost", "127.0.0.1", "::1"}) {
    if (std::find(names.begin(), names.end(), local) == names.end()) names.emplace_back(local);
  }
  return names;
}

}  // namespace

std::optional<Identity> load_or_make_identity(const std::string& state_dir, const std::string& address,
                                              std::string& error) {
  namespace fs = std::filesystem;
  // With an error code the call reports a failure through error instead of throwing.
  std::error_code code;
  fs::create_directories(state_dir, code);
  if (code || !fs::is_directory(state_dir)) {
    error = "cannot make " + state_dir + ": " + code.message();
    return std::nullopt;
  }
  const std::string ca_pem = state_dir + "/ca.pem";
  const std::string ca_key = state_dir + "/ca.key";
  const std::string server_pem = state_dir + "/server.pem";
  const std::string server_key = state_dir + "/server.key";

  Identity identity;
  try {
    auto kept_cert = read_text(ca_pem);
    auto kept_key = read_text(ca_key);
    std::shared_ptr<TestCa> ca;
    // A certificate without its key cannot issue anything, so one missing file means a new CA.
    if (kept_cert && kept_key) ca = TestCa::load(*kept_cert, *kept_key);
    if (!ca || !ca_fits(*ca)) {
      ca = std::make_shared<TestCa>("corvane receiver CA", CA_VALIDITY);
      // Also forces a new server certificate below, as one signed by the former CA would not
      // verify against this one.
      identity.made_ca = true;
      if (!write_whole_file(ca_key, ca->key_pem(), 0600, error) ||
          !write_whole_file(ca_pem, ca->cert_pem(), 0644, error)) {
        return std::nullopt;
      }
    }
    identity.ca = ca;

    // A missing file becomes an empty text, which server_fits turns down like a damaged one.
    Credential server{read_text(server_pem).value_or(""), read_text(server_key).value_or("")};
    // A changed address alone replaces only the server certificate; the CA stays, and with it the
    // ca.pem the agents already have.
    if (identity.made_ca || !server_fits(server, *ca, address)) {
      server = ca->issue(address, server_names(address), Usage::Server, SERVER_VALIDITY);
      identity.made_server = true;
      if (!write_whole_file(server_key, server.key_pem, 0600, error) ||
          !write_whole_file(server_pem, server.cert_pem, 0644, error)) {
        return std::nullopt;
      }
    }
    identity.server = std::move(server);
  } catch (const std::runtime_error& failure) {  // OpenSSL could not make a key or a certificate
    error = failure.what();
    return std::nullopt;
  }
  return identity;
}

}  // namespace corvane::receiver
