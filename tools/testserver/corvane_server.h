// A corvane server for tests and for the dev receiver: HTTPS on a loopback port, served by threads of its own inside
// the process. It records every request (or hands each to a callback), keeps connections alive, and answers with a
// chosen status or not at all.
//
//   TempDir dir;
//   CorvaneTestServer server(dir.path());              // writes <dir>/ca.pem
//   HTTPSClient client;
//   client.SetInfo("127.0.0.1", server.port(), dir.path() + "/");
//   client.PostToCorvane("/x/", "{}");
//   server.wait_for_requests(1);
//   server.requests()[0].body;
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testserver/http.h"
#include "testserver/test_certs.h"

namespace corvane::testing {

// Which certificate the server shows.
enum class ServerCert {
  Trusted,    // signed by the test CA, for localhost, 127.0.0.1 and ::1
  Untrusted,  // the same names, signed by a CA that nobody was told about
  WrongHost,  // signed by the test CA, for another host name only
};

struct ServerOptions {
  ServerCert certificate = ServerCert::Trusted;
  // A client certificate is always asked for (and recorded when given); with this set, a handshake without one
  // fails.
  bool require_client_certificate = false;
  std::string bind_address = "127.0.0.1";  // "::1" for IPv6
  int port = 0;                            // 0: any free port
  // The CA written to ca.pem and trusted for client certificates; a fresh one when null.
  std::shared_ptr<const TestCa> ca;
  // Shown instead of the certificate that `certificate` names (which is then ignored).
  std::optional<Credential> server_credential;
  // Called on the connection's thread for every request, before it is answered.
  std::function<void(const RecordedRequest&)> on_request;
  // false: requests go to on_request only, so that a long-running server does not grow.
  bool keep_requests = true;
  // Asked first for every request: an answer serves it, and it goes neither to on_request nor to the recorded
  // requests. Called on the connection's thread.
  std::function<std::optional<Answer>(const RecordedRequest&)> answer;
  // A request that announces a longer body is answered 413 and its connection closed, before its body is read.
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  static constexpr std::size_t MAX_BODY_BYTES = 64u << 20;
};

enum class Mode {
  Ok,        // 200 with a small JSON body
  Error500,  // 500
  Silent,    // reads the request, then holds the connection open without a word
};

class CorvaneTestServer {
 public:
  // Creates dir when it is missing and writes the test CA to <dir>/ca.pem. Throws std::runtime_error when the
  // server cannot be set up.
  explicit CorvaneTestServer(const std::string& dir, ServerOptions options = {});
  // Stops accepting, ends every connection (silent ones included) and joins every thread.
  ~CorvaneTestServer();
  CorvaneTestServer(const CorvaneTestServer&) = delete;
  CorvaneTestServer& operator=(const CorvaneTestServer&) = delete;

  int port() const;
  const std::string& ca_pem() const;

  void set_mode(Mode mode);
  // Answers every later request with this status (e.g. 204, 301); 0 means Silent.
  void set_status(int status);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;
  std::size_t connections() const;        // completed handshakes
  std::size_t failed_handshakes() const;  // refused by either side
  bool wait_for_failed_handshakes(std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;

  // Writes <dir>/client.pem and <dir>/client.key, a client certificate signed by the test CA.
  void write_client_certificate(const std::string& dir, const std::string& common_name = "agent-client") const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
