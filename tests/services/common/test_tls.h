// TLS for local test services: a throw-away self-signed certificate (its own
// trust anchor) for a DNS name, made in memory at test time.
#pragma once

#include <string>

namespace omvi::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 certificate for `dns_name` (subject alternative name and common
// name), valid from an hour ago for a day, usable as its own trust anchor.
TestCertificate make_self_signed_certificate(const std::string& dns_name);

}  // namespace omvi::testing
