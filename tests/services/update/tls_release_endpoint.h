// An https front for release tests: TLS with a test certificate, then one
// HTTP request per connection answered by a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/services/common/test_server.h"
#include "tests/services/common/test_tls.h"

namespace omvi::testing {

class TlsReleaseEndpoint {
 public:
  // `handler` gets the request target ("/updates/linux-x86_64.json").
  TlsReleaseEndpoint(const TestCertificate& cert, std::function<HttpReply(const std::string& target)> handler);
  ~TlsReleaseEndpoint();
  std::uint16_t port() const;
  std::string url(const std::string& host, const std::string& path) const;
  int requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace omvi::testing
