// The panel's and the captions' drags and the main window's keys with real X
// input (XTest on the test services' Xvfb) on the real pages.
#include <gtest/gtest.h>

#include "tests/web/page_stand_in.h"

// After the test headers: Xlib's macros would clash with them.
#include "tests/integration/desktop/x_input.h"

namespace omvi::testing {
namespace {

// Where the windows sit (wait_pages puts them there).
constexpr int kPanelX = 900, kPanelY = 0, kCaptionsX = 0, kCaptionsY = 620;

// The centre of the first element matching `selector`, offset by (dx, dy), in screen pixels.
std::pair<int, int> point_of(desktop::Desktop& app, const char* page, const std::string& selector, int origin_x, int origin_y,
                             double fx = 0.5, double fy = 0.5) {
  auto r = evaluate_in_page(app, page,
                            "const r = document.querySelector('" + selector + "').getBoundingClientRect();"
                            " return [r.left, r.top, r.width, r.height];");
  if (!r || !r->is_array()) return {-1, -1};
  return {origin_x + static_cast<int>((*r)[0].get<double>() + (*r)[2].get<double>() * fx),
          origin_y + static_cast<int>((*r)[1].get<double>() + (*r)[3].get<double>() * fy)};
}

size_t count_of(DesktopHarness& h, const char* window, const char* command) { return h.command_args(window, command).size(); }

TEST(PanelAndCaptionsPages, RealPointerDragsAndMainWindowKeys) {
  WebsiteDataDir data;
  StandIn core;
  DesktopHarness h(run_windows(), "com.ulmar.omvi.test-input-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages(app);
    XClient x;
    ASSERT_NE(x.get(), nullptr);
    ASSERT_TRUE(wait_in_page(app, "panel.html", "return !!document.querySelector('.pn-start');", is_true));

    // Panel: 2 px and back is a press without a drag; 10 px drags relative to the press.
    auto [hx, hy] = point_of(app, "panel.html", ".pn-name", kPanelX, kPanelY);
    ASSERT_GE(hx, 0);
    x.drag({{hx, hy}, {hx + 2, hy}});
    ASSERT_TRUE(h.wait_command_count("panel", "panel_drop", 1));
    EXPECT_EQ(count_of(h, "panel", "panel_drag_start"), 1u);
    EXPECT_EQ(count_of(h, "panel", "panel_drag"), 0u);
    x.drag({{hx, hy}, {hx + 4, hy + 1}, {hx + 10, hy + 4}});
    ASSERT_TRUE(h.wait_command_count("panel", "panel_drop", 2));
    auto drags = h.command_args("panel", "panel_drag");
    ASSERT_FALSE(drags.empty());
    EXPECT_EQ(drags.back(), (Json{{"dx", 10}, {"dy", 4}}));
    // A press on Close never drags.
    auto [cx, cy] = point_of(app, "panel.html", ".pn-close", kPanelX, kPanelY);
    x.drag({{cx, cy}, {cx - 30, cy + 10}});
    // A round trip through the page: its pointer events are handled by now.
    ASSERT_TRUE(evaluate_in_page(app, "panel.html", "return true;"));
    EXPECT_EQ(count_of(h, "panel", "panel_drag_start"), 2u);

    // Captions: 2 px is no drag and no detach; 12 px detaches once and drags.
    auto [kx, ky] = point_of(app, "captions.html", ".cap", kCaptionsX, kCaptionsY);
    x.drag({{kx, ky}, {kx, ky + 2}});
    ASSERT_TRUE(h.wait_command_count("captions", "captions_drag_end", 1));
    EXPECT_EQ(count_of(h, "captions", "captions_detach"), 0u);
    EXPECT_EQ(count_of(h, "captions", "captions_drag"), 0u);
    x.drag({{kx, ky}, {kx + 5, ky}, {kx + 12, ky - 3}});
    ASSERT_TRUE(h.wait_command_count("captions", "captions_drag_end", 2));
    EXPECT_EQ(count_of(h, "captions", "captions_detach"), 1u);
    auto moves = h.command_args("captions", "captions_drag");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), (Json{{"dx", 12}, {"dy", -3}}));

