/*
 * Opens a service session by serializing the parameters once and sending that body until an answer
 * settles the outcome or the attempts run out. create_session drives it: it checks the address and
 * credential first, fixes the body and key, then loops over send_authorized and
 * read_session_response and sorts each outcome into return, retry or wait. Pauses go through the
 * clock in ServiceHttp and end early when its stop token fires, which yields "canceled".
 */
#include "translation/session_creation.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "core/async_sleep.h"
#include "core/uuid.h"

namespace omvi::translation {

using namespace std::chrono_literals;

core::Json serialize_glossary(const std::vector<GlossaryEntry>& glossary) {
  core::Json out = core::Json::array();
  for (const auto& entry : glossary) {
    core::Json item{{"source", entry.source}};
    if (entry.target) item["target"] = *entry.target;
    out.push_back(std::move(item));
  }
  return out;
}

core::Json session_request_body(const TranslationParams& params) {
  core::Json body{{"target_language", params.target_language}};
  if (params.source_language) body["source_language"] = *params.source_language;
  if (params.test) body["test"] = true;
  if (params.context) body["context"] = *params.context;
  if (!params.glossary.empty()) body["glossary"] = serialize_glossary(params.glossary);
  return body;
}

std::string idempotency_key() {
  const std::uint64_t first = core::random_u64();
  // With the process id mixed in, two processes that drew the same random values still get
  // different keys.
  const std::uint64_t second = core::random_u64() ^ static_cast<std::uint64_t>(::getpid());
  // 5 characters of prefix, 32 hex digits and the terminating NUL make 38; the returned string
  // leaves the NUL out.
  char text[38];
  std::snprintf(text, sizeof text, "omvi-%016llx%016llx", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  return std::string(text, 37);
}

std::chrono::seconds retry_after(std::optional<std::string_view> header) {
  constexpr std::chrono::seconds fallback{6};
  if (!header) return fallback;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return fallback;
  }
  std::string_view v = *header;
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return fallback;
  v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
  // One plus sign is dropped, so "+5" is 5; "++3" fails on its second sign in the digit loop.
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 just fits and is later capped to
    // 30, while a larger number gives the 6 s fallback.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    n = n * 10 + digit;
  }
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 1, 30));
}

boost::asio::awaitable<Result<SessionInfo, ApiError>> create_session(const ServiceHttp& http,
                                                                     const TranslationParams& params) {
  if (auto usable = check_service_base_url(params.base_url); !usable) co_return unexpected(usable.error());
  if (!params.credential) co_return unexpected(client_error("key_invalid", "not signed in"));
  const std::string body = core::dump_json(session_request_body(params));
  const std::string key = idempotency_key();
  auto build = [&](std::string_view token) {
    auto request = service_request(params.base_url, token, "POST", kSessionsPath);
    request.add_header("Idempotency-Key", key);
    request.add_header("Content-Type", "application/json");
    request.body = body;
    return request;
  };

  ApiError last = client_error("network", "couldn't reach the translation service");
  int attempts = 0;
  int rate_limit_waits = 0;
  while (attempts < 3) {
    if (attempts > 0 && !co_await core::sleep_for(http.clock, attempts == 1 ? 500ms : 1000ms, http.stop)) {
      co_return unexpected(client_error("canceled", "session creation was abandoned"));
    }
    ++attempts;
    auto response = co_await send_authorized(http, *params.credential, build);
    if (!response) {
      // An unavailable credential also has the code "network", so a failed token refresh is
      // retried like a lost connection; being signed out returns here.
      if (response.error().code != "network") co_return unexpected(std::move(response).error());
      last = std::move(response).error();
      continue;
    }
    // After three waits a further 429 skips this branch and is returned as an error below.
    if (response->status == 429 && rate_limit_waits < 3) {
      const auto wait = retry_after(response->header("retry-after"));
      // Never a session: the status is not 2xx.
      ApiError error = read_session_response(*response).error();
      if (error.code != "rate_limited") co_return unexpected(std::move(error));
      ++rate_limit_waits;
      // Gives the attempt back. A 429 on the first attempt takes the count from 1 to 0, so the
      // next send has no back-off on top of this wait; on the second it goes from 2 to 1, and the
      // 500 ms pause follows as well.
      --attempts;
      if (!co_await core::sleep_for(http.clock, wait, http.stop)) {
        co_return unexpected(client_error("canceled", "session creation was abandoned"));
      }
      continue;
    }
    auto answer = read_session_response(*response);
    if (answer) co_return std::move(*answer);
    const auto& error = answer.error();
    if ((response->status == 409 && error.code == "idempotency_key_in_use") || response->status == 503) {
      last = std::move(answer).error();
      continue;
    }
    co_return unexpected(std::move(answer).error());
  }
  co_return unexpected(std::move(last));
}

}  // namespace omvi::translation
