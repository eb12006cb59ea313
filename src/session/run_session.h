// Run start-up, the body of start_session: stops the previous run, reports
// "connecting", picks the credential (a key, a stored sign-in, or none for a
// demo run), the service, the languages, context and glossary, starts
// playback and the capture the run's kind needs, and stores the new run in
// the slot together with its task. A failure is emitted as the status
// "error" with the same text that it returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/result.h"
#include "session/run_slot.h"
#include "session/session_services.h"
#include "session/start_options.h"
#include "translation/translation_params.h"

namespace omvi::session {

inline constexpr const char* kTranslationTestVariable = "ULMAR_TRANSLATION_TEST";
inline constexpr const char* kTranslationTestTargetVariable = "ULMAR_TRANSLATION_TEST_TARGET";
inline constexpr const char* kNoFile = "no file to translate";
inline constexpr const char* kFileRunsMissing = "not available yet: file runs";
inline constexpr std::uint32_t kCaptureRateHz = 24000;
inline constexpr std::size_t kCaptureChunk = 480;
inline constexpr std::size_t kTapChannelChunks = 200;

// Test mode: the option, or ULMAR_TRANSLATION_TEST exactly "1". Any thread.
bool translation_test_mode(const StartOptions& options);

// The languages of a run: the target is ULMAR_TRANSLATION_TEST_TARGET in
// test mode when set, else theirLang for kind "me" and yourLang otherwise;
// the source is yourLang for "me", else theirLang (none for "auto").
struct RunLanguages {
  std::string target;
  std::optional<std::string> source;
};
RunLanguages run_languages(const StartOptions& options, bool test);

// Everything of a translating run but the credential. Any thread.
translation::TranslationParams run_params(const StartOptions& options, bool test);

// The credential step, on the blocking pool (the keyring): a key gives the
// key credential, a stored sign-in the account's (signed out when no account
// runs), none a demo run (null). Runtime thread.
boost::asio::awaitable<std::shared_ptr<account::Credential>> pick_run_credential(
    std::shared_ptr<const SessionServices> services);

// Start-up. `emit` delivers one engine payload to the pages. Runtime thread.
boost::asio::awaitable<Result<void, std::string>> run_session(std::shared_ptr<const SessionServices> services,
                                                              std::shared_ptr<AppState> state,
                                                              std::function<void(const core::Json&)> emit,
                                                              StartOptions options);

}  // namespace omvi::session
