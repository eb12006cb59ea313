// The audio commands through the dispatcher on the desktop harness, against
// real devices on private PulseAudio servers: the virtual-cable query, the
// default-microphone repair, the permission states and trials, and the
// virtual-microphone commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "audio/device/default_mic_repair.h"
#include "audio/permissions/permission_probe.h"
#include "core/runtime.h"
#include "platform/proc/proc_process_table.h"
#include "shell/audio_commands.h"
#include "shell/audio_services.h"
#include "shell/command_table.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace omvi::testing {
namespace {

using json = desktop::Json;
namespace perm = audio::permissions;

class AudioCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services = std::make_shared<shell::AudioServices>();
    services->runtime = &runtime;
    services->track = [this](std::string event, core::Json props) {
      std::lock_guard lock(mutex);
      tracked.emplace_back(std::move(event), std::move(props));
    };
    app.states().manage(services);
    app.states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{runner, nullptr, nullptr}));
  }
  void TearDown() override {
    runner->shut_down();
    runtime.shutdown();
  }
  Answer call(const std::string& name, const std::string& args = "{}") {
    Call c(app, name, args);
    runner->run_all();
    EXPECT_EQ(c.answer->count, 1) << name;
    // A trial lets its guard go just after it replied: the next request of a
    // test waits for that, or it would find the check still open.
    if (services->permissions) {
      EXPECT_TRUE(eventually([&] { return !services->permissions->trial_open(); }));
    }
    return *c.answer;
  }
  void use_probe(perm::PermissionProbe probe) {
    services->permissions = std::make_shared<perm::PermissionChecker>(std::move(probe), core::steady_clock());
  }
  void use_server(const std::string& address) {
    platform::pulse::PulseOptions options;
    options.server = address;
    options.require_connection = false;
    options.connect_timeout = kTestPulseConnectTimeout;
    auto system = platform::pulse::connect_pulse_audio(options);
    ASSERT_TRUE(system);
    services->audio = *system;
  }
  std::vector<std::pair<std::string, core::Json>> events() {
    std::lock_guard lock(mutex);
    return tracked;
  }

  core::Runtime runtime{core::null_log_sink(), {.num_workers = 1, .num_blocking = 2, .name = "omvi-audiocmd"}};
  FakeDesktop app;
  std::shared_ptr<ManualTaskRunner> runner = std::make_shared<ManualTaskRunner>();
  std::shared_ptr<shell::AudioServices> services;
  std::mutex mutex;
  std::vector<std::pair<std::string, core::Json>> tracked;
};

constexpr const char* kOmviMicUnavailable =
    R"({"available":false,"installed":false,"bundledVersion":null,"installedVersion":null,"updateAvailable":false})";

TEST_F(AudioCommandsTest, OmviMicCommandsSayItIsNotOnThisPlatform) {
  struct Case {
    const char* command;
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {"omvi_mic_status", true, kOmviMicUnavailable},
      {"omvi_mic_install", false, R"("Omvi Mic is only on macOS for now")"},
      {"omvi_mic_uninstall", false, R"("Omvi Mic is only on macOS for now")"},
  };
  // No sound server at all: the status never asks one.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      const auto a = call(c.command);
      EXPECT_EQ(a.ok, c.ok) << c.command;
      EXPECT_EQ(a.value.dump(), c.value) << c.command;
    }
}

// A private server where the test loads the devices of each case.
class TalkDeviceTest : public AudioCommandsTest {
 protected:
  void SetUp() override {
    AudioCommandsTest::SetUp();
    ASSERT_TRUE(server.start());
    use_server(server.address());
  }
  std::string sink(const std::string& name, const std::string& description) {
    // The shell passes sink_properties='device.description="..."' to pactl.
    return "module-null-sink sink_name=" + name + " rate=48000 channels=1 \"sink_properties='device.description=\\\"" +
           description + "\\\"'\"";
  }
  std::string source(const std::string& name, const std::string& master, const std::string& description) {
    return "module-remap-source source_name=" + name + " master=" + master +
           ".monitor channels=1 \"source_properties='device.description=\\\"" + description + "\\\"'\"";
  }
  PrivatePulseServer server{"load-module module-null-sink sink_name=speakers rate=48000 channels=1\n"};
};