    // Main window keys: Ctrl+Shift+T starts and stops, Ctrl+, opens Settings, Escape closes it.
    x.move(300, 300);
    ASSERT_TRUE(focus_page(app, "index.html"));
    ASSERT_TRUE(wait_in_page(app, "index.html", "return document.hasFocus();", is_true));
    x.chord({XK_Control_L, XK_Shift_L}, XK_t);
    ASSERT_TRUE(h.wait_command_count("main", "start_session", 1));
    x.chord({XK_Control_L, XK_Shift_L}, XK_t);
    ASSERT_TRUE(h.wait_command_count("main", "stop_session", 1));
    x.chord({XK_Control_L}, XK_comma);
    ASSERT_TRUE(wait_in_page(app, "index.html", "return !!document.querySelector('[role=dialog]');", is_true));
    x.key(XK_Escape, true);
    x.key(XK_Escape, false);
    auto closed = wait_in_page(app, "index.html", "return !document.querySelector('[role=dialog]');", is_true);
    EXPECT_TRUE(closed && *closed == true);
    EXPECT_EQ(count_of(h, "main", "start_session"), 1u);
  });
}

// A file manager's drag of [a.txt, B.MP3] onto the main window: the overlay
// shows while it hovers, and the drop starts one file run with the audio file.
TEST(MainWindowPages, DroppedFilesFromARealDrag) {
  WebsiteDataDir data;
  StandIn core;
  DesktopHarness h(run_windows(), "com.ulmar.omvi.test-drop-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    wait_pages(app);
    XClient x;
    ASSERT_NE(x.get(), nullptr);
    ASSERT_TRUE(open_drag_source(app, 100, 900, {"file:///tmp/omvi-drop/a.txt", "file:///tmp/omvi-drop/B.MP3"}));
    // The source window is mapped once a round trip through the main loop has run.
    ASSERT_TRUE(evaluate_in_page(app, "index.html",
                                 "window.__drops = []; window.__OMVI__.listen('window://drop', (e) => window.__drops.push(e.payload));"
                                 " window.__overlaySeen = false; new MutationObserver(() => {"
                                 " if (document.querySelector('[data-testid=drop]')) window.__overlaySeen = true; })"
                                 ".observe(document.body, {childList: true, subtree: true}); return true;"));
    x.move(160, 930);
    x.button(true);
    for (int step = 1; step <= 12; ++step) x.move(160 + step * 20, 930 - step * 55);
    // The overlay came while the drag hovered (seen by the page itself, so
    // however fast the drop follows).
    auto shown = wait_in_page(app, "index.html", "return window.__overlaySeen;", is_true);
    auto seen = evaluate_in_page(app, "index.html", "return window.__drops;");
    EXPECT_TRUE(shown && *shown == true) << "no overlay while the drag hovers; host reported " << (seen ? seen->dump() : "?");
    x.move(400, 280);
    x.button(false);
    ASSERT_TRUE(h.wait_command_count("main", "start_session", 1));
    const Json opts = h.command_args("main", "start_session").at(0).at("opts");
    EXPECT_EQ(opts.value("kind", ""), "file");
    EXPECT_EQ(opts.value("file", ""), "/tmp/omvi-drop/B.MP3");
    auto gone = wait_in_page(app, "index.html", "return !document.querySelector('[data-testid=drop]');", is_true);
    EXPECT_TRUE(gone && *gone == true);
    ASSERT_TRUE(evaluate_in_page(app, "index.html", "return true;"));
    EXPECT_EQ(h.command_args("main", "start_session").size(), 1u);
  });
}

}  // namespace
}  // namespace omvi::testing
