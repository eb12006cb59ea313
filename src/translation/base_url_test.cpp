/*
 * Walks translation_base_url through its order of precedence by changing the real process
 * environment before each call. Tests running at the same time in this process would see those
 * changes.
 */
#include "translation/base_url.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/build_info.h"

namespace omvi::translation {
namespace {

TEST(TranslationBaseUrl, RequestedThenEnvironmentThenBuildDefault) {
  const std::string fallback(core::kDefaultTranslationUrl);
  // Stray slashes and spaces in the inputs show that the chosen text comes back untouched.
  struct Case {
    const char* name;
    std::optional<std::string_view> requested;
    const char* env;  // null: unset
    std::string expected;
  } cases[] = {
      {"requested kept unchanged", "https://eu.example.test/", "https://env.example.test", "https://eu.example.test/"},
      {"blank request is absent", "   ", "https://env.example.test", "https://env.example.test"},
      {"empty request is absent", "", "https://env.example.test", "https://env.example.test"},
      {"no request: environment", std::nullopt, "https://env.example.test/ ", "https://env.example.test/ "},
      {"empty environment: default", std::nullopt, "", fallback},
      {"invalid UTF-8 environment: default", std::nullopt, "https://\xff.test", fallback},
      {"nothing: default", std::nullopt, nullptr, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets or removes the variable, so no value carries over from the one before; an
    // empty value and an unset variable are separate cases.
    if (c.env) {
      ::setenv(kTranslationUrlVariable, c.env, 1);
    } else {
      ::unsetenv(kTranslationUrlVariable);
    }
    EXPECT_EQ(translation_base_url(c.requested), c.expected);
  }
  ::unsetenv(kTranslationUrlVariable);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(fallback.rfind("https://", 0), 0u) << "the built-in service is reached over TLS";
}

}  // namespace
}  // namespace omvi::translation
