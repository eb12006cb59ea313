// start_mic_source over an injected opener, worker and reader: which
// microphones it opens, in which order, and what it returns.
#include "audio/capture/mic_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace omvi::audio::capture {
namespace {

// Microphones by friendly name, in the server's order ("" has no name).
struct FakeMics {
  std::vector<std::string> devices;
  // Matched against display_name(), so a device without a name would be listed here as "Unknown
  // Microphone".
  std::set<std::string> failing_workers;
  // Makes the very first startup_pending() answer true, so the call must end before any open is
  // recorded.
  bool pending_on_entry = false;
  // Copied into `pending` when a worker fails, which imitates a start-up that timed out while its
  // thread is still building the stream.
  bool pending_after_worker_failure = false;
  bool reader_fails = false;

  struct OpenCall {
    std::optional<std::string> preferred;
    std::vector<std::string> excluded;
    bool operator==(const OpenCall&) const = default;
  };
  // The arguments of every open, in call order. The test compares the whole list, so a superfluous
  // or missing retry fails it as surely as a wrong exclusion.
  std::vector<OpenCall> opens;
  std::vector<std::string> workers;
  bool pending = false;

  // The returned functions capture `this`: the object has to outlive them and stay where it is,
  // and what they record is read from this same object afterwards.
  MicSourceOps ops() {
    MicSourceOps o;
    o.open = [this](const std::optional<std::string>& preferred,
                    const std::vector<std::string>& excluded) -> Result<MicDevice, CaptureError> {
      // Recorded before a device is chosen, so opens that find nothing are counted as well.
      opens.push_back({preferred, excluded});
      auto usable = [&](const std::string& name) {
        return std::find(excluded.begin(), excluded.end(), name) == excluded.end();
      };
      std::optional<std::string> pick;
      // The preferred name wins only when it is both present and not excluded. Otherwise the first
      // usable entry is taken, which makes the head of the list play the default device.
      if (preferred && usable(*preferred) && std::count(devices.begin(), devices.end(), *preferred)) pick = preferred;
      // A nameless device is excluded under its display name, yet `pick` keeps the empty string,
      // so the device gets an empty description and display_name() has to supply the replacement.
      for (const auto& d : devices)
        if (!pick && usable(d.empty() ? "Unknown Microphone" : d)) pick = d;
      if (!pick) return unexpected(CaptureError(CaptureErrorKind::NoInputDevice));
      MicDevice device;
      device.source.name = "id:" + *pick;
      device.source.description = *pick;
      return device;
    };
    o.spawn_worker = [this](const MicDevice& device) -> Result<MicStream, CaptureError> {
      workers.push_back(device.display_name());
      if (failing_workers.count(device.display_name())) {
        pending = pending_after_worker_failure;
        return unexpected(CaptureError(CaptureErrorKind::MicInitFailed, "timed out while starting the microphone stream"));
      }
      // A real ring with no stop handle and no producer. Its 24000 Hz equals the table test's
      // target, so that reader passes samples through.
      return MicStream{AsyncRingReader(std::make_shared<RingShared>(1024), "test"), MicConfig{1, 24000, InputSampleFormat::F32, std::nullopt}, nullptr};
    };
    o.new_reader = [this](MicStream stream, std::uint32_t rate,
                          std::size_t chunk) -> Result<ResamplingRingReader, dsp::ResamplerError> {
      if (reader_fails) return unexpected(dsp::ResamplerError{"broken"});
      return new_resampling_reader(std::move(stream), rate, chunk);
    };
    // Either flag is enough: one holds from the start, the other only after a worker has failed.
    o.startup_pending = [this] { return pending_on_entry || pending; };
    return o;
  }
};

struct MicCase {
  const char* name;
  FakeMics mics;
  std::optional<std::string> preferred;
  std::vector<std::string> excluded;
  // The device announced, or the error's text.
  std::string result;
  bool ok;
  std::vector<FakeMics::OpenCall> opens;
  std::vector<std::string> workers;
};

class MicSourceStart : public ::testing::TestWithParam<MicCase> {};

// The case is copied because the parameter is const while the fakes record into themselves. The
// copy also keeps the recorded calls of one case apart from the stored table.
TEST_P(MicSourceStart, OpensStartsAndReports) {
  MicCase c = GetParam();
  auto started = start_mic_source(c.mics.ops(), 480, 24000, c.preferred, c.excluded);
  ASSERT_EQ(started.has_value(), c.ok) << (started ? *started->device : started.error().text());
  if (c.ok) {
    EXPECT_EQ(started->device, std::optional<std::string>(c.result));
    EXPECT_EQ(started->chunks.reader().chunk_size(), 480u);
    EXPECT_EQ(started->chunks.reader().target_rate_hz(), 24000u);
  } else {
    EXPECT_EQ(started.error().text(), c.result);
  }
  EXPECT_EQ(c.mics.opens, c.opens);
  EXPECT_EQ(c.mics.workers, c.workers);
}

FakeMics mics(std::vector<std::string> devices, std::set<std::string> failing = {}) {
  FakeMics m;
  m.devices = std::move(devices);
  m.failing_workers = std::move(failing);
  return m;
}
// The pointer to member lets a table row switch on one flag inside its initializer.
FakeMics with(FakeMics m, bool FakeMics::*flag) {
  m.*flag = true;
  return m;
}

const std::optional<std::string> kNone;

// In "EveryWorkerFailing" the exclusions grow from {} to {"Desk"} to {"Desk", "Headset"}; the
// third open finds nothing, so its error is returned and not the last worker's. In
// "EverythingExcludedIsAskedAgainWithoutExclusions" the second open has an empty list instead,
// since no worker had been tried yet.
INSTANTIATE_TEST_SUITE_P(
    Table, MicSourceStart,
    ::testing::Values(
        MicCase{"PreferredOpens", mics({"Desk", "Headset"}), "Headset", {}, "Headset", true,
                {{"Headset", {}}}, {"Headset"}},
        MicCase{"DefaultWhenNoneIsPreferred", mics({"Desk", "Headset"}), kNone, {}, "Desk", true, {{kNone, {}}}, {"Desk"}},
        MicCase{"ExcludedPreferredGivesAnother", mics({"Desk", "Headset"}), "Desk", {"Desk"}, "Headset", true,
                {{"Desk", {"Desk"}}}, {"Headset"}},
        MicCase{"EverythingExcludedIsAskedAgainWithoutExclusions", mics({"Desk"}), "Desk", {"Desk"}, "Desk", true,
                {{"Desk", {"Desk"}}, {"Desk", {}}}, {"Desk"}},
        MicCase{"NoDeviceAtAll", mics({}), kNone, {}, "no input device found", false, {{kNone, {}}}, {}},
        MicCase{"NoDeviceEvenWithoutExclusions", mics({}), kNone, {"Gone"}, "no input device found", false,
                {{kNone, {"Gone"}}, {kNone, {}}}, {}},
        MicCase{"AFailingWorkerMovesOnToTheNextMicrophone", mics({"Desk", "Headset"}, {"Desk"}), "Desk", {}, "Headset",
                true, {{"Desk", {}}, {"Desk", {"Desk"}}}, {"Desk", "Headset"}},
        MicCase{"EveryWorkerFailing", mics({"Desk", "Headset"}, {"Desk", "Headset"}), kNone, {},
                "no input device found", false, {{kNone, {}}, {kNone, {"Desk"}}, {kNone, {"Desk", "Headset"}}},
                {"Desk", "Headset"}},
        MicCase{"AWorkerStillStartingEndsTheCall",
                with(mics({"Desk", "Headset"}, {"Desk"}), &FakeMics::pending_after_worker_failure), kNone, {},
                "microphone capture initialization failed: timed out while starting the microphone stream", false,
                {{kNone, {}}}, {"Desk"}},
        MicCase{"PendingOnEntry", with(mics({"Desk"}), &FakeMics::pending_on_entry), kNone, {},
                "microphone capture initialization failed: previous microphone startup is still pending", false, {},
                {}},
        MicCase{"ANamelessDevice", mics({""}), kNone, {}, "Unknown Microphone", true, {{kNone, {}}},
                {"Unknown Microphone"}},
        MicCase{"TheReaderCannotBeBuilt", with(mics({"Desk"}), &FakeMics::reader_fails), kNone, {},
                "mic_stream_setup_failed", false, {{kNone, {}}}, {"Desk"}}),
    [](const auto& info) { return std::string(info.param.name); });

// 240 and 16000 differ from the table's 480 and 24000, so values fixed inside the factory would
// show. With the fake's 24000 Hz stream this also builds a converting reader, at a ratio of 2/3.
TEST(MicSourceFactory, CarriesChunkSizeAndRate) {
  FakeMics m = mics({"Desk"});
  auto factory = make_mic_source_factory(m.ops(), 240, 16000);
  auto started = (*factory)(std::nullopt, {});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->chunks.reader().chunk_size(), 240u);
  EXPECT_EQ(started->chunks.reader().target_rate_hz(), 16000u);
}

}  // namespace
}  // namespace omvi::audio::capture
