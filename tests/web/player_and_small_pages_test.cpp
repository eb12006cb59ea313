// The player page and the small windows (tab, hint, badge, prompt) in real
// WebKitGTK windows with a stand-in core: the player plays real videos made
// at test time from the program's local-file server, and the dubbing job's channel
// drives its waiting panel, subtitles and notices; each small window draws
// its states in light and dark for the screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <vector>

#include "desktop/byte_range.h"
#include "desktop/local_files.h"
#include "platform/gtk/gtk_desktop.h"
#include "tests/services/common/test_server.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/web/page_stand_in.h"
#include "tests/web/player_support.h"

namespace omvi::testing {
namespace {

using desktop::Json;

bool has_text(const Json& j, const std::string& text) {
  return j.is_string() && j.get<std::string>().find(text) != std::string::npos;
}

Json dub_status(const char* phase, bool hold, int lead_ms, Json message = nullptr, bool retry = false) {
  return {{"type", "status"}, {"phase", phase}, {"hold", hold},      {"gen", 0},
          {"delay_ms", 12000}, {"lead_ms", lead_ms}, {"message", std::move(message)}, {"retry", retry}};
}

TEST(PlayerPage, TheJobsChannelDrivesWaitingSubtitlesAndNotices) {
  TempDir media_dir("omvi-player");
  const std::string interview = (media_dir / "interview.webm").string();
  ASSERT_EQ(write_test_video(interview, 20.0), "");
  WebsiteDataDir data;
  StandIn core;
  answer_dub_commands(core);
  const auto player = player_window(960, 540);
  const std::filesystem::path dir = OMVI_SCREENSHOT_DIR;
  DesktopHarness h({player}, "com.ulmar.omvi.test-player-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=player]');", is_true));
    ASSERT_TRUE(h.wait_command_count("player", "dub_media", 1));
    ASSERT_TRUE(app.allow_local_file(interview));
    for (const bool dark : {false, true}) {
      const std::string tone = dark ? "-dark" : "-light";
      SCOPED_TRACE(tone);
      set_look(app, "player.html", dark, false);
      const size_t n = dark ? 2 : 1;
      ASSERT_TRUE(app.emit_to("player", "player://media",
                              Json{{"path", interview}, {"name", "Interview with the team"}, {"muted", false}}));
      ASSERT_TRUE(h.wait_command_count("player", "dub_start", n));
      const Json start = h.command_args("player", "dub_start").back();
      EXPECT_EQ(start.value("path", ""), interview);
      EXPECT_TRUE(start["source"].is_null());
      ASSERT_TRUE(start["events"].contains("__omviChannel")) << start.dump();
      const desktop::ChannelRef channel{"player", start["events"]["__omviChannel"].get<uint64_t>()};

      // Preparing with hold: the waiting panel and its ring.
      ASSERT_TRUE(app.send_to_channel(channel, dub_status("preparing", true, 7400)));
      auto wait = wait_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-wait]')?.textContent ?? null;",
                               [](const Json& j) { return j.is_string(); });
      ASSERT_TRUE(wait);
      EXPECT_TRUE(has_text(*wait, "Preparing the dub") && has_text(*wait, "The video starts in 5 s")) << wait->dump();
      auto ring = evaluate_in_page(app, "player.html", "return document.querySelector('.pl-ring-arc').dataset.fill;");
      EXPECT_EQ(ring, Json("0.62"));
      page_shot(app, "player.html", dir, "player-waiting" + tone);

      // Live, and a segment too late for its sound: a subtitle.
      ASSERT_TRUE(app.send_to_channel(channel, dub_status("live", false, 12000)));
      ASSERT_TRUE(app.send_to_channel(channel, Json{{"type", "segment"}, {"gen", 0}, {"id", "s1"}, {"play_at_ms", -1000},
                                                    {"duration_ms", 600000}, {"has_audio", false}, {"pcm", ""}, {"rate", 24000},
                                                    {"text", "Good morning, everyone, and welcome to the show"},
                                                    {"source_text", "Guten Morgen"}}));
      auto sub = wait_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-sub]')?.textContent ?? null;",
                              [](const Json& j) { return j.is_string(); });
      ASSERT_TRUE(sub);
      EXPECT_EQ(*sub, "Good morning, everyone, and welcome to the show");
      EXPECT_TRUE(wait_in_page(app, "player.html", "return !document.querySelector('[data-testid=pl-wait]');", is_true));
      page_shot(app, "player.html", dir, "player-live" + tone);

      // The job fails: its notice with "Try again", which asks the core to retry.
      ASSERT_TRUE(app.send_to_channel(channel, dub_status("unavailable", false, 0, "Dubbing isn’t available right now", true)));
      auto notice = wait_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-notice]')?.textContent ?? null;",
                                 [](const Json& j) { return j.is_string(); });
      ASSERT_TRUE(notice);
      EXPECT_TRUE(has_text(*notice, "Dubbing isn’t available right now") && has_text(*notice, "Try again")) << notice->dump();
      page_shot(app, "player.html", dir, "player-notice" + tone);
      ASSERT_TRUE(evaluate_in_page(app, "player.html", "document.querySelector('.pl-notice-btn').click(); return true;"));
      EXPECT_TRUE(h.wait_command_count("player", "dub_retry", n));
    }
    // The picture is reported while the page runs.
    EXPECT_TRUE(h.wait_command_count("player", "dub_picture", 3));
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", false);
    set_gtk_setting(app, "gtk-enable-animations", true);
  });
}

