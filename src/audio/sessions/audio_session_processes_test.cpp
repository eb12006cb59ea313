/*
 * Checks attribution and stream selection separately, without real processes or a sound server.
 * The attribution tests feed pids straight into attribute_session_processes() with a fixed process
 * table and a description cache whose lookup is a lambda, so each expected row follows from the
 * table alone. The stream test fills a listing audio system with streams that differ in one
 * property at a time and compares the pids that remain, for both directions and then with the
 * listings failing.
 */
#include "audio/sessions/audio_session_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/listing_audio_system.h"

namespace omvi::audio::sessions {
namespace {

using device::ProcessInfo;

// A process table of the test's own making.
class FakeProcessTable final : public device::ProcessTable {
 public:
  explicit FakeProcessTable(std::vector<ProcessInfo> rows) : rows_(std::move(rows)) {}
  std::optional<ProcessInfo> process(int pid) const override {
    for (const auto& p : rows_)
      if (p.pid == pid) return p;
    return std::nullopt;
  }
  std::vector<ProcessInfo> snapshot() const override { return rows_; }
  std::vector<int> parent_chain(int pid) const override {
    std::vector<int> chain;
    // Parents are added even when they have no row themselves, so 400 yields 999 and the walk ends
    // there. Limiting the length to the number of rows stops a table with a parent cycle from
    // looping forever.
    for (auto p = process(pid); p && p->parent_pid > 0 && chain.size() < rows_.size(); p = process(p->parent_pid))
      chain.push_back(p->parent_pid);
    return chain;
  }
  std::vector<int> descendants(int pid) const override {
    std::vector<int> out;
    for (const auto& p : rows_) {
      // A row is a descendant if `pid` occurs anywhere among its ancestors: 101 has the chain 100,
      // 1 and is therefore found for both 100 and 1. The process itself is not included.
      auto chain = parent_chain(p.pid);
      if (std::find(chain.begin(), chain.end(), pid) != chain.end()) out.push_back(p.pid);
    }
    return out;
  }

 private:
  std::vector<ProcessInfo> rows_;
};

// The one name serves as comm, argv[0] and the file name of the executable, so these rows give the
// same name whichever source is used. Rows that test the fallbacks are written out in full
// instead.
ProcessInfo proc(int pid, int parent, const std::string& exe) { return {pid, parent, exe, {exe}, "/usr/bin/" + exe}; }

// Passed explicitly as `own_pid`, so the result does not depend on the pid of the test process.
constexpr int kOwn = 100;

std::vector<ProcessInfo> table_rows() {
  std::vector<ProcessInfo> rows = {
      proc(1, 0, "systemd"),
      proc(kOwn, 1, "omvi"),
      proc(101, kOwn, "WebKitWebProcess"),  // our page sounds
      proc(200, 1, "chrome"), proc(201, 200, "chrome"), proc(202, 201, "Chrome"),
      proc(300, 1, "epiphany"), proc(301, 300, "WebKitWebProcess"), proc(302, 301, "WebKitWebProcess"),
      proc(400, 999, "WebKitWebProcess"),  // its host has exited
      proc(500, 1, "mpv"),
      {600, 1, "zoom-comm", {"/opt/zoom/zoom", "--flag"}, ""},  // exe unreadable
      {700, 1, "kcomm", {}, ""},                               // neither exe nor argv
      proc(800, 1, "firefox"), proc(801, 800, "plugin-container"),
  };
  // A chain of 10 processes of one name: 900 <- 901 <- ... <- 909.
  rows.push_back(proc(900, 1, "same"));
  // The chain is longer than the step limit on purpose: from 909, eight moves end at 901, although
  // 900 has the same name and would be next.
  for (int i = 1; i < 10; ++i) rows.push_back(proc(900 + i, 900 + i - 1, "same"));
  return rows;
}

TEST(AudioSessionAttribution, NamesTheProgramAUserKnows) {
  struct Case {
    const char* what;
    std::vector<int> pids;
    std::vector<std::pair<std::uint32_t, std::string>> rows;  // pid, name
  };
  // The table holds both the walk and its filters. Pid 202, "Chrome", moves to 201 and 200 and
  // stops below systemd, whereas 801 stays put because "plugin-container" differs from "firefox".
  // Pid 101 moves to 100 and is then dropped as our own.
  const Case cases[] = {
      {"a browser's same-named helper is the top browser (name case ignored)", {202}, {{200, "chrome"}}},
      {"an embedded web view is its host program", {302}, {{300, "epiphany"}}},
      {"our own pid and our own web view never appear", {kOwn, 101}, {}},
      {"a web view whose host has exited is not listed", {400}, {}},
      {"a pid not in the table is not listed", {4242}, {}},
      {"two sessions of one program give one row", {200, 201, 202}, {{200, "chrome"}}},
      {"a helper of another name stays itself", {801}, {{801, "plugin-container"}}},
      {"without exe the name is argv[0]'s file name", {600}, {{600, "zoom"}}},
      {"without exe or argv the name is comm", {700}, {{700, "kcomm"}}},
      {"a same-named chain stops after 8 moves", {909}, {{901, "same"}}},
      {"rows keep the order of first sessions", {500, 302, 500}, {{500, "mpv"}, {300, "epiphany"}}},
  };
  FakeProcessTable table(table_rows());
  for (const auto& c : cases) {
    // A lookup that finds nothing, with a new cache for each case, so no description carries over
    // between cases.
    DescriptionCache cache([](const std::string&) { return std::optional<std::string>(); });
    auto rows = attribute_session_processes(c.pids, table, cache, kOwn);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& r : rows) {
      got.emplace_back(r.pid, r.name);
      EXPECT_EQ(r.description, r.name) << c.what;  // no entries: the name
    }
    EXPECT_EQ(got, c.rows) << c.what;
  }
}

TEST(AudioSessionAttribution, DescriptionsAreReadOncePerExecutable) {
  FakeProcessTable table(table_rows());
  std::map<std::string, int> reads;
  // Counts the lookups per path, which shows whether a result came from the cache or was read
  // again.
  DescriptionCache cache([&](const std::string& exe) -> std::optional<std::string> {
    ++reads[exe];
    if (exe == "/usr/bin/chrome") return "Google Chrome";
    return std::nullopt;
  });
  // Three rounds share one cache, so a lookup repeated in a later round would raise a count above
  // 1.
  for (int round = 0; round < 3; ++round) {
    auto rows = attribute_session_processes({202, 500, 600}, table, cache, kOwn);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AudioSessionProcess{"chrome", "Google Chrome", 200}));
    EXPECT_EQ(rows[1], (AudioSessionProcess{"mpv", "mpv", 500}));    // absence is cached too
    EXPECT_EQ(rows[2], (AudioSessionProcess{"zoom", "zoom", 600}));  // no path: nothing to read
  }
  // The map is compared whole, so a lookup for zoom, whose executable path is empty, would fail
  // the test as an extra key.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"/usr/bin/chrome", 1}, {"/usr/bin/mpv", 1}}));
}

