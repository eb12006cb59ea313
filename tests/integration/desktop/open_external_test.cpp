// open_external and the end of the intro open https addresses with the
// desktop's handler: a recording handler of x-scheme-handler/https in a
// private XDG_DATA_HOME (set before anything of GLib reads it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/build_info.h"
#include "core/file_io.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/integration/desktop/website_data_dir.h"
#include "tests/support/eventually.h"

namespace omvi::testing {
namespace {

using Json = desktop::Json;

TEST(IntroOpenTest, HttpsAddressesReachTheDesktopsHandler) {
  WebsiteDataDir data("omvi-open");
  const auto apps = data.path() / "applications";
  std::filesystem::create_directories(apps);
  const auto log = data.path() / "opened";
  // The address replaces %u and reaches the script as $1, so the shell does not parse it as code.
  // Appending with >> keeps the addresses in the order they were opened.
  std::ofstream(apps / "omvi-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=x-scheme-handler/https;\n"
      << "Exec=/bin/sh -c 'echo \"$1\" >> " << log.string() << "' sh %u\n";
  // Makes the recorder the default for https, so that it is chosen over other installed handlers.
  std::ofstream(apps / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=omvi-test-browser.desktop\n";

  // Only text closed by a newline counts, so an address that is still being written is not read
  // half-way. Before the first opening there is no file, and the list is empty.
  auto lines = [&] {
    auto text = core::read_file(log);
    std::vector<std::string> out;
    if (!text) return out;
    std::string line;
    for (char c : *text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  };

  auto intro = probe_window("intro");
  DesktopHarness h({probe_window("main"), intro, probe_window("tab"), probe_window("panel")},
                   "com.ulmar.omvi.test-open-" + std::to_string(::getpid()));
  h.run([&](desktop::Desktop&) {
    // One report per window; page_call needs pages that are already loaded.
    ASSERT_TRUE(h.wait_count("ready", 4));
    auto opened = h.page_call("main", "open_external", {{"url", "https://example.org/help?a=1"}});
    EXPECT_EQ(opened.data["ok"], true) << opened.data.dump();
    ASSERT_TRUE(eventually([&] { return lines().size() == 1; }));
    EXPECT_EQ(lines()[0], "https://example.org/help?a=1");

    auto refused = h.page_call("main", "open_external", {{"url", "http://example.org/"}});
    EXPECT_EQ(refused.data["ok"], false);
    EXPECT_EQ(refused.data["value"], "only https links");

    ASSERT_EQ(h.page_call("intro", "finish_intro", {{"youtube", true}}).data["ok"], true);
    // The count goes from 1 to exactly 2, which also shows that the refused http address never
    // reached the handler.
    ASSERT_TRUE(eventually([&] { return lines().size() == 2; }));
    EXPECT_EQ(lines()[1], std::string(core::kVideoHomeUrl));
  });
}

}  // namespace
}  // namespace omvi::testing
