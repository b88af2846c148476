// The built receiver serving on a free port, with the address of its page (token included) read from its output,
// and a raw HTTPS exchange with it that trusts only the CA it wrote into its root: for the tests of its page.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "shared/openssl_handles.h"
#include "startup/fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

struct LiveReceiver {
  TempDir dir;
  std::string root = dir / "root";
  Child child = Child::spawn(RECEIVER_BINARY,
                             {"--root", root, "--port", "0", "--port-file", dir / "port", "--state-dir", dir / "state",
                              "--lines", "--dot", dir / "stuck.dot"},
                             {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
  int port = 0;
  std::string page;  // https://127.0.0.1:PORT/?token=...
  std::string token;

  // False when the receiver did not come up; its output says why.
  bool start() {
    const std::string marker = "live page: ";
    if (!child.wait_for_output([&](const std::string& out, const std::string&) {
          return out.find(marker) != std::string::npos && out.find('\n', out.find(marker)) != std::string::npos;
        }, std::chrono::seconds(60))) {
      return false;
    }
    const std::string& out = child.out();
    std::size_t at = out.find(marker) + marker.size();
    page = out.substr(at, out.find('\n', at) - at);
    token = page.substr(page.find("token=") + 6);
    port = std::stoi(read_file(dir / "port"));
    return port > 0 && token.size() == 32;
  }
  ~LiveReceiver() {
    if (child.running()) {
      ::kill(child.pid(), SIGTERM);
      child.wait_for_exit(std::chrono::seconds(60));
    }
  }
};

// Sends request as it is over TLS to 127.0.0.1:port, verifying the server against ca_path, and returns all that
// comes back until the server closes or stays silent for a second; "" when the handshake fails.
inline std::string https_exchange(int port, const std::string& ca_path, const std::string& request) {
  tools::SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_path.c_str(), nullptr) != 1) return "";
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  tools::Ssl ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), socket.get());
  // An address, not a host name: OpenSSL before 3 matches a name given as a host against DNS names only.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  if (SSL_connect(ssl.get()) != 1) return "";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return "";
  std::string answer;
  char buffer[16384];
  while (true) {
    pollfd ready{socket.get(), POLLIN, 0};
    if (SSL_pending(ssl.get()) == 0 && ::poll(&ready, 1, 1000) <= 0) break;
    int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

}  // namespace corvane::testing