// A real WebM (VP8 and Opus, 8 s) made now, loaded by the player page through
// the bridge's convertFileSrc from the program's loopback file server: it
// plays, WebKit finds it seekable (the server answers byte ranges), a jump
// lands and plays on; a file the program did not allow is refused and the
// page says so.
TEST(PlayerPage, PlaysAndSeeksAnAllowedLocalVideoAndRefusesOthers) {
  TempDir media_dir("omvi-player-media");
  const auto video = media_dir / "clip one #1.webm";
  const auto other = media_dir / "other.webm";
  // Long enough that the jump below plays on wherever a loaded machine
  // let the video get to before it.
  for (const auto& path : {video, other}) ASSERT_EQ(write_test_video(path, 16.0), "") << path;
  WebsiteDataDir data;
  StandIn core;
  answer_dub_commands(core);
  const auto player = player_window();
  DesktopHarness h({player}, "com.ulmar.omvi.test-player-video-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=pl-video]');", is_true));
    ASSERT_TRUE(evaluate_in_page(app, "player.html", kLogVideoEvents));
    ASSERT_TRUE(app.allow_local_file(video.string()));
    ASSERT_TRUE(app.emit_to("player", "player://media", Json{{"path", video.string()}, {"name", "clip one #1"}, {"muted", false}}));
    ASSERT_TRUE(h.wait_command_count("player", "dub_start", 1));
    const auto found = dub_channel(h);
    ASSERT_TRUE(found) << "dub_start without a channel";
    const desktop::ChannelRef channel = *found;
    // The page's address for the file: the program's loopback server, its
    // token, the path as one encoded segment.
    const auto src = evaluate_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-video]').src;");
    ASSERT_TRUE(src && src->is_string());
    const std::string address = src->get<std::string>();
    EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    const std::string tail = desktop::local_file_url("", video.string());
    EXPECT_EQ(address.substr(address.size() - std::min(address.size(), tail.size())), tail) << address;
    // Each wait below keeps the last value the page answered: a wait that
    // runs out prints it, what the page answers now (nothing when its web
    // process no longer answers), the video's events and the page's own notes.
    std::optional<Json> last;
    const auto seen = [&last](std::function<bool(const Json&)> done) {
      return [&last, done = std::move(done)](const Json& j) {
        last = j;
        return done(j);
      };
    };
    const char* progress = R"JS(
      const v = document.querySelector('[data-testid=pl-video]');
      return {t: v.currentTime, paused: v.paused, seeking: v.seeking, ready: v.readyState, net: v.networkState,
              error: v.error ? v.error.code : null, duration: v.duration,
              seekable: v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0,
              waiting: document.querySelector('[data-testid=pl-wait]') !== null,
              button: document.querySelector('.pl-bar .pl-btn')?.getAttribute('aria-label') ?? null};
    )JS";
    const auto stalled = [&] {
      const auto now = evaluate_in_page(app, "player.html", progress, std::chrono::seconds(5));
      const auto events = evaluate_in_page(app, "player.html", "return window.__log;", std::chrono::seconds(5));
      return "last read: " + (last ? last->dump() : std::string("nothing")) +
             "\nnow: " + (now ? now->dump() : std::string("no answer")) +
             "\nvideo events: " + (events ? events->dump() : std::string("no answer")) + "\npage notes:\n" + page_notes(h);
    };
    // The job prepares while WebKit reads the file's head: its length comes
    // from the file before anything plays.
    ASSERT_TRUE(app.send_to_channel(channel, dub_status("preparing", true, 2000)));
    auto known = wait_in_page(app, "player.html",
                              "const v = document.querySelector('[data-testid=pl-video]'); return v.error ? -1 : v.readyState;",
                              seen([](const Json& j) { return j.is_number() && (j.get<int>() < 0 || j.get<int>() >= 1); }));
    ASSERT_TRUE(known && known->get<int>() >= 1) << "the video's head never loaded\n" << stalled();
    // The dub is live without holding the picture: the video plays.
    ASSERT_TRUE(app.send_to_channel(channel, dub_status("live", false, 12000)));
    auto playing = wait_in_page(app, "player.html", progress, seen([](const Json& j) {
      return !j["error"].is_null() || (j["t"].get<double>() > 0.5 && !j["paused"].get<bool>());
    }), std::chrono::seconds(60));
    ASSERT_TRUE(playing) << "never played\n" << stalled();
    ASSERT_TRUE((*playing)["error"].is_null()) << playing->dump();
    EXPECT_GT((*playing)["t"].get<double>(), 0.5) << stalled();
    EXPECT_NEAR((*playing)["duration"].get<double>(), 16.0, 0.2) << playing->dump();
    EXPECT_GT((*playing)["seekable"].get<double>(), 15.5) << "not seekable: " << playing->dump();
    ASSERT_TRUE(h.wait_command_count("player", "player_fit", 1));
    EXPECT_EQ(h.command_args("player", "player_fit").front(), (Json{{"width", 64}, {"height", 64}}));

    // The viewer jumps ahead with the right arrow: the seek lands past 5 s,
    // the dub is told, and the video plays on from there.
    ASSERT_TRUE(evaluate_in_page(app, "player.html", R"JS(
      const v = document.querySelector('[data-testid=pl-video]');
      window.__seekedAt = null;
      v.addEventListener('seeked', () => { window.__seekedAt = v.currentTime; }, {once: true});
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', code: 'ArrowRight'}));
      return true;
    )JS"));
    auto seeked = wait_in_page(app, "player.html", "return window.__seekedAt;", seen([](const Json& j) { return j.is_number(); }),
                               std::chrono::seconds(60));
    ASSERT_TRUE(seeked && seeked->is_number()) << "no seeked event\n" << stalled();
    EXPECT_GT(seeked->get<double>(), 5.0);
    // The page holds the picture for the dub after a seek; the job's next
    // status lets it go on.
    ASSERT_TRUE(h.wait_command_count("player", "dub_seek", 1)) << stalled();
    ASSERT_TRUE(app.send_to_channel(channel, dub_status("live", false, 12000)));
    const double landed = seeked->get<double>();
    auto on = wait_in_page(app, "player.html", progress, seen([&](const Json& j) {
      return !j["error"].is_null() || (j["t"].get<double>() > landed + 0.3 && !j["paused"].get<bool>());
    }), std::chrono::seconds(60));
    ASSERT_TRUE(on) << "no answer from the page after the seek\n" << stalled();
    EXPECT_TRUE((*on)["error"].is_null()) << on->dump();
    EXPECT_GT((*on)["t"].get<double>(), landed + 0.3) << "stuck after the seek\n" << stalled();
    // WebKit may stand still after the seek on a busy machine; the page then
    // starts it again. Said here, as it is rare and worth knowing.
    if (const auto notes = page_notes(h); notes.find("stood still") != std::string::npos)
      std::cout << "the page started a still video again:\n" << notes;

    // Another file, never allowed: the scheme refuses it, the page shows
    // its notice and stops the job.
    ASSERT_TRUE(app.emit_to("player", "player://media", Json{{"path", other.string()}, {"name", "other"}, {"muted", false}}));
    auto refused = wait_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-notice]')?.textContent ?? null;",
                                [](const Json& j) { return j.is_string() && has_text(j, "can’t play"); });
    ASSERT_TRUE(refused) << "no notice for a file that was not allowed";
    EXPECT_TRUE(h.wait_command_count("player", "dub_stop", 1));
    EXPECT_EQ(evaluate_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-video]').error?.code ?? null;"),
              Json(4)) << "MEDIA_ERR_SRC_NOT_SUPPORTED";
  });
}

