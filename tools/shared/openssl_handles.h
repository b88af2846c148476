// Owners of the OpenSSL objects that the test server, its certificates, the receiver and their tests hold, and the
// reading of PEM texts into them.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace corvane::tools {

struct OpensslDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

using Cert = std::unique_ptr<X509, OpensslDeleter>;
using Key = std::unique_ptr<EVP_PKEY, OpensslDeleter>;
using Bio = std::unique_ptr<BIO, OpensslDeleter>;
using SslContext = std::unique_ptr<SSL_CTX, OpensslDeleter>;
using Ssl = std::unique_ptr<SSL, OpensslDeleter>;

// The first certificate, or the private key, of a PEM text; null when it holds none.
Cert parse_cert(std::string_view pem);
Key parse_key(std::string_view pem);

}  // namespace corvane::tools