device::SinkInputInfo playing(std::uint32_t index, std::optional<int> pid, bool corked = false,
                               const std::string& role = "") {
  device::SinkInputInfo in;
  in.index = index;
  in.corked = corked;
  // The pid travels as a text property, as the stream info has it; without one the property is
  // absent rather than empty.
  if (pid) in.properties["application.process.id"] = std::to_string(*pid);
  if (!role.empty()) in.properties["media.role"] = role;
  return in;
}

device::SourceOutputInfo recording(std::uint32_t source, std::optional<int> pid, bool corked = false) {
  device::SourceOutputInfo out;
  out.source_index = source;
  out.corked = corked;
  if (pid) out.properties["application.process.id"] = std::to_string(*pid);
  return out;
}

TEST(AudioSessionStreams, WhichStreamsCount) {
  testing::ListingAudioSystem audio;
  // Only 10 and 13 remain: 11 is corked, 12 has the event role, stream 4 has no pid, stream 5
  // repeats 10, and stream 7 states pid 0, which is not positive.
  audio.sink_input_list = {playing(1, 10),       playing(2, 11, /*corked=*/true), playing(3, 12, false, "event"),
                           playing(4, std::nullopt), playing(5, 10),             playing(6, 13, false, "music"),
                           playing(7, 0)};
  device::SourceInfo mic, monitor;
  mic.index = 1;
  monitor.index = 2;
  // Sink index 0 is a real sink here, so source 2 must count as a monitor and its reader, 21, must
  // be left out.
  monitor.monitor_of_sink = 0;
  audio.source_list = {mic, monitor};
  // Source 9 is not in the source list, and its stream still counts, which is why 23 is expected
  // beside 20.
  audio.source_output_list = {recording(1, 20), recording(2, 21), recording(1, 22, /*corked=*/true),
                              recording(9, 23), recording(1, std::nullopt)};
  EXPECT_EQ(*audio_session_pids(audio, DataFlow::render), (std::vector<int>{10, 13}));
  EXPECT_EQ(*audio_session_pids(audio, DataFlow::capture), (std::vector<int>{20, 23}));
  // A failed listing must come back as an error, which a caller can tell apart from an empty list
  // of pids.
  audio.fail_listings = true;
  EXPECT_FALSE(audio_session_pids(audio, DataFlow::render));
  EXPECT_FALSE(audio_session_pids(audio, DataFlow::capture));
}

}  // namespace
}  // namespace omvi::audio::sessions
