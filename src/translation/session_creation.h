// Opening a service session: POST "/v1/translation/sessions" under one
// idempotency key, with the retries the service's answers call for.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "translation/api_error.h"
#include "translation/service_http.h"
#include "translation/service_request.h"
#include "translation/translation_params.h"

namespace omvi::translation {

// [{"source": ..., "target": ...}, ...] in list order; "target" only for
// entries that have one. Any thread.
core::Json serialize_glossary(const std::vector<GlossaryEntry>& glossary);

// The creation body: "target_language", then "source_language", "test"
// (only when true), "context" and "glossary" (only when not empty) when
// present. Any thread.
core::Json session_request_body(const TranslationParams& params);

// "omvi-" and two 64-bit random values as 16 lower-case hex digits each (the
// second XOR the process id): 37 characters. Any thread.
std::string idempotency_key();

// The wait a 429 answer asks for: its "retry-after" as whole seconds, 0
// raised to 1 and capped at 30; 6 s when absent or not a plain number.
// Any thread.
std::chrono::seconds retry_after(std::optional<std::string_view> header);

// Creates a service session with the params' base URL, credential,
// languages, test flag, context and glossary. Up to three attempts (pauses of
// 0.5 s and 1 s before the second and third) for network failures, 503
// answers and 409 "idempotency_key_in_use"; up to three 429 "rate_limited"
// answers wait their retry-after without counting as attempts; a 401 is
// retried once with a refreshed token inside its attempt. Every attempt
// carries the same key and body. Any coroutine.
boost::asio::awaitable<Result<SessionInfo, ApiError>> create_session(const ServiceHttp& http,
                                                                     const TranslationParams& params);

}  // namespace omvi::translation
