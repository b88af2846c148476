// The test corvane server: one accepting thread and one thread per connection, all polling a shared stop event so
// that the destructor can end even connections that hold silently. Sockets are non-blocking; every TLS call that
// would block waits in poll() next to the stop event.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "startup/fd.h"
#include "testserver/corvane_server.h"

namespace corvane::testing {

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test corvane server: " + what);
}

void write_pem(const std::string& path, const std::string& content, std::filesystem::perms mode) {
  {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // ofstream leaves the reason of a failed open or write in errno.
    require(static_cast<bool>(out.flush()),
            "cannot write " + path + ": " + (errno != 0 ? std::strerror(errno) : "write failed"));
  }
  std::error_code error;
  std::filesystem::permissions(path, mode, error);
  require(!error, "setting the mode of " + path);
}

std::unique_ptr<X509, CertDeleter> parse_cert(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  require(bio != nullptr, "BIO_new_mem_buf");
  std::unique_ptr<X509, CertDeleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  require(cert != nullptr, "reading a certificate");
  return cert;
}

std::unique_ptr<EVP_PKEY, KeyDeleter> parse_key(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  require(bio != nullptr, "BIO_new_mem_buf");
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  require(key != nullptr, "reading a key");
  return key;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string answer_for(int status) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  if (status == 301 || status == 302) out += "Location: /moved/\r\n";
  if (status == 204 || status == 304) return out + "\r\n";
  const std::string body = R"({"code": 0})";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

std::string answer_text(const Answer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  return out + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
}

// Parses "METHOD PATH VERSION" and the header lines of head (which ends before the blank line).
bool parse_head(std::string_view head, RecordedRequest& request) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first_space = line.find(' ');
  auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return false;
  request.method = line.substr(0, first_space);
  request.path = line.substr(first_space + 1, second_space - first_space - 1);
  request.version = line.substr(second_space + 1);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct CorvaneTestServer::Impl {
  ServerOptions options;
  std::shared_ptr<const TestCa> ca;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
  Fd listener;
  Fd stop;  // an eventfd that becomes readable, for good, when the server stops
  std::atomic<int> status{200};

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::size_t handshakes = 0;
  std::size_t failed_handshakes = 0;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;  // touched by the accepting thread only, until it has been joined
  std::thread acceptor;

  explicit Impl(ServerOptions opts)
      : options(std::move(opts)), ca(options.ca ? options.ca : std::make_shared<const TestCa>()) {}

  void count(std::size_t Impl::*counter) {
    std::lock_guard guard(lock);
    ++(this->*counter);
    changed.notify_all();
  }

  // True when fd is ready; false once the server stops.
  bool wait_ready(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {stop.get(), POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  // Repeats a TLS call until it is done, waiting in poll() while it would block. False on failure or stop.
  template <class Call>
  bool tls_call(SSL* ssl, int fd, Call call, int& result) const {
    while (true) {
      ERR_clear_error();
      result = call();
      if (result > 0) return true;
      int error = SSL_get_error(ssl, result);
      if (error == SSL_ERROR_WANT_READ) {
        if (!wait_ready(fd, POLLIN)) return false;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        if (!wait_ready(fd, POLLOUT)) return false;
      } else {
        return false;
      }
    }
  }

  bool read_more(SSL* ssl, int fd, std::string& buffer) const {
    char chunk[16384];
    int n = 0;
    if (!tls_call(
            ssl, fd, [&] { return SSL_read(ssl, chunk, sizeof chunk); }, n))
      return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool send_all(SSL* ssl, int fd, const std::string& data) const {
    int n = 0;
    return data.empty() || tls_call(
                               ssl, fd, [&] { return SSL_write(ssl, data.data(), static_cast<int>(data.size())); }, n);
  }

  // Reads one request from buffer (reading more as needed) and removes it from there. too_large: the request
  // announced a body longer than the bound, which is left unread.
  bool next_request(SSL* ssl, int fd, std::string& buffer, RecordedRequest& request, bool& too_large) const {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD_BYTES || !read_more(ssl, fd, buffer)) return false;
    }
    if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) return false;
    std::size_t length = 0;
    if (auto text = request.header("Content-Length")) {
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
      if (error != std::errc() || end != text->data() + text->size()) return false;
    } else if (request.header("Transfer-Encoding")) {
      return false;  // the agent always knows its body's length
    }
    if (length > options.max_body_bytes) {
      too_large = true;
      return false;
    }
    std::size_t body_start = head_end + 4;
    while (buffer.size() - body_start < length) {
      if (!read_more(ssl, fd, buffer)) return false;
    }
    request.body = buffer.substr(body_start, length);
    buffer.erase(0, body_start + length);
    return true;
  }

  // The client's address as text, without its port; empty when it cannot be told.
  static std::string peer_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* host = address.ss_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
    if (::inet_ntop(address.ss_family, host, text, sizeof text) == nullptr) return {};
    return text;
  }

  void serve(Fd socket, std::size_t ordinal) {
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return;
    int fd = socket.get();
    int result = 0;
    if (!tls_call(
            ssl.get(), fd, [&] { return SSL_accept(ssl.get()); }, result)) {
      count(&Impl::failed_handshakes);
      return;
    }
    count(&Impl::handshakes);
    std::string subject;
#if OPENSSL_VERSION_NUMBER < 0x30000000L
    // OpenSSL 1.1.1 names it without the 1; it too hands over a reference that X509_free gives back.
    if (X509* peer = SSL_get_peer_certificate(ssl.get())) {
#else
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
#endif
      char name[256] = {};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name) > 0) subject = name;
      X509_free(peer);
    }
    const std::string peer = peer_address(fd);
    std::string buffer;
    while (true) {
      RecordedRequest request;
      bool too_large = false;
      if (!next_request(ssl.get(), fd, buffer, request, too_large)) {
        if (too_large) {
          send_all(ssl.get(), fd, answer_text(Answer{413, {{"Connection", "close"}}, "request body too large\n"}));
        }
        break;
      }
      request.connection = ordinal;
      request.client_subject = subject;
      request.peer_address = peer;
      bool close_after = equal_ignoring_case(request.header("Connection").value_or(""), "close");
      if (options.answer) {
        if (std::optional<Answer> chosen = options.answer(request)) {
          if (!send_all(ssl.get(), fd, answer_text(*chosen)) || close_after) break;
          continue;
        }
      }
      if (options.on_request) options.on_request(request);
      if (options.keep_requests) {
        std::lock_guard guard(lock);
        requests.push_back(std::move(request));
        changed.notify_all();
      }
      int answer = status.load();
      if (answer == 0) {
        while (read_more(ssl.get(), fd, buffer)) buffer.clear();  // hold until the peer goes or the server stops
        return;
      }
      if (!send_all(ssl.get(), fd, answer_for(answer)) || close_after) break;
    }
    ERR_clear_error();
    SSL_shutdown(ssl.get());  // best effort; the peer may have gone
  }

  void accept_loop() {
    while (wait_ready(listener.get(), POLLIN)) {
      Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket) continue;
      // Without it Nagle holds the second of the TLS 1.3 session tickets for the client's delayed ACK (40 ms).
      int one = 1;
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::size_t ordinal = ++accepted;
      workers.push_back(Worker{std::thread([this, socket = std::move(socket), ordinal, done]() mutable {
                                 serve(std::move(socket), ordinal);
                                 done->store(true);
                               }),
                               done});
    }
  }

  std::size_t accepted = 0;
};

