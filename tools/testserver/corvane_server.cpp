// The test corvane server put together: its certificates, the listener and its threads, and on each connection
// the loop of requests and answers that the options and the mode choose.
#include "testserver/corvane_server.h"

#include <atomic>
#include <filesystem>

#include "shared/files.h"
#include "testserver/listener.h"
#include "testserver/recording.h"
#include "testserver/setup_error.h"
#include "testserver/tls.h"

namespace corvane::testing {

namespace {

void write_pem(const std::string& path, const std::string& content, mode_t mode) {
  std::string error;
  require(tools::write_whole_file(path, content, mode, error), error);
}

// The server's own certificate as the options choose it.
Credential server_credential(const ServerOptions& options, const TestCa& ca) {
  if (options.server_credential) return *options.server_credential;
  const std::vector<std::string> local_names = {"localhost", "127.0.0.1", "::1"};
  switch (options.certificate) {
    case ServerCert::Untrusted:
      // The names are right and only the signer is foreign, so a client that trusts ca.pem fails
      // on the chain, not on the host name.
      return TestCa("rogue CA").issue("localhost", local_names, Usage::Server);
    case ServerCert::WrongHost:
      // The chain verifies against ca.pem, which leaves the name as the only thing to refuse; the
      // .invalid domain is reserved and never a real host.
      return ca.issue("wrong-host.invalid", {"wrong-host.invalid"}, Usage::Server);
    case ServerCert::Trusted:
      break;
  }
  return ca.issue("localhost", local_names, Usage::Server);
}

}  // namespace

// Holds what the connection threads share. The constructor sets up the certificates, the TLS
// context and the port before it starts the acceptor, because serve() may run on another thread
// from then on.
class CorvaneTestServer::Impl {
 public:
  Impl(const std::string& dir, ServerOptions options)
      : options_(std::move(options)), ca_(options_.ca ? options_.ca : std::make_shared<const TestCa>()) {
    std::filesystem::create_directories(dir);
    write_pem(dir + "/ca.pem", ca_->cert_pem(), 0644);
    context_ = server_context(server_credential(options_, *ca_), *ca_, options_.require_client_certificate);
    port_ = options_.port;
    Fd listener = listen_on(options_.bind_address, port_);
    acceptor_.emplace(std::move(listener), stop_,
                      [this](Fd socket, std::size_t ordinal) { serve(std::move(socket), ordinal); });
  }

  // Ends every connection (silent ones included) and joins every thread.
  ~Impl() {
    // Must come before the reset: a connection held without an answer leaves its read loop only
    // when the peer goes or stop_ fires, and joining its thread would otherwise wait on the peer.
    stop_.trigger();
    acceptor_.reset();
  }

  int port() const { return port_; }
  const TestCa& ca() const { return *ca_; }
  const Recording& recording() const { return recording_; }
  void set_status(int status) { status_.store(status); }

 private:
  // Serves one connection on its own thread, request after request, until the peer ends it, a
  // request asks to close, or sending fails. The client's subject and address belong to the
  // connection, so they are read once and copied into each request.
  void serve(Fd socket, std::size_t ordinal) {
    TlsConnection tls(context_.get(), std::move(socket), stop_);
    if (!tls.handshake()) {
      recording_.count_failed_handshake();
      return;
    }
    recording_.count_handshake();
    const std::string subject = tls.client_subject();
    const std::string peer = tls.peer_address();
    auto read_more = [&tls](std::string& buffer) { return tls.read_more(buffer); };
    // Lives across requests, so that bytes read past the end of one request are there for the
    // next.
    std::string buffer;
    while (true) {
      RecordedRequest request;
      Cut cut = next_request(buffer, read_more, options_.max_body_bytes, request);
      // Gets its answer here and then leaves the loop through the check below, like every other
      // result that is not a request.
      if (cut == Cut::TooLarge) {
        tls.send_all(answer_text(Answer{413, {{"Connection", "close"}}, "request body too large\n"}));
      }
      if (cut != Cut::Request) break;
      request.connection = ordinal;
      request.client_subject = subject;
      request.peer_address = peer;
      // Taken now because the request may be moved into the recording before the answer is sent.
      const bool close_after = request.closes();
      if (options_.answer) {
        if (std::optional<Answer> chosen = options_.answer(request)) {
          if (!tls.send_all(answer_text(*chosen)) || close_after) break;
          continue;
        }
      }
      if (options_.on_request) options_.on_request(request);
      // Recorded before the answer goes out, so a test that holds its response finds the request
      // in requests(); in silent mode it is recorded as well. The move makes this the last use of
      // request.
      if (options_.keep_requests) recording_.add(std::move(request));
      // Read once per request: a later set_status() counts for the requests that follow, but does
      // not release a connection already held by status 0.
      int status = status_.load();
      if (status == 0) {
        while (tls.read_more(buffer)) buffer.clear();  // hold until the peer goes or the server stops
        return;
      }
      if (!tls.send_all(status_answer(status)) || close_after) break;
    }
    tls.shutdown();
  }

  // Declared before ca_, whose initialiser reads options_.ca; the constructor's parameter has been
  // moved from by then.
  const ServerOptions options_;
  const std::shared_ptr<const TestCa> ca_;
  tools::SslContext context_;
  StopEvent stop_;
  int port_ = 0;
  std::atomic<int> status_{200};
  Recording recording_;
  std::optional<Acceptor> acceptor_;  // last: its threads use all of the above
};

CorvaneTestServer::CorvaneTestServer(const std::string& dir, ServerOptions options)
    : impl_(std::make_unique<Impl>(dir, std::move(options))) {}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
CorvaneTestServer::~CorvaneTestServer() = default;

int CorvaneTestServer::port() const { return impl_->port(); }

// The text belongs to the server's CA, so do not keep the reference beyond the server's life.
const std::string& CorvaneTestServer::ca_pem() const { return impl_->ca().cert_pem(); }

// A mode is only a name for a status, with 0 for silence, so the later of set_mode() and
// set_status() wins.
void CorvaneTestServer::set_mode(Mode mode) {
  switch (mode) {
    case Mode::Ok:
      set_status(200);
      break;
    case Mode::Error500:
      set_status(500);
      break;
    case Mode::Silent:
      set_status(0);
      break;
  }
}

void CorvaneTestServer::set_status(int status) { impl_->set_status(status); }

std::vector<RecordedRequest> CorvaneTestServer::requests() const { return impl_->recording().requests(); }

bool CorvaneTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->recording().wait_for_requests(count, timeout);
}

// Counts handshakes, not requests: three requests over one kept-alive connection make 1.
std::size_t CorvaneTestServer::connections() const { return impl_->recording().handshakes(); }

std::size_t CorvaneTestServer::failed_handshakes() const { return impl_->recording().failed_handshakes(); }

bool CorvaneTestServer::wait_for_failed_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->recording().wait_for_failed_handshakes(count, timeout);
}

// dir must exist already, since only the constructor creates its directory. The private key is
// readable by its owner alone.
void CorvaneTestServer::write_client_certificate(const std::string& dir, const std::string& common_name) const {
  Credential credential = impl_->ca().issue(common_name, {}, Usage::Client);
  write_pem(dir + "/client.pem", credential.cert_pem, 0644);
  write_pem(dir + "/client.key", credential.key_pem, 0600);
}

}  // namespace corvane::testing
