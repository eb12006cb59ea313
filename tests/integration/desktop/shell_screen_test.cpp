// The shell's windows on the test services' Xvfb, where no window manager
// moves them: the docked tab, the panel beside it and the intro read back
// from the screen, and the captions' click-through seen as X11 input shapes
// and real clicks.
#include <gtest/gtest.h>

#include "shell/captions.h"
#include "shell/docking.h"
#include "shell/hover_tracker.h"
#include "shell/main_windows.h"
#include "tests/integration/desktop/desktop_harness.h"
#include "tests/support/eventually.h"
// Xlib last: its macros clash with the headers above.
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "tests/integration/desktop/x_input.h"

namespace omvi::testing {
namespace {

using Json = desktop::Json;

desktop::WindowConfig context_window(const std::string& label) {
  for (auto w : shell::build_generated_context().windows)
    if (w.label == label) {
      w.page = "probe.html";
      return w;
    }
  ADD_FAILURE() << "no window " << label;
  return {};
}

// The colour of the screen at (x, y) as 0xRRGGBB.
unsigned long pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return ~0ul;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

bool paints(DesktopHarness& h, const std::string& label, const std::string& colour) {
  const size_t before = h.count("painted", label);
  return h.app().emit_to(label, "test://paint", colour).has_value() && h.wait_count("painted", before + 1, label);
}

// The top-level X window whose name is `title`.
Window window_named(Display* d, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

int input_rectangles(Display* d, Window w) {
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

TEST(DockScreenTest, TheScreenShowsTheDockedTabThePanelBesideItAndTheIntroOverAll) {
  DesktopHarness h({context_window("tab"), context_window("panel"), context_window("intro"), context_window("main")},
                   "com.ulmar.omvi.test-screen-" + std::to_string(::getpid()));
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 4));
    XClient x;
    // No "tab.json": the right edge, 0.42 of the free height of the 1920 x 1080 screen.
    ASSERT_TRUE(app.run_on_main([&] { shell::show_tab_window(app); }));
    ASSERT_TRUE(paints(h, "tab", "#ff0000"));
    const int tab_y = static_cast<int>(std::lround((1080 - 76) * 0.42));
    EXPECT_TRUE(eventually([&] { return pixel(x.get(), 1884 + 18, tab_y + 38) == 0xff0000; })) << "the tab";
    EXPECT_TRUE(eventually([&] { return *app.outer_position("tab") == desktop::PhysicalPosition{1884, tab_y}; }));
    EXPECT_NE(pixel(x.get(), 1883, tab_y + 38), 0xff0000ul) << "nothing of it left of its edge";

    ASSERT_TRUE(app.run_on_main([&] { shell::show_panel_window(app, false); }));
    ASSERT_TRUE(paints(h, "panel", "#00ff00"));
    const int panel_x = 1884 - 376, panel_y = tab_y + 38 - 210 - 26;
    EXPECT_TRUE(eventually([&] { return pixel(x.get(), panel_x + 198, panel_y + 340) == 0x00ff00; })) << "the panel";
    EXPECT_EQ(*app.outer_position("panel"), (desktop::PhysicalPosition{panel_x, panel_y}));
    // The window's transparent margin (26 px around the card) reaches over the
    // tab's left part; the card ends 6 px before the tab.
    // Without a compositor a window's transparent margin reads black, and an
    // area it leaves keeps those pixels until the window below redraws: read
    // the screen until it settles, as above.
    EXPECT_TRUE(eventually([&] { return pixel(x.get(), panel_x + 396 - 26 - 1, tab_y + 38) == 0x00ff00; }))
        << "the panel's card";
    EXPECT_TRUE(eventually([&] { return pixel(x.get(), 1884 + 30, tab_y + 38) == 0xff0000; }))
        << "the tab beside the panel";

    auto opened = std::optional<Result<void, std::string>>();
    ASSERT_TRUE(app.run_on_main([&] { opened = shell::open_intro_window(app, "en", true); }));
    ASSERT_TRUE(opened && *opened);
    ASSERT_TRUE(paints(h, "intro", "#0000ff"));
    for (auto [px, py] : {std::pair{0, 0}, {1919, 1079}, {1902, tab_y + 38}, {960, 540}})
      EXPECT_TRUE(eventually([&] { return pixel(x.get(), px, py) == 0x0000ff; })) << "the intro at " << px << "," << py;
  });
}

