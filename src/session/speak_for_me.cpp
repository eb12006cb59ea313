/*
 * Reads the options of a talk and switches the talk on or off. The object form and the array form
 * are both reduced to a lookup by position, so the same code checks the fields and words their
 * errors for either. Switching calls share the generation counter and the lock in the state: a
 * call draws a ticket, waits for the lock, and gives way if a newer ticket has been drawn
 * meanwhile. A running task is stopped under that lock, so later calls queue behind the stop.
 */
#include "session/speak_for_me.h"

#include <array>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"

namespace omvi::session {
namespace {

constexpr std::string_view kShape = "struct TalkStart";
constexpr std::string_view kArrayShape = "struct TalkStart with 6 elements";
constexpr std::size_t kMaxElements = 6;
// An array has to reach translationUrl, which may be null there but not left out; an object may
// omit both micDevice and translationUrl.
constexpr std::size_t kRequiredElements = 4;
// The keys of the object form, in the order of the array form.
constexpr std::array<const char*, kMaxElements> kKeys = {"yourLang",       "theirLang", "micDevice",
                                                         "translationUrl", "context",   "glossary"};

std::string field_error(std::string_view key, const core::Json& v, std::string_view expected) {
  return "`" + std::string(key) + "`: invalid type: " + core::describe_json(v) + ", expected " + std::string(expected);
}

Result<std::string, std::string> read_string(std::string_view key, const core::Json& v) {
  if (!v.is_string()) return unexpected(field_error(key, v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>, std::string> read_optional_string(std::string_view key, const core::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return unexpected(field_error(key, v, "a string or null"));
  return std::optional<std::string>(v.get<std::string>());
}

// The fields in their positional order; `value(i)` is the i-th field's value
// or null when absent.
template <typename Value>
Result<TalkStart, std::string> read_fields(Value value) {
  TalkStart t;
  std::string* required[] = {&t.your_lang, &t.their_lang};
  for (std::size_t i = 0; i < 2; ++i) {
    const core::Json* v = value(i);
    if (!v) return unexpected("missing field `" + std::string(kKeys[i]) + "`");
    auto s = read_string(kKeys[i], *v);
    if (!s) return unexpected(s.error());
    *required[i] = std::move(*s);
  }
  // Positions 2 to 4 of kKeys, so the index is shifted by two: translationUrl is i = 3 and lands
  // in optional[1].
  std::optional<std::string>* optional[] = {&t.mic_device, &t.translation_url, &t.context};
  for (std::size_t i = 2; i < 5; ++i) {
    const core::Json* v = value(i);
    if (!v) continue;
    auto s = read_optional_string(kKeys[i], *v);
    if (!s) return unexpected(s.error());
    *optional[i - 2] = std::move(*s);
  }
  // Only an absent glossary is skipped here. A null one goes on to read_glossary, unlike a null in
  // the optional strings above.
  if (const core::Json* v = value(5)) {
    auto glossary = read_glossary(*v);
    if (!glossary) return unexpected(glossary.error());
    t.glossary = std::move(*glossary);
  }
  return t;
}

}  // namespace

Result<TalkStart, std::string> read_talk_start(const core::Json& v) {
  if (v.is_object()) {
    return read_fields([&](std::size_t i) -> const core::Json* {
      const auto it = v.find(kKeys[i]);
      return it == v.end() ? nullptr : &*it;
    });
  }
  if (v.is_array()) {
    // Checked before any field is read, so an array of three reports its length and not the
    // missing field.
    if (v.size() < kRequiredElements || v.size() > kMaxElements)
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kArrayShape));
    return read_fields([&](std::size_t i) -> const core::Json* { return i < v.size() ? &v[i] : nullptr; });
  }
  return unexpected("invalid type: " + core::describe_json(v) + ", expected " + std::string(kShape));
}

core::Json speak_for_me_refusal() {
  core::Json j = core::Json::object();
  j["message"] = kSpeakForMeUnavailable;
  j["action"] = nullptr;
  return j;
}

boost::asio::awaitable<void> stop_talk(TalkTask task, core::Clock& clock) {
  using namespace core::awaitable_operators;
  if (task.stop) task.stop->send(true);
  // A task that ignores its stop is not waited for beyond the limit.
  (void)co_await (task.done.recv() || core::sleep_for(clock, kTalkStopWait));
}

boost::asio::awaitable<Result<core::Json, core::Json>> set_speak_for_me(TalkState& state, bool on) {
  // fetch_add returns the old value, so the added 1 gives this call's own ticket. It is drawn
  // before the lock so that calls still waiting there can see they were overtaken.
  const std::uint64_t ticket = state.generation.fetch_add(1) + 1;
  auto running = co_await state.running.lock();
  if (state.generation.load() != ticket) co_return core::Json(nullptr);
  if (auto task = std::exchange(*running, std::nullopt)) co_await stop_talk(std::move(*task), state.clock);
  // Compared again because the stop above may have taken up to kTalkStopWait. If ticket 5 was
  // drawn while ticket 4 waited, call 4 answers null instead of the refusal.
  if (on && state.generation.load() == ticket) co_return unexpected(speak_for_me_refusal());
  co_return core::Json(nullptr);
}

boost::asio::awaitable<void> stop_running_talk(TalkState& state) {
  auto running = co_await state.running.lock();
  // No ticket is drawn here, so a set_speak_for_me call waiting for the lock still counts as the
  // latest.
  if (auto task = std::exchange(*running, std::nullopt)) co_await stop_talk(std::move(*task), state.clock);
}

}  // namespace omvi::session
