// The global shortcut with real X key presses (XTest) on Xvfb.
#include <gtest/gtest.h>

#include "tests/integration/desktop/desktop_harness.h"

// After the test headers: Xlib's macros (None, Bool, Status) would clash with them.
#include "tests/integration/desktop/x_input.h"

namespace omvi::testing {
namespace {

using desktop::Json;

TEST(GlobalShortcutTest, APressTogglesOnceAndAHeldComboIsRefused) {
  DesktopHarness h({probe_window("main")});
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 1));
    XClient x;
    ASSERT_NE(x.get(), nullptr);

    auto r = h.page_call("main", "set_global_shortcut", {{"shortcut", "Control+Shift+KeyT"}});
    ASSERT_EQ(r.data["ok"], true) << r.data;

    x.chord({XK_Control_L, XK_Shift_L}, XK_t);
    ASSERT_TRUE(h.wait_count("toggle", 1));
    h.page_call("main", "glass", {{"panes", Json::array()}, {"dark", false}});  // a round trip
    EXPECT_EQ(h.count("toggle"), 1u) << "the release emits nothing";

    // With NumLock on, the same shortcut still works.
    x.key(XK_Num_Lock, true);
    x.key(XK_Num_Lock, false);
    x.chord({XK_Control_L, XK_Shift_L}, XK_t);
    x.key(XK_Num_Lock, true);
    x.key(XK_Num_Lock, false);
    ASSERT_TRUE(h.wait_count("toggle", 2));

    // Another program holds Control+Alt+Y: refused, and the old shortcut stays.
    XClient other;
    const KeyCode y = XKeysymToKeycode(other.get(), XK_y);
    XGrabKey(other.get(), y, ControlMask | Mod1Mask, DefaultRootWindow(other.get()), True, GrabModeAsync, GrabModeAsync);
    XSync(other.get(), False);
    r = h.page_call("main", "set_global_shortcut", {{"shortcut", "Control+Alt+KeyY"}});
    EXPECT_EQ(r.data["ok"], false);
    EXPECT_EQ(r.data["value"], "Another app is using that shortcut");
    x.chord({XK_Control_L, XK_Shift_L}, XK_t);
    ASSERT_TRUE(h.wait_count("toggle", 3)) << "the old shortcut still works";

    // The pointer position as the desktop reports it.
    XTestFakeMotionEvent(x.get(), -1, 123, 456, CurrentTime);
    XSync(x.get(), False);
    auto pointer = app.cursor_position();
    ASSERT_TRUE(pointer) << pointer.error();
    EXPECT_EQ(*pointer, (desktop::PhysicalPosition{123, 456}));

    // Released: presses no longer reach the program.
    r = h.page_call("main", "set_global_shortcut", {{"shortcut", nullptr}});
    ASSERT_EQ(r.data["ok"], true) << r.data;
    x.chord({XK_Control_L, XK_Shift_L}, XK_t);
    h.page_call("main", "glass", {{"panes", Json::array()}, {"dark", false}});
    EXPECT_EQ(h.count("toggle"), 3u);
  });
}

}  // namespace
}  // namespace omvi::testing
