// The receiver's own CA and server certificate, kept in a state directory so that the ca.pem given to agent roots
// stays good from one start of the receiver to the next. What is missing, broken, about to expire or made for
// another address is made anew.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testserver/test_certs.h"

namespace corvane::receiver {

struct Identity {
  std::shared_ptr<const testing::TestCa> ca;
  testing::Credential server;
  bool made_ca = false;      // false: the CA of an earlier start was reused
  bool made_server = false;  // false: the server certificate of an earlier start was reused
};

// Reads <state_dir>/{ca.pem,ca.key,server.pem,server.key}, makes what does not fit and writes it back (keys 0600).
// address is the IP literal or host name the agents are given. The error text when the directory cannot be used.
std::optional<Identity> load_or_make_identity(const std::string& state_dir, const std::string& address,
                                              std::string& error);

}  // namespace corvane::receiver
