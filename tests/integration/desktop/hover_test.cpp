/*
 * Checks when windows count as hovered, when they let the pointer through, when the edge tab and
 * its hint show, and how the captions card is dragged. The first tests call the decision functions
 * directly with made-up times and pointer positions, so nothing sleeps or needs a display. The
 * fixture tests then run whole ticks and commands against the fixture's app and read back its
 * window records, flags and events. Hover state is carried from one call to the next, so within a
 * test the steps depend on their order and on times that move forward.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "shell/captions.h"
#include "shell/glass.h"
#include "shell/hover_tracker.h"
#include "tests/integration/desktop/shell_test_fixture.h"

namespace omvi::testing {
namespace {

using namespace std::chrono_literals;
using shell::HoverDecision;
using shell::HoverTarget;
using shell::PhysicalBox;
using shell::TabChange;
using shell::WindowView;
using Time = core::Clock::time_point;

// The tracker started at `start`; the tables begin at t0, well after the
// first linger (a visible window counts as hovered for its linger after start).
const Time start = Time{} + 1h;
const Time t0 = start + 10s;

// The second flag is the visible one, and the box is in physical screen pixels. The hidden window
// further down clears that flag and has no box.
WindowView shown_at(PhysicalBox box, double scale = 1) { return WindowView{true, true, box, scale}; }

// The captions page's regions: a card with the strip to its bar above it.
const shell::CaptionsHit kRegions{{100, 120, 580, 80}, {100, 60, 580, 60}};

TEST(HoverTest, CaptionsHoverStartsOnTheCardIsKeptByTheBarAndLingers) {
  HoverTarget t = shell::captions_hover_target(start);
  // With the window at (1000, 800) and scale 1, the card covers x 1100 to 1680 and y 920 to 1000
  // on the screen, and the bar strip lies right above it from y 860. So (1300, 950) is on the card
  // and (1300, 890) on the bar.
  const WindowView w = shown_at({1000, 800, 780, 216});
  struct Step {
    const char* what;
    Time at;
    double x, y;
    std::optional<bool> hover;
    std::optional<bool> ignore;
  };
  // The window starts accepting the pointer; the first tick makes it click-through.
  const Step steps[] = {
      {"far away: click-through", t0 + 50ms, 10, 10, std::nullopt, true},
      {"on the bar strip first: no hover", t0 + 100ms, 1300, 890, std::nullopt, std::nullopt},
      {"on the card", t0 + 150ms, 1300, 950, true, false},
      {"on the card again", t0 + 200ms, 1300, 960, std::nullopt, std::nullopt},
      {"onto the bar: hover kept", t0 + 250ms, 1300, 890, std::nullopt, std::nullopt},
      {"off both", t0 + 300ms, 10, 10, std::nullopt, true},
      {"0.85 s after the last tick inside: still hovered", t0 + 1100ms, 10, 10, std::nullopt, std::nullopt},
      {"0.9 s after it: hover ends", t0 + 1150ms, 10, 10, false, std::nullopt},
  };
  // One target goes through all rows, so a row's result rests on the rows before it: the bar at y
  // 890 gives no hover in the second row but keeps it in the fifth, after the card was entered.
  for (const auto& s : steps) {
    const HoverDecision d = shell::update_hover_target(t, w, kRegions, false, s.x, s.y, s.at);
    EXPECT_EQ(d.emit_hover, s.hover) << s.what;
    EXPECT_EQ(d.set_ignore, s.ignore) << s.what;
    // The tracker only asks for the change; the caller has to record that it was made. Without
    // this line each later tick away from the card would ask again, and the rows that expect no
    // request would fail.
    if (d.set_ignore) t.ignoring = *d.set_ignore;  // the request succeeded
  }
}

// Each block starts from a fresh target, so the cases do not influence one another.
TEST(HoverTest, ClickThroughFollowsRegionsDragsAndFailedRequests) {
  const WindowView w = shown_at({1000, 800, 780, 216});
  {
    HoverTarget t = shell::captions_hover_target(start);
    auto d = shell::update_hover_target(t, w, std::nullopt, false, 10, 10, t0);
    EXPECT_FALSE(d.set_ignore) << "before the page reports its regions the window takes the pointer everywhere";
    // (1010, 810) is only 10 px inside the window's corner, outside both card and bar, so this
    // hover can come only from the whole window counting.
    d = shell::update_hover_target(t, w, std::nullopt, false, 1010, 810, t0);
    EXPECT_EQ(d.emit_hover, true) << "and its hover covers the whole window";
  }
  {
    HoverTarget t = shell::captions_hover_target(start);
    // The same pointer and time without the drag flag ask for click-through, as the next block
    // shows, so the flag alone makes the difference.
    auto d = shell::update_hover_target(t, w, kRegions, true, 10, 10, t0);
    EXPECT_FALSE(d.set_ignore) << "a recent drag step keeps the pointer";
  }
  {
    HoverTarget t = shell::captions_hover_target(start);
    auto d = shell::update_hover_target(t, w, kRegions, false, 10, 10, t0);
    EXPECT_EQ(d.set_ignore, true);
    // t.ignoring is left untouched on purpose, which is how the tracker sees a request that
    // failed.
    d = shell::update_hover_target(t, w, kRegions, false, 10, 10, t0 + 50ms);
    EXPECT_EQ(d.set_ignore, true) << "a failed request is repeated on the next tick";
  }
  {
    HoverTarget t = shell::captions_hover_target(start);
    // Set as if the pointer had been on the card. The position passed below is where the card
    // would be, so only the window being hidden can end the hover.
    t.hovered = true;
    t.ignoring = false;
    const WindowView hidden{true, false, std::nullopt, 1};
    auto d = shell::update_hover_target(t, hidden, kRegions, false, 1300, 950, t0);
    EXPECT_EQ(d.emit_hover, false) << "a hidden window is not hovered";
    EXPECT_FALSE(d.set_ignore) << "and no click-through change is asked for while hidden";
  }
  {
    // Scale 2: the logical regions are doubled before the pointer is compared.
    HoverTarget t = shell::captions_hover_target(start);
    const WindowView scaled = shown_at({2000, 1600, 1560, 432}, 2);
    // At scale 2 the card starts at (2000 + 200, 1600 + 240) = (2200, 1840), so the pointer at
    // (2220, 1860) is inside. With unscaled regions the card would end at y 1800 and miss it.
    auto d = shell::update_hover_target(t, scaled, kRegions, false, 2000 + 2 * 110, 1600 + 2 * 130, t0);
    EXPECT_EQ(d.emit_hover, true);
    // (2110, 1730) lies left of both regions, which start at x 2200. The full second since the
    // last tick inside outlasts the 0.9 s linger, so the hover ends in this one call.
    d = shell::update_hover_target(t, scaled, kRegions, false, 2000 + 110, 1600 + 130, t0 + 1s);
    EXPECT_EQ(d.emit_hover, false) << "(110, 130) physical is outside the card at scale 2";
  }
}

// The pointer is far outside the box in both calls, so the first hover comes from the start time
// alone. The badge's linger is the short one: over by 250 ms, where the captions still hold at
// 0.85 s.
TEST(HoverTest, AVisibleWindowCountsAsHoveredForItsLingerAfterStart) {
  HoverTarget t = shell::badge_hover_target(start);
  const WindowView w = shown_at({50, 50, 406, 92});
  EXPECT_EQ(shell::update_hover_target(t, w, std::nullopt, false, 900, 900, start + 50ms).emit_hover, true);
  EXPECT_EQ(shell::update_hover_target(t, w, std::nullopt, false, 900, 900, start + 250ms).emit_hover, false);
}

TEST(HoverTest, BadgeHoversAnywhereOverItsWindowAndIsNeverClickThrough) {
  HoverTarget t = shell::badge_hover_target(start);
  const WindowView w = shown_at({50, 50, 406, 92});
  // The captions regions are passed in and must have no effect: (60, 60) is 10 px inside the badge
  // window but outside both of them, and still counts as hover.
  auto d = shell::update_hover_target(t, w, kRegions, false, 60, 60, t0);
  EXPECT_EQ(d.emit_hover, true);
  EXPECT_FALSE(d.set_ignore);
  d = shell::update_hover_target(t, w, kRegions, false, 900, 900, t0 + 200ms);
  EXPECT_FALSE(d.emit_hover);
  d = shell::update_hover_target(t, w, kRegions, false, 900, 900, t0 + 250ms);
  EXPECT_EQ(d.emit_hover, false) << "0.25 s after leaving";
  EXPECT_FALSE(d.set_ignore);
}

// The zone is wider while the tab is shown: 22 px beside and 124 px above or below, against 8 and
// 110 while hidden. A pointer resting near the border therefore does not make the tab blink.
// Hiding also needs more than 0.45 s away, while showing is immediate.
TEST(HoverTest, TabNearZoneShowsHidesAndKeeps) {
  // The tab at (1884, 482), scale 1.
  struct Case {
    const char* what;
    bool shown;
    double x, y;
    // How long ago the pointer was last near: the row is decided at t0 plus this, with last_near
    // at t0.
    std::chrono::milliseconds since_near;
    // Stands for a drag, an open panel or a pending hint; it brings a hidden tab back wherever the
    // pointer is.
    bool keep;
    bool main_visible;
    TabChange want;
  };
  const Case cases[] = {
      {"hidden, 8 px beside it: back", false, 1876, 500, 1s, false, false, TabChange::show},
      {"hidden, 9 px beside it: stays hidden", false, 1875, 500, 1s, false, false, TabChange::none},
      {"hidden, 110 px above: back", false, 1900, 372, 1s, false, false, TabChange::show},
      {"hidden, 111 px above: stays hidden", false, 1900, 371, 1s, false, false, TabChange::none},
      {"shown, 22 px beside: stays", true, 1862, 500, 1s, false, false, TabChange::none},
      {"shown, 23 px beside, 0.5 s away: hides", true, 1861, 500, 500ms, false, false, TabChange::hide},
      {"shown, 124 px below: stays", true, 1900, 482 + 76 + 124, 1s, false, false, TabChange::none},
      {"shown, far, 0.45 s away: stays", true, 100, 100, 450ms, false, false, TabChange::none},
      {"shown, far, 0.46 s away: hides", true, 100, 100, 460ms, false, false, TabChange::hide},
      {"shown, far, main visible: stays", true, 100, 100, 5s, false, true, TabChange::none},
      {"hidden, far, a drag or open panel or hint: back", false, 100, 100, 5s, true, false, TabChange::show},
  };
  for (const auto& c : cases) {
    // Reset for each row, so the rows do not depend on their order.
    Time last_near = t0;
    const shell::TabInputs in{desktop::LogicalPosition{1884, 482}, 1, c.shown, c.keep, c.main_visible};
    EXPECT_EQ(shell::decide_tab(in, c.x, c.y, t0 + c.since_near, last_near), c.want) << c.what;
  }
  Time last_near = t0;
  // Shown, 5 s away and with nothing to keep it, a tab with a known position would hide.
  EXPECT_EQ(shell::decide_tab({std::nullopt, 1, true, false, false}, 0, 0, t0 + 5s, last_near), TabChange::none)
      << "no tab position yet: nothing decided";
  // Scale 2: the zone is in physical pixels.
  EXPECT_EQ(shell::decide_tab({desktop::LogicalPosition{100, 100}, 2, false, false, false}, 2 * 92, 2 * 100, t0,
                              last_near),
            TabChange::show);
}

TEST(HoverTest, HintSitsBesideTheTabOnItsEdge) {
  // On the right edge the 240 px wide hint ends 2 px inside the tab: 1884 + 2 - 240 = 1646. On the
  // left it starts 2 px before the tab's far side: 36 - 2 = 34. The y of 472 centres the 96 px
  // high hint on the 76 px high tab, (96 - 76) / 2 = 10 px above its top.
  EXPECT_EQ(shell::hint_position({1884, 482}, false), (desktop::LogicalPosition{1884 + 2 - 240, 472}));
  EXPECT_EQ(shell::hint_position({0, 482}, true), (desktop::LogicalPosition{34, 472}));
}

class HoverTickTest : public ShellFixture {
 protected:
  // The main window is hidden because a visible one would keep the tab from fading. The stored tab
  // position matches the tab window's own, so the near zone and the window agree.
  void SetUp() override {
    ShellFixture::SetUp();
    window("tab", true, 1884, 482, 36, 76);
    window("hint", false, 0, 0, 240, 96);
    window("main", false, 0, 0, 880, 560);
    shell::store_tab_position(flags(), 1884, 482);
  }
  // The cursor is set before the snapshot is taken, and the time is passed in rather than read
  // from a clock. Calls must use rising times, since state carries over from tick to tick.
  void tick(Time at, double x, double y) {
    app.cursor = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
    shell::hover_tick(app, state, shell::take_hover_snapshot(app), at);
  }
  // Starts at t0, so the ticks just after t0 still fall in the first 0.45 s, in which the tab
  // stays.
  shell::HoverState state = shell::start_hover_state(t0);
};

TEST_F(HoverTickTest, HoverTestTheTabFadesOutAwayFromThePointerAndTheHintShowsWhilePending) {
  tick(t0 + 50ms, 100, 100);
  EXPECT_TRUE(flags().tab_shown) << "not during the first 0.45 s";
  tick(t0 + 500ms, 100, 100);
  EXPECT_FALSE(flags().tab_shown);
  EXPECT_TRUE(app.windows["tab"].ignores_cursor) << "a faded tab lets the pointer through";
  ASSERT_EQ(events("tab://shown").size(), 1u);
  EXPECT_EQ(events("tab://shown")[0].payload, false);
  // 4 px left of the tab, inside the 8 px zone of a hidden tab, so it comes back on this very
  // tick.
  tick(t0 + 550ms, 1880, 500);
  EXPECT_TRUE(flags().tab_shown);
  EXPECT_FALSE(app.windows["tab"].ignores_cursor);

  flags().tab_hint_pending = true;
  tick(t0 + 600ms, 100, 100);
  EXPECT_TRUE(app.windows["hint"].visible);
  EXPECT_EQ(app.windows["hint"].position, (desktop::PhysicalPosition{1884 + 2 - 240, 472}));
  EXPECT_EQ(events("hint://edge").back().payload, "right");
  // The pointer has been far away for over 4 s, ten times what hid the tab before, so only the
  // pending hint explains that it stays.
  tick(t0 + 5s, 100, 100);
  EXPECT_TRUE(flags().tab_shown) << "a pending hint keeps the tab";
  flags().panel_open = true;
  tick(t0 + 5050ms, 100, 100);
  EXPECT_FALSE(app.windows["hint"].visible) << "hidden while the panel is open";
  flags().panel_open = false;
  tick(t0 + 5100ms, 100, 100);
  EXPECT_TRUE(app.windows["hint"].visible);
  shell::dismiss_tab_hint(app, flags());
  tick(t0 + 5150ms, 100, 100);
  EXPECT_FALSE(app.windows["hint"].visible) << "hidden for good once dismissed";
}

TEST_F(HoverTickTest, HoverTestCaptionsBecomeClickThroughAndComeBackUnderThePointer) {
  // Counted from t0, the linger after start could raise the hover by itself, and the single event
  // checked below would not prove that the pointer caused it.
  state = shell::start_hover_state(start);  // past the first linger
  window("captions", true, 1000, 800, 780, 216);
  // Regions are relative to the window, as the page reports them. Until they arrive the window
  // takes the pointer everywhere, so the first tick could not make it click-through.
  ASSERT_TRUE(call("captions_hit", R"({"card":[100,120,580,80],"bar":[100,60,580,60]})").ok);
  tick(t0 + 50ms, 10, 10);
  EXPECT_TRUE(app.windows["captions"].ignores_cursor);
  tick(t0 + 100ms, 1300, 950);
  EXPECT_FALSE(app.windows["captions"].ignores_cursor);
  ASSERT_EQ(events("captions://hover").size(), 1u);
  EXPECT_EQ(events("captions://hover")[0].payload, true);
  tick(t0 + 150ms, 10, 10);
  EXPECT_TRUE(app.windows["captions"].ignores_cursor) << "click-through at once after leaving";
  // The last tick inside was at t0 + 100 ms, so a full second has passed and the 0.9 s linger is
  // over.
  tick(t0 + 1100ms, 10, 10);
  ASSERT_EQ(events("captions://hover").size(), 2u);
  EXPECT_EQ(events("captions://hover")[1].payload, false);
}

// ---- captions commands and glass

class CaptionsTest : public ShellFixture {};

// Two limits keep the card from jumping back and forth: it goes to the top below 51 and returns
// only at 63 or more. Between them the layout it already has decides.
TEST_F(CaptionsTest, DragBeforeHitMovesNothingAndTheCardFlipsAt51AndBackAt63) {
  window("captions", true, 570, 756, 780, 216);
  // Both drag commands answer ok before any regions are known; they just have no effect.
  ASSERT_TRUE(call("captions_drag_start").ok);
  EXPECT_FALSE(flags().captions_dragging);
  ASSERT_TRUE(call("captions_drag", R"({"dx":-100,"dy":-500})").ok);
  EXPECT_EQ(app.windows["captions"].position, (desktop::PhysicalPosition{570, 756})) << "no regions: nothing moves";

  // Card at (100, 120) in the window: on the screen at (670, 876), 80 high.
  ASSERT_TRUE(call("captions_hit", R"({"card":[100,120,580,80],"bar":[100,60,580,60]})").ok);
  ASSERT_TRUE(call("captions_drag_start").ok);
  EXPECT_TRUE(flags().captions_dragging);
  struct Step {
    // Offset from where the drag started, not from the previous step: -816 after -826 puts the
    // card at 876 - 816 = 60.
    int dy;
    bool top;
    // Card top minus the card's inset in the window. In the lower layout the inset is 216 - 46 -
    // 80 = 90, so a card at 76 needs the window at -14; at the top it is 8, so a card at 50 needs
    // it at 42.
    int window_y;
  };
  // Card top y = 876 + dy; the work area starts at 0.
  const Step steps[] = {
      {-800, false, 76 - (216 - 46 - 80)},  // card top 76: no flip
      {-826, true, 50 - 8},                 // 50 < 51: flips to the top, card 8 below the window's top
      {-816, true, 60 - 8},                 // 60 < 63: stays at the top
      {-813, false, 63 - 90},               // 63: back down
  };
  // The order matters: a card top of 60 counts as "at the top" only because the step before
  // flipped it. Coming from the lower layout it would not flip, as 60 is not below 51.
  for (const auto& s : steps) {
    ASSERT_TRUE(call("captions_drag", "{\"dx\":0,\"dy\":" + std::to_string(s.dy) + "}").ok);
    EXPECT_EQ(flags().captions_at_top, s.top) << s.dy;
    EXPECT_EQ(app.windows["captions"].position.y, s.window_y) << s.dy;
  }
  // Four steps give two events, because only a change of layout is announced.
  const auto tops = events("captions://top");
  ASSERT_EQ(tops.size(), 2u);
  EXPECT_EQ(tops[0].payload, true);
  EXPECT_EQ(tops[1].payload, false);
  EXPECT_EQ(call("captions_top_now").value, false);

  ASSERT_TRUE(call("captions_drag_end").ok);
  EXPECT_FALSE(flags().captions_dragging);
  // An offset of 0 in a live drag would bring the card back to 876 and the window to 786, so the
  // unchanged -27 shows that the call was ignored.
  ASSERT_TRUE(call("captions_drag", R"({"dx":0,"dy":0})").ok);
  EXPECT_EQ(app.windows["captions"].position.y, 63 - 90) << "after the end a drag moves nothing";
}

TEST(CaptionsGlassTest, FadeGlassPayloadClampsAndNullsNonFiniteNumbers) {
  using J = desktop::Json;
  EXPECT_EQ(shell::glass_alpha_payload(1.7, 0.2), (J{{"to", 1.0}, {"secs", 0.2}}));
  EXPECT_EQ(shell::glass_alpha_payload(-1, 0), (J{{"to", 0.0}, {"secs", 0.0}}));
  // JSON has no NaN or infinity, so such a number is sent as null. Only the affected field
  // changes; the other keeps its value.
  EXPECT_EQ(shell::glass_alpha_payload(std::nan(""), 1), (J{{"to", nullptr}, {"secs", 1.0}}));
  EXPECT_EQ(shell::glass_alpha_payload(0.5, INFINITY), (J{{"to", 0.5}, {"secs", nullptr}}));
}

}  // namespace
}  // namespace omvi::testing