constexpr const char* kCableFound = R"x({"found":true,"name":"CABLE Output (VB-Audio Virtual Cable)","ours":false})x";

TEST_F(TalkDeviceTest, FindsTheFirstKnownCableOnTheServer) {
  const auto none = R"({"found":false,"name":null,"ours":false})";
  EXPECT_EQ(call("talk_device").value.dump(), none);

  ScopedModule cable_in(sink("cable_in", "CABLE Input (VB-Audio Virtual Cable)"), server.address());
  EXPECT_EQ(call("talk_device").value.dump(), none) << "a playback side alone";
  ScopedModule cable_out(source("cable_out", "cable_in", "CABLE Output (VB-Audio Virtual Cable)"), server.address());
  EXPECT_EQ(call("talk_device").value.dump(),
            kCableFound);

  // Our own pair, made by the test: it wins over the cable.
  ScopedModule feed(sink("omvi_mic_feed", "Omvi Mic Feed"), server.address());
  ScopedModule mic(source("omvi_mic", "omvi_mic_feed", "Omvi Mic"), server.address());
  EXPECT_EQ(call("talk_device").value.dump(), R"({"found":true,"name":"Omvi Mic","ours":true})");

  // A sink with our name whose recording side is missing is not our pair.
  mic.unload();
  EXPECT_EQ(call("talk_device").value.dump(),
            kCableFound);
  server.kill();
  EXPECT_EQ(call("talk_device").value.dump(), none) << "no server";
}

