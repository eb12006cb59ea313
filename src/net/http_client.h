// The HTTP client of every service request (libcurl).
//
// Safety rules applied to every request before any connection is made:
// - a request that carries a secret (a header marked sensitive, or
//   `carries_secret`) goes only over https, or plain http to a loopback
//   address;
// - header names must be tokens and header values may hold no control
//   character other than tab (no CR/LF injection);
// - answer bodies are capped (`max_body_bytes`) and headers too;
// - redirects are never followed, only http and https are spoken;
// - proxies come from the standard environment variables (libcurl's
//   default), except that loopback addresses never go through a proxy.
// Nothing here logs; header values (sensitive or not) never appear in errors.
//
// send() blocks the calling thread for up to the request's time-out: run it
// on a blocking pool (see net/http_async.h), never on the UI thread or an
// audio thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace omvi::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // a secret: forces the https-or-loopback rule
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Total time from the start of connecting until the body has been read.
  std::chrono::milliseconds timeout{30'000};
  // Establishing the connection (TCP and TLS); 0: only `timeout` bounds it.
  std::chrono::milliseconds connect_timeout{0};
  // Fails the request when no byte arrives for this long (a stalled peer on a
  // long download); 0: no such check. Measured in whole seconds, at least 1.
  std::chrono::milliseconds stall_timeout{0};
  // Ends the request early (error kind `cancelled`) when stop is requested:
  // within milliseconds, wherever the transfer is.
  std::stop_token stop;
  // When set, the only trust anchors for https (PEM text) instead of the
  // system's: for local test services with their own certificate.
  std::string ca_pem;
  std::size_t max_body_bytes = 8u << 20;
  bool carries_secret = false;

  void add_header(std::string name, std::string value, bool sensitive = false) {
    headers.push_back({std::move(name), std::move(value), sensitive});
  }
  const HttpHeader* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  // Names in lower case, values with surrounding white space removed, in the
  // order received (of the final response when there were interim ones).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  invalid_request,  // bad URL, method, header name or value; nothing was sent
  insecure,         // a secret to a plain-http, non-loopback address; nothing was sent
  timeout,          // the request's time-out ran out
  too_large,        // the answer's body or headers exceeded their limit
  transport,        // DNS, connection, TLS or protocol failure
  cancelled,        // the request's stop token was requested
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string message;
};

const char* to_string(HttpErrorKind kind);

using HttpResult = Result<HttpResponse, HttpError>;

class HttpClient {
 public:
  HttpClient();

  // Checks, then performs the request. Blocking; any thread but the UI and
  // audio threads.
  HttpResult send(const HttpRequest& request) const;

  // The checks alone (what send() refuses before connecting).
  static Result<void, HttpError> check(const HttpRequest& request);
};

}  // namespace omvi::net