// A dubbed line over a real playing video, heard at the speakers (a null
// sink of the test's own): the page lowers the video's own sound by 15 dB
// while the line's sound plays and gives it back after, on either route.
// - By default: the element's volume, though the audio context runs and could
//   take the video; each fade lands exactly on its value in steps a listener
//   hears (every write costs WebKit milliseconds).
// - Asked for the gain route, the context runs: the sound goes through its
//   gain node, whose fades head for the ducked level and back to 1, and the
//   element's volume is never written. (WebKit feeds the context each
//   channel of the video on its own and, on a loaded machine, lets one run
//   whole 128-frame blocks ahead of the other: each speaker plays the tone at
//   its level, a mix of the two would not; so each speaker is judged.)
// - Asked for it, the context runs but cannot take the video: the element's
//   volume, as by default.
// - Asked for it, the context never runs (an autoplay policy that refuses
//   sound): the dub cannot sound, so the video's own sound is not ducked.
// The ask is given once the page is ready and before the video is.
// The element's setter and the gain's fades are wrapped to record what the
// page gives them; on a failure the recording is written beside the
// screenshots.
TEST(PlayerPage, ADubbedLineDucksTheVideosOwnSoundBy15DbAndGivesItBackOnEitherRoute) {
  struct Case {
    const char* name;
    bool ask_gain;
    const char* page_script;
    const char* route;
    bool ducks;
  };
  const Case cases[] = {
      {"by default, the audio context runs", false, "return true;", "element", true},
      {"asked for the gain route, the audio context runs", true, "return true;", "gain", true},
      {"asked for the gain route, the audio context cannot take the video", true, kAudioCannotRouteMedia, "element", true},
      {"asked for the gain route, the audio context never runs", true, kAudioNeverRuns, "element", false},
  };
  const double ducked = std::pow(10.0, -15.0 / 20);
  const auto db = [](double a, double b) { return 20 * std::log10(a / b); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto heard_file = std::filesystem::path(OMVI_SCREENSHOT_DIR) /
                            ("player-duck-" + std::to_string(&c - cases) + "-" + std::to_string(::getpid()) + ".wav");
    PageSpeakers speakers("omvi_player_duck");
    ASSERT_TRUE(speakers.recording());
    // 20 s: 6.5 s of full sound after the line. (A 40 s video lost the line's
    // sound far more often at load 65-85: WebKit started its sound later.)
    PlayerRig rig("player-duck", 20.0);
    ASSERT_EQ(rig.video_error, "");
    const auto& video = rig.video;
    auto& h = rig.h;
    h.run([&](desktop::Desktop& app) {
      ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=pl-video]');", is_true));
      ASSERT_TRUE(evaluate_in_page(app, "player.html", kRecordVolumeWrites));
      if (c.ask_gain) {
        ASSERT_TRUE(evaluate_in_page(app, "player.html", kAskGainRoute));
        ASSERT_TRUE(evaluate_in_page(app, "player.html", kKeepMediaGain));
      }
      ASSERT_TRUE(evaluate_in_page(app, "player.html", c.page_script));
      ASSERT_TRUE(app.allow_local_file(video.string()));
      ASSERT_TRUE(app.emit_to("player", "player://media", Json{{"path", video.string()}, {"name", "duck"}, {"muted", false}}));
      ASSERT_TRUE(h.wait_command_count("player", "dub_start", 1));
      const auto found = dub_channel(h);
      ASSERT_TRUE(found) << "dub_start without a channel";
      const auto notes = [&] { return page_notes(h); };
      // The job prepares while the context starts (about a second here): the
      // picture waits, as it does for a real dub.
      ASSERT_TRUE(app.send_to_channel(*found, dub_status("preparing", true, 2000)));
      if (std::string(c.route) == "gain") {
        auto routed = wait_in_page(app, "player.html", "return document.querySelector('[data-testid=pl-video]').dataset.sound;",
                                   [](const Json& j) { return j == "gain"; }, std::chrono::seconds(60));
        ASSERT_TRUE(routed && *routed == "gain") << "the video's sound never went through the audio context\n" << notes();
      }
      // 12 s of silent 16-bit samples at 8 kHz ("AAAA" is three zero bytes)
      // from picture 1.5 s: long enough for the whole fade down on a loaded
      // machine, whose ticks come late (a fade is some 27 of them).
      const std::string pcm(192000 / 3 * 4, 'A');
      ASSERT_TRUE(app.send_to_channel(*found, Json{{"type", "segment"}, {"gen", 0}, {"id", "d1"}, {"play_at_ms", 1500},
                                                   {"duration_ms", 12000}, {"has_audio", true}, {"pcm", pcm}, {"rate", 8000},
                                                   {"text", "Hello"}, {"source_text", "Hallo"}}));
      ASSERT_TRUE(app.send_to_channel(*found, dub_status("live", false, 12000)));
      const char* state = R"JS(
        const v = document.querySelector('[data-testid=pl-video]');
        return {given: window.__volume.given, error: v.error ? v.error.code : null, t: v.currentTime, sound: v.dataset.sound,
                ended: v.ended, gain: window.__mediaGain ? window.__mediaGain.gain.value : null,
                targets: window.__mediaGainTargets ?? null};
      )JS";
      if (!c.ducks) {
        // Well into the line (picture 1.5 s to 13.5 s): no dubbed sound
        // started and the element was given nothing. (What the speakers hear
        // is not checked here: without a running audio context WebKitGTK
        // played this page's video silently in this harness.)
        auto into = wait_in_page(app, "player.html", state, [](const Json& j) {
          return !j["error"].is_null() || j["t"].get<double>() > 4.5;
        }, std::chrono::seconds(60));
        ASSERT_TRUE(into && (*into)["error"].is_null()) << (into ? into->dump() : "") << "\n" << notes();
        EXPECT_EQ((*into)["given"], Json::array()) << into->dump();
        EXPECT_EQ((*into)["sound"], c.route) << into->dump();
        EXPECT_EQ(notes().find("sounds at picture"), std::string::npos) << notes();
        return;
      }
      // What the speakers get: the tone 15 dB down while the line plays,
      // then back at full, whatever the route; each speaker within 1 dB,
      // steadily. What reaches them also depends on WebKit's sound path and
      // the sound server: on a loaded machine (load 60-115 here) the sink's
      // stream sometimes starts seconds late, losing the video's first
      // seconds of sound, or WebKit's time stands at 0 while the sound plays.
      // A level the speakers could not hear, as no sound reached them while
      // the picture was at that part of the video, is said so and left
      // unjudged; what the page set is checked below in any case. Sound that
      // reached them at the wrong level fails.
      const double line_start = 1.5, line_end = 13.5;
      const auto said = [](const std::array<double, 2>& heard) {
        return std::to_string(heard[0]) + " (left), " + std::to_string(heard[1]) + " (right)";
      };
      // One watch over the run: the speakers every look, the page every
      // 250 ms at most (its picture time, whether it ended, its levels) and
      // whether sound reached the speakers while the picture was inside the
      // line or past it. Ducked is heard first; back counts once ducked was
      // heard (or the line is over), with the page's own level landed.
      struct Watch {
        bool down = false, back = false, in_line = false, past_line = false, ended = false, saw_line = false;
        std::array<double, 2> heard{};
        std::optional<Json> page;
        std::chrono::steady_clock::time_point looked{};
      } w;
      (void)eventually([&] {
        w.heard = speakers.tones();
        w.down = w.down || speakers.steady(kVideoToneAmplitude * ducked);
        if (std::chrono::steady_clock::now() - w.looked >= std::chrono::milliseconds(250)) {
          w.looked = std::chrono::steady_clock::now();
          const bool sounding = speakers.sounding();
          if (auto now = evaluate_in_page(app, "player.html", state); now && now->is_object()) {
            w.page = std::move(now);
            const double t = w.page->value("t", 0.0);
            w.saw_line = w.saw_line || (t >= line_start && t < line_end);
            w.in_line = w.in_line || (sounding && t >= line_start + 0.5 && t < line_end);
            w.past_line = w.past_line || (sounding && t >= line_end + 0.5);
            w.ended = w.page->value("ended", false);
          }
        }
        const bool line_over = w.page && w.page->value("t", 0.0) >= line_end + 0.5;
        if ((w.down || line_over) && w.page && speakers.steady(kVideoToneAmplitude)) {
          // The page's own level has landed: the element's last volume, or the gain.
          const auto& now = *w.page;
          w.back = (now.at("given").empty() || now.at("given").back() == 1.0) &&
                   (now.at("gain").is_null() || std::abs(now.at("gain").get<double>() - 1.0) < 1e-3);
        }
        return w.back || w.ended;
      }, std::chrono::seconds(120));
      const auto lost = [&](const char* part) {
        std::string load;
        std::ifstream("/proc/loadavg") >> load;
        std::cout << "The speakers heard no sound while the picture was " << part << " (load " << load
                  << "): WebKit's sound path or the sound server did not carry it; only what the page set is judged.\n"
                  << notes() << speakers.tone_profile() << "\n";
      };
      const auto page_now = [&] { return w.page ? w.page->dump() : std::string("no answer from the page"); };
      if (!w.down && !w.in_line) {
        lost("inside the line");
      } else {
        ASSERT_TRUE(w.down) << "the video's sound was never ducked; the speakers hear the tone at " << said(w.heard) << "\n"
                            << page_now() << "\n" << notes() << "\n" << speakers.tone_profile() << "\n"
                            << speakers.save(heard_file);
      }
      if (!w.back && !w.past_line) {
        lost("past the line");
      } else {
        ASSERT_TRUE(w.back) << (w.ended ? "the video ended before its sound came back" : "the video's sound never came back")
                            << "; the speakers hear the tone at " << said(w.heard) << "\n" << page_now() << "\n"
                            << notes() << "\n" << speakers.tone_profile() << "\n" << speakers.save(heard_file);
      }
      auto after = evaluate_in_page(app, "player.html", state);
      ASSERT_TRUE(after);
      EXPECT_TRUE((*after)["error"].is_null()) << after->dump();
      EXPECT_EQ((*after)["sound"], c.route) << after->dump();
      const auto& steps = (*after)["given"];
      if (notes().find("d1 sounds at picture") == std::string::npos && !w.saw_line) {
        // WebKit's time stood before the line and then jumped past it (seen
        // at load 65-85: "playing at 14200" after 14 s at 0): the picture
        // never showed the line, so there was nothing to dub and no duck.
        std::cout << "The page never saw the picture inside the line; nothing was dubbed.\n" << notes();
        EXPECT_EQ(steps, Json::array()) << after->dump();
        EXPECT_TRUE((*after)["targets"].is_null() || (*after)["targets"].empty()) << after->dump();
        return;
      }
      if (std::string(c.route) == "gain") {
        // The fades the page put on the gain: down to the ducked level, and
        // back to 1 last.
        EXPECT_EQ(steps, Json::array()) << "the element's volume was written on the gain route";
        const auto& targets = (*after)["targets"];
        ASSERT_TRUE(targets.is_array() && !targets.empty()) << after->dump();
        EXPECT_TRUE(std::ranges::any_of(targets, [&](const Json& v) { return std::abs(v.get<double>() - ducked) < 1e-9; }))
            << after->dump();
        EXPECT_EQ(targets.back(), 1.0) << after->dump();
        return;
      }
      // The element route: down to the ducked level exactly, back to 1
      // exactly, and no step under 1 dB (the page's least step) between.
      size_t ends = 0;
      std::vector<size_t> inaudible;
      for (size_t i = 1; i < steps.size(); ++i) {
        const double a = steps[i - 1].get<double>(), b = steps[i].get<double>();
        if (std::abs(b - ducked) < 1e-12 || b == 1.0)
          ++ends;
        else if (std::abs(db(b, a)) < 1.0)
          inaudible.push_back(i);
      }
      EXPECT_EQ(inaudible, std::vector<size_t>{}) << "steps under 1 dB given: " << steps.dump();
      EXPECT_GE(ends, 2u) << steps.dump();
      EXPECT_EQ(steps.back(), 1.0) << steps.dump();
    });
  }
}

