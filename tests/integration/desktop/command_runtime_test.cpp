// Asynchronous commands on the real runtime: where their bodies run, and that
// every request is answered once when a task throws or the runtime is ending.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/named_thread.h"
#include "core/runtime.h"
#include "shell/app_run.h"
#include "shell/command_dispatcher.h"
#include "shell/command_table.h"
#include "shell/managed_states.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"
#include "tests/support/capturing_log_sink.h"

namespace omvi::testing {
namespace {

using json = desktop::Json;
using namespace std::chrono_literals;

// Remembers on which thread the credential store was read.
class ThreadRecordingStore final : public account::CredentialStore {
 public:
  // Guards load_thread, which is written on a pool thread and read by the test's own thread.
  std::mutex mutex;
  std::string load_thread;
  // Succeeds with an empty optional, so the caller sees a working store that holds no credential
  // and does not take an error path.
  Result<std::optional<std::string>, std::string> load(std::chrono::milliseconds) override {
    std::lock_guard l(mutex);
    load_thread = core::current_thread_name();
    return std::optional<std::string>();
  }
  Result<void, std::string> store(const std::string&, std::chrono::milliseconds) override { return {}; }
  Result<void, std::string> clear(std::chrono::milliseconds) override { return {}; }
};

class CommandRuntimeTest : public ::testing::Test {
 protected:
  // The environment variable is cleared before the states are registered, so a value inherited
  // from the shell that starts the tests cannot influence them.
  void SetUp() override {
    ::unsetenv("ULMAR_TRANSLATION_KEY");
    shell::register_states(app.states());
    // The microphone callback captures the fixture, so no task may call it after the fixture is
    // destroyed; TearDown ends the runtime before that.
    app.states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{
        runner, store, [this] {
          std::lock_guard l(mic_mutex);
          mic_thread = core::current_thread_name();
          return std::vector<std::string>{"Test Microphone"};
        }}));
  }
  // The order matters: the runner stops first, then the runtime, and the states are cleared last,
  // when tasks should no longer be using them. Two tests have already shut the runtime down
  // themselves, so a second shutdown must be harmless.
  void TearDown() override {
    runner->shut_down();
    runtime.shutdown();
    app.states().clear();
  }

  // A page's call as the desktop hands it over.
  bool dispatch(const std::string& name, Answers& answers) {
    // No arguments are set, so this helper suits commands that can be called without them.
    desktop::CommandRequest r;
    r.name = name;
    r.window = "main";
    r.responder = answers.responder(name);
    return shell::dispatch_command(app, std::move(r));
  }

  // Declared before the runtime, which is given a reference to it; members are destroyed in
  // reverse order, so the log outlives the runtime.
  CapturingLogSink log;
  core::Runtime runtime{log, {.num_workers = 1, .num_blocking = 2, .name = "omvi-cmdtest"}};
  std::shared_ptr<shell::TaskRunner> runner = shell::make_runtime_task_runner(runtime);
  std::shared_ptr<ThreadRecordingStore> store = std::make_shared<ThreadRecordingStore>();
  std::mutex mic_mutex;
  std::string mic_thread;
  FakeDesktop app;
};

TEST_F(CommandRuntimeTest, CredentialReadAndMicrophoneListRunOnTheBlockingPool) {
  Answers answers;
  ASSERT_TRUE(dispatch("capabilities", answers));
  ASSERT_TRUE(dispatch("list_mics", answers));
  const auto got = answers.wait(2);
  ASSERT_EQ(got.size(), 2u);
  // The two commands may finish in either order, so both answers get the same check and neither is
  // tied to a position.
  for (const auto& [ok, value] : got) EXPECT_TRUE(ok) << value;
  {
    std::lock_guard l(store->mutex);
    // Threads of a pool share a prefix built from the runtime's name, so the number after it is
    // ignored. An empty string, left if the store was not read, fails as well.
    EXPECT_EQ(store->load_thread.rfind("omvi-cmdtest-blocking-", 0), 0u) << store->load_thread;
  }
  std::lock_guard l(mic_mutex);
  EXPECT_EQ(mic_thread.rfind("omvi-cmdtest-blocking-", 0), 0u) << mic_thread;
}

TEST_F(CommandRuntimeTest, ATaskThatThrowsIsAnsweredOnceAndLogged) {
  Answers answers;
  auto responder = answers.responder("stop_session");
  // Spawned on the runner directly, because the test needs a body that throws. The lambda holds
  // its own copy of the responder.
  ASSERT_TRUE(runner->spawn("command stop_session", [responder] { throw std::runtime_error("boom"); }));
  responder.reset();  // the task holds the only reference now
  const auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, "command stop_session ended without an answer");
  // Shutting down before counting again gives a late second answer the chance to show up.
  EXPECT_TRUE(runtime.shutdown());
  EXPECT_EQ(answers.wait(1).size(), 1u) << "answered exactly once";
  EXPECT_TRUE(log.contains("boom")) << log.text();
}

TEST_F(CommandRuntimeTest, OnceTheRuntimeIsEndingRequestsAreRefusedAtOnce) {
  runtime.shutdown();
  Answers answers;
  // The dispatcher still claims the command, so the refusal arrives as an answer and not as an
  // unknown name.
  ASSERT_TRUE(dispatch("stop_session", answers));
  const auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, std::string(desktop::kShuttingDown));
}

// The registered AppState and TalkState start free and empty, and their locks
// stay held across a wait on the runtime (a run start holds the start lock
// while it awaits the run slot).
TEST_F(CommandRuntimeTest, RegisteredRunStateLocksAreHeldAcrossAwaits) {
  auto& state = app.states().get<shell::AppState>();
  auto& talk = app.states().get<session::TalkState>();
  // Each field starts at the opposite of what is expected, for example 99 where 0 should be read,
  // so a step that did not run cannot pass.
  struct Seen {
    uint64_t start_value = 99;
    bool slot_empty = false;
    bool talk_empty = false;
    bool start_free_while_held = true;
  };
  auto seen = std::make_shared<Seen>();
  // Everything comes in as a parameter and nothing is captured, since parameters live in the
  // coroutine's own frame. The shared pointer also keeps the results alive if the join below times
  // out while the task is still going.
  auto task = [](shell::AppState& s, session::TalkState& t, std::shared_ptr<Seen> out) -> boost::asio::awaitable<void> {
    auto start = co_await s.start_lock.lock();
    auto slot = co_await s.slot->lock();
    out->start_value = s.next_run_number.load();
    out->slot_empty = !slot->has_value();
    // The slot is given back here, but `start` stays held through the next co_await, which is the
    // situation being tested.
    slot.unlock();
    auto talk_task = co_await t.running.lock();
    out->talk_empty = !talk_task->has_value();
    // try_lock returns at once with nothing if the lock is taken; awaiting it here would wait on
    // the guard this same coroutine holds.
    out->start_free_while_held = s.start_lock.try_lock().has_value();
  };
  auto handle = runtime.spawn("run state", task(state, talk, seen));
  // A bounded wait, so a lock that is not granted makes the test fail after 20 seconds and not
  // hang.
  auto end = handle.join_for(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, core::TaskEnd::How::returned) << end->message;
  EXPECT_EQ(seen->start_value, 0u);
  EXPECT_TRUE(seen->slot_empty);
  EXPECT_TRUE(seen->talk_empty);
  EXPECT_FALSE(seen->start_free_while_held);
  EXPECT_TRUE(state.start_lock.try_lock().has_value()) << "released when the task ended";
}

}  // namespace
}  // namespace omvi::testing
