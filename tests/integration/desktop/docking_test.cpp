/*
 * Checks where the tab and its panel are placed, first through plain functions on numbers and
 * text, then through commands on a fake desktop. In the second half a test sets up windows, sends
 * commands or calls the shell directly, and reads back window positions, flags, recorded events
 * and tab.json. A panel drag is a start, any number of moves and a drop; the spot reaches the file
 * only at the drop. The expected numbers share one geometry: the tab is 36 x 76, and the card is
 * 344 wide and lies 26 pixels inside the panel window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/file_io.h"
#include "shell/docking.h"
#include "shell/tray.h"
#include "tests/integration/desktop/shell_test_fixture.h"

namespace omvi::testing {
namespace {

using shell::Edge;
using shell::LogicalRect;
using shell::Spot;

// ---- "tab.json"

TEST(DockTest, TabSpotFileReadsTheWriterFormAndTheLenientForms) {
  // An empty `want` means that the text is refused as a whole.
  struct Case {
    const char* text;
    std::optional<Spot> want;
  };
  // Key order is free, a two-element array is accepted and unknown keys are skipped. Numbers
  // outside 0 to 1 are kept as read, since clamping belongs to placement. A missing or repeated
  // key, an unknown edge, a number written as a string, text after the value and an array of the
  // wrong length are refused.
  const Case cases[] = {
      {R"({"edge":"right","at":0.42})", Spot{Edge::right, 0.42}},
      {R"({"at":0.1,"edge":"left"})", Spot{Edge::left, 0.1}},
      {R"(["left",0.1])", Spot{Edge::left, 0.1}},
      {R"({"edge":"left","at":0.5,"extra":true})", Spot{Edge::left, 0.5}},
      {R"({"edge":"right","at":-3})", Spot{Edge::right, -3}},
      {R"({"edge":"left","at":7})", Spot{Edge::left, 7}},
      {" {\"edge\":\"left\",\"at\":1}\n ", Spot{Edge::left, 1}},
      {R"({"edge":"left"})", std::nullopt},
      {R"({"edge":"top","at":0.5})", std::nullopt},
      {R"({"edge":"left","at":0.5} x)", std::nullopt},
      {R"({"edge":"left","at":"0.5"})", std::nullopt},
      {R"({"edge":"left","edge":"right","at":0.5})", std::nullopt},
      {R"(["left"])", std::nullopt},
      {R"(["left",0.1,2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::parse_tab_spot(c.text), c.want) << c.text;

  EXPECT_EQ(shell::format_tab_spot({Edge::right, 0.42}), R"({"edge":"right","at":0.42})");
  EXPECT_EQ(shell::format_tab_spot({Edge::left, 0.1 + 0.2}), R"({"edge":"left","at":0.30000000000000004})")
      << "the shortest form that reads back the same double";
  // A whole number keeps its decimal point in the file: 0 is written as 0.0.
  EXPECT_EQ(shell::format_tab_spot({Edge::left, 0}), R"({"edge":"left","at":0.0})");
}

// ---- geometry

TEST(DockTest, TabDocksAtItsSpotWithAtClamped) {
  // The work area starts at y 25, so a placement that forgot to add its top would be caught.
  const LogicalRect wa{0, 25, 1440, 875};
  struct Case {
    Spot spot;
    desktop::LogicalPosition want;
  };
  // The right edge gives x = 1440 - 36 = 1404. `at` is a share of the free height 875 - 76 = 799,
  // so 0.42 gives 25 + 335.58 = 360.58. -3 counts as 0 and 7 as 1, and NaN lands at the top.
  const Case cases[] = {
      {{Edge::right, 0.42}, {1404, 25 + (875 - 76) * 0.42}},
      {{Edge::left, 0}, {0, 25}},
      {{Edge::left, -3}, {0, 25}},
      {{Edge::right, 7}, {1404, 25 + 875 - 76}},
      {{Edge::right, std::nan("")}, {1404, 25}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::docked_tab_position(c.spot, wa), c.want);
}

TEST(DockTest, SpotOfADroppedTabTakesTheNearerEdgeAndTheCentreLineIsRight) {
  const LogicalRect wa{0, 0, 1920, 1040};
  struct Case {
    desktop::LogicalPosition tab;
    Spot want;
  };
  // The tab's centre, x + 18, is compared with 960: exactly 960 is right, 959.5 is left. `at` is y
  // over the free height, 482 / (1040 - 76) = 0.5, held between 0 and 1.
  const Case cases[] = {
      {{960 - 18, 482}, {Edge::right, 0.5}},       // centre exactly on the centre line
      {{960 - 18.5, 482}, {Edge::left, 0.5}},      // half a pixel left of it
      {{100, -50}, {Edge::left, 0}},               // above the work area
      {{1800, 5000}, {Edge::right, 1}},            // below it
  };
  for (const auto& c : cases) EXPECT_EQ(shell::spot_of_tab(c.tab, wa), c.want) << c.tab.x << "," << c.tab.y;

  // The free height h - 76 is 0, -36 and -76 here, so it cannot serve as a divisor. The spot must
  // still hold a plain number that can be written to the file.
  for (double h : {76.0, 40.0, 0.0}) {
    const Spot s = shell::spot_of_tab({10, 300}, {0, 0, 800, h});
    EXPECT_EQ(s.at, 0) << "a work area no taller than the tab (" << h << ") gives the top, not NaN";
    EXPECT_EQ(shell::format_tab_spot(s), R"({"edge":"left","at":0.0})");
  }
}

TEST(PanelTest, PanelSitsBesideTheTabWithItsCardInsideTheWorkArea) {
  const LogicalRect wa{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    desktop::LogicalPosition tab;
    Edge edge;
    double card_h;
    desktop::LogicalPosition want;
  };
  // On the right, the window at 1884 - 376 = 1508 puts the card at 1534 to 1878, 6 pixels from the
  // tab; on the left, 16 puts it at 42, 6 past the tab's 36. Vertically, 500 + 38 is the tab's
  // centre, 210 is half the card and 26 its inset, giving 302. At the top, -20 keeps the card's
  // own top at 6: the window may leave the work area, the card may not.
  const Case cases[] = {
      {"right edge, centred on the tab", {1884, 500}, Edge::right, 420, {1884 - 376, 500 + 38 - 210 - 26}},
      {"left edge", {0, 500}, Edge::left, 420, {16, 500 + 38 - 210 - 26}},
      {"near the bottom: card ends 6 above it", {1884, 1040 - 76}, Edge::right, 420, {1508, 1040 - 420 - 26 - 6}},
      {"near the top", {1884, 0}, Edge::right, 420, {1508, -20}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::panel_position(c.tab, c.edge, c.card_h, wa), c.want) << c.what;

  // A work area too small for the card keeps it at the left and top edges.
  EXPECT_EQ(shell::panel_position({200, 100}, Edge::right, 420, {0, 0, 300, 200}),
            (desktop::LogicalPosition{-26, -20}));
}

TEST(DockTest, WorkAreaLookupsWalkTheMonitorsInOrder) {
  const desktop::Monitor left{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
  // 2880 x 1620 physical pixels at scale 1.5 are 1920 x 1080 logical ones starting at x 1280, so
  // this monitor overlaps the left one between 1280 and 1920.
  const desktop::Monitor right{"right", {1920, 0, 2880, 1620}, {1920, 0, 2880, 1560}, 1.5};
  const std::vector<desktop::Monitor> both{left, right};
  EXPECT_EQ(shell::work_area_holding(both, 100, 100), (LogicalRect{0, 0, 1920, 1040}));
  EXPECT_EQ(shell::work_area_holding(both, 2000, 100), (LogicalRect{1280, 0, 1920, 1040}))
      << "the second monitor in logical pixels: 1920 / 1.5 = 1280";
  EXPECT_EQ(shell::work_area_holding(both, 1300, 100), (LogicalRect{0, 0, 1920, 1040}))
      << "where the logical areas of differently scaled monitors overlap, the first one listed wins";
  // y 1079 is below the work area, which ends at 1040, but still on the monitor: the full bounds
  // decide which monitor holds a point, and its work area is what is returned.
  EXPECT_EQ(shell::work_area_holding(both, 1919.5, 1079), (LogicalRect{0, 0, 1920, 1040}));
  EXPECT_FALSE(shell::work_area_holding(both, -1, 0));
  EXPECT_FALSE(shell::work_area_holding(both, 100, 1080)) << "the bottom edge is outside";

  // The first monitor given wins, the second is used when the first is absent, and the fixed area
  // serves when both are.
  EXPECT_EQ(shell::pick_work_area(std::nullopt, std::nullopt), shell::kFallbackWorkArea);
  EXPECT_EQ(shell::pick_work_area(std::nullopt, right), (LogicalRect{1280, 0, 1920, 1040}));
  EXPECT_EQ(shell::pick_work_area(left, right), (LogicalRect{0, 0, 1920, 1040}));
}

// ---- operations on the fake desktop

class DockOnDesktopTest : public ShellFixture {};

TEST_F(DockOnDesktopTest, DockTestNoFileDocksRightAndADropWritesTheFile) {
  window("tab", false, 0, 0, 36, 76);
  shell::dock_tab(app);
  // 964 * 0.42 = 404.88. The window gets the rounded 405, while last_tab_position keeps the
  // unrounded value.
  const double y = (1040 - 76) * 0.42;
  EXPECT_EQ(app.windows["tab"].position, (desktop::PhysicalPosition{1884, static_cast<int32_t>(std::lround(y))}));
  ASSERT_EQ(events("tab://edge").size(), 1u);
  EXPECT_EQ(events("tab://edge")[0].payload, "right");
  EXPECT_EQ(flags().last_tab_position.get(), (desktop::LogicalPosition{1884, y}));
  EXPECT_FALSE(std::filesystem::exists(app.config_path / "tab.json")) << "docking alone writes nothing";

  // The tab dragged to the left half and dropped.
  app.windows["tab"].position = {300, 482};
  // Set by hand, as no drag start is sent here; the drop has to clear it.
  flags().dock_dragging = true;
  ASSERT_TRUE(call("tab_drop").ok);
  EXPECT_FALSE(flags().dock_dragging);
  // The tab's centre is 300 + 18 = 318, left of 960, and 482 / 964 = 0.5. The drop then moves the
  // tab from x 300 to the edge at 0.
  EXPECT_EQ(*core::read_file(app.config_path / "tab.json"), R"({"edge":"left","at":0.5})");
  EXPECT_EQ(app.windows["tab"].position, (desktop::PhysicalPosition{0, 482}));
  EXPECT_EQ(events("tab://edge").back().payload, "left");
  EXPECT_EQ(call("hint_edge").value, "left");
}

TEST_F(DockOnDesktopTest, DockTestOutOfRangeSpotsPlaceAtTheEndsAndStayInTheFile) {
  window("tab", false, 0, 0, 36, 76);
  std::filesystem::create_directories(app.config_path);
  // The clamped ends of the free height are 0 for -3 and 1040 - 76 = 964 for 7. Comparing the file
  // afterwards shows that the clamped value is not written back.
  for (const auto& [text, y] : {std::pair{R"({"edge":"right","at":-3})", 0}, std::pair{R"(["left",7])", 1040 - 76}}) {
    ASSERT_TRUE(core::write_file_atomic(app.config_path / "tab.json", text));
    shell::dock_tab(app);
    EXPECT_EQ(app.windows["tab"].position.y, y) << text;
    EXPECT_EQ(*core::read_file(app.config_path / "tab.json"), text) << "placement does not rewrite the file";
  }
  // One bad field discards the whole file: the readable 0.5 is not combined with a default edge.
  ASSERT_TRUE(core::write_file_atomic(app.config_path / "tab.json", R"({"edge":"top","at":0.5})"));
  EXPECT_EQ(shell::load_tab_spot(app), Spot{}) << "an unreadable file gives the default spot";
}

TEST_F(DockOnDesktopTest, PanelTestShowHideToggleAndTheOpenPanelIsNotPlacedAgain) {
  window("tab", true, 1884, 482, 36, 76);
  window("panel", false, 0, 0, 396, 680);
  flags().tab_hint_pending = true;
  ASSERT_TRUE(call("toggle_panel").ok);
  EXPECT_TRUE(app.windows["panel"].visible);
  EXPECT_TRUE(flags().panel_open);
  EXPECT_FALSE(flags().tab_hint_pending) << "toggling dismisses the hint";
  // No height was sent by the page, so a card of 420 is assumed and half of it, 210, is used: y is
  // 284. The window itself keeps its full 680.
  EXPECT_EQ(app.windows["panel"].position, (desktop::PhysicalPosition{1884 - 376, 482 + 38 - 210 - 26}));
  EXPECT_EQ(app.windows["panel"].size, (desktop::PhysicalSize{396, 680}));
  ASSERT_EQ(events("tab://open").size(), 1u);
  EXPECT_EQ(events("tab://open")[0].payload, true);
  const auto glass = events("glass://alpha");
  // The order matters: the jump to 0 comes first, so that the fade to 1 starts from nothing.
  ASSERT_EQ(glass.size(), 2u);
  EXPECT_EQ(glass[0].payload, (desktop::Json{{"to", 0.0}, {"secs", 0.0}}));
  EXPECT_EQ(glass[1].payload, (desktop::Json{{"to", 1.0}, {"secs", 0.16}}));

  const size_t before = app.emitted().size();
  // Moved away by hand, so that a second placement would show up as a changed position.
  app.windows["panel"].position = {5, 5};
  ASSERT_TRUE(call("show_panel").ok);
  EXPECT_EQ(app.windows["panel"].position, (desktop::PhysicalPosition{5, 5})) << "an open panel is not placed again";
  EXPECT_EQ(app.emitted().size(), before) << "and nothing is sent";

  ASSERT_TRUE(call("toggle_panel").ok);
  EXPECT_FALSE(app.windows["panel"].visible);
  EXPECT_FALSE(flags().panel_open);
  EXPECT_EQ(events("tab://open").back().payload, false);

  app.windows.erase("panel");
  flags().panel_open = true;
  ASSERT_TRUE(call("hide_panel").ok);
  EXPECT_FALSE(flags().panel_open) << "hiding clears the flag also without a window";
}

TEST_F(DockOnDesktopTest, PanelTestResizeIsClampedAndMovesNothing) {
  window("panel", true, 7, 9, 396, 680);
  // Heights are held between 80 and 680, the latter being the height of the panel window, and
  // fractions in between survive.
  for (const auto& [in, want] : {std::pair{20.0, 80.0}, {900.0, 680.0}, {300.5, 300.5}}) {
    ASSERT_TRUE(call("panel_resize", "{\"height\":" + std::to_string(in) + "}").ok);
    EXPECT_EQ(flags().panel_card_height.get(), want) << in;
  }
  EXPECT_EQ(app.windows["panel"].position, (desktop::PhysicalPosition{7, 9}));
  EXPECT_FALSE(call("panel_resize", R"({"height":"tall"})").ok);
}

TEST_F(DockOnDesktopTest, PanelTestADragAcrossTheCentreAndBackSendsTwoPairsOfEdgeEvents) {
  window("tab", true, 1884, 482, 36, 76);
  window("panel", true, 1508, 264, 396, 680);
  ASSERT_TRUE(call("panel_drag_start").ok);
  EXPECT_TRUE(flags().dock_dragging);
  // Card centre x = 1508 + 26 + 172 + dx: the centre line 960 is crossed below dx = -746.
  for (int dx : {-100, -300, -700, -900, -1200, -800, -600, -50}) {
    // Each dx counts from where the drag began, not from the previous call. The centre is 1706 +
    // dx: -700 gives 1006, still right; -900 gives 806, left; -600 gives 1106, right again. Added
    // up as steps, the same numbers would cross only once.
    ASSERT_TRUE(call("panel_drag", "{\"dx\":" + std::to_string(dx) + ",\"dy\":0}").ok);
  }
  const auto tab_edges = events("tab://edge");
  const auto panel_edges = events("panel://edge");
  // Eight moves but two events per window: an edge is sent when it changes, not on each move.
  ASSERT_EQ(tab_edges.size(), 2u);
  ASSERT_EQ(panel_edges.size(), 2u);
  EXPECT_EQ(tab_edges[0].payload, "left");
  EXPECT_EQ(tab_edges[1].payload, "right");
  EXPECT_EQ(panel_edges[0].payload, "left");
  EXPECT_EQ(panel_edges[1].payload, "right");
  EXPECT_FALSE(std::filesystem::exists(app.config_path / "tab.json")) << "nothing is saved during a drag";

  ASSERT_TRUE(call("panel_drop").ok);
  EXPECT_FALSE(flags().dock_dragging);
  // The last move, -50, left the card's centre at 1656, so the tab docks on the right again.
  EXPECT_EQ(shell::load_tab_spot(app).edge, Edge::right);
  EXPECT_EQ(app.windows["tab"].position.x, 1884);
}

TEST_F(DockOnDesktopTest, PanelTestADragThatNeverCrossesSendsNoEdgeEvents) {
  window("tab", true, 1884, 482, 36, 76);
  window("panel", true, 1508, 264, 396, 680);
  ASSERT_TRUE(call("panel_drag_start").ok);
  // A dx of -20 keeps the centre at 1686, far right of 960, so only the height changes.
  for (int dy : {-100, 50, 300}) ASSERT_TRUE(call("panel_drag", "{\"dx\":-20,\"dy\":" + std::to_string(dy) + "}").ok);
  EXPECT_TRUE(events("tab://edge").empty());
  EXPECT_TRUE(events("panel://edge").empty());
}

TEST_F(DockOnDesktopTest, DockTestDraggingThePanelOntoASecondMonitorDocksTheTabThere) {
  app.more_monitors.push_back({"second", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, 1.0});
  window("tab", true, 1884, 482, 36, 76);
  window("panel", true, 1508, 264, 396, 680);
  ASSERT_TRUE(call("panel_drag_start").ok);
  // The card wanted at x 1508+26+2000 = 3534 is held at 3840-344; its centre lies on the second monitor.
  ASSERT_TRUE(call("panel_drag", R"({"dx":2000,"dy":0})").ok);
  // The held card has its centre at 3840 - 172 = 3668, right of the second monitor's own centre
  // line at 2880, hence the right edge.
  EXPECT_EQ(app.windows["tab"].position.x, 1920 + 1920 - 36) << "the tab moves to the second monitor's right edge";
  EXPECT_EQ(app.windows["panel"].position.x, 1920 + 1920 - 344 - 26) << "the card stays inside that work area";
  ASSERT_TRUE(call("panel_drop").ok);
  EXPECT_EQ(shell::load_tab_spot(app).edge, Edge::right);
  EXPECT_EQ(app.windows["tab"].position.x, 3840 - 36) << "docked on the monitor it was dropped on";

  // Back onto the first monitor's left half.
  ASSERT_TRUE(call("panel_drag_start").ok);
  // The offset counts from the new start. Even from the rightmost place the card was held at, its
  // centre comes to 3668 - 3400 = 268, in the left half of the first monitor.
  ASSERT_TRUE(call("panel_drag", R"({"dx":-3400,"dy":0})").ok);
  ASSERT_TRUE(call("panel_drop").ok);
  EXPECT_EQ(shell::load_tab_spot(app).edge, Edge::left);
  EXPECT_EQ(app.windows["tab"].position.x, 0);
}

TEST_F(DockOnDesktopTest, PanelTestTrayPanelItemFollowsThePanel) {
  struct Item final : desktop::TrayMenuItem {
    std::string text;
    Result<void, std::string> set_text(const std::string& t) override {
      text = t;
      return {};
    }
    Result<void, std::string> set_accelerator(const std::optional<std::string>&) override { return {}; }
  };
  auto panel_item = std::make_shared<Item>();
  // The other entry stays null, since only the panel's label is looked at here.
  app.states().manage(std::make_shared<shell::TrayItems>(shell::TrayItems{nullptr, panel_item}));
  window("tab", true, 1884, 482, 36, 76);
  window("panel", false, 0, 0, 396, 680);
  // The same menu id opens and closes the panel, and the label names what the next click will do:
  // "Hide panel" once it is open.
  shell::on_tray_menu_event(app, "panel");
  EXPECT_EQ(panel_item->text, "Hide panel");
  shell::on_tray_menu_event(app, "panel");
  EXPECT_EQ(panel_item->text, "Show panel");
}

}  // namespace
}  // namespace omvi::testing