// The video's file from a local server of the test's own that can hold back
// its answers (the page's address for the file is pointed at it): byte ranges
// as the program's server answers them, the first answer `head_delay` late.
class SlowFileServer {
 public:
  SlowFileServer(const std::filesystem::path& file, std::chrono::milliseconds head_delay) : bytes_(read(file)) {
    server_.route("GET", "/video.webm", [this, head_delay](const RecordedRequest& r) {
      HttpReply reply;
      reply.content_type = "video/webm";
      reply.headers.push_back({"Accept-Ranges", "bytes"});
      // The page reads its video in CORS mode, as from the program's server.
      if (r.header("Origin") == std::string(platform::gtk::kAssetOrigin))
        reply.headers.push_back({"Access-Control-Allow-Origin", std::string(platform::gtk::kAssetOrigin)});
      const auto range = desktop::resolve_byte_range(r.header("Range"), bytes_.size());
      if (range.kind == desktop::RangeAnswer::Kind::unsatisfiable) {
        reply.status = 416;
        reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(bytes_.size())});
        return reply;
      }
      if (range.kind == desktop::RangeAnswer::Kind::partial) {
        reply.status = 206;
        reply.headers.push_back({"Content-Range", "bytes " + std::to_string(range.span.first) + "-" +
                                                      std::to_string(range.span.first + range.span.length - 1) + "/" +
                                                      std::to_string(bytes_.size())});
      }
      reply.body = bytes_.substr(range.span.first, range.span.length);
      if (answered_++ == 0) reply.delay = head_delay;
      return reply;
    });
  }
  std::string url() const { return server_.http_url("/video.webm"); }

 private:
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string bytes_;
  std::atomic<int> answered_{0};
  TestServer server_;
};

