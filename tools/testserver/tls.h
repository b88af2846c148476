// The TLS of the test server: the context that shows its certificate and asks for the client's, and one
// connection's handshake, reads and writes over a non-blocking socket, each waiting beside the server's stop event.
#pragma once

#include <string>

#include "shared/openssl_handles.h"
#include "startup/fd.h"
#include "testserver/listener.h"
#include "testserver/test_certs.h"

namespace corvane::testing {

// Shows credential, trusts ca for client certificates (always asked for; with require_client_certificate a
// handshake without one fails). Throws std::runtime_error when OpenSSL refuses either.
tools::SslContext server_context(const Credential& credential, const TestCa& ca, bool require_client_certificate);

class TlsConnection {
 public:
  TlsConnection(SSL_CTX* context, Fd socket, const StopEvent& stop);
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // False when either side refused, the peer went or the server stopped.
  bool handshake();
  // Appends what the peer sent next; false once it has gone, the connection failed or the server stopped.
  bool read_more(std::string& buffer);
  bool send_all(const std::string& data);
  // The common name of the certificate the client showed; empty when none.
  std::string client_subject() const;
  // The client's IP address as text, without its port; empty when it cannot be told.
  std::string peer_address() const;
  // Best effort: the peer may have gone.
  void shutdown();

 private:
  // Repeats a TLS call until it is done, waiting in poll() while it would block. False on failure or stop.
  template <class Call>
  bool complete(Call call, int& result);

  Fd socket_;
  const StopEvent& stop_;
  tools::Ssl ssl_;
};

}  // namespace corvane::testing
