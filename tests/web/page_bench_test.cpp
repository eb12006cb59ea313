// What the intro film's frames and the player's 20 ms tick cost in the real
// pages in WebKitGTK, each beside an anchor measured the same way in the same
// page and run: an empty animation frame, an empty 20 ms timer. Each cost is
// the callback's script plus the style and layout it leaves to do (forced
// right after it), so work WebKit would do later is counted too. Targets: a
// film frame under 4 ms, a tick under 1 ms. The figures are printed and kept
// as test properties; a loaded machine moves them by more than any margin a
// check could use, so nothing here fails on time.
//
//   scripts/services.sh run ctest --test-dir build -R PageBench --verbose
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/web/page_stand_in.h"
#include "tests/web/player_support.h"

namespace omvi::testing {
namespace {

// Mean, median, 95th percentile and count of samples (ms). WebKit's clock
// in pages steps by whole milliseconds, so one sample is coarse; the mean of
// hundreds is the figure to read.
const char* kSummary = R"JS(
  const sorted = (a) => [...a].sort((x, y) => x - y);
  const pct = (a, p) => a.length ? sorted(a)[Math.min(a.length - 1, Math.floor(a.length * p))] : null;
  const sum = (a) => ({mean: a.length ? a.reduce((x, y) => x + y, 0) / a.length : null, median: pct(a, 0.5),
                       p95: pct(a, 0.95), n: a.length});
)JS";

void print(const char* what, const Json& page, const Json& anchor) {
  std::printf("%s: mean %.3f ms, median %.0f ms, p95 %.0f ms over %d; anchor mean %.3f ms, median %.0f ms, p95 %.0f ms over %d\n",
              what, page["mean"].get<double>(), page["median"].get<double>(), page["p95"].get<double>(), page["n"].get<int>(),
              anchor["mean"].get<double>(), anchor["median"].get<double>(), anchor["p95"].get<double>(), anchor["n"].get<int>());
}

void record(const std::string& prefix, const Json& page, const Json& anchor) {
  ::testing::Test::RecordProperty(prefix + "_mean_ms", std::to_string(page["mean"].get<double>()));
  ::testing::Test::RecordProperty(prefix + "_p95_ms", std::to_string(page["p95"].get<double>()));
  ::testing::Test::RecordProperty("anchor_mean_ms", std::to_string(anchor["mean"].get<double>()));
}

// The whole film on its audio clock: every animation frame the film asks
// for is timed, and beside it, in the same frames, an empty one.
TEST(FilmFramePageBench, FramesOverTheWholeFilmBesideAnEmptyFrame) {
  DataDir data;
  StandIn core;
  auto intro = window("intro", "intro.html", 1000, 700, true);
  intro.autoplay = true;
  DesktopHarness h({intro}, "com.ulmar.omvi.test-film-bench-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "intro.html", "return !!document.querySelector('[data-testid=intro-root]');", is_true));
    set_look(app, "intro.html", false, true);
    // The film asks for its frames through the page's requestAnimationFrame:
    // each is timed with the style and layout it leaves behind.
    ASSERT_TRUE(evaluate_in_page(app, "intro.html", R"JS(
      const raf = window.requestAnimationFrame.bind(window);
      const bench = {film: [], script: [], anchor: [], ts: [], on: true};
      window.__bench = bench;
      window.requestAnimationFrame = (fn) => raf((ts) => {
        const t0 = performance.now();
        fn(ts);
        const t1 = performance.now();
        void document.documentElement.offsetWidth;
        bench.film.push(performance.now() - t0);
        bench.script.push(t1 - t0);
        bench.ts.push(Number(document.querySelector('[data-testid=film]')?.dataset.t ?? 0));
      });
      const anchor = () => {
        if (!bench.on) return;
        const t0 = performance.now();
        void document.documentElement.offsetWidth;
        bench.anchor.push(performance.now() - t0);
        raf(anchor);
      };
      raf(anchor);
      return true;
    )JS"));
    ASSERT_TRUE(app.emit_to("intro", "intro://play", Json{{"id", 1}, {"lang", "de"}, {"onboarding", false}}));
    auto phase = wait_in_page(app, "intro.html", "return document.querySelector('[data-testid=film]')?.dataset.phase ?? null;",
                              [](const Json& j) { return j == "playing" || j == "waiting"; });
    ASSERT_TRUE(phase && *phase == "playing") << "the film did not start on its audio clock";
    // The film's last frame: its loop stops once t reaches the end.
    auto end = wait_in_page(app, "intro.html", "return Math.max(0, ...window.__bench.ts);",
                            [](const Json& j) { return j.is_number() && j.get<double>() >= 15.3; }, std::chrono::seconds(120));
    ASSERT_TRUE(end) << "the film never reached its end";
    auto result = evaluate_in_page(app, "intro.html", std::string(kSummary) + R"JS(
      const b = window.__bench;
      b.on = false;
      return {film: sum(b.film), script: sum(b.script), anchor: sum(b.anchor), first: Math.min(...b.ts), last: Math.max(...b.ts)};
    )JS");
    ASSERT_TRUE(result);
    print("film frame", (*result)["film"], (*result)["anchor"]);
    std::printf("film frames from t = %.2f s to %.2f s; of a frame's mean, the script alone %.3f ms\n",
                (*result)["first"].get<double>(), (*result)["last"].get<double>(), (*result)["script"]["mean"].get<double>());
    // Frames over the whole film, not a handful at its start (under Xvfb on a
    // busy machine WebKit draws some ten frames a second).
    EXPECT_GE((*result)["film"]["n"].get<int>(), 30) << result->dump();
    EXPECT_LT((*result)["first"].get<double>(), 1.0) << result->dump();
    record("film_frame", (*result)["film"], (*result)["anchor"]);
    ASSERT_TRUE(evaluate_in_page(app, "intro.html", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;"));
    EXPECT_TRUE(h.wait_command_count("intro", "finish_intro", 1));
  });
}

// 16-bit mono samples at 24 kHz as the job sends them: a 0.8 s tone, base64.
std::string tone_pcm_base64() {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int i = 0; i < 24000 * 8 / 10; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 300 * i / 24000.0));
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>((v >> 8) & 0xff);
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A real video playing with a live dub: a segment with sound each second,
// so the ticks place, start and duck sounds and change the subtitle. Every
// 20 ms tick is timed, beside an empty 20 ms timer.
TEST(PlayerTickPageBench, TicksOfAPlayingDubbedVideoBesideAnEmptyTimer) {
  PlayerRig rig("player-bench", 10.0);
  ASSERT_EQ(rig.video_error, "");
  const auto& video = rig.video;
  auto& h = rig.h;
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=pl-video]');", is_true));
    // What the ticks' writes of the video's volume cost, each timed.
    ASSERT_TRUE(evaluate_in_page(app, "player.html", kRecordVolumeWrites));
    // The page's tick reschedules itself through setTimeout(…, 20): from its
    // next round on, each one is timed.
    ASSERT_TRUE(evaluate_in_page(app, "player.html", R"JS(
      const later = window.setTimeout.bind(window);
      const bench = {tick: [], script: [], anchor: [], on: false};
      window.__bench = bench;
      window.setTimeout = (fn, ms, ...rest) => ms !== 20 || typeof fn !== 'function' ? later(fn, ms, ...rest) : later(() => {
        const t0 = performance.now();
        fn();
        const t1 = performance.now();
        void document.documentElement.offsetWidth;
        if (bench.on) {
          bench.tick.push(performance.now() - t0);
          bench.script.push(t1 - t0);
        }
      }, ms);
      const anchor = () => {
        const t0 = performance.now();
        void document.documentElement.offsetWidth;
        if (bench.on) bench.anchor.push(performance.now() - t0);
        later(anchor, 20);
      };
      later(anchor, 20);
      return true;
    )JS"));
    ASSERT_TRUE(app.allow_local_file(video.string()));
    ASSERT_TRUE(app.emit_to("player", "player://media", Json{{"path", video.string()}, {"name", "talk"}, {"muted", false}}));
    ASSERT_TRUE(h.wait_command_count("player", "dub_start", 1));
    const auto found = dub_channel(h);
    ASSERT_TRUE(found) << "dub_start without a channel";
    const desktop::ChannelRef channel = *found;
    const std::string pcm = tone_pcm_base64();
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(app.send_to_channel(channel, Json{{"type", "segment"}, {"gen", 0}, {"id", "s" + std::to_string(i)},
                                                    {"play_at_ms", 300 + i * 1000}, {"duration_ms", 900}, {"has_audio", true},
                                                    {"pcm", pcm}, {"rate", 24000}, {"text", "Line " + std::to_string(i)},
                                                    {"source_text", "Zeile"}}));
    ASSERT_TRUE(app.send_to_channel(channel, Json{{"type", "status"}, {"phase", "live"}, {"hold", false}, {"gen", 0},
                                                  {"delay_ms", 12000}, {"lead_ms", 12000}, {"message", nullptr},
                                                  {"retry", false}}));
    auto playing = wait_in_page(app, "player.html",
                                "const v = document.querySelector('[data-testid=pl-video]');"
                                " return v.error ? 'error' : !v.paused && v.currentTime > 0.2;",
                                [](const Json& j) { return j == true || j == "error"; }, std::chrono::seconds(60));
    ASSERT_TRUE(playing && *playing == true) << "the video did not play";
    ASSERT_TRUE(evaluate_in_page(app, "player.html", "window.__bench.on = true; window.__volume.cost = []; return true;"));
    auto ended = wait_in_page(app, "player.html",
                              "const v = document.querySelector('[data-testid=pl-video]'); return v.ended || v.currentTime > 9;",
                              is_true, std::chrono::seconds(120));
    ASSERT_TRUE(ended) << "the video never reached its end";
    auto result = evaluate_in_page(app, "player.html", std::string(kSummary) + R"JS(
      const b = window.__bench;
      b.on = false;
      return {tick: sum(b.tick), script: sum(b.script), anchor: sum(b.anchor), writes: sum(window.__volume.cost)};
    )JS");
    ASSERT_TRUE(result);
    print("player tick", (*result)["tick"], (*result)["anchor"]);
    std::printf("of a tick's mean, the script alone %.3f ms\n", (*result)["script"]["mean"].get<double>());
    const auto& writes = (*result)["writes"];
    std::printf("video volume writes: %d in %d ticks, each %.3f ms mean, p95 %.0f ms\n", writes["n"].get<int>(),
                (*result)["tick"]["n"].get<int>(), writes["mean"].is_number() ? writes["mean"].get<double>() : 0.0,
                writes["p95"].is_number() ? writes["p95"].get<double>() : 0.0);
    EXPECT_GT((*result)["tick"]["n"].get<int>(), 100) << result->dump();
    record("player_tick", (*result)["tick"], (*result)["anchor"]);
    // The ticks did their work: the dubbed lines were placed and sounded.
    const auto notes = h.command_args("player", "dub_note");
    int sounded = 0;
    for (const auto& n : notes)
      if (n.value("line", "").find("sounds at picture") != std::string::npos) ++sounded;
    EXPECT_GE(sounded, 5) << "the ticks started too few dubbed sounds";
  });
}

}  // namespace
}  // namespace omvi::testing
