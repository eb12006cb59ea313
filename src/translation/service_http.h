// What the translation service's HTTPS calls run on, and the one way they
// send a request with an access token (refreshing it once after a 401).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <stop_token>
#include <string_view>

#include "account/credential.h"
#include "core/clock.h"
#include "core/result.h"
#include "net/http_client.h"
#include "translation/api_error.h"

namespace omvi::translation {

struct ServiceHttp {
  const net::HttpClient& client;
  boost::asio::any_io_executor pool;  // a pool for blocking work (the blocking sends run there)
  core::Clock& clock;                 // the pauses between retries
  std::stop_token stop = {};          // abandons the call: its pauses and its transfer end
};

// Refuses a base URL that a token may not travel to before anything is sent:
// "bad_url" "unusable service address" when it is no http(s) URL,
// "insecure_url" "the service address is not https" for plain http to a
// host other than loopback. Neither is worth a retry. Any thread.
Result<void, ApiError> check_service_base_url(std::string_view base_url);

// Gets a token (no forced refresh) and sends build(token); on status 401
// gets a token again forcing a refresh and sends once more, whose outcome
// replaces the first. Token failures become credential_api_error(), a
// missing response network_error(). Any coroutine.
boost::asio::awaitable<Result<net::HttpResponse, ApiError>> send_authorized(
    const ServiceHttp& http, account::Credential& credential,
    const std::function<net::HttpRequest(std::string_view token)>& build);

}  // namespace omvi::translation