// Playback that starts before WebKit has the video's head: the job's start
// fails at once (the page then plays without the dub) or its first status
// lets the picture go at once, with the file's first bytes at once or two
// seconds late. The video must play through, not stall in its first second.
TEST(PlayerPage, PlaysThroughWhenPlaybackStartsBeforeTheVideoHeadArrives) {
  TempDir media_dir("omvi-player-early");
  const auto video = media_dir / "early.webm";
  ASSERT_EQ(write_test_video(video, 20.0), "");
  struct Case {
    const char* name;
    bool start_fails;
    std::chrono::milliseconds head_delay;
  };
  const Case cases[] = {
      {"dub_start fails at once", true, std::chrono::milliseconds(0)},
      {"a status without hold at once", false, std::chrono::milliseconds(0)},
      {"dub_start fails, the head 2 s late", true, std::chrono::milliseconds(2000)},
      {"a status without hold, the head 2 s late", false, std::chrono::milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SlowFileServer> slow;
    if (c.head_delay.count() > 0) slow.emplace(video, c.head_delay);
    WebsiteDataDir data;
    StandIn core;
    answer_dub_commands(core);
    DesktopHarness h({player_window()}, "com.ulmar.omvi.test-player-early-" + std::to_string(::getpid()), false,
                     embedded_pages());
    h.set_stand_in([&](desktop::CommandRequest& r) {
      if (r.name == "dub_start" && c.start_fails) return r.responder->reject("Error: no dubbing service"), true;
      if (r.name == "dub_start") {
        // The job's first status goes out with the start's answer, before
        // the page has anything of the file.
        const auto events = r.payload.value("events", Json::object());
        if (events.contains("__omviChannel"))
          (void)h.app().send_to_channel({"player", events["__omviChannel"].get<uint64_t>()}, dub_status("live", false, 12000));
      }
      return core(r);
    });
    h.run([&](desktop::Desktop& app) {
      ASSERT_TRUE(wait_in_page(app, "player.html", "return !!document.querySelector('[data-testid=pl-video]');", is_true));
      ASSERT_TRUE(app.allow_local_file(video.string()));
      if (slow) {
        ASSERT_TRUE(evaluate_in_page(app, "player.html",
                                     "window.__OMVI__.convertFileSrc = () => " + Json(slow->url()).dump() + "; return true;"));
      }
      ASSERT_TRUE(evaluate_in_page(app, "player.html", kLogVideoEvents));
      ASSERT_TRUE(app.emit_to("player", "player://media", Json{{"path", video.string()}, {"name", "early"}, {"muted", false}}));
      const char* progress = R"JS(
        const v = document.querySelector('[data-testid=pl-video]');
        return {t: v.currentTime, paused: v.paused, ended: v.ended, error: v.error ? v.error.code : null, duration: v.duration};
      )JS";
      auto past = wait_in_page(app, "player.html", progress, [](const Json& j) {
        return !j["error"].is_null() || j["ended"] == true || (j["t"].get<double>() > 2.0 && j["paused"] == false);
      }, std::chrono::seconds(60));
      const auto log = evaluate_in_page(app, "player.html", "return window.__log;");
      ASSERT_TRUE(past) << "playback stalled: " << evaluate_in_page(app, "player.html", progress)->dump() << "\n"
                        << (log ? log->dump() : "") << "\n" << page_notes(h);
      EXPECT_TRUE((*past)["error"].is_null()) << past->dump();
      EXPECT_GT((*past)["t"].get<double>(), 2.0) << past->dump();
      EXPECT_NEAR((*past)["duration"].get<double>(), 20.0, 0.2) << past->dump();
      // The page asked to play before WebKit knew anything of the file.
      ASSERT_TRUE(log && log->is_array());
      const auto at = [&](const char* event) {
        for (size_t i = 0; i < log->size(); ++i)
          if ((*log)[i].get<std::string>().rfind(std::string(event) + " ", 0) == 0) return static_cast<int>(i);
        return -1;
      };
      EXPECT_GE(at("play"), 0) << log->dump();
      EXPECT_LT(at("play"), at("loadedmetadata")) << log->dump();
      // No seek of the page's own (nothing here asks for one), but for the
      // one it makes when WebKit's player stands still while playing (on a
      // busy machine it can), which it notes.
      if (at("seeking") != -1) {
        const std::string notes = page_notes(h);
        EXPECT_NE(notes.find("stood still at"), std::string::npos)
            << "a seek without a stall: " << log->dump() << "\n" << notes;
      }
    });
  }
}

