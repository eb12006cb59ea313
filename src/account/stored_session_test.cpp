/*
 * Checks the session text rules and the two load functions against an in-memory store and a clock
 * set by hand. A table of texts goes through load_stored_session, so parsing and expiry are tested
 * together. The written form is compared character by character and then read back, and a failing
 * store shows where the two load functions differ.
 */
#include "account/stored_session.h"

#include <gtest/gtest.h>

#include <map>

namespace omvi::account {
namespace {

// A store in memory, enough for the reading rules; the keyring itself is
// exercised by the platform/secret tests.
class MemoryStore final : public CredentialStore {
 public:
  // The stored entry, none when nothing is stored. Public, so that a test can plant a text and
  // look at it again after the call.
  std::optional<std::string> text;
  // While set, load and store return this as their error; clear ignores it and still empties the
  // entry.
  std::optional<std::string> failure;
  Result<std::optional<std::string>, std::string> load(std::chrono::milliseconds) override {
    if (failure) return unexpected(*failure);
    return text;
  }
  Result<void, std::string> store(const std::string& secret, std::chrono::milliseconds) override {
    if (failure) return unexpected(*failure);
    text = secret;
    return {};
  }
  Result<void, std::string> clear(std::chrono::milliseconds) override {
    text.reset();
    return {};
  }
};

TEST(StoredSessionTest, WhichStoredTextsLoadAsASession) {
  // The clock stands at this second, so the first two cases lie on either side of the limit:
  // 1800000001 is one second ahead and loads, 1800000000 equals the current time and does not.
  constexpr std::int64_t kNow = 1'800'000'000;
  core::ManualWallClock wall{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  struct Case {
    const char* text;
    bool loads;
  };
  // The empty token and web_url load because only their type is checked, not their content.
  // 18446744073709551616 is one above the largest 64-bit value and must be refused, not wrapped
  // round to 0.
  const Case cases[] = {
      {R"({"session_token":"s","expires_at":1800000001,"web_url":"https://w"})", true},
      {R"({"session_token":"s","expires_at":1800000000,"web_url":"https://w"})", false},  // expires this second
      {R"({"session_token":"s","web_url":"https://w"})", true},                          // no expiry
      {R"({"session_token":"s","expires_at":null,"web_url":"https://w"})", true},        // no expiry
      {R"({"session_token":"","web_url":"","email":null,"user_id":null,"plan":"x"})", true},
      {" \t\r\n{\"web_url\":\"w\",\"session_token\":\"s\"} \n", true},  // any order, white space around
      {R"({"session_token":"s","expires_at":1800000001})", false},  // no web_url
      {R"({"web_url":"https://w"})", false},
      {R"({})", false},
      {R"({"session_token":"s","expires_at":-1,"web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":1.5,"web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":1e3,"web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":"123","web_url":"https://w"})", false},
      {R"({"session_token":"s","expires_at":18446744073709551616,"web_url":"https://w"})", false},  // over 64 bits
      {R"({"session_token":"s","session_token":"t","web_url":"https://w"})", false},  // repeated member
      {R"({"session_token":"s","web_url":"https://w","email":3})", false},
      {R"({"session_token":"s","web_url":"https://w","user_id":false})", false},
      {R"({"session_token":1,"web_url":"https://w"})", false},
      {R"({"session_token":"s","web_url":"https://w"} x)", false},  // trailing text
      {R"([])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    store.text = c.text;
    EXPECT_EQ(load_stored_session(store, wall).has_value(), c.loads) << c.text;
    EXPECT_EQ(store.text, c.text) << "reading never rewrites or removes the entry";
  }
}

TEST(StoredSessionTest, WrittenFormIsCompactInOrderWithNulls) {
  Stored s{"tok", std::nullopt, "https://w", std::nullopt, std::nullopt};
  EXPECT_EQ(write_stored(s), R"({"session_token":"tok","expires_at":null,"web_url":"https://w","email":null,"user_id":null})");
  // The largest 64-bit value: each digit must survive writing and reading, which a detour through
  // double would not allow.
  s.expires_at = 18446744073709551615ull;
  s.email = "a@b";
  s.user_id = "u1";
  const auto text = write_stored(s);
  EXPECT_EQ(text, R"({"session_token":"tok","expires_at":18446744073709551615,"web_url":"https://w","email":"a@b","user_id":"u1"})");
  // The defaulted operator== compares each field, the optional ones included, so a member lost on
  // the way would show here.
  EXPECT_EQ(parse_stored(text), s) << "reads back unchanged";
}

TEST(StoredSessionTest, AStoreThatCannotBeReadIsAnErrorOnlyForReadStoredSession) {
  core::ManualWallClock wall(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  MemoryStore store;
  store.failure = "Platform secure storage failure: no answer";
  // To this caller a store failure looks the same as having no session.
  EXPECT_FALSE(load_stored_session(store, wall));
  auto read = read_stored_session(store, wall);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), *store.failure);
  // Without the failure, and with no text planted, the store answers that there is no entry: the
  // result is a success that holds an empty optional.
  store.failure.reset();
  auto none = read_stored_session(store, wall);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace omvi::account
