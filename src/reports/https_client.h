// The HTTPS library that the local master posts through: TLS always verified, bounded time-outs, connections kept
// alive and reused by the posting threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// What the central-server client needs of a poster; tests put a recording fake in its place.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual bool PostToCorvane(std::string_view url, std::string_view data) = 0;
  // Why the calling thread's last failed post failed (an HTTP status, a TLS or connection error); may be empty.
  virtual std::string last_error() const { return {}; }
};

class HTTPSClient : public Poster {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect{5000};  // TCP connect and TLS handshake
    std::chrono::milliseconds whole{30000};   // one whole post, from name resolution to the last byte of the answer
  };

  HTTPSClient();
  // The agent uses the defaults; tests pass shorter time-outs to keep the suite fast.
  explicit HTTPSClient(Timeouts timeouts);
  ~HTTPSClient() override;
  HTTPSClient(const HTTPSClient&) = delete;
  HTTPSClient& operator=(const HTTPSClient&) = delete;

  // Checks the address (host name, IPv4 or IPv6 literal only), loads <workDir>/ca.pem when it exists and
  // <workDir>/client.pem / client.key when both exist. False on a bad address, an unreadable ca.pem or a TLS
  // stack that cannot start.
  bool SetInfo(const std::string& ip, int port, const std::string& workDir);

  // POSTs data as application/json to https://<ip>:<port><url>. True only for a completed transfer with a 2xx.
  bool PostToCorvane(std::string_view url, std::string_view data) override;
  std::string last_error() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