TEST(SmallWindowPages, TabHintBadgeAndPromptInLightAndDark) {
  WebsiteDataDir data;
  StandIn core;
  for (const char* c : {"tab_hover", "hint_edge", "badge_resize", "badge_shift", "badge_action", "prompt_answer", "tab_ready"})
    core.answer(c, nullptr);
  const std::filesystem::path dir = OMVI_SCREENSHOT_DIR;
  DesktopHarness h({window("tab", "tab.html", 36, 76, true), window("hint", "hint.html", 240, 96, true),
                    window("badge", "badge.html", 406, 92, true), window("prompt", "prompt.html", 392, 150, true)},
                   "com.ulmar.omvi.test-small-" + std::to_string(::getpid()), false, embedded_pages());
  h.set_stand_in([&](desktop::CommandRequest& r) { return core(r); });
  h.run([&](desktop::Desktop& app) {
    app.run_on_main([&] {
      (void)app.set_logical_position("tab", {0, 0});
      (void)app.set_logical_position("hint", {60, 0});
      (void)app.set_logical_position("badge", {320, 0});
      (void)app.set_logical_position("prompt", {760, 0});
    });
    for (const char* page : {"tab.html", "hint.html", "badge.html", "prompt.html"})
      ASSERT_TRUE(wait_in_page(app, page, "return !!document.querySelector('#root > *');", is_true)) << page;
    const auto badge = [](bool live) {
      return Json{{"appId", "zoom"}, {"app", "Zoom"},   {"kind", "call"},      {"browser", false},
                  {"lang", "de"},    {"target", "en"},  {"live", live},        {"paused", false},
                  {"started", nullptr}, {"voicesVolume", 0.8}};
    };
    const auto offer = [](const char* kind, const char* app_name) {
      return Json{{"kind", kind}, {"app", app_name}, {"browser", false}, {"lang", "de"}, {"target", "en"}, {"canAlways", true}};
    };
    for (const bool dark : {false, true}) {
      const std::string tone = dark ? "-dark" : "-light";
      SCOPED_TRACE(tone);
      for (const char* page : {"tab.html", "hint.html", "badge.html", "prompt.html"}) set_look(app, page, dark, false);

      ASSERT_TRUE(app.emit_to("tab", "tab://edge", "right"));
      ASSERT_TRUE(app.emit_to("tab", "panel://state", Json{{"live", false}}));
      ASSERT_TRUE(wait_in_page(app, "tab.html", "return !!document.querySelector('.tab-wrap.dock-right');", is_true));
      page_shot(app, "tab.html", dir, "tab-right" + tone);
      ASSERT_TRUE(app.emit_to("tab", "tab://edge", "left"));
      ASSERT_TRUE(app.emit_to("tab", "panel://state", Json{{"live", true}}));
      ASSERT_TRUE(wait_in_page(app, "tab.html",
                               "return !!document.querySelector('.tab-wrap.dock-left') && !!document.querySelector('[data-testid=tab-live]');",
                               is_true));
      page_shot(app, "tab.html", dir, "tab-left-live" + tone);

      for (const char* edge : {"right", "left"}) {
        ASSERT_TRUE(app.emit_to("hint", "hint://edge", edge));
        ASSERT_TRUE(wait_in_page(app, "hint.html", std::string("return !!document.querySelector('.hint-wrap.dock-") + edge + "');",
                                 is_true));
        page_shot(app, "hint.html", dir, std::string("hint-") + edge + tone);
      }

      ASSERT_TRUE(app.emit_to("badge", "badge://state", badge(false)));
      ASSERT_TRUE(wait_in_page(app, "badge.html", "return !!document.querySelector('[data-testid=banner]');", is_true));
      page_shot(app, "badge.html", dir, "badge-banner" + tone);
      ASSERT_TRUE(evaluate_in_page(app, "badge.html", "document.querySelector('[data-testid=banner-more]').click(); return true;"));
      ASSERT_TRUE(wait_in_page(app, "badge.html", "return !!document.querySelector('[data-testid=banner-menu]');", is_true));
      page_shot(app, "badge.html", dir, "badge-menu" + tone);
      ASSERT_TRUE(app.emit_to("badge", "badge://state", badge(true)));
      ASSERT_TRUE(wait_in_page(app, "badge.html", "return !!document.querySelector('[data-testid=pill]');", is_true));
      page_shot(app, "badge.html", dir, "badge-pill" + tone);

      const std::pair<Json, const char*> offers[] = {
          {offer("call", "Zoom"), "prompt-call"}, {offer("media", "VLC media player"), "prompt-media"},
          {offer("ended", "Zoom"), "prompt-ended"}};
      for (const auto& [o, name] : offers) {
        ASSERT_TRUE(app.emit_to("prompt", "prompt://show", o));
        const std::string want = o["kind"] == "call" ? "Zoom call started" : o["kind"] == "media" ? "This audio is in German" : "Call ended";
        auto title = wait_in_page(app, "prompt.html",
                                  "return document.querySelector('[data-testid=prompt-title]')?.textContent ?? null;",
                                  [&](const Json& j) { return j == want; });
        ASSERT_TRUE(title) << name;
        page_shot(app, "prompt.html", dir, name + tone);
      }
    }
    set_gtk_setting(app, "gtk-application-prefer-dark-theme", false);
    set_gtk_setting(app, "gtk-enable-animations", true);
  });
}

}  // namespace
}  // namespace omvi::testing