// The repair on real devices: a virtual microphone as the default is replaced
// by the source the file names; anything else only consumes the file.
TEST_F(TalkDeviceTest, DefaultMicRepairTable) {
  ScopedModule real_feed(sink("real_feed", "Real Feed"), server.address());
  ScopedModule real(source("real_mic", "real_feed", "USB Microphone"), server.address());
  ScopedModule cable_feed(sink("cable_in", "CABLE Input"), server.address());
  ScopedModule cable(source("cable_out", "cable_in", "CABLE Output (VB-Audio)"), server.address());
  const auto pactl = "pactl --server=" + server.address() + " ";
  TempDir temp("omvi-repair");
  const auto dir = temp.path() / "data";
  const auto file = dir / audio::device::kTalkDefaultInputFile;
  struct Case {
    const char* what;
    const char* default_source;
    std::optional<std::string> text;  // none: no file
    const char* default_after;
    bool file_after;
  };
  const Case cases[] = {
      {"virtual default, id with a line break", "cable_out", "real_mic\n", "real_mic", false},
      {"a real default is left alone", "real_mic", "cable_out", "real_mic", false},
      {"invalid UTF-8 leaves everything", "cable_out", std::string("real_mic\xff"), "cable_out", true},
      {"only white space", "cable_out", " \n\t\r\n", "cable_out", false},
      {"a monitor default is no microphone", "cable_in.monitor", "real_mic", "cable_in.monitor", false},
      {"no file", "cable_out", std::nullopt, "cable_out", false},
      {"a saved id that no longer exists", "cable_out", "gone_mic", "cable_out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);  // the directory is made by the repair
    run_command(pactl + "set-default-source " + c.default_source);
    ASSERT_EQ(run_command(pactl + "get-default-source"), c.default_source);
    if (c.text) {
      std::filesystem::create_directories(dir);
      std::ofstream(file, std::ios::binary) << *c.text;
    }
    audio::device::repair_default_microphone(*services->audio, dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(run_command(pactl + "get-default-source"), c.default_after);
    EXPECT_EQ(std::filesystem::exists(file), c.file_after);
  }

  // The same through the start-up work of setup, off the main thread.
  run_command(pactl + "set-default-source cable_out");
  std::ofstream(file) << "real_mic";
  services->data_dir = dir;
  auto work = shell::start_startup_audio_work(services);
  work->join();
  EXPECT_EQ(run_command(pactl + "get-default-source"), "real_mic");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AudioCommandsTest, PermissionRequestsThroughTheDispatcher) {
  use_server(std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "");
  std::vector<std::string> probed;
  std::mutex probed_mutex;
  use_probe([&](const std::string& kind) -> perm::ProbeOutcome {
    std::lock_guard lock(probed_mutex);
    probed.push_back(kind);
    if (kind == "broken") return unexpected(std::string("no input device found"));
    return std::monostate{};
  });
  const std::string granted = R"({"microphone":"granted","systemAudio":"granted"})";
  struct Case {
    const char* args;
    bool ok;
    std::string value;
    std::optional<std::string> event;  // the properties of "permission_asked"
  };
  const Case cases[] = {
      {R"({"kind":"microphone"})", true, granted, R"({"permission":"microphone","result":"granted"})"},
      {R"({"kind":"system-audio"})", true, granted, R"({"permission":"system-audio","result":"granted"})"},
      {R"({"kind":"Microphone"})", true, granted, R"({"permission":"Microphone","result":"granted"})"},
      {R"({"kind":""})", true, granted, R"({"permission":"","result":"granted"})"},
      {R"({"kind":"broken"})", false, R"("no input device found")", std::nullopt},
  };
  for (const auto& c : cases) {
    tracked.clear();
    const auto a = call("request_permission", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(a.value.dump(), c.value) << c.args;
    const auto ev = events();
    if (c.event) {
      ASSERT_EQ(ev.size(), 1u) << c.args;
      EXPECT_EQ(ev[0].first, "permission_asked");
      EXPECT_EQ(ev[0].second.dump(), *c.event);
    } else {
      EXPECT_TRUE(ev.empty()) << c.args;
    }
  }
  tracked.clear();
  EXPECT_EQ(call("permission_status").value.dump(), granted);
  EXPECT_TRUE(events().empty()) << "permission_status sends no event";
  EXPECT_EQ(probed.size(), std::size(cases)) << "permission_status never starts a trial";
}

// A trial that does not answer within 20 s: the request answers with the
// states read then, the asked kind "unknown" (the trial proved nothing), in
// the event too.
TEST_F(AudioCommandsTest, PermissionTrialThatTimesOutAnswersUnknownForItsKind) {
  use_server(std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "");
  core::ManualClock clock;
  struct Case {
    const char* kind;
    const char* value;
  };
  const Case cases[] = {{"microphone", R"({"microphone":"unknown","systemAudio":"granted"})"},
                        {"system-audio", R"({"microphone":"granted","systemAudio":"unknown"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto probing = std::make_shared<std::atomic<bool>>(false);
    services->permissions = std::make_shared<perm::PermissionChecker>(
        [released, probing](const std::string&) {
          probing->store(true);
          released.wait();
          return perm::ProbeOutcome(std::monostate{});
        },
        clock);
    tracked.clear();
    Call request(app, "request_permission", std::string(R"({"kind":")") + c.kind + "\"}");
    auto running = std::async(std::launch::async, [&] { runner->run_all(); });
    // The request waits on the clock as soon as it has started the trial's
    // thread; the trial holds the guard once its probe runs.
    ASSERT_TRUE(eventually([&] { return clock.waiters() > 0 && probing->load(); }));
    clock.advance(perm::kTrialReplyLimit);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(request.answer->count, 1);
    EXPECT_TRUE(request.answer->ok);
    EXPECT_EQ(request.answer->value.dump(), c.value);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second["result"], "unknown");
    // The trial still holds the guard until it ends.
    EXPECT_TRUE(services->permissions->trial_open());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !services->permissions->trial_open(); }));
  }
}

