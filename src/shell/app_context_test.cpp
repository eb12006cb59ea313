/*
 * Pins the built configuration to literal values, so a change to a window's size, flags or place
 * in the list must be made here too. The windows are compared row by row in creation order, and
 * the capability is asked about single permissions by label. The last test goes through the same
 * thread path that run() takes at start.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include "shell/app_run.h"

namespace omvi::shell {
namespace {

TEST(AppContextTest, EightWindowsInOrderWithTheirSizesAndFlags) {
  const auto ctx = build_generated_context();
  EXPECT_EQ(ctx.identifier, "com.ulmar.omvi");
  EXPECT_EQ(ctx.product_name, "Omvi");
  EXPECT_EQ(ctx.version, "0.1.9");
  struct Row {
    const char* label;
    const char* page;
    const char* title;
    double w, h;
    bool decorated, resizable, focus, on_top, skip_taskbar, all_workspaces;
  };
  const Row rows[] = {
      {"main", "index.html", "Omvi", 880, 560, true, false, true, false, false, false},
      {"captions", "captions.html", "Captions", 780, 216, false, true, false, true, true, true},
      {"intro", "intro.html", "Omvi", 1280, 800, false, false, true, true, true, false},
      {"prompt", "prompt.html", "Omvi", 392, 150, false, false, false, true, true, true},
      {"badge", "badge.html", "Omvi", 406, 92, false, false, false, true, true, true},
      {"tab", "tab.html", "Omvi", 36, 76, false, false, false, true, true, true},
      {"hint", "hint.html", "Omvi", 240, 96, false, false, false, true, true, true},
      {"panel", "panel.html", "Omvi", 396, 680, false, false, true, true, true, true},
  };
  // An assert, not an expect: the loop indexes ctx.windows by row, so a shorter list has to end
  // the test here.
  ASSERT_EQ(ctx.windows.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& w = ctx.windows[i];
    const auto& r = rows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.page, r.page);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.size, (desktop::LogicalSize{r.w, r.h}));
    EXPECT_EQ(w.decorated, r.decorated);
    // Shadow has no column because it follows the decoration: only "main" has either.
    EXPECT_EQ(w.shadow, r.decorated);
    EXPECT_EQ(w.centered, w.label == "main");
    EXPECT_EQ(w.resizable, r.resizable);
    // "main" is the one window that can't be maximized; the others keep the flag even where they
    // aren't resizable.
    EXPECT_EQ(w.maximizable, w.label != "main");
    EXPECT_EQ(w.focus, r.focus);
    EXPECT_EQ(w.always_on_top, r.on_top);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(w.all_workspaces, r.all_workspaces);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.file_drop);
    EXPECT_EQ(w.autoplay, w.label == "intro");
    EXPECT_EQ(w.min_size.has_value(), w.label == "captions");
  }
  EXPECT_EQ(*ctx.windows[1].min_size, (desktop::LogicalSize{420, 166}));
}

TEST(AppContextTest, CapabilityCoversOurNineWindowsOnly) {
  const auto cap = build_generated_context().capability;
  // Nine labels against eight configured windows: "player" is covered by the capability although
  // it isn't in the configured list.
  for (const char* label : {"main", "captions", "panel", "intro", "player", "prompt", "badge", "tab", "hint"}) {
    EXPECT_TRUE(cap.allows(label, "event:emit")) << label;
    EXPECT_TRUE(cap.allows(label, "window:start-dragging")) << label;
    EXPECT_FALSE(cap.allows(label, "window:set-size")) << label << ": pages ask the program instead";
  }
  EXPECT_FALSE(cap.allows("other", "event:emit"));
}

TEST(AppContextTest, ContextIsBuiltOnItsOwnThread) {
  auto ctx = build_context_on_big_stack();
  // Stops before the dereference below when the build failed, and prints the reason.
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->windows.size(), 8u);
}

}  // namespace
}  // namespace omvi::shell
