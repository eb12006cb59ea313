// What the intro film's frames and the player's 20 ms tick cost in the real
// pages in WebKitGTK, each beside an anchor measured the same way in the same
// page and run: an empty animation frame, an empty 20 ms timer; and where the
// player's video sound lands against its picture on each route. Each cost is
// the callback's script plus the style and layout it leaves to do (forced
// right after it), so work WebKit would do later is counted too; for the
// tick, style and layout other work left pending before it began are done
// first and timed apart. Targets: a
// film frame under 4 ms, a tick under 1 ms. The figures are printed and kept
// as test properties; a loaded machine moves them by more than any margin a
// check could use, so nothing here fails on time.
//
//   scripts/services.sh run ctest --test-dir build -R PageBench --verbose
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  WebsiteDataDir data;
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

// The video's own sound on each route, chosen by a page script run once the
// page is ready and before the video is given: the element's volume (the
// page's default; its audio context runs, so the dub sounds), or the gain node
// of the page's audio context (asked for).
struct Route {
  const char* name;
  const char* page_script;
};
const Route kElementRoute{"element", "return true;"};
const Route kGainRoute{"gain", kAskGainRoute};

// Gives the rig's page its video and the job's first status once the page
// has its route (the job prepares meanwhile, as a real dub does); the video
// then plays. Returns the job's channel.
std::optional<desktop::ChannelRef> start_video(PlayerRig& rig, desktop::Desktop& app, const Route& route) {
  auto& h = rig.h;
  if (!evaluate_in_page(app, "player.html", route.page_script)) return std::nullopt;
  if (!app.allow_local_file(rig.video.string())) return std::nullopt;
  if (!app.emit_to("player", "player://media", Json{{"path", rig.video.string()}, {"name", "talk"}, {"muted", false}})) return std::nullopt;
  if (!h.wait_command_count("player", "dub_start", 1)) return std::nullopt;
  const auto channel = dub_channel(h);
  if (!channel) return std::nullopt;
  (void)app.send_to_channel(*channel, Json{{"type", "status"}, {"phase", "preparing"}, {"hold", true}, {"gen", 0},
                                          {"delay_ms", 2000}, {"lead_ms", 0}, {"message", nullptr}, {"retry", false}});
  auto routed = wait_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-video]').dataset.sound;",
                             [&](const Json& j) { return j == route.name; }, std::chrono::seconds(60));
  EXPECT_TRUE(routed && *routed == route.name) << "the page's route: " << (routed ? routed->dump() : "none");
  return channel;
}

const char* kLive = R"({"type": "status", "phase": "live", "hold": false, "gen": 0, "delay_ms": 12000, "lead_ms": 12000,
                        "message": null, "retry": false})";

