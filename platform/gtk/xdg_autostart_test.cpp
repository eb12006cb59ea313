/*
 * Checks the autostart entry in two ways: through its life on disk in a temporary folder, and
 * through the text alone with awkward characters. The second test writes nothing, so its folder
 * need not exist.
 */
#include "platform/gtk/xdg_autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"

namespace omvi::platform::gtk {
namespace {

TEST(XdgAutostart, EntryAppearsAndGoes) {
  const omvi::testing::TempDir temp("omvi-autostart");
  const auto& dir = temp.path();
  XdgAutostart a(dir / "autostart", "com.ulmar.omvi", "Omvi", "/opt/Omvi Beta/omvi");
  // The Result itself converts to whether the query worked; the dereferenced value on the next
  // line is the answer.
  ASSERT_TRUE(a.is_enabled());
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(*a.is_enabled());
  std::ifstream in(dir / "autostart" / "com.ulmar.omvi.desktop");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=\"/opt/Omvi Beta/omvi\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(a.enable());  // again: replaced, still one entry
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(*a.is_enabled());
  EXPECT_TRUE(a.disable());  // nothing to remove is fine
}

TEST(XdgAutostart, ExecIsQuotedAndKeptOnOneLine) {
  XdgAutostart a("/x", "id", "Omvi\nExec=evil", "/a\"b$c`d\\e%f\ng");
  const std::string text = a.entry_text();
  EXPECT_NE(text.find("Name=Omvi Exec=evil\n"), std::string::npos) << text;
  // In this raw string the backslashes are literal: the quote, dollar and backtick carry two, the
  // single input backslash became four, and the line break is a space.
  EXPECT_NE(text.find(R"(Exec="/a\\"b\\$c\\`d\\\\e%%f g")"), std::string::npos) << text;
}

}  // namespace
}  // namespace omvi::platform::gtk
