// Builds X.509 certificates in memory: a self-signed CA and leaf certificates with subject alternative names.
#include "testserver/test_certs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <utility>

#include "shared/openssl_handles.h"

namespace corvane::testing {

namespace {

using tools::Bio;
using tools::Cert;
using tools::Key;

// Names the failed step only, as in "test certificate: serial failed"; OpenSSL's own error queue
// is not read.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key new_key() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  Key key(EVP_EC_gen("P-256"));
#else
  // OpenSSL 1.1.1 has no one-call generation.
  Key key(EVP_PKEY_new());
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  // The assignment comes last because it hands ec over to key, which from then on frees it.
  bool made = key && ec && EC_KEY_generate_key(ec) == 1 && EVP_PKEY_assign_EC_KEY(key.get(), ec) == 1;
  if (!made) {
    // The hand-over did not happen, so ec is still owned here; freeing null is allowed.
    EC_KEY_free(ec);
    key.reset();
  }
#endif
  require(key != nullptr, "EC key generation");
  return key;
}

bool is_ip(const std::string& name) {
  in6_addr storage{};
  return ::inet_pton(AF_INET, name.c_str(), &storage) == 1 || ::inet_pton(AF_INET6, name.c_str(), &storage) == 1;
}

// value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The issuer is needed for the authority key identifier, which is taken from its
// certificate.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "certificate extension");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so ext is freed here in either case, before require can throw.
  X509_EXTENSION_free(ext);
  require(added, "adding an extension");
}

// A certificate valid from an hour ago for validity, with a random serial number.
Cert new_cert(const std::string& common_name, EVP_PKEY* key, std::chrono::seconds validity) {
  // Issuer, extensions and signature are left to the caller, who must sign last because the
  // signature covers all the rest.
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  require(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit so that the serial fits 16 bytes in DER: a first byte of 0xFF becomes 0x7F,
  // while 0xFF would need a zero byte in front to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  require(bn != nullptr, "serial");
  // Writes into the serial number the certificate already owns, so only bn has to be freed.
  bool serial_set = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  require(serial_set, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  // Counted from now and not from notBefore: the default 24 hours give a window of 25 hours in
  // all.
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count())) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "subject");
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of a certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the memory of bio, which ends with this function, so the text is copied out.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  require(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM of a key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& common_name, std::chrono::seconds validity) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(common_name, impl_->key.get(), validity);
  X509* cert = impl_->cert.get();
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  require(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  // Must follow the subject key identifier: the certificate is its own issuer here, and
  // "keyid:always" fails when the issuer has none to copy.
  add_extension(cert, cert, NID_authority_key_identifier, "keyid:always");
  require(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "signing the CA");
  cert_pem_ = pem_of(cert);
}

// Reads impl_ and not the parameter, which has been moved from; impl_ is declared before cert_pem_
// and so is set first. The certificate must not be null, which load() checks.
TestCa::TestCa(Loaded, std::unique_ptr<Impl> impl) : impl_(std::move(impl)), cert_pem_(pem_of(impl_->cert.get())) {}

TestCa::~TestCa() = default;

std::unique_ptr<TestCa> TestCa::load(const std::string& cert_pem, const std::string& key_pem) {
  auto impl = std::make_unique<Impl>();
  impl->cert = tools::parse_cert(cert_pem);
  impl->key = tools::parse_key(key_pem);
  // Null handles are ruled out before OpenSSL sees them. The key must match the certificate, and
  // the certificate must be able to act as a CA.
  if (!impl->cert || !impl->key || X509_check_private_key(impl->cert.get(), impl->key.get()) != 1 ||
      X509_check_ca(impl->cert.get()) == 0) {
    return nullptr;
  }
  return std::make_unique<TestCa>(Loaded{}, std::move(impl));
}

std::string TestCa::key_pem() const { return pem_of(impl_->key.get()); }

Credential TestCa::issue(const std::string& common_name, const std::vector<std::string>& names, Usage usage,
                         std::chrono::seconds validity) const {
  // Each credential gets a fresh key of its own; the CA's key is used just for the signature
  // below.
  Key key = new_key();
  Cert cert = new_cert(common_name, key.get(), validity);
  X509* ca = impl_->cert.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1, "issuer");
  add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), ca, NID_ext_key_usage, usage == Usage::Server ? "serverAuth" : "clientAuth");
  add_extension(cert.get(), ca, NID_subject_key_identifier, "hash");
  // Copies the subject key identifier of the CA, so issuing throws for a loaded CA whose
  // certificate has none.
  add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  // With no names the extension is left out altogether.
  if (!alt_names.empty()) add_extension(cert.get(), ca, NID_subject_alt_name, alt_names);
  require(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  return Credential{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace corvane::testing
