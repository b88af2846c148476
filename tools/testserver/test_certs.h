// Certificates made at run time with the OpenSSL API: a CA of the test's (or the receiver's) own and the server
// and client certificates it signs. EC P-256 keys keep generation to a few milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

struct Credential {
  std::string cert_pem;
  std::string key_pem;
};

enum class Usage { Server, Client };

// Certificates are valid from an hour ago (clocks of one machine may differ a little) for this long by default.
inline constexpr std::chrono::hours DEFAULT_VALIDITY{24};

class TestCa {
 public:
  // Throws std::runtime_error when OpenSSL cannot make the key or the certificate.
  explicit TestCa(const std::string& common_name = "corvane test CA", std::chrono::seconds validity = DEFAULT_VALIDITY);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A CA kept from an earlier run; nothing when the texts are no certificate and its own private key.
  static std::unique_ptr<TestCa> load(const std::string& cert_pem, const std::string& key_pem);

  const std::string& cert_pem() const { return cert_pem_; }
  std::string key_pem() const;

  // A certificate signed by this CA. names are subject alternative names: IP literals become IP entries, anything
  // else a DNS entry.
  Credential issue(const std::string& common_name, const std::vector<std::string>& names, Usage usage,
                   std::chrono::seconds validity = DEFAULT_VALIDITY) const;

 private:
  struct Impl;
  // Only load() can name it, so only load() can use the constructor that takes it.
  struct Loaded {
    explicit Loaded() = default;
  };

 public:
  TestCa(Loaded, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace corvane::testing
