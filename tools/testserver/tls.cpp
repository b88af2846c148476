/*
 * Builds the server's TLS context and drives single client connections made from it.
 * server_context throws when a checked step fails, while TlsConnection answers with false or an
 * empty text. handshake has to come first, because it checks that ssl_ exists and ties it to the
 * socket. Handshake, reads and writes all go through complete, which repeats the OpenSSL call and
 * waits for the socket or the stop event in between.
 */
#include "testserver/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "testserver/setup_error.h"

namespace corvane::testing {

tools::SslContext server_context(const Credential& credential, const TestCa& ca, bool require_client_certificate) {
  tools::SslContext context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context.get();
  require(ctx != nullptr, "SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tools::Cert cert = tools::parse_cert(credential.cert_pem);
  require(cert != nullptr, "reading a certificate");
  tools::Key key = tools::parse_key(credential.key_pem);
  require(key != nullptr, "reading a key");
  // The context takes its own references, so cert and key may be released when this function
  // returns.
  require(SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1,
          "server certificate");
  tools::Cert ca_cert = tools::parse_cert(ca.cert_pem());
  require(ca_cert != nullptr, "reading a certificate");
  // OpenSSL caches a certificate's extensions on first use without a lock that readers see; do it now, before
  // the connection threads share these certificates (ThreadSanitizer reports the race otherwise).
  X509_check_purpose(cert.get(), -1, 0);
  X509_check_purpose(ca_cert.get(), -1, 0);
  // The store is what client certificates are verified against; the client CA list is the names
  // sent to the client to help it choose one.
  require(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_cert.get()) == 1 &&
              SSL_CTX_add_client_CA(ctx, ca_cert.get()) == 1,
          "client CA");
  // SSL_VERIFY_PEER alone lets a client without a certificate in, but one that fails verification
  // still ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (require_client_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     nullptr);
  // Resumed sessions need a context id once client certificates are asked for.
  static constexpr unsigned char SESSION_CONTEXT[] = "corvane-test-server";
  // Leaves out the terminating zero: 19 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
  return context;
}

TlsConnection::TlsConnection(SSL_CTX* context, Fd socket, const StopEvent& stop)
    : socket_(std::move(socket)), stop_(stop), ssl_(SSL_new(context)) {}

template <class Call>
bool TlsConnection::complete(Call call, int& result) {
  while (true) {
    // SSL_get_error also looks at this thread's error queue, where a stale entry would make a call
    // that merely has to wait look failed.
    ERR_clear_error();
    result = call();
    if (result > 0) return true;
    int error = SSL_get_error(ssl_.get(), result);
    // The wait follows what OpenSSL asks for and not the kind of call, since a read may need to
    // write and a write to read.
    if (error == SSL_ERROR_WANT_READ) {
      if (!stop_.wait_ready(socket_.get(), POLLIN)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!stop_.wait_ready(socket_.get(), POLLOUT)) return false;
    } else {
      // The peer's orderly close ends up here too.
      return false;
    }
  }
}

bool TlsConnection::handshake() {
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) return false;
  int result = 0;
  return complete([&] { return SSL_accept(ssl_.get()); }, result);
}

bool TlsConnection::read_more(std::string& buffer) {
  char chunk[16384];
  int n = 0;
  // One successful read is enough, however short; next_request calls again while it needs more.
  if (!complete([&] { return SSL_read(ssl_.get(), chunk, sizeof chunk); }, n)) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool TlsConnection::send_all(const std::string& data) {
  int n = 0;
  // Empty data skips the call, since SSL_write is not defined for zero bytes. Partial writes are
  // not enabled, so success means that all of data was taken, and a retry passes the same buffer
  // as OpenSSL requires.
  return data.empty() || complete([&] { return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())); }, n);
}

std::string TlsConnection::client_subject() const {
  std::string subject;
#if OPENSSL_VERSION_NUMBER < 0x30000000L
  // OpenSSL 1.1.1 names it without the 1; it too hands over a reference that X509_free gives back.
  tools::Cert peer(SSL_get_peer_certificate(ssl_.get()));
#else
  tools::Cert peer(SSL_get1_peer_certificate(ssl_.get()));
#endif
  char name[256] = {};
  // The result is negative when the subject has no common name; a longer one is cut to 255
  // characters.
  if (peer && X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, name, sizeof name) > 0) {
    subject = name;
  }
  return subject;
}

std::string TlsConnection::peer_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* host = address.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
  // Fails for a family other than IPv4 and IPv6, which gives the empty text.
  if (::inet_ntop(address.ss_family, host, text, sizeof text) == nullptr) return {};
  return text;
}

void TlsConnection::shutdown() {
  ERR_clear_error();
  // A single call sends the closing alert without waiting for the peer's.
  SSL_shutdown(ssl_.get());
}

}  // namespace corvane::testing
