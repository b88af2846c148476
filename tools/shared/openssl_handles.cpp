/*
 * Parses PEM texts through a memory BIO into owned OpenSSL objects.
 */
#include "shared/openssl_handles.h"

#include <openssl/pem.h>

namespace corvane::tools {

namespace {

// The BIO reads the caller's bytes without copying them, so pem must outlive it.
Bio memory_of(std::string_view pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

}  // namespace

Cert parse_cert(std::string_view pem) {
  Bio bio = memory_of(pem);
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key parse_key(std::string_view pem) {
  Bio bio = memory_of(pem);
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace corvane::tools