// Real trials of both kinds on the test services' server (a default
// microphone and a default output).
TEST_F(AudioCommandsTest, PermissionRealTrialsOfBothKinds) {
  require_pulse();
  use_server("");
  services->processes = platform::proc::make_proc_process_table();
  perm::ProbeDevices devices{services->audio, services->processes, nullptr, nullptr};
  use_probe([devices](const std::string& kind) { return perm::audio_permission_probe(kind, devices); });
  for (const char* kind : {"microphone", "system-audio"}) {
    const auto a = call("request_permission", std::string(R"({"kind":")") + kind + "\"}");
    EXPECT_TRUE(a.ok) << kind << ": " << a.value.dump();
    EXPECT_EQ(a.value.dump(), R"({"microphone":"granted","systemAudio":"granted"})") << kind;
  }
}

// No server behind PULSE_SERVER: the trial fails with the capture error's
// text and the states are unknown.
TEST_F(AudioCommandsTest, PermissionWithADeadServer) {
  use_server("unix:/nonexistent/omvi-no-server");
  perm::ProbeDevices devices{services->audio, nullptr, nullptr, nullptr};
  use_probe([devices](const std::string& kind) { return perm::audio_permission_probe(kind, devices); });
  const auto mic = call("request_permission", R"({"kind":"microphone"})");
  EXPECT_FALSE(mic.ok);
  EXPECT_EQ(mic.value.dump(), R"("no input device found")");
  const auto system = call("request_permission", R"({"kind":"system-audio"})");
  EXPECT_FALSE(system.ok);
  EXPECT_TRUE(system.value.get<std::string>().starts_with("system audio capture initialization failed: "))
      << system.value.dump();
  EXPECT_EQ(call("permission_status").value.dump(), R"({"microphone":"unknown","systemAudio":"unknown"})");
  EXPECT_TRUE(events().empty());
}

// A torn "turned-down.json" is left as it is at start-up: nothing is
// restored from it and nothing deletes it.
TEST_F(AudioCommandsTest, TurnedDownTornFileIsLeftAloneAtStartUp) {
  use_server(std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "");
  TempDir temp("omvi-torn");
  const auto dir = temp.path();
  const auto path = dir / "Omvi" / "turned-down.json";
  std::filesystem::create_directories(path.parent_path());
  const std::string torn = R"([["omvi_speakers|pacat|",0.8],["omvi_sp)";
  std::ofstream(path) << torn;
  services->turned_down = std::make_shared<audio::ducking::TurnedDownFile>(path);
  services->data_dir = dir;
  auto work = shell::start_startup_audio_work(services);
  EXPECT_FALSE(work->restore.joinable()) << "no restore from a torn file";
  work->join();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, torn);
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A server that does not admit us (reached over TCP with a wrong cookie).
TEST_F(AudioCommandsTest, PermissionDeniedByTheServer) {
  const int port = free_tcp_port();
  PrivatePulseServer server("load-module module-native-protocol-tcp port=" + std::to_string(port) +
                            " listen=127.0.0.1 auth-anonymous=0\n"
                            "load-module module-null-sink sink_name=s rate=48000 channels=1\n");
  ASSERT_TRUE(server.start());
  TempDir temp("omvi-wrong-cookie");
  const auto cookie = temp.path() / "cookie";
  {
    std::ofstream out(cookie, std::ios::binary);
    for (int i = 0; i < 256; ++i) out.put(static_cast<char>(i * 7 + 3));
  }
  ::setenv("PULSE_COOKIE", cookie.c_str(), 1);
  use_server("tcp:127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(call("permission_status").value.dump(), R"({"microphone":"denied","systemAudio":"denied"})");
  ::unsetenv("PULSE_COOKIE");
}

}  // namespace
}  // namespace omvi::testing
