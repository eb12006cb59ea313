/*
 * Guards the address a token may be sent to, and runs the token, build and send sequence that
 * turns a rejected token into one refreshed retry. The check stands apart from the send:
 * send_authorized doesn't call it, so a caller that wants the early refusal runs it first, as
 * create_session does.
 */
#include "translation/service_http.h"

#include "net/http_async.h"
#include "net/url.h"
#include "translation/service_request.h"

namespace omvi::translation {

Result<void, ApiError> check_service_base_url(std::string_view base_url) {
  auto url = net::parse_url(base_url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return unexpected(client_error("bad_url", "unusable service address"));
  }
  if (!net::may_carry_secret(*url)) return unexpected(client_error("insecure_url", "the service address is not https"));
  return {};
}

boost::asio::awaitable<Result<net::HttpResponse, ApiError>> send_authorized(
    const ServiceHttp& http, account::Credential& credential,
    const std::function<net::HttpRequest(std::string_view token)>& build) {
  std::optional<net::HttpResponse> response;
  // At most two passes: a 401 on the first asks for a refreshed token, and a 401 on the second is
  // returned as an ordinary response, not as an error.
  for (bool force_refresh : {false, true}) {
    auto token = co_await credential.access_token(force_refresh);
    if (!token) co_return unexpected(credential_api_error(token.error()));
    auto request = build(*token);
    request.stop = http.stop;
    auto sent = co_await net::async_send(http.client, std::move(request), http.pool);
    if (!sent) co_return unexpected(network_error(sent.error()));
    response = std::move(*sent);
    if (response->status != 401) break;
  }
  co_return std::move(*response);
}

}  // namespace omvi::translation
