// The guarded install: its refusals, its lock order and a real install into
// a temporary install folder.
#include "shell/update_commands.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/update_signing.h"

namespace omvi::shell {
namespace {

using namespace omvi::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A dubbing job reduced to the one thing the install asks of it: whether its channel is open.
struct Job final : DubJobHandle {
  bool open = true;
  void stop_and_wait() override {}
  bool channel_open() const override { return open; }
};

// Each test starts from an install folder at 0.1.9 and a signed 0.2.0 package. The programs are
// scripts that print their version, so running the one behind "current" shows which version is
// installed.
class UpdateInstallAndRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "omvi";
    write_text(root / "versions/0.1.9/omvi", "#!/bin/sh\necho 0.1.9\n", true);
    // The link target is relative, so it resolves against root, the folder that holds the link.
    fs::create_directory_symlink("versions/0.1.9", root / "current");
    write_text(dir / "tree/omvi", "#!/bin/sh\necho 0.2.0\n", true);
    const fs::path tool = fs::path(OMVI_BINARY_DIR) / "tools/update_package/update_package";
    // The package comes from the project's own packaging tool, so the install reads the format
    // that tool writes.
    ASSERT_EQ(run_command(quote(tool) + " " + quote(dir / "tree") + " 0.2.0 " + quote(dir / "p.zip")).code, 0);
    auto update = std::make_shared<updates::ReadyUpdate>();
    update->release.version = "0.2.0";
    update->release.signature = minisign.sign(dir / "p.zip", false);
    update->bytes = read_bytes(dir / "p.zip");
    ready = update;
    updates::UpdaterConfig config;
    // Must be the key of the same MinisignTool that signed the package above, or the signature
    // would not match.
    config.public_key = minisign.key_line();
    config.current_version = "0.1.9";
    config.endpoint = "unused";
    updates_state = std::make_shared<updates::Updates>(std::chrono::system_clock::now(), config,
                                                       updates::find_install_layout(root / "versions/0.1.9/omvi"),
                                                       core::null_log_sink());
    ASSERT_TRUE(updates_state->layout().has_value()) << updates_state->why_off();
  }

  // Starts the install; the result arrives in `outcome`.
  core::TaskHandle start() {
    // The coroutine gets the fixture as a parameter, not a capture, so the pointer lives in its
    // frame. The fixture must outlast the task, so tests join it before they end.
    return runtime.spawn("install", [](UpdateInstallAndRestart* self) -> boost::asio::awaitable<void> {
      auto install = install_and_restart(self->app_state, self->dub, self->updates_state, self->ready,
                                         [self] { ++self->restarts; });
      self->outcome = co_await std::move(install);
    }(this));
  }
  std::optional<std::string> run_install() {
    EXPECT_TRUE(start().join_for(60s).has_value());
    return outcome;
  }
  std::string current_output() { return run_command(quote(root / "current/omvi")).output; }

  TempDir dir;
  // Declared after dir because members are initialised in order and this one uses dir's path.
  MinisignTool minisign{dir.path()};
  fs::path root;
  std::shared_ptr<const updates::ReadyUpdate> ready;
  std::shared_ptr<updates::Updates> updates_state;
  std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
  std::shared_ptr<DubState> dub = std::make_shared<DubState>();
  core::Runtime runtime{core::null_log_sink(), {.num_workers = 1, .num_blocking = 1}};
  // Starts with a text because none means success; a task that never finished would otherwise pass
  // for a good install.
  std::optional<std::string> outcome{"not run"};
  std::atomic<int> restarts{0};
};

