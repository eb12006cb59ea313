/*
 * Checks shortcut parsing with tables of accepted and refused texts, then checks that order and
 * spelling do not affect equality or the text written back.
 */
#include "desktop/accelerator.h"

#include <gtest/gtest.h>

namespace omvi::desktop {
namespace {

TEST(AcceleratorTest, ReadsTheFormsThePagesWrite) {
  struct Case {
    const char* text;
    uint8_t modifiers;
    const char* code;
  };
  const Case cases[] = {
      {"Control+Shift+KeyT", kModControl | kModShift, "KeyT"},
      {"ctrl+alt+t", kModControl | kModAlt, "KeyT"},
      {"CommandOrControl+Digit1", kModControl, "Digit1"},
      {"Super+F12", kModSuper, "F12"},
      {"Alt+Space", kModAlt, "Space"},
      {"Shift + ArrowUp", kModShift, "ArrowUp"},
      {"F5", 0, "F5"},
  };
  for (const auto& c : cases) {
    auto acc = parse_accelerator(c.text);
    // The streamed message is evaluated only on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(acc) << c.text << ": " << acc.error();
    EXPECT_EQ(acc->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(acc->code, c.code) << c.text;
  }
}

TEST(AcceleratorTest, RefusesWhatIsNotOneKey) {
  // "Control++T" fails on its empty middle part, and "KeyT+Control" because a modifier may not
  // follow the key.
  for (const char* text : {"", "Control+", "Control+Shift", "KeyT+KeyU", "Control++T", "Hyper+T", "F25", "KeyT+Control",
                           "Control+Shift+NotAKey"}) {
    EXPECT_FALSE(parse_accelerator(text)) << text;
  }
}

TEST(AcceleratorTest, SameCombinationInAnyOrderIsEqual) {
  auto a = parse_accelerator("Shift+Control+KeyT");
  auto b = parse_accelerator("control+shift+t");
  // Stops the test here on a failed parse, before the results are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->to_string(), "Control+Shift+KeyT");
}

}  // namespace
}  // namespace omvi::desktop
