// Certificates made at test time with the OpenSSL API: a CA of the test's own and the server and client
// certificates it signs. EC P-256 keys keep generation to a few milliseconds.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

struct Credential {
  std::string cert_pem;
  std::string key_pem;
};

enum class Usage { Server, Client };

class TestCa {
 public:
  // Throws std::runtime_error when OpenSSL cannot make the key or the certificate.
  explicit TestCa(const std::string& common_name = "corvane test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A certificate signed by this CA. names are subject alternative names: IP literals become IP entries, anything
  // else a DNS entry.
  Credential issue(const std::string& common_name, const std::vector<std::string>& names, Usage usage) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace corvane::testing