TEST_F(UpdateInstallAndRestart, RefusedWhileARunOrDubbingJobIsLiveAndTheStartLockIsFreedAfter) {
  auto job = std::make_shared<Job>();
  const struct {
    const char* name;
    std::function<std::shared_ptr<void>()> arrange;  // what it holds until the install has answered
  } cases[] = {
      {"a live run",
       [&]() -> std::shared_ptr<void> {
         // The slot's lock is freed when this lambda returns, but the run placed in it stays. The
         // refusal therefore comes from the stored run, not from a held lock.
         auto slot = app_state->slot->try_lock();
         (**slot).emplace();
         return nullptr;
       }},
      {"a run starting (start lock held)",
       [&]() -> std::shared_ptr<void> {
         // The guard moves into a shared pointer to void, so the lock stays held until the loop
         // resets it.
         return std::make_shared<decltype(app_state->start_lock.try_lock())>(app_state->start_lock.try_lock());
       }},
      {"a dubbing job with its channel open",
       [&]() -> std::shared_ptr<void> {
         std::lock_guard lock(dub->job_mutex);
         dub->job = job;
         return nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.arrange();
    EXPECT_EQ(run_install(), std::string(kInstallRefused));
    // Must come before the next check: in the second case this is the very lock being tested, and
    // the test would find its own hold.
    held.reset();
    EXPECT_TRUE(app_state->start_lock.try_lock().has_value()) << "the start lock was kept";
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(current_output(), "0.1.9\n");
    // Undo the case's state.
    (**app_state->slot->try_lock()).reset();
    // The stored job goes as well, or its open channel would affect whatever ran next on this
    // fixture.
    std::lock_guard lock(dub->job_mutex);
    dub->job.reset();
  }
}

TEST_F(UpdateInstallAndRestart, WaitsForTheRunSlotThenInstallsAndKeepsTheStartLock) {
  // A dubbing job that has ended (channel closed) does not hold the install back.
  auto job = std::make_shared<Job>();
  job->open = false;
  dub->job = job;
  // Locked but left empty: the install has to wait here, and finds no live run once it gets the
  // slot.
  auto slot = app_state->slot->try_lock();
  auto task = start();
  // One waiter on the slot proves that the install has passed the start lock, so the next check
  // doesn't race with it.
  ASSERT_TRUE(omvi::testing::eventually([&] { return app_state->slot->num_waiting() == 1; }, 20s));
  EXPECT_FALSE(app_state->start_lock.try_lock().has_value()) << "the start lock is taken first";
  // Resets the optional guard, which unlocks the slot and lets the install go on.
  slot.reset();
  ASSERT_TRUE(task.join_for(60s).has_value());
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(current_output(), "0.2.0\n");
  EXPECT_FALSE(app_state->start_lock.try_lock().has_value()) << "no run may start before the restart";
}

TEST_F(UpdateInstallAndRestart, AFailedInstallFreesTheStartLock) {
  // One failure comes while unpacking and one at the flip step. After either, "current" must still
  // run 0.1.9 and the start lock must be free, which also lets the second round begin.
  for (auto step : {updates::InstallStep::extract, updates::InstallStep::flip}) {
    SCOPED_TRACE(updates::to_string(step));
    updates_state->install_hook = [step](updates::InstallStep s) -> Result<void, std::string> {
      if (s == step) return unexpected(std::string("disk full"));
      return {};
    };
    EXPECT_EQ(run_install(), std::string(kInstallFailed));
    EXPECT_TRUE(app_state->start_lock.try_lock().has_value());
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(current_output(), "0.1.9\n");
  }
  // A package whose bytes were changed after the download is refused by the second check.
  auto changed = std::make_shared<updates::ReadyUpdate>(*ready);
  // Flips the lowest bit of one byte a third of the way in. The size stays the same, but the
  // signature no longer fits the content.
  changed->bytes[changed->bytes.size() / 3] ^= 1;
  ready = changed;
  // The hook still fails the flip step from the last round; left in place, it could cause the
  // expected failure by itself and hide a missing check.
  updates_state->install_hook = {};
  EXPECT_EQ(run_install(), std::string(kInstallFailed));
  EXPECT_TRUE(app_state->start_lock.try_lock().has_value());
  EXPECT_EQ(current_output(), "0.1.9\n");
}

}  // namespace
}  // namespace omvi::shell