TEST(CaptionsScreenTest, ClickThroughEmptiesTheInputShapeAndClicksReachTheWindowBelow) {
  auto below = probe_window("below");
  below.size = {1000, 400};
  DesktopHarness h({below, context_window("captions")}, "com.ulmar.omvi.test-click-" + std::to_string(::getpid()));
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 2));
    XClient x;
    x.move(5, 5);
    ASSERT_TRUE(app.set_position("below", {400, 650}));
    ASSERT_TRUE(app.show("below"));
    ASSERT_TRUE(app.set_position("captions", {570, 756}));
    ASSERT_TRUE(app.show("captions"));
    ASSERT_TRUE(paints(h, "captions", "#ffff00"));
    ASSERT_TRUE(eventually([&] { return pixel(x.get(), 600, 780) == 0xffff00; }));
    const Window captions = window_named(x.get(), "Captions");
    ASSERT_NE(captions, 0u);
    EXPECT_EQ(input_rectangles(x.get(), captions), 1) << "the whole window takes the pointer at first";

    // The card at (100, 120) 580 x 80 inside the window, the bar strip above it.
    ASSERT_EQ(h.page_call("captions", "captions_hit", {{"card", {100, 120, 580, 80}}, {"bar", {100, 60, 580, 60}}})
                  .data["ok"],
              true);
    auto tracker = std::make_unique<core::NamedThread>(shell::start_hover_tracker(app, core::steady_clock()));
    ASSERT_TRUE(eventually([&] { return input_rectangles(x.get(), captions) == 0; })) << "click-through far away";
    // A window already on screen when the tracker starts counts as hovered for
    // its linger: true, then false 0.9 s later.
    ASSERT_TRUE(h.wait_count("hover", 2, "captions"));

    // With the tracker stopped the shape stays empty: a click on the card goes below.
    tracker.reset();
    x.move(900, 920);
    x.button(true);
    x.button(false);
    ASSERT_TRUE(h.wait_count("click", 1, "below")) << "the click passed through the captions";
    EXPECT_EQ(h.count("click", "captions"), 0u);

    // A new tracker starts from a window that takes the pointer.
    ASSERT_TRUE(app.set_ignore_cursor_events("captions", false));
    ASSERT_TRUE(eventually([&] { return input_rectangles(x.get(), captions) == 1; }));
    tracker = std::make_unique<core::NamedThread>(shell::start_hover_tracker(app, core::steady_clock()));
    x.move(900, 921);
    EXPECT_TRUE(eventually([&] { return input_rectangles(x.get(), captions) == 1; })) << "the card takes the pointer";
    EXPECT_TRUE(h.wait_count("hover", 3, "captions"));
    x.button(true);
    x.button(false);
    EXPECT_TRUE(h.wait_count("click", 1, "captions")) << "and the click lands on it";

    x.move(5, 5);
    EXPECT_TRUE(eventually([&] { return input_rectangles(x.get(), captions) == 0; }));
    EXPECT_TRUE(h.wait_count("hover", 4, "captions")) << "the hover ends after its linger";
    const auto reports = h.reports();
    std::vector<Json> hovers;
    for (const auto& r : reports)
      if (r.kind == "hover" && r.window == "captions") hovers.push_back(r.data);
    ASSERT_EQ(hovers.size(), 4u);
    EXPECT_EQ(hovers[2], true) << "once while the pointer rests on the card";
    EXPECT_EQ(hovers[3], false);
    tracker.reset();
  });
}

// The desktop keeps each window's geometry between changes; what another
// client (a window manager) does to the window must still show in the next
// reads. The first read comes before the change, so a kept stale value fails.
TEST(WindowGeometryTest, PositionAndSizeFollowWhatAnotherClientDoesToTheWindow) {
  auto probe = probe_window("geometry-probe");
  DesktopHarness h({probe}, "com.ulmar.omvi.test-geometry-" + std::to_string(::getpid()));
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(h.wait_count("ready", 1));
    ASSERT_TRUE(app.set_position("geometry-probe", {40, 30}));
    ASSERT_TRUE(app.show("geometry-probe"));
    XClient x;
    Window win = 0;
    ASSERT_TRUE(eventually([&] { return (win = window_named(x.get(), "geometry-probe")) != 0; }));
    EXPECT_TRUE(eventually([&] { return *app.outer_position("geometry-probe") == desktop::PhysicalPosition{40, 30}; }));
    EXPECT_EQ(*app.outer_size("geometry-probe"), (desktop::PhysicalSize{300, 200}));

    struct Case {
      int x, y;
      unsigned w, h;
    };
    const Case cases[] = {{500, 300, 300, 200}, {1200, 40, 420, 260}, {1200, 40, 360, 240}, {0, 700, 360, 240}};
    for (const auto& c : cases) {
      XMoveResizeWindow(x.get(), win, c.x, c.y, c.w, c.h);
      XSync(x.get(), False);
      const desktop::PhysicalPosition at{c.x, c.y};
      const desktop::PhysicalSize size{c.w, c.h};
      EXPECT_TRUE(eventually([&] {
        return *app.outer_position("geometry-probe") == at && *app.outer_size("geometry-probe") == size;
      })) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
  });
}

}  // namespace
}  // namespace omvi::testing