// One playing dubbed video on `route`: every 20 ms tick timed beside an empty
// 20 ms timer; the summary as the page gives it.
Json tick_costs(const Route& route) {
  PlayerRig rig(std::string("player-bench-") + route.name, 10.0);
  EXPECT_EQ(rig.video_error, "");
  Json out;
  auto& h = rig.h;
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=pl-video]');", is_true));
    // What the ticks' writes of the video's volume cost, each timed.
    ASSERT_TRUE(evaluate_in_page(app, "player.html", kRecordVolumeWrites));
    // The page's tick reschedules itself through setTimeout(…, 20): from its
    // next round on, each one is timed. Style and layout that other work left
    // pending before the tick began are done and timed first, apart:
    // `pending`. The tick's own figure is its script and what it leaves;
    // `whole` is both, as a timing that forces layout only after the tick
    // sees it.
    ASSERT_TRUE(evaluate_in_page(app, "player.html", R"JS(
      const later = window.setTimeout.bind(window);
      const bench = {tick: [], script: [], pending: [], whole: [], anchor: [], on: false};
      window.__bench = bench;
      window.setTimeout = (fn, ms, ...rest) => ms !== 20 || typeof fn !== 'function' ? later(fn, ms, ...rest) : later(() => {
        const t0 = performance.now();
        void document.documentElement.offsetWidth;
        const t1 = performance.now();
        fn();
        const t2 = performance.now();
        void document.documentElement.offsetWidth;
        const t3 = performance.now();
        if (bench.on) {
          bench.pending.push(t1 - t0);
          bench.tick.push(t3 - t1);
          bench.script.push(t2 - t1);
          bench.whole.push(t3 - t0);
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
    const auto found = start_video(rig, app, route);
    ASSERT_TRUE(found) << "the video could not be given";
    const desktop::ChannelRef channel = *found;
    const std::string pcm = tone_pcm_base64();
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(app.send_to_channel(channel, Json{{"type", "segment"}, {"gen", 0}, {"id", "s" + std::to_string(i)},
                                                    {"play_at_ms", 300 + i * 1000}, {"duration_ms", 900}, {"has_audio", true},
                                                    {"pcm", pcm}, {"rate", 24000}, {"text", "Line " + std::to_string(i)},
                                                    {"source_text", "Zeile"}}));
    ASSERT_TRUE(app.send_to_channel(channel, Json::parse(kLive)));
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
      return {tick: sum(b.tick), script: sum(b.script), pending: sum(b.pending), whole: sum(b.whole), anchor: sum(b.anchor),
              writes: sum(window.__volume.cost)};
    )JS");
    ASSERT_TRUE(result);
    out = *result;
    // The ticks did their work: the dubbed lines were placed and sounded
    // (each line once, however often its sound was started again).
    std::set<std::string> sounded;
    for (const auto& n : h.command_args("player", "dub_note")) {
      const std::string line = n.value("line", "");
      if (const auto at = line.find(" sounds at picture"); at != std::string::npos) sounded.insert(line.substr(0, at));
    }
    EXPECT_GE(sounded.size(), 5u) << "the ticks started too few dubbed sounds; the page's notes:\n" << page_notes(h);
  });
  return out;
}

// A real video playing with a live dub: a segment with sound each second,
// so the ticks place, start and duck sounds and change the subtitle. Every
// 20 ms tick is timed, beside an empty 20 ms timer, on both routes of the
// video's own sound, alternately in one run: the element's volume (the
// page's default) and the gain node (asked for).
TEST(PlayerTickPageBench, TicksOfAPlayingDubbedVideoBesideAnEmptyTimer) {
  for (int round = 0; round < 2; ++round) {
    for (const Route* route : {&kElementRoute, &kGainRoute}) {
      SCOPED_TRACE(route->name);
      const Json result = tick_costs(*route);
      if (::testing::Test::HasFatalFailure() || result.is_null()) return;
      print((std::string("player tick, ") + route->name + " route").c_str(), result["tick"], result["anchor"]);
      std::printf("of a tick's mean, the script alone %.3f ms; before it, style and layout left pending %.3f ms (with them %.3f ms)\n",
                  result["script"]["mean"].get<double>(), result["pending"]["mean"].get<double>(), result["whole"]["mean"].get<double>());
      const auto& writes = result["writes"];
      // A write of the element's volume waits for the sound server: pulsesink
      // asks it for the stream's volume each time GStreamer's playsink and
      // then WebKit read the volume back after the write, two round trips.
      const double write_ms = writes["mean"].is_number() ? writes["mean"].get<double>() : 0.0;
      const int ticks = result["tick"]["n"].get<int>();
      std::printf("video volume writes: %d in %d ticks, each %.3f ms mean, p95 %.0f ms; of a tick's mean %.3f ms\n",
                  writes["n"].get<int>(), ticks, write_ms, writes["p95"].is_number() ? writes["p95"].get<double>() : 0.0,
                  ticks > 0 ? write_ms * writes["n"].get<int>() / ticks : 0.0);
      EXPECT_GT(result["tick"]["n"].get<int>(), 100) << result.dump();
      if (route == &kGainRoute) {
        EXPECT_EQ(writes["n"], 0) << "the gain route wrote the element's volume";
      }
      if (round == 1) {
        record(std::string("player_tick_") + route->name, result["tick"], result["anchor"]);
        ::testing::Test::RecordProperty(std::string("player_tick_") + route->name + "_pending_mean_ms",
                                        std::to_string(result["pending"]["mean"].get<double>()));
      }
    }
  }
}

// Where the sound of each beep (40 ms of tone at each whole second of the
// video) lands against its picture, on both routes. The picture: the frames
// WebKit presents (requestVideoFrameCallback: media time and expected display
// time, on the system clock through Date.now()). The sound: what reaches a
// null sink of the test's own, its monitor recorded with each chunk's arrival
// (the recording asks for 10 ms fragments, so the sink renders at most about
// that far ahead). offset = sound onset − picture time of the same media time;
// positive: the sound comes late. The monitor and frame timings bias both
// routes alike, so the difference between them is what the gain node adds.
Json sound_offsets(const Route& route) {
  PageSpeakers speakers(std::string("omvi_bench_") + route.name);
  EXPECT_TRUE(speakers.recording());
  PlayerRig rig(std::string("player-offset-") + route.name, 14.0);
  rig.video_error = write_test_video(rig.video, 14.0, true);
  EXPECT_EQ(rig.video_error, "");
  Json out;
  rig.h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=pl-video]');", is_true));
    ASSERT_TRUE(evaluate_in_page(app, "player.html", R"JS(
      const v = document.querySelector('[data-testid=pl-video]');
      window.__frames = [];
      const frame = (now, meta) => {
        const toWall = Date.now() - performance.now();
        window.__frames.push([meta.mediaTime, meta.expectedDisplayTime + toWall]);
        v.requestVideoFrameCallback(frame);
      };
      v.requestVideoFrameCallback(frame);
      return true;
    )JS"));
    const auto channel = start_video(rig, app, route);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(app.send_to_channel(*channel, Json::parse(kLive)));
    auto late = wait_in_page(app, "player.html",
                             "const v = document.querySelector('[data-testid=pl-video]'); return v.error ? -1 : v.currentTime;",
                             [](const Json& j) { return j.get<double>() < 0 || j.get<double>() > 12.5; }, std::chrono::seconds(120));
    ASSERT_TRUE(late && late->get<double>() > 0) << "the video did not play through";
    auto frames = evaluate_in_page(app, "player.html", "return window.__frames;");
    ASSERT_TRUE(frames && frames->size() > 50) << (frames ? frames->dump() : "no frames");
    const auto rec = speakers.take();
    // The recording's first sample on the system clock: the earliest of each
    // chunk's arrival less the samples before it.
    double first_ms = 1e300;
    for (const auto& a : rec.arrivals) {
      const double at_ms = std::chrono::duration<double, std::milli>(a.at.time_since_epoch()).count();
      first_ms = std::min(first_ms, at_ms - 1000.0 * static_cast<double>(a.samples) / PageSpeakers::kRateHz);
    }
    // The picture clock: the median of (display time − media time).
    std::vector<double> lag;
    for (const auto& f : *frames) lag.push_back(f[1].get<double>() - 1000.0 * f[0].get<double>());
    std::nth_element(lag.begin(), lag.begin() + static_cast<std::ptrdiff_t>(lag.size() / 2), lag.end());
    const double picture_zero_ms = lag[lag.size() / 2];
    // Beep onsets: the first sample above a quarter of the tone with none
    // in the 200 ms before.
    std::vector<double> offsets;
    std::vector<double> onsets;
    size_t quiet = PageSpeakers::kRateHz;
    for (size_t i = 0; i < rec.samples.size(); ++i) {
      const float x = std::abs(rec.samples[i]);
      const bool loud = x > 0.125f;
      if (loud && quiet >= PageSpeakers::kRateHz / 5) {
        const double onset_ms = first_ms + 1000.0 * static_cast<double>(i) / PageSpeakers::kRateHz;
        onsets.push_back(onset_ms - picture_zero_ms);
        const double media_s = std::round((onset_ms - picture_zero_ms) / 1000.0);
        if (media_s >= 1) offsets.push_back(onset_ms - (picture_zero_ms + 1000.0 * media_s));
      }
      quiet = loud ? 0 : quiet + 1;
    }
    float peak = 0;
    for (float x : rec.samples) peak = std::max(peak, std::abs(x));
    ASSERT_GE(offsets.size(), 5u) << "too few beeps heard: " << offsets.size() << "; " << rec.samples.size()
                                  << " samples recorded, peak " << peak << ", " << frames->size() << " frames; onsets after the picture's zero (ms) "
                                  << Json(onsets).dump() << "; first frames " << Json(std::vector<Json>(frames->begin(), frames->begin() + 5)).dump()
                                  << " first sample at " << std::fixed << first_ms;
    std::sort(offsets.begin(), offsets.end());
    out = {{"median", offsets[offsets.size() / 2]}, {"low", offsets.front()}, {"high", offsets.back()},
           {"n", offsets.size()}, {"holes", rec.holes}};
  });
  return out;
}

TEST(PlayerSoundPageBench, PictureToSoundOffsetOnEitherRoute) {
  std::map<std::string, std::vector<double>> medians;
  for (int round = 0; round < 2; ++round) {
    for (const Route* route : {&kElementRoute, &kGainRoute}) {
      SCOPED_TRACE(route->name);
      const Json r = sound_offsets(*route);
      if (::testing::Test::HasFatalFailure() || r.is_null()) return;
      std::printf("picture to sound, %s route: median %+.1f ms (%+.1f .. %+.1f) over %d beeps, %d samples of holes\n",
                  route->name, r["median"].get<double>(), r["low"].get<double>(), r["high"].get<double>(),
                  r["n"].get<int>(), r["holes"].get<int>());
      medians[route->name].push_back(r["median"].get<double>());
    }
  }
  const auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  const double added = mean(medians["gain"]) - mean(medians["element"]);
  std::printf("the gain route adds %+.1f ms of picture-to-sound offset (mean of the rounds' medians)\n", added);
  ::testing::Test::RecordProperty("gain_route_added_offset_ms", std::to_string(added));
}

}  // namespace
}  // namespace omvi::testing