namespace {

// The server's threads take SIGPIPE as EPIPE: a client that hangs up must not end the test process. Threads
// inherit the mask, so blocking it around the creation of the accepting thread covers every connection thread.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t old_;
};

Fd listen_on(const std::string& address, int& port) {
  const int wanted = port;
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    size = sizeof *v6;
  } else {
    require(false, "bind address " + address + " is no IP literal");
  }
  Fd listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  require(static_cast<bool>(listener), "socket");
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (storage.ss_family == AF_INET) {
    v4->sin_port = htons(static_cast<std::uint16_t>(wanted));
  } else {
    v6->sin6_port = htons(static_cast<std::uint16_t>(wanted));
  }
  int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), size);
  int bind_error = errno;
  require(bound == 0, "bind to " + address + " port " + std::to_string(wanted) + ": " + std::strerror(bind_error));
  require(::listen(listener.get(), 64) == 0, "listen");
  require(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &size) == 0, "getsockname");
  port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return listener;
}

}  // namespace

CorvaneTestServer::CorvaneTestServer(const std::string& dir, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  std::filesystem::create_directories(dir);
  write_pem(dir + "/ca.pem", impl.ca->cert_pem(), std::filesystem::perms(0644));

  const std::vector<std::string> local_names = {"localhost", "127.0.0.1", "::1"};
  Credential credential;
  if (impl.options.server_credential) {
    credential = *impl.options.server_credential;
  } else {
    switch (impl.options.certificate) {
      case ServerCert::Trusted:
        credential = impl.ca->issue("localhost", local_names, Usage::Server);
        break;
      case ServerCert::Untrusted:
        credential = TestCa("rogue CA").issue("localhost", local_names, Usage::Server);
        break;
      case ServerCert::WrongHost:
        credential = impl.ca->issue("wrong-host.invalid", {"wrong-host.invalid"}, Usage::Server);
        break;
    }
  }

  impl.ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl.ctx.get();
  require(ctx != nullptr, "SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  auto cert = parse_cert(credential.cert_pem);
  auto key = parse_key(credential.key_pem);
  require(SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1,
          "server certificate");
  auto ca_cert = parse_cert(impl.ca->cert_pem());
  // OpenSSL caches a certificate's extensions on first use without a lock that readers see; do it now, before
  // the connection threads share these certificates (ThreadSanitizer reports the race otherwise).
  X509_check_purpose(cert.get(), -1, 0);
  X509_check_purpose(ca_cert.get(), -1, 0);
  require(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_cert.get()) == 1 &&
              SSL_CTX_add_client_CA(ctx, ca_cert.get()) == 1,
          "client CA");
  SSL_CTX_set_verify(
      ctx, SSL_VERIFY_PEER | (impl.options.require_client_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  // Resumed sessions need a context id once client certificates are asked for.
  static constexpr unsigned char SESSION_CONTEXT[] = "corvane-test-server";
  SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);

  port_ = impl.options.port;
  impl.listener = listen_on(impl.options.bind_address, port_);
  impl.stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  require(static_cast<bool>(impl.stop), "eventfd");
  SigpipeBlocked blocked;
  impl.acceptor = std::thread([&impl] { impl.accept_loop(); });
}

CorvaneTestServer::~CorvaneTestServer() {
  std::uint64_t one = 1;
  while (::write(impl_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->acceptor.join();
  for (auto& worker : impl_->workers) worker.thread.join();
}

const std::string& CorvaneTestServer::ca_pem() const { return impl_->ca->cert_pem(); }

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

void CorvaneTestServer::set_status(int status) { impl_->status.store(status); }

std::vector<RecordedRequest> CorvaneTestServer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->requests;
}

bool CorvaneTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t CorvaneTestServer::connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->handshakes;
}

std::size_t CorvaneTestServer::failed_handshakes() const {
  std::lock_guard guard(impl_->lock);
  return impl_->failed_handshakes;
}

bool CorvaneTestServer::wait_for_failed_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, timeout, [&] { return impl_->failed_handshakes >= count; });
}

void CorvaneTestServer::write_client_certificate(const std::string& dir, const std::string& common_name) const {
  Credential credential = impl_->ca->issue(common_name, {}, Usage::Client);
  write_pem(dir + "/client.pem", credential.cert_pem, std::filesystem::perms(0644));
  write_pem(dir + "/client.key", credential.key_pem, std::filesystem::perms(0600));
}

}  // namespace corvane::testing
